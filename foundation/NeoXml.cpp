#include "foundation/NeoXml.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "foundation/ByteScan.h"
#include "foundation/NeoIO.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

[[noreturn]] void ThrowIndex() {
  throw EArgumentOutOfRangeException("Argument out of range");
}

[[noreturn]] void ThrowInvalidData() {
  throw EXmlException("Invalid XML data");
}

[[noreturn]] [[gnu::noinline]] void ThrowTooLong() {
  throw EXmlException("Text too long");
}

// Malformed input at a byte offset of the text (reported from 1).
[[noreturn]] void ThrowInvalidDataAt(size_t offset) {
  throw EXmlException("Invalid XML data at " + std::to_string(offset + 1));
}

// The text ends inside an element or a CDATA section; the position is just
// past the last byte.
[[noreturn]] void ThrowCutShort(size_t length) {
  ThrowInvalidDataAt(length);
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whole-name comparison without regard to case, Cyrillic and the rest of
// Unicode included (simple case folding).
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    size_t i = 0;
    while (i < a.size() && LowerAsciiChar(a[i]) == LowerAsciiChar(b[i]) &&
           static_cast<unsigned char>(a[i]) < 0x80) {
      ++i;
    }
    if (i == a.size()) return true;
    if (IsAscii(a.substr(i)) && IsAscii(b.substr(i))) return false;
  } else if (IsAscii(a) && IsAscii(b)) {
    return false;
  }
  int32_t ia = 0, ib = 0;
  const int32_t na = int32_t(a.size()), nb = int32_t(b.size());
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  while (ia < na && ib < nb) {
    UChar32 ca, cb;
    U8_NEXT(pa, ia, na, ca);
    U8_NEXT(pb, ib, nb, cb);
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) {
      return false;
    }
  }
  return ia == na && ib == nb;
}

// Characters that end a run of name or word characters inside a tag.
constexpr auto kTagStops = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \r\n>/=\"'")) t[c] = true;
  return t;
}();

inline bool IsTagStop(char c) {
  return kTagStops[static_cast<unsigned char>(c)];
}

// Characters no XML name holds: control bytes and ASCII punctuation other
// than "-", ".", "_" and ":". A name with one would be written back as
// other markup ("<!a>", "<a<b>") or as a name the end tag does not match.
constexpr auto kNotInNames = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = true;
  t[0x7F] = true;
  for (unsigned char c : std::string_view("!\"#$%&'()*+,/;<=>?@[\\]^`{|}~")) t[c] = true;
  return t;
}();

// The bytes ScanName passes 16 at a time. It relies on this: none of them
// ends a word, and every other byte either ends one or has no place in a name.
constexpr bool IsPlainNameByte(unsigned char c) {
  return c >= 0x80 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= ':') ||
         c == '-' || c == '.' || c == '_';
}
static_assert([] {
  for (int c = 0; c < 256; ++c) {
    if (kTagStops[size_t(c)] == IsPlainNameByte(static_cast<unsigned char>(c)) &&
        (kTagStops[size_t(c)] || !kNotInNames[size_t(c)]))
      return false;
  }
  return true;
}());

// Zero bytes kept after the text read, so that scans may look at 16 bytes
// at a time near its end.
constexpr size_t kScanPadding = 16;

// The first "<" from p on, or end; notes whether a "&" comes before it.
// Requires kScanPadding zero bytes after end.
inline char* ScanText(char* p, char* end, bool& reference) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i amp = _mm_set1_epi8('&');
  for (; p < end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned lts = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt)));
    const unsigned amps = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)));
    if (lts) {
      const unsigned at = unsigned(__builtin_ctz(lts));
      if (amps & ((1u << at) - 1)) reference = true;
      return p + at;
    }
    if (amps) reference = true;
  }
  return end;
#else
  auto* lt = static_cast<char*>(std::memchr(p, '<', size_t(end - p)));
  if (!lt) lt = end;
  if (std::memchr(p, '&', size_t(lt - p))) reference = true;
  return lt;
#endif
}

// The first "<" from p on, or end, for text that is not kept.
// Requires kScanPadding zero bytes after end.
inline char* SkipText(char* p, char* end) {
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  for (; p < end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (const unsigned lts = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt))))
      return p + __builtin_ctz(lts);
  }
  return end;
#else
  auto* lt = static_cast<char*>(std::memchr(p, '<', size_t(end - p)));
  return lt ? lt : end;
#endif
}

#if defined(__SSE2__)
// A bit for each of the 16 bytes at p that IsPlainNameByte takes: unsigned
// ranges are tested as signed compares of the bytes moved to the bottom of
// the signed range.
inline unsigned PlainBytes(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  auto below = [](__m128i x, char low, int count) {  // low <= x < low + count
    return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(char(0x80 - low))),
                          _mm_set1_epi8(char(0x80 + count)));
  };
  __m128i plain = _mm_cmplt_epi8(v, _mm_setzero_si128());  // from 0x80
  plain = _mm_or_si128(plain, below(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26));
  plain = _mm_or_si128(plain, below(v, '0', 11));  // digits and ":"
  plain = _mm_or_si128(plain, below(v, '-', 2));   // "-" and "."
  plain = _mm_or_si128(plain, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  return unsigned(_mm_movemask_epi8(plain));
}
#endif

// The first character from p on that ends a name or word in a tag, or end.
// refused becomes the first character before it that no name holds, unless
// it is set already. Names are mostly letters, digits, "-", ".", ":", "_"
// and bytes from 0x80 (UTF-8): runs of those are passed 16 at a time.
// Requires kScanPadding zero bytes after end.
inline char* ScanName(char* p, char* end, const char*& refused) {
#if defined(__SSE2__)
  while (p < end) {
    const unsigned other = ~PlainBytes(p) & 0xFFFFu;
    if (!other) {
      p += 16;
      continue;
    }
    p += __builtin_ctz(other);
    if (p >= end || IsTagStop(*p)) break;
    if (!refused && kNotInNames[static_cast<unsigned char>(*p)]) refused = p;
    ++p;
  }
  return p < end ? p : end;
#else
  for (; p < end && !IsTagStop(*p); ++p) {
    if (!refused && kNotInNames[static_cast<unsigned char>(*p)]) refused = p;
  }
  return p;
#endif
}

