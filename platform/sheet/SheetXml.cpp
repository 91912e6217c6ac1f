// The pull reader and escaping helpers of the spreadsheet package parts.
#include "platform/sheet/SheetXml.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace {

// The limit is inclusive: an element at depth 512 is accepted and one at 513 fails.
constexpr int kMaxDepth = 512;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A name runs up to one of these characters, so the colon of a prefix stays part of it until
// LocalOf removes it.
bool IsNameEnd(char c) {
  return IsSpace(c) || c == '>' || c == '/' || c == '=';
}

std::string_view LocalOf(std::string_view qname) {
  size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

}  // namespace

// Both arguments are kept as views, so their text must outlive the reader. The byte-order mark is
// stepped over by moving pos_ to 3 rather than trimming src_, which keeps every reported offset
// valid in the caller's own text.
SheetXmlReader::SheetXmlReader(std::string_view text, std::string_view partName)
    : src_(text), part_(partName) {
  // A byte-order mark is not part of the document.
  if (src_.size() >= 3 && std::memcmp(src_.data(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
}

// Never returns, and the checks rely on that: code after a failed test goes on as if the test had
// passed. The position is pos_, which for most errors inside a start tag is still that tag's '<',
// because ParseStartTag advances a local index.
void SheetXmlReader::Fail(std::string_view what) const {
  std::string msg = "Повреждённая часть файла";
  if (!part_.empty()) msg += " " + std::string(part_);
  msg += ": " + std::string(what) + " (позиция " + std::to_string(pos_) + ")";
  throw ESheetError(msg);
}

int32_t SheetXmlReader::ToInt(std::string_view text) const {
  int32_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed, so "12a", an empty text, surrounding spaces, a leading '+'
  // and a value outside 32 bits all fail.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) Fail("неверное число");
  return v;
}

double SheetXmlReader::ToDouble(std::string_view text) const {
  double v = 0;
  while (!text.empty() && (text.front() == ' ' || text.front() == '+')) text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // from_chars accepts neither leading spaces nor '+', hence the trimming above. Unlike strtod it
  // ignores the locale, so the decimal separator is a point everywhere.
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) Fail("неверное число");
  return v;
}

SheetXmlReader::Token SheetXmlReader::Next() {
  // The End owed for an empty element is delivered without moving pos_. The name is popped first,
  // so size + 1 gives the same depth as its Start had.
  if (pendingEnd_) {
    pendingEnd_ = false;
    empty_ = false;
    tagBegin_ = tagEnd_;
    local_ = LocalOf(open_.back());
    open_.pop_back();
    depth_ = int(open_.size()) + 1;
    return Token::End;
  }
  for (;;) {
    if (pos_ >= src_.size()) {
      // Input that stops inside an open element is an error, while a source with no element at all
      // simply gives Eof.
      if (!open_.empty()) Fail("документ не закончен");
      return Token::Eof;
    }
    if (src_[pos_] != '<') {
      size_t lt = src_.find('<', pos_);
      if (lt == std::string_view::npos) lt = src_.size();
      std::string_view raw = src_.substr(pos_, lt - pos_);
      tagBegin_ = pos_;
      pos_ = lt;
      // Outside the root only white space may stand between markup, and it is not reported. Inside
      // the root white space does come back as Text.
      if (open_.empty()) {
        for (char c : raw) {
          if (!IsSpace(c)) Fail("текст вне корневого элемента");
        }
        continue;
      }
      text_.clear();
      DecodeInto(text_, raw);
      tagEnd_ = pos_;
      return Token::Text;
    }
    tagBegin_ = pos_;
    std::string_view rest = src_.substr(pos_);
    // The order of these tests matters: "<!--" and "<![CDATA[" also begin with "<!", so they must
    // be handled before the general refusal of "<!".
    if (rest.starts_with("<?")) {
      size_t e = src_.find("?>", pos_ + 2);
      if (e == std::string_view::npos) Fail("инструкция не закрыта");
      pos_ = e + 2;
      continue;
    }
    if (rest.starts_with("<!--")) {
      // The search starts after the four opening characters so that the dashes of "<!--" cannot
      // serve as the start of "-->".
      size_t e = src_.find("-->", pos_ + 4);
      if (e == std::string_view::npos) Fail("комментарий не закрыт");
      pos_ = e + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (open_.empty()) Fail("CDATA вне корневого элемента");
      size_t e = src_.find("]]>", pos_ + 9);
      if (e == std::string_view::npos) Fail("CDATA не закрыта");
      // CDATA content is taken literally, without DecodeInto, so "&amp;" in it stays five
      // characters.
      text_.assign(src_.substr(pos_ + 9, e - pos_ - 9));
      pos_ = e + 3;
      tagEnd_ = pos_;
      return Token::Text;
    }
    if (rest.starts_with("<!")) Fail("DTD не допускается");
    if (rest.starts_with("</")) {
      size_t e = src_.find('>', pos_ + 2);
      if (e == std::string_view::npos) Fail("тег не закрыт");
      std::string_view name = src_.substr(pos_ + 2, e - pos_ - 2);
      while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
      // Qualified names are compared, so a prefix must match too: "<x:a>" is not closed by "</a>".
      if (open_.empty() || open_.back() != name) Fail("закрывающий тег не совпадает");
      // Taken before the pop, so that an End reports the same depth as its Start. SkipElement and
      // ElementText depend on this.
      depth_ = int(open_.size());
      open_.pop_back();
      local_ = LocalOf(name);
      pos_ = e + 1;
      tagEnd_ = pos_;
      empty_ = false;
      return Token::End;
    }
    // depth_ is 0 only before the first Start. Once the root has closed it stays at 1 while open_
    // is empty, which is how a second root is recognised.
    if (open_.empty() && depth_ > 0) Fail("второй корневой элемент");
    ParseStartTag();
    return Token::Start;
  }
}

void SheetXmlReader::ParseStartTag() {
  size_t p = pos_ + 1;
  size_t nameBegin = p;
  while (p < src_.size() && !IsNameEnd(src_[p])) ++p;
  if (p == nameBegin || p >= src_.size()) Fail("неверный тег");
  std::string_view qname = src_.substr(nameBegin, p - nameBegin);
  attrs_.clear();
  for (;;) {
    // The range starts at the white space before the name, so an attribute's span covers its
    // separator as well.
    size_t attrBegin = p;
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    if (p >= src_.size()) Fail("тег не закрыт");
    if (src_[p] == '>') {
      empty_ = false;
      ++p;
      break;
    }
    if (src_[p] == '/') {
      if (p + 1 >= src_.size() || src_[p + 1] != '>') Fail("неверный тег");
      empty_ = true;
      p += 2;
      break;
    }
    size_t an = p;
    while (p < src_.size() && !IsNameEnd(src_[p])) ++p;
    std::string_view aname = src_.substr(an, p - an);
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    if (aname.empty() || p >= src_.size() || src_[p] != '=') Fail("неверный атрибут");
    ++p;
    while (p < src_.size() && IsSpace(src_[p])) ++p;
    if (p >= src_.size() || (src_[p] != '"' && src_[p] != '\'')) Fail("неверный атрибут");
    char q = src_[p];
    size_t vb = p + 1;
    size_t ve = src_.find(q, vb);
    if (ve == std::string_view::npos) Fail("атрибут не закрыт");
    std::string_view value = src_.substr(vb, ve - vb);
    // XML forbids a bare '<' in an attribute value. A '>' is allowed, which is why the value is
    // found by its quote and not by the tag's end.
    if (value.find('<') != std::string_view::npos) Fail("неверный атрибут");
    p = ve + 1;
    attrs_.push_back({LocalOf(aname), value, attrBegin, p});
  }
  pos_ = p;
  tagEnd_ = p;
  local_ = LocalOf(qname);
  // An empty element is pushed too; the pending End pops it on the next call.
  open_.push_back(qname);
  depth_ = int(open_.size());
  if (depth_ > kMaxDepth) Fail("слишком глубокая вложенность");
  if (empty_) pendingEnd_ = true;
}

bool SheetXmlReader::HasAttr(std::string_view localName) const {
  for (const auto& a : attrs_) {
    if (a.local == localName) return true;
  }
  return false;
}

// Prefixes are ignored and the first match in document order wins. The view points into the
// source, so it stays valid after the reader moves on. An absent attribute and an empty one look
// alike here; HasAttr tells them apart.
std::string_view SheetXmlReader::RawAttr(std::string_view localName) const {
  for (const auto& a : attrs_) {
    if (a.local == localName) return a.value;
  }
  return {};
}

std::string SheetXmlReader::Attr(std::string_view localName) const {
  std::string out;
  std::string_view raw = RawAttr(localName);
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  DecodeInto(out, raw);
  return out;
}

std::string SheetXmlReader::RawAttrsExcept(std::initializer_list<std::string_view> names) const {
  std::string out;
  for (const auto& a : attrs_) {
    bool skip = false;
    for (auto n : names) skip = skip || a.local == n;
    if (skip) continue;
    out += ' ';
    // The original white space is replaced by the single space added above, while quotes, prefix
    // and entities stay as written, so the result can go straight after an element name.
    std::string_view whole = src_.substr(a.begin, a.end - a.begin);
    while (!whole.empty() && IsSpace(whole.front())) whole.remove_prefix(1);
    out += whole;
  }
  return out;
}

void SheetXmlReader::SkipElement() {
  // Must be called while the current token is the Start, since its depth is what identifies the
  // matching End. Descendants are deeper, so their Ends cannot match.
  int depth = depth_;
  for (;;) {
    Token t = Next();
    if (t == Token::End && depth_ == depth) return;
    if (t == Token::Eof) Fail("документ не закончен");
  }
}

std::string SheetXmlReader::ElementText() {
  std::string out;
  int depth = depth_;
  for (;;) {
    Token t = Next();
    // Text may arrive in several pieces, split by comments, CDATA or child tags, so the pieces are
    // joined.
    if (t == Token::Text) out += text_;
    if (t == Token::End && depth_ == depth) return out;
    if (t == Token::Eof) Fail("документ не закончен");
  }
}

void SheetXmlReader::DecodeInto(std::string& out, std::string_view raw) const {
  size_t i = 0;
  while (i < raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      return;
    }
    out.append(raw.substr(i, amp - i));
    size_t semi = raw.find(';', amp);
    // The limit stops a stray '&' from pairing with a distant ';'. The longest valid code point
    // still fits with some leading zeros: in "&#x0010FFFF;" the ';' is 11 characters after the
    // '&'.
    if (semi == std::string_view::npos || semi - amp > 12) Fail("неверная ссылка на символ");
    std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
    if (ent == "lt") {
      out += '<';
    } else if (ent == "gt") {
      out += '>';
    } else if (ent == "amp") {
      out += '&';
    } else if (ent == "quot") {
      out += '"';
    } else if (ent == "apos") {
      out += '\'';
    } else if (ent.size() > 1 && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Refuses trailing characters, overflow, zero, surrogates and values above U+10FFFF. "&#x;"
      // leaves no digits and fails as well.
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
          cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        Fail("неверная ссылка на символ");
      }
      AppendUtf8(out, cp);
    } else {
      Fail("неизвестная сущность");
    }
    i = semi + 1;
  }
}

