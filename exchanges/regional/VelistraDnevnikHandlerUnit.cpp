#include "exchanges/regional/VelistraDnevnikHandlerUnit.h"

#include <cmath>
#include <filesystem>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

constexpr const char* kApp = "velistra.dnevnik";
constexpr const char* kService = "default";
constexpr const char* kTaskRef = "velistra.dnevnik:default";
constexpr const char* kLog = "Vel.Журнал ";
constexpr const char* kCheckAssignment =
    ". Если в логе нет других сообщений, проверьте назначение интерфейса для задачи";
constexpr const char* kNotJson =
    "Ответ сервера дневника содержит в заголовке данные, не соответствующие формату JSON. "
    "Возможно, неверно указан адрес выгрузки, или на сервере технический сбой";
constexpr const char* kBlocks[] = {"", "MOVES", "LESSONS", "MARKS", "SCHEDULE", "RATING", "FILES"};
constexpr int64_t kEmptyFile = 30;  // bytes: a package holding no rows

std::string MarkText(TDateTime value) {
  return value > 0 ? FormatDateTime("dd.mm.yyyy hh:nn:ss", value) : std::string();
}

bool IsAttachment(std::string_view entry) {
  return entry.rfind("file", 0) == 0;
}

// Posts data with the parameters; the texts of a failed upload or submit.
void PostChecked(const TStringList& params, TStream& data, const std::string& operation,
                 bool readReply) {
  std::string reply;
  bool sent = false;
  try {
    TJsonClientInterfaceHandler client;
    sent = client.SendPackage(params, &data, reply);
  } catch (const std::exception& e) {
    throw Exception("Ошибка отправки (" + operation + "). " + e.what());
  }
  if (!sent)
    throw Exception("Ошибка отправки (" + operation + "): " +
                    (reply.empty() ? "Сетевая ошибка в соединении" : reply) + kCheckAssignment);
  if (!readReply) return;
  try {
    TXmlDocument answer;
    DecodeJson(reply, answer.Root());
  } catch (const std::exception&) {
    throw Exception(kNotJson);
  }
}

}  // namespace

TDnevnikUpdateTask::~TDnevnikUpdateTask() = default;

void TDnevnikUpdateTask::Progress(std::string_view text, int percent) {
  SetTaskProgress(this, Context.TaskID, text, percent);
}

TStringList TDnevnikUpdateTask::Parameters() const {
  TStringList params;
  if (Params) params.SetText(Params->Text());
  const std::string uri = params.Values("uri");
  if (!uri.empty() && uri.back() != '/') params.SetValues("uri", uri + "/");
  return params;
}

// ---------------------------------------------------------------------------
// The server's messages

