// The olympiad portal exchange.
#include "exchanges/portals/OlympicHandlerUnit.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/portals/PortalXml.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServiceQueues.h"

namespace morvanta {
namespace {

// The portal's queue is polled every minute, 12 hours at most.
constexpr int kQueueIntervalSeconds = 60;
// The 43200 seconds are the 12 hours, which gives 720 attempts at 60 seconds. A changed interval
// keeps the total. Only the pauses are counted, so the time the requests take comes on top.
constexpr int kQueueAttempts = 43200 / kQueueIntervalSeconds;
// The wait for the portal's preparation of a full reload: 60 checks, 15.1 s apart.
constexpr int kReloadChecks = 60;
// 151 steps of 100 ms make the 15.1 seconds. The pause is cut into short steps so that a stop is
// noticed within about a tenth of a second.
constexpr int kReloadCheckSteps = 151;
constexpr int kReloadCheckStepMs = 100;
// A package of this size or less holds no rows.
constexpr int64_t kEmptyPackageBytes = 350;

// Together with kService this names the folder of the sent copies; OlympicLoadResults also builds
// the path of its local results file from it.
constexpr const char* kApp = "velistra.od";
constexpr const char* kService = "olympic";
constexpr const char* kCheckAssignment =
    ". Если в логе нет других сообщений, проверьте назначение интерфейса для задачи";
constexpr const char* kNoSection = "Ответ Портала ОД не содержит секции ";
constexpr const char* kQueueStatusError =
    "Портал ОД ответил ошибкой в ответ на запрос статуса очереди: ";
constexpr const char* kCommandError =
    "Портал ОД ответил ошибкой в ответ на запрос команды управления полной выгрузкой: ";
constexpr const char* kSendFailed = "Ошибка отправки файла";
constexpr const char* kNotIdentified =
    ", или организация не идентифицирована. Необходимо связаться с техподдержкой Портала ОД";

// The four blocks: procedure, name in the journal, name on the portal, and
// the progress of forming and of sending.
struct TOlympicBlock {
  // FormBlock puts this into the SQL text as it stands, so it must be the name of a selectable
  // procedure that takes the identity and the organization id, in that order.
  const char* procedure;
  const char* logName;
  // Serves as the path segment of the save and save-check addresses and as the file name of the
  // kept copy, so it has to be the portal's spelling and not the journal's.
  const char* portalName;
  // Forming runs from 30 to 53 and sending from 61 to 84, which fits between the 23 of the event
  // list and the 92 of the closing step.
  int formPercent;
  int sendPercent;
};
// Blocks are formed and sent in this order, and Run keeps the package of a block under the same
// index.
constexpr std::array<TOlympicBlock, 4> kBlocks{{
    {"DC_OD_PERSONS", "persons", "person", 30, 61},
    {"DC_OD_EDUCATION", "education", "education", 38, 69},
    {"DC_OD_MEETINGS", "meetings", "meeting", 46, 76},
    {"DC_OD_MEETING_MEMBERS", "meeting-members", "meeting-member", 53, 84},
}};

// Discipline codes 1..58 in order.
constexpr std::array<int, 58> kSubjects{
    5516,  172,   188,   197,   3139,  34752, 173,   177,   202,   191,   34279, 3131,
    174,   3151,  3155,  3132,  34753, 195,   187,   190,   34754, 2129,  34755, 194,
    206,   5532,  9000,  3138,  32787, 929,   34756, 32840, 185,   34757, 200,   198,
    205,   3130,  189,   199,   3135,  3160,  32843, 3134,  38707, 38708, 38709, 38710,
    38711, 38712, 38713, 38714, 38715, 38716, 38717, 38718, 38719, 38720};

// A missing node and an empty one both give an empty text. Callers that must tell them apart test
// the pointer first.
std::string Text(const TXmlNode* node) {
  return node ? std::string(node->Value()) : std::string();
}

// The text at a path of direct children; "" when a step is missing.
std::string TextAt(const TXmlNode* node, std::initializer_list<const char*> path) {
  for (const char* name : path) {
    if (!node) break;
    node = node->FindNode(name);
  }
  return Text(node);
}

// A whole number of 32 bits; EConvertError otherwise (no wrap).
int32_t Int32Of(const std::string& text) {
  const int64_t value = StrToInt(text);
  // The range is tested on the 64-bit value before the cast; 4294967297 would otherwise turn into
  // 1.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw EConvertError("'" + text + "' is not a valid integer value");
  }
  return static_cast<int32_t>(value);
}

// An element of the programme list that must be there.
TXmlNode* Required(const TXmlNode* node, const char* name, const std::string& path) {
  // Only name is searched for, among the direct children; path serves the error message alone.
  TXmlNode* child = node->FindNode(name);
  if (!child) throw Exception("Не найден элемент " + path);
  return child;
}

// An empty text becomes NULL in the database instead of going through the date parser.
void SetDateParam(TZParam& param, const std::string& text) {
  if (text.empty()) {
    param.Clear();
  } else {
    param.SetAsDateTime(ISO8601ToDate(text));
  }
}

// The uri of the reload calls: the segment eduws reads wskit.
std::string WskitUri(const std::string& uri) {
  if (uri.empty()) return uri;
  // The slash is added so that an address ending in /eduws is found too. The position found is
  // that of the leading slash, hence at + 1 and the 5 letters of eduws: /a/eduws becomes
  // /a/wskit/. If the segment is absent, the address is returned as it came, without the added
  // slash.
  std::string changed = uri.back() == '/' ? uri : uri + "/";
  const size_t at = changed.find("/eduws/");
  if (at == std::string::npos) {
    LogMessage("Внимание: путь к сервису не содержит /eduws/, возможно ошибка в URI");
    return uri;
  }
  return changed.replace(at + 1, 5, "wskit");
}

// Every wsdl:password content of a package text as the file mask.
std::string MaskPasswords(std::string_view text) {
  static constexpr std::string_view kOpen = "<wsdl:password>";
  static constexpr std::string_view kClose = "</wsdl:password>";
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t open = text.find(kOpen, from);
    // With no opening tag left, close takes over the npos of open, so the single test below ends
    // the loop for either missing tag.
    const size_t close =
        open == std::string_view::npos ? open : text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(from, open + kOpen.size() - from));
    out.append(kFileMask);
    // The search resumes at the closing tag itself, which is then copied with the next piece, so
    // only the content between the tags is replaced.
    from = close;
  }
  out.append(text.substr(from));
  return out;
}

