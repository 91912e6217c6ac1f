// The olympiad portal exchange end to end: the task run as the task process
// runs it (handler runner, fake clock, a time zone of +05) against a fake
// olympiad portal on 127.0.0.1: identification, reload negotiation, the
// access window, the event list, the four blocks with their queue, the
// results and the completion; failures and stops keep the old mark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/portals/OlympicHandlerUnit.h"
#include "exchanges/portals/tests/FakeOlympiad.h"
#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/ScopedTimeZone.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using portaltest::Envelope;
using portaltest::FakeOlympiad;
using portaltest::FakePortal;
using portaltest::Queued;
using testing::HandlerRunner;
using testing::TaskResult;
using testing::TaskRun;
using testkit::HttpReply;
using testkit::HttpRequest;

const TDateTime kOlympicStart = EncodeDateTime(2026, 3, 2, 9, 0, 0, 0);
// The mark lies 21 hours before the start, so a kept mark and a newly set one cannot be taken for
// each other.
const TDateTime kOlympicMark = EncodeDateTime(2026, 3, 1, 12, 0, 0, 0);
const char kOlympicRef[] = "velistra.od:olympic";
// Holds two characters that XML must escape and a letter outside ASCII, so the envelope, the login
// header and the masking are all tested on a value whose raw and escaped forms differ.
const char kPassword[] = "p&<ш";

// Each test builds a fake portal, passes its address to Run() and lets a HandlerRunner carry out
// the whole task. What the run did is then read from the portal's request list, the logged
// procedure calls, the event table, the kept copies and the journal.
class OlympicRunTest : public ::testing::Test {
 protected:
  OlympicRunTest() : db_(SchoolOptions()) {}

  // The database rows made here decide what a run sends: one institution, one person, one meeting
  // and one member, and nothing for education. The event and person tables hold what the results
  // and the event list are matched against.
  void SetUp() override {
    fs::copy(MORVANTA_PORTAL_HTDOCS, inst_.dir.File("htdocs"), fs::copy_options::recursive);
    inst_.Load();
    UseFixtureDatabase(db_);
    TEST_ResetAccessWindows();
    // One connection for the test's own reads and writes: under load every
    // new attachment costs up to a second.
    conn_ = db_.Connect();
    TZConnection* c = conn_.get();
    taskId_ = AddTaskRow(*c, kOlympicRef);
    AddFxRows(*c, "DC_PORTAL_INSTITUTION", {{"wsdl&colon;ResponseByPropsInput:inn", "7701234567"}});
    AddFxRows(*c, "DC_OD_PERSONS",
              {{"wsdl&colon;PersonInput:identity:external_id", "pupil-1"},
               {"wsdl&colon;PersonInput:last_name", "Иванова Мария Петровна"},
               {"wsdl&colon;PersonInput:birth_date", "2012-04-01"}});
    // DC_OD_EDUCATION has no rows: its package stays under 350 bytes and is not sent.
    AddFxRows(*c, "DC_OD_MEETINGS",
              {{"wsdl&colon;MeetingInput:identity:external_id", "m1"},
               {"wsdl&colon;MeetingInput:name", "Школьный тур олимпиады по математике"}});
    AddFxRows(*c, "DC_OD_MEETING_MEMBERS",
              {{"wsdl&colon;MeetingMemberInput:identity:external_id", "mm1"},
               {"wsdl&colon;MeetingMemberInput:person:external_id", "pupil-1"}});
    // The period R1 the portal still lists, and one it dropped.
    SchoolExec(*c, "insert into FX_OLYMPIC_EVENTS (OBJ_ID, PERIOD_ID) values (500, 'R1')");
    SchoolExec(*c, "insert into FX_OLYMPIC_EVENTS (OBJ_ID, PERIOD_ID) values (501, 'GONE')");
    // The participants the database knows. The portal's results also name "stranger", who is
    // missing here on purpose.
    SchoolExec(*c, "insert into FX_OLYMPIC_PERSONS (REG_ID, OBJ_ID) values ('pupil-1', 9001)");
    SchoolExec(*c, "insert into FX_OLYMPIC_PERSONS (REG_ID, OBJ_ID) values ('pupil-3', 9003)");
  }

  // One value fills both the last export and the last mark. Tests that expect a failure or a stop
  // pass kOlympicMark and check that it comes back unchanged; with the default 0 a run has no
  // earlier mark.
  TaskRun Run(const FakeOlympiad& portal, TDateTime mark = 0) const {
    return {.taskRef = kOlympicRef,
            .cls = &ContentProviderClass<TOlympicTask>(),
            .params = {"uri=" + portal.Uri(), "login=school1", std::string("password=") + kPassword,
                       "raw.X-Trace=olympiad"},
            .taskId = taskId_,
            .lastExport = mark,
            .lastTimemark = mark};
  }