TDateTime TDnevnikUpdateTask::DnevnikIdentify(int64_t institutionId) {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/identify");
  body->AddChild("wsdl:SchoolIdentity")
      ->AddChild("org_id")
      ->SetValue(std::to_string(institutionId));
  std::string errorText;
  std::string reply;
  try {
    TJsonClientInterfaceHandler::Request(errorText, Parameters(), &request, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка запроса статуса (identify). ") + e.what());
  }
  if (!errorText.empty())
    throw Exception("Ошибка запроса статуса (identify): " + errorText + kCheckAssignment);
  std::string text;
  TDateTime mark = 0;
  try {
    TXmlDocument answer;
    DecodeJson(reply, answer.Root());
    const TXmlNode* timemark = answer.Root()->FindNode("timemark");
    if (timemark == nullptr) throw Exception(kNotJson);
    text = std::string(timemark->Value());
    if (!text.empty()) mark = ParseDateTimeText(text);
  } catch (const std::exception&) {
    throw Exception(kNotJson);
  }
  LogMessage("<< Идентификация дневника: метка времени [" + text + "]");
  return mark;
}

void TDnevnikUpdateTask::DnevnikUploadFile(TStream& file, const std::string& entry, int sequence,
                                           int count) {
  TStringList params = Parameters();
  params.SetValues("method", "POST");
  const std::string mark = PercentEncode(MarkText(TimeMark));
  const std::string path =
      IsAttachment(entry) ? "api/updatefile?id=" + entry.substr(4) + "&timemark=" + mark
                          : "api/update?timemark=" + mark + "&seq=" + std::to_string(sequence) +
                                "&of=" + std::to_string(count);
  params.SetValues("uri", params.Values("uri") + path);
  file.SetPosition(0);
  PostChecked(params, file, "update", true);
  LogMessage("<< Vel.Журнал Данные отправлены");
}

void TDnevnikUpdateTask::DnevnikSubmit() {
  TStringList params = Parameters();
  params.SetValues("method", "POST");
  params.SetValues("uri", params.Values("uri") +
                              "api/submit?timemark=" + PercentEncode(MarkText(LastTimemark)) +
                              "&before=" + PercentEncode(MarkText(TimeMark)));
  TMemoryStream nothing;
  PostChecked(params, nothing, "submit", false);
}

// ---------------------------------------------------------------------------
// Packages

void TDnevnikUpdateTask::CollectAttachmentIds(TSerializeSource& source) {
  const std::optional<std::string_view> path = source.Path();
  if (!path) return;
  if (*path == "files:r:id") {
    CurrentFileId = std::string(source.Value().value_or(std::string_view()));
  } else if (*path == "files:r:deleted") {
    CurrentFileId.clear();
  } else if (*path == "files:r:name" && !CurrentFileId.empty()) {
    // The id names a file of the outgoing folder and a BLOB row: a whole number only.
    PackageFiles.push_back("file" + std::to_string(StrToInt(CurrentFileId)));
  }
}

void TDnevnikUpdateTask::OpenPackageFile() {
  const std::string name = BlockName + "-" + FormatDateTime("ddmmyyyyhhnnsszzz", LastTimemark) +
                           "-" + std::to_string(PartNumber) + ".json";
  PackageFiles.push_back(name);
  file_ = std::make_unique<TFileStream>(folder_ + "/" + name, fmCreate, 0600);
}

void TDnevnikUpdateTask::ClosePackageFile(TJSONWriter& writer) {
  writer.Finish();
  writer.SetStream(nullptr);
  const int64_t size = file_->Size();
  const std::string part = "Файл " + BlockName + " пакет [" + std::to_string(PartNumber) + "]";
  if (size < kEmptyFile) {
    LogMessage(part + ", размер " + std::to_string(size) + " слишком маленький, удаляем");
    // The package is the last package entry; attachments listed after it go with it.
    const std::string name = std::filesystem::path(file_->FileName()).filename().string();
    while (!PackageFiles.empty() && PackageFiles.back() != name) PackageFiles.pop_back();
    if (!PackageFiles.empty()) PackageFiles.pop_back();
    file_.reset();
    std::filesystem::remove(folder_ + "/" + name);
  } else {
    LogMessage(part + ", успешно сформирован");
    file_.reset();
  }
}

void TDnevnikUpdateTask::StartNextDnevnikFile(TXmlCustomWriter& writer) {
  auto* json = dynamic_cast<TJSONWriter*>(&writer);
  if (json == nullptr)
    throw Exception("Функция разбивки на пакеты файлов поддерживается только для TJSONWriter");
  if (Stopped()) throw EAbort("Operation aborted");
  ClosePackageFile(*json);
  ++PartNumber;
  OpenPackageFile();
  json->SetStream(file_.get());
}

void TDnevnikUpdateTask::SerializeBlock(const std::string& block, int index, int count) {
  PartNumber = 1;
  if (Stopped()) throw EAbort("Operation aborted");
  BlockName = block.empty() ? "BASE" : block;
  LogMessage(kLog + std::string("Выгружаем блок данных: ") + BlockName);
  Progress("Выгружаем блок данных: " + BlockName, (index * 50 + 50) / count);

  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  query.SetForwardOnly(true);
  query.SetSQL("select * from DC_LPJ_SERIALIZE" + (block.empty() ? "" : "_" + block) +
               "(:DT, :DT2)");
  if (TimeMark > 0)
    query.ParamByName("DT").SetAsDateTime(TimeMark - 1);
  else
    query.ParamByName("DT").Clear();
  query.ParamByName("DT2").SetAsDateTime(LastTimemark);

  OpenPackageFile();
  TJSONWriter writer(file_.get());
  writer.SetFormatted(false);
  query.Open();
  SerializeQuery(
      query, writer, [this](TSerializeSource& source, int) { CollectAttachmentIds(source); },
      [this](TXmlCustomWriter& w) { StartNextDnevnikFile(w); });
  if (file_) ClosePackageFile(writer);
  query.Close();
}

void TDnevnikUpdateTask::ExportAttachments(TZConnection& blobs) {
  LogMessage(kLog + std::string("Выгружаем блок данных: файлы с материалами"));
  Progress("Выгружаем блок данных: файлы с материалами", 50);
  TZReadOnlyQuery query;
  query.SetConnection(&blobs);
  query.SetForwardOnly(true);
  query.SetSQL("select VAL from BLOBS where BLOB_ID = :BLOB_ID");
  for (const std::string& entry : PackageFiles) {
    if (!IsAttachment(entry)) continue;
    query.ParamByName("BLOB_ID").SetAsInt64(StrToInt(entry.substr(4)));
    query.Open();
    TFileStream file(folder_ + "/" + entry, fmCreate, 0600);
    if (query.Eof())
      LogMessage("Файл с материалами " + entry + " не найден в BLOB");
    else
      query.Fields(0).WriteBlobTo(file);
    query.Close();
  }
  CommitOpenTransaction(blobs);
}

void TDnevnikUpdateTask::MoveDnevnikFileToSent(const std::string& name) {
  EnsureServiceFolder("htdata-sent", kApp, kService);
  TContentProvider::CleanupServiceFolders(ServiceName(), false);
  MoveToSent(folder_ + "/" + name, kApp, kService);
}

void TDnevnikUpdateTask::UploadAll() {
  const int count = static_cast<int>(PackageFiles.size());
  for (int i = 0; i < count; ++i) {
    if (Stopped()) return;
    const std::string& entry = PackageFiles[static_cast<size_t>(i)];
    const size_t dash = entry.find('-');
    BlockName = dash == std::string::npos ? "" : entry.substr(0, dash + 1);
    LogMessage(kLog + std::string("Отправляем файл ") + entry);
    Progress("Отправляем пакет " + BlockName,
             static_cast<int>(std::trunc((i + 1.0) / count * 50 + 50)));
    {
      TFileStream file(folder_ + "/" + entry, fmOpenRead);
      DnevnikUploadFile(file, entry, i, count);
    }
    if (IsAttachment(entry))
      std::filesystem::remove(folder_ + "/" + entry);
    else
      MoveDnevnikFileToSent(entry);
  }
}

// ---------------------------------------------------------------------------
// The run

void TDnevnikUpdateTask::Execute() {
  EnsureConnected(this, Connection);
  StartTime = Now();
  PackageFiles.clear();
  if (UpperAscii(Connection->Database).find("BASE.") == std::string::npos)
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  std::unique_ptr<TZConnection> blobs = ConnectSibling(*Connection, "BLOB.");

  int64_t institution = 0;
  try {
    institution = InstitutionObjectId(*Connection, "База данных не сконфигурирована");
    CommitOpenTransaction(*Connection);
  } catch (...) {
    RollbackOpenTransaction(*Connection);
    throw;
  }
  folder_ = EnsureServiceFolder("htdata-out", kApp, kService);

  LogMessage(kLog + std::string("Выполняем идентификацию..."));
  Progress("Vel.Журнал Выполняем идентификацию...", 0);
  TDateTime serverMark = DnevnikIdentify(institution);
  if (LastTimemark == 0) {
    LogMessage(kLog + std::string("Будет выполнена полная выгрузка по запросу оператора"));
    serverMark = 0;
  }
  if (Stopped()) return;
  PrepareQueueFolders(kTaskRef);

  // One snapshot for the database time and every block.
  BeginSnapshot(*Connection);
  try {
    {
      TZReadOnlyQuery query;
      query.SetConnection(Connection);
      query.SetForwardOnly(true);
      query.SetSQL("select CURRENT_TIMESTAMP from RDB$DATABASE");
      query.Open();
      TimeMark = serverMark;
      LastTimemark = query.Fields(0).AsDateTime();
    }
    const int count = static_cast<int>(std::size(kBlocks));
    for (int i = 0; i < count; ++i) SerializeBlock(kBlocks[i], i, count);
    EndSnapshot(*Connection, true);
  } catch (const EAbort&) {
    file_.reset();
    EndSnapshot(*Connection, false);
    return;
  } catch (...) {
    file_.reset();
    AbandonSnapshot(*Connection);
    throw;
  }

  ExportAttachments(*blobs);
  blobs.reset();
  if (Stopped()) return;
  UploadAll();
  if (Stopped()) return;
  LogMessage(kLog + std::string("Фиксируем метку времени"));
  Progress("Фиксируем метку времени", 100);
  DnevnikSubmit();
}

void InitializeVelistraDnevnikHandlerUnit() {
  RegisterContentProvider<TDnevnikUpdateTask>();
}

}  // namespace morvanta
