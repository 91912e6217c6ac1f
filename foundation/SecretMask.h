// Keeping secrets out of the journal: wherever a request, a parameter list,
// an address or a message excerpt is journalled, values of secret-looking
// names and the user part of addresses are written as "******".
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

class TStringList;
class TXmlDocument;

inline constexpr const char* kMasked = "******";
// The mask that exchanges write into the files they keep.
inline constexpr const char* kFileMask = "**********";

// Names that contain password, pwd, token, secret, authorization,
// authentication, passwd, api_key or apikey (any case), the exact names key,
// iv and pass, and the parameters _ctx, _crt, code and params.
bool IsSecretName(std::string_view name);

// The user information and the values of secret parameters masked: in the
// query and the fragment (pairs split by "&" or ";") and the parameters of
// path segments (";name=value").
std::string MaskUri(std::string_view uri, std::string_view mask = kMasked);
// Values of secret elements and attributes of an XML excerpt masked.
std::string MaskXmlSecrets(std::string_view xml);
// An excerpt of a request or reply as a journal line quotes it: on top of
// MaskXmlSecrets, secret elements written escaped (an error page that echoes
// a request), and the values of secret names however the excerpt spells
// them: JSON members, name=value pairs, header lines (the whole line after
// an authorization or authentication header), quoted or not, with blanks
// around the separator, HTML- or JSON-escaped or percent-encoded; and the
// user information of addresses. Costs in proportion to the text's length.
std::string MaskExcerpt(std::string_view text);
// One "name=value" line: the value of a secret name replaced by `mask`, an
// address value passed through MaskUri.
std::string MaskParameterLine(std::string_view line, std::string_view mask = kMasked);
// Every line through MaskParameterLine, each ended by CR LF.
std::string MaskParameterList(const TStringList& list, std::string_view mask = kMasked);

// RFC 3986 percent-encoding; unreserved characters are kept.
std::string PercentEncode(std::string_view text);

// The document's unformatted XML without the declaration.
std::string XmlWithoutDeclaration(const TXmlDocument& doc);

}  // namespace morvanta
