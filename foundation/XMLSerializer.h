// Writing a document as a stream of events (open an element, attributes, a
// value, close it) without caring where it goes: XML text into a stream,
// elements of a TXmlDocument, or JSON text (TJSONWriter).
//
// A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta {

class TStream;
class TXmlDocument;
class TXmlNode;

// XML text escape: & < > " as entities, TAB/LF/CR as "&#9;"/"&#10;"/"&#13;",
// other bytes below 0x20 dropped; the apostrophe and bytes from 0x80 kept.
std::string EscapeStr(std::string_view text);

// Output collected in memory and handed to the stream in large writes.
class TWriteBuffer {
 public:
  static constexpr size_t kCapacity = 16 * 1024;
  TWriteBuffer() : data_(new char[kCapacity]) {}
  bool Fits(size_t n) const { return n <= capacity_ - size_; }
  // Makes room for n more bytes: output without a stream to go to waits here.
  void Grow(size_t n);
  // Requires: Fits(n).
  void Append(const char* p, size_t n) {
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void Push(char c) { data_[size_++] = c; }
  char* End() { return data_.get() + size_; }
  void Advance(size_t n) { size_ += n; }
  std::string_view View() const { return {data_.get(), size_}; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = kCapacity;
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
 public:
  TJSONWriter(TStream* stream, bool transliterate = false);
  ~TJSONWriter() override;
  const char* ClassName() const override { return "TJSONWriter"; }

  void WriteRaw(std::string_view text, int level) override;
  void OpenTag(std::string_view name) override;
  void CloseTag(std::string_view name) override;
  void WriteAttribute(std::string_view name, std::string_view value) override;
  void WriteValue(std::string_view value, bool raw = false) override;
  void Finish() override;
  // The levels as names with "{}" (an object) or "[]" (an array) appended;
  // the outermost entry is the bare marker of the document's own bracket.
  const std::vector<std::string>& OpenTags() const override;

  // OpenTag, WriteValue and CloseTag of one element in one call: the same
  // output, state and errors, without the level in between.
  void WriteElement(std::string_view name, std::string_view value);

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
  enum class TValueType : uint8_t { kString, kNumber, kBoolean };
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
  std::vector<TLevel> levels_;
  std::string names_;  // the names of the levels, one after the other
  size_t namesSize_ = 0;
  mutable std::vector<std::string> openTagsView_;
};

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
