// The libharu layer: error recording, fonts, pages, drawing and saving.
#include "platform/pdf/PdfWriter.h"

#include <hpdf.h>
#include <hpdf_conf.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"

namespace morvanta {

namespace {

HPDF_Doc Doc(void* p) {
  return static_cast<HPDF_Doc>(p);
}
HPDF_Page PageOf(void* p) {
  return static_cast<HPDF_Page>(p);
}

const char* DescribeHaruError(unsigned long error) {
  switch (error) {
    case HPDF_FAILD_TO_ALLOC_MEM:
      return "out of memory";
    case HPDF_FILE_IO_ERROR:
      return "file input/output error";
    case HPDF_FILE_OPEN_ERROR:
      return "cannot open file";
    case HPDF_INVALID_JPEG_DATA:
    case HPDF_UNSUPPORTED_JPEG_FORMAT:
      return "invalid JPEG data";
    case HPDF_INVALID_TTC_FILE:
    case HPDF_INVALID_TTC_INDEX:
    case HPDF_TTF_INVALID_CMAP:
    case HPDF_TTF_INVALID_FOMAT:
    case HPDF_TTF_MISSING_TABLE:
      return "invalid TrueType font";
    case HPDF_TTF_CANNOT_EMBEDDING_FONT:
      return "the font does not allow embedding";
    case HPDF_PAGE_INVALID_SIZE:
      return "invalid page size";
    case HPDF_PAGE_INVALID_FONT_SIZE:
      return "invalid font size";
    default:
      return "error";
  }
}

// The ToUnicode CMap of a font whose codes are the two-byte Unicode values of
// its characters: each code stands for itself in UTF-16 (surrogates, which
// no code is, left out). A bfrange may not run past its last byte, so one
// range per high byte, at most 100 to a block.
std::string IdentityToUnicodeCMap() {
  std::vector<int> highBytes;
  for (int high = 0; high < 256; ++high)
    if (high < 0xD8 || high > 0xDF) highBytes.push_back(high);
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n"
      "12 dict begin\n"
      "begincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n"
      "/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  for (size_t from = 0; from < highBytes.size(); from += 100) {
    const size_t to = std::min(highBytes.size(), from + 100);
    cmap += std::to_string(to - from) + " beginbfrange\n";
    for (size_t i = from; i < to; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", highBytes[i], highBytes[i],
                    highBytes[i]);
      cmap += line;
    }
    cmap += "endbfrange\n";
  }
  cmap +=
      "endcmap\n"
      "CMapName currentdict /CMap defineresource pop\n"
      "end\n"
      "end\n";
  return cmap;
}

// libharu's UTF-8 fonts write each character as its two-byte Unicode value,
// but give them their encoding CMap as ToUnicode, which readers refuse
// ("begincidrange" has no place there). The stream is given the identity
// instead; the object stays where the font refers to it.
void UseIdentityToUnicode(HPDF_Font font) {
  auto toUnicode = static_cast<HPDF_Dict>(HPDF_Dict_GetItem(font, "ToUnicode", HPDF_OCLASS_DICT));
  if (toUnicode == nullptr || toUnicode->stream == nullptr) return;
  static const std::string cmap = IdentityToUnicodeCMap();
  HPDF_Stream stream = HPDF_MemStream_New(toUnicode->mmgr, HPDF_STREAM_BUF_SIZ);
  if (stream == nullptr) return;  // the document records the failure
  if (HPDF_Stream_Write(stream, reinterpret_cast<const HPDF_BYTE*>(cmap.data()),
                        HPDF_UINT(cmap.size())) != HPDF_OK) {
    HPDF_Stream_Free(stream);
    return;
  }
  HPDF_Stream_Free(toUnicode->stream);
  toUnicode->stream = stream;
}

// Numbers reach libharu as floats written by its own formatter, which has no
// answer for NaN or infinity.
float Real(double value) {
  if (!std::isfinite(value)) throw EPdfError("PDF: invalid number in drawing");
  return float(value);
}

float PageLimit(double value) {
  return float(std::clamp(value, 3.0, 14400.0));
}

// A colour 0xRRGGBB as libharu's three components.
struct Rgb {
  explicit Rgb(uint32_t rgb)
      : r(float((rgb >> 16) & 0xFF) / 255),
        g(float((rgb >> 8) & 0xFF) / 255),
        b(float(rgb & 0xFF) / 255) {}
  float r, g, b;
};

// libjpeg leaves through longjmp on an error: nothing with a destructor may
// live in the frame that calls setjmp.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void OnJpegError(j_common_ptr info) {
  longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->jump, 1);
}

void OnJpegMessage(j_common_ptr) {}

