/*
 * Runs one task of a service: Execute resolves the task reference, then either works through the
 * queued requests of the service or makes one direct run, which for script services also sends the
 * result out. The handler at work sits in provider_ under lock_, so a stop from another thread
 * reaches it through StopPending. Times advance in the process's own fields and are then copied to
 * the shared task list under that list's lock, with publishedMark_ telling whether the mark there
 * was changed meanwhile. Errors of a run end in Failed and ResultText instead of leaving Execute.
 */
#include "server/TaskProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>

#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ContentProviderUnit.h"
#include "server/DataTasks.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// Both pointers are atomic because they may be set and read on different threads. While they are
// null, a service without a handler class of its own cannot run, and StopRunningScripts does
// nothing.
std::atomic<const TContentProviderClass*> scriptProviderClass{nullptr};
std::atomic<TStopScriptsHook> stopScriptsHook{nullptr};

std::string FormatMark(TDateTime value) {
  return FormatDateTime("dd.mm.yyyy hh:nn:ss", value);
}

// An EAbort means the run was broken off, not that it went wrong: both kinds of run roll back on
// it but leave Failed unset.
bool IsAbort(const std::exception& e) {
  return dynamic_cast<const EAbort*>(&e) != nullptr;
}

// The service entry of app:service in the registry; raises the texts of a
// run that cannot find it.
const TWebServiceEntry& FindServiceEntry(const std::string& app, const std::string& service) {
  const TWebServiceApplication* application = FindApplication(app);
  if (application == nullptr) throw Exception("Приложение " + app + " не найдено");
  const TWebServiceEntry* entry = application->FindService(service);
  if (entry == nullptr) throw Exception("Сервис " + app + ":" + service + " не найден");
  return *entry;
}

// A task run asks as nobody, with every right, for its task.
TRequestContext TTaskContext(int64_t taskId) {
  TRequestContext context;
  context.UserLevel = 999;
  context.TaskID = taskId;
  return context;
}

// Swallows its own errors because it is called while another exception is being handled, and that
// one must be what the caller sees. It does nothing when no transaction is open.
void RollbackQuietly(TZConnection& c) {
  try {
    if (c.Connected() && c.InTransaction()) c.Rollback();
  } catch (const std::exception& e) {
    LogMessage("Ошибка отката транзакции: " + DatabaseErrorText(e));
  }
}

}  // namespace

void SetScriptProviderClass(const TContentProviderClass* providerClass) {
  scriptProviderClass.store(providerClass);
}

const TContentProviderClass* ScriptProviderClass() {
  return scriptProviderClass.load();
}

void SetStopScriptsHook(TStopScriptsHook hook) {
  stopScriptsHook.store(hook);
}

void StopRunningScripts() {
  // The hook is loaded once into a local, so the value tested is the value called even if it is
  // replaced in between.
  if (TStopScriptsHook hook = stopScriptsHook.load()) hook();
}

TTaskProcess::TTaskProcess() : Connection(CreateDatabaseConnection()) {}

// The order matters. The handler is told to stop first; then the wait runs without lock_, since
// the working thread needs that lock to store or free its handler and would otherwise never
// finish. The connection goes last, as the thread uses it until it ends. Exceptions are caught
// because one leaving a destructor ends the program.
TTaskProcess::~TTaskProcess() {
  {
    TLockGuard guard(lock_);
    Terminate();
    if (provider_) provider_->StopPending = true;
  }
  TerminateAndWait();
  if (!Connection) return;
  try {
    if (Connection->Connected() && Connection->InTransaction()) Connection->Rollback();
  } catch (const std::exception&) {
    LogMessage("Ошибка в TTaskProcess.Destroy [Connection.Rollback], задача " + TaskName);
  }
  try {
    Connection.reset();
  } catch (const std::exception&) {
    LogMessage("Ошибка в TTaskProcess.Destroy [Connection.Destroy], задача " + TaskName);
  }
}

void TTaskProcess::RequestStop() {
  {
    // The list lock is given up before lock_ is taken, so the two are not nested here and no
    // locking order between them arises.
    TLockGuard guard(TaskListLock());
    if (TMorvantaTask* task = TaskList().FindByID(TaskID)) task->MarkStopping();
  }
  {
    // Under the lock, so a handler created right now still learns of it.
    TLockGuard guard(lock_);
    Terminate();
    if (provider_) provider_->StopPending = true;
  }
}

