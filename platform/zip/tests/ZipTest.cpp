#include "platform/zip/ZipArchive.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/zip/Crc32.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/ZipCraft.h"

namespace morvanta {
namespace {

uint32_t Le(const std::string& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

// The central directory read by hand, apart from libzip.
struct RawEntry {
  std::string name;
  uint16_t flags;
  uint16_t method;
  size_t centralAt;
  size_t localAt;
};

std::vector<RawEntry> CentralDirectory(const std::string& zip) {
  size_t end = zip.size() - 22;  // no archive comment
  EXPECT_EQ(Le(zip, end, 4), 0x06054b50u);
  size_t at = Le(zip, end + 16, 4);
  std::vector<RawEntry> out;
  for (uint32_t i = 0, n = Le(zip, end + 10, 2); i < n; ++i) {
    EXPECT_EQ(Le(zip, at, 4), 0x02014b50u);
    uint32_t nameLen = Le(zip, at + 28, 2);
    out.push_back({zip.substr(at + 46, nameLen), uint16_t(Le(zip, at + 8, 2)),
                   uint16_t(Le(zip, at + 10, 2)), at, Le(zip, at + 42, 4)});
    at += 46 + nameLen + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
  }
  return out;
}

// libzip itself, without our layer: the content of an entry, or the libzip
// error code when it cannot be opened.
struct LibzipRead {
  int openError = 0;
  std::string data;
  uint16_t method = 0;
  uint16_t encryption = 0;
};

LibzipRead ReadWithLibzip(const std::string& zip, const std::string& name, const char* password) {
  LibzipRead r;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(zip.data(), zip.size(), 0, &error);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!za) {
    ADD_FAILURE() << "libzip cannot open the archive";
    zip_source_free(src);
    return r;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, name.c_str(), 0, &st) == 0) {
    r.method = st.comp_method;
    r.encryption = st.encryption_method;
  }
  if (zip_file_t* f = zip_fopen_encrypted(za, name.c_str(), 0, password)) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) r.data.append(buf, size_t(n));
    zip_fclose(f);
  } else {
    r.openError = zip_error_code_zip(zip_get_error(za));
  }
  zip_discard(za);
  return r;
}

std::string Payload(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + (i * 7 + i / 13) % 26);
  return s;
}

TEST(ZipArchive, EntriesReadBackByLibzipDeflatedWithUtf8Names) {
  struct Case {
    std::string name, data, password;
  };
  const std::vector<Case> cases = {
      {"content.xml", "<a>text</a>", ""},
      {"Ответы/ученик.txt", Payload(5000), ""},
      {"content.bin", Payload(70000), "secret-пароль"},
      {"пусто.dat", "", "pw"},
  };
  ZipArchive archive;
  for (const auto& c : cases) archive.Add(c.name, c.data, c.password);
  std::string zip = archive.ToBytes();

  auto raw = CentralDirectory(zip);
  ASSERT_EQ(raw.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw[i].name, c.name);
    bool ascii = std::all_of(c.name.begin(), c.name.end(), [](char ch) { return ch > 0; });
    if (!ascii) {
      EXPECT_TRUE(raw[i].flags & 0x0800) << "UTF-8 name flag";
    }
    EXPECT_EQ(raw[i].method, ZIP_CM_DEFLATE);
    EXPECT_EQ((raw[i].flags & 1) != 0, !c.password.empty());
    EXPECT_EQ(archive.EntryName(int(i)), c.name);

    auto back = ReadWithLibzip(zip, c.name, c.password.empty() ? nullptr : c.password.c_str());
    EXPECT_EQ(back.openError, 0);
    EXPECT_EQ(back.data, c.data);
    EXPECT_EQ(back.encryption, c.password.empty() ? ZIP_EM_NONE : ZIP_EM_TRAD_PKWARE);
  }

  ZipArchive reopened(zip);
  ASSERT_EQ(reopened.Count(), int(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(reopened.Extract(int(i), cases[i].password), cases[i].data) << cases[i].name;
  }
}

TEST(ZipArchive, CompressesPayloads) {
  ZipArchive archive;
  archive.Add("zeros", std::string(1 << 20, '\0'));
  EXPECT_LT(archive.ToBytes().size(), 10000u);
}

