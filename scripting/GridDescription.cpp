// Grid columns as writer events, filters as SQL conditions.
#include "scripting/GridDescription.h"

#include <cmath>

#include "foundation/XMLSerializer.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/TextUtils.h"
#include "scripting/ScriptGlobals.h"

namespace morvanta {

namespace {

constexpr const char* kNoKeyColumn =
    "Работа со столбцами таблицы должна начинаться с объявления ключевого поля";
constexpr const char* kNoColumns = "Не объявлена структура столбцов таблицы";

[[noreturn]] void BadFilter(std::string_view column) {
  throw Exception("Недопустимое значение для фильтра по полю " + std::string(column));
}

// A comparison operator at the front of a numeric filter value; "=" when
// there is none (nothing removed then).
std::string_view TakeOperator(std::string_view& value) {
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
  if (!TryStrToInt(text, n) || n < INT32_MIN || n > INT32_MAX) BadFilter(column);
  return IntToStr(n);
}

bool ValidUtf8Text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size() || (len == 2 && c < 0xC2)) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string GridWidthText(double width) {
  if (width == 0) return {};
  return FixedFloatText(width, 18, 2);
}

void TGridDescription::RequireStarted() const {
  if (!started_) throw Exception(kNoKeyColumn);
}

TGridDescription::TColumn* TGridDescription::Find(std::string_view name) {
  for (TColumn& c : columns_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

const TGridDescription::TColumn* TGridDescription::Find(std::string_view name) const {
  return const_cast<TGridDescription*>(this)->Find(name);
}

const std::string* TGridDescription::Filter(std::string_view name) const {
  for (const auto& [key, value] : filters_) {
    if (SameTextAscii(key, name)) return &value;
  }
  return nullptr;
}

void TGridDescription::StoreFilter(std::string_view name, std::string_view value) {
  for (auto it = filters_.begin(); it != filters_.end(); ++it) {
    if (!SameTextAscii(it->first, name)) continue;
    if (value.empty()) {
      filters_.erase(it);
    } else {
      it->second = value;
    }
    return;
  }
  if (!value.empty()) filters_.emplace_back(name, value);
}

void TGridDescription::IdColumn(TXmlCustomWriter& writer, std::string_view name,
                                std::string_view filter, std::string_view sorted) {
  if (started_) {
    throw Exception(
        "Формирование структуры данных для работы с таблицами уже начато, нельзя вызывать "
        "повторно");
  }
  started_ = true;
  if (name.empty()) {
    throw Exception("Требуется указать непустое наименование для идентифицирующего поля");
  }
  columns_.push_back({std::string(name), nullptr});
  writer.OpenTag("columns");
  writer.WriteAttribute("json:array", "1");
  writer.OpenTag("column");
  writer.WriteAttribute("field", name);
  writer.WriteAttribute("caption", "");
  writer.WriteAttribute("key", "1");
  writer.CloseTag("column");

  while (!filter.empty()) {
    const size_t comma = filter.find(',');
    std::string_view item = filter.substr(0, comma);
    filter = comma == std::string_view::npos ? std::string_view() : filter.substr(comma + 1);
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = item.substr(colon + 1);
    if (value == "*") continue;
    std::string decoded = DecodeURI(value);
    std::erase(decoded, '\'');
    StoreFilter(item.substr(0, colon), decoded);
  }

  const size_t colon = sorted.find(':');
  if (colon != std::string_view::npos) {
    sortField_ = sorted.substr(0, colon);
    sortOrder_ = LowerAscii(sorted.substr(colon + 1, 255));
  }
  if (sortOrder_ != "asc" && sortOrder_ != "desc") sortOrder_ = "asc";
}

TGridFieldDef& TGridDescription::AddColumn(std::string_view name, std::string_view type,
                                           std::string_view rawName, std::string_view rawIdName) {
  if (Find(name)) throw EListError("Duplicates not allowed");
  auto def = std::make_unique<TGridFieldDef>();
  def->FieldType = type;
  def->RawName = rawName.empty() ? name : rawName;
  def->RawIdName = rawIdName.empty() ? name : rawIdName;
  TGridFieldDef& result = *def;
  columns_.push_back({std::string(name), std::move(def)});
  return result;
}

void TGridDescription::WriteFilterAndSort(TXmlCustomWriter& writer, std::string_view name) {
  if (const std::string* value = Filter(name)) writer.WriteAttribute("filter", *value);
  if (sortField_.empty()) sortField_ = name;
  if (sortField_ == name) writer.WriteAttribute("sorted", sortOrder_);
}

void TGridDescription::GenericColumn(TXmlCustomWriter& writer, std::string_view name,
                                     std::string_view type, std::string_view title,
                                     std::string_view rawName, std::string_view rawIdName,
                                     double width, bool main, bool noFilter) {
  RequireStarted();
  writer.OpenTag("column");
  writer.WriteAttribute("field", name);
  writer.WriteAttribute("caption", title);
  writer.WriteAttribute("type", type);
  writer.WriteAttribute("key", "0");
  if (main) writer.WriteAttribute("main", "1");
  if (noFilter) writer.WriteAttribute("ftype", "none");
  writer.WriteAttribute("width", GridWidthText(width));
  AddColumn(name, type, rawName, rawIdName);
  WriteFilterAndSort(writer, name);
  writer.CloseTag("column");
}

void TGridDescription::DropDownColumn(TXmlCustomWriter& writer, std::string_view name,
                                      std::string_view type, std::string_view title,
                                      std::string_view rawName, std::string_view rawIdName,
                                      double width, const TGridRowReader& rows) {
  RequireStarted();
  writer.OpenTag("column");
  writer.WriteAttribute("field", name);
  writer.WriteAttribute("caption", title);
  writer.WriteAttribute("type", type);
  writer.WriteAttribute("ftype", "dropdown");
  writer.WriteAttribute("key", "0");
  writer.WriteAttribute("width", GridWidthText(width));
  AddColumn(name, type, rawName, rawIdName);
  writer.OpenTag("list");
  writer.WriteAttribute("json:array", "1");
  std::string id, value;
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
  WriteFilterAndSort(writer, name);
  writer.CloseTag("column");
}

void TGridDescription::ColumnAltName(std::string_view name, std::string_view rawName) {
  RequireStarted();
  TColumn* column = Find(name);
  // The key column has no definition to carry a second expression.
  if (!column || !column->def) {
    throw Exception("Поле " + std::string(name) + " не найдено среди продекларированных");
  }
  column->def->AltRawName = rawName;
}

void TGridDescription::EndColumns(TXmlCustomWriter& writer) {
  RequireStarted();
  writer.CloseTag("columns");
}

std::string TGridDescription::SortOrder() const {
  if (!started_ || sortField_.empty()) throw Exception(kNoColumns);
  // Only a declared name goes back into SQL, never the client's own text.
  if (!Find(sortField_)) {
    throw Exception("Указанный столбец для сортировки не найден среди столбцов таблицы");
  }
  return sortField_ + " " + sortOrder_;
}

std::string TGridDescription::FilterText(bool notAlone) const {
  if (!started_) throw Exception(kNoColumns);
  std::string out;
  for (const TColumn& column : columns_) {
    if (!column.def) continue;
    const std::string* filter = Filter(column.name);
    if (!filter || filter->empty()) continue;
    const TGridFieldDef& def = *column.def;
    std::string_view v = *filter;
    std::string condition;
    if (def.FieldType == "dropdown") {
      const std::string n = FilterInteger(v, column.name);
      condition = def.RawIdName + " = " + n;
      if (!def.AltRawName.empty()) {
        condition = "(" + condition + " or " + def.AltRawName + " = " + n + ")";
      }
    } else if (def.FieldType == "int" || def.FieldType == "integer" || def.FieldType == "float") {
      const std::string op(TakeOperator(v));
      std::string n;
      if (def.FieldType == "float") {
        double f = 0;
        if (!TryStrToFloat(v, f) || !std::isfinite(f)) BadFilter(column.name);
        n = FloatToStr(f);
      } else {
        n = FilterInteger(v, column.name);
      }
      if (def.AltRawName.empty()) {
        condition = def.RawName + " " + op + (def.FieldType == "float" ? " " : "  ") + n;
      } else {
        condition = "(" + def.RawIdName + " " + op + " " + n + " or " + def.AltRawName + " " + op +
                    " " + n + ")";
      }
    } else {
      if (!ValidUtf8Text(v)) BadFilter(column.name);
      const std::string x = EscapeSqlStr(v, true);
      condition = "UPPER(" + def.RawName + ") like '%" + x + "%'";
      if (!def.AltRawName.empty()) {
        condition = "(" + condition + " or UPPER(" + def.AltRawName + ") like '%" + x + "%')";
      }
    }
    if (!out.empty()) out += " and ";
    out += condition;
  }
  if (notAlone) return out.empty() ? out : "and " + out;
  return out.empty() ? "1 = 1" : out;
}

std::string TGridDescription::FilterValue(std::string_view name) const {
  if (!started_ || !Find(name)) throw Exception("Недекларированное поле " + std::string(name));
  const std::string* value = Filter(name);
  return value ? *value : std::string();
}

void TGridDescription::SetFilterValue(std::string_view name, std::string_view value) {
  if (!started_ || !Find(name)) throw Exception("Недекларированное поле " + std::string(name));
  StoreFilter(name, value);
}

}  // namespace morvanta