void TTaskProcess::Execute() {
  // The mark the run starts from is taken as the one in the task list; a different value found
  // there later means that someone else changed it.
  publishedMark_ = LastTimemark;
  try {
    ResolveTaskService();
  } catch (const std::exception& e) {
    // A task that cannot find its service shows why in its state.
    LogMessage("GetServiceData " + std::string(e.what()));
    ResultText = e.what();
    Failed = true;
    return;
  }
  try {
    if (EntryType != setOffline) {
      // Online services answer their callers; there is nothing to run.
    } else if (Method == "get+handle" || Method == "post+handle" || Method == "handle") {
      DrainInputQueue();
    } else if (Method == "get" || Method == "post" || Method == "send") {
      // With IODisabled set the direct run is skipped without counting as a failure. Draining the
      // queue does not depend on this setting.
      if (!Settings().IODisabled) RunTaskDirect();
    } else {
      LogMessage("Не поддерживаемый method " + Method);
    }
  } catch (const std::exception&) {
    // Journalled, with Failed and ResultText set, where it was raised.
  }
  try {
    if (Connection->Connected() && Connection->InTransaction()) Connection->Commit();
  } catch (const std::exception& e) {
    LogMessage("При обработке " + TaskName + " возникла ошибка: " + DatabaseErrorText(e));
  }
}

void TTaskProcess::ResolveTaskService() {
  // Splits at the first colon: "app.odb:export" gives application "app.odb", service "export" and
  // the name "[app.odb.export]" for the journal.
  const size_t colon = TaskRef.find(':');
  if (colon == std::string::npos) {
    throw EConvertError(
        "Старый формат наименования сервисов. Необходимо заново назначить все задачи.");
  }
  AppName = TaskRef.substr(0, colon);
  ServiceName = TaskRef.substr(colon + 1);
  TaskName = "[" + AppName + "." + ServiceName + "]";
  const TWebServiceEntry* entry = nullptr;
  if (const TWebServiceApplication* application = FindApplication(AppName)) {
    entry = application->FindService(ServiceName);
    if (entry == nullptr) {
      entry = application->DefaultService();
      // From here on the default service is the one run, while TaskName keeps the service that was
      // asked for, so the journal shows the original reference.
      if (entry != nullptr) ServiceName = entry->Name;
    }
  }
  if (entry == nullptr) throw Exception("Не найдено действие: " + TaskName);
  OutputFormat = entry->OutputFormat;
  if (OutputFormat.empty())
    throw Exception("Действие: " + TaskName + ", не определен формат вывода");
  Method = entry->Method;
  if (Method.empty()) throw Exception("Действие: " + TaskName + ", не определен формат обмена");
  EntryType = entry->EntryType;
}

// Stores a new handler in provider_ and returns the registry entry a script handler needs, or null
// when the service has its own class. The handler is made outside the lock. Terminate and the
// check of Terminated both happen under lock_, so a stop that came before the handler was stored
// is passed on to it here, and a later one finds it in provider_.
const TWebServiceEntry* TTaskProcess::CreateProvider(const TContentProviderClass* cls,
                                                     bool useStream) {
  if (cls != nullptr) {
    auto provider = cls->Create(Connection.get(), useStream);
    TLockGuard guard(lock_);
    provider_ = std::move(provider);
    if (Terminated()) provider_->StopPending = true;
    return nullptr;
  }
  const TContentProviderClass* script = ScriptProviderClass();
  if (script == nullptr) {
    throw Exception("Обработчик сценариев не подключен, сервис " + AppName + ":" + ServiceName +
                    " не может быть выполнен");
  }
  auto provider = script->Create(Connection.get(), useStream);
  {
    TLockGuard guard(lock_);
    provider_ = std::move(provider);
    if (Terminated()) provider_->StopPending = true;
  }
  return &FindServiceEntry(AppName, ServiceName);
}

void TTaskProcess::FreeProvider() {
  // Declared outside the locked block so that the handler is destroyed after the lock is released;
  // RequestStop then need not wait for its destructor.
  std::unique_ptr<TContentProvider> provider;
  {
    TLockGuard guard(lock_);
    provider = std::move(provider_);
  }
}

// A task that is no longer in the list counts as unchanged.
bool TTaskProcess::MarkChangedByOthers() {
  TLockGuard guard(TaskListLock());
  TMorvantaTask* task = TaskList().FindByID(TaskID);
  return task != nullptr && task->LastTimemark != publishedMark_;
}

