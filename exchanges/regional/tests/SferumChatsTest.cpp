// The VK Sferum chat exchange against a fake VK relay on 127.0.0.1 and a
// school database: what the relay was asked, what the database got back,
// what the journal says, and the run's time mark.
#include "exchanges/regional/SferumChats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exchanges/regional/MessengerChats.h"
#include "exchanges/regional/tests/ChatTestKit.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/StringList.h"
#include "server/ServerSettings.h"
#include "server/testing/SetClock.h"

namespace morvanta {
namespace {

using chattest::Cells;
using chattest::DecodeForm;
using chattest::kToken;
using testkit::HttpReply;
using testkit::HttpRequest;

using chattest::RunResult;

// Names the task row that Run() executes. The same reference reads back the time mark stored in
// that row, so both must use this one string.
constexpr const char* kReference = "velistra.dnevnik2018:sferum";
// A bare success with no data in it. For calls whose result is not read it means done, but for
// createChat and getInviteLink it serves as a malformed answer, because it holds neither a chat_id
// nor a link.
constexpr const char* kOk = "{\"response\":1}";
// One text covers several gaps: the tests get it both when parameter 3351 is deleted and when the
// school year in LISTVALS is empty.
constexpr const char* kNoSettings =
    "Не внесены настройки Сферум (идентификатор группы ОУ или токен доступа), ОГРН организации, "
    "либо не указан учебный год";

// The code goes into the JSON unquoted, so pass digits only. The two fixed texts come back at the
// end of the run's error as "Access denied (нет доступа)".
std::string ErrorReply(const std::string& code) {
  return "{\"error\":{\"error_code\":" + code +
         ",\"error_msg\":\"Access denied\",\"error_text\":\"нет доступа\"}}";
}

// Each test gets its own database and relay. A test queues rows that the exchange's stored
// procedures will return, calls Run(), then reads the relay's recorded requests, the database and
// the journal. Rows come back in the order they were queued, and that order matters: a member row
// belongs to the header row before it.
class SferumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The messenger window outlives a single run, so it is cleared before and after each test.
    // Otherwise a run in one test could get a scheduled run in another one refused.
    TEST_ResetMessengerWindow();
    // The old address must be saved before InstallRoutes() overwrites the setting, or TearDown()
    // would restore the address of this test's own relay.
    oldBase_ = Settings().SferumApiBase;
    InstallRoutes();
  }
  // GoogleTest calls this even after a failed ASSERT in the test body, so the changed process-wide
  // setting does not leak into later tests.
  void TearDown() override {
    MutableSettings().SferumApiBase = oldBase_;
    TEST_ResetMessengerWindow();
  }

  // The relay answers every call with success.
  void InstallRoutes() {
    // Set again on each call, which also repairs the setting after a test case has emptied it.
    MutableSettings().SferumApiBase = relay_.BaseUrl();
    // The handler outlives this function, so it shares ownership of the counter; the counter is
    // atomic because a handler may run outside the test's thread. Each InstallRoutes() starts a
    // new counter at 500, so the first chat created is 500, the next 501, and so on.
    auto next = std::make_shared<std::atomic<int>>(500);
    relay_.OnCall("POST", "/method/educationSchool.createChat", [next](const HttpRequest&) {
      return HttpReply{200, {}, "{\"response\":{\"chat_id\":" + std::to_string((*next)++) + "}}"};
    });
    relay_.OnCall("POST", "/method/messages.getInviteLink", [](const HttpRequest& r) {
      return HttpReply{200,
                       {},
                       "{\"response\":{\"link\":\"https://vk.me/join/" +
                           DecodeForm(r.query)["peer_id"] + "\"}}"};
    });
    // Nothing is read from the replies to these methods, so a plain success will do. Registering
    // them again also replaces any error reply that an earlier case put on the same path.
    for (const char* method : {"educationSchool.editChat", "messages.dropChatForAll",
                               "educationSchool.addChatUsers", "educationSchool.removeChatUsers",
                               "messages.setCallParticipantsRole", "calls.forceFinish"}) {
      relay_.On("POST", std::string("/method/") + method, {200, {}, kOk});
    }
    // The fixed call id lets a test follow it from this reply into the role call and into the
    // lesson's row.
    relay_.On(
        "POST", "/method/calls.start",
        {200, {}, "{\"response\":{\"call_id\":\"c-77\",\"join_link\":\"https://vk.com/call/j\"}}"});
  }

  // One run as the task process makes it.
  chattest::RunResult Run(const std::string& params = "", TDateTime timemark = 0,
                          bool runOnce = true) {
    // With runOnce true, the default here, the messenger window does not refuse the run, so a test
    // may run several times in a row. A timemark of 0 means there was no earlier run and reaches
    // the procedures as null.
    return db_->Run(ContentProviderClass<TVKSferumUpdateTask>(), kReference, params, timemark,
                    runOnce);
  }

