// The MAX chat exchange: one run's stages and the MAX API calls.
#include "exchanges/regional/MaxChats.h"

#include <mutex>
#include <optional>

#include "exchanges/regional/MessengerChats.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"

namespace morvanta {
namespace {

constexpr double kChatWorkPeriod = 0.125;  // 3 hours, in days
// Sent as count with each page request. With the page limit below, one chat yields at most 2000 *
// 50 = 100000 members if the relay keeps to the count.
constexpr int kMembersPerPage = 50;
// Far beyond any chat; a relay that pages on and on is cut off here.
constexpr int kMaxMemberPages = 2000;

constexpr const char* kNoSettings =
    "Не внесен токен доступа Макс, ОГРН организации, либо не указан учебный год";

// The process-wide state of the exchange. Guarded by MaxStateLock.
std::mutex MaxStateLock;
// In days, like any TDateTime; 0 stands for never and lies far more than the work period back, so
// the first run after a start is due at once.
TDateTime MaxChatsLastRun = 0;
std::optional<std::string> MaxApiBaseOverride;  // the local relay, once switched

// Returns a copy made under the lock, so the caller can use the address while another run switches
// it. MaxStateLock is not recursive: calling this with the lock already held would deadlock.
std::string MaxApiBase() {
  std::lock_guard<std::mutex> guard(MaxStateLock);
  return MaxApiBaseOverride ? *MaxApiBaseOverride : Settings().MaxApiBase;
}

// Whether this run does the chat work; a run that does takes the slot at
// once, so two runs never both do it. previous receives the old value.
bool EnterChatWork(bool runOnce, TDateTime& previous) {
  const TDateTime now = Now();
  std::lock_guard<std::mutex> guard(MaxStateLock);
  previous = MaxChatsLastRun;
  // Without pulling the mark back, the difference below would stay negative until the clock caught
  // up, and periodic chat work would stand still. This run does no chat work, even with runOnce;
  // the next period counts from now.
  if (MaxChatsLastRun > now) {
    MaxChatsLastRun = now;  // the clock was set back
    return false;
  }
  // With the last work at 10.0, a run at 10.1 is refused (0.1 is under 0.125) and one at 10.2 goes
  // ahead. Exactly 0.125 still waits. runOnce passes over the period.
  if (!runOnce && now - MaxChatsLastRun <= kChatWorkPeriod) return false;
  MaxChatsLastRun = now;
  return true;
}

// The slot given back after failed chat work, so the next run tries again.
void LeaveChatWork(bool succeeded, TDateTime previous) {
  std::lock_guard<std::mutex> guard(MaxStateLock);
  if (succeeded) {
    // The mark moves from the start of the work to its end, so the three hours count from when the
    // work finished.
    MaxChatsLastRun = Now();
  } else {
    MaxChatsLastRun = previous;
  }
}

// A call that got no answer or an error status (journalled where the call
// says so); add, remove and call start report it and go on.
class ECallFailed : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ECallFailed"; }
};

// Where a chat type keeps its chat and its change stamp (0: in the journal).
struct TChatPlace {
  int param = 0;
  int stamp = 0;
};
// An unknown type gives nullopt. ChatWork checks this for each chat header before anything else
// uses the type, and StoreNewChat depends on that check.
std::optional<TChatPlace> PlaceOf(const std::string& type) {
  if (type == "teacher") return TChatPlace{3357, 3470};
  if (type == "parent") return TChatPlace{3359, 3472};
  if (type == "grade") return TChatPlace{3336, 3471};
  if (type == "grade_subject") return TChatPlace{};
  return std::nullopt;
}

// Compares the whole exception message, so it matches only when the thrower raised the bare code.
// It joins the codes of two calls: 104 comes from reading a chat, 927 from editing it, 100 and 10
// from either.
bool IsLostCode(const std::string& code) {
  return code == "104" || code == "100" || code == "10" || code == "927";
}

std::string Field(const TZReadOnlyQuery& q, std::string_view name) {
  return q.FieldByName(name).AsString();
}

// "&name=" + the encoded value, nothing for an empty value.
std::string Optional(const char* name, const std::string& value) {
  return value.empty() ? "" : std::string("&") + name + "=" + PercentEncode(value);
}

}  // namespace

