/*
 * Serves the school's smart-card operations by standing between a workstation's SOAP request and
 * the JSON card service. RunCardOperation drives nearly all of them along one path: parse the
 * request, check the rights and read the person and task settings in one transaction, commit, call
 * the outside services with that transaction closed, then store the accepted result in a new
 * transaction and answer. RunServicer is a shorter path of its own that writes through the
 * provider's Writer. The provider classes at the end only choose the TCardKind, which decides the
 * address, the required elements and what is stored.
 */
#include "exchanges/register/SmartCardsServiceProvider.h"

#include <memory>
#include <vector>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/register/RksHandlerUnit.h"
#include "exchanges/register/RksUlsLookup.h"
#include "foundation/JsonClientHandler.h"
#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/ServerUtils.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/IniFiles.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "server/AccessList.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

constexpr std::string_view kCardPath = "/api/velistrum/";

// The kind steers the branches of RunCardOperation. Check works as a trial of NewCard: it takes
// the person from the obj_id parameter instead of a body, goes to its own operation and stores
// nothing in the database.
enum class TCardKind { NewCard, Spare, Replace, Return, Update, Find, Check, Servicer };

struct TCardSpec {
  const char* operation;  // appended to the card service base
  const char* name;       // in error texts
};

TCardSpec SpecOf(TCardKind kind) {
  switch (kind) {
    case TCardKind::NewCard:
      return {"create/", "create"};
    case TCardKind::Spare:
      return {"spare/", "spare"};
    case TCardKind::Replace:
      return {"replace/", "replace"};
    case TCardKind::Return:
      return {"return/", "return"};
    case TCardKind::Update:
      return {"update/", "update"};
    case TCardKind::Find:
      return {"find/", "find"};
    case TCardKind::Check:
      return {"create2", "create2"};
    case TCardKind::Servicer:
      return {"getcustomerbyorganization?uid=", "getcustomerbyorganization"};
  }
  return {"", ""};
}

// Joins a transaction that is already open instead of starting another; the caller's Commit then
// ends that one as well.
void StartOpen(TZConnection& connection) {
  if (!connection.InTransaction()) connection.StartTransaction();
}

[[noreturn]] void OperatorFailure(const TCardSpec& spec, const std::string& cause) {
  throw EInOutError("Ошибка выполнения запроса operator > " + std::string(spec.name) + ": " +
                    cause);
}

std::string Text(const TXmlNode* node) {
  return node ? std::string(node->Value()) : std::string();
}

// The workstation's request, checked in the order its error texts give.
struct TWorkstationRequest {
  TXmlDocument document;
  // Points into document, so it lives as long as this object. Value and Has dereference it and may
  // be called only after ReadWorkstationRequest has succeeded.
  TXmlNode* person = nullptr;
  // Travels in the header's wsdl:password element and names the sign-in record for requests
  // without a user; 0 when the text is no number.
  int64_t logId = 0;

  std::string Value(std::string_view name) const { return Text(person->FindNode(name)); }
  bool Has(std::string_view name) const { return person->FindNode(name) != nullptr; }
};

void ReadWorkstationRequest(TStream& body, TWorkstationRequest& request,
                            std::initializer_list<const char*> required) {
  // Each level is tested before the next is entered, so the error names the outermost missing
  // element. The required names are tested for presence only: an empty element passes. The
  // parser's own error is replaced by one fixed text.
  body.SetPosition(0);
  const std::string text = body.ReadRest();
  try {
    request.document.LoadFromString(text);
  } catch (const std::exception&) {
    throw Exception("Запрос не является SOAP запросом");
  }
  const TXmlNode* root = request.document.Root();
  if (root == nullptr || root->Name().empty()) throw Exception("Запрос не является SOAP запросом");
  TEnvelopeParts parts;
  if (!FindEnvelopeParts(request.document, parts, true))
    throw Exception("Не найден элемент Envelope");
  const TXmlNode* header = parts.header;
  if (header == nullptr) throw Exception("Не найден элемент SOAP > Header");
  if (header->FindNode("wsdl:login") == nullptr)
    throw Exception("Не найден элемент SOAP > Header > wsdl:login");
  const TXmlNode* password = header->FindNode("wsdl:password");
  if (password == nullptr) throw Exception("Не найден элемент SOAP > Header > wsdl:password");
  request.logId = StrToIntDef(TrimBlank(password->Value()), 0);
  const TXmlNode* soapBody = parts.body;
  if (soapBody == nullptr) throw Exception("Не найден элемент SOAP > Body");
  request.person = soapBody->FindNode("wsdl:person");
  if (request.person == nullptr) throw Exception("Не найден элемент SOAP > Body > wsdl:person");
  for (const char* name : required)
    if (!request.Has(name))
      throw Exception(std::string("Не найден элемент SOAP > Body > wsdl:person > ") + name);
}

