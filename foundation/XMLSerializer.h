// Writing a document as a stream of events (open an element, attributes, a
// value, close it) without caring where it goes: XML text into a stream,
// elements of a TXmlDocument, or JSON text (TJSONWriter).
//
// A writer is used by one thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ByteScan.h"

namespace morvanta {

class TStream;
class TXmlDocument;
class TXmlNode;

// XML text escape: & < > " as entities, TAB/LF/CR as "&#9;"/"&#10;"/"&#13;",
// other bytes below 0x20 dropped; the apostrophe and bytes from 0x80 kept.
std::string EscapeStr(std::string_view text);

// Fixed notation with exactly `decimals` (0..18) decimals and "." as
// separator, at most `precision` (1..18) significant digits (later digits
// are zeros); "null" for NaN and infinities.
std::string FixedFloatText(double value, int precision, int decimals);

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view s);

// Output collected in memory and handed to the stream in large writes. The
// cursor is a pointer, so that a write is one load and one store of it.
class TWriteBuffer {
 public:
  static constexpr size_t kCapacity = 16 * 1024;
  TWriteBuffer() : data_(new char[kCapacity]), end_(data_.get()), limit_(end_ + kCapacity) {}
  bool Fits(size_t n) const { return n <= static_cast<size_t>(limit_ - end_); }
  // Makes room for n more bytes: output without a stream to go to waits here.
  void Grow(size_t n);
  // Requires: Fits(n).
  void Append(const char* p, size_t n) {
    std::memcpy(end_, p, n);
    end_ += n;
  }
  void Push(char c) { *end_++ = c; }
  char* End() { return end_; }
  // The end after bytes written from End() on (within what Fits allowed).
  void SetEnd(char* end) { end_ = end; }
  std::string_view View() const { return {data_.get(), static_cast<size_t>(end_ - data_.get())}; }
  bool empty() const { return end_ == data_.get(); }
  void clear() { end_ = data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  char* end_;
  char* limit_;
};

class TXmlCustomWriter {
 public:
  TXmlCustomWriter() = default;
  // Derived writers call Finish in their destructors, so that freeing a
  // writer closes every element still open.
  virtual ~TXmlCustomWriter() = default;
  TXmlCustomWriter(const TXmlCustomWriter&) = delete;
  TXmlCustomWriter& operator=(const TXmlCustomWriter&) = delete;
  virtual const char* ClassName() const { return "TXmlCustomWriter"; }

  // Writes text at an indentation level (-1: none).
  virtual void WriteRaw(std::string_view text, int level) = 0;
  virtual void OpenTag(std::string_view name) = 0;
  virtual void CloseTag(std::string_view name) = 0;
  virtual void WriteAttribute(std::string_view name, std::string_view value) = 0;
  // raw: the value is already escaped and is written unchanged.
  virtual void WriteValue(std::string_view value, bool raw = false) = 0;
  // Writes the XML declaration once (until DeclarationWritten is cleared).
  virtual void StartXml();
  // Closes what is open (the base class does nothing).
  virtual void Finish() {}

  int Depth() const { return depth_; }
  void SetDepth(int depth) { depth_ = depth; }
  bool DeclarationWritten() const { return declarationWritten_; }
  // A caller that swaps the output between packages clears the flag and the
  // depth so that the next package gets its own declaration.
  void SetDeclarationWritten(bool written) { declarationWritten_ = written; }
  bool Formatted() const { return formatted_; }
  void SetFormatted(bool formatted) { formatted_ = formatted; }
  // Open element names, innermost last.
  virtual const std::vector<std::string>& OpenTags() const { return openTags_; }

 protected:
  // Finish for destructors: nothing may escape them.
  void FinishQuietly() noexcept;

  int depth_ = 0;
  bool declarationWritten_ = false;
  bool formatted_ = true;
  std::vector<std::string> openTags_;
};

// The text writers' common part: a stream they do not own and the buffer in
// front of it. Output reaches the stream in large blocks: on Flush, Finish,
// SetStream, before a state error and in the destructor; without a stream it
// stays pending, all of it, until one is set.
class TTextStreamWriter : public TXmlCustomWriter {
 public:
  TStream* Stream() const { return stream_; }
  // Hands the pending output to the old stream first.
  void SetStream(TStream* stream);
  void Flush();
  // Bytes written but not yet handed to the stream.
  size_t Pending() const { return out_.View().size(); }

