#include "foundation/ZipKit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

const char* const kUnzip = "/usr/bin/unzip";

testkit::ProcessResult Unzip(const std::vector<std::string>& args) {
  return testkit::RunProgram(kUnzip, args);
}

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "строка " + std::to_string(i) + "\n";
  return s;
}

// Saves a zip stream over a memory stream holding the given entries.
std::string Build(const std::vector<std::pair<std::string, std::string>>& entries,
                  const std::string& password = {}) {
  TMemoryStream out;
  TZipStream zip(&out, "content.dat");
  zip.SetPassword(password);
  for (const auto& [name, content] : entries) {
    TStringStream source(content);
    source.Seek(0, TSeekOrigin::soEnd);  // the whole content goes in regardless
    zip.AddFromStream(name, source);
  }
  zip.Save();
  return std::string(out.View());
}

TEST(TZipStream, TwoItemsOverEmptyStreamListedDeflatedByUnzip) {
  testkit::TempDir dir;
  const std::string xml = "<?xml version=\"1.0\"?><root>" + Text(200) + "</root>";
  const std::string bin(5000, '\x07');
  WriteFileBytes(dir.File("a.zip"), Build({{"content.xml", xml}, {"content.bin", bin}}));

  auto listing = Unzip({"-v", dir.File("a.zip")});
  ASSERT_EQ(listing.exitCode, 0) << listing.err;
  for (const std::string& row : std::vector<std::string>{
           std::to_string(xml.size()) + "  Defl:F", "content.xml",
           std::to_string(bin.size()) + "  Defl:F", "content.bin", "2 files"}) {
    EXPECT_NE(listing.out.find(row), std::string::npos) << row << "\n" << listing.out;
  }
  auto test = Unzip({"-t", dir.File("a.zip")});
  EXPECT_EQ(test.exitCode, 0) << test.out;
  EXPECT_EQ(Unzip({"-p", dir.File("a.zip"), "content.xml"}).out, xml);
  EXPECT_EQ(Unzip({"-p", dir.File("a.zip"), "content.bin"}).out, bin);
}

TEST(TZipStream, PasswordRoundTripReadableByUnzip) {
  testkit::TempDir dir;
  const std::string password = "Exam#2024";
  const std::string content = Text(300);
  const std::string bytes = Build({{"content.xml", content}, {"Ответ.txt", "да"}}, password);
  WriteFileBytes(dir.File("p.zip"), bytes);

  EXPECT_EQ(Unzip({"-P", password, "-p", dir.File("p.zip"), "content.xml"}).out, content);
  EXPECT_EQ(Unzip({"-P", password, "-p", dir.File("p.zip"), "Ответ.txt"}).out, "да");
  // The header's check byte refuses a wrong password (82), except one time in
  // 256 when it matches by chance and the damaged data is refused instead (2).
  auto wrong = Unzip({"-P", "exam#2024", "-p", dir.File("p.zip"), "content.xml"});
  EXPECT_TRUE(wrong.exitCode == 82 || wrong.exitCode == 2) << wrong.exitCode;
  EXPECT_EQ(wrong.out.find("строка"), std::string::npos);
  auto listing = Unzip({"-l", dir.File("p.zip")});
  EXPECT_NE(listing.out.find("Ответ.txt"), std::string::npos) << listing.out;

  TMemoryStream stream;
  stream.WriteString(bytes);
  struct Case {
    const char* password;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"Exam#2024", true}, {"", false}, {"exam#2024", false}}) {
    TZipStream zip(&stream, "content.dat");
    zip.SetPassword(c.password);
    TMemoryStream dest;
    if (c.accepted) {
      zip.ExtractToStream("content.xml", dest);
      EXPECT_EQ(dest.View(), content);
    } else {
      EXPECT_THROW(zip.ExtractToStream("content.xml", dest), EZipPasswordError) << c.password;
      EXPECT_EQ(dest.Size(), 0);
    }
  }
}

TEST(TZipStream, ExtractMatchesNamesWithoutLetterCase) {
  TMemoryStream stream;
  stream.WriteString(Build({{"content.xml", "xml"}, {"Фото.JPG", "jpg"}}));
  TZipStream zip(&stream, "content.zip");
  ASSERT_EQ(zip.Count(), 2);
  EXPECT_EQ(zip.EntryName(1), "Фото.JPG");
  struct Case {
    const char* name;
    const char* written;
  };
  for (const Case& c : std::vector<Case>{{"content.xml", "xml"},
                                         {"CONTENT.XML", "xml"},
                                         {"фото.jpg", "jpg"},
                                         {"ФОТО.jpg", "jpg"},
                                         {"content.bin", ""},
                                         {"", ""}}) {
    TStringStream dest("head:");
    dest.Seek(0, TSeekOrigin::soEnd);
    zip.ExtractToStream(c.name, dest);
    EXPECT_EQ(dest.DataString(), std::string("head:") + c.written) << c.name;
  }
}