TEST(ZipArchive, EmptyArchiveIsAValidZip) {
  ZipArchive empty;
  std::string zip = empty.ToBytes();
  EXPECT_EQ(zip.size(), 22u);
  EXPECT_EQ(ZipArchive(zip).Count(), 0);
  EXPECT_EQ(ZipArchive(std::string_view()).Count(), 0);
}

TEST(ZipArchive, AddsToAnOpenedArchiveAndReplacesSameName) {
  ZipArchive first;
  first.Add("a.txt", "one");
  ZipArchive second(first.ToBytes());
  second.Add("b.txt", "two");
  EXPECT_EQ(second.Extract(1), "two") << "readable before it is written";
  second.Add("a.txt", "uno");
  ZipArchive third(second.ToBytes());
  ASSERT_EQ(third.Count(), 2);
  EXPECT_EQ(third.Extract(third.Find("a.txt")), "uno");
  EXPECT_EQ(third.Extract(third.Find("b.txt")), "two");
}

// Entries are deflated by our layer and copied in whole by libzip, which
// reads them back checking sizes and CRC; a replacing entry is deflated at
// the same fast level as a new one.
TEST(ZipArchive, ReplacedAndNewEntriesReadBackAtOneLevel) {
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 100000; ++i) noise += char((x = x * 1103515245u + 12345u) >> 24);
  const std::vector<std::string> texts = {"x", Payload(300000), noise};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    ZipArchive first;
    first.Add("part.xml", Payload(200000));
    first.Add("other.xml", "keep");
    ZipArchive second(first.ToBytes());
    second.Add("part.xml", text);
    second.Add("new.xml", text);
    std::string zip = second.ToBytes();
    EXPECT_EQ(ReadWithLibzip(zip, "part.xml", nullptr).data, text);
    EXPECT_EQ(ReadWithLibzip(zip, "new.xml", nullptr).data, text);
    EXPECT_EQ(ReadWithLibzip(zip, "other.xml", nullptr).data, "keep");
    auto raw = CentralDirectory(zip);
    auto compressed = [&](const std::string& name) {
      auto e = std::find_if(raw.begin(), raw.end(), [&](auto& r) { return r.name == name; });
      return e == raw.end() ? 0u : Le(zip, e->centralAt + 20, 4);
    };
    EXPECT_EQ(compressed("part.xml"), compressed("new.xml"));
    EXPECT_EQ(ZipArchive(zip).Extract(ZipArchive(zip).Find("part.xml")), text);
  }
}

TEST(ZipArchive, FindIgnoresLetterCasePreferringExactMatch) {
  ZipArchive archive;
  for (const char* name : {"Content.XML", "ответ.txt", "a.txt", "A.txt", "Ёлка"}) {
    archive.Add(name, name);
  }
  struct Case {
    const char* query;
    int index;
  };
  for (const Case& c : std::vector<Case>{{"content.xml", 0},
                                         {"CONTENT.xml", 0},
                                         {"ОТВЕТ.TXT", 1},
                                         {"Ответ.txt", 1},
                                         {"a.txt", 2},
                                         {"A.txt", 3},
                                         {"ёЛКА", 4},
                                         {"content.xm", -1},
                                         {"", -1}}) {
    EXPECT_EQ(archive.Find(c.query), c.index) << c.query;
  }
  EXPECT_THROW(archive.EntryName(5), EListError);
  EXPECT_THROW(archive.Extract(-1), EListError);
}

TEST(ZipArchive, WrongOrMissingPasswordRefused) {
  ZipArchive archive;
  archive.Add("x", Payload(1000), "right");
  ZipArchive back(archive.ToBytes());
  for (const char* password : {"", "wrong", "Right", "right "}) {
    try {
      back.Extract(0, password);
      ADD_FAILURE() << "accepted '" << password << "'";
    } catch (const EZipPasswordError& e) {
      EXPECT_STREQ(e.what(), "Неверный пароль архива");
    }
  }
  EXPECT_EQ(back.Extract(0, "right"), Payload(1000));
}