  // Gives each event as id and period, such as "500:R1", ordered by id so that lists can be
  // compared directly.
  std::vector<std::string> Events() const {
    TZQuery q;
    q.SetConnection(conn_.get());
    q.SetSQL("select OBJ_ID || ':' || PERIOD_ID from FX_OLYMPIC_EVENTS order by OBJ_ID");
    q.Open();
    std::vector<std::string> rows;
    for (; !q.Eof(); q.Next()) rows.push_back(q.Fields(0).AsString());
    return rows;
  }
  // The events as SetUp made them.
  void RestoreEvents() const {
    TZConnection* c = conn_.get();
    SchoolExec(*c, "delete from FX_OLYMPIC_EVENTS where OBJ_ID > 501");
    SchoolExec(*c,
               "update or insert into FX_OLYMPIC_EVENTS (OBJ_ID, PERIOD_ID) values (501, 'GONE')");
  }
  // Each element is one call of the procedure with its arguments joined by semicolons, so
  // comparing the whole list checks the number and the order of the calls as well.
  std::vector<std::string> Args(const std::string& proc) const {
    std::vector<std::string> args;
    for (const CallLogRow& row : CallLog(*conn_, proc)) args.push_back(row.args);
    return args;
  }
  // A missing folder gives an empty list, since iterating over it would throw. The names are
  // sorted because directory iteration has no defined order.
  std::vector<std::string> KeptCopies() const {
    std::vector<std::string> names;
    const std::string folder = inst_.dir.File("htdata-sent/velistra.od/olympic");
    if (!fs::exists(folder)) return names;
    for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Matches a complete message, from the closing bracket of the line's prefix to the line end. For
  // a part of a message the tests search Journal() directly.
  bool Logged(const std::string& line) const {
    return inst_.Journal().find("] " + line + "\r\n") != std::string::npos;
  }

  // Runs the exchange against a portal answering case.path with its
  // replies: the run fails with case.error, keeps the mark, sends no
  // complete-reload and, when it failed before the event list was kept,
  // leaves the events as they were.
  struct FailureCase {
    // Label for the failure trace; it does not influence the run.
    const char* what;
    std::string path;
    // Given out one after another. A run may ask more often than there are replies: the twelve
    // hour case lists a single one and is asked 720 times, so the last reply must go on being
    // given.
    std::vector<HttpReply> replies;
    std::string error;
  };
  void ExpectFailures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.what);
      // The runs here are scheduled ones and the clock is shared by all cases, so a window closed
      // by one case would refuse the next with the wrong text.
      TEST_ResetAccessWindows();
      RestoreEvents();
      FakeOlympiad portal;
      portal.Peer().OnSequence("POST", c.path, c.replies);
      // The reload is requested just when the portal first says not_ready. Without this status the
      // run would pass by the path under test and the case's replies would go unused.
      if (c.path.ends_with("/request-reload")) portal.Status({"not_ready"});
      HandlerRunner runner;
      const TaskResult r = runner.RunTask(Run(portal, kOlympicMark));
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.resultText, c.error);
      EXPECT_EQ(r.lastTimemark, kOlympicMark);
      EXPECT_EQ(portal.Count("/complete-reload"), 0);
      // Identification, the reload status and request, and the programme list come before the
      // event list is committed. For later paths, such as /person/save, the list has already been
      // stored, so the events are not compared.
      const bool beforeCommit = c.path.find("/integration-status/") != std::string::npos ||
                                c.path.ends_with("/get-by-organization-props") ||
                                c.path.ends_with("/program/list");
      if (beforeCommit) {
        EXPECT_EQ(Events(), (std::vector<std::string>{"500:R1", "501:GONE"}));
      }
      // One check a minute for twelve hours makes 12 x 60 = 720. The fake clock lets the test pass
      // through that time without really waiting.
      if (c.error.starts_with("ОД -> Велистра: более 12 часов")) {
        EXPECT_EQ(portal.Count("/person/save-check"), 720);
      }
    }
  }

  // The sign in a POSIX zone string is reversed, so this is five hours ahead of UTC.
  testkit::ScopedTimeZone zone_{"<+05>-5"};
  testing::TestInstallation inst_;
  testkit::FirebirdFixture db_;
  // Declared after db_, so the connection is closed before the database fixture is taken down.
  std::unique_ptr<TZConnection> conn_;
  // useClock_ refers to clock_ and so must follow it. While it lives, Now() in the tests follows
  // this clock, which starts at kOlympicStart and moves with the waits of a run.
  testkit::FakeClock clock_{kOlympicStart};
  testkit::ScopedClock useClock_{clock_};
  int64_t taskId_ = 0;
};