  // The relay keeps its requests for the whole test, so after a second Run() the list still begins
  // with those of the first. Compare counts from before and after when a test runs more than once.
  std::vector<HttpRequest> Calls(const std::string& method) const {
    return chattest::RequestsTo(relay_, "/method/" + method);
  }
  // A call that was never made gives an empty map, so a test that looks up a parameter gets "" and
  // a readable mismatch instead of reading past the end.
  std::map<std::string, std::string> Query(const std::string& method, size_t index = 0) const {
    auto calls = Calls(method);
    return index < calls.size() ? DecodeForm(calls[index].query)
                                : std::map<std::string, std::string>{};
  }
  // "user id/role-or-reason" of each member call to a chat.
  std::vector<std::string> Members(const std::string& method) const {
    std::vector<std::string> out;
    for (auto& r : Calls(method)) {
      auto q = DecodeForm(r.query);
      TXmlDocument users;
      // The users parameter is itself JSON inside the form value and is decoded a second time.
      // Only the first user is read, so this helper relies on the exchange sending one user per
      // call.
      DecodeJson(q["users"], users.Root());
      const TXmlNode* user = users.Root()->FirstChild();
      // Added users carry chat_role and removed ones carry reason, so one helper serves both
      // methods: "502:1001/teacher" for an addition, "502:2002/graduated" for a removal.
      const TXmlNode* second =
          user->FindNode("chat_role") ? user->FindNode("chat_role") : user->FindNode("reason");
      out.push_back(q["chat_id"] + ":" + std::string(user->FindNode("user_id")->Value()) + "/" +
                    std::string(second->Value()));
    }
    return out;
  }
  // Stores the teachers' room as "id,link" in parameter 3357 of object 1. Tests about other stages
  // use "1,l" so that the run finds a complete room and neither creates one nor asks for its link.
  // A value without a comma makes the run fetch the link.
  void TeachersChat(const std::string& value) {
    db_->Exec("insert into VALS (OBJ_ID, PARAM_ID, VAL) values (1, 3357, '" + value + "')");
  }
  // The chat values steer the run: std::nullopt has the chat created, "601" has its link fetched,
  // and "601,l" is used as it stands. A changeMask of 1 causes an editChat for both of the class's
  // chats, and a negative objId marks a header to be skipped.
  void ClassHeader(int64_t classId, std::optional<std::string> parents,
                   std::optional<std::string> pupils, int changeMask = 0, int64_t objId = 1) {
    db_->Row("DC_SFERUM_CLASSCHATS", {{"OBJ_ID", std::to_string(objId)},
                                      {"CLASS_ID", std::to_string(classId)},
                                      {"CLASS_CAPTION", "5А"},
                                      {"CLASS_CODE", "ejd-5a"},
                                      {"CLASS_INDEX", "5"},
                                      {"OU_TITLE", "Школа №1"},
                                      {"PARENTS_CHAT_ID", parents},
                                      {"CHILD_CHAT_ID", pupils},
                                      {"CHANGE_MASK", std::to_string(changeMask)}});
  }
  // Empty arguments leave their column out of the row, so a row is an addition or a removal
  // depending on which id is given. Kind 14 is sent as teacher, 10 as student and 20 as parent.
  // Queue the header first, because the member goes to that header's chats.
  void Member(const std::string& proc, int kind, const std::string& add,
              const std::string& del = "", const std::string& reason = "") {
    Cells cells{{"OBJ_TYPE_ID", std::to_string(kind)}};
    if (!add.empty()) cells.push_back({"ADD_ID", add});
    if (!del.empty()) cells.push_back({"DEL_ID", del});
    if (!reason.empty()) cells.push_back({"DEL_REASON", reason});
    db_->Row(proc, cells);
  }
  // Cuts the time to whole seconds, the form in which stamps are written to the database. In this
  // format "mm" is the month and "nn" the minutes.
  std::string Stamp(TDateTime t) const { return FormatDateTime("yyyy-mm-dd hh:nn:ss", t); }

  // Held by pointer so that a test can drop the installation and build a new one halfway through,
  // as the failure cases do.
  std::unique_ptr<chattest::ChatDatabase> db_ = std::make_unique<chattest::ChatDatabase>();
  testkit::HttpPeer relay_;
  std::string oldBase_;
};