TEST(ZipArchive, WrongPasswordPassingHeaderCheckStillRefused) {
  const std::string data = Payload(3000);
  ZipArchive archive;
  archive.Add("x", data, "right");
  const std::string zip = archive.ToBytes();

  // libzip accepts a key when the last decrypted header byte equals the
  // high byte of the DOS time or of the CRC.
  size_t header = 30 + Le(zip, 26, 2) + Le(zip, 28, 2);
  const std::string header12 = zip.substr(header, 12);
  auto passes = [&](const std::string& pw) {
    uint8_t b = testkit::PkwareCheckByte(pw, header12);
    return b == uint8_t(zip[11]) || b == uint8_t(testkit::ZipCrc32(data) >> 24);
  };
  ASSERT_TRUE(passes("right"));

  std::string slipping;
  for (int i = 0; i < 100000 && slipping.empty(); ++i) {
    if (passes("guess" + std::to_string(i))) slipping = "guess" + std::to_string(i);
  }
  ASSERT_FALSE(slipping.empty());
  SCOPED_TRACE(slipping);
  auto raw = ReadWithLibzip(zip, "x", slipping.c_str());
  ASSERT_EQ(raw.openError, 0) << "libzip's header check lets it through";
  EXPECT_NE(raw.data, data);

  EXPECT_THROW(ZipArchive(zip).Extract(0, slipping), EZipPasswordError);
}

// The work refuses its archive as damaged, not as a wrong password.
void ExpectDamaged(const std::function<void()>& work) {
  try {
    work();
    ADD_FAILURE() << "accepted";
  } catch (const EZipPasswordError&) {
    ADD_FAILURE() << "blamed the password";
  } catch (const EZipError& e) {
    EXPECT_NE(std::string(e.what()).find("Архив повреждён"), std::string::npos) << e.what();
  }
}

TEST(ZipArchive, DamagedArchivesRefused) {
  ZipArchive archive;
  archive.Add("a.txt", Payload(20000));
  archive.Add("b.txt", Payload(300));
  const std::string zip = archive.ToBytes();
  const auto raw = CentralDirectory(zip);
  std::string flipped = zip;
  for (size_t i = 0; i < 64; ++i) flipped[raw[0].localAt + 30 + 5 + 100 + i] ^= 0x5A;
  std::string crcWrong = zip;
  crcWrong[raw[1].centralAt + 16] ^= 1;
  // Inflates well (deflate ends on its own) but cannot be copied raw.
  std::string sizePastEnd = zip;
  PutLe32(sizePastEnd, raw[1].centralAt + 20, 1 << 20);

  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{{"not a zip", "hello, this is not an archive"},
                                         {"end record only, damaged", std::string("PK\5\6", 4)},
                                         {"first half", zip.substr(0, zip.size() / 2)},
                                         {"last byte cut", zip.substr(0, zip.size() - 1)},
                                         {"tail only", zip.substr(zip.size() - 60)},
                                         {"deflate data damaged", flipped},
                                         {"CRC damaged", crcWrong},
                                         {"compressed size past the end", sizePastEnd}}) {
    SCOPED_TRACE(c.what);
    ExpectDamaged([&] {
      ZipArchive damaged(c.bytes);
      for (int i = 0; i < damaged.Count(); ++i) damaged.Extract(i);
    });
  }
}

TEST(ZipArchive, InflatedOutputIsCapped) {
  ZipArchive archive;
  archive.Add("big", Payload(100000));
  EXPECT_THROW(archive.Extract(0, "", 99999), EInOutError);
  EXPECT_EQ(archive.Extract(0, "", 100000).size(), 100000u);
}

// An entry that inflates to more than the archive states is damaged as soon
// as it passes that size, whatever room the caller allows: never inflated up
// to the cap first.
TEST(ZipArchive, InflatingStopsAtTheStatedSize) {
  for (const char* password : {"", "pw"}) {
    SCOPED_TRACE(password);
    ZipArchive archive;
    archive.Add("content.xml", std::string(2 << 20, '\0'), password);
    std::string lying = archive.ToBytes();
    auto raw = CentralDirectory(lying);
    PutLe32(lying, raw[0].centralAt + 24, 100);
    PutLe32(lying, raw[0].localAt + 22, 100);
    ZipArchive back(lying);
    EXPECT_EQ(back.EntrySize(0), 100u);
    for (uint64_t room : {uint64_t(1000), kMaxZipInflatedSize})
      ExpectDamaged([&] { back.Extract(0, password, room); });
  }
}