// A linear search that returns the first match. The index is valid only until the vector changes,
// so ChatWork reads the admin mark before it erases the entry.
int FindMaxMember(const std::vector<TMaxMember>& members, std::string_view id) {
  const std::string_view wanted = TrimBlank(id);
  for (size_t i = 0; i < members.size(); ++i) {
    if (SameTextAscii(TrimBlank(members[i].id), wanted)) return static_cast<int>(i);
  }
  return -1;
}

void TEST_ResetMaxState() {
  std::lock_guard<std::mutex> guard(MaxStateLock);
  MaxChatsLastRun = 0;
  MaxApiBaseOverride.reset();
}

std::string TMaxUpdateTask::Post(const std::string& path, const std::string& body,
                                 const char* statusText, const char* exceptionText,
                                 bool logFailure) const {
  // The address is the base plus a path, never empty: the base itself is
  // what may be missing.
  const std::string base = MaxApiBase();
  // A plain Exception and not ECallFailed: a missing address would fail every call alike, so
  // AddUser, RemoveUser and StartCall let it through and the run ends.
  if (base.empty()) throw Exception("В параметрах интерфейса не указан параметр URI");
  TStringList params;
  // Works on a copy, so setting the method and URI for this call leaves the task's shared
  // parameters as they were. Both are set after the copy and so win over values of the same name
  // in it.
  if (Params) params = *Params;
  params.SetValues("method", "POST");
  params.SetValues("URI", base + path);
  TBaseHttpIO http("application/x-www-form-urlencoded");
  TStringStream data(body);
  std::string reply, failure;
  try {
    const int status = http.Post(params, &data, reply, "");
    // Without an answer the reply holds why the transfer failed.
    if (status == 0) {
      failure = exceptionText + reply;
    } else if (status != 200) {
      // statusText ends in "#", so status 502 on a create reads "Ошибка создания чата: #502".
      failure = statusText + std::to_string(status);
    }
  } catch (const std::exception& e) {
    // Turns an exception of the transfer into the same failure text, so callers meet one exception
    // type whether the call got no answer or a bad status.
    failure = exceptionText + std::string(e.what());
  }
  if (!failure.empty()) {
    // The text can contain whatever the relay replied, so it is masked before it goes to the
    // journal.
    if (logFailure) LogMessage(MaskExcerpt(failure));
    throw ECallFailed(failure);
  }
  return reply;
}

// The result begins with "&" and so has to follow another field, here access_token or chat_id.
// Title and type are sent even when empty, the other fields only with a value. Encoding keeps an
// "&" inside a title from splitting the form.
std::string TMaxUpdateTask::ChatFields(const TChat& chat) const {
  return "&title=" + PercentEncode(chat.title) + "&type=" + PercentEncode(chat.type) +
         Optional("parallel", chat.parallel) + Optional("litera", chat.litera) +
         Optional("ejd_class_id", chat.ejdClassId) + Optional("academic_year", AcademicYear) +
         Optional("subject", chat.subject) + Optional("ejd_school_id", EjdSchoolID) +
         Optional("chat_title", chat.chatTitle);
}

// Returns the id and the invite link joined by a comma, the form in which the reference is stored
// and from which ChatIdOf later takes the id. A failure is not caught in ChatWork: it ends the
// chat work, and Execute gives the slot back.
std::string TMaxUpdateTask::CreateChat(const TChat& chat) {
  LogMessage("Создаем чат в Макс (createChat) " + chat.title + " [" + chat.type + "]");
  TMessengerReply r(Post("/method/educationSchool.createChat",
                         "access_token=" + PercentEncode(AccessToken) + ChatFields(chat),
                         "Ошибка создания чата: #", "Ошибка создания чата. ", true));
  if (r.Failed()) {
    LogMessage("Ошибка при создании чата Макс, получен ответ " + r.ErrorText());
    throw Exception("Макс createChat.Error " + r.ErrorText());
  }
  const TXmlNode* id = r.Response("chat_id");
  const TXmlNode* link = r.Response("invite_link");
  // Both parts are needed, since a reference without an id could not be used to reach the chat
  // again.
  if (!id || !link || id->Value().empty() || link->Value().empty()) {
    LogMessage("Ответ Макс на создание группы не валиден");
    throw Exception("Ответ Макс на создание группы не валиден");
  }
  return std::string(id->Value()) + "," + std::string(link->Value());
}

