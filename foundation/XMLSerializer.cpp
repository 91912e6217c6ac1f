#include "foundation/XMLSerializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"

namespace morvanta {

void TWriteBuffer::Grow(size_t n) {
  if (Fits(n)) return;
  size_t capacity = std::max(capacity_ * 2, size_ + n);
  std::unique_ptr<char[]> data(new char[capacity]);
  std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

namespace {

constexpr std::string_view kTabs = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";

// Gives the pending output to the stream. The buffer is emptied even when
// the stream fails, so that a retry from a destructor cannot repeat bytes.
void Drain(TWriteBuffer& out, TStream* stream) {
  if (stream == nullptr || out.empty()) return;
  try {
    std::string_view pending = out.View();
    stream->WriteBuffer(pending.data(), int64_t(pending.size()));
  } catch (...) {
    out.clear();
    throw;
  }
  out.clear();
}

inline void Emit(TWriteBuffer& out, TStream* stream, std::string_view text) {
  if (out.Fits(text.size())) {
    out.Append(text.data(), text.size());
    return;
  }
  Drain(out, stream);
  if (out.Fits(text.size())) {
    out.Append(text.data(), text.size());
  } else if (stream != nullptr) {
    // A large piece goes straight through instead of being copied twice.
    stream->WriteString(text);
  } else {
    out.Grow(text.size());
    out.Append(text.data(), text.size());
  }
}

void EmitTabs(TWriteBuffer& out, TStream* stream, int count) {
  while (count > 0) {
    int n = std::min(count, static_cast<int>(kTabs.size()));
    Emit(out, stream, kTabs.substr(0, static_cast<size_t>(n)));
    count -= n;
  }
}

// Calls put with the runs of text and the replacements that make up
// EscapeStr(text), without building the whole result.
template <class Put>
void EscapeXml(std::string_view text, Put&& put) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '&' && c != '<' && c != '>' && c != '"') continue;
    std::string_view replacement;
    switch (c) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '"':
        replacement = "&quot;";
        break;
      case '\t':
        replacement = "&#9;";
        break;
      case '\n':
        replacement = "&#10;";
        break;
      case '\r':
        replacement = "&#13;";
        break;
      default:
        break;  // other control bytes are dropped
    }
    if (i > run) put(text.substr(run, i - run));
    if (!replacement.empty()) put(replacement);
    run = i + 1;
  }
  if (run < text.size()) put(text.substr(run));
}

