/*
 * Exports three record-book query results from the database as JSON and posts them one by one to a
 * web service. A run has two phases: it first serialises every block into memory inside one
 * database snapshot, then, with the snapshot closed, saves a copy of each non-empty block and
 * sends it. The task object carries the shared state: its time mark sets the period to export and
 * also stamps the saved copies, so the mark must be renewed before any block is sent.
 */
#include "exams/RbookHandlerUnit.h"

#include <array>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

constexpr const char* kApp = "velistra.dnevnik2018";
constexpr const char* kService = "rbook";
// A block of this size or less holds no element.
constexpr int64_t kEmptyBlockBytes = 20;
// An eighth of a day, as date values count in days: a mark of 10:00 makes the next export start
// from 07:00, so consecutive periods overlap.
constexpr double kMarginDays = 3.0 / 24;

// Progress runs in sevenths of 100, rounded down: three collecting steps (14, 28, 42), three
// sending steps (57, 71, 85), then 100 at the end.
struct TRbookBlock {
  const char* name;
  const char* sql;
  int collectProgress;
  int sendProgress;
};

// The index of a block here is also the index of its stream in Execute, and the name doubles as
// the last part of the request address.
constexpr std::array<TRbookBlock, 3> kBlocks{{
    {"students", "select * from DC_RBOOK_STUDENTS(:DATE_FROM, :DATE_TO)", 14, 57},
    {"exams", "select * from DC_RBOOK_EXAMS(:DATE_FROM, :DATE_TO)", 28, 71},
    {"estimations", "select * from DC_RBOOK_ESTIMATIONS(:DATE_FROM, :DATE_TO)", 42, 85},
}};

// Ends the address with exactly one added slash if it has none, so a method path can be appended;
// an empty address becomes "/".
std::string ServiceUri(const TStringList& params) {
  std::string uri = params.Values("uri");
  if (uri.empty() || uri.back() != '/') uri += '/';
  return uri;
}

// The fallback serves only an absent child; a child that is present but empty gives an empty
// string.
std::string ChildValue(const TXmlNode& el, std::string_view name, const char* missing) {
  const TXmlNode* child = el.FindNode(name);
  return child == nullptr ? missing : std::string(child->Value());
}

}  // namespace

// Blocks of one run share the time stamp and differ by the method prefix, so their copies don't
// overwrite each other.
void SaveSentCopy(TRbookTask& task, const std::string& method, TMemoryStream& stream) {
  const std::string folder = EnsureServiceFolder("htdata-sent", kApp, kService);
  TContentProvider::CleanupServiceFolders(TRbookTask::ServiceName(), false);
  const std::string name =
      method + "~" + FormatDateTime("ddmmyyyyhhnnsszzz", task.LastTimemark) + ".json";
  WriteFileBytes(folder + "/" + name, stream.View(), 0600);
  stream.SetPosition(0);
}

