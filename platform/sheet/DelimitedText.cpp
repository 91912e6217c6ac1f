// Delimited text into and out of the workbook model.
#include <charconv>

#include "platform/rtl/TextUtils.h"
#include "platform/sheet/Workbook.h"

namespace morvanta {

namespace {

// Accepts "12" and "-12.5" but not "+3", ".5", "1." or "1e5", nor an empty text. LoadText keeps
// what is refused here as a string.
bool IsPlainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t d = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == d) return false;
  if (i < s.size() && s[i] == '.') {
    size_t f = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == f) return false;
  }
  return i == s.size();
}

}  // namespace

void Workbook::LoadText(std::string_view text, char32_t delimiter, int32_t firstRow,
                        int32_t firstCol) {
  if (firstRow < 1 || firstRow > kMaxSheetRows || firstCol < 1 || firstCol > kMaxSheetCols) {
    throw ESheetError("Ссылка на ячейку вне листа: строка " + std::to_string(firstRow) +
                      ", столбец " + std::to_string(firstCol));
  }
  // The delimiter is compared as UTF-8 bytes, so it may be longer than one byte.
  std::string delim;
  AppendUtf8(delim, delimiter);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // Everything is read into a separate workbook that replaces this one only at the end, so an
  // error thrown on the way leaves the current contents alone.
  Workbook fresh;
  Worksheet& ws = fresh.Sheet(0);
  int32_t row = firstRow, col = firstCol;
  std::string field;
  // quoted makes put() store the field as text even when it looks like a number. any records that
  // the line holds something, so that a last line without a line end is still stored.
  bool quoted = false, any = false;
  auto put = [&] {
    if (col > kMaxSheetCols) throw ESheetError("Слишком много столбцов в тексте");
    // An empty field creates no cell but still takes up its column.
    if (!field.empty()) {
      if (!quoted && IsPlainNumber(field)) {
        double v = 0;
        std::from_chars(field.data(), field.data() + field.size(), v);
        fresh.SetNumber(ws, row, col, v);
      } else {
        fresh.SetString(ws, row, col, field);
      }
    }
    field.clear();
    quoted = false;
    ++col;
  };
  auto endLine = [&] {
    put();
    // After the line end of the last allowed row, row stands one past the limit. That is accepted
    // as long as no further line or field follows; the checks in the main loop and after it refuse
    // those.
    if (++row > kMaxSheetRows + 1) throw ESheetError("Слишком много строк в тексте");
    col = firstCol;
    any = false;
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // A quote opens a quoted field only at the start of a field; elsewhere it is an ordinary
    // character. Text after the closing quote is added to the same field.
    if (c == '"' && field.empty() && !quoted) {
      // A quoted field: doubled quotes stand for one; line ends stay in it.
      quoted = true;
      any = true;
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      continue;
    }
    if (text.substr(i, delim.size()) == delim) {
      put();
      any = true;
      i += delim.size();
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (row > kMaxSheetRows) throw ESheetError("Слишком много строк в тексте");
      endLine();
      // A CR with an LF behind it is one line end, not two.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    field += c;
    any = true;
    ++i;
  }
  // A text that ends with a line end has nothing pending here, so no extra row comes of it.
  if (any || !field.empty()) {
    if (row > kMaxSheetRows) throw ESheetError("Слишком много строк в тексте");
    put();
  }
  *this = std::move(fresh);
  // Set after the assignment, which takes over the state of fresh.
  loadedFormat_ = SheetFileFormat::Text;
}

// Writes the active sheet only, as a full rectangle: missing cells leave their place empty between
// delimiters, and each row, the last included, ends with CRLF.
std::string Workbook::SaveText(char32_t delimiter) const {
  std::string delim;
  AppendUtf8(delim, delimiter);
  const Worksheet& ws = Sheet(active_);
  std::string out;
  int32_t rows = ws.RowCount(), cols = ws.ColCount();
  std::string value;
  for (int32_t r = 1; r <= rows; ++r) {
    for (int32_t c = 1; c <= cols; ++c) {
      if (c > 1) out += delim;
      const Cell* cell = ws.Find(r, c);
      if (!cell) continue;
      value.clear();
      switch (cell->kind) {
        case CellKind::Number:
          AppendXmlNumber(value, cell->number);
          break;
        case CellKind::Boolean:
          value = cell->number != 0 ? "TRUE" : "FALSE";
          break;
        case CellKind::String:
        case CellKind::Error:
          value = CellText(*cell);
          break;
        default:
          break;
      }
      // A value is quoted only if reading it back would otherwise split it or misread a quote.
      // Inner quotes are doubled, so a"b is written as "a""b".
      bool quote = value.find_first_of("\"\r\n") != std::string::npos ||
                   (!delim.empty() && value.find(delim) != std::string::npos);
      if (!quote) {
        out += value;
        continue;
      }
      out += '"';
      for (char ch : value) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace morvanta
