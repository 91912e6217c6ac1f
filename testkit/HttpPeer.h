// A scriptable HTTP/1.1 peer on 127.0.0.1 for tests of code that calls out:
// canned replies per route, faults on demand (slow, silent, hang-up), a log
// of what arrived. Plain or TLS; as a forward proxy it relays to other peers
// on 127.0.0.1. It listens from construction until destruction, serving each
// connection on its own thread. Any thread may use it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvanta::testkit {

class TestCA;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 200;
  HttpHeaders headers{};  // Content-Length is added when missing
  std::string body{};
  int delayBeforeReplyMs = 0;      // real time: keep it small, for time-out tests only
  bool neverAnswer = false;        // read the request, then stay silent until the peer stops
  bool closeWithoutReply = false;  // read the request, then hang up
  bool gzip = false;               // send the body gzip-compressed, with Content-Encoding
  bool deflate = false;            // send the body deflate-compressed (zlib), likewise
};

struct HttpRequest {
  std::string method;
  std::string target;   // as sent: "/a?b=1", "http://127.0.0.1:80/a", "host:443"
  std::string path;     // without the query; "/" for an absolute target without one
  std::string query;    // after '?', without it
  HttpHeaders headers;  // in arrival order
  std::string body;     // de-chunked

  // The first header of that name (any case), or "" when there is none.
  std::string Header(const std::string& name) const;
  // Whether a header of that name (any case) arrived, empty or not.
  bool HasHeader(const std::string& name) const;
};

struct HttpPeerOptions {
  const TestCA* tls = nullptr;  // serve HTTPS with this CA's server certificate
  // Forward absolute-form requests and CONNECT tunnels to 127.0.0.1 instead
  // of answering them from the routes.
  bool proxy = false;
  // "user:password": proxy requests without these Basic credentials get 407.
  std::string proxyCredentials{};
};

class HttpPeer {
 public:
  // Throws std::runtime_error when it cannot listen or load the certificate.
  explicit HttpPeer(HttpPeerOptions options = {});
  // Wakes hanging replies, closes every socket and joins every thread.
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int Port() const;
  // "http://127.0.0.1:PORT" or "https://...", without a trailing slash.
  std::string BaseUrl() const;

  // Answers method + path (exact, query ignored) with reply; "*" as method
  // or path matches any, exact routes win. Registering a route again
  // replaces it. Unmatched requests get 404.
  void On(const std::string& method, const std::string& path, HttpReply reply);
  // Answers with the replies in turn; the last one repeats.
  void OnSequence(const std::string& method, const std::string& path,
                  std::vector<HttpReply> replies);
  // Answers with what handler returns; it runs on the connection's thread.
  void OnCall(const std::string& method, const std::string& path,
              std::function<HttpReply(const HttpRequest&)> handler);

  // The requests received so far, in order of arrival.
  std::vector<HttpRequest> Requests() const;
  // Waits until at least n requests have arrived; false after timeoutMs.
  bool WaitForRequests(size_t n, int timeoutMs) const;

  // Whether hexSignature is an RSA SHA-512 signature of bytes under the
  // public key in publicKeyFile (PEM), as the openssl program sees it:
  // peers check signatures with code that is not ours.
  static bool VerifyRsaSha512(const std::string& publicKeyFile, const std::string& bytes,
                              const std::string& hexSignature);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::testkit
