// The MAX chat exchange against a fake MAX relay on 127.0.0.1 and a school
// database: the member diff, paging, the 3-hour gate, lost chats, the
// local relay, failures and what reaches the journal.
#include "exchanges/regional/MaxChats.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchanges/regional/MessengerChats.h"
#include "exchanges/regional/SferumChats.h"
#include "exchanges/regional/tests/ChatTestKit.h"
#include "exchanges/regional/tests/FakeMaxRelay.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "server/ServerSettings.h"
#include "server/testing/SetClock.h"

namespace morvanta {
namespace {

using chattest::Cells;
using chattest::FakeMaxRelay;
using chattest::kToken;
using chattest::RunResult;

// Runs the MAX update task on rows put into the database and then compares what the relay was
// sent, what was written back and what the journal says. Chat work is a flat list: a header row,
// the member rows that belong to it, and an end row after the last chat. Settings, the messenger
// window and the MAX state outlive a single test, so the fixture resets them on both sides. Tests
// that loop over cases build a fresh database and relay for each case, and tests about time
// install a clock they can set.
constexpr const char* kMaxReference = "velistra.dnevnik2018:max";
// TDateTime counts in days, so an hour is a twenty-fourth.
constexpr double kHour = 1.0 / 24;

// Builds the users field of an add call as the relay receives it: a list of one member, with the
// id as a bare number. The exact text is compared, so field order matters.
std::string Users(const std::string& id, const std::string& role, const std::string& member) {
  return "[{\"sferum_id\":" + id + ",\"chat_role\":\"" + role + "\",\"member_role\":\"" + member +
         "\"}]";
}
std::string Removal(const std::string& id) {
  return "[{\"sferum_id\":" + id + ",\"reason\":\"other\"}]";
}

class MaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A start remembered from an earlier test could otherwise hold back the chat work or refuse a
    // scheduled run in this one.
    TEST_ResetMessengerWindow();
    TEST_ResetMaxState();
    oldBase_ = Settings().MaxApiBase;
    oldLocal_ = Settings().MaxLocalRelay;
    // The relay listens on its own address, known only once it exists, so the setting is filled in
    // here and put back in TearDown.
    MutableSettings().MaxApiBase = relay_.peer.BaseUrl();
  }
  void TearDown() override {
    MutableSettings().MaxApiBase = oldBase_;
    MutableSettings().MaxLocalRelay = oldLocal_;
    TEST_ResetMessengerWindow();
    TEST_ResetMaxState();
  }

  // By default this is a one-off run with a zero time mark, which neither the 3-hour gate nor the
  // messenger window holds back.
  RunResult Run(TDateTime timemark = 0, bool runOnce = true, const std::string& params = "") {
    return db_->Run(ContentProviderClass<TMaxUpdateTask>(), kMaxReference, params, timemark,
                    runOnce);
  }
  // A chat header of DC_MAX_CHATS.
  void Header(const std::string& type, std::optional<std::string> chatId, int64_t classId,
              const std::string& chatTitle = "5А · Школа") {
    // A header without a chat id asks for a chat to be created. The subject is filled in for
    // grade_subject alone, and chatTitle is what the relay's own title is compared with.
    db_->Row("DC_MAX_CHATS", {{"CHAT_TYPE", type},
                              {"CHAT_ID", chatId},
                              {"CLASS_ID", std::to_string(classId)},
                              {"CLASS_CAPTION", "5А"},
                              {"CLASS_CODE", "ejd-5a"},
                              {"CLASS_DIGIT", "А"},
                              {"CLASS_INDEX", "5"},
                              {"SUBJECT_NAME", type == "grade_subject" ? "Алгебра" : ""},
                              {"CHAT_TITLE", chatTitle}});
  }
  // The row names no chat: it belongs to the header inserted before it, so the order of calls in a
  // test matters. Of the kinds used here, 14 is sent as teacher, 10 as student and 20 as parent.
  void Member(const std::string& id, int kind, int admin) {
    db_->Row("DC_MAX_CHATS", {{"MEMBER_ID", id},
                              {"MEMBER_TYPE_ID", std::to_string(kind)},
                              {"IS_ADMIN", std::to_string(admin)}});
  }
  void End() { db_->Row("DC_MAX_CHATS", {{"CHAT_TYPE", "end"}}); }
  // Counts how often the chat list was asked for, which tells a run that did chat work from one
  // that skipped it.
  size_t ChatWorkRuns() { return CallLog(db_->Connection(), "DC_MAX_CHATS").size(); }