// True when EscapeJson would change the text; most keys and values need no
// escape, and checking first spares them a temporary string.
bool NeedsJsonEscape(std::string_view text) {
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && IsDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

constexpr int kMaxDecimals = 18;
constexpr int kMaxSignificant = 18;
// Sign, 309 integer digits of the largest double, point, decimals.
constexpr size_t kFixedSize = 1 + 309 + 1 + kMaxDecimals + 8;

// value in fixed notation with exactly decimals (clamped to 0..18) decimals
// and at most 18 significant digits; later digits become zeros. "-" only
// before a non-zero result; non-finite values (no JSON form) give "null".
std::string_view FormatFixed(double value, int decimals, char (&buf)[kFixedSize]) {
  if (!std::isfinite(value)) return "null";
  const int d = std::clamp(decimals, 0, kMaxDecimals);
  char* end = std::to_chars(buf, buf + kFixedSize, value, std::chars_format::fixed, d).ptr;
  std::string_view text(buf, static_cast<size_t>(end - buf));

  int significant = 0;
  for (char c : text) {
    if (!IsDigit(c)) continue;
    if (significant > 0 || c != '0') ++significant;
  }
  if (significant == 0) return text.front() == '-' ? text.substr(1) : text;
  if (significant <= kMaxSignificant) return text;

  // Round to 18 significant digits ("d.ddd...e+X"), then lay the digits out
  // in fixed positions. With more than 18 fixed digits the last kept digit is
  // never below the last decimal, so nothing is lost by the layout.
  char sci[48];
  char* sciEnd = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific,
                               kMaxSignificant - 1)
                     .ptr;
  std::string_view s(sci, static_cast<size_t>(sciEnd - sci));
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  char mantissa[kMaxSignificant];
  int m = 0;
  size_t pos = 0;
  for (; pos < s.size() && s[pos] != 'e'; ++pos) {
    if (IsDigit(s[pos]) && m < kMaxSignificant) mantissa[m++] = s[pos];
  }
  int exponent = 0;
  std::from_chars(s.data() + pos + 1 + (s[pos + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);

  char* p = buf;
  if (negative) *p++ = '-';
  for (int place = std::max(exponent, 0); place >= -d; --place) {
    if (place == -1) *p++ = '.';
    int index = exponent - place;
    *p++ = index >= 0 && index < m ? mantissa[index] : '0';
  }
  return std::string_view(buf, static_cast<size_t>(p - buf));
}

// Latin text of the Cyrillic capitals U+0410..U+042F; the small letters
// U+0430..U+044F map to the same entries.
constexpr std::string_view kLatin[32] = {
    "a", "b", "v", "g", "d", "e",  "zh", "z",  "i",  "iy",  "k", "l", "m", "n",  "o",  "p",
    "r", "s", "t", "u", "f", "kh", "ts", "ch", "sh", "sch", "",  "y", "",  "ee", "yu", "ya"};

}  // namespace

std::string EscapeStr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  EscapeXml(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

std::string TransliterateName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c == 0xD0 || c == 0xD1) && i + 1 < name.size()) {
      unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      if ((static_cast<unsigned char>(name[i + 1]) & 0xC0u) == 0x80u) {
        if (code == 0x401 || code == 0x451) {  // Ё ё
          out += "yo";
          ++i;
          continue;
        }
        if (code >= 0x410 && code <= 0x44F) {
          out += kLatin[(code - 0x410) % 32];
          ++i;
          continue;
        }
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

// ---- TXmlCustomWriter

void TXmlCustomWriter::StartXml() {
  if (!declarationWritten_) WriteRaw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", -1);
  declarationWritten_ = true;
}

void TXmlCustomWriter::FinishQuietly() noexcept {
  try {
    Finish();
  } catch (...) {
    // A destructor is not the place to report a failed stream.
  }
}

// ---- TXmlWriter

void TTextStreamWriter::Put(std::string_view text) {
  Emit(out_, stream_, text);
}

void TTextStreamWriter::PutTabs(int count) {
  EmitTabs(out_, stream_, count);
}

void TTextStreamWriter::Flush() {
  Drain(out_, stream_);
}

void TTextStreamWriter::SetStream(TStream* stream) {
  Flush();
  stream_ = stream;
}

void TTextStreamWriter::Fail(const std::string& message) {
  // What was written before the error belongs in the stream.
  Flush();
  throw EInOutError(message);
}

void TTextStreamWriter::CloseQuietly() noexcept {
  FinishQuietly();
  try {
    Flush();
  } catch (...) {
    // A failing stream cannot be reported from a destructor.
  }
}

TXmlWriter::TXmlWriter(TStream* stream) : TTextStreamWriter(stream) {
  StartXml();
  NewLine();
}

TXmlWriter::~TXmlWriter() {
  CloseQuietly();
}

void TXmlWriter::WriteRaw(std::string_view text, int level) {
  PutTabs(level);
  Put(text);
}

void TXmlWriter::OpenTag(std::string_view name) {
  if (stage_ == TXmlWriteStage::wstValue) Fail("XML: Тег не был закрыт после записи значения");
  openTags_.emplace_back(name);
  if (stage_ == TXmlWriteStage::wstTagName || stage_ == TXmlWriteStage::wstAttribute) Put(">");
  if (depth_ > 0 && stage_ != TXmlWriteStage::wstTagClosed) NewLine();
  PutTabs(depth_);
  Put("<");
  Put(name);
  stage_ = TXmlWriteStage::wstTagName;
  ++depth_;
}

void TXmlWriter::CloseTag(std::string_view name) {
  if (openTags_.empty()) {
    Flush();
    throw EListError("List index out of bounds (-1)");
  }
  // Written before the pop, at the depth after it: name may be the stack's
  // own top (Finish passes it).
  const int depth = depth_ - 1;
  switch (stage_) {
    case TXmlWriteStage::wstValue:
      Put("</");
      Put(name);
      Put(">");
      break;
    case TXmlWriteStage::wstTagClosed:
      PutTabs(depth);
      Put("</");
      Put(name);
      Put(">");
      break;
    default:
      Put(" />");
      break;
  }
  openTags_.pop_back();
  depth_ = depth;
  NewLine();
  stage_ = TXmlWriteStage::wstTagClosed;
}

void TXmlWriter::WriteAttribute(std::string_view name, std::string_view value) {
  if (stage_ != TXmlWriteStage::wstTagName && stage_ != TXmlWriteStage::wstAttribute) {
    Fail(std::string("XML: Не был открыт тег при открытии атрибута ").append(name));
  }
  Put(" ");
  Put(name);
  Put("=\"");
  EscapeXml(value, [this](std::string_view piece) { Put(piece); });
  Put("\"");
  stage_ = TXmlWriteStage::wstAttribute;
}

void TXmlWriter::WriteValue(std::string_view value, bool raw) {
  if (stage_ != TXmlWriteStage::wstTagName && stage_ != TXmlWriteStage::wstAttribute) {
    Fail("XML: Недопустимое состояние для записи значения тега");
  }
  Put(">");
  if (raw) {
    Put(value);
  } else {
    EscapeXml(value, [this](std::string_view piece) { Put(piece); });
  }
  stage_ = TXmlWriteStage::wstValue;
}

void TXmlWriter::Finish() {
  while (!openTags_.empty()) CloseTag(openTags_.back());
  Flush();
}

// ---- TXmlMemoryWriter2

namespace {

[[noreturn]] void NoCurrentNode() {
  throw EInOutError("XML: Текущий узел неизвестен");
}

}  // namespace

TXmlMemoryWriter2::TXmlMemoryWriter2(TXmlDocument* document, TXmlNode* startNode)
    : document_(document), currentNode_(startNode) {}

TXmlMemoryWriter2::~TXmlMemoryWriter2() {
  FinishQuietly();
}

void TXmlMemoryWriter2::OpenTag(std::string_view name) {
  if (currentNode_ == nullptr) {
    TXmlNode* root = document_->Root();
    root->SetName(name);
    currentNode_ = root;
  } else {
    currentNode_ = currentNode_->AddChild(name);
  }
  ++depth_;
}

void TXmlMemoryWriter2::CloseTag(std::string_view) {
  if (currentNode_ == nullptr) NoCurrentNode();
  --depth_;
  currentNode_ = currentNode_->Parent();
}

void TXmlMemoryWriter2::WriteAttribute(std::string_view name, std::string_view value) {
  if (currentNode_ == nullptr) NoCurrentNode();
  currentNode_->SetAttribute(name, value);
}

void TXmlMemoryWriter2::WriteValue(std::string_view value, bool) {
  if (currentNode_ == nullptr) NoCurrentNode();
  currentNode_->SetValue(value);
}

// ---- TJSONWriter

TJSONWriter::TJSONWriter(TStream* stream, bool transliterate)
    : TTextStreamWriter(stream), transliterate_(transliterate) {}

TJSONWriter::~TJSONWriter() {
  CloseQuietly();
}

void TJSONWriter::Indent(int level) {
  if (formatted_ && level > 1) PutTabs(level - 1);
}

void TJSONWriter::PutString(std::string_view text) {
  // With room for the worst case the escape runs without a check per byte.
  const size_t worst = text.size() * 6 + 2;
  if (!out_.Fits(worst)) Drain(out_, stream_);
  if (!out_.Fits(worst)) {
    Put("\"");
    Put(NeedsJsonEscape(text) ? EscapeJson(text) : std::string(text));
    Put("\"");
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  char* p = out_.End();
  char* const begin = p;
  *p++ = '"';
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = ch;
      continue;
    }
    // The same escape as EscapeJson.
    p[0] = '\\';
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = kHex[c >> 4];
    p[5] = c == '\\' ? 'c' : "0123456789ABCDEF"[c & 15];
    p += 6;
  }
  *p++ = '"';
  out_.Advance(size_t(p - begin));
}

void TJSONWriter::PutKey(std::string_view name) {
  PutString(name.substr(0, name.find('+')));
  Put(":");
}

void TJSONWriter::WriteRaw(std::string_view text, int level) {
  Indent(level);
  Put(text);
}

void TJSONWriter::OpenTag(std::string_view name) {
  if (stage_ == TJSONWriteStage::jwstValue) {
    Fail("JSON: нельзя открывать тег, когда уже записано значение");
  }
  std::string latin;
  if (transliterate_) {
    latin = TransliterateName(name);
    name = latin;
  }
  switch (stage_) {
    case TJSONWriteStage::jwstDocument:
      Put("{");
      NewLine();
      Indent(depth_);
      PutKey(name);
      depth_ += 2;
      openTags_.emplace_back("{}");
      openTags_.emplace_back(name);
      stage_ = TJSONWriteStage::jwstAfterTagName;
      break;
    case TJSONWriteStage::jwstWaitTagName:
    case TJSONWriteStage::jwstAfterTagName:
    case TJSONWriteStage::jwstTagClosed: {
      std::string& top = openTags_.back();
      if (!EndsWith(top, "{}")) {
        top += "{}";
        Indent(depth_ - 1);
        Put("{");
      }
      if (stage_ == TJSONWriteStage::jwstTagClosed) Put(",");
      NewLine();
      Indent(depth_);
      PutKey(name);
      ++depth_;
      openTags_.emplace_back(name);
      stage_ = TJSONWriteStage::jwstAfterTagName;
      break;
    }
    case TJSONWriteStage::jwstArrayNext:
      Put(",");
      [[fallthrough]];
    case TJSONWriteStage::jwstArray:
      NewLine();
      ++depth_;
      openTags_.emplace_back(name);
      stage_ = TJSONWriteStage::jwstWaitTagName;
      break;
    case TJSONWriteStage::jwstValue:
      break;  // refused above
  }
}

void TJSONWriter::CloseTag(std::string_view name) {
  switch (stage_) {
    case TJSONWriteStage::jwstDocument: {
      std::string shown = transliterate_ ? TransliterateName(name) : std::string(name);
      Fail("JSON: недопустимая ситуация, закрытие узла (" + shown + "), когда нечего закрывать");
    }
    case TJSONWriteStage::jwstWaitTagName:
    case TJSONWriteStage::jwstAfterTagName:
      Put("\"\"");
      openTags_.pop_back();
      --depth_;
      break;
    case TJSONWriteStage::jwstArray:
      openTags_.pop_back();
      --depth_;
      Put("]");
      break;
    case TJSONWriteStage::jwstArrayNext:
      NewLine();
      openTags_.pop_back();
      --depth_;
      Indent(depth_);
      Put("]");
      break;
    case TJSONWriteStage::jwstValue:
      openTags_.pop_back();
      --depth_;
      break;
    case TJSONWriteStage::jwstTagClosed:
      openTags_.pop_back();
      --depth_;
      NewLine();
      Indent(depth_);
      Put("}");
      break;
  }
  // An empty stack also ends the document, whatever a caller did to Depth.
  if (depth_ == 0 || openTags_.empty()) {
    stage_ = TJSONWriteStage::jwstDocument;
  } else if (EndsWith(openTags_.back(), "[]")) {
    stage_ = TJSONWriteStage::jwstArrayNext;
  } else {
    stage_ = TJSONWriteStage::jwstTagClosed;
  }
}

void TJSONWriter::WriteAttribute(std::string_view name, std::string_view) {
  if (name != "json:array") Fail("JSON: Атрибут может быть только json:array");
  switch (stage_) {
    case TJSONWriteStage::jwstDocument:
      openTags_.emplace_back("[]");
      ++depth_;
      break;
    case TJSONWriteStage::jwstWaitTagName:
    case TJSONWriteStage::jwstAfterTagName:
      openTags_.back() += "[]";
      break;
    case TJSONWriteStage::jwstArray:
    case TJSONWriteStage::jwstArrayNext:
      Fail("JSON: повторно указан атрибут json:array для уже открытого массива");
    case TJSONWriteStage::jwstValue:
      Fail("JSON: атрибут json:array нельзя указывать после открытой записи элемента");
    case TJSONWriteStage::jwstTagClosed:
      Fail("JSON: атрибут json:array указан в недопустимом месте");
  }
  Put("[");
  stage_ = TJSONWriteStage::jwstArray;
}

int TJSONWriter::BeginValue(bool indentInArray) {
  switch (stage_) {
    case TJSONWriteStage::jwstAfterTagName:
      stage_ = TJSONWriteStage::jwstValue;
      return -1;
    case TJSONWriteStage::jwstArrayNext:
      Put(",");
      [[fallthrough]];
    case TJSONWriteStage::jwstArray:
      NewLine();
      stage_ = TJSONWriteStage::jwstArrayNext;
      return indentInArray ? depth_ : -1;
    default:
      Fail("JSON: Недопустимое состояние для записи значения");
  }
}

void TJSONWriter::WriteValue(std::string_view value, bool) {
  const bool keyed = stage_ == TJSONWriteStage::jwstAfterTagName;
  Indent(BeginValue(true));
  if (!keyed) {  // array items are always strings
    PutString(value);
    return;
  }
  std::string_view tag = openTags_.back();
  size_t plus = tag.find('+');
  std::string_view type =
      plus == std::string_view::npos ? std::string_view() : tag.substr(plus + 1);
  if (type == "boolean") {
    Put(value == "true" || value == "false" ? value : std::string_view("null"));
  } else if (type == "number") {
    if (value.empty()) {
      Put("null");
    } else if (IsJsonNumber(value)) {
      Put(value);
    } else {
      PutString(value);  // never let a non-number break the JSON text
    }
  } else {
    PutString(value);
  }
}

void TJSONWriter::WriteRawValue(std::string_view text) {
  BeginValue(false);
  Put(text);
}

void TJSONWriter::WriteBooleanValue(bool value) {
  BeginValue(false);
  Put(value ? "true" : "false");
}

void TJSONWriter::WriteIntegerValue(int64_t value) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  BeginValue(false);
  Put(std::string_view(buf, static_cast<size_t>(end - buf)));
}

