// The database error: what the client library reported, entry by entry, so
// that callers can tell a lost connection from a refused statement and build
// their own texts from the status vector.
#pragma once

#include <string>
#include <vector>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// One entry of a Firebird status vector (code 0 for entries without a GDS
// code), or the one entry of a PostgreSQL error.
struct TZStatusEntry {
  long code = 0;
  std::string text;
};

// Misuse of a query or connection: an unknown field or parameter, a query
// without a connection.
MORVANTA_EXCEPTION_CLASS(EDatabaseError, Exception);

class EZSQLException : public EDatabaseError {
 public:
  // A failure of our own layer (no status vector): no codes, not lost.
  explicit EZSQLException(std::string message) : EDatabaseError(std::move(message)) {}
  // Firebird: entries in status-vector order; the message joins their texts.
  explicit EZSQLException(std::vector<TZStatusEntry> entries);
  // PostgreSQL: the SQLSTATE, the server's text and whether libpq reports
  // the connection as bad.
  EZSQLException(std::string sqlState, std::string message, bool connectionBad);

  const char* ClassName() const noexcept override { return "EZSQLException"; }

  // A call cut by its connection's deadline: a lost connection.
  static EZSQLException CallTimedOut(int seconds);
  bool TimedOut() const { return timedOut_; }

  const std::vector<TZStatusEntry>& Entries() const { return entries_; }
  // The GDS codes of the entries that have one, in order.
  std::vector<long> ErrorCodes() const;
  // The first GDS code, 0 when there is none (PostgreSQL and our own errors).
  long ErrorCode() const;
  // The five-character SQLSTATE of a PostgreSQL error, else empty.
  const std::string& SQLState() const { return sqlState_; }
  bool IsPostgres() const { return postgres_; }
  // True when the error says the server connection is gone: a listed network,
  // shutdown or connection code first in the vector, or for PostgreSQL
  // CONNECTION_BAD or SQLSTATE class 08 / 57P0x.
  bool IsConnectionLost() const;
  // The statement that failed, when a query ran it.
  const std::string& SqlText() const { return sqlText_; }
  void SetSqlText(std::string text) { sqlText_ = std::move(text); }

 private:
  std::vector<TZStatusEntry> entries_;
  std::string sqlState_;
  std::string sqlText_;
  bool postgres_ = false;
  bool connectionBad_ = false;
  bool timedOut_ = false;
};

// Whether a Firebird GDS code means the connection is gone.
bool IsFirebirdConnectionLostCode(long code);

}  // namespace morvanta