TEST_F(OlympicRunTest, ARunSyncsTheEventsSendsTheBlocksAndLoadsTheResults) {
  FakeOlympiad portal;
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(portal));
  ASSERT_FALSE(r.failed) << r.resultText << "\n" << inst_.Journal();
  // The new mark is the moment the run began, not the moment it ended: by now the clock stands
  // three minutes later. Changes made during the run therefore lie after the mark.
  EXPECT_EQ(r.lastTimemark, kOlympicStart);
  EXPECT_EQ(r.progress, 92);

  // The exact order of calls. Each package is followed by its queue check before the next one is
  // sent, education is absent because its package is empty, and complete-reload comes last, after
  // the results have been fetched.
  const std::vector<std::string> expected = {
      "/eduws/institution/get-by-organization-props",
      "/wskit/integration-status/get-reload-status",
      "/eduws/program/list",
      "/eduws/person/save",
      "/eduws/person/save-check",
      "/eduws/meeting/save",
      "/eduws/meeting/save-check",
      "/eduws/meeting-member/save",
      "/eduws/meeting-member/save-check",
      "/eduws/meeting-member/list",
      "/wskit/integration-status/complete-reload",
  };
  EXPECT_EQ(portal.Paths(), expected);
  EXPECT_TRUE(Logged("Пропускаем пустой пакет: education"));
  EXPECT_TRUE(Logged("Велистра -> ОД, коды организации 7001:8002:school"));
  // One minute's wait before each of the three queue checks.
  EXPECT_EQ(std::llround((Now() - kOlympicStart) * 86400), 180);

  // The event list: R1 kept under its id, GONE removed, P59 skipped; the
  // stages 0, 5 and 13 make the mask 4129; the plan's date-time with an
  // offset is read in local time (+05), its bare date stays that day.
  EXPECT_EQ(Args("UT_EXAM_OLYMPIC_LIST"), std::vector<std::string>{"velistra"});
  // The last value is the mask of the education stages. Stages 0 and 5 set the bits of the same
  // number, while stage 13 sets bit 12, as OlympicStageBit maps it: 1 + 32 + 4096 = 4129.
  EXPECT_EQ(Args("UT_EXAM_OLYMPIC_SET"),
            std::vector<std::string>{"<null>;P1;Математика;174;PL1;2026-10-01 11:30:00.0000;"
                                     "2026-10-20 00:00:00.0000;R1;1;4129"});
  EXPECT_TRUE(Logged("Предмет вне допустимого перечня для олимпиад (59), пропускаем"));
  EXPECT_EQ(Args("UT_EXAM_OLYMPIC_DEL"), std::vector<std::string>{"501"});
  EXPECT_EQ(Events(), std::vector<std::string>{"500:R1"});

  // The blocks were read with the portal's ids.
  EXPECT_EQ(Args("DC_OD_PERSONS"), std::vector<std::string>{"7001;8002"});
  EXPECT_EQ(Args("DC_OD_MEETING_MEMBERS"), std::vector<std::string>{"7001;8002"});

  // Results: the later status wins, a member without one is skipped, an
  // unknown participant is logged, discipline 59 passes as -1.
  EXPECT_EQ(Args("UT_EXAM_OLYMPIC_RES"),
            (std::vector<std::string>{
                "pupil-1;P1;Математика;174;PL1;2026-10-05 00:00:00.0000;2026-10-05 "
                "20:00:00.0000;R1;1;9;3;призёр;42.5",
                "stranger;P1;Математика;174;PL1;2026-10-05 00:00:00.0000;2026-10-05 "
                "20:00:00.0000;R1;1;9;2;победитель;",
                "pupil-3;P59;Шахматы;-1;PL59;2026-11-01 00:00:00.0000;2026-11-02 "
                "00:00:00.0000;R59;2;9;2;победитель;"}));
  EXPECT_TRUE(Logged(" >> нет статуса"));
  EXPECT_TRUE(Logged("Участник не найден в базеstranger"));

  // The general client's calls carry neither raw. headers nor an HTTP
  // login; the packages carry both, and the password in their envelope.
  const std::string basic = "Basic " + EncodeBase64(std::string("school1:") + kPassword);
  for (const HttpRequest& q : portal.Peer().Requests()) {
    SCOPED_TRACE(q.path);
    // The ending "/save" leaves out "/save-check", which belongs to the general client and must
    // therefore carry neither of the two headers.
    const bool package = q.path.ends_with("/save");
    EXPECT_EQ(q.Header("X-Trace"), package ? "olympiad" : "");
    EXPECT_EQ(q.Header("Authorization"), package ? basic : "");
    EXPECT_NE(q.body.find("<wsdl:login>school1</wsdl:login>"), std::string::npos);
    // The escaped form is what has to stand in the envelope; the ampersand and the bracket sent
    // raw would break the XML.
    EXPECT_NE(q.body.find("<wsdl:password>p&amp;&lt;ш</wsdl:password>"), std::string::npos);
    if (package) {
      EXPECT_EQ(q.Header("SOAPAction"), "SaveSend");
    }
  }
  // Index 9 is the tenth path of the expected order, /eduws/meeting-member/list. Adding or
  // removing a call before it moves this index.
  const HttpRequest list = portal.Peer().Requests()[9];
  EXPECT_NE(list.body.find("<institution_id>7001</institution_id>"), std::string::npos);
  EXPECT_NE(list.body.find("<limit>1000</limit>"), std::string::npos);
  EXPECT_EQ(list.body.find("query_method"), std::string::npos);

  // Kept copies: the programme list and the three packages sent, private,
  // with the file mask for the password.
  const std::string time = "02032026090000000";
  EXPECT_EQ(KeptCopies(),
            (std::vector<std::string>{"meeting-member~" + time + ".xml", "meeting~" + time + ".xml",
                                      "olympiades~" + time + ".xml", "person~" + time + ".xml"}));
  const std::string person =
      inst_.dir.Read("htdata-sent/velistra.od/olympic/person~" + time + ".xml");
  EXPECT_NE(person.find("<wsdl:password>**********</wsdl:password>"), std::string::npos);
  // Looks for the end of the password in its escaped form, which is how it would appear in the XML
  // had the mask missed it. The pupil's name must still be readable, so the mask may not blank out
  // the rest.
  EXPECT_EQ(person.find("&lt;ш"), std::string::npos);
  EXPECT_NE(person.find("Иванова Мария Петровна"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(
      ::stat(inst_.dir.File("htdata-sent/velistra.od/olympic/person~" + time + ".xml").c_str(),
             &st),
      0);
  // The mask 0777 drops the file type bits that st_mode also holds. 0600 leaves reading and
  // writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(inst_.Journal().find("&lt;ш"), std::string::npos) << "no password in the journal";
  EXPECT_EQ(inst_.Journal().find(kPassword), std::string::npos);
}

// Covers the path on which the portal has no reload ready: the run asks for one once, then repeats
// the status query until it hears in_progress, and goes on from there as usual.
TEST_F(OlympicRunTest, APortalPreparingTheReloadIsWaitedForInRoundsOfFifteenSeconds) {
  FakeOlympiad portal;
  std::vector<TDateTime> checks;
  std::mutex mutex;
  portal.Peer().OnCall(
      "POST", "/wskit/integration-status/get-reload-status", [&](const HttpRequest&) {
        std::lock_guard<std::mutex> guard(mutex);
        // The number of checks made so far picks the answer, held at index 3, so any later check
        // would get in_progress again. Here "requested" comes after the run's own request and
        // means that it has to wait on.
        const char* statuses[] = {"not_ready", "requested", "requested", "in_progress"};
        const char* status = statuses[std::min<size_t>(checks.size(), 3)];
        // Now() reads the fake clock here, so the stored times are those the run itself sees.
        checks.push_back(Now());
        return FakePortal::Command("ReloadStatusResponseOutput", status);
      });
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(portal));
  ASSERT_FALSE(r.failed) << r.resultText;
  ASSERT_EQ(checks.size(), 4u);
  // The third check after the first answer comes 3 x 151 x 100 ms later.
  EXPECT_EQ(std::llround((checks[3] - checks[0]) * kMsPerDay), 45300);
  EXPECT_EQ(portal.Count("/request-reload"), 1);
  EXPECT_TRUE(Logged("ОД -> Велистра, проверка статуса полной выгрузки: in_progress"));
  EXPECT_TRUE(Logged("Велистра -> ОД, перезапрашиваем статус полной выгрузки #3"));
}

