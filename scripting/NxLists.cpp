// The lists and dictionaries of the unit: TStrings, TStringList and their member-less
// run-time classes, TAttributeValues and the integer-keyed dictionaries.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

constexpr std::string_view kDecls = R"(
class TDictionary_IntInt
  constructor Create;
  destructor Destroy;
  procedure AddOrSetValue(Key: Integer; Value: Integer);
  function TryGetValue(Key: Integer): Integer;
  function TryGetValueByIndex(Key: Integer): Integer;
  function GetKeyCount: Integer;
  procedure Clear;
end;
class TDictionary2Dim_IntInt
  constructor Create;
  destructor Destroy;
  procedure AddOrSetValue(KeyX: Integer; KeyY: Integer; Value: Integer);
  function TryGetValue(KeyX: Integer; KeyY: Integer): Integer;
  function TryGetValueByIndex(X: Integer; Y: Integer): Integer;
  function GetXCount: Integer;
  function GetYCount(KeyX: Integer): Integer;
  function GetKeyByIndX(X: Integer): Integer;
  function GetKeyByIndY(X: Integer; Y: Integer): Integer;
  procedure Clear;
end;
class TDictionary2Dim_IntFlt
  constructor Create;
  destructor Destroy;
  procedure AddOrSetValue(KeyX: Integer; KeyY: Integer; Value: Float);
  function TryGetValue(KeyX: Integer; KeyY: Integer): Float;
  // Float, so the stored value reaches the script unchanged.
  function TryGetValueByIndex(X: Integer; Y: Integer): Float;
  function GetXCount: Integer;
  function GetYCount(KeyX: Integer): Integer;
  function GetKeyByIndX(X: Integer): Integer;
  function GetKeyByIndY(X: Integer; Y: Integer): Integer;
  procedure Clear;
end;
class TStrings
  constructor Create;
  destructor Destroy;
  function Count: Integer;
  procedure Clear;
  procedure Delete(Index: Integer);
  procedure Add(Value: String);
  procedure Insert(AIndex: Integer; Value: String);
  procedure AddObject(Value: String; ValueObject: TObject);
  function GetItem(Index: Integer): String;
  procedure SetItem(Index: Integer; Value: String);
  function GetObject(Index: Integer): TObject;
  procedure SetObject(Index: Integer; Value: TObject);
  function GetText: String;
  procedure SetText(Value: String);
  function IndexOf(Value: String): Integer;
  procedure SetDelimiter(Value: String);
  function GetDelimitedText: String;
  procedure SetDelimitedText(Value: String);
  property Items[Index: Integer]: String read GetItem write SetItem default;
  property Objects[Index: Integer]: TObject read GetObject write SetObject;
  property Text: String read GetText write SetText;
  property Delimiter: String write SetDelimiter;
  property DelimitedText: String read GetDelimitedText write SetDelimitedText;
end;
class TZSQLStrings(TStrings) end;
class TStringList(TStrings)
  constructor Create;
  procedure Sort;
  function GetSorted: Boolean;
  procedure SetSorted(Value: Boolean);
  function GetName(Index: Integer): String;
  function IndexOfName(Value: String): Integer;
  function GetValue(Index: String): String;
  procedure SetValue(Index: String; Value: String);
  function GetValueByIndex(Index: Integer): String;
  procedure SetValueByIndex(Index: Integer; Value: String);
  procedure LoadFromFile(FileName: String; Encoding: String = "UTF8");
  procedure SaveToFile(FileName: String);
  procedure LoadFromStream(Stream: TStream);
  procedure SaveToStream(Stream: TStream);
  procedure SetCommaText(S: String);
  function GetCommaText: String;
  property Sorted: Boolean read GetSorted write SetSorted;
  property Names[Index: Integer]: String read GetName;
  property Values[Index: String]: String read GetValue write SetValue;
  property ValueByIndex[Index: Integer]: String read GetValueByIndex write SetValueByIndex;
  property CommaText: String read GetCommaText write SetCommaText;
end;
class TIdHeaderList(TStringList) end;
class TAttributeValues
  function Count: Integer;
  procedure Delete(Index: Integer);
  procedure Add(Name: String; Value: String);
  function GetName(Index: Integer): String;
  procedure SetName(Index: Integer; Value: String);
  function GetValue(Index: Integer): String;
  procedure SetValue(Index: Integer; Value: String);
  property Names[Index: Integer]: String read GetName write SetName;
  property Values[Index: Integer]: String read GetValue write SetValue;
end;
)";

}  // namespace

void RegisterNativeXmlLists(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
