// Outgoing calls to outside services: TBaseHttpIO posts a prepared stream,
// TJsonClientInterfaceHandler turns a request document into a JSON POST or a
// GET query. Both are configured by InterfaceParameters, a name=value list
// (usually a task's parameters): uri, login/password, authentication,
// connect_timeout/read_timeout (seconds), proxy_*, raw.<Header>,
// http_method, method.
//
// A TBaseHttpIO (and the handler that owns one) belongs to one thread at a
// time; Request is class-level and shares nothing.
#pragma once

#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

class TStream;
class TStringList;
class TXmlDocument;
struct THttpRequest;
struct THttpResponse;

// An HTTP reply with an error status, seen as a failed transfer.
class EHttpProtocolError : public Exception {
 public:
  EHttpProtocolError(int status, std::string errorText);
  const char* ClassName() const noexcept override { return "EHttpProtocolError"; }
  int Status() const { return status_; }
  // The body of the error reply.
  const std::string& ErrorText() const { return errorText_; }

 private:
  int status_;
  std::string errorText_;
};

// The Russian user text of a failed transfer.
std::string DescribeConnectionError(const std::exception& e, int statusCode);

// Exception "В параметрах интерфейса не указан параметр URI" when missing.
std::string RequiredUri(const TStringList& params);

// Applies time-outs, proxy and (optionally) raw.* headers of the parameters.
void ApplyConnectionParameters(const TStringList& params, THttpRequest& request, bool rawHeaders);

// The query "?name=value&..." (percent-encoded, final "&" kept) of the
// request root's attributes, appended to address.
std::string AppendAttributeQuery(std::string address, const TXmlDocument* doc);

// Takes the child element `name` out of the document's root: its text, or
// "" when there is none.
std::string TakeControlElement(TXmlDocument* doc, std::string_view name);

// Sends a request; a status of 400 or more becomes EHttpProtocolError (a
// failed transfer, as the clients report it); status receives any status seen.
THttpResponse SendRequest(const THttpRequest& request, int& status);

// SendRequest for the clients' Request: a failed transfer leaves status as
// far as it got, sets errorText to "Connection.Post: "/"Connection.Get: " +
// its description (journalled) and, for an error status, the reply body to
// the server's error text.
THttpResponse TransferRequest(const THttpRequest& request, bool post, int& status,
                              std::string& errorText);

// Hands a 200 reply to the caller: copied into replyStream (rewound) when
// given, else into replyText with CR LF as LF; journals its size.
void DeliverReply(const std::string& body, std::string& replyText, TStream* replyStream);

// address + suffix with one "/" between them.
std::string JoinPathSuffix(const std::string& uri, const std::string& suffix);

class TBaseHttpIO {
 public:
  explicit TBaseHttpIO(std::string contentType);
  virtual ~TBaseHttpIO() = default;
  TBaseHttpIO(const TBaseHttpIO&) = delete;
  TBaseHttpIO& operator=(const TBaseHttpIO&) = delete;

  // Posts (or puts, with http_method "put") data from its position to uri.
  // Returns the HTTP status (0 when no reply arrived) with the reply, the
  // Location of a 302 or the error text in replyText. Only a missing uri raises.
  int Post(const TStringList& params, TStream* data, std::string& replyText,
           std::string_view soapAction);
  void SetCompression(bool on) { useCompression_ = on; }
  bool UseCompression() const { return useCompression_; }
  const std::string& ContentType() const { return contentType_; }
  // Sends this content type exactly, without the "; charset=utf-8" added to
  // the one given at creation (a multipart body's type with its boundary).
  void SetExactContentType(std::string contentType) {
    contentType_ = std::move(contentType);
    exactContentType_ = true;
  }

 private:
  std::string contentType_;
  bool exactContentType_ = false;
  bool useCompression_ = false;
};

class TJsonClientInterfaceHandler {
 public:
  TJsonClientInterfaceHandler();
  virtual ~TJsonClientInterfaceHandler() = default;

  // Sends the document (POST of its JSON) or a GET query of its root's
  // attributes. Success is an empty errorText; the reply goes to replyStream
  // when given, else to replyText. Only a missing uri raises.
  static void Request(std::string& errorText, const TStringList& params, TXmlDocument* doc,
                      std::string& replyText, TStream* replyStream = nullptr);
  // The children of the root that Request takes out (and frees), each the first of its name.
  static constexpr std::array<std::string_view, 2> kControlElements{"path_suffix", "query_method"};

  // Posts data through HttpIO; true for status 200 or 302.
  bool SendPackage(const TStringList& params, TStream* data, std::string& replyText);

  bool UseCompression() const { return httpIO_.UseCompression(); }
  void SetUseCompression(bool on) { httpIO_.SetCompression(on); }
  TBaseHttpIO& HttpIO() { return httpIO_; }

 private:
  TBaseHttpIO httpIO_;
};

}  // namespace morvanta
