// The administration web API run as the request dispatcher runs it: the
// caller signed in through the sign-in module, the handler created from the
// path registry on a pooled connection of a real database, its reply
// document or stream and its effects on the task table, the scheduler, the
// database switch, the journal and settings.ini.
#include "server/AdminHandlersUnit.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "foundation/ZipKit.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ApplicationRegistry.h"
#include "server/DataTasks.h"
#include "server/TaskScheduler.h"
#include "server/testing/SignInFixture.h"

namespace morvanta {
namespace {

// The application the registry loads for these tests. Its one plain service is reached as
// "adm.test:tick" and offered under the joined titles "Обмен - Такт"; the second has a leading "*"
// and must stay out of the list that get offers.
constexpr const char* kAppXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<app>
  <name>Обмен</name>
  <services>
    <service name="tick" type="offline" method="get" auth="none" outputformat="xml" title="Такт"/>
    <service name="*inner" type="offline" method="get" auth="none" outputformat="xml"/>
  </services>
</app>
)";

// Filled by the provider while a task runs and guarded by no lock, so a test reads it only after
// TEST_WaitForTaskThreads. SetUp empties it, because it outlives the fixture.
std::vector<std::string> ticks;

// The service a task of the tests runs: records its parameter "n".
class TAdmTickProvider : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TAdmTickProvider";
  using TContentProvider::TContentProvider;
  // A task names this service as "adm.test:tick": the folder under /webservice, a colon, then the
  // last part of the path.
  static std::string ServiceName() { return "/webservice/adm.test/tick"; }
  static void ResetServiceQueue(const std::string& ref) {
    TContentProvider::ResetServiceQueue(ref);
  }
  // The recorded text carries the parameter, so a run with n=3 leaves "tick 3" and shows which
  // version of the task's parameters was used.
  void Execute() override { ticks.push_back("tick " + Params->Values("n")); }
};

// Who makes a request: what the dispatcher learnt from the access token.
struct Caller {
  // A default-built Caller stands for a request nobody signed in for: no user id and an empty
  // access list.
  TTokenUser user;
  TAccessList access;
};

class AdminHandlersTest : public SignInFixture {
 protected:
  // The order matters: app.xml has to be on disk before the content tree is scanned and the
  // applications loaded, and the handlers are registered after the provider registry is emptied,
  // or Call would not find them by path.
  void SetUp() override {
    SignInFixture::SetUp();
    ticks.clear();
    TEST_ResetTasks();
    Exec("delete from DC_TASKS");
    dir_.Write("htdocs/webservice/adm.test/app.xml", kAppXml);
    TEST_ResetApplicationRegistry();
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    // Without an installation number the sign-in procedures name the key
    // "this", the server's own key id before preparation.
    Exec("delete from GEN");
    LoadKeys(true, true);
    // The pair stored as number 7 is copied under the name "this", so that signing and checking
    // tokens work with the key id that the empty GEN table leads to.
    dir_.Write("this.private", keys_->Read("7.private"));
    dir_.Write("this.public", keys_->Read("7.public"));
    AddKeyFile(dir_.File("this.private"));
    AddKeyFile(dir_.File("this.public"));
    TEST_ResetContentProviderRegistry();
    InitializeAdminHandlersUnit();
    RegisterContentProvider<TAdmTickProvider>();
    // Taken last, once the fixture has set the settings up. The policy test changes the live
    // settings, and TearDown puts this copy back.
    saved_ = Settings();
  }

  // The scheduler goes first, while the task list and the registries it works with still stand.
  // The base class tears down last, since the GEN row is restored through its database.
  void TearDown() override {
    scheduler_.reset();
    MutableSettings() = saved_;
    // A test that stops between shutdown and wakeup would otherwise leave the switch on for the
    // tests after it.
    DatabaseOff = false;
    TEST_ResetContentProviderRegistry();
    TEST_ResetApplicationRegistry();
    TEST_ResetTasks();
    // SetUp emptied GEN, so the row is put back before the base class finishes.
    Exec("insert into GEN values (7, 1000000)");
    SignInFixture::TearDown();
  }

  // Signs in through "/login" and reads the session's token back.
  Caller SignIn(const std::string& name, const std::string& password) {
    THttpResponseInfo signIn;
    AnswerLogin(SignInRequest(name, password), signIn, kServerKindHttp, ztWhite);
    EXPECT_EQ(signIn.ContentText, "{\"result\":true}") << name;
    const THttpCookie* token = FindCookie(signIn, "_ctx");
    Caller caller;
    if (token == nullptr) return caller;
    THttpRequestInfo request = Request("GET", "/webservice/app.admin/status");
    request.Cookies = {{"_ctx", token->value}};
    THttpResponseInfo response;
    ReadAccessToken(request, response, kServerKindHttp, ztWhite, request.Document, caller.user,
                    caller.access);
    return caller;
  }
  Caller Admin() { return SignIn("admin", kAdminPassword); }
  Caller Ivan() { return SignIn("ivan", kUserPassword); }

