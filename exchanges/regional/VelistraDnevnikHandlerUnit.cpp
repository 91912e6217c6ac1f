/*
 * Exports the journal database to an external diary server and manages video-conference rooms for
 * lessons. An export run asks the server for its last time mark, writes the changed blocks as JSON
 * packages from one snapshot, fetches the attachments they mention, uploads everything in list
 * order and only then submits the new mark. PackageFiles, TimeMark, LastTimemark and the open
 * package file tie these steps together. The room code sends encrypted envelopes to a separate
 * service: one task cancels and registers rooms, the other checks a person's access to a lesson
 * and returns a link to join or replay it.
 */
#include "exchanges/regional/VelistraDnevnikHandlerUnit.h"

#include <cmath>
#include <filesystem>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/crypto/AesCbc.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ApplicationRegistry.h"
#include "server/ServerSettings.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

constexpr const char* kApp = "velistra.dnevnik";
constexpr const char* kService = "default";
// Has to stay kApp and kService joined by a colon: the queue folders are prepared under this
// reference, while the files are placed by the two separate names.
constexpr const char* kTaskRef = "velistra.dnevnik:default";
constexpr const char* kLog = "Vel.Журнал ";
constexpr const char* kCheckAssignment =
    ". Если в логе нет других сообщений, проверьте назначение интерфейса для задачи";
constexpr const char* kNotJson =
    "Ответ сервера дневника содержит в заголовке данные, не соответствующие формату JSON. "
    "Возможно, неверно указан адрес выгрузки, или на сервере технический сбой";
// The empty first entry is the base block: it calls the procedure without a suffix, and its files
// are named BASE. "MARKS" calls DC_LPJ_SERIALIZE_MARKS.
constexpr const char* kBlocks[] = {"", "MOVES", "LESSONS", "MARKS", "SCHEDULE", "RATING", "FILES"};
constexpr int64_t kEmptyFile = 30;  // bytes: a package holding no rows

// A zero mark becomes an empty text, so a full export sends an empty parameter and not the zero
// date.
std::string MarkText(TDateTime value) {
  return value > 0 ? FormatDateTime("dd.mm.yyyy hh:nn:ss", value) : std::string();
}

// The comparison is case-sensitive, and that matters: packages of the FILES block start with
// "FILES-" and must not be taken for attachments such as "file125".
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
  // When sending fails without an exception, the reply holds the reason; an empty one is reported
  // as a network error.
  if (!sent)
    throw Exception("Ошибка отправки (" + operation + "): " +
                    (reply.empty() ? "Сетевая ошибка в соединении" : reply) + kCheckAssignment);
  if (!readReply) return;
  // The decoded answer is thrown away. Decoding only proves that a JSON server replied, and not,
  // for instance, a web page at a wrong address.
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

// Returns a fresh list each time, so callers can set the method and extend the uri for one request
// without changing the task's own parameters. The closing slash lets them append a path directly.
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
  // A missing node, text that does not decode and a mark that cannot be parsed all end in the same
  // kNotJson message; the exception thrown inside the block is caught and replaced as well.
  try {
    TXmlDocument answer;
    DecodeJson(reply, answer.Root());
    const TXmlNode* timemark = answer.Root()->FindNode("timemark");
    if (timemark == nullptr) throw Exception(kNotJson);
    text = std::string(timemark->Value());
    // An empty mark is a valid answer and leaves 0, which later makes the run a full export.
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
  // The entry "file125" goes to api/updatefile with id=125. A package carries its zero-based
  // position and the length of the whole list, in which attachments count too, so the package
  // numbers can have gaps.
  const std::string path =
      IsAttachment(entry) ? "api/updatefile?id=" + entry.substr(4) + "&timemark=" + mark
                          : "api/update?timemark=" + mark + "&seq=" + std::to_string(sequence) +
                                "&of=" + std::to_string(count);
  params.SetValues("uri", params.Values("uri") + path);
  // The file is sent from its start, wherever the stream was left.
  file.SetPosition(0);
  PostChecked(params, file, "update", true);
  LogMessage("<< Vel.Журнал Данные отправлены");
}