// The path, the action and the method travel in the request document as children of its root, next
// to the envelope's own parts, while the address comes from the params given to SendCall.
void AddControlNodes(TXmlDocument& doc, const std::string& path, const std::string& action) {
  TXmlNode* root = doc.Root();
  root->AddChild("path_suffix")->SetValue(path);
  root->AddChild("action")->SetValue(action);
  root->AddChild("query_method")->SetValue("POST");
}

// Posts a command envelope through the general client; the reply text.
// Raises prefix + the client's error or exception.
std::string SendCall(const TStringList& params, TXmlDocument& request, const std::string& prefix) {
  // The client can fail in two ways, by an exception or by filling error. Both leave here as an
  // Exception with the caller's prefix, so callers need no check of their own before they parse
  // the reply.
  std::string error, reply;
  try {
    TSoapClientInterfaceHandler::Request(error, params, &request, reply);
  } catch (const std::exception& e) {
    throw Exception(prefix + ". " + e.what());
  }
  if (!error.empty()) throw Exception(prefix + ": " + error + kCheckAssignment);
  return reply;
}

// A reply checked down to its Body, a node of doc.
TXmlNode* CheckEnvelope(const std::string& replyText, bool identification, TXmlDocument& doc) {
  // The checks go from the outside in: start of the text, well-formed XML, root, Envelope, Body.
  // Each has its own message, so the log tells how far the reply was usable.
  if (!replyText.starts_with("<?xml")) {
    throw Exception(
        "Ответ Портала ОД содержит в заголовке данные, не соответствующие формату XML. Возможно, "
        "неверно указан адрес выгрузки, или на Портале ОД технический сбой");
  }
  // Only the identification reply is logged, and as a masked excerpt.
  if (identification) LogMessage("ОД ответ сервера: " + MaskExcerpt(replyText));
  try {
    doc.LoadFromString(replyText);
  } catch (const EXmlException&) {
    // A declaration and nothing more has no root; other damage is reported as it is.
    if (!doc.Root()->Name().empty()) throw;
  }
  const TXmlNode* root = doc.Root();
  if (root->Name().empty()) {
    throw Exception(identification ? "Ответ Портала не содержит корневого XML элемента"
                                   : "Ответ Портала ОД не содержит корневого XML элемента");
  }
  // The name is compared without its prefix and without regard to case, so soap:Envelope and
  // soapenv:Envelope both pass.
  if (!SameTextAscii(LocalName(root->Name()), "envelope")) {
    throw Exception(std::string(kNoSection) + "Envelope");
  }
  TXmlNode* body = FindLocal(root, "Body");
  if (!body) throw Exception(std::string(kNoSection) + "Body");
  return body;
}

// A reply checked down to the output element, a node of doc.
TXmlNode* CheckReply(const std::string& replyText, const std::string& outputName,
                     bool identification, TXmlDocument& doc) {
  // The returned pointer leads into doc, so the caller's document has to outlive its use.
  TXmlNode* output = FindLocal(CheckEnvelope(replyText, identification, doc), outputName);
  if (!output) throw Exception(kNoSection + outputName);
  return output;
}

// queued > status must read "success".
void CheckSuccess(const TXmlNode* output, const std::string& outputName, const char* failure) {
  // A reply without queued and one without status under it give the same message. The status is
  // compared without regard to case, and any other value is appended to the failure text.
  const TXmlNode* queued = FindLocal(output, "queued");
  const TXmlNode* status = queued ? FindLocal(queued, "status") : nullptr;
  if (!status) throw Exception(kNoSection + outputName + " > queued > status");
  if (!SameTextAscii(status->Value(), "success")) throw Exception(failure + Text(status));
}

}  // namespace

// The code is a position counted from 1: 1 gives 5516, 3 gives 188 and 58 gives 38720. Codes
// outside the table give -1, which SyncEvents takes as a reason to skip the programme. The range
// is tested on the 64-bit value, before it is cast to an index.
int TOlympicTask::OlympicSubjectId(int64_t disciplineCode) {
  if (disciplineCode < 1 || disciplineCode > static_cast<int64_t>(kSubjects.size())) return -1;
  return kSubjects[static_cast<size_t>(disciplineCode - 1)];
}

// Codes 0 to 11 are their own bit and 13 takes bit 12, so the mask has no gap; code 12 is refused
// like any other value. The result is at most 12 and fits the 32-bit shift in SyncEvents.
int TOlympicTask::OlympicStageBit(int64_t stageCode) {
  if (stageCode >= 0 && stageCode <= 11) return static_cast<int>(stageCode);
  if (stageCode == 13) return 12;
  throw Exception("Недопустимый код этапа обучения");
}

// Returns a copy, so callers can change the address or the action for one call without touching
// the task's own parameters.
TStringList TOlympicTask::OwnParams() const {
  return Params ? *Params : TStringList();
}

// Turns the stop flag into an exception that unwinds the run from any depth; Execute recognises it
// by the flag still being set.
void TOlympicTask::StopPoint() const {
  if (StopPending) throw EAbort("Operation aborted");
}

// A command envelope with this run's login and password: its Body.
static TXmlNode* NewOlympicEnvelope(TXmlDocument& doc, const TOlympicTask& task) {
  // The header elements are looked up without a test, so NewCommandEnvelope has to create Header,
  // wsdl:login and wsdl:password under these names. Login and Password must be filled first, which
  // Run does before its first envelope.
  TXmlNode* body = NewCommandEnvelope(doc);
  TXmlNode* header = doc.Root()->FindNode("Header");
  header->FindNode("wsdl:login")->SetValue(task.Login);
  header->FindNode("wsdl:password")->SetValue(task.Password);
  return body;
}

