// The mail client class of the unit and the text template function.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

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

}  // namespace

void RegisterNativeXmlMail(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