// Reads the JPEG header; false when the data is not a readable JPEG image.
bool ReadJpegHeader(const unsigned char* data, unsigned long size, int* width, int* height) {
  jpeg_decompress_struct info;
  JpegErrorManager errors;
  info.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = OnJpegError;
  errors.pub.output_message = OnJpegMessage;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  jpeg_read_header(&info, TRUE);
  *width = int(info.image_width);
  *height = int(info.image_height);
  jpeg_destroy_decompress(&info);
  return *width > 0 && *height > 0;
}

}  // namespace

// ---- page

TPdfWriterPage::TPdfWriterPage(TPdfWriter& doc, void* page, double width, double height)
    : doc_(doc), page_(page), width_(width), height_(height) {}

void TPdfWriterPage::SetSize(double width, double height) {
  const float w = PageLimit(Real(width));
  const float h = PageLimit(Real(height));
  HPDF_Page_SetWidth(PageOf(page_), w);
  HPDF_Page_SetHeight(PageOf(page_), h);
  doc_.Check("page size");
  width_ = width;
  height_ = height;
}

void TPdfWriterPage::SetFont(int index, double size, bool simulateBold, bool simulateItalic) {
  if (index < 0 || size_t(index) >= doc_.FontCount())
    throw EPdfError("PDF: font index out of range");
  Real(size);
  fontIndex_ = index;
  fontSize_ = size;
  simBold_ = simulateBold;
  simItalic_ = simulateItalic;
  fontApplied_ = false;
}

void TPdfWriterPage::ApplyFont() {
  if (fontApplied_) return;
  HPDF_Page_SetFontAndSize(PageOf(page_), static_cast<HPDF_Font>(doc_.FontHandle(fontIndex_)),
                           float(fontSize_));
  doc_.Check("font");
  fontApplied_ = true;
}

void TPdfWriterPage::TextOut(double x, double y, std::string_view utf8, bool underline,
                             bool strikeout) {
  if (fontIndex_ < 0) throw EPdfError("Font not set before drawing");
  if (utf8.empty()) return;
  const float fx = Real(x);
  const float fy = Real(y);
  const std::string text = ValidUtf8(utf8);
  HPDF_Page page = PageOf(page_);
  const TFontCacheEntry& entry = doc_.FontEntry(fontIndex_);
  // Bold and italic are drawn by the face itself when it has them.
  const bool fakeBold = simBold_ && !entry.Bold();
  const bool fakeItalic = simItalic_ && !entry.Italic();
  if (fakeBold) {
    HPDF_Page_GSave(page);
    HPDF_Page_SetLineWidth(page, float(fontSize_ / 30));
    const Rgb c(fillColor_);
    HPDF_Page_SetRGBStroke(page, c.r, c.g, c.b);
  }
  HPDF_Page_BeginText(page);
  ApplyFont();
  if (fakeBold) HPDF_Page_SetTextRenderingMode(page, HPDF_FILL_THEN_STROKE);
  if (fakeItalic) {
    HPDF_Page_SetTextMatrix(page, 1, 0, 0.21f, 1, fx, fy);
    HPDF_Page_ShowText(page, text.c_str());
  } else {
    HPDF_Page_TextOut(page, fx, fy, text.c_str());
  }
  HPDF_Page_EndText(page);
  if (fakeBold) {
    HPDF_Page_GRestore(page);
    // The saved state is back: the font, width and colour of before the text.
    fontApplied_ = false;
    lineWidth_ = -1;
  }
  doc_.Check("text");
  if (underline || strikeout) {
    // The drawn width, as libharu placed the glyphs.
    const double width = HPDF_Page_TextWidth(page, text.c_str());
    const double scale = fontSize_ / entry.UnitsPerEm();
    for (const auto& [wanted, line] :
         {std::pair{underline, entry.Underline()}, std::pair{strikeout, entry.Strikeout()}}) {
      if (!wanted) continue;
      const double thickness = line.thickness * scale;
      HPDF_Page_Rectangle(page, fx, Real(y + line.position * scale - thickness / 2), Real(width),
                          Real(thickness));
      HPDF_Page_Fill(page);
    }
    doc_.Check("text lines");
  }
}

void TPdfWriterPage::TextOutRotated(double x, double y, std::string_view utf8, double degrees) {
  if (fontIndex_ < 0) throw EPdfError("Font not set before drawing");
  if (utf8.empty()) return;
  const double rad = Real(degrees) * M_PI / 180;
  const float c = float(std::cos(rad)), s = float(std::sin(rad));
  const std::string text = ValidUtf8(utf8);
  HPDF_Page page = PageOf(page_);
  HPDF_Page_BeginText(page);
  ApplyFont();
  HPDF_Page_SetTextMatrix(page, c, s, -s, c, Real(x), Real(y));
  HPDF_Page_ShowText(page, text.c_str());
  HPDF_Page_EndText(page);
  doc_.Check("text");
}