TEST_F(SferumTest, NewChatsAreCreatedLinkedStoredAndStamped) {
  // Neither class chat exists yet and no teachers' room is stored, so the run has to create three
  // chats.
  ClassHeader(10, std::nullopt, std::nullopt);
  Member("DC_SFERUM_CLASSCHATS", 14, "1001");
  Member("DC_SFERUM_CLASSCHATS", 10, "2001");
  Member("DC_SFERUM_CLASSCHATS", 20, "3001");
  // A removal has no ADD_ID; its reason is passed on to removeChatUsers unchanged.
  Member("DC_SFERUM_CLASSCHATS", 10, "", "2002", "graduated");
  RunResult r = Run();
  ASSERT_EQ(r.error, "");

  // The teachers' room (500), then the parents' (501) and class chat (502).
  auto creates = Calls("educationSchool.createChat");
  ASSERT_EQ(creates.size(), 3u);
  // The room belongs to no class or year: no optional parameter at all.
  const std::map<std::string, std::string> room = {{"access_token", kToken},
                                                   {"v", "5.100"},
                                                   {"school_id", "777"},
                                                   {"title", "Учительская"},
                                                   {"type", "teacher"}};
  // Comparing the whole map also catches a parameter too many, which checks of single keys would
  // miss.
  EXPECT_EQ(DecodeForm(creates[0].query), room);
  auto parents = DecodeForm(creates[1].query);
  const std::map<std::string, std::string> expected = {{"access_token", kToken},
                                                       {"v", "5.100"},
                                                       {"school_id", "777"},
                                                       {"title", "5А"},
                                                       {"type", "parent"},
                                                       {"parallel", "5"},
                                                       {"ejd_class_id", "ejd-5a"},
                                                       {"academic_year", "2025/2026"},
                                                       {"ejd_school_id", "1027700000001"},
                                                       {"chat_title", "5А · Родители · Школа №1"}};
  EXPECT_EQ(parents, expected);
  // The title is sent encoded, the token as it is.
  EXPECT_NE(creates[1].query.find("&title=5%D0%90&"), std::string::npos) << creates[1].query;
  // The decoded map has lost both the order and the encoding of the parameters, so the raw query
  // is checked: token first, then version.
  EXPECT_TRUE(creates[1].query.starts_with(std::string("access_token=") + kToken + "&v=5.100&"));
  auto pupils = DecodeForm(creates[2].query);
  EXPECT_EQ(pupils["type"], "grade");
  EXPECT_EQ(pupils["chat_title"], "5А · Школа №1");

  auto links = Calls("messages.getInviteLink");
  ASSERT_EQ(links.size(), 3u);
  // The peer id is the chat id plus 2000000000, so 501 becomes 2000000501.
  EXPECT_EQ(DecodeForm(links[1].query)["peer_id"], "2000000501");
  EXPECT_EQ(DecodeForm(links[1].query)["reset"], "0");

  // The stamps must equal the run's new time mark, not the moment at which each value was written.
  const std::string stamp = Stamp(r.timemark);
  // Each entry reads "parameter;object;value", in the order of writing. A stage writes its links
  // before its stamps: 3357 comes before 3470 for the room, and 3359 and 3336 come before 3471 and
  // 3472 for class 10.
  const std::vector<std::string> valAdds = {"3357;1;500,https://vk.me/join/2000000500",
                                            "3470;1;" + stamp,
                                            "3359;10;501,https://vk.me/join/2000000501",
                                            "3336;10;502,https://vk.me/join/2000000502",
                                            "3471;10;" + stamp,
                                            "3472;10;" + stamp};
  EXPECT_EQ(db_->ValAdds(), valAdds);
  EXPECT_EQ(db_->Param(3359, 10), "501,https://vk.me/join/2000000501");

  // A teacher joins both chats, a pupil the class chat, a parent the parents' chat.
  const std::vector<std::string> added = {"502:1001/teacher", "501:1001/teacher",
                                          "502:2001/student", "501:3001/parent"};
  // Additions to the class chat come before those to the parents' chat for the same teacher, the
  // reverse of the order in which the chats were created.
  EXPECT_EQ(Members("educationSchool.addChatUsers"), added);
  EXPECT_EQ(Members("educationSchool.removeChatUsers"),
            std::vector<std::string>{"502:2002/graduated"});
  EXPECT_TRUE(db_->Logged("Необходимо добавить пользователя1001 в группу VK/Сферум 502"));
  EXPECT_TRUE(db_->Logged("VK/Сферум createChat Учительская [14]"));
  EXPECT_TRUE(db_->Logged("Создаем чат VK/Сферум Учительская: id чата 500"));
  EXPECT_TRUE(db_->Logged("ВК/Сферум Нет новых действий для чата Учительская"));
  // The cleanup procedure is called once for the run, even though there was nothing to delete.
  EXPECT_EQ(CallLog(db_->Connection(), "DC_SFERUM_CLEANUP").size(), 1u);
}

TEST_F(SferumTest, AChangedTeachersRoomIsEditedWithoutOptionalParameters) {
  TeachersChat("12345,l");
  // The stored room is complete, so the change mask alone causes the edit.
  db_->Row("DC_SFERUM_TEACHERS", {{"CHANGE_MASK", "1"}});
  ASSERT_EQ(Run().error, "");
  auto edits = Calls("educationSchool.editChat");
  ASSERT_EQ(edits.size(), 1u);
  const std::map<std::string, std::string> expected = {
      {"access_token", kToken}, {"v", "5.100"},           {"chat_id", "12345"},
      {"school_id", "777"},     {"title", "Учительская"}, {"type", "teacher"}};
  EXPECT_EQ(DecodeForm(edits[0].query), expected);
}

// Covers a stored value with and without its link. A bare id still names an existing chat: only
// the link is missing, so the chat must be neither created again nor edited.
TEST_F(SferumTest, StoredValuesAreCompletedOrUsedAsTheyStand) {
  TeachersChat("12345");
  // The parents' value is complete and the pupils' value lacks its link, so one header shows both
  // cases side by side.
  ClassHeader(10, "600,https://vk.me/join/p", "601");
  // A subject chat is stored in its own journal row and not in VALS, so that row has to exist for
  // the link to be written to.
  db_->Exec("insert into CJ2_JOURNAL (OBJ_ID) values (70)");
  db_->Row("DC_SFERUM_SUBJCHATS", {{"OBJ_ID", "1"},
                                   {"CLASS_ID", "70"},
                                   {"CLASS_CAPTION", "5А"},
                                   {"SUBJECT_NAME", "Алгебра"},
                                   {"CHAT_TITLE", "Алгебра 5А"},
                                   {"CHAT_ID", "700"},
                                   {"CHANGE_MASK", "0"}});
  RunResult r = Run();
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(Calls("educationSchool.createChat").empty());
  EXPECT_TRUE(Calls("educationSchool.editChat").empty());
  std::vector<std::string> peers;
  for (auto& call : Calls("messages.getInviteLink"))
    peers.push_back(DecodeForm(call.query)["peer_id"]);
  // Chat 600 is missing because its link was already there. The rest follow the order of the
  // stages: room, class, subject.
  EXPECT_EQ(peers, (std::vector<std::string>{"2000012345", "2000000601", "2000000700"}));
  EXPECT_EQ(db_->Param(3357, 1), "12345,https://vk.me/join/2000012345");
  EXPECT_EQ(db_->Param(3359, 10), "<none>") << "a value with its link is not written again";
  EXPECT_EQ(db_->Param(3336, 10), "601,https://vk.me/join/2000000601");
  EXPECT_EQ(db_->Value("select CHAT_ID from CJ2_JOURNAL where OBJ_ID = 70"),
            "700,https://vk.me/join/2000000700");
  EXPECT_NE(db_->Value("select CHAT_TIMEMARK from CJ2_JOURNAL where OBJ_ID = 70"), "<null>");
  // Completing a link changes no chat: no stamps.
  for (const std::string& call : db_->ValAdds()) {
    // The prefix 347 covers the room's stamp 3470 and the class stamps 3471 and 3472.
    EXPECT_FALSE(call.starts_with("347")) << call;
  }
  EXPECT_TRUE(db_->Logged("VK/Сферум validateChat Учительская [12345]"));
  EXPECT_TRUE(db_->Logged("VK/Сферум validateChat 5А Родители [600]"));
  EXPECT_TRUE(db_->Logged("VK/Сферум validateChat 5А [601]"));
}

