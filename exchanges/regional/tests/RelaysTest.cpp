// The news feed, the family-education lookups and the further-education
// relays run by the handler runner against fake services on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "exchanges/regional/DpoServiceProviderUnit.h"
#include "exchanges/regional/FamilyEduServiceProviderUnit.h"
#include "exchanges/regional/NewsHandlerUnit.h"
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
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

// Wraps the inner text in an envelope with an empty header and one body. SyncRequest depends on
// the header being written in exactly this self-closed form.
std::string Lookup(const std::string& inner, const std::string& prefix = "soapenv") {
  return "<?xml version=\"1.0\"?><" + prefix + ":Envelope xmlns:" + prefix + "=\"urn:s\"><" +
         prefix + ":Header/><" + prefix + ":Body>" + inner + "</" + prefix + ":Body></" + prefix +
         ":Envelope>";
}

// Builds the request with its elements in a fixed order and leaves out the one named by skip. The
// default skip matches no name, so all six are written; "name_last" leaves five. Values go in
// unescaped.
std::string FamilyEdu(const std::string& org = "77", const std::string& birth = "2015-03-04",
                      const std::string& skip = "") {
  std::string inner = "<wsdl:familyEduRequest>";
  const std::vector<std::pair<std::string, std::string>> values = {
      {"organization_id", org}, {"name_last", "Иванов"}, {"name_first", "Иван"},
      {"name_mid", "Иванович"}, {"birth_date", birth},   {"sex", "1"}};
  for (const auto& [name, value] : values)
    if (name != skip) inner += "<" + name + ">" + value + "</" + name + ">";
  return inner + "</wsdl:familyEduRequest>";
}

// Each test gets its own database, log folder and fake peer. The handlers run inside the test
// process, so settings, the registry and the news list are shared with it and have to be reset
// between tests.
class RelaysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    // Copied before the overrides below, so that TearDown can put the earlier settings back.
    saved_ = Settings();
    UseFixtureDatabase(db_);
    // This address comes back in the namespace of the lookup's response, which the test of that
    // lookup compares in full.
    MutableSettings().ServerAddress = "10.1.1.1:8080";
    MutableSettings().NewsServiceUri = peer_.BaseUrl() + "/api/rks/news?ou=";
    MutableSettings().FamilyEduRelayUri = peer_.BaseUrl() + "/webservice/family_edu/execute";
    TEST_ResetApplicationRegistry();
    // The description has to be on disk before the content cache is built and the applications are
    // loaded from the tree.
    dir_.Write(
        "htdocs/webservice/velistra.rks/app.xml",
        ReadFileBytes(std::string(MORVANTA_DEMO_HTDOCS) + "/webservice/velistra.rks/app.xml"));
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
    // The news list outlives a test and TearDown does not empty it. Without this call, the first
    // "[]" expected by the news test would depend on which tests ran earlier.
    InitializeNewsHandlerUnit_ListOnly();
    connection_ = db_.Connect();
    // The relays for further education read the peer's address from this row. One test deletes it
    // to see the request refused.
    AddTaskRow(*connection_, "velistra.rks:update", "uri=" + peer_.BaseUrl());
    // The call is recorded before a reply is looked up, so a request to a path with no reply still
    // shows in Calls(), although it gets a 404. Replies are found at request time, which lets a
    // test change one between two calls.
    peer_.OnCall("*", "*", [this](const HttpRequest& r) {
      std::lock_guard<std::mutex> g(lock_);
      calls_.push_back(r);
      auto it = replies_.find(r.path);
      return it != replies_.end() ? it->second : HttpReply{404, {}, ""};
    });
  }
  void TearDown() override {
    MutableSettings() = saved_;
    TEST_ResetDatabasePool();
    TEST_ResetContentCache();
    TEST_ResetApplicationRegistry();
  }
  // Empties the shared list while holding the database pool lock and registers nothing.
  static void InitializeNewsHandlerUnit_ListOnly() {
    TLockGuard guard(DatabasePoolLock());
    NewsList().clear();
  }

  void Exec(const std::string& sql) { SchoolExec(*connection_, sql); }
  // Returns a copy made under the lock, since the peer's handler appends to the same vector.
  // Taking back() of it requires that at least one request has been made.
  std::vector<HttpRequest> Calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }
  // Runs the hidden task under the same id, -10000, that the built server's test posts. The runner
  // is new each time, so what one fetch leaves for the next is the shared news list.
  testing::TaskResult Fetch() {
    testing::HandlerRunner runner;
    return runner.RunTask({.taskRef = "velistra.rks:*news",
                           .cls = &ContentProviderClass<TNewsFetchTask>(),
                           .taskId = -10000});
  }
  // Runs provider T on the given body as user 5 unless told otherwise. An empty userId stands for
  // a caller who has not signed in.
  template <class T>
  testing::RequestResult Call(const std::string& body, const std::string& userId = "5") {
    testing::HandlerRunner runner;
    return runner.RunRequest(
        {.cls = &ContentProviderClass<T>(), .body = body, .userId = userId, .soap = true});
  }
  std::string List() {
    testing::HandlerRunner runner;
    return runner.RunRequest({.cls = &ContentProviderClass<TNewsListTask>()}).body;
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_{SchoolOptions()};
  // Declared after db_, so it is destroyed first and the connection is gone before its database
  // is.
  std::unique_ptr<TZConnection> connection_;
  TServerSettings saved_;
  testkit::HttpPeer peer_;
  std::mutex lock_;
  std::vector<HttpRequest> calls_;
  // Keyed by path without the query: a request for /api/rks/news?ou= is looked up as
  // /api/rks/news.
  std::map<std::string, HttpReply> replies_;
};

