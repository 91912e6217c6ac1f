#include "foundation/XMLSerializer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/ByteScan.h"
#include "foundation/NeoXml.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

void TWriteBuffer::Grow(size_t n) {
  if (Fits(n)) return;
  const size_t size = static_cast<size_t>(end_ - data_.get());
  const size_t capacity = std::max(static_cast<size_t>(limit_ - data_.get()) * 2, size + n);
  std::unique_ptr<char[]> data(new char[capacity]);
  std::memcpy(data.get(), data_.get(), size);
  data_ = std::move(data);
  end_ = data_.get() + size;
  limit_ = data_.get() + capacity;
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

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr int kMaxDecimals = 18;
constexpr int kMaxSignificant = 18;
// Sign, 309 integer digits of the largest double, point, decimals.
constexpr size_t kFixedSize = 1 + 309 + 1 + kMaxDecimals + 8;

// value in fixed notation with exactly decimals (clamped to 0..18) decimals
// and at most `significant` (1..18) significant digits; later digits become
// zeros. "-" only before a non-zero result; non-finite values (no JSON form)
// give "null".
std::string_view FormatFixed(double value, int decimals, char (&buf)[kFixedSize],
                             int significant = kMaxSignificant) {
  if (!std::isfinite(value)) return "null";
  const int d = std::clamp(decimals, 0, kMaxDecimals);
  const int keep = std::clamp(significant, 1, kMaxSignificant);
  char* end = std::to_chars(buf, buf + kFixedSize, value, std::chars_format::fixed, d).ptr;
  std::string_view text(buf, static_cast<size_t>(end - buf));

  int digits = 0;
  for (char c : text) {
    if (!IsDigit(c)) continue;
    if (digits > 0 || c != '0') ++digits;
  }
  if (digits == 0) return text.front() == '-' ? text.substr(1) : text;
  if (digits <= keep) return text;

  // Round to the kept significant digits ("d.ddd...e+X"), then lay the
  // digits out in fixed positions. With more fixed digits than kept ones the
  // last kept digit is never below the last decimal, so nothing is lost.
  char sci[48];
  char* sciEnd =
      std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific, keep - 1).ptr;
  std::string_view s(sci, static_cast<size_t>(sciEnd - sci));
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  char mantissa[kMaxSignificant];
  int m = 0;
  size_t pos = 0;
  for (; pos < s.size() && s[pos] != 'e'; ++pos) {
    if (IsDigit(s[pos]) && m < keep) mantissa[m++] = s[pos];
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

namespace {

using bytescan::AnyJsonSpecial;
#if defined(__SSE2__)
using bytescan::AnyJsonSpecial16;
#endif
using bytescan::CopyShort;
using bytescan::FirstMarked;
using bytescan::Load;
using bytescan::Repeated;
using bytescan::Store;
using bytescan::ZeroBytes;

// Bytes a JSON string carries as they are; the others are escaped like
// EscapeJson does.
struct TJsonPlainBytes {
  bool plain[256] = {};
  constexpr TJsonPlainBytes() {
    for (int c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr TJsonPlainBytes kJsonPlain;

// The most bytes PutQuoted writes for a text.
constexpr size_t QuotedSize(size_t size) {
  return size * 6 + 2;
}

// The index of the first '+' in text, or its size.
inline size_t FindPlus(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  if (n >= 8) {
    size_t i = 0;
    for (; n - i >= 8; i += 8) {
      if (uint64_t m = ZeroBytes(Load<uint64_t>(s + i) ^ Repeated<uint64_t>('+'))) {
        return i + FirstMarked(m);
      }
    }
    if (i == n) return n;
    // The last eight bytes again, overlapping those already seen.
    uint64_t m = ZeroBytes(Load<uint64_t>(s + n - 8) ^ Repeated<uint64_t>('+'));
    return m ? n - 8 + FirstMarked(m) : n;
  }
  if (n >= 4) {
    if (uint32_t m = ZeroBytes(Load<uint32_t>(s) ^ Repeated<uint32_t>('+'))) return FirstMarked(m);
    uint32_t m = ZeroBytes(Load<uint32_t>(s + n - 4) ^ Repeated<uint32_t>('+'));
    return m ? n - 4 + FirstMarked(m) : n;
  }
  size_t i = 0;
  while (i < n && s[i] != '+') ++i;
  return i;
}

// The text as a JSON string. Most text needs no escape: it is copied a
// block at a time, the last bytes as a block overlapping those before; a
// text with something to escape goes byte by byte from its first block
// that needs it.
[[gnu::always_inline]] inline char* PutQuoted(char* p, std::string_view text) {
  *p++ = '"';
  const char* s = text.data();
  const char* const end = s + text.size();
  const size_t n = text.size();
#if defined(__SSE2__)
  if (n >= 16) {
    while (end - s >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      if (AnyJsonSpecial16(block)) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), block);
      p += 16;
      s += 16;
    }
    if (s == end) return *p = '"', p + 1;
    if (end - s < 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
      if (!AnyJsonSpecial16(block)) {
        p += end - s;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p - 16), block);
        return *p = '"', p + 1;
      }
    }
  } else
#endif
      if (n >= 8) {
    while (end - s >= 8) {
      const uint64_t word = Load<uint64_t>(s);
      if (AnyJsonSpecial(word)) break;
      Store(p, word);
      p += 8;
      s += 8;
    }
    if (s == end) return *p = '"', p + 1;
    if (end - s < 8) {
      const uint64_t word = Load<uint64_t>(end - 8);
      if (!AnyJsonSpecial(word)) {
        p += end - s;
        Store(p - 8, word);
        return *p = '"', p + 1;
      }
    }
  } else if (n >= 4) {
    const uint32_t head = Load<uint32_t>(s);
    const uint32_t tail = Load<uint32_t>(end - 4);
    if (!AnyJsonSpecial(head) && !AnyJsonSpecial(tail)) {
      Store(p, head);
      Store(p + n - 4, tail);
      p += n;
      return *p = '"', p + 1;
    }
  }
  for (; s < end; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (kJsonPlain.plain[c]) {
      *p++ = *s;
      continue;
    }
    p[0] = '\\';
    p[1] = 'u';
    p[2] = '0';
    p[3] = '0';
    p[4] = "0123456789abcdef"[c >> 4];
    p[5] = c == '\\' ? 'c' : "0123456789ABCDEF"[c & 15];
    p += 6;
  }
  *p++ = '"';
  return p;
}

char* PutBytes(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

// CR LF when size is 2 (formatted output), nothing when it is 0.
char* PutNewLine(char* p, size_t size) {
  if (size != 0) {
    p[0] = '\r';
    p[1] = '\n';
  }
  return p + size;
}

char* PutTabRun(char* p, size_t count) {
  if (count != 0) std::memset(p, '\t', count);
  return p + count;
}

}  // namespace

TJSONWriter::TName::TName(std::string_view name) : name_(name) {
  size_t keySize;
  if (ScanShortName(name, keySize, type_) && keySize + 3 <= sizeof key_) {
    key_[0] = '"';
    std::memcpy(key_ + 1, name.data(), keySize);
    key_[keySize + 1] = '"';
    key_[keySize + 2] = ':';
    keySize_ = static_cast<uint8_t>(keySize + 3);
  }
}

char* TJSONWriter::PutQuotedText(char* p, std::string_view text) {
  return PutQuoted(p, text);
}

TJSONWriter::TJSONWriter(TStream* stream, bool transliterate)
    : TTextStreamWriter(stream), transliterate_(transliterate) {
  names_.resize(256);
}

TJSONWriter::~TJSONWriter() {
  CloseQuietly();
}

// The writes of one event are inlined into it: a call per event would
// spill its state to memory.
#define JSON_INLINE __attribute__((always_inline))

// More than the buffer holds: built aside and handed on whole.
template <class Write>
[[gnu::noinline]] void TJSONWriter::EmitAside(size_t need, Write&& write) {
  std::string text(need, '\0');
  text.resize(static_cast<size_t>(write(text.data()) - text.data()));
  Put(text);
}

template <class Write>
[[gnu::always_inline]] inline void TJSONWriter::Emit(size_t need, Write&& write) {
  if (!out_.Fits(need)) [[unlikely]] {
    Flush();
    if (!out_.Fits(need)) {
      EmitAside(need, write);
      return;
    }
  }
  char* begin = out_.End();
  out_.SetEnd(write(begin));
}

[[gnu::noinline]] void TJSONWriter::GrowNames(size_t need) {
  names_.resize(std::max(2 * names_.size(), need));
}

[[gnu::always_inline]] inline void TJSONWriter::PushLevel(std::string_view name, bool object,
                                                          bool array, TValueType type) {
  const size_t at = namesSize_;
  if (names_.size() - at < name.size()) GrowNames(at + name.size());
  CopyShort(names_.data() + at, name.data(), name.size());
  namesSize_ = at + name.size();
  levels_.push_back(
      {static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), object, array, type});
}

[[gnu::always_inline]] inline void TJSONWriter::PopLevel() {
  namesSize_ = levels_.back().nameStart;
  levels_.pop_back();
}

std::string TJSONWriter::LevelText(size_t index) const {
  const TLevel& level = levels_[index];
  std::string text = names_.substr(level.nameStart, level.nameSize);
  if (level.object) text += "{}";
  if (level.array) text += "[]";
  return text;
}

const std::vector<std::string>& TJSONWriter::OpenTags() const {
  openTagsView_.clear();
  for (size_t i = 0; i < levels_.size(); ++i) openTagsView_.push_back(LevelText(i));
  return openTagsView_;
}

void TJSONWriter::WriteRaw(std::string_view text, int level) {
  const size_t tabs = TabsAt(level);
  Emit(tabs + text.size(), [&](char* p) JSON_INLINE { return PutBytes(PutTabRun(p, tabs), text); });
}

// The key of a name (before the first "+") and the type its suffix gives.
[[gnu::always_inline]] inline TJSONWriter::TValueType TJSONWriter::SplitName(
    std::string_view name, std::string_view& key) {
  const size_t plus = FindPlus(name);
  key = name.substr(0, plus);
  if (plus == name.size()) return TValueType::kString;
  const std::string_view suffix = name.substr(plus + 1);
  if (suffix == "number") return TValueType::kNumber;
  if (suffix == "boolean") return TValueType::kBoolean;
  return TValueType::kString;
}

void TJSONWriter::OpenTagSlow(std::string_view name) {
  if (transliterate_) [[unlikely]] {
    OpenTransliterated(name);
    return;
  }
  OpenName(name);
}

[[gnu::noinline]] void TJSONWriter::OpenTransliterated(std::string_view name) {
  OpenName(TransliterateName(name));
}

[[gnu::always_inline]] inline void TJSONWriter::OpenName(std::string_view name) {
  if (stage_ == TJSONWriteStage::jwstValue) {
    Fail("JSON: нельзя открывать тег, когда уже записано значение");
  }
  std::string_view key;
  const TValueType type = SplitName(name, key);
  const size_t newLine = NewLineSize();
  switch (stage_) {
    case TJSONWriteStage::jwstDocument: {
      const size_t tabs = TabsAt(depth_);
      Emit(1 + newLine + tabs + QuotedSize(key.size()) + 1, [&](char* p) JSON_INLINE {
        *p++ = '{';
        p = PutTabRun(PutNewLine(p, newLine), tabs);
        p = PutQuoted(p, key);
        *p++ = ':';
        return p;
      });
      depth_ += 2;
      PushLevel({}, true, false, TValueType::kString);
      PushLevel(name, false, false, type);
      stage_ = TJSONWriteStage::jwstAfterTagName;
      break;
    }
    case TJSONWriteStage::jwstWaitTagName:
    case TJSONWriteStage::jwstAfterTagName:
    case TJSONWriteStage::jwstTagClosed: {
      // The parent turns into an object with its first member.
      const bool opens = !levels_.back().object;
      const size_t braceTabs = opens ? TabsAt(depth_ - 1) : 0;
      const bool comma = stage_ == TJSONWriteStage::jwstTagClosed;
      const size_t tabs = TabsAt(depth_);
      Emit(braceTabs + 2 + newLine + tabs + QuotedSize(key.size()) + 1, [&](char* p) JSON_INLINE {
        if (opens) {
          p = PutTabRun(p, braceTabs);
          *p++ = '{';
        }
        if (comma) *p++ = ',';
        p = PutTabRun(PutNewLine(p, newLine), tabs);
        p = PutQuoted(p, key);
        *p++ = ':';
        return p;
      });
      levels_.back().object = true;
      ++depth_;
      PushLevel(name, false, false, type);
      stage_ = TJSONWriteStage::jwstAfterTagName;
      break;
    }
    case TJSONWriteStage::jwstArray:
    case TJSONWriteStage::jwstArrayNext: {
      const bool comma = stage_ == TJSONWriteStage::jwstArrayNext;
      Emit(1 + newLine, [&](char* p) JSON_INLINE {
        if (comma) *p++ = ',';
        return PutNewLine(p, newLine);
      });
      ++depth_;
      PushLevel(name, false, false, type);
      stage_ = TJSONWriteStage::jwstWaitTagName;
      break;
    }
    case TJSONWriteStage::jwstValue:
      break;  // refused above
  }
}

void TJSONWriter::NothingToClose(std::string_view name) {
  std::string shown = transliterate_ ? TransliterateName(name) : std::string(name);
  Fail("JSON: недопустимая ситуация, закрытие узла (" + shown + "), когда нечего закрывать");
}

void TJSONWriter::CloseTagSlow(std::string_view name) {
  switch (stage_) {
    case TJSONWriteStage::jwstDocument:
      NothingToClose(name);
    case TJSONWriteStage::jwstWaitTagName:
    case TJSONWriteStage::jwstAfterTagName:
      Emit(2, [](char* p) JSON_INLINE { return PutBytes(p, "\"\""); });
      PopLevel();
      --depth_;
      break;
    case TJSONWriteStage::jwstArray:
      PopLevel();
      --depth_;
      Emit(1, [](char* p) JSON_INLINE { return PutBytes(p, "]"); });
      break;
    case TJSONWriteStage::jwstArrayNext:
    case TJSONWriteStage::jwstTagClosed: {
      const char bracket = stage_ == TJSONWriteStage::jwstArrayNext ? ']' : '}';
      PopLevel();
      --depth_;
      const size_t newLine = NewLineSize();
      const size_t tabs = TabsAt(depth_);
      Emit(newLine + tabs + 1, [&](char* p) JSON_INLINE {
        p = PutTabRun(PutNewLine(p, newLine), tabs);
        *p++ = bracket;
        return p;
      });
      break;
    }
    case TJSONWriteStage::jwstValue:
      PopLevel();
      --depth_;
      break;
  }
  // An empty stack also ends the document, whatever a caller did to Depth.
  if (depth_ == 0 || levels_.empty()) {
    stage_ = TJSONWriteStage::jwstDocument;
  } else if (levels_.back().array) {
    stage_ = TJSONWriteStage::jwstArrayNext;
  } else {
    stage_ = TJSONWriteStage::jwstTagClosed;
  }
}

void TJSONWriter::WriteAttribute(std::string_view name, std::string_view) {
  if (name != "json:array") Fail("JSON: Атрибут может быть только json:array");
  switch (stage_) {
    case TJSONWriteStage::jwstDocument:
      PushLevel({}, false, true, TValueType::kString);
      ++depth_;
      break;
    case TJSONWriteStage::jwstWaitTagName:
    case TJSONWriteStage::jwstAfterTagName:
      levels_.back().array = true;
      break;
    case TJSONWriteStage::jwstArray:
    case TJSONWriteStage::jwstArrayNext:
      Fail("JSON: повторно указан атрибут json:array для уже открытого массива");
    case TJSONWriteStage::jwstValue:
      Fail("JSON: атрибут json:array нельзя указывать после открытой записи элемента");
    case TJSONWriteStage::jwstTagClosed:
      Fail("JSON: атрибут json:array указан в недопустимом месте");
  }
  Emit(1, [](char* p) JSON_INLINE { return PutBytes(p, "["); });
  stage_ = TJSONWriteStage::jwstArray;
}

[[gnu::always_inline]] inline void TJSONWriter::PutValue(std::string_view text, bool quoted,
                                                         bool indentInArray) {
  bool comma = false;
  size_t newLine = 0;
  size_t tabs = 0;
  switch (stage_) {
    case TJSONWriteStage::jwstAfterTagName:
      break;
    case TJSONWriteStage::jwstArrayNext:
      comma = true;
      [[fallthrough]];
    case TJSONWriteStage::jwstArray:
      newLine = NewLineSize();
      if (indentInArray) tabs = TabsAt(depth_);
      break;
    default:
      Fail("JSON: Недопустимое состояние для записи значения");
  }
  const size_t size = quoted ? QuotedSize(text.size()) : text.size();
  Emit(1 + newLine + tabs + size, [&](char* p) JSON_INLINE {
    if (comma) *p++ = ',';
    p = PutTabRun(PutNewLine(p, newLine), tabs);
    if (quoted) return PutQuoted(p, text);
    CopyShort(p, text.data(), text.size());
    return p + text.size();
  });
  stage_ = stage_ == TJSONWriteStage::jwstAfterTagName ? TJSONWriteStage::jwstValue
                                                       : TJSONWriteStage::jwstArrayNext;
}

void TJSONWriter::WriteValueSlow(std::string_view value, bool) {
  // Array items are always strings; other stages fail in PutValue.
  if (stage_ != TJSONWriteStage::jwstAfterTagName) {
    PutValue(value, true, true);
    return;
  }
  switch (levels_.back().type) {
    case TValueType::kBoolean:
      PutValue(value == "true" || value == "false" ? value : std::string_view("null"), false, true);
      break;
    case TValueType::kNumber:
      if (value.empty()) {
        PutValue("null", false, true);
      } else {
        // Never let a non-number break the JSON text.
        PutValue(value, !IsJsonNumber(value), true);
      }
      break;
    case TValueType::kString:
      PutValue(value, true, true);
      break;
  }
}

void TJSONWriter::ReopenElementSlow(const TName& name) {
  CloseTag(name.name_);
  OpenTag(name);
}

void TJSONWriter::WriteElementSlow(std::string_view name, std::string_view value) {
  // A member of an object: the three events as one piece of output. The
  // other stages (and their errors) take the events one by one.
  if (transliterate_ ||
      (stage_ != TJSONWriteStage::jwstWaitTagName && stage_ != TJSONWriteStage::jwstAfterTagName &&
       stage_ != TJSONWriteStage::jwstTagClosed)) {
    OpenTag(name);
    WriteValue(value);
    CloseTag(name);
    return;
  }
  std::string_view key;
  const TValueType type = SplitName(name, key);
  bool quoted = true;
  switch (type) {
    case TValueType::kBoolean:
      quoted = false;
      if (value != "true" && value != "false") value = "null";
      break;
    case TValueType::kNumber:
      quoted = false;
      if (value.empty()) {
        value = "null";
      } else {
        quoted = !IsJsonNumber(value);
      }
      break;
    case TValueType::kString:
      break;
  }
  const bool opens = !levels_.back().object;
  const size_t braceTabs = opens ? TabsAt(depth_ - 1) : 0;
  const bool comma = stage_ == TJSONWriteStage::jwstTagClosed;
  const size_t newLine = NewLineSize();
  const size_t tabs = TabsAt(depth_);
  const size_t valueSize = quoted ? QuotedSize(value.size()) : value.size();
  Emit(braceTabs + 2 + newLine + tabs + QuotedSize(key.size()) + 1 + valueSize,
       [&](char* p) JSON_INLINE {
         if (opens) {
           p = PutTabRun(p, braceTabs);
           *p++ = '{';
         }
         if (comma) *p++ = ',';
         p = PutTabRun(PutNewLine(p, newLine), tabs);
         p = PutQuoted(p, key);
         *p++ = ':';
         if (quoted) return PutQuoted(p, value);
         CopyShort(p, value.data(), value.size());
         return p + value.size();
       });
  levels_.back().object = true;
  if (depth_ == 0) {
    stage_ = TJSONWriteStage::jwstDocument;
  } else {
    stage_ = levels_.back().array ? TJSONWriteStage::jwstArrayNext : TJSONWriteStage::jwstTagClosed;
  }
}

void TJSONWriter::WriteRawValue(std::string_view text) {
  PutValue(text, false, false);
}

void TJSONWriter::WriteBooleanValue(bool value) {
  PutValue(value ? "true" : "false", false, false);
}

void TJSONWriter::WriteIntegerValue(int64_t value) {
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  PutValue(std::string_view(buf, static_cast<size_t>(end - buf)), false, false);
}

std::string FixedFloatText(double value, int precision, int decimals) {
  char buf[kFixedSize];
  return std::string(FormatFixed(value, decimals, buf, precision));
}

void TJSONWriter::WriteFloatValue(double value, int decimals) {
  char buf[kFixedSize];
  PutValue(FormatFixed(value, decimals, buf), false, false);
}

void TJSONWriter::WriteNullValue() {
  PutValue("null", false, false);
}

void TJSONWriter::Finish() {
  while (!levels_.empty()) {
    // The name only shows in the error of a document a caller ended early.
    CloseTag(stage_ == TJSONWriteStage::jwstDocument ? LevelText(levels_.size() - 1)
                                                     : std::string());
  }
  Flush();
  if (stream_ != nullptr && stream_->Size() == 0) {
    Put("{}");
    Flush();
  }
  stage_ = TJSONWriteStage::jwstDocument;
  depth_ = 0;
}

#undef JSON_INLINE

// ---- BuildHtmlPage

namespace {

constexpr std::string_view kHtmlHead =
    "<!DOCTYPE html><html><head>"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\" />"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\" />";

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
    if (StartsWithTextAscii(path, "length(")) {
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
  std::transform(rootName.begin(), rootName.end(), rootName.begin(), LowerAsciiChar);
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
