// SOAP and XML calls to outside services, with the parameter vocabulary of
// the JSON client. Request is class-level and shares nothing; an instance
// belongs to one thread at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "foundation/JsonClientHandler.h"

namespace morvanta {

class TSoapClientInterfaceHandler {
 public:
  TSoapClientInterfaceHandler();
  virtual ~TSoapClientInterfaceHandler() = default;

  // Sends the document as XML (POST) or a GET query of its root's
  // attributes; the children action, path_suffix and query_method steer the
  // call and are removed. Success is an empty errorText. Only a missing uri raises.
  static void Request(std::string& errorText, const TStringList& params, TXmlDocument* doc,
                      std::string& replyText, TStream* replyStream = nullptr);
  // The children of the root that Request takes out (and frees), each the first of its name.
  static constexpr std::array<std::string_view, 3> kControlElements{"action", "path_suffix",
                                                                    "query_method"};

  // Posts data with the SOAPAction of the parameters; true only for status 200.
  bool SendPackage(const TStringList& params, TStream* data, std::string& replyText);

  bool UseCompression() const { return httpIO_.UseCompression(); }
  void SetUseCompression(bool on) { httpIO_.SetCompression(on); }

 private:
  TBaseHttpIO httpIO_;
};

}  // namespace morvanta