// News are listed once valid on the fake clock, kept when a fetch fails,
// and partly replaced when a date mid-array cannot be read.
TEST_F(RelaysTest, NewsListedOnceValidAndKeptWhenAFetchFails) {
  testkit::FakeClock clock(EncodeDate(2026, 12, 1) + EncodeTime(9, 0, 0, 0));
  testkit::ScopedClock scoped(clock);
  EXPECT_EQ(List(), "[]");

  // The four items cover a missing date, a future date with a time, an empty date and a past date
  // in the other notation. A missing or empty valid_from means the item is listed at once.
  replies_["/api/rks/news"] = {
      200,
      {},
      R"([{"text":"Каникулы"},{"text":"Завтра","valid_from":"02.12.2026 08:00:00"},)"
      R"({"text":"Сразу","valid_from":""},{"text":"Вчера","valid_from":"2026-11-30"}])"};
  testing::TaskResult r = Fetch();
  ASSERT_FALSE(r.failed) << r.resultText;
  EXPECT_EQ(Calls().back().query, "ou=");
  EXPECT_EQ(r.statusText, "Обновление новостей: готово");
  EXPECT_EQ(List(), R"(["Каникулы","Сразу","Вчера"])");
  // One day in milliseconds, from 1 December 09:00 to 2 December 09:00, an hour past the 08:00 of
  // the held item. It appears without a new fetch, in its place from the feed, so validity is
  // judged when listing.
  clock.Advance(24 * 3600 * 1000);
  EXPECT_EQ(List(), R"(["Каникулы","Завтра","Сразу","Вчера"])");

  replies_["/api/rks/news"] = {500, {}, "down"};
  r = Fetch();
  EXPECT_TRUE(r.failed);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(r.resultText.rfind("Ошибка запроса данных (news): ", 0), 0u) << r.resultText;
  EXPECT_EQ(List(), R"(["Каникулы","Завтра","Сразу","Вчера"])");

  // The second date cannot be read. The four old items are already gone by then, the first new one
  // stays and the third is never reached, which leaves one item in the list.
  replies_["/api/rks/news"] = {
      200,
      {},
      R"([{"text":"Первая"},{"text":"Сломанная","valid_from":"30.02"},{"text":"Третья"}])"};
  r = Fetch();
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(List(), R"(["Первая"])");

  MutableSettings().NewsServiceUri = "";
  // With no address the task must fail before it sends anything, so the number of recorded calls
  // may not change.
  const size_t before = Calls().size();
  r = Fetch();
  EXPECT_EQ(r.resultText, "В параметрах интерфейса не указан параметр URI");
  EXPECT_EQ(Calls().size(), before);
}

