// Outgoing HTTP(S) and SMTP over libcurl. Every call is synchronous on the
// calling thread and shares nothing with other calls except the process-wide
// settings below (set once at start). Certificates are always verified.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

class TStream;

using THttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A transfer that produced no HTTP reply: refused, timed out, name not
// resolved, TLS failure, peer gone. SystemError is the errno of the socket
// failure where there is one (110 for every time-out), else 0. The message
// of a time-out contains "timed out".
class ENetworkError : public Exception {
 public:
  ENetworkError(std::string message, int systemError)
      : Exception(std::move(message)), systemError_(systemError) {}
  const char* ClassName() const noexcept override { return "ENetworkError"; }
  int SystemError() const { return systemError_; }

 private:
  int systemError_;
};

// Sets a header: every header of that name (without regard to case) is
// replaced by one with this value.
void SetHeader(THttpHeaders& headers, std::string_view name, std::string value);

struct THttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string url;             // spaces and other bytes curl refuses are percent-encoded
  // Sent as given, after the defaults; an empty value sends the header empty.
  THttpHeaders headers;
  std::string body;               // used when bodyStream is null
  TStream* bodyStream = nullptr;  // sent from its current position to its end
  int64_t connectTimeoutMs = 300000;
  int64_t readTimeoutMs = 300000;  // longest time without any byte arriving
  bool basicAuth = false;
  std::string user, password;
  std::string proxyHost;  // empty: no proxy
  int proxyPort = 3128;
  std::string proxyUser, proxyPassword;
  bool proxyBasicAuth = false;
  bool acceptCompressed = false;  // ask for gzip/deflate and decode the reply
};

struct THttpResponse {
  int status = 0;
  THttpHeaders headers;  // in arrival order
  std::string body;      // decoded when compressed
  // The first header of that name (without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// Sends the request; redirects are not followed. Any status is a reply;
// ENetworkError when no reply arrived, or when the reply body (decoded) grows
// past 1 GiB: the transfer stops there. Exception, before anything is sent,
// for a method or header name that is not an HTTP token or a line break in
// a header.
THttpResponse HttpSend(const THttpRequest& request);

struct TFtpRequest {
  // "ftp://host[:port]/path", the path relative to the login folder.
  std::string url;
  std::string user, password;
  bool passive = true;        // EPSV, then PASV; else active: EPRT, then PORT
  TStream* source = nullptr;  // sent from its current position to its end
  int64_t connectTimeoutMs = 300000;
  int64_t readTimeoutMs = 300000;  // as for HTTP
};

// Stores the source under the address, making missing folders. Exception
// with the server's reply line when the server refuses (a wrong password,
// a path it does not allow); ENetworkError when the transfer fails.
void FtpUpload(const TFtpRequest& request);

enum class TMailTls { None, Implicit, Require, Explicit };
enum class TMailAuth { None, Default, SASL };

struct TMailServer {
  std::string host;
  int port = 0;  // 0: 25, or 465 with implicit TLS
  std::string user, password;
  TMailAuth auth = TMailAuth::Default;
  TMailTls tls = TMailTls::Require;
  // Credentials over a connection without TLS are refused unless allowed.
  bool allowPlainAuth = false;
  int64_t timeoutMs = 60000;  // the connect, and then the longest silence
};

// Sends a finished MIME message (headers and body, CR LF line ends) from
// `from` to every recipient. Throws ENetworkError (or Exception with the
// server's reply) when it cannot be delivered to the server.
void SendMail(const TMailServer& server, const std::string& from,
              const std::vector<std::string>& recipients, std::string_view message);

// Several messages over one connection to the mail server, kept while the
// server keeps it and made again when it was dropped. A refused message
// raises for that message only; the next one is sent. One thread at a time.
class TMailConnection {
 public:
  // Throws, before connecting, what SendMail refuses about the server.
  explicit TMailConnection(TMailServer server);
  ~TMailConnection();
  TMailConnection(const TMailConnection&) = delete;
  TMailConnection& operator=(const TMailConnection&) = delete;

  // As SendMail.
  void Send(const std::string& from, const std::vector<std::string>& recipients,
            std::string_view message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Asks the server to verify a mailbox name (VRFY) and returns its reply text
// without the reply codes, lines joined by CR LF. Throws as SendMail does,
// with the server's reply when it refuses.
std::string VerifyMailbox(const TMailServer& server, const std::string& name);

// Process-wide, set at start: the User-Agent of every request, and one more
// CA file trusted besides the system's (empty: none).
void SetHttpUserAgent(std::string userAgent);
void SetExtraTrustedCAFile(std::string path);

// While set, every transfer running or starting ends at once with
// ENetworkError "Передача данных прервана: сервер останавливается" (a
// shut-down that waited long enough). Any thread.
void SetTransfersCancelled(bool cancelled);

// Tests only: the largest reply body kept in memory; 0 puts back the 1 GiB.
void SetReplySizeLimitForTests(int64_t bytes);

}  // namespace morvanta