  // Held by pointer so that a test can replace the database between its cases.
  std::unique_ptr<chattest::ChatDatabase> db_ = std::make_unique<chattest::ChatDatabase>();
  FakeMaxRelay relay_;
  std::string oldBase_, oldLocal_;
};

TEST_F(MaxTest, WantedMembersAgainstActualMembers) {
  // Wanted: A (admin) and B; present: A (not admin) and C. In a parents'
  // chat C stays.
  for (const std::string chat : {"601", "602"}) {
    relay_.Title(chat, "5А · Школа");
    // Both chats start with the same three members, so the differing outcomes come from the chat
    // type and the wanted rows.
    relay_.Members(chat, {{"1001", false}, {"3003", true}, {"ab12", false}});
  }
  Header("grade", "601,https://max.ru/join/601", 10);
  // 1001 is present without admin rights but wanted with them. The role change is carried out as a
  // removal followed by a new add, so 1001 shows up in both lists below.
  Member("1001", 14, 1);
  // The blanks do not reach the relay: the add call carries 2002.
  Member(" 2002 ", 10, 0);
  Member("AB12 ", 10, 0);  // the same member in other letters and blanks
  Header("parent", "602", 10);
  Member("1001", 14, 1);
  Member("2002", 20, 0);
  Member("ab12", 20, 0);
  End();
  RunResult r = Run();
  ASSERT_EQ(r.error, "");

  // 3003 is wanted in neither chat, yet it is removed from 601 only; the parents' chat 602 loses
  // just 1001, whose role changes.
  EXPECT_EQ(relay_.MemberCalls("removeChatUsers"),
            (std::vector<std::string>{"601:" + Removal("1001"), "601:" + Removal("3003"),
                                      "602:" + Removal("1001")}));
  EXPECT_EQ(
      relay_.MemberCalls("addChatUsers"),
      (std::vector<std::string>{
          "601:" + Users("1001", "teacher", "admin"), "601:" + Users("2002", "student", "member"),
          "602:" + Users("1001", "teacher", "admin"), "602:" + Users("2002", "parent", "member")}));
  EXPECT_TRUE(db_->Logged("Макс: Роль пользователя в чате изменилась, id 1001"));
  EXPECT_TRUE(db_->Logged("Макс: участник Id=AB12 уже состоит в группе"));
  EXPECT_TRUE(db_->Logged("В чате Макс [grade] остались лишние пользователи [3003], удаляем 1 шт"));
  EXPECT_TRUE(db_->Logged("В родительском чате Макс остались лишние пользователи, игнорируем"));
  EXPECT_TRUE(relay_.Forms("editChat").empty()) << "titles were equal";
  EXPECT_TRUE(relay_.Forms("createChat").empty());
  // Forms carry the token encoded, as form posts with their charset.
  auto seen = chattest::RequestsTo(relay_.peer, "/method/educationSchool.getChatByID");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(seen[0].body, "access_token=vk1.a.SeCrEt-t0ken&chat_id=601");
  // The mark that the run returns is also the one kept in its task row.
  EXPECT_EQ(r.timemark, db_->RowTimemark(kMaxReference));
  EXPECT_NE(r.timemark, 0);
}

