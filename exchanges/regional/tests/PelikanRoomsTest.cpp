// The video-conference rooms against a fake video service on 127.0.0.1 that
// opens every envelope with OpenSSL itself, on a school database.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/regional/VelistraDnevnikHandlerUnit.h"
#include "exchanges/regional/tests/FakeVideoService.h"
#include "exchanges/regional/tests/RegionTestKit.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using regiontest::ErrorOf;
using regiontest::QueryValue;
using testkit::HttpReply;
using namespace videotest;

// `openssl enc` of plain, Base64 on one line.
std::string OpensslEnc(const std::string& cipher, const std::string& key, const std::string& iv,
                       const std::string& plain) {
  // The plain text goes in through standard input. With -K and -iv the key and vector are given as
  // raw hex, so no password derivation takes part, and openssl applies its default PKCS padding,
  // which the envelope has to match byte for byte.
  testkit::RunOptions options;
  options.input = plain;
  testkit::ProcessResult r = testkit::RunProgram(
      "/usr/bin/openssl", {"enc", "-" + cipher, "-K", Hex(key), "-iv", Hex(iv), "-base64", "-A"},
      options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// ---------------------------------------------------------------------------
// The envelope and its parts

TEST(PelikanEnvelopeTest, MatchesOpensslAndPadsAWholeBlock) {
  const std::string payload = "{\"roomId\":\"1234567890123456789\"}";  // 32 bytes
  ASSERT_EQ(payload.size(), 32u);
  const TPelikanEnvelope e = EncryptPayload(payload, "42", kKey, kIv);
  EXPECT_EQ(e.Data, OpensslEnc("aes-128-cbc", kKey, kIv, payload));
  // A payload of exactly two blocks still gets a full block of padding: 32 + 16 = 48 bytes.
  EXPECT_EQ(Unbase64(e.Data).size(), 48u) << "16 bytes of 16 follow a whole block";
  EXPECT_EQ(e.Envelope, "{\"id\":42,\"data\":\"" + e.Data + "\"}");
  EXPECT_EQ(e.Data.find('\n'), std::string::npos);
  // The id is written as a bare number, so an empty one must become 0 or the envelope would not be
  // valid JSON.
  EXPECT_EQ(EncryptPayload(payload, "", kKey, kIv).Envelope.substr(0, 8), "{\"id\":0,");
}

// The key length alone picks the cipher: 16, 24 or 32 bytes give AES-128, 192 or 256. The vector
// is brought to 16 bytes, cut when longer and filled with 0xFF when shorter, so "abc" gains 13
// such bytes and an empty one becomes 16 of them.
TEST(PelikanEnvelopeTest, KeyLengthsAndIvFilling) {
  struct Case {
    std::string cipher, key, iv, ivBytes;
  };
  const std::string full = kIv;
  for (const Case& c :
       std::vector<Case>{{"aes-128-cbc", kKey, "abc", "abc" + std::string(13, '\xFF')},
                         {"aes-192-cbc", std::string(24, 'k'), full + "-and-more", full},
                         {"aes-256-cbc", std::string(32, 'K'), "", std::string(16, '\xFF')}}) {
    const std::string payload = "{\"x\":\"Привет\"}";
    EXPECT_EQ(EncryptPayload(payload, "1", c.key, c.iv).Data,
              OpensslEnc(c.cipher, c.key, c.ivBytes, payload))
        << c.cipher;
  }
  // Lengths on either side of the valid ones and between them, the empty key included, are refused
  // with one text instead of being padded or cut like the vector.
  for (size_t length : {0u, 15u, 20u, 33u}) {
    const std::string error =
        ErrorOf([&] { EncryptPayload("{}", "1", std::string(length, 'k'), kIv); });
    EXPECT_EQ(error, "Недопустимая длина ключа шифрования ВКС") << length;
  }
}

// The block size is given in bits: 128 means 16 bytes and 4096 means 512. Kinds 0 and 5 leave a
// stream that already ends on a block boundary alone, while 1, 3 and 4 add a whole block, so 16
// bytes become 32. Kinds 1, 2 and 4 store the pad length in one byte; 1 byte in a 512-byte block
// would need a pad of 511, which does not fit, so the stream stays at 1 byte. Kinds 0 and 3 store
// no length and do fill up to 512.
TEST(PelikanEnvelopeTest, PadStreamKinds) {
  struct Case {
    int kind;
    size_t size;  // before
    int bits;
    size_t padded;
  };
  for (const Case& c : std::vector<Case>{{0, 13, 128, 16},
                                         {0, 16, 128, 16},
                                         {1, 13, 128, 16},
                                         {1, 16, 128, 32},
                                         {2, 13, 128, 16},
                                         {3, 13, 128, 16},
                                         {3, 16, 128, 32},
                                         {4, 13, 128, 16},
                                         {4, 16, 128, 32},
                                         {5, 13, 128, 16},
                                         {5, 16, 128, 16},
                                         {1, 1, 4096, 1},
                                         {2, 1, 4096, 1},
                                         {4, 1, 4096, 1},
                                         {3, 1, 4096, 512},
                                         {0, 1, 4096, 512}}) {
    TMemoryStream stream;
    const std::string data(c.size, 'a');
    stream.Write(data.data(), static_cast<int64_t>(data.size()));
    PadStream(stream, c.bits, c.kind);
    const std::string out(stream.View());
    ASSERT_EQ(out.size(), c.padded) << c.kind << "/" << c.size << "/" << c.bits;
    ASSERT_EQ(out.substr(0, c.size), data);
    // With nothing added there is no padding to inspect, and the checks below would read the last
    // byte of an empty string or wrap its size below zero.
    if (out.size() == c.size) continue;
    const std::string pad = out.substr(c.size);
    // The pad length as one byte, 3 for 13 bytes of data in a block of 16. Only kinds 1, 2 and 4
    // compare with it, and their pads here are at most 16 long, so the cast loses nothing that is
    // used.
    const auto n = static_cast<char>(pad.size());
    switch (c.kind) {
      case 0:
        EXPECT_EQ(pad, std::string(pad.size(), '\0'));
        break;
      case 1:
        EXPECT_EQ(pad, std::string(pad.size() - 1, '\0') + n);
        break;
      case 2:
        // Only the final length byte is checked for this kind; the bytes before it are left open.
        EXPECT_EQ(pad.back(), n);
        break;
      case 3:
        EXPECT_EQ(pad, '\x80' + std::string(pad.size() - 1, '\0'));
        break;
      case 4:
        EXPECT_EQ(pad, std::string(pad.size(), n));
        break;
      default:
        break;
    }
  }
}

TEST(PelikanEnvelopeTest, CameraLines) {
  struct Case {
    std::string line, name, protocol, url;
  };
  for (const Case& c :
       std::vector<Case>{{"Доска|udp@10.0.0.5:554/live", "Доска", "udp", "10.0.0.5:554/live"},
                         {"Зал|tcp@10.0.0.6", "Зал", "tcp", "10.0.0.6"},
                         {"Двор|rtsp://10.0.0.7/a|b", "Двор", "tcp", "rtsp://10.0.0.7/a|b"},
                         {"udp@10.0.0.8", "", "udp", "10.0.0.8"},
                         {"rtsp://10.0.0.9/x", "", "tcp", "rtsp://10.0.0.9/x"}}) {
    const TPelikanCamera camera = ParsePelikanCamera(c.line);
    EXPECT_EQ(camera.Name, c.name) << c.line;
    EXPECT_EQ(camera.Protocol, c.protocol) << c.line;
    EXPECT_EQ(camera.Url, c.url) << c.line;
  }
}

// The local wall-clock value counts as if it were UTC, whatever the zone.
TEST(PelikanEnvelopeTest, UnixSecondsIgnoreTheTimeZone) {
  const char* saved = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer that getenv returned. The
  // pointer itself is then used only to tell whether the variable was set at all.
  const std::string before = saved ? saved : "";
  for (const char* zone : {"Europe/Moscow", "America/New_York"}) {
    setenv("TZ", zone, 1);
    // The C library picks up a changed TZ for certain only after tzset, so it follows each change,
    // including the restoring one at the end.
    tzset();
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 17;
    tm.tm_hour = 9;
    tm.tm_min = 30;
    // timegm reads the fields as UTC whatever TZ says, so the expected number is the same for both
    // zones. A conversion through local time would differ by the zone's offset.
    EXPECT_EQ(PelikanUnixSeconds(ParseDateTimeText("17.12.2026 09:30:00")), timegm(&tm)) << zone;
    // Fractions are rounded, not cut: 1 second and 600 milliseconds after the epoch gives 2.
    EXPECT_EQ(PelikanUnixSeconds(EncodeDateTime(1970, 1, 1, 0, 0, 1, 600)), 2) << zone;
  }
  if (saved)
    setenv("TZ", before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// ---------------------------------------------------------------------------
// The registration run and the link request

class PelikanTest : public ::testing::Test {
 protected:
  // The order matters: the settings are copied before the fixture changes them, so that TearDown
  // can put them back, and app.xml has to be on disk before the content cache is built and the
  // applications are loaded.
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    saved_ = Settings();
    UseFixtureDatabase(db_);
    TEST_ResetApplicationRegistry();
    dir_.Write(
        "htdocs/webservice/velistra.dnevnik/app.xml",
        ReadFileBytes(std::string(MORVANTA_DEMO_HTDOCS) + "/webservice/velistra.dnevnik/app.xml"));
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    connection_ = db_.Connect();
    // Tests replace an entry by its position, the key being element 1, so a new parameter belongs
    // at the end.
    params_ = {"URI=" + video_.peer.BaseUrl(), std::string("key=") + kKey, std::string("iv=") + kIv,
               "bridge=42"};
  }
  // The settings, pool, cache and registry are shared by the whole process, so each is put back
  // here to keep this test's database and directory from reaching the next one.
  void TearDown() override {
    MutableSettings() = saved_;
    TEST_ResetDatabasePool();
    TEST_ResetContentCache();
    TEST_ResetApplicationRegistry();
  }

  void Exec(const std::string& sql) { SchoolExec(*connection_, sql); }
  std::string Journal() const { return regiontest::JournalOf(dir_); }
  std::string Scalar(const std::string& sql) {
    TZReadOnlyQuery q;
    q.SetConnection(connection_.get());
    q.SetSQL(sql);
    q.Open();
    std::string value = q.Eof()                ? "<none>"
                        : q.Fields(0).IsNull() ? "<null>"
                                               : q.Fields(0).AsString();
    q.Close();
    CommitOpenTransaction(*connection_);
    return value;
  }
  // Queues one lesson for registration, with the same times, type and limit of 25 for each.
  // Cameras are one per line, and an empty text is stored as NULL. The text goes into the SQL
  // unescaped, so it must not contain a single quote.
  void Room(int seq, int64_t lesson, const std::string& cameras = "") {
    Exec("insert into FX_PELIKAN_RSV values (" + std::to_string(seq) + ", " +
         std::to_string(lesson) + ", 'Урок " + std::to_string(lesson) +
         "', 3, 25, '17.12.2026 09:30:00', '17.12.2026 10:15:00', " +
         (cameras.empty() ? "null" : "'" + cameras + "'") + ")");
  }
  // The parameters are read at the time of the call, so a test can change params_ between runs.
  testing::TaskResult RunTask() {
    testing::HandlerRunner runner;
    return runner.RunTask({.taskRef = "velistra.dnevnik:pelikan",
                           .cls = &ContentProviderClass<TPelikanUpdateTask>(),
                           .params = params_,
                           .taskId = -10000});
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  // Declared after db_ so that it is destroyed first: members go in reverse order, and the
  // connection must close before its database disappears.
  std::unique_ptr<TZConnection> connection_;
  TServerSettings saved_;
  FakeVideo video_;
  std::vector<std::string> params_;
};

// Scripted replies are used up in order for each command, after which the fake answers with
// success. So room 501 gets "003", 502 gets "005" and 503 succeeds; then lesson 21 is refused with
// "010", while 22 and 23 receive the ids 701 and 702.
TEST_F(PelikanTest, ARunCancelsThenRegistersRooms) {
  Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, INST_MODIFIED) values (11, '501', 2)");
  Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, INST_MODIFIED) values (12, '502', 2)");
  Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, INST_MODIFIED) values (13, '503', 2)");
  Exec("insert into FX_PELIKAN_UNDO values (1, 11, '501')");
  Exec("insert into FX_PELIKAN_UNDO values (2, 12, '502')");
  Exec("insert into FX_PELIKAN_UNDO values (3, 13, '503')");
  video_.Then("stop", Json("{\"errorCode\":\"003\",\"errorMessage\":\"Комната не найдена\"}"));
  video_.Then("stop", Json("{\"errorCode\":\"005\",\"errorMessage\":\"Идёт занятие\"}"));
  // The three lines cover a full entry, one without a name and one without name or protocol. The
  // closing line break must not produce a fourth, empty camera.
  Room(1, 21, "Доска|udp@10.0.0.5:554\r\ntcp@10.0.0.6\r\nrtsp://10.0.0.7/x\r\n");
  Room(2, 22);
  Room(3, 23);
  video_.Then("create", Json("{\"errorCode\":\"010\",\"errorMessage\":\"Нет мест\"}"));

  const testing::TaskResult r = RunTask();
  ASSERT_FALSE(r.failed) << r.resultText;
  const std::vector<FakeVideo::Call> calls = video_.Calls();
  ASSERT_EQ(calls.size(), 6u);
  // The times are wall-clock values taken as UTC: 09:30 on 17.12.2026 is 1797499800, and the end
  // at 10:15 is 2700 seconds later. Room ids are sent as strings here.
  const std::vector<std::string> payloads = {
      "{\"roomId\":\"501\"}", "{\"roomId\":\"502\"}", "{\"roomId\":\"503\"}",
      "{\"room\":{\"name\":\"Урок 21\",\"type_id\":3,\"participants_max\":25,"
      "\"time_start\":1797499800,\"time_end\":1797502500},\"IPCameras\":["
      "{\"name\":\"Доска\",\"protocol\":\"udp\",\"url\":\"10.0.0.5:554\"},"
      "{\"name\":\"\",\"protocol\":\"tcp\",\"url\":\"10.0.0.6\"},"
      "{\"name\":\"\",\"protocol\":\"tcp\",\"url\":\"rtsp://10.0.0.7/x\"}]}"};
  // All three cancellations must come before the first registration, so calls 0 to 2 are "stop"
  // and 3 to 5 are "create". Payloads are compared in full only for the first four.
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].path, i < 3 ? "stop" : "create") << i;
    EXPECT_EQ(calls[i].id, "42") << i;
    if (i < payloads.size()) {
      EXPECT_EQ(calls[i].payload, payloads[i]) << i;
    }
  }
  // A lesson with NULL cameras still sends the field, as an empty array.
  EXPECT_NE(calls[4].payload.find("\"IPCameras\":[]"), std::string::npos) << calls[4].payload;

  // "003" clears like a success; another code keeps the room.
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 11"), "<null>");
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 12"), "502");
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 13"), "<null>");
  // A successful cancellation also resets the modified flag, from the 2 inserted above to 0.
  EXPECT_EQ(Scalar("select INST_MODIFIED from CJ2_JOURNAL_LESSONS where OBJ_ID = 13"), "0");
  // The refused room waits for the next run; the others hold the service's ids.
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 21"), "<none>");
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 22"), "701");
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 23"), "702");

  const std::string journal = Journal();
  for (const char* line :
       {"Отмена ВКС 11 id 501", "Ошибка при отмене мероприятия: #003 Комната не найдена",
        "Ошибка при отмене мероприятия: #005 Идёт занятие", "Регистрация ВКС 21",
        "Ошибка при регистрации мероприятия: #010 Нет мест", "<< ВКС 22 id конференции 701"})
    EXPECT_NE(journal.find(line), std::string::npos) << line;
  // The run receives the key and vector as parameters, so the journal is searched to make sure
  // that neither is written out with them.
  for (const char* secret : {kKey, kIv}) EXPECT_EQ(journal.find(secret), std::string::npos);

  // Nothing left: the next run says so.
  video_.calls.clear();
  // The refused lesson 21 would be offered again, so its row is removed before the run that should
  // find nothing to do.
  Exec("delete from FX_PELIKAN_RSV where LESSON_ID = 21");
  ASSERT_FALSE(RunTask().failed);
  EXPECT_NE(Journal().find("Нет новых ВКС"), std::string::npos);
}

