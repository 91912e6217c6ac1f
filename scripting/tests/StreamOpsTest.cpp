/*
 * Checks the stream operations offered to scripts by feeding them small inputs built in memory or
 * in a temporary directory and comparing bytes, stream positions and error texts. Expected results
 * come from fixed tables, or from zlib, libpng, libjpeg and libtiff called directly, so that a
 * mistake in the tested code is not repeated in the expectation. Failing calls go through one
 * helper that turns the exception into text, and many tests then confirm that the output stream
 * was left as it was. Helpers that craft or decode pictures stand just before the tests that use
 * them. Tests share only constants and can run in any order; inside a test, streams are often
 * reused, so the order of calls matters there.
 */
#include "scripting/ScriptStreamOps.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>

#include <jpeglib.h>

#include "foundation/ServerUtils.h"
#include "platform/crypto/DecCipher.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/image/ImageCodecs.h"
#include "platform/rtl/CodePages.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "platform/zip/ArchiveReader.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

std::string Hex(std::string_view bytes) {
  return HexOf(bytes);
}

// The exception's class name and message, or "" when none was thrown.
std::string Failure(const std::function<void()>& f) {
  // Only the platform's Exception is caught. Anything else, such as a standard library exception,
  // passes through and fails the test that called this.
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "";
}

// ---- ciphers

// Vectors computed apart from this code, from the libraries' raw ECB
// primitives and the chaining written out by hand.
struct Vector {
  // The four fields after the name are hexadecimal text. Key and IV are handed over in that form,
  // while plain is turned into bytes first.
  const char* algo;
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};
// The cipher text is exactly as long as the plain text, so a partial last block is covered too:
// the first row has 43 bytes, two full 16-byte blocks and 11 more, and the fourth has only 3
// bytes. New rows should keep some lengths that are not a multiple of the block size.
const Vector kVectors[] = {
    {"Rijndael", "000102030405060708090a0b0c0d0e0f", "0011223344",
     "54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67",
     "13e162db429ecf62051d9537f1756184c22f1c96d23e5780a312219f9d751d920c68c4e9071271177343d7"},
    {"Rijndael", "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "30313233343536373839616263646566", "b3f3864bc4b949c907265c1123a9a466"},
    {"TCipher_Rijndael", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
     "7f3a9c61d0e8b452",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627",
     "2169d30855990e826c9d630a86f9f3f738de93d7eabfa5e0ab64803478966f745acc19426b521741"},
    // A short key is padded with zero bytes.
    {"rijndael", "0102030405", "7f3a9c61d0e8b452", "616263", "ccc677"},
    {"Blowfish", "0123456789abcdef", "a1b2", "426c6f776669736820626c6f636b20616e64207461696c2121",
     "4556d850fee4eb89fc9e2680481f4b4a0dbfdcf290345f8a5a"},
    {"3DES", "0123456789abcdeffedcba987654321089abcdef01234567", "",
     "426c6f776669736820626c6f636b20616e64207461696c2121",
     "b0c55387b4a983e56394a99d4fc015e06b1b4ad0dad8f70a7a"},
    {"2DES", "0123456789abcdeffedcba9876543210", "",
     "426c6f776669736820626c6f636b20616e64207461696c2121",
     "861213268b7bce3c3af58d140c608a3f550265fc63576acdb8"},
};

TEST(StreamCiphers, KnownAnswersBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(v.algo) + " " + v.key);
    TStringStream src(HexToBytes(v.plain));
    TMemoryStream dst;
    // A size of -1 takes everything from the current position to the end of the source.
    StreamEncrypt(src, dst, -1, v.algo, v.key, v.iv);
    EXPECT_EQ(Hex(dst.View()), v.cipher);

    // Decrypt writes from the start of a used stream and keeps its tail.
    TStringStream back(std::string(100, 'x'));
    back.Seek(0, TSeekOrigin::soEnd);
    // The source is read from where it stands, so the cipher text has to be rewound; from its end
    // there would be fewer bytes than the size asked for, which is refused with a read error.
    dst.SetPosition(0);
    StreamDecrypt(dst, back, dst.Size(), v.algo, v.key, v.iv);
    std::string plain = HexToBytes(v.plain);
    // For the 43-byte row this means 43 decrypted bytes followed by the 57 remaining x characters.
    EXPECT_EQ(back.DataString(), plain + std::string(100 - plain.size(), 'x'));
  }
}

TEST(StreamCiphers, EveryImplementedNameRoundTripsAndOthersAreRefused) {
  const std::string data = "Сорок один байт текста, и ещё немного.";
  for (const char* algo : {"Rijndael", "Blowfish", "Twofish", "IDEA", "1DES", "2DES", "3DES",
                           "Cast128", "Gost", "RC2"}) {
    SCOPED_TRACE(algo);
    TStringStream src(data);
    src.SetPosition(3);  // from the current position on
    TMemoryStream enc, dec;
    // 30 is a multiple of neither 8 nor 16, so the ciphers all have to deal with a partial last
    // block. The key is eight bytes because that is as long as 1DES takes; a longer one is refused
    // further down.
    StreamEncrypt(src, enc, 30, algo, "0011223344556677", "01");
    ASSERT_EQ(enc.Size(), 30);
    EXPECT_NE(enc.View(), std::string_view(data).substr(3, 30));
    enc.SetPosition(0);
    StreamDecrypt(enc, dec, -1, algo, "0011223344556677", "01");
    EXPECT_EQ(dec.View(), std::string_view(data).substr(3, 30));
  }
  // One stream as source and destination: read first, then written after.
  TStringStream same("0123456789abcdefXYZ");
  // Reading leaves the stream at byte 19, its end, and the 19 encrypted bytes follow there, which
  // gives 38 bytes in all. The separate source and destination below supply the expected second
  // half.
  StreamEncrypt(same, same, -1, "Rijndael", "00", "");
  TStringStream other("0123456789abcdefXYZ");
  TMemoryStream expected;
  StreamEncrypt(other, expected, -1, "Rijndael", "00", "");
  EXPECT_EQ(same.DataString(), other.DataString() + std::string(expected.View()));

  TStringStream src("abc");
  TMemoryStream dst;
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 3, "Mars", "00", ""); }),
            "EDECException: Class TCipher_Mars is not registered");
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 3, "RC4", "00", ""); }),
            "EDECException: Class TCipher_RC4 is not registered");
  // 66 digits make 33 bytes, one more than the 32 that Rijndael accepts. The next check does the
  // same for 1DES with 10 bytes against a limit of 8.
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 3, "Rijndael", std::string(66, '1'), ""); }),
            "EDECException: Key is too long");
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 3, "1DES", "00112233445566778899", ""); }),
            "EDECException: Key is too long");
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 3, "Rijndael", "0g", ""); }),
            "EConvertError: Invalid hexadecimal text");
  // An odd number of digits is refused like a character that is not a digit; no half byte is
  // filled in.
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 3, "Rijndael", "abc", ""); }),
            "EConvertError: Invalid hexadecimal text");
  // More than remains: refused before anything is written.
  EXPECT_EQ(Failure([&] { StreamEncrypt(src, dst, 4, "Rijndael", "00", ""); }),
            "EReadError: Stream read error");
  // Covers all the refusals above as well, since they were given the same destination.
  EXPECT_EQ(dst.Size(), 0);
}

