/*
 * Carries out the administration requests of the server: scheduled tasks, the journal, a user's
 * own password, the database switch and the security policy. A request is handled by one Execute,
 * which takes text parameters through Param, answers through Writer or ContentData, and refuses by
 * throwing. The task and journal services begin with TAdminTasksGeneric::Execute, which throws
 * unless the user has the admin role; the password, switch and policy-writing services make their
 * own checks. Task changes go to the DC_TASKS table and to the in-memory list while TaskListLock
 * is held. InitializeAdminHandlersUnit registers the handlers.
 */
#include "server/AdminHandlersUnit.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/Streebog.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/ZipKit.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ApplicationRegistry.h"
#include "server/Crontab.h"
#include "server/DataTasks.h"
#include "server/ServerSettings.h"
#include "server/SignInSupport.h"
#include "server/TaskProcess.h"
#include "server/TaskScheduler.h"
#include "server/qvDataConnections.h"
#include "server/qvSessionControl.h"

namespace morvanta {
namespace {

// Bytes of the current journal file that are shown when the caller gives no position.
constexpr int64_t kLogTail = 100000;
// 2 MiB, the most that AppendJournalFile takes from one file per call.
constexpr int64_t kLogChunk = 2097152;
// The floor under the configured minimum: a settings file that asks for less does not lower it.
constexpr int kMinPasswordLength = 6;
constexpr int kFailedVerifyWaitMs = 5000;

// Compares without regard to ASCII case, so "APP.x" matches too. The task services use it to keep
// such applications from being offered or chosen as tasks.
bool StartsWithAppDot(std::string_view name) {
  return name.size() >= 4 && SameTextAscii(name.substr(0, 4), "app.");
}

// A request without parameters gives an empty string, so callers treat it like an empty value.
std::string Param(const TContentProvider& p, std::string_view name) {
  return p.Params == nullptr ? std::string() : p.Params->Values(name);
}

// Negative ids belong to hidden tasks. Only a caller that passes allowNegative may reach them,
// which here is the command service.
int64_t ParseId(const std::string& text, bool allowNegative) {
  int64_t id = 0;
  if (!TryStrToInt(text, id)) throw EConvertError("Неверный параметр");
  if (id < 0 && !allowNegative) throw EConvertError("Не допускается управление скрытыми задачами");
  return id;
}

// The result refers to an entry of the shared list, so the caller must hold TaskListLock for as
// long as it uses it.
TMorvantaTask& FindTask(int64_t id) {
  TMorvantaTask* task = TaskList().FindByID(id);
  if (task == nullptr) throw Exception("Задача не найдена");
  return *task;
}

std::string TimeText(TDateTime value) {
  // In this format nn stands for minutes, as mm is the month.
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

// The parameter lines joined by line feeds, masked as the journal masks them.
std::string MaskedParams(const TStringList& params) {
  std::string out;
  for (int i = 0; i < params.Count(); ++i) {
    if (i > 0) out += '\n';
    out += MaskParameterLine(params.Strings(i));
  }
  return out;
}

// A line sent back as get showed it keeps the stored line: a masked value,
// or an address whose secrets were masked.
std::string UnmaskParams(const std::string& text, const TStringList* stored) {
  // A new task has nothing stored to restore from, and text without a mask was typed in full, so
  // both pass unchanged.
  if (stored == nullptr || text.find(kMasked) == std::string::npos) return text;
  TStringList lines;
  lines.SetText(text);
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string name = lines.Names(i);
    const int at = name.empty() ? -1 : stored->IndexOfName(name);
    if (at < 0) continue;
    // The stored line is rebuilt and masked again, and only an exact match with the sent line
    // brings the stored value back. If the user altered anything in the line, the comparison fails
    // and the new text stands.
    const std::string kept = name + "=" + stored->ValueFromIndex(at);
    if (lines.Strings(i) == MaskParameterLine(kept)) lines.SetStrings(i, kept);
  }
  return std::string(TrimBlank(lines.Text()));
}

// The attributes of a task in the replies; status shows the first ten.
constexpr const char* kTaskAttributes[] = {
    "id",       "name", "service", "private", "enabled",      "status", "state",
    "progress", "la",   "lt",      "crontab", "nametemplate", "params"};
// Cuts the list after "lt", which leaves out crontab, nametemplate and params. A new attribute
// placed before them changes what status shows unless this number is adjusted.
constexpr size_t kStatusAttributes = 10;

// The values are paired with kTaskAttributes by position, so both lists must change together.
// Params are masked here, which keeps stored secrets out of the replies.
std::vector<std::string> TaskAttributeValues(const TMorvantaTask& t) {
  return {std::to_string(t.ID),
          t.Name,
          t.TaskRef,
          t.IsPrivate ? "1" : "0",
          t.Enabled() ? "1" : "0",
          t.StatusText,
          std::to_string(static_cast<int>(t.State)),
          std::to_string(t.Progress),
          TimeText(t.LastExport),
          TimeText(t.LastTimemark),
          t.Timing(),
          t.FmtFileName,
          MaskedParams(t.Params)};
}

// Anything else counts as off, including an empty value and "True" with a capital.
bool EnabledValue(const std::string& text) {
  return text == "1" || text == "on" || text == "true";
}

// Runs sql with params on the handler's connection and commits; rolls back
// and passes the error on.
template <class Bind>
void ExecuteAndCommit(TContentProvider& p, const std::string& sql, Bind bind) {
  // The connection must already be open; callers run EnsureConnected first. If bind or ExecSQL
  // throws, Commit is not reached and the scope ends the transaction without it.
  TZTransactionScope transaction(*p.Connection);
  TZQuery q;
  q.SetConnection(p.Connection);
  q.SetSQL(sql);
  bind(q);
  q.ExecSQL();
  transaction.Commit();
}

void ResetQueueOf(const std::string& taskRef) {
  // A reference is "app:service", split at the first colon: "docs:send" is looked up as
  // "/webservice/docs/send". Without a colon the whole text is the application and the service
  // stays empty.
  const size_t colon = taskRef.find(':');
  const std::string app = colon == std::string::npos ? taskRef : taskRef.substr(0, colon);
  const std::string service = colon == std::string::npos ? "" : taskRef.substr(colon + 1);
  const TContentProviderClass* cls = FindContentProvider("/webservice/" + app + "/" + service);
  // Without a registered provider the script provider class is tried, and failing that the base
  // class resets the queue. In each case the full reference is passed on, not its parts.
  if (cls == nullptr) cls = ScriptProviderClass();
  if (cls != nullptr)
    cls->ResetServiceQueue(taskRef);
  else
    TContentProvider::ResetServiceQueue(taskRef);
}

// The request came from this host directly, not through a proxy.
void RequireLocalHost(const TContentProvider& p) {
  // An exact text comparison, so another loopback form such as "::1" is refused.
  if (p.Context.ClientAddress != "127.0.0.1")
    throw Exception("Отказано в доступе с не-локального адреса");
}

// Both conditions are needed: the id alone could come in a token issued by another installation.
bool IsOwnWebAdmin(const TContentProvider& p) {
  return p.Context.OwnIssuer && IsWebAdminId(p.Context.UserID);
}

void WriteResultTrue(TContentProvider& p) {
  p.Writer->OpenTag("result");
  p.Writer->WriteValue("true");
  p.Writer->CloseTag("result");
}

// Serialises writes of settings.ini by the policy service.
std::mutex& SettingsWriteLock() {
  static std::mutex lock;
  return lock;
}

// One rule of the policy. The name serves as both request parameter and reply element, section and
// key locate the value in the settings file, low and high are both allowed values, and message is
// thrown for a value outside them.
struct TPolicyField {
  const char* name;
  const char* section;
  const char* key;
  int64_t low;
  int64_t high;
  const char* message;
};

// TAdminTasksSecSet takes entries 1, 2 and 3 by position for the running settings, so inserting or
// reordering rows here means changing those indexes as well.
constexpr TPolicyField kPolicy[] = {
    {"min_pwd_length", "SecPol", "MinPwdLength", 6, INT64_MAX,
     "Минимальная длина пароля - должна быть >= 6 символов"},
    {"pwd_fail_attemps", "SecPol", "MaxFailAttempts", 3, 8,
     "Количество ошибочных вводов пароля до блокировки - должно быть в диапазоне 3-8"},
    {"pwd_lock_timeout", "SecPol", "FailAttempsPeriod", 10, 30,
     "Время блокировки при ошибочных вводах пароля, минут - должно быть в диапазоне 10-30 минут"},
    {"session_lifetime", "System", "ScreenLockTime", 60, 900,
     "Время блокирования сеанса, секунд - должно быть в диапазоне 60-900 секунд (1-15 минут)"},
    {"user_block_days", "SecPol", "UserBlockDays", 1, 90,
     "Количество дней до блокировки пользователя при неиспользовании - должно быть 1-90"},
    {"pwd_expire_days", "SecPol", "PwdExpireDays", 75, 90,
     "Количество дней до смены пароля - должно быть в диапазоне 75-90"},
};

// Appends up to kLogChunk bytes of fileName from offset, not past limit
// (negative: no limit).
void AppendJournalFile(TStream& out, const std::string& fileName, int64_t offset, int64_t limit) {
  std::ifstream in(fileName, std::ios::binary);
  // A file that cannot be opened adds nothing, and the journal reply goes on with the next one.
  if (!in) return;
  in.seekg(0, std::ios::end);
  int64_t end = static_cast<int64_t>(in.tellg());
  if (limit >= 0) end = std::min(end, limit);
  // Covers an empty file as well as a position at or past its end.
  if (offset >= end) return;
  const int64_t count = std::min(end - offset, kLogChunk);
  std::string buffer(static_cast<size_t>(count), '\0');
  in.seekg(offset);
  in.read(buffer.data(), count);
  // A read that falls short would leave zero bytes at the end of the buffer; gcount cuts them off.
  buffer.resize(static_cast<size_t>(in.gcount()));
  out.WriteString(buffer);
}

std::string JournalFolder() {
  return WorkingPath() + "logs/";
}

std::string JournalFileName(int32_t number) {
  char buf[32];
  // Numbers are padded to four digits, so 7 gives "0007.log".
  std::snprintf(buf, sizeof buf, "%4.4d.log", number);
  return JournalFolder() + buf;
}

}  // namespace

// ---- the task services

void TAdminTasksGeneric::Execute() {
  // The module name must match exactly and the role must be exactly 1. A missing list is refused
  // like an empty one.
  if (Context.AccessList != nullptr)
    for (const TAccessListItem& item : *Context.AccessList)
      if (item.Name == "app.admin" && item.Role == 1) return;
  throw Exception("Отказано в доступе, недопустимый аккаунт");
}

void TAdminTasksStatus::Execute() {
  TAdminTasksGeneric::Execute();
  // Held until the reply is written, because t refers to entries that other requests may change or
  // remove.
  TLockGuard guard(TaskListLock());
  Writer->OpenTag("tasks");
  Writer->WriteAttribute("json:array", "1");
  TMorvantaTasks& tasks = TaskList();
  for (int i = 0; i < tasks.Count(); ++i) {
    const TMorvantaTask& t = tasks.GetTask(i);
    // Hidden tasks, those with negative ids, are left out.
    if (t.ID < 0) continue;
    Writer->OpenTag("t");
    const std::vector<std::string> values = TaskAttributeValues(t);
    for (size_t k = 0; k < kStatusAttributes; ++k)
      Writer->WriteAttribute(kTaskAttributes[k], values[k]);
    Writer->CloseTag("t");
  }
  Writer->CloseTag("tasks");
}

void TAdminTasksGet::Execute() {
  TAdminTasksGeneric::Execute();
  const std::string idText = Param(*this, "id");
  TLockGuard guard(TaskListLock());
  Writer->OpenTag("task");
  // Without an id the attributes stay empty strings, which gives the blank form for a new task
  // along with the list of services.
  std::vector<std::string> values(std::size(kTaskAttributes));
  if (!idText.empty()) values = TaskAttributeValues(FindTask(ParseId(idText, false)));
  for (size_t k = 0; k < std::size(kTaskAttributes); ++k)
    Writer->WriteAttribute(kTaskAttributes[k], values[k]);
  Writer->OpenTag("services");
  Writer->WriteAttribute("json:array", "1");
  for (const auto& [folder, app] : ApplicationRegistry()) {
    if (StartsWithAppDot(app->Folder)) continue;
    for (const auto& service : app->ServiceList()) {
      // A hidden application offers only its services marked Fp. TAdminTasksSet repeats this test
      // and the "app." one on the value sent back, since a request need not come from this list.
      if (app->Hidden && !service->Fp) continue;
      if (service->Name.starts_with("*")) continue;
      Writer->OpenTag("t");
      Writer->WriteAttribute(
          "title", service->Title.empty() ? app->Name : app->Name + " - " + service->Title);
      // The "app:service" form that TAdminTasksSet splits again and stores as the task's
      // reference.
      Writer->WriteAttribute("name", app->Folder + ":" + service->Name);
      Writer->WriteAttribute("params", service->ParamsText);
      Writer->CloseTag("t");
    }
  }
  Writer->CloseTag("services");
  Writer->CloseTag("task");
}

void TAdminTasksSet::Execute() {
  TAdminTasksGeneric::Execute();
  const std::string idText = Param(*this, "id");
  const bool isNew = idText.empty();
  const int64_t id = isNew ? 0 : ParseId(idText, false);
  // Connecting comes before the lock, so a slow connect does not hold up other users of the task
  // list.
  EnsureConnected(this, Connection);
  TLockGuard guard(TaskListLock());

  const std::string service = Param(*this, "service");
  TMorvantaTask* task = nullptr;
  // The service parameter is checked only for a new task. An existing one keeps its reference, and
  // whatever is sent as service is ignored.
  if (isNew) {
    const size_t colon = service.find(':');
    if (colon == std::string::npos) throw Exception("Некорректный тип задачи");
    const std::string appName = service.substr(0, colon);
    const std::string serviceName = service.substr(colon + 1);
    if (StartsWithAppDot(appName)) throw Exception("Недопустимый тип обработчика");
    const TWebServiceApplication* app = FindApplication(appName);
    if (app == nullptr) throw Exception("Не найден тип обработчика задачи");
    const TWebServiceEntry* entry = app->FindService(serviceName);
    if (entry == nullptr) throw Exception("Не найден подтип обработчика задачи");
    if (app->Hidden && !entry->Fp) throw Exception("Недопустимый тип обработчика");
  } else {
    task = &FindTask(id);
  }

  const std::string name = std::string(TrimBlank(Param(*this, "name")));
  if (Params != nullptr) Params->SetValues("name", name);
  if (name.empty()) throw Exception("Укажите наименование задачи");
  // The crontab text is parsed just below for the check alone and the result dropped, so text the
  // parser refuses stops the request before the table or the list is touched.
  const std::string crontab = Param(*this, "crontab");
  (void)TCrontabItem::FromText(crontab);
  const bool enabled = EnabledValue(Param(*this, "enabled"));
  const std::string fmt = std::string(TrimBlank(Param(*this, "nametemplate")));
  // For an existing task the masked lines that get sent out are turned back into the stored ones
  // here. Otherwise saving the form unchanged would store the masks in place of the values.
  const std::string params = UnmaskParams(std::string(TrimBlank(Param(*this, "params"))),
                                          task != nullptr ? &task->Params : nullptr);

  // Shared by the INSERT and the UPDATE, so both statements must contain these five parameter
  // names.
  const auto bind = [&](TZQuery& q) {
    q.ParamByName("NAME").SetAsString(name);
    q.ParamByName("TIMING").SetAsString(crontab);
    q.ParamByName("ENABLED").SetAsInteger(enabled ? 1 : 0);
    q.ParamByName("FMT").SetAsString(fmt);
    q.ParamByName("PARAMS").SetAsString(params);
  };
  int64_t newId = id;
  if (isNew) {
    // The insert does not use ExecuteAndCommit, as it returns a row: Open runs it, and the new id
    // is read before the query is closed.
    TZTransactionScope transaction(*Connection);
    TZQuery q;
    q.SetConnection(Connection);
    q.SetSQL(
        "INSERT INTO DC_TASKS\n"
        "(TASK_NAME, TASK_METHOD, TASK_REF, TASK_TIMING, TASK_ENABLED, FMT_FILENAME, "
        "TASKPARAMS, RESTORE_MISSED, MISS_METHOD)\n"
        "VALUES (:NAME, :STUB, :REF, :TIMING, :ENABLED, :FMT, :PARAMS, 0, 0)\n"
        "RETURNING ID");
    bind(q);
    q.ParamByName("STUB").SetAsString("@");
    q.ParamByName("REF").SetAsString(service);
    q.Open();
    newId = q.Fields(0).AsInt64();
    q.Close();
    transaction.Commit();
    LogMessage("Новая задача ID " + std::to_string(newId));
  } else {
    ExecuteAndCommit(*this,
                     "UPDATE DC_TASKS\n"
                     "SET TASK_NAME = :NAME, TASK_TIMING = :TIMING, TASK_ENABLED = :ENABLED, "
                     "FMT_FILENAME = :FMT, TASKPARAMS = :PARAMS\n"
                     "WHERE ID = :ID",
                     [&](TZQuery& q) {
                       bind(q);
                       q.ParamByName("ID").SetAsInt64(id);
                     });
  }

  // The in-memory list changes only after the commit, so a failed statement leaves it as it was.
  if (isNew) {
    task = &TaskList().Add();
    task->ID = newId;
    task->TaskRef = service;
  }
  task->Name = name;
  task->SetTiming(crontab);
  task->SetEnabled(enabled);
  task->FmtFileName = fmt;
  task->Params.SetText(params);
  // An existing task keeps its reference, so only a new one has queues to reset.
  if (isNew) {
    LogMessage("Сброс задачи " + std::to_string(newId));
    ResetQueueOf(task->TaskRef);
    LogMessage("Сброс задачи " + std::to_string(newId) + " - завершено");
  }
  TasksChanged = true;
  WriteResultTrue(*this);
}

void TAdminTasksDelete::Execute() {
  TAdminTasksGeneric::Execute();
  const int64_t id = ParseId(Param(*this, "id"), false);
  EnsureConnected(this, Connection);
  TLockGuard guard(TaskListLock());
  TMorvantaTask& task = FindTask(id);
  // Checked before the DELETE, so a private task stays in both the table and the list.
  if (task.IsPrivate) throw Exception("Нельзя удалить системную задачу");
  ExecuteAndCommit(*this, "DELETE FROM DC_TASKS WHERE ID = :ID",
                   [&](TZQuery& q) { q.ParamByName("ID").SetAsInt64(id); });
  // Follows the commit, so a failed DELETE keeps the task in memory. Nothing uses the task
  // reference after this.
  TaskList().Remove(&task);
  TasksChanged = true;
  WriteResultTrue(*this);
}

void TAdminTasksCommand::Execute() {
  TAdminTasksGeneric::Execute();
  const int64_t id = ParseId(Param(*this, "id"), true);
  const std::string command = Param(*this, "command");
  // Only reset runs a statement of its own here, so the connection is made just for it, and before
  // the lock is taken.
  if (command == "reset") EnsureConnected(this, Connection);
  TLockGuard guard(TaskListLock());
  TMorvantaTask& task = FindTask(id);
  // Logged before the command is recognised, so unknown commands appear in the journal too.
  // Escaping keeps a line break in the reference or command from starting a new journal line.
  LogMessage("Задача " + std::to_string(id) + " (" + EscapeControlChars(task.TaskRef) +
             "), управляющая команда " + EscapeControlChars(command));
  if (command == "clear") {
    ResetQueueOf(task.TaskRef);
  } else if (command == "reset") {
    // The time mark is cleared both in memory and in the table, and the queue is reset after that.
    task.LastTimemark = 0;
    ExecuteAndCommit(*this, "UPDATE DC_TASKS SET LAST_TIMEMARK = NULL WHERE ID = :ID",
                     [&](TZQuery& q) { q.ParamByName("ID").SetAsInt64(id); });
    ResetQueueOf(task.TaskRef);
  } else if (command == "execute") {
    const size_t colon = task.TaskRef.find(':');
    // With no colon, substr(0, npos) is the whole reference, so "nightly" runs with an empty
    // service name.
    RunTask(task.TaskRef.substr(0, colon),
            colon == std::string::npos ? "" : task.TaskRef.substr(colon + 1));
  } else {
    throw Exception("Неизвестная команда");
  }
  WriteResultTrue(*this);
}

// ---- the journal

void TAdminTasksLogging::Execute() {
  TAdminTasksGeneric::Execute();
  int32_t current = 0;
  int32_t size = 0;
  GetCurrentLogInfo(current, size);
  int64_t startFile = current;
  // A current file of 250000 bytes is shown from offset 150000; one of up to 100000 bytes is shown
  // from its start.
  int64_t startOffset = size > kLogTail ? size - kLogTail : 0;
  const std::string p = Param(*this, "p");
  if (!p.empty()) {
    const int64_t token = StrToInt(p);
    if (token >= 0) {
      // The token packs a file number above bit 32 and an offset in the low 31 bits. File 3 at
      // offset 500 is 3 * 4294967296 + 500 = 12884902388. A negative token leaves the default tail
      // in place.
      startFile = token >> 32;
      startOffset = token & 0x7FFFFFFF;
    }
  }
  ContentType = "text/plain";
  ContentData = std::make_unique<TMemoryStream>();
  // The first line of the reply is the token for the journal's present end; a caller passes it
  // back as p to get what was written later.
  ContentData->WriteString(std::to_string((static_cast<int64_t>(current) << 32) + size) + "\n");
  const int64_t maxFiles = MaxLogFiles();
  // The number comes from the caller and may name a file outside the ring. The reply then holds
  // the token alone.
  if (startFile >= maxFiles) return;
  int64_t file = startFile;
  bool wrapped = false;
  int64_t offset = startOffset;
  // Files are reused in a ring, so the walk may pass the last number and go on from 0. With ten
  // files, start 8 and current 1, it reads 8, 9, 0, 1.
  while (true) {
    const std::string name = JournalFileName(static_cast<int32_t>(file));
    // The current file is read only up to the size taken at the start. Text added meanwhile lies
    // past the returned token and is left for the next request.
    if (std::filesystem::is_regular_file(name))
      AppendJournalFile(*ContentData, name, offset, file == current ? size : -1);
    // Only the first file starts in the middle; later ones are read from their beginning.
    offset = 0;
    if (file == current) break;
    if (++file >= maxFiles) {
      // A second wrap means the current file was not met, and without this stop the loop could run
      // on.
      if (wrapped) break;
      wrapped = true;
      file = 0;
    }
    if (file == startFile) break;
  }
}

void TAdminTasksLoggingDownload::Execute() {
  TAdminTasksGeneric::Execute();
  ContentData = std::make_unique<TMemoryStream>();
  ContentType = "application/zip";
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code given, a folder that cannot be opened yields an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(JournalFolder(), ec))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  // The iterator's order is unspecified; sorting puts the numbered files in order.
  std::sort(names.begin(), names.end());
  TZipStream zip(ContentData.get(), "content.zip");
  for (const std::string& name : names) {
    // Sharing is not denied, as the server may still be writing to the newest file.
    TFileStream file(JournalFolder() + name, fmOpenRead | fmShareDenyNone);
    zip.AddFromStream(name, file);
  }
  zip.Save();
}

