// Image reading: any bytes convert or are refused with our exception, as a
// TIFF and as a PNG masked with a rectangle taken from the first bytes; a
// masked PNG keeps the picture's size.
#include <png.h>

#include <cstring>
#include <string>

#include "platform/image/ImageCodecs.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const auto coord = [&](int i) { return int64_t(int8_t(data[i])); };
  const std::string_view bytes = fuzz::AsText(data + 4, size - 4);
  std::string jpeg;
  if (fuzz::Accepts([&] { jpeg = TiffToJpegBytes(bytes); })) {
    MORVANTA_FUZZ_CHECK(jpeg.size() > 4 && jpeg.compare(0, 2, "\xff\xd8") == 0);
  }
  std::string png;
  if (fuzz::Accepts([&] { png = MaskPngArea(bytes, coord(0), coord(1), coord(2), coord(3)); })) {
    png_image in, out;
    std::memset(&in, 0, sizeof in);
    std::memset(&out, 0, sizeof out);
    in.version = out.version = PNG_IMAGE_VERSION;
    MORVANTA_FUZZ_CHECK(png_image_begin_read_from_memory(&in, bytes.data(), bytes.size()));
    MORVANTA_FUZZ_CHECK(png_image_begin_read_from_memory(&out, png.data(), png.size()));
    MORVANTA_FUZZ_CHECK(in.width == out.width && in.height == out.height);
    png_image_free(&in);
    png_image_free(&out);
  }
  return 0;
}