TEST(TZipStream, SaveReplacesStreamContent) {
  TMemoryStream stream;
  stream.WriteString(Build({{"a", std::string(100000, 'z') + Text(5000)}}));
  const int64_t before = stream.Size();
  {
    TZipStream zip(&stream, "content.dat");
    TStringStream small("x");
    zip.AddFromStream("a", small);  // replaces the large entry
    zip.AddFromStream("b", small);
    zip.Save();
  }
  EXPECT_LT(stream.Size(), before / 10);
  TZipStream back(&stream, "content.dat");
  ASSERT_EQ(back.Count(), 2);
  TMemoryStream dest;
  back.ExtractToStream("a", dest);
  EXPECT_EQ(dest.View(), "x");
}

TEST(TZipStream, OpensZipFileAndSavesIntoIt) {
  testkit::TempDir dir;
  const std::string path = dir.File("arc.zip");
  EXPECT_THROW(TZipStream(path, fmOpenRead | fmShareDenyNone), EFOpenError);

  WriteFileBytes(path, Build({{"one.txt", "1"}}));
  {
    TZipStream zip(path, fmOpenReadWrite);
    EXPECT_STREQ(zip.ClassName(), "TZipStream");
    TStringStream two("2");
    zip.AddFromStream("two.txt", two);
    zip.Save();
  }
  auto listing = Unzip({"-l", path});
  EXPECT_NE(listing.out.find("one.txt"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("two.txt"), std::string::npos) << listing.out;
  EXPECT_EQ(Unzip({"-p", path, "two.txt"}).out, "2");
}

// A save that cannot be written whole (here: over the process's file size
// limit) leaves the old archive as it was, and no temporary file behind.
TEST(TZipStream, FailedSaveKeepsTheOldFile) {
  testkit::TempDir dir;
  const std::string path = dir.File("arc.zip");
  const std::string old = Build({{"one.txt", "1"}});
  WriteFileBytes(path, old);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  std::string noise(200000, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  TZipStream zip(path, fmOpenReadWrite);
  TStringStream big(noise);
  zip.AddFromStream("noise.bin", big);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  try {
    zip.Save();
  } catch (const Exception& e) {
    error = e.ClassName();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(error, "EWriteError");
  const std::string after = ReadFileBytes(path);
  EXPECT_TRUE(after == old) << "the old archive was " << old.size() << " bytes, now "
                            << after.size();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "arc.zip");
  }
  EXPECT_EQ(files, 1u);

  // Saved again without the limit, the new file replaces the old one and
  // keeps its mode.
  zip.Save();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Unzip({"-p", path, "noise.bin"}).out == noise);
  EXPECT_EQ(Unzip({"-p", path, "one.txt"}).out, "1");
}

TEST(TZipStream, DamagedStreamRefused) {
  const std::string good = Build({{"content.xml", Text(100)}});
  for (const std::string& bytes : std::vector<std::string>{
           "PK\3\4 not really", good.substr(0, good.size() - 10), good.substr(0, 40)}) {
    TStringStream stream(bytes);
    try {
      TZipStream zip(&stream, "content.dat");
      TMemoryStream dest;
      zip.ExtractToStream("content.xml", dest);
      ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
    } catch (const EZipError& e) {
      EXPECT_STREQ(e.ClassName(), "EZipError");
    }
  }
}

TEST(TZipStream, AZipFileSavedWithPermissionsIsNeverWider) {
  const mode_t old = ::umask(0);
  testkit::TempDir dir;
  const std::string path = dir.File("package.zip");
  {
    TZipStream zip(path, fmCreate, 0600);
    TStringStream data("pupils");
    zip.AddFromStream("data.xml", data);
    zip.Save();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::chmod(path.c_str(), 0644);
  {
    TZipStream zip(path, fmOpenReadWrite, 0600);
    TStringStream data("teachers");
    zip.AddFromStream("more.xml", data);
    zip.Save();
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    TZipStream zip(path, fmOpenReadWrite);  // without: the file keeps its mode
    zip.Save();
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old);
  EXPECT_EQ(Unzip({"-l", path}).exitCode, 0);
}

}  // namespace
}  // namespace morvanta

namespace morvanta {
namespace {

// Bytes made as they are read: n of them, failing after failAt when set.
class MadeStream : public TStream {
 public:
  explicit MadeStream(int64_t size, int64_t failAt = -1) : size_(size), failAt_(failAt) {}
  int64_t Read(void* buffer, int64_t count) override {
    if (failAt_ >= 0 && pos_ >= failAt_) throw EReadError("the source broke off");
    const int64_t n = std::min(count, size_ - pos_);
    auto* out = static_cast<unsigned char*>(buffer);
    for (int64_t i = 0; i < n; ++i)
      out[i] = static_cast<unsigned char>("<row a=\"1\"/>\n"[(pos_ + i) % 13]);
    pos_ += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = origin == TSeekOrigin::soBeginning ? offset
           : origin == TSeekOrigin::soCurrent ? pos_ + offset
                                              : size_ + offset;
    return pos_;
  }