bool SendRbookPackage(TRbookTask& task, TMemoryStream& stream, const std::string& method) {
  static const TStringList kNoParams;
  const TStringList& taskParams = task.Params != nullptr ? *task.Params : kNoParams;
  const std::string uri = ServiceUri(taskParams);
  SaveSentCopy(task, method, stream);

  // Works on a copy, so the task's own parameters keep the base address for the next block.
  TStringList params = taskParams;
  params.SetValues("URI", uri + "api/intagration/velistra/" + method);
  params.SetValues("method", "POST");
  std::string reply;
  bool sent = false;
  try {
    TJsonClientInterfaceHandler client;
    stream.SetPosition(0);
    sent = client.SendPackage(params, &stream, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка отправки файла. ") + e.what());
  }
  if (!sent)
    throw Exception(
        "Ошибка отправки файла. Если в логе нет других сообщений, проверьте назначение интерфейса "
        "для задачи");
  // Only the first character is tested, so even a leading space before valid JSON raises this
  // error.
  if (reply.empty() || (reply[0] != '{' && reply[0] != '['))
    throw Exception(
        "Ответ Портала ЭЗЧ содержит в заголовке данные, не соответствующие формату JSON. "
        "Возможно, неверно указан адрес выгрузки, или в сервисе ЭЗЧ технический сбой");

  TXmlDocument answer;
  answer.LoadFromString("<?xml version=\"1.0\" encoding=\"UTF-8\"?><root/>");
  DecodeJson(reply, answer.Root());
  for (const TXmlNode* el : answer.Root()->Children()) {
    if (el->Name() != "el") continue;
    const TXmlNode* code = el->FindNode("errorCode");
    // A missing code counts as success, like "0". Other codes are only logged: a rejected person
    // doesn't stop the export.
    if (code == nullptr || code->Value() == "0") continue;
    LogMessage("Ошибка в персоне " + ChildValue(*el, "regId", "???") + ", код " +
               std::string(code->Value()) + " сообщение " + ChildValue(*el, "errorMessage", "-"));
  }
  return true;
}

void TRbookTask::Execute() {
  EnsureConnected(this, Connection);
  if (Params != nullptr) {
    Login = Params->Values("login");
    Password = Params->Values("password");
  }
  PassAccessWindow("velistra.dnevnik2018:rbook", 10, RunOnce, "ЭЗЧ");
  LogMessage("Начинаем обработку Велистра -> ЭЗЧ, база: " + Connection->Database);

  std::array<TMemoryStream, kBlocks.size()> streams;
  BeginSnapshot(*Connection);
  try {
    if (LastTimemark > 0) {
      LogMessage("ЭЗЧ: выполняется выгрузка с " +
                 FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", LastTimemark));
      // Must be computed before LastTimemark is overwritten below, as it needs the previous run's
      // mark.
      DateFrom = LastTimemark - kMarginDays;
    } else {
      LogMessage("ЭЗЧ: выполняется полная выгрузка");
      DateFrom = 0;
    }
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetForwardOnly(true);
    query.SetSQL("select CURRENT_TIMESTAMP from RDB$DATABASE");
    query.Open();
    // Taken from the database server's clock and used as the upper bound of all three queries.
    LastTimemark = query.Fields(0).AsDateTime();
    query.Close();

    for (size_t i = 0; i < kBlocks.size(); ++i) {
      const TRbookBlock& block = kBlocks[i];
      LogMessage(std::string("Выгружаем блок данных: ") + block.name);
      SetTaskProgress(this, Context.TaskID, std::string("Выгружаем блок данных: ") + block.name,
                      block.collectProgress);
      query.SetSQL(block.sql);
      // A full export passes NULL as the lower bound, not a zero date.
      if (DateFrom > 0)
        query.ParamByName("DATE_FROM").SetAsDateTime(DateFrom);
      else
        query.ParamByName("DATE_FROM").Clear();
      query.ParamByName("DATE_TO").SetAsDateTime(LastTimemark);
      query.Open();
      {
        TJSONWriter writer(&streams[i]);
        writer.SetFormatted(false);
        writer.WriteAttribute("json:array", "1");
        SerializeQuery(query, writer);
        writer.Finish();
      }
      query.Close();
    }
    LogMessage("Все блоки данных зачетной книжки сформированы");
    EndSnapshot(*Connection, true);
  } catch (...) {
    // A failure while ending the snapshot is swallowed so that the original exception is the one
    // rethrown.
    try {
      EndSnapshot(*Connection, false);
    } catch (...) {
    }
    throw;
  }

  for (size_t i = 0; i < kBlocks.size(); ++i) {
    const TRbookBlock& block = kBlocks[i];
    // A stream of 20 bytes is skipped, one of 21 is sent. An exception from a send ends the loop,
    // leaving earlier blocks delivered and later ones unsent.
    if (streams[i].Size() > kEmptyBlockBytes) {
      LogMessage(std::string("Отправляем пакет: ") + block.name);
      SetTaskProgress(this, Context.TaskID, std::string("Отправляем пакет: ") + block.name,
                      block.sendProgress);
      SendRbookPackage(*this, streams[i], block.name);
    } else {
      LogMessage(std::string("Пропускаем пустой пакет: ") + block.name);
    }
  }
  LogMessage("Завершаем выгрузку данных...");
  SetTaskProgress(this, Context.TaskID, "Завершаем выгрузку данных...", 100);
}

void InitializeRbookHandlerUnit() {
  RegisterContentProvider<TRbookTask>();
}

}  // namespace morvanta
