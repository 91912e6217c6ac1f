// A fresh Firebird database per test on the server that scripts/test.sh
// names in MORVANTA_FB_HOST and MORVANTA_FB_PORT (127.0.0.1:3050 when
// unset). The first fixture of a process checks that the server answers
// (scripts/firebird.sh check; a server that does not fails every fixture of
// the process at once with that script's message). A template database is
// built from testkit/sql/*.sql (in name order) once per build folder and
// schema, for every test process (see BuildCache.h); every fixture copies
// that file into a folder of its own, owned by the server's user, and
// removes it when it goes away. One thread per fixture.
#pragma once

#include <memory>
#include <string>

#include "testkit/TempDir.h"

namespace morvanta {
class TZConnection;
}

namespace morvanta::testkit {

class FirebirdFixture {
 public:
  // Throws std::runtime_error when the server does not answer or cannot
  // build the template.
  FirebirdFixture();
  ~FirebirdFixture();
  FirebirdFixture(const FirebirdFixture&) = delete;
  FirebirdFixture& operator=(const FirebirdFixture&) = delete;

  // MORVANTA_FB_HOST, "127.0.0.1" when unset.
  static std::string Host();
  // MORVANTA_FB_PORT, 3050 when unset; anything but a port number throws.
  static int Port();
  static std::string User() { return "SYSDBA"; }
  // MORVANTA_FB_PASSWORD, "masterkey" when unset.
  static std::string Password();

  // The database file of this test, as the server sees it.
  const std::string& DatabasePath() const { return path_; }
  // A further file name in the same folder, for tests that need a missing
  // or a second database.
  std::string FileInFolder(const std::string& name) const { return dir_.File(name); }

  // Sets protocol, host, port, database, user and password for this database.
  void Configure(TZConnection& connection) const;
  // A new connection to this database, connected.
  std::unique_ptr<TZConnection> Connect() const;

  // Ends the server attachment of a connected `victim` from a second
  // connection, as an administrator would; the victim's next call fails
  // with a lost-connection error.
  void KillAttachment(TZConnection& victim) const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace morvanta::testkit
