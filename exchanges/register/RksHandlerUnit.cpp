#include "exchanges/register/RksHandlerUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/register/RksInternal.h"
#include "exchanges/register/RksUlsLookup.h"
#include "exchanges/register/RksUpdateRun.h"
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

constexpr const char* kSoapEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kNotSignedIn = "Отказано в доступе для неавторизованного пользователя";
constexpr const char* kSignInRefused = "Ошибка авторизации";

bool EndsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The last child whose name ends with `ending`, or null.
TXmlNode* LastChildEndingWith(const TXmlNode& parent, std::string_view ending) {
  TXmlNode* found = nullptr;
  for (TXmlNode* child : parent.Children())
    if (EndsWith(child->Name(), ending)) found = child;
  return found;
}

// A stored file's bytes; false when there is none.
bool ReadBlob(TZConnection& blobs, const std::string& id, std::string& bytes) {
  TZReadOnlyQuery q;
  q.SetConnection(&blobs);
  q.SetSQL("select VAL from BLOBS where BLOB_ID = :BLOB_ID");
  q.ParamByName("BLOB_ID").SetAsInt64(StrToInt(id));
  q.Open();
  if (q.Eof() || q.Fields(0).IsNull()) return false;
  bytes = q.Fields(0).AsString();
  return true;
}

