// The writer classes of the unit: TXmlCustomWriter with the grid description, and the
// member-less classes of the run-time writers.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

constexpr std::string_view kDecls = R"(
class TXmlCustomWriter
  procedure StartXml;
  procedure OpenTag(Name: String);
  procedure CloseTag(Name: String);
  procedure WriteAttribute(Name: String; Value: String);
  procedure WriteValue(Value: String);
  procedure WriteHeartBeatData;
  procedure GridIdColumn(AName: String; AParams: TStrings);
  procedure GridGenericColumn(AName, AType, ATitle, ARawName, ARawIdName: String; AWidth: Float;
    AMain: Boolean = False; ANoFilter: Boolean = False);
  procedure GridDropDownColumn(AName, AType, ATitle, ARawName, ARawIdName: String;
    AConnection: TZConnection; AQuery: String; AWidth: Float);
  procedure GridColumnAltName(AName: String; ARawName: String);
  procedure GridEndColumns;
  function GridSortOrder: String;
  function GridFilterText(ANotAlone: Boolean = False): String;
  function GridFilterValueGet(FieldName: String = False): String;
  procedure GridFilterValueSet(FieldName: String = False; Value: String = False);
  procedure SaveToFile(FileName: String = False);
  property GridFilterValue[FieldName: String]: String read GridFilterValueGet
    write GridFilterValueSet;
end;
class TXmlWriter(TXmlCustomWriter) end;
class TXmlMemoryWriter(TXmlCustomWriter) end;
class TXmlMemoryWriter2(TXmlCustomWriter) end;
class TJSONWriter(TXmlCustomWriter) end;
)";

}  // namespace

void RegisterNativeXmlWriters(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