void TMaxUpdateTask::EditChat(const TChat& chat) {
  TMessengerReply r(Post("/method/educationSchool.editChat",
                         "access_token=" + PercentEncode(AccessToken) +
                             "&chat_id=" + PercentEncode(chat.id) + ChatFields(chat),
                         "Ошибка обновления чата: #", "Ошибка обновления чата. ", true));
  if (!r.Failed()) return;
  const std::string line = "Макс getChatByID.Error " + r.ErrorText();
  if (r.ErrorCode() == "927") {
    LogMessage(line + ", удаляем утраченный чат");
  } else if (r.ErrorCode() == "100") {
    LogMessage(line + ", Чат, видимо, удален вручную. Зачищаем ссылку на чат для " + chat.title);
  } else if (r.ErrorCode() == "10") {
    LogMessage(line + ", чат невалиден, был удален бот. Зачищаем ссылку на чат для " + chat.title);
  } else {
    LogMessage(line);
    throw Exception(line);
  }
  // Raises the bare code as the whole message; that is how UpdateChatWrapped tells a lost chat
  // from other errors. Adding text here would keep the stored reference from being cleared.
  throw Exception(r.ErrorCode());
}

void TMaxUpdateTask::UpdateChat(const TChat& chat) {
  LogMessage("Редактируем Макс чат (updateChat) " + chat.title + " [" + chat.type + "]" +
             "GroupID=" + chat.id + ".");
  TMessengerReply r(
      Post("/method/educationSchool.getChatByID",
           "access_token=" + PercentEncode(AccessToken) + "&chat_id=" + PercentEncode(chat.id),
           "Ошибка запроса информации чата: #", "Ошибка запроса информации чата. ", false));
  if (r.Failed()) {
    const std::string line = "Макс getChatByID.Error " + r.ErrorText();
    if (r.ErrorCode() == "104") {
      LogMessage(line + ", удаляем утраченный чат");
    } else if (r.ErrorCode() == "100") {
      LogMessage(line + ", Чат, видимо, удален вручную. Зачищаем ссылку на чат для " + chat.title);
    } else if (r.ErrorCode() == "10") {
      LogMessage(line + ", чат невалиден, был удален бот. Зачищаем ссылку на чат для " +
                 chat.title);
    } else {
      LogMessage(line);
      throw Exception(line);
    }
    // As in EditChat, the message must be the code and nothing else for IsLostCode to recognise
    // it.
    throw Exception(r.ErrorCode());
  }
  // A reply without the expected fields is journalled and returns normally, so the caller counts
  // the chat as updated and goes on to its members.
  if (!r.Response()) {
    LogMessage("Макс getChatByID.REPLY нет поля response");
    return;
  }
  const TXmlNode* title = r.Response("title");
  if (!title) {
    LogMessage("Макс getChatByID.REPLY нет поля response.title");
    return;
  }
  // The title is the only value compared. When it differs, EditChat sends the full set of chat
  // fields, not just the new title.
  if (title->Value() == chat.chatTitle) {
    LogMessage("Макс getChatByID чат без изменений");
    return;
  }
  LogMessage("Обновляем чат Макс, chat_id = " + chat.id);
  EditChat(chat);
}

