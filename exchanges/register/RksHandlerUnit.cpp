/*
 * Exchanges persons' data between the institution's database and a register server. Four tasks
 * answer a user's request: they check access, read local rows, send them or a query to the server
 * and turn its answer into the reply. The update task runs a longer cycle: it identifies the
 * institution, exports to package files within one snapshot, and then uploads, polls, applies and
 * confirms the packages one at a time. Package names and warning ids are members filled during the
 * snapshot and used by the later steps, so that order is fixed. The helpers in the unnamed
 * namespaces are shared by the tasks.
 */
#include "exchanges/register/RksHandlerUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/regional/RegionHandlerUnit.h"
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
// The same text answers a locked address and a refused sign-in record, so the reply does not tell
// which of the two it was.
constexpr const char* kSignInRefused = "Ошибка авторизации";

// The length is compared first, because the subtraction would wrap around for a text shorter than
// the ending. "soap:Body" and "Body" both end with "Body", which lets the callers accept any
// namespace prefix.
bool EndsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The last child whose name ends with `ending`, or null.
TXmlNode* LastChildEndingWith(const TXmlNode& parent, std::string_view ending) {
  // Later matches overwrite earlier ones, so the loop runs through all the children instead of
  // stopping at the first.
  TXmlNode* found = nullptr;
  for (TXmlNode* child : parent.Children())
    if (EndsWith(child->Name(), ending)) found = child;
  return found;
}

// A null node, a missing child and an empty child all give "", so calls can be nested over
// optional elements without checks.
std::string ChildText(const TXmlNode* node, std::string_view name) {
  const TXmlNode* child = node ? node->FindNode(name) : nullptr;
  return child ? std::string(child->Value()) : std::string();
}

// The file database of the request's connection; the main name must carry
// "BASE.".
std::unique_ptr<TZConnection> ConnectBlobDatabase(const TZConnection& main) {
  // The name is compared in upper case, so "base.fdb" is accepted too. The check comes first
  // because the name of the file database is derived from the main one by ConnectSibling.
  if (UpperAscii(main.Database).find("BASE.") == std::string::npos)
    throw Exception("Имя базы данных не является BASE.FDB, формирование выгрузки невозможно");
  return ConnectSibling(main, "BLOB.");
}

// A stored file's bytes; false when there is none.
bool ReadBlob(TZConnection& blobs, const std::string& id, std::string& bytes) {
  TZReadOnlyQuery q;
  q.SetConnection(&blobs);
  q.SetSQL("select VAL from BLOBS where BLOB_ID = :BLOB_ID");
  q.ParamByName("BLOB_ID").SetAsInt64(StrToInt(id));
  q.Open();
  // A NULL value counts as no file, while a stored empty value returns true with no bytes. On
  // false the caller's string is left as it was.
  if (q.Eof() || q.Fields(0).IsNull()) return false;
  bytes = q.Fields(0).AsString();
  return true;
}

// Checks a register answer of the find and find_uls relays and returns its
// person_reply.
TXmlNode* PersonReply(const std::string& reply, TXmlDocument& answer, const std::string& op) {
  // The start of the text is tested before parsing, so an answer that is no XML, such as a plain
  // error text, gets a message naming the operation instead of a parser error.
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
  // The node belongs to answer, which is why the caller passes the document in: it must outlive
  // the returned pointer and the nodes found below it.
  return personReply;
}

// An empty value is accepted; only a missing element raises.
std::string RequiredReplyValue(const TXmlNode& personReply, const std::string& name) {
  const TXmlNode* node = personReply.FindNode(name);
  if (node == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > person_reply > " + name);
  return std::string(node->Value());
}

// Leaves the query open for SerializeQuery, and the caller closes it. Mode 1 is used by the find
// relay for ids with the "mg:" prefix, mode 0 by the other calls.
void OpenPersonRows(TZReadOnlyQuery& query, int64_t objId, int mode) {
  query.SetSQL("select * from RKS_SERIALIZE(:OBJ_ID, :MODE)");
  query.ParamByName("OBJ_ID").SetAsInt64(objId);
  query.ParamByName("MODE").SetAsInteger(mode);
  query.Open();
}

// Selecting from the procedure is what runs it; the row itself does not matter. Nothing is
// committed here, so the caller decides which transaction the number belongs to.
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

// TRksQueueTask::Execute reads the columns by position, 0 to 20, so a column added in the middle
// shifts all that follow. L20X keeps one linked object of type 20 per pupil: of ids 5 and 9, row 5
// finds 9 as L20X and is dropped by the final IS NULL, while 9 finds none and stays. The plain
// joins drop pupils without a name, birth date or suitable document, and a pupil with two such
// documents gives two rows.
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

// The entries neither start nor end with a space, so the line break put between them also keeps
// the last word of one from running into the first of the next.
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
  // The connection is used for as long as the object lives and so has to outlive it. Preparing
  // once spares parsing the statement anew for each applicant.
  explicit TAcceptCheck(TZConnection& connection) {
    query_.SetConnection(&connection);
    query_.SetSQL(
        "select * from RKS_ACCEPT_CHECK(:NAME_LAST, :NAME_FIRST, :NAME_MID, :BIRTH_DATE, :SNILS, "
        ":CLAIM_ID, :REG_ID, :DOC_TYPE, :DOC_DATE, :DOC_NUM)");
    query_.Prepare();
  }
  struct TArgs {
    std::string nameLast, nameFirst, nameMid;
    // Dates carry a flag of their own, because 0 is a valid TDateTime and could not stand for a
    // missing date.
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
    // Closing first makes the query ready for new parameters even if the previous call threw
    // before its own Close.
    query_.Close();
    auto text = [&](const char* name, const std::string& value, bool nullWhenEmpty) {
      if (nullWhenEmpty && value.empty())
        query_.ParamByName(name).Clear();
      else
        query_.ParamByName(name).SetAsString(value);
    };
    // The last name, first name and claim id are sent as they are, even empty; the other texts
    // become NULL when empty, so the procedure sees them as not given.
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
    // When the procedure returns no row both strings stay empty, which callers can tell from the
    // values it reports.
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
  // For an empty text value is not touched, so callers go by the result to know whether there is a
  // date.
  if (text.empty()) return false;
  value = ParseDateTimeText(text);
  return true;
}

// The statement has to select the id first and the text second, since both are read by position.
// An empty list still writes its element, marked as an array.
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

// Replaces the last 8 characters, "BASE.FDB" in any case, and keeps all before them as written:
// "D:/DB/base.fdb" gives "D:/DB/DOU.FDB". Another name, or one shorter than 8, gives "", which the
// queue task treats as having no preschool database.
std::string PreschoolDatabaseName(const std::string& mainName) {
  if (mainName.size() < 8 || UpperAscii(mainName.substr(mainName.size() - 8)) != "BASE.FDB")
    return "";
  return mainName.substr(0, mainName.size() - 8) + "DOU.FDB";
}

// ---------------------------------------------------------------------------
// TRksSecureProvider

void TRksSecureProvider::CheckAccess(TZReadOnlyQuery& query) {
  // Passes for the web administrator without a query; any other user needs a level that is not
  // deleted and belongs to one of the tasks in kRksTaskRights. It closes the caller's query and
  // replaces its SQL, so no result may still be in use there.
  const std::string& user = Context.UserID;
  if (user.empty()) throw Exception(kNotSignedIn);
  if (user == GetWebAdminId()) return;
  query.Close();
  // The list of tasks is pasted into the text because one parameter cannot stand for a whole "in"
  // list; the user's id is bound as a parameter.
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
  // The address is made to end in a slash, so the tasks can append paths such as
  // "api/rks/feedback" directly: "host/app" becomes "host/app/".
  if (uri.empty() || uri.back() != '/') params.SetValues("uri", uri + "/");
  return params;
}

// The method is set whatever the parameters say, but the time-outs are only defaults: a value set
// in the task's parameters stays.
void TRksSecureProvider::CompleteParams(TStringList& params) {
  params.SetValues("method", "POST");
  if (params.Values("connect_timeout").empty()) params.SetValues("connect_timeout", "120");
  if (params.Values("read_timeout").empty()) params.SetValues("read_timeout", "300");
}

bool TRksSecureProvider::HasBody() const {
  return PostData != nullptr && PostData->Size() > 0;
}

// May be called only after HasBody, since PostData is used without a null check. It rewinds first,
// so the whole body is returned wherever the stream stood.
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
  // The lock is tested before the database is asked, so a locked address costs no query.
  if (IsAddressLocked(address)) throw Exception(kSignInRefused);
  // Stays false for an id of 0 or less, a record that is not found and one with an exit date. All
  // three end in the same refusal and are counted against the address.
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
  // Inside the member its plain name finds the member itself, so the free function has to be
  // called with its namespace.
  morvanta::CheckSignInRecord(*this, logId);
}

