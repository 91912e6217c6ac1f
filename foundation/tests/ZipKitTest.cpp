#include "foundation/ZipKit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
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
