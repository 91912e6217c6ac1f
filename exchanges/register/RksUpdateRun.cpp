/*
 * Runs one exchange session with the register server. Execute identifies the institution, exports
 * all packages under one database snapshot and then handles them one by one: upload, poll for the
 * status, apply the answer, confirm the session. The server's time mark is the lower date handed
 * to the export, and a busy server queue skips the exchange. The snapshot ends before the first
 * upload, so it is not held during the long waits. StopPending is tested between the steps and
 * ends the run early without an error.
 */
#include "exchanges/register/RksUpdateRun.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/register/RksInternal.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/DataTasks.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"
#include "server/SignIn.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

constexpr int kPollSteps = 300;  // 30 seconds in steps of 100 ms
// Compared with a difference of two TDateTime values, which is counted in days.
constexpr double kExchangeDays = 15.0;
constexpr const char* kRksTaskRef = "velistra.rks:update";

}  // namespace

TRksUpdateTask::~TRksUpdateTask() = default;

// Asks the server who the institution is to it, from when it wants data and whether its queue is
// free. The two flags are true only for the exact text "1", so any other value counts as busy or
// not allowed.
TRksUpdateTask::TIdentity TRksUpdateTask::RksIdentify(int64_t orgId, const std::string&) {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/identify");
  body->AddChild("wsdl:SchoolIdentity")->AddChild("org_id")->SetValue(std::to_string(orgId));
  TStringList params;
  // The request works on a copy, so what is set for one call does not stay in the task's own
  // parameters.
  if (Params) params.SetText(Params->Text());
  const std::string reply = RegionPost(params, request, "identify", false);
  TXmlDocument answer;
  const TXmlNode* result = RegionReplyResult(reply, answer, "IdentifyResult");
  TIdentity identity;
  identity.name = RegionResultValue(*result, "IdentifyResult", "name");
  const std::string timemark = RegionResultValue(*result, "IdentifyResult", "timemark");
  const std::string queueEmpty = RegionResultValue(*result, "IdentifyResult", "queue_empty");
  identity.allowAccept2 = RegionResultValue(*result, "IdentifyResult", "allow_accept2") == "1";
  identity.timemark = RegionTimemark(timemark);
  identity.queueEmpty = queueEmpty == "1";
  LogMessage("<< Идентификация ОУ: " + identity.name + ", метка времени [" + timemark +
             "], статус очереди: " + queueEmpty);
  return identity;
}

// Sends one package file and returns the queue id that the status and commit calls need. For three
// packages the addresses end in seq=0, seq=1 and seq=2&last=1.
std::string TRksUpdateTask::RksUploadPackage(TStream& file, const std::string& databaseVersion,
                                             int sequence, bool last) {
  TStringList params;
  if (Params) params.SetText(Params->Text());
  std::string uri = RequiredUri(params);
  if (uri.back() != '/') uri += '/';
  params.SetValues(
      "uri", uri + "api/rks/upload?seq=" + std::to_string(sequence) + (last ? "&last=1" : ""));
  params.SetValues("raw.X-App-Version", databaseVersion);
  file.SetPosition(0);
  TSoapClientInterfaceHandler client;
  client.SetUseCompression(true);
  std::string reply;
  if (!client.SendPackage(params, &file, reply)) throw Exception("Ошибка отправки (update)");
  TXmlDocument answer;
  const TXmlNode* result = RegionReplyResult(reply, answer, "return");
  const std::string id = RegionResultValue(*result, "return", "id");
  LogMessage("<< Данные отправлены, id очереди: " + id);
  return id;
}