void TTaskProcess::CopyTimesToTask() {
  TLockGuard guard(TaskListLock());
  if (TMorvantaTask* task = TaskList().FindByID(TaskID)) {
    // A mark reset by the administrator during the run is theirs to keep.
    if (task->LastTimemark == publishedMark_) {
      task->LastTimemark = LastTimemark;
      // Moves along with the list, so that the next request of the same drain compares with the
      // mark just written. If the run started at 10:00 and reached 11:00, the list goes to 11:00
      // and so does this field; were it left at 10:00, the process would take its own update for
      // someone else's.
      publishedMark_ = LastTimemark;
    }
    task->LastExport = LastExport;
  }
}

void TTaskProcess::DrainInputQueue() {
  // Both names become parts of a folder path, so they are checked before the folder is made. The
  // exception only ends the drain: Execute swallows it, and Failed and ResultText are already set.
  if (!IsQueueNameSegment(AppName) || !IsQueueNameSegment(ServiceName)) {
    ResultText = "Некорректное имя";
    Failed = true;
    LogMessage("При обработке " + TaskName + " возникла ошибка: " + ResultText);
    throw Exception(ResultText);
  }
  const std::string folder = EnsureServiceFolder("htdata-in", AppName, ServiceName);
  // An exception from a request leaves the loop, so its files and the requests after it stay in
  // the queue for the next run.
  for (const std::string& name : QueuedRequests(folder)) {
    if (Terminated()) break;
    // A handler that returned because it was asked to stop raised, and its
    // request stays for the next run; one that returned has done its work,
    // committed, and its files go whether a stop came meanwhile or not.
    if (!ProcessQueuedRequest(folder, name)) continue;
    // Cuts a four-character extension, so "17.req" gives "17", the common stem of the parameter
    // file and the body file. Names shorter than that would break the subtraction.
    const std::string base = folder + "/" + name.substr(0, name.size() - 4);
    ::unlink((base + ".pst").c_str());
    ::unlink((base + ".req").c_str());
  }
}

// Returns true when the request was handled and its files may go, false when it had vanished from
// the queue. Everything else raises, after the rollback and the journal entry.
bool TTaskProcess::ProcessQueuedRequest(const std::string& folder, const std::string& name) {
  const TDateTime start = Now();
  const std::string path = folder + "/" + name;
  const std::string pst = path.substr(0, path.size() - 4) + ".pst";
  TStringList params;
  std::unique_ptr<TFileStream> body;
  bool loaded = false;
  try {
    LoadQueuedParams(path, params);
    struct stat st {};
    // The body file is optional: without one, body stays null and the handler gets a null
    // PostData.
    if (::stat(pst.c_str(), &st) == 0) {
      body = std::make_unique<TFileStream>(pst, fmOpenRead | fmShareDenyNone);
    }
    loaded = true;
  } catch (const std::exception&) {
    // The queue was cleared under the drain: the request is gone, not failed.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      LogMessage("Задача " + TaskName + ", файл " + name + " удален из очереди, пропускаем");
      return false;
    }
  }
  LogMessage("Задача " + TaskName + ", обрабатываем файл " + name);
  try {
    // Any other failure to read the request fails it, as below.
    if (!loaded) {
      // The first attempt may have failed halfway and left lines in the list.
      params.Clear();
      LoadQueuedParams(path, params);
      body = std::make_unique<TFileStream>(pst, fmOpenRead | fmShareDenyNone);
    }
    const TContentProviderClass* cls =
        FindContentProvider("/webservice/" + AppName + "/" + ServiceName);
    try {
      const TWebServiceEntry* entry = CreateProvider(cls, false);
      // The reference is used without the lock, as only this thread replaces or frees the handler
      // while it runs; other threads just set its StopPending.
      TContentProvider& p = *provider_;
      if (cls == nullptr) p.Entry = entry;
      p.Context = TTaskContext(TaskID);
      p.Params = &params;
      p.PostData = body.get();
      p.LastAction = LastExport;
      p.LastTimemark = LastTimemark;
      p.RunOnce = false;
      p.Execute();
      // A handler that leaves LastAction alone gets the time before its work began, so the span of
      // the run itself is not counted as covered.
      if (p.LastAction == LastExport) p.LastAction = start;
      if (cls != nullptr || !p.StopPending) LastExport = p.LastAction;
      LastTimemark = p.LastTimemark;
    } catch (...) {
      // The handler was given this connection, so it is freed before the outer catch rolls the
      // transaction back.
      FreeProvider();
      throw;
    }
    CopyTimesToTask();
    FreeProvider();
    LastExport = Now();
    if (Connection->Connected() && Connection->InTransaction()) Connection->Commit();
  } catch (const std::exception& e) {
    RollbackQuietly(*Connection);
    ResultText = DatabaseErrorText(e);
    LogMessage("При обработке " + TaskName + ", файл очереди \"" + name +
               "\", возникла ошибка: " + ResultText);
    if (!IsAbort(e)) Failed = true;
    throw;
  }
  RollbackQuietly(*Connection);
  LogMessage("Задача " + TaskName + ", обработка файла " + name + " завершена");
  return true;
}