TEST_F(MaxTest, NewChatsAreCreatedAndStoredChangedOnesEdited) {
  // The relay's title differs from the header's, which is what brings about the editChat call for
  // 700.
  relay_.Title("700", "старое название");
  Header("teacher", std::nullopt, 1, "Учительская");
  Member("1001", 14, 1);  // members of a chat made in this run wait for the next
  Header("grade_subject", std::nullopt, 70, "Алгебра 5А");
  Header("grade", "700", 10, "5А · Школа");
  End();
  // The journal row has to exist, because the new subject chat's reference is written into it.
  db_->Exec("insert into CJ2_JOURNAL (OBJ_ID) values (70)");
  RunResult r = Run();
  ASSERT_EQ(r.error, "");
  auto creates = relay_.Forms("createChat");
  ASSERT_EQ(creates.size(), 2u);
  // The title field takes the class caption "5А", while the header's own title travels as
  // chat_title.
  const std::map<std::string, std::string> subject = {{"access_token", kToken},
                                                      {"title", "5А"},
                                                      {"type", "grade_subject"},
                                                      {"parallel", "5"},
                                                      {"litera", "А"},
                                                      {"ejd_class_id", "ejd-5a"},
                                                      {"academic_year", "2025/2026"},
                                                      {"subject", "Алгебра"},
                                                      {"ejd_school_id", "1027700000001"},
                                                      {"chat_title", "Алгебра 5А"}};
  EXPECT_EQ(creates[1], subject);
  const std::string stamp = FormatDateTime("dd.mm.yyyy hh:nn:ss", r.timemark);
  // The relay numbers new chats from 900 in header order, so the teachers' chat gets 900. Its
  // reference is added as parameter 3357 of object 1, and the run's time mark follows as text
  // under 3470.
  EXPECT_EQ(db_->ValAdds(),
            (std::vector<std::string>{"3357;1;900,https://max.ru/join/900", "3470;1;" + stamp}));
  // The second new chat, 901, belongs to a subject, so its reference goes to the journal row and
  // not among the added values.
  EXPECT_EQ(db_->Value("select CHAT_ID from CJ2_JOURNAL where OBJ_ID = 70"),
            "901,https://max.ru/join/901");
  EXPECT_TRUE(relay_.Forms("addChatUsers").empty());
  auto edits = relay_.Forms("editChat");
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0]["chat_id"], "700");
  EXPECT_EQ(edits[0]["chat_title"], "5А · Школа");
  EXPECT_TRUE(db_->Logged("Редактируем Макс чат (updateChat) 5А [grade]GroupID=700."));
  EXPECT_TRUE(db_->Logged("Обновляем чат Макс, chat_id = 700"));
}

TEST_F(MaxTest, TwoMarkersMeanThreeMemberRequests) {
  relay_.Title("601", "5А · Школа");
  // Five members in pages of two come as 1-2, 3-4 and 5. The first two pages end with markers m+2
  // and m+4, and the third has an empty one, which ends the reading.
  relay_.PageSize(2);
  relay_.Members("601", {{"1", false}, {"2", false}, {"3", false}, {"4", false}, {"5", false}});
  Header("grade", "601", 10);
  for (const char* id : {"1", "2", "3", "4", "5"}) Member(id, 10, 0);
  End();
  ASSERT_EQ(Run().error, "");
  auto pages = chattest::RequestsTo(relay_.peer, "/method/educationSchool.getChatMembers");
  ASSERT_EQ(pages.size(), 3u);
  // The task still asks for 50; how many members come back is up to the relay.
  EXPECT_EQ(pages[0].body, std::string("access_token=") + kToken + "&chat_id=601&count=50");
  // Raw bodies are compared because a decoded form would not show whether the plus sign had been
  // encoded on the way.
  EXPECT_EQ(pages[1].body,
            std::string("access_token=") + kToken + "&chat_id=601&marker=m+2&count=50");
  EXPECT_EQ(pages[2].body,
            std::string("access_token=") + kToken + "&chat_id=601&marker=m+4&count=50");
  EXPECT_TRUE(db_->Logged("Макс GetChatMembers 601, продолжаем выборку m+4"));
  EXPECT_TRUE(relay_.Forms("addChatUsers").empty()) << "all five were found";
  EXPECT_TRUE(relay_.Forms("removeChatUsers").empty());
}

