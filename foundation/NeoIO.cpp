#include "foundation/NeoIO.h"

namespace morvanta::NeoIO {

namespace {

// Per form, the bytes the escape has to look at; every other byte is copied
// as it is, so runs of them are skipped with one table load per byte.
struct TEscapeBytes {
  bool special[256];
};

constexpr TEscapeBytes MakeEscapeBytes(TXmlEscape form) {
  TEscapeBytes t{};
  for (int c = 0; c < 0x20; ++c) t.special[c] = true;
  for (unsigned char c : {'&', '<', '>', '"'}) t.special[c] = true;
  t.special[static_cast<unsigned char>('\'')] =
      form == TXmlEscape::Stream || form == TXmlEscape::StringAttribute;
  t.special[0xC2] = form == TXmlEscape::StringText || form == TXmlEscape::StringAttribute;
  return t;
}

constexpr TEscapeBytes kEscapeBytes[] = {
    MakeEscapeBytes(TXmlEscape::Stream), MakeEscapeBytes(TXmlEscape::StreamKeepApostrophe),
    MakeEscapeBytes(TXmlEscape::StringText), MakeEscapeBytes(TXmlEscape::StringAttribute)};

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text, TXmlEscape form) {
  const bool stream = form == TXmlEscape::Stream || form == TXmlEscape::StreamKeepApostrophe;
  const bool apostrophe = form == TXmlEscape::Stream || form == TXmlEscape::StringAttribute;
  const bool* special = kEscapeBytes[static_cast<int>(form)].special;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t runStart = 0;
  for (size_t i = 0; i < size; ++i) {
    while (i + 4 <= size && !(special[bytes[i]] | special[bytes[i + 1]] | special[bytes[i + 2]] |
                              special[bytes[i + 3]]))
      i += 4;
    while (i < size && !special[bytes[i]]) ++i;
    if (i == size) break;
    unsigned char c = bytes[i];
    const char* entity;
    size_t width = 1;
    switch (c) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      case '\'':
        if (!apostrophe) continue;
        entity = "&apos;";
        break;
      case 0xC2:
        // The no-break space by number: "&nbsp;" is not an XML entity.
        if (stream || i + 1 >= text.size() || static_cast<unsigned char>(text[i + 1]) != 0xA0) {
          continue;
        }
        entity = "&#160;";
        width = 2;
        break;
      case '\t':
        entity = "&#9;";
        break;
      case '\n':
        entity = "&#10;";
        break;
      case '\r':
        entity = "&#13;";
        break;
      default:
        if (c >= 0x20) continue;
        // XML 1.0 cannot carry the other control characters, not even as
        // references: they are left out.
        entity = "";
    }
    out.append(text.data() + runStart, i - runStart);
    out += entity;
    i += width - 1;
    runStart = i + 1;
  }
  out.append(text.data() + runStart, text.size() - runStart);
}

TXmlWriter::TXmlWriter(unsigned options) {
  buffer_.reserve(512);
  if (options & xwoLineBreak) lineBreak_ = '\n';
  if (options & xwoDeclaration) {
    WriteString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    WriteLineBreak();
  }
}

void TXmlWriter::WriteIndent(int level) {
  if (!lineBreak_ || level <= 0) return;
  size_t need = size_t(level) * 2;
  if (indentText_.size() < need) indentText_.assign(need + 16, ' ');
  buffer_.append(indentText_.data(), need);
}

}  // namespace morvanta::NeoIO