namespace {

template <bool Attr>
void AppendEscaped(std::string& out, std::string_view text) {
  // Start marks the first byte not yet copied; runs without special characters are appended in one
  // piece. Bytes of 0x80 and up match no case, so UTF-8 sequences pass through unchanged.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* rep = nullptr;
    switch (c) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        // Quotes, line feeds and tabs need escaping only in attributes, where a parser would end
        // the value at the quote or turn the white space into spaces.
        rep = Attr ? "&quot;" : nullptr;
        break;
      case '\n':
        rep = Attr ? "&#10;" : nullptr;
        break;
      case '\r':
        // Escaped in element content too, because XML parsers turn a literal carriage return into
        // a line feed.
        rep = "&#13;";
        break;
      case '\t':
        rep = Attr ? "&#9;" : nullptr;
        break;
      default:
        // The empty replacement drops the character; a null one would keep it.
        if (c < 0x20) rep = "";  // not representable in XML 1.0
        break;
    }
    if (rep) {
      out.append(text.substr(start, i - start));
      out += rep;
      start = i + 1;
    }
  }
  out.append(text.substr(start));
}

}  // namespace

void AppendXmlText(std::string& out, std::string_view text) {
  AppendEscaped<false>(out, text);
}

void AppendXmlAttr(std::string& out, std::string_view text) {
  AppendEscaped<true>(out, text);
}

