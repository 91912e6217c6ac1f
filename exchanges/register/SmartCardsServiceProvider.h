// The card operator's workstation service: issuing, replacing, returning,
// finding and updating access cards through the outside card service. The
// server checks the operator, adds the person's data, calls the card
// service with its own credentials, looks up a missing account number in
// the pupil register and stores what the card service issued.
#pragma once

#include <string>
#include <string_view>

#include "server/ContentProviderUnit.h"

namespace morvanta {

class TXmlNode;

#define MORVANTA_CARD_PROVIDER(Class, Path)                                       \
  class Class : public TContentProvider {                                         \
   public:                                                                        \
    static constexpr const char* StaticClassName = #Class;                        \
    using TContentProvider::TContentProvider;                                     \
    const char* ClassName() const override { return StaticClassName; }            \
    static std::string ServiceName() { return "/webservice/scudservices/" Path; } \
    static void ResetServiceQueue(const std::string& taskRef) {                   \
      TContentProvider::ResetServiceQueue(taskRef);                               \
    }                                                                             \
    void Execute() override;                                                      \
  };

MORVANTA_CARD_PROVIDER(TNewCardProvider, "newcard")
MORVANTA_CARD_PROVIDER(TSpareCardProvider, "sparecard")
MORVANTA_CARD_PROVIDER(TReplaceCardProvider, "replace")
MORVANTA_CARD_PROVIDER(TReturnCardProvider, "return")
MORVANTA_CARD_PROVIDER(TUpdatePersonProvider, "update")
MORVANTA_CARD_PROVIDER(TFindCardProvider, "find")
MORVANTA_CARD_PROVIDER(TCheckPersonProvider, "check")
MORVANTA_CARD_PROVIDER(TUpdateSvcProvider, "servicer")

#undef MORVANTA_CARD_PROVIDER

// The documents text ("id|type|serie|number|date;...") as `document`
// children of `documents`, which becomes a JSON array.
void AddPersonDocuments(TXmlNode& documents, std::string_view text);

// The card service's address for the task uri: up to and including the
// first "/api/velistrum/", then "card/"; raises without that path.
std::string CardServiceBase(const std::string& taskUri);

// Module initialisation: registers the handler classes.
void InitializeSmartCardsServiceProvider();

}  // namespace morvanta
