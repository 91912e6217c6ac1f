// An ordered list of strings with name=value access, in the classic form:
// Text splits at LF (a CR before it is dropped) and joins with CR LF;
// names and values split at the first NameValueSeparator.
// One thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

class TStringList {
 public:
  TStringList() = default;
  virtual ~TStringList() = default;
  TStringList(const TStringList&) = default;
  TStringList& operator=(const TStringList&) = default;

  virtual const char* ClassName() const { return "TStringList"; }

  int Count() const { return static_cast<int>(items_.size()); }
  // EListError "List index out of bounds (i)" for a bad index.
  const std::string& Strings(int index) const;
  void SetStrings(int index, std::string value);
  const std::vector<std::string>& Items() const { return items_; }

  // Returns the index of the new item (its sorted place when Sorted). A
  // sorted list keeps one copy: adding a string it holds returns its index.
  int Add(std::string value);
  // Room for n items in all, so that adding that many does not regrow.
  void Reserve(size_t n) { items_.reserve(n); }
  // Insert and SetStrings raise EListError on a sorted list.
  void Insert(int index, std::string value);
  void Delete(int index);
  void Clear() { items_.clear(); }
  // -1 when missing; compares by CaseSensitive.
  int IndexOf(std::string_view value) const;

  std::string Text() const;  // every item followed by CR LF
  void SetText(std::string_view text);
  std::string CommaText() const;
  void SetCommaText(std::string_view text);
  // Items joined by Delimiter, quoted with " where they hold the delimiter,
  // a quote or a space.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);

  // Name=value access. Names compare by CaseSensitive.
  std::string Names(int index) const;
  std::string ValueFromIndex(int index) const;
  int IndexOfName(std::string_view name) const;
  std::string Values(std::string_view name) const;  // "" when missing
  // Sets the value of the first item with the name, or adds name=value;
  // an empty value deletes the item.
  void SetValues(std::string_view name, std::string_view value);

  bool CaseSensitive = false;
  char NameValueSeparator = '=';
  // One character (its UTF-8 bytes).
  std::string Delimiter = ",";
  char QuoteChar = '"';
  // Only Delimiter separates items in DelimitedText (blanks stay inside items).
  bool StrictDelimiter = false;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  void Sort();

  // EFOpenError / EFCreateError on file failures. Loading drops a UTF-8 BOM.
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName) const;

 private:
  int Compare(std::string_view a, std::string_view b) const;
  std::vector<std::string> items_;
  bool sorted_ = false;
};

}  // namespace morvanta
