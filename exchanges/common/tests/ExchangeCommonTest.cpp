// The shared rules of the exchanges: access windows, the institution's own
// data, other tasks' parameters, second databases and snapshot reads.
#include "exchanges/common/ExchangeCommon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/SetClock.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

// TDateTime counts in days, so one minute is 1/1440.
constexpr double kMinute = 1.0 / (24 * 60);
const char* const kRefused =
    "Выгрузка Велистра -> Портал уже выполнялась, откладываем до следующего цикла доступа";

// Turns the outcome into text: "" when the run passes, otherwise the exception's message. One
// comparison then checks both the decision and the wording.
std::string Refusal(const std::string& window, int minutes, bool runOnce) {
  try {
    PassAccessWindow(window, minutes, runOnce, "Портал");
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(AccessWindow, RefusesWithinTheWindowOnly) {
  TEST_ResetAccessWindows();
  testing::SetClock clock(EncodeDateTime(2026, 3, 2, 10, 0, 0, 0));
  // The previous clock is kept and put back at the end, because the fake one is a local object
  // that dies with the test.
  Clock* old = TEST_SetClock(&clock);
  struct Step {
    double minutesLater;  // from the previous step
    bool runOnce;
    std::string expected;
  };
  const std::vector<Step> steps = {
      {0, false, ""},        // the first run passes
      {9, false, kRefused},  // 9 minutes after it
      {0, true, ""},         // a one-off run passes and records its start
      {2, false, kRefused},  // 11 minutes after the first, 2 after the one-off
      {8, false, ""},        // 10 minutes after the one-off
      {-60, false, ""},      // the clock set back: the last start lies ahead
      {5, false, kRefused},  // 5 minutes after the run that passed then
      {5, false, ""},        // 10 minutes after it
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // The steps add up. Counted in minutes from the first run they fall at 0, 9, 9, 11, 19, -41,
    // -36 and -31. At 11 the last start is the one-off at 9, so the run is refused; at 19 exactly
    // ten minutes have passed and it goes through. At -41 the recorded start of 19 lies ahead, so
    // the run passes and -41 becomes the new start.
    clock.now_ += steps[i].minutesLater * kMinute;
    EXPECT_EQ(Refusal("portal", 10, steps[i].runOnce), steps[i].expected) << "step " << i;
  }
  // Windows are apart.
  EXPECT_EQ(Refusal("chats", 3, false), "");
  TEST_SetClock(old);
  // The table of last starts is shared by the whole process, so it is emptied before and after to
  // keep the tests independent.
  TEST_ResetAccessWindows();
}

// A clock a millisecond later at each reading, whose caller then waits a
// little before going on: a reading taken outside a lock is often stale by
// the time the lock is had.
class TickingClock final : public Clock {
 public:
  TDateTime Now() override {
    // The atomic increment gives each reading its own millisecond, even when two threads ask at
    // once: the first is 10:00:00.001, the second 10:00:00.002.
    const int64_t tick = ticks_.fetch_add(1) + 1;
    for (int i = 0; i < 20; ++i) std::this_thread::yield();
    return EncodeDateTime(2026, 3, 2, 10, 0, 0, 0) + double(tick) / kMsPerDay;
  }
  int64_t MonotonicMs() override { return ticks_.load(); }
  void SleepMs(int64_t) override {}

 private:
  std::atomic<int64_t> ticks_{0};
};

// Two threads try the same window in each round and just one may pass. If the clock were read
// outside the lock, one run could read tick 1, the other read tick 2 and record it, and the first
// would then see a start in the future and pass as well. Many rounds make such an interleaving
// likely to show up.
TEST(AccessWindow, ExactlyOneOfTwoRacingRunsPasses) {
  constexpr int kRounds = 1000;
  TickingClock clock;
  testkit::ScopedClock scoped(clock);
  std::atomic<int> passed{0};
  std::vector<int> perRound(kRounds, 0);
  std::barrier start(2, []() noexcept {});
  std::barrier done(2, []() noexcept {});
  std::atomic<int> round{0};
  auto racer = [&] {
    for (int r = 0; r < kRounds; ++r) {
      start.arrive_and_wait();
      try {
        PassAccessWindow("race", 10, false, "Портал");
        ++passed;
      } catch (const std::exception&) {
      }
      // Both attempts have to be over before the passes are counted.
      done.arrive_and_wait();
      // Picks one thread for the bookkeeping: in round r the first to arrive gets r back and
      // stores r + 1, so the second gets r + 1 and skips the block.
      if (round.exchange(r + 1) == r) {
        perRound[r] = passed.exchange(0);
        TEST_ResetAccessWindows();
      }
      // Holds both threads until the count is stored and the window is cleared; otherwise the next
      // round could begin against the old start.
      done.arrive_and_wait();
    }
  };
  TEST_ResetAccessWindows();
  std::thread a(racer), b(racer);
  a.join();
  b.join();
  int wrong = 0;
  // Both kinds of mistake count: no run passing and two runs passing.
  for (int n : perRound) wrong += n != 1;
  EXPECT_EQ(wrong, 0);
}

TEST(SecondDatabase, NameRule) {
  struct Case {
    const char* main;
    const char* blob;
  };
  // The third case shows that the first match wins even inside a folder name, leaving the file
  // name alone. In the last one the match begins at offset 8, after "/data/My", and its five
  // characters are replaced whatever their case.
  const std::vector<Case> cases = {
      {"BASE.FDB", "BLOB.FDB"},
      {"base.fdb", "BLOB.fdb"},
      {"/data/BASE.1/BASE.FDB", "/data/BLOB.1/BASE.FDB"},
      {"/data/school.fdb", "/data/school.fdb"},
      {"/data/MyBase.FDB", "/data/MyBLOB.FDB"},
  };
  for (const Case& c : cases) EXPECT_EQ(SiblingDatabaseName(c.main, "BLOB."), c.blob) << c.main;
}

TEST(ExchangeCommon, InstitutionDataOtherTasksSiblingsAndSnapshots) {
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}}));
  auto c = db.Connect();
  EXPECT_EQ(InstitutionObjectId(*c, "нет"), 1);
  EXPECT_EQ(DatabaseVersion(*c), "3.12.1.457");
  EXPECT_EQ(InstitutionKindOf(InstitutionStatus(*c)), TInstitutionKind::School);
  EXPECT_EQ(InstitutionKindOf("D"), TInstitutionKind::Preschool);
  EXPECT_EQ(InstitutionKindOf("C"), TInstitutionKind::College);

  // The row is removed first so that the missing-task message can be checked; the same call
  // succeeds once a row is added below.
  SchoolExec(*c, "delete from DC_TASKS where TASK_REF = 'velistra.rks:update'");
  try {
    RegisterTaskParams(*c);
    ADD_FAILURE() << "no register task, no failure";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "Не найдена задача Ostrevan, невозможно определить реквизиты для запроса");
  }
  AddTaskRow(*c, "velistra.rks:update", "url=http://127.0.0.1/\r\nlogin=x");
  EXPECT_EQ(RegisterTaskParams(*c), "url=http://127.0.0.1/\r\nlogin=x");

  // Marking the links as deleted leaves no live row, which must raise the caller's message rather
  // than return an old id.
  SchoolExec(*c, "update LINKS set DATE_DEL = current_timestamp");
  EXPECT_THROW(InstitutionObjectId(*c, "База данных не сконфигурирована"), Exception);

  // The file database beside it, reached with the main connection's settings.
  auto blob = ConnectSibling(*c, "BLOB.");
  EXPECT_EQ(blob->Database, db.SiblingPath("BLOB.FDB"));
  SchoolExec(*blob, "insert into BLOBS values (1, 'x')");

  // A snapshot started inside an open transaction sees no later commits.
  auto isolation = [](TZConnection& conn) {
    // Asks Firebird itself for the level of the running transaction, so the check does not rely on
    // the connection's own property.
    TZReadOnlyQuery q;
    q.SetConnection(&conn);
    q.SetSQL("select rdb$get_context('SYSTEM', 'ISOLATION_LEVEL') from rdb$database");
    q.Open();
    return q.Fields(0).AsString();
  };
  auto count = [](TZConnection& conn) {
    TZReadOnlyQuery q;
    q.SetConnection(&conn);
    q.SetSQL("select count(*) from INFO");
    q.Open();
    return q.Fields(0).AsInt64();
  };
  // Opened on purpose: BeginSnapshot has to commit this transaction before it can start its own at
  // the new level.
  c->StartTransaction();
  BeginSnapshot(*c);
  EXPECT_EQ(isolation(*c), "SNAPSHOT");
  const int64_t before = count(*c);
  auto other = db.Connect();
  // Written through a second connection while the snapshot is open. The count must stay the same
  // until EndSnapshot and be one higher in the next transaction.
  SchoolExec(*other, "insert into INFO values ('X', 'y')");
  EXPECT_EQ(count(*c), before);
  EndSnapshot(*c, true);
  EXPECT_FALSE(c->InTransaction());
  c->StartTransaction();
  EXPECT_EQ(isolation(*c), "READ COMMITTED");
  EXPECT_EQ(count(*c), before + 1);
  c->Rollback();
}