void TPdfWriterPage::ApplyLineWidth(double width) {
  if (width == lineWidth_) return;
  HPDF_Page_SetLineWidth(PageOf(page_), std::max(0.0f, Real(width)));
  lineWidth_ = width;
}

void TPdfWriterPage::Line(double x1, double y1, double x2, double y2, double lineWidth) {
  HPDF_Page page = PageOf(page_);
  ApplyLineWidth(lineWidth);
  HPDF_Page_MoveTo(page, Real(x1), Real(y1));
  HPDF_Page_LineTo(page, Real(x2), Real(y2));
  HPDF_Page_Stroke(page);
  doc_.Check("line");
}

void TPdfWriterPage::FillRects(const TPdfRect* rects, size_t count, double lineWidth) {
  if (count == 0) return;
  HPDF_Page page = PageOf(page_);
  ApplyLineWidth(lineWidth);
  for (size_t i = 0; i < count; ++i) {
    const TPdfRect& r = rects[i];
    HPDF_Page_Rectangle(page, Real(r.x), Real(r.y), Real(r.width), Real(r.height));
  }
  HPDF_Page_Fill(page);
  doc_.Check("rectangle");
}

void TPdfWriterPage::SetStrokeColor(uint32_t rgb) {
  strokeColor_ = rgb & 0xFFFFFF;
  const Rgb c(strokeColor_);
  HPDF_Page_SetRGBStroke(PageOf(page_), c.r, c.g, c.b);
  doc_.Check("colour");
}

void TPdfWriterPage::SetFillColor(uint32_t rgb) {
  fillColor_ = rgb & 0xFFFFFF;
  const Rgb c(fillColor_);
  HPDF_Page_SetRGBFill(PageOf(page_), c.r, c.g, c.b);
  doc_.Check("colour");
}

void TPdfWriterPage::BeginClip(const TPdfRect& r) {
  HPDF_Page page = PageOf(page_);
  HPDF_Page_GSave(page);
  HPDF_Page_Rectangle(page, Real(r.x), Real(r.y), Real(r.width), Real(r.height));
  HPDF_Page_Clip(page);
  HPDF_Page_EndPath(page);
  doc_.Check("clip");
}

void TPdfWriterPage::EndClip() {
  HPDF_Page page = PageOf(page_);
  HPDF_Page_GRestore(page);
  // The state of before the clip is back: what was set inside is set again.
  fontApplied_ = false;
  lineWidth_ = -1;
  const Rgb fill(fillColor_), stroke(strokeColor_);
  HPDF_Page_SetRGBFill(page, fill.r, fill.g, fill.b);
  HPDF_Page_SetRGBStroke(page, stroke.r, stroke.g, stroke.b);
  doc_.Check("clip");
}

void TPdfWriterPage::DrawImage(int index, double x, double y, double width, double height) {
  HPDF_Page_DrawImage(PageOf(page_), static_cast<HPDF_Image>(doc_.ImageHandle(index)), Real(x),
                      Real(y), Real(width), Real(height));
  doc_.Check("image");
}

// ---- document

void TPdfWriter::OnError(unsigned long error, unsigned long detail, void* user) noexcept {
  auto* state = static_cast<ErrorState*>(user);
  // The first error is the cause; later ones follow from it.
  if (state->error == 0) {
    state->error = error;
    state->detail = detail;
  }
}

TPdfWriter::TPdfWriter() : error_(std::make_unique<ErrorState>()) {
  doc_ = HPDF_New(&TPdfWriter::OnError, error_.get());
  if (!doc_) throw EPdfError("PDF: cannot create a document");
  // The encoders outlive NewDoc: registering them again would be an error.
  HPDF_UseUTFEncodings(Doc(doc_));
  StartDocument();
}

TPdfWriter::~TPdfWriter() {
  if (doc_) HPDF_Free(Doc(doc_));
}

void TPdfWriter::StartDocument() {
  HPDF_SetCompressionMode(Doc(doc_), HPDF_COMP_ALL);
  Check("start");
}

void TPdfWriter::Check(const char* operation) {
  // Some failures are only stored in the document, not reported to the handler.
  if (error_->error == 0 && HPDF_GetError(Doc(doc_)) == HPDF_OK) return;
  const unsigned long error = error_->error != 0 ? error_->error : HPDF_GetError(Doc(doc_));
  const unsigned long detail = error_->error != 0 ? error_->detail : HPDF_GetErrorDetail(Doc(doc_));
  *error_ = {};
  HPDF_ResetError(Doc(doc_));
  char code[64];
  std::snprintf(code, sizeof code, " (0x%04lX, %lu)", error, detail);
  throw EPdfError(std::string("PDF ") + operation + ": " + DescribeHaruError(error) + code);
}