// Card rights: "app.odb(475)" decides when present, else "app.odb(543)".
void CheckCardRights(const TContentProvider& p) {
  if (p.Context.UserID == GetWebAdminId()) return;
  const TAccessListItem* entry = nullptr;
  if (p.Context.AccessList) {
    // The outer loop runs over the names, so the order of the access list does not matter. With
    // 475 at role 0 and 543 at role 1 the search stops at 475 and access is refused.
    for (const char* name : {"app.odb(475)", "app.odb(543)"}) {
      for (const TAccessListItem& item : *p.Context.AccessList)
        if (item.Name == name) {
          entry = &item;
          break;
        }
      if (entry) break;
    }
  }
  if (entry == nullptr || entry->Role < 1) throw Exception("Нет доступа для работы с картами");
}

std::string TaskParams(TZConnection& connection, const char* reference, const char* missing) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select FIRST 1 TASKPARAMS from DC_TASKS where TASK_REF = :RN");
  q.ParamByName("RN").SetAsString(reference);
  q.Open();
  if (q.Eof()) throw Exception(missing);
  return q.Fields(0).AsString();
}

TStringList ReadCardServiceParameters(TZConnection& connection) {
  TStringList params;
  params.SetText(
      TaskParams(connection, "food_benefits:default",
                 "Не настроена задача взаимодействия с СКУД/СОП (задача food_benefits)"));
  params.SetValues("uri", CardServiceBase(params.Values("uri")));
  return params;
}

TStringList ReadRegisterParameters(TZConnection& connection) {
  TStringList params;
  params.SetText(TaskParams(connection, "velistra.rks:update",
                            "Не настроена задача взаимодействия с Ostrevan (задача velistra.rks)"));
  const std::string uri = params.Values("uri");
  if (uri.empty() || uri.back() != '/') params.SetValues("uri", uri + "/");
  return params;
}

// The card service's Basic credentials, read and deciphered for each call;
// an empty or undecipherable setting sends none.
std::string CardServiceCredentials() {
  TIniFile ini(GetSettingsFileName());
  const std::string stored = ini.ReadString("System", "CardServiceCredentials", "");
  if (stored.empty()) return {};
  std::string name, password;
  DecodeAuthPair(stored, name, password);
  if (name.empty()) return {};
  return name + ":" + password;
}

// Calls the card service; the reply text, or an input/output error.
std::string CallCardService(const TStringList& base, const std::string& uri, const TCardSpec& spec,
                            TXmlDocument* request) {
  // Works on a copy, so the caller's uri and time-outs stay as read. Find and the servicer call
  // pass a null request.
  TStringList params;
  params.SetText(base.Text());
  params.SetValues("uri", uri);
  params.SetValues("method", "POST");
  params.SetValues("connect_timeout", "120");
  params.SetValues("read_timeout", "300");
  params.SetValues("authentication", CardServiceCredentials());
  std::string error, reply;
  try {
    TJsonClientInterfaceHandler::Request(error, params, request, reply);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) OperatorFailure(spec, error);
  // The service answers in JSON, so a reply that starts as XML is taken for a general server error
  // before anyone tries to decode it.
  if (reply.compare(0, 2, "<?") == 0)
    OperatorFailure(spec, "сервер вернул общую ошибку вместо нормального ответа");
  return reply;
}

