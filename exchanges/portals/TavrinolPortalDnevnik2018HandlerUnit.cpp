// The city portal task class and the portal's SOAP protocol.
#include "exchanges/portals/TavrinolPortalDnevnik2018HandlerUnit.h"

#include <filesystem>
#include <system_error>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/portals/PortalXml.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

constexpr size_t kExcerptCharacters = 40;
constexpr size_t kReplyLogCharacters = 1000;
constexpr size_t kReplyQuoteCharacters = 200;
constexpr int kDefaultProxyPort = 3128;
constexpr int kProxyPortNotANumber = 8080;
// The longest a queued item is waited for.
constexpr int kQueueWaitSeconds = 43200;
// The wait for the portal's preparation of a full reload: 60 checks, 15.1 s apart.
constexpr int kReloadChecks = 60;
constexpr int kReloadCheckSteps = 151;
constexpr int kReloadCheckStepMs = 100;

constexpr const char* kNotXml =
    "Ответ Портала содержит в заголовке данные, не соответствующие формату XML. Возможно, "
    "неверно указан адрес выгрузки, или на Портале технический сбой";
constexpr const char* kNotIdentified =
    ", или организация не идентифицирована. Необходимо связаться с техподдержкой Портала";
constexpr const char* kCheckAssignment =
    ". Если в логе нет других сообщений, проверьте назначение интерфейса для задачи";
constexpr const char* kQueueFailed =
    "Портал -> Велистра: пакет не обработан, возвращен статус ошибки или отмены";

// How a command's reply is judged: the texts differ per command.
enum class TCommandKind { Identification, Status, ReloadCommand, CompleteReload };

std::string Excerpt(std::string_view text, size_t characters) {
  bool cut = false;
  std::string out(FirstCharacters(text, characters, cut));
  if (cut) out += "...";
  return out;
}

// Takes a control node (any depth) out of the document: its text.
std::string TakeControlNode(TXmlNode* root, std::string_view name, const char* missing) {
  TXmlNode* node = root->FindNodeRecursive(name);
  if (!node) throw Exception(missing);
  std::string text(node->Value());
  node->Free();
  return text;
}

// The journal's view of a request: control characters as spaces, secrets
// masked, 40 characters.
std::string RequestExcerpt(const TXmlDocument& doc) {
  return Excerpt(ReplaceControlChars(MaskXmlSecrets(XmlWithoutDeclaration(doc))),
                 kExcerptCharacters);
}

void AddControlNodes(TXmlDocument& doc, const std::string& path, const std::string& action) {
  doc.Root()->AddChild("path_suffix")->SetValue(path);
  doc.Root()->AddChild("action")->SetValue(action);
}

void AddDummyInput(TXmlNode* body) {
  body->AddChild("wsdl:DummyInput")->AddChild("dummy")->SetValue("*");
}

// The action of a queue check follows from its path.
std::string QueueCheckAction(const std::string& checkPath) {
  if (checkPath.find("reload") != std::string::npos) return "getReloadStatusSend";
  if (checkPath.find("delete") != std::string::npos) return "deleteCheckSend";
  return "saveCheckSend";
}

void BuildQueueCheckEnvelope(TXmlDocument& doc, const std::string& queueId,
                             const std::string& checkPath) {
  TXmlNode* root = doc.Root();
  root->SetName("soapenv:Envelope");
  root->SetAttribute("xmlns:soapenv", kSoapEnvelopeNamespace);
  root->SetAttribute("xmlns:wsdl", kServiceNamespace);
  root->AddChild("path_suffix")->SetValue(checkPath);
  root->AddChild("action")->SetValue(QueueCheckAction(checkPath));
  TXmlNode* header = root->AddChild("soapenv:Header");
  header->AddChild("wsdl:login");
  header->AddChild("wsdl:password");
  TXmlNode* input = root->AddChild("soapenv:Body")->AddChild("wsdl:QueueIdInput");
  input->AddChild("queueId")->SetValue(queueId);
}

std::string Text(const TXmlNode* node) {
  return std::string(node->Value());
}