// Where a password is given, an entry that is not encrypted is no content
// of that password: it counts as a wrong password, for one entry and for the
// whole archive.
TEST(ZipArchive, PlainEntryUnderAPasswordIsAWrongPassword) {
  ZipArchive mixed;
  mixed.Add("content.xml", "<package/>");
  mixed.Add("content.bin", Payload(500), "pw");
  ZipArchive back(mixed.ToBytes());
  EXPECT_THROW(back.Extract(0, "pw"), EZipPasswordError);
  EXPECT_EQ(back.Extract(1, "pw"), Payload(500));
  EXPECT_EQ(back.Extract(0), "<package/>") << "without a password a plain entry reads";
  back.Add("content.bin", "now plain");
  EXPECT_EQ(ZipArchive(back.ToBytes()).Extract(1), "now plain") << "replacing an encrypted entry";

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // name, password
    std::string password;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"all encrypted", {{"a", "pw"}, {"b", "pw"}}, "pw", true},
      {"one plain", {{"a", "pw"}, {"b", ""}}, "pw", false},
      {"all plain", {{"a", ""}}, "pw", false},
      {"another password", {{"a", "pw"}, {"b", "other"}}, "pw", false},
      {"wrong password", {{"a", "pw"}}, "wrong", false},
      {"no password, plain", {{"a", ""}}, "", true},
      {"no password, encrypted", {{"a", "pw"}}, "", false},
      {"no entries: nothing proves the password", {}, "pw", false},
      {"no entries, no password", {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive archive;
    for (const auto& [name, password] : c.entries) archive.Add(name, Payload(300), password);
    const std::string zip = archive.ToBytes();
    // A refused one also with each stated CRC bent so that the one-byte
    // check of the encryption header passes under the password asked for:
    // what happens anyway about 2 times in 256 with another key.
    const bool bend = !c.opens && !c.password.empty();
    for (const std::string& bytes :
         {zip, bend ? testkit::PassingPasswordCheck(zip, c.password) : zip}) {
      ZipArchive opened(bytes);
      if (c.opens) {
        EXPECT_NO_THROW(opened.CheckPassword(c.password));
      } else {
        EXPECT_THROW(opened.CheckPassword(c.password), EZipPasswordError);
      }
    }
  }
}

// The password is proved by reading every entry to its end: whatever
// passes the header's check byte, an entry that does not decrypt and inflate
// to its stated size with its stated CRC is refused, and Extract refuses it
// alike.
TEST(ZipArchive, CheckPasswordReadsEveryEntryToItsEnd) {
  ZipArchive archive;
  archive.Add("content.xml", Payload(70000), "right");
  archive.Add("stored.bin", "", "right");
  const std::string zip = archive.ToBytes();
  ASSERT_NO_THROW(ZipArchive(zip).CheckPassword("right"));
  // Another writer's key: its header decrypted with "right" gives noise.
  ZipArchive other;
  other.Add("content.xml", Payload(70000), "other");
  const std::string foreign = testkit::PassingPasswordCheck(other.ToBytes(), "right");

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"another key passing the check byte", foreign},
      {"stated CRC wrong in its low byte", testkit::WithStatedCrcAndSize(zip, 0, 0x01, 0)},
      {"stated size one more", testkit::WithStatedCrcAndSize(zip, 0, 0, 1)},
      {"stated size one less", testkit::WithStatedCrcAndSize(zip, 0, 0, -1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive bent(c.bytes);
    EXPECT_THROW(bent.CheckPassword("right"), EZipError);
    EXPECT_THROW(bent.Extract(0, "right"), EZipError);
  }
  // Plain entries are read to their end too: a wrong CRC is damage.
  ZipArchive plain;
  plain.Add("a", Payload(5000));
  ExpectDamaged([&] {
    ZipArchive(testkit::WithStatedCrcAndSize(plain.ToBytes(), 0, 0x100, 0)).CheckPassword("");
  });
  EXPECT_THROW(ZipArchive(zip).CheckPassword("right", 69999), EInOutError) << "the cap holds";
}