// A group of writes in a transaction of its own; a database error rolls it
// back and fails with `prefix` and the database's text.
template <class Body>
void StoreGroup(TZConnection& connection, const char* prefix, Body body) {
  // The commit lies inside the try, so a refusal at commit time is rolled back and reported like a
  // failed statement. The body must use the same connection and leave the commit to this function.
  try {
    StartOpen(connection);
    body();
    connection.Commit();
  } catch (const std::exception& e) {
    RollbackOpenTransaction(connection);
    throw Exception(prefix + DatabaseErrorText(e));
  }
}

void ValAdd(TZConnection& connection, int paramId, int64_t objId, const std::string& value) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select * from VAL_ADD(:PARAM_ID, :OBJ_ID, :VAL)");
  // Callers pass 0 for a person type without a known parameter, and the procedure then gets null.
  if (paramId > 0)
    q.ParamByName("PARAM_ID").SetAsInteger(paramId);
  else
    q.ParamByName("PARAM_ID").Clear();
  q.ParamByName("OBJ_ID").SetAsInt64(objId);
  q.ParamByName("VAL").SetAsString(value);
  q.Open();
  q.Close();
}

int NotesParam(int personType) {
  switch (personType) {
    case 10:
      return 2921;
    case 14:
      return 2922;
    case 20:
      return 2923;
    default:
      return 0;
  }
}

// The account-number lookup of newcard and check; a register that cannot
// be reached or refuses gives up the lookup with a message, not the card.
struct TUlsLookup {
  // Empty with givenUp false means the register answered but gave no number; with givenUp true the
  // message holds the reason.
  std::string number;
  std::string message;
  bool givenUp = false;
};

// params comes by value, so the address and headers set here do not reach the caller's list.
// Failure to send is returned as givenUp, not raised, which lets the card request go on without a
// number.
TUlsLookup LookUpUls(TStringList params, TMemoryStream& body) {
  LogMessage("В личном деле нет УЛС, запрашиваем...");
  TUlsLookup result;
  const std::string signature = SignStream(body);
  body.SetPosition(0);
  params.SetValues("uri", params.Values("uri") + "api/rks/find_uls?s=" + signature);
  params.SetValues("method", "POST");
  params.SetValues("SOAPAction", "");
  if (params.Values("connect_timeout").empty()) params.SetValues("connect_timeout", "120");
  if (params.Values("read_timeout").empty()) params.SetValues("read_timeout", "300");
  TSoapClientInterfaceHandler client;
  std::string reply;
  if (!client.SendPackage(params, &body, reply)) {
    result.givenUp = true;
    result.message = reply.empty() ? std::string("Сетевая ошибка") : reply;
    const size_t text = result.message.find("text");
    // Cuts the message out of a JSON error without decoding it. In {"code":5,"text":"Busy"} the
    // word text stands at 11, adding 7 skips text":" and leaves Busy"}, and dropping the last two
    // characters gives Busy. It relies on text being the last member; a shorter remainder becomes
    // empty.
    if (result.message.compare(0, 8, "{\"code\":") == 0 && text != std::string::npos) {
      std::string cut = result.message.size() > text + 7 ? result.message.substr(text + 7) : "";
      cut.resize(cut.size() >= 2 ? cut.size() - 2 : 0);
      result.message = cut;
    }
    return result;
  }
  result.number = FindUlsReplyNumber(reply);
  return result;
}

// Person data as members of the card service request.
int AddPersonData(TZReadOnlyQuery& q, TXmlNode& request) {
  // Each column becomes a child named after it in lower case, so the columns of
  // SCARDS_GET_PERSDATA fix the member names the service sees. The returned type is the remainder
  // by 1000, 1014 giving 14, while the request keeps the full value.
  int personType = 0;
  for (int i = 0; i < q.FieldCount(); ++i) {
    const TField& field = q.Fields(i);
    const std::string name = LowerAscii(field.FieldName());
    if (name == "documents") {
      AddPersonDocuments(*request.AddChild("documents"), field.AsString());
      continue;
    }
    request.AddChild(name)->SetValue(field.AsString());
    if (name == "person_type")
      personType = static_cast<int>(StrToIntDef(field.AsString(), 0) % 1000);
  }
  return personType;
}

