// Cell references and formula moving.
#include "platform/sheet/CellRef.h"

#include <algorithm>
#include <charconv>

#include "platform/sheet/Workbook.h"

namespace morvanta {

namespace {

// Bytes from 0x80 up count as name characters, so a UTF-8 sheet or defined name stays one token.
// '$' is left out, and callers that accept it test for it separately.
bool IsRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '!' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Columns are base 26 without a zero digit: "$AB$12" gives 1 * 26 + 2 = 28 and row 12. row and col
// are written only on success, so a caller's values survive a refusal.
bool ParseCellRef(std::string_view ref, int32_t& row, int32_t& col) {
  size_t i = 0;
  int64_t c = 0, r = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t letters = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + ((ref[i] | 0x20) - 'a' + 1);
    // Checked on each letter, so a long run of letters stops here before the number can overflow.
    // The row digits below are bounded the same way.
    if (c > kMaxSheetCols) return false;
    ++i;
  }
  if (i == letters) return false;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t digits = i;
  while (i < ref.size() && ref[i] >= '0' && ref[i] <= '9') {
    r = r * 10 + (ref[i] - '0');
    if (r > kMaxSheetRows) return false;
    ++i;
  }
  // The whole text must be used up, so "A1:B2" and "A1 " are refused, as are a bare column and row
  // 0.
  if (i == digits || i != ref.size() || r < 1) return false;
  row = int32_t(r);
  col = int32_t(c);
  return true;
}

// The inverse of the column reading above. Taking 1 off first makes up for the missing zero digit:
// 28 leaves remainder 1, 'B', then 27 / 26 = 1 gives 'A', and the letters are written back in
// reverse as "AB". A column of 0 or less adds nothing.
void AppendColName(std::string& out, int32_t col) {
  char buf[4];
  int n = 0;
  while (col > 0) {
    int32_t rem = (col - 1) % 26;
    buf[n++] = char('A' + rem);
    col = (col - 1) / 26;
  }
  while (n > 0) out += buf[--n];
}

void AppendCellRef(std::string& out, int32_t row, int32_t col) {
  AppendColName(out, col);
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, row);
  out.append(buf, r.ptr);
}

namespace {

// One part of a reference: [$]letters[$]digits, [$]letters or [$]digits.
struct RefPart {
  // 0 means that the part is absent, which works because real rows and columns start at 1.
  int32_t row = 0, col = 0;
  bool rowAbs = false, colAbs = false;
  size_t end = 0;
};

bool ParsePart(std::string_view f, size_t i, RefPart& p) {
  p = {};
  size_t j = i;
  // This "$" belongs to the column if letters follow, otherwise to the row: "$5" is an absolute
  // row. After letters the flag is read anew for the row.
  bool abs = j < f.size() && f[j] == '$';
  if (abs) ++j;
  size_t lb = j;
  int64_t c = 0;
  while (j < f.size() && ((f[j] >= 'A' && f[j] <= 'Z') || (f[j] >= 'a' && f[j] <= 'z'))) {
    c = c * 26 + ((f[j] | 0x20) - 'a' + 1);
    if (c > kMaxSheetCols) return false;
    ++j;
  }
  if (j > lb) {
    p.col = int32_t(c);
    p.colAbs = abs;
    abs = j < f.size() && f[j] == '$';
    if (abs) ++j;
  }
  size_t db = j;
  int64_t r = 0;
  while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
    r = r * 10 + (f[j] - '0');
    if (r > kMaxSheetRows) return false;
    ++j;
  }
  if (j > db) {
    if (r < 1) return false;
    p.row = int32_t(r);
    p.rowAbs = abs;
  } else if (abs || j == lb) {
    return false;  // "$" with nothing after, or no part at all
  }
  p.end = j;
  return true;
}

// Rejects a match that is only the start of something longer. Without the '(' test the function
// name in "LOG10(" would pass as column LOG, row 10.
bool EndsRef(std::string_view f, size_t j) {
  return j >= f.size() || (!IsRefChar(f[j]) && f[j] != '(' && f[j] != '$' && f[j] != '[');
}

// A reference starting at i; its end in `end`.
bool ParseRef(std::string_view f, size_t i, FormulaRef& ref, size_t& end) {
  RefPart a, b;
  if (!ParsePart(f, i, a)) return false;
  bool range = a.end < f.size() && f[a.end] == ':' && ParsePart(f, a.end + 1, b);
  // Both ends must have the same shape: "A1:B2", "A:C" or "1:5". For "A1:B" the test fails and the
  // code below takes "A1" alone as a cell.
  if (range && bool(a.row) == bool(b.row) && bool(a.col) == bool(b.col) && EndsRef(f, b.end)) {
    ref.kind = !a.row   ? FormulaRef::Kind::Cols
               : !a.col ? FormulaRef::Kind::Rows
                        : FormulaRef::Kind::Range;
    ref.r1 = a.row, ref.c1 = a.col, ref.r2 = b.row, ref.c2 = b.col;
    ref.r1Abs = a.rowAbs, ref.c1Abs = a.colAbs, ref.r2Abs = b.rowAbs, ref.c2Abs = b.colAbs;
    end = b.end;
    return true;
  }
  // A lone "A" or "5" is no reference; columns and rows by themselves count only as ranges.
  if (!a.row || !a.col || !EndsRef(f, a.end)) return false;
  ref.kind = FormulaRef::Kind::Cell;
  ref.r1 = ref.r2 = a.row;
  ref.c1 = ref.c2 = a.col;
  ref.r1Abs = ref.r2Abs = a.rowAbs;
  ref.c1Abs = ref.c2Abs = a.colAbs;
  end = a.end;
  return true;
}