void TDnevnikUpdateTask::DnevnikSubmit() {
  TStringList params = Parameters();
  params.SetValues("method", "POST");
  // Sends both ends of the period: the snapshot time as the new mark, and the mark the server
  // reported at the start as the one before it. The content of the reply is not examined.
  params.SetValues("uri", params.Values("uri") +
                              "api/submit?timemark=" + PercentEncode(MarkText(LastTimemark)) +
                              "&before=" + PercentEncode(MarkText(TimeMark)));
  TMemoryStream nothing;
  PostChecked(params, nothing, "submit", false);
}

// ---------------------------------------------------------------------------
// Packages

void TDnevnikUpdateTask::CollectAttachmentIds(TSerializeSource& source) {
  // Called for the values as they are written, and depends on their order: the id is remembered,
  // "deleted" forgets it, and a name that follows lists the attachment only if the id is still
  // there.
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

// The name joins block, mark and part, as in "MARKS-<mark>-2.json"; UploadAll cuts it at the first
// dash. The entry is listed as the file is opened, so attachments found while writing it come
// after it, which ClosePackageFile relies on. Mode 0600 leaves the file to its owner.
void TDnevnikUpdateTask::OpenPackageFile() {
  const std::string name = BlockName + "-" + FormatDateTime("ddmmyyyyhhnnsszzz", LastTimemark) +
                           "-" + std::to_string(PartNumber) + ".json";
  PackageFiles.push_back(name);
  file_ = std::make_unique<TFileStream>(folder_ + "/" + name, fmCreate, 0600);
}

void TDnevnikUpdateTask::ClosePackageFile(TJSONWriter& writer) {
  // Finish comes first because it still writes to the stream. Only then is the writer detached,
  // and the size read while the file object exists.
  writer.Finish();
  writer.SetStream(nullptr);
  const int64_t size = file_->Size();
  const std::string part = "Файл " + BlockName + " пакет [" + std::to_string(PartNumber) + "]";
  if (size < kEmptyFile) {
    // A package of 29 bytes is dropped, one of 30 is kept.
    LogMessage(part + ", размер " + std::to_string(size) + " слишком маленький, удаляем");
    // The package is the last package entry; attachments listed after it go with it.
    const std::string name = std::filesystem::path(file_->FileName()).filename().string();
    while (!PackageFiles.empty() && PackageFiles.back() != name) PackageFiles.pop_back();
    if (!PackageFiles.empty()) PackageFiles.pop_back();
    // The file is closed before it is removed; its name was taken above, while file_ could still
    // give it.
    file_.reset();
    std::filesystem::remove(folder_ + "/" + name);
  } else {
    LogMessage(part + ", успешно сформирован");
    file_.reset();
  }
}

// Called by the serializer between packages. The same writer continues on a new stream, so a block
// can spread over several files, each a finished JSON text of its own.
void TDnevnikUpdateTask::StartNextDnevnikFile(TXmlCustomWriter& writer) {
  auto* json = dynamic_cast<TJSONWriter*>(&writer);
  if (json == nullptr)
    throw Exception("Функция разбивки на пакеты файлов поддерживается только для TJSONWriter");
  // Checking here lets a stop request end a long block early. Execute catches EAbort apart from
  // real errors.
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
  // Serializing fills the first half of the progress bar: with seven blocks the first shows 50 / 7
  // = 7 and the last 350 / 7 = 50. UploadAll continues from there.
  Progress("Выгружаем блок данных: " + BlockName, (index * 50 + 50) / count);

  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  query.SetForwardOnly(true);
  query.SetSQL("select * from DC_LPJ_SERIALIZE" + (block.empty() ? "" : "_" + block) +
               "(:DT, :DT2)");
  // A TDateTime counts days, so the period starts one day before the server's mark and overlaps
  // the previous export. Without a mark the parameter is null.
  if (TimeMark > 0)
    query.ParamByName("DT").SetAsDateTime(TimeMark - 1);
  else
    query.ParamByName("DT").Clear();
  // The upper bound is the time read inside the snapshot, the same value that DnevnikSubmit later
  // sends as the new mark.
  query.ParamByName("DT2").SetAsDateTime(LastTimemark);

  OpenPackageFile();
  TJSONWriter writer(file_.get());
  // Indentation would add bytes to a package without rows, and its size is what gets compared with
  // kEmptyFile.
  writer.SetFormatted(false);
  query.Open();
  // The first callback watches the values for attachment ids, the second changes to a new package
  // file when the serializer asks for it.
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
    // The file is created even when the row is missing, because UploadAll opens every listed
    // entry; in that case an empty file is sent.
    TFileStream file(folder_ + "/" + entry, fmCreate, 0600);
    if (query.Eof())
      LogMessage("Файл с материалами " + entry + " не найден в BLOB");
    else
      query.Fields(0).WriteBlobTo(file);
    query.Close();
  }
  // Ends the transaction the reads opened on the second database, so that Execute can drop the
  // connection.
  CommitOpenTransaction(blobs);
}