// ---- code pages and byte access

TEST(StreamText, CodePagesRoundTripAndSubstitute) {
  struct Case {
    const char* page;
    const char* text;
    const char* bytes;  // hex
  };
  // The two UTF-16 names differ in byte order: U+042F is written as 2f 04 under utf-16 and as 04
  // 2f under unicodeFFFE. Neither puts a byte order mark in front.
  const Case cases[] = {
      {"UTF-8", "Привет", "d09fd180d0b8d0b2d0b5d182"},
      {"windows-1251", "Привет №1", "cff0e8e2e5f220b931"},
      {"KOI8-R", "Привет", "f0d2c9d7c5d4"},
      {"cp866", "Привет", "8fe0a8a2a5e2"},
      {"utf-16", "Я€", "2f04ac20"},
      {"unicodeFFFE", "Я", "042f"},
      {"iso-8859-1", "é", "e9"},
      {"us-ascii", "ab", "6162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    TMemoryStream s;
    StreamWriteString(s, c.text, c.page);
    EXPECT_EQ(Hex(s.View()), c.bytes);
    s.SetPosition(0);
    EXPECT_EQ(StreamReadString(s, c.page, -1), c.text);
  }
  // Every byte that does not decode becomes one U+FFFD; what the page
  // cannot hold is written as "?".
  EXPECT_EQ(DecodeCodePage("utf-8", "a\xff\xc3(\xe2\x82"), "a\uFFFD\uFFFD(\uFFFD\uFFFD");
  // 0x98 is the one byte that windows-1251 leaves unassigned, so it tests the gap in a single-byte
  // table.
  EXPECT_EQ(DecodeCodePage("windows-1251", "\x98"), "\uFFFD");
  EXPECT_EQ(DecodeCodePage("us-ascii", "\x80"), "\uFFFD");
  // The first four bytes are a surrogate pair and give one character; the odd fifth byte cannot
  // form a unit and becomes one U+FFFD. The length is spelled out because a C string would end at
  // the zero byte.
  EXPECT_EQ(DecodeCodePage("utf-16", std::string("\x3d\xd8\x00\xde\x41", 5)), "😀\uFFFD");
  // Substitution goes by character, not by UTF-8 byte: two ideographs of three bytes each give two
  // question marks.
  EXPECT_EQ(EncodeCodePage("windows-1251", "日本 ok"), "?? ok");
}

TEST(StreamText, UnknownPagesFailAtTheRightMoment) {
  TStringStream s("0123456789abcdef");
  // An unrecognised name and a name for which no encoding is found raise different exception
  // classes, and scripts can see the difference. Writing settles the page before it touches the
  // stream, whereas reading, tested below, consumes its bytes first.
  EXPECT_EQ(Failure([&] { StreamWriteString(s, "x", "no-such-page"); }),
            "EEncodingError: Invalid code page name: no-such-page");
  EXPECT_EQ(Failure([&] { StreamWriteString(s, "x", "shift_jis"); }),
            "Exception: Кодировка не найдена");
  EXPECT_EQ(s.DataString(), "0123456789abcdef");  // nothing written
  s.SetPosition(10);
  EXPECT_EQ(Failure([&] { StreamReadString(s, "bogus", 3); }),
            "EEncodingError: Invalid code page name: bogus");
  EXPECT_EQ(s.Position(), 13);  // the bytes were read first
  s.SetPosition(10);
  EXPECT_EQ(StreamReadString(s, "UTF-8", -1), "abcdef");
  s.SetPosition(14);
  // A size beyond the end is cut to what is left, here 2 bytes of the 16. The ciphers differ in
  // this: they refuse such a size.
  EXPECT_EQ(StreamReadString(s, "UTF-8", 1000000000000), "ef");
}

TEST(StreamBytes, LittleEndianValuesAndCopies) {
  TMemoryStream s;
  // The arguments after the value are the offset and the width in bytes. A four-byte read does not
  // extend the sign, so -1 comes back as 4294967295; only at eight bytes does it come back as -1.
  StreamWriteInt(s, -1, 0, 4);
  EXPECT_EQ(StreamReadInt(s, 0, 4), 4294967295);
  StreamWriteInt(s, -1, 4, 8);
  EXPECT_EQ(StreamReadInt(s, 4, 8), -1);
  // Values too wide for the field lose their high bytes: 300 is 0x12c, of which 0x2c, or 44, is
  // kept.
  StreamWriteInt(s, 300, 0, 1);
  EXPECT_EQ(StreamReadInt(s, 0, 1), 44);
  StreamWriteInt(s, 0x12345, 1, 2);
  EXPECT_EQ(StreamReadInt(s, 1, 2), 0x2345);
  // Shows that each write touched only its own bytes: 2c at offset 0, then 45 23 at offsets 1 and
  // 2, and the ff left at offset 3 from the first write.
  EXPECT_EQ(Hex(s.View().substr(0, 4)), "2c4523ff");
  // The stream is 12 bytes long, so reading at 10 finds two ff bytes, and the missing high bytes
  // count as zero.
  EXPECT_EQ(StreamReadInt(s, 10, 4), 0xffff);  // two bytes remain

  TStringStream src("0123456789");
  EXPECT_EQ(Failure([&] { StreamReadBuffer(src, 0, 1, src); }),
            "Exception: Нельзя указывать одинаковый входной и выходной потоки в ReadBuffer");
  // The destination starts far longer than the result, so the check fails unless its old content
  // is dropped. From offset 6 only four of the 100 bytes asked for exist.
  TStringStream data(std::string(40000, 'z'));
  StreamReadBuffer(src, 6, 100, data);
  EXPECT_EQ(data.DataString(), "6789");

  std::string big(50000, '\0');
  // Multiplying by 7 gives a pattern that repeats only after 256 bytes, so a copy shifted by one
  // or with chunks out of place is likely to show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  TStringStream bigSrc(big);
  StreamReadBuffer(bigSrc, 1, 40000, data);
  EXPECT_EQ(data.DataString(), big.substr(1, 40000));
}

TEST(StreamBytes, ZlibInflatesAndRefusesBrokenData) {
  std::string plain(100000, 'a');
  plain += "tail";
  uLongf n = compressBound(plain.size());
  std::string packed(n, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n,
                     reinterpret_cast<const Bytef*>(plain.data()), plain.size()),
            Z_OK);
  packed.resize(n);
  // Bytes before and after the packed data prove that offset and size are honoured; the inflater
  // must not see either neighbour.
  TStringStream s("head" + packed + "trail");
  TStringStream data("old");
  StreamReadZLib(s, 4, int64_t(packed.size()), data);
  EXPECT_EQ(data.DataString(), plain);
  EXPECT_EQ(data.Position(), data.Size());

  // Half of the packed data is a valid beginning with no end, so the failure has to come from
  // noticing that the zlib stream never finished.
  TStringStream cut(packed.substr(0, packed.size() / 2));
  TStringStream keep("old");
  EXPECT_EQ(ExceptionClassName(EZDecompressionError("")), std::string("EZDecompressionError"));
  EXPECT_NE(Failure([&] { StreamReadZLib(cut, 0, 1 << 20, keep); }), "");
  // A small input that inflates past the cap is refused, data untouched.
  TStringStream bomb(packed);
  // The data inflates to 100004 bytes, about twice the cap passed here. The cap is a parameter,
  // which lets the limit be tested without producing a gigabyte; the message text is the same
  // whatever cap is passed.
  EXPECT_EQ(Failure([&] { StreamReadZLib(bomb, 0, 1 << 20, keep, 50000); }),
            "EInOutError: Распакованные данные превышают допустимый размер (1 ГиБ)");
  TStringStream junk("not zlib at all");
  EXPECT_NE(Failure([&] { StreamReadZLib(junk, 0, 100, keep); }), "");
  // The same stream went through all three failures, so output must be put in place only after
  // inflating has succeeded.
  EXPECT_EQ(keep.DataString(), "old");
}

