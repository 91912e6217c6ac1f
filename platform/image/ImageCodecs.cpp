/*
 * Turns a TIFF held in memory into a JPEG, and blanks out the part of a PNG outside a given
 * rectangle, drawing a faint outline around what remains. Both conversions hold the decoded
 * picture in memory at four bytes a pixel and check the pixel count against kMaxImagePixels before
 * they allocate it. The libtiff callbacks share one TiffSource, which carries the input, the read
 * position and the first error. A libjpeg error jumps back into EncodeJpeg and leaves it as a flag
 * and a text, which TiffToJpegBytes turns into an exception.
 */
#include "platform/image/ImageCodecs.h"

#include <png.h>
#include <tiffio.h>

// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace morvanta {
namespace {

[[noreturn]] void TooLarge() {
  throw EInOutError("Изображение слишком велико (более 200 мегапикселей)");
}

// ---- TIFF over a byte range, errors gathered instead of printed.

struct TiffSource {
  std::string_view bytes;
  uint64_t pos = 0;
  std::string error;
};

// Gives fewer bytes than asked near the end: with 10 left, a request for 16 copies 10. A position
// past the end, which TiffSeek lets through, gives 0.
tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t size) {
  auto* s = static_cast<TiffSource*>(h);
  if (size <= 0 || s->pos >= s->bytes.size()) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(size), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, n);
  s->pos += n;
  return tmsize_t(n);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) {
  return 0;
}
// Offsets are unsigned, so a step back arrives as a huge number and works by wrap-around: from
// 100, an offset of 2^64 - 4 gives 96.
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->bytes.size() : 0;
  s->pos = base + off;
  return s->pos;
}
int TiffClose(thandle_t) {
  return 0;
}
toff_t TiffSize(thandle_t h) {
  return static_cast<TiffSource*>(h)->bytes.size();
}
int TiffMap(thandle_t, void**, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}

// Keeps the first error, since later ones often just follow from it. The result 1 tells libtiff
// that the message is handled and its global handler need not run.
int TiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char msg[512];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    s->error = std::string(module ? module : "TIFF") + ": " + msg;
  }
  return 1;
}
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffClose_ {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// ---- JPEG: the only frame libjpeg may jump out of is EncodeJpeg's own.

struct JpegError {
  // Must stay the first member: JpegErrorExit casts the jpeg_error_mgr pointer back to JpegError.
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect this handler to return; the jump goes to the setjmp in EncodeJpeg, which
// must still be running.
extern "C" void JpegErrorExit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  longjmp(err->jump, 1);
}
extern "C" void JpegOutput(j_common_ptr) {}

// Plain C data only in this frame: a long jump skips no destructor. rgba
// holds width x height pixels, rows from the top; row is 3 x width bytes.
bool EncodeJpeg(const uint32_t* rgba, uint32_t width, uint32_t height, unsigned char* row,
                unsigned char** out, unsigned long* outSize, char* message) {
  jpeg_compress_struct cinfo;
  JpegError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.output_message = JpegOutput;
  // Set before jpeg_create_compress, which can itself fail; the zeroed cinfo lets
  // jpeg_destroy_compress run even then.
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outSize);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    const uint32_t* src = rgba + size_t(cinfo.next_scanline) * width;
    for (uint32_t x = 0; x < width; ++x) {
      // The raster packs red in the lowest byte: 0xFF112233 gives 0x33, 0x22, 0x11. The alpha byte
      // is dropped, as JPEG has none.
      row[3 * x] = TIFFGetR(src[x]);
      row[3 * x + 1] = TIFFGetG(src[x]);
      row[3 * x + 2] = TIFFGetB(src[x]);
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// ---- PNG through libpng's simplified interface, which keeps its jumps inside.

struct PngImage {
  png_image image;
  PngImage() {
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
  }
  ~PngImage() { png_image_free(&image); }
  [[noreturn]] void Fail() const {
    throw EImageError(std::string("PNG: ") +
                      (image.message[0] ? image.message : "the picture cannot be read"));
  }
};

}  // namespace

std::string TiffToJpegBytes(std::string_view tiff) {
  TiffSource src;
  src.bytes = tiff;
  std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(),
                                                                    TIFFOpenOptionsFree);
  TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), TiffError, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), TiffWarning, &src);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(kMaxImagePixels * 4));
  std::unique_ptr<TIFF, TiffClose_> tif(TIFFClientOpenExt("stream", "rm", &src, TiffRead, TiffWrite,
                                                          TiffSeek, TiffClose, TiffSize, TiffMap,
                                                          TiffUnmap, opts.get()));
  auto fail = [&]() -> EImageError {
    return EImageError(src.error.empty() ? "TIFF: the picture cannot be read" : src.error);
  };
  if (!tif) throw fail();
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
    throw fail();
  }
  // Widened before multiplying: 65536 x 65536 would be 0 in 32 bits and pass the check.
  if (uint64_t(width) * height > kMaxImagePixels) TooLarge();
  std::vector<uint32_t> raster(size_t(width) * height);
  // The top-left orientation gives EncodeJpeg its rows from the top. The final 0 asks libtiff to
  // go on after a decoding error where it can.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    throw fail();
  }
  tif.reset();

  std::vector<unsigned char> row(size_t(width) * 3);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  char message[JMSG_LENGTH_MAX] = {};
  bool ok = EncodeJpeg(raster.data(), width, height, row.data(), &out, &outSize, message);
  std::unique_ptr<unsigned char, void (*)(void*)> owned(out, std::free);
  if (!ok) throw EImageError(std::string("JPEG: ") + message);
  return std::string(reinterpret_cast<const char*>(out), outSize);
}