// The run remembers the chats of the latest header while it reads member rows. This test checks
// that the memory starts empty and is emptied again by a skipped header, for classes and for
// subjects.
TEST_F(SferumTest, MembersActOnlyOnTheChatsOfTheirOwnHeader) {
  TeachersChat("1,l");
  // A parent before any class header has no chat; so have members after a
  // skipped (negative) header, even though the class before had chats.
  Member("DC_SFERUM_CLASSCHATS", 20, "3000");
  // The mask of 1 has both chats edited, and those edits are what earn class 10 its stamps further
  // down.
  ClassHeader(10, "600,l", "601,l", 1);
  Member("DC_SFERUM_CLASSCHATS", 20, "3001");
  // If the ids of class 10 were kept past this header, teacher 1002 and parent 3002 would end up
  // in chats 600 and 601.
  ClassHeader(11, std::nullopt, std::nullopt, 0, -11);
  Member("DC_SFERUM_CLASSCHATS", 14, "1002");
  Member("DC_SFERUM_CLASSCHATS", 20, "3002");
  db_->Exec("insert into CJ2_JOURNAL (OBJ_ID) values (70)");
  db_->Row("DC_SFERUM_SUBJCHATS", {{"OBJ_ID", "1"},
                                   {"CLASS_ID", "70"},
                                   {"CLASS_CAPTION", "5А"},
                                   {"SUBJECT_NAME", "Алгебра"},
                                   {"CHAT_ID", "700,l"},
                                   {"CHANGE_MASK", "1"}});
  Member("DC_SFERUM_SUBJCHATS", 10, "2001");
  Member("DC_SFERUM_SUBJCHATS", 20, "3003");  // parents have no subject chats
  // The negative OBJ_ID has the same effect here: teacher 1003 must not reach chat 700.
  db_->Row("DC_SFERUM_SUBJCHATS", {{"OBJ_ID", "-1"}, {"CLASS_ID", "71"}});
  Member("DC_SFERUM_SUBJCHATS", 14, "1003");
  RunResult r = Run();
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(Members("educationSchool.addChatUsers"),
            (std::vector<std::string>{"600:3001/parent", "700:2001/student"}));
  auto edits = Calls("educationSchool.editChat");
  // Two edits come from the class header, parents first, and one from the subject.
  ASSERT_EQ(edits.size(), 3u);
  EXPECT_EQ(DecodeForm(edits[0].query)["chat_id"], "600");
  EXPECT_EQ(DecodeForm(edits[0].query)["type"], "parent");
  EXPECT_EQ(DecodeForm(edits[1].query)["chat_id"], "601");
  auto subject = DecodeForm(edits[2].query);
  EXPECT_EQ(subject["type"], "grade_subject");
  EXPECT_EQ(subject["subject"], "Алгебра");
  // The expected mark goes through the database as a timestamp, so both sides are printed in the
  // same way. Stamp() gives whole seconds, so the stored mark must have no fraction.
  EXPECT_EQ(db_->Value("select CHAT_TIMEMARK from CJ2_JOURNAL where OBJ_ID = 70"),
            db_->Value("select cast('" + Stamp(r.timemark) + "' as timestamp) from RDB$DATABASE"));
  // The edited class is stamped; the skipped one is not.
  std::vector<std::string> stamps;
  // Seven characters keep the parameter and the object: "3471;10;2026-..." becomes "3471;10". A
  // stamp for the skipped class would show as a further entry, and so would a 3470 for the
  // unchanged room.
  for (const std::string& call : db_->ValAdds()) stamps.push_back(call.substr(0, 7));
  EXPECT_EQ(stamps, (std::vector<std::string>{"3471;10", "3472;10"}));
}

// The task's parameters are lines of text. A full reset needs a line that is exactly the word, in
// upper or lower case; a value after it or a space before it does not count.
TEST_F(SferumTest, OnlyALineResetAsksForTheFullReset) {
  TeachersChat("1,l");
  // The chat may be stored with or without its link; the id sent is the part before the comma, so
  // these rows give 600 and 601.
  db_->Row("DC_SFERUM_RESET_USERS", {{"USER_ID", "1001"}, {"CHAT_ID", "600,l"}});
  db_->Row("DC_SFERUM_RESET_USERS", {{"USER_ID", "1002"}, {"CHAT_ID", "601"}});
  for (const char* line : {"reset=1", " reset", "Reset", "RESET"}) {
    SCOPED_TRACE(line);
    // Both counts only grow over the loop, so each pass is measured against its own start.
    const size_t before = Calls("educationSchool.removeChatUsers").size();
    const size_t resets = CallLog(db_->Connection(), "DC_SFERUM_RESET_DONE").size();
    ASSERT_EQ(Run(std::string("uri=x\n") + line).error, "");
    // "reset=1" contains an equals sign and " reset" begins with a space, so neither asks. "Reset"
    // and "RESET" do.
    const bool asked = std::string(line).find('=') == std::string::npos && line[0] != ' ';
    // Two users are queued, so a reset sends two removals. The rows stay queued, so the two lines
    // that ask give four removals in all.
    EXPECT_EQ(Calls("educationSchool.removeChatUsers").size(), before + (asked ? 2 : 0));
    EXPECT_EQ(CallLog(db_->Connection(), "DC_SFERUM_RESET_DONE").size(), resets + (asked ? 1 : 0));
  }
  EXPECT_EQ(Members("educationSchool.removeChatUsers"),
            (std::vector<std::string>{"600:1001/other", "601:1002/other", "600:1001/other",
                                      "601:1002/other"}));
  EXPECT_TRUE(db_->Logged("VK/Сферум Зачистка чатов завершена"));
}

