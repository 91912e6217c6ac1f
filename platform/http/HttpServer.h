// The HTTP(S) server: connections are served asynchronously by a few I/O
// threads and hold no thread while they wait for a request, its body or the
// client; request events run on the server's worker threads (4 MiB stacks,
// at most maxConnections events at once). Every wait has a deadline. TLS
// over OpenSSL (1.2 and 1.3 only).
//
// Start/Stop belong to one owning thread. Every callback may run on any of
// the server's threads, several at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/HttpClient.h"

namespace morvanta {

class TStream;

struct THttpCookie {
  std::string name, value;
  std::string path = "/";
  std::string domain;
  int64_t maxAgeSeconds = -1;  // -1: a session cookie
  bool httpOnly = false;
  bool secure = false;
  std::string sameSite;  // "", "Lax", "Strict", "None"
};

// What arrived: the request line, headers, body and what was parsed of them.
struct THttpRequestInfo {
  std::string Command;      // the method as sent: GET, POST, OPTIONS, ...
  std::string URI;          // the target as sent, with its query
  std::string Document;     // the path, percent-decoded
  std::string QueryParams;  // the raw query after "?"
  std::string Version;      // "HTTP/1.1"
  THttpHeaders RawHeaders;  // in arrival order
  // The body when it is at most THttpServerOptions::memoryBodyBytes long;
  // a longer one is in PostStream instead and Body stays empty.
  std::string Body;
  // A longer body, in a temporary file that goes away with the request.
  std::shared_ptr<TStream> PostStream;
  std::string RemoteIP;
  int RemotePort = 0;
  int LocalPort = 0;
  bool Secure = false;
  // Query and url-encoded form parameters in order, decoded ("name=value").
  std::vector<std::pair<std::string, std::string>> Params;
  std::vector<std::pair<std::string, std::string>> Cookies;

  // First header of that name (without regard to case), or "".
  std::string Header(std::string_view name) const;
  // First parameter of that name (without regard to case), or "".
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
  std::string Cookie(std::string_view name) const;
  std::string ContentType() const { return Header("Content-Type"); }
  std::string Accept() const { return Header("Accept"); }
};

// What goes back. Any status (999 and 423 included) is sent as set.
struct THttpResponseInfo {
  int ResponseNo = 200;
  std::string ResponseText;  // reason phrase; a standard one when empty
  std::string ContentType;   // may carry "; charset=..."
  std::string CharSet;       // appended to ContentType when set and not already there
  std::string ContentText;   // the body when ContentStream is not set
  // The body shared with others (a cached file), in place of ContentText.
  std::shared_ptr<const std::string> ContentShared;
  std::unique_ptr<TStream> ContentStream;  // sent from position 0; owned
  THttpHeaders CustomHeaders;
  std::vector<THttpCookie> Cookies;
  std::string Location;  // sent as the Location header when set
  std::string ServerSoftware;
  bool CloseConnection = false;
  // The reply goes out this long after the event has ended; no thread waits
  // meanwhile, and the connection's other work goes on.
  int64_t DelayMs = 0;
};

struct THttpServerOptions {
  std::string name;  // "ServerHttp" / "ServerHttps", used in journal lines
  std::string bindAddress = "0.0.0.0";
  int port = 0;              // 0: an ephemeral port (tests), see Port()
  int listenQueue = 511;     // the listen backlog
  int maxConnections = 100;  // request events at once (the worker threads)
  bool tls = false;
  std::string certFile, keyFile, keyPassword;
  size_t maxBodyBytes = 512ull * 1024 * 1024;
  size_t maxHeaderBytes = 64 * 1024;
  size_t memoryBodyBytes = 1024 * 1024;  // longer bodies wait in a temporary file
  // The bodies being read together keep at most this much in memory beyond
  // their first 16 KiB each; past it a body waits in a temporary file too,
  // as does, from half of it, a body that waits for more bytes (it is still
  // handed over in Body when no longer than memoryBodyBytes).
  size_t memoryBodiesBytes = 64 * 1024 * 1024;
  std::string spoolFolder;  // for those files; empty: the system's
  // Deadlines; each closes the connection with an OnException line (the
  // idle one quietly), at most one line a second for each kind with a count
  // of the others.
  int64_t headerTimeoutMs = 20000;  // the whole header, from its first byte
  int64_t idleTimeoutMs = 15000;    // waiting for a request
  // The whole body, or else each such window of it at minBodyRate bytes a
  // second at least.
  int64_t bodyTimeoutMs = 20000;
  int64_t minBodyRate = 1024;
  int64_t sendTimeoutMs = 60000;  // a reply the client reads nothing of
  int threadPriority = 0;         // nice-style offset for worker threads (0 = normal)
  int ioThreads = 0;              // 0: one per processor (at most 16)
};

class THttpServer {
 public:
  struct TPeer {
    std::string ip;
    int port = 0;
  };
  // GET, POST, HEAD (and PUT/DELETE) requests.
  std::function<void(const TPeer&, THttpRequestInfo&, THttpResponseInfo&)> OnCommandGet;
  // Every other verb (OPTIONS, PROPFIND, ...); unset: 405 with an Allow header.
  std::function<void(const TPeer&, THttpRequestInfo&, THttpResponseInfo&)> OnCommandOther;
  std::function<void(const TPeer&)> OnConnect;
  std::function<void(const TPeer&)> OnDisconnect;
  // A failed connection (not a graceful close by the peer): kind and message.
  std::function<void(const TPeer&, const std::string& className, const std::string& message)>
      OnException;
  std::function<void(const std::string& className, const std::string& message)> OnListenerException;