TEST_F(MaxTest, ChatWorkAtMostEveryThreeHoursLessonsAtEveryRun) {
  relay_.Title("601", "5А · Школа");
  Header("grade", "601", 10);
  End();
  db_->Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID) values (91)");
  // The lesson stays in the list throughout, so each run has one call to start whether or not
  // chats are handled.
  db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1"}, {"CHAT_ID", "77,l"}});
  const TDateTime start = EncodeDateTime(2026, 2, 3, 10, 0, 0, 0);
  testing::SetClock clock(start);
  Clock* old = TEST_SetClock(&clock);
  const TDateTime oldMark = EncodeDateTime(2026, 1, 1, 0, 0, 0, 0);
  struct Step {
    double hoursLater;  // from the start
    bool runOnce;
    bool chatWork;
  };
  // The gate counts from the last chat work, so the run at 4 hours is measured from 0. The one-off
  // run at 4.2 passes although only 0.2 hours have gone by. At -24 the remembered time lies in the
  // future: no work is done, but counting starts again there, so -22 is 2 hours on and still
  // early, and -20.9 is 3.1 hours on and due.
  const std::vector<Step> steps = {
      {0, false, true},     // never before
      {2, false, false},    // 2 hours after it
      {4, false, true},     // 4 hours after it
      {4.2, true, true},    // a one-off run 10 minutes later
      {-24, false, false},  // the clock set back: only the last run is reset
      {-22, false, false},  // 2 hours after that
      {-20.9, false, true},
  };
  size_t calls = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.hoursLater);
    clock.now_ = start + step.hoursLater * kHour;
    const size_t before = ChatWorkRuns();
    // The same old mark goes in at each step, so a mark that comes back unchanged shows that the
    // run left it alone.
    RunResult r = Run(oldMark, step.runOnce);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(ChatWorkRuns(), before + (step.chatWork ? 1 : 0));
    // Only chat work moves the time mark.
    if (step.chatWork) {
      EXPECT_NE(r.timemark, oldMark);
    } else {
      EXPECT_EQ(r.timemark, oldMark);
    }
    // The relay keeps its forms across the steps, so the expected total grows by one each time.
    EXPECT_EQ(relay_.Forms("callStart").size(), ++calls) << "calls start at every run";
  }
  // The relay builds both values from the chat id it is sent, so "77,l" must have been cut to 77
  // before the call.
  EXPECT_EQ(db_->Value("select INST_ID || ' ' || INST_LINK || ' ' || INST_STATUS from "
                       "CJ2_JOURNAL_LESSONS where OBJ_ID = 91"),
            "call-77 https://max.ru/call/77 1");
  EXPECT_TRUE(db_->Logged("Макс callStart 77, UserId = 1, LessonName = "));
  TEST_SetClock(old);
}