void NotesValue(const TXmlNode& notes, std::string& value) {
  for (const TXmlNode* note : notes.Children()) {
    // Entries are joined by a carriage return: children a and b with values 1 and 2 give a=1, CR,
    // b=2.
    if (!value.empty()) value += '\r';
    value.append(note->Name());
    value += '=';
    value.append(note->Value());
  }
}

// USER_ID of SCARDS_CARD_SET: 1 for the web administrator, the user's id,
// or null for a sign-in record.
void SetCardUser(TZReadOnlyQuery& q, const TContentProvider& p) {
  const std::string& user = p.Context.UserID;
  if (user.empty())
    q.ParamByName("USER_ID").Clear();
  else if (user == GetWebAdminId())
    q.ParamByName("USER_ID").SetAsInt64(1);
  else
    q.ParamByName("USER_ID").SetAsInt64(StrToInt(user));
}

struct TPersonValueParams {
  // Parameter ids for VAL_ADD; each person type keeps the same six facts under ids of its own.
  int last, first, mid, birth, sex, snils;
};

bool PersonValueParams(int personType, TPersonValueParams& out) {
  switch (personType) {
    case 10:
      out = {55, 56, 57, 89, 88, 1409};
      return true;
    case 14:
      out = {59, 60, 61, 241, 239, 2455};
      return true;
    case 20:
      out = {128, 129, 130, 143, 2544, 2365};
      return true;
    default:
      return false;
  }
}

bool IsIsoDate(const std::string& text) {
  // Checks the shape, not the calendar: 2024-13-45 passes. The update branch cuts the date at
  // fixed positions and depends on this length of 10.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

void RunCardOperation(TContentProvider& p, TCardKind kind);

}  // namespace

void AddPersonDocuments(TXmlNode& documents, std::string_view text) {
  // Marks the element as an array before any record is read, so an empty text still gives an array
  // without documents.
  documents.SetAttribute("json:array", "1");
  while (!text.empty()) {
    // Records end at a semicolon and fields at a bar: 7|1|AB|123|2020-01-02; gives one document,
    // the closing semicolon adding none. An empty record between two semicolons has no fields and
    // is refused, and so is a record whose fifth field is empty and last, as it is not counted.
    // Fields after the fifth are ignored.
    const size_t end = text.find(';');
    std::string_view record = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::vector<std::string_view> fields;
    while (!record.empty()) {
      const size_t bar = record.find('|');
      fields.push_back(record.substr(0, bar));
      record = bar == std::string_view::npos ? std::string_view() : record.substr(bar + 1);
    }
    // The cast matters: where char is signed, the UTF-8 bytes of Cyrillic letters are negative and
    // would otherwise count as below 32.
    for (std::string_view field : fields)
      for (char c : field)
        if (static_cast<unsigned char>(c) < 32)
          throw Exception("Недопустимый служебный символ в одном из полей документа");
    if (fields.size() < 5) throw Exception("Недопустимый формат сведений о документе");
    TXmlNode* document = documents.AddChild("document");
    const char* names[] = {"id", "type", "serie", "number", "issue_date"};
    for (size_t i = 0; i < 5; ++i) document->AddChild(names[i])->SetValue(fields[i]);
  }
}

std::string CardServiceBase(const std::string& taskUri) {
  // The task stores the address of the meal upload; all after kCardPath is cut off and card/ put
  // in its place. An address without that path, an empty one included, raises.
  const size_t at = taskUri.find(kCardPath);
  if (at == std::string::npos)
    throw Exception(
        "В задаче взаимодействия СКУД/СОП (задача food_benefits) неверно задан или не задан адрес "
        "сервера");
  return taskUri.substr(0, at + kCardPath.size()) + "card/";
}