void TDnevnikUpdateTask::MoveDnevnikFileToSent(const std::string& name) {
  // The target folder has to exist before the move at the end.
  EnsureServiceFolder("htdata-sent", kApp, kService);
  TContentProvider::CleanupServiceFolders(ServiceName(), false);
  MoveToSent(folder_ + "/" + name, kApp, kService);
}

void TDnevnikUpdateTask::UploadAll() {
  const int count = static_cast<int>(PackageFiles.size());
  for (int i = 0; i < count; ++i) {
    if (Stopped()) return;
    const std::string& entry = PackageFiles[static_cast<size_t>(i)];
    // Keeps the dash, so "MARKS-..." shows as "MARKS-" in the progress text; attachments have no
    // dash and show nothing.
    const size_t dash = entry.find('-');
    BlockName = dash == std::string::npos ? "" : entry.substr(0, dash + 1);
    LogMessage(kLog + std::string("Отправляем файл ") + entry);
    // The second half of the progress bar: of four entries the first gives 0.25 * 50 + 50 = 62
    // after truncation, the last 100.
    Progress("Отправляем пакет " + BlockName,
             static_cast<int>(std::trunc((i + 1.0) / count * 50 + 50)));
    {
      // The inner block closes the file before it is deleted or moved below.
      TFileStream file(folder_ + "/" + entry, fmOpenRead);
      DnevnikUploadFile(file, entry, i, count);
    }
    // Attachments can be read again from the BLOB database, so their copies are deleted; packages
    // are kept in the sent folder. An exception during upload skips this step and leaves the
    // current file in place.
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
  // The attachment database is opened as a sibling whose name has "BLOB." in place of "BASE.", so
  // the main name must contain that part, in upper or lower case.
  if (UpperAscii(Connection->Database).find("BASE.") == std::string::npos)
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  std::unique_ptr<TZConnection> blobs = ConnectSibling(*Connection, "BLOB.");

  int64_t institution = 0;
  try {
    institution = InstitutionObjectId(*Connection, "База данных не сконфигурирована");
    // The transaction is ended on both ways out, so that the snapshot below starts on a connection
    // with nothing open.
    CommitOpenTransaction(*Connection);
  } catch (...) {
    RollbackOpenTransaction(*Connection);
    throw;
  }
  folder_ = EnsureServiceFolder("htdata-out", kApp, kService);

  LogMessage(kLog + std::string("Выполняем идентификацию..."));
  Progress("Vel.Журнал Выполняем идентификацию...", 0);
  TDateTime serverMark = DnevnikIdentify(institution);
  // A LastTimemark of 0 on entry asks for a full export: the server's mark is discarded, TimeMark
  // becomes 0 and the blocks get a null lower bound. This must be tested before LastTimemark is
  // overwritten inside the snapshot.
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
      // From here TimeMark is the old end of the period and LastTimemark the new one. The new one
      // comes from the database clock, not this machine's, so it is on the same clock as the
      // snapshot's data.
      TimeMark = serverMark;
      LastTimemark = query.Fields(0).AsDateTime();
    }
    const int count = static_cast<int>(std::size(kBlocks));
    for (int i = 0; i < count; ++i) SerializeBlock(kBlocks[i], i, count);
    EndSnapshot(*Connection, true);
  } catch (const EAbort&) {
    // A stop is no failure: the half-written package is closed, the snapshot ended without success
    // and the run returns with nothing uploaded.
    file_.reset();
    EndSnapshot(*Connection, false);
    return;
  } catch (...) {
    // Real errors also close the open package first, then give up the snapshot and go on to the
    // caller.
    file_.reset();
    AbandonSnapshot(*Connection);
    throw;
  }

  // Runs only now because the blocks supply the attachment list. The second connection is dropped
  // right after, so it is not held during the upload.
  ExportAttachments(*blobs);
  blobs.reset();
  if (Stopped()) return;
  UploadAll();
  // UploadAll returns silently when stopped, so this test is what keeps a partly uploaded export
  // from being submitted.
  if (Stopped()) return;
  LogMessage(kLog + std::string("Фиксируем метку времени"));
  Progress("Фиксируем метку времени", 100);
  DnevnikSubmit();
}

