// The mail client class of the unit and the text template function.
#include <memory>

#include "platform/rtl/Exceptions.h"
#include "platform/script/ScriptExec.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxObjects.h"
#include "scripting/SmtpClient.h"
#include "scripting/TemplateMacros.h"

namespace morvanta {

namespace {

// Handlers read their arguments by position, so the parameter order here and the indexes in the
// table below have to change together: ACharSet is the sixth parameter of Send and is read as
// ci.str(5). The table's keys repeat these names, with the class name and a dot before a method.
constexpr std::string_view kDecls = R"(
function RenderRtfDocument(Template: String; SourceData: TXmlNode): String;
class TSMTPClient
  constructor Create;
  destructor Destroy;
  function Send(ASubject: String; ATo: String; AFrom: String; AText: String;
    AContentType: String; ACharSet: String; AContentTransferEncoding: String): String;
  function Verify(AUserName: String): String;
end;
)";

// A script's mail client, configured from the server's settings when made.
class NxSmtpClient final : public ds::HostObject {
 public:
  NxSmtpClient() : client_(std::make_unique<TSMTPClient>()) {}
  TSMTPClient& client() const {
    if (!client_) throw Exception(kSmtpClientNotAssigned);
    return *client_;
  }
  DS_SCRIPT_CLASS("TSMTPClient")

 private:
  std::unique_ptr<TSMTPClient> client_;
};

}  // namespace

void RegisterNativeXmlMail(ds::UnitBuilder& u) {
  declareNx(
      u, kDecls,
      {
          {"RenderRtfDocument",
           [](ds::CallInfo& ci) {
             // Each call starts from fresh limits and sets just poll; anything else in them keeps
             // its default. Through poll the renderer can call ds::checkRunLimits while it works,
             // so a long render can be held to the run's limits. A nil SourceData is passed on as
             // nullptr.
             TMacroLimits limits;
             limits.poll = ds::checkRunLimits;
             ci.result(RenderRtfDocument(ci.str(0), nxNode(ci, 1), limits));
           }},
          {"TSMTPClient.Create",
           [](ds::CallInfo& ci) { ci.constructed(std::make_unique<NxSmtpClient>()); }},
          {"TSMTPClient.Send",
           [](ds::CallInfo& ci) {
             ci.result(ci.self<NxSmtpClient>().client().Send(
                 ci.str(0), ci.str(1), ci.str(2), ci.str(3), ci.str(4), ci.str(5), ci.str(6)));
           }},
          {"TSMTPClient.Verify",
           [](ds::CallInfo& ci) { ci.result(ci.self<NxSmtpClient>().client().Verify(ci.str(0))); }},
      });
}

}  // namespace morvanta
