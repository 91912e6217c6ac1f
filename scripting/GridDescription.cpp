// Grid columns as writer events, filters as SQL conditions.
#include "scripting/GridDescription.h"

#include <charconv>
#include <cmath>

#include "foundation/XMLSerializer.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "scripting/ScriptGlobals.h"

namespace morvanta {

namespace {

// Raised when a column call or GridEndColumns comes before GridIdColumn has created the column
// list.
constexpr const char* kNoKeyColumn =
    "Работа со столбцами таблицы должна начинаться с объявления ключевого поля";
constexpr const char* kNoColumns = "Не объявлена структура столбцов таблицы";

// The message names the column but not the rejected value. Being noreturn, it lets callers go
// straight on to use the parsed number after the check.
[[noreturn]] void BadFilter(std::string_view column) {
  throw Exception("Недопустимое значение для фильтра по полю " + std::string(column));
}

// A comparison operator at the front of a numeric filter value; "=" when
// there is none (nothing removed then).
std::string_view TakeOperator(std::string_view& value) {
  // Two-character operators are tried first: with "<" ahead of "<=", the value "<=5" would leave
  // "=5" to be parsed as a number. The returned view points at a literal, so it outlives the
  // filter text.
  for (std::string_view op : {"<=", ">=", "<>", "<", ">"}) {
    if (value.substr(0, op.size()) == op) {
      value.remove_prefix(op.size());
      return op;
    }
  }
  return "=";
}

// The 32-bit integer of a filter value, written back as our own digits.
std::string FilterInteger(std::string_view text, std::string_view column) {
  int64_t n = 0;
  // Text that does not parse and numbers outside 32 bits, such as 3000000000, both end in the
  // filter exception. What reaches the SQL is built from the parsed number, not copied from the
  // client.
  if (!TryStrToInt(text, n) || n < INT32_MIN || n > INT32_MAX) BadFilter(column);
  return IntToStr(n);
}

// The shortest text that reads back as the same double, so that the query filters on the
// number the client typed. Whole numbers of more than 18 digits go in exponent form: SQL
// refuses an integer literal past the 64-bit range.
std::string FilterFloatText(double f) {
  char buf[32];
  std::string text(buf, std::to_chars(buf, buf + sizeof buf, f).ptr);
  // The minus sign is not counted as a digit. For 12345678901234567890 the shortest form is the
  // 20-digit "12345678901234567168", which has no "." or "e", so it is rewritten as
  // "1.2345678901234567e+19".
  if (text.find_first_of(".e") == std::string::npos && text.size() - (f < 0) > 18)
    text.assign(buf, std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific).ptr);
  return text;
}

}  // namespace

std::string GridWidthText(double width) {
  // A zero width gives empty text, so the column's width attribute is still written, but empty.
  if (width == 0) return {};
  return FixedFloatText(width, 18, 2);
}

namespace {

void RequireStarted(const TdwsNativeXmlLib& lib) {
  if (!lib.GridFields) throw Exception(kNoKeyColumn);
}

// The column's entry; null when not declared (the key column has a null definition).
const std::unique_ptr<TGridFieldDef>* FindColumn(const TdwsNativeXmlLib& lib,
                                                 std::string_view name) {
  // Before GridIdColumn there is no list, and every name counts as undeclared. The result points
  // into the list itself, so use it before another column is added.
  if (!lib.GridFields) return nullptr;
  for (const auto& [column, def] : *lib.GridFields) {
    if (column == name) return &def;
  }
  return nullptr;
}

void AddColumn(TdwsNativeXmlLib& lib, std::string_view name, std::string_view type,
               std::string_view rawName, std::string_view rawIdName) {
  // The key column is in the same list, so its name cannot be reused either.
  if (FindColumn(lib, name)) throw EListError("Duplicates not allowed");
  auto def = std::make_unique<TGridFieldDef>();
  def->FieldType = type;
  // An empty SQL expression falls back to the column's own name, so the filter conditions have an
  // expression to compare for a column declared without one.
  def->RawName = rawName.empty() ? name : rawName;
  def->RawIdName = rawIdName.empty() ? name : rawIdName;
  lib.GridFields->emplace_back(std::string(name), std::move(def));
}

void WriteFilterAndSort(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name) {
  const std::string value = lib.GridFilters->Values(name);
  if (!value.empty()) writer.WriteAttribute("filter", value);
  // When the client named no sort field, the first column to get here becomes the sort column and
  // keeps that role for the later ones. A client's field that matches no column marks none as
  // sorted; GridSortOrderText rejects it later.
  if (lib.GridSortField.empty()) lib.GridSortField = name;
  if (lib.GridSortField == name) writer.WriteAttribute("sorted", lib.GridSortOrder);
}

void OpenColumn(TXmlCustomWriter& writer, std::string_view name, std::string_view title,
                std::string_view type) {
  writer.OpenTag("column");
  writer.WriteAttribute("field", name);
  writer.WriteAttribute("caption", title);
  writer.WriteAttribute("type", type);
}

}  // namespace