// queued > status of a command's output; anything but "success" fails.
void CheckCommandStatus(const TXmlNode* output, const std::string& outputName, TCommandKind kind) {
  TXmlNode* queued = FindLocal(output, "queued");
  TXmlNode* status = queued ? FindLocal(queued, "status") : nullptr;
  if (!status) {
    throw Exception("Ответ Портала не содержит секции " + outputName + " > queued > status");
  }
  if (SameTextAscii(status->Value(), "success")) return;
  throw Exception(std::string(kind == TCommandKind::ReloadCommand
                                  ? "Портал ответил ошибкой в ответ на запрос команды управления "
                                    "полной выгрузкой: "
                                  : "Портал ответил ошибкой в ответ на запрос статуса очереди: ") +
                  Text(status));
}

TXmlNode* RequireResult(const TXmlNode* output, const std::string& outputName) {
  TXmlNode* result = FindLocal(output, "result");
  if (!result) throw Exception("Ответ Портала не содержит секции " + outputName + " > result");
  return result;
}

// Sends a command envelope and checks the reply down to the output element,
// which it returns (a node of reply).
TXmlNode* PostCommand(TXmlDocument& request, const TStringList& params,
                      const std::string& operation, const std::string& outputName,
                      TCommandKind kind, TXmlDocument& reply) {
  std::string replyText, error;
  try {
    error = TDnevnik2018Task::PortalPost(params, request, replyText);
  } catch (const std::exception& e) {
    throw Exception("Ошибка запроса статуса (" + operation + "). " + e.what());
  }
  if (!error.empty()) {
    if (kind == TCommandKind::CompleteReload) {
      throw Exception("Ошибка запроса статуса (" + operation + ")" + kCheckAssignment);
    }
    throw Exception("Ошибка запроса статуса (" + operation + "): " + error + kCheckAssignment);
  }
  if (!replyText.starts_with("<?xml")) {
    std::string text = kNotXml;
    if (kind == TCommandKind::Identification || kind == TCommandKind::CompleteReload) {
      text += " (" + std::string(Utf8Left(replyText, kReplyQuoteCharacters)) + "...)";
    }
    throw Exception(text);
  }
  try {
    reply.LoadFromString(replyText);
  } catch (const EXmlException&) {
    // A declaration and nothing more has no root; other damage is reported as it is.
    if (!reply.Root()->Name().empty()) throw;
  }
  TXmlNode* root = reply.Root();
  if (root->Name().empty()) throw Exception("Ответ Портала не содержит корневого XML элемента");
  if (!SameTextAscii(LocalName(root->Name()), "envelope")) {
    throw Exception("Ответ Портала не содержит секции Envelope");
  }
  TXmlNode* body = FindLocal(root, "Body");
  if (!body) throw Exception("Ответ Портала не содержит секции Body");
  TXmlNode* output = FindLocal(body, outputName);
  if (!output) throw Exception("Ответ Портала не содержит секции " + outputName);
  return output;
}

// A reload status or command call: a dummy input to the service path, the
// result text of its output.
std::string ReloadCall(const TStringList& params, const std::string& operation,
                       const std::string& soapAction, const std::string& outputName,
                       TCommandKind kind) {
  TXmlDocument request;
  AddDummyInput(NewCommandEnvelope(request));
  AddControlNodes(request, "integration-status/" + operation, soapAction);
  TXmlDocument reply;
  TXmlNode* output = PostCommand(request, params, operation, outputName, kind, reply);
  CheckCommandStatus(output, outputName, kind);
  return Text(RequireResult(output, outputName));
}

}  // namespace

int PortalProxyPort(const TStringList& params) {
  std::string text = params.Values("proxy_port");
  if (text.empty()) return kDefaultProxyPort;
  int64_t port = 0;
  if (!TryStrToInt(text, port) || port < 0 || port > 65535) return kProxyPortNotANumber;
  return static_cast<int>(port);
}