TEST_F(RelaysTest, FamilyEduLookupAnsweredFromTheDatabase) {
  // The column name "person:found" turns into nesting in the answer: the value 1 comes out as
  // found inside person, inside results.
  Exec("insert into FX_ROWS values ('FAMEDU_FIND_REQUEST', 1, 'person:found', '1')");
  // Two bodies: the last one counts.
  const std::string body =
      "<?xml version=\"1.0\"?><soapenv:Envelope xmlns:soapenv=\"urn:s\"><soapenv:Header/>"
      "<soapenv:Body><x/></soapenv:Body><soapenv:Body>" +
      FamilyEdu("abc") + "</soapenv:Body></soapenv:Envelope>";
  const testing::RequestResult r = Call<TFamilyEduFindProvider>(body);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.contentType, "application/soap+xml");
  EXPECT_NE(r.body.find("<response xmlns=\"http://10.1.1.1:8080/webservice/family_edu/wsdl\">"
                        "<results><person><found>1</found></person></results>"),
            std::string::npos)
      << r.body;
  const std::vector<CallLogRow> calls = CallLog(*connection_, "FAMEDU_FIND_REQUEST");
  ASSERT_EQ(calls.size(), 1u);
  // The organization id "abc" is not a number and reaches the database as 0 without failing the
  // request. The birth date arrives with midnight added. Arguments after these are not compared.
  EXPECT_EQ(calls[0].args.rfind("0;Иванов;Иван;Иванович;2015-03-04 00:00:00", 0), 0u)
      << calls[0].args;

  const std::string missing = "Не найден элемент SOAP > ";
  // Each message gives the path down to the first element not found. Element names are
  // case-sensitive, so "envelope" is refused, while a missing namespace prefix is accepted. The
  // header is demanded even when a body is present.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"<?xml version=\"1.0\"?><envelope><Header/><Body>" + FamilyEdu() + "</Body></envelope>",
       "Не найден элемент Envelope"},
      {"<Envelope><Body>" + FamilyEdu() + "</Body></Envelope>", missing + "Header"},
      {"<Envelope><Header/></Envelope>", missing + "Body"},
      {Lookup("<x/>"), missing + "Body > wsdl:familyEduRequest"},
      {Lookup(FamilyEdu("1", "2015-03-04", "name_last")),
       missing + "Body > wsdl:familyEduRequest > name_last"},
      {"не XML", "Запрос не является SOAP запросом"},
  };
  for (const auto& [text, error] : bad)
    EXPECT_EQ(Call<TFamilyEduFindProvider>(text).error, error) << text;
  // 30 February has the right form but is no date. The conversion error is not turned into a SOAP
  // message, so its class is compared.
  EXPECT_EQ(Call<TFamilyEduFindProvider>(Lookup(FamilyEdu("1", "2015-02-30"))).errorClass,
            "EConvertError");
}

TEST_F(RelaysTest, FamilyEduRelayPutsTheInstitutionsOwnId) {
  replies_["/webservice/family_edu/execute"] = {
      200,
      {},
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"urn:s\"><soap:Body><r>ok</r>"
      "</soap:Body></soap:Envelope>"};
  const testing::RequestResult r = Call<TFamilyEduFindRelayProvider>(Lookup(FamilyEdu("77")));
  ASSERT_EQ(r.error, "");
  EXPECT_NE(r.body.find("<r>ok</r>"), std::string::npos) << r.body;
  const HttpRequest sent = Calls().back();
  EXPECT_EQ(sent.Header("SOAPAction").find("find") != std::string::npos, true);
  // The caller's 77 is taken out and the institution's own id, 1, is written after the last
  // remaining element.
  EXPECT_NE(sent.body.find("<sex>1</sex><organization_id>1</organization_id>"), std::string::npos)
      << sent.body;
  EXPECT_EQ(sent.body.find("<organization_id>77"), std::string::npos);

  // This reply is well-formed markup but no envelope, and the relay reports it as a format error.
  replies_["/webservice/family_edu/execute"] = {200, {}, "<html>ошибка</html>"};
  EXPECT_EQ(Call<TFamilyEduFindRelayProvider>(Lookup(FamilyEdu())).error,
            "Ответ сервера family_edu > find на запрос не соответствует формату XML");
  // The own id is found through LINKS. Marking the rows of object 1 as deleted is enough to leave
  // the relay without an institution.
  Exec("update LINKS set DATE_DEL = current_timestamp where OBJ_ID = 1");
  EXPECT_EQ(Call<TFamilyEduFindRelayProvider>(Lookup(FamilyEdu())).error,
            "Ошибка идентификации ОУ, база не заполнена");
}