// A failure mid-run ends it with the Part's text; rooms stored before it stay.
TEST_F(PelikanTest, AFailureKeepsTheRoomsRegisteredBeforeIt) {
  // Each case registers two rooms and then breaks the third reply. The last three cases walk
  // through the reply's fields in the order they are checked: errorCode must be present even when
  // it is null, which means success, then data, then roomId, each with its own text.
  struct Case {
    HttpReply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {HttpReply{500, {}, "down"}, "Ошибка при регистрации ВКС"},
      {HttpReply{200, {}, "", 0, false, true}, "Ошибка при регистрации ВКС"},
      {Json("{\"data\":{\"roomId\":1}}"), "Поле errorCode в ответе не найдено"},
      {Json("{\"errorCode\":null}"), "Поле data в ответе не найдено"},
      {Json("{\"errorCode\":null,\"data\":{}}"), "Поле data > roomId в ответе не найдено"}};
  int lesson = 100;
  for (const Case& c : cases) {
    Exec("delete from FX_PELIKAN_RSV");
    // Lesson numbers keep rising, 100 to 103 in the first case and 104 to 107 in the second, so
    // rooms stored by an earlier case cannot satisfy the checks of a later one.
    const int first = lesson;
    for (int i = 0; i < 4; ++i) Room(i, lesson++);
    video_.Then("create", Json("{\"errorCode\":null,\"data\":{\"roomId\":\"r1\"}}"));
    video_.Then("create", Json("{\"errorCode\":null,\"data\":{\"roomId\":\"r2\"}}"));
    video_.Then("create", c.reply);
    const testing::TaskResult r = RunTask();
    EXPECT_TRUE(r.failed) << c.error;
    EXPECT_NE(r.resultText.find(c.error), std::string::npos) << r.resultText;
    EXPECT_EQ(
        Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = " + std::to_string(first)),
        "r1");
    EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = " +
                     std::to_string(first + 1)),
              "r2");
    // Covers the third and fourth lessons. The fourth has no scripted failure and would be
    // registered if the run went on, so a count of 0 shows that the run ended at the third.
    EXPECT_EQ(Scalar("select count(*) from CJ2_JOURNAL_LESSONS where OBJ_ID >= " +
                     std::to_string(first + 2) + " and OBJ_ID < " + std::to_string(first + 4)),
              "0");
  }
  // A transport failure while cancelling.
  Exec("delete from FX_PELIKAN_RSV");
  // With the registrations emptied, cancelling is the only work left, so the error can come from
  // nowhere else. The lesson must keep its room id, since the service never confirmed the stop.
  Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID) values (11, '501')");
  Exec("insert into FX_PELIKAN_UNDO values (1, 11, '501')");
  video_.Then("stop", HttpReply{503, {}, ""});
  const testing::TaskResult r = RunTask();
  EXPECT_NE(r.resultText.find("Ошибка при отмене ВКС"), std::string::npos) << r.resultText;
  EXPECT_EQ(Scalar("select INST_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = 11"), "501");

  // A key of 20 bytes fails before anything is sent.
  const size_t sent = video_.Calls().size();
  params_[1] = "key=" + std::string(20, 'k');
  EXPECT_NE(RunTask().resultText.find("Недопустимая длина ключа шифрования ВКС"),
            std::string::npos);
  EXPECT_EQ(video_.Calls().size(), sent);
}

