#include "platform/http/HttpClient.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace {

constexpr int kTimedOutErrno = 110;  // ETIMEDOUT
constexpr const char* kTimedOutText = "Connection timed out";

// A reply is kept whole in memory: a peer must not be able to grow it without
// end. 1 GiB, as the script library's memory streams.
constexpr int64_t kReplySizeLimit = int64_t(1) << 30;
std::atomic<int64_t> replySizeLimit{kReplySizeLimit};

// Process-wide settings; read once per call into a Settings copy.
std::mutex settingsLock;
std::string userAgent = "Morvanta/" MORVANTA_VERSION_TEXT " Console";  // guarded by settingsLock
std::string extraCAFile;                                               // guarded by settingsLock

struct Settings {
  std::string userAgent;
  std::string extraCAFile;
};

Settings CurrentSettings() {
  std::lock_guard<std::mutex> lock(settingsLock);
  return {userAgent, extraCAFile};
}

void GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw Exception(std::string("curl initialisation failed: ") + curl_easy_strerror(result));
  }
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) throw EOutOfMemory("Out of memory");
  (void)list.release();  // curl_slist_append returns the same head once the list exists
  list.reset(grown);
}

// State shared with curl's callbacks for one transfer. Callbacks never throw:
// they park the exception here and the caller rethrows after curl returns.
struct Transfer {
  std::exception_ptr failure;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  std::string extraCAFile;

  // Request body.
  std::string_view bodyText;
  size_t bodyOffset = 0;
  TStream* bodyStream = nullptr;
  int64_t streamStart = 0;

  // Reply.
  THttpHeaders* headers = nullptr;
  std::string* body = nullptr;

  // Mail and FTP: the server's last refusal, for error texts.
  bool keepServerLines = false;
  std::string lastServerLine;

  // Real time of the last byte that moved either way (steady clock, µs: whole
  // milliseconds would let a time-out end up to one early).
  int64_t lastActivityUs = 0;
};

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    size_t room = size * count;
    if (t->bodyStream) {
      int64_t n = t->bodyStream->Read(buffer, static_cast<int64_t>(room));
      return n > 0 ? static_cast<size_t>(n) : 0;
    }
    size_t n = std::min(room, t->bodyText.size() - t->bodyOffset);
    std::copy_n(t->bodyText.data() + t->bodyOffset, n, buffer);
    t->bodyOffset += n;
    return n;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// curl rewinds the body when it must send it again (an authentication round).
int SeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    if (t->bodyStream) {
      t->bodyStream->Seek(t->streamStart + offset, TSeekOrigin::soBeginning);
    } else {
      if (static_cast<size_t>(offset) > t->bodyText.size()) return CURL_SEEKFUNC_FAIL;
      t->bodyOffset = static_cast<size_t>(offset);
    }
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    t->failure = std::current_exception();
    return CURL_SEEKFUNC_FAIL;
  }
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    const size_t n = size * count;
    const int64_t limit = replySizeLimit.load();
    if (static_cast<int64_t>(t->body->size() + n) > limit) {
      // Dropped at once: the caller gets the error, not a part of the reply.
      std::string().swap(*t->body);
      throw ENetworkError("Передача данных прервана: ответ больше допустимого размера (" +
                              std::to_string(limit) + " байт)",
                          0);
    }
    t->body->append(data, n);
    return n;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // anything short of the full size aborts the transfer
  }
}

// HTTP white space, and the CR LF that ends a header line curl hands over.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t total = size * count;
  try {
    std::string_view line(data, total);
    if (line.substr(0, 5) == "HTTP/") {
      // A new reply begins (100 Continue, an authentication round, a proxy's
      // CONNECT answer): only the final reply's headers are kept.
      t->headers->clear();
    } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!t->headers->empty()) {
        std::string& value = t->headers->back().second;
        value += ' ';
        value += Trim(line);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->headers->emplace_back(std::string(Trim(line.substr(0, colon))),
                               std::string(Trim(line.substr(colon + 1))));
    }
    return total;
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
}