namespace {

void RunServicer(TContentProvider& p) {
  const TCardSpec spec = SpecOf(TCardKind::Servicer);
  EnsureConnected(&p, p.Connection);
  TZConnection& c = *p.Connection;
  std::string orgId;
  TStringList params;
  try {
    StartOpen(c);
    CheckCardRights(p);
    TZReadOnlyQuery q;
    q.SetConnection(&c);
    q.SetSQL(
        "select first 1 OBJ_ID from LINKS where PARENT_ID is null and OBJ_TYPE_ID = 2 and "
        "DATE_DEL is null");
    try {
      q.Open();
    } catch (const std::exception& e) {
      throw Exception("Ошибка получения данных об организации: " + DatabaseErrorText(e));
    }
    if (q.Eof()) throw Exception("Объект организации не найден в базе");
    orgId = q.Fields(0).AsString();
    q.Close();
    params = ReadCardServiceParameters(c);
    // Committed before the call, so no transaction stays open while the service is awaited.
    c.Commit();
  } catch (...) {
    RollbackOpenTransaction(c);
    throw;
  }
  std::string base = params.Values("uri");
  // The base ends in /card/, and this operation sits one level higher: taking out /card leaves the
  // slash, to which the operation and the school's id are added.
  for (size_t at; (at = base.find("/card")) != std::string::npos;) base.erase(at, 5);
  const std::string reply = CallCardService(params, base + spec.operation + orgId, spec, nullptr);
  // The reply is checked member by member before anything is written, so an incomplete one changes
  // nothing.
  TXmlDocument scratch;
  DecodeJson(reply, scratch.Root());
  const TXmlNode* data = scratch.Root()->FindNode("data");
  if (data == nullptr) OperatorFailure(spec, "нет data в ответе");
  const TXmlNode* customer = data->FindNode("customer");
  if (customer == nullptr) OperatorFailure(spec, "нет data.customer в ответе");
  const TXmlNode* inn = customer->FindNode("inn");
  if (inn == nullptr) OperatorFailure(spec, "нет data.customer.inn в ответе");
  const TXmlNode* shortName = customer->FindNode("shortName");
  if (shortName == nullptr) OperatorFailure(spec, "нет data.customer.shortName в ответе");
  const std::string name = Text(inn) + " " + Text(shortName);

  p.Writer->OpenTag("data");
  std::string count;
  try {
    StartOpen(c);
    TZReadOnlyQuery q;
    q.SetConnection(&c);
    // Counting the procedure's rows makes it run to its end and gives the number reported as
    // updated_count.
    q.SetSQL("select count(*) from FOOD_UPDATE_SERVICER(:NAME)");
    q.ParamByName("NAME").SetAsString(name);
    q.Open();
    count = q.Fields(0).AsString();
    q.Close();
    c.Commit();
  } catch (...) {
    RollbackOpenTransaction(c);
    throw;
  }
  p.Writer->WriteAttribute("updated_count", count);
  for (const TXmlNode* child : customer->Children())
    p.Writer->WriteAttribute(child->Name(), child->Value());
  p.Writer->CloseTag("data");
}

void RunCardOperation(TContentProvider& p, TCardKind kind) {
  if (kind == TCardKind::Servicer) return RunServicer(p);
  const TCardSpec spec = SpecOf(kind);
  const bool readsBody = kind != TCardKind::Check;
  // An empty body ends the call silently, with neither a reply nor an error.
  if (readsBody && (p.PostData == nullptr || p.PostData->Size() == 0)) return;
  EnsureConnected(&p, p.Connection);
  TZConnection& c = *p.Connection;

  TWorkstationRequest ws;
  std::string id, rfid, carddata;
  if (readsBody) {
    switch (kind) {
      case TCardKind::Find:
        ReadWorkstationRequest(*p.PostData, ws, {"rfid", "carddata"});
        break;
      case TCardKind::Update:
        ReadWorkstationRequest(*p.PostData, ws,
                               {"id", "reg_id", "name_last", "name_first", "birth_date"});
        // Checked before the card service hears of the change: the values
        // are written only after it accepted.
        for (const char* name : {"sex", "snils"})
          if (!ws.Has(name))
            throw Exception(std::string("Не найден элемент SOAP > Body > wsdl:person > ") + name);
        if (!IsIsoDate(ws.Value("birth_date")))
          throw EConvertError("Неверный формат даты рождения: " + ws.Value("birth_date"));
        break;
      default:
        ReadWorkstationRequest(*p.PostData, ws, {"id", "rfid", "carddata"});
    }
    id = ws.Value("id");
    rfid = ws.Value("rfid");
    carddata = ws.Value("carddata");
  } else {
    id = p.Params ? p.Params->Values("obj_id") : "";
  }
  // An id that is no number becomes 0 for the database, while the service still receives the text
  // as sent.
  const int64_t objId = StrToIntDef(TrimBlank(id), 0);

  switch (kind) {
    case TCardKind::NewCard:
      LogMessage("Авторизация основной карты доступа: персона " + id + ", карта " + carddata);
      break;
    case TCardKind::Spare:
      LogMessage("Авторизация временной карты доступа: персона " + id + ", карта " + carddata);
      break;
    case TCardKind::Replace:
      LogMessage("Замены карты доступа: персона " + id + ", карта " + carddata);
      break;
    case TCardKind::Return:
      LogMessage("Возврат карты доступа: персона " + id + ", карта " + carddata);
      break;
    case TCardKind::Find:
      LogMessage("Поиск карты доступа: номер карты " + carddata + ", RFID " + rfid);
      break;
    case TCardKind::Update:
      LogMessage("Синхронизируем изменения СКУД/СОП: персона " + id + ", regid " +
                 ws.Value("reg_id"));
      break;
    default:
      break;
  }

  // These two kinds look for a missing uls in the register and return it in the reply.
  const bool withUls = kind == TCardKind::NewCard || kind == TCardKind::Check;
  TXmlDocument request;
  TXmlNode* root = request.Root();
  root->SetName("request");
  int personType = 0;
  std::string uls;
  TMemoryStream ulsBody;
  TStringList cardParams, registerParams;
  // All that the outside calls need is read in this one transaction: rights, person, lookup body
  // and the tasks' settings. A missing task therefore fails before any service hears of the
  // operation.
  try {
    StartOpen(c);
    // A signed-in user, and Check in any case, is judged by the access list; a workstation request
    // without a user is judged by its sign-in record.
    if (!readsBody || !p.Context.UserID.empty())
      CheckCardRights(p);
    else
      CheckSignInRecord(p, ws.logId);
    if (kind == TCardKind::Update) {
      root->AddChild("suid")->SetValue(id);
      root->AddChild("reg_id")->SetValue(ws.Value("reg_id"));
      root->AddChild("surname")->SetValue(ws.Value("name_last"));
      root->AddChild("name")->SetValue(ws.Value("name_first"));
      // name_mid is optional: when absent it is left out here but stored as an empty text after
      // acceptance.
      if (ws.Has("name_mid")) root->AddChild("patronymic")->SetValue(ws.Value("name_mid"));
      root->AddChild("dob")->SetValue(ws.Value("birth_date"));
    } else if (kind != TCardKind::Find) {
      root->AddChild("suid")->SetValue(id);
      root->AddChild("rfid")->SetValue(rfid);
      root->AddChild("carddata")->SetValue(carddata);
    }
    if (kind != TCardKind::Find) {
      TZReadOnlyQuery q;
      q.SetConnection(&c);
      // For Update the names and birth date come from the workstation, so the query leaves them
      // out and adds what the request lacks. The stored REG_ID goes as reg_id_old beside the new
      // reg_id.
      q.SetSQL(kind == TCardKind::Update
                   ? "select SCHOOL_ID, REG_ID AS REG_ID_OLD, PERSON_TYPE, CLASS, CLASS_TYPE, "
                     "IS_OUTER, BENEFIT, BENEFIT_FROM, BENEFIT_TO from SCARDS_GET_PERSDATA(:OBJ_ID)"
                   : "select * from SCARDS_GET_PERSDATA(:OBJ_ID)");
      q.ParamByName("OBJ_ID").SetAsInt64(objId);
      try {
        q.Open();
      } catch (const std::exception& e) {
        throw Exception("Ошибка получения данных о персоне: " + DatabaseErrorText(e));
      }
      // Without a row personType stays 0 and the request goes out without person data.
      if (!q.Eof()) personType = AddPersonData(q, *root);
      q.Close();
      uls = Text(root->FindNode("uls"));
      if (withUls && uls.empty()) WriteFindUlsBody(c, objId, ulsBody);
    }
    cardParams = ReadCardServiceParameters(c);
    if (withUls) registerParams = ReadRegisterParameters(c);
    c.Commit();
  } catch (...) {
    RollbackOpenTransaction(c);
    throw;
  }

  TUlsLookup lookup;
  if (withUls && uls.empty()) {
    lookup = LookUpUls(registerParams, ulsBody);
    // A lookup given up leaves uls empty and the card is still requested; the reason goes back as
    // uls_message.
    if (!lookup.givenUp) {
      if (lookup.number.empty()) {
        LogMessage("УЛС не найден, отправляем запрос на выдачу карты без него");
      } else {
        LogMessage("Найден УЛС " + lookup.number +
                   (kind == TCardKind::Check ? ", но в тестовом режиме не сохраняем" : ""));
        // The person query may already have added an empty uls, which is filled rather than
        // doubled.
        TXmlNode* node = root->FindNode("uls");
        if (node == nullptr) node = root->AddChild("uls");
        node->SetValue(lookup.number);
        // The number is kept only for a new card and a person_type of exactly 10, in a transaction
        // that commits before the card service is called; a later refusal of the card does not
        // undo it.
        if (kind == TCardKind::NewCard && Text(root->FindNode("person_type")) == "10") {
          try {
            StartOpen(c);
            AddPersonUls(c, objId, lookup.number);
            c.Commit();
          } catch (...) {
            RollbackOpenTransaction(c);
            throw;
          }
        }
      }
      uls = lookup.number;
    }
  }

  std::string uri = cardParams.Values("uri") + spec.operation;
  if (kind == TCardKind::Find) {
    const std::string filter =
        "active=" + (ws.Has("active") ? PercentEncode(ws.Value("active")) : std::string("0"));
    // RFID wins when both are given; the card number is the second choice.
    if (!rfid.empty())
      uri = cardParams.Values("uri") + "find/bycardrfid?rfid=" + PercentEncode(rfid) + "&" + filter;
    else if (!carddata.empty())
      uri = cardParams.Values("uri") + "find/bycardnumber?cardnumber=" + PercentEncode(carddata) +
            "&" + filter;
    else
      throw EInOutError(
          "Пустой запрос поиска - не указан ни RFID, ни номер карты. Возможно, карта или "
          "считыватель неисправны, либо карта не той системы");
  }
  const std::string reply =
      CallCardService(cardParams, uri, spec, kind == TCardKind::Find ? nullptr : &request);

  TXmlDocument out;
  TXmlNode* response = NewSoapReply(out, "scudservices");
  // The service's members become children of the reply, so the workstation receives them together
  // with the additions below.
  DecodeJson(reply, response);
  const TXmlNode* status = response->FindNode("status");
  if (kind == TCardKind::Find) {
    if (status == nullptr) response->AddChild("status")->SetValue("0");
    if (response->FindNode("users") == nullptr) OperatorFailure(spec, "ответ невалиден");
    return SetSoapReply(p, out);
  }
  if (status == nullptr) OperatorFailure(spec, "ответ невалиден");
  // Any other status is no error here: no card or person data is stored and the workstation reads
  // the refusal in the reply.
  const bool accepted = status->Value() == "0";
  if (withUls) {
    response->AddChild("uls")->SetValue(uls);
    if (lookup.givenUp) response->AddChild("uls_message")->SetValue(lookup.message);
  }

  const bool issues =
      kind == TCardKind::NewCard || kind == TCardKind::Spare || kind == TCardKind::Replace;
  if (issues && !accepted) {
    for (const char* name : {"carddata", "notes"})
      if (response->FindNode(name) == nullptr) response->AddChild(name)->SetValue("-");
  } else if (issues) {
    // The number stored is the one the service returned, not the one the workstation sent. Both
    // elements are checked before the write, so an incomplete reply stores no card; a spare card
    // needs no notes.
    const TXmlNode* issued = response->FindNode("carddata");
    if (issued == nullptr) OperatorFailure(spec, "нет поля carddata");
    const TXmlNode* notes = response->FindNode("notes");
    const bool withNotes = kind != TCardKind::Spare;
    if (withNotes && notes == nullptr) OperatorFailure(spec, "нет поля notes");
    const int cardKind = kind == TCardKind::NewCard ? 0 : kind == TCardKind::Spare ? 1 : 2;
    // Card and notes share one transaction: if the notes fail, the card record is rolled back too.
    StoreGroup(c, "Ошибка обновления данных карты: ", [&] {
      TZReadOnlyQuery q;
      q.SetConnection(&c);
      q.SetSQL("select * from SCARDS_CARD_SET(:OBJ_ID, " + std::to_string(cardKind) +
               ", :VAL, :USER_ID)");
      q.ParamByName("OBJ_ID").SetAsInt64(objId);
      q.ParamByName("VAL").SetAsString(Text(issued));
      SetCardUser(q, p);
      q.Open();
      q.Close();
      if (withNotes) {
        std::string value;
        NotesValue(*notes, value);
        ValAdd(c, NotesParam(personType), objId, value);
      }
    });
  } else if (kind == TCardKind::Return && accepted) {
    StoreGroup(c, "Ошибка обновления данных карты: ", [&] {
      TZReadOnlyQuery q;
      q.SetConnection(&c);
      q.SetSQL("select * from CARDS_RETURN(:OBJ_ID, :VAL)");
      q.ParamByName("OBJ_ID").SetAsInt64(objId);
      q.ParamByName("VAL").SetAsString(carddata);
      q.Open();
      q.Close();
    });
  } else if (kind == TCardKind::Update && accepted) {
    TPersonValueParams ids{};
    const bool known = PersonValueParams(personType, ids);
    const std::string birth = ws.Value("birth_date");
    // The order must match params below, since values pair with parameter ids by position. A birth
    // date 2010-03-07 becomes 07.03.2010; sex 0 becomes 183 and anything else 182.
    const std::string values[] = {
        ws.Value("name_last"),
        ws.Value("name_first"),
        ws.Value("name_mid"),
        birth.substr(8, 2) + "." + birth.substr(5, 2) + "." + birth.substr(0, 4),
        ws.Value("sex") == "0" ? "183" : "182",
        ws.Value("snils")};
    const int params[] = {ids.last, ids.first, ids.mid, ids.birth, ids.sex, ids.snils};
    StoreGroup(c, "Ошибка обновления данных персоны: ", [&] {
      // An unknown person type sends null as the parameter for all six values. They share one
      // transaction, so either all are stored or none.
      for (size_t i = 0; i < 6; ++i) ValAdd(c, known ? params[i] : 0, objId, values[i]);
    });
  }
  // Set last: a failed write raises before this, and no success reply is prepared.
  SetSoapReply(p, out);
}

}  // namespace