TEST_F(OlympicRunTest, TheWindowRefusesARunAfterItsTwoCallsButNotAOneOffRun) {
  FakeOlympiad portal;
  for (const char* block : {"person", "meeting", "meeting-member"}) {
    portal.Peer().On("POST", std::string("/eduws/") + block + "/save", FakeOlympiad::Saved(""));
  }
  HandlerRunner runner;
  ASSERT_FALSE(runner.RunTask(Run(portal)).failed);
  // Five minutes after the first run its window is still closed. The runner and the portal are
  // kept, so the second run meets the state that the first one left.
  clock_.Advance(5 * 60 * 1000);
  const size_t before = portal.Paths().size();
  // The refusal counts as a failure and keeps the mark handed in, so the data of the skipped run
  // is still due next time. The window is tested after the identification and the reload status,
  // which is why exactly those two calls are made.
  const TaskResult refused = runner.RunTask(Run(portal, kOlympicMark));
  EXPECT_TRUE(refused.failed);
  EXPECT_EQ(refused.resultText,
            "Выгрузка Велистра -> ОД уже выполнялась, откладываем до следующего цикла доступа");
  EXPECT_EQ(refused.lastTimemark, kOlympicMark);
  const std::vector<std::string> paths = portal.Paths();
  // The portal's list goes on growing over both runs, so the paths of the first one are cut off
  // before comparing.
  EXPECT_EQ(std::vector<std::string>(paths.begin() + before, paths.end()),
            (std::vector<std::string>{"/eduws/institution/get-by-organization-props",
                                      "/wskit/integration-status/get-reload-status"}));
  TaskRun once = Run(portal, kOlympicMark);
  // A one-off run passes the closed window. The count of 2 at the end is the first run and this
  // one, since the refused run sent no complete-reload.
  once.runOnce = true;
  const TaskResult passed = runner.RunTask(once);
  EXPECT_FALSE(passed.failed) << passed.resultText;
  EXPECT_EQ(portal.Count("/complete-reload"), 2);
}