TEST_F(MaxTest, LostChatsLoseTheirReferenceAndTheirMemberRows) {
  struct Case {
    std::string method;
    std::string code;
    std::string type;
    bool cleared;  // the reference is cleared and the members skipped
    bool added;    // every wanted member is added (members not known)
  };
  // Codes 104, 100, 10 and 927 clear the reference at the calls listed here, while 15 keeps it.
  // With 15 from getChatByID the wanted member is still added; with 15 from getChatMembers nobody
  // is.
  const std::vector<Case> cases = {
      {"getChatByID", "104", "grade", true, false},
      {"getChatByID", "100", "parent", true, false},
      {"getChatByID", "10", "grade_subject", true, false},
      {"editChat", "927", "teacher", true, false},
      {"getChatMembers", "927", "grade", true, false},
      {"getChatMembers", "10", "grade_subject", true, false},
      {"getChatByID", "15", "grade", false, true},
      {"getChatMembers", "15", "grade", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.code + " " + c.type);
    // Reset first, so that the old database is gone before the new one is built; a plain
    // assignment would build the new one while the old still exists.
    db_.reset();
    db_ = std::make_unique<chattest::ChatDatabase>();
    // Errors set on a relay stay set, so each case has its own, and the setting is pointed at it
    // instead of the fixture's relay.
    FakeMaxRelay relay;
    MutableSettings().MaxApiBase = relay.peer.BaseUrl();
    TEST_ResetMaxState();
    TEST_ResetMessengerWindow();
    // editChat is called only when the titles differ, so that case needs another title for its
    // error to be met.
    relay.Title("601", c.method == "editChat" ? "другое" : "5А · Школа");
    relay.Error(c.method, "601", c.code);
    // The reference is stored in both places, so the checks can tell which of them the chat type
    // clears.
    db_->Exec("insert into CJ2_JOURNAL (OBJ_ID, CHAT_ID) values (10, '601,l')");
    db_->Exec("insert into VALS (OBJ_ID, PARAM_ID, SVAL, VAL) values (10, 3336, '601,l', '601,l')");
    Header(c.type, "601,l", 10);
    Member("1001", 14, 0);
    Header("grade", "602", 11);  // the next chat goes on
    End();
    relay.Title("602", "5А · Школа");
    // Member 5 is not wanted in 602. Its removal proves that the run went on to the next chat
    // after the trouble with 601.
    relay.Members("602", {{"5", false}});
    RunResult r = Run();
    ASSERT_EQ(r.error, "");
    const bool journal = c.type == "grade_subject";
    // The parameter holding the reference depends on the chat type: 3357 for teachers, 3359 for
    // parents and 3336 for a class.
    const int param = c.type == "teacher" ? 3357 : c.type == "parent" ? 3359 : 3336;
    if (c.cleared && journal) {
      EXPECT_EQ(db_->Value("select CHAT_ID from CJ2_JOURNAL where OBJ_ID = 10"), "<null>");
      EXPECT_TRUE(db_->Logged("Ссылка на Макс чат удалена из журнала по предмету"));
    } else if (c.cleared) {
      // Clearing shows up as an added empty value for object 10, not as a deleted row.
      EXPECT_EQ(db_->ValAdds(), std::vector<std::string>{std::to_string(param) + ";10;<null>"});
      EXPECT_TRUE(
          db_->Logged("Ссылка на Макс чат удалена из соответствующего объекта (класс/школа)"));
    } else {
      EXPECT_TRUE(db_->ValAdds().empty());
      EXPECT_EQ(db_->Value("select CHAT_ID from CJ2_JOURNAL where OBJ_ID = 10"), "601,l");
    }
    EXPECT_EQ(relay.Forms("addChatUsers").size(), c.added ? 1u : 0u);
    // The same single removal is expected in each case: nobody is ever taken out of 601.
    EXPECT_EQ(relay.MemberCalls("removeChatUsers"),
              std::vector<std::string>{"602:" + Removal("5")});
  }
}

TEST_F(MaxTest, TheRegisterTasksRelayAndParametersServeThisAndLaterRuns) {
  // A second peer stands for the local relay, so which of the two was called shows which address
  // the run chose.
  testkit::HttpPeer local;
  local.On("*", "*", {200, {}, "{\"response\":1}"});
  MutableSettings().MaxLocalRelay = local.BaseUrl() + "/api/max";
  db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1"}, {"CHAT_ID", "77"}});
  // A register elsewhere: the relay of the setting, the register's parameters.
  const int64_t id = AddTaskRow(db_->Connection(), "velistra.rks:update",
                                "uri=https://register.example/api\nraw.X-Register=1");
  ASSERT_EQ(Run(0, true, "raw.X-Own=1").error, "");
  auto calls = chattest::RequestsTo(relay_.peer, "/method/educationSchool.callStart");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("X-Register"), "1");
  // While a register task exists its parameters replace the run's own instead of being merged with
  // them.
  EXPECT_EQ(calls[0].Header("X-Own"), "");
  // A register on this machine: the local relay, for later runs too.
  db_->Exec("update DC_TASKS set TASKPARAMS = 'uri=http://127.0.0.1:8080/rks' where ID = " +
            std::to_string(id));
  ASSERT_EQ(Run().error, "");
  // With the register task gone nothing names this machine any more, so the third run reaches the
  // local relay only because the second one's choice was remembered.
  db_->Exec("delete from DC_TASKS where ID = " + std::to_string(id));
  ASSERT_EQ(Run(0, true, "raw.X-Own=1").error, "");
  auto seen = local.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The method path is appended to the setting's own path, so "/api/max" stays in front.
  EXPECT_EQ(seen[0].path, "/api/max/method/educationSchool.callStart");
  EXPECT_EQ(seen[1].Header("X-Own"), "1") << "without a register task the run's own parameters";
  // Still the single call of the first run; the two later ones went to the local peer.
  EXPECT_EQ(relay_.peer.Requests().size(), 1u);
}

