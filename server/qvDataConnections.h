// Every database connection of the server: unconnected connections made
// from the settings, the pool that request handlers borrow from, the
// reconnect-once rule for queries, and the short user texts of database
// errors. Also the temporary folder and the host name.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Threads.h"

namespace morvanta {

class TZConnection;
class TZReadOnlyQuery;

// A lost connection that could not be restored (the HTTP layer answers 503).
MORVANTA_EXCEPTION_CLASS(EDatabaseConnectionError, Exception);

// The database switch of the administration API: set, every web service but
// "wakeup" answers 423 and the scheduler sleeps. Read without a lock.
extern std::atomic<bool> DatabaseOff;

// A new connection from the Databases settings, not yet connected; the
// caller owns it. Exception "Не указана база данных в настройках
// settings.ini" when no database is configured.
std::unique_ptr<TZConnection> CreateDatabaseConnection();

// The pool of connections borrowed by request handlers, first in first out.
// Guarded by DatabasePoolLock(), which callers of TryTake hold; the other
// methods take it themselves. No database call is made under the lock.
class TConnectionPool {
 public:
  TConnectionPool() = default;
  ~TConnectionPool();
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // Waits until a connection is free (no time-out); never null. A
  // transaction left open is rolled back; the isolation is read committed.
  TZConnection* GetConnection();
  // Requires: DatabasePoolLock held. One attempt; null when none is free.
  TZConnection* TryTake();
  // Rolls back what is open and makes the connection the last to be handed
  // out again; a connection cut by a call's deadline is dropped instead.
  void ReleaseConnection(TZConnection* connection);
  // Disconnects the idle connections; returns how many are still borrowed.
  int PoolShutdown();
  // Tests: disconnects and drops every connection, so the next GetConnection
  // connects to the database the settings name then. Raises while one is
  // borrowed.
  void TEST_Reset();

  void SetMaxCount(int count);
  int MaxCount() const;
  int Count() const;
  // Whether the connection is one of the pool's.
  bool Owns(const TZConnection* connection) const;

 private:
  int maxCount_ = 100;                                      // guarded by DatabasePoolLock
  std::vector<std::unique_ptr<TZConnection>> connections_;  // guarded by DatabasePoolLock
  std::vector<TZConnection*> busy_;                         // guarded by DatabasePoolLock
  std::deque<TZConnection*> idle_;                          // guarded by DatabasePoolLock
  int waiting_ = 0;                                         // guarded by DatabasePoolLock
  std::condition_variable_any released_;
};

TCriticalSection& DatabasePoolLock();
TConnectionPool& DatabasePool();
// Tests: DatabasePool().TEST_Reset().
void TEST_ResetDatabasePool();

// Runs attempt: a request's connect, reconnect or first call on a pooled
// connection to the school database. While the database cannot be reached,
// at most one such attempt runs at a time, and after the second failure in
// a row (or the first that ran out its deadline) the next one only after a
// pause that grows from 100 ms to 1 s; every other request gets
// EDatabaseConnectionError "Database connection error <host>" at once, and
// the journal gets a line per failed attempt, not per request. An attempt
// that fails for want of the database raises that error too; other errors
// pass unchanged.
void ReachDatabase(const std::string& host, const std::function<void()>& attempt);
// Whether ReachDatabase would now answer at once without an attempt: a
// request can tell before it sets anything up.
bool DatabaseRefusesNow();
// The host the school database's connections reach.
std::string DatabaseHostName();

// Opens (open) or executes the query; when the connection was lost, rolls
// back, reconnects and runs it once more — transparently only when nothing
// of the transaction would be lost (autocommit, or the statement was the
// first of its transaction); otherwise EDatabaseConnectionError after the
// reconnect. EDatabaseConnectionError "Database connection error <host>"
// when the reconnect fails.
void RunQueryWithReconnect(TZReadOnlyQuery& query, bool open);

// Whether the error means the database connection is gone (a lost or cut
// connection, or one that could not be restored).
bool IsConnectionLost(const std::exception& e);

// The user-facing text of a database (or any) error.
std::string DatabaseErrorText(const std::exception& e);

// WorkingPath + "htcache" (created when missing), files older than a day
// removed at most every 15 minutes.
std::string TempPath();
// The host name: the first line of /etc/hostname, else gethostname().
std::string ComputerName();

}  // namespace morvanta