// ---------------------------------------------------------------------------
// Video-conference rooms

void PadStream(TStream& stream, int blockBits, int kind) {
  // Appends `pad` bytes, always from 1 to one block. With 128 bits and 20 bytes in the stream,
  // rest is 4 and pad is 12; kind 4 then adds twelve bytes of value 12. The stream is left
  // positioned at its end.
  const int64_t block = blockBits / 8;
  // Fewer than 8 bits would give a block of 0, and the remainder below would divide by it. Unknown
  // kinds leave the stream as it is.
  if (block <= 0 || kind < 0 || kind > 5) return;
  const int64_t size = stream.Size();
  const int64_t rest = size % block;
  // Kinds 0 and 5 carry no length, so a full last block needs nothing. The other kinds add a whole
  // extra block even then, so that the padding can always be recognised and removed.
  if (rest == 0 && (kind == 0 || kind == 5)) return;
  const int64_t pad = block - rest;
  // These kinds store the count in a single byte. A longer padding does not fit, and the stream
  // stays unpadded.
  if (pad > 255 && (kind == 1 || kind == 2 || kind == 4)) return;
  std::string bytes(static_cast<size_t>(pad), '\0');
  switch (kind) {
    case 1:
      bytes.back() = static_cast<char>(pad);
      break;
    case 2:
      RandomBytes(bytes.data(), bytes.size());
      bytes.back() = static_cast<char>(pad);
      break;
    case 3:
      bytes.front() = static_cast<char>(0x80);
      break;
    case 4:
      bytes.assign(bytes.size(), static_cast<char>(pad));
      break;
    case 5:
      RandomBytes(bytes.data(), bytes.size());
      break;
    default:
      break;
  }
  stream.Seek(0, TSeekOrigin::soEnd);
  stream.Write(bytes.data(), pad);
}

// Returns the encrypted data on its own, for links, and wrapped in a JSON envelope, for posted
// requests.
TPelikanEnvelope EncryptPayload(std::string_view payload, std::string_view bridge,
                                std::string_view key, std::string_view iv) {
  // The three key lengths AES knows, in bytes. The key is neither cut nor filled up, in contrast
  // to the vector below.
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    throw EInOutError("Недопустимая длина ключа шифрования ВКС");
  // Takes the first 16 bytes of the vector and fills a shorter one with 0xFF: a 10-byte text gets
  // six such bytes.
  std::string vector(iv.substr(0, 16));
  vector.resize(16, static_cast<char>(0xFF));
  TPelikanEnvelope result;
  result.Data = EncodeBase64(AesCbcEncrypt(key, vector, payload));
  // The bridge goes in without quotes, so it has to be a number for the envelope to be valid JSON;
  // an empty one becomes 0.
  result.Envelope = "{\"id\":" + (bridge.empty() ? std::string("0") : std::string(bridge)) +
                    ",\"data\":\"" + EscapeJson(result.Data) + "\"}";
  return result;
}

// Reads "name|protocol@url". "Hall|udp@cam1" gives the name Hall, protocol udp and url cam1.
// Without a bar the name stays empty and the whole line is the address; without a prefix the
// protocol is tcp.
TPelikanCamera ParsePelikanCamera(std::string_view line) {
  TPelikanCamera camera;
  std::string_view address = line;
  const size_t bar = line.find('|');
  if (bar != std::string_view::npos) {
    camera.Name = std::string(line.substr(0, bar));
    address = line.substr(bar + 1);
  }
  camera.Protocol = "tcp";
  if (address.rfind("udp@", 0) == 0) {
    camera.Protocol = "udp";
    address.remove_prefix(4);
  } else if (address.rfind("tcp@", 0) == 0) {
    address.remove_prefix(4);
  }
  camera.Url = std::string(address);
  return camera;
}

// Days since the Unix epoch times the seconds of a day. Rounding matters because most clock times
// are not exact as a fraction of a day, and cutting could lose a second. Half a day after the
// epoch gives 43200; no time zone is applied.
int64_t PelikanUnixSeconds(TDateTime value) {
  return static_cast<int64_t>(std::llround((value - kUnixDateDelta) * kSecsPerDay));
}