TEST_F(MaxTest, FailuresAndWhatTheyEnd) {
  struct Case {
    const char* name;
    std::function<void(FakeMaxRelay&)> arrange;
    std::string error;        // the start of the run's error; "" for a run that goes on
    std::string logged = "";  // a journal line that must be there
  };
  const std::vector<Case> cases = {
      {"missing setting", [&](FakeMaxRelay&) { db_->Exec("delete from VALL"); },
       "Не внесен токен доступа Макс, ОГРН организации, либо не указан учебный год"},
      {"empty relay setting", [&](FakeMaxRelay&) { MutableSettings().MaxApiBase = ""; },
       "В параметрах интерфейса не указан параметр URI"},
      {"create status", [&](FakeMaxRelay& r) { r.Status("createChat", 500); },
       "Ошибка создания чата: #500", "Ошибка создания чата: #500"},
      {"create error", [&](FakeMaxRelay& r) { r.Error("createChat", "*", "15"); },
       "Макс createChat.Error #15 Токен авторизации некорректный, либо не относится к данной "
       "организации. failed",
       "Ошибка при создании чата Макс, получен ответ #15"},
      {"drop status", [&](FakeMaxRelay& r) { r.Status("dropChatForAll", 503); },
       "Ошибка удаления чата: #503"},
      {"drop error", [&](FakeMaxRelay& r) { r.Error("dropChatForAll", "9", "5"); },
       "Макс editChat.Error #5 В систему не внесен токен авторизации. failed"},
      {"drop of a chat gone already",
       [&](FakeMaxRelay& r) { r.Error("dropChatForAll", "9", "104"); }, ""},
      {"update and member failures are reported",
       [&](FakeMaxRelay& r) {
         // Three different calls fail in one run, and the run still ends without an error; the
         // failures appear in the journal only.
         r.Status("getChatByID", 500);
         r.Status("addChatUsers", 502);
         r.Status("callStart", 500);
       },
       "", "Ошибка добавления пользователя в чат: #502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    db_ = std::make_unique<chattest::ChatDatabase>();
    FakeMaxRelay relay;
    MutableSettings().MaxApiBase = relay.peer.BaseUrl();
    TEST_ResetMaxState();
    TEST_ResetMessengerWindow();
    relay.Title("601", "5А · Школа");
    Header("grade", "601", 10);
    Member("1001", 14, 0);
    // The case names also steer the test: those starting with "create", "empty" or "update" get
    // extra rows or checks. Without a header that lacks a chat id, createChat would not be called
    // at all.
    if (std::string(c.name).starts_with("create")) Header("parent", std::nullopt, 10);
    End();
    // "9,l" is sent as chat 9, the id that the drop cases set their errors for.
    db_->Row("DC_SFERUM_DELETE", {{"CHAT_ID", "9,l"}, {"TYPE_ID", "GRADE"}, {"OBJ_ID", "10"}});
    db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1"}, {"CHAT_ID", "77"}});
    // Comes after the setup because it overrides parts of it: one case deletes settings from the
    // new database, another blanks the relay address set above.
    c.arrange(relay);
    const TDateTime oldMark = EncodeDateTime(2026, 1, 1, 0, 0, 0, 0);
    RunResult r = Run(oldMark);
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    // An empty prefix matches any text, so a run that should go on needs this exact check as well.
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(relay.Forms("dropChatForAll").size(), 1u);
      EXPECT_NE(r.timemark, oldMark);
    } else {
      // A failed run hands back the mark it was given, so the next run starts from the same point.
      EXPECT_EQ(r.timemark, oldMark);
    }
    if (!c.logged.empty()) {
      // The bracket ties the text to the start of a journal message, so a match inside a longer
      // message does not count.
      EXPECT_NE(db_->Journal().find("] " + c.logged), std::string::npos) << db_->Journal();
    }
    if (std::string(c.name).starts_with("empty")) {
      EXPECT_TRUE(relay.peer.Requests().empty());
    }
    // getChatByID failed in this case, yet the member was still sent to the chat, once.
    if (std::string(c.name).starts_with("update")) {
      EXPECT_EQ(relay.Forms("addChatUsers").size(), 1u) << "members of a chat not updated";
    }
  }
}

