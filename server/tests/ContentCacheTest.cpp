// The content cache, the web-service tree and the key texts, built from
// small installation folders.
#include "server/ContentCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/qvLogs.h"
#include "server/testing/TestInstallation.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::TempDir;

using Installation = testing::TestInstallation;

std::string Text(const TCacheItemPtr& item) {
  return item ? std::string(item->View()) : "<null>";
}

TEST(CacheItem, GrowsInBlocksOf8192AndKeepsNoBlockWhenEmpty) {
  TCacheItem item;
  EXPECT_EQ(item.Memory(), nullptr);
  EXPECT_EQ(item.Write("abc", 3), 3);
  EXPECT_EQ(item.Capacity(), 8192);
  item.SetSize(8193);
  EXPECT_EQ(item.Capacity(), 16384);
  EXPECT_EQ(item.DataSize(), 8193);
  item.Seek(1, TSeekOrigin::soBeginning);
  char buf[4] = {};
  EXPECT_EQ(item.Read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  item.Seek(-1, TSeekOrigin::soBeginning);
  EXPECT_EQ(item.Read(buf, 2), 0);
  EXPECT_EQ(item.Write(buf, 1), 0);
  item.SetPosition(9000);
  item.SetSize(10);  // a position past the new end moves to the end
  EXPECT_EQ(item.Position(), 10);
  item.Clear();
  EXPECT_EQ(item.Memory(), nullptr);
  EXPECT_EQ(item.Capacity(), 0);

  TempDir dir;
  dir.Write("empty", "");
  item.LoadFromFile(dir.File("empty"));
  EXPECT_EQ(item.DataSize(), 0);
  EXPECT_EQ(item.Memory(), nullptr);

  try {
    item.SetSize(int64_t(1) << 31);
    FAIL() << "a block beyond 32 bits";
  } catch (const EStreamError& e) {
    EXPECT_STREQ(e.what(), "TCacheItem memory allocation failed");
  }
}

TEST(ContentCache, HoldsEveryFileUnderItsExactKeyAndSharesIt) {
  Installation inst;
  inst.dir.Write("htdocs/index.html", "<html>start</html>");
  inst.dir.Write("htdocs/js/app.js", "alert(1)");
  inst.dir.Write("htdocs/Upper.TXT", "U");
  inst.dir.Write("htdocs/errors/empty.html", "");
  BuildContentCache();

  EXPECT_EQ(Text(FindCacheItem("/index.html")), "<html>start</html>");
  EXPECT_EQ(Text(FindCacheItem("/js/app.js")), "alert(1)");
  EXPECT_EQ(Text(FindCacheItem("/Upper.TXT")), "U");
  EXPECT_EQ(FindCacheItem("/upper.txt"), nullptr);
  EXPECT_EQ(FindCacheItem("/js"), nullptr);
  EXPECT_EQ(FindCacheItem("index.html"), nullptr);
  ASSERT_NE(FindCacheItem("/errors/empty.html"), nullptr);
  EXPECT_EQ(FindCacheItem("/errors/empty.html")->Memory(), nullptr);
  // Every request gets the same bytes, not a copy of them.
  EXPECT_EQ(FindCacheItem("/index.html").get(), FindCacheItem("/index.html").get());
  EXPECT_EQ(ReadHtdocsFile("/index.html").get(), FindCacheItem("/index.html").get());

  TCachedContentStream a(FindCacheItem("/index.html")), b(FindCacheItem("/index.html"));
  a.Seek(6, TSeekOrigin::soBeginning);
  EXPECT_EQ(a.ReadRest(), "start</html>");
  EXPECT_EQ(b.ReadRest(), "<html>start</html>");
  EXPECT_EQ(FindCacheItem("/index.html")->View(), "<html>start</html>");
  EXPECT_THROW(a.Write("x", 1), EStreamError);

  EXPECT_NE(inst.Journal().find("] Инициализируем кэши данных " + inst.dir.Path() + "/htdocs..."),
            std::string::npos)
      << inst.Journal();
}

TEST(ContentCache, LateFilesComeFromDiskChangedFilesFromTheCache) {
  Installation inst;
  inst.dir.Write("htdocs/page.html", "old");
  BuildContentCache();
  inst.dir.Write("htdocs/page.html", "new and longer");
  inst.dir.Write("htdocs/late/added.html", "late");

  EXPECT_EQ(Text(ReadHtdocsFile("/page.html")), "old");
  EXPECT_EQ(FindCacheItem("/late/added.html"), nullptr);
  EXPECT_EQ(Text(ReadHtdocsFile("/late/added.html")), "late");
  EXPECT_EQ(ReadHtdocsFile("/late/missing.html"), nullptr);
  EXPECT_EQ(ReadHtdocsFile("/late"), nullptr);  // a folder is no file

  // The disk fall-back never leaves htdocs.
  inst.dir.Write("settings.ini", "[System]");
  for (const char* key : {"/../settings.ini", "/late/../page.html", "/./page.html", "//page.html",
                          "/late/", "", "/", "page.html", "/late\\added.html"})
    EXPECT_EQ(ReadHtdocsFile(key), nullptr) << key;
}

TEST(ContentCache, NocacheMarkerLeavesItEmptyAndEverythingComesFromDisk) {
  Installation inst;
  inst.dir.Write("nocache", "");
  inst.dir.Write("htdocs/index.html", "v1");
  inst.dir.Write("htdocs/webservice/app.x/app.xml", "<app/>");
  BuildContentCache();
  RegisterWebServiceTree();

  EXPECT_EQ(FindCacheItem("/index.html"), nullptr);
  inst.dir.Write("htdocs/index.html", "v2");
  EXPECT_EQ(Text(ReadHtdocsFile("/index.html")), "v2");
  EXPECT_EQ(WebServiceTree().count("/webservice/app.x/app.xml"), 1u);
  const std::string journal = inst.Journal();
  EXPECT_NE(journal.find("] Работа с приложением будет выполняться без кэширования\r\n"),
            std::string::npos)
      << journal;
  EXPECT_EQ(journal.find("Инициализируем кэши данных"), std::string::npos);
}

TEST(ContentCache, SkipsFilesItCannotHoldAndNamesThem) {
  Installation inst;
  inst.dir.Write("htdocs/good.html", "good");
  inst.dir.Write("htdocs/sub/also.css", "css");
  // A file that vanished after it was listed: a link to nothing.
  std::filesystem::create_symlink(inst.dir.File("gone"), inst.dir.File("htdocs/vanished.js"));
  // A pipe would block a reader for ever.
  ASSERT_EQ(::mkfifo(inst.dir.File("htdocs/sub/pipe").c_str(), 0600), 0);
  // Beyond what one item can hold (sparse: no disk is used).
  {
    const std::string huge = inst.dir.File("htdocs/huge.iso");
    inst.dir.Write("htdocs/huge.iso", "");
    ASSERT_EQ(::truncate(huge.c_str(), int64_t(3) << 30), 0);
  }
  // A link back up the tree must not loop.
  std::filesystem::create_directory_symlink(inst.dir.File("htdocs"),
                                            inst.dir.File("htdocs/sub/up"));

  BuildContentCache();
  RegisterWebServiceTree();

  EXPECT_EQ(Text(FindCacheItem("/good.html")), "good");
  EXPECT_EQ(Text(FindCacheItem("/sub/also.css")), "css");
  const std::string journal = inst.Journal();
  for (const char* key : {"/vanished.js", "/sub/pipe", "/huge.iso"}) {
    EXPECT_EQ(FindCacheItem(key), nullptr) << key;
    EXPECT_NE(journal.find("] Ошибка при добавлении в кэш, файл будет пропущен - " +
                           std::string(key) + "\r\n"),
              std::string::npos)
        << key << "\n"
        << journal;
  }
}

TEST(WebServiceTree, NamesEveryFolderAndFileBelowWebservice) {
  Installation inst;
  inst.dir.Write("htdocs/webservice/app.cj/app.xml", "<app/>");
  inst.dir.Write("htdocs/webservice/app.cj/list.ds", "");
  inst.dir.Write("htdocs/webservice/app.cj/sub/deep.ds", "");
  inst.dir.Write("htdocs/index.html", "");
  RegisterWebServiceTree();
  std::map<std::string, bool> expected = {
      {"/webservice/app.cj", true},
      {"/webservice/app.cj/app.xml", false},
      {"/webservice/app.cj/list.ds", false},
      {"/webservice/app.cj/sub", true},
      {"/webservice/app.cj/sub/deep.ds", false},
  };
  EXPECT_EQ(WebServiceTree(), expected);
}

TEST(KeyTexts, LoadsPemFilesAsLinesAndSkipsTheRest) {
  Installation inst;
  const std::string pem = "-----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----";
  inst.dir.Write("certificates/this.public", pem);
  inst.dir.Write("certificates/42.private", "-----BEGIN PRIVATE KEY-----\nBBBB\n");
  inst.dir.Write("certificates/notes.txt", "not a key at all");
  inst.dir.Write("certificates/old/ignored.public", "-----BEGIN PUBLIC KEY-----\n");
  // A file that cannot be read does not keep the others out.
  std::filesystem::create_symlink(inst.dir.File("nowhere"), inst.dir.File("certificates/1.public"));
  LoadKeyFiles();

  std::string text;
  ASSERT_TRUE(TryGetKeyText("this.public", text));
  EXPECT_EQ(text, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_TRUE(TryGetKeyText("42.private", text));
  EXPECT_EQ(text, "-----BEGIN PRIVATE KEY-----\nBBBB\n");
  EXPECT_FALSE(TryGetKeyText("notes.txt", text));
  EXPECT_FALSE(TryGetKeyText("1.public", text));
  EXPECT_FALSE(TryGetKeyText("old", text));
  EXPECT_FALSE(TryGetKeyText("THIS.public", text));

  const std::string journal = inst.Journal();
  EXPECT_NE(journal.find("] Инициализируем сертификаты...\r\n"), std::string::npos);
  EXPECT_NE(journal.find("]  * this.public\r\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("] Файл notes.txt не содержит ключа в формате PEM и пропущен\r\n"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("] Ошибка EFOpenError: "), std::string::npos) << journal;
  EXPECT_EQ(journal.find("* old"), std::string::npos);

  inst.dir.Write("certificates/this.public", "-----BEGIN PUBLIC KEY-----\nCCCC");
  AddKeyFile(inst.dir.File("certificates/this.public"));
  ASSERT_TRUE(TryGetKeyText("this.public", text));
  EXPECT_EQ(text, "-----BEGIN PUBLIC KEY-----\nCCCC\n");
}

TEST(KeyTexts, NoFoldersMeanNothingLoadedAndNoError) {
  Installation inst;
  LoadKeyFiles();
  BuildContentCache();
  RegisterWebServiceTree();
  EXPECT_TRUE(WebServiceTree().empty());
  EXPECT_EQ(FindCacheItem("/index.html"), nullptr);
  EXPECT_EQ(inst.Journal().find("Ошибка"), std::string::npos) << inst.Journal();
}

}  // namespace
}  // namespace morvanta