TEST(StreamBytes, FilesStreamsAndBase64) {
  testkit::TempDir dir;
  TStringStream s("Привет, мир");
  StreamSaveToFile(s, dir.File("a.bin"));
  EXPECT_EQ(dir.Read("a.bin"), "Привет, мир");
  EXPECT_EQ(s.Position(), s.Size());

  TFileStream f(dir.File("b.bin"), fmCreate);
  // The old content is 23 bytes and the file loaded over it 20, so the stream has to be shortened
  // as well as overwritten.
  f.WriteString("longer old content here");
  StreamLoadFromFile(f, dir.File("a.bin"));
  EXPECT_EQ(f.Size(), s.Size());
  EXPECT_EQ(f.Position(), f.Size());
  EXPECT_NE(Failure([&] { StreamLoadFromFile(s, dir.File("missing")); }), "");
  // The failed load must leave the old content, which means the file is opened before the stream
  // is cleared.
  EXPECT_EQ(s.DataString(), "Привет, мир");

  // The stream's own file is neither emptied nor lost.
  StreamSaveToFile(f, dir.File("b.bin"));
  StreamLoadFromFile(f, dir.File("b.bin"));
  EXPECT_EQ(dir.Read("b.bin"), "Привет, мир");
  EXPECT_EQ(f.Position(), f.Size());

  TMemoryStream copy;
  // The source stands at its end at this point and is still copied whole, so its position does not
  // limit the copy.
  StreamLoadFromStream(copy, f);
  EXPECT_EQ(copy.View(), s.View());
  EXPECT_EQ(copy.Position(), copy.Size());

  EXPECT_EQ(StreamToBase64Text(s), EncodeBase64("Привет, мир"));
  // Replaces the 20 bytes held from the copy above with the four decoded ones.
  StreamFromBase64Text(copy, "AAEC/w==");
  EXPECT_EQ(Hex(copy.View()), "000102ff");
}

// ---- media types

// The start of real Matroska and WebM files with an eight-byte header size.
const std::string kEbml(
    "\x1a\x45\xdf\xa3\x01\0\0\0\0\0\0\x1f\x42\x86\x81\x01\x42\xf7\x81\x01"
    "\x42\xf2\x81\x04\x42\xf3\x81\x08\x42\x82",
    30);
// The byte before the name is its EBML size, 0x88 for eight letters here and 0x84 for four below.
// These tails hold no zero bytes and so need no explicit length, unlike the shared header.
const std::string kMkv = kEbml + "\x88matroska\x42\x87\x81\x04";
const std::string kWebm = kEbml + "\x84webm\x42\x87\x81\x04";