TEST_F(RelaysTest, TheRequestRelayTranslatesIds) {
  // 501 and 502 have a registration id under parameter 2915 and hang under different parent types,
  // and both must be accepted. 503 has a caption but no registration id, which the refusals below
  // need.
  for (const char* sql :
       {"insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID, PARENT_TYPE_ID) values (501, 1, 10, 2)",
        "insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID, PARENT_TYPE_ID) values (502, 1, 10, "
        "211)",
        "insert into LINKS (OBJ_ID, PARENT_ID, OBJ_TYPE_ID, PARENT_TYPE_ID) values (503, 1, 10, 2)",
        "insert into VALS (OBJ_ID, PARAM_ID, VAL) values (501, 2915, 'REG-501')",
        "insert into VALS (OBJ_ID, PARAM_ID, VAL) values (502, 2915, 'REG-502')",
        "insert into FX_CAPTIONS values (503, 'Сидоров С.С.')"})
    Exec(sql);
  // REG-502 comes twice, first without a state. The quotes in the first message are there to test
  // escaping in the JSON answer.
  replies_["/api/dpo/request"] = {
      200,
      {},
      "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"urn:s\"><S:Body><response><total>2</total>"
      "<person><id>REG-501</id><state>1</state><message>Принят \"срочно\"</message></person>"
      "<person><id>REG-502</id><message>нет state</message></person>"
      "<person><id>REG-502</id><state>2</state></person></response></S:Body></S:Envelope>"};
  const testing::RequestResult r =
      Call<TCreateRequestRelayProvider>(R"({"course_id":"C-9","personsList":["501","502"]})");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(
      r.body,
      "{\n\"data\": [\n{\"id\": \"501\", \"state\": \"1\", \"message\": \"Принят "
      "\\u0022срочно\\u0022\"},\n{\"id\": \"502\", \"state\": \"2\", \"message\": \"\"}\n]\n}");
  const HttpRequest sent = Calls().back();
  EXPECT_EQ(sent.path, "/api/dpo/request");
  EXPECT_NE(sent.body.find("<wsdl:dpoRequest><course_id>C-9</course_id><organization_id>1"
                           "</organization_id><personsList><person>REG-501</person><person>"
                           "REG-502</person></personsList>"),
            std::string::npos)
      << sent.body;

  // A missing element and an empty one give different messages, for the course as well as for the
  // list. Person 503 is named by caption; 999 has none, so a placeholder takes its place.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"personsList":["501"]})", "Не найден элемент course_id"},
      {R"({"course_id":"","personsList":["501"]})", "Не заполнен элемент course_id"},
      {R"({"course_id":"C"})", "Не найден элемент personsList"},
      {R"({"course_id":"C","personsList":[]})", "Нет ни одного сотрудника для направления"},
      {R"({"course_id":"C","personsList":["503"]})",
       "Сотрудник [Сидоров С.С.] не найден, либо не зарегистрирован в РК"},
      {R"({"course_id":"C","personsList":["999"]})",
       "Сотрудник [(неизвестный ID)] не найден, либо не зарегистрирован в РК"},
  };
  for (const auto& [body, error] : bad)
    EXPECT_EQ(Call<TCreateRequestRelayProvider>(body).error, error) << body;
  Exec("delete from DC_TASKS where TASK_REF = 'velistra.rks:update'");
  EXPECT_EQ(Call<TCreateRequestRelayProvider>(R"({"course_id":"C","personsList":["501"]})").error,
            "Не найдена задача Ostrevan, невозможно определить реквизиты для запроса");
}

