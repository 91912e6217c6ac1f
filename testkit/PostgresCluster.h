// A throw-away PostgreSQL 15 cluster for the tests of one process, on a free
// port of 127.0.0.1, stopped and removed at exit. Needs root (the cluster
// runs as the `postgres` user); absent when the server is not installed.
#pragma once

#include <memory>
#include <string>

namespace morvanta {
class TZConnection;
}

namespace morvanta::testkit {

class PostgresCluster {
 public:
  // The process's cluster, started on first use; null when it cannot run.
  static PostgresCluster* Get();
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  int Port() const { return port_; }
  // Protocol, host, port, the "postgres" database and user (trusted).
  void Configure(TZConnection& connection) const;
  // A new connection, connected.
  std::unique_ptr<TZConnection> Connect() const;

 private:
  PostgresCluster();
  struct State;
  std::unique_ptr<State> state_;
  int port_ = 0;
};

}  // namespace morvanta::testkit
