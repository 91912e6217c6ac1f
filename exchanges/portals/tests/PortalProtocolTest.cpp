// The city portal's SOAP protocol against a fake portal on 127.0.0.1: what
// the portal saw, what each call answered or failed with, what the journal
// and the task list say; queue waits run on a fake clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"
#include "exchanges/portals/tests/FakePortal.h"
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/DataTasks.h"
#include "testkit/FakeClock.h"
#include "testkit/HttpPeer.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

using portaltest::ErrorOf;
using testkit::HttpPeer;
using testkit::HttpReply;

// Ties the entry that SetUp adds to the task list to the task's Context.TaskID; TaskStatus() looks
// the entry up by the same number.
constexpr int64_t kTaskId = 51;
// Mixes ASCII with Cyrillic letters, so the envelope checks also cover non-ASCII text. The journal
// checks search for this exact text and must not find it.
constexpr const char* kPassword = "S3cr3t-пароль";

// Expected when a 200 reply is an HTML page or is empty. A reply that holds just an XML
// declaration gets a different text, about the missing root element.
const char kNotXml[] =
    "Ответ Портала содержит в заголовке данные, не соответствующие формату XML. Возможно, "
    "неверно указан адрес выгрузки, или на Портале технический сбой";
// Tail that the reload commands add behind a failed HTTP exchange. It starts with a full stop
// because it is joined straight onto the text before it.
const char kCheckAssignment[] =
    ". Если в логе нет других сообщений, проверьте назначение интерфейса для задачи";
// Thrown when a queue check ends in ERROR for a saved package, or in CANCELED even for a deletion.
const char kQueueFailed[] =
    "Портал -> Велистра: пакет не обработан, возвращен статус ошибки или отмены";
const char kHtmlPage[] = "<html><body><h1>Технические работы</h1></body></html>";

// A reply envelope: prefix ("soap:", "S:", ...) on Envelope and Body.
std::string Envelope(const std::string& prefix, const std::string& output,
                     const std::string& inner) {
  // The prefix goes on Envelope and Body alone; the output name is used as given, so it needs its
  // own prefix and can't carry attributes, since it also forms the closing tag. The namespace
  // declaration is always xmlns:soap, so a reply built with "S:" or "soapenv:" uses an undeclared
  // prefix, and the tests that pass one rely on the parser accepting that.
  std::string p = prefix;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + p +
         "Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><" + p + "Body><" +
         output + ">" + inner + "</" + output + "></" + p + "Body></" + p + "Envelope>";
}

std::string Queued(const std::string& status) {
  return "<queued><status>" + status + "</status></queued>";
}

// A queue check's answer.
std::string QueueAnswer(const std::string& status, const std::string& more = "") {
  // The extra XML lands beside the queued element, inside the output element. Both "soap:" and
  // "wsdl:SaveResponseOutput" matter here: the queue check compares prefixes, as
  // RepliesOfTheWrongShapeFail shows.
  return Envelope("soap:", "wsdl:SaveResponseOutput", Queued(status) + more);
}

// A fake clock that calls back at each one-second step of a wait.
class StepClock : public testkit::FakeClock {
 public:
  // A fixed start keeps the waits independent of the real time of day.
  StepClock() : FakeClock(46000.5) {}
  void SleepMs(int64_t ms) override {
    // The base class goes first, so a callback runs when the step is already over. The count
    // passed to it starts at 1 and includes the current step.
    FakeClock::SleepMs(ms);
    ++sleeps;
    // Calling an empty std::function throws, and tests that just count steps leave this one unset.
    if (onSleep) onSleep(sleeps);
  }
  // Counts calls, not milliseconds. The waits sleep one second at a time, so the tests read this
  // as elapsed seconds.
  int sleeps = 0;
  std::function<void(int)> onSleep;
};

// Stands for a task of the other portal variant. EduwsRule uses it to show that such a task leaves
// the service address alone and logs no warning about it.
class TCoppLikeTask : public TDnevnik2018Task {
 public:
  using TDnevnik2018Task::TDnevnik2018Task;
  int PortalVariant() const override { return 1; }
};