// Tests the request that gives a person a link into a lesson's room. Here the parameters are
// stored in a DC_TASKS row, one per line, because the request looks up the task's settings there.
// Ask sends the request and Link opens the address that comes back.
class PelikanRoomTest : public PelikanTest {
 protected:
  void SetUp() override {
    PelikanTest::SetUp();
    std::string params;
    for (const std::string& line : params_) params += line + "\r\n";
    AddTaskRow(*connection_, "velistra.dnevnik:pelikan", params);
    // Today is 17.12.2026; lessons of yesterday, today, tomorrow, the day after.
    const std::vector<std::pair<int, std::string>> lessons = {
        {31, "2026-12-16"}, {32, "2026-12-17"}, {33, "2026-12-18"}, {34, "2026-12-19"}};
    // A room id is the lesson's number with a 9 in front, so lesson 31 has room 931. That lets a
    // test work out the expected room from the lesson.
    for (const auto& [id, date] : lessons)
      Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, TEACHER_ID, LESSON_DATE) values (" +
           std::to_string(id) + ", '9" + std::to_string(id) + "', 800, '" + date + "')");
    // The next three lessons are all dated today, and each lacks one thing: 35 has no room, 36 has
    // no teacher and 37 is marked deleted. Their refusals therefore cannot come from the date.
    Exec(
        "insert into CJ2_JOURNAL_LESSONS (OBJ_ID, TEACHER_ID, LESSON_DATE) "
        "values (35, 800, '2026-12-17')");
    Exec(
        "insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, LESSON_DATE) "
        "values (36, '936', '2026-12-17')");
    Exec(
        "insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_ID, TEACHER_ID, LESSON_DATE, DATE_DEL) "
        "values (37, '937', 800, '2026-12-17', '2026-12-01')");
    // Only user 5 can get a link. Users 6 and 7 have types that are refused, 8 is marked deleted
    // although its type is accepted, and 9 points at person 900, who has no row in FX_PERSONS.
    Exec("insert into USERS (USER_ID, LOGIN, OBJ_ID, USER_TYPE) values (5, 'pupil', 500, 1)");
    Exec("insert into USERS (USER_ID, LOGIN, OBJ_ID, USER_TYPE) values (6, 'parent', 600, 12)");
    Exec("insert into USERS (USER_ID, LOGIN, OBJ_ID, USER_TYPE) values (7, 'other', 700, 22)");
    Exec(
        "insert into USERS (USER_ID, LOGIN, OBJ_ID, USER_TYPE, DATE_DEL) "
        "values (8, 'gone', 800, 1, '2026-01-01')");
    Exec("insert into USERS (USER_ID, LOGIN, OBJ_ID, USER_TYPE) values (9, 'nobody', 900, 1)");
    Exec("insert into FX_PERSONS values (500, 'Петя И.', 13)");
    Exec("insert into FX_PERSONS values (800, 'Мария Ивановна', 14)");
    // Used as the way back when a request carries no _Referer.
    MutableSettings().PelikanBackLink = "https://school.example/back";
    // The entries differ only in how they authorize, which decides whether a request may name the
    // person it acts for.
    relayEntry_.Authorization = seaFixed;
    loggedInEntry_.Authorization = seaLoggedIn;
    internalEntry_.Authorization = seaInternal;
    defaultEntry_.Authorization = seaDefault;
  }

  // Without arguments this asks as user 5, the pupil, on the default entry. An empty user stands
  // for a request with nobody signed in.
  testing::RequestResult Ask(const std::vector<std::string>& params, const std::string& user = "5",
                             const TWebServiceEntry* entry = nullptr) {
    testing::HandlerRunner runner;
    return runner.RunRequest({.cls = &ContentProviderClass<TPelikanRoomTask>(),
                              .params = params,
                              .userId = user,
                              .entry = entry ? entry : &defaultEntry_});
  }
  // The link's command and decrypted payload.
  std::pair<std::string, std::string> Link(const testing::RequestResult& r) {
    // The reply document's root is `data`; its JSON is the root's content.
    rapidjson::Document data;
    data.Parse(r.body.c_str());
    // A reply without a usable link comes back as a marker in place of the command, so the
    // caller's comparison fails and prints what was received.
    if (!data.IsObject() || !data.HasMember("reddata")) return {"<no link: " + r.body + ">", ""};
    EXPECT_EQ(std::string(data["method"].GetString()), "POST");
    const std::string link = data["reddata"].GetString();
    const std::string root = video_.peer.BaseUrl() + "/api/v1/room/";
    if (link.rfind(root, 0) != 0) return {"<bad link: " + link + ">", ""};
    const size_t query = link.find('?');
    const std::string args = link.substr(query + 1);
    EXPECT_EQ(QueryValue(args, "id"), "42");
    // The command is the path segment between the room root and the '?', so
    // ".../room/join?id=42&data=..." gives "join". Decrypting with the task's key and vector also
    // proves that the link was sealed with them.
    return {link.substr(root.size(), query - root.size()),
            Decrypt(kKey, kIv, QueryValue(args, "data"))};
  }

  // Declared before scoped_, which refers to it, so the override is lifted before the clock is
  // destroyed. Both are built before SetUp runs, so the fixture is already prepared on this date.
  testkit::FakeClock clock_{EncodeDateTime(2026, 12, 17, 10, 0, 0, 0)};
  testkit::ScopedClock scoped_{clock_};
  TWebServiceEntry relayEntry_{nullptr};
  TWebServiceEntry defaultEntry_{nullptr};
  TWebServiceEntry loggedInEntry_{nullptr};
  TWebServiceEntry internalEntry_{nullptr};
};