// ---- one's own password

bool PasswordHasAllClasses(std::string_view password) {
  // UTF-8 is self-synchronising: a whole character is found in a class
  // text only where that character is.
  static constexpr std::string_view lower =
      "abcdefghijklmnopqrstuvwxyzабвгдеёжзийклмнопрстуфхцчьъыэюя";
  static constexpr std::string_view upper =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZАБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧЬЪЫЭЮЯ";
  static constexpr std::string_view special = "\"!@#$%^&*()_+-=[]{}\\|;:/?~.,<>";
  bool hasLower = false, hasUpper = false, hasDigit = false, hasSpecial = false;
  for (size_t i = 0; i < password.size();) {
    const unsigned char b = static_cast<unsigned char>(password[i]);
    // The lead byte gives the length: 0xD0, which begins "Я", means two bytes. substr stops at the
    // end of the text, so a cut character shows up as ch shorter than len.
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    const std::string_view ch = password.substr(i, len);
    i += len;
    // A stray or cut sequence is no character of any class.
    if ((b >= 0x80 && b < 0xC0) || ch.size() != len) continue;
    hasLower = hasLower || lower.find(ch) != std::string_view::npos;
    hasUpper = hasUpper || upper.find(ch) != std::string_view::npos;
    hasDigit = hasDigit || (len == 1 && b >= '0' && b <= '9');
    hasSpecial = hasSpecial || special.find(ch) != std::string_view::npos;
  }
  // One character of each of the four classes is required: "Aa1!" passes, "Aa11" does not. Letters
  // outside the two alphabets listed above count for no class.
  return hasLower && hasUpper && hasDigit && hasSpecial;
}