// Turns the exceptions of UpdateChat into three outcomes for ChatWork: Updated goes on to read the
// members, ReferenceCleared skips the chat's rows, and Failed keeps the stored reference and still
// adds the wanted members.
TMaxUpdateTask::TUpdateResult TMaxUpdateTask::UpdateChatWrapped(const TChat& chat) {
  std::string message;
  try {
    UpdateChat(chat);
    return TUpdateResult::Updated;
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!IsLostCode(message)) return TUpdateResult::Failed;
  // Called outside the try block, so a database error here is not taken for an API failure; it
  // goes up and ends the chat work.
  ClearReference(chat);
  return TUpdateResult::ReferenceCleared;
}

// Appends to members, which the caller must pass in empty. Each reply's marker asks for the
// following page. Errors leave as exceptions after some pages may already have been appended,
// which is why ReadMembersWrapped clears the list.
void TMaxUpdateTask::ReadMembers(const TChat& chat, std::vector<TMaxMember>& members) {
  LogMessage("Макс GetChatMember, GroupID=" + chat.id + ".");
  std::string marker;
  for (int page = 0;; ++page) {
    // Pages count from 0, so 2000 requests may go out and the check stops the loop before the
    // 2001st.
    if (page == kMaxMemberPages) {
      LogMessage("Макс GetChatMembers " + chat.id + ", слишком много страниц, прерываем выборку");
      throw Exception("Макс GetChatMembers: слишком много страниц");
    }
    if (page > 0) LogMessage("Макс GetChatMembers " + chat.id + ", продолжаем выборку " + marker);
    // The marker goes back as the relay gave it.
    TMessengerReply r(Post(
        "/method/educationSchool.getChatMembers",
        "access_token=" + PercentEncode(AccessToken) + "&chat_id=" + PercentEncode(chat.id) +
            (page > 0 ? "&marker=" + marker : "") + "&count=" + std::to_string(kMembersPerPage),
        "Ошибка получения участников чата: #", "Ошибка получения участников чата. ", true));
    if (r.Failed()) {
      const std::string line =
          "Ошибка получения состава чата Макс getChatMembers.Error " + r.ErrorText();
      if (r.ErrorCode() == "927") {
        LogMessage(line + ", удаляем утраченный чат");
      } else if (r.ErrorCode() == "10") {
        LogMessage(line + ", чат невалиден, был удален бот. Зачищаем ссылку на чат для " +
                   chat.title);
      } else {
        LogMessage(line);
        throw Exception("Макс getChatByID.Error " + r.ErrorText());
      }
      // The bare code again, this time for ReadMembersWrapped, which clears the reference on 927
      // and 10. Other codes were raised above with a longer text and leave the reference alone.
      throw Exception(r.ErrorCode());
    }
    const TXmlNode* response = r.Response();
    if (!response) throw Exception("Макс GetChatMembers нет поля response");
    const TXmlNode* list = response->FindNode("members");
    if (!list) throw Exception("Макс GetChatMembers нет поля response.members");
    for (const TXmlNode* member : list->Children()) {
      const TXmlNode* id = member->FindNode("sferum_id");
      // A missing is_admin counts as an ordinary member, as does any value other than "true".
      const TXmlNode* admin = member->FindNode("is_admin");
      members.push_back({std::string(TrimBlank(id ? id->Value() : "")),
                         admin != nullptr && admin->Value() == "true"});
    }
    const TXmlNode* next = response->FindNode("marker");
    // No marker, or an empty one, means this was the last page.
    if (!next || next->Value().empty()) return;
    marker = next->Value();
    // A stop returns the members read so far and raises no error.
    if (StopPending) return;
  }
}

bool TMaxUpdateTask::ReadMembersWrapped(const TChat& chat, std::vector<TMaxMember>& members) {
  std::string message;
  try {
    ReadMembers(chat, members);
    return true;
  } catch (const std::exception& e) {
    message = e.what();
  }
  // A half-read list must not survive. ChatWork skips this chat's rows after a failure, so anyone
  // left in the list would count as unwanted at the next header and be removed from the chat.
  members.clear();
  if (message == "927" || message == "10") ClearReference(chat);
  return false;
}

