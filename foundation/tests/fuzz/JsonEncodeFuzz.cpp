// JSON writing: a tree built from the input (elements, values, attributes
// with any bytes) is written by EncodeJson; the text must read back, and a
// second round must write the same text as the first.
#include <optional>

#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

// The input as a little program: an opcode byte, then length-prefixed texts.
class Builder {
 public:
  Builder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void Build(TXmlNode* root) {
    TXmlNode* node = root;
    while (pos_ < size_) {
      switch (data_[pos_++] % 5) {
        case 0: {
          const std::string name = Text();
          // The writer takes any depth; the reader stops at its nesting limit.
          if (node->Level() + 2 >= kMaxJsonDepth) break;
          fuzz::Accepts([&] { node = node->AddChild(name); });
          break;
        }
        case 1:
          if (node != root) node = node->Parent();
          break;
        case 2: {
          const std::string value = Text();
          fuzz::Accepts([&] { node->SetValue(value); });
          break;
        }
        case 3: {
          const std::string name = Text();
          const std::string value = Text();
          fuzz::Accepts([&] { node->SetAttribute(name, value); });
          break;
        }
        default:
          node = root;
          break;
      }
    }
  }

 private:
  std::string Text() {
    if (pos_ >= size_) return {};
    size_t length = data_[pos_++] % 32;
    length = std::min(length, size_ - pos_);
    std::string text(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return text;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads json into a new tree; what that tree writes, or nothing when the
// tree is empty (an empty root is written as the JSON string of its value,
// which is no document for the reader).
std::optional<std::string> RoundTrip(const std::string& json) {
  TXmlDocument doc;
  doc.Root()->SetName("root");
  const bool read = fuzz::Accepts([&] { DecodeJson(json, doc.Root()); });
  MORVANTA_FUZZ_CHECK(read);
  if (doc.Root()->ChildCount() == 0) return std::nullopt;
  return EncodeJson(doc.Root());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TXmlDocument doc;
  doc.Root()->SetName("root");
  Builder(data, size).Build(doc.Root());
  if (doc.Root()->ChildCount() == 0 && doc.Root()->AttributeCount() == 0) return 0;
  std::string first;
  if (!fuzz::Accepts([&] { first = EncodeJson(doc.Root()); })) return 0;
  const std::optional<std::string> second = RoundTrip(first);
  if (second) MORVANTA_FUZZ_CHECK(RoundTrip(*second) == second);
  return 0;
}
