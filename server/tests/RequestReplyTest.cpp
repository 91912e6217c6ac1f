// The reply forms of a handler and the answers the request road gives for a
// switched-off or lost database, in process.
#include <gtest/gtest.h>

#include "foundation/XMLSerializer.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ContentProviderUnit.h"
#include "server/RequestDispatch.h"
#include "server/qvDataConnections.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/TestInstallation.h"
#include "testkit/FirebirdFixture.h"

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
    if (mode == "redirect") RedirectURL = "/elsewhere";
    if (mode == "pdf") {
      ContentType = "application/pdf;attachment; filename=\"a.pdf\"";
      ContentData->Write("%PDF", 4);
    }
    Writer->OpenTag("done");
    Writer->WriteValue(mode);
    Writer->CloseTag("done");
  }
};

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
  }
  const std::string journal = inst_.Journal();
  EXPECT_NE(journal.find("Ошибка при обработке запроса (/webservice/app.t/execute): Сбой"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("База отключена, выполнение запроса невозможно"), std::string::npos);
}

}  // namespace
}  // namespace morvanta