// Expects a request whose Body already holds the institution's row; only the control nodes are
// added here. The two ids it returns are what the later calls and the block procedures are
// addressed with.
TPortalIdentity TOlympicTask::OlympicIdentify(TXmlDocument& request) {
  static const std::string kOutput = "ResponseByPropsOutput";
  const std::string section = kNoSection + kOutput + " > result";
  AddControlNodes(request, "institution/get-by-organization-props", "getByOrganizationPropsSend");
  const std::string replyText =
      SendCall(OwnParams(), request, "Ошибка запроса статуса (get-by-organization-props)");
  TXmlDocument reply;
  const TXmlNode* output = CheckReply(replyText, kOutput, true, reply);
  CheckSuccess(output, kOutput, kQueueStatusError);
  const TXmlNode* result = FindLocal(output, "result");
  if (!result) throw Exception(section);
  // Tells two cases apart: an element that is absent is a malformed reply, while an absent or
  // empty id means that the portal did not recognise the organization, and the message then says
  // whom to contact.
  auto idOf = [&](const char* element) {
    const TXmlNode* node = FindLocal(result, element);
    if (!node) throw Exception(section + " > " + element);
    const TXmlNode* id = FindLocal(node, "id");
    if (!id || id->Value().empty()) {
      throw Exception(section + " > " + element + " > id" + kNotIdentified);
    }
    return Text(id);
  };
  TPortalIdentity identity;
  identity.identityId = idOf("identity");
  identity.organizationId = idOf("organization_id");
  // The element must be there, but its code may be missing and is then empty; Run only writes it
  // to the log.
  const TXmlNode* kind = FindLocal(result, "institution_kind");
  if (!kind) throw Exception(section + " > institution_kind");
  identity.institutionKind = Text(FindLocal(kind, "code"));
  return identity;
}

// The reply carries two levels. The status under queued says whether the call itself worked, and
// the result holds the state of the reload, such as not_ready or in_progress, which
// NegotiateReload decides on.
std::string TOlympicTask::OlympicReloadStatus() {
  static const std::string kOutput = "ReloadStatusResponseOutput";
  TStringList params = OwnParams();
  // Changes the copy only: the reload calls go to the wskit address, while packages and lists keep
  // the task's own.
  params.SetValues("uri", WskitUri(params.Values("uri")));
  TXmlDocument request;
  NewOlympicEnvelope(request, *this)->AddChild("wsdl:DummyInput")->AddChild("dummy")->SetValue("*");
  AddControlNodes(request, "integration-status/get-reload-status", "getReloadStatusSend");
  const std::string replyText =
      SendCall(params, request, "Ошибка запроса статуса (get-reload-status)");
  TXmlDocument reply;
  const TXmlNode* output = CheckReply(replyText, kOutput, false, reply);
  CheckSuccess(output, kOutput, kQueueStatusError);
  const TXmlNode* result = FindLocal(output, "result");
  if (!result) throw Exception(kNoSection + kOutput + " > result");
  return Text(result);
}

std::string TOlympicTask::OlympicReloadCommand(const std::string& operation,
                                               const std::string& soapAction,
                                               const std::string& outputName) {
  TStringList params = OwnParams();
  params.SetValues("uri", WskitUri(params.Values("uri")));
  TXmlDocument request;
  NewOlympicEnvelope(request, *this)->AddChild("wsdl:DummyInput")->AddChild("dummy")->SetValue("*");
  AddControlNodes(request, "integration-status/" + operation, soapAction);
  const std::string replyText =
      SendCall(params, request, "Ошибка запроса статуса (" + operation + ")");
  TXmlDocument reply;
  const TXmlNode* output = CheckReply(replyText, outputName, false, reply);
  CheckSuccess(output, outputName, kCommandError);
  // A missing result is not an error here and gives an empty text. For request-reload the caller
  // then refuses it, as it is not "requested"; for complete-reload the caller does not look at it.
  return Text(FindLocal(output, "result"));
}

// The document is the caller's because the returned node lives in it: Run saves the whole reply as
// a copy and walks the node in SyncEvents.
TXmlNode* TOlympicTask::OlympicListPrograms(const std::string& identityId, TXmlDocument& reply) {
  static const std::string kOutput = "ResponseListOutput";
  TXmlDocument request;
  TXmlNode* input = NewOlympicEnvelope(request, *this)->AddChild("wsdl:RequestListInput");
  input->AddChild("institution_id")->SetValue(identityId);
  AddControlNodes(request, "program/list", "listSend");
  const std::string replyText = SendCall(OwnParams(), request, "Ошибка запроса списка олимпиад");
  TXmlNode* output = CheckReply(replyText, kOutput, false, reply);
  CheckSuccess(output, kOutput, kCommandError);
  return output;
}

// Leaves the envelope open at the point where the rows belong; OlympicWriteEnvelopeEnd must follow
// on the same writer, as FormBlock does.
void TOlympicTask::OlympicWriteEnvelopeHeader(TXmlCustomWriter& writer) const {
  WritePortalEnvelopeStart(writer, Login, Password);
}

void TOlympicTask::OlympicWriteEnvelopeEnd(TXmlCustomWriter& writer) {
  writer.CloseTag("soapenv:Body");
  writer.CloseTag("soapenv:Envelope");
}

void TOlympicTask::OlympicKeepSentCopy(const std::string& name, TStream& stream) const {
  TContentProvider::CleanupServiceFolders(ServiceName(), false);
  const std::string folder = EnsureServiceFolder("htdata-sent", kApp, kService);
  std::string text(static_cast<size_t>(stream.Size()), '\0');
  // Reading takes the stream from its start and leaves it at its end, so a sender has to rewind it
  // afterwards.
  stream.SetPosition(0);
  stream.ReadBuffer(text.data(), static_cast<int64_t>(text.size()));
  // The time is that of the run's start, so the copies of one run share it and differ by name; in
  // this format nn stands for the minutes. The passwords are masked in the copy alone, not in the
  // stream that is sent, and mode 0600 limits the file to its owner.
  WriteFileBytes(folder + "/" + name + "~" + FormatDateTime("ddmmyyyyhhnnsszzz", RunStart) + ".xml",
                 MaskPasswords(text), 0600);
}

