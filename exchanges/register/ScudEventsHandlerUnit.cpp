/*
 * Takes one posted SOAP packet of passages and hands its events one by one to a stored procedure.
 * The packet is checked from the outside in, root, header, body, event list, and the first missing
 * part ends the run with a journal line before the database is touched. After that each event
 * stands alone: an incomplete or refused one is journalled and skipped, while a lost connection
 * ends the whole packet with an error.
 */
#include "exchanges/register/ScudEventsHandlerUnit.h"

#include "foundation/NeoXml.h"
#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// Up to `count` characters of text from character `from` on (0-based), cut
// to what the text has.
std::string_view Characters(std::string_view text, size_t from,
                            size_t count = std::string_view::npos) {
  // Utf8Left gives the leading characters to skip, and its size in bytes is where the rest begins;
  // positions therefore count characters, not bytes.
  const std::string_view rest = text.substr(Utf8Left(text, from).size());
  return count == std::string_view::npos ? rest : Utf8Left(rest, count);
}

// Whether the body holds an element after its declaration.
bool HasElement(std::string_view text) {
  // A body with nothing but a declaration is caught here, so it ends in a journal line rather than
  // a parser error.
  if (StartsWithTextAscii(TrimBlank(text), "<?xml")) {
    const size_t end = text.find("?>");
    if (end == std::string_view::npos) return true;  // the parser reports it
    text = text.substr(end + 2);
  }
  return !TrimBlank(text).empty();
}

std::string ChildText(const TXmlNode& node, std::string_view name, bool& found) {
  const TXmlNode* child = node.FindNode(name);
  found = child != nullptr;
  return found ? std::string(child->Value()) : std::string();
}

}  // namespace

std::string ScudEventDate(std::string_view text) {
  std::string date(text);
  const size_t t = date.find('T');
  if (t != std::string::npos) date[t] = ' ';
  const size_t z = date.find('Z');
  if (z != std::string::npos) date.erase(z);
  // A dash as the fifth character is the whole test for an ISO date. A bare 2024-05-06 becomes
  // 06.05.2024, as nothing is left from character 10 on; 06.05.2024 has a 5 in that place and is
  // returned as it is.
  if (Characters(date, 4, 1) != "-") return date;
  std::string out(Characters(date, 8, 2));
  out += '.';
  out += Characters(date, 5, 2);
  out += '.';
  out += Characters(date, 0, 4);
  out += Characters(date, 10);
  return out;
}

void TScudEventsTask::Execute() {
  TXmlDocument packet;
  TZReadOnlyQuery query;
  query.SetConnection(Connection);
  if (PostData == nullptr || PostData->Size() == 0) {
    LogMessage("Пустой пакет СКУД");
    return;
  }
  PostData->SetPosition(0);
  const std::string body = PostData->ReadRest();
  if (!HasElement(body)) {
    LogMessage("Некорректная XML структура запроса СКУД");
    return;
  }
  packet.LoadFromString(body);
  const TXmlNode* root = packet.Root();
  if (root == nullptr || root->Name().empty()) {
    LogMessage("Некорректная XML структура запроса СКУД");
    return;
  }
  if (root->FindNode("soapenv:Header") == nullptr) {
    LogMessage("В пакете СКУД отсутствует soapenv:Header");
    return;
  }
  const TXmlNode* soapBody = root->FindNode("soapenv:Body");
  if (soapBody == nullptr) {
    LogMessage("В пакете СКУД отсутствует soapenv:Body");
    return;
  }
  // The list is accepted with or without the wsdl prefix.
  const TXmlNode* list = soapBody->FindNode("eventList");
  if (list == nullptr) list = soapBody->FindNode("wsdl:eventList");
  if (list == nullptr) {
    LogMessage("В пакете СКУД отсутствует eventList");
    return;
  }

  EnsureConnected(this, Connection);
  // Each passage commits on its own, so a later failure loses none and a
  // dropped connection is restored between two calls.
  if (Connection->InTransaction()) Connection->Commit();
  query.SetSQL("EXECUTE PROCEDURE DC_SCUD_UPDATE(:studentUid, :directionType, :eventDate)");
  bool started = false;
  for (const TXmlNode* event : list->Children()) {
    // Children ahead of the first event element are skipped; from that one on, every child is
    // treated as an event whatever its name.
    if (!started && !SameTextAscii(event->Name(), "event")) continue;
    started = true;
    bool found = false;
    const std::string student = ChildText(*event, "studentUid", found);
    if (!found) {
      LogMessage("В пакете СКУД отсутствует studentUid");
      continue;
    }
    const std::string direction = ChildText(*event, "directionType", found);
    if (!found) {
      LogMessage("В пакете СКУД отсутствует directionType");
      continue;
    }
    const std::string date = ChildText(*event, "eventDate", found);
    if (!found) {
      LogMessage("В пакете СКУД отсутствует eventDate");
      continue;
    }
    try {
      // The statement is set once before the loop; each event only rebinds its three parameters.
      query.ParamByName("studentUid").SetAsString(student);
      query.ParamByName("directionType").SetAsString(direction);
      query.ParamByName("eventDate").SetAsString(ScudEventDate(date));
      RunQueryWithReconnect(query, false);
    } catch (const std::exception& e) {
      // Without the database the rest of the packet would be lost line by
      // line: the sender gets the error and posts the packet again.
      if (IsConnectionLost(e)) throw;
      LogMessage(std::string("При обработке пакет СКУД возникла ошибка: ") + e.what() +
                 ", продолжаем");
    }
  }
  // Reached also when single events were skipped; the early returns and a lost connection leave
  // the mark as it was.
  LastTimemark = Now();
}

void InitializeScudEventsHandlerUnit() {
  RegisterContentProvider<TScudEventsTask>();
  RegisterContentProvider<TScudEventsTaskAlt>();
}

}  // namespace morvanta
