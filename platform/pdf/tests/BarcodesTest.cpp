// Check characters, EAN-13 and Code 39 SVG symbols; the symbols are drawn
// into an image and read back by zbarimg.
#include "platform/pdf/Barcodes.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/rtl/Exceptions.h"
#include "testkit/PdfTools.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::ErrorOf;

// Builds barcodes as SVG text and checks them in two ways: by counting and measuring the parsed
// rect and text elements, and by painting the parsed bars into a greyscale image that zbarimg must
// read back as the original code. Piece carries a bar from the parser to the painter, so geometry
// checks and decoding rest on the same parse. Failures are compared as one string holding the
// exception's class and message.
struct Piece {
  double x, y, w, h;
};

// The rectangles measured in millimetres.
std::vector<Piece> Bars(const std::string& svg) {
  std::vector<Piece> out;
  for (size_t at = 0; (at = svg.find("<rect ", at)) != std::string::npos; ++at) {
    Piece p;
    int end = 0;
    // The trailing %n is reached only when the closing " />" matched too, so end > 0 rejects a
    // rect whose four numbers parse but whose tail differs. Such a rect is skipped silently and
    // shows up as a wrong bar count.
    if (std::sscanf(svg.c_str() + at,
                    "<rect x=\"%lfmm\" y=\"%lfmm\" width=\"%lfmm\" height=\"%lfmm\" />%n", &p.x,
                    &p.y, &p.w, &p.h, &end) == 4 &&
        end > 0)
      out.push_back(p);
  }
  return out;
}

std::vector<std::string> Texts(const std::string& svg) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = svg.find("<text ", at)) != std::string::npos; ++at) {
    const size_t open = svg.find('>', at), close = svg.find("</text>", at);
    // A missing '>' makes open npos and fails the first test; a missing end tag makes close npos,
    // which needs its own test. The text is kept raw, with entities still escaped.
    if (open < close && close != std::string::npos)
      out.push_back(svg.substr(open + 1, close - open - 1));
  }
  return out;
}

// Draws the bars (at 8 pixels per millimetre, with a white margin) into a
// PGM file and returns what zbarimg reads from it.
std::string Decode(const std::string& svg, double widthMm, double heightMm) {
  // The size must cover the symbol's offset as well as its own extent, because pixel indexes are
  // not checked: a symbol at x = 10 that is 120 wide needs 130. The margin of 80 pixels is 10 mm
  // of white on each side, the quiet zone a reader needs.
  const int scale = 8;
  const int margin = 80;
  const int w = int(widthMm * scale) + 2 * margin;
  const int h = int(heightMm * scale) + 2 * margin;
  std::string pixels(size_t(w) * size_t(h), char(255));
  for (const Piece& p : Bars(svg)) {
    // Both edges are rounded from their absolute position, not the width on its own, so bars that
    // touch in the SVG share an edge here and leave no white gap.
    const int x0 = margin + int(p.x * scale + 0.5), x1 = margin + int((p.x + p.w) * scale + 0.5);
    const int y0 = margin + int(p.y * scale + 0.5), y1 = margin + int((p.y + p.h) * scale + 0.5);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) pixels[size_t(y) * size_t(w) + size_t(x)] = 0;
  }
  testkit::TempDir dir;
  dir.Write("code.pgm", "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n" + pixels);
  const auto result = testkit::RunProgram("/usr/bin/zbarimg", {"-q", dir.File("code.pgm")});
  return result.out;
}

TEST(Barcodes, Checksums) {
  struct Case {
    const char* s;
    const char* type;
    const char* expected;
  };
  // EAN-13 weighs digits 3, 1, 3 from the right, so leading zeros change nothing: "123" gives 9 +
  // 2 + 3 = 14, and 6 completes 20. Code 39 takes the sum modulo 43: "CODE39" gives 12 + 24 + 13 +
  // 14 + 3 + 9 = 75, remainder 32, which is W.
  const Case cases[] = {
      {"123", "ean13", "6"},          {"000000000123", "ean13", "6"},
      {"400638133393", "ean13", "1"},  // the check digit of a published code
      {"590123412345", "ean13", "7"}, {"", "ean13", "0"},
      {"CODE39", "code39", "W"},      {"", "code39", "0"},
      {"%%", "code39", "+"},  // 42 + 42 = 84, index 41
      {"**", "code39", "0"},  // the start character counts as 43
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BarcodeChecksum(c.s, c.type), c.expected) << c.s << " " << c.type;
  }
}

TEST(Barcodes, ChecksumErrors) {
  EXPECT_EQ(ErrorOf([] { BarcodeChecksum("code", "code39"); }),
            "Exception: Недопустимый символ в code39");
  // Type names are case-sensitive: "ean13" is accepted above.
  EXPECT_EQ(ErrorOf([] { BarcodeChecksum("123", "EAN13"); }),
            "Exception: Неподдерживаемый тип штрихкода EAN13");
  EXPECT_EQ(ErrorOf([] { BarcodeChecksum("12a4", "ean13"); }),
            "EConvertError: 'a' is not a valid integer value");
  // The message must quote the whole two-byte UTF-8 character, not its first byte.
  EXPECT_EQ(ErrorOf([] { BarcodeChecksum("12Ж4", "ean13"); }),
            "EConvertError: 'Ж' is not a valid integer value");
}