 protected:
  explicit TTextStreamWriter(TStream* stream) : stream_(stream) {}
  // For destructors: finishes and flushes; nothing escapes.
  void CloseQuietly() noexcept;
  void Put(std::string_view text);
  void PutTabs(int count);
  void NewLine() {
    if (formatted_) Put("\r\n");
  }
  // Flushes what was written so far, then raises EInOutError.
  [[noreturn]] void Fail(const std::string& message);

  TStream* stream_;
  TWriteBuffer out_;
};

enum class TXmlWriteStage { wstDocument, wstTagName, wstAttribute, wstValue, wstTagClosed };

// XML text into a stream it does not own. Creating it writes the declaration.
class TXmlWriter : public TTextStreamWriter {
 public:
  explicit TXmlWriter(TStream* stream);
  ~TXmlWriter() override;
  const char* ClassName() const override { return "TXmlWriter"; }

  void WriteRaw(std::string_view text, int level) override;
  void OpenTag(std::string_view name) override;
  void CloseTag(std::string_view name) override;
  void WriteAttribute(std::string_view name, std::string_view value) override;
  void WriteValue(std::string_view value, bool raw = false) override;
  void Finish() override;

  TXmlWriteStage Stage() const { return stage_; }

 private:
  TXmlWriteStage stage_ = TXmlWriteStage::wstDocument;
};

// Builds the events as elements of a document it does not own, under a
// start node (or naming the root when there is none).
class TXmlMemoryWriter2 : public TXmlCustomWriter {
 public:
  TXmlMemoryWriter2(TXmlDocument* document, TXmlNode* startNode = nullptr);
  ~TXmlMemoryWriter2() override;
  const char* ClassName() const override { return "TXmlMemoryWriter2"; }

  void WriteRaw(std::string_view, int) override {}
  void OpenTag(std::string_view name) override;
  void CloseTag(std::string_view name) override;
  void WriteAttribute(std::string_view name, std::string_view value) override;
  void WriteValue(std::string_view value, bool raw = false) override;

  TXmlDocument* Document() const { return document_; }
  TXmlNode* CurrentNode() const { return currentNode_; }

 private:
  TXmlDocument* document_;
  TXmlNode* currentNode_;
};

enum class TJSONWriteStage {
  jwstDocument,
  jwstWaitTagName,
  jwstAfterTagName,
  jwstArray,
  jwstArrayNext,
  jwstValue,
  jwstTagClosed
};

// The same events as JSON text into a stream it does not own: elements are
// keys, elements with children objects, the attribute "json:array" makes an
// array, a name suffix "+number"/"+boolean" types the value ("+number" with
// a value that is not a JSON number still writes it, as a string).
class TJSONWriter final : public TTextStreamWriter {
  enum class TValueType : uint8_t { kString, kNumber, kBoolean };

 public:
  TJSONWriter(TStream* stream, bool transliterate = false);
  ~TJSONWriter() override;
  const char* ClassName() const override { return "TJSONWriter"; }

  // The events of plain members of an object are written inline; the rest
  // (and every error) goes through the full state machine.
  void WriteRaw(std::string_view text, int level) override;
  [[gnu::always_inline]] void OpenTag(std::string_view name) override {
    if (!OpenFast(name)) OpenTagSlow(name);
  }
  [[gnu::always_inline]] void CloseTag(std::string_view name) override {
    if (!CloseFast()) CloseTagSlow(name);
  }
  void WriteAttribute(std::string_view name, std::string_view value) override;
  [[gnu::always_inline]] void WriteValue(std::string_view value, bool raw = false) override {
    if (!ValueFast(value)) WriteValueSlow(value, raw);
  }
  void Finish() override;
  // The levels as names with "{}" (an object) or "[]" (an array) appended;
  // the outermost entry is the bare marker of the document's own bracket.
  const std::vector<std::string>& OpenTags() const override;

  // OpenTag, WriteValue and CloseTag of one element in one call: the same
  // output, state and errors, without the level in between.
  [[gnu::always_inline]] void WriteElement(std::string_view name, std::string_view value) {
    if (!ElementFast(name, value)) WriteElementSlow(name, value);
  }
  // An element name prepared once for the many WriteElement calls of a name
  // that repeats row after row: its key as written and the type of its
  // values. Views name, which must outlive it.
  class TName {
   public:
    explicit TName(std::string_view name);
    std::string_view Text() const { return name_; }