std::string RequiredReplyValue(const TXmlNode& personReply, const std::string& name) {
  const TXmlNode* node = personReply.FindNode(name);
  if (node == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > person_reply > " + name);
  return std::string(node->Value());
}

const char* const kPreschoolQuery[] = {
    "SELECT L10.OBJ_ID, V55.SVAL, V56.SVAL, V57.SVAL, V89.VAL, V1409.SVAL, IIF(V88.LISTVAL_ID = "
    "182, 1, 0), C91.VAL, V441.LISTVAL_ID AS DOC_TYPE,",
    "V442.SVAL, V559.SVAL, V560.VAL, V562.SVAL,",
    "V128.SVAL, V129.SVAL, V130.SVAL, C1.VAL, C2.VAL, V1343.SVAL, A1.VAL, A2.VAL",
    "FROM LINKS L2",
    "JOIN LINKS L7 ON L7.PARENT_ID = L2.OBJ_ID AND L7.OBJ_TYPE_ID = 7 AND L7.DATE_DEL IS NULL",
    "JOIN LINKS L8 ON L8.PARENT_ID = L7.OBJ_ID AND L8.OBJ_TYPE_ID = 8 AND L8.DATE_DEL IS NULL",
    "JOIN VALL V49 ON V49.OBJ_ID = L8.OBJ_ID AND V49.PARAM_ID = 49 AND V49.IS_DEL = 0 AND "
    "V49.LISTVAL_ID = 36",
    "JOIN LINKS L9 ON L9.PARENT_ID = L8.OBJ_ID AND L9.OBJ_TYPE_ID = 9 AND L9.DATE_DEL IS NULL",
    "JOIN LINKS L10 ON L10.PARENT_ID = L9.OBJ_ID AND L10.OBJ_TYPE_ID = 10 AND L10.DATE_DEL IS NULL",
    "JOIN LINKS L20 ON L20.PARENT_ID = L10.OBJ_ID AND L20.OBJ_TYPE_ID = 20 AND L20.DATE_DEL IS "
    "NULL",
    "LEFT JOIN LINKS L20X ON L20X.PARENT_ID = L10.OBJ_ID AND L20X.OBJ_TYPE_ID = 20 AND "
    "L20X.DATE_DEL IS NULL AND L20X.OBJ_ID > L20.OBJ_ID",
    "JOIN VALS V55 ON V55.OBJ_ID = L10.OBJ_ID AND V55.PARAM_ID = 55 AND V55.IS_DEL = 0",
    "JOIN VALS V56 ON V56.OBJ_ID = L10.OBJ_ID AND V56.PARAM_ID = 56 AND V56.IS_DEL = 0",
    "LEFT JOIN VALS V57 ON V57.OBJ_ID = L10.OBJ_ID AND V57.PARAM_ID = 57 AND V57.IS_DEL = 0",
    "JOIN VALD V89 ON V89.OBJ_ID = L10.OBJ_ID AND V89.PARAM_ID = 89 AND V89.IS_DEL = 0",
    "LEFT JOIN VALS V1409 ON V1409.OBJ_ID = L10.OBJ_ID AND V1409.PARAM_ID = 1409 AND V1409.IS_DEL "
    "= 0",
    "LEFT JOIN VALL V88 ON V88.OBJ_ID = L10.OBJ_ID AND V88.PARAM_ID = 88 AND V88.IS_DEL = 0",
    "LEFT JOIN VALL V91 ON V91.OBJ_ID = L10.OBJ_ID AND V91.PARAM_ID = 91 AND V91.IS_DEL = 0",
    "LEFT JOIN LISTVAL_TEXT(V91.LISTVAL_ID) C91 ON V91.LISTVAL_ID IS NOT NULL",
    "LEFT JOIN VALS V1343 ON V1343.OBJ_ID = L10.OBJ_ID AND V1343.PARAM_ID = 1343 AND V1343.IS_DEL "
    "= 0",
    "LEFT JOIN ADR_GET(103, L10.OBJ_ID) A1 ON 1 = 1",
    "LEFT JOIN ADR_GET(111, L10.OBJ_ID) A2 ON 1 = 1",
    "JOIN LINKS L79 ON L79.PARENT_ID = L10.OBJ_ID AND L79.OBJ_TYPE_ID = 79 AND L79.DATE_DEL IS "
    "NULL",
    "JOIN VALL V441 ON V441.OBJ_ID = L79.OBJ_ID AND V441.PARAM_ID = 441 AND V441.IS_DEL = 0 AND "
    "V441.LISTVAL_ID IN (1370, 11343)",
    "LEFT JOIN VALS V442 ON V442.OBJ_ID = L79.OBJ_ID AND V442.PARAM_ID = 442 AND V442.IS_DEL = 0",
    "JOIN VALS V559 ON V559.OBJ_ID = L79.OBJ_ID AND V559.PARAM_ID = 559 AND V559.IS_DEL = 0",
    "JOIN VALD V560 ON V560.OBJ_ID = L79.OBJ_ID AND V560.PARAM_ID = 560 AND V560.IS_DEL = 0",
    "LEFT JOIN VALS V562 ON V562.OBJ_ID = L79.OBJ_ID AND V562.PARAM_ID = 562 AND V562.IS_DEL = 0",
    "JOIN VALL V614 ON V614.OBJ_ID = L79.OBJ_ID AND V614.PARAM_ID = 614 AND V614.IS_DEL = 0 AND "
    "V614.LISTVAL_ID = 1982",
    "JOIN VALS V128 ON V128.OBJ_ID = L20.OBJ_ID AND V128.PARAM_ID = 128 AND V128.IS_DEL = 0",
    "JOIN VALS V129 ON V129.OBJ_ID = L20.OBJ_ID AND V129.PARAM_ID = 129 AND V129.IS_DEL = 0",
    "LEFT JOIN VALS V130 ON V130.OBJ_ID = L20.OBJ_ID AND V130.PARAM_ID = 130 AND V130.IS_DEL = 0",
    "LEFT JOIN VALL V1573 ON V1573.OBJ_ID = L20.EXT_OBJ_ID AND V1573.PARAM_ID = 1573 AND "
    "V1573.IS_DEL = 0",
    "LEFT JOIN VALL V1562 ON V1562.OBJ_ID = L20.EXT_OBJ_ID AND V1562.PARAM_ID = 1562 AND "
    "V1562.IS_DEL = 0",
    "LEFT JOIN LISTVAL_TEXT(V1573.LISTVAL_ID) C1 ON V1573.LISTVAL_ID IS NOT NULL",
    "LEFT JOIN LISTVAL_TEXT(V1562.LISTVAL_ID) C2 ON V1562.LISTVAL_ID IS NOT NULL",
    "WHERE L2.PARENT_ID IS NULL AND L2.OBJ_TYPE_ID = 2 AND L2.DATE_DEL IS NULL AND L20X.LINK_ID IS "
    "NULL",
};

std::string PreschoolQueryText() {
  std::string sql;
  for (const char* line : kPreschoolQuery) {
    if (!sql.empty()) sql += "\n";
    sql += line;
  }
  return sql;
}

// RKS_ACCEPT_CHECK prepared once for every applicant of the request.
class TAcceptCheck {
 public:
  explicit TAcceptCheck(TZConnection& connection) {
    query_.SetConnection(&connection);
    query_.SetSQL(
        "select * from RKS_ACCEPT_CHECK(:NAME_LAST, :NAME_FIRST, :NAME_MID, :BIRTH_DATE, :SNILS, "
        ":CLAIM_ID, :REG_ID, :DOC_TYPE, :DOC_DATE, :DOC_NUM)");
    query_.Prepare();
  }
  struct TArgs {
    std::string nameLast, nameFirst, nameMid;
    TDateTime birthDate = 0;
    bool hasBirthDate = false;
    std::string snils, claimId, regId;
    std::string docType;  // a number or ""
    TDateTime docDate = 0;
    bool hasDocDate = false;
    std::string docNumber;
  };
  // IS_EXIST and MATCH_FIO of the check.
  std::pair<std::string, std::string> Run(const TArgs& a) {
    query_.Close();
    auto text = [&](const char* name, const std::string& value, bool nullWhenEmpty) {
      if (nullWhenEmpty && value.empty())
        query_.ParamByName(name).Clear();
      else
        query_.ParamByName(name).SetAsString(value);
    };
    text("NAME_LAST", a.nameLast, false);
    text("NAME_FIRST", a.nameFirst, false);
    text("NAME_MID", a.nameMid, true);
    if (a.hasBirthDate)
      query_.ParamByName("BIRTH_DATE").SetAsDate(a.birthDate);
    else
      query_.ParamByName("BIRTH_DATE").Clear();
    text("SNILS", a.snils, true);
    text("CLAIM_ID", a.claimId, false);
    text("REG_ID", a.regId, true);
    if (a.docType.empty())
      query_.ParamByName("DOC_TYPE").Clear();
    else
      query_.ParamByName("DOC_TYPE").SetAsInt64(StrToInt(a.docType));
    if (a.hasDocDate)
      query_.ParamByName("DOC_DATE").SetAsDate(a.docDate);
    else
      query_.ParamByName("DOC_DATE").Clear();
    text("DOC_NUM", a.docNumber, true);
    query_.Open();
    std::pair<std::string, std::string> result;
    if (!query_.Eof()) {
      result.first = query_.FieldByName("IS_EXIST").AsString();
      result.second = query_.FieldByName("MATCH_FIO").AsString();
    }
    query_.Close();
    return result;
  }

 private:
  TZReadOnlyQuery query_;
};

// "YYYY-MM-DD" as a date; false for "" or another text.
bool IsoDate(const std::string& text, TDateTime& value) {
  if (text.empty()) return false;
  value = ParseDateTimeText(text);
  return true;
}

void WriteReferenceList(TXmlCustomWriter& writer, TZConnection& connection, const char* name,
                        const std::string& sql) {
  writer.OpenTag(name);
  writer.WriteAttribute("json:array", "1");
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL(sql);
  q.Open();
  for (; !q.Eof(); q.Next()) {
    writer.OpenTag("e");
    writer.WriteAttribute("id", q.Fields(0).AsString());
    writer.WriteAttribute("value", q.Fields(1).AsString());
    writer.CloseTag("e");
  }
  writer.CloseTag(name);
}

}  // namespace