// Overwrites the reference with an empty string, in the journal for grade_subject and in the
// object's value for the other types. A header row with an empty CHAT_ID makes ChatWork create a
// chat.
void TMaxUpdateTask::ClearReference(const TChat& chat) {
  const std::optional<TChatPlace> place = PlaceOf(chat.type);
  if (!place) return;
  if (place->param == 0) {
    WriteJournalChat(*Connection, chat.classId, "", runTime_);
    LogMessage("Ссылка на Макс чат удалена из журнала по предмету");
  } else {
    WriteObjectValue(*Connection, place->param, chat.classId, "", true);
    LogMessage("Ссылка на Макс чат удалена из соответствующего объекта (класс/школа)");
  }
}

// Expects a type PlaceOf knows, as the result is used unchecked; ChatWork has rejected others by
// then. For "grade" the reference goes to value 3336 and the stamp to 3471, while a journal chat
// gets both in one call.
void TMaxUpdateTask::StoreNewChat(const TChat& chat, const std::string& value) {
  const std::optional<TChatPlace> place = PlaceOf(chat.type);
  if (place->param == 0) {
    WriteJournalChat(*Connection, chat.classId, value, runTime_);
    return;
  }
  WriteObjectValue(*Connection, place->param, chat.classId, value);
  // The stamp is the run's start time, so the chats created in one run carry the same one.
  WriteObjectValue(*Connection, place->stamp, chat.classId,
                   FormatDateTime("dd.mm.yyyy hh:nn:ss", runTime_));
}

void TMaxUpdateTask::DropChat(const std::string& chatId) {
  LogMessage("Удаляем чат в Макс, GroupID=" + chatId + ".");
  TMessengerReply r(
      Post("/method/educationSchool.dropChatForAll",
           "access_token=" + PercentEncode(AccessToken) + "&chat_id=" + PercentEncode(chatId),
           "Ошибка удаления чата: #", "Ошибка удаления чата. ", true));
  // 104: the chat is gone already.
  if (r.Failed() && r.ErrorCode() != "104") throw Exception("Макс editChat.Error " + r.ErrorText());
}

bool TMaxUpdateTask::AddUser(const std::string& chatId, const std::string& userId,
                             const std::string& role, const std::string& memberRole) {
  LogMessage("Макс AddChatUsers, GroupID=" + chatId + ", ID=" + userId + ", роли = " + role +
             " / " + memberRole);
  // The id is written as a bare JSON number and must therefore be numeric. Id 15 as a teacher with
  // admin rights gives [{"sferum_id":15,"chat_role":"teacher","member_role":"admin"}].
  const std::string users = "[{\"sferum_id\":" + userId + ",\"chat_role\":\"" + role +
                            "\",\"member_role\":\"" + memberRole + "\"}]";
  try {
    TMessengerReply r(Post(
        "/method/educationSchool.addChatUsers",
        "access_token=" + PercentEncode(AccessToken) + "&chat_id=" + PercentEncode(chatId) +
            "&users=" + PercentEncode(users),
        "Ошибка добавления пользователя в чат: #", "Ошибка добавления пользователя в чат. ", true));
    if (r.Failed()) {
      LogMessage("Макс AddChatUsers.Error " + r.ErrorText());
      return false;
    }
  } catch (const ECallFailed&) {
    return false;  // journalled by Post
  }
  return true;
}

// Returns false on a failed call instead of raising. ChatWork ignores the result, so one user who
// cannot be removed does not hold up the rest.
bool TMaxUpdateTask::RemoveUser(const std::string& chatId, const std::string& userId,
                                const std::string& reason) {
  LogMessage("Макс RemoveChatUsers GroupID=" + chatId + ", Id=" + userId + ".");
  // Two encodings in a fixed order: the reason is escaped for JSON first, then the finished array
  // is percent-encoded as a form value in the request.
  const std::string users =
      "[{\"sferum_id\":" + userId + ",\"reason\":\"" + EscapeJson(reason) + "\"}]";
  try {
    TMessengerReply r(Post(
        "/method/educationSchool.removeChatUsers",
        "access_token=" + PercentEncode(AccessToken) + "&chat_id=" + PercentEncode(chatId) +
            "&users=" + PercentEncode(users),
        "Ошибка удаления пользователя из чата: #", "Ошибка удаления пользователя из чата. ", true));
    if (r.Failed()) {
      LogMessage("Макс RemoveChatUsers.Error " + r.ErrorText());
      return false;
    }
  } catch (const ECallFailed&) {
    return false;  // journalled by Post
  }
  return true;
}