void AppendPart(std::string& out, int32_t row, bool rowAbs, int32_t col, bool colAbs) {
  if (col) {
    if (colAbs) out += '$';
    AppendColName(out, col);
  }
  if (row) {
    if (rowAbs) out += '$';
    out += std::to_string(row);
  }
}

void AppendRef(std::string& out, const FormulaRef& r) {
  // The kind decides which fields are written, so an edit that changes the kind must fill the
  // fields that go with it. For a cell only r1 and c1 are used.
  bool rows = r.kind != FormulaRef::Kind::Cols, cols = r.kind != FormulaRef::Kind::Rows;
  AppendPart(out, rows ? r.r1 : 0, r.r1Abs, cols ? r.c1 : 0, r.c1Abs);
  if (r.kind == FormulaRef::Kind::Cell) return;
  out += ':';
  AppendPart(out, rows ? r.r2 : 0, r.r2Abs, cols ? r.c2 : 0, r.c2Abs);
}

}  // namespace

std::string RewriteFormulaRefs(std::string_view f, const std::function<bool(FormulaRef&)>& edit) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t i = 0;
  // On failure it writes nothing and leaves i alone, so the caller can try another reading of the
  // same text. On success i stands past the reference. The prefix is copied as it was written, so
  // a change to ref.sheet in edit does not show, and a refused reference becomes "Sheet1!#REF!".
  auto emitRef = [&](std::string_view prefix, std::string sheet, size_t at) {
    FormulaRef ref;
    size_t end = 0;
    if (!ParseRef(f, at, ref, end)) return false;
    ref.sheet = std::move(sheet);
    out.append(prefix);
    if (edit(ref)) {
      AppendRef(out, ref);
    } else {
      out += "#REF!";
    }
    i = end;
    return true;
  };
  while (i < f.size()) {
    char ch = f[i];
    // Texts and bracketed parts are copied whole. A doubled quote inside a text simply reads as
    // two texts side by side, which copies the same characters; a missing end takes the rest of
    // the formula.
    if (ch == '"' || ch == '[') {
      size_t j = f.find(ch == '"' ? '"' : ']', i + 1);
      j = j == std::string_view::npos ? f.size() : j + 1;
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (ch == '\'') {
      // A quoted sheet name ('' inside stands for ').
      std::string name;
      size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == '\'') {
          if (j + 1 < f.size() && f[j + 1] == '\'') {
            name += '\'';
            j += 2;
            continue;
          }
          break;
        }
        name += f[j++];
      }
      j = std::min(j + 1, f.size());
      // The unescaped name goes to edit while the quoted original goes to the output. A quoted
      // part with no reference behind it is copied as it stands.
      if (j < f.size() && f[j] == '!' && emitRef(f.substr(i, j + 1 - i), name, j + 1)) continue;
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    // A reference can begin only at the start of a token, so the tail of a longer name is not
    // taken for one.
    bool startsToken = i == 0 || (!IsRefChar(f[i - 1]) && f[i - 1] != '$');
    if (!startsToken || !(IsRefChar(ch) || ch == '$')) {
      out += ch;
      ++i;
      continue;
    }
    size_t k = i;
    while (k < f.size() && (IsRefChar(f[k]) || f[k] == '$') && f[k] != '!') ++k;
    // The scan above stops at '!', so for "Sheet1!A1" this passes "Sheet1" as the sheet and parses
    // from "A1".
    if (k < f.size() && f[k] == '!' && k > i &&
        emitRef(f.substr(i, k + 1 - i), std::string(f.substr(i, k - i)), k + 1)) {
      continue;
    }
    if (emitRef({}, {}, i)) continue;
    // A name, number or function, copied whole so that its tail is not taken
    // for a reference.
    if (k < f.size() && f[k] == '!') ++k;
    if (k == i) k = i + 1;
    out.append(f.substr(i, k - i));
    i = k;
  }
  return out;
}

// The formula of a cell that shares the formula of a cell (dr, dc) away:
// relative references move by that offset, absolute ones ($) stay.
std::string ShiftFormula(std::string_view f, int32_t dr, int32_t dc) {
  // Moving by (1, 2) turns "A1+B$2" into "C2+D$2". The first coordinate that leaves the sheet
  // makes the edit return false, which writes #REF!.
  return RewriteFormulaRefs(f, [&](FormulaRef& r) {
    auto move = [](int32_t& v, bool abs, int32_t d, int32_t max) {
      // 0 marks a coordinate the reference does not have, such as the columns of "1:5"; it must
      // stay 0 and not be tested against the limits.
      if (v == 0 || abs) return true;
      v += d;
      return v >= 1 && v <= max;
    };
    return move(r.r1, r.r1Abs, dr, kMaxSheetRows) && move(r.r2, r.r2Abs, dr, kMaxSheetRows) &&
           move(r.c1, r.c1Abs, dc, kMaxSheetCols) && move(r.c2, r.c2Abs, dc, kMaxSheetCols);
  });
}

}  // namespace morvanta
