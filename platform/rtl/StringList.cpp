/*
 * Keeps strings in one vector and presents it as lines, as delimited text and as name=value pairs.
 * Both parsers clear the list and hand each item to Add, so a sorted list reorders the input and
 * drops repeats. Compare is the one ordering behind sorting, searching and name lookup. While
 * sorted_ is true, Add and IndexOf search by halves and need the items in Compare order, so
 * changing CaseSensitive on such a list calls for a new Sort().
 */
#include "platform/rtl/StringList.h"

#include <algorithm>
#include <utility>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

unsigned char Fold(char c) {
  return static_cast<unsigned char>(LowerAsciiChar(c));
}

[[noreturn]] void ThrowIndex(int index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

[[noreturn]] void ThrowSorted() {
  throw EListError("Operation not allowed on sorted list");
}

// Space and control characters end an unquoted item of delimited text.
bool IsBlank(char c) {
  // Without the cast, a signed char would make UTF-8 bytes negative, and they would count as
  // blanks.
  return static_cast<unsigned char>(c) <= ' ';
}

std::string QuoteItem(const std::string& s, char quote) {
  std::string out(1, quote);
  for (char c : s) {
    out += c;
    if (c == quote) out += quote;
  }
  out += quote;
  return out;
}

}  // namespace

// Both modes compare bytes as unsigned and put a prefix before the longer string. The case rule
// can change the order: "a" comes before "B" when folded (97 < 98), but after it when
// CaseSensitive (97 > 66).
int TStringList::Compare(std::string_view a, std::string_view b) const {
  if (CaseSensitive) return a.compare(b);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

const std::string& TStringList::Strings(int index) const {
  if (index < 0 || index >= Count()) ThrowIndex(index);
  return items_[static_cast<size_t>(index)];
}

void TStringList::SetStrings(int index, std::string value) {
  if (sorted_) ThrowSorted();
  if (index < 0 || index >= Count()) ThrowIndex(index);
  items_[static_cast<size_t>(index)] = std::move(value);
}

int TStringList::Add(std::string value) {
  if (!sorted_) {
    items_.push_back(std::move(value));
    return Count() - 1;
  }
  auto it = std::lower_bound(
      items_.begin(), items_.end(), value,
      [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
  // Computed before the insert, which invalidates the iterator. With CaseSensitive off, adding
  // "APPLE" to a list holding "Apple" returns that item's index and keeps the old spelling.
  int index = static_cast<int>(it - items_.begin());
  // A sorted list keeps one copy of each string, as the classic list does.
  if (it != items_.end() && Compare(*it, value) == 0) return index;
  items_.insert(it, std::move(value));
  return index;
}

void TStringList::Insert(int index, std::string value) {
  if (sorted_) ThrowSorted();
  if (index < 0 || index > Count()) ThrowIndex(index);
  items_.insert(items_.begin() + index, std::move(value));
}

void TStringList::Delete(int index) {
  if (index < 0 || index >= Count()) ThrowIndex(index);
  items_.erase(items_.begin() + index);
}

int TStringList::IndexOf(std::string_view value) const {
  if (sorted_) {
    auto it = std::lower_bound(
        items_.begin(), items_.end(), value,
        [this](const std::string& a, std::string_view b) { return Compare(a, b) < 0; });
    if (it != items_.end() && Compare(*it, value) == 0)
      return static_cast<int>(it - items_.begin());
    return -1;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    if (Compare(items_[i], value) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::Text() const {
  std::string out;
  for (const std::string& s : items_) {
    out += s;
    out += "\r\n";
  }
  return out;
}

// Reads "a\r\n\r\nb\n" as a, an empty item and b: a line end closes an item and does not open
// another at the end of the text. text must not view this list's own strings, because Clear
// destroys them first.
void TStringList::SetText(std::string_view text) {
  Clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    // The end > start test keeps an empty line from looking at a byte before its own start.
    size_t cut = end > start && text[end - 1] == '\r' ? end - 1 : end;
    Add(std::string(text.substr(start, cut - start)));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

std::string TStringList::CommaText() const {
  TStringList copy(*this);
  copy.Delimiter = ",";
  copy.QuoteChar = '"';
  copy.StrictDelimiter = false;
  return copy.DelimitedText();
}

void TStringList::SetCommaText(std::string_view text) {
  // The parser takes its settings from the members, so the caller's are set aside here and put
  // back after the parse.
  std::string delimiter = std::exchange(Delimiter, ",");
  char quote = QuoteChar;
  bool strict = StrictDelimiter;
  QuoteChar = '"';
  StrictDelimiter = false;
  SetDelimitedText(text);
  Delimiter = std::move(delimiter);
  QuoteChar = quote;
  StrictDelimiter = strict;
}

std::string TStringList::DelimitedText() const {
  // A lone empty item must still read back as one item.
  if (items_.size() == 1 && items_[0].empty()) return std::string(2, QuoteChar);
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::string& s = items_[i];
    if (i > 0) out += Delimiter;
    bool quote =
        s.find(Delimiter) != std::string::npos || std::any_of(s.begin(), s.end(), [this](char c) {
          return (!StrictDelimiter && IsBlank(c)) || c == QuoteChar;
        });
    out += quote ? QuoteItem(s, QuoteChar) : s;
  }
  return out;
}

// Without StrictDelimiter, blanks alone also separate items: a "b ""c""", gives three items, which
// are a, then b "c", then an empty one.
void TStringList::SetDelimitedText(std::string_view text) {
  Clear();
  // An empty delimiter would match everywhere with length 0, and the loop below would stop
  // advancing.
  const std::string_view delimiter = Delimiter.empty() ? std::string_view(",") : Delimiter;
  auto atDelimiter = [&](size_t at) { return text.substr(at).starts_with(delimiter); };
  size_t i = 0, n = text.size();
  auto skipBlanks = [&] {
    while (!StrictDelimiter && i < n && IsBlank(text[i])) ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string item;
    if (text[i] == QuoteChar) {
      // A doubled quote inside stands for one; an unclosed quote runs to the end.
      for (++i; i < n; ++i) {
        if (text[i] == QuoteChar) {
          if (i + 1 < n && text[i + 1] == QuoteChar) {
            item += QuoteChar;
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          item += text[i];
        }
      }
    } else {
      size_t start = i;
      while (i < n && (StrictDelimiter || !IsBlank(text[i])) && !atDelimiter(i)) ++i;
      item.assign(text.substr(start, i - start));
    }
    Add(std::move(item));
    // Needed for progress too: an unquoted item stops at a blank, and starting the next pass on
    // that blank would add empty items without end.
    skipBlanks();
    if (i < n && atDelimiter(i)) {
      i += delimiter.size();
      // A delimiter at the very end leaves an empty last item.
      if (i == n) Add(std::string());
      skipBlanks();
    }
  }
}

std::string TStringList::Names(int index) const {
  const std::string& s = Strings(index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(0, p);
}

std::string TStringList::ValueFromIndex(int index) const {
  const std::string& s = Strings(index);
  size_t p = s.find(NameValueSeparator);
  return p == std::string::npos ? std::string() : s.substr(p + 1);
}

// Scans even a sorted list, since the order is that of whole items, not of names. An item without
// the separator never matches.
int TStringList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string_view s = items_[i];
    size_t p = s.find(NameValueSeparator);
    if (p != std::string_view::npos && Compare(s.substr(0, p), name) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string TStringList::Values(std::string_view name) const {
  int index = IndexOfName(name);
  return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStringList::SetValues(std::string_view name, std::string_view value) {
  int index = IndexOfName(name);
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  // Built before any change to the items, so name and value may view strings held by this list.
  std::string item = std::string(name) + NameValueSeparator + std::string(value);
  if (sorted_) {
    // The new text may sort elsewhere.
    if (index >= 0) Delete(index);
    Add(std::move(item));
  } else if (index >= 0) {
    items_[static_cast<size_t>(index)] = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

// Sorting does not remove duplicates already present; only later calls of Add check for them.
// Turning it off keeps the current order.
void TStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

void TStringList::Sort() {
  std::stable_sort(
      items_.begin(), items_.end(),
      [this](const std::string& a, const std::string& b) { return Compare(a, b) < 0; });
}

void TStringList::LoadFromFile(const std::string& fileName) {
  // Read in full first: if this throws, the list still has its old items.
  std::string bytes = ReadFileBytes(fileName);
  std::string_view text = bytes;
  // Left in place, the mark would become part of the first item and of its name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  SetText(text);
}

void TStringList::SaveToFile(const std::string& fileName) const {
  WriteFileBytes(fileName, Text());
}

}  // namespace morvanta
