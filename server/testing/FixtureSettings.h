// Points the server's database settings at a test's Firebird database, so
// that the pool and CreateDatabaseConnection reach it.
#pragma once

#include "server/ServerSettings.h"
#include "testkit/FirebirdFixture.h"

namespace morvanta {

inline void UseFixtureDatabase(const testkit::FirebirdFixture& db) {
  TServerSettings& s = MutableSettings();
  s.DatabaseHost = testkit::FirebirdFixture::Host();
  s.DatabasePort = testkit::FirebirdFixture::Port();
  s.DatabaseUser = testkit::FirebirdFixture::User();
  s.DatabasePassword = testkit::FirebirdFixture::Password();
  s.DatabaseName = db.DatabasePath();
  s.DatabaseDriver = "";
}

}  // namespace morvanta