void TNewCardProvider::Execute() {
  RunCardOperation(*this, TCardKind::NewCard);
}
void TSpareCardProvider::Execute() {
  RunCardOperation(*this, TCardKind::Spare);
}
void TReplaceCardProvider::Execute() {
  RunCardOperation(*this, TCardKind::Replace);
}
void TReturnCardProvider::Execute() {
  RunCardOperation(*this, TCardKind::Return);
}
void TUpdatePersonProvider::Execute() {
  RunCardOperation(*this, TCardKind::Update);
}
void TFindCardProvider::Execute() {
  RunCardOperation(*this, TCardKind::Find);
}
void TCheckPersonProvider::Execute() {
  RunCardOperation(*this, TCardKind::Check);
}
void TUpdateSvcProvider::Execute() {
  RunCardOperation(*this, TCardKind::Servicer);
}

// A new provider class needs its line here to be registered.
void InitializeSmartCardsServiceProvider() {
  RegisterContentProvider<TNewCardProvider>();
  RegisterContentProvider<TSpareCardProvider>();
  RegisterContentProvider<TReplaceCardProvider>();
  RegisterContentProvider<TReturnCardProvider>();
  RegisterContentProvider<TUpdatePersonProvider>();
  RegisterContentProvider<TFindCardProvider>();
  RegisterContentProvider<TCheckPersonProvider>();
  RegisterContentProvider<TUpdateSvcProvider>();
}

}  // namespace morvanta
