/*
 * Stream, image and archive operations offered to scripts, all working on TStream objects whose
 * current position is the state that calls share. Some functions start at that position, others
 * set it first, and each leaves it moved. Where a whole result replaces a stream's content, it is
 * first completed in memory and then passed to ReplaceContent, so a failure while producing it
 * leaves the target alone. Enciphering in both directions runs through Cipher; the question-file
 * functions add the choice of key from a query's row or parameters and pass the result to
 * StreamEncrypt or StreamDecrypt.
 */
#include "scripting/ScriptStreamOps.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "foundation/ServerUtils.h"
#include "platform/crypto/DecCipher.h"
#include "platform/db/ZDataset.h"
#include "platform/image/ImageCodecs.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "platform/zip/ArchiveReader.h"

namespace morvanta {
namespace {

constexpr int64_t kCopyBlock = 16384;
// Enough for the 48 characters GetMediaFileType keeps, even at four bytes each: 48 * 4 = 192.
constexpr int64_t kMediaProbeBytes = 192;

// At most size bytes from the position (negative: all that remain).
std::string ReadUpTo(TStream& s, int64_t size) {
  // A position past the end counts as nothing left instead of giving a negative length.
  int64_t left = std::max<int64_t>(s.Size() - s.Position(), 0);
  int64_t n = size < 0 ? left : std::min(size, left);
  std::string out(static_cast<size_t>(n), '\0');
  int64_t got = n > 0 ? s.Read(out.data(), n) : 0;
  // Read may deliver fewer bytes than asked for, so the unused zero bytes are cut off.
  out.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return out;
}

void ReplaceContent(TStream& s, std::string_view bytes) {
  // The old content goes first, so bytes must not be a view into the memory of s itself.
  s.SetSize(0);
  s.SetPosition(0);
  s.WriteString(bytes);
}

// True when the stream is a file stream over that very file.
bool IsSameFile(TStream& s, const std::string& fileName) {
  auto* f = dynamic_cast<TFileStream*>(&s);
  struct stat a, b;
  // Device and inode identify the file, so a link or a differently spelled path still matches. A
  // file that does not exist yet fails stat and gives false.
  return f && ::stat(f->FileName().c_str(), &a) == 0 && ::stat(fileName.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void Cipher(TStream& s, TStream& dst, int64_t size, std::string_view algo, std::string_view keyHex,
            std::string_view vectorHex, bool encrypt) {
  DecCipher cipher(algo, HexToBytes(keyHex), HexToBytes(vectorHex), encrypt);
  // Must come before the remaining length is taken, because dst may be s. For one shared 100-byte
  // stream at position 40, encrypting sees 60 bytes left and decrypting sees 100.
  if (!encrypt) dst.SetPosition(0);
  int64_t left = std::max<int64_t>(s.Size() - s.Position(), 0);
  if (size < 0) size = left;
  if (size > left) throw EReadError("Stream read error");
  if (&dst == &s) {
    // One stream, one position: all is read before anything is written.
    std::string data(static_cast<size_t>(size), '\0');
    s.ReadBuffer(data.data(), size);
    auto* p = reinterpret_cast<uint8_t*>(data.data());
    cipher.Update(p, p, data.size());
    dst.WriteString(data);
    return;
  }
  std::vector<uint8_t> buf(65536);  // a multiple of every block size
  // Chunks before the last are full buffers, so they end on block boundaries: 150000 bytes go
  // through as 65536, 65536 and 18928.
  while (size > 0) {
    int64_t n = std::min<int64_t>(size, int64_t(buf.size()));
    s.ReadBuffer(buf.data(), n);
    cipher.Update(buf.data(), buf.data(), size_t(n));
    dst.WriteBuffer(buf.data(), n);
    size -= n;
  }
}

std::string FieldText(TZReadOnlyQuery& q, std::string_view name, bool& found) {
  TField* f = q.FindField(name);
  // found tells a missing field from an empty one, since both return an empty text.
  found = f != nullptr;
  return f ? f->AsString() : std::string();
}

// The id overlays the start of the key text.
std::string ComposeKey(TZReadOnlyQuery& q, const std::string& keyText) {
  // The result keeps the length of keyText unless the id is longer: id "1234" over "abcdef99"
  // gives "1234ef99". QUESTION_ID is used only when there is no OBJ_ID field, not when that field
  // is empty. Encoding and decoding must compose the key alike.
  bool found = false;
  std::string id = FieldText(q, "OBJ_ID", found);
  if (!found) id = FieldText(q, "QUESTION_ID", found);
  return id + (keyText.size() > id.size() ? keyText.substr(id.size()) : std::string());
}

constexpr std::string_view kQuestionVector = "7f3a9c61d0e8b452";

[[noreturn]] void NoKey() {
  throw Exception("Ошибка при определении ключа шифрования");
}

// 64 characters, each a letter a-f or a digit with even odds, uniform
// within its group.
std::string NewQuestionKey() {
  std::string key;
  // Some random bytes are dropped below, so one batch of 64 can fall short and another is drawn.
  while (key.size() < 64) {
    uint8_t r[64];
    RandomBytes(r, sizeof r);
    for (uint8_t b : r) {
      if (key.size() == 64) break;
      bool letter = b & 0x80;
      unsigned v = b & 0x7F;  // 0..127
      if (letter) {
        // 126 is 21 * 6, so dropping 126 and 127 keeps the six letters equally likely; otherwise
        // 'a' and 'b' would come up more often. For digits the cut is 120 = 12 * 10 for the same
        // reason. Byte 0x85 has the top bit set and v = 5, which gives 'f'.
        if (v < 126) key += char('a' + v % 6);
      } else if (v < 120) {
        key += char('0' + v % 10);
      }
    }
  }
  return key;
}

}  // namespace

int64_t StreamReadInt(TStream& s, int64_t offset, int width) {
  s.SetPosition(offset);
  // Zeroed because a read near the end may fill only part of it.
  uint8_t b[8] = {};
  s.Read(b, width);
  uint64_t v = 0;
  // Starts at the most significant byte: bytes 34 12 with width 2 give 0x12, then 0x1234. With
  // width 8 the top bit becomes the sign, so eight FF bytes return -1.
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[i];
  return static_cast<int64_t>(v);
}

void StreamWriteInt(TStream& s, int64_t value, int64_t offset, int width) {
  uint8_t b[8];
  uint64_t v = static_cast<uint64_t>(value);
  // Only the low width bytes are kept: 65537 with width 2 is stored as 01 00.
  for (int i = 0; i < width; ++i) b[i] = uint8_t(v >> (8 * i));
  s.SetPosition(offset);
  s.WriteBuffer(b, width);
}

std::string StreamReadString(TStream& s, std::string_view encoding, int64_t size) {
  // size counts bytes, not characters, so it can cut a multi-byte character in two.
  std::string bytes = ReadUpTo(s, size);
  return DecodeCodePage(encoding, bytes);
}

void StreamWriteString(TStream& s, std::string_view value, std::string_view encoding) {
  CheckCodePage(encoding);
  s.WriteString(EncodeCodePage(encoding, value));
}

void StreamReadZLib(TStream& s, int64_t offset, int64_t size, TStream& data, uint64_t maxSize) {
  s.SetPosition(offset);
  // A negative size becomes 0 here, because ReadUpTo would take it as everything that remains.
  std::string in = ReadUpTo(s, std::max<int64_t>(size, 0));
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw EZDecompressionError("Ошибка инициализации zlib");
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Only Z_STREAM_END ends the loop normally. Truncated or empty input makes inflate return
  // Z_BUF_ERROR without output, which is reported as incomplete data instead of looping forever.
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    size_t produced = sizeof buf - z.avail_out;
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR ||
        (rc == Z_BUF_ERROR && produced == 0)) {
      inflateEnd(&z);
      throw EZDecompressionError(rc == Z_BUF_ERROR ? "Неполные данные zlib" : "Ошибка данных zlib");
    }
    // A small input can inflate to a huge output, so the limit is tested before each append.
    if (out.size() + produced > maxSize) {
      inflateEnd(&z);
      throw EInOutError("Распакованные данные превышают допустимый размер (1 ГиБ)");
    }
    out.append(buf, produced);
  }
  inflateEnd(&z);
  // The input was copied out beforehand, so data may even be s itself.
  ReplaceContent(data, out);
}

void StreamReadBuffer(TStream& s, int64_t offset, int64_t size, TStream& data) {
  if (&data == &s) {
    throw Exception("Нельзя указывать одинаковый входной и выходной потоки в ReadBuffer");
  }
  s.SetPosition(offset);
  data.SetSize(0);
  data.SetPosition(0);
  char buf[kCopyBlock];
  while (size > 0) {
    // Running out of source ends the copy without an error; data is then just shorter than size.
    int64_t n = s.Read(buf, std::min(size, kCopyBlock));
    if (n <= 0) break;
    data.WriteBuffer(buf, n);
    size -= n;
  }
}

void StreamLoadFromFile(TStream& s, const std::string& fileName) {
  // Opened before s is emptied, so a file that cannot be opened leaves the content of s in place.
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  if (IsSameFile(s, fileName)) {  // emptying it first would lose it
    s.Seek(0, TSeekOrigin::soEnd);
    return;
  }
  s.SetSize(0);
  s.SetPosition(0);
  s.CopyFrom(file, 0);
}

void StreamSaveToFile(TStream& s, const std::string& fileName) {
  if (IsSameFile(s, fileName)) {  // creating it anew would empty the source
    s.Seek(0, TSeekOrigin::soEnd);
    return;
  }
  TFileStream file(fileName, fmCreate | fmShareDenyWrite);
  file.CopyFrom(s, 0);
}

void StreamLoadFromStream(TStream& s, TStream& source) {
  // Emptying s would destroy the source too. Only the position moves, to the end, as after a real
  // copy.
  if (&source == &s) {
    s.Seek(0, TSeekOrigin::soEnd);
    return;
  }
  s.SetSize(0);
  s.SetPosition(0);
  s.CopyFrom(source, 0);
}

std::string StreamToBase64Text(TStream& s) {
  s.SetPosition(0);
  TStringStream out;
  StreamToBase64(s, out, 0);
  return out.DataString();
}

void StreamFromBase64Text(TStream& s, std::string_view text) {
  // Decoding finishes before the content is replaced, so an exception from it leaves s unchanged.
  ReplaceContent(s, DecodeBase64(text));
}

void StreamEncrypt(TStream& s, TStream& dst, int64_t size, std::string_view algo,
                   std::string_view keyHex, std::string_view vectorHex) {
  Cipher(s, dst, size, algo, keyHex, vectorHex, true);
}

void StreamDecrypt(TStream& s, TStream& dst, int64_t size, std::string_view algo,
                   std::string_view keyHex, std::string_view vectorHex) {
  Cipher(s, dst, size, algo, keyHex, vectorHex, false);
}

void EncodeQuestionFile(TStream& s, TZReadOnlyQuery& query, int64_t size, TStream& dst) {
  s.SetPosition(0);
  // Size 0 enciphers nothing: it only puts a new key into parameter K, or file_hash when there is
  // no K, and dst stays untouched.
  if (size == 0) {
    TZParam* p = query.FindParam("K");
    if (!p) p = query.FindParam("file_hash");
    if (p) p->SetAsString(NewQuestionKey());
    return;
  }
  std::string keyText;
  bool found = false;
  // The first non-empty text wins, so an empty K falls through to OUTPUT_KEY and then FILE_HASH.
  // The file_hash parameter is asked last.
  for (const char* name : {"K", "OUTPUT_KEY", "FILE_HASH"}) {
    keyText = FieldText(query, name, found);
    if (!keyText.empty()) break;
  }
  if (keyText.empty()) {
    if (TZParam* p = query.FindParam("file_hash")) keyText = p->AsString();
  }
  if (keyText.empty()) NoKey();
  StreamEncrypt(s, dst, size, "Rijndael", ComposeKey(query, keyText), kQuestionVector);
}

void DecodeQuestionFile(TStream& s, TZReadOnlyQuery& query, TStream& dst) {
  s.SetPosition(0);
  int64_t size = s.Size();
  // The row's size wins over the stream's length. A larger value raises EReadError in Cipher, a
  // smaller one leaves the tail out, and a negative one means up to the end.
  if (TField* f = query.FindField("FILE_SIZE")) size = f->AsInt64();
  bool found = false;
  std::string keyText = FieldText(query, "K", found);
  // FILE_HASH is consulted only when the row has no K field; an empty K ends in NoKey.
  if (!found) keyText = FieldText(query, "FILE_HASH", found);
  // Deciphering with a key made of the id alone would hand out garbage as
  // if it were the file.
  if (keyText.empty()) NoKey();
  StreamDecrypt(s, dst, size, "Rijndael", ComposeKey(query, keyText), kQuestionVector);
}

std::string GetMediaFileType(TStream& s, std::string_view encoding, int64_t size) {
  s.SetPosition(0);
  int64_t probe = size < 0 ? kMediaProbeBytes : std::min(size, kMediaProbeBytes);
  std::string text = StreamReadString(s, encoding, probe);
  // Positions count characters; an undecodable byte is one character (U+FFFD).
  std::u32string t;
  for (size_t i = 0; i < text.size() && t.size() < 48;) {
    uint32_t cp = 0;
    i += Utf8Decode(text, i, cp);
    t += char32_t(cp);
  }
  // 1-based inclusive positions; characters beyond the text match nothing.
  auto at = [&](size_t from, std::string_view what) {
    // at(5, "ftypqt") compares characters 5 to 10, so it needs at least 4 + 6 = 10 characters.
    if (t.size() < from - 1 + what.size()) return false;
    for (size_t k = 0; k < what.size(); ++k) {
      if (t[from - 1 + k] != char32_t(static_cast<unsigned char>(what[k]))) return false;
    }
    return true;
  };
  if (at(1, "ID3")) return "audio/mp3";
  // In a first Ogg page with one segment, 28 header bytes and a packet type byte precede the codec
  // name, which puts it at 30.
  if (at(1, "Ogg") && at(30, "theora")) return "video/ogg";
  if (at(1, "Ogg") && at(30, "vorbis")) return "audio/ogg";
  if (at(1, "fLaC")) return "audio/flac";
  // Characters 5 to 8 hold the RIFF chunk size, which varies and is not compared.
  if (at(1, "RIFF") && at(9, "WAVE")) return "audio/wav";
  if (at(1, "RIFF") && at(9, "AVI")) return "video/avi";
  if (at(5, "ftypmp4") || at(5, "ftypisom") || at(5, "ftypMSNV")) return "video/mp4";
  if (at(5, "ftypqt")) return "video/quicktime";
  if (at(32, "matroska") || at(31, "matroska")) return "video/mkv";
  if (at(32, "webm")) return "video/webm";
  return "application/octet-stream";
}

void StreamTiffToJpeg(TStream& s, TStream* out) {
  if (!out) throw EInOutError("Поток для выдачи результата не задан");
  s.SetPosition(0);
  if (s.Size() > kScriptMemoryLimit) throw EInOutError("Изображение слишком велико");
  std::string jpeg;
  // A memory stream is read in place through View, while others are first read into a string.
  if (auto* mem = dynamic_cast<TMemoryStream*>(&s)) {
    jpeg = TiffToJpegBytes(mem->View());
  } else {
    jpeg = TiffToJpegBytes(s.ReadRest());
  }
  out->WriteString(jpeg);
  if (dynamic_cast<TMemoryStream*>(out)) out->SetPosition(0);
}

void ExtractImageArea(const std::string& fileName, double x, double y, double width, double height,
                      TStream* dest) {
  if (!dest) throw EInOutError("Выходной поток Dest не задан");
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  // The dot must follow the last slash, so "/a.b/pic" has no extension.
  std::string ext = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                        ? LowerAscii(fileName.substr(dot))
                        : std::string();
  if (ext != ".png") throw EInOutError("Неподдерживаемый формат файла изображения " + ext);
  // Whole pixels, halves to even; far-off values are clamped, which draws
  // the same nothing.
  auto pixels = [](double v) -> int64_t {
    // clamp lets NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(v)) throw EConvertError("Недопустимая координата изображения");
    return static_cast<int64_t>(std::nearbyint(std::clamp(v, -1e9, 1e9)));
  };
  std::string png = ReadFileBytes(fileName);
  dest->WriteString(MaskPngArea(png, pixels(x), pixels(y), pixels(width), pixels(height)));
}

void ReadArchiveList(const std::string& archiveName, const std::string& password,
                     TStringList* list) {
  if (!list) throw Exception("AList не задан");
  // Listed before the old entries are cleared, so a failing archive leaves the list as it was.
  std::vector<std::string> names = ListArchive(archiveName, password);
  list->Clear();
  for (auto& n : names) list->Add(std::move(n));
}

void ReadArchiveFile(const std::string& archiveName, const std::string& password,
                     const std::string& fileName, TStream* stream) {
  if (!stream) throw Exception("AStream не задан");
  std::string data = ExtractArchiveItem(archiveName, password, fileName);
  ReplaceContent(*stream, data);
  stream->SetPosition(0);
}

}  // namespace morvanta