TEST_F(MaxTest, ASferumRunTwoMinutesBeforeRefusesAScheduledRun) {
  const TDateTime start = EncodeDateTime(2026, 2, 3, 10, 0, 0, 0);
  testing::SetClock clock(start);
  Clock* old = TEST_SetClock(&clock);
  // Both exchanges talk to the same peer here; what links them is the messenger window they share.
  MutableSettings().SferumApiBase = relay_.peer.BaseUrl();
  db_->Exec("insert into VALS (OBJ_ID, PARAM_ID, VAL) values (1, 3357, '5,l')");
  const RunResult sferum = db_->Run(ContentProviderClass<TVKSferumUpdateTask>(),
                                    "velistra.dnevnik2018:sferum", "", 0, false);
  ASSERT_EQ(sferum.error, "");
  // A day has 24 * 60 minutes, so this is 10:02.
  clock.now_ = start + 2.0 / (24 * 60);
  EXPECT_EQ(Run(0, false).error,
            "Выгрузка Велистра -> Макс уже выполнялась, откладываем до следующего цикла доступа");
  // The refusal comes before the chat list is asked for.
  EXPECT_EQ(ChatWorkRuns(), 0u);
  EXPECT_EQ(Run(0, true).error, "") << "a one-off run is not refused";
  clock.now_ = start + 4.0 / (24 * 60);  // 4 minutes after the Sferum run, 2 after it
  EXPECT_EQ(Run(0, false).error,
            "Выгрузка Велистра -> Макс уже выполнялась, откладываем до следующего цикла доступа")
      << "the one-off run recorded its start";
  TEST_SetClock(old);
}

TEST_F(MaxTest, TheAccessTokenNeverReachesTheJournal) {
  // The rows below are chosen so that one run passes through all eight methods. The other title
  // leads to editChat, the lost admin right of member 1 to a removal and an add, and the unwanted
  // member 2 to a removal.
  relay_.Title("601", "другое");
  relay_.Members("601", {{"1", true}, {"2", false}});
  Header("grade", "601", 10);
  Member("1", 14, 0);
  Header("teacher", std::nullopt, 1);
  End();
  db_->Row("DC_SFERUM_DELETE", {{"CHAT_ID", "9"}, {"TYPE_ID", "GRADE"}, {"OBJ_ID", "10"}});
  db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1"}, {"CHAT_ID", "77"}});
  ASSERT_EQ(Run().error, "");
  // Without this check a method that was not called would pass the token search unnoticed.
  for (const char* method : {"createChat", "getChatByID", "editChat", "dropChatForAll",
                             "getChatMembers", "addChatUsers", "removeChatUsers", "callStart"}) {
    EXPECT_FALSE(relay_.Forms(method).empty()) << method;
  }
  // The second run fails at callStart, so the journal also holds the text written for a failed
  // call.
  relay_.Status("callStart", 500);
  ASSERT_EQ(Run().error, "");
  const std::string journal = db_->Journal();
  EXPECT_EQ(journal.find(kToken), std::string::npos) << journal;
  // Shows that the requests are journalled at all; otherwise an empty journal would satisfy the
  // search for the token.
  EXPECT_NE(journal.find("] Начинаем отправку пакета по адресу: " + relay_.peer.BaseUrl() +
                         "/method/educationSchool.editChat []"),
            std::string::npos)
      << journal;
}

TEST(MaxMemberLookup, IgnoresCaseAndSurroundingBlanks) {
  // The third id has a blank inside. Only the outer ones are ignored, so "X Y" finds it and "xy"
  // does not.
  const std::vector<TMaxMember> members = {{"1001", false}, {"Ab12", true}, {"x y", false}};
  struct Case {
    const char* id;
    // The position in the list, or -1 when nothing matches. An empty id finds nobody, and "10011"
    // shows that whole ids are compared, not their beginnings.
    int index;
  } cases[] = {{"1001", 0}, {" 1001\t", 0}, {"aB12", 1}, {" AB12 ", 1},
               {"X Y", 2},  {"xy", -1},     {"", -1},    {"10011", -1}};
  for (const Case& c : cases) EXPECT_EQ(FindMaxMember(members, c.id), c.index) << c.id;
}

}  // namespace
}  // namespace morvanta