   private:
    friend class TJSONWriter;
    std::string_view name_;
    char key_[16] = {};    // "\"key\":" and padding
    uint8_t keySize_ = 0;  // 0: the full path writes the key
    TValueType type_ = TValueType::kString;
  };
  [[gnu::always_inline]] void OpenTag(const TName& name) {
    if (!OpenFast(name)) OpenTagSlow(name.name_);
  }
  [[gnu::always_inline]] void WriteElement(const TName& name, std::string_view value) {
    if (!ElementFast(name, value)) WriteElementSlow(name.name_, value);
  }

  // CloseTag and OpenTag of the innermost element's own name: its next
  // sibling, the same output, state and errors as the two events.
  [[gnu::always_inline]] void ReopenElement(const TName& name) {
    if (!ReopenFast(name)) ReopenElementSlow(name);
  }

  // Unquoted values, under the same stage rules as WriteValue.
  void WriteRawValue(std::string_view text);
  void WriteBooleanValue(bool value);
  void WriteIntegerValue(int64_t value);
  // Fixed notation with exactly `decimals` decimals (clamped to 0..18), "."
  // as separator, at most 18 significant digits (later digits are zeros);
  // NaN and infinities, which JSON cannot hold, as null.
  void WriteFloatValue(double value, int decimals);
  void WriteNullValue();

  // (After Finish, SetStream starts a new top-level object.)
  TJSONWriteStage Stage() const { return stage_; }
  bool Transliterate() const { return transliterate_; }

 private:
  // One open level. The name is kept for the OpenTags view only; the marks
  // say what the level was opened as, so that no name can pass for a mark.
  struct TLevel {
    uint32_t nameStart;  // in names_
    uint32_t nameSize;
    bool object;
    bool array;
    TValueType type;  // from the name's "+" suffix
  };

  static TValueType SplitName(std::string_view name, std::string_view& key);

  // The inline paths: true when they wrote the event, false (having changed
  // nothing) when the full path must.
  bool OpenFast(std::string_view name);
  bool OpenFast(const TName& name);
  // The stages OpenFast writes in (all but the document's start and after a value).
  bool OpenStage() const;
  // The stages ElementFast writes a member in, unformatted and untransliterated.
  bool MemberStage() const;
  // A level opened: putKey(p) writes at most keyRoom bytes of key and returns the end.
  template <class PutKey>
  bool PutOpen(std::string_view name, TValueType type, size_t keyRoom, PutKey&& putKey);
  bool CloseFast();
  bool ReopenFast(const TName& name);
  bool ValueFast(std::string_view value);
  bool ElementFast(std::string_view name, std::string_view value);
  bool ElementFast(const TName& name, std::string_view value);
  // A member with its value; putKey(p) writes at most keyRoom bytes of key
  // and returns the end.
  template <class PutKey>
  bool PutMember(TValueType type, size_t keyRoom, PutKey&& putKey, std::string_view value);
  void OpenTagSlow(std::string_view name);
  void CloseTagSlow(std::string_view name);
  void WriteValueSlow(std::string_view value, bool raw);
  void WriteElementSlow(std::string_view name, std::string_view value);
  [[gnu::cold]] void ReopenElementSlow(const TName& name);
  // A name of at most 16 bytes with nothing to escape: the size of its key
  // and its type, as SplitName gives them. False for other names.
  static bool ScanShortName(std::string_view name, size_t& keySize, TValueType& type);
  // The value as written for a type: quoted or not, "null" for what the
  // type cannot hold.
  static std::string_view TypedValue(TValueType type, std::string_view value, bool& quoted);
  // The common JSON numbers, told without the full check: up to 8 bytes of
  // digits with at most one inner point, or 9 to 16 digits, without a
  // leading zero (but "0" and "0.x"). False says nothing.
  [[gnu::always_inline]] static bool ShortNumber(std::string_view value) {
    using namespace bytescan;
    const char* s = value.data();
    const size_t n = value.size();
    if (n - 1 >= 16) return false;
    if (n > 8) {
      return s[0] != '0' && AllDigits(Load<uint64_t>(s)) && AllDigits(Load<uint64_t>(s + n - 8));
    }
    // The bytes in one word, the rest of it '0'.
    uint64_t w = LoadUpTo8(s, n);
    if (n < 8) w |= Repeated<uint64_t>('0') & (~uint64_t(0) << (8 * n));
    size_t point = 0;
    if (const uint64_t m = ZeroBytes(w ^ Repeated<uint64_t>('.'))) {
      point = FirstMarked(m);
      if (point == 0 || point + 1 >= n) return false;
      w += uint64_t('0' - '.') << (8 * point);
    }
    return AllDigits(w) && (s[0] != '0' || n == 1 || point == 1);
  }
  // The text as a JSON string (at most QuotedSize bytes); short plain text
  // inline, the rest through PutQuotedText.
  static char* PutString(char* p, std::string_view text);
  static char* PutQuotedText(char* p, std::string_view text);
  // A value as TypedValue gave it: quoted or as it is.
  static char* PutValueText(char* p, std::string_view text, bool quoted);
  static constexpr size_t QuotedSizeOf(size_t size) { return size * 6 + 2; }
  // After an element: the stage its parent is in.
  void AfterElement() {
    if (depth_ == 0 || levels_.empty()) {
      stage_ = TJSONWriteStage::jwstDocument;
    } else {
      stage_ =
          levels_.back().array ? TJSONWriteStage::jwstArrayNext : TJSONWriteStage::jwstTagClosed;
    }
  }
  void OpenName(std::string_view name);
  void OpenTransliterated(std::string_view name);
  [[noreturn]] void NothingToClose(std::string_view name);
  void PushLevel(std::string_view name, bool object, bool array, TValueType type);
  void PopLevel();
  // The OpenTags entry of a level.
  std::string LevelText(size_t index) const;
  // Writes `need` bytes at most through write(char*) -> end, straight into
  // the buffer when they fit.
  template <class Write>
  void Emit(size_t need, Write&& write);
  template <class Write>
  void EmitAside(size_t need, Write&& write);
  void GrowNames(size_t need);
  // Puts what the stage asks before a value and moves to the next stage;
  // typed values in arrays are not indented.
  void PutValue(std::string_view text, bool quoted, bool indentInArray);
  size_t TabsAt(int level) const { return formatted_ && level > 1 ? size_t(level - 1) : 0; }
  size_t NewLineSize() const { return formatted_ ? 2 : 0; }