void TPdfWriter::NewDoc() {
  pages_.clear();
  fonts_.clear();
  loaded_.clear();
  images_.clear();
  sections_.clear();
  HPDF_NewDoc(Doc(doc_));
  Check("new document");
  StartDocument();
}

void TPdfWriter::SetTitle(const std::string& title) {
  HPDF_SetInfoAttr(Doc(doc_), HPDF_INFO_TITLE, ValidUtf8(title).c_str());
  Check("title");
}

void TPdfWriter::SetPageMode(int mode) {
  static const char* const kModes[] = {"UseNone",    "UseOutlines", "UseThumbs",
                                       "FullScreen", "UseOC",       "UseAttachments"};
  if (mode < 0 || mode > 5) throw EPdfError("PDF: invalid page mode " + std::to_string(mode));
  // libharu names only the first four; the catalog takes any name.
  HPDF_Dict_AddName(Doc(doc_)->catalog, "PageMode", kModes[mode]);
  Check("page mode");
}

TPdfWriterPage& TPdfWriter::AddPage(double width, double height) {
  HPDF_Page page = HPDF_AddPage(Doc(doc_));
  Check("new page");
  pages_.push_back(std::make_unique<TPdfWriterPage>(*this, page, width, height));
  TPdfWriterPage& result = *pages_.back();
  result.SetSize(width, height);
  return result;
}

int TPdfWriter::FindFont(std::string_view name) const {
  for (size_t i = 0; i < fonts_.size(); ++i)
    if (fonts_[i].name == name) return int(i);
  return -1;
}

int TPdfWriter::AddFont(const std::string& name, const TFontCacheEntry& entry) {
  const LoadedFile* loaded = nullptr;
  for (const LoadedFile& f : loaded_)
    if (f.file == entry.FileName() && f.face == entry.FaceIndex()) loaded = &f;
  if (!loaded) {
    const char* haruName =
        entry.FaceIndex() == 0
            ? HPDF_LoadTTFontFromFile(Doc(doc_), entry.FileName().c_str(), HPDF_TRUE)
            : HPDF_LoadTTFontFromFile2(Doc(doc_), entry.FileName().c_str(),
                                       HPDF_UINT(entry.FaceIndex()), HPDF_TRUE);
    Check("font file");
    if (!haruName) throw EPdfError("PDF font file: cannot load " + entry.FileName());
    loaded_.push_back({entry.FileName(), entry.FaceIndex(), haruName});
    loaded = &loaded_.back();
  }
  HPDF_Font font = HPDF_GetFont(Doc(doc_), loaded->haruName.c_str(), "UTF-8");
  Check("font");
  UseIdentityToUnicode(font);
  Check("font");
  fonts_.push_back({name, &entry, font});
  return int(fonts_.size() - 1);
}

int TPdfWriter::AddJpegImage(std::string_view bytes) {
  int width = 0;
  int height = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 4 || !ReadJpegHeader(data, (unsigned long)bytes.size(), &width, &height))
    throw EPdfError("Invalid JPEG image data");
  HPDF_Image image = HPDF_LoadJpegImageFromMem(Doc(doc_), data, HPDF_UINT(bytes.size()));
  if (error_->error != 0 || !image) {
    *error_ = {};
    HPDF_ResetError(Doc(doc_));
    throw EPdfError("Invalid JPEG image data");
  }
  images_.push_back({image, width, height});
  return int(images_.size() - 1);
}

std::string TPdfWriter::SaveToString() {
  HPDF_Doc doc = Doc(doc_);
  HPDF_SaveToStream(doc);
  Check("save");
  // A second save leaves libharu's read position inside the freed first
  // copy; reading starts at the beginning of the new one.
  HPDF_ResetStream(doc);
  std::string out(HPDF_GetStreamSize(doc), '\0');
  size_t done = 0;
  while (done < out.size()) {
    HPDF_UINT32 chunk = HPDF_UINT32(out.size() - done);
    const HPDF_STATUS status =
        HPDF_ReadFromStream(doc, reinterpret_cast<HPDF_BYTE*>(out.data() + done), &chunk);
    done += chunk;
    if (status == HPDF_STREAM_EOF || chunk == 0) break;
    Check("save");
  }
  *error_ = {};  // the end of the stream is reported as an error too
  HPDF_ResetError(doc);
  HPDF_ResetStream(doc);
  out.resize(done);
  return out;
}

void TPdfWriter::SaveToStream(TStream& stream) {
  stream.WriteString(SaveToString());
}

void TPdfWriter::SaveToFile(const std::string& fileName) {
  const std::string bytes = SaveToString();
  TFileStream file(fileName, fmCreate);
  file.WriteString(bytes);
}

}  // namespace morvanta
