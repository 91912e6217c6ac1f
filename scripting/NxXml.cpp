// The XML classes of the unit: TXmlNode, the Tsd... type names and TNativeXml.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

constexpr std::string_view kDecls = R"(
class TXmlNode
  destructor Destroy;
  function GetName: String;
  procedure SetName(Value: String);
  function GetValue: String;
  procedure SetValue(Value: String);
  function HasAttribute(AName: String): Boolean;
  procedure RemoveAttribute(AName: String);
  function GetAttribute(AName: String): String;
  procedure SetAttribute(AName: String; Value: String);
  function AttributesCount: Integer;
  function GetAttributeName(Index: Integer): String;
  function ElementCount: Integer;
  function GetElement(AIndex: Integer): TXmlNode;
  function FirstChild: TXmlNode;
  function LastChild: TXmlNode;
  function PrevSibling: TXmlNode;
  function NextSibling: TXmlNode;
  function Parent: TXmlNode;
  function NodeNew(AName: String): TXmlNode;
  function NodeNewAt(AName: String; ABefore: TXmlNode): TXmlNode;
  function Find(AName: String): TXmlNode;
  procedure Clear;
  property Name: String read GetName write SetName;
  property Value: String read GetValue write SetValue;
  property Attributes[AName: String]: String read GetAttribute write SetAttribute;
  property AttributeNames[Index: Integer]: String read GetAttributeName;
  // Reads a node, as scripts use it (the name of the type aside).
  property Elements[AIndex: Integer]: TXmlNode read GetElement;
end;
class TsdContainerNode end;
class TsdElement(TsdContainerNode) end;
class TsdCharData(TXmlNode) end;
class TsdAttribute(TXmlNode) end;
class TNativeXml
  constructor Create;
  destructor Destroy;
  function Root: TXmlNode;
  procedure LoadFromFile(AFileName: String);
  procedure SaveToFile(AFileName: String);
  procedure LoadFromStream(Stream: TStream);
  procedure SaveToStream(Stream: TStream);
  procedure LoadFromStr(AValue: String);
  procedure SaveToStr(var AValue: String);
end;
)";

}  // namespace

void RegisterNativeXmlXml(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
