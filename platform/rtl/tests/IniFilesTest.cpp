#include "platform/rtl/IniFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>

#include "platform/rtl/Exceptions.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::TempDir;

TEST(IniFile, ReadsValuesWithoutRegardToCase) {
  TempDir dir;
  dir.Write("a.ini", "; head\n[System]\n  Port = 8080 \nName=x=y\n[Empty]\n");
  TIniFile ini(dir.File("a.ini"));
  EXPECT_EQ(ini.ReadString("system", "PORT", "?"), "8080");
  EXPECT_EQ(ini.ReadString("System", "Name", "?"), "x=y");
  EXPECT_EQ(ini.ReadString("System", "Missing", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("System", "Port", 1), 8080);
  EXPECT_EQ(ini.ReadInteger("System", "Name", 7), 7);
  EXPECT_TRUE(ini.SectionExists("empty"));
  EXPECT_FALSE(ini.ValueExists("Empty", "x"));
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"System", "Empty"}));
  EXPECT_EQ(ini.ReadSection("System"), (std::vector<std::string>{"Port", "Name"}));
}

TEST(IniFile, ReadsEveryCommonLineEnd) {
  for (std::string eol : {"\n", "\r\n", "\r", "\r\r\n"}) {
    TempDir dir;
    dir.Write("a.ini", "[A]" + eol + "x=1" + eol + "[B]" + eol + "y=2");
    TIniFile ini(dir.File("a.ini"));
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"})) << eol.size();
    EXPECT_EQ(ini.ReadString("A", "x", "?"), "1") << eol.size();
    EXPECT_EQ(ini.ReadString("B", "y", "?"), "2") << eol.size();
  }
}

