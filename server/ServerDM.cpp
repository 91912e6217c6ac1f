/*
 * Brings up the HTTP and HTTPS servers from the loaded settings and shuts them down again. The
 * constructor loads settings, prepares the database, raises the open-file limit, starts each
 * server whose port is positive and then settles the server's own address. Each server gets its
 * options first and its callbacks next, and only then is it started. From there, GET, POST and
 * HEAD requests go on to HandleHttpRequest, while other verbs are answered here from fixed data. A
 * server that fails to start is journalled and does not hold back the other.
 */
#include "server/ServerDM.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/NeoXml.h"
#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/http/HttpServer.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Streams.h"
#include "server/DatabasePreparation.h"
#include "server/RequestDispatch.h"
#include "server/ServerDispatcherUnit.h"
#include "server/ServerSettings.h"
#include "server/ServerVersion.h"
#include "server/qvDataConnections.h"

namespace morvanta {
namespace {

// Waited once per created server, so a shut-down with both takes at least 1000 ms and one with
// neither adds nothing.
constexpr int64_t kStopPauseMs = 500;

// As a nice value: the lower, the sooner the thread runs.
int NiceOffset(TThreadPriority priority) {
  switch (priority) {
    case TThreadPriority::Idle:
      return 19;
    case TThreadPriority::Lowest:
      return 10;
    case TThreadPriority::Lower:
      return 5;
    case TThreadPriority::Normal:
      return 0;
    case TThreadPriority::Higher:
      return -5;
    case TThreadPriority::Highest:
      return -10;
    case TThreadPriority::TimeCritical:
      return -20;
  }
  // Reached only by a value outside the named ones, for instance one cast from a number; it then
  // counts as normal priority.
  return 0;
}

// Gathers the settings one server starts with; what is left unset for the other kind keeps the
// defaults of THttpServerOptions.
THttpServerOptions OptionsFor(const char* name, int port, bool tls) {
  const TServerSettings& s = Settings();
  THttpServerOptions o;
  o.name = name;
  o.port = port;
  o.listenQueue = s.ListenQueue;
  o.maxConnections = s.MaxConnections;
  // The settings hold seconds and the options milliseconds, so 30 becomes 30000. The cast comes
  // before the multiplication, so the product is computed in 64 bits and a large setting cannot
  // overflow an int.
  o.headerTimeoutMs = int64_t(s.HeaderTimeout) * 1000;
  o.idleTimeoutMs = int64_t(s.KeepAliveTimeout) * 1000;
  o.bodyTimeoutMs = int64_t(s.BodyTimeout) * 1000;
  o.sendTimeoutMs = int64_t(s.SendTimeout) * 1000;
  o.minBodyRate = s.BodyMinRate;
  o.spoolFolder = TempPath();
  // The processing priority is the plain server's; HTTPS workers run at normal.
  if (!tls) o.threadPriority = NiceOffset(s.HttpThreadPriority);
  o.tls = tls;
  if (tls) {
    o.certFile = s.CertFile;
    o.keyFile = s.KeyFile;
    o.keyPassword = s.SSLKeyPassword;
  }
  return o;
}

THttpHeaders RequestHeadersOf(const THttpRequestInfo& request) {
  return request.RawHeaders;
}

// The connection journal and the answers to everything but the dispatcher's verbs.
void AttachEvents(THttpServer& server) {
  // The callbacks outlive this function, so they capture their own copies of these locals;
  // capturing by reference would leave them dangling.
  const std::string name = server.Options().name;
  const bool tls = server.Options().tls;
  server.OnConnect = [name](const THttpServer::TPeer& peer) {
    // The switch is read at each event and not captured when the callbacks are attached.
    if (Settings().LogHttpMessages) {
      LogMessage("Входящее соединение (" + name + ") от " + peer.ip + ":" +
                 std::to_string(peer.port));
    }
  };
  server.OnDisconnect = [name](const THttpServer::TPeer& peer) {
    if (Settings().LogHttpMessages) {
      LogMessage("Соединение закрыто (" + name + ") с " + peer.ip + ":" +
                 std::to_string(peer.port));
    }
  };
  server.OnException = [name, tls](const THttpServer::TPeer&, const std::string& className,
                                   const std::string& message) {
    std::string text = "Извещение обработчика HTTP сервера (" + name + "): ";
    // The conditional takes in the whole right side: with TLS the class name, a comma and the
    // message are added, otherwise the message alone.
    text += tls ? className + ", " + message : message;
    LogMessage(text);
  };
  server.OnListenerException = [name](const std::string& className, const std::string& message) {
    LogMessage("Извещение обработчика HTTP сервера (" + name + "): " + className + ", " + message);
  };
  server.OnCommandOther = [name](const THttpServer::TPeer&, THttpRequestInfo& request,
                                 THttpResponseInfo& response) {
    AnswerOtherCommand(name, request, response);
  };
  const int kind = tls ? kServerKindHttps : kServerKindHttp;
  server.OnCommandGet = [kind](const THttpServer::TPeer&, THttpRequestInfo& request,
                               THttpResponseInfo& response) {
    // Set before the verb check, so the 405 reply carries it as well.
    response.ServerSoftware = Settings().ServerSoftware;
    if (request.Command != "GET" && request.Command != "POST" && request.Command != "HEAD") {
      response.ResponseNo = 405;
      response.CustomHeaders.emplace_back("Allow", "GET, POST, HEAD, OPTIONS, PROPFIND");
      return;
    }
    HandleHttpRequest(request, response, kind);
  };
}

// Builds the same listing for every request: two empty collections, "/" and "/test", with fixed
// sizes and dates. Neither the requested path nor the request body is looked at.
std::string PropfindBody() {
  TXmlDocument doc;
  TXmlNode* root = doc.Root();
  root->SetName("d:multistatus");
  root->SetAttribute("xmlns:d", "DAV:");
  for (const char* href : {"/", "/test"}) {
    TXmlNode* response = root->AddChild("d:response");
    response->AddChild("d:href")->SetValue(href);
    TXmlNode* propstat = response->AddChild("d:propstat");
    propstat->AddChild("d:status")->SetValue("HTTP/1.1 200 OK");
    TXmlNode* prop = propstat->AddChild("d:prop");
    prop->AddChild("d:displayname")->SetValue("DISK");
    prop->AddChild("d:getcontentlength")->SetValue("0");
    // The empty child element is what marks the entry as a folder to a WebDAV client.
    prop->AddChild("d:resourcetype")->AddChild("d:collection");
    prop->AddChild("d:creationdate")->SetValue("1970-01-01T00:00:00Z");
    prop->AddChild("d:getlastmodified")->SetValue("1970-01-01T00:00:00Z");
  }
  TStringStream out;
  doc.SaveToStream(out, false);
  return out.DataString();
}

}  // namespace

void AnswerOtherCommand(const std::string& serverName, THttpRequestInfo& request,
                        THttpResponseInfo& response) {
  response.ServerSoftware = Settings().ServerSoftware;
  if (Settings().LogHttpMessages) {
    // The verb and URI come from the client, so control characters are escaped; otherwise a line
    // break in them could split the journal entry.
    LogMessage("Запрос webdav (" + serverName + ") с адреса " +
               GetClientAddressText(request.RemoteIP, RequestHeadersOf(request)) + ", \"" +
               EscapeControlChars(request.Command + " " + request.URI) + "\"");
  }
  if (request.Command == "OPTIONS") {
    response.CustomHeaders.emplace_back("DAV", "1,2");
    response.CustomHeaders.emplace_back("Accept-Ranges", "none");
    response.CustomHeaders.emplace_back(
        "Allow",
        "GET, POST, OPTIONS, HEAD, MKCOL, PUT, PROPFIND, PROPPATCH, DELETE, MOVE, COPY, GETLIB, "
        "LOCK, UNLOCK");
    return;
  }
  if (request.Command == "PROPFIND") {
    response.CharSet = "UTF-8";
    response.ContentType = "application/xml";
    response.ContentStream = std::make_unique<TStringStream>(PropfindBody());
    return;
  }
  response.ResponseNo = 405;
  response.CustomHeaders.emplace_back("Allow", "GET, POST, HEAD, OPTIONS, PROPFIND");
}

THttpServerDM::THttpServerDM() {
  const std::string settingsFile = GetSettingsFileName();
  LoadGeneralSettings(settingsFile);
  PrepareDatabase(settingsFile);
  if (!LoadServerSettings(settingsFile)) {
    // The journal is pumped here because std::exit does not unwind the stack, and the destructor
    // of this half-built module will not run either.
    PumpLogPipe(false);
    std::exit(1);
  }
  // Sign-ins call the database's procedures: they are made before the
  // ports open. A database not reached now is left to the scheduler.
  if (DatabasePrepared() && !DatabaseOff.load()) PrepareTaskTable();
  // Done before the ports open, since accepted connections already use up descriptors.
  RaiseOpenFiles();
  StartHttp();
  StartHttps();
  // Both checks are needed: the pointer is null when the port is off or construction threw, while
  // a throw from Start leaves an object that is not running.
  if (httpServer_ && httpServer_->Active()) {
    LogMessage("HTTP сервер успешно запущен, версия " + ServerVersion());
  }
  if (httpsServer_ && httpsServer_->Active()) {
    LogMessage("HTTPS сервер успешно запущен, версия " + ServerVersion());
  }
  FindServerAddress();
}

void THttpServerDM::StopAccepting() {
  // Only accepting ends here; the objects stay alive until the destructor stops and frees them.
  for (auto* server : {&httpServer_, &httpsServer_})
    if (*server) (*server)->StopAccepting();
}

THttpServerDM::~THttpServerDM() {
  for (auto* server : {&httpServer_, &httpsServer_}) {
    if (!*server) continue;
    (*server)->Stop();
    SleepMs(kStopPauseMs);
    // Freed here so that HTTP is gone before HTTPS is stopped; left to the members' own
    // destruction, the order would be reversed.
    server->reset();
  }
}

// Each connection holds a descriptor: the servers may take as many as the
// system lets this process have, not the usual soft limit of 1024.
void THttpServerDM::RaiseOpenFiles() {
  const TOpenFileLimit limit = RaiseOpenFileLimit();
  // A failure is only journalled, and the servers start under the old limit. Otherwise the line
  // depends on whether the value moved: 1024 before and 4096 now is reported as raised, 4096 and
  // 4096 just as the limit.
  if (limit.error != 0) {
    LogMessage("Не удалось поднять предел открытых файлов с " + std::to_string(limit.before) +
               " до " + std::to_string(limit.hard) + ": " + std::strerror(limit.error));
  } else if (limit.before != limit.now) {
    LogMessage("Предел открытых файлов поднят с " + std::to_string(limit.before) + " до " +
               std::to_string(limit.now));
  } else {
    LogMessage("Предел открытых файлов: " + std::to_string(limit.now));
  }
}

void THttpServerDM::StartHttp() {
  const TServerSettings& s = Settings();
  // Zero or a negative port turns this server off, and the pointer stays null.
  if (s.HttpPort <= 0) return;
  try {
    LogMessage("Сервер будет установлен на порт " + std::to_string(s.HttpPort));
    httpServer_ = std::make_unique<THttpServer>(OptionsFor("ServerHttp", s.HttpPort, false));
    // Callbacks go in before Start, so the first connection already finds them.
    AttachEvents(*httpServer_);
    httpServer_->Start();
  } catch (const std::exception& e) {
    LogMessage(std::string("Ошибка создания HTTP сервера: ") + e.what());
  }
}

void THttpServerDM::StartHttps() {
  const TServerSettings& s = Settings();
  if (s.HttpsPort <= 0) return;
  try {
    LogMessage("Сервер SSL/HTTPS будет установлен на порт " + std::to_string(s.HttpsPort));
    LogMessage("Версия загруженной библиотеки OpenSSL: " + OpenSslVersionText());
    // A path equal to the bare working folder means no file was named. This only adds a journal
    // line; the start is still attempted.
    if (s.CertFile == WorkingPath()) LogMessage("Не задан файл сертификата SSL");
    if (s.KeyFile == WorkingPath()) LogMessage("Не задан файл ключа SSL");
    httpsServer_ = std::make_unique<THttpServer>(OptionsFor("ServerHttps", s.HttpsPort, true));
    AttachEvents(*httpsServer_);
    httpsServer_->Start();
  } catch (const std::exception& e) {
    LogMessage(std::string("Ошибка создания HTTPS сервера: ") + e.what());
  }
}

void THttpServerDM::FindServerAddress() {
  TServerSettings& s = MutableSettings();
  // A configured address wins, and the interfaces are not listed at all.
  if (!s.ServerAddress.empty()) {
    LogMessage("Серверу принудительно указан адрес \"" + s.ServerAddress + "\"");
    return;
  }
  std::vector<std::pair<std::string, bool>> addresses;  // text, IPv4
  ifaddrs* list = nullptr;
  // A failure is not fatal: the list stays null, the loop finds nothing and the loopback default
  // is used.
  if (::getifaddrs(&list) != 0) {
    LogMessage(std::string("Ошибка получения списка ip-адресов: ") + std::strerror(errno));
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may return entries without an address, so the pointer is checked before its
    // family is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
      addresses.emplace_back(text, true);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                  sizeof text);
      addresses.emplace_back(text, false);
    }
  }
  if (list) ::freeifaddrs(list);
  LogMessage("Доступные локальные адреса:");
  std::string chosen = "127.0.0.1";
  for (const auto& [text, ipv4] : addresses) {
    LogMessage(" * " + text);
    // The last match wins: with loopback, eth0 and eth1 listed in that order, eth1's IPv4 address
    // is taken. IPv6 addresses are journalled but never chosen.
    if (ipv4 && text != "127.0.0.1") chosen = text;
  }
  s.ServerAddress = chosen;
  LogMessage("Сервер будет использовать адрес \"" + chosen + "\"");
}

}  // namespace morvanta