// The first byte from p on that is not a plain name byte: a whole name of
// plain bytes is never refused, and what ends it tells the shape of the tag.
// Stops at the text's end at the latest (the zero bytes after it are not plain).
inline char* PlainRun(char* p) {
#if defined(__SSE2__)
  for (;; p += 16) {
    if (const unsigned other = ~PlainBytes(p) & 0xFFFFu) return p + __builtin_ctz(other);
  }
#else
  while (IsPlainNameByte(static_cast<unsigned char>(*p))) ++p;
  return p;
#endif
}

// Marks of an attribute value, found while it is scanned.
constexpr unsigned kLineBreak = 1;
constexpr unsigned kReference = 2;

// The quote that ends a value from p on, or nullptr when the text ends
// first; adds kLineBreak and kReference to marks for what comes before it.
// Requires kScanPadding zero bytes after end.
inline char* ScanValue(char* p, char* end, char quote, unsigned& marks) {
#if defined(__SSE2__)
  const __m128i q = _mm_set1_epi8(quote);
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; p < end; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned quotes = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, q)));
    const unsigned amps = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, amp)));
    const unsigned breaks =
        unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))));
    const unsigned before = quotes ? (1u << __builtin_ctz(quotes)) - 1 : 0xFFFFu;
    if (amps & before) marks |= kReference;
    if (breaks & before) marks |= kLineBreak;
    if (quotes) return p + __builtin_ctz(quotes);
  }
  return nullptr;
#else
  for (; p < end; ++p) {
    if (*p == quote) return p;
    if (*p == '&') marks |= kReference;
    if (*p == '\r' || *p == '\n') marks |= kLineBreak;
  }
  return nullptr;
#endif
}

// Equality of n bytes at a and b, eight at a time: both lie in the text
// read, which kScanPadding readable bytes follow.
inline bool SameInText(const char* a, const char* b, size_t n) {
  uint64_t x, y;
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  if (n == 0) return true;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  return ((x ^ y) & ((uint64_t(1) << (n * 8)) - 1)) == 0;
}

inline bool SameNameInText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameInText(a.data(), b.data(), a.size());
}

void CheckName(std::string_view name, const char* error) {
  if (name.empty() || name.find(' ') != std::string::npos) throw EXmlException(error);
}

// Decodes the reference at p[0] == '&' (end: the end of the text) to out,
// which is at or before p (the result is never longer than the reference),
// and advances out. Returns the length read, or 0 when it is not a
// reference we decode.
size_t DecodeReference(const char* p, const char* end, char*& out) {
  std::string_view rest(p + 1, size_t(end - p - 1));
  // The named ones by their first letter, each compared as a whole word.
  auto named = [&](std::string_view name, std::string_view value) -> size_t {
    if (rest.size() < name.size() || std::memcmp(rest.data(), name.data(), name.size()) != 0)
      return 0;
    out += value.copy(out, value.size());
    return 1 + name.size();
  };
  switch (rest.empty() ? '\0' : rest[0]) {
    case 'a':
      if (size_t used = named("amp;", "&")) return used;
      return named("apos;", "'");
    case 'l':
      return named("lt;", "<");
    case 'g':
      return named("gt;", ">");
    case 'q':
      return named("quot;", "\"");
    case 'n':
      return named("nbsp;", "\xC2\xA0");
    case '#':
      break;
    default:
      return 0;
  }
  size_t j = 1;
  bool hex = j < rest.size() && (rest[j] == 'x' || rest[j] == 'X');
  if (hex) ++j;
  size_t digitsStart = j;
  uint32_t cp = 0;
  for (; j < rest.size() && j - digitsStart < 8; ++j) {
    char c = rest[j];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      break;
    }
    cp = cp * (hex ? 16 : 10) + uint32_t(d);
  }
  if (j == digitsStart || j >= rest.size() || rest[j] != ';') return 0;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  std::string utf8;
  AppendUtf8(utf8, cp);
  out += utf8.copy(out, utf8.size());
  return 1 + j + 1;
}

