/*
 * Runs initdb and pg_ctl as the postgres user to bring up one server per process, kept in a
 * function-local static. Get() builds the data directory once, then tries ports until pg_ctl
 * reports a start; Configure and Connect use the port that try left behind. At exit the destructor
 * stops a started server first, and only then is the State member, with its TempDir, destroyed.
 */
#include "testkit/PostgresCluster.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/db/ZConnection.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta::testkit {
namespace {

const std::string kBin = "/usr/lib/postgresql/15/bin/";

// PostgreSQL's server tools refuse to run as root, hence runuser; what follows -- is the command
// itself, run from cwd.
ProcessResult AsPostgres(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"-u", "postgres", "--"};
  full.insert(full.end(), args.begin(), args.end());
  RunOptions options;
  options.workingDir = cwd;
  return RunProgram("/usr/sbin/runuser", full, options);
}

}  // namespace

struct PostgresCluster::State {
  TempDir dir;
  std::string data;
  bool started = false;
  ProcessResult Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {kBin + "pg_ctl", "-D", data});
    return AsPostgres(dir.Path(), args);
  }
};

PostgresCluster::PostgresCluster() : state_(std::make_unique<State>()) {}

PostgresCluster::~PostgresCluster() {
  if (state_->started) state_->Ctl({"stop", "-m", "fast"});
}

PostgresCluster* PostgresCluster::Get() {
  // Initialised once, so a failed setup is remembered as null and not tried again.
  static std::unique_ptr<PostgresCluster> cluster = [] {
    std::unique_ptr<PostgresCluster> none;
    const passwd* pw = ::getpwnam("postgres");
    if (!pw || !std::filesystem::exists(kBin + "initdb") || ::geteuid() != 0) return none;
    std::unique_ptr<PostgresCluster> c(new PostgresCluster());
    State& s = *c->state_;
    if (::chown(s.dir.Path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return none;
    s.data = s.dir.File("data");
    if (AsPostgres(s.dir.Path(), {kBin + "initdb", "-D", s.data, "-U", "postgres", "-A", "trust",
                                  "-E", "UTF8", "--locale=C.UTF-8"})
            .exitCode != 0)
      return none;
    // The port can be lost between the check and the server's bind, so each try takes a new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      c->port_ = FreeTcpPort();
      // -w makes exit code 0 mean the server is ready. -l matters too: a server that inherited the
      // output pipes would keep RunProgram reading until it ended.
      const auto r = s.Ctl({"-w", "-l", s.dir.File("log"), "-o",
                            "-p " + std::to_string(c->port_) + " -k " + s.dir.Path() +
                                " -c listen_addresses=127.0.0.1 -c fsync=off",
                            "start"});
      if (r.exitCode == 0) {
        s.started = true;
        return c;
      }
    }
    return none;
  }();
  return cluster.get();
}

void PostgresCluster::Configure(TZConnection& c) const {
  c.Protocol = "postgresql";
  c.HostName = "127.0.0.1";
  c.Port = port_;
  c.Database = "postgres";
  c.User = "postgres";
  c.Password.clear();
}

std::unique_ptr<TZConnection> PostgresCluster::Connect() const {
  auto c = std::make_unique<TZConnection>();
  Configure(*c);
  c->Connect();
  return c;
}

}  // namespace morvanta::testkit
