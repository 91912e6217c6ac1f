// The database classes of the unit: connections, queries, parameters, fields and the field
// classes queries hand out, and the dataset serialisers.
#include <string>

#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

// TParam and TZParam share their members; "%" stands for the class name.
constexpr std::string_view kParamDecls = R"(
class %
  function GetName: String;
  function GetDataType: Integer;
  procedure SetDataType(Value: Integer);
  function GetAsString: String;
  procedure SetAsString(Value: String);
  function GetAsMemo: String;
  procedure SetAsMemo(Value: String);
  function GetAsInteger: Integer;
  procedure SetAsInteger(Value: Integer);
  function GetAsLargeInt: Integer;
  procedure SetAsLargeInt(Value: Integer);
  function GetAsDateTime: Float;
  procedure SetAsDateTime(Value: Float);
  function GetAsDate: Float;
  procedure SetAsDate(Value: Float);
  function GetAsTime: Float;
  procedure SetAsTime(Value: Float);
  function GetAsFloat: Float;
  procedure SetAsFloat(Value: Float);
  function GetAsBoolean: Boolean;
  procedure SetAsBoolean(Value: Boolean);
  procedure LoadFromStream(Stream: TStream);
  function IsNull: Boolean;
  procedure Clear;
  property Name: String read GetName;
  property DataType: Integer read GetDataType write SetDataType;
  property AsString: String read GetAsString write SetAsString;
  property AsMemo: String read GetAsMemo write SetAsMemo;
  property AsInteger: Integer read GetAsInteger write SetAsInteger;
  property AsLargeInt: Integer read GetAsLargeInt write SetAsLargeInt;
  property AsDateTime: Float read GetAsDateTime write SetAsDateTime;
  property AsDate: Float read GetAsDate write SetAsDate;
  property AsTime: Float read GetAsTime write SetAsTime;
  property AsFloat: Float read GetAsFloat write SetAsFloat;
  property AsBoolean: Boolean read GetAsBoolean write SetAsBoolean;
end;
)";

constexpr std::string_view kFieldDecls = R"(
class TField
  function GetFieldName: String;
  function GetDataType: Integer;
  function GetAsString: String;
  procedure SetAsString(Value: String);
  function GetAsMemo: String;
  procedure SetAsMemo(Value: String);
  function GetAsInteger: Integer;
  procedure SetAsInteger(Value: Integer);
  function GetAsLargeInt: Integer;
  procedure SetAsLargeInt(Value: Integer);
  function GetAsDateTime: Float;
  procedure SetAsDateTime(Value: Float);
  function GetAsFloat: Float;
  procedure SetAsFloat(Value: Float);
  function GetAsBoolean: Boolean;
  procedure SetAsBoolean(Value: Boolean);
  procedure LoadFromStream(Stream: TStream);
  procedure SaveToStream(Stream: TStream);
  function IsNull: Boolean;
  procedure Clear;
  property FieldName: String read GetFieldName;
  property DataType: Integer read GetDataType;
  property AsString: String read GetAsString write SetAsString;
  property AsMemo: String read GetAsMemo write SetAsMemo;
  property AsInteger: Integer read GetAsInteger write SetAsInteger;
  property AsLargeInt: Integer read GetAsLargeInt write SetAsLargeInt;
  property AsDateTime: Float read GetAsDateTime write SetAsDateTime;
  property AsFloat: Float read GetAsFloat write SetAsFloat;
  property AsBoolean: Boolean read GetAsBoolean write SetAsBoolean;
end;
)";

// The run-time field classes a query may hand out, all under TField.
constexpr std::string_view kFieldClasses[] = {
    "TStringField",         "TWideStringField",   "TNumericField",   "TIntegerField",
    "TLongWordField",       "TSmallintField",     "TShortintField",  "TByteField",
    "TLargeintField",       "TWordField",         "TAutoIncField",   "TFloatField",
    "TSingleField",         "TCurrencyField",     "TExtendedField",  "TBooleanField",
    "TDateTimeField",       "TSQLTimeStampField", "TDateField",      "TTimeField",
    "TBinaryField",         "TBytesField",        "TVarBytesField",  "TBCDField",
    "TBlobField",           "TMemoField",         "TWideMemoField",  "TGuidField",
    "TZAbstractBlob",       "TZAbstractClob",     "TZDateField",     "TZTimeField",
    "TZDateTimeField",      "TZBooleanField",     "TZSmallIntField", "TZShortIntField",
    "TZWordField",          "TZByteField",        "TZIntegerField",  "TZInt64Field",
    "TZCardinalField",      "TZUInt64Field",      "TZDoubleField",   "TZSingleField",
    "TZBCDField",           "TZFMTBCDField",      "TZGuidField",     "TZRawStringField",
    "TZUnicodeStringField", "TZBytesField",       "TZVarBytesField", "TZRawCLobField",
    "TZUnicodeCLobField",   "TZBlobField",        "TZObjectField",   "TZArrayField",
    "TZDataSetField",
};

constexpr std::string_view kQueryDecls = R"(
class TZConnection
  constructor Create(AConnection: TZConnection; AName: String);
  constructor CreateDefined(AName: String);
  destructor Destroy;
  function InTransaction: Boolean;
  procedure StartTransaction;
  procedure Commit;
  procedure Rollback;
end;
class TZReadOnlyQuery
  constructor Create;
  destructor Destroy;
  function GetConnection: TZConnection;
  procedure SetConnection(Value: TZConnection);
  function GetSQL: TStrings;
  function Active: Boolean;
  procedure Open;
  procedure Close;
  function EOF: Boolean;
  function BOF: Boolean;
  procedure Next;
  procedure Prior;
  procedure First;
  procedure Last;
  function GetParam(Index: Integer): TZParam;
  function ParamCount: Integer;
  function ParamByName(Name: String): TZParam;
  function FieldCount: Integer;
  function GetField(Index: Integer): TField;
  function FieldByName(Name: String): TField;
  function HasField(Name: String): Boolean;
  property Connection: TZConnection read GetConnection write SetConnection;
  property SQL: TStrings read GetSQL;
  property Params[Index: Integer]: TZParam read GetParam;
  property Fields[Index: Integer]: TField read GetField;
end;
class TZQuery(TZReadOnlyQuery)
  constructor Create;
  procedure ExecSQL;
  function TryExecSQL: String;
end;
procedure SerializeDataset(ADataSet: TZReadOnlyQuery; AWriter: TXmlCustomWriter);
procedure SerializeDatasetToXml(ADataSet: TZReadOnlyQuery; AXml: TNativeXml);
procedure SerializeDatasetToXmlNode(ADataSet: TZReadOnlyQuery; AXml: TXmlNode);
)";

std::string paramDecls(std::string_view cls) {
  std::string out(kParamDecls);
  out.replace(out.find('%'), 1, cls);
  return out;
}

}  // namespace

void RegisterNativeXmlDatabase(ds::UnitBuilder& u) {
  std::string decls = paramDecls("TParam") + paramDecls("TZParam") + std::string(kFieldDecls);
  for (auto cls : kFieldClasses) decls += "class " + std::string(cls) + "(TField) end;\n";
  decls += kQueryDecls;
  declareNx(u, decls, {});
}

}  // namespace morvanta
