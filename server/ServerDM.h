// The HTTP(S) server module of a run: reads the settings, starts the HTTP
// and HTTPS servers, finds the server's own address, and answers what the
// request dispatcher does not (connection journal, WebDAV verbs).
// Created and freed by the main thread only; the servers' callbacks run on
// their worker threads.
#pragma once

#include <memory>
#include <string>

namespace morvanta {

class THttpServer;
struct THttpRequestInfo;
struct THttpResponseInfo;

class THttpServerDM {
 public:
  // Reads settings.ini (ending the process with exit code 1 when it is
  // missing) and starts the configured servers; a server that cannot start
  // is journalled and stays off.
  THttpServerDM();
  // Stops both servers (500 ms pause after each, as the clients expect).
  ~THttpServerDM();
  THttpServerDM(const THttpServerDM&) = delete;
  THttpServerDM& operator=(const THttpServerDM&) = delete;

  // Shut-down has begun: both servers stop taking new connections; those
  // open are answered until the module goes.
  void StopAccepting();

  THttpServer* HttpServer() const { return httpServer_.get(); }
  THttpServer* HttpsServer() const { return httpsServer_.get(); }

 private:
  void RaiseOpenFiles();
  void StartHttp();
  void StartHttps();
  void FindServerAddress();

  std::unique_ptr<THttpServer> httpServer_;
  std::unique_ptr<THttpServer> httpsServer_;
};

// The WebDAV answers: OPTIONS headers and the fixed PROPFIND listing;
// other verbs get 405 with the allowed ones. serverName names the server in
// the journal.
void AnswerOtherCommand(const std::string& serverName, THttpRequestInfo& request,
                        THttpResponseInfo& response);

}  // namespace morvanta
