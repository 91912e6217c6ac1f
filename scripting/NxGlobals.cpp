// The global functions of the unit: request context, paths, conversions, dates, hashes,
// logging, host information, tasks and queues, JSON, outgoing calls and nested runs.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

constexpr std::string_view kDecls = R"(
function md5(Value: String): String;
function md5stream(Value: TStream): String;
function IpZone: Integer;
function ReplaceStr(Value: String; S: String; R: String): String;
procedure LogMessage(Value: String);
function TempPath: String;
function WorkingPath: String;
function CurrentPath: String;
function InQueueFolder(AppName: String; ServiceName: String): String;
function MakeGuid: String;
function ApplicationVersion: String;
function CheckId(Value: String): Boolean;
function EscapeStr(Value: String): String;
function EscapeSqlStr(Value: String; ToUpper: Boolean): String;
function EscapeJson(Value: String): String;
function SessionIP: String;
function ExecuteFunctionBoolean(FormulaText: String; Parameters: TStringList): Boolean;
function Has(S: String; SS: String): Boolean;
procedure CancelUserSessions(ID: String);
function ExtractFileName(FileName: String): String;
function ExtractFileDir(FileName: String): String;
function ExtractFilePath(FileName: String): String;
function ExtractFileExt(FileName: String): String;
function ChangeFileExt(FileName: String; NewExt: String): String;
function FileExists(FileName: String): Boolean;
function DecodeURI(Value: String): String;
function BitAnd(Value1: Integer; Value2: Integer): Integer;
function BitOr(Value1: Integer; Value2: Integer): Integer;
function BitShl(Value1: Integer; Value2: Integer): Integer;
function BitShr(Value1: Integer; Value2: Integer): Integer;
function IsValidInteger(Value: String): Boolean;
function IsValidFloat(Value: String): Boolean;
function IsValidGuid(Value: String): Boolean;
function StrToFloat2(Value: String): Float;
function StrToBoolean(Value: String): Boolean;
function FloatToStrFixed(Value: Float; T1: Integer; T2: Integer): String;
function TryStrToDate(Value: String; DefaultValue: Float): Float;
function TryStrToDateTime(Value: String; DefaultValue: Float): Float;
function ISO8601ToDateTime(Value: String; UTC: Boolean = False): Float;
function DaysInAMonth(Year: Integer; Month: Integer = False): Integer;
function AnsiChr(Code: Integer): String;
function MoneyToWords(Amount: Float): String;
function PrimaryMacAddress: String;
function PrimaryIpAddress: String;
function ComputerName: String;
function DatabaseDriver: String;
function MorvantaVersion: String;
function OSVersion: String;
function IsLinux: Boolean;
function HardwareInfo: String;
procedure SetTaskMessage(Value: String);
procedure SetTaskProcess(Value: Integer);
function GetAppAccessRole(AppName: String): Integer;
function ApplicationName: String;
function UserID: String;
function UserLevel: Integer;
function UserLinkedOrgID: String;
function OriginAt: String;
procedure RunBackgroundProcess(AppName: String; ServiceName: String);
function AddRequestToQueueIn(AppName: String; ServiceName: String; AParams: TStrings;
  AData: TStream; AID: String): String;
function Gost3411_2012_HashString(Value: String; Size: Integer): String;
function LogSec(LogName: String; RemoteAddress: String; UserName: String; Text: String): String;
function QuerySOAP(AParameters: TStringList; ARequest: TNativeXml; var AReply: String): String;
function QueryJson(AParameters: TStringList; ARequest: TNativeXml; var AReply: String): String;
function QueryRaw(AParameters: TStringList; AContentType: String; ARequest: TStream;
  var AReply: String): Integer;
procedure DecodeJson(S: String; Result: TXmlNode);
function EncodeJson(Node: TXmlNode): String;
function EncodeURIComponent(Value: String): String;
function CallApiMethod(AppName: String; AppPoint: String; UriParams: String; PostData: TStream;
  Connection: TZConnection; Reply: TStream): String;
function MinPasswordLength: Integer;
)";

}  // namespace

void RegisterNativeXmlGlobals(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