  // Creates the handler of path as the dispatcher does and runs it.
  std::unique_ptr<TContentProvider> Call(const std::string& path, const Caller& caller,
                                         const std::vector<std::string>& params = {},
                                         const std::string& address = "127.0.0.1") {
    const TContentProviderClass* cls = FindContentProvider(path);
    EXPECT_NE(cls, nullptr) << path;
    auto handler = cls->Create(nullptr, false);
    // The handler holds a bare pointer to this list and outlives the function, so the list is kept
    // in the fixture. The next Call replaces it: an earlier handler's reply may still be read
    // then, but no longer its Params.
    params_ = std::make_unique<TStringList>();
    for (const std::string& p : params) params_->Add(p);
    handler->Params = params_.get();
    handler->Context.UserID = caller.user.UserId;
    handler->Context.UserLevel = caller.user.Level;
    handler->Context.OwnIssuer = caller.user.OwnIssuer;
    // Points into the caller's own list, so the Caller has to live as long as the handler is in
    // use.
    handler->Context.AccessList = &caller.access;
    handler->Context.ClientAddress = address;
    handler->Context.Zone = ztWhite;
    handler->Execute();
    return handler;
  }

  // The message the call raises, "" when it succeeds.
  std::string Refusal(const std::string& path, const Caller& caller,
                      const std::vector<std::string>& params = {},
                      const std::string& address = "127.0.0.1") {
    try {
      Call(path, caller, params, address);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Covers app.admin only; the policy services of app.odb are written out in full where they are
  // called.
  static std::string Path(const std::string& service) { return "/webservice/app.admin/" + service; }

  // Writes the row directly, past the checks of the set service, as an enabled task. Empty params
  // become SQL null. Values are pasted into the statement as they are, so they must hold no
  // apostrophe. The list in memory does not change until ReadTaskTable or Cycle reads the table.
  static void AddTask(int64_t id, const std::string& ref, const std::string& params = "",
                      int isPrivate = 0) {
    Exec(
        "insert into DC_TASKS (ID, TASK_NAME, TASK_REF, TASK_TIMING, TASK_ENABLED, TASK_METHOD, "
        "TASKPARAMS, IS_PRIVATE) values (" +
        std::to_string(id) + ", 'Задача " + std::to_string(id) + "', '" + ref +
        "', 'КАЖДЫЕ 5 МИНУТ', 1, '@', " + (params.empty() ? "null" : "'" + params + "'") + ", " +
        std::to_string(isPrivate) + ")");
  }

  static std::string Scalar(const std::string& sql) {
    std::vector<std::string> column = Column(sql);
    return column.empty() ? "<none>" : column.front();
  }

  // Takes the length from the stream instead of looking for a terminating zero, so the bytes of a
  // zip archive come through whole. A handler without a stream gives "".
  static std::string Body(TContentProvider& handler) {
    return handler.ContentData ? std::string(handler.ContentData->Memory(),
                                             static_cast<size_t>(handler.ContentData->Size()))
                               : "";
  }

  std::string SettingsText() const { return dir_.Read("settings.ini"); }

  TServerSettings saved_;
  std::unique_ptr<TStringList> params_;
  // Passes happen when a test asks for them, through ReadTaskTable or Cycle, so what is seen
  // between two steps does not depend on timing.
  std::unique_ptr<TServerDispatcher> scheduler_ = std::make_unique<TServerDispatcher>();
};

// The administrator has role 1 in app.admin. The three other callers are a user as signed in, the
// same user with role 2 added, and nobody.
TEST_F(AdminHandlersTest, OnlyTheAdministratorsRoleOpensTheTaskAndJournalServices) {
  const Caller admin = Admin();
  ASSERT_FALSE(admin.user.UserId.empty());
  ASSERT_TRUE(admin.user.OwnIssuer);
  EXPECT_EQ(Refusal(Path("status"), admin), "");
  Caller roleTwo = Ivan();
  roleTwo.access.push_back({"app.admin", 2});
  // The parameters are well formed and no task exists, so getting the access message and not
  // "Задача не найдена" shows that rights are checked before the task is looked up.
  for (const Caller& c : {Ivan(), roleTwo, Caller()})
    for (const char* service : {"status", "get", "set", "delete", "command", "log", "log-all"})
      EXPECT_EQ(Refusal(Path(service), c, {"id=1", "command=execute"}),
                "Отказано в доступе, недопустимый аккаунт")
          << service << " " << c.user.UserId;
}

TEST_F(AdminHandlersTest, StatusAndGetShowTheTasksAndTheServicesOnOffer) {
  // Stored with CRLF between the parameters; get is expected to return them with a plain LF.
  AddTask(1, "adm.test:tick", "login=school\r\npassword=Секрет-1");
  AddTask(2, "adm.test:tick", "", 1);
  scheduler_->ReadTaskTable();
  {
    // The lock covers the addition only and is released at the end of the block, before the
    // handlers are called. The task exists in memory alone, with no row in the table.
    TLockGuard guard(TaskListLock());
    TMorvantaTask& hidden = TaskList().Add();
    hidden.ID = NewsTaskID;
    hidden.TaskRef = "app.news:get";
  }
  const Caller admin = Admin();
  auto status = Call(Path("status"), admin);
  const TXmlNode* tasks = status->Document->Root();
  ASSERT_EQ(tasks->Name(), "tasks");
  EXPECT_EQ(tasks->GetAttribute("json:array"), "1");
  ASSERT_EQ(tasks->ChildCount(), 2) << "the hidden task is left out";
  const TXmlNode* first = tasks->Children()[0];
  // Names are compared by position, so the order of the attributes is part of what clients may
  // rely on.
  const std::vector<std::string> names = {"id",     "name",  "service",  "private", "enabled",
                                          "status", "state", "progress", "la",      "lt"};
  ASSERT_EQ(first->AttributeCount(), static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(first->GetAttributeName(static_cast<int>(i)), names[i]);
  EXPECT_EQ(first->GetAttribute("service"), "adm.test:tick");
  // 255 is what a task that has not run yet shows as its progress.
  EXPECT_EQ(first->GetAttribute("progress"), "255");
  EXPECT_EQ(tasks->Children()[1]->GetAttribute("private"), "1");

  auto get = Call(Path("get"), admin, {"id=1"});
  const TXmlNode* task = get->Document->Root();
  EXPECT_EQ(task->GetAttribute("crontab"), "КАЖДЫЕ 5 МИНУТ");
  // Secrets of the task's parameters never leave the server.
  EXPECT_EQ(task->GetAttribute("params"), "login=school\npassword=******");
  const TXmlNode* services = task->FindNode("services");
  ASSERT_NE(services, nullptr);
  ASSERT_EQ(services->ChildCount(), 1) << "services starting with * are left out";
  EXPECT_EQ(services->Children()[0]->GetAttribute("title"), "Обмен - Такт");
  EXPECT_EQ(services->Children()[0]->GetAttribute("name"), "adm.test:tick");

  // Without an id get returns an empty form for a new task: the full set of 13 attributes, with
  // the id left blank.
  auto blank = Call(Path("get"), admin);
  EXPECT_EQ(blank->Document->Root()->AttributeCount(), 13);
  EXPECT_EQ(blank->Document->Root()->GetAttribute("id"), "");
  // Three kinds of bad id have three messages: a number no task has, text that is not entirely a
  // number ("1x" is not read as 1), and a negative number, which is refused as a hidden task.
  EXPECT_EQ(Refusal(Path("get"), admin, {"id=77"}), "Задача не найдена");
  EXPECT_EQ(Refusal(Path("get"), admin, {"id=1x"}), "Неверный параметр");
  EXPECT_EQ(Refusal(Path("get"), admin, {"id=-10000"}),
            "Не допускается управление скрытыми задачами");
}

TEST_F(AdminHandlersTest, ATaskSetThroughTheApiIsReadByTheNextPassAndRunsOnDemand) {
  const Caller admin = Admin();
  // No id means a new task. The name and the file name template arrive with spaces around them and
  // are stored trimmed, and "on" is stored as 1.
  auto set = Call(Path("set"), admin,
                  {"service=adm.test:tick", "name=  Такт школы  ", "crontab=КАЖДЫЕ 5 МИНУТ",
                   "enabled=on", "nametemplate= f.xml ", "params=n=1\npassword=Секрет"});
  EXPECT_EQ(set->Document->Root()->Name(), "result");
  EXPECT_EQ(set->Document->Root()->Value(), "true");
  // SetUp emptied the table, so the only row is the one just made.
  const std::string id = Scalar("select ID from DC_TASKS");
  EXPECT_EQ(Scalar("select TASK_NAME || '|' || TASK_ENABLED || '|' || FMT_FILENAME || '|' || "
                   "TASK_REF || '|' || TASK_METHOD from DC_TASKS"),
            "Такт школы|1|f.xml|adm.test:tick|@");
  // The service raises this flag after writing the row; the next pass of the scheduler reads the
  // table again and lowers it.
  EXPECT_TRUE(TasksChanged.load());
  EXPECT_NE(Journal().find("Новая задача ID " + id), std::string::npos) << Journal();

  // A masked secret sent back keeps the stored value.
  Call(Path("set"), admin,
       {"id=" + id, "name=Такт", "crontab=КАЖДЫЕ 10 МИНУТ", "enabled=0",
        "params=n=2\npassword=******"});
  // The plain parameter took its new value 2 while the mask was replaced by the stored password,
  // and the LF of the request became CRLF again.
  EXPECT_EQ(Scalar("select TASKPARAMS from DC_TASKS"), "n=2\r\npassword=Секрет");

  scheduler_->Cycle();
  EXPECT_FALSE(TasksChanged.load()) << "the pass read the table";
  {
    TLockGuard guard(TaskListLock());
    ASSERT_EQ(TaskList().Count(), 1);
    const TMorvantaTask& t = TaskList().GetTask(0);
    EXPECT_EQ(t.Name, "Такт");
    EXPECT_EQ(t.Timing(), "КАЖДЫЕ 10 МИНУТ");
    EXPECT_FALSE(t.Enabled());
  }
  // Running on demand does not get round the enabled flag: the task was saved with enabled=0.
  EXPECT_EQ(Refusal(Path("command"), admin, {"id=" + id, "command=execute"}),
            "Нельзя запустить запрещенную к выполнению задачу. Разрешите задачу, и затем "
            "выполните запуск");
  // "true" enables a task just as "on" did. No Cycle follows, so the command below has to see the
  // new flag and n=3 without waiting for a pass.
  Call(Path("set"), admin,
       {"id=" + id, "name=Такт", "crontab=КАЖДЫЕ 10 МИНУТ", "enabled=true",
        "params=n=3\npassword=******"});
  Call(Path("command"), admin, {"id=" + id, "command=execute"});
  // The task runs on a thread of its own; reading ticks before it ends would race with Execute.
  TEST_WaitForTaskThreads();
  EXPECT_EQ(ticks, std::vector<std::string>{"tick 3"});
}

// Keys, vectors and credentials of exchange tasks are masked by get as the
// journal masks them, addresses included, and kept when set sends the
// masks back.
TEST_F(AdminHandlersTest, ExchangeSecretsAreMaskedAndKept) {
  const Caller admin = Admin();
  // One value with four secrets in different places: the user and password before the host, a
  // password after a semicolon, a token in the query and an access token after "#". The harmless
  // a=1 between them must stay readable.
  const std::string address = "uri=https://u:P5@h/x;password=P6?token=T7;a=1#access_token=T8";
  Call(Path("set"), admin,
       {"service=adm.test:tick", "name=Обмен", "crontab=КАЖДЫЕ 5 МИНУТ", "enabled=0",
        "params=url=http://127.0.0.1/\nkey=K1\niv=V2\nauthentication=A3\ndata_password=P4\n" +
            address});
  const std::string id = Scalar("select ID from DC_TASKS");
  auto get = Call(Path("get"), admin, {"id=" + id});
  // The user name is hidden together with its password, so "u:P5" becomes a single mask, while
  // host, path and parameter names stay.
  const std::string masked =
      "uri=https://******@h/x;password=******?token=******;a=1#access_token=******";
  EXPECT_EQ(get->Document->Root()->GetAttribute("params"),
            "url=http://127.0.0.1/\nkey=******\niv=******\nauthentication=******\n"
            "data_password=******\n" +
                masked);
  // Sends back what get showed with only the url changed, as an edit form would. The new url
  // proves that the row was rewritten and not simply left alone.
  Call(Path("set"), admin,
       {"id=" + id, "name=Обмен", "crontab=КАЖДЫЕ 5 МИНУТ", "enabled=0",
        "params=url=http://127.0.0.2/\nkey=******\niv=******\nauthentication=******\n"
        "data_password=******\n" +
            masked});
  // Each mask has gone back to its own secret, including the four inside the address, which are
  // restored by place and not by key name alone.
  EXPECT_EQ(
      Scalar("select TASKPARAMS from DC_TASKS"),
      "url=http://127.0.0.2/\r\nkey=K1\r\niv=V2\r\nauthentication=A3\r\ndata_password=P4\r\n" +
          address);
  // Both set calls carried this task's parameters or their masks, and neither may have left a
  // secret in the journal.
  for (const char* secret : {"K1", "V2", "A3", "P4", "P5", "P6", "T7", "T8"})
    EXPECT_EQ(Journal().find(secret), std::string::npos) << secret;
}

TEST_F(AdminHandlersTest, BadTaskRequestsAreRefusedAndChangeNothing) {
  AddTask(1, "adm.test:tick");
  AddTask(2, "adm.test:tick", "", 1);
  scheduler_->ReadTaskTable();
  // Lowered by hand so that the check at the end can show that none of the refused requests raised
  // it.
  TasksChanged = false;
  const Caller admin = Admin();
  struct Case {
    std::string service;
    std::vector<std::string> params;
    std::string message;
  };
  // The service reference is judged in steps: it needs a colon, its application must be of a
  // permitted kind, then be known, then have that service. A name of spaces alone counts as
  // missing, since it is trimmed. Task 2 is private and so cannot be deleted. Commands are
  // case-sensitive: "Execute" is unknown although "execute" works.
  const std::vector<Case> cases = {
      {"set",
       {"service=adm.test.tick", "name=x", "crontab=КАЖДЫЕ 5 МИНУТ"},
       "Некорректный тип задачи"},
      {"set",
       {"service=app.cj:print", "name=x", "crontab=КАЖДЫЕ 5 МИНУТ"},
       "Недопустимый тип обработчика"},
      {"set",
       {"service=no.app:x", "name=x", "crontab=КАЖДЫЕ 5 МИНУТ"},
       "Не найден тип обработчика задачи"},
      {"set",
       {"service=adm.test:none", "name=x", "crontab=КАЖДЫЕ 5 МИНУТ"},
       "Не найден подтип обработчика задачи"},
      {"set",
       {"service=adm.test:tick", "name=   ", "crontab=КАЖДЫЕ 5 МИНУТ"},
       "Укажите наименование задачи"},
      {"set", {"id=77", "name=x", "crontab=КАЖДЫЕ 5 МИНУТ"}, "Задача не найдена"},
      {"set", {"id=-1", "name=x"}, "Не допускается управление скрытыми задачами"},
      {"delete", {"id=2"}, "Нельзя удалить системную задачу"},
      {"delete", {"id="}, "Неверный параметр"},
      {"command", {"id=1", "command=Execute"}, "Неизвестная команда"},
      {"command", {"id=9", "command=clear"}, "Задача не найдена"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Refusal(Path(c.service), admin, c.params), c.message) << c.message;
  // An invalid timing raises the schedule's own error.
  EXPECT_NE(
      Refusal(Path("set"), admin, {"service=adm.test:tick", "name=x", "crontab=КАЖДЫЕ 99 ЛЕТ"}),
      "");
  // The table, the flag and the list in memory are each checked, because a request refused halfway
  // could have touched one and not the others.
  EXPECT_EQ(Scalar("select count(*) from DC_TASKS"), "2");
  EXPECT_EQ(Scalar("select TASK_NAME from DC_TASKS where ID = 1"), "Задача 1");
  EXPECT_FALSE(TasksChanged.load());
  TLockGuard guard(TaskListLock());
  EXPECT_EQ(TaskList().Count(), 2);
  // The command is journalled with the task it was meant for even though it was refused as
  // unknown.
  EXPECT_NE(Journal().find("Задача 1 (adm.test:tick), управляющая команда Execute"),
            std::string::npos);
}

TEST_F(AdminHandlersTest, DeleteAndResetChangeTableAndMemoryTogether) {
  AddTask(1, "adm.test:tick");
  AddTask(2, "adm.test:tick");
  // Gives task 2 a last run for the reset to clear; AddTask leaves the column unset.
  Exec("update DC_TASKS set LAST_TIMEMARK = '2026-01-01 10:00:00' where ID = 2");
  scheduler_->ReadTaskTable();
  const Caller admin = Admin();
  Call(Path("delete"), admin, {"id=1"});
  EXPECT_EQ(Scalar("select count(*) from DC_TASKS where ID = 1"), "0");
  EXPECT_TRUE(TasksChanged.load());
  Call(Path("command"), admin, {"id=2", "command=reset"});
  // Task 1 is gone by now, so the count of 1 can only be task 2.
  EXPECT_EQ(Scalar("select count(*) from DC_TASKS where LAST_TIMEMARK is null"), "1");
  TLockGuard guard(TaskListLock());
  // No pass has run since the two calls, so the services themselves must have changed the list in
  // memory. Otherwise a deleted task could still start before the next pass.
  EXPECT_EQ(TaskList().FindByID(1), nullptr);
  ASSERT_NE(TaskList().FindByID(2), nullptr);
  // Zero in memory matches null in the table: no last run.
  EXPECT_EQ(TaskList().FindByID(2)->LastTimemark, 0);
}

TEST_F(AdminHandlersTest, TheJournalIsReadFromItsEndAndThenOnlyWhatIsNew) {
  const Caller admin = Admin();
  const std::string line(120, 'x');
  // 2200 lines of 120 characters make at least 264000 bytes, well beyond the 100000 that a first
  // reading returns, so the cut at the start is really exercised.
  for (int i = 0; i < 2200; ++i) LogMessage(line);
  const std::string file = dir_.Read("logs/0000.log");
  ASSERT_GT(file.size(), 250000u);
  auto first = Call(Path("log"), admin);
  EXPECT_EQ(first->ContentType, "text/plain");
  const std::string body = Body(*first);
  // The reply is a line with the token for the next request, followed by the journal text.
  const size_t eol = body.find('\n');
  const std::string token = body.substr(0, eol);
  // A token joins the file number in its upper 32 bits with the offset in the lower 32. In file 0
  // the upper part is zero, so the token equals the plain file size.
  EXPECT_EQ(token, std::to_string(file.size()));
  // The first reading is cut by bytes, not by lines, so it may begin in the middle of a line.
  EXPECT_EQ(body.substr(eol + 1), file.substr(file.size() - 100000));

  LogMessage("новая строка");
  // Passing the token back asks for what follows that offset. Other entries may be written in
  // between, so the new line is searched for and not compared with the whole reply.
  auto next = Call(Path("log"), admin, {"p=" + token});
  const std::string more = Body(*next);
  const std::string rest = more.substr(more.find('\n') + 1);
  EXPECT_NE(rest.find("новая строка"), std::string::npos);
  EXPECT_EQ(rest.find(line), std::string::npos) << "only what was written since";
  // A token that is not a number raises an error instead of falling back to the first reading.
  EXPECT_NE(Refusal(Path("log"), admin, {"p=abc"}), "");
}

TEST_F(AdminHandlersTest, AnOldTokenReadsOnThroughTheFollowingJournalFiles) {
  const Caller admin = Admin();
  const std::string line(200, 'y');
  int32_t number = 0;
  int32_t size = 0;
  // Writes until the journal has moved on to file 5. The limit of 60000 lines ends the loop if the
  // number never gets there, and the assertion below then reports it.
  for (int i = 0; i < 60000 && number < 5; ++i) {
    LogMessage(line);
    GetCurrentLogInfo(number, size);
  }
  ASSERT_EQ(number, 5);
  // File 3 at offset 500: 3 × 4294967296 + 500 = 12884902388. Two newer files lie after it, so the
  // handler has to cross two file borders.
  auto handler = Call(Path("log"), admin, {"p=" + std::to_string((int64_t{3} << 32) + 500)});
  // The size is read again after the call, so that anything written to the journal since the loop
  // is counted in the expected end.
  GetCurrentLogInfo(number, size);
  const std::string body = Body(*handler);
  EXPECT_EQ(body.substr(0, body.find('\n')), std::to_string((int64_t{5} << 32) + size));
  // The first file is taken from the offset on, the middle one whole, and the last only up to the
  // size the journal reported.
  const std::string expected = dir_.Read("logs/0003.log").substr(500) + dir_.Read("logs/0004.log") +
                               dir_.Read("logs/0005.log").substr(0, size_t(size));
  // Compared inside EXPECT_TRUE so that a failure does not print whole journal files.
  EXPECT_TRUE(body.substr(body.find('\n') + 1) == expected) << "the rest of file 3, files 4 and 5";
}

TEST_F(AdminHandlersTest, TheJournalArchiveUnpacksToTheJournalFiles) {
  const Caller admin = Admin();
  LogMessage("строка для архива");
  // A file the running journal is not writing to, put there directly: the archive has to take in
  // the earlier files of the folder and not just the current one.
  dir_.Write("logs/0001.log", "прошлый файл\n");
  auto handler = Call(Path("log-all"), admin);
  EXPECT_EQ(handler->ContentType, "application/zip");
  dir_.Write("out/journal.zip", Body(*handler));
  // Unpacked by the separate unzip program, which must be installed where the tests run, so the
  // archive is judged by a reader other than the code that made it.
  ASSERT_EQ(RunExternalCommand("unzip", {"-q", "-o", dir_.File("out/journal.zip"), "-d",
                                         dir_.File("out/unpacked")}),
            0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("logs")))
    files.push_back(e.path().filename().string());
  ASSERT_FALSE(files.empty());
  // Only the first 20 bytes are compared, because the current file may have grown since the
  // archive was made. The finished file is compared whole below.
  for (const std::string& name : files)
    EXPECT_EQ(dir_.Read("out/unpacked/" + name).substr(0, 20),
              dir_.Read("logs/" + name).substr(0, 20))
        << name;
  EXPECT_EQ(dir_.Read("out/unpacked/0001.log"), "прошлый файл\n");
}

TEST_F(AdminHandlersTest, ShutdownSwitchesTheDatabaseOffUntilWakeUpFromThisHostOnly) {
  const Caller admin = Admin();
  // The address has to match as a whole. The second begins with the local one but names another
  // host in brackets, and the third merely shares its first characters; a test by prefix would let
  // both in.
  for (const char* address : {"10.0.0.5", "127.0.0.1 [10.0.0.9]", "127.0.0.10"})
    for (const char* service : {"shutdown", "wakeup"})
      EXPECT_EQ(Refusal(Path(service), admin, {}, address),
                "Отказано в доступе с не-локального адреса")
          << address;
  // Six refused calls have left the switch alone.
  EXPECT_FALSE(DatabaseOff.load());
  auto off = Call(Path("shutdown"), admin);
  EXPECT_EQ(off->Document->Root()->Value(), "true");
  EXPECT_TRUE(DatabaseOff.load());
  const std::string journal = Journal();
  // The journal shows the steps of the switch: closing access, the number of connections still in
  // use, and the end. Nothing is using a connection here, hence 0.
  for (const char* text :
       {"Отключаем доступ к базе...", "Осталось активных соединений: 0", "База данных отключена"})
    EXPECT_NE(journal.find(text), std::string::npos) << text;
  Call(Path("wakeup"), admin);
  EXPECT_FALSE(DatabaseOff.load());
  EXPECT_NE(Journal().find("Открываем доступ к базе"), std::string::npos);
  // The pool connects again on demand.
  EXPECT_EQ(Refusal(Path("status"), admin), "");
}

TEST_F(AdminHandlersTest, PolicyIsWrittenInOneStepKeepingTheRestOfTheFile) {
  // Has comments, a blank line and a key unrelated to the policy, which must all survive the
  // rewrite. Of the [SecPol] keys only MinPwdLength is present, so the others have to be added.
  dir_.Write("settings.ini", std::string("; школа\n[System]\nAuthPassword=") + kAdminPassword +
                                 "\nScreenLockTime=600\n\n[SecPol]\n; политика\nMinPwdLength=8\n");
  ::chmod(dir_.File("settings.ini").c_str(), 0644);
  // Reading the policy needs no sign-in; only changing it does.
  Caller anonymous;
  auto before = Call("/webservice/app.odb/scs_get", anonymous);
  const TXmlNode* data = before->Document->Root();
  ASSERT_EQ(data->ChildCount(), 6);
  EXPECT_EQ(data->FindNode("min_pwd_length")->Value(), "8");
  // A key absent from the file is returned as an empty element, so all six are still listed.
  EXPECT_EQ(data->FindNode("pwd_expire_days")->Value(), "");

  const Caller admin = Admin();
  // The request names differ from the keys they end up in: session_lifetime goes to ScreenLockTime
  // in [System], the other five to [SecPol].
  std::vector<std::string> good = {"min_pwd_length=10",   "pwd_fail_attemps=4",
                                   "pwd_lock_timeout=20", "session_lifetime=300",
                                   "user_block_days=30",  "pwd_expire_days=80"};
  std::vector<std::string> bad = good;
  // The last value is wrong, 60 outside 75-90, while the five before it are good. Saving them one
  // at a time would leave a file with half of the new policy.
  bad[5] = "pwd_expire_days=60";
  const std::string original = SettingsText();
  EXPECT_EQ(Refusal("/webservice/app.odb/scs_set", admin, bad),
            "Количество дней до смены пароля - должно быть в диапазоне 75-90");
  bad = good;
  // Text that is not a number gets the same message as a number out of range.
  bad[1] = "pwd_fail_attemps=много";
  EXPECT_EQ(Refusal("/webservice/app.odb/scs_set", admin, bad),
            "Количество ошибочных вводов пароля до блокировки - должно быть в диапазоне 3-8");
  EXPECT_EQ(SettingsText(), original) << "nothing half written";

  auto set = Call("/webservice/app.odb/scs_set", admin, good);
  // Success is answered with an empty document: a root with neither name nor children.
  EXPECT_EQ(set->Document->Root()->Name(), "");
  EXPECT_EQ(set->Document->Root()->ChildCount(), 0);
  // Existing keys change in place, 600 to 300 and 8 to 10; the four missing ones follow at the end
  // of their section.
  EXPECT_EQ(SettingsText(), std::string("; школа\n[System]\nAuthPassword=") + kAdminPassword +
                                "\nScreenLockTime=300\n\n[SecPol]\n; политика\nMinPwdLength=10\n"
                                "MaxFailAttempts=4\nFailAttempsPeriod=20\nUserBlockDays=30\n"
                                "PwdExpireDays=80\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("settings.ini").c_str(), &st), 0);
  // The file began as 0644 and is left readable by its owner alone, since it also holds the
  // administrator's password.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The settings in memory follow the file at once, without a restart.
  EXPECT_EQ(Settings().ScreenLockTime, 300);
  EXPECT_EQ(Settings().FailAttempsPeriod, 20);
  EXPECT_EQ(Settings().MaxFailAttempts, 4);

  // Other users need the policy administrator's type.
  if (Scalar("select count(*) from RDB$RELATIONS where RDB$RELATION_NAME = 'USERS'") == "0")
    Exec(
        "create table USERS (USER_ID bigint, USER_TYPE integer, DATE_DEL timestamp, "
        "IS_BLOCKED smallint default 0)");
  Exec("delete from USERS");
  // 5 is the user id of ivan. Type 3 is not enough to change the policy; type 23, set below, is.
  Exec("insert into USERS (USER_ID, USER_TYPE) values (5, 3)");
  const Caller ivan = Ivan();
  EXPECT_EQ(Refusal("/webservice/app.odb/scs_set", ivan, good),
            "Требуется более высокий уровень доступа");
  Exec("update USERS set USER_TYPE = 23");
  good[0] = "min_pwd_length=12";
  EXPECT_EQ(Refusal("/webservice/app.odb/scs_set", ivan, good), "");
  // The new minimum reached the file, so the missing error above was a real save.
  EXPECT_NE(SettingsText().find("MinPwdLength=12\n"), std::string::npos);
  // The user id of another installation's token names nobody here.
  Caller elsewhere = ivan;
  // The same id 5, whose type is 23 by now: only the issuer differs from the call that succeeded.
  elsewhere.user.OwnIssuer = false;
  EXPECT_EQ(Refusal("/webservice/app.odb/scs_set", elsewhere, good),
            "Требуется более высокий уровень доступа");
  // The web administrator's id counts only in this server's own tokens.
  Caller foreign = admin;
  foreign.user.OwnIssuer = false;
  EXPECT_EQ(Refusal("/webservice/app.odb/scs_set", foreign, good),
            "Требуется более высокий уровень доступа");
}

TEST_F(AdminHandlersTest, PasswordChangeRefusalsComeBeforeTheDatabase) {
  // The minimum of 8 is set here because the second case below is built to miss it by one
  // character.
  dir_.Write("settings.ini", std::string("[System]\nAuthPassword=") + kAdminPassword +
                                 "\n[SecPol]\nMinPwdLength=8\n");
  const Caller ivan = Ivan();
  const std::string path = "/webservice/app.admin/pwd";
  EXPECT_EQ(Refusal(path, Caller(), {"pwd1=a"}),
            "Отказано в доступе, неавторизованный пользователь");
  // The web administrator is signed in but has no password that this service could change.
  EXPECT_EQ(Refusal(path, Admin(), {"pwd1=a"}),
            "Веб-администратору смена удаленная пароля не предусмотрена");
  struct Case {
    std::vector<std::string> params;
    std::string message;
  };
  // The current password "x" is wrong in the last three cases, yet the message is about the new
  // one: its form is checked before the current password is. "Abcde1!" has 7 characters, one too
  // few; "Abcd ef1!" is long enough but has a space; the repeat differs only in its last
  // character.
  const std::vector<Case> cases = {
      {{"pwd2=Abcdef1!"}, "Не указан действующий пароль"},
      {{"pwd1=x", "pwd2=Abcde1!"}, "Не указан новый пароль, либо указан пароль менее 8 символов"},
      {{"pwd1=x", "pwd2=Abcd ef1!"}, "Пароль не должен содержать пробелы"},
      {{"pwd1=x", "pwd2=Abcdef1!", "pwd3=Abcdef1?"},
       "Повторный ввод нового пароля не совпадает с введенным паролем"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(path, ivan, c.params), c.message);
}

TEST_F(AdminHandlersTest, AUserChangesTheOwnPasswordAfterTheCurrentOneIsVerified) {
  // The change procedure is the one preparation made with the user tables.
  Exec("update DC_USERS set MUST_CHANGE_PWD = 1 where USER_ID = 5");
  const Caller ivan = Ivan();
  const std::string path = "/webservice/app.admin/pwd";
  // Has the four classes the check asks for, with its letters in Cyrillic: upper and lower case,
  // the digit 7 and the hyphens.
  const std::string fresh = "Новый-пароль-7";
  // The expected message ends with a space, and the comparison is exact.
  EXPECT_EQ(Refusal(path, ivan, {"pwd1=не тот", "pwd2=" + fresh, "pwd3=" + fresh}, "10.0.0.5"),
            "Пользователь не найден, заблокирован, либо неверно указан ");
  // Long enough and with both letter cases and a digit, but without a punctuation sign, so the
  // class check refuses it.
  EXPECT_EQ(Refusal(path, ivan,
                    {std::string("pwd1=") + kUserPassword, "pwd2=Abcdefgh1", "pwd3=Abcdefgh1"}),
            "Пароль должен содержать одну строчную букву, одну прописную, и одну цифру");
  // After two refusals the stored hash is still that of the old password.
  EXPECT_EQ(Scalar("select PWD_HASH from DC_USERS where USER_ID = 5"),
            StreebogCommonHex(kUserPassword, true));

  auto done =
      Call(path, ivan, {std::string("pwd1=") + kUserPassword, "pwd2=" + fresh, "pwd3=" + fresh},
           "10.0.0.5");
  EXPECT_EQ(done->Document->Root()->Value(), "true");
  EXPECT_EQ(Scalar("select PWD_HASH from DC_USERS where USER_ID = 5"),
            StreebogCommonHex(fresh, true));
  // A successful change also lifts the demand for a new password that was set at the start.
  EXPECT_EQ(Scalar("select MUST_CHANGE_PWD from DC_USERS where USER_ID = 5"), "0");
  EXPECT_NE(Journal().find("Пароль для 5 успешно изменен, обращение с адреса 10.0.0.5"),
            std::string::npos)
      << Journal();
  // The check is inside SignIn, which expects the login to be accepted with the new password.
  SignIn("ivan", fresh);
}

// Guessing the current password is slowed as sign-in is; a token of
// another installation names nobody whose password could change here.
TEST_F(AdminHandlersTest, PasswordChangeCountsWrongCurrentPasswordsAndNeedsAnOwnToken) {
  const Caller ivan = Ivan();
  const std::string path = "/webservice/app.admin/pwd";
  const std::string fresh = "Новый-пароль-7";
  Caller foreign = ivan;
  foreign.user.OwnIssuer = false;
  // The current password is right here, so the refusal comes from the token's issuer alone.
  EXPECT_EQ(Refusal(path, foreign,
                    {std::string("pwd1=") + kUserPassword, "pwd2=" + fresh, "pwd3=" + fresh}),
            "Отказано в доступе, неавторизованный пользователь");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(
        Refusal(path, ivan, {"pwd1=guess" + std::to_string(i), "pwd2=" + fresh, "pwd3=" + fresh}),
        "Пользователь не найден, заблокирован, либо неверно указан ");
  // The fourth attempt has the right password and is still refused: after three wrong ones the
  // lock is looked at first. Otherwise someone guessing would learn from the answer when a guess
  // was right.
  EXPECT_EQ(
      Refusal(path, ivan, {std::string("pwd1=") + kUserPassword, "pwd2=" + fresh, "pwd3=" + fresh}),
      "Исчерпано количество ошибочных авторизаций, блокировка на некоторое время");
  EXPECT_EQ(Scalar("select PWD_HASH from DC_USERS where USER_ID = 5"),
            StreebogCommonHex(kUserPassword, true));
}

// A new database has no modules stored for the web administrator: the
// administration services are open to it all the same, and stored ones add.
TEST_F(AdminHandlersTest, TheWebAdministratorHasTheAdministrationWithoutStoredModules) {
  Exec("delete from DC_USER_MODULES where USER_ID = -1");
  Caller admin = Admin();
  // With no rows stored for user -1, the one entry must come from the server itself, with role 1.
  ASSERT_EQ(admin.access.size(), 1u);
  EXPECT_EQ(admin.access[0].Name, "app.admin");
  EXPECT_EQ(admin.access[0].Role, 1);
  EXPECT_EQ(Refusal(Path("status"), admin), "");

  // The stored role 0 must not weaken the built-in role 1, nor may the module be listed twice,
  // while app.x is simply added with its own role.
  Exec("insert into DC_USER_MODULES values (-1, 'app.admin', 0)");
  Exec("insert into DC_USER_MODULES values (-1, 'app.x', 2)");
  // Sign-in is reset and set up again before the new token is issued, so that nothing kept from
  // the first sign-in decides the result.
  TEST_ResetSignIn();
  InitializeSessionControl();
  admin = Admin();
  ASSERT_EQ(admin.access.size(), 2u);
  EXPECT_EQ(admin.access[0].Name, "app.admin");
  EXPECT_EQ(admin.access[0].Role, 1);
  EXPECT_EQ(admin.access[1].Name, "app.x");
  EXPECT_EQ(admin.access[1].Role, 2);
}

// Needs neither the fixture nor a database, as the function depends on its argument alone.
TEST(PasswordClasses, EveryClassIsNeededAndCyrillicCounts) {
  // "Abcdef12" lacks a sign and "ABCDEF1!" a small letter. The last two lack a small letter as
  // well and end in half of a two-byte UTF-8 character: "а" is D0 B0, and neither byte alone may
  // pass for a letter.
  const std::map<std::string, bool> cases = {
      {"Abcdef12", false}, {"Abcdef12!", true},    {"абвгдЕ1.", true},     {"шщШ1!abc", false},
      {"ABCDEF1!", false}, {"Пароль-2026!", true}, {"ABCD12!\xD0", false}, {"ABCD12!\xB0", false},
  };
  for (const auto& [password, expected] : cases)
    EXPECT_EQ(PasswordHasAllClasses(password), expected) << password;
}

}  // namespace
}  // namespace morvanta