TEST(StreamMediaType, HeadersOfEachKind) {
  // Puts the mark at a position counted from 1. With 30, the head is filled with zeros or cut to
  // 29 bytes, so the mark starts at the thirtieth.
  auto pad = [](std::string head, size_t at, std::string mark) {
    head.resize(std::max(head.size(), at - 1), '\0');
    return head.substr(0, at - 1) + mark + std::string(20, '\0');
  };
  struct Case {
    std::string bytes;
    const char* type;
  };
  // The entries with an explicit length have zero bytes inside the part that matters; as plain C
  // strings, the ones starting with zeros would be empty.
  const Case cases[] = {
      {"ID3\x04\0\0\0\0\0\x21", "audio/mp3"},
      {pad("OggS\0\x02", 30, "theora"), "video/ogg"},
      {pad("OggS\0\x02", 30, "vorbis"), "audio/ogg"},
      {"fLaC\0\0\0\x22", "audio/flac"},
      {std::string("RIFF\x24\x08\0\0WAVEfmt ", 16), "audio/wav"},
      {std::string("RIFF\x24\x08\0\0AVI LIST", 16), "video/avi"},
      {std::string("\0\0\0\x20"
                   "ftypisom\0\0\x02\0",
                   16),
       "video/mp4"},
      {std::string("\0\0\0\x1c"
                   "ftypmp42",
                   12),
       "video/mp4"},
      {std::string("\0\0\0\x1c"
                   "ftypMSNV",
                   12),
       "video/mp4"},
      {std::string("\0\0\0\x14"
                   "ftypqt  ",
                   12),
       "video/quicktime"},
      {kMkv, "video/mkv"},
      {"", "application/octet-stream"},
      {"\x89PNG\r\n\x1a\n", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TStringStream s(c.bytes);
    // Detection has to look at the start of the stream wherever the caller left it.
    s.SetPosition(3);
    EXPECT_EQ(GetMediaFileType(s, "UTF-8", -1), c.type);
  }
  // Positions count characters: in UTF-8 the Matroska header's first bytes
  // make one character of two ("matroska" at 31), in a single-byte page
  // every byte is one (at 32). A two-byte character shifts what follows.
  TStringStream mkv(kMkv), webm(kWebm), shifted(std::string("\xd0\x9f\0\0ftypqt", 10));
  EXPECT_EQ(GetMediaFileType(mkv, "windows-1251", -1), "video/mkv");
  EXPECT_EQ(GetMediaFileType(webm, "windows-1251", -1), "video/webm");
  // Read as UTF-8 the name sits at 31, where only the Matroska name is accepted, so the same bytes
  // give a different answer than in the single-byte page above.
  EXPECT_EQ(GetMediaFileType(webm, "UTF-8", -1), "application/octet-stream");
  // The first two bytes form one character in UTF-8, which moves ftyp from position 5 to 4 and
  // hides it. In windows-1251 they are two characters and the mark is found.
  EXPECT_EQ(GetMediaFileType(shifted, "UTF-8", -1), "application/octet-stream");
  EXPECT_EQ(GetMediaFileType(shifted, "windows-1251", -1), "video/quicktime");
  // Five bytes end after the first letter of ftyp, so the size limits what detection may look at.
  EXPECT_EQ(GetMediaFileType(shifted, "windows-1251", 5), "application/octet-stream");
}

TEST(StreamMediaType, AHugeUploadIsProbedNotRead) {
  testkit::TempDir dir;
  std::string path = dir.File("upload.bin");
  {
    TFileStream f(path, fmCreate);
    // The block closes the writing stream before the file is opened again for reading. Growing the
    // file fills the rest with zeros, so only the first three bytes identify it.
    f.WriteString("ID3");
    f.SetSize(int64_t(2) << 30);  // sparse: 2 GiB without the disk
  }
  TFileStream f(path, fmOpenRead);
  EXPECT_EQ(GetMediaFileType(f, "UTF-8", -1), "audio/mp3");
  EXPECT_EQ(GetMediaFileType(f, "UTF-8", int64_t(2) << 30), "audio/mp3");
  // The position shows how much was consumed: at most 192 bytes, although the call above asked for
  // 2 GiB.
  EXPECT_LE(f.Position(), 192);
}

// ---- images

struct Rgba {
  // Plain ints are printed as numbers in failure messages, where uint8_t would come out as
  // characters. The picture writers narrow them again.
  int r, g, b, a;
};

// A width x height RGB TIFF, its colour a function of the pixel.
std::string MakeTiff(const testkit::TempDir& dir, uint32_t w, uint32_t h,
                     const std::function<Rgba(uint32_t, uint32_t)>& colour,
                     uint16_t compression = COMPRESSION_LZW) {
  // The name is fixed, so a second call in the same directory overwrites the first file. That does
  // no harm because the bytes are returned, not the path.
  std::string path = dir.File("in.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  // Several strips exercise more than one read: 48 rows make six. For JPEG compression libtiff
  // also requires a multiple of 8 here.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<uint8_t> row(w * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      Rgba c = colour(x, y);
      row[3 * x] = uint8_t(c.r), row[3 * x + 1] = uint8_t(c.g), row[3 * x + 2] = uint8_t(c.b);
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes out the last strip and the directory, so the file is complete only after this
  // and must not be read earlier.
  TIFFClose(t);
  return ReadFileBytes(path);
}

// Pixels are packed three bytes each with no padding between rows, top row first, and At does no
// range check.
struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  Rgba At(int x, int y) const {
    const uint8_t* p = &rgb[size_t(y * w + x) * 3];
    return {p[0], p[1], p[2], 255};
  }
};

Decoded DecodeJpeg(std::string_view jpeg) {
  jpeg_decompress_struct c;
  jpeg_error_mgr err;
  // libjpeg's standard error handler ends the process on a fatal error instead of throwing, so
  // pass only pictures expected to be intact. They must also be in colour, since the buffer
  // assumes three bytes per pixel.
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&c, TRUE);
  jpeg_start_decompress(&c);
  Decoded d;
  d.w = int(c.output_width), d.h = int(c.output_height);
  d.rgb.resize(size_t(d.w) * size_t(d.h) * 3);
  // The library advances output_scanline with each row it returns, which both ends the loop and
  // picks the next row's place in the buffer.
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = &d.rgb[size_t(c.output_scanline) * size_t(d.w) * 3];
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return d;
}

