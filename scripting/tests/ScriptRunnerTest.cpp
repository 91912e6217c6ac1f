// Service scripts run through the request road in process, on a temporary installation.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/http/HttpServer.h"
#include "platform/pdf/FontCache.h"
#include "platform/rtl/Streams.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/ScriptContentProvider.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentProviderUnit.h"
#include "server/DemoTaskProvider.h"
#include "server/RequestDispatch.h"
#include "server/TaskProcess.h"
#include "server/testing/FixtureSettings.h"
#include "server/testing/TestInstallation.h"
#include "testkit/DbQueries.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/PdfTools.h"
#include "testkit/Process.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

constexpr const char* kServices[] = {"xml",    "broken", "fails",      "report",  "loop",
                                     "nofile", "edited", "echo",       "empty",   "own",
                                     "given",  "store",  "selfcommit", "hostile", "included"};

class ScriptRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseFixtureDatabase(db_);
    std::string services;
    for (const char* name : kServices)
      services += std::string("<service name=\"") + name +
                  "\" type=\"online\" method=\"get\" auth=\"none\"/>";
    inst_.dir.Write("htdocs/webservice/app.s/app.xml",
                    "<app><name>S</name><services>" + services + "</services></app>");
    Script("xml",
           "var x := TNativeXml.Create; x.Root.Name := 'answer';\n"
           "x.Root.NodeNew('name').Value := Params.Values['name'];\n"
           "x.Root.NodeNew('user').Value := UserID;\n"
           "x.SaveToStream(ContentData); ContentType := 'text/xml';\n");
    Script("broken", "var a := ;\n");
    Script("fails", "var n := 1;\nraise Exception.Create('Сбой сценария ' + IntToStr(n));\n");
    Script("report", "ContentType := 'text/plain';\n");
    Script("report7", "ContentType := 'text/seven';\n");
    Script("loop", "var n := 0;\nwhile True do n := n + 1;\n");
    // The reply is the request's own body (a stream of the server's), or nothing.
    Script("echo", "ContentData := PostData; ContentType := 'text/plain';\n");
    Script("empty", "ContentData := nil; ContentType := 'text/plain';\n");
    // The script's own stream becomes the reply; the one it was given goes with the run.
    Script("own",
           "ContentData := TMemoryStream.Create; ContentData.Write('своё');\n"
           "ContentType := 'text/plain';\n");
    Script("given", "ContentData.Write('данные'); ContentType := 'text/plain';\n");
    // The streams named only in an include, in another case: the run has them all the same.
    Script("included", "{$I 'echo.inc'}\n");
    inst_.dir.Write("htdocs/webservice/app.s/echo.inc",
                    "contentdata := POSTDATA; ContentType := 'text/plain';\n");
    Script("store",
           "var q := TZQuery.Create; q.Connection := Connection;\n"
           "q.SQL.Text := 'insert into NOTES (V) values (''x'')'; q.ExecSQL; q.Free;\n");
    Script("selfcommit", "Connection.Commit;\n");
    // Hostile inputs a request can bring: loops in loops over a template, and a
    // format code past what spreadsheets hold. Each is refused with an error.
    Script("hostile",
           "var x := TNativeXml.Create; x.Root.Name := 'r'; var a := x.Root.NodeNew('a');\n"
           "for var i := 1 to 10 do a.NodeNew('i');\n"
           "var t := '';\n"
           "for var i := 1 to 10 do t := '{{@/a}}' + t + '{{@@}}';\n"
           "ContentType := 'text/plain';\n"
           "try ContentData.Write(RenderRtfDocument(t, x.Root));\n"
           "except on E: Exception do ContentData.Write(E.Message + '; '); end;\n"
           "var s := TXlsFile.Create; s.NewFile(1); var f := s.GetDefaultFormat;\n"
           "var code := '0'; for var i := 1 to 300 do code := code + '0';\n"
           "f.Format := code;\n"
           "try s.AddFormat(f); except on E: Exception do ContentData.Write(E.Message); end;\n"
           "f.Free; s.Free; x.Free;\n");
    TEST_ResetScriptRunner();
    InitializeScriptRunner();
    TEST_ResetContentProviderRegistry();
  }
  void TearDown() override {
    SetScriptProviderClass(nullptr);
    nxSetScriptLoader(nullptr);
    TEST_ResetScriptRunner();
  }

  void Script(const std::string& name, const std::string& text) {
    inst_.dir.Write("htdocs/webservice/app.s/" + name + ".ds", text);
  }

  static THttpResponseInfo Ask(const std::string& action,
                               std::vector<std::pair<std::string, std::string>> params = {},
                               const std::string& app = "app.s", bool soap = false) {
    THttpRequestInfo request;
    request.Command = "GET";
    request.Document = "/webservice/" + app + "/execute";
    if (soap) request.Params.push_back({"SOAPAction", "x"});
    request.RemoteIP = "10.1.2.3";
    request.Params.push_back({"action", action});
    request.Body = "posted body";
    for (auto& p : params) request.Params.push_back(p);
    THttpResponseInfo response;
    HandleHttpRequest(request, response, kServerKindHttp);
    return response;
  }

  static std::string Body(THttpResponseInfo& r) {
    if (!r.ContentStream) return r.ContentText;
    r.ContentStream->Seek(0, TSeekOrigin::soBeginning);
    return r.ContentStream->ReadRest();
  }

  testkit::FirebirdFixture db_;
  testing::TestInstallation inst_;
};

