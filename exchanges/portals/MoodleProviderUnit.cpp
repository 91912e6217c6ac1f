// Moodle course integration.
#include "exchanges/portals/MoodleProviderUnit.h"

#include <cmath>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZSqlException.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// Answers the class journal's course browsing and runs the periodic enrolment of groups with the
// return of their grades. A browse request becomes one outgoing call, and the provider's answer is
// left in ContentData. The enrolment run passes the access window, posts one JSON body per group,
// marks the accepted ones in CJ2_CONTROL and commits; then StoreGrades fetches the results group
// by group and writes the marks. Endpoints and tokens come from Settings(), and the enrolment run
// needs Connection to be connected before its first query.
constexpr const char* kNoUri = "В параметрах интерфейса не указан параметр URI";
// The idnumber asked for at do2 when the request has neither course_id nor teacher_id.
constexpr const char* kDefaultTeacher = "4280000078055";
// The log text in TMoodleGroupSubscribeProvider::Execute spells the same 5 minutes out, so the two
// change together.
constexpr int kSyncMinutes = 5;

// A handler without Params reads as one whose parameters are all absent, so callers test the text
// for emptiness and not the pointer.
std::string Param(const TContentProvider& handler, const char* name) {
  return handler.Params ? handler.Params->Values(name) : std::string();
}

// Fills only the gaps, so a task's own values win: with read_timeout 60 given and nothing else,
// the call keeps 60 and gets 120 for connect_timeout.
void SetTimeouts(TStringList& params) {
  if (params.Values("connect_timeout").empty()) params.SetValues("connect_timeout", "120");
  if (params.Values("read_timeout").empty()) params.SetValues("read_timeout", "300");
}

// The do2 endpoint, or the task's scheme and host with the endpoint's path.
std::string Do2Address(const TStringList& task) {
  const std::string& endpoint = Settings().MoodleServicePath;
  std::string uri = task.Values("uri");
  if (uri.empty()) return endpoint;
  while (!uri.empty() && uri.back() == '/') uri.pop_back();
  const std::string rest = endpoint.size() > 8 ? endpoint.substr(8) : std::string();
  const size_t slash = rest.find('/');
  return uri + (slash == std::string::npos ? std::string() : rest.substr(slash));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at each position and
// the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A date-time text as Unix seconds, its wall-clock time read as UTC.
std::string UnixSecondsText(const std::string& text) {
  if (text.empty()) return "0";
  const TDateTime value = ParseDateTimeText(text);
  // A TDateTime counts days, so the distance from the Unix epoch is multiplied by the 86400
  // seconds of a day: 1.25 days after it gives 108000. Rounding removes the fraction that the
  // floating point day value leaves behind.
  return std::to_string(std::llround((value - kUnixDateDelta) * 86400.0));
}

// Creates the element when it is missing, so the caller can write to the result without a test.
TXmlNode* Child(TXmlNode* node, const char* name) {
  TXmlNode* child = node->FindNode(name);
  return child ? child : node->AddChild(name);
}

}  // namespace

void TMoodleListCoursesProvider::Execute() {
  const std::string type = Param(*this, "type");
  // The type is demanded whatever the provider is, although only the copp call sends it on.
  if (type != "course" && type != "quiz" && type != "material") {
    throw EConvertError("Неверный тип ресурса");
  }
  const std::string provider = Param(*this, "provider");
  const TServerSettings& settings = Settings();
  TStringList call;
  std::unique_ptr<TXmlDocument> document;
  // Hands its argument back so that it can stand inside the expressions below; an empty setting
  // ends the request before anything is sent.
  auto required = [](const std::string& value) {
    if (value.empty()) throw EInOutError(std::string("Ошибка запроса данных: ") + kNoUri);
    return value;
  };
  if (provider == "copp") {
    std::string uri = required(settings.MoodleCoppServicePath) +
                      "?moodlewsrestformat=json&wsfunction=local_integration_get_courses_by_type"
                      "&wstoken=" +
                      required(settings.MoodleCoppToken) + "&type=" + type;
    const std::string idText = Param(*this, "id");
    if (!idText.empty()) {
      // The id is parsed and printed again, so nothing but a whole number gets into the query: 42
      // becomes &ids[]=42, and text that is no number throws.
      int64_t id = 0;
      if (!TryStrToInt(idText, id)) throw EConvertError("Неверный id");
      uri += "&ids[]=" + std::to_string(id);
    }
    call.SetValues("uri", uri);
  } else if (provider == "do2") {
    call.SetValues("uri", required(settings.MoodleServicePath));
    document = std::make_unique<TXmlDocument>();
    TXmlNode* root = document->Root();
    root->SetName("request");
    root->AddChild("wstoken")->SetValue(required(settings.MoodleToken));
    root->AddChild("moodlewsrestformat")->SetValue("json");
    // A course_id takes precedence: with both given, the sections of the course are asked for and
    // teacher_id is not read.
    const std::string course = Param(*this, "course_id");
    if (!course.empty()) {
      root->AddChild("wsfunction")->SetValue("get_sections");
      root->AddChild("data")->AddChild("courseid")->SetValue(course);
    } else {
      std::string teacher = Param(*this, "teacher_id");
      if (teacher.empty()) {
        teacher = kDefaultTeacher;
        // Written back so that Params shows the teacher the call was really made for.
        if (Params) Params->SetValues("teacher_id", teacher);
      }
      root->AddChild("wsfunction")->SetValue("get_teacher_courses");
      root->AddChild("data")->AddChild("idnumber")->SetValue(teacher);
    }
  } else if (provider == "meo") {
    call.SetValues("uri", required(settings.MeoServicePath) + "/eljur/courses");
    call.SetValues("method", "GET");
  } else {
    throw Exception("Неизвестный провайдер информационных ресурсов");
  }
  // Of the three providers only meo has set a method by now, so copp and do2 are posted. The copp
  // call has no document, its arguments being in the uri.
  if (call.Values("method").empty()) call.SetValues("method", "POST");
  call.SetValues("connect_timeout", "120");
  call.SetValues("read_timeout", "300");

  ContentData = std::make_unique<TMemoryStream>();
  std::string error, reply;
  TJsonClientInterfaceHandler::Request(error, call, document.get(), reply, ContentData.get());
  if (!error.empty()) throw EInOutError("Ошибка запроса данных: " + error);
  // The answer was written into the stream, so it is rewound for whoever reads ContentData next.
  ContentData->SetPosition(0);
  ContentType = "application/json";
}