// Runs the last stages together: ending timed-out calls, starting lesson calls and deleting chats.
// Each deletion row names, through TYPE_ID, the place where the chat must be forgotten.
TEST_F(SferumTest, LessonCallsCleanupAndDeletions) {
  TeachersChat("1,l");
  // Lesson 90 has a running call that will be ended (1 becomes 2), and lesson 91 has none yet (0
  // becomes 1).
  db_->Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_STATUS) values (90, 1)");
  db_->Exec("insert into CJ2_JOURNAL_LESSONS (OBJ_ID, INST_STATUS) values (91, 0)");
  db_->Row("DC_SFERUM_TIMEDOUT", {{"CALL_ID", "old-call"}, {"LESSON_ID", "90"}});
  db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"},
                               {"LESSON_NAME", "Алгебра & геометрия"},
                               {"USER_ID", "1001"},
                               {"CHAT_ID", "700,https://vk.me/join/x"}});
  // The next three statements prepare one target for each deletion type: a journal row whose
  // CHAT_ID is set to null, a HISTVALS row whose USER_ID is set to 0, and parameter 3336 of class
  // 10, which is removed.
  db_->Exec("insert into CJ2_JOURNAL (OBJ_ID, CHAT_ID) values (70, '700,l')");
  db_->Exec("insert into HISTVALS (HST_ID, USER_ID) values (80, 5)");
  db_->Exec("insert into VALS (OBJ_ID, PARAM_ID, SVAL, VAL) values (10, 3336, '601,l', '601,l')");
  db_->Row("DC_SFERUM_DELETE",
           {{"CHAT_ID", "700,l"}, {"TYPE_ID", "CJ2_JOURNAL"}, {"OBJ_ID", "70"}});
  db_->Row("DC_SFERUM_DELETE",
           {{"CHAT_ID", "800"}, {"TYPE_ID", "CJ2_JOURNAL_HST"}, {"OBJ_ID", "80"}});
  db_->Row("DC_SFERUM_DELETE", {{"CHAT_ID", "601,l"}, {"TYPE_ID", "GRADE"}, {"OBJ_ID", "10"}});
  RunResult r = Run();
  ASSERT_EQ(r.error, "");

  EXPECT_EQ(Query("calls.forceFinish")["call_id"], "old-call");
  EXPECT_EQ(db_->Value("select INST_STATUS from CJ2_JOURNAL_LESSONS where OBJ_ID = 90"), "2");
  auto start = Query("calls.start");
  EXPECT_EQ(start["chat_id"], "700");
  // The ampersand has to be encoded in the query, or the name would end at "Алгебра ".
  EXPECT_EQ(start["name"], "Алгебра & геометрия");
  EXPECT_EQ(start["only_auth_users"], "true");
  auto roles = Query("messages.setCallParticipantsRole");
  // The id comes from the reply to calls.start, so the role can only be given after the call was
  // started. The user from the lesson's row becomes its admin.
  EXPECT_EQ(roles["call_id"], "c-77");
  EXPECT_EQ(roles["role"], "admin");
  EXPECT_EQ(roles["participant_ids[]"], "1001");
  EXPECT_EQ(db_->Value("select INST_ID || ' ' || INST_LINK || ' ' || INST_STATUS from "
                       "CJ2_JOURNAL_LESSONS where OBJ_ID = 91"),
            "c-77 https://vk.com/call/j 1");

  std::vector<std::string> dropped;
  for (auto& call : Calls("messages.dropChatForAll"))
    dropped.push_back(DecodeForm(call.query)["chat_id"]);
  // Chats are dropped in row order and by bare id, while the journal line below shows the stored
  // value with its link.
  EXPECT_EQ(dropped, (std::vector<std::string>{"700", "800", "601"}));
  EXPECT_TRUE(db_->Logged("Удаляем чат VK/Сферум: 700,l"));
  EXPECT_EQ(db_->Value("select CHAT_ID from CJ2_JOURNAL where OBJ_ID = 70"), "<null>");
  EXPECT_EQ(db_->Value("select USER_ID from HISTVALS where HST_ID = 80"), "0");
  EXPECT_EQ(db_->Param(3336, 10), "<none>");
  auto cleanup = CallLog(db_->Connection(), "DC_SFERUM_CLEANUP");
  ASSERT_EQ(cleanup.size(), 1u);
  // The arguments begin with the run's new mark; only that start, to the second, is compared.
  EXPECT_TRUE(cleanup[0].args.starts_with(Stamp(r.timemark))) << cleanup[0].args;
}