TEST_F(OlympicRunTest, ALocalResultsFileTakesThePlaceOfTheCall) {
  FakeOlympiad portal;
  // The file lies one folder above the kept copies of the task and has the same envelope as the
  // portal's reply. Its programme, plan and period differ from those the fake portal sends, so the
  // stored result shows which source was used.
  inst_.dir.Write("htdata-sent/velistra.od/results.xml",
                  Envelope("ResponseListOutput",
                           "<programs><identity><id>P1</id></identity><name>Физика</name>"
                           "<discipline><code>2</code></discipline><plans><identity><id>PL7</id>"
                           "</identity><periods><identity><id>R7</id></identity><period_level>"
                           "<code>3</code></period_level><date_from>2026-12-01</date_from>"
                           "<date_to>2026-12-01</date_to>" +
                               portaltest::OlympiadMember(
                                   "pupil-1",
                                   "<estimate><id>5</id><value>победитель</value><is_status/>"
                                   "</estimate>") +
                               "</periods></plans></programs>"));
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(portal));
  ASSERT_FALSE(r.failed) << r.resultText;
  // Just the results call is replaced; the run around it goes on as with a portal reply.
  EXPECT_EQ(portal.Count("/meeting-member/list"), 0);
  EXPECT_TRUE(Logged("Обрабатываем локальный блок данных: результаты олимпиады"));
  // Discipline code 2 becomes subject 172, level code 3 is passed on as it is, and both bare dates
  // become midnight of that day.
  EXPECT_EQ(Args("UT_EXAM_OLYMPIC_RES"),
            std::vector<std::string>{"pupil-1;P1;Физика;172;PL7;2026-12-01 00:00:00.0000;"
                                     "2026-12-01 00:00:00.0000;R7;3;9;5;победитель;"});
  // The run leaves the file in place, so whoever puts it there also has to take it away.
  EXPECT_TRUE(inst_.dir.Exists("htdata-sent/velistra.od/results.xml"));
}

// The package stays in the queue while the portal's answer decides nothing: an unknown status, an
// HTTP error and a body that is not XML are all followed by another check. Compare the failures
// further down, where ERROR or XML of another shape ends the run.
TEST_F(OlympicRunTest, QueueAnswersOtherThanAFinalOneKeepThePackageWaiting) {
  FakeOlympiad portal;
  const auto check = [](const std::string& status) -> HttpReply {
    return {200, {}, Envelope("wsdl:SaveResponseOutput", Queued(status))};
  };
  // Five answers keep the package waiting and the sixth settles it, so six checks are expected.
  // Lower case "success" does not count as final, and WARNING does: the package was accepted in
  // part and the run goes on to the next one.
  portal.Peer().OnSequence("POST", "/eduws/person/save-check",
                           {check("DUPLICATE"),
                            check("CANCELED"),
                            {500, {}, "busy"},
                            {200, {}, "not xml"},
                            check("success"),
                            check("WARNING")});
  HandlerRunner runner;
  const TaskResult r = runner.RunTask(Run(portal));
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(portal.Count("/person/save-check"), 6);
  EXPECT_TRUE(Logged("ОД -> Велистра: пакет частично обработан, продолжаем отправку"));
}