namespace {

constexpr const char* kPelikanTaskRef = "velistra.dnevnik:pelikan";

std::string JsonText(std::string_view text) {
  return "\"" + EscapeJson(text) + "\"";
}

// A room id is a number in the payloads; a text that is not one stays a
// JSON string rather than breaking the payload.
std::string JsonRoomId(const std::string& roomId) {
  int64_t number = 0;
  return TryStrToInt(roomId, number) ? std::to_string(number) : JsonText(roomId);
}

std::string ServiceRoot(const TStringList& params) {
  std::string uri = params.Values("URI");
  if (!uri.empty() && uri.back() != '/') uri += '/';
  return uri;
}

// Posts the payload's envelope to the service. False with the service's
// error message; the reply's data node stays in answer.
bool PelikanCall(const TStringList& params, const std::string& path, std::string_view payload,
                 const char* failure, TXmlDocument& answer, std::string& serviceError) {
  // Separates two kinds of failure: transport errors and malformed replies throw and so end the
  // caller's run, while an error the service reports returns false and lets the caller go on.
  const TPelikanEnvelope envelope =
      EncryptPayload(payload, params.Values("bridge"), params.Values("key"), params.Values("iv"));
  TStringList request;
  // Works on a copy, so that the method and the extended address do not stay in the caller's
  // parameters.
  request.SetText(params.Text());
  request.SetValues("method", "POST");
  request.SetValues("URI", ServiceRoot(params) + path);
  TMemoryStream body;
  body.Write(envelope.Envelope.data(), static_cast<int64_t>(envelope.Envelope.size()));
  body.SetPosition(0);
  std::string reply;
  TJsonClientInterfaceHandler client;
  if (!client.SendPackage(request, &body, reply)) throw EInOutError(failure);
  DecodeJson(reply, answer.Root());
  const TXmlNode* code = answer.Root()->FindNode("errorCode");
  if (code == nullptr) throw EInOutError("Поле errorCode в ответе не найдено");
  // Success is a JSON null, which is compared here as the text "null". Any other code becomes "#"
  // plus the code and the message, a form CancelRoom tests by its prefix.
  if (code->Value() != "null") {
    serviceError = "#" + std::string(code->Value());
    if (const TXmlNode* message = answer.Root()->FindNode("errorMessage"))
      serviceError += " " + std::string(message->Value());
    return false;
  }
  if (answer.Root()->FindNode("data") == nullptr)
    throw EInOutError("Поле data в ответе не найдено");
  return true;
}

// To be called only after PelikanCall returned true, since that guarantees the data node used here
// without a check.
std::string DataValue(const TXmlDocument& answer, const std::string& name) {
  const TXmlNode* value = answer.Root()->FindNode("data")->FindNode(name);
  if (value == nullptr) throw EInOutError("Поле data > " + name + " в ответе не найдено");
  return std::string(value->Value());
}

// The rows of a query by column name, read before the run changes anything.
std::vector<TStringList> ReadRows(TZConnection* connection, const std::string& sql) {
  std::vector<TStringList> rows;
  TZReadOnlyQuery query;
  query.SetConnection(connection);
  query.SetSQL(sql);
  query.Open();
  for (; !query.Eof(); query.Next()) {
    // Each row becomes NAME=value lines with the names in upper case, so rows can be used after
    // the query is closed and while other statements commit on the same connection.
    TStringList& row = rows.emplace_back();
    for (int i = 0; i < query.FieldCount(); ++i)
      row.Add(UpperAscii(query.Fields(i).FieldName()) + "=" + query.Fields(i).AsString());
  }
  query.Close();
  return rows;
}

void ExecAndCommit(TZConnection* connection, const std::string& sql,
                   const std::vector<std::pair<const char*, std::string>>& params) {
  TZQuery query;
  query.SetConnection(connection);
  query.SetSQL(sql);
  // All values are bound as strings, and the database converts them to the column types. The
  // commit covers everything open on the connection, not just this statement.
  for (const auto& [name, value] : params) query.ParamByName(name).SetAsString(value);
  query.ExecSQL();
  CommitOpenTransaction(*connection);
}

}  // namespace

TStringList TPelikanUpdateTask::ServiceParams() const {
  TStringList params;
  if (Params) params.SetText(Params->Text());
  return params;
}

