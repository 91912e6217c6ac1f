// The database preparation at start: the main-database rule, the key id and
// the key pair made by the openssl program, against real databases.
#include "server/DatabasePreparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "server/ContentCache.h"
#include "server/testing/SchoolDatabase.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// Each test shapes a real database, calls PrepareDatabase and then looks at the prepared flag, the
// key id, the journal and the keys that can be loaded. The openssl program is replaceable, so
// failures of key generation can be staged.
class PrepareDatabaseTest : public SchoolDatabaseTest {
 protected:
  void SetUp() override {
    SchoolDatabaseTest::SetUp();
    // The prepared flag, the program name and the key cache belong to the process, not to the
    // fixture. A flag left set by an earlier test would turn Prepare into a call that does
    // nothing.
    TEST_ResetDatabasePreparation();
    TEST_SetOpenSslProgram("openssl");
    TEST_ResetContentCache();
  }
  void TearDown() override {
    // A fake program lies in this test's folder, so its path must not stay set for the next test.
    TEST_SetOpenSslProgram("openssl");
    TEST_ResetContentCache();
  }

  static bool Loaded(const std::string& name) {
    std::string text;
    return TryGetKeyText(name, text);
  }

  // Renames the test database to name, keeping it on the server.
  void RenameDatabase(const std::string& name) {
    // The new name stays in the same folder. UseDatabase follows the rename, so the configured
    // path names a file that exists.
    const std::string path = db_.FileInFolder(name);
    fs::rename(db_.DatabasePath(), path);
    UseDatabase(path);
  }

  void Prepare() { PrepareDatabase(dir_.File("settings.ini")); }

  // A stand-in for the openssl program, as a shell script.
  std::string FakeOpenSsl(const std::string& body) {
    // Each call overwrites the same script and returns the same path, so a test can have only one
    // fake at a time and must use it before making the next.
    dir_.Write("fake-openssl", "#!/bin/sh\n" + body + "\n");
    ::chmod(dir_.File("fake-openssl").c_str(), 0755);
    return dir_.File("fake-openssl");
  }
};

TEST_F(PrepareDatabaseTest, OnlyTheMainDatabaseReadsItsKeyId) {
  struct Case {
    const char* file;
    bool main;
  };
  // The cases show the rule: letter case is ignored, "base" may be followed by more text but not
  // preceded by any, and "merge" has to be the whole name.
  for (const Case& c :
       {Case{"base_2024.fdb", true}, Case{"BASE.FDB", true}, Case{"Merge.fdb", true},
        Case{"mybase.fdb", false}, Case{"merge2.fdb", false}}) {
    SCOPED_TRACE(c.file);
    testkit::FirebirdFixture db;
    const std::string path = db.FileInFolder(c.file);
    fs::rename(db.DatabasePath(), path);
    UseDatabase(path);
    // No GEN table: the main database fails and is tried again later.
    TEST_ResetDatabasePreparation();
    ResetJournal();
    Prepare();
    // Another database counts as prepared at once, without a look at GEN. The main one needs the
    // table, fails and stays unprepared. Either way the key id remains the default "this".
    EXPECT_EQ(DatabasePrepared(), !c.main);
    EXPECT_EQ(ServerKeyId(), "this");
    EXPECT_EQ(Occurrences(Journal(), "Ошибка при инициализации мастер-базы: "), c.main ? 1 : 0)
        << Journal();
    // The file gets back the name its fixture knows before that fixture is destroyed at the end of
    // the round.
    fs::rename(path, db.DatabasePath());
  }
}

