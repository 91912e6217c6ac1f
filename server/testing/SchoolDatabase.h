// A test database on the local Firebird server with the objects a school
// database has (testkit/sql), configured as the server's database, and the
// journal in a folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "server/ServerSettings.h"
#include "server/qvDataConnections.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/TempDir.h"

namespace morvanta {

class SchoolDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TEST_ResetLog(dir_.Path() + "/");
    UseDatabase(db_.DatabasePath());
  }

  // Points the server's settings at path on the test server.
  static void UseDatabase(const std::string& path) {
    TServerSettings& s = MutableSettings();
    s.DatabaseHost = testkit::FirebirdFixture::Host();
    s.DatabasePort = testkit::FirebirdFixture::Port();
    s.DatabaseUser = testkit::FirebirdFixture::User();
    s.DatabasePassword = testkit::FirebirdFixture::Password();
    s.DatabaseName = path;
    s.DatabaseDriver = "";
  }

  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }

  static int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Starts the journal again, empty.
  void ResetJournal() const {
    std::filesystem::remove_all(dir_.File("logs"));
    TEST_ResetLog(dir_.Path() + "/");
  }

  // A connection to the server's database, connected.
  static std::unique_ptr<TZConnection> Connect() {
    auto c = CreateDatabaseConnection();
    c->Connect();
    return c;
  }

  // Runs a statement on a connection of its own (autocommit).
  void Exec(const std::string& sql) const {
    auto c = Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL(sql);
    q.ExecSQL();
  }

  // The first column of the first row as text ("" without a row).
  std::string Scalar(const std::string& sql) const {
    auto c = Connect();
    TZQuery q;
    q.SetConnection(c.get());
    q.SetSQL(sql);
    q.Open();
    return q.Eof() ? "" : q.Fields(0).AsString();
  }

  testkit::TempDir dir_;
  testkit::FirebirdFixture db_;
};

}  // namespace morvanta