// Each failure ends the run with its text, keeps the mark and sends no
// complete-reload; a failure up to the event list leaves the events as they
// were.
TEST_F(OlympicRunTest, CallFailuresEndTheRunAndKeepTheEvents) {
  const std::string status = "/wskit/integration-status/get-reload-status";
  const auto reload = [](const char* s) {
    return FakePortal::Command("ReloadStatusResponseOutput", s);
  };
  // The same status means different things at different points. "requested" as the first answer
  // ends the run until the next cycle, while after the run's own request it is waited on.
  // "prepare" ends the run in both places, but with another text once the waiting has begun.
  ExpectFailures({
      {"prepare",
       status,
       {reload("prepare")},
       "ОД -> Велистра, идет подготовка полной выгрузки, повтор запроса в следующем цикле "
       "доступа"},
      {"requested",
       status,
       {reload("requested")},
       "ОД -> Велистра, идет подготовка полной выгрузки, повтор запроса в следующем цикле "
       "доступа"},
      {"an unknown status",
       status,
       {reload("paused")},
       "ОД -> Велистра, получен некорректный код статуса, повтор запроса в следующем цикле "
       "доступа"},
      {"an unexpected status while waiting",
       status,
       {reload("not_ready"), reload("prepare")},
       "ОД -> Велистра, возвращен неожиданный статус, повторим в следующем цикле доступа"},
      {"a refused reload request",
       "/wskit/integration-status/request-reload",
       {FakePortal::Command("RequestReloadResponseOutput", "prepare")},
       "ОД -> Велистра, статус prepare не должен быть прийти, повторим запрос в следующем цикле "
       "доступа"},
      {"an error status of the identification",
       "/eduws/institution/get-by-organization-props",
       {FakePortal::Command("ResponseByPropsOutput", "", Queued("error"))},
       "Портал ОД ответил ошибкой в ответ на запрос статуса очереди: error"},
      {"an unidentified institution",
       "/eduws/institution/get-by-organization-props",
       {FakePortal::Command("ResponseByPropsOutput",
                            "<identity><id/></identity><organization_id><id>8</id>"
                            "</organization_id>")},
       "Ответ Портала ОД не содержит секции ResponseByPropsOutput > result > identity > id, или "
       "организация не идентифицирована. Необходимо связаться с техподдержкой Портала ОД"},
      {"no institution kind",
       "/eduws/institution/get-by-organization-props",
       {FakePortal::Command("ResponseByPropsOutput",
                            "<identity><id>1</id></identity><organization_id><id>8</id>"
                            "</organization_id>")},
       "Ответ Портала ОД не содержит секции ResponseByPropsOutput > result > institution_kind"},
      {"a status of 500",
       "/eduws/institution/get-by-organization-props",
       {{500, {}, "down"}},
       "Ошибка запроса статуса (get-by-organization-props): Сервер вернул код ошибки 500, "
       "Connection.Post: Ошибка: down. Если в логе нет других сообщений, проверьте назначение "
       "интерфейса для задачи"},
  });
}

TEST_F(OlympicRunTest, ProgrammeFailuresEndTheRunAndKeepTheEvents) {
  // Wraps programmes in a reply whose status is good, so that a failure can come only from the
  // programmes themselves.
  const auto list = [](const std::string& programmes) -> HttpReply {
    return {200, {}, Envelope("ResponseListOutput", Queued("success") + programmes)};
  };
  const std::string period =
      "<periods><identity><id>R9</id></identity><period_level><code>1</code></period_level>"
      "<education_stages><code>3</code></education_stages></periods>";
  const auto programme = [&](const std::string& head, const std::string& plans) {
    return "<programs>" + head + plans + "</programs>";
  };
  // Complete up to the discipline, so that a case can break something deeper, in a plan, a period
  // or a stage.
  const std::string head =
      "<identity><id>P9</id></identity><name>Химия</name><discipline><code>5</code></discipline>";
  // A programme without faults, put first in the cases that test a single missing element. It is
  // processed before the broken one, and ExpectFailures then finds the events unchanged, which
  // proves that one bad programme undoes the whole list and not just its own part.
  const std::string good =
      programme(head, "<plans><identity><id>PL9</id></identity>" + period + "</plans>");
  // The cases go down the structure level by level. Each has what the earlier ones lacked, so the
  // element named in the error is the first one missing. A new required element needs adding to
  // the later cases too, or they would stop at it. In the last case the code is present but 12 is
  // not among the stages that OlympicStageBit accepts.
  ExpectFailures({
      {"a reply that is not XML",
       "/eduws/program/list",
       {{200, {}, "<html>maintenance</html>"}},
       "Ответ Портала ОД содержит в заголовке данные, не соответствующие формату XML. Возможно, "
       "неверно указан адрес выгрузки, или на Портале ОД технический сбой"},
      {"a reply without its output",
       "/eduws/program/list",
       {{200, {}, Envelope("Other", "")}},
       "Ответ Портала ОД не содержит секции ResponseListOutput"},
      {"a programme list with an error status",
       "/eduws/program/list",
       {{200, {}, Envelope("ResponseListOutput", Queued("fail"))}},
       "Портал ОД ответил ошибкой в ответ на запрос команды управления полной выгрузкой: fail"},
      {"a programme without identity",
       "/eduws/program/list",
       {list(good + programme("<name>x</name>", ""))},
       "Не найден элемент programs > identity"},
      {"a programme without its id",
       "/eduws/program/list",
       {list(good + programme("<identity/>", ""))},
       "Не найден элемент programs > identity > id"},
      {"a programme without a name",
       "/eduws/program/list",
       {list(good + programme("<identity><id>1</id></identity>", ""))},
       "Не найден элемент programs > name"},
      {"a programme without a discipline",
       "/eduws/program/list",
       {list(good + programme("<identity><id>1</id></identity><name>x</name>", ""))},
       "Не найден элемент programs > discipline"},
      {"a discipline without a code",
       "/eduws/program/list",
       {list(good + programme("<identity><id>1</id></identity><name>x</name><discipline/>", ""))},
       "Не найден элемент programs > discipline > code"},
      {"a plan without its id",
       "/eduws/program/list",
       {list(good + programme(head, "<plans><identity/></plans>"))},
       "Не найден элемент programs > plans > identity > id"},
      {"a period without identity",
       "/eduws/program/list",
       {list(good + programme(head, "<plans><identity><id>2</id></identity><periods/></plans>"))},
       "Не найден элемент programs > plans > periods > identity"},
      {"a period without a level code",
       "/eduws/program/list",
       {list(good + programme(head,
                              "<plans><identity><id>2</id></identity><periods><identity>"
                              "<id>3</id></identity><period_level/></periods></plans>"))},
       "Не найден элемент programs > plans > periods > period_level > code"},
      {"a stage without a code",
       "/eduws/program/list",
       {list(good + programme(head,
                              "<plans><identity><id>2</id></identity><periods><identity>"
                              "<id>3</id></identity><period_level><code>1</code>"
                              "</period_level><education_stages/></periods></plans>"))},
       "Не найден элемент programs > plans > periods > education_stages > code"},
      {"stage 12",
       "/eduws/program/list",
       {list(good + programme(head,
                              "<plans><identity><id>2</id></identity><periods><identity>"
                              "<id>3</id></identity><period_level><code>1</code>"
                              "</period_level><education_stages><code>12</code>"
                              "</education_stages></periods></plans>"))},
       "Недопустимый код этапа обучения"},
  });
}

