// A connection to a Firebird or PostgreSQL database, with transactions that
// nest through savepoints. One thread at a time: the caller serialises use
// (the pool hands a connection to one request or task).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ZSqlException.h"
#include "platform/db/ZSqlParser.h"

namespace morvanta {

enum class TZTransactIsolationLevel {
  tiNone,
  tiReadUncommitted,
  tiReadCommitted,   // Firebird: read committed, record versions
  tiRepeatableRead,  // Firebird: snapshot (concurrency)
  tiSerializable
};

class ZDriver;
class ZPrepared;
struct ZResult;
struct ZRunOptions;
class TZParam;
struct TZParsedSql;

class TZConnection {
 public:
  TZConnection();
  virtual ~TZConnection();
  TZConnection(const TZConnection&) = delete;
  TZConnection& operator=(const TZConnection&) = delete;

  virtual const char* ClassName() const { return "TZConnection"; }

  // Settings, read at Connect. Protocol "postgresql" (any name starting with
  // "postgres", any case) or anything else for Firebird ("firebird");
  // Port 0 means the server's default.
  std::string Protocol = "firebird";
  std::string HostName;
  int Port = 0;
  std::string Database;
  std::string User;
  std::string Password;
  std::string ClientCodepage = "UTF8";
  // The longest a connect waits for the server (0: the client library's
  // own), and never longer than CallTimeoutSeconds when that is set.
  int ConnectTimeoutSeconds = 10;
  // The deadline of each call to the server, the connect included (0: none).
  // A call that outlives it is cut: it fails as a lost connection
  // (EZSQLException::TimedOut) and the connection is dropped.
  int CallTimeoutSeconds = 0;
  // With AutoCommit each statement outside StartTransaction commits on its
  // own; without it statements share a transaction until Commit/Rollback.
  bool AutoCommit = true;
  TZTransactIsolationLevel TransactIsolationLevel = TZTransactIsolationLevel::tiReadCommitted;
  // Read whenever a transaction starts, explicit or per statement: with it
  // the transaction has no write access (any write fails with the server's
  // error; the connection stays usable).
  bool ReadOnly = false;

  // EZSQLException on failure (wrong password, missing database, no server;
  // TimedOut() for a server that did not answer in time).
  void Connect();
  // Rolls back what is open and drops the connection; never raises.
  void Disconnect() noexcept;
  bool Connected() const;
  // The last call was cut by its deadline (or by CancelRunningDatabaseCalls)
  // and the connection dropped; cleared by the next Connect.
  bool Cut() const { return cut_; }
  // Drops the connection whatever its state and connects again; the
  // transaction nesting starts from zero.
  void Reconnect();
  // True when the server answers; false when the connection is lost or was
  // never made. Other errors raise EZSQLException.
  bool Ping();

  // Opens a transaction, or a savepoint inside the open one; returns the
  // new nesting level (1 for the outermost).
  int StartTransaction();
  // End the innermost level: the transaction itself at level 1 (or the
  // implicit one without AutoCommit), else its savepoint. EZSQLException
  // "Invalid operation in AutoCommit mode" when nothing is open. A lost
  // connection ends every level: the server dropped the transaction.
  void Commit();
  void Rollback();
  // An explicit level or, without AutoCommit, the implicit transaction.
  bool InTransaction() const;
  // Explicit levels only (0 inside the implicit transaction).
  int TransactionLevel() const { return nesting_; }
  // Statements run successfully since the outer transaction began (a lost
  // connection can be retried transparently only before the first).
  int StatementsInTransaction() const { return statements_; }

  // Runs one statement without parameters.
  void ExecuteDirect(const std::string& sql);

  TZParamStyle ParamStyle() const;
  bool IsFirebird() const;

  // For queries: runs a parsed statement under the connection's transaction
  // rules. Raises when not connected.
  ZResult Run(const TZParsedSql& sql, const std::vector<const TZParam*>& params,
              const ZRunOptions& options);
  std::unique_ptr<ZPrepared> Prepare(const TZParsedSql& sql);
  // For queries: a call on one of their cursors, under the deadline and the
  // transaction rules of every call.
  void CursorCall(const std::function<void()>& call);

 private:
  ZDriver& Driver();
  void EndLevel(bool commit);
  // Runs a driver call; when it fails and took the driver's transaction
  // with it, the levels are unwound.
  template <typename F>
  void Checked(ZDriver& d, F&& call);
  // Runs a driver call under the deadline; a cut call drops the connection
  // and raises the time-out.
  template <typename F>
  void Watched(ZDriver& d, F&& call);

  std::unique_ptr<ZDriver> driver_;
  int nesting_ = 0;
  int statements_ = 0;
  bool cut_ = false;
};

// Commit or nothing for a block of statements: Commit() commits the open
// transaction; a scope left without it (by an exception) rolls back what is
// open. A failed rollback is swallowed: the error that left the block is the
// one that travels.
class TZTransactionScope {
 public:
  explicit TZTransactionScope(TZConnection& connection) : connection_(connection) {}
  ~TZTransactionScope();
  TZTransactionScope(const TZTransactionScope&) = delete;
  TZTransactionScope& operator=(const TZTransactionScope&) = delete;

  // Commits when a transaction is open.
  void Commit();

 private:
  TZConnection& connection_;
  bool committed_ = false;
};

// Cuts every database call running now, as if its deadline had passed (a
// shut-down that waited long enough). Returns how many it cut.
int CancelRunningDatabaseCalls();

}  // namespace morvanta
