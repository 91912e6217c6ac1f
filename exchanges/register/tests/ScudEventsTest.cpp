// Turnstile packets handed to DC_SCUD_UPDATE event by event, as requests on
// a pooled connection and on a connection that the database drops
// mid-packet.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exchanges/register/ScudEventsHandlerUnit.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/rtl/Streams.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/HandlerRunner.h"
#include "server/testing/SchoolFixture.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

TEST(ScudEventDate, IsoDatesBecomeDayMonthYear) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-06T08:15:00Z", "06.05.2024 08:15:00"},
      {"2024-05-06T08:15:00", "06.05.2024 08:15:00"},
      {"06.05.2024 08:15:00", "06.05.2024 08:15:00"},
      {"2024-05-06T08:15:00.123Z", "06.05.2024 08:15:00.123"},
      {"2024-05-06T08:15:00+03:00", "06.05.2024 08:15:00+03:00"},
      {"2024-05-06", "06.05.2024"},
      // Cuts past the end give what the text has.
      {"2024-05", ".05.2024"},
      {"2024-", "..2024"},
      {"", ""},
      {"Z", ""},
      {"ёёёё-05-06", "06.05.ёёёё"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ScudEventDate(text), expected) << text;
}

std::string Packet(const std::string& events, const std::string& list = "eventList") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:wsdl=\"urn:x\"><soapenv:Header/><soapenv:Body><" +
         list + ">" + events + "</" + list + "></soapenv:Body></soapenv:Envelope>";
}

std::string Event(const std::string& uid, const std::string& direction = "1",
                  const std::string& date = "2024-05-06T08:15:00Z") {
  return "<event><studentUid>" + uid + "</studentUid><directionType>" + direction +
         "</directionType><eventDate>" + date + "</eventDate></event>";
}

class ScudEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    saved_ = Settings();
    UseFixtureDatabase(db_);
    connection_ = db_.Connect();
  }
  void TearDown() override {
    TEST_SetLogObserver(nullptr);
    MutableSettings() = saved_;
    TEST_ResetDatabasePool();
  }

  testing::RequestResult Post(const std::string& body) {
    testing::HandlerRunner runner;
    return runner.RunRequest({.cls = &ContentProviderClass<TScudEventsTaskAlt>(), .body = body});
  }
  std::vector<std::string> Passages() {
    std::vector<std::string> args;
    for (const CallLogRow& row : CallLog(*connection_, "DC_SCUD_UPDATE")) args.push_back(row.args);
    return args;
  }
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  std::unique_ptr<TZConnection> connection_;
  TServerSettings saved_;
};

// A packet the handler cannot read is answered normally, records nothing and
// leaves only its reason in the journal.
TEST_F(ScudEventsTest, FaultyPacketsAreLoggedAndRecordNothing) {
  const std::string envelope =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Пустой пакет СКУД"},
      {"<?xml version=\"1.0\"?>", "Некорректная XML структура запроса СКУД"},
      {"<?xml version=\"1.0\"?>\r\n  ", "Некорректная XML структура запроса СКУД"},
      {"<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/>"
       "<soap:Body><eventList>" +
           Event("P1") + "</eventList></soap:Body></soap:Envelope>",
       "В пакете СКУД отсутствует soapenv:Header"},
      {envelope + "<soapenv:Header/></soapenv:Envelope>", "В пакете СКУД отсутствует soapenv:Body"},
      {envelope + "<soapenv:Header/><soapenv:Body>" + Event("P1") +
           "</soapenv:Body></soapenv:Envelope>",
       "В пакете СКУД отсутствует eventList"},
  };
  for (const auto& [body, line] : cases) {
    const testing::RequestResult r = Post(body);
    EXPECT_EQ(r.error, "") << body;
    EXPECT_NE(Journal().find(line), std::string::npos) << body;
  }
  EXPECT_TRUE(Passages().empty());

  // A body that is not XML ends with the parser's error.
  const testing::RequestResult bad = Post("<soapenv:Envelope><soapenv:Header>");
  EXPECT_NE(bad.error, "");
  EXPECT_TRUE(Passages().empty());
}