// Returns true when the portal has processed the package or gave no queue id to wait for, and
// false only when a stop interrupts the waiting. All failures throw.
bool TOlympicTask::OlympicSendPackage(TMemoryStream& stream, const std::string& name) {
  std::string uri = RequiredUri(OwnParams());
  // The name of the block is appended directly, so the address must end in a slash. Taking back()
  // needs a non-empty text, which RequiredUri has to provide.
  if (uri.back() != '/') uri += '/';
  // The copy is written before the sending, so it exists even when the sending fails.
  OlympicKeepSentCopy(name, stream);
  stream.SetPosition(0);

  TStringList params = OwnParams();
  params.SetValues("URI", uri + name + "/save");
  params.SetValues("SOAPAction", "SaveSend");
  params.SetValues("method", "POST");
  std::string replyText;
  bool sent = false;
  try {
    TSoapClientInterfaceHandler client;
    sent = client.SendPackage(params, &stream, replyText);
  } catch (const std::exception& e) {
    throw Exception(std::string(kSendFailed) + ". " + e.what());
  }
  if (!sent) throw Exception(std::string(kSendFailed) + kCheckAssignment);

  TXmlDocument reply;
  const TXmlNode* body = CheckEnvelope(replyText, false, reply);
  const TXmlNode* output = FindLocal(body, "SaveResponseOutput");
  if (!output) {
    // Without the expected output the reply may be a SOAP fault. Its code is searched at any
    // depth, and the message text is added when there is one.
    const TXmlNode* code = body->FindNodeRecursive("faultcode");
    if (code) {
      const TXmlNode* text = body->FindNodeRecursive("faultstring");
      throw Exception("ОД -> Велистра: ошибка при отправке пакета, код ответа " + Text(code) +
                      (text ? ", сообщение " + Text(text) : std::string()));
    }
    throw Exception(
        "ОД -> Велистра: несоответствующий формат ответа сервера, отсутствует "
        "wsdl:SaveResponseOutput");
  }
  // Logged before the status is judged, so the portal's remarks are in the journal even when the
  // next check throws.
  TDnevnik2018Task::LogPortalValidation(output);
  const TXmlNode* queued = FindLocal(output, "queued");
  const TXmlNode* status = queued ? FindLocal(queued, "status") : nullptr;
  if (!status) throw Exception(std::string(kNoSection) + "SaveResponseOutput > queued > status");
  // Only "error" ends the sending here. Any other status means the package was taken, and its fate
  // is decided by the queue.
  if (SameTextAscii(status->Value(), "error")) {
    throw Exception("Портал ОД ответил ошибкой в ответ на отправку файла: " + Text(status));
  }
  const TXmlNode* queueId = FindLocal(queued, "queueId");
  // Without a queue id there is nothing to ask about later, and the package counts as delivered.
  if (!queueId) return true;
  LogMessage("ОД -> Велистра: пакет поставлен в очередь с идентификатором " + Text(queueId));
  return WaitOlympicQueue(params, uri, name, Text(queueId));
}

// A client error, a reply that is not XML and a damaged one cost one attempt and no more, while a
// well-formed reply of the wrong shape throws. The first question comes after a full interval, not
// right after the sending.
bool TOlympicTask::WaitOlympicQueue(const TStringList& packageParams, const std::string& uri,
                                    const std::string& name, const std::string& queueId) {
  TStringList params = packageParams;
  params.SetValues("URI", uri + name + "/save-check");
  params.SetValues("SOAPAction", "saveCheckSend");
  // Used for the progress text as well as for the decision below; until a reply has been read it
  // shows the package as new.
  std::string lastStatus = "НОВЫЙ";
  SetTaskProgress(this, Context.TaskID, "Файл " + name + " отправлен, проверяем очередь", -1);
  const std::string missing =
      "ОД -> Велистра: несоответствующий формат ответа сервера на запрос статуса очереди, "
      "отсутствует ";
  for (int attempt = 1; attempt <= kQueueAttempts; ++attempt) {
    for (int second = 0; second < kQueueIntervalSeconds; ++second) {
      // Checked once a second. The false goes back through OlympicSendPackage to Run, whose stop
      // point right after the call ends the run.
      if (StopPending) return false;
      SleepMs(1000);
    }
    LogMessage("Велистра -> ОД: запрос статуса очереди " + name + " (" + queueId + ")");
    SetTaskProgress(this, Context.TaskID,
                    "Файл " + name + ", проверяем статус обработки #" + std::to_string(attempt) +
                        ", последний статус " + lastStatus,
                    -1);
    // Made anew for each attempt and without control nodes, since the address, the action and the
    // method are already in params.
    TXmlDocument request;
    TXmlNode* root = request.Root();
    root->SetName("soapenv:Envelope");
    root->SetAttribute("xmlns:soapenv", kSoapEnvelopeNamespace);
    root->SetAttribute("xmlns:wsdl", kServiceNamespace);
    TXmlNode* header = root->AddChild("soapenv:Header");
    header->AddChild("wsdl:login")->SetValue(Login);
    header->AddChild("wsdl:password")->SetValue(Password);
    root->AddChild("soapenv:Body")
        ->AddChild("wsdl:QueueIdInput")
        ->AddChild("queueId")
        ->SetValue(queueId);
    std::string error, reply;
    TSoapClientInterfaceHandler::Request(error, params, &request, reply);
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
      const TXmlNode* rootNode = answer.Root();
      if (!parsed || rootNode->Name().empty()) {
        lastStatus = "Неизвестно";
      } else {
        // Names are compared here with their prefixes and exactly, unlike in CheckEnvelope, and
        // the status values further down are matched in capitals.
        if (rootNode->Name() != "soap:Envelope") {
          throw Exception(
              "ОД -> Велистра: несоответствующий формат ответа на запрос статуса очереди");
        }
        const TXmlNode* body = rootNode->FindNodeRecursive("soap:Body");
        if (!body) throw Exception(missing + "soap:Body");
        const TXmlNode* output = body->FindNodeRecursive("wsdl:SaveResponseOutput");
        if (!output) throw Exception(missing + "wsdl:SaveResponseOutput");
        const TXmlNode* queued = output->FindNodeRecursive("queued");
        if (!queued) throw Exception(missing + "queued");
        const TXmlNode* statusNode = queued->FindNodeRecursive("status");
        if (!statusNode) throw Exception(missing + "status");
        lastStatus = Text(statusNode);
        // A warning counts as processed: the remarks are logged and the run goes on to the next
        // block.
        if (lastStatus == "SUCCESS" || lastStatus == "WARNING") {
          TDnevnik2018Task::LogPortalValidation(output);
          LogMessage(lastStatus == "SUCCESS"
                         ? "ОД -> Велистра: пакет успешно обработан, продолжаем отправку"
                         : "ОД -> Велистра: пакет частично обработан, продолжаем отправку");
          done = true;
        } else if (lastStatus == "ERROR") {
          // An error status ends the whole run through the exception below: the remaining blocks
          // are not sent and complete-reload is not called.
          TDnevnik2018Task::LogPortalValidation(output);
          LogMessage("ОД -> Велистра: пакет не обработан, возвращен статус ошибки");
          SetTaskProgress(this, Context.TaskID,
                          "Статус ERROR при отправке " + name + ", смотри лог", -1);
          throw Exception(kSendFailed);
        }
      }
    }
    if (done) return true;
    LogMessage("ОД -> Велистра: пакет все еще находится в очереди, продолжаем");
  }
  // Reached after 720 attempts without a final status. The exception ends the run, so the time
  // mark is not moved.
  SetTaskProgress(this, Context.TaskID, "Файл " + name + " так и не был обработан", -1);
  throw Exception("ОД -> Велистра: более 12 часов ожидания обработки пакета, аннулируем отправку");
}