std::string ChildText(const TXmlNode* node, std::string_view name) {
  const TXmlNode* child = node ? node->FindNode(name) : nullptr;
  return child ? std::string(child->Value()) : std::string();
}

// The file database of the request's connection; the main name must carry
// "BASE.".
std::unique_ptr<TZConnection> ConnectBlobDatabase(const TZConnection& main) {
  if (UpperAscii(main.Database).find("BASE.") == std::string::npos)
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  return ConnectSibling(main, "BLOB.");
}

// Checks a register answer of the find and find_uls relays and returns its
// person_reply.
TXmlNode* PersonReply(const std::string& reply, TXmlDocument& answer, const std::string& op) {
  if (reply.compare(0, 5, "<?xml") != 0)
    throw Exception("Ответ сервера rks > " + op + " на запрос не соответствует формату XML");
  answer.LoadFromString(reply);
  const TXmlNode* root = answer.Root();
  if (!EndsWith(root->Name(), "Envelope")) throw Exception("Не найден элемент Envelope");
  const TXmlNode* body = LastChildEndingWith(*root, "Body");
  if (body == nullptr) throw Exception("Не найден элемент SOAP > Body");
  const TXmlNode* response = body->FindNode("response");
  if (response == nullptr) throw Exception("Не найден элемент SOAP > Body > response");
  TXmlNode* personReply = response->FindNode("person_reply");
  if (personReply == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > person_reply");
  return personReply;
}

void OpenPersonRows(TZReadOnlyQuery& query, int64_t objId, int mode) {
  query.SetSQL("select * from RKS_SERIALIZE(:OBJ_ID, :MODE)");
  query.ParamByName("OBJ_ID").SetAsInt64(objId);
  query.ParamByName("MODE").SetAsInteger(mode);
  query.Open();
}

void AddUls(TZConnection& connection, int64_t objId, const std::string& uls) {
  TZReadOnlyQuery q;
  q.SetConnection(&connection);
  q.SetSQL("select 1 from VAL_ADD(3482, :OBJ_ID, :VAL)");
  q.ParamByName("OBJ_ID").SetAsInt64(objId);
  q.ParamByName("VAL").SetAsString(uls);
  q.Open();
  q.Close();
}

std::string Iso(TDateTime value) {
  return FormatDateTime("yyyy-mm-dd", value);
}

std::string PreschoolDatabaseName(const std::string& mainName) {
  if (mainName.size() < 8 || UpperAscii(mainName.substr(mainName.size() - 8)) != "BASE.FDB")
    return "";
  return mainName.substr(0, mainName.size() - 8) + "DOU.FDB";
}

// ---------------------------------------------------------------------------
// TRksSecureProvider

void TRksSecureProvider::CheckAccess(TZReadOnlyQuery& query) {
  const std::string& user = Context.UserID;
  if (user.empty()) throw Exception(kNotSignedIn);
  if (user == GetWebAdminId()) return;
  query.Close();
  query.SetSQL(std::string("select first 1 1\n"
                           "from USERS U\n"
                           "join LUSERS LU on LU.USER_ID = U.USER_ID\n"
                           "join LEVELS L on L.LEVEL_ID = LU.LEVEL_ID and L.IS_DEL = 0\n"
                           "join TASKS T on T.TASK_ID = L.TASK_ID and T.IS_DEL = 0 and T.TASK_ID "
                           "in (") +
               kRksTaskRights +
               ")\n"
               "where U.USER_ID = :USER_ID");
  query.ParamByName("USER_ID").SetAsInt64(StrToInt(user));
  query.Open();
  const bool allowed = !query.Eof();
  query.Close();
  if (!allowed) throw Exception("Ошибка авторизации или нет достаточных прав доступа");
}

TStringList TRksSecureProvider::RegisterParams() {
  TStringList params;
  params.SetText(RegisterTaskParams(*Connection));
  std::string uri = params.Values("uri");
  if (uri.empty() || uri.back() != '/') params.SetValues("uri", uri + "/");
  return params;
}

void TRksSecureProvider::CompleteParams(TStringList& params) {
  params.SetValues("method", "POST");
  if (params.Values("connect_timeout").empty()) params.SetValues("connect_timeout", "120");
  if (params.Values("read_timeout").empty()) params.SetValues("read_timeout", "300");
}

bool TRksSecureProvider::HasBody() const {
  return PostData != nullptr && PostData->Size() > 0;
}

std::string TRksSecureProvider::BodyText() const {
  PostData->SetPosition(0);
  return PostData->ReadRest();
}

// ---------------------------------------------------------------------------
// Find relay

void CheckSignInRecord(TContentProvider& provider, int64_t logId) {
  // Counted by the connection's own address: a forwarded-for header would
  // give every guess a fresh count. An address that kept naming refused
  // records is refused whatever it names now.
  const std::string& address = provider.Context.PeerAddress;
  if (IsAddressLocked(address)) throw Exception(kSignInRefused);
  bool open = false;
  if (logId > 0) {
    TZReadOnlyQuery q;
    q.SetConnection(provider.Connection);
    q.SetSQL("select DATE_ACTIVATE, DATE_EXIT from LOG where LOG_ID = :LOG_ID");
    q.ParamByName("LOG_ID").SetAsInt64(logId);
    RunQueryWithReconnect(q, true);
    open = !q.Eof() && q.FieldByName("DATE_EXIT").IsNull();
    q.Close();
  }
  if (!open) {
    NoteAddressFailure(address);
    throw Exception(kSignInRefused);
  }
}

void TRksFindRelayTask::CheckSignInRecord(int64_t logId) {
  morvanta::CheckSignInRecord(*this, logId);
}

void TRksFindRelayTask::Execute() {
  if (!HasBody()) return;
  EnsureConnected(this, Connection);
  FileIds.clear();

  TXmlDocument request;
  try {
    request.LoadFromString(BodyText());
  } catch (const EXmlException&) {
    throw Exception("Запрос не является SOAP запросом");
  }
  const TXmlNode* root = request.Root();
  if (root->Name().empty()) throw Exception("Запрос не является SOAP запросом");
  if (!EndsWith(root->Name(), "Envelope")) throw Exception("Не найден элемент Envelope");
  const TXmlNode* header = LastChildEndingWith(*root, "Header");
  if (header == nullptr) throw Exception("Не найден элемент SOAP > Header");
  if (header->FindNode("wsdl:login") == nullptr)
    throw Exception("Не найден элемент SOAP > Header > wsdl:login");
  const TXmlNode* password = header->FindNode("wsdl:password");
  if (password == nullptr) throw Exception("Не найден элемент SOAP > Header > wsdl:password");
  const TXmlNode* body = LastChildEndingWith(*root, "Body");
  if (body == nullptr) throw Exception("Не найден элемент SOAP > Body");
  const TXmlNode* person = body->FindNode("wsdl:person");
  if (person == nullptr) throw Exception("Не найден элемент SOAP > Body > wsdl:person");
  const TXmlNode* idNode = person->FindNode("id");
  if (idNode == nullptr) throw Exception("Не найден элемент SOAP > Body > wsdl:person > id");
  const std::string id(idNode->Value());
  int64_t logId = 0;
  if (!TryStrToInt(password->Value(), logId)) logId = 0;

  TStringList params = RegisterParams();
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  if (logId == 0)
    CheckAccess(query);
  else
    CheckSignInRecord(logId);

  std::unique_ptr<TZConnection> blobs = ConnectBlobDatabase(*Connection);
  const bool secondKind = id.rfind("mg:", 0) == 0;
  const int64_t objId = StrToInt(secondKind ? id.substr(3) : id);
  OpenPersonRows(query, objId, secondKind ? 1 : 0);

  TMemoryStream stream;
  {
    TJSONWriter writer(&stream);
    writer.SetFormatted(false);
    writer.OpenTag("Envelope");
    writer.OpenTag("Body");
    writer.OpenTag("personsList");
    writer.OpenTag("person");
    SerializeQuery(query, writer, [&](TSerializeSource& source, int) {
      const std::optional<std::string_view> path = source.Path();
      const std::optional<std::string_view> value = source.Value();
      if (!path || !value || *path == "profile_id" || path->find("file_id") == std::string::npos)
        return;
      if (std::find(FileIds.begin(), FileIds.end(), *value) == FileIds.end())
        FileIds.emplace_back(*value);
    });
    query.Close();
    writer.CloseTag("person");
    writer.CloseTag("personsList");
    writer.OpenTag("files");
    writer.WriteAttribute("json:array", "1");
    while (!FileIds.empty()) {
      const std::string fileId = FileIds.front();
      FileIds.erase(FileIds.begin());
      writer.OpenTag("file");
      writer.WriteElement("id", fileId);
      std::string bytes;
      writer.OpenTag("data");
      if (ReadBlob(*blobs, fileId, bytes)) writer.WriteValue(EncodeBase64(bytes));
      writer.CloseTag("data");
      writer.CloseTag("file");
    }
    writer.CloseTag("files");
    writer.Finish();
  }
  blobs.reset();
  CommitOpenTransaction(*Connection);

  const std::string signature = SignStream(stream);
  stream.SetPosition(0);
  params.SetValues("uri", params.Values("uri") + "webservice/rks/execute" +
                              (Params && Params->Values("force") == "1" ? "?force=1" : "?") +
                              "&s=" + signature);
  params.SetValues("SOAPAction", "find");
  CompleteParams(params);
  TSoapClientInterfaceHandler client;
  std::string reply;
  if (!client.SendPackage(params, &stream, reply))
    throw Exception("Ошибка выполнения запроса rks > find: " + reply);

  TXmlDocument answer;
  const TXmlNode* personReply = PersonReply(reply, answer, "find");
  const std::string status = RequiredReplyValue(*personReply, "status");
  const std::string regId = RequiredReplyValue(*personReply, "reg_id");
  const std::string personId = RequiredReplyValue(*personReply, "person_id");
  const std::string documentsStatus = RequiredReplyValue(*personReply, "documents_status");
  const TXmlNode* ldStatus = personReply->FindNode("ld_status");
  const TXmlNode* uls = personReply->FindNode("uls");
  const TXmlNode* altName = personReply->FindNode("alt_name");

  const int64_t statusBits = StrToInt(status);
  if (statusBits > 0 && (statusBits & (2 | 32768)) != 0 && !regId.empty()) {
    try {
      if (!Connection->InTransaction()) Connection->StartTransaction();
      TZQuery save;
      save.SetConnection(Connection);
      try {
        if (secondKind) {
          save.SetSQL("execute procedure RKS_SAVE_PERSON_ID(:PERSON_ID, :REG_ID, 1)");
        } else {
          save.SetSQL("execute procedure RKS_SAVE_PERSON_ID(:PERSON_ID, :REG_ID, 0, :F)");
          if (ldStatus)
            save.ParamByName("F").SetAsInt64(StrToInt(ldStatus->Value()));
          else
            save.ParamByName("F").Clear();
        }
        save.ParamByName("PERSON_ID").SetAsInt64(objId);
        save.ParamByName("REG_ID").SetAsString(regId);
        save.ExecSQL();
      } catch (const std::exception& e) {
        throw Exception("Ошибка сохранения данных: " + DatabaseErrorText(e));
      }
      // The second kind of object holds no account number.
      if (uls && !uls->Value().empty() && !secondKind) {
        try {
          AddUls(*Connection, objId, std::string(uls->Value()));
        } catch (const std::exception& e) {
          throw Exception("Ошибка сохранения УЛС: " + DatabaseErrorText(e));
        }
      }
      CommitOpenTransaction(*Connection);
    } catch (...) {
      RollbackOpenTransaction(*Connection);
      throw;
    }
  }

  TXmlDocument out;
  TXmlNode* envelope = out.Root();
  envelope->SetName("soap:Envelope");
  envelope->SetAttribute("xmlns:xs", "http://www.w3.org/2001/XMLSchema");
  envelope->SetAttribute("xmlns:soap", kSoapEnvelope);
  TXmlNode* response = envelope->AddChild("soap:Body")->AddChild("response");
  response->SetAttribute("xmlns", "http://" + Settings().ServerAddress + "/webservice/rks/wsdl");
  response->AddChild("person_id")->SetValue(personId);
  response->AddChild("reg_id")->SetValue(regId);
  response->AddChild("status")->SetValue(status);
  response->AddChild("documents_status")->SetValue(documentsStatus);
  if (altName) response->AddChild("alt_name")->SetValue(altName->Value());
  if (uls) response->AddChild("uls")->SetValue(uls->Value());
  ContentType = "application/soap+xml";
  ContentData = std::make_unique<TMemoryStream>();
  out.SaveToStream(*ContentData);
  ContentData->SetPosition(0);
}

// ---------------------------------------------------------------------------
// Feedback relay

void TRksFeedbackTask::Execute() {
  if (!HasBody()) return;
  EnsureConnected(this, Connection);
  TXmlDocument request;
  DecodeJson(BodyText(), request.Root());

  std::unique_ptr<TZConnection> blobs = ConnectBlobDatabase(*Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  CheckAccess(query);
  TStringList params = RegisterParams();

  TXmlDocument doc;
  TXmlNode* body = NewRelayEnvelope(doc);
  TXmlNode* ou = body->AddChild("wsdl:ou");
  query.SetSQL("select * from RKS_OU_INFO");
  query.Open();
  if (!query.Eof()) {
    ou->AddChild("id")->SetValue(query.FieldByName("OBJ_ID").AsString());
    ou->AddChild("name")->SetValue(query.FieldByName("NAME_SHORT").AsString());
    ou->AddChild("email")->SetValue(query.FieldByName("EMAIL").AsString());
  }
  query.Close();
  TXmlNode* list = body->AddChild("wsdl:personsList");

  bool started = false;
  for (const TXmlNode* item : request.Root()->Children()) {
    if (!started && item->Name() != "el") continue;
    started = true;
    const TXmlNode* idNode = item->FindNode("id");
    if (idNode == nullptr)
      throw EConvertError("Некорректный формат запроса, необходимо обновить Morvanta");
    const std::string id(idNode->Value());

    TXmlDocument data;
    try {
      OpenPersonRows(query, StrToInt(id), 0);
      TXmlMemoryWriter2 writer(&data, data.Root());
      SerializeQuery(query, writer);
    } catch (const std::exception&) {
      // A person the database cannot describe is reported by the copy below.
    }
    query.Close();
    const TXmlNode* root = data.Root();
    auto copy = [&](TXmlNode* target, const char* name) {
      const TXmlNode* node = root->FindNode(name);
      if (node == nullptr)
        throw Exception(std::string("Не найден элемент ") + name + " в данных персоны " + id);
      target->AddChild(name)->SetValue(node->Value());
    };
    TXmlNode* person = list->AddChild("person");
    for (const char* name : {"person_id", "type_id", "name_last", "name_first", "name_mid",
                             "birth_date", "snils", "sex"})
      copy(person, name);
    person->AddChild("text")->SetValue(ChildText(item, "text"));
    TXmlNode* attachments = person->AddChild("attachments");

    auto attach = [&](const TXmlNode* document, bool withSerie) {
      const std::string fileId = ChildText(document, "file_id");
      std::string bytes;
      if (!ReadBlob(*blobs, fileId, bytes)) {
        LogMessage("Файл документа " + fileId + " утрачен");
        return false;
      }
      TXmlNode* a = attachments->AddChild("attachment");
      a->SetAttribute("type", ChildText(document, "type"));
      a->SetAttribute("serie", withSerie ? ChildText(document, "serie") : "");
      a->SetAttribute("number", ChildText(document, "number"));
      a->SetAttribute("date", ChildText(document, "issue_date"));
      a->SetAttribute("file_name", ChildText(document, "file_name"));
      a->SetValue(EncodeBase64(bytes));
      return true;
    };
    auto documentsOf = [&](const char* listName) {
      std::vector<const TXmlNode*> found;
      const TXmlNode* holder = root->FindNode(listName);
      if (holder == nullptr) return found;
      bool seen = false;
      for (const TXmlNode* d : holder->Children()) {
        if (!seen && !SameTextAscii(d->Name(), "document")) continue;
        seen = true;
        found.push_back(d);
      }
      return found;
    };
    for (const TXmlNode* d : documentsOf("documents"))
      if (!ChildText(d, "file_id").empty()) attach(d, true);
    bool snilsScan = false;
    for (const TXmlNode* d : documentsOf("ext_docs"))
      if (ChildText(d, "type") == "1384" && !ChildText(d, "file_id").empty() && attach(d, false))
        snilsScan = true;
    if (!snilsScan && !ChildText(root, "snils").empty())
      throw Exception("При указанном номере СНИЛС должен быть прикреплен его скан (" +
                      ChildText(root, "name_last") + " " + ChildText(root, "name_first") + ")");
  }
  blobs.reset();
  CommitOpenTransaction(*Connection);

  params.SetValues("uri", params.Values("uri") + "api/rks/feedback");
  params.SetValues("SOAPAction", "feedback");
  CompleteParams(params);
  std::string errorText;
  std::string reply;
  try {
    TSoapClientInterfaceHandler::Request(errorText, params, &doc, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка выполнения запроса rks > feedback: ") + e.what());
  }
  if (!errorText.empty()) throw EInOutError(errorText);
  if (reply.compare(0, 5, "<?xml") != 0)
    throw Exception("Ответ сервера rks > feedback на запрос не соответствует формату XML");
  Writer->OpenTag("data");
  Writer->CloseTag("data");
}

// ---------------------------------------------------------------------------
// Queue relay

void TRksQueueTask::Execute() {
  if (Context.UserID.empty()) throw Exception(kNotSignedIn);
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  CheckAccess(query);
  TStringList params = RegisterParams();
  query.SetSQL("select * from RKS_OU_INFO");
  query.Open();
  const std::string ou = query.Eof() ? "" : query.FieldByName("OBJ_ID").AsString();
  query.Close();
  const std::string status = InstitutionStatus(*Connection);
  CommitOpenTransaction(*Connection);

  std::string url = params.Values("uri") + "api/rks/accept_list?ou=" + ou +
                    "&t=" + std::to_string(LocalDateTimeToUnix(Now()));
  url += "&s=" + SignString(url);
  params.SetValues("uri", url);
  params.SetValues("method", "POST");
  std::string errorText;
  std::string reply;
  try {
    TJsonClientInterfaceHandler::Request(errorText, params, nullptr, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка выполнения запроса rks > accept_list: ") + e.what());
  }
  if (!errorText.empty()) throw EInOutError(errorText);
  TXmlDocument answer;
  if (!reply.empty()) DecodeJson(reply, answer.Root());

  TXmlCustomWriter& w = *Writer;
  w.OpenTag("data");
  w.OpenTag("persons");
  w.WriteAttribute("json:array", "1");
  TAcceptCheck check(*Connection);
  bool started = false;
  for (const TXmlNode* applicant : answer.Root()->Children()) {
    if (!started && applicant->Name() != "el") continue;
    started = true;
    TAcceptCheck::TArgs a;
    a.nameLast = ChildText(applicant, "name_last");
    a.nameFirst = ChildText(applicant, "name_first");
    a.nameMid = ChildText(applicant, "name_mid");
    if (a.nameMid == "null") a.nameMid.clear();
    a.hasBirthDate = IsoDate(ChildText(applicant, "birth_date"), a.birthDate);
    a.snils = ChildText(applicant, "snils");
    a.claimId = ChildText(applicant, "obj_id");
    a.regId = ChildText(applicant, "obj_uuid");
    a.docType = ChildText(applicant, "doc_type");
    a.hasDocDate = IsoDate(ChildText(applicant, "doc_date"), a.docDate);
    a.docNumber = ChildText(applicant, "doc_number");
    const auto [exists, matchFio] = check.Run(a);
    w.OpenTag("e");
    w.WriteAttribute("exists", exists);
    w.WriteAttribute("match_fio", matchFio);
    for (const TXmlNode* child : applicant->Children())
      w.WriteAttribute(child->Name(), child->Value());
    w.CloseTag("e");
  }

  std::unique_ptr<TZConnection> dou;
  try {
    std::string name = PreschoolDatabaseName(Connection->Database);
    if (name.empty()) throw Exception("Не указана база данных ДОУ");
    dou = ConnectLike(*Connection, std::move(name));
  } catch (const std::exception&) {
    LogMessage("Проблемы с подключением к базе данных ДОУ, пропускаем");
    dou.reset();
  }
  if (dou) {
    TZReadOnlyQuery pupils;
    pupils.SetConnection(dou.get());
    pupils.SetSQL(PreschoolQueryText());
    pupils.Open();
    const TDateTime now = Now();
    for (; !pupils.Eof(); pupils.Next()) {
      auto text = [&](int i) { return pupils.Fields(i).AsString(); };
      auto date = [&](int i) {
        return pupils.Fields(i).IsNull() ? std::string() : Iso(pupils.Fields(i).AsDateTime());
      };
      const std::string docType = pupils.Fields(8).AsInt64() == 1370 ? "11" : "31";
      TAcceptCheck::TArgs a;
      a.nameLast = text(1);
      a.nameFirst = text(2);
      a.nameMid = text(3);
      a.hasBirthDate = !pupils.Fields(4).IsNull();
      a.birthDate = a.hasBirthDate ? pupils.Fields(4).AsDateTime() : 0;
      a.snils = text(5);
      a.claimId = "D" + text(0);
      a.docType = docType;
      a.hasDocDate = !pupils.Fields(11).IsNull();
      a.docDate = a.hasDocDate ? pupils.Fields(11).AsDateTime() : 0;
      a.docNumber = text(10);
      const auto [exists, matchFio] = check.Run(a);
      if (exists == "2") continue;
      const std::pair<const char*, std::string> attributes[] = {
          {"exists", exists},
          {"match_fio", matchFio},
          {"stage_id", "1"},
          {"obj_uuid", ""},
          {"request_date", Iso(now)},
          {"obj_id", "D" + text(0)},
          {"name_last", text(1)},
          {"name_first", text(2)},
          {"name_mid", text(3)},
          {"birth_date", date(4)},
          {"snils", text(5)},
          {"sex", text(6)},
          {"citizenship", text(7)},
          {"doc_type", docType},
          {"doc_serie", text(9)},
          {"doc_number", text(10)},
          {"doc_date", date(11)},
          {"doc_issuer", text(12)},
          {"birth_place", text(18)},
          {"addr_act", text(19)},
          {"addr_reg", text(20)},
          {"reg_type", "0"},
          {"study_year", FormatDateTime("yyyy", now)},
          {"claim_id", ""},
          {"rel_name_last", text(13)},
          {"rel_name_first", text(14)},
          {"rel_name_mid", text(15)},
          {"rel_type", text(16)},
          {"jur_type", text(17)},
      };
      w.OpenTag("e");
      for (const auto& [name, value] : attributes) w.WriteAttribute(name, value);
      w.CloseTag("e");
    }
    pupils.Close();
  }
  w.CloseTag("persons");

  TZConnection& c = *Connection;
  WriteReferenceList(w, c, "citizenship",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(146) where IS_DEL = 0");
  WriteReferenceList(w, c, "doc_types", "select TAG, VAL from LISTVALS_LIST(143) where IS_DEL = 0");
  WriteReferenceList(w, c, "jur_types",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(35) where IS_DEL = 0");
  WriteReferenceList(w, c, "rel_types",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(42) where IS_DEL = 0");
  WriteReferenceList(w, c, "stages",
                     status == "C" ? "select LISTVAL_ID, VAL from LISTVALS_LIST(25) where IS_DEL = "
                                     "0 and PARENT_ID = 2142 AND LISTVAL_ID <> 13145"
                                   : "select LISTVAL_ID, VAL from LISTVALS_LIST(25) where IS_DEL = "
                                     "0 and PARENT_ID in (2141, 12941)");
  WriteReferenceList(w, c, "benefits",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(375) where IS_DEL = 0");
  query.SetSQL("select EDIT_MASK from PARAMS where PARAM_ID = 55");
  query.Open();
  w.OpenTag("regexp");
  w.WriteValue(query.Eof() ? "" : query.Fields(0).AsString());
  w.CloseTag("regexp");
  query.Close();
  w.CloseTag("data");
  CommitOpenTransaction(c);
}

void InitializeRksHandlerUnit() {
  RegisterContentProvider<TRksFindRelayTask>();
  RegisterContentProvider<TRksFeedbackTask>();
  RegisterContentProvider<TRksUpdateTask>();
  RegisterContentProvider<TRksQueueTask>();
  RegisterContentProvider<TRksUlsTask>();
}

}  // namespace morvanta
