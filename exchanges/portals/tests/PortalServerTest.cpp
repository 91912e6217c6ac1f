// The city portal export through the built server: the task started with the
// administration command "execute" sends its packages to a fake portal,
// keeps them in htdata-sent and writes the run's time as its mark; a run
// that the portal breaks off keeps the mark.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchanges/portals/tests/FakeOlympiad.h"
#include "exchanges/portals/tests/FakePortal.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "server/testing/BuiltServer.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;
using portaltest::FakePortal;

// Each call opens its own connection, so it reads what the server process has committed by then
// and not an older snapshot. A NULL mark comes back as 0, which lies far below the lower bound the
// tests check, so a run that never wrote its mark fails there.
TDateTime RowMark(const testkit::FirebirdFixture& db, int64_t id) {
  auto c = db.Connect();
  TZQuery q;
  q.SetConnection(c.get());
  q.SetSQL("select LAST_TIMEMARK from DC_TASKS where ID = " + std::to_string(id));
  q.Open();
  return q.Fields(0).IsNull() ? 0 : q.Fields(0).AsDateTime();
}

TEST(PortalServer, TheExecuteCommandRunsTheExportToThePortalAndBack) {
  testkit::FirebirdFixture db(SchoolOptions("BASE.FDB", {{"BLOB.FDB", "school-blob"}}));
  FakePortal portal;
  portal.AnswerWithoutQueue();  // real time: no minute-long queue waits
  {
    auto c = db.Connect();
    SetGen(*c, 4);
    SchoolExec(*c,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_PORTAL_PERSONS', 1, "
               "'wsdl&colon;PersonInput:identity:external_id', 'p1')");
    // The name in this row is the one searched for in the unpacked second package further down, so
    // the two texts must stay equal.
    SchoolExec(*c,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_PORTAL_PERSONS', 2, "
               "'wsdl&colon;PersonInput:last_name', 'Смирнова Анастасия Владимировна')");
  }
  // The port is known only once the fake portal exists, so the task row is built after it. The
  // password holds an ampersand, an angle bracket and a Cyrillic letter, characters that break a
  // request if they are put into XML or a header unescaped.
  const int64_t id = AddTaskRow(*db.Connect(), "velistra.dnevnik2018:portal",
                                "uri=http://localhost:" + std::to_string(portal.Port()) +
                                    "/eduws/\nlogin=school1\npassword=p&<ш>");
  // Only the command starts it: a task that never ran would be due at once.
  SchoolExec(*db.Connect(), "update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " +
                                std::to_string(id));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  // The portal pages are laid over the folder of the built server before it starts. Without
  // overwrite_existing the copy would throw on the first file that is already there, and without
  // recursive the subfolders would be left out.
  fs::copy(MORVANTA_PORTAL_HTDOCS, server.dir.File("htdocs"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(server.Start(db));

  // The two clock readings bracket the run, and the mark must fall between them. TDateTime counts
  // in days, so 2.0 / 86400 is two seconds of slack on either side; written with integers the
  // division would give 0.
  const TDateTime before = Now();
  const std::string done = server.ExecuteTask(id, {"3"});
  const TDateTime after = Now();
  EXPECT_NE(done.find("\"state\": \"3\""), std::string::npos) << done;
  const TDateTime mark = RowMark(db, id);
  EXPECT_GE(mark, before - 2.0 / 86400);
  EXPECT_LE(mark, after + 2.0 / 86400);

  // The whole vector is compared, so a missing, extra, repeated or reordered request fails the
  // test. The reload status is asked before the first package and the reload is completed after
  // the last one.
  const std::vector<std::string> expected = {
      "/eduws/institution/get-by-organization-props",
      "/ws/integration-status/get-reload-status",
      "/eduws/person-social-network/list",
      "/eduws/person/save-zipped",
      "/ws/integration-status/complete-reload",
  };
  EXPECT_EQ(portal.Paths(), expected);
  EXPECT_TRUE(portal.Problems().empty());
  const auto packages = portal.Packages();
  // This has to be an ASSERT, because the lines below index packages[1] and would read past the
  // end of a shorter vector.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[1].action, "pushZippedBinding");
  // Of two packages the second carries global index 1, as the count starts at zero, while its
  // sequence index is 0. The two headers therefore can't be fed from one counter.
  EXPECT_EQ(packages[1].request.Header("X-Global-Cnt"), "2");
  EXPECT_EQ(packages[1].request.Header("X-Global-Index"), "1");
  EXPECT_EQ(packages[1].request.Header("X-Seq-Index"), "0");
  EXPECT_EQ(packages[1].request.Header("X-Integration-Full-Reload"), "yes");
  EXPECT_NE(packages[1].inner.find("Смирнова Анастасия Владимировна"), std::string::npos);
  int sent = 0;
  for (auto& e :
       fs::directory_iterator(server.dir.File("htdata-sent/velistra.dnevnik2018/portal"))) {
    // The loop checks only the names of the files it meets, so the count afterwards is what
    // catches a lost or surplus package.
    ++sent;
    EXPECT_TRUE(e.path().filename().string().starts_with("SOCIAL_NETWORK+0~") ||
                e.path().filename().string().starts_with("PERSONS+0~"))
        << e.path();
  }
  EXPECT_EQ(sent, 2);

  // The portal breaks the next run off: the task ends in error, the mark stays.
  portal.Reply("/eduws/person/save-zipped", {412, {}, ""});
  // The same task runs again on the same server, so the mark left by the first run is still in its
  // row and can be compared afterwards.
  const std::string failed = server.ExecuteTask(id, {"4"});
  EXPECT_NE(failed.find("\"state\": \"4\""), std::string::npos) << failed;
  EXPECT_NE(failed.find("Останов в процессе отправки полных выгрузок"), std::string::npos)
      << failed;
  // Exact equality works here without slack: both values come from the same column through
  // RowMark, and an untouched row gives back the same number.
  EXPECT_EQ(RowMark(db, id), mark);
}

// The olympiad exchange through the built server: the whole run against the
// fake olympiad portal (packages delivered without a queue: real time).
TEST(PortalServer, TheExecuteCommandRunsTheOlympiadExchange) {
  testkit::FirebirdFixture db(SchoolOptions());
  portaltest::FakeOlympiad portal;
  // The replies are set before the server starts, for the paths /eduws/person/save and
  // /eduws/meeting-member/save, which both appear in the expected order below.
  for (const char* block : {"person", "meeting-member"}) {
    portal.Peer().On("POST", std::string("/eduws/") + block + "/save",
                     portaltest::FakeOlympiad::Saved(""));
  }
  {
    auto c = db.Connect();
    SetGen(*c, 4);
    SchoolExec(*c,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_OD_PERSONS', 1, "
               "'wsdl&colon;PersonInput:last_name', 'Смирнова Анастасия Владимировна')");
    SchoolExec(*c,
               "insert into FX_ROWS (PROC_NAME, SEQ, PATH, VAL) values ('DC_OD_MEETING_MEMBERS', "
               "1, 'wsdl&colon;MeetingMemberInput:person:external_id', 'pupil-1')");
    // The id pupil-1 ties this row to the meeting member above, and it is expected again as the
    // first argument of the logged result call.
    SchoolExec(*c, "insert into FX_OLYMPIC_PERSONS (REG_ID, OBJ_ID) values ('pupil-1', 9001)");
  }
  const int64_t id = AddTaskRow(*db.Connect(), "velistra.od:olympic",
                                "uri=" + portal.Uri() + "\nlogin=school1\npassword=od-secret");
  SchoolExec(*db.Connect(), "update DC_TASKS set LAST_EXPORT = current_timestamp where ID = " +
                                std::to_string(id));

  testing::BuiltServer server(MORVANTA_PATH, MORVANTA_DEMO_HTDOCS);
  fs::copy(MORVANTA_PORTAL_HTDOCS, server.dir.File("htdocs"),
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ASSERT_TRUE(server.Start(db));
  const TDateTime before = Now();
  const std::string done = server.ExecuteTask(id, {"3"});
  const TDateTime after = Now();
  EXPECT_NE(done.find("\"state\": \"3\""), std::string::npos) << done;
  const TDateTime mark = RowMark(db, id);
  EXPECT_GE(mark, before - 2.0 / 86400);
  EXPECT_LE(mark, after + 2.0 / 86400);

  const std::vector<std::string> expected = {
      "/eduws/institution/get-by-organization-props",
      "/wskit/integration-status/get-reload-status",
      "/eduws/program/list",
      "/eduws/person/save",
      "/eduws/meeting-member/save",
      "/eduws/meeting-member/list",
      "/wskit/integration-status/complete-reload",
  };
  EXPECT_EQ(portal.Paths(), expected);
  // Index 3, counted from zero, is the /eduws/person/save request in the expected list; a new
  // request ahead of it would shift this number.
  EXPECT_NE(portal.Peer().Requests()[3].body.find("Смирнова Анастасия Владимировна"),
            std::string::npos);
  // The password does travel in the request itself. The loop below then demands that no kept copy
  // of a package contains it, so a distinctive word is used that can't turn up by chance.
  EXPECT_NE(portal.Peer().Requests()[3].body.find("od-secret"), std::string::npos);
  int kept = 0;
  for (auto& e : fs::directory_iterator(server.dir.File("htdata-sent/velistra.od/olympic"))) {
    ++kept;
    EXPECT_EQ(server.dir.Read("htdata-sent/velistra.od/olympic/" + e.path().filename().string())
                  .find("od-secret"),
              std::string::npos);
  }
  // Without this count an empty folder would pass the password check above.
  EXPECT_EQ(kept, 3);
  const auto results = CallLog(*db.Connect(), "UT_EXAM_OLYMPIC_RES");
  ASSERT_EQ(results.size(), 3u);
  // The closing semicolon belongs to the check: it ends the second argument, so a value such as
  // P10 would not match.
  EXPECT_TRUE(results[0].args.starts_with("pupil-1;P1;")) << results[0].args;
}

}  // namespace
}  // namespace morvanta