void TMoodleGroupSubscribeProvider::Execute() {
  try {
    // An exception from the window check ends the run with a log line and no error, before the
    // settings are read or the database is connected.
    PassAccessWindow("LastMoodleSync", kSyncMinutes, RunOnce, "Moodle");
  } catch (const Exception&) {
    LogMessage("Обновление данных уже производилось в последние 5 минут, пропускаем цикл");
    return;
  }
  const TServerSettings& settings = Settings();
  if (settings.MoodleServicePath.empty() || settings.MoodleToken.empty()) throw Exception(kNoUri);
  EnsureConnected(this, Connection);

  TXmlDocument list;
  list.Root()->SetName("root");
  {
    // The rows are copied into list and the query is gone before the first post, so the slow calls
    // below work from memory while mark uses the same connection.
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetSQL("select * from CJ2_MOODLE_SUBSCRIBE");
    query.Open();
    TXmlMemoryWriter2 writer(&list, list.Root());
    SerializeQuery(query, writer);
    writer.Finish();
  }

  const TStringList task = Params ? *Params : TStringList();
  TStringList call = task;
  call.SetValues("method", "POST");
  SetTimeouts(call);
  // Enrolment sends a JSON body and therefore goes to the /restjson/ form of the address;
  // StoreGrades uses the address as Do2Address gives it.
  call.SetValues("uri", ReplaceAll(Do2Address(task), "/rest/", "/restjson/") +
                            "?moodlewsrestformat=json&wsfunction="
                            "local_integration_enrol_cohort_to_courses&wstoken=" +
                            settings.MoodleToken);

  TZQuery mark;
  mark.SetConnection(Connection);
  mark.SetSQL("update CJ2_CONTROL set EXT_ASSIGNED = 1 where CONTROL_ID = :CONTROL_ID");
  // Without a tasks node nothing is posted, but the results are still fetched below.
  if (TXmlNode* tasks = list.Root()->FindNode("tasks")) {
    const int count = tasks->ChildCount();
    int n = 0;
    for (TXmlNode* r : tasks->Children()) {
      if (r->Name() != "r") continue;
      ++n;
      // A stop leaves the whole method, so neither the commit nor StoreGrades is reached.
      if (StopPending) return;
      SetTaskProgress(this, Context.TaskID, "Выполняем запись на курсы...", n * 100 / count);
      const std::string group(r->FindNode("groupid") ? r->FindNode("groupid")->Value() : "");
      LogMessage("Выполняем запись СДО для группы " + group);
      // The row itself becomes the posted body. The cid is needed only for the update of
      // CJ2_CONTROL, so its value is taken first and the node is then removed from the row.
      TXmlNode* cid = r->FindNode("cid");
      const int64_t controlId = StrToInt(cid ? cid->Value() : std::string_view());
      if (cid) cid->Free();
      // Both dates are rewritten in place as Unix seconds; a date the row lacks is added and goes
      // out as 0.
      for (const char* name : {"startdate", "enddate"}) {
        TXmlNode* date = Child(r, name);
        date->SetValue(UnixSecondsText(std::string(date->Value())));
      }
      TStringStream body(EncodeJson(r));
      TBaseHttpIO io("application/json");
      io.SetExactContentType("application/json");
      std::string reply;
      const int status = io.Post(call, &body, reply, "");
      // Status 200 alone does not mean success: a refusal can come as a JSON object that begins
      // with "exception", so the start of the body is tested as well.
      if (status == 200 && reply.starts_with("{") && !reply.starts_with("{\"exception")) {
        LogMessage("Запись для группы " + group + ", успешно");
        mark.ParamByName("CONTROL_ID").SetAsInt64(controlId);
        mark.ExecSQL();
      } else {
        LogMessage("Запись для группы " + group + ", ошибка " + std::to_string(status) + ", " +
                   reply);
      }
    }
  }

  // The groups come from the subscriptions and not from the list posted above, so a run with
  // nobody to enrol still brings grades back.
  std::vector<TCourseInfo> groups;
  {
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetSQL("select distinct GRADE_ID from CJ2_MOODLE_SUBSCRIPTIONS");
    query.Open();
    for (; !query.Eof(); query.Next()) groups.push_back({.groupId = query.Fields(0).AsInt64()});
  }
  // Committed here so that the enrolment marks stay whatever happens to the results; StoreGrades
  // then opens a transaction for each group.
  if (Connection->InTransaction()) Connection->Commit();
  StoreGrades(groups);
}

