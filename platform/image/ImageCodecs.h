// Image conversions over libtiff, libjpeg and libpng. The libraries' error
// callbacks and long jumps stay inside this module: callers see exceptions.
// Pictures beyond kMaxImagePixels are refused before their pixels are read.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// A picture the libraries could not read or write; the message is theirs.
MORVANTA_EXCEPTION_CLASS(EImageError, Exception);

inline constexpr uint64_t kMaxImagePixels = 200'000'000;

// The TIFF image as a baseline JPEG of quality 100 (RGB, alpha dropped).
// EImageError for content that is not a readable TIFF image; EInOutError
// past the pixel cap.
std::string TiffToJpegBytes(std::string_view tiff);

// The PNG picture with everything outside the rectangle (and a margin of one
// pixel round it) painted opaque white and three one-pixel outlines of
// colour 0x10000000 (ARGB) set round the rectangle, as a new PNG of the same
// size. Coordinates are whole pixels and may reach outside the picture.
// EImageError for content libpng cannot read; EInOutError "Изображение
// имеет нулевой размер или пусто" for an empty picture or past the cap.
std::string MaskPngArea(std::string_view png, int64_t x, int64_t y, int64_t width, int64_t height);

}  // namespace morvanta