// Decodes the references of [from, end) in place, in one left-to-right pass
// (a "&" that a reference gives never starts another); returns the new end.
char* DecodeInPlace(char* from, char* end) {
  char* out = static_cast<char*>(std::memchr(from, '&', size_t(end - from)));
  if (!out) return end;
  const char* p = out;
  while (p < end) {
    if (*p != '&') {
      *out++ = *p++;
      continue;
    }
    size_t used = DecodeReference(p, end, out);
    if (used == 0) {
      *out++ = '&';
      used = 1;
    }
    p += used;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool allocation

template <>
TXmlDocument::FreeSlot*& TXmlDocument::FreeList<TXmlNode>() {
  return freeNodes_;
}

template <>
TXmlDocument::FreeSlot*& TXmlDocument::FreeList<TXmlAttribute>() {
  return freeAttributes_;
}

void* TXmlDocument::NewSlot(size_t size) {
  constexpr size_t kSlab = 16 * 1024;
  slab_ = static_cast<char*>(pool_.allocate(kSlab, alignof(std::max_align_t)));
  slabEnd_ = slab_ + kSlab;
  void* slot = slab_;
  slab_ += size;
  return slot;
}

template <typename T, typename... Args>
[[gnu::always_inline]] inline T* TXmlDocument::New(Args&&... args) {
  // Nodes and attributes share the slabs: each keeps the next one aligned.
  static_assert(alignof(T) <= 8 && sizeof(T) % 8 == 0);
  FreeSlot*& free = FreeList<T>();
  void* memory;
  if (free) {
    memory = free;
    free = free->next;
  } else if (size_t(slabEnd_ - slab_) >= sizeof(T)) {
    memory = slab_;
    slab_ += sizeof(T);
  } else {
    memory = NewSlot(sizeof(T));
  }
  return new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void TXmlDocument::Delete(T* object) {
  object->~T();
  FreeSlot*& free = FreeList<T>();
  free = new (object) FreeSlot{free};
}

void TXmlDocument::Assign(TXmlText& t, std::string_view text) {
  if (text.size() > UINT32_MAX) ThrowTooLong();
  if (text.size() <= t.capacity_) {
    // memmove: the text may be a part of t itself. An empty text may have no
    // data at all, which memmove must not be given.
    if (!text.empty()) std::memmove(const_cast<char*>(t.data_), text.data(), text.size());
    t.size_ = uint32_t(text.size());
    return;
  }
  const uint32_t capacity = uint32_t((text.size() + 15) & ~size_t(15));
  char* block = static_cast<char*>(pool_.AllocateSmall(capacity));
  bytescan::CopyShort(block, text.data(), text.size());
  Release(t);
  t.data_ = block;
  t.size_ = uint32_t(text.size());
  t.capacity_ = capacity;
}

inline void TXmlDocument::Borrow(TXmlText& t, const char* data, size_t size) {
  if (size > UINT32_MAX) [[unlikely]]
    ThrowTooLong();
  t.data_ = data;
  t.size_ = uint32_t(size);
}

inline void TXmlDocument::Release(TXmlText& t) {
  if (t.capacity_) pool_.DeallocateSmall(const_cast<char*>(t.data_), t.capacity_);
  t = TXmlText();
}

namespace {

// The first and last bytes of a text in two words: for up to 16 bytes,
// with the size, all of it.
struct TTextEnds {
  uint64_t head = 0;
  uint64_t tail = 0;
};

inline TTextEnds EndsOf(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  TTextEnds e;
  if (n >= 8) {
    std::memcpy(&e.head, p, 8);
    std::memcpy(&e.tail, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    e.head = head;
    e.tail = tail;
  } else if (n > 0) {
    e.head = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 |
             uint64_t(uint8_t(p[n - 1])) << 16;
  }
  return e;
}

}  // namespace

[[gnu::always_inline]] inline const char* TXmlDocument::SharedName(std::string_view name) {
  constexpr size_t kSlots = 1024;  // a power of two
  constexpr size_t kMaxKept = kSlots / 2;
  constexpr size_t kMaxSize = 64;
  if (name.size() > kMaxSize) [[unlikely]]
    return nullptr;
  if (!keptNames_) [[unlikely]] {
    keptNames_ =
        static_cast<KeptName*>(pool_.allocate(kSlots * sizeof(KeptName), alignof(KeptName)));
    std::fill_n(keptNames_, kSlots, KeptName{0, 0, nullptr, 0});
  }
  const TTextEnds ends = EndsOf(name);
  const uint64_t hash =
      (ends.head * 0x9E3779B97F4A7C15u) ^ (ends.tail * 0xC2B2AE3D27D4EB4Fu) ^ name.size();
  for (size_t i = size_t(hash >> 32);; ++i) {
    KeptName& slot = keptNames_[i & (kSlots - 1)];
    if (slot.data) {
      if (slot.size == name.size() && slot.head == ends.head && slot.tail == ends.tail &&
          (name.size() <= 16 || std::memcmp(slot.data, name.data(), name.size()) == 0))
        return slot.data;
      continue;
    }
    // Only names AddChild takes are kept, so that a kept one needs no check.
    if (keptCount_ >= kMaxKept || name.empty() || name.find(' ') != std::string_view::npos)
      return nullptr;
    char* copy = static_cast<char*>(pool_.AllocateSmall(name.size()));
    std::memcpy(copy, name.data(), name.size());
    slot = {ends.head, ends.tail, copy, name.size()};
    ++keptCount_;
    return copy;
  }
}

// ---------------------------------------------------------------------------
// TXmlAttribute

TXmlAttribute* TXmlAttribute::Create(TXmlNode* node, std::string_view name) {
  if (!node) throw Exception("Parent node is required");
  if (node->IndexOfAttribute(name) >= 0) throw EXmlException("Duplicate attribute name");
  return node->AppendAttribute(name, std::string_view());
}

TXmlAttribute::~TXmlAttribute() {
  node_->document_->Release(name_);
  node_->document_->Release(value_);
}

void TXmlAttribute::SetValue(std::string_view value) {
  node_->document_->Assign(value_, value);
}

void TXmlAttribute::SetName(std::string_view name) {
  CheckName(name, "Invalid XML attribute name");
  if (name != Name() && node_->IndexOfAttribute(name) >= 0) {
    throw EXmlException("Duplicate attribute name");
  }
  node_->document_->Assign(name_, name);
}

// ---------------------------------------------------------------------------
// TXmlNode

// A parse writes hundreds of thousands of nodes: each is one cache line.
static_assert(sizeof(void*) != 8 || sizeof(TXmlNode) == 64);

TXmlNode::TXmlNode(TXmlDocument* document, TXmlNode* parent)
    : document_(document), parent_(parent) {}

int TXmlNode::Level() const {
  int level = 0;
  for (const TXmlNode* n = parent_; n; n = n->parent_) ++level;
  return level;
}

TXmlNode* TXmlNode::CreateRoot(TXmlDocument* document) {
  if (!document) throw Exception("Parent node is required");
  return document->New<TXmlNode>(document, nullptr);
}

TXmlNode* TXmlNode::Create(TXmlNode* parent) {
  if (!parent) throw Exception("Parent node is required");
  return parent->document_->New<TXmlNode>(parent->document_, parent);
}

TXmlNode::~TXmlNode() {
  Clear();
  document_->Release(name_);
  document_->Release(value_);
}

void TXmlNode::Free() {
  if (this == document_->root_) return;
  if (parent_) {
    auto& siblings = parent_->children_;
    auto it = std::find(siblings.begin(), siblings.end(), this);
    if (it != siblings.end()) parent_->Remove(siblings, size_t(it - siblings.begin()));
  }
  document_->Delete(this);
}

void TXmlNode::SetName(std::string_view name) {
  CheckName(name, "Invalid XML node name");
  document_->Assign(name_, name);
}

void TXmlNode::SetValue(std::string_view value) {
  if (!children_.empty() && !value.empty()) {
    throw EXmlException("Node value cannot be set when any children present");
  }
  document_->Assign(value_, value);
}

TXmlAttribute* TXmlNode::FindAttribute(std::string_view name) const {
  int i = IndexOfAttribute(name);
  return i < 0 ? nullptr : attributes_[size_t(i)];
}

int TXmlNode::IndexOfAttribute(std::string_view name) const {
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (attributes_[i]->Name() == name) return int(i);
  }
  return -1;
}

std::string_view TXmlNode::GetAttribute(std::string_view name) const {
  TXmlAttribute* a = FindAttribute(name);
  return a ? a->Value() : std::string_view();
}

void TXmlNode::SetAttribute(std::string_view name, std::string_view value) {
  AddAttribute(name, value);
}

TXmlAttribute* TXmlNode::AddAttribute(std::string_view name, std::string_view value) {
  if (TXmlAttribute* a = FindAttribute(name)) {
    a->SetValue(value);
    return a;
  }
  return AppendAttribute(name, value);
}

TXmlAttribute* TXmlNode::AppendAttribute(std::string_view name, std::string_view value) {
  // The names TXmlAttribute::SetName refuses would be written as text that
  // reads back differently or not at all (' ="v"', ' a b="v"').
  CheckName(name, "Invalid XML attribute name");
  auto* a = document_->New<TXmlAttribute>(this);
  document_->Assign(a->name_, name);
  document_->Assign(a->value_, value);
  Append(attributes_, a);
  return a;
}

template <typename T>
void TXmlNode::Open(TXmlList<T>& list, size_t index, size_t count) {
  const size_t old = list.size();
  const size_t size = old + count;
  if (size > UINT32_MAX) throw EXmlException("Too many items");
  if (size > list.capacity()) {
    // Doubling from 4, or just enough when a known number comes at once.
    size_t capacity = list.capacity() ? list.capacity() * size_t(2) : 4;
    if (capacity < size) capacity = count > 1 ? size : size * 2;
    T** items = TXmlList<T>::NewItems(document_->pool_, capacity);
    if (list.items_) {
      std::memcpy(items, list.items_, index * sizeof(T*));
      std::memcpy(items + index + count, list.items_ + index, (old - index) * sizeof(T*));
      list.Free(document_->pool_);
    }
    list.items_ = items;
  } else if (index < old) {
    std::memmove(list.items_ + index + count, list.items_ + index, (old - index) * sizeof(T*));
  }
  list.Head()->size = uint32_t(size);
}

template <typename T>
inline void TXmlNode::Append(TXmlList<T>& list, T* item) {
  if (list.size() == list.capacity()) [[unlikely]] {
    Open(list, list.size(), 1);
    list.items_[list.size() - 1] = item;
    return;
  }
  list.items_[list.Head()->size++] = item;
}

template <typename T>
void TXmlNode::Remove(TXmlList<T>& list, size_t index) {
  const size_t size = list.size();
  std::memmove(list.items_ + index, list.items_ + index + 1, (size - index - 1) * sizeof(T*));
  list.Head()->size = uint32_t(size - 1);
}

template <typename T>
void TXmlNode::Drop(TXmlList<T>& list) {
  list.Free(document_->pool_);
}

TXmlAttribute* TXmlNode::GetAttributeAt(int index) const {
  if (index < 0 || size_t(index) >= attributes_.size()) ThrowIndex();
  return attributes_[size_t(index)];
}

void TXmlNode::DeleteAttribute(int index) {
  TXmlAttribute* a = GetAttributeAt(index);
  Remove(attributes_, size_t(index));
  document_->Delete(a);
}

TXmlNode* TXmlNode::GetChild(int index) const {
  if (index < 0 || size_t(index) >= children_.size()) ThrowIndex();
  return children_[size_t(index)];
}

int TXmlNode::IndexInParent() const {
  if (!parent_) return -1;
  const auto& siblings = parent_->children_;
  auto it = std::find(siblings.begin(), siblings.end(), this);
  return it == siblings.end() ? -1 : int(it - siblings.begin());
}

TXmlNode* TXmlNode::PrevSibling() const {
  int i = IndexInParent();
  return i > 0 ? parent_->children_[size_t(i - 1)] : nullptr;
}

TXmlNode* TXmlNode::NextSibling() const {
  int i = IndexInParent();
  if (i < 0 || size_t(i + 1) >= parent_->children_.size()) return nullptr;
  return parent_->children_[size_t(i + 1)];
}

TXmlNode* TXmlNode::NextChild(const TXmlNode* child) const {
  auto it = std::find(children_.begin(), children_.end(), child);
  size_t next = it == children_.end() ? 0 : size_t(it - children_.begin()) + 1;
  return next < children_.size() ? children_[next] : nullptr;
}

TXmlNode* TXmlNode::FindNode(std::string_view name) const {
  for (TXmlNode* c : children_) {
    if (SameName(c->Name(), name)) return c;
  }
  return nullptr;
}

TXmlNode* TXmlNode::FindNodeRecursive(std::string_view name) const {
  // Level by level below each child in turn, without recursion: a direct
  // child wins over anything deeper, then each child's subtree in order.
  if (TXmlNode* hit = FindNode(name)) return hit;
  std::vector<std::pair<const TXmlNode*, size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next >= node->children_.size()) {
      stack.pop_back();
      continue;
    }
    const TXmlNode* child = node->children_[next++];
    if (TXmlNode* hit = child->FindNode(name)) return hit;
    stack.emplace_back(child, 0);
  }
  return nullptr;
}

TXmlNode* TXmlNode::AddChild(std::string_view name) {
  CheckName(name, "Invalid XML node name");
  return NewChild(name);
}

TXmlNode* TXmlNode::AddChildSharingName(std::string_view name) {
  const char* shared = document_->SharedName(name);
  if (!shared) return AddChild(name);
  TXmlNode* child = document_->New<TXmlNode>(document_, this);
  TXmlDocument::Borrow(child->name_, shared, name.size());
  Append(children_, child);
  return child;
}

TXmlNode* TXmlNode::NewChild(std::string_view name) {
  TXmlNode* child = document_->New<TXmlNode>(document_, this);
  document_->Assign(child->name_, name);
  // Parents rarely have a single child; skip the smallest regrowth steps.
  Append(children_, child);
  return child;
}

TXmlNode* TXmlNode::InsertChild(int index, std::string_view name) {
  if (index < 0 || size_t(index) > children_.size()) ThrowIndex();
  CheckName(name, "Invalid XML node name");
  TXmlNode* child = document_->New<TXmlNode>(document_, this);
  document_->Assign(child->name_, name);
  Open(children_, size_t(index), 1);
  children_.items_[index] = child;
  return child;
}

void TXmlNode::Clear() {
  for (TXmlAttribute* a : attributes_) document_->Delete(a);
  Drop(attributes_);
  FreeChildren();
}

void TXmlNode::FreeChildren() {
  // An explicit stack: trees read from outside may be deeper than any
  // thread's stack would allow for recursion.
  std::vector<TXmlNode*> stack(children_.begin(), children_.end());
  Drop(children_);
  while (!stack.empty()) {
    TXmlNode* n = stack.back();
    stack.pop_back();
    stack.insert(stack.end(), n->children_.begin(), n->children_.end());
    n->Drop(n->children_);
    document_->Delete(n);
  }
}

void TXmlNode::Assign(const TXmlNode& source) {
  // Iterative copy: pairs of (target, source) still to be filled.
  std::vector<std::pair<TXmlNode*, const TXmlNode*>> work{{this, &source}};
  while (!work.empty()) {
    auto [target, from] = work.back();
    work.pop_back();
    target->SetName(from->Name());
    target->SetValue(from->Value());
    for (const TXmlAttribute* a : from->attributes_) target->SetAttribute(a->Name(), a->Value());
    size_t first = work.size();
    for (const TXmlNode* c : from->children_) work.emplace_back(target->AddChild(c->Name()), c);
    // Children are created in order; filling them in any order gives the same tree.
    std::reverse(work.begin() + std::ptrdiff_t(first), work.end());
  }
}

// ---------------------------------------------------------------------------
// Parsing

// Reads the text in place: names and values become views of it, decoded
// where they hold references, so that a parse copies no single string. The children
// of an open element wait on the parser's stack and reach the element in one
// piece when it ends (or when the parse fails).
class TXmlParser {
  // A name or word of a tag, in place; a dropped line break inside it is
  // closed up by moving the rest back.
  struct Word {
    char* start = nullptr;
    size_t size = 0;
    const char* refused = nullptr;  // where, as read, it first has a character no name holds

    bool empty() const { return size == 0; }
    std::string_view View() const { return {start, size}; }
    void Append(char* from, char* to) {
      if (size == 0) {
        start = from;
      } else if (start + size != from) {
        std::memmove(start + size, from, size_t(to - from));
      }
      size += size_t(to - from);
    }
  };

  struct Frame {
    TXmlNode* node;
    size_t firstChild;  // where its children start on children_
  };

 public:
  TXmlParser(TXmlDocument& doc, char* begin, char* end) : doc_(doc), begin_(begin), end_(end) {}

  void Run() {
    try {
      Scan();
    } catch (...) {
      // What was read up to the error stays in the tree.
      CommitAttributes();
      while (!open_.empty()) Close();
      throw;
    }
  }

 private:
  void Scan() {
    char* p = begin_;
    char* const end = end_;
    while (p < end) {
      if (*p != '<') {
        if (Storing()) {
          bool reference = false;
          char* lt = ScanText(p, end, reference);
          AppendText(p, reference ? DecodeInPlace(p, lt) : lt);
          p = lt;
        } else {
          p = SkipText(p, end);
        }
        continue;
      }
      if (end - p <= 2) ThrowInvalidData();
      const char c = p[1];
      if (c == '?') {
        auto* gt = static_cast<char*>(std::memchr(p + 2, '>', size_t(end - p - 2)));
        if (!gt || end - gt - 1 < 2) ThrowInvalidData();
        p = gt + 1;
        continue;
      }
      if (c == '!') {
        // Comments and CDATA sections do not end the element's text: what
        // stands around them is one value.
        p = Declaration(p + 2);
        continue;
      }
      FlushText();
      if (c == '/') {
        p = EndTag(p + 2);
        // Nothing up to the next tag is kept: the element's parent has a child now.
        if (p < end && *p != '<') p = SkipText(p, end);
      } else {
        p = StartTag(p + 1);
      }
    }
    // A document cut short must not pass for a whole one.
    if (!open_.empty()) ThrowCutShort(size_t(end - begin_));
  }

  // Only a childless element takes text: so the innermost open one until its
  // first child, which is read through its end before any more text.
  bool Storing() const { return storing_; }

  // Text is gathered in place: each piece moves back to follow the ones
  // before it (what lies between, comments or markup, is read already).
  void AppendText(char* from, char* to) {
    const size_t n = size_t(to - from);
    if (n == 0) return;
    if (textSize_ == 0) {
      text_ = from;
    } else if (text_ + textSize_ != from) {
      std::memmove(text_ + textSize_, from, n);
    }
    textSize_ += n;
  }

  // Text is only gathered while storing, which no text or comment between
  // two tags changes.
  void FlushText() {
    if (textSize_ != 0) {
      TXmlText& value = open_.back().node->value_;
      doc_.Release(value);
      TXmlDocument::Borrow(value, text_, textSize_);
    }
    textSize_ = 0;
  }

  char* Find(char* from, std::string_view what) const {
    size_t at = std::string_view(from, size_t(end_ - from)).find(what);
    return at == std::string_view::npos ? nullptr : from + at;
  }

  char* Declaration(char* at) {
    if (end_ - at <= 2) ThrowInvalidData();
    if (*at == '-') {
      char* close = Find(at + 1, "-->");
      if (!close) ThrowInvalidData();
      return close + 3;
    }
    if (std::string_view(at, size_t(end_ - at)).starts_with("[CDATA[") && end_ - (at + 7) >= 2) {
      char* from = at + 7;
      char* close = Find(from, "]]>");
      // The ">" of "]]>" must not be the last character of the text.
      if (!close || close + 3 >= end_) ThrowCutShort(size_t(end_ - begin_));
      if (Storing()) AppendText(from, close);
      return close + 3;
    }
    ThrowInvalidData();
  }

  // The hot paths of a tag are inlined into Scan; what is rare or an error
  // stays out of line.
  [[gnu::always_inline]] char* EndTag(char* nameStart) {
    if (!open_.empty()) {
      const std::string_view name = open_.back().node->Name();
      const size_t n = name.size();
      if (size_t(end_ - nameStart) > n && nameStart[n] == '>' &&
          SameInText(nameStart, name.data(), n)) {
        Close();
        return nameStart + n + 1;
      }
    }
    return OtherEndTag(nameStart);
  }

  // An end tag that is not just the open element's name and ">".
  [[gnu::noinline]] char* OtherEndTag(char* nameStart) {
    if (open_.empty()) ThrowInvalidData();
    const std::string_view name = open_.back().node->Name();
    auto* gt = static_cast<char*>(std::memchr(nameStart, '>', size_t(end_ - nameStart)));
    if (!gt) ThrowInvalidData();
    std::string_view got(nameStart, size_t(gt - nameStart));
    if (got != name) {
      throw EXmlException("Closing tag name does not match opening tag (" + std::string(got) +
                          " vs " + std::string(name) + ") at " +
                          std::to_string(nameStart - begin_ + 1));
    }
    Close();
    return gt + 1;
  }

  // Scans a start tag from the character after "<"; returns the position after it.
  // The usual shape, a name and then name="value" attributes each after one
  // space, is read straight; at anything else the general reading of a tag
  // (TagRest) takes over from where this one stands.
  [[gnu::always_inline]] char* StartTag(char* p) {
    indexed_ = nullptr;
    seen_ = 0;
    Word name;
    char* q = PlainRun(p);
    if (q == p || (*q != ' ' && *q != '>' && *q != '/')) return TagRest(p, nullptr, Word());
    name.start = p;
    name.size = size_t(q - p);
    if (*q == '/') {
      if (q[1] != '>') return TagRest(p, nullptr, Word());
      CreateElement(name);
      Close();
      return q + 2;
    }
    TXmlNode* element = CreateElement(name);
    if (*q == '>') return q + 1;
    p = q + 1;
    for (;;) {
      Word attribute;
      q = PlainRun(p);
      if (q == p || *q != '=') break;
      attribute.start = p;
      attribute.size = size_t(q - p);
      p = AttributeValue(element, attribute, q) + 1;
      if (*p == '>') {
        CommitAttributes();
        return p + 1;
      }
      if (*p == '/' && p[1] == '>') {
        CommitAttributes();
        Close();
        return p + 2;
      }
      if (*p != ' ') break;
      ++p;
    }
    return TagRest(p, element, Word());
  }

  // The general reading of a start tag from p, with its element made already
  // or not and the word read so far; returns the position after the tag.
  [[gnu::noinline]] char* TagRest(char* p, TXmlNode* tagElement, Word name) {
    for (;; ++p) {
      if (p >= end_) ThrowInvalidData();
      if (!IsTagStop(*p)) {
        // Plain name characters are taken a run at a time.
        char* q = ScanName(p, end_, name.refused);
        name.Append(p, q);
        p = q - 1;
        continue;
      }
      switch (*p) {
        case ' ':
          if (!tagElement) {
            if (name.empty()) ThrowInvalidData();
            tagElement = MakeElement(name);
          } else if (!name.empty()) {
            ThrowInvalidData();
          }
          break;
        case '\r':
        case '\n':
          if (!tagElement && !name.empty()) tagElement = MakeElement(name);
          break;
        case '>':
          if (!tagElement) {
            if (name.empty()) ThrowInvalidData();
            MakeElement(name);
          }
          CommitAttributes();
          return p + 1;
        case '/':
          if (end_ - p < 2 || p[1] != '>') ThrowInvalidData();
          if (!tagElement) {
            if (name.empty()) ThrowInvalidData();
            MakeElement(name);
          } else if (!name.empty()) {
            throw EXmlException("Floating attribute with no value");
          }
          CommitAttributes();
          Close();
          return p + 2;
        case '=':
          if (!tagElement) ThrowInvalidData();
          if (name.empty()) throw EXmlException("Empty tag or attribute name");
          p = AttributeValue(tagElement, name, p);
          name = Word();
          break;
        default:  // a quote outside a value
          ThrowInvalidData();
      }
    }
  }

  // Reads the quoted value after the "=" at eq and gives element the
  // attribute; returns the position of the closing quote.
  [[gnu::always_inline]] char* AttributeValue(TXmlNode* element, const Word& name, char* eq) {
    RefuseBadName(name);
    if (end_ - eq < 2 || (eq[1] != '"' && eq[1] != '\'')) ThrowInvalidData();
    const char quote = eq[1];
    char* from = eq + 2;
    unsigned marks = 0;
    char* q = ScanValue(from, end_, quote, marks);
    if (!q) ThrowInvalidData();
    char* to = q;
    // Line breaks never reach a value; references are decoded after.
    if (marks & kLineBreak)
      to = std::remove_if(from, to, [](char v) { return v == '\r' || v == '\n'; });
    if (marks & kReference) to = DecodeInPlace(from, to);
    SetAttribute(element, name.View(), from, size_t(to - from));
    return q;
  }

  // A repeated name keeps the last value. The attributes of a new element
  // wait on attributes_ and reach it in one list of their size at the end of
  // the tag; only a root read again has some already. Each waiting name sets
  // a bit of seen_ (by its first and last byte and size): a name whose bit is
  // clear is new without a search.
  [[gnu::always_inline]] void SetAttribute(TXmlNode* element, std::string_view name,
                                           const char* value, size_t size) {
    const bool waiting = element->attributes_.empty();
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    const uint64_t bit = uint64_t(1) << ((first + last * 3 + name.size() * 5) & 63);
    if (!waiting || (seen_ & bit)) {
      if (TXmlAttribute* found = FindAttribute(element, waiting, name)) {
        doc_.Release(found->value_);
        TXmlDocument::Borrow(found->value_, value, size);
        return;
      }
    }
    seen_ |= bit;
    auto* a = doc_.New<TXmlAttribute>(element);
    TXmlDocument::Borrow(a->name_, name.data(), name.size());
    TXmlDocument::Borrow(a->value_, value, size);
    if (waiting)
      attributes_.push_back(a);
    else
      element->Append(element->attributes_, a);
    if (indexed_ == element) index_.emplace(a->Name(), a);
  }

  // The attribute of the tag's element named name, waiting or not. Elements
  // with many attributes get an index of their names, so that each search is
  // not a walk over all the ones before it.
  [[gnu::noinline]] TXmlAttribute* FindAttribute(TXmlNode* element, bool waiting,
                                                 std::string_view name) {
    constexpr size_t kIndexFrom = 16;
    const std::span<TXmlAttribute* const> attributes =
        waiting ? std::span<TXmlAttribute* const>(attributes_) : element->attributes_.View();
    if (attributes.size() < kIndexFrom) {
      for (TXmlAttribute* a : attributes) {
        if (SameNameInText(a->Name(), name)) return a;
      }
      return nullptr;
    }
    if (indexed_ != element) {
      index_.clear();
      for (TXmlAttribute* a : attributes) index_.emplace(a->Name(), a);
      indexed_ = element;
    }
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

  // Gives the element of the tag read last the attributes waiting for it.
  void CommitAttributes() {
    if (!attributes_.empty()) TakeAttributes();
  }

  [[gnu::noinline]] void TakeAttributes() {
    TXmlNode* element = attributes_.front()->node_;
    TakeInto(element, element->attributes_, attributes_.data(), attributes_.size());
    attributes_.clear();
  }

  // Appends n items to a list of node; an empty list gets a block of exactly
  // their size.
  template <typename T>
  void TakeInto(TXmlNode* node, TXmlList<T>& list, T* const* items, size_t n) {
    if (list.items_ || n > UINT32_MAX) [[unlikely]] {
      const size_t at = list.size();
      node->Open(list, at, n);
      std::memcpy(list.items_ + at, items, n * sizeof(T*));
      return;
    }
    T** data = TXmlList<T>::NewItems(doc_.pool_, n);
    for (size_t i = 0; i < n; ++i) data[i] = items[i];
    list.items_ = data;
    list.Head()->size = uint32_t(n);
  }

  // Names are refused where they are used: a word a tag drops may hold anything.
  void RefuseBadName(const Word& name) const {
    if (name.refused) ThrowInvalidDataAt(size_t(name.refused - begin_));
  }

  [[gnu::noinline]] TXmlNode* MakeElement(Word& name) { return CreateElement(name); }

  [[gnu::always_inline]] TXmlNode* CreateElement(Word& name) {
    RefuseBadName(name);
    TXmlNode* element;
    if (open_.empty()) {
      element = doc_.Root();
      doc_.Release(element->name_);
      storing_ = element->children_.empty();  // a second root adds to the first
    } else {
      // The root is the first open element.
      if (open_.size() >= size_t(kMaxXmlDepth)) ThrowInvalidData();
      element = doc_.New<TXmlNode>(&doc_, open_.back().node);
      children_.push_back(element);
      storing_ = true;
    }
    TXmlDocument::Borrow(element->name_, name.start, name.size);
    name = Word();
    open_.push_back({element, children_.size()});
    return element;
  }

  // Ends the innermost element: its children join it in one piece.
  [[gnu::always_inline]] void Close() {
    if (children_.size() != open_.back().firstChild) TakeChildren();
    open_.pop_back();
    storing_ = false;  // the parent has a child now
  }

  [[gnu::noinline]] void TakeChildren() {
    const Frame& f = open_.back();
    TakeInto(f.node, f.node->children_, children_.data() + f.firstChild,
             children_.size() - f.firstChild);
    children_.resize(f.firstChild);
  }

  TXmlDocument& doc_;
  char* const begin_;
  char* const end_;
  std::vector<Frame> open_;                 // the open elements, innermost last
  std::vector<TXmlNode*> children_;         // children of the open elements, not yet theirs
  std::vector<TXmlAttribute*> attributes_;  // attributes of the tag being read, not yet its
  bool storing_ = false;                    // see Storing
  char* text_ = nullptr;                    // the text of the current element so far, in place
  size_t textSize_ = 0;
  // Attribute names of indexed_, the element of the tag being read.
  std::unordered_map<std::string_view, TXmlAttribute*> index_;
  TXmlNode* indexed_ = nullptr;
  uint64_t seen_ = 0;  // see SetAttribute
};

// ---------------------------------------------------------------------------
// TXmlDocument

TXmlDocument::TXmlDocument() : root_(TXmlNode::CreateRoot(this)) {}

// Every node, attribute and text of the tree lives in pool_ or source_,
// which free it all at once; the tree needs no walk.
TXmlDocument::~TXmlDocument() = default;

void TXmlDocument::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead);
  LoadFromStream(stream);
}