void TMoodleGroupSubscribeProvider::StoreGrades(const std::vector<TCourseInfo>& groups) {
  const TStringList task = Params ? *Params : TStringList();
  TZReadOnlyQuery store;
  store.SetConnection(Connection);
  store.SetSQL(
      "select * from CJ2_EXT_UPDATE_MARK(:GRADE_ID, :EXT_ID, :STUDENT_ID, :MARK, :MAX_MARK, 1)");
  const int count = static_cast<int>(groups.size());
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(groups[i].groupId);
    // The divisor is one more than the number of groups, so 4 groups show 20, 40, 60 and 80
    // percent and 100 is not reached while work remains.
    SetTaskProgress(this, Context.TaskID, "Обновляем результаты...", (i * 100 + 100) / (count + 1));
    LogMessage("Обновляем результаты СДО для группы " + id);
    TStringList call = task;
    call.SetValues("method", "GET");
    SetTimeouts(call);
    call.SetValues("uri", Do2Address(task) +
                              "?moodlewsrestformat=json&wsfunction="
                              "local_integration_get_grade_by_cohort_id&wstoken=" +
                              Settings().MoodleToken + "&groupid=" + id);
    std::string error, reply;
    TJsonClientInterfaceHandler::Request(error, call, nullptr, reply);
    const std::string failed = "Ошибка чтения результатов для группы " + id + ", ";
    if (!error.empty()) {
      LogMessage(failed + error);
      continue;
    }
    if (!reply.starts_with("{")) {
      // The excerpt is cut to 1000 and masked before it goes into the log.
      LogMessage(failed + "данные не в формате JSON: " + MaskExcerpt(Utf8Left(reply, 1000)));
      continue;
    }
    TXmlDocument answer;
    DecodeJson(reply, answer.Root());
    const TXmlNode* status = answer.Root()->FindNode("status");
    if (!status || status->Value() != "true") {
      LogMessage(failed + "группа не найдена или иная внутренняя ошибка");
      continue;
    }
    // Begun only after the reply has been checked, so no transaction is held during the call and
    // the skips above leave none open.
    if (!Connection->InTransaction()) Connection->StartTransaction();
    store.ParamByName("GRADE_ID").SetAsInt64(groups[i].groupId);
    if (const TXmlNode* courses = answer.Root()->FindNode("group_courses")) {
      for (const TXmlNode* course : courses->Children()) {
        const TXmlNode* courseId = course->FindNode("courseid");
        store.ParamByName("EXT_ID").SetAsString(std::string(courseId ? courseId->Value() : ""));
        const TXmlNode* users = course->FindNode("users");
        if (!users) continue;
        for (const TXmlNode* user : users->Children()) {
          auto text = [&](const char* name) {
            const TXmlNode* node = user->FindNode(name);
            return std::string(node ? node->Value() : "");
          };
          const std::string pupil = text("idnumber");
          const std::string grade = text("grade");
          store.ParamByName("STUDENT_ID").SetAsString(pupil);
          store.ParamByName("MARK").SetAsInt64(StrToInt(grade));
          store.ParamByName("MAX_MARK").SetAsInt64(StrToInt(text("max_grade")));
          try {
            // Opening the select is what runs the procedure; its row is not read.
            store.Open();
            store.Close();
            LogMessage("Сохранен результат для группы " + id + ", ученик " + pupil +
                       ", результат " + grade);
          } catch (const EDatabaseError& e) {
            // Closing after a failure readies the query for the next pupil, so one refused mark
            // does not stop the rest of the group.
            store.Close();
            LogMessage("Ошибка для группы " + id + ", ученик " + pupil + ", " +
                       DatabaseErrorText(e));
          }
        }
      }
    }
    // One commit per group keeps the groups already done if a later one ends the run.
    if (Connection->InTransaction()) Connection->Commit();
  }
}

void InitializeMoodleProviderUnit() {
  RegisterContentProvider<TMoodleListCoursesProvider>();
  RegisterContentProvider<TMoodleGroupSubscribeProvider>();
}

}  // namespace morvanta
