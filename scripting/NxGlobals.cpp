// The global functions of the unit: request context, paths, conversions, dates, hashes,
// logging, host information, tasks and queues, JSON, outgoing calls and nested runs.
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/Streebog.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "scripting/MoneyWords.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NestedRuns.h"
#include "scripting/NxObjects.h"
#include "scripting/ScriptGlobals.h"
#include "server/DataTasks.h"
#include "server/ServerSettings.h"
#include "server/ServerVersion.h"
#include "server/ServiceQueues.h"
#include "server/TaskScheduler.h"
#include "server/qvDataConnections.h"
#include "server/qvSessionControl.h"

namespace morvanta {

namespace {

using ds::CallInfo;

// Backs the script's global functions with a block of Pascal declarations and a table that maps
// each declared name to a C++ lambda. RegisterNativeXmlGlobals passes both to declareNx. At a
// call, the lambda reads its arguments from CallInfo by their position in the declaration, calls a
// server or library function, and puts the outcome in the result or a var parameter.
// Request-dependent functions find the library object through the CallInfo, so the table itself
// holds no request state. Object arguments go through small helpers that decide whether nil is an
// error, an empty list or passed on.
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

namespace {

// A missing object argument the function cannot do without.
[[noreturn]] void Unassigned(std::string_view param) {
  // The text passed in is the parameter as the declaration spells it, so a script that gives nil
  // to md5stream reads the message with "Value: TStream" at its end.
  throw Exception("Не назначен параметр " + std::string(param));
}

// For functions that cannot work without a stream: nil ends the call with an error, so the caller
// gets a reference and needs no check of its own. AddRequestToQueueIn calls nxStream directly
// instead, because there nil is passed on.
TStream& StreamArg(const CallInfo& ci, int i, std::string_view param) {
  TStream* s = nxStream(ci, i);
  if (!s) Unassigned(param);
  return *s;
}

// The same rule for XML nodes. DecodeJson and EncodeJson take the address of the returned
// reference, so the pointer they pass on is never null.
TXmlNode& NodeArg(const CallInfo& ci, int i, std::string_view param) {
  TXmlNode* n = nxNode(ci, i);
  if (!n) Unassigned(param);
  return *n;
}

// Unlike StreamArg and NodeArg this lets null through: QueryDocument accepts a request without a
// document and tests the pointer itself before it touches the root.
TXmlDocument* DocumentArg(const CallInfo& ci, int i) {
  return nxDocument(ci, i);
}

// A list argument; nil reads as an empty list.
const TStringList& ListArg(const CallInfo& ci, int i) {
  // One list shared by all calls. It is static so that the returned reference stays valid after
  // the function ends, and const so that no caller can put entries into what the next caller takes
  // for an empty list.
  static const TStringList kEmpty;
  TStringList* l = nxStrings(ci, i);
  return l ? *l : kEmpty;
}

// QuerySOAP and QueryJson: the client's error text, the reply into the var parameter.
template <class Client>
void QueryDocument(CallInfo& ci) {
  // Both inputs are fetched before anything changes. A nil list becomes the empty one, so it is
  // RequiredUri that deals with a missing uri, not a null pointer.
  const TStringList& params = ListArg(ci, 0);
  TXmlDocument* doc = DocumentArg(ci, 1);
  // The client frees its control elements; their script objects must read as freed, and
  // only once the one refusal that comes before (a missing uri) is behind.
  RequiredUri(params);
  // Without a document there are no control elements to forget, and the request still goes out
  // with a null document.
  if (doc) {
    // This has to run before Client::Request: the elements are looked up by name under the root,
    // which works only while the client has not yet freed them. Which names count is decided by
    // the client type, so the SOAP and JSON variants can differ.
    for (std::string_view name : Client::kControlElements)
      nxForgetNodes(nxLibrary(ci), doc->Root()->FindNode(name));
  }
  // Both strings start empty and are handed to the client to fill, so a request that reports no
  // error gives the script an empty function result.
  std::string errorText, reply;
  Client::Request(errorText, params, doc, reply);
  // Index 2 is AReply in the declarations of both QuerySOAP and QueryJson. It must stay in step
  // with them, since the handler reaches parameters by number alone. If the request throws, this
  // line is not reached and the script's variable is not assigned here.
  ci.setVar(2, reply);
  ci.result(errorText);
}

// Builds the table of names and handlers. A name here has to match a declaration in kDecls, and
// the argument indexes in a handler follow the order of the declared parameters, so a change to
// one side needs the same change on the other.
std::vector<NxHandler> Handlers() {
  // Captures nothing itself and is copied into the handlers that use it, so they stay valid after
  // this function has returned. The library object is looked up anew at each call, which gives a
  // handler the context that belongs to that call.
  auto lib = [](const CallInfo& ci) -> TdwsNativeXmlLib& { return nxLibrary(ci); };
  return {
      // Request context.
      {"UserID", [=](CallInfo& ci) { ci.result(lib(ci).Context.UserID); }},
      {"UserLevel", [=](CallInfo& ci) { ci.result(int64_t{lib(ci).Context.UserLevel}); }},
      {"UserLinkedOrgID", [=](CallInfo& ci) { ci.result(lib(ci).Context.UserLinkedOrgID); }},
      {"OriginAt", [=](CallInfo& ci) { ci.result(lib(ci).Context.OriginAt); }},
      {"ApplicationName", [=](CallInfo& ci) { ci.result(lib(ci).ApplicationName); }},
      {"SessionIP", [=](CallInfo& ci) { ci.result(lib(ci).Context.ClientAddress); }},
      {"IpZone", [=](CallInfo& ci) { ci.result(int64_t{lib(ci).Context.Zone}); }},
      {"GetAppAccessRole",
       [=](CallInfo& ci) { ci.result(GetAppAccessRole(lib(ci).Context.AccessList, ci.str(0))); }},
      {"CancelUserSessions", [](CallInfo& ci) { DropUser(ci.str(0)); }},
      // Paths and files.
      {"WorkingPath", [](CallInfo& ci) { ci.result(WorkingPath()); }},
      {"CurrentPath", [](CallInfo& ci) { ci.result(CurrentPath()); }},
      {"TempPath", [](CallInfo& ci) { ci.result(TempPath()); }},
      {"InQueueFolder", [](CallInfo& ci) { ci.result(InQueueFolder(ci.str(0), ci.str(1))); }},
      {"ExtractFileName", [](CallInfo& ci) { ci.result(ExtractFileName(ci.str(0))); }},
      {"ExtractFileDir", [](CallInfo& ci) { ci.result(ExtractFileDir(ci.str(0))); }},
      {"ExtractFilePath", [](CallInfo& ci) { ci.result(ExtractFilePath(ci.str(0))); }},
      {"ExtractFileExt", [](CallInfo& ci) { ci.result(ExtractFileExt(ci.str(0))); }},
      {"ChangeFileExt", [](CallInfo& ci) { ci.result(ChangeFileExt(ci.str(0), ci.str(1))); }},
      {"FileExists", [](CallInfo& ci) { ci.result(FileExists(ci.str(0))); }},
      // Text and numbers.
      {"ReplaceStr",
       [](CallInfo& ci) {
         // The search runs over UTF-16 units and is case-sensitive. The text is only read, and the
         // answer is built in a separate string.
         const std::u16string_view text = ci.str16(0), from = ci.str16(1), to = ci.str16(2);
         // An empty search string is found at every position and has length 0, so the loop below
         // would never move forward. The text is returned unchanged instead.
         if (from.empty()) return ci.result(std::u16string(text));
         std::u16string out;
         size_t done = 0;
         // The search resumes behind the last match in the source, so inserted text is not
         // searched again. Replacing X by XX in "aXbX" finds matches at 1 and 3 and gives
         // "aXXbXX", and a replacement that contains the search string cannot loop.
         for (size_t at = text.find(from); at != std::u16string_view::npos;
              at = text.find(from, done)) {
           // Copies the stretch between the previous match and this one, then the replacement. In
           // the example the first pass adds "a" and "XX", the second "b" and "XX".
           out.append(text.substr(done, at - done)).append(to);
           // Counts in source positions, by the length of the search string and not of the
           // replacement: after the match at 1 it is 2.
           done = at + from.size();
         }
         // Adds what follows the last match. With no match at all the position is still 0 and this
         // copies the whole text; with a match at the very end it adds nothing.
         out.append(text.substr(done));
         ci.result(std::move(out));
       }},
      {"Has",
       [](CallInfo& ci) { ci.result(ci.str16(0).find(ci.str16(1)) != std::u16string_view::npos); }},
      {"EscapeStr", [](CallInfo& ci) { ci.result(EscapeStr(ci.str(0))); }},
      {"EscapeJson", [](CallInfo& ci) { ci.result(EscapeJson(ci.str(0))); }},
      {"EscapeSqlStr", [](CallInfo& ci) { ci.result(EscapeSqlStr(ci.str(0), ci.boolean(1))); }},
      {"DecodeURI", [](CallInfo& ci) { ci.result(DecodeURI(ci.str(0))); }},
      {"EncodeURIComponent", [](CallInfo& ci) { ci.result(EncodeURIComponent(ci.str(0))); }},
      {"AnsiChr", [](CallInfo& ci) { ci.result(AnsiChr(ci.integer(0))); }},
      {"BitAnd", [](CallInfo& ci) { ci.result(ci.integer(0) & ci.integer(1)); }},
      {"BitOr", [](CallInfo& ci) { ci.result(ci.integer(0) | ci.integer(1)); }},
      {"BitShl", [](CallInfo& ci) { ci.result(BitShl(ci.integer(0), ci.integer(1))); }},
      {"BitShr", [](CallInfo& ci) { ci.result(BitShr(ci.integer(0), ci.integer(1))); }},
      {"IsValidInteger", [](CallInfo& ci) { ci.result(IsValidInteger(ci.str(0))); }},
      {"IsValidFloat", [](CallInfo& ci) { ci.result(IsValidFloat(ci.str(0))); }},
      {"IsValidGuid", [](CallInfo& ci) { ci.result(IsValidGuid(ci.str(0))); }},
      {"CheckId", [](CallInfo& ci) { ci.result(CheckId(ci.str(0))); }},
      {"StrToFloat2", [](CallInfo& ci) { ci.result(StrToFloat2(ci.str(0))); }},
      {"StrToBoolean", [](CallInfo& ci) { ci.result(StrToBoolean(ci.str(0))); }},
      {"FloatToStrFixed",
       [](CallInfo& ci) {
         // The value is read as a float and the two format arguments as integers, in the declared
         // order.
         ci.result(FloatToStrFixed(ci.number(0), ci.integer(1), ci.integer(2)));
       }},
      {"MakeGuid", [](CallInfo& ci) { ci.result(MakeGuid()); }},
      {"md5", [](CallInfo& ci) { ci.result(MD5Hex(ci.str(0))); }},
      {"md5stream",
       [](CallInfo& ci) { ci.result(MD5StreamHex(StreamArg(ci, 0, "Value: TStream"))); }},
      {"Gost3411_2012_HashString",
       [](CallInfo& ci) { ci.result(StreebogCommonHex(ci.str(0), ci.integer(1) == 512)); }},
      {"MoneyToWords", [](CallInfo& ci) { ci.result(MoneyToWords(ci.number(0))); }},
      // Dates.
      {"TryStrToDate", [](CallInfo& ci) { ci.result(StrToDateOr(ci.str(0), ci.number(1))); }},
      {"TryStrToDateTime",
       [](CallInfo& ci) { ci.result(StrToDateTimeOr(ci.str(0), ci.number(1))); }},
      {"ISO8601ToDateTime",
       [](CallInfo& ci) { ci.result(ISO8601ToDateTime(ci.str(0), ci.boolean(1))); }},
      {"DaysInAMonth", [](CallInfo& ci) { ci.result(DaysInAMonth(ci.integer(0), ci.integer(1))); }},
      // Host and server.
      {"MorvantaVersion", [](CallInfo& ci) { ci.result(ServerVersion()); }},
      {"ApplicationVersion", [](CallInfo& ci) { ci.result(Settings().EditionCode); }},
      {"DatabaseDriver", [](CallInfo& ci) { ci.result(DatabaseDriverName()); }},
      {"PrimaryIpAddress", [](CallInfo& ci) { ci.result(Settings().ServerAddress); }},
      {"PrimaryMacAddress", [](CallInfo& ci) { ci.result(PrimaryMacAddress()); }},
      {"ComputerName", [](CallInfo& ci) { ci.result(ComputerName()); }},
      {"OSVersion", [](CallInfo& ci) { ci.result(OSVersion()); }},
      {"IsLinux", [](CallInfo& ci) { ci.result(true); }},
      {"HardwareInfo", [](CallInfo& ci) { ci.result(HardwareInfo()); }},
      {"MinPasswordLength", [](CallInfo& ci) { ci.result(MinPasswordLength()); }},
      // Logging.
      {"LogMessage", [](CallInfo& ci) { LogMessage(ci.str(0)); }},
      {"LogSec",
       [](CallInfo& ci) {
         // The four strings go on in the declared order: log name, remote address, user name,
         // text.
         LogSec(ci.str(0), ci.str(1), ci.str(2), ci.str(3));
         // LogSec is declared as a function, so the script is given a string, but it is an empty
         // one whatever the log call did.
         ci.result(std::string_view());
       }},
      // Tasks and queues.
      {"SetTaskMessage", [=](CallInfo& ci) { SetTaskMessage(lib(ci).Context.TaskID, ci.str(0)); }},
      {"SetTaskProcess",
       [=](CallInfo& ci) { SetTaskProcess(lib(ci).Context.TaskID, ci.integer(0)); }},
      {"RunBackgroundProcess",
       [](CallInfo& ci) {
         // Taken before the check and held until the task has been started, so the test for
         // shutdown and RunTask happen under a single hold of the task list's lock.
         std::lock_guard<TCriticalSection> lock(TaskListLock());
         // Nothing once the server stops or this run was asked to stop.
         if (TaskShutdownBegun() || ds::stopRequested()) return;
         // Reached only if neither stop condition holds. When one does, the handler returns
         // without an error, so the script is not told that no task was started.
         RunTask(ci.str(0), ci.str(1));
       }},
      {"AddRequestToQueueIn",
       [](CallInfo& ci) {
         // A nil parameter list reads as an empty one, while a nil stream is passed on as a null
         // pointer.
         ci.result(
             AddRequestToQueueIn(ci.str(0), ci.str(1), ListArg(ci, 2), nxStream(ci, 3), ci.str(4)));
       }},
      // JSON and outgoing calls.
      {"DecodeJson",
       [](CallInfo& ci) { DecodeJson(ci.str(0), &NodeArg(ci, 1, "Result: TXmlNode")); }},
      {"EncodeJson",
       [](CallInfo& ci) { ci.result(EncodeJson(&NodeArg(ci, 0, "Node: TXmlNode"))); }},
      {"QuerySOAP", QueryDocument<TSoapClientInterfaceHandler>},
      {"QueryJson", QueryDocument<TJsonClientInterfaceHandler>},
      {"QueryRaw",
       [](CallInfo& ci) {
         // Checked first, so a nil request raises the script error before a sender is created.
         TStream& request = StreamArg(ci, 2, "ARequest: TStream");
         TBaseHttpIO sender(ci.str(1));
         // Sends the body from its beginning. A script that has just written the stream has left
         // the position at the end, and without this step that content would lie behind the read
         // position.
         request.SetPosition(0);
         std::string reply;
         // The HTTP status is the function's result and the body goes into the var parameter, so
         // the script sees both. A nil parameter list is sent as an empty one.
         const int status = sender.Post(ListArg(ci, 0), &request, reply, "");
         // Index 3 is AReply here, one further than in QuerySOAP, because QueryRaw has the content
         // type as an additional parameter.
         ci.setVar(3, reply);
         ci.result(int64_t{status});
       }},
      // Nested runs.
      {"ExecuteFunctionBoolean",
       [=](CallInfo& ci) { ci.result(ExecuteFunctionBoolean(ci.str(0), ListArg(ci, 1))); }},
      {"CallApiMethod", [=](CallInfo& ci) { ci.result(CallApiMethod(lib(ci), ci)); }},
  };
}

}  // namespace

// The handler table is built anew for each registration and is needed only as an argument to
// declareNx.
void RegisterNativeXmlGlobals(ds::UnitBuilder& u) {
  declareNx(u, kDecls, Handlers());
}

}  // namespace morvanta