TEST(Barcodes, Ean13SvgGeometryAndDecoding) {
  const std::string code = "4006381333931";
  const std::string svg = BuildBarcodeSvg(0, 0, 50, 20, "ean13", code, "ignored");
  ASSERT_EQ(svg.rfind("<g fill=\"black\">", 0), 0u);
  ASSERT_EQ(svg.substr(svg.size() - 4), "</g>");
  const std::string modules = Ean13Modules(code);
  ASSERT_EQ(modules.size(), 95u);
  const std::vector<Piece> bars = Bars(svg);
  // Each dark module has its own rect; neighbouring ones are not merged.
  EXPECT_EQ(bars.size(), size_t(std::count(modules.begin(), modules.end(), '1')));
  for (const Piece& bar : bars) {
    // The symbol is 102 modules wide and its first bar starts at module 6. Adding 0.5 before the
    // cut to int absorbs the rounding of the printed coordinates.
    const int module = int(bar.x / (50.0 / 102) + 0.5) - 6;
    EXPECT_DOUBLE_EQ(bar.h, IsEan13GuardModule(module) ? 20 : 15) << "module " << module;
  }
  const std::vector<std::string> texts = Texts(svg);
  ASSERT_EQ(texts.size(), 13u);
  EXPECT_EQ(texts[0] + texts[12], "41");
  EXPECT_NE(svg.find("font-family=\"Tahoma\" font-size=\"4.00000mm\""), std::string::npos);
  EXPECT_EQ(Decode(svg, 50, 20), "EAN-13:" + code + "\n");
  // Turned on its side: one bar per dark module across the width.
  EXPECT_EQ(Bars(BuildBarcodeSvg(0, 0, 20, 50, "ean13", code, "")).size(), bars.size());
}

TEST(Barcodes, Ean13SvgTakesThirteenCharactersAsGiven) {
  // The check digit is not verified here.
  EXPECT_NO_THROW(BuildBarcodeSvg(0, 0, 50, 20, "ean13", "4006381333930", ""));
  for (const char* wrong : {"400638133393", "40063813339311", ""})
    EXPECT_EQ(ErrorOf([&] { BuildBarcodeSvg(0, 0, 50, 20, "ean13", wrong, ""); }),
              "Exception: Длина кода EAN13 должна быть 13 символов")
        << wrong;
  // Thirteen characters pass the length rule, so the error comes from the X itself.
  EXPECT_EQ(ErrorOf([] { BuildBarcodeSvg(0, 0, 50, 20, "ean13", "400638133393X", ""); }),
            "EConvertError: 'X' is not a valid integer value");
}

TEST(Barcodes, Code39SvgReadableTextAndDecoding) {
  const std::string code = "ABCDEFGHI";
  const std::string svg = BuildBarcodeSvg(10, 5, 120, 15, "code39", code, "Класс <5> & 6");
  const std::vector<std::string> texts = Texts(svg);
  ASSERT_EQ(texts.size(), 2u);
  // The readable line leaves out the code's last character, here I, and groups the rest in fours.
  EXPECT_EQ(texts[0], "ABCD EFGH");
  EXPECT_EQ(texts[1], "Класс &lt;5&gt; &amp; 6");
  EXPECT_NE(svg.find("text-anchor=\"end\">Класс"), std::string::npos);
  // 11 characters of 5 bars each, start and stop included.
  EXPECT_EQ(Bars(svg).size(), 55u);
  EXPECT_EQ(Decode(svg, 130, 20), "CODE-39:" + code + "\n");

  const std::string data = "MORVANTA-42";
  // The values sum to 218, and 218 modulo 43 is 3, so the symbol carries "MORVANTA-423". The
  // reader returns the check character as part of the data.
  const std::string full = data + BarcodeChecksum(data, "code39");
  EXPECT_EQ(Decode(BuildBarcodeSvg(0, 0, 150, 20, "code39", full, ""), 150, 20),
            "CODE-39:" + full + "\n");
}

TEST(Barcodes, Code39SvgLimits) {
  EXPECT_NO_THROW(BuildBarcodeSvg(0, 0, 300, 20, "code39", std::string(39, '7'), ""));
  EXPECT_EQ(ErrorOf([] { BuildBarcodeSvg(0, 0, 300, 20, "code39", std::string(40, '7'), ""); }),
            "Exception: Длина кода CODE39 должна быть не более 39 символов");
  EXPECT_EQ(ErrorOf([] { BuildBarcodeSvg(0, 0, 300, 20, "code39", "abc", ""); }),
            "Exception: Недопустимый символ в CODE39");
  // One character or none: no readable text, no failure.
  EXPECT_EQ(Texts(BuildBarcodeSvg(0, 0, 50, 20, "code39", "A", "")), std::vector<std::string>{""});
  // Start and stop alone still give 2 * 5 bars.
  EXPECT_EQ(Bars(BuildBarcodeSvg(0, 0, 50, 20, "code39", "", "")).size(), 10u);
  // On its side the elements run downwards and no text is written.
  const std::string side = BuildBarcodeSvg(0, 0, 15, 120, "code39", "AB", "R");
  EXPECT_TRUE(Texts(side).empty());
  // Two characters plus start and stop, 4 * 5 bars: no check character is added.
  EXPECT_EQ(Bars(side).size(), 20u);
}

TEST(Barcodes, SvgTypes) {
  // These two types are accepted but draw nothing, whereas an unknown spelling throws.
  EXPECT_EQ(BuildBarcodeSvg(0, 0, 50, 20, "qr", "anything", ""), "<g fill=\"black\"></g>");
  EXPECT_EQ(BuildBarcodeSvg(0, 0, 50, 20, "code128", "anything", ""), "<g fill=\"black\"></g>");
  EXPECT_EQ(ErrorOf([] { BuildBarcodeSvg(0, 0, 50, 20, "Code39", "A", ""); }),
            "Exception: Неподдерживаемый тип штрихкода: Code39");
}

}  // namespace
}  // namespace morvanta
