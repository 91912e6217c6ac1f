// Turnstile passages: the access-control system posts packets of events as
// SOAP documents, and each event goes to DC_SCUD_UPDATE of the school
// database. The handler reads only the request body, so it serves a packet
// posted directly or one drained from the service's input queue.
#pragma once

#include <string>
#include <string_view>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TScudEventsTask : public TContentProvider {
 public:
  static constexpr const char* StaticClassName = "TScudEventsTask";
  using TContentProvider::TContentProvider;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/scud/default"; }
  static void ResetServiceQueue(const std::string& taskRef) {
    TContentProvider::ResetServiceQueue(taskRef);
  }
  void Execute() override;
};

// The same handler under the path the turnstile vendors post to.
class TScudEventsTaskAlt : public TScudEventsTask {
 public:
  static constexpr const char* StaticClassName = "TScudEventsTaskAlt";
  using TScudEventsTask::TScudEventsTask;
  const char* ClassName() const override { return StaticClassName; }
  static std::string ServiceName() { return "/webservice/scud/pushData"; }
};

// An event's time as DC_SCUD_UPDATE takes it: "2024-05-06T08:15:00Z"
// becomes "06.05.2024 08:15:00"; a text that is no ISO date passes
// unchanged (after the "T" and "Z" rules).
std::string ScudEventDate(std::string_view text);

// Module initialisation: registers the handler classes.
void InitializeScudEventsHandlerUnit();

}  // namespace morvanta