void TPelikanUpdateTask::CancelRoom(const TStringList& row) {
  const std::string lesson = row.Values("LESSON_ID");
  const std::string room = row.Values("ROOM_ID");
  LogMessage("Отмена ВКС " + lesson + " id " + room);
  TXmlDocument answer;
  std::string error;
  if (!PelikanCall(ServiceParams(), "api/v1/room/stop", "{\"roomId\":" + JsonText(room) + "}",
                   "Ошибка при отмене ВКС", answer, error)) {
    LogMessage("Ошибка при отмене мероприятия: " + error);
    // An error starting with "#003" is handled like a success, and the lesson's room id is
    // cleared. After any other error the lesson keeps its room id.
    if (error.rfind("#003", 0) != 0) return;
  }
  // Committed at once: the service no longer holds the room.
  ExecAndCommit(Connection,
                "update CJ2_JOURNAL_LESSONS SET INST_MODIFIED = 0, INST_ID = NULL "
                "where OBJ_ID = :LESSON_ID",
                {{"LESSON_ID", lesson}});
}

void TPelikanUpdateTask::RegisterRoom(const TStringList& row) {
  const std::string lesson = row.Values("LESSON_ID");
  LogMessage("Регистрация ВКС " + lesson);
  std::string cameras;
  TStringList lines;
  lines.SetText(row.Values("CAMERAS"));
  for (const std::string& line : lines.Items()) {
    // The camera field holds one camera per line, and blank lines are skipped. The comma depends
    // on the text built so far, so a skipped first line leaves no stray comma.
    if (TrimBlank(line).empty()) continue;
    const TPelikanCamera camera = ParsePelikanCamera(line);
    if (!cameras.empty()) cameras += ",";
    cameras += "{\"name\":" + JsonText(camera.Name) + ",\"protocol\":" + JsonText(camera.Protocol) +
               ",\"url\":" + JsonText(camera.Url) + "}";
  }
  // Missing or unreadable numbers become 0, whereas the times below have no default and go through
  // the date parser.
  auto number = [&](const char* name) { return std::to_string(StrToIntDef(row.Values(name), 0)); };
  auto seconds = [&](const char* name) {
    return std::to_string(PelikanUnixSeconds(ParseDateTimeText(row.Values(name))));
  };
  const std::string payload =
      "{\"room\":{\"name\":" + JsonText(row.Values("LESSON_NAME")) +
      ",\"type_id\":" + number("TYPE_ID") + ",\"participants_max\":" + number("PARTICIPANTS") +
      ",\"time_start\":" + seconds("TIME_START") + ",\"time_end\":" + seconds("TIME_STOP") +
      "},\"IPCameras\":[" + cameras + "]}";
  TXmlDocument answer;
  std::string error;
  if (!PelikanCall(ServiceParams(), "api/v1/room/create", payload, "Ошибка при регистрации ВКС",
                   answer, error)) {
    // A refusal by the service leaves the lesson without a room and the run continues with the
    // next one.
    LogMessage("Ошибка при регистрации мероприятия: " + error);
    return;
  }
  const std::string room = DataValue(answer, "roomId");
  LogMessage("<< ВКС " + lesson + " id конференции " + room);
  // Committed at once: a later failure must not lose a room the service holds.
  ExecAndCommit(Connection, "execute procedure CJ2_LESSON_SETINST(:LESSON_ID, :INST_ID)",
                {{"LESSON_ID", lesson}, {"INST_ID", room}});
}

void TPelikanUpdateTask::Execute() {
  EnsureConnected(this, Connection);
  try {
    // Cancellations go first, and the list of rooms to register is read after them, so it already
    // reflects the rooms just released.
    for (const TStringList& row : ReadRows(Connection, "select * from CJ2_PELIKAN_UNDO")) {
      // A stop takes effect between two rooms, never between a call to the service and the update
      // that records it.
      if (StopPending.load()) break;
      CancelRoom(row);
    }
    const std::vector<TStringList> rooms = ReadRows(Connection, "select * from CJ2_PELIKAN_RSV");
    if (rooms.empty()) LogMessage("Нет новых ВКС");
    for (const TStringList& row : rooms) {
      if (StopPending.load()) break;
      RegisterRoom(row);
    }
    CommitOpenTransaction(*Connection);
  } catch (...) {
    // Undoes only what is still open. Rooms handled before the error were committed one by one and
    // stay recorded.
    RollbackOpenTransaction(*Connection);
    throw;
  }
}