// Adds the configured CA file to the store curl has already filled from the
// system's, so it only ever adds trust.
CURLcode AddExtraCA(CURL*, void* sslCtx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (!store || X509_STORE_load_file(store, t->extraCAFile.c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Every byte that moves counts as activity for the inactivity limit; mail
// and FTP also keep the server's last refusal for the error text.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  switch (type) {
    case CURLINFO_HEADER_IN:
      if (t->keepServerLines && size > 0 && (data[0] == '4' || data[0] == '5')) {
        try {
          // Refusals only: the QUIT that follows a failure answers 221.
          t->lastServerLine.assign(Trim(std::string_view(data, size)));
        } catch (...) {
          // Only an error text is lost.
        }
      }
      [[fallthrough]];
    case CURLINFO_DATA_IN:
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_OUT:
    case CURLINFO_SSL_DATA_OUT:
      t->lastActivityUs = SteadyUs();
      break;
    default:
      break;
  }
  return 0;
}

template <typename T>
void Set(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) {
    throw Exception("curl option " + std::to_string(static_cast<int>(option)) + ": " +
                    curl_easy_strerror(rc));
  }
}

std::atomic<bool> transfersCancelled{false};

// The multi handles of running transfers, woken when transfers are cancelled.
std::mutex runningLock;
std::unordered_set<CURLM*> running;  // guarded by runningLock

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

MultiHandle NewMulti() {
  MultiHandle m(curl_multi_init());
  if (!m) throw Exception("curl_multi_init failed");
  return m;
}

EasyHandle NewHandle(Transfer& t, const Settings& settings, const char* protocols) {
  GlobalInit();
  EasyHandle h(curl_easy_init());
  if (!h) throw Exception("curl_easy_init failed");
  CURL* c = h.get();
  Set(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM in a threaded program
  Set(c, CURLOPT_ERRORBUFFER, t.errorBuffer);
  Set(c, CURLOPT_PROTOCOLS_STR, protocols);
  Set(c, CURLOPT_TCP_NODELAY, 1L);
  Set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  Set(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  Set(c, CURLOPT_DEBUGFUNCTION, &OnDebug);
  Set(c, CURLOPT_DEBUGDATA, static_cast<void*>(&t));
  Set(c, CURLOPT_VERBOSE, 1L);
  if (!settings.extraCAFile.empty()) {
    t.extraCAFile = settings.extraCAFile;
    Set(c, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCA);
    Set(c, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
  }
  return h;
}

// Runs the transfer on multi, waking when curl asks, at the inactivity
// deadline or when transfers are cancelled, never on a fixed tick. The
// deadline counts real time without a byte moving, from the end of the
// connect (which has its own limit) to the end of the reply; 0: none.
CURLcode Perform(CURLM* multi, CURL* h, Transfer& t, int64_t inactivityMs) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) throw Exception("curl_multi_add_handle failed");
  {
    std::lock_guard<std::mutex> lock(runningLock);
    running.insert(multi);
  }
  struct Leave {
    CURLM* multi;
    CURL* h;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lock(runningLock);
        running.erase(multi);
      }
      curl_multi_remove_handle(multi, h);
    }
  } leave{multi, h};

  bool connected = false;
  t.lastActivityUs = SteadyUs();
  for (;;) {
    if (transfersCancelled.load()) return CURLE_ABORTED_BY_CALLBACK;
    int active = 0;
    if (curl_multi_perform(multi, &active) != CURLM_OK) return CURLE_FAILED_INIT;
    if (t.failure) return CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return msg->data.result;
    }
    const int64_t now = SteadyUs();
    if (!connected) {
      curl_off_t connectUs = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
      if (connectUs > 0) {
        connected = true;
        t.lastActivityUs = std::max(t.lastActivityUs, now);
      }
    }
    int waitMs = 1000000;
    if (connected && inactivityMs > 0) {
      const int64_t idleLeftUs = t.lastActivityUs + inactivityMs * 1000 - now;
      if (idleLeftUs <= 0) return CURLE_OPERATION_TIMEDOUT;
      waitMs = static_cast<int>(std::min<int64_t>((idleLeftUs + 999) / 1000, waitMs));
    }
    // Waits for a socket, curl's own timer, a wake-up, or waitMs.
    if (curl_multi_poll(multi, nullptr, 0, waitMs, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
}

ENetworkError TransportError(CURL* h, CURLcode rc, const Transfer& t) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && transfersCancelled.load()) {
    return ENetworkError("Передача данных прервана: сервер останавливается", 0);
  }
  long osErrno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  if (rc == CURLE_OPERATION_TIMEDOUT || osErrno == kTimedOutErrno) {
    return ENetworkError(kTimedOutText, kTimedOutErrno);
  }
  if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) osErrno = 0;
  std::string text = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(rc);
  return ENetworkError(std::move(text), static_cast<int>(osErrno));
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Percent-encodes what curl's URL parser refuses (spaces, control bytes) and
// bytes >= 0x80 outside the host part, where curl handles them as IDN.
std::string SanitiseUrl(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t hostBegin = url.find("://");
  hostBegin = hostBegin == std::string_view::npos ? 0 : hostBegin + 3;
  size_t hostEnd = url.find_first_of("/?#", hostBegin);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    auto b = static_cast<unsigned char>(url[i]);
    bool inHost = i >= hostBegin && i < hostEnd;
    if (b <= 0x20 || b == 0x7F || (b >= 0x80 && !inHost)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

bool HasHeader(const THttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (SameTextAscii(n, name)) return true;
  }
  return false;
}

// A header name: the token characters of HTTP.
bool IsHeaderName(std::string_view s) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char ch : s) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
          kSymbols.find(ch) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string THttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (SameTextAscii(n, name)) return v;
  }
  return "";
}