  TJSONWriteStage stage_ = TJSONWriteStage::jwstDocument;
  bool transliterate_;
  // The open levels: a vector whose every call inlines (the writer's
  // events depend on it), growing out of line.
  class TLevelStack {
   public:
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    TLevel& back() { return data_[size_ - 1]; }
    const TLevel& back() const { return data_[size_ - 1]; }
    const TLevel& operator[](size_t i) const { return data_[i]; }
    void push_back(const TLevel& level) {
      if (size_ == capacity_) Grow();
      data_[size_++] = level;
    }
    void pop_back() { --size_; }

   private:
    [[gnu::noinline]] void Grow() {
      const size_t capacity = capacity_ * 2;
      std::unique_ptr<TLevel[]> data(new TLevel[capacity]);
      std::copy(data_.get(), data_.get() + size_, data.get());
      data_ = std::move(data);
      capacity_ = capacity;
    }
    std::unique_ptr<TLevel[]> data_{new TLevel[16]};
    size_t size_ = 0;
    size_t capacity_ = 16;
  };
  TLevelStack levels_;
  std::string names_;  // the names of the levels, one after the other
  size_t namesSize_ = 0;
  mutable std::vector<std::string> openTagsView_;
};

[[gnu::always_inline]] inline bool TJSONWriter::ScanShortName(std::string_view name,
                                                              size_t& keySize, TValueType& type) {
  using namespace bytescan;
  const char* s = name.data();
  const size_t n = name.size();
  if (n - 1 >= 16) return false;  // empty or longer than 16 bytes
  // The name's words, loaded once for the escape test and the '+' search.
  uint64_t head, tail;
  if (n >= 8) {
    head = Load<uint64_t>(s);
    tail = Load<uint64_t>(s + n - 8);
    if (AnyJsonSpecial2(head, tail)) return false;
  } else {
    // Spaces past the name for the escape test; its zeros are no '+'.
    head = tail = LoadUpTo8(s, n);
    if (AnyJsonSpecial(head | (Repeated<uint64_t>(' ') & (~uint64_t(0) << (8 * n))))) return false;
  }
  size_t plus = n;
  if (uint64_t m = ZeroBytes(head ^ Repeated<uint64_t>('+'))) {
    plus = FirstMarked(m);
  } else if (n > 8) {
    if (uint64_t t = ZeroBytes(tail ^ Repeated<uint64_t>('+'))) plus = n - 8 + FirstMarked(t);
  }
  keySize = plus;
  type = TValueType::kString;
  if (plus == n) return true;
  const size_t suffix = n - plus - 1;
  if (suffix == 6 && std::memcmp(s + plus + 1, "number", 6) == 0) type = TValueType::kNumber;
  if (suffix == 7 && std::memcmp(s + plus + 1, "boolean", 7) == 0) type = TValueType::kBoolean;
  return true;
}

[[gnu::always_inline]] inline std::string_view TJSONWriter::TypedValue(TValueType type,
                                                                       std::string_view value,
                                                                       bool& quoted) {
  switch (type) {
    case TValueType::kString:
      quoted = true;
      return value;
    case TValueType::kNumber:
      // Never let a non-number break the JSON text.
      quoted = !value.empty() && !ShortNumber(value) && !IsJsonNumber(value);
      return value.empty() ? std::string_view("null") : value;
    case TValueType::kBoolean:
      break;
  }
  quoted = false;
  return value == "true" || value == "false" ? value : std::string_view("null");
}

[[gnu::always_inline]] inline char* TJSONWriter::PutValueText(char* p, std::string_view text,
                                                              bool quoted) {
  if (quoted) return PutString(p, text);
  bytescan::CopyShort(p, text.data(), text.size());
  return p + text.size();
}

[[gnu::always_inline]] inline char* TJSONWriter::PutString(char* p, std::string_view text) {
  using namespace bytescan;
  const char* s = text.data();
  const size_t n = text.size();
  // The words are loaded once, tested and stored: up to 48 bytes as
  // overlapping blocks, up to 16 as two overlapping words, 2 to 7 as one
  // word stored whole (its bytes past the text are overwritten or left past
  // the end; QuotedSizeOf leaves room).
  if (n > 16) {
    if (n > 48 || !CopyJsonPlain48(p + 1, s, n)) return PutQuotedText(p, text);
  } else if (n >= 8) {
    const uint64_t head = Load<uint64_t>(s), tail = Load<uint64_t>(s + n - 8);
    if (AnyJsonSpecial2(head, tail)) return PutQuotedText(p, text);
    Store(p + 1, head);
    Store(p + n - 7, tail);
  } else if (n >= 2) {
    const uint64_t w = LoadUpTo8(s, n);
    if (AnyJsonSpecial(w | (Repeated<uint64_t>(' ') & (~uint64_t(0) << (8 * n))))) {
      return PutQuotedText(p, text);
    }
    Store(p + 1, w);
  } else if (n == 1) {
    if (AnyJsonSpecial(uint64_t(static_cast<unsigned char>(*s)) | Repeated<uint64_t>(' ') << 8)) {
      return PutQuotedText(p, text);
    }
    p[1] = *s;
  }
  p[0] = '"';
  p[n + 1] = '"';
  return p + n + 2;
}

template <class PutKey>
[[gnu::always_inline]] inline bool TJSONWriter::PutOpen(std::string_view name, TValueType type,
                                                        size_t keyRoom, PutKey&& putKey) {
  const bool comma =
      stage_ == TJSONWriteStage::jwstTagClosed || stage_ == TJSONWriteStage::jwstArrayNext;
  const bool item =
      stage_ == TJSONWriteStage::jwstArray || stage_ == TJSONWriteStage::jwstArrayNext;
  if (!out_.Fits(keyRoom + 2) || levels_.size() == levels_.capacity() ||
      names_.size() - namesSize_ < name.size()) {
    return false;
  }
  char* const begin = out_.End();
  if (item) {
    // An array item has no key; it waits for its first member or value.
    if (comma) *begin = ',';
    out_.SetEnd(begin + (comma ? 1 : 0));
  } else {
    TLevel& parent = levels_.back();
    char* p = begin;
    // The parent turns into an object with its first member (written only
    // then: see PutMember).
    const bool object = parent.object;
    if (!object) *p++ = '{';
    if (comma) *p++ = ',';
    p = putKey(p);
    out_.SetEnd(p);
    if (!object) parent.object = true;
  }
  ++depth_;
  const size_t at = namesSize_;
  bytescan::CopyShort(names_.data() + at, name.data(), name.size());
  namesSize_ = at + name.size();
  levels_.push_back(
      {static_cast<uint32_t>(at), static_cast<uint32_t>(name.size()), false, false, type});
  stage_ = item ? TJSONWriteStage::jwstWaitTagName : TJSONWriteStage::jwstAfterTagName;
  return true;
}

[[gnu::always_inline]] inline bool TJSONWriter::OpenStage() const {
  return !transliterate_ && !formatted_ && stage_ != TJSONWriteStage::jwstDocument &&
         stage_ != TJSONWriteStage::jwstValue;
}

[[gnu::always_inline]] inline bool TJSONWriter::MemberStage() const {
  constexpr unsigned kStages = 1u << unsigned(TJSONWriteStage::jwstTagClosed) |
                               1u << unsigned(TJSONWriteStage::jwstWaitTagName) |
                               1u << unsigned(TJSONWriteStage::jwstAfterTagName);
  return !(transliterate_ | formatted_) && (1u << unsigned(stage_) & kStages) != 0;
}

[[gnu::always_inline]] inline bool TJSONWriter::OpenFast(std::string_view name) {
  size_t keySize;
  TValueType type;
  if (!OpenStage() || !ScanShortName(name, keySize, type)) return false;
  return PutOpen(
      name, type, keySize + 3, [&](char* p) __attribute__((always_inline)) {
        *p = '"';
        bytescan::CopyShort(p + 1, name.data(), keySize);
        p += keySize + 1;
        p[0] = '"';
        p[1] = ':';
        return p + 2;
      });
}

[[gnu::always_inline]] inline bool TJSONWriter::OpenFast(const TName& name) {
  if (name.keySize_ == 0 || !OpenStage()) return false;
  return PutOpen(
      name.name_, name.type_, sizeof name.key_, [&](char* p) __attribute__((always_inline)) {
        std::memcpy(p, name.key_, sizeof name.key_);
        return p + name.keySize_;
      });
}

[[gnu::always_inline]] inline bool TJSONWriter::CloseFast() {
  char bracket = 0;
  switch (stage_) {
    case TJSONWriteStage::jwstValue:
      break;
    case TJSONWriteStage::jwstTagClosed:
      bracket = '}';
      break;
    case TJSONWriteStage::jwstArrayNext:
      bracket = ']';
      break;
    default:
      return false;
  }
  if (bracket != 0) {
    if (formatted_ || !out_.Fits(1)) return false;
    out_.Push(bracket);
  }
  namesSize_ = levels_.back().nameStart;
  levels_.pop_back();
  --depth_;
  AfterElement();
  return true;
}

[[gnu::always_inline]] inline bool TJSONWriter::ReopenFast(const TName& name) {
  // The element closes with nothing (after its value) or "}" (after its
  // members), and its parent is an open object or array below the top.
  char bracket;
  if (stage_ == TJSONWriteStage::jwstTagClosed) {
    bracket = '}';
  } else if (stage_ == TJSONWriteStage::jwstValue) {
    bracket = 0;
  } else {
    return false;
  }
  if (name.keySize_ == 0 || transliterate_ || formatted_ || depth_ <= 1 || levels_.size() < 2 ||
      !out_.Fits(3 + sizeof name.key_)) {
    return false;
  }
  TLevel& level = levels_.back();
  const TLevel& parent = (&level)[-1];
  // A parent that is an array, or an object since this element's first
  // opening: the rest goes the full way.
  const bool array = parent.array;
  if ((!array && !parent.object) || names_.size() - level.nameStart < name.name_.size()) {
    return false;
  }
  char* const begin = out_.End();
  char* p = begin;
  if (bracket != 0) *p++ = bracket;
  *p++ = ',';
  if (!array) {
    std::memcpy(p, name.key_, sizeof name.key_);
    p += name.keySize_;
  }
  out_.SetEnd(p);
  bytescan::CopyShort(names_.data() + level.nameStart, name.name_.data(), name.name_.size());
  namesSize_ = level.nameStart + name.name_.size();
  level = {level.nameStart, static_cast<uint32_t>(name.name_.size()), false, false, name.type_};
  stage_ = array ? TJSONWriteStage::jwstWaitTagName : TJSONWriteStage::jwstAfterTagName;
  return true;
}

[[gnu::always_inline]] inline bool TJSONWriter::ValueFast(std::string_view value) {
  if (stage_ != TJSONWriteStage::jwstAfterTagName) return false;
  bool quoted;
  const std::string_view text = TypedValue(levels_.back().type, value, quoted);
  if (!out_.Fits(QuotedSizeOf(text.size()))) return false;
  char* const begin = out_.End();
  char* p = begin;
  p = PutValueText(p, text, quoted);
  out_.SetEnd(p);
  stage_ = TJSONWriteStage::jwstValue;
  return true;
}

template <class PutKey>
[[gnu::always_inline]] inline bool TJSONWriter::PutMember(TValueType type, size_t keyRoom,
                                                          PutKey&& putKey, std::string_view value) {
  bool quoted;
  const std::string_view text = TypedValue(type, value, quoted);
  if (!out_.Fits(2 + keyRoom + QuotedSizeOf(text.size()))) return false;
  TLevel& parent = levels_.back();
  // Read before the flag next to it may be written, and that written only
  // once: a load right behind a store to the same word waits for the store.
  const bool object = parent.object;
  const bool array = parent.array;
  char* const begin = out_.End();
  char* p = begin;
  if (!object) *p++ = '{';
  if (stage_ == TJSONWriteStage::jwstTagClosed) *p++ = ',';
  p = putKey(p);
  p = PutValueText(p, text, quoted);
  out_.SetEnd(p);
  if (!object) parent.object = true;
  // AfterElement, the parent being levels_.back().
  if (depth_ == 0) {
    stage_ = TJSONWriteStage::jwstDocument;
  } else {
    stage_ = array ? TJSONWriteStage::jwstArrayNext : TJSONWriteStage::jwstTagClosed;
  }
  return true;
}

[[gnu::always_inline]] inline bool TJSONWriter::ElementFast(std::string_view name,
                                                            std::string_view value) {
  if (!MemberStage()) return false;
  size_t keySize;
  TValueType type;
  if (!ScanShortName(name, keySize, type)) return false;
  return PutMember(
      type, keySize + 3,
      [&](char* p) __attribute__((always_inline)) {
        *p = '"';
        bytescan::CopyShort(p + 1, name.data(), keySize);
        p += keySize + 1;
        p[0] = '"';
        p[1] = ':';
        return p + 2;
      },
      value);
}

[[gnu::always_inline]] inline bool TJSONWriter::ElementFast(const TName& name,
                                                            std::string_view value) {
  if (name.keySize_ == 0) return false;
  if (stage_ == TJSONWriteStage::jwstTagClosed && !(transliterate_ | formatted_)) [[likely]] {
    // After a member of the same object: a comma, the key and the value,
    // and the stage stays (PutMember's output and state there).
    const TLevel& parent = levels_.back();
    if (parent.object && !parent.array && depth_ != 0) {
      bool quoted;
      const std::string_view text = TypedValue(name.type_, value, quoted);
      if (!out_.Fits(2 + sizeof name.key_ + QuotedSizeOf(text.size()))) return false;
      char* p = out_.End();
      *p = ',';
      std::memcpy(p + 1, name.key_, sizeof name.key_);
      out_.SetEnd(PutValueText(p + 1 + name.keySize_, text, quoted));
      return true;
    }
  }
  if (!MemberStage()) return false;
  return PutMember(
      name.type_, sizeof name.key_,
      [&](char* p) __attribute__((always_inline)) {
        std::memcpy(p, name.key_, sizeof name.key_);
        return p + name.keySize_;
      },
      value);
}

// Cyrillic letters of an element name in Latin letters (the JSON writer's table).
std::string TransliterateName(std::string_view name);

// A caller's hook for BuildHtmlPage: replaces the data value it is given (a
// stored file id) with the text to insert. An empty function is "not set".
using THtmlTextCallback = std::function<void(std::string& text)>;

// Renders the HTML template templ filled with values from data into stream
// (not owned), as UTF-8. A root named "html" (any case) gets the fixed page
// head, with style in a <style> element when not empty. "{{=path}}" values
// are HTML-escaped; what the callbacks return is written as it is (escaped
// inside attribute values, like all attribute text). Errors raise Exception
// with the engine's text; output before the error stays in the stream.
void BuildHtmlPage(const TXmlDocument& templ, const TXmlDocument& data, TStream& stream,
                   const THtmlTextCallback& imageCallback,
                   const THtmlTextCallback& referenceCallback, std::string_view style = {});

}  // namespace morvanta
