// The server under wrk: THttpServer on the given port answering GET /big
// with 1 MB and every other GET with the same 1 KiB body, with TLS when a
// certificate and key are given.
// Runs until killed. Driven by bench/http_bench.sh.
//   http_bench_server PORT [CERT KEY]
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/http/HttpServer.h"
#include "platform/rtl/Exceptions.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT [CERT KEY]\n", argv[0]);
    return 2;
  }
  morvanta::THttpServerOptions options;
  options.name = argc == 4 ? "ServerHttps" : "ServerHttp";
  options.bindAddress = "127.0.0.1";
  options.port = std::atoi(argv[1]);
  options.listenQueue = 511;
  options.maxConnections = 1000;
  if (argc == 4) {
    options.tls = true;
    options.certFile = argv[2];
    options.keyFile = argv[3];
  }
  const std::string body(1024, 'x');
  // Shared as a content cache would share a file's bytes.
  const auto big = std::make_shared<const std::string>(1000 * 1000, 'y');
  morvanta::THttpServer server(options);
  server.OnCommandGet = [&body, &big](const morvanta::THttpServer::TPeer&,
                                      morvanta::THttpRequestInfo& request,
                                      morvanta::THttpResponseInfo& response) {
    response.ContentType = "text/plain";
    if (request.Document == "/big") {
      response.ContentShared = big;
    } else {
      response.ContentText = body;
    }
    response.ServerSoftware = "Orn.Morvanta";
  };
  server.OnException = [](const morvanta::THttpServer::TPeer&, const std::string& kind,
                          const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", kind.c_str(), message.c_str());
  };
  // SIGTERM and SIGINT end the wait; the server stops in its destructor.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
  try {
    server.Start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", morvanta::DescribeException(e).c_str());
    return 1;
  }
  std::printf("listening on %d\n", server.Port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
