// The unit "NativeXml" as a whole: its size and the shape of its telling entries, and the
// declaration reader's refusals.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"

namespace morvanta {
namespace {

using ds::BaseType;
using ds::NativeFunction;

// Renders a parameter the way a declaration spells it, for example "Month: Integer = 0", so that
// the expected signatures can be read as script text. Objects show their class name. A type or
// default not handled here becomes "?", which makes the comparison fail visibly instead of passing
// unnoticed.
std::string paramText(const ds::NativeParam& p) {
  std::string t = p.type == BaseType::Object    ? p.className
                  : p.type == BaseType::String  ? "String"
                  : p.type == BaseType::Integer ? "Integer"
                  : p.type == BaseType::Float   ? "Float"
                  : p.type == BaseType::Boolean ? "Boolean"
                                                : "?";
  std::string out = (p.byRef ? "var " : "") + p.name + ": " + t;
  if (p.hasDefault) {
    const auto& d = p.defaultValue;
    // Boolean defaults are kept in the integer field of the value, hence the test of d.i.
    out += " = " + (d.kind == BaseType::String    ? "\"" + ds::toUtf8(d.s) + "\""
                    : d.kind == BaseType::Integer ? std::to_string(d.i)
                    : d.kind == BaseType::Boolean ? std::string(d.i ? "True" : "False")
                                                  : std::string("?"));
  }
  return out;
}

// Joins the parameters with "; " and appends the result type. A procedure matches none of the
// result lines and ends at the closing parenthesis.
std::string signature(const NativeFunction& f) {
  std::string out = "(";
  for (size_t k = 0; k < f.params.size(); ++k) out += (k ? "; " : "") + paramText(f.params[k]);
  out += ")";
  if (f.result == BaseType::Object) out += ": " + f.resultClassName;
  if (f.result == BaseType::String) out += ": String";
  if (f.result == BaseType::Integer) out += ": Integer";
  if (f.result == BaseType::Float) out += ": Float";
  if (f.result == BaseType::Boolean) out += ": Boolean";
  return out;
}

TEST(NativeXmlUnit, HasTheWholeListing) {
  auto unit = NativeXmlUnit();
  ASSERT_EQ(unit->name(), "NativeXml");
  // These totals are exact, so adding or removing a declaration in the unit means updating the
  // matching number here.
  EXPECT_EQ(unit->functions().size(), 80u);
  EXPECT_EQ(unit->classes().size(), 92u);
  size_t constructors = 0, methods = 0, properties = 0, memberless = 0;
  for (auto& [key, c] : unit->classes()) {
    // The conditional picks one of the two counters and increments it, so everything that is not a
    // constructor lands in methods.
    for (auto& [mk, m] : c->methods)
      (m.kind == NativeFunction::Kind::Constructor ? constructors : methods)++;
    properties += c->properties.size();
    // With 67 of the 92 classes counted here, the remaining 25 hold all 470 constructors, methods
    // and properties.
    if (c->methods.empty() && c->properties.empty()) ++memberless;
  }
  EXPECT_EQ(constructors, 17u);
  EXPECT_EQ(methods, 363u);  // destructors included
  EXPECT_EQ(properties, 90u);
  EXPECT_EQ(memberless, 67u);
  // Parents that wrapping relies on.
  const std::map<std::string, std::string> parents = {
      {"TsdElement", "TsdContainerNode"}, {"TsdCharData", "TXmlNode"},
      {"TStringList", "TStrings"},        {"TZSQLStrings", "TStrings"},
      {"TIdHeaderList", "TStringList"},   {"TJSONWriter", "TXmlCustomWriter"},
      {"TZQuery", "TZReadOnlyQuery"},     {"TZUnicodeStringField", "TField"},
      {"TFileStream", "TStream"},         {"TZDataSetField", "TField"}};
  for (auto& [cls, parent] : parents) {
    ASSERT_NE(unit->cls(cls), nullptr) << cls;
    // The two assertions come before the name check because it dereferences both the class and its
    // parent.
    ASSERT_NE(unit->cls(cls)->parent, nullptr) << cls;
    EXPECT_EQ(unit->cls(cls)->parent->name, parent) << cls;
  }
}

TEST(NativeXmlUnit, EveryEntryHasItsHandler) {
  // The names are collected into one string so that a failure prints every entry lacking a
  // handler, not just a count.
  std::string unbuilt;
  for (const std::string& entry : NativeXmlUnbuiltEntries()) unbuilt += entry + " ";
  EXPECT_EQ(unbuilt, "");
}

TEST(NativeXmlUnit, TellingSignatures) {
  auto unit = NativeXmlUnit();
  struct Row {
    // A null class marks a function of the unit itself, looked up through the unit instead of a
    // class.
    const char* cls;
    const char* name;
    const char* sig;
  };
  const Row rows[] = {
      {nullptr, "ISO8601ToDateTime", "(Value: String; UTC: Boolean = False): Float"},
      {nullptr, "DaysInAMonth", "(Year: Integer; Month: Integer = 0): Integer"},
      {nullptr, "ExcelStrToCellAddress", "(Value: String; var Row: Integer; var Col: Integer)"},
      {nullptr, "QuerySOAP",
       "(AParameters: TStringList; ARequest: TNativeXml; var AReply: String): String"},
      {nullptr, "QueryRaw",
       "(AParameters: TStringList; AContentType: String; ARequest: TStream; var AReply: "
       "String): Integer"},
      {nullptr, "CallApiMethod",
       "(AppName: String; AppPoint: String; UriParams: String; PostData: TStream; Connection: "
       "TZConnection; Reply: TStream): String"},
      {"TNativeXml", "SaveToStr", "(var AValue: String)"},
      {"TStringList", "LoadFromFile", "(FileName: String; Encoding: String = \"UTF8\")"},
      {"TStream", "ReadString", "(Encoding: String = \"UTF-8\"; Size: Integer = -1): String"},
      {"TStream", "GetMediaFileType", "(Encoding: String = \"UTF-8\"; Size: Integer = -1): String"},
      {"TStream", "Write", "(Value: String; Encoding: String = \"UTF-8\")"},
      {"TPdfPage", "DrawParagraph",
       "(S: String; Y: Float; FontSize: Float; LeftPad: Float; RightPad: Float; Align: "
       "Integer = 0): Float"},
      {"TXmlCustomWriter", "GridGenericColumn",
       "(AName: String; AType: String; ATitle: String; ARawName: String; ARawIdName: String; "
       "AWidth: Float; AMain: Boolean = False; ANoFilter: Boolean = False)"},
      {"TXmlCustomWriter", "GridFilterValueSet",
       "(FieldName: String = \"\"; Value: String = \"\")"},
      {"TXmlCustomWriter", "SaveToFile", "(FileName: String = \"\")"},
      {"TXmlNode", "NodeNewAt", "(AName: String; ABefore: TXmlNode): TXmlNode"},
      {"TStrings", "AddObject", "(Value: String; ValueObject: TObject)"},
      {"TZConnection", "Create", "(AConnection: TZConnection; AName: String): TZConnection"},
  };
  for (const Row& r : rows) {
    const NativeFunction* f = nullptr;
    if (!r.cls) {
      f = unit->function(r.name);
    } else if (const ds::HostClass* c = unit->cls(r.cls)) {
      // Methods are looked up by their lower-case name, so the readable name from the table is
      // folded first. The cast to unsigned char is needed because tolower is undefined for
      // negative values other than EOF.
      std::string key = r.name;
      for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      f = c->findMethod(key);
    }
    // A missing class leaves f null as well, so this check covers an unknown class and an unknown
    // member alike.
    ASSERT_NE(f, nullptr) << (r.cls ? r.cls : "") << " " << r.name;
    EXPECT_EQ(signature(*f), r.sig) << (r.cls ? r.cls : "") << " " << r.name;
  }
  // Indexed and default properties.
  const ds::HostClass* strings = unit->cls("TStrings");
  ASSERT_NE(strings->defaultProperty, nullptr);
  EXPECT_EQ(strings->defaultProperty->name, "Items");
  // Pointers are compared here: the derived list must share the very property object of TStrings,
  // not own an equal copy.
  EXPECT_EQ(unit->cls("TIdHeaderList")->defaultProperty, strings->defaultProperty);
  const ds::HostProperty* values = unit->cls("TStringList")->findProperty("values");
  ASSERT_NE(values, nullptr);
  // The size is asserted first, since the next line reads element 0.
  ASSERT_EQ(values->indexes.size(), 1u);
  EXPECT_EQ(values->indexes[0].type, BaseType::String);
  const ds::HostProperty* cell = unit->cls("TXlsFile")->findProperty("cellvalue");
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->indexes.size(), 2u);
  const ds::HostProperty* filter = unit->cls("TXmlCustomWriter")->findProperty("gridfiltervalue");
  ASSERT_NE(filter, nullptr);
  // Writing the property goes through the method of this name, whose signature is checked in the
  // table above.
  EXPECT_EQ(filter->writer->name, "GridFilterValueSet");
  const ds::HostProperty* delimiter = unit->cls("TStrings")->findProperty("delimiter");
  ASSERT_NE(delimiter, nullptr);
  // No reader means that scripts can assign Delimiter but not read it.
  EXPECT_EQ(delimiter->reader, nullptr);
}

TEST(NativeXmlUnit, BuiltOnceAcrossThreads) {
  // The vector gets its full size before the threads start. Each thread writes only its own slot,
  // so no lock is needed, but resizing it while they run would break their references.
  std::vector<const ds::UnitModel*> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because k changes while the threads are running; the vector is
  // captured by reference to receive the results.
  for (size_t k = 0; k < seen.size(); ++k)
    threads.emplace_back([&seen, k] { seen[k] = NativeXmlUnit().get(); });
  // All threads are joined before the slots are read. Equal addresses then show that racing first
  // calls ended up with one and the same unit.
  for (auto& t : threads) t.join();
  for (auto* u : seen) EXPECT_EQ(u, seen[0]);
}

// An entry without a handler fails as a script error naming it.
TEST(NativeXmlUnit, UnbuiltMembersRaiseNamedErrors) {
  // Only TA.Create gets a handler. P and M are declared without one, which is accepted here and
  // shows up only when a script calls them.
  ds::UnitBuilder u("T");
  declareNx(u, "procedure P; class TA constructor Create; procedure M(S: String); end;",
            {{"TA.Create", [](ds::CallInfo& c) {
                struct A : ds::HostObject {
                  DS_SCRIPT_CLASS("TA")
                };
                // The new object is handed over as a unique_ptr, so the handler keeps no ownership
                // of it.
                c.constructed(std::make_unique<A>());
              }}});
  ds::CompileOptions opt;
  // The builder is moved from here and must not be used afterwards.
  opt.units = {std::move(u).build()};
  auto c = ds::compileScript(
      "try P; except on E: Exception do Print(E.Message + ';'); end;\n"
      "var a := TA.Create; a.M('x');",
      opt);
  ASSERT_TRUE(c.ok()) << (c.messages.empty() ? "" : c.messages[0].text());
  std::string out;
  // Printed text arrives as UTF-16 and is appended as UTF-8, to the same string that later takes
  // the escaped error.
  ds::Execution ex(*c.program->code, [&](std::u16string_view s) { out += ds::toUtf8(s); });
  try {
    // The script declares no routine of this name; the call runs its top-level statements. P fails
    // inside the script's own try block and is printed with a semicolon, while the failure of a.M
    // is not caught there and leaves the call as a ScriptError. The expected text therefore holds
    // both messages in that order.
    ex.call("DoIt");
  } catch (const ds::ScriptError& e) {
    out += e.message();
  }
  EXPECT_EQ(out, "Not implemented: P;Not implemented: TA.M");
}

// Member names that are common words of the language still compile as calls.
TEST(NativeXmlUnit, ScriptsReachMembersByTheirNames) {
  // The script is compiled but never run, so its query, SOAP call and stream operations need no
  // database or network. What counts is that names such as First, Next, Write and Close resolve as
  // members.
  ds::CompileOptions opt;
  opt.units = {NativeXmlUnit()};
  auto c = ds::compileScript(
      "var q := TZQuery.Create; q.SQL.Text := 'select 1'; q.Open;\n"
      "while not q.EOF do begin Print(q.Fields[0].AsString); q.Next; end;\n"
      "q.First; q.Last; q.Prior; q.Close; q.Free;\n"
      "var x := TNativeXml.Create; var n := x.Root.NodeNew('a');\n"
      "n.Attributes['k'] := 'v'; Print(n.Elements[0].Name + n.Parent.Name);\n"
      "var s := TStringList.Create; s.Add('a'); s[0] := 'b'; s.Values['n'] := 'v';\n"
      "s.AddObject('o', x); Print(s.Objects[1].ClassName); s.Delimiter := ';';\n"
      "var m := TMemoryStream.Create; m.Write('abc'); m.Position := 0; Print(m.ReadString);\n"
      "var r: Integer; var col: Integer; ExcelStrToCellAddress('B2', r, col);\n"
      "var reply: String; Print(QuerySOAP(s, x, reply));",
      opt);
  ASSERT_TRUE(c.ok()) << (c.messages.empty() ? "" : c.messages[0].text());
}

TEST(NativeXmlUnit, DeclarationMistakesAreRefused) {
  // Each text breaks one rule of the declaration reader, which reports it as a std::logic_error
  // while the unit is being declared, before any script is compiled.
  const char* bad[] = {
      "function F(A: String): ;",       // no result type
      "class TA function G: Integer;",  // no end
      "procedure P(var O: TStream);",   // var object
      "frob P;",                        // unknown kind
  };
  for (const char* decl : bad) {
    // A new builder for each text keeps whatever a refused declaration left behind out of the next
    // case.
    ds::UnitBuilder u("T");
    EXPECT_THROW(declareNx(u, decl, {}), std::logic_error) << decl;
  }
  ds::UnitBuilder u("T");
  // The check works in one direction only: a handler must have its declaration, here Q has none,
  // whereas a declaration without a handler is accepted and fails when called.
  EXPECT_THROW(declareNx(u, "procedure P;", {{"Q", [](ds::CallInfo&) {}}}), std::logic_error)
      << "a handler for no declaration";
}

}  // namespace
}  // namespace morvanta
