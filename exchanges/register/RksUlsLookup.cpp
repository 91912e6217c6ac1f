/*
 * Asks the register for a person's account number and stores it. Execute builds the JSON body in
 * memory, signs it, posts it, reads the number from the XML answer and saves it before the number
 * is written to the response. The body and answer steps are free functions that depend only on
 * their arguments, so another service can use them without the handler.
 */
#include "exchanges/register/RksUlsLookup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "exchanges/common/ExchangeCommon.h"
#include "exchanges/common/ServiceNamespace.h"
#include "exchanges/regional/RegionHandlerUnit.h"
#include "exchanges/register/RksInternal.h"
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

void TRksUlsTask::Execute() {
  EnsureConnected(this, Connection);
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  CheckAccess(query);
  TStringList params = RegisterParams();
  const int64_t objId = StrToInt(Params ? Params->Values("obj_id") : "");

  TMemoryStream stream;
  WriteFindUlsBody(*Connection, objId, stream);
  // The signature covers the finished body, so nothing may be written to the stream after this.
  // Signing and sending use the same bytes, and the rewind lets the sending start at the first
  // one.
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
  // An answer can be well formed and still hold no number; raising here keeps an empty one out of
  // the database.
  if (number.empty())
    throw Exception("УЛС персоны не удалось найти, необходимо подать заявку в СЕКШ");
  // The response is written only after the commit, so the client never receives a number that
  // failed to be stored.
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
  // The elements opened above have no closing calls of their own; the document is ended here,
  // while the stream is still in use by the writer.
  writer.Finish();
}

std::string FindUlsReplyNumber(const std::string& reply) {
  TXmlDocument answer;
  // The returned node belongs to answer, so the document must outlive the reading, and the number
  // is returned as a separate string.
  const TXmlNode* personReply = PersonReply(reply, answer, "find_uls");
  const TXmlNode* uls = personReply->FindNode("uls");
  if (uls == nullptr)
    throw Exception("Не найден элемент SOAP > Body > response > person_reply > uls");
  return std::string(uls->Value());
}

// Does no commit or rollback of its own, unlike Execute, which wraps the same AddUls call in both.
void AddPersonUls(TZConnection& connection, int64_t objId, const std::string& uls) {
  AddUls(connection, objId, uls);
}

}  // namespace morvanta