// Other writers store small or incompressible entries uncompressed; the
// CRC of such an encrypted entry is the plain text's.
TEST(ZipArchive, StoredEncryptedEntriesOfTheZipTool) {
  testkit::TempDir dir;
  const std::string small = "<package/>";
  std::string noise;
  for (int i = 0; i < 5000; ++i) noise += char((i * 2654435761u) >> 13);
  WriteFileBytes(dir.File("content.xml"), small);
  WriteFileBytes(dir.File("content.bin"), noise);
  testkit::RunOptions inDir;
  inDir.workingDir = dir.Path();
  auto zipped = testkit::RunProgram(
      "/usr/bin/zip", {"-q", "-0", "-P", "secret", "stored.zip", "content.xml", "content.bin"},
      inDir);
  ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  const std::string zip = ReadFileBytes(dir.File("stored.zip"));
  for (const RawEntry& e : CentralDirectory(zip)) EXPECT_EQ(e.method, ZIP_CM_STORE) << e.name;

  ZipArchive archive(zip);
  archive.CheckPassword("secret");
  EXPECT_EQ(archive.Extract(archive.Find("content.xml"), "secret"), small);
  EXPECT_EQ(archive.Extract(archive.Find("content.bin"), "secret"), noise);
  EXPECT_THROW(archive.CheckPassword("Secret"), EZipPasswordError);

  // A stored entry whose bytes were changed fails its CRC after decryption.
  std::string damaged = zip;
  const auto raw = CentralDirectory(zip);
  damaged[raw[1].localAt + 30 + raw[1].name.size() + Le(zip, raw[1].localAt + 28, 2) + 12 + 100] ^=
      0x20;
  EXPECT_THROW(ZipArchive(damaged).Extract(1, "secret"), EZipPasswordError);

  // What this layer keeps of such an archive is still read by the tool.
  archive.Add("added.txt", "new", "secret");
  WriteFileBytes(dir.File("again.zip"), archive.ToBytes());
  auto tested =
      testkit::RunProgram("/usr/bin/unzip", {"-t", "-P", "secret", dir.File("again.zip")});
  EXPECT_EQ(tested.exitCode, 0) << tested.out << tested.err;
}

// An archive read where it lies in a stream, as uploads are: the same
// entries as from memory, from a window amid other bytes, never changed.
TEST(ZipArchive, FromStreamReadsInPlace) {
  ZipArchive archive;
  archive.Add("content.xml", Payload(70000), "pw");
  archive.Add("b", Payload(10));
  const std::string zip = archive.ToBytes();
  TStringStream stream("before" + zip + "after");
  ZipArchive inPlace = ZipArchive::FromStream(stream, 6, int64_t(zip.size()), 2);
  ASSERT_EQ(inPlace.Count(), 2);
  EXPECT_EQ(inPlace.EntryName(0), "content.xml");
  EXPECT_EQ(inPlace.Extract(0, "pw"), Payload(70000));
  EXPECT_EQ(inPlace.Extract(inPlace.Require("B")), Payload(10));
  EXPECT_THROW(inPlace.CheckPassword("pw"), EZipPasswordError) << "b is plain";
  ExpectDamaged([&] { inPlace.Require("c"); });
  EXPECT_THROW(inPlace.Add("c", "new"), EZipError);
  EXPECT_THROW(inPlace.Delete(0), EZipError);
  EXPECT_EQ(inPlace.Extract(0, "pw"), Payload(70000)) << "nothing changed";

  // Another writer: the zip tool, its output a file or a pipe, with data
  // descriptors after the entries.
  testkit::TempDir dir;
  WriteFileBytes(dir.File("content.xml"), Payload(3000));
  testkit::RunOptions inDir;
  inDir.workingDir = dir.Path();
  for (const std::string output : {"-", "tool.zip"}) {
    SCOPED_TRACE(output);
    auto zipped =
        testkit::RunProgram("/usr/bin/zip", {"-q", "-P", "pw", output, "content.xml"}, inDir);
    ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
    const std::string tool = output == "-" ? zipped.out : ReadFileBytes(dir.File(output));
    EXPECT_NE(testkit::RawCentralDirectory(tool).at(0).flags & 8, 0);
    TStringStream toolStream(tool);
    ZipArchive read = ZipArchive::FromStream(toolStream, 0, int64_t(tool.size()), 1);
    EXPECT_NO_THROW(read.CheckPassword("pw"));
    EXPECT_EQ(read.Extract(0, "pw"), Payload(3000));
  }
}