bool TMaxUpdateTask::StartCall(const std::string& chatId, const std::string& userId,
                               const std::string& lessonName, std::string& callId,
                               std::string& joinLink) {
  LogMessage("Макс callStart " + chatId + ", UserId = " + userId + ", LessonName = " + lessonName);
  // Optional because the reply has to be built inside the try block, where a failed call is
  // caught, yet is read after it.
  std::optional<TMessengerReply> r;
  try {
    r.emplace(
        Post("/method/educationSchool.callStart",
             "access_token=" + PercentEncode(AccessToken) + "&chat_id=" + PercentEncode(chatId),
             "Ошибка запуска видеозвонка: #", "Ошибка запуска видеозвонка. ", true));
  } catch (const ECallFailed&) {
    return false;  // journalled by Post
  }
  if (r->Failed()) {
    LogMessage("Макс callStart.Error " + r->ErrorText());
    return false;
  }
  const TXmlNode* call = r->Response("call_id");
  const TXmlNode* link = r->Response("join_link");
  // callId and joinLink are assigned only when both values are there, so on false the caller's
  // strings are unchanged.
  if (!call || !link || call->Value().empty() || link->Value().empty()) {
    LogMessage("Макс callStart.Error нет response.call_id или join_link");
    return false;
  }
  callId = call->Value();
  joinLink = link->Value();
  return true;
}