// JPEG is lossy, so each colour channel may be off by up to 6. Alpha is not compared because JPEG
// has none.
bool Near(Rgba a, Rgba b) {
  return std::abs(a.r - b.r) <= 6 && std::abs(a.g - b.g) <= 6 && std::abs(a.b - b.b) <= 6;
}

TEST(StreamImages, TiffBecomesJpegWithItsPixels) {
  testkit::TempDir dir;
  // Four quadrants, so that a flipped or mirrored picture shows.
  auto quadrant = [](uint32_t x, uint32_t y) -> Rgba {
    if (y < 24) return x < 32 ? Rgba{220, 20, 20, 255} : Rgba{20, 200, 20, 255};
    return x < 32 ? Rgba{20, 20, 220, 255} : Rgba{240, 240, 240, 255};
  };
  TStringStream tiff(MakeTiff(dir, 64, 48, quadrant));
  // The input is left at its end to show that conversion starts from the beginning, while the
  // output, also at its end, is appended to.
  tiff.Seek(0, TSeekOrigin::soEnd);
  TStringStream out("pre");
  out.Seek(0, TSeekOrigin::soEnd);
  StreamTiffToJpeg(tiff, &out);
  EXPECT_EQ(out.Position(), 0);  // a memory stream is left at its start
  ASSERT_EQ(out.DataString().substr(0, 5), "pre\xff\xd8");
  Decoded d = DecodeJpeg(out.View().substr(3));
  ASSERT_EQ(d.w, 64);
  ASSERT_EQ(d.h, 48);
  // The first four points lie well inside their quadrants. The last two lie within four pixels of
  // where the quadrants meet, so a shift of more than that or a smeared edge shows as well.
  for (auto [x, y] : {std::pair{5, 5}, {60, 5}, {5, 40}, {60, 40}, {28, 20}, {35, 27}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    Rgba want = quadrant(uint32_t(x), uint32_t(y)), got = d.At(x, y);
    EXPECT_TRUE(Near(want, got)) << got.r << " " << got.g << " " << got.b;
  }

  // A file stream is left after the picture.
  TFileStream file(dir.File("out.jpg"), fmCreate);
  file.WriteString("x");
  StreamTiffToJpeg(tiff, &file);
  EXPECT_EQ(file.Position(), file.Size());
  // Takes the 3 bytes of "pre" off and adds the 1 byte of "x", so both runs must have produced
  // pictures of equal size.
  EXPECT_EQ(file.Size(), int64_t(out.Size() - 3 + 1));

  EXPECT_EQ(Failure([&] { StreamTiffToJpeg(tiff, nullptr); }),
            "EInOutError: Поток для выдачи результата не задан");
}

// A little-endian TIFF header and one directory claiming width x height
// grey pixels in a single 10-byte strip.
std::string CraftedTiff(uint32_t width, uint32_t height) {
  std::string t("II*\0\x08\0\0\0", 8);
  auto u16 = [&](uint16_t v) { t += char(v & 0xff), t += char(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xffff)), u16(uint16_t(v >> 16)); };
  // Each entry takes 12 bytes: tag, type, a count of 1 and a four-byte value. Type 3 is a 16-bit
  // value, which fills the first half of that field and needs two zero bytes after it.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    u16(tag), u16(type), u32(1);
    if (type == 3) {
      u16(uint16_t(value)), u16(0);
    } else {
      u32(value);
    }
  };
  // Must equal the number of entries below, and the tags must stay in ascending order as TIFF
  // requires.
  u16(9);
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  // Offset of the pixel data: 8 bytes of header, 2 for the entry count, 9 entries of 12 and 4 for
  // the next-directory offset, 122 in all. Adding an entry means changing both nines.
  entry(273, 4, 8 + 2 + 9 * 12 + 4);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, 10);
  // A next-directory offset of zero marks this as the only picture.
  u32(0);
  t += std::string(10, '\x7f');
  return t;
}

TEST(StreamImages, BrokenAndHugeTiffsAreRefused) {
  testkit::TempDir dir;
  auto grey = [](uint32_t x, uint32_t y) { return Rgba{int(x * 8), int(y * 8), 3, 255}; };
  std::string good = MakeTiff(dir, 16, 16, grey);
  std::string jpegInside = MakeTiff(dir, 32, 32, grey, COMPRESSION_JPEG);
  {
    // The intact JPEG-compressed file has to convert first; otherwise the failure of its shortened
    // copy below would prove nothing about the cut.
    TStringStream in(jpegInside);
    TMemoryStream out;
    StreamTiffToJpeg(in, &out);
    EXPECT_EQ(DecodeJpeg(out.View()).w, 32);
  }
  // Broken data and excessive size are told apart by class. 100000 x 100000 is ten thousand
  // million pixels claimed by a file of 132 bytes, so it has to be refused from the header. The 4
  // x 4 case needs 16 bytes and has 10; its outcome is left open, but the conversion still runs.
  const std::pair<std::string, const char*> cases[] = {
      {"", "EImageError"},
      {"not a picture at all", "EImageError"},
      {good.substr(0, good.size() / 2), "EImageError"},
      {good.substr(0, 12), "EImageError"},
      {jpegInside.substr(0, jpegInside.size() * 2 / 3), "EImageError"},
      {CraftedTiff(100000, 100000), "EInOutError"},
      {CraftedTiff(4, 4), ""},  // a strip too short: whatever it gives, no overrun
  };
  for (const auto& [bytes, kind] : cases) {
    TStringStream in(bytes);
    TMemoryStream out;
    std::string failure = Failure([&] { StreamTiffToJpeg(in, &out); });
    if (*kind) {
      EXPECT_EQ(failure.substr(0, failure.find(':')), kind) << failure;
    }
  }
}