TEST_F(PrepareDatabaseTest, MakesTheKeyPairOnceAndLoadsIt) {
  RenameDatabase("BASE.FDB");
  Exec("create table GEN (GEN bigint not null, MULTIPLIER bigint not null)");
  // The value of the GEN column becomes the key id and the stem of both key file names: 7 gives
  // 7.private and 7.public.
  Exec("insert into GEN values (7, 1000000)");
  Prepare();
  EXPECT_TRUE(DatabasePrepared());
  EXPECT_EQ(ServerKeyId(), "7");
  const std::string journal = Journal();
  const size_t notFound = journal.find("Локальный сертификат 7 не найден, генерируем новый");
  const size_t before = journal.find("before cert /");
  const size_t after = journal.find("after cert 0");
  EXPECT_LT(notFound, before);
  EXPECT_LT(before, after);
  EXPECT_EQ(Occurrences(journal, "Ошибка"), 0) << journal;
  EXPECT_TRUE(Loaded("7.private"));
  EXPECT_TRUE(Loaded("7.public"));
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(dir_.Read("certificates/7.public").rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("certificates/7.private").c_str(), &st), 0);
  // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would give 044 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the private key is readable by others";
  ASSERT_EQ(::stat(dir_.File("certificates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the key's folder is open to others";

  // Prepared: nothing more, not even a connection.
  Prepare();
  EXPECT_EQ(Journal(), journal);

  // A later start that finds both keys makes nothing.
  TEST_ResetDatabasePreparation();
  // Running this program would leave a failure line in the journal, so an unchanged journal shows
  // that no key was generated. The id is read from the database again, because the reset dropped
  // it.
  TEST_SetOpenSslProgram(dir_.File("no-such-program"));
  Prepare();
  EXPECT_EQ(ServerKeyId(), "7");
  EXPECT_EQ(Journal(), journal);
}

TEST_F(PrepareDatabaseTest, EmptyGenIsRetriedUntilARowExists) {
  RenameDatabase("base.fdb");
  Exec("create table GEN (GEN bigint not null, MULTIPLIER bigint not null)");
  Prepare();
  Prepare();
  EXPECT_FALSE(DatabasePrepared());
  // Each call on the empty table is a full attempt with its own journal line; a failure is not
  // remembered as final.
  EXPECT_EQ(Occurrences(Journal(), "Ошибка при инициализации мастер-базы: "), 2);
  Exec("insert into GEN values (12, 1000000)");
  // Key generation fails here, yet the database counts as prepared: the key id alone decides that.
  TEST_SetOpenSslProgram(FakeOpenSsl("exit 3"));
  Prepare();
  EXPECT_TRUE(DatabasePrepared());
  EXPECT_EQ(ServerKeyId(), "12");
}

TEST_F(PrepareDatabaseTest, KeyIdThatIsNoPlainFileNameIsRefused) {
  RenameDatabase("BASE.FDB");
  // A text column, because a bigint could not hold the bad id below.
  Exec("create table GEN (GEN varchar(40) not null, MULTIPLIER bigint not null)");
  // The id goes into the key file names, so one with path parts would put the files outside the
  // certificates folder.
  Exec("insert into GEN values ('../../evil', 1)");
  TEST_SetOpenSslProgram(FakeOpenSsl("touch \"$3\""));
  Prepare();
  EXPECT_FALSE(DatabasePrepared());
  EXPECT_EQ(ServerKeyId(), "this");
  EXPECT_EQ(Occurrences(Journal(),
                        "Ошибка при инициализации мастер-базы: Некорректный номер "
                        "установки в таблице GEN: ../../evil"),
            1)
      << Journal();
  // The id is checked before the key pair is begun; no generation line may appear.
  EXPECT_EQ(Occurrences(Journal(), "before cert"), 0);
}

TEST_F(PrepareDatabaseTest, KeyGenerationFailuresAreJournalledOnly) {
  RenameDatabase("BASE.FDB");
  Exec("create table GEN (GEN bigint not null, MULTIPLIER bigint not null)");
  Exec("insert into GEN values (3, 1)");
  const std::string failure = "Ошибка при генерации локального сертификата 3, ";
  struct Case {
    const char* what;
    std::string program;  // empty: the real openssl
    bool certificatesIsAFile;
    std::string line;
  };
  // The fake finds the output file after "-out" and writes what it is told.
  const std::string writeOut = "while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done; ";
  // The shell expansion strips everything up to ".public", so the result is empty exactly when the
  // output path ends that way. With 3.private the fake writes a key, with 3.public it fails, which
  // lets the first phase pass and breaks the second.
  const std::vector<Case> cases = {
      {"missing program", dir_.File("no-such-openssl"), false, failure + "фаза 1, код 1 ()"},
      {"unwritable folder", "", true, failure + "фаза 1, код 1 ()"},
      {"second run fails",
       FakeOpenSsl(writeOut + "[ -z \"${out##*.public}\" ] && exit 2; echo key > \"$out\""), false,
       failure + "фаза 2, код 1 ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys left by the round before could otherwise be found and generation skipped.
    fs::remove_all(dir_.File("certificates"));
    // A plain file under the folder's name keeps the folder from being made.
    if (c.certificatesIsAFile) dir_.Write("certificates", "not a folder");
    TEST_ResetDatabasePreparation();
    ResetJournal();
    TEST_SetOpenSslProgram(c.program.empty() ? "openssl" : c.program);
    Prepare();
    EXPECT_TRUE(DatabasePrepared()) << "a failed key pair must not be retried at sign-in";
    EXPECT_EQ(Occurrences(Journal(), c.line), 1) << Journal();
    // In the last case the first run did write its file, but a private key without its public half
    // must not be loaded.
    EXPECT_FALSE(Loaded("3.private"));
  }
  fs::remove_all(dir_.File("certificates"));

  // The public key is not written, or is not a public key.
  const std::string noPublic =
      FakeOpenSsl(writeOut + "[ -z \"${out##*.public}\" ] && exit 0; echo key > \"$out\"");
  TEST_ResetDatabasePreparation();
  TEST_SetOpenSslProgram(noPublic);
  Prepare();
  // This fake ends with code 0 without writing the public key, so the exit code is not enough: the
  // file itself is looked for.
  EXPECT_EQ(Occurrences(Journal(), failure + "фаза 2 (public ключ не сформировался), контент "), 1);

  // Made only now, since it replaces the script that the previous step was still using.
  const std::string badPublic = FakeOpenSsl(writeOut + "echo garbage > \"$out\"");
  TEST_ResetDatabasePreparation();
  TEST_SetOpenSslProgram(badPublic);
  Prepare();
  EXPECT_EQ(Occurrences(Journal(), failure + "фаза 2 (public ключ некорректный), контент garbage"),
            1)
      << Journal();
  // The bad public key is removed from disk too; left there, it would make a later start find both
  // files and generate nothing.
  EXPECT_FALSE(dir_.Exists("certificates/3.public"));
  EXPECT_FALSE(Loaded("3.public"));
}

TEST_F(PrepareDatabaseTest, ConcurrentCallsMakeOneKeyPair) {
  RenameDatabase("BASE.FDB");
  Exec("create table GEN (GEN bigint not null, MULTIPLIER bigint not null)");
  Exec("insert into GEN values (9, 1)");
  // A quick stand-in that writes valid-looking keys.
  TEST_SetOpenSslProgram(
      FakeOpenSsl("while [ $# -gt 0 ]; do [ \"$1\" = -out ] && out=$2; shift; done; "
                  "echo '-----BEGIN PUBLIC KEY-----' > \"$out\""));
  std::vector<std::thread> threads;
  // The four calls race for the same preparation. One of them makes the pair, and the others must
  // not begin a second one over the same files.
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { Prepare(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Occurrences(Journal(), "before cert /"), 1);
  EXPECT_TRUE(Loaded("9.private") && Loaded("9.public"));
}

TEST_F(PrepareDatabaseTest, NoDatabaseConfiguredDoesNothing) {
  UseDatabase("");
  Prepare();
  // An empty database name is neither a success nor an error: the flag stays false and nothing is
  // journalled.
  EXPECT_FALSE(DatabasePrepared());
  EXPECT_EQ(Journal(), "");
}

}  // namespace
}  // namespace morvanta