TEST_F(ScriptRunnerTest, RepliesErrorsAndTheReportSwitch) {
  inst_.Load();
  struct Case {
    std::string action;
    std::vector<std::pair<std::string, std::string>> params;
    int status;
    std::string type, body;
  } cases[] = {
      {"xml",
       {{"name", "Аня <1>"}},
       200,
       "text/xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<answer><name>Аня &lt;1&gt;</name><user/>"
       "</answer>"},
      {"broken", {}, 500, "application/json", "Невозможно выполнить программу (скрипт)"},
      {"fails", {}, 500, "application/json", "Сбой сценария 1"},
      {"nofile",
       {},
       500,
       "application/json",
       "Файл модуля \\u0022/webservice/app.s/nofile.ds\\u0022 не найден"},
      {"report", {{"Id", "7"}}, 200, "text/seven", ""},
      {"report", {{"Id", "8"}}, 200, "text/plain", ""},
      {"report", {{"Id", "../report7"}}, 200, "text/plain", ""},
      {"echo", {}, 200, "text/plain", "posted body"},
      {"empty", {}, 200, "text/plain", ""},
      {"own", {}, 200, "text/plain", "своё"},
      {"given", {}, 200, "text/plain", "данные"},
      {"included", {}, 200, "text/plain", "posted body"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.action);
    THttpResponseInfo r = Ask(c.action, c.params);
    EXPECT_EQ(r.ResponseNo, c.status);
    EXPECT_EQ(r.ContentType, c.type);
    if (c.status == 200)
      EXPECT_EQ(Body(r), c.body);
    else
      EXPECT_NE(Body(r).find(c.body), std::string::npos) << Body(r);
  }
  const std::string journal = inst_.Journal();
  // The compiler's message names the script's own line.
  EXPECT_NE(journal.find("line 1"), std::string::npos) << journal;
  EXPECT_NE(journal.find("Переключаем обработку отчета на " + inst_.dir.Path() +
                         "/htdocs/webservice/app.s/report7.ds"),
            std::string::npos)
      << journal;
  EXPECT_EQ(journal.find("report../"), std::string::npos);
  // None of these scripts used the database, so none connected to it.
  EXPECT_EQ(journal.find("Connection.BC"), std::string::npos) << journal;
}

// Hostile templates and formats are refused within the request; the server answers the next.
TEST_F(ScriptRunnerTest, HostileTemplatesAndFormatsAreRefusedAndTheServerGoesOn) {
  inst_.Load();
  THttpResponseInfo r = Ask("hostile");
  EXPECT_EQ(r.ResponseNo, 200);
  EXPECT_EQ(Body(r),
            "Шаблон превышает 10000000 проходов циклов; "
            "Код числового формата длиннее 255 символов");
  EXPECT_EQ(Ask("report").ResponseNo, 200);
}