// Ids from the peer's replies and the database travel as single values:
// they cannot add parameters to a call.
TEST_F(SferumTest, IdsCannotAddParameters) {
  // Sent unencoded, this id would split into a call_id "c" and a second role "member", and the #
  // would cut off what follows it.
  relay_.On(
      "POST", "/method/calls.start",
      {200, {}, "{\"response\":{\"call_id\":\"c&role=member#x\",\"join_link\":\"https://l\"}}"});
  db_->Row("DC_SFERUM_TIMEDOUT", {{"CALL_ID", "old&x=1"}, {"LESSON_ID", "90"}});
  // The value is cut at the comma first, leaving "7&v=1". Its "&v=1" must stay part of the chat id
  // and not become a second version parameter.
  db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1001"}, {"CHAT_ID", "7&v=1,l"}});
  ASSERT_EQ(Run().error, "");

  EXPECT_EQ(Query("calls.forceFinish")["call_id"], "old&x=1");
  EXPECT_EQ(Query("calls.start")["chat_id"], "7&v=1");
  auto roles = Query("messages.setCallParticipantsRole");
  EXPECT_EQ(roles["call_id"], "c&role=member#x");
  EXPECT_EQ(roles["role"], "admin");
}

// Calls the text function directly, with the error object itself and not the reply around it.
TEST_F(SferumTest, ApiErrorTexts) {
  struct Case {
    std::string error;
    std::string code;
    std::string text;
  };
  // The parts are "#code", the text known for that code, error_msg, and error_text in brackets; a
  // missing part is left out. So 927 with "m" and "t" ends in "не найден. m (t)", and 7, which has
  // no text of its own, gives just "#7 Permission". Code -1 has no number in front. A code in
  // quotes is read like a number.
  const std::vector<Case> cases = {
      {R"({"error_code":-1})", "-1", "Ошибка сетевого уровня (смотри детали в логе)"},
      {R"({"error_code":100,"error_msg":"bad"})", "100",
       "#100 Один или более параметров запроса не указан или содержит недопустимое значение. bad"},
      {R"({"error_code":15})", "15",
       "#15 Токен авторизации некорректный, либо не относится к данной организации."},
      {R"({"error_code":1116})", "1116",
       "#1116 В систему внесено неверное значение токена авторизации."},
      {R"({"error_code":5})", "5", "#5 В систему не внесен токен авторизации."},
      {R"({"error_code":10,"error_text":"бот удален"})", "10",
       "#10 Неизвестная ошибка API Макс (бот удален)"},
      {R"({"error_code":927,"error_msg":"m","error_text":"t"})", "927",
       "#927 Чат с указанным идентификатором не найден. m (t)"},
      {R"({"error_code":"7","error_msg":"Permission"})", "7", "#7 Permission"},
      {R"({"error_msg":"no code"})", "", "# no code"},
  };
  for (const Case& c : cases) {
    TXmlDocument doc;
    DecodeJson(c.error, doc.Root());
    // A leftover value shows that the code is always overwritten: the last case has no error_code
    // and must end with an empty string.
    std::string code = "stale";
    EXPECT_EQ(MessengerApiErrorText(*doc.Root(), code), c.text) << c.error;
    EXPECT_EQ(code, c.code) << c.error;
  }
}