// Walks one sorted stream of rows: a row without MEMBER_ID opens a chat, and the rows after it
// name its wanted members. members starts as the chat's actual members and shrinks with each
// match, so what remains at the next header is surplus. With actual 1, 2, 3 and wanted 2, 3, 4,
// user 4 is added and 1 is removed.
void TMaxUpdateTask::ChatWork() {
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  q.SetSQL("select * from DC_MAX_CHATS(:OBJ_ID, :TM)");
  q.ParamByName("OBJ_ID").SetAsInt64(OrgID);
  // Before the first completed chat work there is no mark, and the procedure gets NULL instead of
  // a date of 0.
  if (LastTimemark > 0) {
    q.ParamByName("TM").SetAsDateTime(LastTimemark);
  } else {
    q.ParamByName("TM").Clear();
  }
  q.Open();
  bool skip = false;
  TChat chat;
  std::vector<TMaxMember> members;
  for (; !q.Eof(); q.Next()) {
    if (q.FieldByName("MEMBER_ID").IsNull()) {
      // The chat before is finished: actual members nobody wants leave it,
      // except in parents' chats.
      if (!members.empty()) {
        if (chat.type == "parent") {
          LogMessage("В родительском чате Макс остались лишние пользователи, игнорируем");
        } else {
          std::string ids;
          for (const TMaxMember& m : members) ids += (ids.empty() ? "" : ",") + m.id;
          LogMessage("В чате Макс [" + chat.type + "] остались лишние пользователи [" + ids +
                     "], удаляем " + std::to_string(members.size()) + " шт");
          for (const TMaxMember& m : members) RemoveUser(chat.id, m.id, "other");
        }
        members.clear();
      }
      // Starts from an empty chat so that nothing of the one before carries over.
      chat = TChat();
      chat.type = Field(q, "CHAT_TYPE");
      // Tested after the surplus members are handled: the closing "end" row is what gets the last
      // chat cleaned up.
      if (chat.type == "end") break;
      // Leaves before the commit below. Execute sees the stop, gives the slot back and keeps the
      // old time mark.
      if (StopPending) return;
      if (!PlaceOf(chat.type)) throw Exception("Недопустимый тип чата #" + chat.type);
      chat.storedValue = Field(q, "CHAT_ID");
      chat.id = ChatIdOf(chat.storedValue);
      chat.classId = q.FieldByName("CLASS_ID").AsInt64();
      chat.title = Field(q, "CLASS_CAPTION");
      chat.parallel = Field(q, "CLASS_INDEX");
      chat.litera = Field(q, "CLASS_DIGIT");
      chat.ejdClassId = Field(q, "CLASS_CODE");
      chat.subject = Field(q, "SUBJECT_NAME");
      chat.chatTitle = Field(q, "CHAT_TITLE");
      if (chat.storedValue.empty()) {
        // A new chat gets its members from a later run's rows.
        StoreNewChat(chat, CreateChat(chat));
        // Keeps the member rows of the new chat from being processed in this run.
        skip = true;
        continue;
      }
      skip = false;
      switch (UpdateChatWrapped(chat)) {
        case TUpdateResult::Updated:
          // If the members cannot be read, the rows are skipped: without the actual list, present
          // and missing users cannot be told apart.
          skip = !ReadMembersWrapped(chat, members);
          break;
        case TUpdateResult::ReferenceCleared:
          skip = true;
          break;
        case TUpdateResult::Failed:
          break;  // every wanted member is added
      }
      continue;
    }
    // Also passes over member rows that come before any chat header.
    if (skip || chat.type.empty()) continue;
    const std::string id(TrimBlank(Field(q, "MEMBER_ID")));
    const bool admin = q.FieldByName("IS_ADMIN").AsInt64() == 1;
    const int index = FindMaxMember(members, id);
    if (index >= 0) {
      const bool wasAdmin = members[index].admin;
      // Taken out whether or not the role fits, so the user is not removed a second time as
      // surplus at the next header.
      members.erase(members.begin() + index);
      if (wasAdmin == admin) {
        LogMessage("Макс: участник Id=" + id + " уже состоит в группе");
        continue;
      }
      LogMessage("Макс: Роль пользователя в чате изменилась, id " + id);
      // A role is changed by removing the user and falling through to the add below. For a plain
      // member who should be admin, that is one remove and one add with "admin".
      RemoveUser(chat.id, id, "other");
    }
    LogMessage(
        "Участника нет в группе, добавляем нового или возвращаем только что удаленного с "
        "правильными правами. Id=" +
        id);
    const int64_t kind = q.FieldByName("MEMBER_TYPE_ID").AsInt64();
    // Type 14 joins as teacher and 20 as parent; any other value joins as student. The admin mark
    // is a separate setting.
    AddUser(chat.id, id,
            kind == 14   ? "teacher"
            : kind == 20 ? "parent"
                         : "student",
            admin ? "admin" : "member");
  }
  q.Close();
  // Ends the stage before the cleanup, so a later failure does not undo the references stored or
  // cleared so far.
  CommitStage(*Connection);
  if (StopPending) return;

  TZQuery cleanup;
  cleanup.SetConnection(Connection);
  cleanup.SetSQL("execute procedure DC_MAX_CLEANUP(:TM)");
  cleanup.ParamByName("TM").SetAsDateTime(runTime_);
  cleanup.ExecSQL();
  CommitStage(*Connection);
  if (StopPending) return;

  TZReadOnlyQuery deleted;
  deleted.SetConnection(Connection);
  deleted.SetSQL("select * from DC_SFERUM_DELETE");
  deleted.Open();
  if (!deleted.Eof()) LogMessage("Удаляем утраченные чаты Макс - для удаленных, окончивших групп");
  for (; !deleted.Eof(); deleted.Next()) {
    const std::string stored = Field(deleted, "CHAT_ID");
    DropChat(std::string(ChatIdOf(stored)));
    // Runs only after the chat is dropped, since DropChat raises on failure and the reference is
    // still needed to try again. If a run breaks off before the commit, the repeated drop gets
    // 104, which DropChat accepts, and the reference is cleared then.
    ClearDeletedChat(*Connection, Field(deleted, "TYPE_ID"),
                     deleted.FieldByName("OBJ_ID").AsInt64(), stored);
  }
  deleted.Close();
  CommitStage(*Connection);
}

