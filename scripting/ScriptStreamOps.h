// What the script stream classes and the archive and image functions do,
// over the native streams; the script bindings only forward here. One thread
// at a time per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// Broken zlib data.
MORVANTA_EXCEPTION_CLASS(EZDecompressionError, Exception);

class TStream;
class TStringList;
class TZReadOnlyQuery;

// The most a script holds in memory at once: a memory stream's size, inflated data, an image
// to convert.
inline constexpr int64_t kScriptMemoryLimit = int64_t(1) << 30;

// Little-endian values at offset from the beginning; width 1, 2, 4 or 8.
// Widths below 8 read unsigned; missing bytes read as zero.
int64_t StreamReadInt(TStream& s, int64_t offset, int width);
void StreamWriteInt(TStream& s, int64_t value, int64_t offset, int width);

// size bytes from the position (negative: to the end), decoded; the bytes
// are read before the code page name is checked.
std::string StreamReadString(TStream& s, std::string_view encoding, int64_t size);
// Checks the code page name before anything is written.
void StreamWriteString(TStream& s, std::string_view value, std::string_view encoding);

// Inflates up to size bytes at offset (one zlib stream) and replaces data's
// content with the result, leaving data at its end. EZDecompressionError for
// broken data; EInOutError past 1 GiB of output. data is left as it was on
// failure.
void StreamReadZLib(TStream& s, int64_t offset, int64_t size, TStream& data,
                    uint64_t maxSize = kScriptMemoryLimit);
// Copies up to size bytes from offset into data, replacing its content.
void StreamReadBuffer(TStream& s, int64_t offset, int64_t size, TStream& data);

// Each replaces or writes the whole content and leaves the position at the end.
void StreamLoadFromFile(TStream& s, const std::string& fileName);
void StreamSaveToFile(TStream& s, const std::string& fileName);
void StreamLoadFromStream(TStream& s, TStream& source);

std::string StreamToBase64Text(TStream& s);
void StreamFromBase64Text(TStream& s, std::string_view text);

// size bytes (negative: to the end) from the position into dst at its
// position; EReadError "Stream read error", before anything is written, when
// fewer remain. Key and vector are hexadecimal texts. Decrypt first moves dst
// to its beginning.
void StreamEncrypt(TStream& s, TStream& dst, int64_t size, std::string_view algo,
                   std::string_view keyHex, std::string_view vectorHex);
void StreamDecrypt(TStream& s, TStream& dst, int64_t size, std::string_view algo,
                   std::string_view keyHex, std::string_view vectorHex);

// The enciphered question files; the key material comes from the query's
// current row or parameters. Exception "Ошибка при определении ключа
// шифрования" when no key is found.
void EncodeQuestionFile(TStream& s, TZReadOnlyQuery& query, int64_t size, TStream& dst);
void DecodeQuestionFile(TStream& s, TZReadOnlyQuery& query, TStream& dst);

// The media type from the first bytes of the content (at most 192 are read).
std::string GetMediaFileType(TStream& s, std::string_view encoding, int64_t size);

// The TIFF content as a JPEG written at out's position; a memory stream is
// then moved to its beginning. EInOutError when out is null.
void StreamTiffToJpeg(TStream& s, TStream* out);

// A PNG copy of the PNG file masked to the rectangle, written at dest's position.
void ExtractImageArea(const std::string& fileName, double x, double y, double width, double height,
                      TStream* dest);

void ReadArchiveList(const std::string& archiveName, const std::string& password,
                     TStringList* list);
// Replaces the stream's content with the item and moves it to its beginning;
// the stream is untouched when the item cannot be read.
void ReadArchiveFile(const std::string& archiveName, const std::string& password,
                     const std::string& fileName, TStream* stream);

}  // namespace morvanta