void TAdminTasksPassword::Execute() {
  // The user id is looked up in this installation's tables: another
  // installation's token names nobody here.
  if (Context.UserID.empty() || !Context.OwnIssuer)
    throw Exception("Отказано в доступе, неавторизованный пользователь");
  // Only this server's own tokens may carry the web administrator's id.
  if (IsWebAdminId(Context.UserID))
    throw Exception("Веб-администратору смена удаленная пароля не предусмотрена");
  int64_t minimum = 0;
  {
    // Read from the file for each request, so a minimum saved by TAdminTasksSecSet applies at once
    // although that service does not copy it into the running settings.
    TIniFile ini(GetSettingsFileName());
    minimum = ini.ReadInteger("SecPol", "MinPwdLength", 0);
  }
  minimum = std::max<int64_t>(minimum, kMinPasswordLength);
  const std::string pwd1 = Param(*this, "pwd1");
  const std::string pwd2 = Param(*this, "pwd2");
  const std::string pwd3 = Param(*this, "pwd3");
  if (pwd1.empty()) throw Exception("Не указан действующий пароль");
  // Counts characters, not bytes: six Cyrillic letters are twelve bytes but have length 6.
  if (static_cast<int64_t>(Utf8Length(pwd2)) < minimum)
    throw Exception("Не указан новый пароль, либо указан пароль менее " + std::to_string(minimum) +
                    " символов");
  if (pwd2.find(' ') != std::string::npos) throw Exception("Пароль не должен содержать пробелы");
  if (pwd3 != pwd2)
    throw Exception("Повторный ввод нового пароля не совпадает с введенным паролем");

  EnsureConnected(this, Connection);
  TZConnection& c = *Connection;
  {
    TZQuery q;
    q.SetConnection(&c);
    q.SetSQL(
        "select * from verify_user2(NULL, :password, :address, :id, NULL, NULL, :password2, "
        ":FT, :FL, :password3)");
    // Wrong current passwords count as failed sign-ins do.
    q.ParamByName("FT").SetAsInteger(Settings().FailAttempsPeriod);
    q.ParamByName("FL").SetAsInteger(Settings().MaxFailAttempts);
    q.ParamByName("id").SetAsString(Context.UserID);
    // Leaves :password, :password2 and :password3 to this helper; the other parameters are set by
    // the lines around it.
    BindPasswordForms(q, pwd1);
    q.ParamByName("address").SetAsString(ProcedureAddressText(Context.ClientAddress));
    RunQueryWithReconnect(q, true);
    // Commits before throwing, because a rollback would undo what the procedure recorded about the
    // failed try. The wait comes after the commit, so no transaction stays open during those five
    // seconds.
    const auto refuse = [&](const char* text) {
      q.Close();
      if (c.InTransaction()) c.Commit();
      SleepMs(kFailedVerifyWaitMs);
      throw Exception(text);
    };
    if (q.Eof()) refuse("Пользователь не найден, заблокирован, либо неверно указан ");
    if (q.Fields(0).AsString() == "locked")
      refuse("Исчерпано количество ошибочных авторизаций, блокировка на некоторое время");
    // Rows of (tag, value): "user:pwd_blocked", "user:must_change_pwd", ...
    std::string blocked;
    std::string mustChange;
    // Tags are matched by their ending, since the part before the colon varies. A tag that does
    // not occur leaves its string empty, and then neither check below refuses.
    for (; !q.Eof(); q.Next()) {
      const std::string tag = q.Fields(0).AsString();
      if (tag.ends_with(":pwd_blocked")) blocked = q.Fields(1).AsString();
      if (tag.ends_with(":must_change_pwd")) mustChange = q.Fields(1).AsString();
    }
    q.Close();
    if (c.InTransaction()) c.Commit();
    if (blocked == "1") throw Exception("Изменение пароля для данного пользователя запрещено");
    // A user who is required to change the password may do it from this zone; one whose flag is
    // "0" may not.
    if (mustChange == "0" && Context.Zone == ztBlack)
      throw Exception("Вы не можете изменить пароль из черной зоны доступа");
  }
  if (Utf8Length(pwd2) < kMinPasswordLength)
    throw Exception("Пароль должен быть не менее 6 символов");
  if (!PasswordHasAllClasses(pwd2))
    throw Exception("Пароль должен содержать одну строчную букву, одну прописную, и одну цифру");
  TZTransactionScope transaction(c);
  if (!c.InTransaction()) c.StartTransaction();
  TZQuery q;
  q.SetConnection(&c);
  q.SetSQL(
      "select * from USER_CHANGE_PASS(:id, :password, :new, :address, :password2, "
      ":password3)");
  q.ParamByName("id").SetAsInt64(StrToInt(Context.UserID));
  // The current password is passed in three hashed forms, the new one only in the first of them,
  // StreebogCommonHex.
  q.ParamByName("password").SetAsString(StreebogCommonHex(pwd1, true));
  q.ParamByName("new").SetAsString(StreebogCommonHex(pwd2, true));
  q.ParamByName("address").SetAsString(ProcedureAddressText(Context.ClientAddress));
  q.ParamByName("password2").SetAsString(MD5Hex(pwd1));
  q.ParamByName("password3").SetAsString(StreebogHashHex(pwd1, true));
  q.Open();
  q.Close();
  transaction.Commit();
  LogMessage("Пароль для " + EscapeControlChars(Context.UserID) +
             " успешно изменен, обращение с адреса " + EscapeControlChars(Context.ClientAddress));
  // Comes after the commit, so the demand to change the password is lifted only when the new one
  // is stored.
  ClearMustChangePassword(Context.UserID);
  LogSec("user", Context.ClientAddress, Context.UserID, "Пользователь изменил свой пароль");
  WriteResultTrue(*this);
}

