#include "foundation/NeoXml.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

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

// The text ends inside an element or a CDATA section; the position (from 1)
// is just past the last byte.
[[noreturn]] void ThrowCutShort(size_t length) {
  throw EXmlException("Invalid XML data at " + std::to_string(length + 1));
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

// Whole-name comparison without regard to case, Cyrillic and the rest of
// Unicode included (simple case folding).
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    size_t i = 0;
    while (i < a.size() && AsciiLower(a[i]) == AsciiLower(b[i]) &&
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

void CheckName(std::string_view name, const char* error) {
  if (name.empty() || name.find(' ') != std::string::npos) throw EXmlException(error);
}

// Decodes one reference starting at text[i] == '&'. Appends the result and
// returns the length consumed, or 0 when it is not a reference we decode.
size_t DecodeReference(std::string_view text, size_t i, std::string& out) {
  std::string_view rest = text.substr(i + 1);
  struct Named {
    std::string_view name;
    const char* value;
  };
  static const Named kNamed[] = {{"amp;", "&"},   {"lt;", "<"},   {"gt;", ">"},
                                 {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  for (const Named& n : kNamed) {
    if (rest.starts_with(n.name)) {
      out += n.value;
      return 1 + n.name.size();
    }
  }
  if (!rest.starts_with('#')) return 0;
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
  AppendUtf8(out, cp);
  return 1 + j + 1;
}

// Appends text with its references decoded, in one left-to-right pass.
void AppendDecoded(std::string& out, std::string_view text) {
  size_t pos = 0;
  for (;;) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.data() + pos, text.size() - pos);
      return;
    }
    out.append(text.data() + pos, amp - pos);
    size_t used = DecodeReference(text, amp, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    pos = amp + used;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Pool allocation

template <typename T, typename... Args>
T* TXmlDocument::New(Args&&... args) {
  void* memory = pool_.allocate(sizeof(T), alignof(T));
  return new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void TXmlDocument::Delete(T* object) {
  object->~T();
  pool_.deallocate(object, sizeof(T), alignof(T));
}

// ---------------------------------------------------------------------------
// TXmlAttribute

TXmlAttribute* TXmlAttribute::Create(TXmlNode* node, std::string_view name) {
  if (!node) throw Exception("Parent node is required");
  if (node->IndexOfAttribute(name) >= 0) throw EXmlException("Duplicate attribute name");
  TXmlDocument* doc = node->document_;
  auto* a = doc->New<TXmlAttribute>(node, name, std::string_view(), &doc->pool_);
  node->attributes_.push_back(a);
  return a;
}

void TXmlAttribute::SetName(std::string_view name) {
  CheckName(name, "Invalid XML attribute name");
  if (name != name_ && node_->IndexOfAttribute(name) >= 0) {
    throw EXmlException("Duplicate attribute name");
  }
  name_.assign(name);
}

// ---------------------------------------------------------------------------
// TXmlNode

TXmlNode::TXmlNode(TXmlDocument* document, TXmlNode* parent, int level, std::string_view name)
    : document_(document),
      parent_(parent),
      level_(level),
      name_(name, &document->pool_),
      value_(&document->pool_),
      attributes_(&document->pool_),
      children_(&document->pool_) {}

TXmlNode* TXmlNode::CreateRoot(TXmlDocument* document) {
  if (!document) throw Exception("Parent node is required");
  return document->New<TXmlNode>(document, nullptr, 0, std::string_view());
}

TXmlNode* TXmlNode::Create(TXmlNode* parent) {
  if (!parent) throw Exception("Parent node is required");
  return parent->document_->New<TXmlNode>(parent->document_, parent, parent->level_ + 1,
                                          std::string_view());
}

TXmlNode::~TXmlNode() {
  Clear();
}

void TXmlNode::Free() {
  if (this == document_->root_) return;
  if (parent_) {
    auto& siblings = parent_->children_;
    auto it = std::find(siblings.begin(), siblings.end(), this);
    if (it != siblings.end()) siblings.erase(it);
  }
  document_->Delete(this);
}

void TXmlNode::SetName(std::string_view name) {
  CheckName(name, "Invalid XML node name");
  name_.assign(name);
}

void TXmlNode::SetValue(std::string_view value) {
  if (!children_.empty() && !value.empty()) {
    throw EXmlException("Node value cannot be set when any children present");
  }
  value_.assign(value);
}

TXmlAttribute* TXmlNode::FindAttribute(std::string_view name) const {
  int i = IndexOfAttribute(name);
  return i < 0 ? nullptr : attributes_[size_t(i)];
}

int TXmlNode::IndexOfAttribute(std::string_view name) const {
  for (size_t i = 0; i < attributes_.size(); ++i) {
    if (attributes_[i]->name_ == name) return int(i);
  }
  return -1;
}

std::string_view TXmlNode::GetAttribute(std::string_view name) const {
  TXmlAttribute* a = FindAttribute(name);
  return a ? std::string_view(a->value_) : std::string_view();
}

void TXmlNode::SetAttribute(std::string_view name, std::string_view value) {
  AddAttribute(name, value);
}

TXmlAttribute* TXmlNode::AddAttribute(std::string_view name, std::string_view value) {
  if (TXmlAttribute* a = FindAttribute(name)) {
    a->value_.assign(value);
    return a;
  }
  return AppendAttribute(name, value);
}

TXmlAttribute* TXmlNode::AppendAttribute(std::string_view name, std::string_view value) {
  auto* a = document_->New<TXmlAttribute>(this, name, value, &document_->pool_);
  if (attributes_.empty()) attributes_.reserve(4);
  attributes_.push_back(a);
  return a;
}

TXmlAttribute* TXmlNode::GetAttributeAt(int index) const {
  if (index < 0 || size_t(index) >= attributes_.size()) ThrowIndex();
  return attributes_[size_t(index)];
}

void TXmlNode::DeleteAttribute(int index) {
  TXmlAttribute* a = GetAttributeAt(index);
  attributes_.erase(attributes_.begin() + index);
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
    if (SameName(c->name_, name)) return c;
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

TXmlNode* TXmlNode::NewChild(std::string_view name) {
  TXmlNode* child = document_->New<TXmlNode>(document_, this, level_ + 1, name);
  // Parents rarely have a single child; skip the smallest regrowth steps.
  if (children_.empty()) children_.reserve(4);
  children_.push_back(child);
  return child;
}

TXmlNode* TXmlNode::InsertChild(int index, std::string_view name) {
  if (index < 0 || size_t(index) > children_.size()) ThrowIndex();
  CheckName(name, "Invalid XML node name");
  TXmlNode* child = document_->New<TXmlNode>(document_, this, level_ + 1, name);
  children_.insert(children_.begin() + index, child);
  return child;
}

void TXmlNode::Clear() {
  for (TXmlAttribute* a : attributes_) document_->Delete(a);
  attributes_.clear();
  FreeChildren();
}

void TXmlNode::FreeChildren() {
  // An explicit stack: trees read from outside may be deeper than any
  // thread's stack would allow for recursion.
  std::vector<TXmlNode*> stack(children_.begin(), children_.end());
  children_.clear();
  while (!stack.empty()) {
    TXmlNode* n = stack.back();
    stack.pop_back();
    stack.insert(stack.end(), n->children_.begin(), n->children_.end());
    n->children_.clear();
    document_->Delete(n);
  }
}

void TXmlNode::Assign(const TXmlNode& source) {
  // Iterative copy: pairs of (target, source) still to be filled.
  std::vector<std::pair<TXmlNode*, const TXmlNode*>> work{{this, &source}};
  while (!work.empty()) {
    auto [target, from] = work.back();
    work.pop_back();
    target->SetName(from->name_);
    target->SetValue(from->value_);
    for (const TXmlAttribute* a : from->attributes_) target->SetAttribute(a->name_, a->value_);
    size_t first = work.size();
    for (const TXmlNode* c : from->children_) work.emplace_back(target->AddChild(c->name_), c);
    // Children are created in order; filling them in any order gives the same tree.
    std::reverse(work.begin() + std::ptrdiff_t(first), work.end());
  }
}

// ---------------------------------------------------------------------------
// Parsing

class TXmlParser {
  // A word of a tag: a view of the input, copied only when a dropped line
  // break splits it.
  struct Word {
    std::string_view view;
    std::string own;
    bool owned = false;

    bool empty() const { return view.empty(); }
    void Append(std::string_view run) {
      if (!owned && (view.empty() || view.data() + view.size() == run.data())) {
        view = view.empty() ? run : std::string_view(view.data(), view.size() + run.size());
        return;
      }
      if (!owned) {
        own.assign(view);
        owned = true;
      }
      own.append(run);
      view = own;
    }
    void Clear() {
      view = {};
      own.clear();
      owned = false;
    }
    void TakeFrom(Word& other) {
      own.swap(other.own);
      owned = other.owned;
      view = owned ? std::string_view(own) : other.view;
      other.Clear();
    }
  };

 public:
  TXmlParser(TXmlDocument& doc, std::string_view text) : doc_(doc), text_(text) {}

  void Run() {
    const size_t len = text_.size();
    size_t i = 0;
    while (i < len) {
      if (cdata_) {
        size_t end = text_.find("]]>", i);
        if (end == std::string_view::npos || end + 2 >= len - 1) ThrowCutShort(len);
        AppendRaw(text_.substr(i, end - i));
        cdata_ = false;
        i = end + 3;
        continue;
      }
      if (text_[i] != '<') {
        const void* lt = std::memchr(text_.data() + i, '<', len - i);
        size_t next = lt ? size_t(static_cast<const char*>(lt) - text_.data()) : len;
        if (current_ && current_->children_.empty()) {
          std::string_view run = text_.substr(i, next - i);
          if (run.find('&') == std::string_view::npos) {
            AppendRaw(run);
          } else {
            Materialise();
            AppendDecoded(buffer_, run);
          }
        }
        i = next;
        continue;
      }
      if (i + 2 >= len) ThrowInvalidData();
      char c = text_[i + 1];
      if (c == '?') {
        size_t gt = text_.find('>', i + 2);
        if (gt == std::string_view::npos || len - gt - 1 < 2) ThrowInvalidData();
        i = gt + 1;
        continue;
      }
      if (c == '!') {
        // Comments and CDATA sections do not end the element's text: what
        // stands around them is one value.
        i = Declaration(i + 2);
        continue;
      }
      FlushText();
      i = c == '/' ? EndTag(i + 2) : StartTag(i + 1);
    }
    // A document cut short must not pass for a whole one.
    if (current_) ThrowCutShort(len);
  }

 private:
  void FlushText() {
    if (current_ && current_->children_.empty()) {
      std::pmr::string& value = current_->value_;
      std::string_view text = !pending_.empty() ? pending_ : std::string_view(buffer_);
      if (!text.empty()) {
        value.clear();
        value.append(text);
      }
    }
    pending_ = {};
    buffer_.clear();
  }

  // Text that needs no decoding is kept as a view of the input until it is
  // stored, so the usual single run is copied once.
  void AppendRaw(std::string_view run) {
    if (run.empty()) return;
    if (pending_.empty() && buffer_.empty()) {
      pending_ = run;
    } else {
      Materialise();
      buffer_.append(run);
    }
  }

  void Materialise() {
    if (pending_.empty()) return;
    buffer_.append(pending_);
    pending_ = {};
  }

  size_t EndTag(size_t nameStart) {
    if (!current_) ThrowInvalidData();
    const size_t n = current_->name_.size();
    if (nameStart + n < text_.size() && text_[nameStart + n] == '>' &&
        text_.compare(nameStart, n, current_->name_) == 0) {
      current_ = current_->parent_;
      return nameStart + n + 1;
    }
    size_t gt = text_.find('>', nameStart);
    if (gt == std::string_view::npos) ThrowInvalidData();
    std::string_view name = text_.substr(nameStart, gt - nameStart);
    if (name != current_->name_) {
      throw EXmlException("Closing tag name does not match opening tag (" + std::string(name) +
                          " vs " + std::string(current_->name_) + ") at " +
                          std::to_string(nameStart + 1));
    }
    current_ = current_->parent_;
    return gt + 1;
  }

  size_t Declaration(size_t at) {
    const size_t len = text_.size();
    if (len - at <= 2) ThrowInvalidData();
    if (text_[at] == '-') {
      size_t end = text_.find("-->", at + 1);
      if (end == std::string_view::npos) ThrowInvalidData();
      return end + 3;
    }
    if (text_.substr(at).starts_with("[CDATA[") && len - (at + 7) >= 2) {
      cdata_ = true;
      return at + 7;
    }
    ThrowInvalidData();
  }

  // Scans a start tag from the character after "<"; returns the position after it.
  size_t StartTag(size_t i) {
    const size_t len = text_.size();
    TXmlNode* tagElement = nullptr;
    indexed_ = nullptr;
    Word name;
    Word pending;
    char quote = 0;
    for (;; ++i) {
      if (i >= len) ThrowInvalidData();
      char c = text_[i];
      if (quote) {
        // The whole value up to its closing quote; line breaks in it are dropped.
        const void* end = std::memchr(text_.data() + i, quote, len - i);
        if (!end) ThrowInvalidData();
        size_t close = size_t(static_cast<const char*>(end) - text_.data());
        std::string_view raw = text_.substr(i, close - i);
        bool lineBreak = raw.find('\n') != raw.npos || raw.find('\r') != raw.npos;
        bool reference = raw.find('&') != raw.npos;
        if (lineBreak) {
          scratch_.clear();
          for (char v : raw) {
            if (v != '\r' && v != '\n') scratch_ += v;
          }
          raw = scratch_;
        }
        if (!reference) {
          SetAttribute(tagElement, pending.view, raw);
        } else {
          decoded_.clear();
          AppendDecoded(decoded_, raw);
          SetAttribute(tagElement, pending.view, decoded_);
        }
        quote = 0;
        i = close;
        continue;
      }
      switch (c) {
        case ' ':
          if (!tagElement) {
            if (name.empty()) ThrowInvalidData();
            tagElement = CreateElement(name);
          } else if (!name.empty()) {
            ThrowInvalidData();
          }
          break;
        case '\r':
        case '\n':
          if (!tagElement && !name.empty()) tagElement = CreateElement(name);
          break;
        case '>':
          if (!tagElement) {
            if (name.empty()) ThrowInvalidData();
            CreateElement(name);
          }
          return i + 1;
        case '/':
          if (i + 1 >= len || text_[i + 1] != '>') ThrowInvalidData();
          if (!tagElement) {
            if (name.empty()) ThrowInvalidData();
            tagElement = CreateElement(name);
          } else if (!name.empty()) {
            throw EXmlException("Floating attribute with no value");
          }
          current_ = tagElement->parent_;
          return i + 2;
        case '=':
          if (!tagElement) ThrowInvalidData();
          if (name.empty()) throw EXmlException("Empty tag or attribute name");
          if (i + 1 >= len || (text_[i + 1] != '"' && text_[i + 1] != '\'')) ThrowInvalidData();
          quote = text_[++i];
          pending.TakeFrom(name);
          break;
        case '"':
        case '\'':
          ThrowInvalidData();
        default: {
          // Plain name characters are taken a run at a time.
          size_t j = i + 1;
          while (j < len && !IsTagStop(text_[j])) ++j;
          name.Append(text_.substr(i, j - i));
          i = j - 1;
        }
      }
    }
  }

  // A repeated name keeps the last value. Elements with many attributes get
  // an index of their names, so that each search is not a walk over all the
  // ones before it.
  void SetAttribute(TXmlNode* element, std::string_view name, std::string_view value) {
    constexpr size_t kIndexFrom = 16;
    auto& attributes = element->attributes_;
    if (attributes.size() < kIndexFrom) {
      element->AddAttribute(name, value);
      return;
    }
    if (indexed_ != element) {
      index_.clear();
      for (TXmlAttribute* a : attributes) index_.emplace(a->name_, a);
      indexed_ = element;
    }
    if (auto it = index_.find(name); it != index_.end()) {
      it->second->value_.assign(value);
      return;
    }
    TXmlAttribute* a = element->AppendAttribute(name, value);
    index_.emplace(a->name_, a);
  }

  TXmlNode* CreateElement(Word& name) {
    TXmlNode* element;
    if (!current_) {
      element = doc_.Root();
      element->SetName(name.view);
    } else {
      if (current_->level_ + 1 >= kMaxXmlDepth) ThrowInvalidData();
      element = current_->NewChild(name.view);
    }
    name.Clear();
    current_ = element;
    return element;
  }

  TXmlDocument& doc_;
  std::string_view text_;
  TXmlNode* current_ = nullptr;
  std::string buffer_;
  std::string_view pending_;  // text not yet copied into buffer_, before it
  std::string decoded_;       // attribute values with references, decoded
  std::string scratch_;       // attribute values with line breaks, without them
  bool cdata_ = false;
  // Attribute names of indexed_, the element of the tag being read.
  std::unordered_map<std::string_view, TXmlAttribute*> index_;
  TXmlNode* indexed_ = nullptr;
};

// ---------------------------------------------------------------------------
// TXmlDocument

TXmlDocument::TXmlDocument() : root_(TXmlNode::CreateRoot(this)) {}

// Every node, attribute and text of the tree lives in pool_, which frees it
// all at once; the tree needs no walk.
TXmlDocument::~TXmlDocument() = default;

void TXmlDocument::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead);
  LoadFromStream(stream);
}

void TXmlDocument::LoadFromStream(TStream& stream) {
  std::string text = stream.ReadRest();
  LoadFromString(text);
}

void TXmlDocument::LoadFromString(std::string_view text) {
  // The text may belong to this document (a value holding a package): the
  // old tree is set aside, and freed only after the parse.
  auto overlaps = [&](const std::string& s) {
    return text.data() < s.data() + s.size() && s.data() < text.data() + text.size();
  };
  std::string copy;
  if (overlaps(Version) || overlaps(Encoding)) {
    copy.assign(text);
    text = copy;
  }
  TXmlNode* old = New<TXmlNode>(this, nullptr, 0, std::string_view());
  struct FreeLater {
    TXmlDocument* doc;
    TXmlNode* node;
    ~FreeLater() { doc->Delete(node); }
  } freeLater{this, old};
  old->name_.swap(root_->name_);
  old->value_.swap(root_->value_);
  old->attributes_.swap(root_->attributes_);
  old->children_.swap(root_->children_);

  // The mark is read as four bytes, missing ones counting as zero.
  char head[4] = {0, 0, 0, 0};
  text.copy(head, 4);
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
  TXmlParser(*this, text.substr(skip)).Run();
}

namespace {

void AppendDeclaration(std::string& out, const TXmlDocument& doc) {
  out += "<?xml";
  if (!doc.Version.empty()) out += " version=\"" + doc.Version + "\"";
  if (!doc.Encoding.empty()) out += " encoding=\"" + doc.Encoding + "\"";
  out += "?>\r\n";
}

// Walks the tree in document order without recursion, calling open(node)
// before a node's children and close(node) after them.
template <typename Open, typename Close>
void WalkTree(const TXmlNode* root, Open open, Close close) {
  std::vector<std::pair<const TXmlNode*, size_t>> stack{{root, 0}};
  open(root);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    if (next < node->Children().size()) {
      const TXmlNode* child = node->Children()[next++];
      open(child);
      stack.emplace_back(child, 0);
    } else {
      close(node);
      stack.pop_back();
    }
  }
}

}  // namespace

void TXmlDocument::SaveToStream(TStream& stream, bool formatted) const {
  NeoIO::TXmlWriter w(formatted ? NeoIO::xwoLineBreak : 0);
  std::string declaration;
  AppendDeclaration(declaration, *this);
  w.WriteString(declaration);
  auto lineEnd = [&] {
    if (formatted) w.WriteString("\r\n");
  };
  WalkTree(
      root_,
      [&](const TXmlNode* n) {
        w.WriteIndent(n->Level());
        w.WriteChar('<');
        w.WriteEncoded(n->Name(), false);
        for (int a = 0; a < n->AttributeCount(); ++a) {
          const TXmlAttribute* attr = n->GetAttributeAt(a);
          w.WriteChar(' ');
          w.WriteString(attr->Name());
          w.WriteString("=\"");
          w.WriteEncoded(attr->Value(), false);
          w.WriteChar('"');
        }
        if (n->ChildCount() > 0) {
          w.WriteChar('>');
          lineEnd();
        } else if (!n->Value().empty()) {
          w.WriteChar('>');
          w.WriteEncoded(n->Value(), false);
          w.WriteString("</");
          w.WriteString(n->Name());
          w.WriteChar('>');
          lineEnd();
        } else {
          w.WriteString("/>");
          lineEnd();
        }
      },
      [&](const TXmlNode* n) {
        if (n->ChildCount() == 0) return;
        w.WriteIndent(n->Level());
        w.WriteString("</");
        w.WriteString(n->Name());
        w.WriteChar('>');
        lineEnd();
      });
  stream.WriteBuffer(w.AsBytes().data(), w.Length());
}

void TXmlDocument::SaveToFile(const std::string& fileName, bool formatted) const {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream, formatted);
}

std::string TXmlDocument::SaveToString(bool formatted) const {
  std::string out;
  out.reserve(512);
  AppendDeclaration(out, *this);
  auto indent = [&](const TXmlNode* n) {
    if (formatted) out.append(size_t(n->Level()) * 2, ' ');
  };
  auto lineEnd = [&] {
    if (formatted) out += "\r\n";
  };
  WalkTree(
      root_,
      [&](const TXmlNode* n) {
        indent(n);
        out += '<';
        out += n->Name();
        for (int a = 0; a < n->AttributeCount(); ++a) {
          const TXmlAttribute* attr = n->GetAttributeAt(a);
          out += ' ';
          out += attr->Name();
          out += "=\"";
          NeoIO::AppendXmlEscaped(out, attr->Value(), NeoIO::TXmlEscape::StringAttribute);
          out += '"';
        }
        if (n->ChildCount() > 0) {
          out += '>';
        } else if (!n->Value().empty()) {
          out += '>';
          NeoIO::AppendXmlEscaped(out, n->Value(), NeoIO::TXmlEscape::StringText);
          out += "</";
          out += n->Name();
          out += '>';
        } else {
          out += "/>";
        }
        lineEnd();
      },
      [&](const TXmlNode* n) {
        if (n->ChildCount() == 0) return;
        indent(n);
        out += "</";
        out += n->Name();
        out += '>';
        lineEnd();
      });
  return out;
}

}  // namespace morvanta