  explicit THttpServer(THttpServerOptions options);
  ~THttpServer();  // Stop()
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Binds and starts listening; throws Exception with the system's reason
  // when the port cannot be bound or the certificate/key cannot be loaded.
  void Start();
  // Stops listening; open connections are served until Stop (answered
  // without keep-alive).
  void StopAccepting();
  // Stops listening, closes every connection and joins every thread.
  void Stop();
  bool Active() const;
  int Port() const;  // the bound port
  const THttpServerOptions& Options() const { return options_; }

  class Impl;  // defined with the server's code

 private:
  THttpServerOptions options_;
  std::unique_ptr<Impl> impl_;
};

// The server's reading of requests without a connection (for tests): the
// requests in data are read one after another as a connection reads them,
// in pieces of at most piece bytes (0: as much as a read takes), and each
// is handed to onRequest (a body over options.memoryBodyBytes in
// PostStream). Reading ends with the data, a request cut short or a request
// that closes the connection (0), or with the status a connection answers
// a refused request with (400, 413; 500 when a body cannot be kept).
int ReadHttpRequests(std::string_view data, size_t piece, const THttpServerOptions& options,
                     const std::function<void(THttpRequestInfo&)>& onRequest);

// The descriptors the connections of every server of the process may hold
// together (with their spooled bodies): the open-file limit less what the
// rest of the process holds and a reserve for what it opens next.
struct THttpDescriptors {
  uint64_t limit = 0;    // the soft open-file limit when last counted
  uint64_t others = 0;   // below it, held by the rest of the process then
  uint64_t reserve = 0;  // kept free for the rest of the process
  uint64_t budget = 0;   // what the connections may hold
  uint64_t held = 0;     // what they hold now
};
THttpDescriptors HttpDescriptors();

// The process's open-file limit, raised: the soft limit to the hard one.
// The servers started afterwards take their connections' budget from it.
struct TOpenFileLimit {
  uint64_t before = 0;  // the soft limit found
  uint64_t now = 0;     // the soft limit in force
  uint64_t hard = 0;
  int error = 0;  // errno when raising failed
};
TOpenFileLimit RaiseOpenFileLimit();

// The version text of the OpenSSL library in use.
std::string OpenSslVersionText();

}  // namespace morvanta