std::string MakePng(int w, int h, const std::function<Rgba(int, int)>& colour) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgba c = colour(x, y);
      uint8_t* p = &px[size_t(y * w + x) * 4];
      p[0] = uint8_t(c.r), p[1] = uint8_t(c.g), p[2] = uint8_t(c.b), p[3] = uint8_t(c.a);
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = uint32_t(w), img.height = uint32_t(h), img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer given, libpng only reports the size needed. The second call writes the picture
  // and sets the size actually used, to which the string is then cut.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

struct DecodedPng {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  Rgba At(int x, int y) const {
    const uint8_t* p = &px[size_t(y * w + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

DecodedPng ReadPng(std::string_view bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
  // Set after the header is read, since reading it fills in the file's own format. It makes libpng
  // convert to four bytes per pixel, and the buffer size below is computed from it.
  img.format = PNG_FORMAT_RGBA;
  DecodedPng d;
  d.w = int(img.width), d.h = int(img.height);
  d.px.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, d.px.data(), 0, nullptr));
  return d;
}

TEST(StreamImages, PngIsMaskedToTheRectangle) {
  testkit::TempDir dir;
  const int W = 24, H = 20;
  auto red = [](int, int) { return Rgba{200, 10, 10, 255}; };
  // The upper-case extension checks that the file type is recognised regardless of letter case.
  dir.Write("photo.PNG", MakePng(W, H, red));
  TStringStream dest("head");
  dest.Seek(0, TSeekOrigin::soEnd);
  // 5.5 and 4.5 round half to even: X = 6, Y = 4.
  ExtractImageArea(dir.File("photo.PNG"), 5.5, 4.5, 6, 5, &dest);
  ASSERT_EQ(dest.DataString().substr(0, 4), "head");
  DecodedPng d = ReadPng(dest.View().substr(4));
  // The picture keeps its full size; what lies outside the rectangle is painted over, not cropped
  // away.
  ASSERT_EQ(d.w, W);
  ASSERT_EQ(d.h, H);
  const int X = 6, Y = 4, RW = 6, RH = 5;
  auto expected = [&](int x, int y) -> Rgba {
    // Outlines first (they were drawn last), innermost to outermost.
    for (int m = 0; m <= 2; ++m) {
      // For m = 0 the outline runs from 6,4 to 11,8, and each step moves it out by one pixel,
      // ending at 4,2 to 13,10. Outline pixels replace what was there, alpha included, rather than
      // being blended with it.
      int x1 = X - m, y1 = Y - m, x2 = X + RW + m - 1, y2 = Y + RH + m - 1;
      bool onX = (x == x1 || x == x2) && y >= y1 && y <= y2;
      bool onY = (y == y1 || y == y2) && x >= x1 && x <= x2;
      if (onX || onY) return {0, 0, 0, 0x10};
    }
    // The kept area is x 5 to 12 and y 3 to 9, but the two inner outlines cover its border. Only x
    // 7 to 10 and y 5 to 7 still show the photo's red.
    bool keep = x >= X - 1 && x <= X + RW && y >= Y - 1 && y <= Y + RH;
    return keep ? red(x, y) : Rgba{255, 255, 255, 255};
  };
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      Rgba want = expected(x, y), got = d.At(x, y);
      ASSERT_TRUE(want.r == got.r && want.g == got.g && want.b == got.b && want.a == got.a)
          << x << "," << y << ": " << got.r << " " << got.g << " " << got.b << " " << got.a;
    }
  }
}

// A PNG whose header claims a picture of that size, followed by a few
// bytes of pixel data.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    std::string b;
    for (int k = 3; k >= 0; --k) b += char(v >> (8 * k));
    return b;
  };
  // The body starts with the four-letter chunk type. PNG leaves the type out of the length, hence
  // the minus 4, but includes it in the checksum.
  auto chunk = [&](std::string body) {
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    return be32(uint32_t(body.size() - 4)) + body + be32(uint32_t(crc));
  };
  // The checksums are correct, so a refusal has to come from the claimed size or the lack of
  // pixels and not from a damaged chunk.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR" + be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5)) +
         chunk(std::string("IDAT\x78\x9c\x63\0\0\0\x01\0\x01", 13)) + chunk("IEND");
}

TEST(StreamImages, MaskingRefusesWhatItCannotDo) {
  testkit::TempDir dir;
  dir.Write("a.png", MakePng(8, 8, [](int, int) { return Rgba{0, 0, 255, 255}; }));
  // The content does not matter: the extension alone is enough for the refusal.
  dir.Write("photo.jpg", "whatever");
  // The signature and header chunk take 33 bytes, so cutting at 40 leaves a valid header and stops
  // inside the start of the next chunk.
  dir.Write("cut.png", ReadFileBytes(dir.File("a.png")).substr(0, 40));
  dir.Write("huge.png", PngHeaderOnly(100000, 100000));
  dir.Write("small.png", PngHeaderOnly(4, 4));
  TMemoryStream dest;
  EXPECT_EQ(Failure([&] { ExtractImageArea(dir.File("a.png"), 0, 0, 1, 1, nullptr); }),
            "EInOutError: Выходной поток Dest не задан");
  EXPECT_EQ(Failure([&] { ExtractImageArea(dir.File("photo.jpg"), 0, 0, 1, 1, &dest); }),
            "EInOutError: Неподдерживаемый формат файла изображения .jpg");
  // Twelve characters are the class name and its colon; the three names compared this way are all
  // eleven letters long.
  EXPECT_EQ(
      Failure([&] { ExtractImageArea(dir.File("cut.png"), 0, 0, 1, 1, &dest); }).substr(0, 12),
      "EImageError:");
  EXPECT_EQ(
      Failure([&] { ExtractImageArea(dir.File("none.png"), 0, 0, 1, 1, &dest); }).substr(0, 12),
      "EFOpenError:");
  EXPECT_EQ(
      Failure([&] { ExtractImageArea(dir.File("huge.png"), 0, 0, 1, 1, &dest); }).substr(0, 12),
      "EInOutError:");
  EXPECT_EQ(
      Failure([&] { ExtractImageArea(dir.File("small.png"), 0, 0, 1, 1, &dest); }).substr(0, 12),
      "EImageError:");
  // None of the refusals above may have written even part of a picture.
  EXPECT_EQ(dest.Size(), 0);
  // Rectangles reaching far outside are clipped.
  for (double v : {-1e18, -3.0, 7.0, 1e18}) {
    // The values go far beyond the range of an int, so clipping has to take place before any
    // conversion to pixel numbers. An exception here would fail the test, and that is the main
    // check.
    ExtractImageArea(dir.File("a.png"), v, v, 5, 1e12, &dest);
  }
  EXPECT_GT(dest.Size(), 0);
}

