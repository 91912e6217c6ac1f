// A fresh Firebird database per test on the server that scripts/test.sh
// names in MORVANTA_FB_HOST and MORVANTA_FB_PORT (127.0.0.1:3050 when
// unset). The first fixture of a process checks that the server answers
// (scripts/firebird.sh check; a server that does not fails every fixture of
// the process at once with that script's message). A template database is
// built from an SQL set (testkit/sql/*.sql in name order by default) once
// per build folder and schema, for every test process (see BuildCache.h);
// every fixture copies that file, and the siblings it asks for, into a
// folder of its own, owned by the server's user, and removes them when it
// goes away. One thread per fixture.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testkit/TempDir.h"

namespace morvanta {
class TZConnection;
}

namespace morvanta::testkit {

// The SQL sets: "" is testkit/sql/*.sql; "school" is that followed by
// testkit/sql/school/*.sql (see its README); "school-blob", "school-dou" and
// "school-bin" and "school-ou" (the institution package's tables and
// procedures) are the default set followed by their own folders
// (testkit/sql/<set>/*.sql). A set that names no folder throws.
struct FirebirdOptions {
  std::string sqlSet;
  // The database's file name in the test's folder.
  std::string fileName = "test.fdb";
  // Further databases beside it: file name and SQL set, such as
  // {"BLOB.FDB", "school-blob"}.
  std::vector<std::pair<std::string, std::string>> siblings;
  // Runs once on each new template of the main database after its SQL,
  // connected to it (committed afterwards). `hookName` enters the
  // template's recipe: another hook, another template.
  std::string hookName;
  std::function<void(TZConnection&)> hook;
};

class FirebirdFixture {
 public:
  // Throws std::runtime_error when the server does not answer or cannot
  // build the template; a statement that fails is named with its SQL file
  // and line.
  FirebirdFixture();
  explicit FirebirdFixture(const FirebirdOptions& options);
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
  // The path of the sibling named `fileName` in the options.
  std::string SiblingPath(const std::string& fileName) const { return dir_.File(fileName); }

  // Sets protocol, host, port, database, user and password for this
  // database (or for `path`, such as a sibling's).
  void Configure(TZConnection& connection) const;
  static void Configure(TZConnection& connection, const std::string& path);
  // A new connection to this database (or to `path`), connected.
  std::unique_ptr<TZConnection> Connect() const;
  static std::unique_ptr<TZConnection> Connect(const std::string& path);

  // The template file of a set (and hook), built if need be. For tests of
  // the fixture itself and for a scratch set: `sqlDir` replaces the set's
  // folders when not empty.
  static std::string TemplateFor(const FirebirdOptions& options, const std::string& sqlDir = "");

  // Ends the server attachment of a connected `victim` from a second
  // connection, as an administrator would; the victim's next call fails
  // with a lost-connection error.
  void KillAttachment(TZConnection& victim) const;

 private:
  void CopyIn(const std::string& source, const std::string& name);

  TempDir dir_;
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace morvanta::testkit