TEST(ExchangeCommon, PackageFilesArePrivateAndMoveToSent) {
  testkit::TempDir dir;
  TEST_ResetLog(dir.Path() + "/");
  const std::string out = dir.Path() + "/htdata-out/app.x/svc";
  const std::string file = WritePackageFile(out, "p1.json", "{}");
  // The mask 0777 drops the file type bits from st_mode, leaving the permissions to compare.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string sent = MoveToSent(file, "app.x", "svc");
  EXPECT_EQ(sent, dir.Path() + "/htdata-sent/app.x/svc/p1.json");
  EXPECT_TRUE(dir.Exists("htdata-sent/app.x/svc/p1.json"));
  EXPECT_FALSE(dir.Exists("htdata-out/app.x/svc/p1.json"));
  ASSERT_EQ(::stat((dir.Path() + "/htdata-sent/app.x/svc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first move took the source away, so a second one has nothing to rename and must raise
  // instead of returning a path.
  EXPECT_THROW(MoveToSent(file, "app.x", "svc"), Exception);
  TEST_ResetLog("");
}

TEST(ExchangeCommon, EnvelopePartsAreFoundByTheirNameEndings) {
  struct Case {
    const char* xml;
    bool envelope;
    const char* header;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"<soapenv:Envelope xmlns:soapenv=\"u\"><soapenv:Header/><soapenv:Body><a/></soapenv:Body>"
       "</soapenv:Envelope>",
       true, "soapenv:Header", "soapenv:Body"},
      {"<S:Envelope xmlns:S=\"u\"><S:Body/></S:Envelope>", true, "", "S:Body"},
      {"<Envelope><Header/><Body/></Envelope>", true, "Header", "Body"},
      {"<Letter><Header/><Body/></Letter>", false, "", ""},
  };
  for (const Case& c : cases) {
    TXmlDocument doc;
    doc.LoadFromString(c.xml);
    TEnvelopeParts parts;
    EXPECT_EQ(FindEnvelopeParts(doc, parts), c.envelope) << c.xml;
    // A missing part is a null pointer and is compared as "". The second case has no header yet is
    // still an envelope; in the last the root's name does not match, so its children are never
    // looked at.
    EXPECT_EQ(parts.header ? std::string(parts.header->Name()) : "", c.header) << c.xml;
    EXPECT_EQ(parts.body ? std::string(parts.body->Name()) : "", c.body) << c.xml;
  }
}

// The smallest handler that can be created: Execute does nothing, as the test only needs the
// Params pointer.
class ParamsHandler : public TContentProvider {
 public:
  explicit ParamsHandler(TZConnection* c) : TContentProvider(c, false) {}
  void Execute() override {}
};

TEST(ExchangeCommon, OwnParamsKeepTheBorrowedListApart) {
  TStringList borrowed;
  borrowed.Add("a=1");
  TZConnection unused;
  ParamsHandler handler(&unused);
  handler.Params = &borrowed;
  {
    TOwnParams own(handler);
    handler.Params->Add("b=2");
    EXPECT_EQ(handler.Params, &own.List());
    EXPECT_EQ(own.List().Count(), 2);
  }
  // The entry added through the handler went into the copy, so the borrowed list keeps its single
  // line. The handler's Params is not read here, because it still points at the list destroyed
  // with the block.
  EXPECT_EQ(borrowed.Count(), 1);
}

}  // namespace
}  // namespace morvanta