// ---- archives

void Tar(const testkit::TempDir& dir, const std::string& args) {
  // The arguments go to the shell as they are, so callers pass several in one string. Paths in
  // them are relative to the temporary directory.
  std::string cmd = "cd '" + dir.Path() + "' && tar " + args + " >/dev/null 2>&1";
  // An ASSERT in a helper leaves only the helper. The calling test is marked as failed but runs
  // on.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(StreamArchives, ZipAndTarAreListedAndExtracted) {
  testkit::TempDir dir;
  ZipArchive zip;
  zip.Add("a.txt", "first");
  zip.Add("Папка/б.txt", "второй");
  zip.Add("../escape.txt", "climbs");
  zip.Add("zeros.bin", std::string(1 << 20, '\0'));
  WriteFileBytes(dir.File("plain.zip"), zip.ToBytes());
  ZipArchive locked;
  // The third argument is the password for this entry.
  locked.Add("secret.txt", "hidden text", "pw1");
  WriteFileBytes(dir.File("locked.zip"), locked.ToBytes());
  dir.Write("t/x.txt", "");
  ASSERT_EQ(std::system(("mkdir -p '" + dir.File("t") + "'").c_str()), 0);
  dir.Write("t/x.txt", "tar item");
  Tar(dir, "czf both.tgz t/x.txt");
  Tar(dir, "cf plain.tar t/x.txt");

  TStringList names;
  names.Add("old");
  ReadArchiveList(dir.File("plain.zip"), "", &names);
  // Four names and not five: the list is replaced, so the "old" line is gone. The same holds when
  // the list is reused for the tar files below.
  ASSERT_EQ(names.Count(), 4);
  EXPECT_EQ(names.Strings(1), "Папка/б.txt");
  EXPECT_EQ(names.Strings(2), "../escape.txt");
  for (const char* a : {"both.tgz", "plain.tar"}) {
    ReadArchiveList(dir.File(a), "", &names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names.Strings(0), "t/x.txt");
  }

  TStringStream out("previous");
  // Letter case is folded for Latin letters only.
  EXPECT_NE(Failure([&] { ReadArchiveFile(dir.File("plain.zip"), "", "папка/б.txt", &out); }), "");
  // The Cyrillic part matches exactly and only the Latin extension differs in case, so the entry
  // is found.
  ReadArchiveFile(dir.File("plain.zip"), "", "Папка/б.TXT", &out);
  EXPECT_EQ(out.DataString(), "второй");
  ReadArchiveFile(dir.File("plain.zip"), "", "A.TXT", &out);
  EXPECT_EQ(out.DataString(), "first");
  // Extraction replaces the previous content and leaves the stream at its start, ready to be read.
  EXPECT_EQ(out.Position(), 0);
  ReadArchiveFile(dir.File("plain.zip"), "", "../escape.txt", &out);
  EXPECT_EQ(out.DataString(), "climbs");
  EXPECT_FALSE(dir.Exists("escape.txt"));
  ReadArchiveFile(dir.File("both.tgz"), "", "t/x.txt", &out);
  EXPECT_EQ(out.DataString(), "tar item");
  ReadArchiveFile(dir.File("locked.zip"), "pw1", "secret.txt", &out);
  EXPECT_EQ(out.DataString(), "hidden text");
}

TEST(StreamArchives, BadArchivesAndPasswordsFail) {
  testkit::TempDir dir;
  ZipArchive locked;
  locked.Add("secret.txt", std::string(5000, 's'), "pw1");
  WriteFileBytes(dir.File("locked.zip"), locked.ToBytes());
  ZipArchive bomb;
  // Four MiB of zeros pack into very little, and the cap passed below is one MiB, so the limit has
  // to apply to the unpacked size.
  bomb.Add("zeros.bin", std::string(4 << 20, '\0'));
  WriteFileBytes(dir.File("bomb.zip"), bomb.ToBytes());
  dir.Write("junk.zip", "PK\x03\x04 but nothing more");

  TStringStream out("untouched");
  TStringList names;
  // Each row holds a call to be run later and the beginning of its expected failure. Rows with
  // only a class name leave the message open; the others fix the full text. A missing password
  // must give the same error as a wrong one.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { ReadArchiveFile(dir.File("locked.zip"), "wrong", "secret.txt", &out); },
       "EZipPasswordError: Неверный пароль архива"},
      {[&] { ReadArchiveFile(dir.File("locked.zip"), "", "secret.txt", &out); },
       "EZipPasswordError: Неверный пароль архива"},
      {[&] { ReadArchiveFile(dir.File("locked.zip"), "pw1", "other.txt", &out); },
       "EZipError: Файл \"other.txt\" не найден в архиве"},
      {[&] { ReadArchiveFile(dir.File("locked.zip"), "pw1", "secret.txt", nullptr); },
       "Exception: AStream не задан"},
      {[&] { ReadArchiveList(dir.File("locked.zip"), "", nullptr); }, "Exception: AList не задан"},
      {[&] { ReadArchiveList(dir.File("junk.zip"), "", &names); }, "EZipError"},
      {[&] { ReadArchiveList(dir.File("missing.zip"), "", &names); }, "EFOpenError"},
      {[&] { ExtractArchiveItem(dir.File("bomb.zip"), "", "zeros.bin", 1 << 20); },
       "EInOutError: Распакованные данные превышают допустимый размер (1 ГиБ)"},
  };
  for (const auto& [call, want] : cases) {
    std::string got = Failure(call);
    EXPECT_EQ(got.substr(0, want.size()), want);
    // An empty expectation would match any text in the comparison above, so it is ruled out here.
    EXPECT_FALSE(want.empty() || got.empty());
  }
  EXPECT_EQ(out.DataString(), "untouched");
  // The listing of an encrypted archive needs no password.
  ReadArchiveList(dir.File("locked.zip"), "", &names);
  EXPECT_EQ(names.Count(), 1);
}

