/*
 * Answers SOAP requests that look up a child by name, birth date and sex. Both handlers ignore a
 * request without a body, then turn the envelope into six strings through ParseLookup, which
 * raises an exception as soon as a required part is missing. One handler passes the strings to a
 * stored procedure and writes the rows into the reply. The other keeps the five personal values,
 * puts in the institution's own id read from the database, posts a new envelope to the configured
 * address and returns the answer after parsing it again.
 */
#include "exchanges/regional/FamilyEduServiceProviderUnit.h"

#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "foundation/NeoXml.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "foundation/qvSqlSerialize.h"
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

// The position is what the code relies on: index 0 must stay organization_id, because the relay
// loop starts at 1 to leave it out, and the query parameters are taken by number. A new element
// also means changing the 6 in TLookup and in both loops.
constexpr const char* kElements[] = {"organization_id", "name_last",  "name_first",
                                     "name_mid",        "birth_date", "sex"};

// The lookup's six values, in the order of kElements.
struct TLookup {
  std::string values[6];
  const std::string& Value(int i) const { return values[i]; }
};

TLookup ParseLookup(TStream& body) {
  // The stream may stand anywhere after the body was received, so it is rewound before the rest of
  // it is read.
  body.SetPosition(0);
  TXmlDocument request;
  try {
    request.LoadFromString(body.ReadRest());
  } catch (const std::exception&) {
    throw Exception("Запрос не является SOAP запросом");
  }
  const TXmlNode* root = request.Root();
  if (root == nullptr || root->Name().empty()) throw Exception("Запрос не является SOAP запросом");
  TEnvelopeParts parts;
  if (!FindEnvelopeParts(request, parts, true)) throw Exception("Не найден элемент Envelope");
  if (parts.header == nullptr) throw Exception("Не найден элемент SOAP > Header");
  const TXmlNode* soapBody = parts.body;
  if (soapBody == nullptr) throw Exception("Не найден элемент SOAP > Body");
  const TXmlNode* lookup = soapBody->FindNode("wsdl:familyEduRequest");
  if (lookup == nullptr) throw Exception("Не найден элемент SOAP > Body > wsdl:familyEduRequest");
  TLookup out;
  for (int i = 0; i < 6; ++i) {
    const TXmlNode* node = lookup->FindNode(kElements[i]);
    // Only presence is required: an empty name_mid element passes as an empty string, while
    // leaving the element out refuses the whole request.
    if (node == nullptr)
      throw Exception(std::string("Не найден элемент SOAP > Body > wsdl:familyEduRequest > ") +
                      kElements[i]);
    out.values[i] = node->Value();
  }
  return out;
}

bool HasBody(const TContentProvider& p) {
  return p.PostData != nullptr && p.PostData->Size() > 0;
}

}  // namespace

void TFamilyEduFindProvider::Execute() {
  if (!HasBody(*this)) return;
  EnsureConnected(this, Connection);
  TXmlDocument answer;
  TXmlNode* response = NewSoapReply(answer, "family_edu");
  const TLookup lookup = ParseLookup(*PostData);
  LogMessage("Входящий запрос (семейное обучение) от " + lookup.Value(0) + ": " + lookup.Value(1) +
             " " + lookup.Value(2) + " " + lookup.Value(3) + ", " + lookup.Value(4));
  try {
    TZReadOnlyQuery q;
    q.SetConnection(Connection);
    q.SetSQL(
        "select * from FAMEDU_FIND_REQUEST(:OU_ID, :NAME_LAST, :NAME_FIRST, :NAME_MID, "
        ":BIRTH_DATE, :SEX)");
    // Blanks around the number are cut and text that is no number becomes 0, so " 42 " is looked
    // up as 42 and "abc" as 0.
    q.ParamByName("OU_ID").SetAsInt64(StrToIntDef(TrimBlank(lookup.Value(0)), 0));
    q.ParamByName("NAME_LAST").SetAsString(lookup.Value(1));
    q.ParamByName("NAME_FIRST").SetAsString(lookup.Value(2));
    q.ParamByName("NAME_MID").SetAsString(lookup.Value(3));
    q.ParamByName("BIRTH_DATE").SetAsDateTime(ISO8601ToDate(lookup.Value(4)));
    q.ParamByName("SEX").SetAsInteger(static_cast<int>(StrToIntDef(TrimBlank(lookup.Value(5)), 0)));
    RunQueryWithReconnect(q, true);
    {
      TXmlMemoryWriter2 writer(&answer, response);
      writer.OpenTag("results");
      SerializeQuery(q, writer);
      writer.CloseTag("results");
    }
    q.Close();
    if (Connection->InTransaction()) Connection->Commit();
  } catch (...) {
    // Ends the transaction before the error goes on, so the connection is not left with one open.
    RollbackOpenTransaction(*Connection);
    throw;
  }
  SetSoapReply(*this, answer);
}

void TFamilyEduFindRelayProvider::Execute() {
  if (!HasBody(*this)) return;
  EnsureConnected(this, Connection);
  const TLookup lookup = ParseLookup(*PostData);
  // The destructor runs on normal return as well as on an exception. Nothing is committed in this
  // handler; the transaction only covers reading the institution's id.
  struct Rollback {
    TZConnection& c;
    ~Rollback() { RollbackOpenTransaction(c); }
  } rollback{*Connection};
  if (!Connection->InTransaction()) Connection->StartTransaction();
  const int64_t orgId =
      InstitutionObjectId(*Connection, "Ошибка идентификации ОУ, база не заполнена");

  TXmlDocument relayed;
  TXmlNode* request = NewRelayEnvelope(relayed)->AddChild("wsdl:familyEduRequest");
  // Starts at 1 so the caller's organization_id is not forwarded; the institution's own id is
  // appended after the loop instead.
  for (int i = 1; i < 6; ++i) request->AddChild(kElements[i])->SetValue(lookup.Value(i));
  request->AddChild("organization_id")->SetValue(std::to_string(orgId));

  TStringList params;
  params.SetValues("uri", Settings().FamilyEduRelayUri);
  params.SetValues("method", "POST");
  params.SetValues("SOAPAction", "find");
  params.SetValues("connect_timeout", "120");
  params.SetValues("read_timeout", "300");
  std::string error, reply;
  try {
    // A failure can arrive as text in error or as an exception; the catch folds the second into
    // the first, so one check below covers both.
    TSoapClientInterfaceHandler::Request(error, params, &relayed, reply);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) throw EInOutError("Ошибка выполнения запроса family_edu > find: " + error);
  // An empty or shorter reply compares unequal and is refused too, as is XML that lacks the
  // declaration or has blanks before it.
  if (reply.compare(0, 5, "<?xml") != 0)
    throw Exception("Ответ сервера family_edu > find на запрос не соответствует формату XML");
  TXmlDocument answer;
  answer.LoadFromString(reply);
  SetSoapReply(*this, answer);
}

void InitializeFamilyEduServiceProviderUnit() {
  RegisterContentProvider<TFamilyEduFindProvider>();
  RegisterContentProvider<TFamilyEduFindRelayProvider>();
}

}  // namespace morvanta