// Has to run first and once: it creates the column and filter lists the other calls depend on, and
// takes in the client's filter and sort before other columns are declared, so that each can write
// its own. The "columns" element stays open until GridEndColumns.
void GridIdColumn(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name,
                  std::string_view filter, std::string_view sorted) {
  if (lib.GridFields) {
    throw Exception(
        "Формирование структуры данных для работы с таблицами уже начато, нельзя вызывать "
        "повторно");
  }
  lib.GridFields = std::make_unique<TGridFields>();
  lib.GridFilters = std::make_unique<TStringList>();
  if (name.empty()) {
    throw Exception("Требуется указать непустое наименование для идентифицирующего поля");
  }
  lib.GridFields->emplace_back(std::string(name), nullptr);
  writer.OpenTag("columns");
  writer.WriteAttribute("json:array", "1");
  writer.OpenTag("column");
  writer.WriteAttribute("field", name);
  writer.WriteAttribute("caption", "");
  writer.WriteAttribute("key", "1");
  writer.CloseTag("column");

  // Reads "name:iv,age:>=7" as name = "iv" and age = ">=7". Items are split before decoding, so a
  // comma produced by decoding does not start a new item. The first colon ends the name, later
  // ones belong to the value; items without a colon are skipped.
  while (!filter.empty()) {
    const size_t comma = filter.find(',');
    std::string_view item = filter.substr(0, comma);
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = item.substr(colon + 1);
    // A name with "=" would reach another column's entry of the name=value list.
    if (value == "*" || item.substr(0, colon).find('=') != std::string_view::npos) continue;
    std::string decoded = DecodeURI(value);
    // Quotes are removed after decoding, so those that arrived percent-encoded go too.
    std::erase(decoded, '\'');
    // The name cannot be checked yet, as the other columns are still undeclared. GridFilterText
    // looks values up by declared column, so entries for unknown names have no effect there.
    lib.GridFilters->SetValues(item.substr(0, colon), decoded);
  }

  // "date:DESC" gives field "date" and order "desc"; without a colon the whole text is ignored.
  const size_t colon = sorted.find(':');
  if (colon != std::string_view::npos) {
    lib.GridSortField = sorted.substr(0, colon);
    lib.GridSortOrder = LowerAscii(sorted.substr(colon + 1, 255));
  }
  // The order is later pasted into SQL as it stands, so anything but these two words is replaced
  // here.
  if (lib.GridSortOrder != "asc" && lib.GridSortOrder != "desc") lib.GridSortOrder = "asc";
}

void GridGenericColumn(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name,
                       std::string_view type, std::string_view title, std::string_view rawName,
                       std::string_view rawIdName, double width, bool main, bool noFilter) {
  RequireStarted(lib);
  OpenColumn(writer, name, title, type);
  writer.WriteAttribute("key", "0");
  if (main) writer.WriteAttribute("main", "1");
  if (noFilter) writer.WriteAttribute("ftype", "none");
  writer.WriteAttribute("width", GridWidthText(width));
  AddColumn(lib, name, type, rawName, rawIdName);
  WriteFilterAndSort(lib, writer, name);
  writer.CloseTag("column");
}

void GridDropDownColumn(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer, std::string_view name,
                        std::string_view type, std::string_view title, std::string_view rawName,
                        std::string_view rawIdName, double width, const TGridRowReader& rows) {
  RequireStarted(lib);
  OpenColumn(writer, name, title, type);
  writer.WriteAttribute("ftype", "dropdown");
  writer.WriteAttribute("key", "0");
  writer.WriteAttribute("width", GridWidthText(width));
  AddColumn(lib, name, type, rawName, rawIdName);
  writer.OpenTag("list");
  writer.WriteAttribute("json:array", "1");
  std::string id, value;
  // An empty reader gives an empty list. Both strings are reused from row to row, so the reader
  // must set each of them every time it returns true.
  while (rows && rows(id, value)) {
    writer.OpenTag("r");
    writer.OpenTag("id");
    writer.WriteValue(id);
    writer.CloseTag("id");
    writer.OpenTag("value");
    writer.WriteValue(value);
    writer.CloseTag("value");
    writer.CloseTag("r");
  }
  writer.CloseTag("list");
  WriteFilterAndSort(lib, writer, name);
  writer.CloseTag("column");
}

