// A small pull reader and text escaping for the XML parts of spreadsheet
// packages. The reader walks a part in place (no tree, no copies of names),
// knows the byte range of every tag so that callers can keep what they do not
// understand as it was written, and refuses DTDs and nesting beyond 512
// levels. One thread per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// A spreadsheet file, part or request that the workbook cannot serve:
// unreadable or damaged file, unsupported format, sheet or cell outside the
// limits.
MORVANTA_EXCEPTION_CLASS(ESheetError, Exception);

class SheetXmlReader {
 public:
  enum class Token { Start, End, Text, Eof };

  explicit SheetXmlReader(std::string_view text, std::string_view partName = {});

  // The next start tag, end tag or run of text (comments, processing
  // instructions and the declaration are skipped). An empty element gives a
  // Start and then an End. ESheetError on malformed XML.
  Token Next();

  // Of the current Start or End: the name without its namespace prefix.
  std::string_view LocalName() const { return local_; }
  // Of the current Start: the value of the attribute with that local name,
  // entities decoded; empty when absent.
  std::string Attr(std::string_view localName) const;
  bool HasAttr(std::string_view localName) const;
  // The raw value (entities not decoded) or an empty view.
  std::string_view RawAttr(std::string_view localName) const;
  // The raw attribute text of the current Start, as written (leading space
  // included), without the attributes whose local names are listed.
  std::string RawAttrsExcept(std::initializer_list<std::string_view> names) const;
  bool IsEmptyElement() const { return empty_; }
  // Of the current Text: the decoded characters.
  const std::string& Text() const { return text_; }
  // Depth of the current Start or End (the root is 1).
  int Depth() const { return depth_; }
  // Byte range of the current tag; for the End of an empty element both are
  // the end of its start tag.
  size_t TagBegin() const { return tagBegin_; }
  size_t TagEnd() const { return tagEnd_; }
  std::string_view Source() const { return src_; }
  // Skips to the End of the current Start's element.
  void SkipElement();
  // The decoded text of the current Start's element (text of all its
  // descendants), ending on its End.
  std::string ElementText();

  [[noreturn]] void Fail(std::string_view what) const;
  // A decimal integer or number of an attribute or value; Fail otherwise.
  int32_t ToInt(std::string_view text) const;
  double ToDouble(std::string_view text) const;

 private:
  struct RawAttr_ {
    std::string_view local;
    std::string_view value;
    size_t begin, end;  // the whole " name=\"value\"" text
  };
  void ParseStartTag();
  void DecodeInto(std::string& out, std::string_view raw) const;

  std::string_view src_;
  std::string_view part_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool empty_ = false;
  bool pendingEnd_ = false;
  std::string_view local_;
  std::string text_;
  size_t tagBegin_ = 0, tagEnd_ = 0;
  std::vector<RawAttr_> attrs_;
  std::vector<std::string_view> open_;  // qualified names of open elements
};

// A child element of a part's root element, by byte range.
struct XmlChildSpan {
  std::string_view name;  // local name
  size_t begin, end;
};

// The children of the root element of xml (depth 2) and the offset of the
// root's end tag. ESheetError when xml is malformed.
std::vector<XmlChildSpan> RootChildren(std::string_view xml, size_t& rootEnd,
                                       std::string_view partName = {});

// xml with the root's children replaced: for each (name, text) the first
// child of that name becomes text and further ones are dropped; a name
// without a child is inserted before the first child that order puts after
// it (an empty text inserts nothing). Children keep their order otherwise.
std::string SpliceChildren(std::string_view xml, const std::vector<XmlChildSpan>& children,
                           size_t rootEnd, const std::vector<std::string_view>& order,
                           const std::vector<std::pair<std::string_view, std::string>>& replace);

// Appends text escaped for element content (& < > and control characters
// that XML 1.0 cannot hold are dropped).
void AppendXmlText(std::string& out, std::string_view text);
// Appends text escaped for a double-quoted attribute value.
void AppendXmlAttr(std::string& out, std::string_view text);
// The shortest decimal text of a double that reads back to the same value.
void AppendXmlNumber(std::string& out, double value);

}  // namespace morvanta
