// The seam between TZConnection and the two client libraries. Only this
// folder includes it; no client-library type appears here either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ZFields.h"
#include "platform/db/ZSqlParser.h"

namespace morvanta {

class TStream;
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
  int size = 0;  // declared characters of CHAR and VARCHAR
};

// An open forward-only cursor: rows come from the server one at a time.
// It lives in the transaction open when it was opened, or in one of its own
// that it ends at its end. The driver ends it (Ended) when that transaction
// or the connection goes; afterwards its calls raise.
class ZCursor {
 public:
  virtual ~ZCursor() = default;
  // The next row into row; BLOB columns carry their NULL flag only and are
  // read through ReadBlob/WriteBlobTo while the row is current. False at
  // the end, where the cursor has closed itself.
  virtual bool Fetch(std::vector<ZValue>& row) = 0;
  virtual void ReadBlob(int column, std::string& out) = 0;
  virtual void WriteBlobTo(int column, TStream& dest) = 0;
  // Closes what is open on the server; never raises.
  virtual void Close() noexcept = 0;
  bool Ended() const { return ended_; }

 protected:
  bool ended_ = false;
};

// A statement prepared on the server and kept between runs. The driver
// frees it when the connection goes (Lost); the owner then prepares again.
class ZPrepared {
 public:
  virtual ~ZPrepared() = default;
  virtual bool Lost() const = 0;
};

// What a statement gave back: all rows, read at once so that the statement's
// own transaction can end before the caller walks them, or a cursor.
struct ZResult {
  bool hasResultSet = false;  // a cursor or a singleton output row
  std::vector<ZColumn> columns;
  // Every row's values, row after row, columns.size() of them each: one
  // block, so that a long result costs no allocation per row.
  std::vector<ZValue> values;
  int64_t rowsAffected = -1;
  std::unique_ptr<ZCursor> cursor;  // forward-only: values stay empty

  size_t RowCount() const { return columns.empty() ? 0 : values.size() / columns.size(); }
};

struct ZRunOptions {
  bool forwardOnly = false;
  ZPrepared* prepared = nullptr;  // from Prepare of the same driver and text
};

class ZDriver {
 public:
  // Known to the watchdog from birth to death, so that a call costs it no lock.
  ZDriver();
  virtual ~ZDriver();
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
  // before the call returns (a cursor keeps it until its end).
  virtual ZResult Execute(const TZParsedSql& sql, const std::vector<const TZParam*>& params,
                          const ZRunOptions& options = {}) = 0;
  virtual std::unique_ptr<ZPrepared> Prepare(const TZParsedSql& sql) = 0;
  // Transactions started from now on (explicit or per statement) are read-only.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }
  // Cuts the connection under a call running on another thread: that call
  // fails at once as a lost connection. Safe to call at any moment from any
  // thread, also while the owner connects or disconnects.
  virtual void Abort() noexcept = 0;

 protected:
  bool readOnly_ = false;

 private:
  friend class ZCallWatch;
  friend class ZCallWatchdog;
  // The deadline (MonotonicMs) of the call running now, read by the
  // watchdog without a lock; one of the watchdog's marks between calls and
  // once a call is cut.
  std::atomic<int64_t> callDeadlineMs_;
};

// One driver call under its connection's deadline: the deadline is stamped
// on the driver for the scope, and the watchdog aborts the driver when it
// passes (or when every running call is cancelled). One call at a time per
// driver; a stamp is two atomic stores, so a call per row costs no lock.
class ZCallWatch {
 public:
  // timeoutSeconds 0: no deadline, only cancelled with all calls.
  ZCallWatch(ZDriver& driver, int timeoutSeconds);
  // Ends the watch if Cut has not; waits for an abort in progress, so the
  // driver outlives it.
  ~ZCallWatch();
  ZCallWatch(const ZCallWatch&) = delete;
  ZCallWatch& operator=(const ZCallWatch&) = delete;

  // Ends the watch and tells whether the call was cut. From then on the
  // call can no longer be cut, so the answer holds.
  bool Cut();

 private:
  ZDriver& driver_;
  bool ended_ = false;
  bool cut_ = false;
};

std::unique_ptr<ZDriver> CreateFirebirdDriver();
std::unique_ptr<ZDriver> CreatePostgresDriver();

}  // namespace morvanta