// Gives -1 both for an error reported by the service and for a status that is not a number;
// Execute treats that like every status other than 4 and offers to join.
int TPelikanRoomTask::GetRoomStatus(const std::string& roomId) {
  LogMessage("Запрос статуса ВКС " + roomId);
  TXmlDocument answer;
  std::string error;
  if (!PelikanCall(serviceParams_, "api/v1/room/status", "{\"roomId\":" + JsonRoomId(roomId) + "}",
                   "Ошибка при запросе статуса ВКС", answer, error)) {
    LogMessage("Ошибка при запросе статуса мероприятия: " + error);
    return -1;
  }
  const std::string status = DataValue(answer, "roomStatusId");
  LogMessage("Статус ВКС " + roomId + ": " + status);
  return static_cast<int>(StrToIntDef(status, -1));
}

std::string TPelikanRoomTask::BuildRoomLink(const std::string& command, const std::string& roomId,
                                            const std::string& alias, int role,
                                            const std::string& backLink) {
  LogMessage("Подключение к ВКС " + roomId + ", персона " + std::to_string(PersonId) + ", роль " +
             std::to_string(role) + ", команда " + command);
  const std::string person = std::to_string(PersonId);
  const std::string roleText = std::to_string(role);
  // The two commands take different shapes: playback nests the person under userInfo with a
  // userName, while join has the same data at the top level with a userAlias.
  const std::string payload =
      command == "playback"
          ? "{\"roomId\":" + JsonRoomId(roomId) + ",\"userInfo\":{\"userId\":" + person +
                ",\"userRoleId\":" + roleText + ",\"userName\":" + JsonText(alias) +
                "},\"backLink\":" + JsonText(backLink) + "}"
          : "{\"roomId\":" + JsonRoomId(roomId) + ",\"userId\":" + person +
                ",\"userRoleId\":" + roleText + ",\"userAlias\":" + JsonText(alias) +
                ",\"backLink\":" + JsonText(backLink) + "}";
  const std::string bridge = serviceParams_.Values("bridge");
  const TPelikanEnvelope envelope =
      EncryptPayload(payload, bridge, serviceParams_.Values("key"), serviceParams_.Values("iv"));
  // Execute has committed its reads by now, so a transaction is opened here if there is none. The
  // visit is recorded before the link is handed out, with MD 1 for playback and 0 for joining.
  if (!Connection->InTransaction()) Connection->StartTransaction();
  ExecAndCommit(Connection, "execute procedure CJ2_PELIKAN_JOIN(:LESSON_ID, :PERSON_ID, :MD)",
                {{"LESSON_ID", std::to_string(LessonId)},
                 {"PERSON_ID", person},
                 {"MD", command == "playback" ? "1" : "0"}});
  // The person, role and room travel only inside the encrypted data; the bridge number stays
  // readable as the id.
  return ServiceRoot(serviceParams_) + "api/v1/room/" + command + "?id=" + bridge +
         "&data=" + envelope.Data;
}