void TMaxUpdateTask::OverdueLessons() {
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  q.SetSQL("select * from DC_SFERUM_TIMEDOUT");
  q.Open();
  if (!q.Eof()) {
    LogMessage("Останавливаем уроки, если они не были остановлены ранее, по времени окончания");
  }
  // Only marks the lessons in the database; no request goes to the relay. Execute commits the
  // marks after the loop.
  for (; !q.Eof(); q.Next()) MarkLessonFinished(*Connection, q.FieldByName("LESSON_ID").AsInt64());
}

void TMaxUpdateTask::LessonCalls() {
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  q.SetSQL("select * from DC_SFERUM_CALLS");
  q.Open();
  if (!q.Eof()) LogMessage("Запускаем уроки на следующий день");
  for (; !q.Eof(); q.Next()) {
    std::string callId, joinLink;
    // A lesson is marked as started only with both the call id and the join link in hand. A failed
    // start leaves it unmarked and the loop goes on to the next lesson.
    if (StartCall(std::string(ChatIdOf(Field(q, "CHAT_ID"))), Field(q, "USER_ID"),
                  Field(q, "LESSON_NAME"), callId, joinLink)) {
      MarkLessonStarted(*Connection, q.FieldByName("LESSON_ID").AsInt64(), callId, joinLink);
    }
  }
}

void TMaxUpdateTask::Execute() {
  PassMessengerWindow(RunOnce, "Макс");
  EnsureConnected(this, Connection);
  // Read before any work because it becomes LastTimemark at the end: a change made while the chat
  // work is running is later than the mark and still falls into the next query.
  runTime_ = DatabaseTime(*Connection);

  // The register task's parameters serve every call of the run; a register
  // on this machine means the relay here too, from now on.
  {
    TZReadOnlyQuery q;
    q.SetConnection(Connection);
    q.SetSQL("select first 1 TASKPARAMS from DC_TASKS where TASK_REF = 'velistra.rks:update'");
    q.Open();
    if (!q.Eof()) {
      registerParams_.SetText(q.Fields(0).AsString());
      // Points at a member of the task, so the parameters stay valid after the query is gone.
      // Without a register task, Params keeps what it had.
      Params = &registerParams_;
      if (registerParams_.Values("URI").find("127.0.0.1") != std::string::npos) {
        std::lock_guard<std::mutex> guard(MaxStateLock);
        // The switch holds for the whole process: later runs use the local relay even if their own
        // register address is no longer local, until the process ends or the test reset is called.
        MaxApiBaseOverride = Settings().MaxLocalRelay;
      }
    }
  }

  // Has to come before the chat work and the lesson calls, which send the token with each request
  // and the year and school id with each create or edit.
  const TChatSettings s = ReadChatSettings(*Connection, false, kNoSettings);
  OrgID = s.orgId;
  AcademicYear = s.academicYear;
  EjdSchoolID = s.ejdSchoolId;
  AccessToken = s.accessToken;

  TDateTime previous = 0;
  const bool chatWork = EnterChatWork(RunOnce, previous);
  if (chatWork) {
    bool done = false;
    try {
      ChatWork();
      // A stop counts as unfinished even though nothing was raised: the slot goes back, the time
      // mark stays, and the lesson stages are left to a later run.
      done = !StopPending;
    } catch (...) {
      LeaveChatWork(false, previous);
      throw;
    }
    LeaveChatWork(done, previous);
    if (!done) return;
  }
  if (StopPending) return;
  // Reached also when chat work was not due, so lessons are handled at each run that is not
  // stopped. The finished marks are committed before new calls start, so a failure in LessonCalls
  // does not undo them.
  OverdueLessons();
  CommitStage(*Connection);
  if (StopPending) return;
  LessonCalls();
  CommitStage(*Connection);
  // Only chat work moves the mark: DC_MAX_CHATS is asked for every change
  // since the last chat work, however many call runs came between.
  if (chatWork) LastTimemark = runTime_;
}

}  // namespace morvanta