// Data that belongs to no entry, nor to the central directory or the end
// record, is refused before anything is read: whatever the entries prove,
// an upload cannot carry more than they hold.
TEST(ZipArchive, FromStreamRefusesDataOutsideTheEntries) {
  ZipArchive one;
  one.Add("content.xml", Payload(5000), "pw");
  const std::string zip = one.ToBytes();
  ZipArchive two;
  two.Add("a", Payload(100), "pw");
  two.Add("b", Payload(100), "pw");
  const std::string pair = two.ToBytes();
  std::string twoRecordsOneEntry = pair;
  const auto raw = testkit::RawCentralDirectory(pair);
  PutLe32(twoRecordsOneEntry, raw[1].centralAt + 42, uint32_t(raw[0].localAt));
  const std::string padding(1 << 20, '\0');

  // Data before the entries with the offsets moved along, as in a
  // self-extracting archive: libzip itself reads it.
  testkit::TempDir dir;
  WriteFileBytes(dir.File("sfx.zip"), "#!/bin/sh\nexit 0\n" + zip);
  ASSERT_EQ(testkit::RunProgram("/usr/bin/zip", {"-q", "-A", dir.File("sfx.zip")}).exitCode, 0);
  const std::string sfx = ReadFileBytes(dir.File("sfx.zip"));
  ASSERT_EQ(ReadWithLibzip(sfx, "content.xml", "pw").data, Payload(5000));

  struct Case {
    const char* what;
    std::string bytes;
    int maxEntries;
  };
  const std::vector<Case> cases = {
      {"not a zip", "hello, this is not an archive", 1},
      {"no entries, padded before the end record",
       testkit::WithDataBeforeCentralDirectory(ZipArchive().ToBytes(), padding), 1},
      {"data before the entries", sfx, 1},
      {"data before the central directory", testkit::WithDataBeforeCentralDirectory(zip, padding),
       1},
      {"data before the end record", testkit::WithDataBeforeEndRecord(zip, "x"), 1},
      {"data after the end record", zip + "x", 1},
      {"cut short", zip.substr(0, zip.size() - 1), 1},
      {"more entries than asked for", pair, 1},
      {"two records of one entry", twoRecordsOneEntry, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TStringStream stream(c.bytes);
    ExpectDamaged(
        [&] { ZipArchive::FromStream(stream, 0, int64_t(c.bytes.size()), c.maxEntries); });
  }
  TStringStream stream(pair);
  EXPECT_EQ(ZipArchive::FromStream(stream, 0, int64_t(pair.size()), 2).Count(), 2);
}

TEST(ZipArchive, FromFile) {
  testkit::TempDir dir;
  ZipArchive archive;
  archive.Add("k", "v");
  WriteFileBytes(dir.File("a.zip"), archive.ToBytes());
  EXPECT_EQ(ZipArchive::FromFile(dir.File("a.zip")).Extract(0), "v");
  EXPECT_THROW(ZipArchive::FromFile(dir.File("missing.zip")), EFOpenError);
}

// The folded CRC against zlib's: every length around the 16- and 64-byte
// steps at every alignment, and a long run taken in pieces of odd sizes.
TEST(Crc32, AgreesWithZlib) {
  std::string bytes(300000, '\0');
  uint32_t seed = 12345;
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = char(seed >> 16);
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t size = 0; size <= 200; ++size) {
      ASSERT_EQ(morvanta::Crc32(0, data + offset, size), crc32_z(0, data + offset, size))
          << "offset " << offset << ", size " << size;
      ASSERT_EQ(morvanta::Crc32(0xDEADBEEF, data + offset, size),
                crc32_z(0xDEADBEEF, data + offset, size))
          << "offset " << offset << ", size " << size << ", after earlier bytes";
    }
  }
  uint32_t pieces = 0;
  size_t at = 0;
  for (size_t piece : {1, 63, 64, 65, 127, 4096, 77777, 1 << 17}) {
    pieces = morvanta::Crc32(pieces, data + at, piece);
    at += piece;
  }
  EXPECT_EQ(pieces, crc32_z(0, data, at));
  EXPECT_EQ(morvanta::Crc32(0, data, bytes.size()), crc32_z(0, data, bytes.size()));
}

}  // namespace
}  // namespace morvanta