TEST_F(PelikanRoomTest, LinksByLessonDate) {
  struct Case {
    std::string lesson;
    int status;  // the service's room status; 0: not asked
    std::string command;
  };
  // Yesterday's lesson goes straight to playback without asking the service. For today and
  // tomorrow the room's status decides: 2 gives join and 4 gives playback. The -1 case makes the
  // status request itself fail with "004", which is only journaled, and the link is still a join.
  for (const Case& c : std::vector<Case>{{"31", 0, "playback"},
                                         {"32", 2, "join"},
                                         {"32", 4, "playback"},
                                         {"33", 2, "join"},
                                         {"33", -1, "join"}}) {
    video_.calls.clear();
    if (c.status == -1)
      video_.Then("status", Json("{\"errorCode\":\"004\"}"));
    else if (c.status != 0)
      video_.Then("status", Json("{\"errorCode\":null,\"data\":{\"roomStatusId\":" +
                                 std::to_string(c.status) + "}}"));
    const testing::RequestResult r = Ask({"lesson_id=" + c.lesson, "_Referer=https://diary/x"});
    ASSERT_EQ(r.error, "") << c.lesson;
    const auto [command, payload] = Link(r);
    EXPECT_EQ(command, c.command) << c.lesson << "/" << c.status;
    const std::string room = "9" + c.lesson;
    // The two commands take different shapes: join has the person's fields at the top level with
    // userAlias, while playback nests them in userInfo with userName. The room id is an unquoted
    // number in both, unlike in the registration run.
    if (c.command == "join")
      EXPECT_EQ(payload, "{\"roomId\":" + room +
                             ",\"userId\":500,\"userRoleId\":2,\"userAlias\":\"Петя И.\","
                             "\"backLink\":\"https://diary/x\"}");
    else
      EXPECT_EQ(payload, "{\"roomId\":" + room +
                             ",\"userInfo\":{\"userId\":500,\"userRoleId\":2,\"userName\":"
                             "\"Петя И.\"},\"backLink\":\"https://diary/x\"}");
    const std::vector<FakeVideo::Call> calls = video_.Calls();
    // The recorded calls are cleared for each case, so this counts only the status request, which
    // must be sent once or, for a past lesson, not at all.
    ASSERT_EQ(calls.size(), c.status == 0 ? 0u : 1u) << c.lesson;
    if (!calls.empty()) {
      EXPECT_EQ(calls[0].payload, "{\"roomId\":" + room + "}");
    }
  }
  // One row is logged for each link given out. Its third argument is 1 for playback and 0 for
  // join, so lesson 32 appears once with each.
  const std::vector<CallLogRow> joins = CallLog(*connection_, "CJ2_PELIKAN_JOIN");
  ASSERT_EQ(joins.size(), 5u);
  EXPECT_EQ(joins[0].args, "31;500;1");
  EXPECT_EQ(joins[1].args, "32;500;0");
  EXPECT_EQ(joins[2].args, "32;500;1");
  EXPECT_EQ(CallLog(*connection_, "UT_PERSON_DESC").at(0).args, "500;1");
  EXPECT_NE(Journal().find("Подключение к ВКС 931, персона 500, роль 2, команда playback"),
            std::string::npos);
  EXPECT_NE(Journal().find("Статус ВКС 932: 4"), std::string::npos);
  EXPECT_NE(Journal().find("Ошибка при запросе статуса мероприятия: #004"), std::string::npos);
}