void TXmlDocument::LoadFromStream(TStream& stream) {
  const int64_t left = std::max<int64_t>(0, stream.Size() - stream.Position());
  std::string source(size_t(left) + kScanPadding, '\0');
  stream.ReadBuffer(source.data(), left);
  Load(std::move(source), size_t(left));
}

void TXmlDocument::LoadFromString(std::string_view text) {
  // A copy first: the text may belong to this document (a value holding a
  // package), and the old tree goes before the new one is read.
  std::string source;
  source.reserve(text.size() + kScanPadding);
  source.append(text);
  source.append(kScanPadding, '\0');
  Load(std::move(source), text.size());
}

void TXmlDocument::Load(std::string source, size_t length) {
  root_->Clear();
  Release(root_->name_);
  Release(root_->value_);
  // Nothing refers to the text read before any more.
  source_ = std::move(source);

  // The mark is read as four bytes, missing ones counting as zero.
  char head[4] = {0, 0, 0, 0};
  std::string_view(source_.data(), length).copy(head, 4);
  auto starts = [&](std::string_view mark) { return std::string_view(head, 4).starts_with(mark); };
  using namespace std::string_view_literals;
  size_t skip = 0;
  if (starts("\xFF\xFE\x00\x00"sv)) {
    Encoding = "UTF-32", skip = 4;
  } else if (starts("\x00\x00\xFE\xFF"sv)) {
    Encoding = "UTF-32BE", skip = 4;
  } else if (starts("\xEF\xBB\xBF"sv)) {
    Encoding = "UTF-8", skip = 3;
  } else if (starts("\xFF\xFE"sv)) {
    Encoding = "UTF-16", skip = 2;
  } else if (starts("\xFE\xFF"sv)) {
    Encoding = "UTF-16BE", skip = 2;
  } else {
    Encoding = "UTF-8";
  }
  if (Encoding != "UTF-8") throw Exception(Encoding + " encoding not supported");
  skip = std::min(skip, length);
  TXmlParser(*this, source_.data() + skip, source_.data() + length).Run();
}