// Stores the portal's results one member at a time through a query whose SQL, connection and
// transaction Run has prepared. The parameter names set here must match those in that SQL.
void TOlympicTask::OlympicLoadResults(TZReadOnlyQuery& query, const std::string& identityId) {
  static const std::string kOutput = "ResponseListOutput";
  const std::string local = WorkingPath() + "htdata-sent/" + kApp + "/results.xml";
  std::string replyText;
  std::error_code ec;
  // A results file in this place is used instead of the request and goes through the same checks
  // as a reply. The error_code form makes a missing folder read as no file rather than as an
  // exception.
  if (std::filesystem::is_regular_file(local, ec)) {
    LogMessage("Обрабатываем локальный блок данных: результаты олимпиады");
    SetTaskProgress(this, Context.TaskID,
                    "Обрабатываем локальный блок данных: результаты олимпиады", -1);
    replyText = ReadFileBytes(local);
  } else {
    TXmlDocument request;
    TXmlNode* input = NewOlympicEnvelope(request, *this)->AddChild("wsdl:RequestListInput");
    input->AddChild("institution_id")->SetValue(identityId);
    input->AddChild("page")->SetValue("0");
    input->AddChild("limit")->SetValue("1000");
    AddControlNodes(request, "meeting-member/list", "listSend");
    try {
      replyText =
          SendCall(OwnParams(), request, "Ошибка запроса участников и результатов олимпиад");
    } catch (const Exception& e) {
      // A failed request is only logged, because events and packages are done by now and the run
      // can still be completed. A reply that arrives but has the wrong shape throws in CheckReply
      // below.
      LogMessage("Ошибка при запросе результатов (игнорируем): " + std::string(e.what()));
      return;
    }
  }
  TXmlDocument reply;
  const TXmlNode* output = CheckReply(replyText, kOutput, false, reply);

  // Returns direct children only, in document order, with names compared without regard to case;
  // the node itself must not be null.
  auto childrenNamed = [](const TXmlNode* node, const char* name) {
    std::vector<const TXmlNode*> found;
    for (const TXmlNode* child : node->Children()) {
      if (SameTextAscii(child->Name(), name)) found.push_back(child);
    }
    return found;
  };
  for (const TXmlNode* programme : childrenNamed(output, "programs")) {
    LogMessage("+1 program");
    for (const TXmlNode* plan : childrenNamed(programme, "plans")) {
      LogMessage("+1 plan");
      for (const TXmlNode* period : childrenNamed(plan, "periods")) {
        LogMessage("+1 period");
        for (const TXmlNode* member : childrenNamed(period, "meeting_member")) {
          const std::string regId = TextAt(member, {"RegId"});
          LogMessage("+1 member " + regId);
          // Kept apart from the value, so a status estimate with an empty value is still told from
          // a member without any. With several status estimates the last one wins.
          bool hasStatus = false;
          std::string statusValue, statusId, rating;
          if (const TXmlNode* estimates = member->FindNode("estimates")) {
            for (const TXmlNode* estimate : childrenNamed(estimates, "estimate")) {
              // The presence of the marker element decides, not its content. A rating is optional
              // and stays empty when no estimate carries it.
              if (estimate->FindNode("is_status")) {
                hasStatus = true;
                statusValue = TextAt(estimate, {"value"});
                statusId = TextAt(estimate, {"id"});
              } else if (estimate->FindNode("is_rating")) {
                rating = TextAt(estimate, {"value"});
              }
            }
          }
          if (!hasStatus) {
            // Without a status there is no result to store, and the member is skipped before any
            // parameter is set.
            LogMessage(" >> нет статуса");
            continue;
          }
          LogMessage(" >> статус " + statusValue + ", id " + statusId);
          query.ParamByName("PERSON_ID").SetAsString(regId);
          query.ParamByName("OD_ID").SetAsString(TextAt(programme, {"identity", "id"}));
          query.ParamByName("OD_NAME").SetAsString(TextAt(programme, {"name"}));
          query.ParamByName("SUBJECT_ID")
              .SetAsInteger(OlympicSubjectId(StrToInt(TextAt(programme, {"discipline", "code"}))));
          query.ParamByName("PLAN_ID").SetAsString(TextAt(plan, {"identity", "id"}));
          query.ParamByName("DATE_FROM")
              .SetAsDateTime(ISO8601ToDate(TextAt(period, {"date_from"})));
          query.ParamByName("DATE_TO").SetAsDateTime(ISO8601ToDate(TextAt(period, {"date_to"})));
          query.ParamByName("PERIOD_ID").SetAsString(TextAt(period, {"identity", "id"}));
          query.ParamByName("LEVEL").SetAsInteger(
              Int32Of(TextAt(period, {"period_level", "code"})));
          query.ParamByName("STAGE_ID")
              .SetAsString(TextAt(member, {"meeting_education_stage", "code"}));
          query.ParamByName("RESULT_ID").SetAsInt64(StrToInt(statusId));
          query.ParamByName("RESULT_VALUE").SetAsString(statusValue);
          query.ParamByName("RESULT_RATE").SetAsString(rating);
          // One opening stores one result. No row in return means the person was not found, which
          // is logged without stopping the others.
          query.Open();
          if (query.Eof()) LogMessage("Участник не найден в базе" + regId);
          query.Close();
        }
      }
    }
  }
}