void SetHeader(THttpHeaders& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return SameTextAscii(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

void SetHttpUserAgent(std::string agent) {
  std::lock_guard<std::mutex> lock(settingsLock);
  userAgent = std::move(agent);
}

void SetTransfersCancelled(bool cancelled) {
  transfersCancelled.store(cancelled);
  if (!cancelled) return;
  std::lock_guard<std::mutex> lock(runningLock);
  for (CURLM* m : running) curl_multi_wakeup(m);
}

namespace {

// One zlib stream of `data` into `out` (windowBits as inflateInit2 takes
// them), at most `limit` bytes of it; Z_STREAM_END when it ended properly.
int InflateInto(std::string_view data, int windowBits, std::string& out, int64_t limit) {
  z_stream z{};
  if (inflateInit2(&z, windowBits) != Z_OK) throw EOutOfMemory("Out of memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - z.avail_out;
    if (static_cast<int64_t>(out.size() + produced) > limit) {
      inflateEnd(&z);
      std::string().swap(out);
      throw ENetworkError("Передача данных прервана: ответ больше допустимого размера (" +
                              std::to_string(limit) + " байт)",
                          0);
    }
    out.append(chunk, produced);
  }
  inflateEnd(&z);
  return rc;
}

// A compressed reply is inflated here, not by curl, which takes a gzip stream
// cut before its trailer for a whole one: a reply that ends early is a
// failed transfer, like a body shorter than its length.
void InflateReply(THttpResponse& response) {
  const std::string coding = LowerAscii(Trim(response.Header("Content-Encoding")));
  if (response.body.empty() || (coding != "gzip" && coding != "x-gzip" && coding != "deflate"))
    return;
  const int64_t limit = replySizeLimit.load();
  std::string out;
  int rc = InflateInto(response.body, coding == "deflate" ? 15 : 16 + 15, out, limit);
  // "deflate" is the zlib wrapper by the standard, bare deflate data by habit.
  if (rc == Z_DATA_ERROR && coding == "deflate" && out.empty())
    rc = InflateInto(response.body, -15, out, limit);
  if (rc != Z_STREAM_END)
    throw ENetworkError("Передача данных прервана: сжатый ответ неполон или поврежден", 0);
  response.body = std::move(out);
}

}  // namespace

void SetReplySizeLimitForTests(int64_t bytes) {
  replySizeLimit.store(bytes > 0 ? bytes : kReplySizeLimit);
}

void SetExtraTrustedCAFile(std::string path) {
  std::lock_guard<std::mutex> lock(settingsLock);
  extraCAFile = std::move(path);
}

THttpResponse HttpSend(const THttpRequest& request) {
  if (!IsToken(request.method)) throw Exception("HTTP: invalid method \"" + request.method + "\"");
  for (const auto& [name, value] : request.headers) {
    if (!IsHeaderName(name) || HasLineBreak(value)) {
      throw Exception("HTTP: invalid header \"" + name + "\"");
    }
  }
  Settings settings = CurrentSettings();
  Transfer t;
  THttpResponse response;
  t.headers = &response.headers;
  t.body = &response.body;
  EasyHandle handle = NewHandle(t, settings, "http,https");
  CURL* h = handle.get();

  std::string url = SanitiseUrl(request.url);
  Set(h, CURLOPT_URL, url.c_str());
  Set(h, CURLOPT_DEFAULT_PROTOCOL, "http");
  Set(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Set(h, CURLOPT_FOLLOWLOCATION, 0L);
  Set(h, CURLOPT_USERAGENT, settings.userAgent.c_str());

  const std::string& method = request.method;
  bool withBody =
      method == "POST" || method == "PUT" ||
      (method != "GET" && method != "HEAD" && (request.bodyStream || !request.body.empty()));
  if (method == "HEAD") {
    Set(h, CURLOPT_NOBODY, 1L);
  } else if (withBody) {
    int64_t size;
    if (request.bodyStream) {
      t.bodyStream = request.bodyStream;
      t.streamStart = request.bodyStream->Position();
      size = std::max<int64_t>(0, request.bodyStream->Size() - t.streamStart);
    } else {
      t.bodyText = request.body;
      size = static_cast<int64_t>(request.body.size());
    }
    Set(h, CURLOPT_POST, 1L);
    Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    Set(h, CURLOPT_READFUNCTION, &ReadBody);
    Set(h, CURLOPT_READDATA, static_cast<void*>(&t));
    Set(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    Set(h, CURLOPT_SEEKDATA, static_cast<void*>(&t));
    if (method != "POST") Set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    Set(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") Set(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Slist headers;
  if (withBody) {
    // curl's own form type and its 100-continue wait are not ours to add.
    if (!HasHeader(request.headers, "Content-Type")) Append(headers, "Content-Type:");
    if (!HasHeader(request.headers, "Expect")) Append(headers, "Expect:");
  }
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way to send a header with an empty value; curl would
    // drop "Name: " with only blanks after the colon, and HTTP reads both
    // alike, so a blank value goes out as an empty one.
    Append(headers, TrimHttpSpace(value).empty() ? name + ";" : name + ": " + value);
  }
  if (headers) Set(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.connectTimeoutMs > 0) {
    Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  }

  // Without basicAuth the credentials go only in answer to a challenge.
  if (request.basicAuth || !request.user.empty()) {
    Set(h, CURLOPT_HTTPAUTH, request.basicAuth ? CURLAUTH_BASIC : CURLAUTH_ANY);
    Set(h, CURLOPT_USERNAME, request.user.c_str());
    Set(h, CURLOPT_PASSWORD, request.password.c_str());
  }

  // An empty proxy and no-proxy list also shut out the *_proxy environment.
  if (request.proxyHost.empty()) {
    Set(h, CURLOPT_PROXY, "");
  } else {
    Set(h, CURLOPT_PROXY, request.proxyHost.c_str());
    Set(h, CURLOPT_PROXYPORT, static_cast<long>(request.proxyPort));
    Set(h, CURLOPT_NOPROXY, "");
    if (request.proxyBasicAuth || !request.proxyUser.empty()) {
      Set(h, CURLOPT_PROXYAUTH, request.proxyBasicAuth ? CURLAUTH_BASIC : CURLAUTH_ANY);
      Set(h, CURLOPT_PROXYUSERNAME, request.proxyUser.c_str());
      Set(h, CURLOPT_PROXYPASSWORD, request.proxyPassword.c_str());
    }
  }

  if (request.acceptCompressed) {
    Set(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    Set(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // InflateReply checks the stream's end
  }

  Set(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  Set(h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  Set(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  Set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));

  MultiHandle multi = NewMulti();
  CURLcode rc = Perform(multi.get(), h, t, request.readTimeoutMs);
  if (t.failure) std::rethrow_exception(t.failure);
  if (rc != CURLE_OK) throw TransportError(h, rc, t);
  if (request.acceptCompressed) InflateReply(response);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

void FtpUpload(const TFtpRequest& request) {
  if (!request.source) throw Exception("FTP: no source");
  Settings settings = CurrentSettings();
  Transfer t;
  t.keepServerLines = true;
  EasyHandle handle = NewHandle(t, settings, "ftp");
  CURL* h = handle.get();
  std::string url = SanitiseUrl(request.url);
  Set(h, CURLOPT_URL, url.c_str());
  Set(h, CURLOPT_PROXY, "");
  Set(h, CURLOPT_USERNAME, request.user.c_str());
  Set(h, CURLOPT_PASSWORD, request.password.c_str());
  Set(h, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY));
  Set(h, CURLOPT_FTP_USE_EPSV, 1L);
  Set(h, CURLOPT_FTP_USE_EPRT, 1L);
  // "-": the address of the control connection.
  if (!request.passive) Set(h, CURLOPT_FTPPORT, "-");
  if (request.connectTimeoutMs > 0) {
    Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeoutMs));
  }
  t.bodyStream = request.source;
  t.streamStart = request.source->Position();
  const int64_t size = std::max<int64_t>(0, request.source->Size() - t.streamStart);
  Set(h, CURLOPT_UPLOAD, 1L);
  Set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
  Set(h, CURLOPT_READFUNCTION, &ReadBody);
  Set(h, CURLOPT_READDATA, static_cast<void*>(&t));

  MultiHandle multi = NewMulti();
  CURLcode rc = Perform(multi.get(), h, t, request.readTimeoutMs);
  if (t.failure) std::rethrow_exception(t.failure);
  if (rc == CURLE_OK) return;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 400 && rc != CURLE_OPERATION_TIMEDOUT && !t.lastServerLine.empty()) {
    throw Exception(t.lastServerLine);
  }
  throw TransportError(h, rc, t);
}

namespace {

// The bare address of "Name <addr>" or "addr".
std::string MailAddress(const std::string& text) {
  size_t open = text.rfind('<');
  size_t close = text.rfind('>');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    return text.substr(open + 1, close - open - 1);
  }
  return std::string(Trim(text));
}

// A handle for one session with the mail server: address, TLS, login and
// limits, with the server's refusals kept in t for the error text. Refuses
// before connecting what would be unsafe to send.
EasyHandle MailHandle(Transfer& t, const TMailServer& server) {
  if (server.host.empty() ||
      server.host.find_first_of(std::string_view(" /?#@\r\n\t\0", 9)) != std::string::npos) {
    throw Exception("SMTP: invalid host \"" + server.host + "\"");
  }
  bool login = server.auth != TMailAuth::None && !server.user.empty();
  if (login && server.tls == TMailTls::None && !server.allowPlainAuth) {
    throw Exception("SMTP: authentication over an unencrypted connection is refused");
  }

  Settings settings = CurrentSettings();
  EasyHandle handle = NewHandle(t, settings, "smtp,smtps");
  CURL* h = handle.get();

  bool implicit = server.tls == TMailTls::Implicit;
  int port = server.port != 0 ? server.port : implicit ? 465 : 25;
  std::string host = server.host.find(':') != std::string::npos && server.host.front() != '['
                         ? "[" + server.host + "]"
                         : server.host;
  std::string url = (implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
  Set(h, CURLOPT_URL, url.c_str());
  Set(h, CURLOPT_PROXY, "");

  long useSsl = CURLUSESSL_NONE;
  switch (server.tls) {
    case TMailTls::None:
      break;
    case TMailTls::Implicit:
    case TMailTls::Require:
      useSsl = CURLUSESSL_ALL;
      break;
    case TMailTls::Explicit:
      // STARTTLS when offered; but credentials never go out in the clear
      // because a server left STARTTLS out.
      useSsl = login && !server.allowPlainAuth ? CURLUSESSL_ALL : CURLUSESSL_TRY;
      break;
  }
  Set(h, CURLOPT_USE_SSL, useSsl);

  if (login) {
    Set(h, CURLOPT_USERNAME, server.user.c_str());
    Set(h, CURLOPT_PASSWORD, server.password.c_str());
    Set(h, CURLOPT_LOGIN_OPTIONS, server.auth == TMailAuth::Default ? "AUTH=LOGIN" : "AUTH=*");
  }

  if (server.timeoutMs > 0) {
    Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(server.timeoutMs));
  }
  t.keepServerLines = true;
  return handle;
}

void PerformMail(CURLM* multi, CURL* h, Transfer& t, int64_t timeoutMs) {
  t.lastServerLine.clear();
  CURLcode rc = Perform(multi, h, t, timeoutMs);
  if (t.failure) std::rethrow_exception(t.failure);
  if (rc == CURLE_OK) return;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 400 && rc != CURLE_OPERATION_TIMEDOUT && !t.lastServerLine.empty()) {
    throw Exception("SMTP: " + t.lastServerLine);
  }
  throw TransportError(h, rc, t);
}

}  // namespace

namespace {

void CheckAddresses(const std::string& from, const std::vector<std::string>& recipients) {
  if (HasLineBreak(from)) throw Exception("SMTP: line break in the sender address");
  for (const auto& r : recipients) {
    if (HasLineBreak(r)) throw Exception("SMTP: line break in a recipient address");
  }
  if (recipients.empty()) throw Exception("SMTP: no recipients");
}

// Sends one message over h, which may already hold a connection in multi's
// pool from an earlier message.
void SendOver(CURLM* multi, CURL* h, Transfer& t, const TMailServer& server,
              const std::string& from, const std::vector<std::string>& recipients,
              std::string_view message) {
  std::string mailFrom = "<" + MailAddress(from) + ">";
  Set(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  Slist rcpt;
  for (const auto& r : recipients) Append(rcpt, "<" + MailAddress(r) + ">");
  Set(h, CURLOPT_MAIL_RCPT, rcpt.get());

  t.failure = nullptr;
  t.bodyText = message;
  t.bodyOffset = 0;
  Set(h, CURLOPT_UPLOAD, 1L);
  Set(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  Set(h, CURLOPT_READFUNCTION, &ReadBody);
  Set(h, CURLOPT_READDATA, static_cast<void*>(&t));
  PerformMail(multi, h, t, server.timeoutMs);
}

}  // namespace

void SendMail(const TMailServer& server, const std::string& from,
              const std::vector<std::string>& recipients, std::string_view message) {
  CheckAddresses(from, recipients);
  Transfer t;
  EasyHandle handle = MailHandle(t, server);
  MultiHandle multi = NewMulti();
  SendOver(multi.get(), handle.get(), t, server, from, recipients, message);
}

struct TMailConnection::State {
  TMailServer server;
  Transfer transfer;  // the handle's callbacks point here: it stays put
  EasyHandle handle;
  MultiHandle multi = NewMulti();
};

TMailConnection::TMailConnection(TMailServer server) : state_(std::make_unique<State>()) {
  state_->server = std::move(server);
  state_->handle = MailHandle(state_->transfer, state_->server);
}

TMailConnection::~TMailConnection() = default;

void TMailConnection::Send(const std::string& from, const std::vector<std::string>& recipients,
                           std::string_view message) {
  CheckAddresses(from, recipients);
  State& s = *state_;
  SendOver(s.multi.get(), s.handle.get(), s.transfer, s.server, from, recipients, message);
}

std::string VerifyMailbox(const TMailServer& server, const std::string& name) {
  if (HasLineBreak(name)) throw Exception("SMTP: line break in the mailbox name");
  if (Trim(name).empty()) throw Exception("SMTP: no mailbox name");
  Transfer t;
  EasyHandle handle = MailHandle(t, server);
  CURL* h = handle.get();
  Slist rcpt;
  Append(rcpt, std::string(Trim(name)));
  Set(h, CURLOPT_MAIL_RCPT, rcpt.get());  // without an upload: VRFY
  std::string reply;
  t.body = &reply;
  Set(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  Set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  MultiHandle multi = NewMulti();
  PerformMail(multi.get(), h, t, server.timeoutMs);

  // curl hands over the reply lines with their codes: the text is kept.
  std::string text;
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find('\n', at);
    if (end == std::string::npos) end = reply.size();
    std::string_view line = Trim(std::string_view(reply).substr(at, end - at));
    if (line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
        std::isdigit(static_cast<unsigned char>(line[1])) &&
        std::isdigit(static_cast<unsigned char>(line[2]))) {
      line.remove_prefix(line.size() > 3 ? 4 : 3);
    }
    if (!text.empty()) text += "\r\n";
    text += line;
    at = end + 1;
  }
  return text;
}

}  // namespace morvanta