std::string MaskPngArea(std::string_view png, int64_t x, int64_t y, int64_t width, int64_t height) {
  PngImage in;
  if (!png_image_begin_read_from_memory(&in.image, png.data(), png.size())) in.Fail();
  const int64_t w = in.image.width, h = in.image.height;
  if (w <= 0 || h <= 0) throw EInOutError("Изображение имеет нулевой размер или пусто");
  if (uint64_t(w) * uint64_t(h) > kMaxImagePixels) TooLarge();
  // Must come before PNG_IMAGE_SIZE, which computes the buffer size from the format; libpng
  // converts the file's own pixels to RGBA.
  in.image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(in.image));
  if (!png_image_finish_read(&in.image, nullptr, px.data(), 0, nullptr)) in.Fail();

  auto set = [&](int64_t cx, int64_t cy, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if (cx < 0 || cy < 0 || cx >= w || cy >= h) return;
    uint8_t* p = &px[size_t(cy * w + cx) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  auto white = [&](int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    x1 = std::max<int64_t>(x1, 0), y1 = std::max<int64_t>(y1, 0);
    x2 = std::min(x2, w), y2 = std::min(y2, h);
    for (int64_t cy = y1; cy < y2; ++cy) {
      for (int64_t cx = x1; cx < x2; ++cx) set(cx, cy, 255, 255, 255, 255);
    }
  };
  // One column or row next to the rectangle is left out: with x = 10 and width = 20, columns 0 to
  // 8 and those from 31 on turn white. Columns 9 and 30 are left to the outline with m = 1 below.
  if (x > 0) white(0, 0, x - 1, h);
  if (y > 0) white(0, 0, w, y - 1);
  if (x + width < w) white(x + width + 1, 0, w, h);
  if (y + height < h) white(0, y + height + 1, w, h);
  // Outlines with the right and bottom edge excluded, like the rectangle.
  auto frame = [&](int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
    if (x2 <= x1 || y2 <= y1) return;
    // Clamping keeps the loops short for a rectangle far larger than the picture; set drops the
    // points that still fall outside.
    int64_t cx1 = std::max<int64_t>(x1, -1), cx2 = std::min(x2, w + 1);
    int64_t cy1 = std::max<int64_t>(y1, -1), cy2 = std::min(y2, h + 1);
    for (int64_t cx = cx1; cx < cx2; ++cx) {
      set(cx, y1, 0, 0, 0, 0x10);
      set(cx, y2 - 1, 0, 0, 0, 0x10);
    }
    for (int64_t cy = cy1; cy < cy2; ++cy) {
      set(x1, cy, 0, 0, 0, 0x10);
      set(x2 - 1, cy, 0, 0, 0, 0x10);
    }
  };
  // Three nested outlines: with x = 10 and width = 20 the left edges lie at 10, 9 and 8, the right
  // ones at 29, 30 and 31. Pixels are overwritten, not blended, with black at alpha 16 of 255.
  for (int64_t m = 0; m <= 2; ++m) frame(x - m, y - m, x + width + m, y + height + m);

  PngImage out;
  out.image.width = uint32_t(w);
  out.image.height = uint32_t(h);
  out.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer the call just measures the size; the second one writes.
  if (!png_image_write_to_memory(&out.image, nullptr, &size, 0, px.data(), 0, nullptr)) out.Fail();
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&out.image, bytes.data(), &size, 0, px.data(), 0, nullptr)) {
    out.Fail();
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace morvanta