// Brings the stored events in line with the portal's list. All known ids go into held, each id
// that UT_EXAM_OLYMPIC_SET returns is struck off, and what remains is dropped: with 5, 7 and 9
// held and 5, 9 and 12 returned, 7 goes. It has to run inside the snapshot of Run, which takes the
// changes back if an element is missing halfway.
void TOlympicTask::SyncEvents(const TXmlNode* programmes) {
  std::vector<int64_t> held;
  {
    TZReadOnlyQuery list;
    list.SetConnection(Connection);
    list.SetSQL("select OBJ_ID from UT_EXAM_OLYMPIC_LIST(:VER)");
    list.ParamByName("VER").SetAsString("velistra");
    list.Open();
    for (; !list.Eof(); list.Next()) held.push_back(list.Fields(0).AsInt64());
  }
  TZReadOnlyQuery set;
  set.SetConnection(Connection);
  set.SetSQL(
      "select OBJ_ID from UT_EXAM_OLYMPIC_SET(:YEAR_ID, :OD_ID, :OD_NAME, :SUBJECT_ID, :PLAN_ID, "
      ":DATE_FROM, :DATE_TO, :PERIOD_ID, :LEVEL, :GRADE_MASK)");
  // Set once outside the loops; the value stays NULL for all the calls.
  set.ParamByName("YEAR_ID").Clear();
  for (const TXmlNode* programme : programmes->Children()) {
    if (!SameTextAscii(programme->Name(), "programs")) continue;
    const TXmlNode* identity = Required(programme, "identity", "programs > identity");
    const std::string odId = Text(Required(identity, "id", "programs > identity > id"));
    const std::string odName = Text(Required(programme, "name", "programs > name"));
    const TXmlNode* discipline = Required(programme, "discipline", "programs > discipline");
    const std::string code = Text(Required(discipline, "code", "programs > discipline > code"));
    const int subject = OlympicSubjectId(StrToInt(code));
    // A skipped programme strikes nothing off held, so events stored for it earlier are dropped at
    // the end.
    if (subject < 0) {
      LogMessage("Предмет вне допустимого перечня для олимпиад (" + code + "), пропускаем");
      continue;
    }
    for (const TXmlNode* plan : programme->Children()) {
      if (!SameTextAscii(plan->Name(), "plans")) continue;
      const TXmlNode* planIdentity = Required(plan, "identity", "programs > plans > identity");
      const std::string planId =
          Text(Required(planIdentity, "id", "programs > plans > identity > id"));
      // The dates belong to the plan and are shared by its periods. Either may be missing and then
      // goes to the database as NULL.
      const std::string dateFrom = TextAt(plan, {"date_from"});
      const std::string dateTo = TextAt(plan, {"date_to"});
      for (const TXmlNode* period : plan->Children()) {
        if (!SameTextAscii(period->Name(), "periods")) continue;
        const TXmlNode* periodIdentity =
            Required(period, "identity", "programs > plans > periods > identity");
        const std::string periodId =
            Text(Required(periodIdentity, "id", "programs > plans > periods > identity > id"));
        const TXmlNode* level =
            Required(period, "period_level", "programs > plans > periods > period_level");
        const std::string levelText =
            Text(Required(level, "code", "programs > plans > periods > period_level > code"));
        const int32_t levelValue = Int32Of(levelText);
        // One bit per education stage: codes 9, 10 and 11 give 512 + 1024 + 2048 = 3584, and code
        // 13 gives 4096. A period without stages keeps 0, and a code outside the permitted ones
        // throws.
        uint32_t mask = 0;
        for (const TXmlNode* stage : period->Children()) {
          if (!SameTextAscii(stage->Name(), "education_stages")) continue;
          const TXmlNode* stageCode = stage->FindNode("code");
          if (!stageCode) {
            throw Exception(
                "Не найден элемент programs > plans > periods > education_stages > code");
          }
          mask |= 1u << OlympicStageBit(StrToInt(Text(stageCode)));
        }
        set.ParamByName("OD_ID").SetAsString(odId);
        set.ParamByName("OD_NAME").SetAsString(odName);
        set.ParamByName("SUBJECT_ID").SetAsInteger(subject);
        set.ParamByName("PLAN_ID").SetAsString(planId);
        SetDateParam(set.ParamByName("DATE_FROM"), dateFrom);
        SetDateParam(set.ParamByName("DATE_TO"), dateTo);
        set.ParamByName("PERIOD_ID").SetAsString(periodId);
        set.ParamByName("LEVEL").SetAsInteger(levelValue);
        set.ParamByName("GRADE_MASK").SetAsInteger(static_cast<int32_t>(mask));
        LogMessage("Обновляем олимпиаду: " + odName + ", тур " + std::to_string(levelValue));
        set.Open();
        // No row and a NULL id are treated alike: there is no id to strike off.
        const bool returned = !set.Eof() && !set.Fields(0).IsNull();
        const int64_t objId = returned ? set.Fields(0).AsInt64() : 0;
        LogMessage("Обновляем олимпиаду: id " + (returned ? std::to_string(objId) : std::string()));
        if (returned) {
          // An id that is new to the database, or was returned before in this run, is not found
          // here and changes nothing.
          auto at = std::find(held.begin(), held.end(), objId);
          if (at != held.end()) held.erase(at);
        }
        set.Close();
      }
    }
  }
  // Comes after the whole list has been walked; before that, held still contains events that a
  // later programme would confirm.
  TZReadOnlyQuery drop;
  drop.SetConnection(Connection);
  drop.SetSQL("select * from UT_EXAM_OLYMPIC_DEL(:OBJ_ID)");
  for (const int64_t id : held) {
    LogMessage("Снимаем отсутствующую в списках олимпиаду: " + std::to_string(id));
    drop.ParamByName("OBJ_ID").SetAsInt64(id);
    drop.Open();
    // A selectable procedure does its work as its rows are fetched.
    while (!drop.Eof()) drop.Next();
    drop.Close();
  }
}