// Call it after the column is declared. The second expression makes GridFilterText accept a row
// when either expression matches.
void GridColumnAltName(TdwsNativeXmlLib& lib, std::string_view name, std::string_view rawName) {
  RequireStarted(lib);
  const auto* def = FindColumn(lib, name);
  // The key column has no definition to carry a second expression.
  if (!def || !*def) {
    throw Exception("Поле " + std::string(name) + " не найдено среди продекларированных");
  }
  (*def)->AltRawName = rawName;
}

// Only the element is closed; the columns and filters stay for GridSortOrderText and
// GridFilterText.
void GridEndColumns(TdwsNativeXmlLib& lib, TXmlCustomWriter& writer) {
  RequireStarted(lib);
  writer.CloseTag("columns");
}

std::string GridSortOrderText(const TdwsNativeXmlLib& lib) {
  if (!lib.GridFields || lib.GridSortField.empty()) throw Exception(kNoColumns);
  // Only a declared name goes back into SQL, never the client's own text.
  if (!FindColumn(lib, lib.GridSortField)) {
    throw Exception("Указанный столбец для сортировки не найден среди столбцов таблицы");
  }
  return lib.GridSortField + " " + lib.GridSortOrder;
}

// Joins the conditions of all filtered columns with "and". A dropdown filter "3" with RawIdName
// "kind_id" gives "kind_id = 3"; with AltRawName "alt_id" it gives "(kind_id = 3 or alt_id = 3)".
// The parentheses are needed because "and" binds tighter than "or".
std::string GridFilterText(const TdwsNativeXmlLib& lib, bool notAlone) {
  if (!lib.GridFields) throw Exception(kNoColumns);
  std::string out;
  for (const auto& [name, column] : *lib.GridFields) {
    // The key column has no definition, so a filter on it adds no condition.
    if (!column) continue;
    const std::string filter = lib.GridFilters->Values(name);
    if (filter.empty()) continue;
    const TGridFieldDef& def = *column;
    std::string_view v = filter;
    std::string condition;
    if (def.FieldType == "dropdown") {
      const std::string n = FilterInteger(v, name);
      condition = def.RawIdName + " = " + n;
      if (!def.AltRawName.empty()) {
        condition = "(" + condition + " or " + def.AltRawName + " = " + n + ")";
      }
    } else if (def.FieldType == "int" || def.FieldType == "integer" || def.FieldType == "float") {
      // This shortens the view v, so the number parsers below see the text after the operator:
      // ">=7.5" on a float column "rate" ends as "rate >= 7.5".
      const std::string op(TakeOperator(v));
      std::string n;
      if (def.FieldType == "float") {
        double f = 0;
        // Infinity and NaN have no plain SQL number form, so they are refused even if the parser
        // takes them.
        if (!TryStrToFloat(v, f) || !std::isfinite(f)) BadFilter(name);
        n = FilterFloatText(f);
      } else {
        n = FilterInteger(v, name);
      }
      if (def.AltRawName.empty()) {
        condition = def.RawName + " " + op + (def.FieldType == "float" ? " " : "  ") + n;
      } else {
        condition = "(" + def.RawIdName + " " + op + " " + n + " or " + def.AltRawName + " " + op +
                    " " + n + ")";
      }
    } else {
      if (!IsValidUtf8(v)) BadFilter(name);
      const std::string x = EscapeSqlStr(v, true);
      condition = "UPPER(" + def.RawName + ") like '%" + x + "%'";
      if (!def.AltRawName.empty()) {
        condition = "(" + condition + " or UPPER(" + def.AltRawName + ") like '%" + x + "%')";
      }
    }
    if (!out.empty()) out += " and ";
    out += condition;
  }
  // With notAlone the text is appended to an existing condition, so no filters means nothing to
  // add. Otherwise "1 = 1" keeps a "where" in front of it valid.
  if (notAlone) return out.empty() ? out : "and " + out;
  return out.empty() ? "1 = 1" : out;
}

std::string GridFilterValueGet(const TdwsNativeXmlLib& lib, std::string_view name) {
  if (!FindColumn(lib, name)) throw Exception("Недекларированное поле " + std::string(name));
  return lib.GridFilters->Values(name);
}

// Replaces the client's filter from script code. The value is stored as given, and GridFilterText
// checks it against the column's type when it builds the condition.
void GridFilterValueSet(TdwsNativeXmlLib& lib, std::string_view name, std::string_view value) {
  if (!FindColumn(lib, name)) throw Exception("Недекларированное поле " + std::string(name));
  lib.GridFilters->SetValues(name, value);
}

}  // namespace morvanta