TEST_F(OlympicRunTest, PackageQueueAndResultFailuresEndTheRun) {
  // These failures come after the event list was stored, so just the error text, the mark and the
  // missing complete-reload are checked. The last case marks a border: a results call that fails
  // is forgiven, as the next test shows, but a results reply holding a level that is not a number
  // ends the run.
  ExpectFailures({
      {"a faultcode for a package",
       "/eduws/person/save",
       {{200,
         {},
         Envelope("soap:Fault",
                  "<faultcode>soap:Server</faultcode>"
                  "<faultstring>Нет доступа</faultstring>")}},
       "ОД -> Велистра: ошибка при отправке пакета, код ответа soap:Server, сообщение Нет "
       "доступа"},
      {"a package reply without its output",
       "/eduws/person/save",
       {{200, {}, Envelope("Other", "")}},
       "ОД -> Велистра: несоответствующий формат ответа сервера, отсутствует "
       "wsdl:SaveResponseOutput"},
      {"an error answer to a package",
       "/eduws/person/save",
       {FakeOlympiad::Saved("q1", "Error")},
       "Портал ОД ответил ошибкой в ответ на отправку файла: Error"},
      {"a package refused by status",
       "/eduws/person/save",
       {{403, {}, "forbidden"}},
       "Ошибка отправки файла. Если в логе нет других сообщений, проверьте назначение "
       "интерфейса для задачи"},
      {"ERROR in the queue",
       "/eduws/person/save-check",
       {{200, {}, Envelope("wsdl:SaveResponseOutput", Queued("ERROR"))}},
       "Ошибка отправки файла"},
      {"a queue reply of another shape",
       "/eduws/person/save-check",
       {{200, {}, "<?xml version=\"1.0\"?><Envelope/>"}},
       "ОД -> Велистра: несоответствующий формат ответа на запрос статуса очереди"},
      {"a queue reply without status",
       "/eduws/person/save-check",
       {{200, {}, Envelope("wsdl:SaveResponseOutput", "<queued/>")}},
       "ОД -> Велистра: несоответствующий формат ответа сервера на запрос статуса очереди, "
       "отсутствует status"},
      {"twelve hours without a final status",
       "/eduws/person/save-check",
       {{200, {}, Envelope("wsdl:SaveResponseOutput", Queued("PROCESSING"))}},
       "ОД -> Велистра: более 12 часов ожидания обработки пакета, аннулируем отправку"},
      {"a result with a level that is no number",
       "/eduws/meeting-member/list",
       {{200,
         {},
         Envelope("ResponseListOutput",
                  "<programs><identity><id>P1</id></identity><discipline><code>1</code>"
                  "</discipline><plans><periods><date_from>2026-01-01</date_from>"
                  "<date_to>2026-01-01</date_to><period_level><code>x</code>"
                  "</period_level>" +
                      portaltest::OlympiadMember("pupil-1",
                                                 "<estimate><id>1</id><value>v</value><is_status/>"
                                                 "</estimate>") +
                      "</periods></plans></programs>")}},
       "'x' is not a valid integer value"},
  });
}