// Builds one complete package: envelope start, the rows straight from the query, envelope end. The
// ids it passes are set by Run after the identification, so it cannot be called earlier.
void TOlympicTask::FormBlock(const std::string& procedure, TMemoryStream& stream) {
  TXmlWriter writer(&stream);
  OlympicWriteEnvelopeHeader(writer);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  // The rows are read once and in order, straight into the stream.
  query.SetForwardOnly(true);
  query.SetSQL("select * from " + procedure + "(:ID1, :ID2)");
  query.ParamByName("ID1").SetAsString(identityId_);
  query.ParamByName("ID2").SetAsString(organizationId_);
  query.Open();
  SerializeQuery(query, writer);
  query.Close();
  OlympicWriteEnvelopeEnd(writer);
  // Has to come after the closing tags, as Run judges the size of the stream and sends it as it
  // stands.
  writer.Finish();
}

// Returns only when the portal is in the reload mode; every other outcome throws and leaves the
// next attempt to a later run. Only not_ready makes it ask for the preparation and wait, while a
// preparation found already under way is not waited for.
void TOlympicTask::NegotiateReload() {
  SetTaskProgress(this, Context.TaskID, "Запрашиваем статус", 7);
  LogMessage("Велистра -> ОД, запрашиваем статус");
  const std::string status = OlympicReloadStatus();
  LogMessage("Портал -> ОД, статус: " + status);
  StopPoint();
  if (status == "not_ready") {
    SetTaskProgress(this, Context.TaskID, "Запрашиваем у ОД подготовку к полной выгрузке", 15);
    LogMessage("ОД -> Велистра, запрашиваем подготовку к полной выгрузке");
    const std::string answer =
        OlympicReloadCommand("request-reload", "RequestReloadSend", "RequestReloadResponseOutput");
    LogMessage("ОД -> Велистра, портал ответил на команду запроса полной выгрузки: " + answer);
    // Any answer but "requested" means the preparation was not started, so waiting for it would be
    // pointless.
    if (answer != "requested") {
      throw Exception("ОД -> Велистра, статус " + answer +
                      " не должен быть прийти, повторим запрос в следующем цикле доступа");
    }
    // The 60 checks of 15.1 seconds make 906 seconds, a little over 15 minutes, plus the time of
    // the calls. The pause comes before the question, as the portal has only just taken the
    // request.
    for (int check = 1; check <= kReloadChecks; ++check) {
      for (int step = 0; step < kReloadCheckSteps; ++step) {
        StopPoint();
        SleepMs(kReloadCheckStepMs);
      }
      const std::string number = std::to_string(check);
      SetTaskProgress(this, Context.TaskID, "Перезапрашиваем статус полной выгрузки #" + number,
                      -1);
      LogMessage("Велистра -> ОД, перезапрашиваем статус полной выгрузки #" + number);
      const std::string now = OlympicReloadStatus();
      LogMessage("ОД -> Велистра, проверка статуса полной выгрузки: " + now);
      // in_progress is the goal and "requested" keeps the loop going; other states end the run at
      // once instead of using up the checks.
      if (now == "in_progress") return;
      if (now != "requested") {
        throw Exception(
            "ОД -> Велистра, возвращен неожиданный статус, повторим в следующем цикле доступа");
      }
    }
    throw Exception(
        "ОД -> Велистра, не дождались готовности полной выгрузки, повторим в следующем цикле "
        "доступа");
  }
  // A preparation begun before this run; its end is left to the next access cycle.
  if (status == "requested" || status == "prepare") {
    throw Exception(
        "ОД -> Велистра, идет подготовка полной выгрузки, повтор запроса в следующем цикле "
        "доступа");
  }
  if (status != "in_progress") {
    throw Exception(
        "ОД -> Велистра, получен некорректный код статуса, повтор запроса в следующем цикле "
        "доступа");
  }
  SetTaskProgress(this, Context.TaskID,
                  "Портал ОД в режиме полной выгрузки, начинаем обмен данными", -1);
  LogMessage("ОД -> Велистра, портал в режиме полной выгрузки, продолжаем");
}

void TOlympicTask::Execute() {
  try {
    Run();
  } catch (const EAbort&) {
    // An EAbort without a pending stop did not come from a stop and is passed on as an error.
    // Other exceptions are not caught here at all.
    if (!StopPending) throw;
    // A stop ends the run quietly: nothing of it is kept, the old mark stays.
    while (Connection->Connected() && Connection->InTransaction()) Connection->Rollback();
  }
}