TXmlNode* NewCommandEnvelope(TXmlDocument& doc) {
  TXmlNode* root = doc.Root();
  root->Clear();
  root->SetName("Envelope");
  root->SetAttribute("xmlns", kSoapEnvelopeNamespace);
  root->SetAttribute("xmlns:wsdl", kServiceNamespace);
  TXmlNode* header = root->AddChild("Header");
  header->AddChild("wsdl:login");
  header->AddChild("wsdl:password");
  return root->AddChild("Body");
}

void TDnevnik2018Task::Execute() {
  try {
    Run();
  } catch (const EAbort&) {
    // A stop ends the run quietly; the old time mark stays.
    if (!StopPending) throw;
  }
}

void TDnevnik2018Task::StopPoint() const {
  if (StopPending) throw EAbort("Operation aborted");
}

// The portal's reload state, agreed before forming: true for a full export.
bool TDnevnik2018Task::NegotiateFullExport(bool local, bool hasMark) {
  std::string status;
  if (local) {
    status = "in_progress";
    LogMessage("Портал -> Велистра, режим имитационной полной выгрузки");
  } else {
    SetTaskProgress(this, Context.TaskID, "Запрашиваем статус полной выгрузки", -1);
    LogMessage("Велистра -> Портал, запрашиваем статус полной выгрузки");
    status = GetReloadStatus();
    LogMessage("Портал -> Велистра, статус полной выгрузки: " + status);
  }
  StopPoint();
  if (status == "not_ready") {
    if (hasMark) return false;
    SetTaskProgress(this, Context.TaskID, "Запрашиваем у Портала подготовку к полной выгрузке", -1);
    LogMessage("Портал -> Велистра, запрашиваем подготовку к полной выгрузке");
    const std::string answer =
        SendReloadCommand("request-reload", "RequestReloadSend", "RequestReloadResponseOutput");
    LogMessage("Портал -> Велистра, портал ответил на команду запроса полной выгрузки: " + answer);
    if (answer != "requested" && answer != "prepare") {
      throw Exception("Портал -> Велистра, ответ \"" + answer +
                      "\" не должен быть прийти, повторим запрос в следующем цикле доступа");
    }
    for (int check = 1; check <= kReloadChecks; ++check) {
      for (int step = 0; step < kReloadCheckSteps; ++step) {
        StopPoint();
        SleepMs(kReloadCheckStepMs);
      }
      StopPoint();
      const std::string number = std::to_string(check);
      SetTaskProgress(this, Context.TaskID, "Перезапрашиваем статус полной выгрузки #" + number,
                      -1);
      LogMessage("Велистра -> Портал, перезапрашиваем статус полной выгрузки #" + number);
      const std::string now = GetReloadStatus();
      LogMessage("Портал -> Велистра, проверка статуса полной выгрузки: " + now);
      if (now == "in_progress") return true;
      if (now != "requested" && now != "prepare") {
        throw Exception("Портал -> Велистра, возвращен неожиданный статус \"" + now +
                        " \", повторим в следующем цикле доступа");
      }
    }
    throw Exception(
        "Портал -> Велистра, не дождались готовности полной выгрузки, повторим в следующем цикле "
        "доступа");
  }
  if (status == "requested" || status == "prepare") {
    throw Exception(
        "Портал -> Велистра, идет подготовка полной выгрузки, повтор запроса в следующем цикле "
        "доступа");
  }
  if (status == "in_progress") {
    SetTaskProgress(this, Context.TaskID, "Портал готов к приему полной выгрузки", -1);
    LogMessage("Портал -> Велистра, портал готов к приему полной выгрузки");
    return true;
  }
  throw Exception(
      "Портал -> Велистра, получен некорректный код статуса, повтор запроса в следующем цикле "
      "доступа");
}