// The demo's script service answers exactly as the native handler it copies, as SOAP and JSON.
TEST_F(ScriptRunnerTest, TheDemoScriptAnswersAsItsNativeTwin) {
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS, inst_.dir.File("htdocs"),
                        std::filesystem::copy_options::recursive);
  inst_.Load();
  InitializeDemoTaskProvider();
  for (bool soap : {false, true})
    for (std::string name : {"", "Аня & <Ко>"}) {
      SCOPED_TRACE(name + (soap ? " SOAP" : " JSON"));
      std::vector<std::pair<std::string, std::string>> params;
      if (!name.empty()) params.push_back({"name", name});
      THttpResponseInfo native = Ask("hello", params, "app.demo", soap);
      THttpResponseInfo script = Ask("greet", params, "app.demo", soap);
      EXPECT_EQ(native.ResponseNo, 200);
      EXPECT_EQ(script.ResponseNo, 200);
      EXPECT_EQ(script.ContentType, native.ContentType);
      EXPECT_EQ(Body(script), Body(native));
      EXPECT_NE(Body(script).find(name.empty() ? "гость" : "Аня &"), std::string::npos)
          << Body(script);
    }
}

// Every script service of the demo answers over the demo's table of pupils.
TEST_F(ScriptRunnerTest, TheDemoServicesAnswer) {
  InitPdfFontCache();  // as the program does at start
  std::filesystem::copy(MORVANTA_DEMO_HTDOCS, inst_.dir.File("htdocs"),
                        std::filesystem::copy_options::recursive);
  inst_.Load();
  {
    auto db = db_.Connect();
    TFileStream sql(std::string(MORVANTA_DEMO_HTDOCS) + "/../pupils.sql", fmOpenRead);
    std::string text = sql.ReadRest(), statement;
    for (size_t at = 0, end; (end = text.find(";\n", at)) != std::string::npos; at = end + 2) {
      statement = text.substr(at, end - at);
      while (statement.starts_with("--") || statement.starts_with("\n"))
        statement.erase(0, statement.find('\n') + 1);
      if (statement != "commit") testkit::Query(*db, statement)->ExecSQL();
    }
  }
  struct Case {
    const char* action;
    std::vector<std::pair<std::string, std::string>> params;
    const char* type;
    const char* starts;
  } cases[] = {
      {"rows", {{"class", "5А"}}, "application/json", "{\"pupil\":{\"id\":\"1\",\"class\":\"5А\""},
      {"card", {}, "application/pdf", "%PDF-"},
      {"pupils-pdf", {}, "application/pdf", "%PDF-"},
      {"pupils-xlsx",
       {},
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "PK"},
      {"pupils-xlsx", {{"format", "pdf"}}, "application/pdf", "%PDF-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    THttpResponseInfo reply = Ask(c.action, c.params, "app.demo");
    const std::string body = Body(reply);
    EXPECT_EQ(reply.ResponseNo, 200) << body.substr(0, 300);
    EXPECT_TRUE(reply.ContentType.starts_with(c.type)) << reply.ContentType;
    EXPECT_TRUE(body.starts_with(c.starts)) << body.substr(0, 300);
    // Readers take every PDF the demo makes without a word.
    if (std::string_view(c.starts) == "%PDF-") {
      inst_.dir.Write("reply.pdf", body);
      testkit::ExpectReadersSilent(inst_.dir.File("reply.pdf"));
    }
  }
  // Workbooks are not recalculated: the script writes the total the PDF shows,
  // the average mark of the six pupils.
  THttpResponseInfo sheet = Ask("pupils-xlsx", {{"format", "pdf"}}, "app.demo");
  inst_.dir.Write("pupils-sheet.pdf", Body(sheet));
  const auto text = testkit::RunProgram("/usr/bin/pdftotext",
                                        {"-layout", inst_.dir.File("pupils-sheet.pdf"), "-"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.err, "");
  EXPECT_NE(text.out.find("4.49"), std::string::npos) << text.out;
}

// A script that names its Connection runs in the request's transaction, committed after it.
TEST_F(ScriptRunnerTest, TheRequestsTransactionIsCommittedAfterTheScript) {
  inst_.Load();
  auto db = db_.Connect();
  testkit::Query(*db, "create table NOTES (V varchar(10))")->ExecSQL();
  auto request = db_.Connect();  // the caller's connection, as a task's
  auto run = [&](const char* service) {
    auto handler = ContentProviderClass<TScriptContentProvider>().Create(request.get(), true);
    handler->Entry = FindApplication("app.s")->FindService(service);
    handler->Execute();
  };
  run("store");
  EXPECT_FALSE(request->InTransaction());
  EXPECT_EQ(testkit::Scalar(*db, "select count(*) from NOTES"), "1");
  EXPECT_EQ(inst_.Journal().find("] SE\r\n"), std::string::npos);
  // A script that ends the transaction itself leaves nothing to commit.
  run("selfcommit");
  EXPECT_NE(inst_.Journal().find("] SE\r\n"), std::string::npos) << inst_.Journal();
}

// One compiled program serves many threads at once.
TEST_F(ScriptRunnerTest, ThreadsShareTheCompiledScript) {
  inst_.Load();
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < bodies.size(); ++t)
    threads.emplace_back([&bodies, t] {
      for (int i = 0; i < 25; ++i) {
        THttpResponseInfo r = Ask("xml", {{"name", "n" + std::to_string(t)}});
        std::string body = r.ResponseNo == 200 ? Body(r) : "failed";
        if (i == 0) bodies[t] = body;
        if (body != bodies[t]) bodies[t] = "changed";
      }
    });
  for (auto& t : threads) t.join();
  for (size_t t = 0; t < bodies.size(); ++t)
    EXPECT_NE(bodies[t].find("<name>n" + std::to_string(t) + "</name>"), std::string::npos)
        << bodies[t];
}

// Runs nested in a script get the cached program of a registered service's script.
TEST_F(ScriptRunnerTest, NestedRunsLoadServiceScripts) {
  inst_.Load();
  NxServiceScript xml = nxLoadServiceScript("app.s", "xml");
  ASSERT_NE(xml.program, nullptr);
  EXPECT_EQ(nxLoadServiceScript("app.s", "xml").program, xml.program);
  struct Refusal {
    const char *app, *service, *text;
  } refusals[] = {
      {"app.none", "xml", "Сервис app.none не найден"},
      {"app.s", "none", "Метод none в app.s не найден"},
      {"app.s", "nofile", "Файл модуля \"/webservice/app.s/nofile.ds\" не найден"},
      {"app.s", "broken", "Невозможно выполнить программу (скрипт)"},
  };
  for (const Refusal& r : refusals) {
    try {
      nxLoadServiceScript(r.app, r.service);
      ADD_FAILURE() << r.service;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

// A task's stop ends its script run as a cancellation.
TEST_F(ScriptRunnerTest, AStoppedTaskRunIsCancelled) {
  inst_.Load();
  auto run = ContentProviderClass<TScriptContentProvider>().Create(nullptr, true);
  run->Entry = FindApplication("app.s")->FindService("loop");
  run->StopPending = true;
  try {
    run->Execute();
    ADD_FAILURE() << "the loop ended by itself";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Script stopped: task was cancelled");
  }
}

TEST_F(ScriptRunnerTest, AChangedScriptIsCompiledAgain) {
  inst_.Load(false);  // no content cache: files are read where they lie
  Script("edited", "ContentType := 'text/one';\n");
  EXPECT_EQ(Ask("edited").ContentType, "text/one");
  EXPECT_EQ(Ask("edited").ContentType, "text/one");
  Script("edited", "ContentType := 'text/second';\n");
  EXPECT_EQ(Ask("edited").ContentType, "text/second");
  Script("edited", "ContentType := ;\n");
  EXPECT_EQ(Ask("edited").ResponseNo, 500);
  // Compiled once per change: the error is journalled once for two requests.
  EXPECT_EQ(Ask("edited").ResponseNo, 500);
  const std::string journal = inst_.Journal();
  size_t first = journal.find("Error:");
  ASSERT_NE(first, std::string::npos) << journal;
  EXPECT_EQ(journal.find("Error:", first + 1), std::string::npos) << journal;
}

TEST_F(ScriptRunnerTest, ALoopingScriptStopsWhenTheServerStops) {
  inst_.Load();
  THttpResponseInfo reply;
  std::thread worker([&] { reply = Ask("loop"); });
  // The script is running once it is registered; bounded, without sleeping.
  testkit::WaitUntil([&] { return TEST_RunningScripts() != 0; });
  // Through the hook the runner installed, as the server's shut-down calls it.
  StopRunningScripts();
  worker.join();
  EXPECT_EQ(reply.ResponseNo, 500);
  EXPECT_NE(Body(reply).find("Script stopped: server is stopping"), std::string::npos)
      << Body(reply);
  // A run that starts after the stop ends at once.
  EXPECT_EQ(Ask("loop").ResponseNo, 500);
}

}  // namespace
}  // namespace morvanta