// ---- the database switch

void TAdminTasksShutdown::Execute() {
  RequireLocalHost(*this);
  LogMessage("Отключаем доступ к базе...");
  // Raised before the connections are closed and the pool is drained; TAdminTasksWakeup lowers it
  // again.
  DatabaseOff = true;
  try {
    // The handler's own connection goes first. A failure here is only logged, so the pool is still
    // shut down.
    if (Connection != nullptr) Connection->Disconnect();
  } catch (const std::exception& e) {
    LogMessage("Ошибка PoolShutdown.Disconnect " + DatabaseErrorText(e));
  }
  while (true) {
    // The count is one higher than the connections still active: 3 is logged as 2, and 1 ends the
    // loop. There is no time limit, so the request waits, trying once a second, until the pool is
    // empty.
    const int busy = DatabasePool().PoolShutdown();
    LogMessage("Осталось активных соединений: " + std::to_string(busy - 1));
    if (busy < 2) break;
    SleepMs(1000);
  }
  LogMessage("База данных отключена");
  WriteResultTrue(*this);
}

void TAdminTasksWakeup::Execute() {
  RequireLocalHost(*this);
  LogMessage("Открываем доступ к базе");
  // Only the flag changes; no connection is opened here.
  DatabaseOff = false;
  WriteResultTrue(*this);
}