namespace {

void AppendDeclaration(std::string& out, const TXmlDocument& doc) {
  out += "<?xml";
  if (!doc.Version.empty()) out += " version=\"" + doc.Version + "\"";
  if (!doc.Encoding.empty()) out += " encoding=\"" + doc.Encoding + "\"";
  out += "?>\r\n";
}

// An empty text reads as a root without a name or content. It is written as
// the declaration alone, which reads back the same; "</>" would not.
bool IsEmptyDocument(const TXmlNode* root) {
  return root->Name().empty() && root->AttributeCount() == 0 && root->ChildCount() == 0 &&
         root->Value().empty();
}

// Walks the tree in document order without recursion, calling open(node,
// level) before a node's children and close(node, level) after them; the
// root is at level 0.
template <typename Open, typename Close>
void WalkTree(const TXmlNode* root, Open open, Close close) {
  std::vector<std::pair<const TXmlNode*, size_t>> stack{{root, 0}};
  open(root, 0);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next < node->Children().size()) {
      const TXmlNode* child = node->Children()[next++];
      open(child, stack.size());
      stack.emplace_back(child, 0);
    } else {
      close(node, stack.size() - 1);
      stack.pop_back();
    }
  }
}

// How the two writers escape. The stream form escapes an element's name where
// it opens (not where it closes) and quotes apostrophes everywhere; the
// string form leaves names alone and writes the no-break space by number.
struct TTreeForm {
  NeoIO::TXmlEscape text;
  NeoIO::TXmlEscape attribute;
  bool escapeOpeningName;
};
constexpr TTreeForm kStreamForm{NeoIO::TXmlEscape::Stream, NeoIO::TXmlEscape::Stream, true};
constexpr TTreeForm kStringForm{NeoIO::TXmlEscape::StringText, NeoIO::TXmlEscape::StringAttribute,
                                false};