TEST_F(PelikanRoomTest, WebAdministratorRelayAndBackLink) {
  // The web administrator joins as the lesson's teacher, with the set back link.
  auto [command, payload] = Link(Ask({"lesson_id=33"}, GetWebAdminId()));
  EXPECT_EQ(command, "join");
  EXPECT_EQ(payload,
            "{\"roomId\":933,\"userId\":800,\"userRoleId\":1,\"userAlias\":\"Мария Ивановна\","
            "\"backLink\":\"https://school.example/back\"}");
  // Relayed from the portal on an entry that checks credentials: the person named.
  std::tie(command, payload) =
      Link(Ask({"lesson_id=31", "from=1", "person_id=800"}, "", &relayEntry_));
  EXPECT_EQ(command, "playback");
  EXPECT_NE(payload.find("\"userInfo\":{\"userId\":800,\"userRoleId\":1,"), std::string::npos)
      << payload;
  // The administrator's request may have logged a row before this one, so the latest is read.
  EXPECT_EQ(CallLog(*connection_, "UT_PERSON_DESC").back().args, "800;0");
}

TEST_F(PelikanRoomTest, RefusalsWithThePartsTexts) {
  struct Case {
    std::vector<std::string> params;
    std::string user;
    bool relay;
    std::string error;
  };
  const std::string admin = GetWebAdminId();
  // Most cases spoil one thing in a request that would otherwise succeed. The same lesson 99 gives
  // two texts because the administrator's path looks for the lesson's teacher first, while a
  // pupil's goes directly to the lesson. Lesson 34 is two days ahead, one more than allowed.
  // Person 901, named through the relay, has no row in FX_PERSONS, just like user 9's person.
  for (const Case& c : std::vector<Case>{
           {{"lesson_id=32", "from=1", "person_id=800"}, "5", false, "Отказано в доступе"},
           {{"lesson_id=32"}, "", false, "Отказано в доступе"},
           {{"lesson_id=32"}, "6", false, "Пользователь не найден или отказано в доступе"},
           {{"lesson_id=32"}, "7", false, "Пользователь не найден или отказано в доступе"},
           {{"lesson_id=32"}, "8", false, "Пользователь не найден или отказано в доступе"},
           {{"lesson_id=32"}, "404", false, "Пользователь не найден или отказано в доступе"},
           {{"lesson_id=99"},
            admin,
            false,
            "Не найден учитель для текущего занятия/урока, либо само занятие"},
           {{"lesson_id=36"}, admin, false, "Не задан учитель для текущего занятия/урока"},
           {{"lesson_id=99"}, "5", false, "Урок не найден"},
           {{"lesson_id=37"}, "5", false, "Урок не найден"},
           {{"lesson_id=35"}, "5", false, "Для урока не зарегистрирована видеоконференция"},
           {{"lesson_id=34"},
            "5",
            false,
            "Подключиться можно не раньше, чем за день до назначения ВКС"},
           {{"lesson_id=32"}, "9", false, "Персона не найдена"},
           {{"lesson_id=32", "from=1", "person_id=901"}, "", true, "Персона не найдена"}}) {
    const testing::RequestResult r = Ask(c.params, c.user, c.relay ? &relayEntry_ : nullptr);
    EXPECT_EQ(r.error, c.error) << c.params[0] << " as " << c.user;
  }
  // A relay naming its person needs the entry's fixed credentials, not just any sign-in.
  for (const TWebServiceEntry* entry : {&loggedInEntry_, &internalEntry_})
    EXPECT_EQ(Ask({"lesson_id=32", "from=1", "person_id=800"}, "5", entry).error,
              "Отказано в доступе")
        << entry->Authorization;
  // Checked once after all the refusals: each must be decided before the service is asked or a
  // join is logged. That includes user 9 on lesson 32, where a status request would otherwise
  // follow.
  EXPECT_TRUE(video_.Calls().empty());
  EXPECT_TRUE(CallLog(*connection_, "CJ2_PELIKAN_JOIN").empty());

  // User 5 and lesson 32 are valid together, so the missing task row is the only reason left for
  // this refusal.
  Exec("delete from DC_TASKS where TASK_REF = 'velistra.dnevnik:pelikan'");
  EXPECT_EQ(Ask({"lesson_id=32"}).error, "Не настроена задача взаимодействия с ВКС Пеликан");
}

}  // namespace
}  // namespace morvanta
