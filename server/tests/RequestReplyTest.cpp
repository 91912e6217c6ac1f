// The reply forms of a handler and the answers the request road gives for a
// switched-off or lost database, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/XMLSerializer.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"
#include "server/RequestDispatch.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FakeClock.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TcpRelay.h"

namespace morvanta {
namespace {

// Answers by its parameter "mode".
class TModeProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TModeProvider";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/app.t/run"; }
  void Execute() override {
    const std::string mode = Params->Values("mode");
    if (mode == "lost") throw EDatabaseConnectionError("Database connection error 127.0.0.1");
    if (mode == "lost-text") throw Exception("unavailable: Database Connection Error");
    if (mode == "fail") throw Exception("Сбой обработчика");
    if (mode == "db" || mode == "needs") EnsureConnected(this, Connection);
    if (mode == "needs") ++executedNeeding;
    if (mode == "redirect") RedirectURL = "/elsewhere";
    if (mode == "pdf") {
      ContentType = "application/pdf;attachment; filename=\"a.pdf\"";
      ContentData->Write("%PDF", 4);
    }
    if (mode == "octet") {
      ContentType = "application/octet-stream;attachment;filename=exam42.rsx";
      ContentData->Write("RSXFILE1", 8);
    }
    if (mode == "html") {
      ContentType = "text/html";
      ContentData->Write("<p>", 3);
    }
    Writer->OpenTag("done");
    Writer->WriteValue(mode);
    Writer->CloseTag("done");
  }
  // "needs": a handler that says before it runs that it will use the database.
  bool NeedsDatabase() override { return Params->Values("mode") == "needs"; }
  static inline std::atomic<int> executedNeeding{0};
};

// The journal's lines from byte `from` on, without their time stamps.
std::vector<std::string> LinesFrom(const std::string& journal, size_t from) {
  std::vector<std::string> lines;
  for (size_t at = from; at < journal.size();) {
    size_t end = journal.find("\r\n", at);
    if (end == std::string::npos) end = journal.size();
    const size_t text = journal.find("] ", at);
    lines.push_back(journal.substr(text == std::string::npos ? at : text + 2,
                                   end - (text == std::string::npos ? at : text + 2)));
    at = end + 2;
  }
  return lines;
}

class RequestReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Handlers borrow a pooled connection, connected only when they use it.
    UseFixtureDatabase(db_);
    inst_.dir.Write("htdocs/webservice/app.t/app.xml",
                    "<app><name>T</name><services>"
                    "<service name=\"run\" type=\"online\" method=\"get\" auth=\"none\"/>"
                    "<service name=\"wakeup\" type=\"online\" method=\"get\" auth=\"none\"/>"
                    "</services></app>");
    inst_.Load();
    TEST_ResetContentProviderRegistry();
    RegisterContentProvider("/webservice/app.t/run", &ContentProviderClass<TModeProvider>());
    RegisterContentProvider("/webservice/app.t/wakeup", &ContentProviderClass<TModeProvider>());
  }
  void TearDown() override {
    DatabaseOff = false;
    TEST_ResetContentProviderRegistry();
  }

  static THttpResponseInfo Ask(const std::string& action, const std::string& mode) {
    THttpRequestInfo request;
    request.Command = "GET";
    request.Document = "/webservice/app.t/execute";
    request.RemoteIP = "10.1.2.3";
    request.Params = {{"action", action}, {"mode", mode}};
    THttpResponseInfo response;
    HandleHttpRequest(request, response, kServerKindHttp);
    return response;
  }

  static std::string Body(THttpResponseInfo& r) {
    if (!r.ContentStream) return r.ContentText;
    std::string out(size_t(r.ContentStream->Size()), '\0');
    r.ContentStream->Seek(0, TSeekOrigin::soBeginning);
    r.ContentStream->Read(out.data(), int64_t(out.size()));
    return out;
  }

  testkit::FirebirdFixture db_;
  testing::TestInstallation inst_;
};

