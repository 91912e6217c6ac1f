/*
 * Two handlers take a posted request, rebuild it as a SOAP envelope from the institution's
 * database and pass it through Relay to the register server. One reads JSON and answers JSON, the
 * other reads and answers SOAP. Each keeps a map while building its request and uses it on the
 * reply, to put back the person id or the name that belongs to the institution's side. Failures
 * leave as exceptions, and the answer is set only as the last step, so a broken run hands over no
 * partial result. Neither handler is available until InitializeDpoServiceProviderUnit has
 * registered it.
 */
#include "exchanges/regional/DpoServiceProviderUnit.h"

#include <map>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

constexpr const char* kNoInstitution = "Ошибка идентификации ОУ, база не заполнена";

// The destructor runs on every way out of Execute, including each throw, so no transaction stays
// open on the connection. It holds a reference, so it must be created after EnsureConnected has
// supplied the connection.
struct TRollbackAtEnd {
  TZConnection& c;
  ~TRollbackAtEnd() { RollbackOpenTransaction(c); }
};

// Relay appends its path straight to the uri, so the closing slash is settled here: host/reg
// becomes host/reg/ and later host/reg/api/dpo/sync. A uri that already ends in a slash stays as
// it is.
TStringList RegisterParams(TZConnection& connection) {
  TStringList params;
  params.SetText(RegisterTaskParams(connection));
  const std::string uri = params.Values("uri");
  if (uri.empty() || uri.back() != '/') params.SetValues("uri", uri + "/");
  return params;
}

// Posts the envelope to the register's operation; the reply's `response`.
TXmlNode* Relay(TStringList params, const std::string& operation, TXmlDocument& request,
                TXmlDocument& answer) {
  // The parameters were passed by value, so these changes stay in the copy and the caller's base
  // uri is not extended.
  params.SetValues("uri", params.Values("uri") + "api/dpo/" + operation);
  params.SetValues("method", "POST");
  params.SetValues("SOAPAction", "request");
  // The timeouts are defaults only: a value in the task's own parameters wins.
  if (params.Values("connect_timeout").empty()) params.SetValues("connect_timeout", "120");
  if (params.Values("read_timeout").empty()) params.SetValues("read_timeout", "300");
  std::string error, reply;
  // A request can fail in two ways, by filling the error text or by throwing. Both end in the same
  // string, so the single throw below names the operation in either case.
  try {
    TSoapClientInterfaceHandler::Request(error, params, &request, reply);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty())
    throw EInOutError("Ошибка выполнения запроса dpo > " + operation + ": " + error);
  // The match is exact from the first byte, so an empty reply, an HTML page or XML with leading
  // blanks is refused here with a clear message before the parser sees it.
  if (reply.compare(0, 5, "<?xml") != 0)
    throw Exception("Ответ сервера dpo > " + operation + " на запрос не соответствует формату XML");
  // The node returned at the end lives inside this document, so the caller must keep answer alive
  // as long as it uses the response.
  answer.LoadFromString(reply);
  TEnvelopeParts parts;
  if (!FindEnvelopeParts(answer, parts, true)) throw Exception("Не найден элемент Envelope");
  const TXmlNode* body = parts.body;
  if (body == nullptr) throw Exception("Не найден элемент SOAP > Body");
  TXmlNode* response = body->FindNode("response");
  if (response == nullptr) throw Exception("Не найден элемент SOAP > Body > response");
  return response;
}

// The children of parent from its first `person` on.
std::vector<const TXmlNode*> FromFirstPerson(const TXmlNode& parent) {
  std::vector<const TXmlNode*> out;
  // Once one person has been taken, later siblings follow whatever their name. Children named
  // count, person, note, person give person, note, person; with no person the result is empty.
  for (const TXmlNode* child : parent.Children())
    if (!out.empty() || SameTextAscii(child->Name(), "person")) out.push_back(child);
  return out;
}

// A column as an element's text: NULL empty, dates without their time.
std::string ColumnText(const TField& field) {
  if (field.IsNull()) return {};
  switch (field.DataType()) {
    case TFieldType::ftDate:
    case TFieldType::ftDateTime:
    case TFieldType::ftTimeStamp:
      return FormatDateTime("yyyy-mm-dd", field.AsDateTime());
    default:
      return field.AsString();
  }
}

void SendText(TContentProvider& p, const char* type, const std::string& text) {
  p.ContentType = type;
  p.ContentData = std::make_unique<TMemoryStream>();
  p.ContentData->WriteString(text);
  // Writing leaves the position at the end of the stream, so it is set back for the reader to
  // start at the first byte.
  p.ContentData->SetPosition(0);
}

}  // namespace