// Returns the package's status, or "*" when the request timed out. The answer document is emptied
// first, so after a time-out it holds nothing from an earlier poll; otherwise it keeps the parsed
// reply, which Execute passes to ApplyAnswer.
std::string TRksUpdateTask::RksProcessStatus(const std::string& queueId, TXmlDocument& answer) {
  answer.Clear();
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/process-status");
  body->AddChild("wsdl:QueueID")->SetValue(queueId);
  TStringList params;
  if (Params) params.SetText(Params->Text());
  std::string clientError;
  const std::string reply = RegionPost(params, request, "process-status", false, &clientError);
  if (!clientError.empty()) {
    // A read time-out only delays the answer: the poll goes on. The client
    // has journalled its text already (a daemon's standard output is lost).
    if (clientError.find("timed out") == std::string::npos)
      throw Exception(RegionRequestError("process-status", clientError));
    return "*";
  }
  return RegionPackageStatus(*RegionReplyResult(reply, answer, "return"));
}

void TRksUpdateTask::RksCommitSession(const std::string& queueId, bool last) {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/commit");
  body->AddChild("wsdl:QueueID")->SetValue(queueId);
  body->AddChild("wsdl:last")->SetValue(last ? "1" : "0");
  TStringList params;
  if (Params) params.SetText(Params->Text());
  // Only checks that the reply is XML; its content is not looked at.
  CheckRegionReplyIsXml(RegionPost(params, request, "commit", false));
  LogMessage("Сессия обмена РК подтверждена");
}

