// The seam between TZConnection and the two client libraries. Only this
// folder includes it; no client-library type appears here either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ZFields.h"
#include "platform/db/ZSqlParser.h"

namespace morvanta {

class TZParam;
enum class TZTransactIsolationLevel;

struct ZConnectParams {
  std::string host;
  int port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string codePage;
  int timeoutSeconds = 0;
};

struct ZColumn {
  std::string name;
  TFieldType type = TFieldType::ftUnknown;
};

// What a statement gave back: all rows, read at once so that the statement's
// own transaction can end before the caller walks them.
struct ZResult {
  bool hasResultSet = false;  // a cursor or a singleton output row
  std::vector<ZColumn> columns;
  std::vector<std::vector<ZValue>> rows;
  int64_t rowsAffected = -1;
};

class ZDriver {
 public:
  virtual ~ZDriver() = default;
  virtual TZParamStyle ParamStyle() const = 0;
  // Raise EZSQLException on failure.
  virtual void Connect(const ZConnectParams& params) = 0;
  // Drops the connection, ignoring errors: used also when the server is gone.
  virtual void Disconnect() noexcept = 0;
  virtual bool Connected() const = 0;
  virtual void Ping() = 0;
  // The server transaction; Begin only when none is open.
  virtual void Begin(TZTransactIsolationLevel level) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool InTransaction() const = 0;
  // Runs a statement with the values of params in sql.positions order; with
  // no transaction open it runs in one of its own (read committed), ended
  // before the call returns.
  virtual ZResult Execute(const TZParsedSql& sql, const std::vector<const TZParam*>& params) = 0;
  // Cuts the connection under a call running on another thread: that call
  // fails at once as a lost connection. Safe to call at any moment from any
  // thread, also while the owner connects or disconnects.
  virtual void Abort() noexcept = 0;
};

// One driver call under its connection's deadline: registered with the
// watchdog for the scope, which aborts the driver when the deadline passes
// (or when every running call is cancelled).
class ZCallWatch {
 public:
  // timeoutSeconds 0: no deadline, only cancelled with all calls.
  ZCallWatch(ZDriver& driver, int timeoutSeconds);
  // Waits for an abort in progress: the driver outlives it.
  ~ZCallWatch();
  ZCallWatch(const ZCallWatch&) = delete;
  ZCallWatch& operator=(const ZCallWatch&) = delete;

  bool Cut() const;

 private:
  friend class ZCallWatchdog;
  ZDriver& driver_;
  int64_t deadlineMs_;
  bool cut_ = false;  // guarded by the watchdog's lock
};

std::unique_ptr<ZDriver> CreateFirebirdDriver();
std::unique_ptr<ZDriver> CreatePostgresDriver();

}  // namespace morvanta