TEST_F(SferumTest, FailuresEndTheRunWithTheirTextsAndKeepTheTimeMark) {
  // A mark other than 0, so that a kept mark can be told from one that was never set.
  const TDateTime oldMark = EncodeDateTime(2026, 1, 10, 8, 0, 0, 0);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the start of the run's error; "" for a run that goes on
    // Text that must follow "] " in the journal; left empty, the journal is not checked.
    std::string logged = "";
  };
  // Begins with a space because it follows the known text of the error code directly.
  const std::string denied = " Access denied (нет доступа)";
  // The lambdas reach db_ through the fixture when they are called, not when they are written, so
  // each one fills the installation that the loop has just built.
  const std::vector<Case> cases = {
      {"missing setting", [&] { db_->Exec("delete from VALS where PARAM_ID = 3351"); },
       kNoSettings},
      {"empty year", [&] { db_->Exec("update LISTVALS set VAL = ''"); }, kNoSettings},
      {"empty relay setting", [&] { MutableSettings().SferumApiBase = ""; },
       "В параметрах интерфейса не указан параметр URI"},
      {"chat id no integer", [&] { TeachersChat("abc"); }, "'abc' is not a valid integer value"},
      {"create error",
       [&] {
         relay_.On("POST", "/method/educationSchool.createChat", {200, {}, ErrorReply("15")});
       },
       "VK/Сферум createChat.Error #15 Токен авторизации некорректный, либо не относится к "
       "данной организации." +
           denied},
      {"create without id",
       [&] {
         // The reply is a valid success but has no chat_id, so the run has no chat to store and
         // must stop.
         relay_.On("POST", "/method/educationSchool.createChat", {200, {}, kOk});
       },
       "Ответ VK/Сферум на создание группы не валиден"},
      {"create hang-up",
       [&] {
         // The connection closes without an HTTP reply. The client's own wording follows the
         // prefix, so the case gives only the start of the text.
         HttpReply hangUp;
         hangUp.closeWithoutReply = true;
         relay_.On("POST", "/method/educationSchool.createChat", hangUp);
       },
       "Ошибка создания чата: "},
      {"create status 500",
       [&] {
         relay_.On("POST", "/method/educationSchool.createChat", {500, {}, "down"});
       },
       "Ошибка создания чата: Сервер вернул код ошибки 500"},
      {"invite link error",
       [&] {
         relay_.On("POST", "/method/messages.getInviteLink", {200, {}, ErrorReply("927")});
       },
       "VK/Сферум getInviteLink.Error #927 Чат с указанным идентификатором не найден." + denied},
      {"invite link without link",
       [&] {
         relay_.On("POST", "/method/messages.getInviteLink", {200, {}, kOk});
       },
       "VK/Сферум getInviteLink.Error нет данных link"},
      {"edit error after a committed stage",
       [&] {
         // No room is stored, so the run first creates room 500 and stores it. Both class chats
         // are complete, so the failing edit is the first error the run meets.
         ClassHeader(10, "600,l", "601,l", 1);
         relay_.On("POST", "/method/educationSchool.editChat", {200, {}, ErrorReply("100")});
       },
       "VK/Сферум editChat.Error #100 "},
      {"drop hang-up",
       [&] {
         // With the room complete, the drop is the call that fails. Its text is expected both as
         // the run's error and in the journal.
         TeachersChat("1,l");
         db_->Row("DC_SFERUM_DELETE", {{"CHAT_ID", "9"}, {"TYPE_ID", "GRADE"}, {"OBJ_ID", "10"}});
         HttpReply hangUp;
         hangUp.closeWithoutReply = true;
         relay_.On("POST", "/method/messages.dropChatForAll", hangUp);
       },
       "Ошибка удаления чата VK/Сферум: ", "Ошибка удаления чата VK/Сферум: "},
      {"member and call errors are only journalled",
       [&] {
         // Nothing here creates or edits a chat, so only member and call requests can fail.
         TeachersChat("1,l");
         db_->Row("DC_SFERUM_TEACHERS", {{"CHANGE_MASK", "0"}});
         Member("DC_SFERUM_TEACHERS", 14, "1001");
         Member("DC_SFERUM_TEACHERS", 14, "", "1002", "left");
         db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1"}, {"CHAT_ID", "7"}});
         relay_.On("POST", "/method/educationSchool.addChatUsers", {200, {}, ErrorReply("15")});
         // The journal is searched for this error because it comes after the failed addition:
         // finding it proves that the run went on.
         relay_.On("POST", "/method/educationSchool.removeChatUsers", {200, {}, ErrorReply("5")});
         relay_.On("POST", "/method/calls.start", {200, {}, ErrorReply("100")});
       },
       "", "VK/Сферум removeChatUsers.Error #5 В систему не внесен токен авторизации." + denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();  // its installation first, then the new one's
    db_ = std::make_unique<chattest::ChatDatabase>();
    TEST_ResetMessengerWindow();
    // Undoes the previous case: success replies are back, the relay address is set and chat ids
    // start at 500 again.
    InstallRoutes();
    c.arrange();
    // The relay is shared by all cases, so earlier requests have to be counted out.
    const size_t requests = relay_.Requests().size();
    RunResult r = Run("", oldMark);
    // An empty expected error matches any text here, which is why the branch below compares it
    // exactly.
    EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
      EXPECT_NE(r.timemark, oldMark);
      EXPECT_EQ(db_->Param(3470, 1), "<none>") << "failed member calls change nothing";
    } else {
      EXPECT_EQ(r.timemark, oldMark) << "a failed run keeps its time mark";
    }
    if (!c.logged.empty()) {
      EXPECT_NE(db_->Journal().find("] " + c.logged), std::string::npos);
    }
    // The case is recognised by its name, so rename both together or this check silently stops
    // running. Without an address, the run must stop before it sends anything.
    if (std::string(c.name) == "empty relay setting") {
      EXPECT_EQ(relay_.Requests().size(), requests);
    }
    if (std::string(c.name).starts_with("edit error")) {
      EXPECT_EQ(db_->Param(3357, 1), "500,https://vk.me/join/2000000500")
          << "the teachers' room stage was committed before the class stage failed";
    }
  }
}

// The new mark has to be taken at the beginning of a run. If it were taken at the end, a row
// changed while the run was busy would be older than the mark, and the next run would pass it
// over.
TEST_F(SferumTest, ChangesMadeDuringARunAreAskedForByTheNext) {
  TeachersChat("1,l");
  db_->Row("DC_SFERUM_TEACHERS", {{"CHANGE_MASK", "0"}});
  // The timed-out call is there only to make the run reach the relay handler below.
  db_->Row("DC_SFERUM_TIMEDOUT", {{"CALL_ID", "c"}, {"LESSON_ID", "90"}});
  // Another connection adds a teacher while the run finishes calls, after
  // the teachers' room was done.
  const testkit::FirebirdFixture& database = db_->Database();
  relay_.OnCall("POST", "/method/calls.forceFinish", [&database](const HttpRequest&) {
    auto other = database.Connect();
    // CHANGED is the database's own time, the clock the mark is compared with. The high SEQ puts
    // the teacher after the room's header row.
    SchoolExec(*other,
               "insert into FX_CHAT_ROWS (PROC_NAME, SEQ, CHANGED, ADD_ID, OBJ_TYPE_ID) values "
               "('DC_SFERUM_TEACHERS', 100, CURRENT_TIMESTAMP, 1001, 14)");
    return HttpReply{200, {}, kOk};
  });
  RunResult first = Run();
  ASSERT_EQ(first.error, "");
  // The teachers were read before the row existed, so the first run cannot know about it.
  EXPECT_TRUE(Calls("educationSchool.addChatUsers").empty());
  EXPECT_LT(first.timemark, db_->Time("select CHANGED from FX_CHAT_ROWS where SEQ = 100"))
      << "the mark is the database time before the change";
  EXPECT_EQ(db_->RowTimemark(kReference), first.timemark) << "the task row keeps the new mark";

  // A plain reply again, so that later runs do not insert the row a second time.
  relay_.On("POST", "/method/calls.forceFinish", {200, {}, kOk});
  RunResult second = Run("", first.timemark);
  ASSERT_EQ(second.error, "");
  EXPECT_EQ(Members("educationSchool.addChatUsers"), std::vector<std::string>{"1:1001/teacher"});
  auto asked = CallLog(db_->Connection(), "DC_SFERUM_TEACHERS");
  ASSERT_EQ(asked.size(), 2u);
  // The first run asks with null, meaning everything; the second asks from the first run's mark.
  EXPECT_EQ(asked[0].args, "1;<null>");
  EXPECT_TRUE(asked[1].args.starts_with("1;" + Stamp(first.timemark))) << asked[1].args;

  // The change is older than the second mark, so the third run adds nobody and the total stays at
  // one.
  ASSERT_EQ(Run("", second.timemark).error, "");
  EXPECT_EQ(Calls("educationSchool.addChatUsers").size(), 1u) << "asked for once only";
}