// Puts a login and password into the header of a soap envelope. The text before the header does
// not depend on the body, so the offset found in an empty envelope holds here too; 14 is the
// length of "<soap:Header/>". A change to how Lookup writes its header breaks this.
std::string SyncRequest(const std::string& inner) {
  return Lookup("<wsdl:dpoSyncRequest>" + inner + "</wsdl:dpoSyncRequest>", "soap")
      .replace(Lookup("", "soap").find("<soap:Header/>"), 14,
               "<soap:Header><wsdl:login>u</wsdl:login><wsdl:password>p</wsdl:password>"
               "</soap:Header>");
}

TEST_F(RelaysTest, TheSyncRelaySendsRegisteredMembersAndNamesTheAnswers) {
  // Member 503 has no registration id, and the group's creation time carries hours that must not
  // be sent.
  for (const char* sql :
       {"insert into FX_DPO_GROUPS values (7, 'Группа 7', '2026-09-01', '2026-08-15 10:30:00')",
        "insert into FX_DPO_MEMBERS values (7, 1, 501, 'REG-501', 'Петров П.П.', 'слушатель')",
        "insert into FX_DPO_MEMBERS values (7, 2, 503, null, 'Сидоров С.С.', 'слушатель')"})
    Exec(sql);
  replies_["/api/dpo/sync"] = {
      200,
      {},
      "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"urn:s\"><S:Body><response><results><n>1</n>"
      "<person><person_id>501</person_id><status>1</status></person></results><unassigned>"
      "<person><person_id>777</person_id></person></unassigned></response></S:Body>"
      "</S:Envelope>"};
  const testing::RequestResult r =
      Call<TDpoSyncRelayProvider>(SyncRequest("<group_id>7</group_id>"));
  ASSERT_EQ(r.error, "");
  const HttpRequest sent = Calls().back();
  // Only the registered member 501 goes out, and the creation time is cut to its date, 2026-08-15.
  EXPECT_NE(sent.body.find("<wsdl:dpoSyncRequest><group_id_out>7</group_id_out><name>Группа 7"
                           "</name><date_begin>2026-09-01</date_begin><created>2026-08-15"
                           "</created><personsList><person><person_id>501</person_id>"
                           "<person_regid>REG-501</person_regid><role_name>слушатель"
                           "</role_name></person></personsList>"),
            std::string::npos)
      << sent.body;
  // The relay adds 503 itself with status 0, ahead of the persons the service returned. It appends
  // the name to 501, drops the counter n, and passes 777 through without a name, as it is no
  // member of the group.
  EXPECT_NE(r.body.find("<results><person><person_id>503</person_id><person_name>Сидоров С.С."
                        "</person_name><status>0</status><message>Не зарегистрирован в РК"
                        "</message></person><person><person_id>501</person_id><status>1"
                        "</status><person_name>Петров П.П.</person_name></person></results>"
                        "<unassigned><person><person_id>777</person_id></person></unassigned>"),
            std::string::npos)
      << r.body;

  // The same request that succeeded above is refused once the user id is empty.
  EXPECT_EQ(Call<TDpoSyncRelayProvider>(SyncRequest("<group_id>7</group_id>"), "").error,
            "Отказано в доступе для неавторизованного пользователя");
  EXPECT_EQ(Call<TDpoSyncRelayProvider>(SyncRequest("<group_id>8</group_id>")).error,
            "Группа не найдена");
  EXPECT_EQ(Call<TDpoSyncRelayProvider>(SyncRequest("")).error,
            "Не найден элемент SOAP > Body > wsdl:dpoSyncRequest > group_id");
}

}  // namespace
}  // namespace morvanta