TEST_F(OlympicRunTest, AFailedResultsCallIsForgiven) {
  // One reply is an HTTP error and the other a connection closed without an answer. Both are
  // journalled with the same opening text, and the run still completes its reload.
  for (HttpReply reply : {HttpReply{500, {}, "down"}, HttpReply{.closeWithoutReply = true}}) {
    TEST_ResetAccessWindows();
    FakeOlympiad portal;
    portal.Peer().On("POST", "/eduws/meeting-member/list", reply);
    HandlerRunner runner;
    const TaskResult r = runner.RunTask(Run(portal));
    ASSERT_FALSE(r.failed) << r.resultText;
    // The run began without a mark, so a value above 0 shows that the mark moved on although the
    // results were missed.
    EXPECT_GT(r.lastTimemark, 0);
    EXPECT_EQ(portal.Count("/complete-reload"), 1);
    EXPECT_NE(inst_.Journal().find(
                  "Ошибка при запросе результатов (игнорируем): Ошибка запроса участников и "
                  "результатов олимпиад: Сервер вернул код ошибки"),
              std::string::npos);
  }
  EXPECT_TRUE(Args("UT_EXAM_OLYMPIC_RES").empty());
}

// A stop at each check ends the run quietly: no error, the old mark, no
// completion, and the events as they were when the stop came before their
// commit.
TEST_F(OlympicRunTest, AStopAtEachCheckEndsTheRunQuietly) {
  struct Case {
    // Beginning of the journal line at which the stop is asked for. The lines follow the course of
    // a run, from the identification to the loading of the results.
    const char* line;
    // The change from true to false shows where the commit lies: after the blocks have been read
    // and before the first package is reported as queued. Moving the commit in the task changes
    // which cases can expect the old events.
    bool eventsKept;
  };
  const std::vector<Case> cases = {
      {"Велистра -> ОД, коды организации", true},
      {"Портал -> ОД, статус: not_ready", true},
      {"Велистра -> ОД, перезапрашиваем статус полной выгрузки #1", true},
      {"Выгружаем блок данных: education", true},
      {"Выгружаем блок данных: meeting-members", true},
      {"ОД -> Велистра: пакет поставлен в очередь с идентификатором q-person", false},
      {"Отправляем пакет: meeting-members", false},
      {"+1 member pupil-3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TEST_ResetAccessWindows();
    RestoreEvents();
    FakeOlympiad portal;
    // The lines "not_ready" and "#1" are written only when a reload has to be requested, so these
    // two cases need the longer series of statuses. Without it the stop would not be reached.
    if (std::string(c.line).find("not_ready") != std::string::npos ||
        std::string(c.line).find("#1") != std::string::npos) {
      portal.Status({"not_ready", "requested", "in_progress"});
    }
    HandlerRunner runner;
    // Has to be set before RunTask, since the run is already over when that call returns.
    runner.StopAtJournal(c.line);
    const TaskResult r = runner.RunTask(Run(portal, kOlympicMark));
    // A stop is reported apart from a failure: stopped is set, failed is not, and the mark stays
    // where it was so that the next run covers the same data.
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.failed) << r.resultText;
    EXPECT_EQ(r.lastTimemark, kOlympicMark);
    EXPECT_EQ(portal.Count("/complete-reload"), 0);
    if (c.eventsKept) {
      EXPECT_EQ(Events(), (std::vector<std::string>{"500:R1", "501:GONE"}));
    }
    // Empties the log so that the next case does not meet lines left by this one, such as the very
    // line it wants to stop at.
    inst_.dir.Write("logs/0000.log", "");
  }
}

// Checks the two tables directly and needs neither database nor portal.
TEST(OlympicTables, StagesAndDisciplines) {
  EXPECT_EQ(TOlympicTask::OlympicStageBit(0), 0);
  // Up to 11 a stage is its own bit. There is no stage 12, so 13 moves down to bit 12 and the mask
  // has no gap.
  EXPECT_EQ(TOlympicTask::OlympicStageBit(11), 11);
  EXPECT_EQ(TOlympicTask::OlympicStageBit(13), 12);
  for (int64_t bad : {-1, 12, 14}) {
    EXPECT_EQ(portaltest::ErrorOf([&] { TOlympicTask::OlympicStageBit(bad); }),
              "Недопустимый код этапа обучения");
  }
  // Codes 1 and 58 have a subject, while their neighbours 0 and 59 and the negative code give -1.
  // Unlike a bad stage, an unknown discipline does not throw: the event list skips such a
  // programme and the results pass the -1 on.
  const std::vector<std::pair<int64_t, int>> subjects = {
      {1, 5516}, {13, 174}, {30, 929}, {44, 3134}, {58, 38720}, {0, -1}, {59, -1}, {-3, -1}};
  for (auto [code, subject] : subjects) EXPECT_EQ(TOlympicTask::OlympicSubjectId(code), subject);
}

}  // namespace
}  // namespace morvanta