// Looks one person up in the register. The SOAP request names the person; the local rows and files
// are sent as signed JSON; the registration id in the answer is stored, and a short SOAP reply is
// built from the answer. The shape of the request is checked before anything is read from the
// database.
void TRksFindRelayTask::Execute() {
  if (!HasBody()) return;
  EnsureConnected(this, Connection);
  // FileIds is a member that the serialisation fills and the files loop empties; clearing it drops
  // what an interrupted run may have left.
  FileIds.clear();

  TXmlDocument request;
  try {
    // Parser errors are replaced by the one text callers get for anything that is not a SOAP
    // request.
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
  // The password element holds the number of a sign-in record. Text that is no number counts as 0,
  // and 0 means that the signed-in user's own rights are checked instead.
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
  // The prefix picks the kind of object: "mg:57" means object 57 read with mode 1, plain "57"
  // means object 57 with mode 0. The kind also decides further down how the registration id is
  // saved.
  const bool secondKind = id.rfind("mg:", 0) == 0;
  const int64_t objId = StrToInt(secondKind ? id.substr(3) : id);
  OpenPersonRows(query, objId, secondKind ? 1 : 0);

  // The body is built in memory because its signature goes into the address and must be known
  // before sending starts.
  TMemoryStream stream;
  {
    TJSONWriter writer(&stream);
    writer.SetFormatted(false);
    writer.OpenTag("Envelope");
    writer.OpenTag("Body");
    writer.OpenTag("personsList");
    writer.OpenTag("person");
    // While the person is written, the callback notes the file ids met on the way, so the files
    // can follow in the same body. "profile_id" has to be excluded by name because it contains
    // "file_id" as well.
    SerializeQuery(query, writer, [&](TSerializeSource& source, int) {
      const std::optional<std::string_view> path = source.Path();
      const std::optional<std::string_view> value = source.Value();
      if (!path || !value || *path == "profile_id" || path->find("file_id") == std::string::npos)
        return;
      // An id already noted is not added again: a scan that two documents refer to is sent once,
      // in the order first met.
      if (std::find(FileIds.begin(), FileIds.end(), *value) == FileIds.end())
        FileIds.emplace_back(*value);
    });
    query.Close();
    // The person and the list are closed here so that files becomes a sibling of personsList
    // inside Body; Body and Envelope are left for Finish.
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
      // A file missing from the file database still gets its entry, with an empty data element, so
      // the ids sent and the entries agree.
      if (ReadBlob(*blobs, fileId, bytes)) writer.WriteValue(EncodeBase64(bytes));
      writer.CloseTag("data");
      writer.CloseTag("file");
    }
    writer.CloseTag("files");
    writer.Finish();
  }
  // Both databases are let go before the network call, so that no transaction stays open while the
  // server is working.
  blobs.reset();
  CommitOpenTransaction(*Connection);

  // The signature is taken over the finished body, and the stream is rewound afterwards so that
  // sending starts at its first byte.
  const std::string signature = SignStream(stream);
  stream.SetPosition(0);
  // The question mark is written in both cases, so the signature can always follow as "&s=":
  // "execute?force=1&s=..." with force, "execute?&s=..." without.
  params.SetValues("uri", params.Values("uri") + "webservice/rks/execute" +
                              (Params && Params->Values("force") == "1" ? "?force=1" : "?") +
                              "&s=" + signature);
  params.SetValues("SOAPAction", "find");
  CompleteParams(params);
  TSoapClientInterfaceHandler client;
  std::string reply;
  if (!client.SendPackage(params, &stream, reply))
    throw Exception("Ошибка выполнения запроса rks > find: " + reply);

  // The document is declared here because the nodes taken from it below are used until the reply
  // is built.
  TXmlDocument answer;
  const TXmlNode* personReply = PersonReply(reply, answer, "find");
  const std::string status = RequiredReplyValue(*personReply, "status");
  const std::string regId = RequiredReplyValue(*personReply, "reg_id");
  const std::string personId = RequiredReplyValue(*personReply, "person_id");
  const std::string documentsStatus = RequiredReplyValue(*personReply, "documents_status");
  // These three may be absent and stay null then, while the four values above are required.
  const TXmlNode* ldStatus = personReply->FindNode("ld_status");
  const TXmlNode* uls = personReply->FindNode("uls");
  const TXmlNode* altName = personReply->FindNode("alt_name");

  // An id is stored only when the status has bit 2 or bit 32768 set: 3 (2 + 1) and 32768 qualify,
  // 4 does not. The test for a positive number is needed because a negative one has high bits set
  // and would pass the mask, as -1 does.
  const int64_t statusBits = StrToInt(status);
  if (statusBits > 0 && (statusBits & (2 | 32768)) != 0 && !regId.empty()) {
    try {
      if (!Connection->InTransaction()) Connection->StartTransaction();
      TZQuery save;
      save.SetConnection(Connection);
      try {
        // The procedure is called with three arguments for the second kind and four for the first.
        // The fourth is the ld_status of the answer, or NULL when the answer has none.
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
        // The inner handlers only add which step failed; the outer one rolls back and passes the
        // error on.
        throw Exception("Ошибка сохранения данных: " + DatabaseErrorText(e));
      }
      // The second kind of object holds no account number.
      if (uls && !uls->Value().empty() && !secondKind) {
        try {
          // Runs in the same transaction as the registration id, so the two are stored together or
          // not at all.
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

  // The reply holds only values of the register's answer, none of the local rows. It is sent
  // whether or not an id was stored, and alt_name and uls appear only when the register gave them.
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
  // Rewound because saving leaves the stream at its end.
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
  // Without a row the institution's element is sent empty.
  if (!query.Eof()) {
    ou->AddChild("id")->SetValue(query.FieldByName("OBJ_ID").AsString());
    ou->AddChild("name")->SetValue(query.FieldByName("NAME_SHORT").AsString());
    ou->AddChild("email")->SetValue(query.FieldByName("EMAIL").AsString());
  }
  query.Close();
  TXmlNode* list = body->AddChild("wsdl:personsList");

  bool started = false;
  for (const TXmlNode* item : request.Root()->Children()) {
    // Nodes ahead of the first "el" are skipped; from then on each sibling counts as an entry and
    // must have an id.
    if (!started && item->Name() != "el") continue;
    started = true;
    const TXmlNode* idNode = item->FindNode("id");
    if (idNode == nullptr)
      throw EConvertError("Некорректный формат запроса, необходимо обновить Morvanta");
    const std::string id(idNode->Value());

    // A new document for each person, so fields of the previous one cannot stand in for fields
    // this one lacks.
    TXmlDocument data;
    try {
      OpenPersonRows(query, StrToInt(id), 0);
      TXmlMemoryWriter2 writer(&data, data.Root());
      SerializeQuery(query, writer);
    } catch (const std::exception&) {
      // A person the database cannot describe is reported by the copy below.
    }
    // Closed outside the try, so the query can be used for the next person also when the
    // serialisation broke off.
    query.Close();
    const TXmlNode* root = data.Root();
    // Copies one required field. If reading the person failed above, the field is missing here and
    // the error names both the field and the person.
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

    // Adds one scan with its details and tells whether it could. A file that is gone is logged and
    // gives false, leaving the consequence to the caller. The file id must not be empty, since
    // ReadBlob converts it to a number.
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
    // Collects the documents of one list, an absent list giving none. The pointers lead into this
    // person's data and are used only within the same pass of the loop.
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
    // The result is ignored here: a lost scan of an ordinary document is only logged.
    for (const TXmlNode* d : documentsOf("documents"))
      if (!ChildText(d, "file_id").empty()) attach(d, true);
    // Becomes true only when a document of type 1384 has been attached. The attach call stands
    // last in the condition, so it runs for no other type and never with an empty id. A person
    // with a number but no such scan stops the request; a person without a number needs none.
    bool snilsScan = false;
    for (const TXmlNode* d : documentsOf("ext_docs"))
      if (ChildText(d, "type") == "1384" && !ChildText(d, "file_id").empty() && attach(d, false))
        snilsScan = true;
    if (!snilsScan && !ChildText(root, "snils").empty())
      throw Exception("При указанном номере СНИЛС должен быть прикреплен его скан (" +
                      ChildText(root, "name_last") + " " + ChildText(root, "name_first") + ")");
  }
  // As in the find relay, the file database and the transaction are released before the network
  // call.
  blobs.reset();
  CommitOpenTransaction(*Connection);

  params.SetValues("uri", params.Values("uri") + "api/rks/feedback");
  params.SetValues("SOAPAction", "feedback");
  CompleteParams(params);
  std::string errorText;
  std::string reply;
  try {
    // There are three ways to fail: an exception, which gets the operation's name added, an error
    // text handed back, and a reply that is no XML.
    TSoapClientInterfaceHandler::Request(errorText, params, &doc, reply);
  } catch (const std::exception& e) {
    throw Exception(std::string("Ошибка выполнения запроса rks > feedback: ") + e.what());
  }
  if (!errorText.empty()) throw EInOutError(errorText);
  if (reply.compare(0, 5, "<?xml") != 0)
    throw Exception("Ответ сервера rks > feedback на запрос не соответствует формату XML");
  // The empty element tells the caller that the register accepted the remarks.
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
  // Read now, ahead of the commit and the network call, and used at the end to pick the list of
  // stages.
  const std::string status = InstitutionStatus(*Connection);
  CommitOpenTransaction(*Connection);

  // The signature covers the whole address with the institution and the current time, so it
  // differs from one second to the next. It is appended last and is not part of what it signs.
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
  // An empty reply leaves the tree without children; the preschool pupils and the reference lists
  // are still written.
  if (!reply.empty()) DecodeJson(reply, answer.Root());

  TXmlCustomWriter& w = *Writer;
  w.OpenTag("data");
  w.OpenTag("persons");
  w.WriteAttribute("json:array", "1");
  // One prepared check serves both loops below.
  TAcceptCheck check(*Connection);
  bool started = false;
  for (const TXmlNode* applicant : answer.Root()->Children()) {
    // Skips what stands before the first list entry, then takes every sibling.
    if (!started && applicant->Name() != "el") continue;
    started = true;
    TAcceptCheck::TArgs a;
    a.nameLast = ChildText(applicant, "name_last");
    a.nameFirst = ChildText(applicant, "name_first");
    a.nameMid = ChildText(applicant, "name_mid");
    // The middle name can arrive as the word "null"; it is emptied so that the check gets a real
    // NULL. The attribute written below still carries the text as received.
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
    // Whatever fields the register sends are passed through under their own names, after the two
    // results of the check.
    for (const TXmlNode* child : applicant->Children())
      w.WriteAttribute(child->Name(), child->Value());
    w.CloseTag("e");
  }

  std::unique_ptr<TZConnection> dou;
  // The preschool database is optional. A main name it cannot be derived from and a failed
  // connection both end in the handler below, which logs and goes on without it.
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
    // Taken once, so that all pupils get the same request date and study year even when the loop
    // runs past midnight.
    const TDateTime now = Now();
    for (; !pupils.Eof(); pupils.Next()) {
      auto text = [&](int i) { return pupils.Fields(i).AsString(); };
      auto date = [&](int i) {
        return pupils.Fields(i).IsNull() ? std::string() : Iso(pupils.Fields(i).AsDateTime());
      };
      // The query lets through only the document values 1370 and 11343, so "31" stands for 11343
      // here.
      const std::string docType = pupils.Fields(8).AsInt64() == 1370 ? "11" : "31";
      TAcceptCheck::TArgs a;
      a.nameLast = text(1);
      a.nameFirst = text(2);
      a.nameMid = text(3);
      a.hasBirthDate = !pupils.Fields(4).IsNull();
      a.birthDate = a.hasBirthDate ? pupils.Fields(4).AsDateTime() : 0;
      a.snils = text(5);
      // The "D" marks an id as coming from the preschool database, so pupil 42 becomes "D42" and
      // is not mistaken for a claim of the register. The same text is written as obj_id below.
      a.claimId = "D" + text(0);
      a.docType = docType;
      a.hasDocDate = !pupils.Fields(11).IsNull();
      a.docDate = a.hasDocDate ? pupils.Fields(11).AsDateTime() : 0;
      a.docNumber = text(10);
      const auto [exists, matchFio] = check.Run(a);
      // A pupil the check answers with "2" is left out. This applies to the preschool rows only;
      // the register's applicants are listed whatever the check says.
      if (exists == "2") continue;
      // The numbers are column positions in kPreschoolQuery. The fields without a source there get
      // fixed values, so these entries have a shape the caller can read beside the register's.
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
  // This list takes its ids from TAG; the other lists use LISTVAL_ID.
  WriteReferenceList(w, c, "doc_types", "select TAG, VAL from LISTVALS_LIST(143) where IS_DEL = 0");
  WriteReferenceList(w, c, "jur_types",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(35) where IS_DEL = 0");
  WriteReferenceList(w, c, "rel_types",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(42) where IS_DEL = 0");
  // The stages offered depend on the institution's status: "C" has a parent group of its own with
  // one value left out, and any other status gets the two other groups.
  WriteReferenceList(w, c, "stages",
                     status == "C" ? "select LISTVAL_ID, VAL from LISTVALS_LIST(25) where IS_DEL = "
                                     "0 and PARENT_ID = 2142 AND LISTVAL_ID <> 13145"
                                   : "select LISTVAL_ID, VAL from LISTVALS_LIST(25) where IS_DEL = "
                                     "0 and PARENT_ID in (2141, 12941)");
  WriteReferenceList(w, c, "benefits",
                     "select LISTVAL_ID, VAL from LISTVALS_LIST(375) where IS_DEL = 0");
  // Parameter 55 is the one the preschool query reads the last name from; its edit mask is sent
  // along as the pattern, empty when there is none.
  query.SetSQL("select EDIT_MASK from PARAMS where PARAM_ID = 55");
  query.Open();
  w.OpenTag("regexp");
  w.WriteValue(query.Eof() ? "" : query.Fields(0).AsString());
  w.CloseTag("regexp");
  query.Close();
  w.CloseTag("data");
  CommitOpenTransaction(c);
}

// ---------------------------------------------------------------------------
// Account-number lookup

void TRksUlsTask::Execute() {
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  CheckAccess(query);
  TStringList params = RegisterParams();
  const int64_t objId = StrToInt(Params ? Params->Values("obj_id") : "");

  TMemoryStream stream;
  WriteFindUlsBody(*Connection, objId, stream);
  // Only the body is signed here, and the address merely carries the signature. Rewinding is
  // needed because writing left the stream at its end.
  const std::string signature = SignStream(stream);
  stream.SetPosition(0);
  params.SetValues("uri", params.Values("uri") + "api/rks/find_uls?s=" + signature);
  params.SetValues("SOAPAction", "");
  CompleteParams(params);
  TSoapClientInterfaceHandler client;
  std::string reply;
  if (!client.SendPackage(params, &stream, reply))
    throw EInOutError("Ошибка выполнения запроса rks > find_uls: " +
                      (reply.empty() ? std::string("Сетевая ошибка") : reply));

  const std::string number = FindUlsReplyNumber(reply);
  // A valid answer with an empty number means that the person was not found; nothing is stored
  // then.
  if (number.empty())
    throw Exception("УЛС персоны не удалось найти, необходимо подать заявку в СЕКШ");
  try {
    AddUls(*Connection, objId, number);
    CommitOpenTransaction(*Connection);
  } catch (...) {
    RollbackOpenTransaction(*Connection);
    throw;
  }
  Writer->OpenTag("data");
  Writer->OpenTag("uls");
  Writer->WriteValue(number);
  Writer->CloseTag("uls");
  Writer->CloseTag("data");
}

// Writes the person's rows in the same envelope as the find relay, without files but with the
// current time in front. The time makes the signed text differ between requests. Finish closes the
// four elements still open, and the stream is left at its end for the caller to rewind.
void WriteFindUlsBody(TZConnection& connection, int64_t objId, TStream& stream) {
  TZReadOnlyQuery query;
  query.SetConnection(&connection);
  TJSONWriter writer(&stream);
  writer.SetFormatted(false);
  writer.OpenTag("Envelope");
  writer.WriteElement("at", FormatDateTime("yyyy-mm-dd hh:nn:ss", Now()));
  writer.OpenTag("Body");
  writer.OpenTag("personsList");
  writer.OpenTag("person");
  OpenPersonRows(query, objId, 0);
  SerializeQuery(query, writer);
  query.Close();
  writer.Finish();
}

// The number is copied out because the parsed document, and with it the node, ends with this call.
// An empty number is returned as it is and left to the caller.
std::string FindUlsReplyNumber(const std::string& reply) {
  TXmlDocument answer;
  const TXmlNode* personReply = PersonReply(reply, answer, "find_uls");
  const TXmlNode* uls = personReply->FindNode("uls");
  if (uls == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > person_reply > uls");
  return std::string(uls->Value());
}

// Makes the file-local AddUls available to other units. It does not commit; that stays with the
// caller.
void AddPersonUls(TZConnection& connection, int64_t objId, const std::string& uls) {
  AddUls(connection, objId, uls);
}

// ---------------------------------------------------------------------------
// The update run's export

namespace {

// In bytes of the package file. WriteAttachmentPackage compares it with the size reached plus the
// estimated size of the next attachment, so a single larger file still goes out, alone in its
// package.
constexpr int64_t kAttachmentPackageLimit = 32000000;

// The task's parameter lines as the package carries them, masked as the
// journal masks them but with the file mask.
std::string MaskedTaskParams(const TStringList& params) {
  std::string out;
  for (int i = 0; i < params.Count(); ++i) {
    if (i > 0) out += "\n";
    out += MaskParameterLine(params.Strings(i), kFileMask);
  }
  return out;
}

std::string TaskTime(TDateTime value) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
}

void WriteText(TXmlCustomWriter& writer, std::string_view name, std::string_view value) {
  writer.OpenTag(name);
  writer.WriteValue(value);
  writer.CloseTag(name);
}

// The identification text of a package: after its opening brace up to and
// including the "}" (or "]") that closes the first nested member value
// back at the top level (brackets of deeper values and inside strings do
// not count), without CR, LF and TAB. It holds whole members only: without
// such a bracket it runs to the end of the text, or stops before the
// object's own closing brace.
std::string HeaderOf(std::string_view head, bool& complete) {
  // The scan follows strings and escapes, so a bracket inside a value does not count. In
  // {"a":1,"p":{"x":[1]},"t":2} the depth goes 1, 2, 3, 2, 1; the return to 1 after p ends the
  // header, which becomes "a":1,"p":{"x":[1]}.
  bool inString = false;
  bool escaped = false;
  int depth = 0;
  size_t end = head.size();
  complete = false;
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Depth 1 means that a nested value has just closed, and its bracket is kept. Depth 0 means
      // that the object itself closed without one, and its brace is left out: {"a":1} gives "a":1.
      // Both count as complete.
      if (--depth <= 1) {
        end = depth == 1 ? i + 1 : i;
        complete = true;
        break;
      }
    }
  }
  std::string header;
  // Starts at 1 to leave out the opening brace, which the attachment package writes itself. An
  // empty head gives an empty header.
  for (size_t i = 1; i < end; ++i)
    if (head[i] != '\r' && head[i] != '\n' && head[i] != '\t') header += head[i];
  return header;
}

}  // namespace

TRksUpdateTask::~TRksUpdateTask() = default;

// ---------------------------------------------------------------------------
// The update run

namespace {

constexpr int kPollSteps = 300;  // 30 seconds in steps of 100 ms
// Compared with a difference of two TDateTime values, which is counted in days.
constexpr double kExchangeDays = 15.0;
constexpr const char* kRksTaskRef = "velistra.rks:update";

// The value of child `name` of element; raises the answer's text naming
// the path without it.
std::string Need(const TXmlNode& element, const std::string& path, const char* name) {
  // Tells a missing element, which raises, from an empty one, which is returned as "".
  const TXmlNode* child = element.FindNode(name);
  if (child == nullptr)
    throw Exception("Ответ сервера РК не содержит секции " + path + " > " + name);
  return std::string(child->Value());
}

// The flag separates optional fields, stored as NULL when empty, from fields stored exactly as
// received.
void SetText(TZParam& param, const std::string& value, bool nullWhenEmpty) {
  if (nullWhenEmpty && value.empty())
    param.Clear();
  else
    param.SetAsString(value);
}

// An empty text reaches StrToInt only where the caller did not allow NULL.
void SetInt(TZParam& param, const std::string& value, bool nullWhenEmpty) {
  if (nullWhenEmpty && value.empty())
    param.Clear();
  else
    param.SetAsInt64(StrToInt(value));
}

// Takes the same flag as SetInt, applied to dates.
void SetDate(TZParam& param, const std::string& value, bool nullWhenEmpty) {
  if (nullWhenEmpty && value.empty())
    param.Clear();
  else
    param.SetAsDate(ParseDateTimeText(value));
}

// The elements named `name` among parent's children, in order.
std::vector<const TXmlNode*> ChildrenNamed(const TXmlNode& parent, std::string_view name) {
  // Collects pointers and copies nothing, so the document must stay alive and unchanged while the
  // list is in use.
  std::vector<const TXmlNode*> found;
  for (const TXmlNode* child : parent.Children())
    if (SameTextAscii(child->Name(), name)) found.push_back(child);
  return found;
}

}  // namespace

// Asks the server who the institution is and how far it has got. The returned time mark becomes
// the lower bound of the export, and queueEmpty decides whether there is an export at all: only
// "1" counts as empty, any other text as busy.
TRksUpdateTask::TIdentity TRksUpdateTask::RksIdentify(int64_t orgId, const std::string&) {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/identify");
  body->AddChild("wsdl:SchoolIdentity")->AddChild("org_id")->SetValue(std::to_string(orgId));
  TStringList params;
  // A copy of the task's parameters is used, so that what is set for this request does not stay in
  // the task.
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

// Sends one package and returns the queue id by which it is polled and confirmed later. The
// sequence counts from 0, so the first of three packages is sent as seq=0 and the third as seq=2
// with last=1.
std::string TRksUpdateTask::RksUploadPackage(TStream& file, const std::string& databaseVersion,
                                             int sequence, bool last) {
  TStringList params;
  if (Params) params.SetText(Params->Text());
  std::string uri = RequiredUri(params);
  if (uri.back() != '/') uri += '/';
  params.SetValues(
      "uri", uri + "api/rks/upload?seq=" + std::to_string(sequence) + (last ? "&last=1" : ""));
  params.SetValues("raw.X-App-Version", databaseVersion);
  // Rewound so that the package is sent from its first byte whatever was done with the stream
  // before.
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

std::string TRksUpdateTask::RksProcessStatus(const std::string& queueId, TXmlDocument& answer) {
  // The caller reuses one document for all polls; it is cleared so that a network error does not
  // leave the previous answer in it.
  answer.Clear();
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/process-status");
  body->AddChild("wsdl:QueueID")->SetValue(queueId);
  TStringList params;
  if (Params) params.SetText(Params->Text());
  std::string clientError;
  // With clientError given, a failure of the request comes back as text, so a time-out can be told
  // from other errors.
  const std::string reply = RegionPost(params, request, "process-status", false, &clientError);
  if (!clientError.empty()) {
    // A read time-out only delays the answer: the poll goes on. The client
    // has journalled its text already (a daemon's standard output is lost).
    if (clientError.find("timed out") == std::string::npos)
      throw Exception(RegionRequestError("process-status", clientError));
    // "*" is this method's own mark for a time-out, which the polling loop counts and retries. Any
    // other client error has already been raised above.
    return "*";
  }
  // The full answer stays in the caller's document; once processing is finished it is what
  // ApplyAnswer reads.
  return RegionPackageStatus(*RegionReplyResult(reply, answer, "return"));
}

// Confirms that an answer has been stored. Execute calls it only after its database transaction is
// committed, so the server is not told of data that could still be rolled back. Of the reply only
// its being XML is checked.
void TRksUpdateTask::RksCommitSession(const std::string& queueId, bool last) {
  TXmlDocument request;
  TXmlNode* body = NewRegionRequest(request, "api/rks/commit");
  body->AddChild("wsdl:QueueID")->SetValue(queueId);
  body->AddChild("wsdl:last")->SetValue(last ? "1" : "0");
  TStringList params;
  if (Params) params.SetText(Params->Text());
  CheckRegionReplyIsXml(RegionPost(params, request, "commit", false));
  LogMessage("Сессия обмена РК подтверждена");
}

// Writes one package's answer to the database, section by section in a fixed order. It relies on
// the transaction Execute has opened around it: any missing element or failing procedure throws,
// and the whole answer is rolled back.
void TRksUpdateTask::ApplyAnswer(const TXmlDocument& answer, bool last) {
  const TXmlNode* body = FindLocalChild(*answer.Root(), "Body");
  if (body == nullptr) throw Exception("Ответ сервера РК не содержит секции Body");
  const TXmlNode* result = FindLocalChild(*body, "return");
  if (result == nullptr) throw Exception("Ответ сервера РК не содержит секции return");
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  // Each call discards the previous result, so a section has to copy its values out before calling
  // again. The SQL is set before bind, since binding looks the parameters up by name.
  auto run = [&](const std::string& sql, const std::function<void()>& bind) {
    q.Close();
    q.SetSQL(sql);
    bind();
    q.Open();
  };
  // Tells "no row" and "NULL" from a real id; in both cases value keeps what the caller put in.
  auto firstColumn = [&](int64_t& value) {
    const bool found = !q.Eof() && !q.Fields(0).IsNull();
    if (found) value = q.Fields(0).AsInt64();
    return found;
  };
  auto drop = [](std::vector<int64_t>& list, int64_t id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
  };

  // The mark is taken from the final answer only, so a run that breaks off between packages leaves
  // the stored one as it was.
  if (last) {
    const TXmlNode* timemark = result->FindNodeRecursive("timemark");
    if (timemark == nullptr || timemark->Value().empty())
      throw Exception("Ответ сервера РК не содержит секции return > timemark");
    TZQuery apply;
    apply.SetConnection(Connection);
    apply.SetSQL("execute procedure RKS_APPLY_TIMEMARK(:TM)");
    apply.ParamByName("TM").SetAsDateTime(ParseDateTimeText(timemark->Value()));
    apply.ExecSQL();
  }

  for (const TXmlNode* persons : ChildrenNamed(*result, "persons")) {
    LogMessage("Сохраняем результаты, всего " + std::to_string(persons->ChildCount()) +
               " записей ответа");
    // Only the person elements: a count or any other sibling is no person.
    for (const TXmlNode* person : ChildrenNamed(*persons, "person")) {
      const std::string path = "return > persons > person";
      const std::string id = Need(*person, path, "person_id");
      const std::string status = Need(*person, path, "status");
      const std::string regId = Need(*person, path, "reg_id");
      const std::string message = Need(*person, path, "message");
      // A non-zero status is only logged in addition; all persons go to the procedure.
      if (status != "0") LogMessage("Изменились реквизиты РК для " + id + ", статус " + status);
      TZQuery apply;
      apply.SetConnection(Connection);
      apply.SetSQL("execute procedure RKS_APPLY_PERSON(:OBJ_ID, :STATUS, :REG_ID, :MSG)");
      apply.ParamByName("OBJ_ID").SetAsInt64(StrToInt(id));
      apply.ParamByName("STATUS").SetAsInt64(StrToInt(status));
      SetText(apply.ParamByName("REG_ID"), regId, true);
      SetText(apply.ParamByName("MSG"), message, true);
      apply.ExecSQL();
    }
  }

  for (const TXmlNode* w : ChildrenNamed(*result, "ver_warning")) {
    const std::string regId = Need(*w, "return > ver_warning", "reg_id");
    const std::string text = Need(*w, "return > ver_warning", "text");
    LogMessage("Предупреждение РК для " + regId + ", текст " + text);
    run("select * from RKS_APPLY_WARNING(:REG_ID, :MSG)", [&] {
      q.ParamByName("REG_ID").SetAsString(regId);
      q.ParamByName("MSG").SetAsString(text);
    });
    int64_t person = 0;
    // A person warned again leaves the list, so that what remains after all answers is exactly the
    // set whose warnings are to be deleted.
    if (firstColumn(person)) drop(WarningIds, person);
  }

  for (const TXmlNode* a : ChildrenNamed(*result, "accept_queue")) {
    const std::string path = "return > accept_queue";
    // Shortens the calls below; a missing element is reported with this section's path.
    auto need = [&](const char* name) { return Need(*a, path, name); };
    const std::string regId = need("reg_id");
    LogMessage("РК: Добавляем зачисляемого " + regId);
    run("select * from RKS_ACCEPT_QUEUE(:REG_ID, :STAGE, :NAME_LAST, :NAME_FIRST, :NAME_MID, "
        ":BIRTH_DATE, :SNILS, :SEX, :PASS_TYPE, :PASS_SERIE, :PASS_NUM, :PASS_DATE, :PASS_ISSUER, "
        ":CITIZENSHIP, :BIRTH_PLACE, :REG_TYPE, :REQUEST_DATE)",
        [&] {
          SetText(q.ParamByName("REG_ID"), regId, false);
          SetInt(q.ParamByName("STAGE"), need("stage_id"), false);
          SetText(q.ParamByName("NAME_LAST"), need("name_last"), false);
          SetText(q.ParamByName("NAME_FIRST"), need("name_first"), false);
          SetText(q.ParamByName("NAME_MID"), need("name_mid"), true);
          SetDate(q.ParamByName("BIRTH_DATE"), need("birth_date"), false);
          SetText(q.ParamByName("SNILS"), need("snils"), true);
          SetInt(q.ParamByName("SEX"), need("sex"), false);
          SetInt(q.ParamByName("PASS_TYPE"), need("pass_type"), true);
          SetText(q.ParamByName("PASS_SERIE"), need("pass_serie"), true);
          SetText(q.ParamByName("PASS_NUM"), need("pass_number"), true);
          SetDate(q.ParamByName("PASS_DATE"), need("pass_date"), true);
          SetText(q.ParamByName("PASS_ISSUER"), need("pass_issuer"), true);
          SetText(q.ParamByName("CITIZENSHIP"), need("citizenship"), true);
          SetText(q.ParamByName("BIRTH_PLACE"), need("birth_place"), true);
          SetInt(q.ParamByName("REG_TYPE"), need("reg_type"), false);
          SetDate(q.ParamByName("REQUEST_DATE"), need("request_date"), true);
        });
    int64_t person = 0;
    // One applicant who cannot be entered does not stop the others, but the addresses are skipped
    // because they need the person's id.
    if (!firstColumn(person)) {
      LogMessage("Не удалось внести зачисляемого");
      continue;
    }
    LogMessage("Зачисляемый внесен, ID " + std::to_string(person));
    for (const auto& [element, paramId] : {std::pair<const char*, int>{"addr_reg", 111},
                                           std::pair<const char*, int>{"addr_act", 103}}) {
      // ChildText accepts a null node, so an applicant without the address element is treated like
      // one with an empty address.
      const std::string text = ChildText(a->FindNode(element), "text");
      if (text.empty()) continue;
      run("select * from ADR_ADD(:PARAM_ID, :OBJ_ID, :REGION, :DISTRICT, :TOWN, :SETTLEMENT, "
          ":STREET, :HOUSE, :LITER, :CORP, :FLAT, :POST_INDEX, :OCATD, :HOUSEGUID, :STREETGUID)",
          [&] {
            q.ParamByName("PARAM_ID").SetAsInteger(paramId);
            q.ParamByName("OBJ_ID").SetAsInt64(person);
            // The undivided address text goes into the first field, limited to 255, and the
            // remaining parts are NULL.
            q.ParamByName("REGION").SetAsString(std::string(Utf8Left(text, 255)));
            for (const char* name :
                 {"DISTRICT", "TOWN", "SETTLEMENT", "STREET", "HOUSE", "LITER", "CORP", "FLAT",
                  "POST_INDEX", "OCATD", "HOUSEGUID", "STREETGUID"})
              q.ParamByName(name).Clear();
          });
    }
  }

  for (const TXmlNode* d : ChildrenNamed(*result, "dn_queue")) {
    const std::string path = "return > dn_queue";
    const std::string regId = Need(*d, path, "reg_id");
    LogMessage("РК: Добавляем в дневник " + regId);
    run("select * from RKS_DN_QUEUE(:REG_ID, :REL_NAME, :PERSON_CODE, :REL_CODE)", [&] {
      q.ParamByName("REG_ID").SetAsString(regId);
      q.ParamByName("REL_NAME").SetAsString(Need(*d, path, "rel_name"));
      q.ParamByName("PERSON_CODE").SetAsString(Need(*d, path, "person_code"));
      q.ParamByName("REL_CODE").SetAsString(Need(*d, path, "rel_code"));
    });
    if (!q.Eof())
      LogMessage("РК: Подключили дневник для " + q.Fields(0).AsString());
    else
      LogMessage("РК: Ученика или родителя не нашли");
  }

  for (const TXmlNode* o : ChildrenNamed(*result, "od")) {
    const std::string path = "return > od";
    const std::string uuid = Need(*o, path, "obj_uuid");
    LogMessage("РК: Вносим данные ОД по " + uuid);
    run("select * from RKS_OD_EVENT(:REG_ID, :ID, :event_date, :stage_id, :level_id, :subject_id, "
        ":pre_val, :pre_custom_val, :res_val, :res_custom_val, :result_id)",
        [&] {
          q.ParamByName("REG_ID").SetAsString(uuid);
          q.ParamByName("ID").SetAsString(Need(*o, path, "id"));
          // An empty date is not turned into NULL here, unlike the optional numbers below.
          SetDate(q.ParamByName("event_date"), Need(*o, path, "event_date"), false);
          SetInt(q.ParamByName("stage_id"), Need(*o, path, "stage_id"), true);
          SetInt(q.ParamByName("level_id"), Need(*o, path, "level_id"), true);
          SetInt(q.ParamByName("result_id"), Need(*o, path, "result_id"), true);
          // Parameters of the procedure that this section has no values for.
          for (const char* name :
               {"subject_id", "pre_val", "pre_custom_val", "res_val", "res_custom_val"})
            q.ParamByName(name).Clear();
        });
  }

  for (const TXmlNode* o : ChildrenNamed(*result, "do")) {
    const std::string path = "return > do";
    const std::string uuid = Need(*o, path, "obj_uuid");
    LogMessage("РК: Вносим данные ДО по " + uuid);
    run("select * from RKS_DO_EVENT(:REG_ID, :ID, :ORG_NAME, :DATE_FROM, :DATE_TO, :STAGE_NAME, "
        ":DO_NAME, :TYPE_ID, :DIR_ID)",
        [&] {
          SetText(q.ParamByName("REG_ID"), uuid, true);
          SetText(q.ParamByName("ID"), Need(*o, path, "id"), true);
          SetText(q.ParamByName("ORG_NAME"), Need(*o, path, "org_name"), true);
          SetDate(q.ParamByName("DATE_FROM"), Need(*o, path, "date_from"), true);
          SetDate(q.ParamByName("DATE_TO"), Need(*o, path, "date_to"), true);
          SetText(q.ParamByName("STAGE_NAME"), Need(*o, path, "stage_name"), true);
          SetText(q.ParamByName("DO_NAME"), Need(*o, path, "do_name"), true);
          SetInt(q.ParamByName("TYPE_ID"), Need(*o, path, "type_id"), true);
          SetInt(q.ParamByName("DIR_ID"), Need(*o, path, "dir_id"), true);
        });
  }

  for (const TXmlNode* w : ChildrenNamed(*result, "acptwarn")) {
    const std::string path = "return > acptwarn";
    const std::string uuid = Need(*w, path, "obj_uuid");
    LogMessage("РК: Вносим конфликт зачисления по " + uuid);
    run("select * from RKS_ACCEPT_WARNING(:REG_ID, :ORG_NAME, :ORG_PHONE, :ORG_EMAIL, :ORG_AREA, "
        ":GRADE_NAME)",
        [&] {
          SetText(q.ParamByName("REG_ID"), uuid, true);
          SetText(q.ParamByName("ORG_NAME"), Need(*w, path, "org_name"), true);
          SetText(q.ParamByName("ORG_PHONE"), Need(*w, path, "org_phone"), true);
          SetText(q.ParamByName("ORG_EMAIL"), Need(*w, path, "org_email"), true);
          SetText(q.ParamByName("ORG_AREA"), Need(*w, path, "org_area"), true);
          SetText(q.ParamByName("GRADE_NAME"), Need(*w, path, "grade_name"), true);
        });
    int64_t person = 0;
    // EnrolmentWarningIds is kept the same way as WarningIds: only persons without a new conflict
    // stay in it for the clean-up.
    if (firstColumn(person)) drop(EnrolmentWarningIds, person);
  }

  for (const TXmlNode* u : ChildrenNamed(*result, "uls_ret")) {
    const std::string uuid = Need(*u, "return > uls_ret", "obj_uuid");
    LogMessage("РК: Вносим номер УЛС по " + uuid);
    // COUNT(*) needs all rows, so the procedure is carried through to its end.
    run("select COUNT(*) from RKS_SAVE_ULS(:REG_ID, :VAL)", [&] {
      q.ParamByName("REG_ID").SetAsString(uuid);
      q.ParamByName("VAL").SetAsString(Need(*u, "return > uls_ret", "uls"));
    });
  }

  for (const TXmlNode* k : ChildrenNamed(*result, "kim_coding")) {
    const std::string path = "return > kim_coding";
    run("select OBJ_ID from UT_KIM_CODING_SYNC(:ID, :NAME, :LEVELS, :SUBJECTS, :STAGES)", [&] {
      q.ParamByName("ID").SetAsInt64(StrToInt(Need(*k, path, "id")));
      q.ParamByName("NAME").SetAsString(Need(*k, path, "name"));
      q.ParamByName("LEVELS").SetAsInt64(StrToInt(Need(*k, path, "levels")));
      q.ParamByName("SUBJECTS").SetAsString(Need(*k, path, "subjects"));
      q.ParamByName("STAGES").SetAsString(Need(*k, path, "stages"));
    });
    // Kept as a string because the query is reused for the items; "" becomes NULL in CODING_ID
    // below.
    const std::string codingId = q.Eof() ? "" : q.Fields(0).AsString();
    const TXmlNode* items = k->FindNode("items");
    if (items == nullptr) continue;
    bool started = false;
    for (const TXmlNode* item : items->Children()) {
      // The test for the name stops with the first item, so the items have to come after any other
      // children.
      if (!started && !SameTextAscii(item->Name(), "item")) continue;
      started = true;
      const std::string itemPath = path + " > items > item";
      const std::string id = Need(*item, itemPath, "id");
      LogMessageParts({"РК: Обновляем строку КИМ ", id});
      run("select OBJ_ID from UT_KIM_CDLEVEL_SYNC(:CODING_ID, :ID, :PARENT_ID, :NAME, :LEVEL, "
          ":ORDER)",
          [&] {
            SetInt(q.ParamByName("CODING_ID"), codingId, true);
            q.ParamByName("ID").SetAsInt64(StrToInt(id));
            SetInt(q.ParamByName("PARENT_ID"), Need(*item, itemPath, "parent_id"), true);
            q.ParamByName("NAME").SetAsString(Need(*item, itemPath, "name"));
            q.ParamByName("LEVEL").SetAsInt64(StrToInt(Need(*item, itemPath, "level")));
            q.ParamByName("ORDER").SetAsInt64(StrToInt(Need(*item, itemPath, "sort_order")));
          });
    }
  }
  q.Close();
}

// Deletes the warnings of the persons left in the two lists. Execute fills the lists within the
// export's snapshot and ApplyAnswer thins them out, so this may run only after the last answer;
// earlier it would delete warnings still to be confirmed.
void TRksUpdateTask::CleanupWarnings() {
  auto inTransaction = [&](const std::function<void()>& body) {
    try {
      // A transaction that is already open is joined, not started a second time.
      if (!Connection->InTransaction()) Connection->StartTransaction();
      body();
      CommitOpenTransaction(*Connection);
    } catch (...) {
      RollbackOpenTransaction(*Connection);
      throw;
    }
  };
  if (!WarningIds.empty()) {
    inTransaction([&] {
      TZReadOnlyQuery q;
      q.SetConnection(Connection);
      // The register id and the message are NULL and the person is given instead, which is the
      // clearing form of this call.
      q.SetSQL("select * from RKS_APPLY_WARNING(NULL, NULL, :OBJ_ID)");
      for (int64_t id : WarningIds) {
        LogMessage("Удаляем замечание по ПД для " + std::to_string(id));
        q.Close();
        q.ParamByName("OBJ_ID").SetAsInt64(id);
        q.Open();
      }
      q.Close();
    });
  }
  if (!EnrolmentWarningIds.empty()) {
    inTransaction([&] {
      TZQuery q;
      q.SetConnection(Connection);
      // Only rows still in force are touched; they are marked, not removed.
      q.SetSQL(
          "update VALS set IS_DEL = 1 where OBJ_ID = :OBJ_ID and PARAM_ID = 3446 and IS_DEL = 0");
      for (int64_t id : EnrolmentWarningIds) {
        LogMessage("Удаляем замечание по зачислению для " + std::to_string(id));
        q.ParamByName("OBJ_ID").SetAsInt64(id);
        q.ExecSQL();
      }
    });
  }
}

// Runs one whole exchange: identify, export, then for each package upload, wait, apply and
// confirm, and finally clean up. A stop request is noticed between the steps and returns early,
// without the clean-up.
void TRksUpdateTask::Execute() {
  PassAccessWindow(kRksTaskRef, 60, RunOnce, "РК");
  EnsureConnected(this, Connection);
  StartTime = Now();
  PrepareQueueFolders(kRksTaskRef);
  // The lists are members, so what an earlier run left in them has to go before the export fills
  // them again.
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
  // A short transaction of its own, finished before the first network call.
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
  // A busy queue is no error: the server still has earlier data to work on, so nothing is exported
  // and a later run tries again.
  if (!identity.queueEmpty) {
    LogMessage("Очередь обработки РК занята, продолжим в следующем цикле");
  } else {
    if (StopPending) return;
    {
      TZQuery allow;
      allow.SetConnection(Connection);
      // Committed before the snapshot begins, because a snapshot does not see what is committed
      // after its start.
      allow.SetSQL("execute procedure RKS_UPDATE_ALLOW2(:STATE)");
      allow.ParamByName("STATE").SetAsInteger(identity.allowAccept2 ? 1 : 0);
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
      // Both lists start with everyone who has a warning at the moment of the export; the answers
      // then take out those who are warned again.
      q.SetSQL("select * from RKS_ACTIVE_PERSON_IDS");
      q.Open();
      for (; !q.Eof(); q.Next()) WarningIds.push_back(q.Fields(0).AsInt64());
      q.Close();
      q.SetSQL("select OBJ_ID from VALS where PARAM_ID = 3446 and IS_DEL = 0");
      q.Open();
      for (; !q.Eof(); q.Next()) EnrolmentWarningIds.push_back(q.Fields(0).AsInt64());
      q.Close();
      // The query uses the connection held by blobs_, so it has to be released first.
      BlobQuery.reset();
      blobs_.reset();
      EndSnapshot(*Connection, true);
    } catch (...) {
      BlobQuery.reset();
      blobs_.reset();
      // An error while ending the snapshot is swallowed, so that the one which caused it is passed
      // on.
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
      // Marks the final package for three steps: the upload address, the time mark in ApplyAnswer
      // and the confirmation.
      const bool last = i == n - 1;
      if (StopPending) return;
      // Sending takes up the second half of the progress bar: with 4 packages the first shows 1 *
      // 50 / 4 + 50 = 62.5, cut to 62, and the last 100.
      const int percent = static_cast<int>(std::trunc((i + 1) * 50.0 / n + 50));
      LogMessage("РК Отправляем файл " + name);
      progress("Отправляем пакет #" + std::to_string(i + 1) + " из " + std::to_string(n), percent);
      std::string queueId;
      {
        // The block closes the file after the upload, before it is moved to the folder of sent
        // packages.
        TFileStream file(name, fmOpenRead | fmShareDenyWrite);
        queueId = RksUploadPackage(file, version, i, last);
      }
      EnsureServiceFolder("htdata-sent", "velistra.rks", "update");
      ContentProviderClass<TRksUpdateTask>().CleanupServiceFolders(false);
      MoveToSent(name, "velistra.rks", "update");
      if (StopPending) return;

      std::string status;
      do {
        // Waits about 30 seconds ahead of each status request, the first included, in short steps
        // so that a stop request takes effect quickly.
        for (int step = 0; step < kPollSteps; ++step) {
          SleepMs(100);
          if (StopPending) return;
        }
        // Measured from the start of the run, so the limit covers all packages together, not each
        // one.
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
          // Only errors in a row count, since any real status sets the counter back to 0. With a
          // limit of 3, the fourth in a row ends the exchange.
          if (++timeouts > MaxTimeoutsInARow)
            throw Exception("Превышено количество сетевых ошибок, отменяем сессию обмена с РК");
        } else {
          timeouts = 0;
        }
      } while (status == "0" || status == "1" || status == "*");

      LogMessage("Обрабатываем ответ сервера РК");
      progress("Обрабатываем ответ сервера РК", -1);
      try {
        // The whole answer, time mark included, is applied in one transaction and so is stored
        // completely or not at all.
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
      // Confirmed only after the commit above. The next package is not sent before this one is
      // confirmed.
      RksCommitSession(queueId, last);
    }
    // Reached only when every package has gone through; an exception or an early return leaves the
    // existing warnings in place.
    CleanupWarnings();
  }
  progress("Обмен данными с РК успешно завершен", -1);
  LastTimemark = Now();
}

// The name is made of the run's start time and PartNumber, so the number must be raised before
// each call or the same path is returned twice. The order in which paths are added here is the
// order in which Execute sends them.
std::string TRksUpdateTask::NewPackageFile() {
  const std::string folder = EnsureServiceFolder("htdata-out", "velistra.rks", "update");
  const std::string path = folder + "/rks-" + FormatDateTime("ddmmyyyyhhnnsszzz", StartTime) + "-" +
                           std::to_string(PartNumber) + ".json";
  PackageFiles.push_back(path);
  return path;
}

// Called for the values met while the main data is written. It remembers each file id once, in the
// order met, for WriteAttachmentPackage; "profile_id" is excluded because its name contains
// "file_id".
void TRksUpdateTask::CollectFileIds(TSerializeSource& source, int) {
  const std::optional<std::string_view> path = source.Path();
  const std::optional<std::string_view> value = source.Value();
  if (!path || !value || *path == "profile_id" || path->find("file_id") == std::string_view::npos)
    return;
  if (std::find(AttachmentIds.begin(), AttachmentIds.end(), *value) == AttachmentIds.end())
    AttachmentIds.emplace_back(*value);
}

// Ends the current package file and directs the writer to a new one. It serves as the division
// callback of the serialisation and is also called directly. The writer must be the task's own,
// because its stream is exchanged here.
void TRksUpdateTask::StartNextPackageFile(TXmlCustomWriter& writer) {
  if (&writer != writer_.get())
    throw Exception("Функция разбивки на пакеты файлов поддерживается только для TJSONWriter");
  // A stop request leaves the serialisation by exception, since a callback without a result has no
  // other way to end it.
  if (StopPending) throw EAbort("Operation aborted");
  // Finish and Flush come before the exchange, so that the closing brackets and buffered text end
  // up in the old file.
  writer_->Finish();
  writer_->Flush();
  LogMessage("Файл РК пакет [" + std::to_string(PartNumber) + "], успешно сформирован");
  ++PartNumber;
  const std::string path = NewPackageFile();
  SetTaskProgress(this, Context.TaskID,
                  "Выгружаем блок данных: data (часть " + std::to_string(PartNumber) + ")", 25);
  auto next = std::make_unique<TFileStream>(path, fmCreate, 0600);
  // The writer is given the new stream before file_ is replaced, because the assignment below
  // destroys the old stream.
  writer_->SetStream(next.get());
  file_ = std::move(next);
}

// Positions BlobQuery on a file and tells whether it exists. If the same id is still open the row
// is used again without a query, which spares a second read when an attachment is put off to the
// next package.
bool TRksUpdateTask::OpenBlob(const std::string& id) {
  if (BlobQuery->Active() && blobQueryId_ == id) return !BlobQuery->Eof();
  BlobQuery->Close();
  // Cleared before anything can fail, so that an id that is no number, or a failing Open, does not
  // leave a stale id behind.
  blobQueryId_.clear();
  int64_t number = 0;
  if (!TryStrToInt(id, number)) return false;
  BlobQuery->ParamByName("BLOB_ID").SetAsInt64(number);
  BlobQuery->Open();
  blobQueryId_ = id;
  return !BlobQuery->Eof();
}

// Changes values while they are written: a file_data value holds a file id, and if the file
// database has no such row the text "lost" is written in its place. Empty values and other paths
// are left alone.
void TRksUpdateTask::MarkLostBlob(TSerializeSource&, std::string_view path, int,
                                  std::string& value) {
  if (path.find("file_data") == std::string_view::npos || value.empty()) return;
  if (!OpenBlob(value)) value = "lost";
}

// Takes the identification part from the start of the package being written, to be repeated at the
// head of each attachment package. The flush is needed because the text may still be in the
// writer's buffer.
void TRksUpdateTask::CaptureHeader() {
  writer_->Flush();
  const int64_t end = file_->Size();
  file_->SetPosition(0);
  std::string head;
  char buffer[4096];
  bool complete = false;
  // Reads in blocks of 4096 bytes and scans the text gathered so far from its beginning each time,
  // so a header that spans blocks is still found. Reading stops once it is complete.
  while (!complete) {
    const int64_t n = file_->Read(buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
    Header = HeaderOf(head, complete);
  }
  if (!complete) Header = HeaderOf(head, complete);
  // Back to the end, otherwise the data written next would overwrite the start of the package.
  file_->SetPosition(end);
}

void TRksUpdateTask::WriteTasks(TXmlCustomWriter& writer) {
  writer.OpenTag("tasks");
  writer.WriteAttribute("json:array", "1");
  // Held for the whole loop, because the references point into the shared task list and other
  // threads may change it.
  TLockGuard guard(TaskListLock());
  const TMorvantaTasks& tasks = TaskList();
  for (int i = 0; i < tasks.Count(); ++i) {
    const TMorvantaTask& t = tasks.GetTask(i);
    writer.OpenTag("task");
    WriteText(writer, "id", std::to_string(t.ID));
    WriteText(writer, "name", t.Name);
    WriteText(writer, "type", t.TaskRef);
    WriteText(writer, "status", t.StatusText);
    WriteText(writer, "prev_status", t.LastResult);
    WriteText(writer, "state", std::to_string(static_cast<int>(t.State)));
    WriteText(writer, "enabled", t.Enabled() ? "1" : "0");
    // Parameters leave the server only in masked form.
    WriteText(writer, "params", MaskedTaskParams(t.Params));
    WriteText(writer, "la", TaskTime(t.LastExport));
    WriteText(writer, "lt", TaskTime(t.LastTimemark));
    WriteText(writer, "crontab", t.Timing());
    writer.CloseTag("task");
  }
  writer.CloseTag("tasks");
}

// Writes the ratings stored for the institution itself: the organisation's id is matched against
// STUDENT_ID. Ratings that belong to a statistics field count only while the field and its query
// are not deleted; those without a field count only for subjects below 1000.
void TRksUpdateTask::WriteRatings(TXmlCustomWriter& writer, int64_t orgId) {
  TZReadOnlyQuery q;
  q.SetConnection(Connection);
  q.SetForwardOnly(true);
  q.SetSQL(
      "select R.* from CJ2_STUDENT_RATING R LEFT JOIN STAT_FIELDS F ON F.ID = R.FIELD_ID LEFT "
      "JOIN STAT_QUERIES Q ON Q.ID = F.QUERY_ID where R.DATE_DEL is null and R.RATE_DATE > :DT "
      "AND R.STUDENT_ID = :OBJ_ID AND ((F.ID IS NOT NULL AND Q.DATE_DEL IS NULL AND F.DATE_DEL IS "
      "NULL) OR (R.FIELD_ID IS NULL AND R.SUBJECT_ID < 1000)) order by R.RATE_DATE, R.FIELD_ID, "
      "R.SUBJECT_ID");
  // TDateTime counts in days, so this reaches back 31 days from now.
  q.ParamByName("DT").SetAsDateTime(Now() - 31);
  q.ParamByName("OBJ_ID").SetAsInt64(orgId);
  q.Open();
  writer.OpenTag("cv");
  writer.WriteAttribute("json:array", "1");
  for (; !q.Eof(); q.Next()) {
    const TField& field = q.FieldByName("FIELD_ID");
    const TField& subject = q.FieldByName("SUBJECT_ID");
    const TField& value = q.FieldByName("RATE_VALUE");
    writer.OpenTag("v");
    // A rating without a field is identified by its subject with an "S" in front: subject 12 gives
    // "S12" and an empty detail_id. With a field, the field's id is used and the subject goes into
    // detail_id.
    WriteText(writer, "field_id", field.IsNull() ? "S" + subject.AsString() : field.AsString());
    WriteText(writer, "ref_id", q.FieldByName("STUDENT_ID").AsString());
    writer.OpenTag("detail_id");
    if (!field.IsNull()) writer.WriteValue(subject.AsString());
    writer.CloseTag("detail_id");
    WriteText(writer, "date", Iso(q.FieldByName("RATE_DATE").AsDateTime()));
    writer.OpenTag("value");
    // A NULL value leaves the element empty, so that it is not read as 0.
    if (!value.IsNull()) writer.WriteValue(FixedFloatText(value.AsFloat(), 18, 3));
    writer.CloseTag("value");
    writer.CloseTag("v");
  }
  writer.CloseTag("cv");
}

// Writes all package files of a run: the main data with tasks, ratings and totals first, then the
// attachments collected on the way. It must run inside the snapshot Execute opens, and it leaves
// BlobQuery and blobs_ for Execute to release.
void TRksUpdateTask::Export(TDateTime dt, int64_t orgId) {
  auto serialize = [&](const std::string& sql, bool withDt, const TSerializeProgress& progress,
                       const TSerializeDivision& division, const TSerializeValue& value) {
    TZReadOnlyQuery q;
    q.SetConnection(Connection);
    q.SetForwardOnly(true);
    q.SetSQL(sql);
    if (withDt) {
      // A time mark of 0 or less is passed as NULL, so the procedure gets no lower bound.
      if (dt > 0)
        q.ParamByName("DT").SetAsDateTime(dt);
      else
        q.ParamByName("DT").Clear();
    }
    q.Open();
    SerializeQuery(q, *writer_, progress, division, value);
  };
  const TSerializeDivision divide = [this](TXmlCustomWriter& w) { StartNextPackageFile(w); };

  LogMessage("Выгружаем блок данных РК: data");
  SetTaskProgress(this, Context.TaskID, "Выгружаем блок данных: data", 25);
  // Set before NewPackageFile, which puts it into the file name.
  PartNumber = 1;
  // The writer keeps a plain pointer to the stream, so the file is created first and released
  // last.
  file_ = std::make_unique<TFileStream>(NewPackageFile(), fmCreate, 0600);
  writer_ = std::make_unique<TJSONWriter>(file_.get());
  writer_->SetFormatted(false);
  // File ids are collected only in this pass, and the data may be divided over several files.
  serialize(
      "select * from RKS_SERIALIZE_ALL(:DT)", true,
      [this](TSerializeSource& s, int n) { CollectFileIds(s, n); }, divide, nullptr);
  // Has to follow the first serialisation, which writes the identification members, and reads the
  // file that is open at this point.
  CaptureHeader();
  WriteTasks(*writer_);
  WriteRatings(*writer_, orgId);
  for (const char* proc : {"RKS_SERIALIZE_PERIODS", "RKS_SERIALIZE_NOULS", "RKS_SERIALIZE_GRADES",
                           "RKS_SERIALIZE_OVZCNT"})
    serialize(std::string("select * from ") + proc, false, nullptr, nullptr, nullptr);

  // Needed from here on: MarkLostBlob looks files up for the next serialisation, and
  // WriteAttachmentPackage reads them later.
  blobs_ = ConnectBlobDatabase(*Connection);
  BlobQuery = std::make_unique<TZReadOnlyQuery>();
  BlobQuery->SetConnection(blobs_.get());
  BlobQuery->SetForwardOnly(true);
  // The length comes with the row: a package is closed before a BLOB that
  // would overfill it, without reading the BLOB first.
  BlobQuery->SetSQL("select VAL, octet_length(VAL) from BLOBS where BLOB_ID = :BLOB_ID");
  BlobQuery->Prepare();
  serialize("select * from RKS_SERIALIZE_OODATA(:DT)", true, nullptr, nullptr,
            [this](TSerializeSource& s, std::string_view path, int row, std::string& value) {
              MarkLostBlob(s, path, row, value);
            });

  if (InstitutionStatus(*Connection) == "P") {
    // Institutions of status "P" get this block in a package of its own, which closes the one
    // before.
    StartNextPackageFile(*writer_);
    serialize("select * from RKS_SERIALIZE_DPO(:DT)", true, nullptr, divide, nullptr);
  }

  writer_->Finish();
  writer_->Flush();
  // Taken before the file is released, to decide whether the last package holds anything.
  const int64_t size = file_->Size();
  writer_.reset();
  file_.reset();
  // A file of 10 bytes or less, such as a bare pair of braces, is deleted and taken off the list.
  // PartNumber is not lowered, so file names may skip a number; the sequence sent to the server
  // comes from the position in the list and has no gap.
  if (size > 10) {
    LogMessage("Файл РК пакет [" + std::to_string(PartNumber) +
               "], успешно сформирован - закрываем последний пакет");
  } else {
    LogMessage("Файл РК пакет [" + std::to_string(PartNumber) +
               "], остался пустым - удаляем последний пакет");
    std::remove(PackageFiles.back().c_str());
    PackageFiles.pop_back();
  }

  LogMessage("Добавляем файлы вложений (" + std::to_string(AttachmentIds.size()) + " записей)");
  // Each call writes at most one package and returns true while attachments remain; a stop request
  // is looked at after each.
  while (WriteAttachmentPackage() && !StopPending) {
  }
}

// Fills one package with attachments from the front of AttachmentIds. It returns true when it
// stopped because the next one would not fit, and false once the list is used up. An id is removed
// only when it has been written or found lost.
bool TRksUpdateTask::WriteAttachmentPackage() {
  std::unique_ptr<TFileStream> file;
  bool more = false;
  bool first = true;
  while (!AttachmentIds.empty()) {
    const std::string id = AttachmentIds.front();
    if (!OpenBlob(id)) {
      LogMessage("Файл id " + id + " утрачен в базе BLOB");
      AttachmentIds.erase(AttachmentIds.begin());
      continue;
    }
    const int64_t bytes = BlobQuery->Fields(1).IsNull() ? 0 : BlobQuery->Fields(1).AsInt64();
    // Base64 turns 3 bytes into 4, hence the 1.33. With 20,000,000 bytes written, a file of
    // 10,000,000 is counted as 13,300,000, and the sum of 33,300,000 exceeds the limit. The test
    // needs an open package, so a file too large for any still goes out instead of being put off
    // forever. The id stays first in the list and its row stays open for the next call.
    if (file && static_cast<double>(bytes) * 1.33 + static_cast<double>(file->Size()) >
                    static_cast<double>(kAttachmentPackageLimit)) {
      LogMessage("Файл id " + id + " в следующий пакет");
      more = true;
      break;
    }
    // Created only when there is a file to put in, so lost files alone never produce an empty
    // package.
    if (!file) {
      ++PartNumber;
      SetTaskProgress(this, Context.TaskID,
                      "Выгружаем блок данных: вложения (часть " + std::to_string(PartNumber) + ")",
                      25);
      file = std::make_unique<TFileStream>(NewPackageFile(), fmCreate, 0600);
      // The captured header goes in without its outer brace; the comma is left out when it is
      // empty, to keep the JSON valid.
      file->WriteString("{" + Header + (Header.empty() ? "" : ",") + "\"files\":[");
    }
    file->WriteString(std::string(first ? "" : ",") + "{\"file_id\":\"" + id + "\",\"data\":\"");
    first = false;
    TBase64EncodeStream base64(*file, 0);
    BlobQuery->Fields(0).WriteBlobTo(base64);
    // Writes the last incomplete group of the encoding, so it has to come before the closing
    // quote.
    base64.Finish();
    file->WriteString("\"}");
    // The row is done with, so both the result and the remembered id are dropped.
    BlobQuery->Close();
    blobQueryId_.clear();
    AttachmentIds.erase(AttachmentIds.begin());
    LogMessage("Файл id " + id + " размер " + std::to_string(bytes));
  }
  if (file) file->WriteString("]}");
  return more;
}

// Makes the tasks of this unit known to the server; a new task class has to be added here as well.
void InitializeRksHandlerUnit() {
  RegisterContentProvider<TRksFindRelayTask>();
  RegisterContentProvider<TRksFeedbackTask>();
  RegisterContentProvider<TRksUpdateTask>();
  RegisterContentProvider<TRksQueueTask>();
  RegisterContentProvider<TRksUlsTask>();
}

}  // namespace morvanta
