// Error replies in the form the client reads: a SOAP Fault for SOAP
// clients, a JSON error object for script clients, the HTML page
// htdocs/errors/<code>.html for browsers. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace morvanta {

struct THttpRequestInfo;
struct THttpResponseInfo;

enum class TErrorReplyForm { Soap, Json, Html };

// SOAP when the Accept header contains "xml" (as sent) or the request has
// a parameter "SOAPAction"; else JSON when the Accept header contains "json"
// or the path ends with "/execute" (any case); else HTML.
TErrorReplyForm ChooseErrorReplyForm(const THttpRequestInfo& request);

// The text a SOAP or JSON error shows: for code 500 the part of a database
// error meant for the user (after "DATA_ERROR" and one character, before
// "; At "); other codes keep the text.
std::string ErrorReplyText(int code, std::string_view text);

// Sets the status, the body and its content type, and journals the reply.
// Without an error page for the code an HTML reply is the bare status.
void ErrorReply(const THttpRequestInfo& request, THttpResponseInfo& response, int code,
                std::string_view text);

}  // namespace morvanta
