// The font cache: faces found through fontconfig, their names and styles,
// and widths of known strings.
#include "platform/pdf/FontCache.h"

#include <gtest/gtest.h>
#include <hpdf.h>

#include <filesystem>
#include <thread>

#include "platform/pdf/PdfHelpers.h"
#include "platform/pdf/PdfWriter.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

class FontCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitPdfFontCache(); }
};

TEST_F(FontCacheTest, FindsFacesWithFamilyAndStyleFromTheFace) {
  const TFontCache& cache = PdfFontCache();
  for (const char* family : {"Liberation Sans", "Liberation Serif", "DejaVu Serif"}) {
    for (int style = 0; style < 4; ++style) {
      const TFontCacheEntry* e = cache.Find(family, style & 1, style & 2);
      ASSERT_NE(e, nullptr) << family << " style " << style;
      EXPECT_EQ(e->FamilyName(), family);
      EXPECT_EQ(e->Bold(), bool(style & 1));
      EXPECT_EQ(e->Italic(), bool(style & 2));
    }
  }
  // By name only: either generation of the Liberation fonts may be installed.
  EXPECT_EQ(std::filesystem::path(cache.Find("Liberation Sans", true, true)->FileName()).filename(),
            "LiberationSans-BoldItalic.ttf");
  // Of several regular faces of one family the plain one comes first.
  const TFontCacheEntry* serif = cache.Find("DejaVu Serif", false, false);
  EXPECT_EQ(std::filesystem::path(serif->FileName()).filename(), "DejaVuSerif.ttf");
  EXPECT_EQ(cache.Find("liberation sans", false, false), nullptr);
  EXPECT_EQ(cache.Find("No Such Family", false, false), nullptr);
}

TEST_F(FontCacheTest, FamilyOnlyInBoldHasNoRegularFace) {
  testkit::TempDir dir;
  std::filesystem::copy_file("/usr/share/fonts/truetype/liberation2/LiberationMono-Bold.ttf",
                             dir.File("OnlyBold.ttf"));
  dir.Write("notes.txt", "not a font");
  TFontCache cache;
  cache.AddFolders({dir.Path(), "/no/such/folder"});
  ASSERT_EQ(cache.Entries().size(), 1u);
  EXPECT_EQ(cache.Find("Liberation Mono", false, false), nullptr);
  EXPECT_NE(cache.Find("Liberation Mono", true, false), nullptr);
}

TEST_F(FontCacheTest, WidthsOfKnownStrings) {
  // Liberation Sans has the advance widths of Arial (2048 units per em):
  // H 1479, e 1139, l 455, o 1139, space 569.
  const TFontCacheEntry* sans = PdfFontCache().Find("Liberation Sans", false, false);
  ASSERT_NE(sans, nullptr);
  EXPECT_EQ(sans->UnitsPerEm(), 2048);
  EXPECT_EQ(sans->TextUnits(std::string_view("Hello")), 4667);
  EXPECT_EQ(sans->TextUnits(std::string_view("Hello Hello")), 2 * 4667 + 569);
  EXPECT_DOUBLE_EQ(sans->TextWidth("Hello", 12), 4667.0 / 2048 * 12 * 4 / 3);

  TPdfWriter doc;
  TPdfWriterPage& page = doc.AddPage(595, 842);
  page.SetFont(doc.AddFont("Sans", *sans), 10, false, false);
  EXPECT_DOUBLE_EQ(MeasurePdfText(page, sans, "ignored", "Hello"),
                   0.8 * 4667.0 / 2048 * 10 * 4 / 3);
  // The size is rounded half to even before measuring.
  for (auto [size, rounded] : {std::pair{10.5, 10.0}, {11.5, 12.0}, {12.4, 12.0}}) {
    page.SetFont(0, size, false, false);
    EXPECT_DOUBLE_EQ(MeasurePdfText(page, sans, "", "Hello"), 0.8 * 4667.0 / 2048 * rounded * 4 / 3)
        << size;
  }
  // Small sizes that round down still measure no narrower than drawn.
  page.SetFont(0, 2.4, false, false);
  EXPECT_DOUBLE_EQ(MeasurePdfText(page, sans, "", "Hello"), 4667.0 / 2048 * 2.4);
  EXPECT_THROW(MeasurePdfText(page, nullptr, "", "Hello"), Exception);
}

TEST_F(FontCacheTest, CyrillicWidthsAgreeWithLibharu) {
  // libharu reads the same advance widths for drawing and writes them per
  // 1000 units, cut to whole units: ours are at most one unit per character
  // wider, never narrower.
  const std::string text = "Съешь же ещё этих мягких французских булок";
  for (const char* family : {"Liberation Serif", "DejaVu Serif"}) {
    const TFontCacheEntry* e = PdfFontCache().Find(family, false, false);
    ASSERT_NE(e, nullptr);
    HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
    HPDF_UseUTFEncodings(pdf);
    const char* name = HPDF_LoadTTFontFromFile(pdf, e->FileName().c_str(), HPDF_TRUE);
    HPDF_Font font = HPDF_GetFont(pdf, name, "UTF-8");
    const HPDF_TextWidth haru = HPDF_Font_TextWidth(
        font, reinterpret_cast<const HPDF_BYTE*>(text.data()), HPDF_UINT(text.size()));
    const double ours = double(e->TextUnits(std::string_view(text))) * 1000 / e->UnitsPerEm();
    EXPECT_GE(ours, double(haru.width)) << family;
    EXPECT_LE(ours - double(haru.width), double(Utf8Length(text))) << family;
    EXPECT_GT(haru.width, 10000u) << family;
    HPDF_Free(pdf);
  }
}

TEST_F(FontCacheTest, MetricsLoadOnceAcrossThreads) {
  TFontCache cache;
  cache.AddFolders({"/usr/share/fonts/truetype/liberation2"});
  ASSERT_GE(cache.Entries().size(), 12u);
  std::vector<std::thread> threads;
  std::vector<int64_t> results(8 * cache.Entries().size());
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < cache.Entries().size(); ++i)
        results[t * cache.Entries().size() + i] =
            cache.Entries()[i]->TextUnits(std::string_view("Проверка width"));
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 1; t < 8; ++t)
    for (size_t i = 0; i < cache.Entries().size(); ++i)
      EXPECT_EQ(results[t * cache.Entries().size() + i], results[i]);
}

TEST_F(FontCacheTest, Utf8DecodingNeverSplitsOrLosesTrack) {
  EXPECT_EQ(DecodeUtf8("aЖ€😀"), (std::u32string{U'a', U'Ж', U'€', U'😀'}));
  // A lone continuation byte, a cut sequence, an overlong form, a surrogate.
  EXPECT_EQ(DecodeUtf8("a\x80"
                       "b\xD0"),
            (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD}));
  EXPECT_EQ(DecodeUtf8("\xC0\xAF"), (std::u32string{0xFFFD, 0xFFFD}));
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(ValidUtf8("ok Ж"), "ok Ж");
  EXPECT_EQ(ValidUtf8("x\xFFy"), "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace morvanta