// The order matters: identification gives the ids, the negotiation opens the reload, the events
// and blocks are read in one snapshot, the packages are sent, the results fetched and the reload
// closed. The time mark moves last, so a failure at any step leaves it where it was.
void TOlympicTask::Run() {
  EnsureConnected(this, Connection);
  // Taken before any data is read, so changes made while the run is under way lie after the mark
  // it leaves. It also stamps the kept copies.
  RunStart = Now();
  // Set before the run starts its first transaction.
  Connection->TransactIsolationLevel = TZTransactIsolationLevel::tiRepeatableRead;
  {
    const TStringList params = OwnParams();
    // Both must be in place before the first envelope, since the headers and the packages take
    // them from these members.
    Login = params.Values("login");
    Password = params.Values("password");
  }

  SetTaskProgress(this, Context.TaskID, "Запрашиваем идентификацию организации", 0);
  LogMessage("Велистра -> ОД, запрашиваем идентификацию организации");
  TXmlDocument identification;
  {
    TXmlNode* body = NewOlympicEnvelope(identification, *this);
    if (!Connection->InTransaction()) Connection->StartTransaction();
    TZTransactionScope scope(*Connection);
    TZReadOnlyQuery query;
    query.SetConnection(Connection);
    query.SetForwardOnly(true);
    query.SetSQL("select * from DC_PORTAL_INSTITUTION(NULL, CURRENT_DATE)");
    query.Open();
    // The writer is aimed at the Body, so the institution's row becomes the content of the
    // identification request.
    TXmlMemoryWriter2 writer(&identification, body);
    SerializeQuery(query, writer);
    writer.Finish();
    query.Close();
    // Committed before the portal is called, so no transaction stays open during the network
    // traffic.
    scope.Commit();
  }
  const TPortalIdentity identity = OlympicIdentify(identification);
  // Kept in members because FormBlock passes them to each block's procedure.
  identityId_ = identity.identityId;
  organizationId_ = identity.organizationId;
  LogMessage("Велистра -> ОД, коды организации " + identityId_ + ":" + organizationId_ + ":" +
             identity.institutionKind);
  StopPoint();

  NegotiateReload();
  // Checked only now: a refused run has made the calls above.
  PassAccessWindow("LastOlympicRun", 10, RunOnce, "ОД");

  LogMessage("Начинаем обработку Велистра -> ОД, база: " + Connection->Database);
  SetTaskProgress(this, Context.TaskID, "Синхронизируем список олимпиадных мероприятий", 23);
  // The packages are all held in memory at once, so that sending can start after the snapshot has
  // been closed.
  std::array<TMemoryStream, kBlocks.size()> packages;
  {
    // Must live until SyncEvents is done, as output points into it.
    TXmlDocument programmes;
    const TXmlNode* output = OlympicListPrograms(identityId_, programmes);
    // The first package is borrowed as a buffer for the copy of the list. It has to be cleared
    // again, or that text would stand before the persons block.
    packages[0].WriteString(programmes.SaveToString(true));
    OlympicKeepSentCopy("olympiades", packages[0]);
    packages[0].Clear();

    // The events and the blocks: one picture of the database, kept only whole.
    BeginSnapshot(*Connection);
    try {
      // First within the snapshot, so the blocks are formed with the events already brought up to
      // date.
      SyncEvents(output);
      for (size_t i = 0; i < kBlocks.size(); ++i) {
        // A stop here goes through the handler below like any error, so the event changes are
        // taken back with the snapshot.
        StopPoint();
        const std::string what = std::string("Выгружаем блок данных: ") + kBlocks[i].logName;
        LogMessage(what);
        SetTaskProgress(this, Context.TaskID, what, kBlocks[i].formPercent);
        FormBlock(kBlocks[i].procedure, packages[i]);
      }
      StopPoint();
    } catch (...) {
      try {
        EndSnapshot(*Connection, false);
      } catch (...) {
        // The run's own error is the one to report.
      }
      throw;
    }
    // Kept before the sending begins: waiting for the portal can take hours and should hold no
    // transaction. A package refused later therefore does not take the event changes back.
    EndSnapshot(*Connection, true);
  }

  for (size_t i = 0; i < kBlocks.size(); ++i) {
    if (packages[i].Size() <= kEmptyPackageBytes) {
      // An empty block is no failure; the remaining ones are still sent.
      LogMessage(std::string("Пропускаем пустой пакет: ") + kBlocks[i].logName);
      continue;
    }
    const std::string what = std::string("Отправляем пакет: ") + kBlocks[i].logName;
    LogMessage(what);
    SetTaskProgress(this, Context.TaskID, what, kBlocks[i].sendPercent);
    // The returned value is not needed: false means a stop, which the next line turns into the end
    // of the run, and failures throw.
    OlympicSendPackage(packages[i], kBlocks[i].portalName);
    StopPoint();
  }

  {
    if (!Connection->InTransaction()) Connection->StartTransaction();
    TZTransactionScope scope(*Connection);
    TZReadOnlyQuery results;
    results.SetConnection(Connection);
    // OlympicLoadResults fills these parameters by name for each member, so a renamed one has to
    // change in both places.
    results.SetSQL(
        "select OBJ_ID from UT_EXAM_OLYMPIC_RES(:PERSON_ID, :OD_ID, :OD_NAME, :SUBJECT_ID, "
        ":PLAN_ID, :DATE_FROM, :DATE_TO, :PERIOD_ID, :LEVEL, :STAGE_ID, :RESULT_ID, "
        ":RESULT_VALUE, :RESULT_RATE)");
    OlympicLoadResults(results, identityId_);
    scope.Commit();
  }
  StopPoint();

  LogMessage("Велистра -> ОД Завершаем выгрузку данных...");
  SetTaskProgress(this, Context.TaskID, "Завершаем выгрузку данных...", 92);
  // Called only when the packages sent have been processed and the result step is over, because it
  // tells the portal that the reload is complete.
  OlympicReloadCommand("complete-reload", "completeReloadSend", "CompleteReloadResponseOutput");
  // The start of the run and not the present time, so that data changed during the run is not
  // taken for already sent.
  LastTimemark = RunStart;
}

void InitializeOlympicHandlerUnit() {
  RegisterContentProvider<TOlympicTask>();
}

}  // namespace morvanta