void TPelikanRoomTask::Execute() {
  constexpr const char* kDenied = "Отказано в доступе";
  EnsureConnected(this, Connection);
  auto param = [this](const char* name) { return Params ? Params->Values(name) : std::string(); };
  std::string backLink = param("_Referer");
  if (backLink.empty()) backLink = Settings().PelikanBackLink;
  // Text that is not a number ends the request here, before any query.
  LessonId = StrToInt(param("lesson_id"));
  const bool relayed = param("from") == "1";

  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  if (relayed) {
    // The relay names any person: only a sender that signed in with the
    // entry's fixed credentials may do that.
    if (Entry == nullptr || Entry->Authorization != seaFixed) throw Exception(kDenied);
    PersonId = StrToInt(param("person_id"));
  } else if (Context.UserID.empty()) {
    throw Exception(kDenied);
  } else if (IsWebAdminId(Context.UserID)) {
    // A web administrator enters as the teacher of the lesson, so a lesson without a teacher is
    // refused.
    query.SetSQL(
        "select FIRST 1 TEACHER_ID from CJ2_JOURNAL_LESSONS where OBJ_ID = :LESSON_ID and "
        "DATE_DEL is null");
    query.ParamByName("LESSON_ID").SetAsInt64(LessonId);
    query.Open();
    if (query.Eof())
      throw Exception("Не найден учитель для текущего занятия/урока, либо само занятие");
    if (query.Fields(0).IsNull()) throw Exception("Не задан учитель для текущего занятия/урока");
    PersonId = query.Fields(0).AsInt64();
    query.Close();
  } else {
    query.SetSQL(
        "select FIRST 1 OBJ_ID FROM USERS WHERE USER_ID = :USER_ID AND DATE_DEL IS NULL AND "
        "USER_TYPE NOT IN (12, 22)");
    // A user id that is not a number turns into -1 and is looked up like any other, and an empty
    // result is answered with the same refusal.
    query.ParamByName("USER_ID").SetAsInt64(StrToIntDef(Context.UserID, -1));
    query.Open();
    if (query.Eof()) throw Exception("Пользователь не найден или отказано в доступе");
    PersonId = query.Fields(0).AsInt64();
    query.Close();
  }

  query.SetSQL(
      "select LESSON_DATE, INST_ID from CJ2_JOURNAL_LESSONS WHERE OBJ_ID = :LESSON_ID AND "
      "DATE_DEL IS NULL");
  query.ParamByName("LESSON_ID").SetAsInt64(LessonId);
  query.Open();
  if (query.Eof()) throw Exception("Урок не найден");
  if (query.FieldByName("INST_ID").IsNull())
    throw Exception("Для урока не зарегистрирована видеоконференция");
  const TDateTime lessonDate = query.FieldByName("LESSON_DATE").AsDateTime();
  const std::string roomId = query.FieldByName("INST_ID").AsString();
  query.Close();
  // Cutting the fraction gives midnight today, the base of both comparisons. If today is 100, a
  // lesson date of 101 passes and 101.5 is refused as too early; anything below 100 counts as
  // past.
  const TDateTime today = std::trunc(Now());
  if (lessonDate > today + 1)
    throw Exception("Подключиться можно не раньше, чем за день до назначения ВКС");
  const bool past = lessonDate < today;

  query.SetSQL("select * from UT_PERSON_DESC(:OBJ_ID, :ZONE)");
  query.ParamByName("OBJ_ID").SetAsInt64(PersonId);
  query.ParamByName("ZONE").SetAsInteger(relayed ? 0 : 1);
  query.Open();
  if (query.Eof()) throw Exception("Персона не найдена");
  const std::string alias = query.FieldByName("NAME_ALIAS").AsString();
  // Persons of type 14 get role 1, all others role 2.
  const int role = query.FieldByName("TYPE_ID").AsInteger() == 14 ? 1 : 2;
  query.Close();

  // The service's address, bridge, key and vector are read from the stored parameters of the
  // Pelikan task, not from this request, so one configuration serves both tasks.
  query.SetSQL("select FIRST 1 TASKPARAMS from DC_TASKS where TASK_REF = :RN");
  query.ParamByName("RN").SetAsString(kPelikanTaskRef);
  query.Open();
  if (query.Eof()) throw Exception("Не настроена задача взаимодействия с ВКС Пеликан");
  serviceParams_.SetText(query.Fields(0).AsString());
  query.Close();
  // Ends the read transaction before the call to the service, so that none stays open while
  // waiting for the network.
  CommitOpenTransaction(*Connection);

  std::string command = "playback";
  // A past lesson goes straight to playback without asking the service, because the first
  // condition ends the test. For today's and tomorrow's lessons only status 4 leads to playback.
  if (!past && GetRoomStatus(roomId) != 4) command = "join";
  const std::string link = BuildRoomLink(command, roomId, alias, role, backLink);

  // The caller gets the method and the finished link as data; the task itself does not contact the
  // service to join.
  Writer->OpenTag("data");
  Writer->OpenTag("method");
  Writer->WriteValue("POST");
  Writer->CloseTag("method");
  Writer->OpenTag("reddata");
  Writer->WriteValue(link);
  Writer->CloseTag("reddata");
  Writer->CloseTag("data");
}

void InitializeVelistraDnevnikHandlerUnit() {
  RegisterContentProvider<TDnevnikUpdateTask>();
  RegisterContentProvider<TPelikanUpdateTask>();
  RegisterContentProvider<TPelikanRoomTask>();
}

}  // namespace morvanta