 private:
  int64_t size_, failAt_;
  int64_t pos_ = 0;
};

long StatusKb(const char* key) {
  const std::string status = ReadFileBytes("/proc/self/status");
  const size_t at = status.find(key);
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(key));
}

// A new zip file is written as entries are added: what unzip and our own
// reading find in it is what went in, plain and under a password, a
// replaced entry and an empty one included; a broken source leaves the
// entries before it whole; nothing is left beside the file.
TEST(TZipStream, ANewZipFileIsWrittenAsEntriesAreAdded) {
  for (const std::string password : {"", "Пароль#1"}) {
    testkit::TempDir dir;
    const std::string path = dir.File("package.zip");
    const std::string xml = "<?xml version=\"1.0\"?><data>" + Text(20000) + "</data>";
    std::string noise(300000, '\0');
    std::mt19937 random(11);
    for (char& c : noise) c = static_cast<char>(random());
    {
      TZipStream zip(path, fmCreate, 0600);
      zip.SetPassword(password);
      TStringStream first("replaced"), data(xml), empty(""), binary(noise), last("Итог");
      zip.AddFromStream("data.xml", first);
      zip.AddFromStream("data.xml", data);
      zip.AddFromStream("пусто.txt", empty);
      zip.AddFromStream("noise.bin", binary);
      MadeStream broken(1 << 22, 1 << 20);
      EXPECT_THROW(zip.AddFromStream("broken.xml", broken), EReadError);
      zip.AddFromStream("Итог.txt", last);
      ASSERT_EQ(zip.Count(), 4);
      EXPECT_EQ(zip.EntryName(0), "data.xml");
      EXPECT_EQ(zip.EntryName(3), "Итог.txt");
      zip.Save();
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"package.zip"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::string> args = {"-t", path};
    if (!password.empty()) args = {"-t", "-P", password, path};
    auto test = Unzip(args);
    EXPECT_EQ(test.exitCode, 0) << test.out << test.err;
    const std::string listing = Unzip({"-l", path}).out;
    EXPECT_NE(listing.find("4 files"), std::string::npos) << listing;
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"data.xml", xml}, {"пусто.txt", ""}, {"noise.bin", noise}, {"Итог.txt", "Итог"}};
    TZipStream back(path, fmOpenRead);
    back.SetPassword(password);
    for (const auto& [name, content] : entries) {
      args = {"-p", path, name};
      if (!password.empty()) args = {"-P", password, "-p", path, name};
      EXPECT_TRUE(Unzip(args).out == content) << name;
      TMemoryStream dest;
      back.ExtractToStream(name, dest);
      EXPECT_TRUE(dest.View() == content) << name;
    }
  }
}

// Read back before it is saved, a new zip file turns into one held in
// memory and saves as one; left unsaved, it leaves no file at all.
TEST(TZipStream, ANewZipFileCanBeReadBeforeItIsSaved) {
  testkit::TempDir dir;
  const std::string path = dir.File("a.zip");
  {
    TZipStream zip(path, fmCreate);
    TStringStream one("1"), two("2");
    zip.AddFromStream("one.txt", one);
    TMemoryStream dest;
    zip.ExtractToStream("ONE.TXT", dest);
    EXPECT_EQ(dest.View(), "1");
    zip.AddFromStream("two.txt", two);
    zip.Save();
  }
  EXPECT_EQ(Unzip({"-p", path, "one.txt"}).out, "1");
  EXPECT_EQ(Unzip({"-p", path, "two.txt"}).out, "2");
  {
    TZipStream zip(dir.File("b.zip"), fmCreate);
    TStringStream one("1");
    zip.AddFromStream("one.txt", one);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("b.zip")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A 64 MiB entry goes into a new zip file without being held: the process
// grows by a few MiB, not by the entry.
TEST(TZipStream, ALargeEntryIsNotHeldInMemory) {
  testkit::TempDir dir;
  const int64_t size = int64_t(64) << 20;
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = StatusKb("VmHWM:");
  {
    TZipStream zip(dir.File("big.zip"), fmCreate);
    zip.SetPassword("secret");
    MadeStream source(size);
    zip.AddFromStream("big.xml", source);
    zip.Save();
  }
  const long growthKb = StatusKb("VmHWM:") - before;
  EXPECT_LT(growthKb, 16 * 1024) << growthKb << " kB";
  auto test = Unzip({"-t", "-P", "secret", dir.File("big.zip")});
  EXPECT_EQ(test.exitCode, 0) << test.out;
}

}  // namespace
}  // namespace morvanta
