// The first contact of the server with its database: whether it is the
// school's main database and, on the main database, the id of the server's
// token key (table GEN) and the RSA key pair under certificates, made with
// the openssl program when it is missing. Runs while the settings are read
// at start and again at sign-in until it has once succeeded.
#pragma once

#include <string>

namespace morvanta {

// The id of the server's own key pair: "this" until the main database's GEN
// has been read. The key files are certificates/<id>.private and .public.
// Any thread.
std::string ServerKeyId();

// Whether a preparation has succeeded (it never runs again after that).
bool DatabasePrepared();

// Prepares the database for the run; settingsFile is the full path of
// settings.ini, whose folder holds certificates. A key pair it makes is
// loaded into the key texts at once (AddKeyFile). Every failure is journalled
// and swallowed: a connection or GEN failure leaves the preparation to be
// tried again, a failed key generation leaves the key pair missing. Any
// thread; concurrent calls wait for each other.
void PrepareDatabase(const std::string& settingsFile);

// Tests: forget an earlier success and the key id.
void TEST_ResetDatabasePreparation();
// Tests: the program run in place of "openssl" (a missing one included).
void TEST_SetOpenSslProgram(const std::string& program);

}  // namespace morvanta