void TJSONWriter::WriteFloatValue(double value, int decimals) {
  char buf[kFixedSize];
  std::string_view text = FormatFixed(value, decimals, buf);
  BeginValue(false);
  Put(text);
}

void TJSONWriter::WriteNullValue() {
  BeginValue(false);
  Put("null");
}

void TJSONWriter::Finish() {
  while (!openTags_.empty()) CloseTag(openTags_.back());
  Flush();
  if (stream_ != nullptr && stream_->Size() == 0) {
    Put("{}");
    Flush();
  }
  stage_ = TJSONWriteStage::jwstDocument;
  depth_ = 0;
}

// ---- BuildHtmlPage

namespace {

constexpr std::string_view kHtmlHead =
    "<!DOCTYPE html><html><head>"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />";

// Trims spaces and control bytes, so UTF-8 sequences are never cut.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// lowerPrefix is lower case ASCII.
bool StartsWithNoCase(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (AsciiLower(s[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

bool IsComparisonChar(char c) {
  return c == '<' || c == '=' || c == '>';
}

// A decimal number with "." as separator; spaces around it are allowed.
bool ParseNumber(std::string_view text, double& value) {
  text = TrimBlank(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would also take "inf" and "nan".
  if (text.empty() || !(IsDigit(text.front()) || text.front() == '.')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (negative) value = -value;
  return true;
}

// Walks the template with an explicit stack: the depth of a template costs
// heap, never the thread's stack.
class THtmlPageRenderer {
 public:
  THtmlPageRenderer(const TXmlNode* dataRoot, TStream* stream, const THtmlTextCallback& image,
                    const THtmlTextCallback& reference)
      : dataRoot_(dataRoot), stream_(stream), image_(image), reference_(reference) {}

  void Put(std::string_view text) { Emit(out_, stream_, text); }
  void Flush() { Drain(out_, stream_); }
  // Hands over what was rendered before an error; a failing stream must not
  // replace the error being raised.
  void FlushQuietly() noexcept {
    try {
      Drain(out_, stream_);
    } catch (...) {
    }
  }

  void Render(const TXmlNode* start) {
    Enter(start, 0, dataRoot_, false);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.items != nullptr) {
        if (top.next < top.items->Children().size()) {
          const TXmlNode* element = top.element;
          const TXmlNode* item = top.items->Children()[top.next++];
          Enter(element, top.level, item, true);
        } else {
          stack_.pop_back();
        }
        continue;
      }
      const auto& children = top.element->Children();
      if (top.next < children.size()) {
        const TXmlNode* child = children[top.next++];
        Enter(child, top.level + 1, top.context, false);
      } else {
        if (top.level > 0) PutEndTag(*top.element);
        stack_.pop_back();
      }
    }
  }

 private:
  enum class TSink { kText, kAttribute };

  // A "for" frame (items set) repeats element once per child of items; any
  // other frame walks the children of element, whose start tag is written.
  struct Frame {
    const TXmlNode* element;
    const TXmlNode* context;
    const TXmlNode* items;
    int level;
    size_t next;
  };

  void PutEscaped(std::string_view text) {
    EscapeXml(text, [this](std::string_view piece) { Put(piece); });
  }
  // Template text: as it is in element text, escaped in attribute values.
  void PutTemplateText(std::string_view text, TSink sink) {
    if (sink == TSink::kAttribute) {
      PutEscaped(text);
    } else {
      Put(text);
    }
  }

  void PutEndTag(const TXmlNode& element) {
    Put("</");
    Put(element.Name());
    Put(">");
  }

  // Writes what an element contributes, or pushes the frame that will.
  void Enter(const TXmlNode* element, int level, const TXmlNode* context, bool iteration) {
    if (!iteration) {
      const TXmlAttribute* condition = element->FindAttribute("if");
      if (condition != nullptr && !Holds(condition->Value(), context)) return;
      if (const TXmlAttribute* loop = element->FindAttribute("for")) {
        const TXmlNode* items = Find(loop->Value(), context);
        if (items != nullptr && items->ChildCount() > 0) {
          stack_.push_back({element, context, items, level, 0});
        }
        return;
      }
    }
    if (level > 0) {
      Put("<");
      Put(element->Name());
      for (int i = 0; i < element->AttributeCount(); ++i) {
        const TXmlAttribute* attribute = element->GetAttributeAt(i);
        if (attribute->Name() == "for" || attribute->Name() == "if") continue;
        Put(" ");
        Put(attribute->Name());
        Put("=\"");
        Substitute(attribute->Value(), context, TSink::kAttribute);
        Put("\"");
      }
      Put(">");
    }
    if (element->ChildCount() > 0) {
      stack_.push_back({element, context, nullptr, level, 0});
      return;
    }
    Substitute(element->Value(), context, TSink::kText);
    if (level > 0) PutEndTag(*element);
  }

  // The data element at path: from the data root after a leading "/", else
  // from context. nullptr for an empty path.
  const TXmlNode* Find(std::string_view path, const TXmlNode* context) const {
    const TXmlNode* node = context;
    if (!path.empty() && path.front() == '/') {
      node = dataRoot_;
      path.remove_prefix(1);
    }
    if (path.empty()) return nullptr;
    for (;;) {
      size_t dot = path.find('.');
      std::string_view step = path.substr(0, dot);
      node = node->FindNode(step);
      if (node == nullptr) throw Exception("Data node not found, name: " + std::string(step));
      if (dot == std::string_view::npos) return node;
      path.remove_prefix(dot + 1);
    }
  }

  void Substitute(std::string_view text, const TXmlNode* context, TSink sink) {
    size_t pos = 0;
    for (;;) {
      size_t open = text.find("{{", pos);
      if (open == std::string_view::npos) {
        PutTemplateText(text.substr(pos), sink);
        return;
      }
      PutTemplateText(text.substr(pos, open - pos), sink);
      size_t close = text.find("}}", open + 2);
      if (close == std::string_view::npos) {
        throw Exception("End of template not found, text: " + std::string(text.substr(open + 2)));
      }
      Insert(text.substr(open + 2, close - open - 2), context, sink);
      pos = close + 2;
    }
  }

  // One "{{...}}" expression; only "=" expressions write anything.
  void Insert(std::string_view expression, const TXmlNode* context, TSink sink) {
    if (expression.empty() || expression.front() != '=') return;
    std::string_view path = TrimBlank(expression.substr(1));
    const THtmlTextCallback* callback = nullptr;
    const char* missing = nullptr;
    if (path.starts_with("image:") || path.starts_with("img:")) {
      path.remove_prefix(path.find(':') + 1);
      callback = &image_;
      missing = "Data callback not provided";
    } else if (path.starts_with("ref:")) {
      path.remove_prefix(4);
      callback = &reference_;
      missing = "Reference callback not provided";
    }
    const TXmlNode* node = Find(path, context);
    if (node == nullptr) return;
    if (callback == nullptr) {
      PutEscaped(node->Value());
      return;
    }
    if (!*callback) throw Exception(missing);
    std::string text(node->Value());
    (*callback)(text);
    PutTemplateText(text, sink);
  }

  // The value of an "if" operand.
  std::string Operand(std::string_view operand, std::string_view condition,
                      const TXmlNode* context) const {
    char first = operand.front();
    if (first == '"' || first == '\'') {
      if (operand.size() < 2 || operand.back() != first) {
        throw Exception("Invalid IF string argument: " + std::string(condition));
      }
      return std::string(operand.substr(1, operand.size() - 2));
    }
    if (IsDigit(first)) return std::string(operand);
    bool length = false;
    std::string_view path = operand;
    if (StartsWithNoCase(path, "length(")) {
      if (path.back() != ')' || path.size() == 7) throw Exception("Length() final bracket missing");
      path = path.substr(7, path.size() - 8);
      length = true;
    }
    // "/" alone names no element either.
    if (path.empty() || path == "/") {
      throw Exception("Invalid IF variable argument: " + std::string(condition));
    }
    const TXmlNode* node = Find(path, context);
    return length ? std::to_string(node->ChildCount()) : std::string(node->Value());
  }

  bool Holds(std::string_view condition, const TXmlNode* context) const {
    size_t op = 0;
    while (op < condition.size() && !IsComparisonChar(condition[op]) &&
           !(condition[op] == '!' && op + 1 < condition.size() && condition[op + 1] == '=')) {
      ++op;
    }
    if (op + 1 >= condition.size()) {
      throw Exception("Invalid IF construct: " + std::string(condition));
    }
    size_t opLength = IsComparisonChar(condition[op + 1]) ? 2 : 1;
    std::string_view left = TrimBlank(condition.substr(0, op));
    std::string_view right = TrimBlank(condition.substr(op + opLength));
    if (left.empty() || right.empty()) {
      throw Exception("Invalid IF construct, either argument is empty: " + std::string(condition));
    }
    std::string a = Operand(left, condition, context);
    std::string b = Operand(right, condition, context);
    std::string_view oper = condition.substr(op, opLength);
    if (oper == "=" || oper == "==") return a == b;
    if (oper == "<>" || oper == "!=") return a != b;
    if (oper == "<" || oper == "<=" || oper == ">" || oper == ">=") {
      double x = 0;
      double y = 0;
      if (!ParseNumber(a, x) || !ParseNumber(b, y)) {
        throw Exception("IF comparison argument is not a number");
      }
      if (oper == "<") return x < y;
      if (oper == "<=") return x <= y;
      if (oper == ">") return x > y;
      return x >= y;
    }
    throw Exception("IF comparison term is unknown: " + std::string(condition));
  }

  const TXmlNode* dataRoot_;
  TStream* stream_;
  const THtmlTextCallback& image_;
  const THtmlTextCallback& reference_;
  TWriteBuffer out_;
  std::vector<Frame> stack_;
};

}  // namespace

void BuildHtmlPage(const TXmlDocument& templ, const TXmlDocument& data, TStream& stream,
                   const THtmlTextCallback& imageCallback,
                   const THtmlTextCallback& referenceCallback, std::string_view style) {
  const TXmlNode* root = templ.Root();
  std::string rootName(root->Name());
  std::transform(rootName.begin(), rootName.end(), rootName.begin(), AsciiLower);
  const bool page = rootName == "html";
  THtmlPageRenderer renderer(data.Root(), &stream, imageCallback, referenceCallback);
  try {
    if (page) {
      renderer.Put(kHtmlHead);
      if (!style.empty()) {
        renderer.Put("<style>");
        renderer.Put(style);
        renderer.Put("</style>");
      }
      renderer.Put("</head><body>");
    }
    const TXmlNode* body = root->FindNode("body");
    renderer.Render(body != nullptr ? body : root);
    if (page) renderer.Put("</body></html>");
  } catch (...) {
    renderer.FlushQuietly();
    throw;
  }
  renderer.Flush();
}

}  // namespace morvanta