// Every person is resolved to a register id before anything is sent, so one unregistered person
// stops the whole request and the register never sees part of a list. An empty post returns at
// once, without a connection or an answer.
void TCreateRequestRelayProvider::Execute() {
  if (PostData == nullptr || PostData->Size() == 0) return;
  EnsureConnected(this, Connection);
  TRollbackAtEnd rollback{*Connection};
  PostData->SetPosition(0);
  TXmlDocument input;
  DecodeJson(PostData->ReadRest(), input.Root());
  const TXmlNode* course = input.Root()->FindNode("course_id");
  if (course == nullptr) throw Exception("Не найден элемент course_id");
  if (course->Value().empty()) throw Exception("Не заполнен элемент course_id");
  const TXmlNode* persons = input.Root()->FindNode("personsList");
  if (persons == nullptr) throw Exception("Не найден элемент personsList");
  if (persons->ChildCount() == 0) throw Exception("Нет ни одного сотрудника для направления");

  const TStringList params = RegisterParams(*Connection);
  TXmlDocument request;
  TXmlNode* dpo = NewRelayEnvelope(request)->AddChild("wsdl:dpoRequest");
  dpo->AddChild("course_id")->SetValue(course->Value());
  dpo->AddChild("organization_id")
      ->SetValue(std::to_string(InstitutionObjectId(*Connection, kNoInstitution)));
  TXmlNode* list = dpo->AddChild("personsList");
  std::map<std::string, std::string> personOf;  // register id -> person id
  TZReadOnlyQuery reg, caption;
  reg.SetConnection(Connection);
  // Only values not marked deleted count, and only for an object with an undeleted link under one
  // of the two parent types. If several rows match, the loop uses the first.
  reg.SetSQL(
      "select V.VAL from LINKS L\n"
      "join VALS V on V.OBJ_ID = L.OBJ_ID and V.PARAM_ID = 2915 and V.IS_DEL = 0\n"
      "where L.OBJ_ID = :OBJ_ID and L.PARENT_TYPE_ID in (2, 211) and L.DATE_DEL is null");
  caption.SetConnection(Connection);
  caption.SetSQL("select * from OBJECT_CAPTION_GET(:OBJ_ID)");
  for (const TXmlNode* item : persons->Children()) {
    // Text that is not a number becomes 0 and goes through the same lookup as a real id.
    const int64_t id = StrToIntDef(TrimBlank(item->Value()), 0);
    reg.ParamByName("OBJ_ID").SetAsInt64(id);
    reg.Open();
    const std::string regId = reg.Eof() ? "" : reg.Fields(0).AsString();
    reg.Close();
    // The caption is looked up only on this failing path, to put a name into the message instead
    // of a bare id.
    if (regId.empty()) {
      caption.ParamByName("OBJ_ID").SetAsInt64(id);
      caption.Open();
      std::string name = caption.Eof() ? "" : caption.Fields(0).AsString();
      caption.Close();
      if (name.empty()) name = "(неизвестный ID)";
      throw Exception("Сотрудник [" + name + "] не найден, либо не зарегистрирован в РК");
    }
    list->AddChild("person")->SetValue(regId);
    // The key is the register id because the reply speaks in those. If two entries resolve to the
    // same register id, both are sent but the later person id replaces the earlier one here.
    personOf[regId] = std::to_string(id);
  }

  TXmlDocument answer;
  const TXmlNode* response = Relay(params, "request", request, answer);
  std::string out = "{\n\"data\": [\n";
  bool first = true;
  for (const TXmlNode* person : FromFirstPerson(*response)) {
    const TXmlNode* regId = person->FindNode("id");
    const TXmlNode* state = person->FindNode("state");
    // This skip comes before the comma is written, so an incomplete entry, or a sibling that is no
    // person at all, leaves no stray comma in the array.
    if (regId == nullptr || state == nullptr) continue;
    const TXmlNode* message = person->FindNode("message");
    // A register id that was not in the request still yields an entry, with an empty id but with
    // its state and message.
    auto known = personOf.find(std::string(regId->Value()));
    if (!first) out += ",\n";
    first = false;
    out += "{\"id\": \"" + EscapeJson(known == personOf.end() ? "" : known->second) +
           "\", \"state\": \"" + EscapeJson(state->Value()) + "\", \"message\": \"" +
           EscapeJson(message ? message->Value() : std::string_view()) + "\"}";
  }
  out += "\n]\n}";
  SendText(*this, "application/json", out);
}