TEST_F(SferumTest, AMaxRunShortlyBeforeRefusesAScheduledRun) {
  TeachersChat("1,l");
  const TDateTime start = EncodeDateTime(2026, 2, 3, 10, 0, 0, 0);
  testing::SetClock clock(start);
  // The clock is a local object, so the old one has to be put back before this test ends.
  Clock* old = TEST_SetClock(&clock);
  // Stands for a Макс run at 10:00 without making one; the window is shared by both messengers.
  PassMessengerWindow(false, "Макс");
  // Times are counted in days, so 2.0 / (24 * 60) is two minutes: it is now 10:02.
  clock.now_ = start + 2.0 / (24 * 60);
  EXPECT_EQ(Run("", 0, false).error,
            "Выгрузка Велистра -> Сферум уже выполнялась, откладываем до следующего цикла доступа");
  // The refusal comes before any request goes out.
  EXPECT_TRUE(relay_.Requests().empty());
  EXPECT_EQ(Run("", 0, true).error, "") << "a one-off run is not refused";
  // ...and it holds the next scheduled run off for 3 minutes of its own.
  clock.now_ = start + 3.0 / (24 * 60);
  EXPECT_EQ(Run("", 0, false).error,
            "Выгрузка Велистра -> Сферум уже выполнялась, откладываем до следующего цикла доступа");
  // 10:05 is three minutes after the one-off run. It is only two after the refusal at 10:03, so a
  // refused run does not prolong the window.
  clock.now_ = start + 5.0 / (24 * 60);
  EXPECT_EQ(Run("", 0, false).error, "");
  TEST_SetClock(old);
}

TEST_F(SferumTest, TheAccessTokenNeverReachesTheJournal) {
  // One header triggers three methods: the parents' chat has no link, the pupils' chat does not
  // exist, and the mask asks for an edit.
  ClassHeader(10, "600", std::nullopt, 1);
  Member("DC_SFERUM_CLASSCHATS", 14, "1001");
  Member("DC_SFERUM_CLASSCHATS", 20, "", "3001", "other");
  db_->Row("DC_SFERUM_RESET_USERS", {{"USER_ID", "1001"}, {"CHAT_ID", "600"}});
  db_->Row("DC_SFERUM_TIMEDOUT", {{"CALL_ID", "c"}, {"LESSON_ID", "90"}});
  db_->Row("DC_SFERUM_CALLS", {{"LESSON_ID", "91"}, {"USER_ID", "1"}, {"CHAT_ID", "7"}});
  db_->Row("DC_SFERUM_DELETE", {{"CHAT_ID", "9"}, {"TYPE_ID", "GRADE"}, {"OBJ_ID", "10"}});
  // The reset line is needed, or the queued RESET_USERS row would not be read.
  ASSERT_EQ(Run("reset").error, "");
  for (const char* method :
       {"educationSchool.createChat", "educationSchool.editChat", "messages.getInviteLink",
        "messages.dropChatForAll", "educationSchool.addChatUsers",
        "educationSchool.removeChatUsers", "calls.start", "messages.setCallParticipantsRole",
        "calls.forceFinish"}) {
    // Makes sure each method was really called; otherwise the token's absence from the journal
    // would prove nothing.
    EXPECT_FALSE(Calls(method).empty()) << method;
  }
  // Failures journal the client's texts.
  HttpReply hangUp;
  hangUp.closeWithoutReply = true;
  relay_.On("POST", "/method/educationSchool.addChatUsers", hangUp);
  // A broken connection ends the run even for a member call, whereas an error reply from the API
  // is only journalled.
  EXPECT_TRUE(Run().error.starts_with("Ошибка добавления пользователя в чата VK/Сферум: "));
  relay_.On("POST", "/method/educationSchool.addChatUsers", {503, {}, "down"});
  EXPECT_NE(Run().error, "");
  // An error reply that echoes the request.
  const std::string echo = std::string(kToken);
  relay_.On("POST", "/method/educationSchool.addChatUsers",
            {200,
             {},
             R"({"error":{"error_code":5,"error_msg":"access_token=)" + echo +
                 R"( refused","access_token":")" + echo + R"("}})"});
  Run();
  // Confirms that the echoing reply was journalled, so the search for the token below covers it.
  EXPECT_NE(db_->Journal().find("VK/Сферум addChatUser.Error #5 "), std::string::npos);

  const std::string journal = db_->Journal();
  EXPECT_EQ(journal.find(kToken), std::string::npos) << journal;
  // The request line must still be there with its other parameters readable; only the token's
  // value is replaced by asterisks.
  EXPECT_NE(journal.find("/method/educationSchool.createChat?access_token=******&v=5.100&"),
            std::string::npos)
      << journal;
}

}  // namespace
}  // namespace morvanta