// Events count from the first `event` on; every later child is an event,
// and an event without one of its parts is logged and skipped.
TEST_F(ScudEventsTest, EventsFromTheFirstEventOnEachCalledWithItsConvertedDate) {
  const std::string events =
      "<header>x</header>" + Event("P1") + "<comment>сломан турникет</comment>" +
      "<event><directionType>1</directionType><eventDate>2024-05-06</eventDate></event>"
      "<event><studentUid>P9</studentUid><eventDate>2024-05-06</eventDate></event>"
      "<event><studentUid>P9</studentUid><directionType>1</directionType></event>" +
      Event("P2", "2", "06.05.2024 08:20:00") + Event("P3", "1", "2024-05");
  EXPECT_EQ(Post(Packet(events)).error, "");
  EXPECT_EQ(Passages(), (std::vector<std::string>{"P1;1;06.05.2024 08:15:00",
                                                  "P2;2;06.05.2024 08:20:00", "P3;1;.05.2024"}));
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "В пакете СКУД отсутствует studentUid"), 2) << journal;
  EXPECT_EQ(Occurrences(journal, "В пакете СКУД отсутствует directionType"), 1);
  EXPECT_EQ(Occurrences(journal, "В пакете СКУД отсутствует eventDate"), 1);

  // The list under its prefixed name, names in any letter case.
  EXPECT_EQ(Post(Packet("<EVENT><STUDENTUID>P4</STUDENTUID><DirectionType>0</DirectionType>"
                        "<eventdate>2024-05-07T09:00:00Z</eventdate></EVENT>",
                        "wsdl:eventList"))
                .error,
            "");
  EXPECT_EQ(Passages().back(), "P4;0;07.05.2024 09:00:00");
}

TEST_F(ScudEventsTest, AnEventTheDatabaseRefusesIsLoggedAndTheRestRecorded) {
  SchoolExec(*connection_,
             "insert into FX_FAIL (PROC_NAME, ARG, MSG) values "
             "('DC_SCUD_UPDATE', 'P2', 'Ученик не найден')");
  EXPECT_EQ(Post(Packet(Event("P1") + Event("P2") + Event("P3"))).error, "");
  EXPECT_EQ(Passages(),
            (std::vector<std::string>{"P1;1;06.05.2024 08:15:00", "P3;1;06.05.2024 08:15:00"}));
  const std::string journal = Journal();
  EXPECT_EQ(Occurrences(journal, "При обработке пакет СКУД возникла ошибка: "), 1) << journal;
  EXPECT_NE(journal.find("Ученик не найден"), std::string::npos);
  EXPECT_NE(journal.find(", продолжаем"), std::string::npos);
}

// A connection dropped between two passages is restored and the packet
// recorded whole; a database that is gone fails the packet with the
// connection error (the server answers 503) instead of losing the rest line
// by line, and the same packet posted again once it is back is recorded.
TEST_F(ScudEventsTest, ALostConnectionIsRestoredOrFailsThePacket) {
  const std::string packet =
      Packet(Event("P1") + "<comment>обрыв</comment>" + Event("P2") + Event("P3"));
  auto run = [&](TZConnection& connection) {
    TScudEventsTaskAlt handler(&connection, false);
    TStringStream body(packet);
    handler.PostData = &body;
    handler.Execute();
    return handler.LastTimemark;
  };
  auto victim = db_.Connect();
  TEST_SetLogObserver([&](std::string_view line) {
    if (line.find("отсутствует studentUid") != std::string_view::npos) db_.KillAttachment(*victim);
  });
  EXPECT_GT(run(*victim), 0);
  EXPECT_EQ(Passages().size(), 3u);

  connection_.reset();
  const std::string target = testkit::FirebirdFixture::Host() + "/" +
                             std::to_string(testkit::FirebirdFixture::Port()) + ":" +
                             db_.DatabasePath();
  auto gfix = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-user", testkit::FirebirdFixture::User(), "-password",
                               testkit::FirebirdFixture::Password()});
    args.push_back(target);
    const testkit::ProcessResult r = testkit::RunProgram("/usr/bin/gfix", args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  };
  auto other = db_.Connect();
  TEST_SetLogObserver([&](std::string_view line) {
    if (line.find("отсутствует studentUid") != std::string_view::npos)
      gfix({"-shut", "full", "-force", "0"});
  });
  try {
    run(*other);
    ADD_FAILURE() << "the packet was accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsConnectionLost(e)) << e.what();
  }
  TEST_SetLogObserver(nullptr);
  gfix({"-online", "normal"});
  connection_ = db_.Connect();
  // The first passage was committed before the database went.
  EXPECT_EQ(Passages().size(), 4u);
  EXPECT_EQ(Journal().find("При обработке пакет СКУД возникла ошибка"), std::string::npos);

  auto fresh = db_.Connect();
  EXPECT_GT(run(*fresh), 0);
  EXPECT_EQ(Passages().size(), 7u);
}

}  // namespace
}  // namespace morvanta