// The tree writer's output: a buffer of its own, filled through a cursor
// (no growth checks of a string per byte) and handed to spill(data, size)
// whenever a piece would not fit.
template <typename Spill>
class TTreeOut {
 public:
  static constexpr size_t kSize = 64 * 1024;
  // Escaped text goes in pieces of this many bytes at most.
  static constexpr size_t kPiece = kSize / 16;

  explicit TTreeOut(Spill spill)
      : buffer_(new char[kSize]), cur_(buffer_.get()), end_(cur_ + kSize), spill_(spill) {}

  void Put(char c) {
    Room(1);
    *cur_++ = c;
  }
  void Put(std::string_view text) {
    if (size_t(end_ - cur_) < text.size()) [[unlikely]] {
      PutLong(text);
      return;
    }
    bytescan::CopyShort(cur_, text.data(), text.size());
    cur_ += text.size();
  }
  void PutEscaped(std::string_view text, NeoIO::TXmlEscape form) {
    while (text.size() > kPiece) [[unlikely]] {
        // A piece never ends between the two bytes of a no-break space.
        size_t piece = kPiece;
        if (static_cast<unsigned char>(text[piece - 1]) == 0xC2) --piece;
        Room(NeoIO::XmlEscapeRoom(piece));
        cur_ = NeoIO::EscapeXml(cur_, text.substr(0, piece), form);
        text.remove_prefix(piece);
      }
    Room(NeoIO::XmlEscapeRoom(text.size()));
    cur_ = NeoIO::EscapeXml(cur_, text, form);
  }
  void Spaces(size_t count) {
    while (count > 0) {
      const size_t n = std::min(count, kPiece);
      Room(n);
      std::memset(cur_, ' ', n);
      cur_ += n;
      count -= n;
    }
  }
  void Flush() {
    if (cur_ != buffer_.get()) spill_(buffer_.get(), size_t(cur_ - buffer_.get()));
    cur_ = buffer_.get();
  }