// Wires one task to a temporary folder, a fake portal and a parameter list. The task holds plain
// pointers to the connection and the list, so tests change the list in place and the next call
// sees the change.
class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Journal() reads logs/0000.log below this same folder, so the log has to be pointed here
    // before anything is logged.
    TEST_ResetLog(dir_.Path() + "/");
    TEST_ResetTasks();
    {
      // The inner block releases the lock before the task is built.
      TLockGuard guard(TaskListLock());
      // TaskStatus() uses the found entry without a null check, so this entry must exist for the
      // whole test.
      TaskList().Add().ID = kTaskId;
    }
    task_ = std::make_unique<TDnevnik2018Task>(&connection_, false);
    task_->Context.TaskID = kTaskId;
    // A pointer, not a copy: a later SetParams() takes effect without assigning the list again.
    task_->Params = &params_;
    SetParams("");
  }
  void TearDown() override { TEST_ResetTasks(); }

  // The task's parameters: the fake portal's /eduws/ address and a login,
  // followed by more lines.
  void SetParams(const std::string& more) {
    // Replaces the whole list, so lines from an earlier call are gone. The address is written
    // without a final slash, yet requests arrive under /eduws/ with a single slash before the
    // suffix. Added lines go last and bring their own line ends.
    params_.SetText("uri=" + peer_.BaseUrl() + "/eduws\nlogin=school1\npassword=" + kPassword +
                    "\n" + more);
  }
  // A new journal: the first line written empties the file.
  void ResetJournal() {
    // Tests that loop over cases call this first, so that a line logged by an earlier case can't
    // satisfy the check of a later one.
    TEST_ResetLog(dir_.Path() + "/");
    LogMessage("--");
  }
  std::string Journal() const {
    // The file may not exist before the first log line. Reading that as empty text lets checks for
    // absent lines work without a special case.
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  bool Logged(const std::string& line) const {
    // Matches from the bracket that closes the line's prefix up to the line end, so the text has
    // to be the complete message. A message that merely begins with the given words doesn't count.
    return Journal().find("] " + line + "\r\n") != std::string::npos;
  }
  std::string TaskStatus() const {
    // The lock is held until the text has been copied into the return value.
    TLockGuard guard(TaskListLock());
    return TaskList().FindByID(kTaskId)->StatusText;
  }
  // Gives copies in the order of arrival, matched on the exact path. Several tests call back() on
  // the result, which is undefined for an empty vector, so use that only after a call that is sure
  // to have sent something.
  std::vector<testkit::HttpRequest> RequestsTo(const std::string& path) const {
    std::vector<testkit::HttpRequest> out;
    for (auto& r : peer_.Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // A package file in the task's outgoing folder.
  std::string PackageFile(const std::string& name) const {
    // The folder matters: a failed or broken-off queue wait empties it, and tests check that files
    // placed here are gone afterwards.
    std::string rel = "htdata-out/velistra.dnevnik2018/portal/" + name;
    dir_.Write(rel, "<package/>");
    return dir_.File(rel);
  }

  // Members are destroyed in reverse order, so the task goes first while the connection, the
  // parameters, the portal and the folder still exist. Keep the task last when adding members.
  testkit::TempDir dir_;
  HttpPeer peer_;
  TZConnection connection_;
  TStringList params_;
  std::unique_ptr<TDnevnik2018Task> task_;
};

// Covers one successful call from both ends: the headers and body the portal received, the reply
// handed back, and what the journal kept. PortalPost returns an empty string on success.
TEST_F(PortalTest, PostSendsTheEnvelopeAsThePortalExpects) {
  // Lines that start with "raw." become HTTP headers under the rest of their name. The second one
  // holds a single space, which must arrive as an empty value and not make the header vanish.
  SetParams("raw.X-Empty=\nraw.X-Blank= \nraw.X-Date-From=2024-01-02 03:04:05\n");
  peer_.On("POST", "/eduws/institution/get-by-organization-props",
           {200, {}, Envelope("soap:", "ResponseByPropsOutput", "<ok/>")});
  TXmlDocument doc;
  // The returned node is the envelope's Body. The Header with its login and password fields is
  // already in place, which is why the password can be overwritten below.
  TXmlNode* body = NewCommandEnvelope(doc);
  // Control nodes and login fields are found at any depth.
  body->AddChild("inner")
      ->AddChild("path_suffix")
      ->SetValue("institution/get-by-organization-props");
  body->AddChild("action")->SetValue("getByOrganizationPropsSend");
  // An old value left in the field must be replaced by the one from the parameters; the parsed
  // request is checked for that further down.
  doc.Root()->FindNode("Header")->FindNode("wsdl:password")->SetValue("старый");
  // Starting with old text shows that the call overwrites the variable and doesn't append to it or
  // leave it alone.
  std::string reply = "stale";
  EXPECT_EQ(task_->PortalPost(params_, doc, reply), "");
  EXPECT_EQ(reply, Envelope("soap:", "ResponseByPropsOutput", "<ok/>"));

  auto seen = peer_.Requests();
  // Stops the test here if nothing arrived, since the next line takes the first element.
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("SOAPAction"), "getByOrganizationPropsSend");
  EXPECT_EQ(r.Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.Header("Accept").find("application/xhtml"), std::string::npos) << r.Header("Accept");
  EXPECT_EQ(r.Header("Authorization"), "") << "the login travels in the envelope only";
  EXPECT_EQ(r.Header("X-Date-From"), "2024-01-02 03:04:05");
  EXPECT_TRUE(r.HasHeader("X-Empty")) << "an empty raw. header arrives";
  EXPECT_EQ(r.Header("X-Empty"), "");
  EXPECT_TRUE(r.HasHeader("X-Blank")) << "a blank raw. header arrives, empty";
  EXPECT_EQ(r.Header("X-Blank"), "");

  // The body is parsed again, so the checks concern its structure and not its spacing or attribute
  // order.
  TXmlDocument sent;
  sent.LoadFromString(r.body);
  EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << r.body;
  // Commands go out with an unprefixed Envelope in the default namespace. Packages and queue
  // checks use "soapenv:" instead, see EnvelopeHeaderOfAPackage and PollsUntilAFinalAnswer.
  EXPECT_EQ(sent.Root()->Name(), "Envelope");
  EXPECT_EQ(sent.Root()->GetAttribute("xmlns"), "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_FALSE(sent.Root()->GetAttribute("xmlns:wsdl").empty());
  // path_suffix and action steer the sender and are taken out before sending. Their parent element
  // stays, although nothing is left in it.
  EXPECT_EQ(sent.Root()->FindNodeRecursive("path_suffix"), nullptr);
  EXPECT_EQ(sent.Root()->FindNodeRecursive("action"), nullptr);
  EXPECT_NE(sent.Root()->FindNodeRecursive("inner"), nullptr);
  EXPECT_EQ(sent.Root()->FindNodeRecursive("wsdl:login")->Value(), "school1");
  EXPECT_EQ(sent.Root()->FindNodeRecursive("wsdl:password")->Value(), kPassword);

  std::string journal = Journal();
  // The excerpt skips the XML declaration and holds 40 characters: 10 for the element name with
  // its bracket and space, 7 for the attribute name up to the quote, 23 for the start of the
  // address. The last of them is a dot, so four dots appear in a row: one from the text and three
  // that mark the cut.
  EXPECT_NE(journal.find("] Предварительный запрос параметров: <Envelope "
                         "xmlns=\"http://schemas.xmlsoap.... с адреса " +
                         peer_.BaseUrl() +
                         "/eduws/institution/get-by-organization-props "
                         "[getByOrganizationPropsSend]\r\n"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("] Сервер ответил: <?xml"), std::string::npos);
  EXPECT_EQ(journal.find(kPassword), std::string::npos) << "no password in the journal";
}

// The journal excerpt is measured in characters, not bytes. A cut inside a two-byte letter would
// leave broken UTF-8 in the journal.
TEST_F(PortalTest, ExcerptIsCutAtFortyCharactersNeverInsideOne) {
  peer_.On("POST", "/eduws/x", {200, {}, "<?xml version=\"1.0\"?><a/>"});
  TXmlDocument doc;
  doc.Root()->SetName("r");
  doc.Root()->AddChild("t")->SetValue("Проверка обрезки на сороковом символе: ёжик");
  // These two fields and the two control nodes below are needed just to get past the sender's own
  // checks, which PostFailuresOfTheRequestItself covers. They come after the long text, so they
  // stay out of the excerpt.
  doc.Root()->AddChild("wsdl:login");
  doc.Root()->AddChild("wsdl:password");
  doc.Root()->AddChild("path_suffix")->SetValue("x");
  doc.Root()->AddChild("action")->SetValue("a");
  std::string reply;
  EXPECT_EQ(task_->PortalPost(params_, doc, reply), "");
  // "<r><t>" and 34 letters: the 40th character is a two-byte one.
  std::string expected = "<r><t>Проверка обрезки на сороковом симв";
  // Checks the expected text itself: 6 characters of markup and 34 of text. In bytes it is 70, as
  // 30 of the characters are two-byte letters.
  ASSERT_EQ(Utf8Length(expected), 40u);
  EXPECT_TRUE(Logged("Предварительный запрос параметров: " + expected + "... с адреса " +
                     peer_.BaseUrl() + "/eduws/x [a]"))
      << Journal();
}

// Each case leaves out a single thing the sender needs: the address, the path suffix, the action,
// the login field or the password field. As one thing is missing at a time, the order of the
// checks isn't pinned down here.
TEST_F(PortalTest, PostFailuresOfTheRequestItself) {
  struct Case {
    std::string lines;               // parameters
    std::vector<std::string> nodes;  // children of the root
    std::string error;
  };
  // The last four cases give no login or password parameter, yet the error names the missing
  // element. So it is the fields of the envelope that are required here, not the values.
  const std::vector<Case> cases = {
      {"login=a\n",
       {"path_suffix", "action", "wsdl:login", "wsdl:password"},
       "В параметрах интерфейса не указан параметр URI"},
      {"uri=" + peer_.BaseUrl(),
       {"action", "wsdl:login", "wsdl:password"},
       "В запросе отсутствует суффикс сетевого пути"},
      {"uri=" + peer_.BaseUrl(),
       {"path_suffix", "wsdl:login", "wsdl:password"},
       "В запросе отсутствует точка входа"},
      {"uri=" + peer_.BaseUrl(),
       {"path_suffix", "action", "wsdl:password"},
       "В запросе отсутствует поле для указания имени пользователя"},
      {"uri=" + peer_.BaseUrl(),
       {"path_suffix", "action", "wsdl:login"},
       "В запросе отсутствует поле для указания пароля пользователя"},
  };
  for (const Case& c : cases) {
    TStringList params;
    params.SetText(c.lines);
    TXmlDocument doc;
    doc.Root()->SetName("Envelope");
    for (auto& n : c.nodes) doc.Root()->AddChild(n);
    std::string reply;
    // These failures are thrown, while HTTP failures come back as the return value, as the next
    // test shows. ErrorOf turns a thrown error into its text and gives an empty string when
    // nothing is thrown.
    EXPECT_EQ(ErrorOf([&] { task_->PortalPost(params, doc, reply); }), c.error) << c.lines;
  }
  // The checks run before the connection is used, so a malformed request never reaches the portal.
  EXPECT_TRUE(peer_.Requests().empty());
}

// A bad HTTP status is returned as text instead of being thrown. For 412 and 503 the reply
// variable also receives the bare number; these are the two statuses that break off a queue wait.
// For the other statuses tested it is cleared.
TEST_F(PortalTest, HttpStatusesGiveTheirTexts) {
  struct Case {
    int status;
    std::string error;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {400,
       "Сервер вернул код ошибки 400. Проверьте указанный URI выгрузки. Возможно, в процессе "
       "выгрузки на портале изменились реквизиты организации - в этом случае необходимо очистить "
       "выгрузку и запустить ее заново",
       ""},
      {403,
       "Сервер вернул код ошибки 403. Проверьте указанный URI выгрузки, логин и пароль (возможно "
       "были внесены паразитные пробелы)",
       ""},
      {412,
       "Сервер вернул код ошибки 412. Такая ошибка может возникать при нарушении процесса полной "
       "выгрузки, попробуйте очистить выгрузку и запустить ее заново",
       "412"},
      {503,
       "Сервер вернул код ошибки 503. Такая ошибка может возникать при проведении технических "
       "работ на портале",
       "503"},
      {500, "Сервер вернул код ошибки 500", ""},
      {302, "Сервер вернул код ошибки 302", ""},
  };
  for (const Case& c : cases) {
    peer_.On("POST", "/eduws/p", {c.status, {}, "<html>страница " + std::to_string(c.status)});
    // The same outcome is expected with and without a reply stream. An error page must not end up
    // in the stream, where it could be taken for the portal's answer.
    for (bool stream : {false, true}) {
      TXmlDocument doc;
      NewCommandEnvelope(doc);
      doc.Root()->AddChild("path_suffix")->SetValue("p");
      doc.Root()->AddChild("action")->SetValue("a");
      std::string reply = "stale";
      TMemoryStream replyStream;
      EXPECT_EQ(task_->PortalPost(params_, doc, reply, stream ? &replyStream : nullptr), c.error)
          << c.status;
      EXPECT_EQ(reply, c.reply) << c.status;
      EXPECT_EQ(replyStream.Size(), 0) << c.status;
    }
    EXPECT_TRUE(Logged(c.error)) << c.status;
    // The page text is looked for in the journal from 400 upwards. For the 302 case nothing is
    // asserted about it.
    if (c.status >= 400) {
      EXPECT_TRUE(Logged("Ответ сервера: <html>страница " + std::to_string(c.status))) << c.status;
    }
  }
  // A command wraps the sender's text; complete-reload words it its own way.
  peer_.On("POST", "/ws/integration-status/get-reload-status", {403, {}, ""});
  peer_.On("POST", "/ws/integration-status/complete-reload", {500, {}, ""});
  // The sender's text sits between the command's own opening and the common tail. The check two
  // lines down shows that complete-reload leaves that text out of its error.
  EXPECT_EQ(ErrorOf([&] { task_->GetReloadStatus(); }),
            "Ошибка запроса статуса (get-reload-status): " + cases[1].error + kCheckAssignment);
  EXPECT_EQ(ErrorOf([&] { task_->CompleteReload(); }),
            std::string("Ошибка запроса статуса (complete-reload)") + kCheckAssignment);

  // With a reply stream a 200 body lands in it, rewound.
  peer_.On("POST", "/eduws/p", {200, {}, "<?xml version=\"1.0\"?><ok/>"});
  TXmlDocument doc;
  NewCommandEnvelope(doc);
  doc.Root()->AddChild("path_suffix")->SetValue("p");
  doc.Root()->AddChild("action")->SetValue("a");
  TMemoryStream replyStream;
  std::string reply;
  EXPECT_EQ(task_->PortalPost(params_, doc, reply, &replyStream), "");
  // The position must be back at the start, so that a caller can read the answer without seeking
  // first.
  EXPECT_EQ(replyStream.Position(), 0);
  EXPECT_EQ(replyStream.View(), "<?xml version=\"1.0\"?><ok/>");
  // With a reply stream the journal gets a size instead of the text: 21 bytes of declaration and 5
  // for the element make 26.
  EXPECT_TRUE(Logged("Сервер ответил: 26 байт"));
}

// A transfer that fails without any HTTP status is reported the same way: returned by the sender,
// thrown by a command with its own words around it.
TEST_F(PortalTest, PeerThatHangsUpOrIsNotThere) {
  peer_.On("POST", "/ws/integration-status/get-reload-status",
           {200, {}, "", 0, false, /*closeWithoutReply=*/true});
  std::string error = ErrorOf([&] { task_->GetReloadStatus(); });
  // Just the beginning and the end are compared, because the middle comes from the transfer itself
  // and may differ between systems.
  EXPECT_TRUE(error.starts_with("Ошибка запроса статуса (get-reload-status): Произошла ошибка: "))
      << error;
  EXPECT_TRUE(error.ends_with(kCheckAssignment)) << error;

  // Nothing listens behind the proxy's port: the transfer's own text.
  SetParams("proxy_server=127.0.0.1\nproxy_port=1\n");
  TXmlDocument doc;
  NewCommandEnvelope(doc);
  doc.Root()->AddChild("path_suffix")->SetValue("p");
  doc.Root()->AddChild("action")->SetValue("a");
  std::string reply = "stale";
  error = task_->PortalPost(params_, doc, reply);
  EXPECT_TRUE(error.starts_with("Произошла ошибка: ")) << error;
  // A failed transfer clears the old reply, so a caller can't mistake it for an answer.
  EXPECT_EQ(reply, "");
}

// The scheme is recognised whatever its letter case, and the certificate is still checked. The
// same call is made twice, first without and then with the test authority among the trusted ones.
TEST_F(PortalTest, HttpsInAnyCaseIsVerifiedTls) {
  testkit::TestCA ca;
  HttpPeer tls({&ca});
  tls.On("POST", "/eduws/p", {200, {}, "<?xml version=\"1.0\"?><ok/>"});
  // Cuts the five letters of "https" off the address and puts them back in capitals; what remains
  // starts at the colon.
  std::string uri = "HTTPS" + tls.BaseUrl().substr(5) + "/eduws";
  // Builds everything anew for each call, because the sender removes the control nodes from the
  // document it is given. It goes through the class and not through task_, as PortalPost needs no
  // instance.
  auto post = [&] {
    TStringList params;
    params.SetText("uri=" + uri + "\n");
    TXmlDocument doc;
    NewCommandEnvelope(doc);
    doc.Root()->AddChild("path_suffix")->SetValue("p");
    doc.Root()->AddChild("action")->SetValue("a");
    std::string reply;
    return TDnevnik2018Task::PortalPost(params, doc, reply);
  };
  EXPECT_TRUE(post().starts_with("Произошла ошибка: ")) << "an unknown CA is not trusted";
  // This setting isn't tied to the task or the fixture, so it is cleared again below; otherwise
  // later tests would trust this authority too. The check in between doesn't abort on failure, so
  // the clearing is still reached.
  SetExtraTrustedCAFile(ca.CAFile());
  EXPECT_EQ(post(), "");
  SetExtraTrustedCAFile("");
  // Two calls but one request: the first ended at the certificate, before any HTTP was sent.
  EXPECT_EQ(tls.Requests().size(), 1u);
}

// With no port given the proxy port is 3128, while a value that isn't a usable number gives 8080.
// The two defaults differ on purpose in this table, so don't merge the cases.
TEST_F(PortalTest, ProxyPortRule) {
  struct Case {
    std::string lines;
    int port;
  };
  // 4294967377 is 2 to the power of 32 plus 81. A parser that wrapped at 32 bits would return 81,
  // so this row checks that overflow counts as a bad number. "80x" checks that a leading number
  // isn't enough, and the last row that the parameter's name may be in capitals.
  for (const Case& c : std::vector<Case>{{"", 3128},
                                         {"proxy_port=3129", 3129},
                                         {"proxy_port=abc", 8080},
                                         {"proxy_port=80x", 8080},
                                         {"proxy_port=4294967377", 8080},
                                         {"PROXY_PORT=81", 81}}) {
    TStringList params;
    params.SetText(c.lines);
    EXPECT_EQ(PortalProxyPort(params), c.port) << c.lines;
  }
  // A numeric port reaches the proxy, which passes the call on.
  HttpPeer proxy({nullptr, true});
  peer_.On("POST", "/ws/integration-status/get-reload-status",
           {200,
            {},
            Envelope("soap:", "ReloadStatusResponseOutput",
                     Queued("success") + "<result>not_ready</result>")});
  SetParams("proxy_server=127.0.0.1\nproxy_port=" + std::to_string(proxy.Port()) + "\n");
  EXPECT_EQ(task_->GetReloadStatus(), "not_ready");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A client that talks to a proxy puts the full address in the request line, not just the path.
  // Finding it there shows that the call didn't go straight to the portal.
  EXPECT_EQ(proxy.Requests()[0].target,
            peer_.BaseUrl() + "/ws/integration-status/get-reload-status");
}

// Runs the three commands against well-formed and broken replies. The checks go from the outside
// in: XML at all, root element, Envelope, Body, the command's own output element, then queued,
// status and result. The first thing missing names the error.
TEST_F(PortalTest, CommandRepliesAreCheckedStepByStep) {
  using Call = std::function<std::string(TDnevnik2018Task&)>;
  const Call status = [](TDnevnik2018Task& t) { return t.GetReloadStatus(); };
  // The three arguments are the last part of the path, the SOAPAction and the name of the output
  // element expected in the reply.
  const Call reload = [](TDnevnik2018Task& t) {
    return t.SendReloadCommand("request-reload", "RequestReloadSend",
                               "RequestReloadResponseOutput");
  };
  // CompleteReload returns an empty string when it succeeds. The added word makes that visible in
  // the table and keeps it apart from a failure text.
  const Call complete = [](TDnevnik2018Task& t) { return "done:" + t.CompleteReload(); };
  const std::string st = "ReloadStatusResponseOutput";
  const std::string rr = "RequestReloadResponseOutput";
  const std::string cr = "CompleteReloadResponseOutput";
  const std::string noSection = "Ответ Портала не содержит секции ";
  struct Case {
    std::string name;
    // Points at one of the callables above, which outlive the table. A pointer to a temporary
    // would dangle by the time the loop runs.
    const Call* call;
    std::string path;
    std::string reply;
    std::string answer;  // the result, or the failure text
  };
  // Element names match without regard to prefix or letter case, and so does the status value.
  // Status has to be a direct child of queued: one level deeper counts as missing. An error status
  // wins over a result that is present. For complete-reload a queued element without children
  // leads on to the result, where "not_ready" is success and "ready" is an error; if queued has
  // children, its status decides instead.
  const std::vector<Case> cases = {
      {"soap prefix", &status, "get-reload-status",
       Envelope("soap:", st, Queued("success") + "<result>in_progress</result>"), "in_progress"},
      {"S prefix, upper-case status", &status, "get-reload-status",
       Envelope("S:", "ns2:" + st, Queued("SUCCESS") + "<result>prepare</result>"), "prepare"},
      {"soapenv, any case", &status, "get-reload-status",
       Envelope("soapenv:", "reloadstatusresponseoutput",
                "<QUEUED><Status>Success</Status></QUEUED><RESULT>requested</RESULT>"),
       "requested"},
      {"no prefix at all", &status, "get-reload-status",
       "<?xml version=\"1.0\"?><envelope><body><" + st + ">" + Queued("success") +
           "<result>not_ready</result></" + st + "></body></envelope>",
       "not_ready"},
      {"html page", &status, "get-reload-status", kHtmlPage, kNotXml},
      {"empty reply", &status, "get-reload-status", "", kNotXml},
      {"declaration only", &status, "get-reload-status", "<?xml version=\"1.0\"?>",
       "Ответ Портала не содержит корневого XML элемента"},
      {"no envelope", &status, "get-reload-status",
       "<?xml version=\"1.0\"?><soap:Envelopes><soap:Body/></soap:Envelopes>",
       noSection + "Envelope"},
      {"no body", &status, "get-reload-status",
       "<?xml version=\"1.0\"?><soap:Envelope><soap:Header/></soap:Envelope>", noSection + "Body"},
      {"other output", &status, "get-reload-status",
       Envelope("soap:", rr, Queued("success") + "<result>x</result>"), noSection + st},
      {"no queued", &status, "get-reload-status", Envelope("soap:", st, "<result>x</result>"),
       noSection + st + " > queued > status"},
      {"no status", &status, "get-reload-status",
       Envelope("soap:", st, "<queued/><result>x</result>"), noSection + st + " > queued > status"},
      {"status deeper than queued", &status, "get-reload-status",
       Envelope("soap:", st, "<queued><x><status>success</status></x></queued>"),
       noSection + st + " > queued > status"},
      {"error status", &status, "get-reload-status",
       Envelope("soap:", st, Queued("error") + "<result>x</result>"),
       "Портал ответил ошибкой в ответ на запрос статуса очереди: error"},
      {"no result", &status, "get-reload-status", Envelope("soap:", st, Queued("success")),
       noSection + st + " > result"},
      {"reload command", &reload, "request-reload",
       Envelope("soap:", rr, Queued("success") + "<result>requested</result>"), "requested"},
      {"reload command refused", &reload, "request-reload",
       Envelope("soap:", rr, Queued("fail") + "<result>requested</result>"),
       "Портал ответил ошибкой в ответ на запрос команды управления полной выгрузкой: fail"},
      {"complete, nothing queued", &complete, "complete-reload",
       Envelope("soap:", cr, "<queued>ok</queued><result>not_ready</result>"), "done:"},
      {"complete, other result", &complete, "complete-reload",
       Envelope("soap:", cr, "<queued/><result>ready</result>"),
       "Ответ Портала для " + cr + " > result недопустим: ready"},
      {"complete, no result", &complete, "complete-reload", Envelope("soap:", cr, "<queued/>"),
       noSection + cr + " > result"},
      {"complete, no queued", &complete, "complete-reload",
       Envelope("soap:", cr, "<result>not_ready</result>"), noSection + cr + " > queued"},
      {"complete, queued success", &complete, "complete-reload",
       Envelope("soap:", cr, "<queued><queueId>q1</queueId><status>SUCCESS</status></queued>"),
       "done:"},
      {"complete, queued warning", &complete, "complete-reload",
       Envelope("soap:", cr, "<queued><queueId>q1</queueId><status>warning</status></queued>"),
       "done:"},
      {"complete, queued error", &complete, "complete-reload",
       Envelope("soap:", cr, "<queued><queueId>q1</queueId><status>error</status></queued>"),
       "Портал ответил ошибкой в ответ на запрос команды управления полной выгрузкой: error"},
      {"complete, queued without status", &complete, "complete-reload",
       Envelope("soap:", cr, "<queued><queueId>q1</queueId></queued>"),
       noSection + cr + " > queued > status"},
      {"complete, html", &complete, "complete-reload", kHtmlPage,
       std::string(kNotXml) + " (" + kHtmlPage + "...)"},
  };
  for (const Case& c : cases) {
    peer_.On("POST", "/ws/integration-status/" + c.path, {200, {}, c.reply});
    std::string answer;
    // A returned value and a thrown text go into the same variable, so one table column can hold
    // either.
    try {
      answer = (*c.call)(*task_);
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, c.answer) << c.name;
  }
  // The journal isn't reset inside the loop, so these lines may come from different rows. The
  // quoted code in this one is the plain text of the queued element in the row "complete, nothing
  // queued".
  EXPECT_TRUE(Logged("Портал > Велистра: полная выгрузка принята, код ответа \"ok\", готово"));
  EXPECT_TRUE(Logged("Портал -> Велистра: пакет поставлен в очередь с идентификатором q1"));
  EXPECT_TRUE(Logged("Портал > Велистра: полная выгрузка успешно завершена"));
  EXPECT_TRUE(Logged(
      "Портал > Велистра: полная выгрузка завершена с замечаниями, смотрите протокол выгрузки на "
      "портале"));

  // What the commands sent: their actions, the dummy input, the header of
  // a full reload on complete-reload only.
  auto statusCall = RequestsTo("/ws/integration-status/get-reload-status").back();
  EXPECT_EQ(statusCall.Header("SOAPAction"), "getReloadStatusSend");
  EXPECT_NE(statusCall.body.find("<wsdl:DummyInput><dummy>*</dummy></wsdl:DummyInput>"),
            std::string::npos)
      << statusCall.body;
  // Header() gives an empty string for a header that wasn't sent, so this checks that a status
  // query isn't marked as part of a full reload.
  EXPECT_EQ(statusCall.Header("X-Integration-Full-Reload"), "");
  EXPECT_EQ(RequestsTo("/ws/integration-status/request-reload").back().Header("SOAPAction"),
            "RequestReloadSend");
  auto completeCall = RequestsTo("/ws/integration-status/complete-reload").back();
  EXPECT_EQ(completeCall.Header("SOAPAction"), "completeReloadSend");
  EXPECT_EQ(completeCall.Header("X-Integration-Full-Reload"), "yes");
  EXPECT_EQ(params_.Values("raw.X-Integration-Full-Reload"), "") << "the task's own list stays";
  EXPECT_EQ(Journal().find(kPassword), std::string::npos);
}

// Walks through the result element in the order the code needs it: name, identity with its id,
// organization id, kind of institution. The three codes are returned, and the name goes to the
// journal for the user to compare.
TEST_F(PortalTest, IdentificationReadsTheInstitutionsCodes) {
  const std::string out = "ResponseByPropsOutput";
  const std::string prefix = "Ответ Портала не содержит секции ResponseByPropsOutput > result > ";
  // Follows the error when a value is absent or empty. If the whole identity or organization_id
  // element is missing, the error stops at the element's name without this advice.
  const std::string notIdentified =
      ", или организация не идентифицирована. Необходимо связаться с техподдержкой Портала";
  const std::string full =
      "<full_name>Школа № 5</full_name><identity><id>11</id></identity>"
      "<organization_id><id>22</id></organization_id><institution_kind><code>S</code>"
      "</institution_kind>";
  struct Case {
    std::string result;
    std::string error;
  };
  // From the third row on, each row gets one step further than the one before. An empty full_name
  // is treated like an absent one.
  const std::vector<Case> cases = {
      {full, ""},
      {"<identity><id>11</id></identity>", prefix + "full_name" + notIdentified},
      {"<full_name/>", prefix + "full_name" + notIdentified},
      {"<full_name>Школа</full_name><organization_id><id>2</id></organization_id>",
       prefix + "identity"},
      {"<full_name>Школа</full_name><identity><id/></identity>",
       prefix + "identity > id" + notIdentified},
      {"<full_name>Школа</full_name><identity><id>1</id></identity>", prefix + "organization_id"},
      {"<full_name>Школа</full_name><identity><id>1</id></identity><organization_id><id>2</id>"
       "</organization_id><institution_kind/>",
       prefix + "institution_kind > code" + notIdentified},
  };
  for (const Case& c : cases) {
    peer_.On(
        "POST", "/eduws/institution/get-by-organization-props",
        {200, {}, Envelope("soap:", out, Queued("success") + "<result>" + c.result + "</result>")});
    TXmlDocument request;
    // The caller supplies just the search fields in the body. The path suffix and the action are
    // added by IdentifyOrganization, as the received requests show.
    NewCommandEnvelope(request)->AddChild("organization")->SetValue("123");
    TPortalIdentity identity;
    // The assignment happens inside the lambda, so after a failure the structure keeps its initial
    // state; it is examined for the successful row alone.
    EXPECT_EQ(ErrorOf([&] { identity = task_->IdentifyOrganization(request); }), c.error)
        << c.result;
    if (c.error.empty()) {
      EXPECT_EQ(identity.identityId, "11");
      EXPECT_EQ(identity.organizationId, "22");
      EXPECT_EQ(identity.institutionKind, "S");
    }
  }
  EXPECT_TRUE(Logged(
      "Организация идентифицирована как \"Школа № 5\". Если это ошибочные данные, необходимо "
      "проверить учетные данные организации в приложении Велистра, и связаться с техподдержкой "
      "Портала"));
  auto sent = RequestsTo("/eduws/institution/get-by-organization-props");
  ASSERT_EQ(sent.size(), cases.size()) << "identification keeps the uri as it is";
  EXPECT_EQ(sent[0].Header("SOAPAction"), "getByOrganizationPropsSend");
  EXPECT_NE(sent[0].body.find("<organization>123</organization>"), std::string::npos);

  // A page that is not XML is quoted, cut at 200 characters.
  std::string page = "<html>" + std::string(300, 'x');
  peer_.On("POST", "/eduws/institution/get-by-organization-props", {200, {}, page});
  TXmlDocument request;
  NewCommandEnvelope(request);
  EXPECT_EQ(ErrorOf([&] { task_->IdentifyOrganization(request); }),
            std::string(kNotXml) + " (" + page.substr(0, 200) + "...)");
}

// Here the command's name is followed by a full stop, not by the colon used for a failed exchange,
// and the hint about the interface assignment is absent. The missing address is found before any
// exchange starts.
TEST_F(PortalTest, MissingUriFailsEveryCallBeforeSending) {
  params_.SetText("login=a\npassword=b\n");
  const std::string noUri = "В параметрах интерфейса не указан параметр URI";
  TXmlDocument request;
  NewCommandEnvelope(request);
  EXPECT_EQ(ErrorOf([&] { task_->IdentifyOrganization(request); }),
            "Ошибка запроса статуса (get-by-organization-props). " + noUri);
  EXPECT_EQ(ErrorOf([&] { task_->GetReloadStatus(); }),
            "Ошибка запроса статуса (get-reload-status). " + noUri);
  EXPECT_EQ(ErrorOf([&] { task_->CompleteReload(); }),
            "Ошибка запроса статуса (complete-reload). " + noUri);
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(Journal().find("/eduws/"), std::string::npos) << "no warning about an absent uri";
}

// The reload and queue services live beside the eduws one, so that segment is replaced by ws. An
// address without it is used as it stands, with a warning in the journal and no failure.
TEST_F(PortalTest, EduwsRule) {
  const std::string warning = "Внимание: путь к сервису не содержит /eduws/, возможно ошибка в URI";
  struct Case {
    std::string uri;
    std::string changed;
    bool warns;
  };
  // The search is for a whole path segment, so "myeduws" isn't a match. An address that ends in
  // "/eduws" still matches, and a changed address always ends in a slash here: "/a/eduws/b"
  // becomes "/a/ws/b/". Just the first match is replaced. An address that doesn't match comes back
  // exactly as given, without an added slash.
  const std::vector<Case> cases = {
      {"https://portal/eduws/", "https://portal/ws/", false},
      {"https://portal/eduws", "https://portal/ws/", false},
      {"https://portal/a/eduws/b", "https://portal/a/ws/b/", false},
      {"https://portal/eduws/x/eduws/", "https://portal/ws/x/eduws/", false},
      {"https://portal/api/", "https://portal/api/", true},
      {"https://portal/api", "https://portal/api", true},
      {"https://portal/myeduws/", "https://portal/myeduws/", true},
  };
  for (const Case& c : cases) {
    ResetJournal();
    EXPECT_EQ(task_->PortalServiceUri(c.uri), c.changed) << c.uri;
    EXPECT_EQ(Logged(warning), c.warns) << c.uri;
  }
  // The other variant keeps the uri and has nothing to warn about.
  TCoppLikeTask copp(&connection_, false);
  ResetJournal();
  EXPECT_EQ(copp.PortalServiceUri("https://portal/eduws/"), "https://portal/eduws/");
  EXPECT_EQ(copp.PortalServiceUri("https://portal/api"), "https://portal/api");
  EXPECT_FALSE(Logged(warning));

  // Through the portal: the reload status goes to /ws/.
  peer_.On("POST", "/api/integration-status/get-reload-status",
           {200,
            {},
            Envelope("soap:", "ReloadStatusResponseOutput",
                     Queued("success") + "<result>not_ready</result>")});
  // With no eduws segment in the address, the call lands under /api unchanged, which is the path
  // registered just above. The warning doesn't stop it.
  params_.SetValues("uri", peer_.BaseUrl() + "/api");
  EXPECT_EQ(task_->GetReloadStatus(), "not_ready");
  EXPECT_TRUE(Logged(warning));
  // The adjusted address is used for the call and not written back, so calls that need the
  // configured one, such as identification, still find it.
  EXPECT_EQ(params_.Values("uri"), peer_.BaseUrl() + "/api");
}

// Package files are written piece by piece: the header method opens the document, and the caller
// adds its items and ends it. The test plays that caller with a single item.
TEST_F(PortalTest, EnvelopeHeaderOfAPackage) {
  task_->Login = "school1";
  // Holds the characters that have meaning in XML. Parsing the output again must give the same
  // text back, which fails if the writer doesn't escape them.
  task_->Password = "p<&>\"";
  TStringStream out;
  {
    TXmlWriter writer(&out);
    writer.SetFormatted(false);
    // Leaves the Body element open, which is why the item written next ends up inside it. The
    // login and password come from the task's fields here, not from the parameter list.
    task_->WritePortalEnvelopeHeader(writer);
    writer.OpenTag("wsdl:Item");
    writer.WriteValue("1");
    writer.CloseTag("wsdl:Item");
    // Has to come before the output is read, since the elements the header method opened are still
    // open until then.
    writer.Finish();
  }
  const std::string& text = out.DataString();
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << text;
  EXPECT_EQ(text.find("<?xml", 1), std::string::npos) << "one declaration";
  TXmlDocument doc;
  doc.LoadFromString(text);
  TXmlNode* root = doc.Root();
  EXPECT_EQ(root->Name(), "soapenv:Envelope");
  EXPECT_EQ(root->GetAttribute("xmlns:soapenv"), "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_FALSE(root->GetAttribute("xmlns:wsdl").empty());
  ASSERT_EQ(root->ChildCount(), 2);
  EXPECT_EQ(root->GetChild(0)->Name(), "soapenv:Header");
  EXPECT_EQ(root->GetChild(0)->FindNode("wsdl:login")->Value(), "school1");
  EXPECT_EQ(root->GetChild(0)->FindNode("wsdl:password")->Value(), "p<&>\"");
  EXPECT_EQ(root->GetChild(1)->Name(), "soapenv:Body");
  EXPECT_EQ(root->GetChild(1)->FindNode("wsdl:Item")->Value(), "1");
}

// The portal's remarks come in two kinds, validation and message, and each becomes one journal
// line. Fields that are absent are left out of the line instead of being shown empty.
TEST_F(PortalTest, ValidationMessagesAreJournalled) {
  TXmlDocument doc;
  doc.LoadFromString(
      "<out><queued/><validation><field>birth_date</field><code>12</code><identity>77</identity>"
      "<message>Неверная дата</message></validation><validation><message>Только текст</message>"
      "</validation><message><type>warn</type><code>3</code><message>Замечание</message></message>"
      "<other><message>не это</message></other></out>");
  // Just the direct children of the given node are read. The message inside the "other" element is
  // therefore skipped, which the last check confirms.
  TDnevnik2018Task::LogPortalValidation(doc.Root());
  // A null node is accepted and logs nothing, so callers can pass on the result of a search
  // unchecked.
  TDnevnik2018Task::LogPortalValidation(nullptr);
  EXPECT_TRUE(
      Logged("Ошибка валидации, поле: birth_date, код: 12, объект: 77, текст: Неверная дата"));
  EXPECT_TRUE(Logged("Ошибка валидации, текст: Только текст"));
  EXPECT_TRUE(Logged("Сообщение тип: warn, код: 3, текст: Замечание"));
  EXPECT_EQ(Journal().find("не это"), std::string::npos);
}

// Adds the fake clock to the fixture, so waits of hours finish at once and the seconds waited can
// be counted.
class QueueWaitTest : public PortalTest {
 protected:
  void SetUp() override {
    PortalTest::SetUp();
    clock_ = std::make_unique<StepClock>();
    scoped_ = std::make_unique<testkit::ScopedClock>(*clock_);
  }
  void TearDown() override {
    // Takes the fake clock out of use before the base class cleans up and before the clock itself
    // is destroyed. The scope refers to the clock, so it must end first.
    scoped_.reset();
    PortalTest::TearDown();
  }
  // An empty file name means there is no package file to watch. A zero date stands for a full
  // export, which puts the full-reload header on the check; a later date leaves it out. The final
  // 60 is the number of seconds between two checks.
  std::string Wait(const std::string& file, const std::string& checkPath = "lesson/save-check",
                   TDateTime dateFrom = 0) {
    return task_->WaitPortalQueue("q-7", peer_.BaseUrl() + "/ws/", "LESSON+1", file, "NEW",
                                  dateFrom, checkPath, 60);
  }
  std::unique_ptr<StepClock> clock_;
  std::unique_ptr<testkit::ScopedClock> scoped_;
};

// Anything that isn't a readable final status keeps the wait going: a package still queued, a
// server error, a dropped connection, a page that isn't XML, an empty document. Unlike in the
// commands, the status is compared with its letter case, so "success" isn't an end.
TEST_F(QueueWaitTest, PollsUntilAFinalAnswer) {
  // The date limits belong to the export itself. They must be missing from the checks and still be
  // in the task's list afterwards.
  SetParams("raw.X-Date-From=2024-01-01 00:00:00\nraw.X-Date-To=2024-02-01 00:00:00\n");
  std::string file = PackageFile("LESSON+1.zip");
  peer_.OnSequence(
      "POST", "/ws/lesson/save-check",
      {{200, {}, QueueAnswer("NEW")},
       {200, {}, QueueAnswer("success")},  // lower case is not final
       {500, {}, "сбой"},
       {200, {}, "", 0, false, /*closeWithoutReply=*/true},
       {200, {}, kHtmlPage},
       {200, {}, "<?xml version=\"1.0\"?>"},
       {200,
        {},
        QueueAnswer("SUCCESS", "<validation><message>Поле пусто</message></validation>")}});
  EXPECT_EQ(Wait(file), "");
  auto sent = peer_.Requests();
  ASSERT_EQ(sent.size(), 7u);
  // The pause comes before each check, the first included: seven checks make 420 one-second steps.
  EXPECT_EQ(clock_->sleeps, 7 * 60);
  for (auto& r : sent) {
    EXPECT_EQ(r.Header("SOAPAction"), "saveCheckSend");
    // Sent although the parameters don't mention it, because Wait() passes a zero date.
    EXPECT_EQ(r.Header("X-Integration-Full-Reload"), "yes");
    EXPECT_FALSE(r.HasHeader("X-Date-From"));
    EXPECT_FALSE(r.HasHeader("X-Date-To"));
  }
  TXmlDocument check;
  check.LoadFromString(sent[0].body);
  EXPECT_EQ(check.Root()->Name(), "soapenv:Envelope");
  ASSERT_EQ(check.Root()->ChildCount(), 2);
  EXPECT_EQ(check.Root()->GetChild(0)->Name(), "soapenv:Header");
  EXPECT_EQ(check.Root()->FindNodeRecursive("wsdl:login")->Value(), "school1");
  EXPECT_EQ(check.Root()->FindNodeRecursive("wsdl:QueueIdInput")->FindNode("queueId")->Value(),
            "q-7");
  // The text is set before a check is sent, so it shows the number of the seventh and the outcome
  // of the sixth. That one was an empty document, hence the unknown status.
  EXPECT_EQ(TaskStatus(),
            "Файл LESSON+1, проверяем статус обработки #7, последний статус Неизвестно");
  EXPECT_TRUE(Logged("Велистра -> Портал: запрос статуса очереди LESSON+1 (q-7)"));
  EXPECT_TRUE(Logged("Портал -> Велистра: пакет все еще находится в очереди, продолжаем"));
  EXPECT_TRUE(Logged("Ошибка валидации, текст: Поле пусто"));
  // The ending of this line depends on the file: with a package file the sending goes on, without
  // one the loop is said to end.
  EXPECT_TRUE(Logged("Портал -> Велистра: пакет успешно обработан, продолжаем отправку"));
  EXPECT_EQ(params_.Values("raw.X-Date-From"), "2024-01-01 00:00:00") << "the task's list stays";
  EXPECT_EQ(Journal().find(kPassword), std::string::npos);
}

// Runs through the statuses that end a wait. An ERROR is forgiven for a deletion, CANCELED isn't,
// and DUPLICATE goes on with a warning.
TEST_F(QueueWaitTest, FinalAnswersAndTheirEnds) {
  struct Case {
    std::string status;
    std::string checkPath;
    std::string file;  // "" for none
    std::string line;  // journalled
    bool fails;
  };
  const std::vector<Case> cases = {
      {"SUCCESS", "lesson/save-check", "",
       "Портал -> Велистра: пакет успешно обработан, завершаем цикл", false},
      {"WARNING", "lesson/save-check", "p.zip",
       "Портал -> Велистра: пакет частично обработан, продолжаем отправку", false},
      {"WARNING", "lesson/save-check", "",
       "Портал -> Велистра: пакет частично обработан, завершаем цикл", false},
      {"ERROR", "lesson/delete-check", "p.zip",
       "Портал -> Велистра: пакет обработан с ошибками, но они будут игнорированы для пакета "
       "DELETE. продолжаем отправку",
       false},
      {"DUPLICATE", "lesson/save-check", "p.zip",
       "Портал -> Велистра: статус DUPLICATE. Выгрузка будет продолжена, но необходимо проверить, "
       "что у вас не запущен второй экземпляр Morvanta",
       false},
      {"ERROR", "lesson/save-check", "p.zip", kQueueFailed, true},
      {"CANCELED", "lesson/delete-check", "", kQueueFailed, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.checkPath);
    ResetJournal();
    // Filled anew for each case, because a failure empties the list.
    task_->Packages.SetText("a.zip\nb.zip\n");
    // A second file in the folder, which the wait knows nothing about. It shows that a failure
    // clears the folder as a whole, not just the package being waited for.
    std::string other = PackageFile("other.zip");
    std::string file = c.file.empty() ? "" : PackageFile(c.file);
    peer_.On("POST", "/ws/" + c.checkPath,
             {200, {}, QueueAnswer(c.status, "<validation><code>E1</code></validation>")});
    EXPECT_EQ(ErrorOf([&] { Wait(file, c.checkPath); }), c.fails ? kQueueFailed : "");
    EXPECT_TRUE(Logged(c.line)) << Journal();
    // The line ends in a comma and a space, as there is no message text to follow the code.
    // Remarks are journalled for success, for a partial success and for a failure, but not for a
    // forgiven deletion error or a duplicate.
    EXPECT_EQ(Logged("Ошибка валидации, код: E1, "),
              c.status == "SUCCESS" || c.status == "WARNING" || c.fails);
    EXPECT_EQ(task_->Packages.Count(), c.fails ? 0 : 2);
    EXPECT_EQ(std::filesystem::exists(other), !c.fails) << "the queue folders are emptied";
    if (c.fails) {
      EXPECT_EQ(TaskStatus(), "Статус " + c.status + " при отправке LESSON+1, смотри лог");
      // On a failure the raw reply goes to the journal as well, so the cause can be looked up
      // later.
      EXPECT_NE(Journal().find("] Портал -> Велистра: <?xml"), std::string::npos);
    }
    EXPECT_EQ(
        RequestsTo("/ws/" + c.checkPath).back().Header("SOAPAction"),
        c.checkPath.find("delete") != std::string::npos ? "deleteCheckSend" : "saveCheckSend");
  }
}

// These two statuses end the wait at once, unlike the 500 in PollsUntilAFinalAnswer. The reason is
// returned, not thrown, so a caller has to look at the result: empty means go on.
TEST_F(QueueWaitTest, PortalBreaksTheSendingOff) {
  for (int status : {412, 503}) {
    SCOPED_TRACE(status);
    task_->Packages.SetText("a.zip\n");
    // Created again in each round, because the round before has emptied the folder.
    std::string file = PackageFile("LESSON+1.zip");
    peer_.On("POST", "/ws/lesson/save-check", {status, {}, ""});
    std::string expected = status == 412 ? "Отправка прервана со стороны Портала"
                                         : "Отправка прервана, идут технические работы на Портале";
    EXPECT_EQ(Wait(file), expected);
    EXPECT_EQ(TaskStatus(), expected);
    EXPECT_EQ(task_->Packages.Count(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The incoming folder has to be there afterwards, although this test writes to the outgoing
    // one alone.
    EXPECT_TRUE(std::filesystem::is_directory(dir_.File("htdata-in/velistra.dnevnik2018/portal")));
  }
}

// A reply that parses but has the wrong structure is thrown at once and not retried. The rules are
// stricter than for commands: Envelope needs exactly the "soap:" prefix and the output element
// exactly "wsdl:", and a missing status isn't tolerated.
TEST_F(QueueWaitTest, RepliesOfTheWrongShapeFail) {
  const std::string missing =
      "Портал -> Велистра: несоответствующий формат ответа сервера на запрос статуса очереди, "
      "отсутствует ";
  struct Case {
    std::string reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Envelope("S:", "wsdl:SaveResponseOutput", Queued("SUCCESS")),
       "Портал -> Велистра: несоответствующий формат ответа на запрос статуса очереди"},
      {Envelope("soapenv:", "wsdl:SaveResponseOutput", Queued("SUCCESS")),
       "Портал -> Велистра: несоответствующий формат ответа на запрос статуса очереди"},
      {"<?xml version=\"1.0\"?><soap:Envelope><Body/></soap:Envelope>", missing + "soap:Body"},
      {Envelope("soap:", "SaveResponseOutput", Queued("SUCCESS")),
       missing + "wsdl:SaveResponseOutput/CompleteReloadResponseOutput"},
      {Envelope("soap:", "wsdl:SaveResponseOutput", "<status>SUCCESS</status>"),
       missing + "queued"},
      {Envelope("soap:", "wsdl:SaveResponseOutput", "<queued/>"), missing + "status"},
  };
  for (const Case& c : cases) {
    peer_.On("POST", "/ws/lesson/save-check", {200, {}, c.reply});
    EXPECT_EQ(ErrorOf([&] { Wait(""); }), c.error) << c.reply;
  }
  // The complete-reload output serves as well, found at any depth.
  peer_.On("POST", "/ws/lesson/save-check",
           {200,
            {},
            Envelope("soap:", "x",
                     "<wsdl:CompleteReloadResponseOutput><r>" + Queued("SUCCESS") +
                         "</r></wsdl:CompleteReloadResponseOutput>")});
  // The queued element is found below an extra level here, and the output element below another,
  // so neither has to be a direct child of its usual parent.
  EXPECT_EQ(ErrorOf([&] { Wait(""); }), "");
}

// The portal never gets past NEW. Twelve hours are 43200 seconds, and at one check per 60 seconds
// that makes 720 requests before the wait is given up.
TEST_F(QueueWaitTest, GivesUpAfterTwelveHours) {
  peer_.On("POST", "/ws/lesson/save-check", {200, {}, QueueAnswer("NEW")});
  EXPECT_EQ(ErrorOf([&] { Wait(""); }),
            "Портал -> Велистра: более 12 часов ожидания обработки пакета, аннулируем отправку");
  EXPECT_EQ(peer_.Requests().size(), 720u);
  EXPECT_EQ(clock_->sleeps, 43200);
}

// The stop is noticed between two one-second steps, not at the next check. At step 90 one check
// has been made, after 60 steps, and the second pause is half over.
TEST_F(QueueWaitTest, StopEndsTheWaitWithinASecond) {
  peer_.On("POST", "/ws/lesson/save-check", {200, {}, QueueAnswer("NEW")});
  clock_->onSleep = [&](int n) {
    if (n == 90) task_->StopPending = true;
  };
  // A stop returns the same empty string as a success, so the result alone doesn't tell a caller
  // which of the two happened.
  EXPECT_EQ(Wait(""), "");
  EXPECT_EQ(clock_->sleeps, 90) << "no step after the stop";
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

// The file is looked for at each step of the pause as well. It is removed at step 70, ten seconds
// after the first check, and the wait fails there without a second request.
TEST_F(QueueWaitTest, VanishedPackageFileFailsAtTheNextSecond) {
  std::string file = PackageFile("LESSON+1.zip");
  peer_.On("POST", "/ws/lesson/save-check", {200, {}, QueueAnswer("NEW")});
  clock_->onSleep = [&](int n) {
    if (n == 70) std::filesystem::remove(file);
  };
  EXPECT_EQ(ErrorOf([&] { Wait(file); }),
            "Файл \"" + file + "\" был утрачен в процессе проверки очереди");
  EXPECT_EQ(clock_->sleeps, 70);
  EXPECT_EQ(peer_.Requests().size(), 1u);
}

// When the portal answers complete-reload with a queue id and NEW, the command doesn't return but
// waits, using the same path with "-check" added. Two checks follow here, and the second ends the
// wait.
TEST_F(QueueWaitTest, QueuedCompleteReloadIsWaitedFor) {
  peer_.On("POST", "/ws/integration-status/complete-reload",
           {200,
            {},
            Envelope("soap:", "CompleteReloadResponseOutput",
                     "<queued><queueId>cr-1</queueId><status>NEW</status></queued>")});
  // These replies carry the "wsdl:" prefix that the queue check insists on, while the command's
  // own reply above does without it.
  peer_.OnSequence(
      "POST", "/ws/integration-status/complete-reload-check",
      {{200, {}, Envelope("soap:", "wsdl:CompleteReloadResponseOutput", Queued("NEW"))},
       {200, {}, Envelope("soap:", "wsdl:CompleteReloadResponseOutput", Queued("SUCCESS"))}});
  EXPECT_EQ(task_->CompleteReload(), "");
  auto checks = RequestsTo("/ws/integration-status/complete-reload-check");
  ASSERT_EQ(checks.size(), 2u);
  // This check uses the action of the status query, not one of the save or delete actions.
  EXPECT_EQ(checks[0].Header("SOAPAction"), "getReloadStatusSend");
  EXPECT_EQ(checks[0].Header("X-Integration-Full-Reload"), "yes");
  EXPECT_NE(checks[0].body.find("<queueId>cr-1</queueId>"), std::string::npos);
  EXPECT_EQ(TaskStatus(),
            "Файл complete-reload, проверяем статус обработки #2, последний статус NEW");
  EXPECT_TRUE(
      Logged("Портал -> Велистра: будем повторять запрос готовности через каждые 60 секунд"));
  EXPECT_TRUE(Logged("Портал -> Велистра: пакет успешно обработан, завершаем цикл"));

  // A check of an incremental export carries no full-reload header.
  SetParams("raw.X-Integration-Full-Reload=yes\n");
  peer_.On("POST", "/ws/lesson/delete-check", {200, {}, QueueAnswer("SUCCESS")});
  EXPECT_EQ(Wait("", "lesson/delete-check", 46000.25), "");
  EXPECT_EQ(RequestsTo("/ws/lesson/delete-check").back().Header("X-Integration-Full-Reload"), "");
}

// The journal may record that a large reply came and how large it was, but not the reply itself.
// Two bodies of 8 MiB must leave less than 64 KiB of journal.
TEST_F(QueueWaitTest, HugeRepliesKeepTheJournalSmall) {
  // Begins like a valid answer but never closes its elements, so it can't be read as a status and
  // the wait goes on to the next reply.
  std::string huge = "<?xml version=\"1.0\"?><soap:Envelope><soap:Body><wsdl:SaveResponseOutput>" +
                     std::string(8 << 20, 'z');
  peer_.OnSequence(
      "POST", "/ws/lesson/save-check",
      {{200, {}, huge}, {500, {}, std::string(8 << 20, 'e')}, {200, {}, QueueAnswer("SUCCESS")}});
  EXPECT_EQ(Wait(""), "");
  EXPECT_LT(Journal().size(), 64u << 10);
  EXPECT_TRUE(Logged("Сервер ответил: " + std::to_string(huge.size()) + " байт"));
}

// Runs without the fixture, as it needs neither a portal nor a task. The registry is shared by the
// whole process, so it is cleared before, to see just this unit's entry, and after, to leave
// nothing behind for other tests.
TEST(PortalUnit, RegistersItsTaskClass) {
  TEST_ResetContentProviderRegistry();
  InitializeTavrinolPortalDnevnik2018HandlerUnit();
  const TContentProviderClass* cls = FindContentProvider("/webservice/velistra.dnevnik2018/portal");
  // Ends the test on a null result, because the next line calls a method through the pointer.
  ASSERT_NE(cls, nullptr);
  EXPECT_STREQ(cls->ClassName(), "TDnevnik2018Task");
  TEST_ResetContentProviderRegistry();
}

}  // namespace
}  // namespace morvanta