const TContentProviderClass* TDirectTaskRun::ProviderClass() {
  return FindContentProvider("/webservice/" + AppName + "/" + ServiceName);
}

// Makes the run in one transaction: the handler works, a script's output is sent, the new times
// are written to DC_TASKS, then all is committed. Errors do not leave this method. Adopt, Release,
// MarkChangedByOthers and CopyTimesToTask are the points where the owner of the run joins in, so
// the handler must be reached through Adopt and given up through Release on both ways out.
void TDirectTaskRun::Run() {
  // Set once the handler is done and its data sent. If the UPDATE or the commit fails after that,
  // the times are still copied to the task list, although the database keeps the old ones.
  bool timesTaken = false;
  try {
    const TDateTime start = Now();
    if (!Connection->Connected()) Connection->Connect();
    if (!Connection->InTransaction()) Connection->StartTransaction();
    const TWebServiceEntry& entry = FindServiceEntry(AppName, ServiceName);
    const TContentProviderClass* cls = ProviderClass();
    try {
      const TContentProviderClass* creator = cls != nullptr ? cls : ScriptProviderClass();
      if (creator == nullptr) {
        throw Exception("Обработчик сценариев не подключен, сервис " + AppName + ":" + ServiceName +
                        " не может быть выполнен");
      }
      TContentProvider& p = Adopt(creator->Create(Connection, true));
      if (cls != nullptr) {
        LogMessage("Задача " + TaskName + ", начинаем обработку " + FormatMark(LastTimemark));
      } else {
        LogMessage("Задача " + TaskName + ", начинаем обработку");
      }
      // Opens a transaction again in case creating the handler ended the one begun above.
      if (!Connection->InTransaction()) Connection->StartTransaction();
      p.Entry = &entry;
      p.Context = TTaskContext(TaskID);
      p.Params = Params;
      p.PostData = nullptr;
      p.LastAction = LastExport;
      p.LastTimemark = LastTimemark;
      p.RunOnce = RunOnce;
      p.Execute();
      // Only script handlers have their output sent from here; a service with its own class is
      // done when Execute returns.
      if (cls == nullptr) {
        if (!p.ContentData) p.ContentData = std::make_unique<TMemoryStream>();
        TMemoryStream& content = *p.ContentData;
        // The document is written out only when the handler has set no content type and put
        // nothing into the stream, so content it made itself is sent as it is.
        if (p.ContentType.empty() && content.Size() == 0) p.Document->SaveToStream(content, false);
        content.SetPosition(0);
        std::string reply;
        bool sent = false;
        const std::string format = LowerAscii(OutputFormat);
        if (format == "xml") {
          TSoapClientInterfaceHandler client;
          sent = client.SendPackage(*Params, &content, reply);
        } else if (format == "json") {
          TXmlDocument document;
          // For JSON the content must be XML: it is read back into a document and encoded from the
          // root element.
          document.LoadFromStream(content);
          if (document.Root()->Name().empty()) {
            throw Exception("Не найден корневой элемент XML данных");
          }
          auto json = std::make_unique<TMemoryStream>();
          json->WriteString(EncodeJson(document.Root()));
          json->SetPosition(0);
          // This destroys the stream that content refers to, so content must not be used below
          // this line.
          p.ContentData = std::move(json);
          TJsonClientInterfaceHandler client;
          sent = client.SendPackage(*Params, p.ContentData.get(), reply);
        } else {
          throw EConvertError("Неизвестный формат обмена для задачи - " + OutputFormat);
        }
        // Raised before LastExport and LastTimemark move, so the next run starts from the same
        // times and can offer the data again.
        if (!sent) throw EInOutError("Ошибка обмена данными: " + reply);
        LogMessage("[" + AppName + "." + ServiceName + "] ответ сервера: " + MaskExcerpt(reply));
      }
      if (p.LastAction == LastExport) p.LastAction = start;
      LastExport = p.LastAction;
      // A handler that was asked to stop may not have covered everything, so its mark is not taken
      // over and the next run repeats from the old one. LastExport moves all the same.
      if (!p.StopPending) LastTimemark = p.LastTimemark;
      timesTaken = true;
      TZQuery q;
      q.SetConnection(Connection);
      // If the mark in the list was changed during the run, the UPDATE leaves LAST_TIMEMARK out,
      // so the changed mark is not overwritten. That statement has no LT parameter, which is why
      // setting it depends on the same flag.
      const bool keepMark = MarkChangedByOthers();
      q.SetSQL(keepMark
                   ? "UPDATE DC_TASKS SET LAST_EXPORT = :LA WHERE ID = :ID"
                   : "UPDATE DC_TASKS SET LAST_TIMEMARK = :LT, LAST_EXPORT = :LA WHERE ID = :ID");
      q.ParamByName("ID").SetAsInt64(TaskID);
      if (!keepMark) q.ParamByName("LT").SetAsDateTime(LastTimemark);
      q.ParamByName("LA").SetAsDateTime(LastExport);
      q.ExecSQL();
      q.Close();
      if (cls != nullptr && TaskID == 1) {
        q.SetSQL("select * from DC_REPORT_VERSION(NULL)");
        q.Open();
        q.Close();
      }
      if (Connection->InTransaction()) Connection->Commit();
    } catch (...) {
      if (timesTaken) CopyTimesToTask();
      Release();
      RollbackQuietly(*Connection);
      throw;
    }
    CopyTimesToTask();
    Release();
    RollbackQuietly(*Connection);
    LogMessage("Задача " + TaskName + ", обработка завершена " + FormatMark(LastTimemark));
  } catch (const std::exception& e) {
    // A run that was broken off ends quietly: the inner catch has already freed the handler and
    // rolled back, and neither Failed nor ResultText is touched.
    if (IsAbort(e)) return;
    ResultText = DatabaseErrorText(e);
    LogMessage("При обработке " + TaskName + " возникла ошибка: " + ResultText);
    Failed = true;
  }
}