TEST_F(RequestReplyTest, HandlerRepliesAndFailuresTakeTheirForm) {
  struct Case {
    bool databaseOff;
    std::string action, mode;
    int status;
    std::string type, body;
  } cases[] = {
      {false, "run", "plain", 200, "application/json", "\"plain\""},
      {false, "run", "pdf", 200, "application/pdf", "%PDF"},
      {false, "run", "octet", 200, "application/octet-stream", "RSXFILE1"},
      {false, "run", "html", 200, "text/html", "<p>"},
      {false, "run", "redirect", 302, "", ""},
      {false, "run", "fail", 500, "application/json", "Сбой обработчика"},
      {false, "run", "lost", 503, "application/json", "Ошибка подключения к базе данных"},
      {false, "run", "lost-text", 503, "application/json", "Ошибка подключения к базе данных"},
      {true, "run", "plain", 423, "application/json",
       "База отключена, выполнение запроса невозможно"},
      {true, "wakeup", "plain", 200, "application/json", "\"plain\""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.mode);
    DatabaseOff = c.databaseOff;
    THttpResponseInfo r = Ask(c.action, c.mode);
    EXPECT_EQ(r.ResponseNo, c.status);
    EXPECT_EQ(r.ContentType, c.type);
    EXPECT_NE(Body(r).find(c.body), std::string::npos) << Body(r);
    if (c.mode == "pdf") {
      ASSERT_EQ(r.CustomHeaders.size(), 1u);
      EXPECT_EQ(r.CustomHeaders[0].first, "Content-Disposition");
      EXPECT_EQ(r.CustomHeaders[0].second, "attachment; filename=\"a.pdf\"");
    }
    if (c.mode == "redirect") {
      EXPECT_EQ(r.Location, "/elsewhere");
    }
    // Bytes are sent under their type as given, text with its character set.
    if (c.mode == "octet" || c.mode == "pdf") {
      EXPECT_EQ(r.CharSet, "");
    } else if (c.mode == "html" || c.mode == "plain") {
      EXPECT_EQ(r.CharSet, "UTF-8");
    }
    if (c.mode == "octet") {
      ASSERT_EQ(r.CustomHeaders.size(), 1u);
      EXPECT_EQ(r.CustomHeaders[0].second, "attachment;filename=exam42.rsx");
    }
  }
  const std::string journal = inst_.Journal();
  EXPECT_NE(journal.find("Ошибка при обработке запроса (/webservice/app.t/execute): Сбой"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("База отключена, выполнение запроса невозможно"), std::string::npos);
}

// A database that refuses connections: one request at a time tries to
// reach it, and only after a back-off; the others get the 503 at once,
// without a connection attempt of their own. The first try after it is back
// succeeds.
TEST_F(RequestReplyTest, AnUnreachableDatabaseIsTriedOnceAtATimeAndTheRestAnsweredAtOnce) {
  testkit::TcpRelay relay(testkit::FirebirdFixture::Port());
  MutableSettings().DatabaseHost = "127.0.0.1";
  MutableSettings().DatabasePort = relay.Port();
  testkit::FakeClock clock(EncodeDateTime(2026, 12, 1, 10, 0, 0, 0));
  testkit::ScopedClock useClock(clock);
  // Each connection attempt of a request is journalled before it is made.
  auto attempts = [&] {
    const std::string journal = inst_.Journal();
    int n = 0;
    for (size_t at = 0; (at = journal.find("] Connection.BC\r\n", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  // Requests from many threads while an attempt has failed or is running:
  // all answered 503 at once.
  auto burst = [] {
    std::vector<std::thread> threads;
    std::atomic<int> answered503{0};
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) answered503 += Ask("run", "db").ResponseNo == 503;
      });
    }
    for (auto& t : threads) t.join();
    return answered503.load();
  };

  relay.SetMode(testkit::TcpRelay::Mode::kRefuse);
  THttpResponseInfo first = Ask("run", "db");
  EXPECT_EQ(first.ResponseNo, 503) << Body(first);
  EXPECT_NE(Body(first).find("Ошибка подключения к базе данных"), std::string::npos);
  EXPECT_EQ(attempts(), 1);
  // One failure may be a blip: the next request tries again at once. After
  // its failure the others wait for the back-off.
  EXPECT_EQ(burst(), 160);
  EXPECT_EQ(attempts(), 2) << "no attempt before the back-off has passed";

  // A handler that says it needs the database is answered the same, line for
  // line, without running.
  size_t from = inst_.Journal().size();
  THttpResponseInfo thrown = Ask("run", "db");
  const std::vector<std::string> thrownLines = LinesFrom(inst_.Journal(), from);
  from = inst_.Journal().size();
  THttpResponseInfo told = Ask("run", "needs");
  EXPECT_EQ(LinesFrom(inst_.Journal(), from), thrownLines);
  ASSERT_EQ(thrownLines.size(), 2u);
  EXPECT_EQ(thrownLines[0],
            "Ошибка при обработке запроса (/webservice/app.t/execute): Database connection error "
            "127.0.0.1");
  EXPECT_EQ(told.ResponseNo, 503);
  EXPECT_EQ(told.ContentType, thrown.ContentType);
  EXPECT_EQ(Body(told), Body(thrown));
  EXPECT_EQ(TModeProvider::executedNeeding.load(), 0);
  EXPECT_EQ(attempts(), 2);

  // Past the back-off one request tries again; while its attempt hangs,
  // the rest are still answered at once.
  clock.Advance(1000);
  relay.SetMode(testkit::TcpRelay::Mode::kStall);
  int tryingStatus = 0;
  std::thread trying([&] { tryingStatus = Ask("run", "db").ResponseNo; });
  while (relay.HeldBytes() == 0) std::this_thread::yield();
  EXPECT_EQ(burst(), 160);
  EXPECT_EQ(attempts(), 3);

  // The database is back: the waiting attempt gets through, and so does
  // everyone after it.
  relay.SetMode(testkit::TcpRelay::Mode::kForward);
  trying.join();
  EXPECT_EQ(tryingStatus, 200);
  EXPECT_EQ(Ask("run", "db").ResponseNo, 200);
  EXPECT_EQ(Ask("run", "needs").ResponseNo, 200);
  EXPECT_EQ(TModeProvider::executedNeeding.load(), 1);
  EXPECT_EQ(burst(), 0);
  const std::string journal = inst_.Journal();
  EXPECT_NE(journal.find("Нет связи с базой данных"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Связь с базой данных восстановлена"), std::string::npos) << journal;
}

}  // namespace
}  // namespace morvanta