TEST(IniFile, SectionValuesKeepEveryLine) {
  TempDir dir;
  dir.Write("a.ini",
            "[L]\nk=10.0.0.0/8\nk=10.1.0.0/16\n=192.0.2.1\n; note\n172.16.0.0/12\nK=1.2.3.4\n"
            "[M]\na=1\n[l]\nk=5.6.7.8\n");
  TIniFile ini(dir.File("a.ini"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ini.ReadSectionValues("L"), (Pairs{{"k", "10.0.0.0/8"},
                                               {"k", "10.1.0.0/16"},
                                               {"", "192.0.2.1"},
                                               {"", "172.16.0.0/12"},
                                               {"K", "1.2.3.4"},
                                               {"k", "5.6.7.8"}}));
  EXPECT_EQ(ini.ReadSection("L"), (std::vector<std::string>{"k"}));
  EXPECT_EQ(ini.ReadString("L", "k", "?"), "10.0.0.0/8") << "the first line of a key wins";
}

TEST(IniFile, EditsKeepEverythingElseInPlace) {
  struct Case {
    const char* name;
    std::string before;
    std::function<void(TIniFile&)> edit;
    std::string after;
  };
  const Case cases[] = {
      {"replace keeps comments and order", "; c\n[A]\nx=1\n; mid\ny=2\n\n[B]\nz=3\n",
       [](TIniFile& i) { i.WriteString("a", "Y", "5"); },
       "; c\n[A]\nx=1\n; mid\ny=5\n\n[B]\nz=3\n"},
      {"append goes before the blank separator", "[A]\nx=1\n\n[B]\nz=3\n",
       [](TIniFile& i) { i.WriteString("A", "n", "v"); }, "[A]\nx=1\nn=v\n\n[B]\nz=3\n"},
      {"new section at the end", "[A]\nx=1\n", [](TIniFile& i) { i.WriteString("C", "k", "v"); },
       "[A]\nx=1\n\n[C]\nk=v\n"},
      {"delete key", "[A]\nx=1\ny=2\n", [](TIniFile& i) { i.DeleteKey("A", "x"); }, "[A]\ny=2\n"},
      {"erase section", "[A]\nx=1\n[B]\ny=2\n", [](TIniFile& i) { i.EraseSection("a"); },
       "[B]\ny=2\n"},
      {"CRLF and BOM survive", "\xEF\xBB\xBF[A]\r\nx=1\r\n",
       [](TIniFile& i) { i.WriteString("A", "y", "2"); }, "\xEF\xBB\xBF[A]\r\nx=1\r\ny=2\r\n"},
      {"no trailing newline", "[A]\nx=1", [](TIniFile& i) { i.WriteInteger("A", "x", 2); },
       "[A]\nx=2\n"},
      {"empty file", "", [](TIniFile& i) { i.WriteBool("S", "b", true); }, "[S]\nb=1\n"},
      // Each line keeps its own end; new lines take the most frequent one.
      {"bare CR ends", "[A]\rx=1\r[B]\ry=2\r", [](TIniFile& i) { i.WriteString("A", "x", "3"); },
       "[A]\rx=3\r[B]\ry=2\r"},
      {"bare CR append", "[A]\rx=1\r", [](TIniFile& i) { i.WriteString("A", "n", "v"); },
       "[A]\rx=1\rn=v\r"},
      {"CR CR LF kept", "[A]\r\r\nx=1\r\r\ny=2\n",
       [](TIniFile& i) { i.WriteString("A", "y", "5"); }, "[A]\r\r\nx=1\r\r\ny=5\n"},
      {"mixed ends kept, new line takes the most frequent", "[A]\nx=1\r\ny=2\r\nz=3\r\n",
       [](TIniFile& i) { i.WriteString("A", "n", "v"); }, "[A]\nx=1\r\ny=2\r\nz=3\r\nn=v\r\n"},
      {"a tie goes to the first end", "[A]\r\nx=1\n",
       [](TIniFile& i) { i.WriteString("B", "k", "v"); }, "[A]\r\nx=1\n\r\n[B]\r\nk=v\r\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("a.ini", c.before);
    TIniFile ini(dir.File("a.ini"));
    c.edit(ini);
    ini.UpdateFile();
    EXPECT_EQ(dir.Read("a.ini"), c.after) << c.name;
  }
}

TEST(IniFile, UpdateReplacesAtomicallyAndKeepsMode) {
  TempDir dir;
  dir.Write("settings.ini", "[A]\nx=1\n");
  ASSERT_EQ(::chmod(dir.File("settings.ini").c_str(), 0600), 0);
  struct stat before {};
  ::stat(dir.File("settings.ini").c_str(), &before);

  TIniFile ini(dir.File("settings.ini"));
  ini.WriteString("A", "x", "2");
  ini.UpdateFile();

  struct stat after {};
  ::stat(dir.File("settings.ini").c_str(), &after);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file was renamed over the old one
  EXPECT_EQ(dir.Read("settings.ini"), "[A]\nx=2\n");
  // Only the file itself is left in the folder: no temporary remains.
  EXPECT_FALSE(dir.Exists(".settings.ini"));
}

TEST(IniFile, UnchangedFileIsNotRewritten) {
  TempDir dir;
  dir.Write("a.ini", "[A]\nx=1\n");
  struct stat before {};
  ::stat(dir.File("a.ini").c_str(), &before);
  TIniFile ini(dir.File("a.ini"));
  ini.WriteString("A", "x", "1");
  EXPECT_FALSE(ini.Modified());
  ini.UpdateFile();
  struct stat after {};
  ::stat(dir.File("a.ini").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(IniFile, UnreadableOrUnwritableFileRaisesInOutError) {
  TempDir dir;
  dir.Write("sub/a.ini", "");
  EXPECT_THROW(TIniFile ini(dir.File("sub")), EInOutError);  // a folder is not readable text

  TIniFile ini(dir.File("missing/a.ini"));
  ini.WriteString("A", "x", "1");
  try {
    ini.UpdateFile();
    FAIL() << "expected EInOutError";
  } catch (const EInOutError& e) {
    EXPECT_NE(e.Message().find("Cannot create file"), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace morvanta
