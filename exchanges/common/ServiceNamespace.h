// The namespace of the outside services' SOAP messages (portal, olympiad,
// regional, register, relays, exam synchronisation), always bound to "wsdl".
#pragma once

namespace morvanta {

inline constexpr const char* kServiceNamespace = "http://integration.velistra.school/ws";

}  // namespace morvanta