 private:
  void Room(size_t n) {
    if (size_t(end_ - cur_) < n) [[unlikely]]
      Flush();
  }
  [[gnu::noinline]] void PutLong(std::string_view text) {
    Flush();
    if (text.size() >= kSize) {
      spill_(text.data(), text.size());
      return;
    }
    std::memcpy(cur_, text.data(), text.size());
    cur_ += text.size();
  }

  std::unique_ptr<char[]> buffer_;
  char* cur_;
  char* const end_;
  Spill spill_;
};

// Writes the tree below the declaration.
template <typename Spill>
void WriteTree(TTreeOut<Spill>& out, const TXmlNode* root, bool formatted, const TTreeForm& form) {
  // Levels below the root, which is the document's.
  auto indent = [&](size_t level) {
    if (formatted) out.Spaces(level * 2);
  };
  auto lineEnd = [&] {
    if (formatted) out.Put("\r\n");
  };
  WalkTree(
      root,
      [&](const TXmlNode* n, size_t level) {
        indent(level);
        out.Put('<');
        if (form.escapeOpeningName)
          out.PutEscaped(n->Name(), form.text);
        else
          out.Put(n->Name());
        for (int a = 0; a < n->AttributeCount(); ++a) {
          const TXmlAttribute* attr = n->GetAttributeAt(a);
          out.Put(' ');
          out.Put(attr->Name());
          out.Put("=\"");
          out.PutEscaped(attr->Value(), form.attribute);
          out.Put('"');
        }
        if (n->ChildCount() > 0) {
          out.Put('>');
        } else if (!n->Value().empty()) {
          out.Put('>');
          out.PutEscaped(n->Value(), form.text);
          out.Put("</");
          out.Put(n->Name());
          out.Put('>');
        } else {
          out.Put("/>");
        }
        lineEnd();
      },
      [&](const TXmlNode* n, size_t level) {
        if (n->ChildCount() == 0) return;
        indent(level);
        out.Put("</");
        out.Put(n->Name());
        out.Put('>');
        lineEnd();
      });
}

}  // namespace