// ---- the security policy

void TAdminTasksSecGet::Execute() {
  TIniFile ini(GetSettingsFileName());
  Writer->OpenTag("data");
  for (const TPolicyField& f : kPolicy) {
    Writer->OpenTag(f.name);
    // Values are sent as the file has them, and a missing key gives an empty element. The element
    // names are the parameter names that TAdminTasksSecSet expects.
    Writer->WriteValue(ini.ReadString(f.section, f.key, ""));
    Writer->CloseTag(f.name);
  }
  Writer->CloseTag("data");
}

void TAdminTasksSecSet::Execute() {
  if (!IsOwnWebAdmin(*this)) {
    // The user id is looked up in this installation's tables.
    if (IsWebAdminId(Context.UserID) || !Context.OwnIssuer)
      throw Exception("Требуется более высокий уровень доступа");
    const int64_t userId = StrToInt(Context.UserID);
    EnsureConnected(this, Connection);
    TZQuery q;
    q.SetConnection(Connection);
    q.SetSQL(
        "SELECT USER_TYPE FROM USERS WHERE USER_ID = :USER_ID AND DATE_DEL IS NULL AND "
        "IS_BLOCKED = 0");
    q.ParamByName("USER_ID").SetAsInt64(userId);
    q.Open();
    // The query returns no row for a deleted, blocked or unknown user, and that is refused like a
    // user type other than 23.
    const bool allowed = !q.Eof() && q.Fields(0).AsInt64() == 23;
    q.Close();
    if (!allowed) throw Exception("Требуется более высокий уровень доступа");
  }
  int64_t values[std::size(kPolicy)];
  for (size_t i = 0; i < std::size(kPolicy); ++i) {
    const TPolicyField& f = kPolicy[i];
    int64_t v = 0;
    // A missing or unreadable value becomes 0, which lies below the low bound of all six rules, so
    // the field's own message is thrown.
    if (!TryStrToInt(Param(*this, f.name), v)) v = 0;
    if (v < f.low || v > f.high) throw Exception(f.message);
    // Values are collected first and written later, so one bad field leaves both the file and the
    // running settings unchanged.
    values[i] = v;
  }
  {
    // Covers loading, changing and saving together. Otherwise two requests could both load the old
    // file, and the later save would drop the earlier one's values.
    std::lock_guard<std::mutex> guard(SettingsWriteLock());
    TIniFile ini(GetSettingsFileName());
    for (size_t i = 0; i < std::size(kPolicy); ++i)
      ini.WriteInteger(kPolicy[i].section, kPolicy[i].key, values[i]);
    // Mode 0600 lets only the file's owner read and write it.
    ini.UpdateFile(0600);
    ::chmod(GetSettingsFileName().c_str(), 0600);
  }
  // These three take effect without a restart. The casts lose nothing, since their upper bounds
  // are 900, 30 and 8.
  TServerSettings& s = MutableSettings();
  s.ScreenLockTime = static_cast<int32_t>(values[3]);
  s.FailAttempsPeriod = static_cast<int32_t>(values[2]);
  s.MaxFailAttempts = static_cast<int32_t>(values[1]);
}

// A new handler must be added here to be registered. TAdminTasksGeneric is absent because it
// serves the others as their access check.
void InitializeAdminHandlersUnit() {
  RegisterContentProvider<TAdminTasksStatus>();
  RegisterContentProvider<TAdminTasksGet>();
  RegisterContentProvider<TAdminTasksSet>();
  RegisterContentProvider<TAdminTasksDelete>();
  RegisterContentProvider<TAdminTasksCommand>();
  RegisterContentProvider<TAdminTasksLogging>();
  RegisterContentProvider<TAdminTasksLoggingDownload>();
  RegisterContentProvider<TAdminTasksPassword>();
  RegisterContentProvider<TAdminTasksShutdown>();
  RegisterContentProvider<TAdminTasksWakeup>();
  RegisterContentProvider<TAdminTasksSecGet>();
  RegisterContentProvider<TAdminTasksSecSet>();
}

}  // namespace morvanta