void TRksUpdateTask::Execute() {
  PassAccessWindow(kRksTaskRef, 60, RunOnce, "РК");
  EnsureConnected(this, Connection);
  StartTime = Now();
  PrepareQueueFolders(kRksTaskRef);
  // Export and the queries after it append to these lists, so whatever an earlier run left must go
  // first.
  PackageFiles.clear();
  AttachmentIds.clear();
  WarningIds.clear();
  EnrolmentWarningIds.clear();
  TXmlDocument answer;
  auto progress = [&](const std::string& text, int percent) {
    SetTaskProgress(this, Context.TaskID, text, percent);
  };

  int64_t orgId = 0;
  std::string version;
  // This short transaction is over before the identification request, so none stays open while the
  // server is awaited.
  try {
    orgId = InstitutionObjectId(*Connection, "База данных не сконфигурирована");
    version = DatabaseVersion(*Connection);
    CommitOpenTransaction(*Connection);
  } catch (...) {
    RollbackOpenTransaction(*Connection);
    throw;
  }

  LogMessage("Выполняем идентификацию РК...");
  progress("Выполняем идентификацию РК...", 0);
  const TIdentity identity = RksIdentify(orgId, version);
  if (!identity.queueEmpty) {
    LogMessage("Очередь обработки РК занята, продолжим в следующем цикле");
  } else {
    if (StopPending) return;
    {
      TZQuery allow;
      allow.SetConnection(Connection);
      allow.SetSQL("execute procedure RKS_UPDATE_ALLOW2(:STATE)");
      allow.ParamByName("STATE").SetAsInteger(identity.allowAccept2 ? 1 : 0);
      // Committed on its own before the snapshot begins, so that the export sees what the
      // procedure changed.
      try {
        if (!Connection->InTransaction()) Connection->StartTransaction();
        allow.ExecSQL();
        CommitOpenTransaction(*Connection);
      } catch (...) {
        RollbackOpenTransaction(*Connection);
        throw;
      }
    }

    // The export reads one snapshot; the clean-up lists come from it too.
    BeginSnapshot(*Connection);
    try {
      Export(identity.timemark, orgId);
      TZReadOnlyQuery q;
      q.SetConnection(Connection);
      q.SetSQL("select * from RKS_ACTIVE_PERSON_IDS");
      q.Open();
      for (; !q.Eof(); q.Next()) WarningIds.push_back(q.Fields(0).AsInt64());
      q.Close();
      q.SetSQL("select OBJ_ID from VALS where PARAM_ID = 3446 and IS_DEL = 0");
      q.Open();
      for (; !q.Eof(); q.Next()) EnrolmentWarningIds.push_back(q.Fields(0).AsInt64());
      q.Close();
      // The query goes before the connection it uses; the failure path below keeps the same order.
      BlobQuery.reset();
      blobs_.reset();
      EndSnapshot(*Connection, true);
    } catch (...) {
      BlobQuery.reset();
      blobs_.reset();
      // An error while ending the snapshot is swallowed here so that the one which broke the
      // export is the one reported.
      try {
        EndSnapshot(*Connection, false);
      } catch (...) {
      }
      throw;
    }

    const int n = static_cast<int>(PackageFiles.size());
    int timeouts = 0;
    for (int i = 0; i < n; ++i) {
      const std::string& name = PackageFiles[static_cast<size_t>(i)];
      const bool last = i == n - 1;
      // Also catches a stop during the attachment packages, where Export returns normally with ids
      // left over: no incomplete set is sent.
      if (StopPending) return;
      // Uploading takes the second half of the scale: with 4 packages the first shows 62 (62.5
      // truncated) and the last 100.
      const int percent = static_cast<int>(std::trunc((i + 1) * 50.0 / n + 50));
      LogMessage("РК Отправляем файл " + name);
      progress("Отправляем пакет #" + std::to_string(i + 1) + " из " + std::to_string(n), percent);
      std::string queueId;
      {
        // The inner block closes the file before MoveToSent moves it.
        TFileStream file(name, fmOpenRead | fmShareDenyWrite);
        queueId = RksUploadPackage(file, version, i, last);
      }
      EnsureServiceFolder("htdata-sent", "velistra.rks", "update");
      ContentProviderClass<TRksUpdateTask>().CleanupServiceFolders(false);
      MoveToSent(name, "velistra.rks", "update");
      if (StopPending) return;

      std::string status;
      // Statuses "0", "1" and "*" keep the poll going and "3" raises; "2" leads on to the answer.
      do {
        // Waits 30 seconds before every status request, the first included, yet notices a stop
        // within about 100 ms.
        for (int step = 0; step < kPollSteps; ++step) {
          SleepMs(100);
          if (StopPending) return;
        }
        // Measured from the start of the whole run, so all packages share the 15 days.
        if (Now() - StartTime > kExchangeDays)
          throw Exception("Превышено время работы с сервером, отменяем текущую сессию обмена");
        status = RksProcessStatus(queueId, answer);
        if (StopPending) return;
        if (status == "0") {
          progress("Пакет данных ждет обработки", -1);
        } else if (status == "1") {
          progress("Выполняется обработка пакета данных", -1);
        } else if (status == "2") {
          progress("Обработка пакета на сервере выполнена", -1);
        } else if (status == "3") {
          throw Exception("Обработка пакета завершена с ошибкой, см. лог-файл");
        }
        if (status == "*") {
          progress("Проверка статуса прошла с сетевой ошибкой, повторяем", -1);
          LogMessage("Проверка статуса прошла с сетевой ошибкой, повторяем, попытка " +
                     std::to_string(timeouts));
          // Counts only time-outs in a row, since any real status resets the counter. With a limit
          // of 3, the fourth in succession would end the session.
          if (++timeouts > MaxTimeoutsInARow)
            throw Exception("Превышено количество сетевых ошибок, отменяем сессию обмена с РК");
        } else {
          timeouts = 0;
        }
      } while (status == "0" || status == "1" || status == "*");

      LogMessage("Обрабатываем ответ сервера РК");
      progress("Обрабатываем ответ сервера РК", -1);
      // The answer is applied in one transaction and committed before the server is told. If
      // applying fails, nothing of it is kept and the session stays unconfirmed.
      try {
        if (!Connection->InTransaction()) Connection->StartTransaction();
        ApplyAnswer(answer, last);
        CommitOpenTransaction(*Connection);
      } catch (...) {
        RollbackOpenTransaction(*Connection);
        throw;
      }
      if (StopPending) return;
      LogMessage("Подтверждаем сессию обмена РК");
      progress("Подтверждаем сессию обмена РК", -1);
      RksCommitSession(queueId, last);
    }
    // Reached only when every package has been applied and confirmed; it relies on the id lists
    // read under the export's snapshot.
    CleanupWarnings();
  }
  progress("Обмен данными с РК успешно завершен", -1);
  LastTimemark = Now();
}

}  // namespace morvanta