void TDnevnik2018Task::Run() {
  // A run started on demand passes but holds the scheduled ones off too.
  PassAccessWindow("velistra.portal", 10, RunOnce, "Портал");
  const TStringList params = OwnParams();
  Login = params.Values("login");
  Password = params.Values("password");
  PackageExtension = ".zip";
  Packages.Clear();
  PrepareQueueFolders(ModuleId() + ":portal");

  EnsureConnected(this, Connection);
  Connection->TransactIsolationLevel = TZTransactIsolationLevel::tiRepeatableRead;

  // Identification: the institution's data as the procedure gives it.
  SetTaskProgress(this, Context.TaskID, "Запрашиваем идентификацию организации", -1);
  LogMessage("Велистра -> Портал, запрашиваем идентификацию организации");
  TXmlDocument identification;
  {
    // In the transaction EnsureConnected left open, committed at the end.
    TZTransactionScope scope(*Connection);
    AppVersion = DatabaseVersion(*Connection);
    TXmlNode* body = NewCommandEnvelope(identification);
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetForwardOnly(true);
    query.SetSQL("select * from DC_PORTAL_INSTITUTION(NULL, CURRENT_DATE)");
    query.Open();
    TXmlMemoryWriter2 writer(&identification, body);
    SerializeQuery(query, writer);
    writer.Finish();
    query.Close();
    scope.Commit();
  }
  StopPoint();

  const bool local = params.Values("uri").find("127.0.0.1") != std::string::npos;
  if (local) {
    IdentityId = OrganizationId = "1";
  } else {
    const TPortalIdentity identity = IdentifyOrganization(identification);
    IdentityId = identity.identityId;
    OrganizationId = identity.organizationId;
    LogMessage("Велистра -> Портал, коды организации " + identity.identityId + ":" +
               identity.organizationId + ":" + identity.institutionKind);
  }
  StopPoint();

  TDateTime mark = LastTimemark;
  const bool full = NegotiateFullExport(local, mark > 0);
  if (full) mark = 0;

  LogMessage("Начинаем обработку Велистра -> Портал");
  OutgoingFolder = WorkingPath() + "htdata-out/" + ModuleId() + "/portal/";
  ForceDirectories(OutgoingFolder, 0700);
  if (mark <= 0) {
    LogMessage("Велистра: выполняется полная выгрузка");
    PeriodStart = 0;
  } else {
    LogMessage("Велистра: выполняется выгрузка с " +
               FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", mark));
    PeriodStart = mark - 3.0 / 24.0;
  }

  // Forming reads one picture of the database: a snapshot of its own.
  SetTaskProgress(this, Context.TaskID, "Формируем файлы выгрузки", -1);
  LogMessage("Начинаем формирование файлов выгрузки...");
  BeginSnapshot(*Connection);
  try {
    BlobDatabaseName();
    {
      TZReadOnlyQuery query;
      query.SetConnection(Connection);
      query.SetSQL("select CURRENT_TIMESTAMP from RDB$DATABASE");
      query.Open();
      RunTime = query.Fields(0).AsDateTime();
    }
    FormSocialNetworkRequest();
    FormTablePackages();
    FormLessonFiles();
  } catch (...) {
    try {
      EndSnapshot(*Connection, false);
    } catch (...) {
      // The forming's own error is the one to report.
    }
    throw;
  }
  EndSnapshot(*Connection, true);

  const int total = Packages.Count();
  int index = 0;
  while (Packages.Count() > 0) {
    StopPoint();
    const std::string name = Packages.Strings(0);
    const std::string stem = name.substr(0, name.rfind('.'));
    SetTaskProgress(this, Context.TaskID, "Отправляем файл " + stem,
                    (total - Packages.Count()) * 100 / total);
    const std::string path = OutgoingFolder + name;
    SendPackageFile(path, index, total);
    if (StopPending) return;
    MoveToSent(path);
    Packages.Delete(0);
    ++index;
  }
  if (full) {
    LogMessage("Полная выгрузка окончена, фиксируем изменения");
    SetTaskProgress(this, Context.TaskID, "Полная выгрузка окончена, фиксируем изменения", 99);
    const std::string interruption = CompleteReload();
    if (!interruption.empty()) throw Exception(interruption);
    StopPoint();
  }
  LastTimemark = RunTime;
}

TStringList TDnevnik2018Task::OwnParams() const {
  return Params ? *Params : TStringList();
}

TStringList TDnevnik2018Task::ServiceParams() const {
  TStringList params = OwnParams();
  params.SetValues("uri", PortalServiceUri(params.Values("uri")));
  return params;
}

std::string TDnevnik2018Task::PortalPost(const TStringList& params, TXmlDocument& doc,
                                         std::string& replyText, TStream* replyStream) {
  std::string uri = RequiredUri(params);
  std::string base = uri.back() == '/' ? uri : uri + "/";
  TXmlNode* root = doc.Root();
  std::string path =
      TakeControlNode(root, "path_suffix", "В запросе отсутствует суффикс сетевого пути");
  std::string action = TakeControlNode(root, "action", "В запросе отсутствует точка входа");
  TXmlNode* login = root->FindNodeRecursive("wsdl:login");
  if (!login) throw Exception("В запросе отсутствует поле для указания имени пользователя");
  TXmlNode* password = root->FindNodeRecursive("wsdl:password");
  if (!password) throw Exception("В запросе отсутствует поле для указания пароля пользователя");
  login->SetValue(params.Values("login"));
  password->SetValue("**********");
  std::string excerpt = RequestExcerpt(doc);
  password->SetValue(params.Values("password"));
  LogMessage("Предварительный запрос параметров: " + excerpt + " с адреса " + MaskUri(base + path) +
             " [" + action + "]");

  THttpRequest request;
  request.method = "POST";
  request.url = base + path;
  ApplyConnectionParameters(params, request, true);
  request.proxyPort = PortalProxyPort(params);
  // Set after the raw. headers, so that a request carries one of each.
  SetHeader(request.headers, "SOAPAction", action);
  SetHeader(request.headers, "Content-Type", "application/xml; charset=utf-8");
  request.body = doc.SaveToString(false);

  std::string errorText;
  int status = 0;
  THttpResponse reply;
  try {
    reply = SendRequest(request, status);
  } catch (const EHttpProtocolError& e) {
    errorText = "Произошла ошибка: " + std::string(e.what());
    LogMessage(errorText);
    // An error page can be of any size: the journal gets its start.
    LogMessage("Ответ сервера: " + MaskExcerpt(Excerpt(e.ErrorText(), kReplyLogCharacters)));
  } catch (const std::exception& e) {
    // Refused, timed out, cut off, or a raw. header no request can carry.
    errorText = "Произошла ошибка: " + std::string(e.what());
    LogMessage(errorText);
  }

  if (status == 200) {
    if (replyStream) {
      replyStream->WriteString(reply.body);
      replyStream->SetPosition(0);
      LogMessage("Сервер ответил: " + std::to_string(replyStream->Size()) + " байт");
    } else {
      replyText = std::move(reply.body);
      LogMessage("Сервер ответил: " + MaskExcerpt(Utf8Left(replyText, kReplyLogCharacters)) +
                 "...");
    }
    return {};
  }
  replyText.clear();
  switch (status) {
    case 0:
      // No reply at all: the transfer's own error says why.
      return errorText;
    case 400:
      errorText =
          "Сервер вернул код ошибки 400. Проверьте указанный URI выгрузки. Возможно, в процессе "
          "выгрузки на портале изменились реквизиты организации - в этом случае необходимо "
          "очистить выгрузку и запустить ее заново";
      break;
    case 403:
      errorText =
          "Сервер вернул код ошибки 403. Проверьте указанный URI выгрузки, логин и пароль "
          "(возможно были внесены паразитные пробелы)";
      break;
    case 412:
      errorText =
          "Сервер вернул код ошибки 412. Такая ошибка может возникать при нарушении процесса "
          "полной выгрузки, попробуйте очистить выгрузку и запустить ее заново";
      replyText = "412";
      break;
    case 503:
      errorText =
          "Сервер вернул код ошибки 503. Такая ошибка может возникать при проведении технических "
          "работ на портале";
      replyText = "503";
      break;
    default:
      errorText = "Сервер вернул код ошибки " + std::to_string(status);
      break;
  }
  LogMessage(errorText);
  return errorText;
}

std::string TDnevnik2018Task::PortalServiceUri(const std::string& uri) const {
  // The COPP variant has no such path; an empty uri stays missing.
  if (PortalVariant() != 0 || uri.empty()) return uri;
  std::string changed = uri.back() == '/' ? uri : uri + "/";
  size_t at = changed.find("/eduws/");
  if (at == std::string::npos) {
    LogMessage("Внимание: путь к сервису не содержит /eduws/, возможно ошибка в URI");
    return uri;
  }
  return changed.erase(at + 1, 3);
}

TPortalIdentity TDnevnik2018Task::IdentifyOrganization(TXmlDocument& request) {
  static const std::string kOutput = "ResponseByPropsOutput";
  const std::string prefix = "Ответ Портала не содержит секции " + kOutput + " > result > ";
  TStringList params = OwnParams();
  AddControlNodes(request, "institution/get-by-organization-props", "getByOrganizationPropsSend");
  TXmlDocument reply;
  TXmlNode* output = PostCommand(request, params, "get-by-organization-props", kOutput,
                                 TCommandKind::Identification, reply);
  CheckCommandStatus(output, kOutput, TCommandKind::Identification);
  TXmlNode* result = RequireResult(output, kOutput);
  TXmlNode* fullName = FindLocal(result, "full_name");
  if (!fullName || fullName->Value().empty()) {
    throw Exception(prefix + "full_name" + kNotIdentified);
  }
  LogMessage("Организация идентифицирована как \"" + Text(fullName) +
             "\". Если это ошибочные данные, необходимо проверить учетные данные организации в "
             "приложении Велистра, и связаться с техподдержкой Портала");
  auto require = [&](const char* element, const char* inner) {
    TXmlNode* node = FindLocal(result, element);
    if (!node) throw Exception(prefix + element);
    TXmlNode* value = FindLocal(node, inner);
    if (!value || value->Value().empty()) {
      throw Exception(prefix + element + " > " + inner + kNotIdentified);
    }
    return Text(value);
  };
  TPortalIdentity identity;
  identity.identityId = require("identity", "id");
  identity.organizationId = require("organization_id", "id");
  identity.institutionKind = require("institution_kind", "code");
  return identity;
}

std::string TDnevnik2018Task::GetReloadStatus() {
  return ReloadCall(ServiceParams(), "get-reload-status", "getReloadStatusSend",
                    "ReloadStatusResponseOutput", TCommandKind::Status);
}

std::string TDnevnik2018Task::SendReloadCommand(const std::string& operation,
                                                const std::string& soapAction,
                                                const std::string& outputName) {
  return ReloadCall(ServiceParams(), operation, soapAction, outputName,
                    TCommandKind::ReloadCommand);
}

std::string TDnevnik2018Task::CompleteReload() {
  static const std::string kOutput = "CompleteReloadResponseOutput";
  TStringList params = ServiceParams();
  params.SetValues("raw.X-Integration-Full-Reload", "yes");
  TXmlDocument request;
  AddDummyInput(NewCommandEnvelope(request));
  AddControlNodes(request, "integration-status/complete-reload", "completeReloadSend");
  TXmlDocument reply;
  TXmlNode* output =
      PostCommand(request, params, "complete-reload", kOutput, TCommandKind::CompleteReload, reply);
  TXmlNode* queued = FindLocal(output, "queued");
  if (!queued) throw Exception("Ответ Портала не содержит секции " + kOutput + " > queued");
  TXmlNode* queueId = FindLocal(queued, "queueId");
  if (!queueId || queueId->Value().empty()) {
    std::string result = Text(RequireResult(output, kOutput));
    if (result != "not_ready") {
      throw Exception("Ответ Портала для " + kOutput + " > result недопустим: " + result);
    }
    LogMessage("Портал > Велистра: полная выгрузка принята, код ответа \"" + Text(queued) +
               "\", готово");
    return {};
  }
  std::string id = Text(queueId);
  LogMessage("Портал -> Велистра: пакет поставлен в очередь с идентификатором " + id);
  LogMessage("Портал -> Велистра: будем повторять запрос готовности через каждые 60 секунд");
  TXmlNode* statusNode = FindLocal(queued, "status");
  if (!statusNode) {
    throw Exception("Ответ Портала не содержит секции " + kOutput + " > queued > status");
  }
  std::string status = Text(statusNode);
  if (SameTextAscii(status, "success")) {
    LogMessage("Портал > Велистра: полная выгрузка успешно завершена");
  } else if (SameTextAscii(status, "warning")) {
    LogMessage(
        "Портал > Велистра: полная выгрузка завершена с замечаниями, смотрите протокол выгрузки "
        "на портале");
  } else if (SameTextAscii(status, "new")) {
    return WaitPortalQueue(id, params.Values("uri"), "complete-reload", "", status, -1,
                           "integration-status/complete-reload-check", 60);
  } else {
    throw Exception(
        "Портал ответил ошибкой в ответ на запрос команды управления полной выгрузкой: " + status);
  }
  return {};
}

void TDnevnik2018Task::DropQueuedPackages() {
  PrepareQueueFolders(ModuleId() + ":portal");
  Packages.Clear();
}

std::string TDnevnik2018Task::WaitPortalQueue(const std::string& queueId,
                                              const std::string& serviceUri,
                                              const std::string& packageName,
                                              const std::string& packageFile,
                                              std::string lastStatus, TDateTime dateFrom,
                                              const std::string& checkPath, int intervalSeconds) {
  if (intervalSeconds < 1) intervalSeconds = 1;
  const int attempts = kQueueWaitSeconds / intervalSeconds;
  const bool withFile = !packageFile.empty();
  TStringList params = OwnParams();
  params.SetValues("uri", serviceUri);
  params.SetValues("raw.X-Date-From", "");
  params.SetValues("raw.X-Date-To", "");
  params.SetValues("raw.X-Integration-Full-Reload", dateFrom <= 0 ? "yes" : "");

  for (int attempt = 1; attempt <= attempts; ++attempt) {
    for (int second = 0; second < intervalSeconds; ++second) {
      if (StopPending) return {};
      std::error_code ec;
      if (withFile && !std::filesystem::exists(packageFile, ec)) {
        throw Exception("Файл \"" + packageFile + "\" был утрачен в процессе проверки очереди");
      }
      SleepMs(1000);
    }
    LogMessage("Велистра -> Портал: запрос статуса очереди " + packageName + " (" + queueId + ")");
    SetTaskProgress(this, Context.TaskID,
                    "Файл " + packageName + ", проверяем статус обработки #" +
                        std::to_string(attempt) + ", последний статус " + lastStatus,
                    -1);

    TXmlDocument request;
    BuildQueueCheckEnvelope(request, queueId, checkPath);
    TMemoryStream replyStream;
    std::string replyText;
    std::string error = PortalPost(params, request, replyText, &replyStream);
    std::string_view reply = replyStream.View();
    bool done = false;
    if (error.empty() && reply.starts_with("<?xml")) {
      TXmlDocument answer;
      bool parsed = true;
      try {
        answer.LoadFromString(reply);
      } catch (const EXmlException&) {
        // A broken reply only delays the check, as one that is not XML.
        parsed = false;
      }
      TXmlNode* root = answer.Root();
      if (!parsed || root->Name().empty()) {
        lastStatus = "Неизвестно";
      } else {
        if (root->Name() != "soap:Envelope") {
          throw Exception(
              "Портал -> Велистра: несоответствующий формат ответа на запрос статуса очереди");
        }
        const std::string missing =
            "Портал -> Велистра: несоответствующий формат ответа сервера на запрос статуса "
            "очереди, отсутствует ";
        TXmlNode* body = root->FindNodeRecursive("soap:Body");
        if (!body) throw Exception(missing + "soap:Body");
        TXmlNode* output = body->FindNodeRecursive("wsdl:SaveResponseOutput");
        if (!output) output = body->FindNodeRecursive("wsdl:CompleteReloadResponseOutput");
        if (!output) {
          throw Exception(missing + "wsdl:SaveResponseOutput/CompleteReloadResponseOutput");
        }
        TXmlNode* queued = output->FindNodeRecursive("queued");
        if (!queued) throw Exception(missing + "queued");
        TXmlNode* statusNode = queued->FindNodeRecursive("status");
        if (!statusNode) throw Exception(missing + "status");
        const std::string status = Text(statusNode);
        lastStatus = status;
        const bool isDelete = checkPath.find("delete") != std::string::npos;
        if (status == "SUCCESS" || status == "WARNING") {
          LogPortalValidation(output);
          const char* what = status == "SUCCESS" ? "успешно" : "частично";
          LogMessage(std::string("Портал -> Велистра: пакет ") + what + " обработан, " +
                     (withFile ? "продолжаем отправку" : "завершаем цикл"));
          done = true;
        } else if (status == "ERROR" && isDelete) {
          LogMessage(
              "Портал -> Велистра: пакет обработан с ошибками, но они будут игнорированы для "
              "пакета DELETE. продолжаем отправку");
          done = true;
        } else if (status == "DUPLICATE") {
          LogMessage(
              "Портал -> Велистра: статус DUPLICATE. Выгрузка будет продолжена, но необходимо "
              "проверить, что у вас не запущен второй экземпляр Morvanta");
          done = true;
        } else if (status == "ERROR" || status == "CANCELED") {
          LogPortalValidation(output);
          LogMessage("Портал -> Велистра: " + MaskExcerpt(reply));
          LogMessage(kQueueFailed);
          SetTaskProgress(this, Context.TaskID,
                          "Статус " + status + " при отправке " + packageName + ", смотри лог", -1);
          DropQueuedPackages();
          throw Exception(kQueueFailed);
        }
      }
    } else if (!error.empty() && (replyText == "412" || replyText == "503")) {
      std::string interruption = replyText == "412"
                                     ? "Отправка прервана со стороны Портала"
                                     : "Отправка прервана, идут технические работы на Портале";
      DropQueuedPackages();
      SetTaskProgress(this, Context.TaskID, interruption, -1);
      return interruption;
    }
    if (done) return {};
    LogMessage("Портал -> Велистра: пакет все еще находится в очереди, продолжаем");
  }
  throw Exception(
      "Портал -> Велистра: более 12 часов ожидания обработки пакета, аннулируем отправку");
}

void TDnevnik2018Task::LogPortalValidation(const TXmlNode* node) {
  if (!node) return;
  auto part = [](const TXmlNode* item, const char* name, const char* label, const char* tail) {
    const TXmlNode* child = item->FindNode(name);
    return child ? label + Text(child) + tail : std::string();
  };
  for (const TXmlNode* child : node->Children()) {
    if (SameTextAscii(child->Name(), "validation")) {
      LogMessage("Ошибка валидации, " + part(child, "field", "поле: ", ", ") +
                 part(child, "code", "код: ", ", ") + part(child, "identity", "объект: ", ", ") +
                 part(child, "message", "текст: ", ""));
    } else if (SameTextAscii(child->Name(), "message")) {
      LogMessage("Сообщение " + part(child, "type", "тип: ", ", ") +
                 part(child, "code", "код: ", ", ") + part(child, "message", "текст: ", ""));
    }
  }
}

void WritePortalEnvelopeStart(TXmlCustomWriter& writer, const std::string& login,
                              const std::string& password) {
  writer.StartXml();
  writer.OpenTag("soapenv:Envelope");
  writer.WriteAttribute("xmlns:soapenv", kSoapEnvelopeNamespace);
  writer.WriteAttribute("xmlns:wsdl", kServiceNamespace);
  writer.OpenTag("soapenv:Header");
  writer.OpenTag("wsdl:login");
  writer.WriteValue(login);
  writer.CloseTag("wsdl:login");
  writer.OpenTag("wsdl:password");
  writer.WriteValue(password);
  writer.CloseTag("wsdl:password");
  writer.CloseTag("soapenv:Header");
  writer.OpenTag("soapenv:Body");
}

void TDnevnik2018Task::WritePortalEnvelopeHeader(TXmlCustomWriter& writer) const {
  WritePortalEnvelopeStart(writer, Login, Password);
}

void InitializeTavrinolPortalDnevnik2018HandlerUnit() {
  RegisterContentProvider<TDnevnik2018Task>();
  RegisterContentProvider<TDnevnikCoppTask>();
}

}  // namespace morvanta