// ---- question files

TEST(QuestionFiles, SizeZeroMakesAKeyAndStoresIt) {
  // The queries have no connection and are never run. Only their parameters matter, because the
  // new key is handed back through them.
  TZQuery withK, withHash, withNeither;
  withK.SetSQL("update Q set K = :K, FILE_HASH = :file_hash where ID = 1");
  withHash.SetSQL("update Q set FILE_HASH = :file_hash where ID = 1");
  withNeither.SetSQL("update Q set A = :A where ID = 1");
  TStringStream s("question");
  TMemoryStream dst;
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    // A size of 0 asks for a new key and encrypts nothing, even though the source has content. The
    // empty destination at the end confirms it for all the calls.
    EncodeQuestionFile(s, withK, 0, dst);
    keys.insert(withK.ParamByName("K").AsString());
  }
  EXPECT_EQ(keys.size(), 3u);
  for (const auto& k : keys) {
    // 64 hexadecimal digits are 32 bytes, the longest key Rijndael takes.
    ASSERT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
  // When the statement has both parameters, K receives the key and file_hash stays null; file_hash
  // is used only when there is no K.
  EXPECT_TRUE(withK.ParamByName("file_hash").IsNull());
  EncodeQuestionFile(s, withHash, 0, dst);
  EXPECT_EQ(withHash.ParamByName("file_hash").AsString().size(), 64u);
  EncodeQuestionFile(s, withNeither, 0, dst);
  // With neither parameter present the call still succeeds and leaves unrelated parameters alone.
  EXPECT_TRUE(withNeither.ParamByName("A").IsNull());
  EXPECT_EQ(dst.Size(), 0);
}

TEST(QuestionFiles, RoundTripThroughRowsAndRefuseAMissingKey) {
  testkit::FirebirdFixture db;
  auto conn = db.Connect();
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // RDB$DATABASE is Firebird's system table with exactly one row, so the select yields one row of
  // constants and no test table is needed.
  auto open = [&](TZQuery& q, const std::string& select) {
    q.SetConnection(conn.get());
    q.SetSQL("select " + select + " from RDB$DATABASE");
    q.Open();
  };
  const std::string body = "Вопрос 1: сколько будет 2 + 2? " + std::string(100, '#');
  TStringStream plain(body);
  plain.Seek(0, TSeekOrigin::soEnd);  // encoding starts from the beginning anyway

  TZQuery enc;
  // The key text comes from OUTPUT_KEY here and from FILE_HASH when decoding below; the id
  // likewise is OBJ_ID in one row and QUESTION_ID in the other.
  open(enc, "cast('' as varchar(64)) as K, '" + key + "' as OUTPUT_KEY, 4711 as OBJ_ID");
  TMemoryStream cipher;
  EncodeQuestionFile(plain, enc, int64_t(body.size()), cipher);
  // The id overlays the start of the key text.
  TStringStream expected(body);
  TMemoryStream direct;
  // The digits 4711 replace the first four characters of the key text, so it begins 4711456789 and
  // keeps its 64 digits. The IV must equal the one EncodeQuestionFile uses; changing it there
  // breaks this check and makes files encoded earlier unreadable.
  StreamEncrypt(expected, direct, -1, "Rijndael", "4711" + key.substr(4), "7f3a9c61d0e8b452");
  EXPECT_EQ(cipher.View(), direct.View());

  TZQuery dec;
  open(dec, "'" + key + "' as FILE_HASH, 4711 as QUESTION_ID, " + std::to_string(body.size()) +
                " as FILE_SIZE");
  TStringStream out(std::string(200, '-'));
  // Only FILE_SIZE bytes may be decrypted, so this tail must not reach the output.
  cipher.WriteString("trailing bytes beyond the size");
  DecodeQuestionFile(cipher, dec, out);
  // The body is 149 bytes long, which leaves 51 dashes of the original 200: decoding writes from
  // the start and does not shorten the stream.
  EXPECT_EQ(out.DataString(), body + std::string(200 - body.size(), '-'));

  TZQuery none;
  // A null K with no other key column has to stop both directions before anything is written.
  open(none, "4711 as OBJ_ID, cast(null as varchar(64)) as K");
  TMemoryStream untouched;
  const std::string noKey = "Exception: Ошибка при определении ключа шифрования";
  EXPECT_EQ(Failure([&] { EncodeQuestionFile(plain, none, 5, untouched); }), noKey);
  EXPECT_EQ(Failure([&] { DecodeQuestionFile(cipher, none, untouched); }), noKey);
  EXPECT_EQ(untouched.Size(), 0);

  // A key text of the wrong length is refused, not cut.
  TZQuery longKey;
  // Two more digits make 33 bytes. Cutting the key silently would decrypt to garbage instead of
  // reporting the bad row.
  open(longKey, "'" + key + "00' as K");
  EXPECT_EQ(Failure([&] { DecodeQuestionFile(cipher, longKey, untouched); }),
            "EDECException: Key is too long");
}

}  // namespace
}  // namespace morvanta