// The reply document is begun first because its results are filled from two sides: members refused
// locally while the request is built, then the persons the register answers for.
void TDpoSyncRelayProvider::Execute() {
  if (PostData == nullptr || PostData->Size() == 0) return;
  EnsureConnected(this, Connection);
  TRollbackAtEnd rollback{*Connection};
  TXmlDocument out;
  TXmlNode* response = NewSoapReply(out, "dpo");
  TXmlNode* results = response->AddChild("results");
  TXmlNode* unassigned = response->AddChild("unassigned");

  PostData->SetPosition(0);
  TXmlDocument input;
  try {
    input.LoadFromString(PostData->ReadRest());
  } catch (const std::exception&) {
    throw Exception("Запрос не является SOAP запросом");
  }
  const TXmlNode* root = input.Root();
  if (root == nullptr || root->Name().empty()) throw Exception("Запрос не является SOAP запросом");
  TEnvelopeParts parts;
  if (!FindEnvelopeParts(input, parts, true)) throw Exception("Не найден элемент Envelope");
  const TXmlNode* header = parts.header;
  if (header == nullptr) throw Exception("Не найден элемент SOAP > Header");
  if (header->FindNode("wsdl:login") == nullptr)
    throw Exception("Не найден элемент SOAP > Header > wsdl:login");
  if (header->FindNode("wsdl:password") == nullptr)
    throw Exception("Не найден элемент SOAP > Header > wsdl:password");
  const TXmlNode* body = parts.body;
  // A missing Body is treated like a Body without the request element, so both end in the message
  // below.
  const TXmlNode* sync = body ? body->FindNode("wsdl:dpoSyncRequest") : nullptr;
  if (sync == nullptr) throw Exception("Не найден элемент SOAP > Body > wsdl:dpoSyncRequest");
  const TXmlNode* group = sync->FindNode("group_id");
  if (group == nullptr)
    throw Exception("Не найден элемент SOAP > Body > wsdl:dpoSyncRequest > group_id");
  const int64_t groupId = StrToIntDef(TrimBlank(group->Value()), 0);

  const TStringList params = RegisterParams(*Connection);
  // This check stands ahead of the group query, so a caller without a user gets the same refusal
  // whether or not the group exists.
  if (Context.UserID.empty())
    throw Exception("Отказано в доступе для неавторизованного пользователя");

  TXmlDocument request;
  TXmlNode* dpo = NewRelayEnvelope(request)->AddChild("wsdl:dpoSyncRequest");
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  q.SetSQL("select * from DPO_GROUPS_EXPORT(:GROUP_ID)");
  q.ParamByName("GROUP_ID").SetAsInt64(groupId);
  q.Open();
  if (q.Eof()) throw Exception("Группа не найдена");
  // The elements follow the columns of the procedure: a column START_DATE would be sent as
  // start_date. Adding or renaming a column there changes the message to the register. Only the
  // first row is used.
  for (int i = 0; i < q.FieldCount(); ++i)
    dpo->AddChild(LowerAscii(q.Fields(i).FieldName()))->SetValue(ColumnText(q.Fields(i)));
  q.Close();

  TXmlNode* list = dpo->AddChild("personsList");
  std::map<std::string, std::string> nameOf;  // person_id -> person_name
  q.SetSQL("select * from DPO_GROUP_MEMBERS(:GROUP_ID)");
  q.ParamByName("GROUP_ID").SetAsInt64(groupId);
  q.Open();
  for (; !q.Eof(); q.Next()) {
    const std::string personId = q.FieldByName("PERSON_ID").AsString();
    const std::string personName = q.FieldByName("PERSON_NAME").AsString();
    // A member without a register id is answered here with status 0 and is not sent. If this holds
    // for the whole group, the request still goes out with an empty personsList.
    if (q.FieldByName("PERSON_REGID").IsNull()) {
      TXmlNode* person = results->AddChild("person");
      person->AddChild("person_id")->SetValue(personId);
      person->AddChild("person_name")->SetValue(personName);
      person->AddChild("status")->SetValue("0");
      person->AddChild("message")->SetValue("Не зарегистрирован в РК");
      continue;
    }
    nameOf[personId] = personName;
    TXmlNode* person = list->AddChild("person");
    for (int i = 0; i < q.FieldCount(); ++i) {
      const std::string name = LowerAscii(q.Fields(i).FieldName());
      // The name is held back from the register and kept in nameOf, from which it is added to the
      // reply again.
      if (name != "person_name") person->AddChild(name)->SetValue(ColumnText(q.Fields(i)));
    }
  }
  q.Close();

  TXmlDocument answer;
  const TXmlNode* remote = Relay(params, "sync", request, answer);
  // Both sections must be present in the reply, but either may be empty; the loops then add
  // nothing.
  const TXmlNode* remoteResults = remote->FindNode("results");
  if (remoteResults == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > results");
  const TXmlNode* remoteUnassigned = remote->FindNode("unassigned");
  if (remoteUnassigned == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > unassigned");
  for (const TXmlNode* item : FromFirstPerson(*remoteResults)) {
    TXmlNode* person = results->AddChild("person");
    // Names and values are copied one level deep, which suits flat person records; elements nested
    // further down would not be carried over.
    for (const TXmlNode* child : item->Children())
      person->AddChild(child->Name())->SetValue(child->Value());
    const TXmlNode* id = item->FindNode("person_id");
    // An entry with no person_id, or with one that was not sent, still gets a person_name element,
    // only empty, so readers can rely on finding it.
    auto known = id ? nameOf.find(std::string(id->Value())) : nameOf.end();
    person->AddChild("person_name")->SetValue(known == nameOf.end() ? "" : known->second);
  }
  // These persons are passed on as received, with no name looked up for them.
  for (const TXmlNode* item : FromFirstPerson(*remoteUnassigned)) {
    TXmlNode* person = unassigned->AddChild("person");
    for (const TXmlNode* child : item->Children())
      person->AddChild(child->Name())->SetValue(child->Value());
  }
  SetSoapReply(*this, out);
}

void InitializeDpoServiceProviderUnit() {
  RegisterContentProvider<TCreateRequestRelayProvider>();
  RegisterContentProvider<TDpoSyncRelayProvider>();
}

}  // namespace morvanta