void AppendXmlNumber(std::string& out, double value) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace morvanta

namespace morvanta {

std::vector<XmlChildSpan> RootChildren(std::string_view xml, size_t& rootEnd,
                                       std::string_view partName) {
  std::vector<XmlChildSpan> out;
  SheetXmlReader r(xml, partName);
  rootEnd = xml.size();
  for (;;) {
    auto t = r.Next();
    if (t == SheetXmlReader::Token::Eof) break;
    if (t == SheetXmlReader::Token::Start && r.Depth() == 2) {
      // Name and begin must be taken before SkipElement, which overwrites the reader's current
      // tag. The name is a view into xml, so the spans remain usable after the reader is gone but
      // not after the text is.
      XmlChildSpan c{r.LocalName(), r.TagBegin(), 0};
      r.SkipElement();
      c.end = r.TagEnd();
      out.push_back(c);
    } else if (t == SheetXmlReader::Token::End && r.Depth() == 1) {
      rootEnd = r.TagBegin();
    }
  }
  return out;
}

// The spans and rootEnd must come from RootChildren on this same xml, since they are used as raw
// offsets into it.
std::string SpliceChildren(std::string_view xml, const std::vector<XmlChildSpan>& children,
                           size_t rootEnd, const std::vector<std::string_view>& order,
                           const std::vector<std::pair<std::string_view, std::string>>& replace) {
  auto rank = [&](std::string_view name) {
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == name) return int(i);
    }
    return -1;
  };
  // Where each replacement goes: the child it replaces or the position it is
  // inserted at (an offset), resolved before any text is written.
  struct Edit {
    size_t at, end;
    const std::string* text;
  };
  std::vector<Edit> edits;
  for (const auto& [name, text] : replace) {
    bool first = true;
    for (const auto& c : children) {
      if (c.name != name) continue;
      // A null text marks a further child of the same name, whose range is cut out with nothing
      // put in its place.
      edits.push_back({c.begin, c.end, first ? &text : nullptr});
      first = false;
    }
    if (!first || text.empty()) continue;
    int want = rank(name);
    size_t at = rootEnd;
    for (const auto& c : children) {
      int r = rank(c.name);
      // With order a, b, c and children a and c, a new b goes in at the start of c. Children
      // missing from order rank -1 and are passed over; a new name missing from order goes just
      // before the root's end tag.
      if (want >= 0 && r > want) {
        at = c.begin;
        break;
      }
    }
    edits.push_back({at, at, &text});
  }
  // An insertion at the start of a replaced child must come first: for 100..100 and 100..150 the
  // reverse order would leave pos at 150, past the next edit. Stability keeps several insertions
  // at one offset in the order of replace.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.at != b.at ? a.at < b.at : a.end < b.end;
  });
  std::string out;
  // An upper bound, as the replaced bytes are counted too.
  size_t total = xml.size();
  for (const auto& e : edits) total += e.text ? e.text->size() : 0;
  out.reserve(total);
  size_t pos = 0;
  for (const auto& e : edits) {
    out.append(xml.substr(pos, e.at - pos));
    if (e.text) out += *e.text;
    pos = e.end;
  }
  out.append(xml.substr(pos));
  return out;
}

}  // namespace morvanta