// The task process's direct run: its handler is the process's, so a stop
// reaches it, and its times go to the task in the list.
class TTaskProcess::DirectRun final : public TDirectTaskRun {
 public:
  explicit DirectRun(TTaskProcess& owner) : owner_(owner) {}

 protected:
  TContentProvider& Adopt(std::unique_ptr<TContentProvider> provider) override {
    TLockGuard guard(owner_.lock_);
    owner_.provider_ = std::move(provider);
    // A stop may have come before the handler existed. Checked under the same lock as in
    // RequestStop, it cannot be missed between the two.
    if (owner_.Terminated()) owner_.provider_->StopPending = true;
    return *owner_.provider_;
  }
  void Release() override { owner_.FreeProvider(); }
  bool MarkChangedByOthers() override { return owner_.MarkChangedByOthers(); }
  // The process's copy reads its own fields, so the times of the run are put there first.
  void CopyTimesToTask() override {
    owner_.LastExport = LastExport;
    owner_.LastTimemark = LastTimemark;
    owner_.CopyTimesToTask();
  }

 private:
  // The run is a local object of RunTaskDirect, so the process outlives this reference.
  TTaskProcess& owner_;
};

// The run works on copies of the task's fields, and its times are taken back whatever the outcome.
// After a failure before the data was sent they still hold the values passed in, so nothing moves.
// ResultText is taken over only with Failed.
void TTaskProcess::RunTaskDirect() {
  DirectRun run(*this);
  run.Connection = Connection.get();
  run.TaskID = TaskID;
  run.AppName = AppName;
  run.ServiceName = ServiceName;
  run.TaskName = TaskName;
  run.OutputFormat = OutputFormat;
  run.Params = &Params;
  run.RunOnce = RunOnce;
  run.LastExport = LastExport;
  run.LastTimemark = LastTimemark;
  run.Run();
  LastExport = run.LastExport;
  LastTimemark = run.LastTimemark;
  if (run.Failed) {
    Failed = true;
    ResultText = run.ResultText;
  }
}

}  // namespace morvanta
