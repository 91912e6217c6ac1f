// Cell references and formula moving.
#include "platform/sheet/CellRef.h"

#include <algorithm>
#include <charconv>

#include "platform/sheet/Workbook.h"

namespace morvanta {

namespace {

bool IsRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '!' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

bool ParseCellRef(std::string_view ref, int32_t& row, int32_t& col) {
  size_t i = 0;
  int64_t c = 0, r = 0;
  if (i < ref.size() && ref[i] == '$') ++i;
  size_t letters = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + ((ref[i] | 0x20) - 'a' + 1);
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
  if (i == digits || i != ref.size() || r < 1) return false;
  row = int32_t(r);
  col = int32_t(c);
  return true;
}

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

// The formula of a cell that shares the formula of a cell (dr, dc) away:
// relative references move by that offset, absolute ones ($) stay.
std::string ShiftFormula(std::string_view f, int32_t dr, int32_t dc) {
  std::string out;
  out.reserve(f.size() + 8);
  size_t i = 0;
  while (i < f.size()) {
    char ch = f[i];
    if (ch == '"' || ch == '\'') {
      size_t j = i + 1;
      while (j < f.size()) {
        if (f[j] == ch) {
          if (j + 1 < f.size() && f[j + 1] == ch) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      j = std::min(j + 1, f.size());
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    bool startsToken = (i == 0 || !IsRefChar(f[i - 1])) || (i > 0 && f[i - 1] == '!');
    if (startsToken && (ch == '$' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) {
      size_t j = i;
      bool colAbs = false, rowAbs = false;
      if (f[j] == '$') {
        colAbs = true;
        ++j;
      }
      size_t lb = j;
      while (j < f.size() && ((f[j] >= 'A' && f[j] <= 'Z') || (f[j] >= 'a' && f[j] <= 'z'))) ++j;
      size_t le = j;
      if (j < f.size() && f[j] == '$') {
        rowAbs = true;
        ++j;
      }
      size_t db = j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') ++j;
      size_t de = j;
      bool isRef = le > lb && le - lb <= 3 && de > db &&
                   (j >= f.size() || (!IsRefChar(f[j]) && f[j] != '('));
      if (isRef) {
        int32_t row = 0, col = 0;
        std::string plain(f.substr(lb, le - lb));
        plain.append(f.substr(db, de - db));
        if (ParseCellRef(plain, row, col)) {
          int32_t nr = rowAbs ? row : row + dr;
          int32_t nc = colAbs ? col : col + dc;
          if (nr >= 1 && nr <= kMaxSheetRows && nc >= 1 && nc <= kMaxSheetCols) {
            if (colAbs) out += '$';
            AppendColName(out, nc);
            if (rowAbs) out += '$';
            out += std::to_string(nr);
          } else {
            out += "#REF!";
          }
          i = j;
          continue;
        }
      }
      // A name or function: copied whole so that its tail is not taken for a reference.
      // A sheet name ends at "!", after which a reference may follow.
      size_t k = i;
      while (k < f.size() && IsRefChar(f[k]) && f[k] != '!') ++k;
      if (k < f.size() && f[k] == '!') ++k;
      if (k == i) k = i + 1;
      out.append(f.substr(i, k - i));
      i = k;
      continue;
    }
    out += ch;
    ++i;
  }
  return out;
}

}  // namespace morvanta