// A read document is written back at about the size it was read with:
// buffers start there rather than doubling up to it.
size_t TXmlDocument::OutputSizeGuess() const {
  return std::max<size_t>(512, source_.size() + source_.size() / 8);
}

void TXmlDocument::SaveToStream(TStream& stream, bool formatted) const {
  // Written in pieces that stay in the cache rather than as one copy of the
  // whole text; a memory stream written at its end gets its room at once.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream);
      memory != nullptr && memory->Position() == memory->Size())
    memory->Reserve(size_t(memory->Size()) + OutputSizeGuess());
  TTreeOut out([&](const char* data, size_t size) { stream.WriteBuffer(data, int64_t(size)); });
  std::string declaration;
  AppendDeclaration(declaration, *this);
  out.Put(declaration);
  if (!IsEmptyDocument(root_)) WriteTree(out, root_, formatted, kStreamForm);
  out.Flush();
}

void TXmlDocument::SaveToFile(const std::string& fileName, bool formatted) const {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream, formatted);
}

std::string TXmlDocument::SaveToString(bool formatted) const {
  std::string text;
  AppendDeclaration(text, *this);
  if (IsEmptyDocument(root_)) return text;
  text.reserve(OutputSizeGuess());
  TTreeOut out([&](const char* data, size_t size) { text.append(data, size); });
  WriteTree(out, root_, formatted, kStringForm);
  out.Flush();
  // A guess far above the result would be kept by the caller for nothing.
  if (text.size() < text.capacity() / 2) text.shrink_to_fit();
  return text;
}

}  // namespace morvanta
