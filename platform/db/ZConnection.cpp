#include "platform/db/ZConnection.h"

#include <chrono>
#include <exception>

#include "platform/db/ZDriverInternal.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

std::string SavepointName(int level) {
  return "MV_SP" + std::to_string(level);
}

// What the client libraries report when their connect timer runs out: a
// lost connection, or Firebird's "connection rejected by remote interface".
bool NoAnswer(const EZSQLException& e) {
  constexpr long kConnectRejected = 335544421;
  return e.IsConnectionLost() || e.ErrorCode() == kConnectRejected;
}

}  // namespace

TZConnection::TZConnection() = default;

TZConnection::~TZConnection() {
  Disconnect();
}

bool TZConnection::IsFirebird() const {
  return !StartsWithTextAscii(Protocol, "postgres");
}

TZParamStyle TZConnection::ParamStyle() const {
  return IsFirebird() ? TZParamStyle::kQuestion : TZParamStyle::kDollar;
}

bool TZConnection::Connected() const {
  return driver_ && driver_->Connected();
}

void TZConnection::Connect() {
  if (Connected()) return;
  driver_ = IsFirebird() ? CreateFirebirdDriver() : CreatePostgresDriver();
  nesting_ = 0;
  cut_ = false;
  ZConnectParams p;
  p.host = HostName;
  p.port = Port;
  p.database = Database;
  p.user = User;
  p.password = Password;
  p.codePage = ClientCodepage;
  // A connect is a call like the others: it never outlives the call
  // deadline, and a server that lets it run out fails it the same way.
  const int limit = CallTimeoutSeconds > 0 && (ConnectTimeoutSeconds <= 0 ||
                                               CallTimeoutSeconds < ConnectTimeoutSeconds)
                        ? CallTimeoutSeconds
                        : ConnectTimeoutSeconds;
  p.timeoutSeconds = limit;
  // The client library times the connect on the real clock, so it is
  // measured there too, whatever clock the program reads.
  const auto start = std::chrono::steady_clock::now();
  try {
    driver_->Connect(p);
  } catch (const EZSQLException& e) {
    // A refusal comes at once; a failure at the limit is the library's
    // timer running out on a server that did not answer.
    constexpr auto kTimerSlack = std::chrono::milliseconds(100);
    if (limit > 0 && NoAnswer(e) &&
        std::chrono::steady_clock::now() - start >= std::chrono::seconds(limit) - kTimerSlack) {
      cut_ = true;
      throw EZSQLException::CallTimedOut(limit);
    }
    throw;
  }
}

void TZConnection::Disconnect() noexcept {
  if (driver_) {
    // Saying goodbye to a server that stopped answering must not hang either.
    ZCallWatch watch(*driver_, CallTimeoutSeconds);
    driver_->Disconnect();
  }
  nesting_ = 0;
}

void TZConnection::Reconnect() {
  Disconnect();
  Connect();
}

bool TZConnection::Ping() {
  if (!Connected()) return false;
  try {
    Watched(*driver_, [&] { driver_->Ping(); });
    return true;
  } catch (const EZSQLException& e) {
    if (e.IsConnectionLost()) return false;
    throw;
  }
}

ZDriver& TZConnection::Driver() {
  if (!Connected()) throw EZSQLException("Connection is not opened yet");
  return *driver_;
}

int TZConnection::StartTransaction() {
  ZDriver& d = Driver();
  if (nesting_ == 0) {
    // Without AutoCommit the implicit transaction becomes the outer level.
    if (!d.InTransaction()) {
      d.SetReadOnly(ReadOnly);
      Watched(d, [&] { d.Begin(TransactIsolationLevel); });
      statements_ = 0;
    }
  } else {
    Checked(d, [&] {
      d.Execute(ParseSqlParams("SAVEPOINT " + SavepointName(nesting_ + 1), d.ParamStyle()), {});
    });
  }
  return ++nesting_;
}

bool TZConnection::InTransaction() const {
  return nesting_ > 0 || (driver_ && driver_->InTransaction());
}

void TZConnection::Commit() {
  EndLevel(true);
}

void TZConnection::Rollback() {
  EndLevel(false);
}

template <typename F>
void TZConnection::Watched(ZDriver& d, F&& call) {
  bool cut = false;
  std::exception_ptr failure;
  {
    ZCallWatch watch(d, CallTimeoutSeconds);
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    cut = watch.Cut();
  }
  if (cut) {
    // Whatever the call says, the connection is gone under it.
    Disconnect();
    cut_ = true;
    throw EZSQLException::CallTimedOut(CallTimeoutSeconds);
  }
  if (failure) std::rethrow_exception(failure);
}

template <typename F>
void TZConnection::Checked(ZDriver& d, F&& call) {
  try {
    Watched(d, call);
  } catch (...) {
    // A lost connection takes the transaction with it: the levels above it
    // are gone too, and nothing may call into it again.
    if (!d.InTransaction()) nesting_ = 0;
    throw;
  }
}

void TZConnection::EndLevel(bool commit) {
  ZDriver& d = Driver();
  if (!d.InTransaction()) {
    nesting_ = 0;
    throw EZSQLException("Invalid operation in AutoCommit mode");
  }
  if (nesting_ <= 1) {
    // The outer level, or the implicit transaction without AutoCommit. The
    // driver keeps a transaction whose commit the server refused, for the
    // caller's rollback, and drops it on a lost connection.
    nesting_ = commit ? nesting_ : 0;
    Checked(d, [&] { commit ? d.Commit() : d.Rollback(); });
    nesting_ = 0;
    return;
  }
  const std::string sp = SavepointName(nesting_);
  const TZParamStyle style = d.ParamStyle();
  if (commit) {
    Checked(d, [&] { d.Execute(ParseSqlParams("RELEASE SAVEPOINT " + sp, style), {}); });
    --nesting_;
  } else {
    --nesting_;  // unwinding must always make progress
    Checked(d, [&] {
      d.Execute(ParseSqlParams("ROLLBACK TO SAVEPOINT " + sp, style), {});
      d.Execute(ParseSqlParams("RELEASE SAVEPOINT " + sp, style), {});
    });
  }
}

void TZConnection::ExecuteDirect(const std::string& sql) {
  TZParsedSql parsed;
  parsed.text = sql;
  Run(parsed, {}, {});
}

ZResult TZConnection::Run(const TZParsedSql& sql, const std::vector<const TZParam*>& params,
                          const ZRunOptions& options) {
  ZDriver& d = Driver();
  d.SetReadOnly(ReadOnly);
  if (nesting_ == 0 && !AutoCommit && !d.InTransaction()) {
    Watched(d, [&] { d.Begin(TransactIsolationLevel); });
    statements_ = 0;
  }
  ZResult result;
  Checked(d, [&] { result = d.Execute(sql, params, options); });
  ++statements_;
  return result;
}

TZTransactionScope::~TZTransactionScope() {
  if (committed_) return;
  try {
    if (connection_.Connected() && connection_.InTransaction()) connection_.Rollback();
  } catch (const std::exception&) {
  }
}

void TZTransactionScope::Commit() {
  if (connection_.InTransaction()) connection_.Commit();
  committed_ = true;
}

std::unique_ptr<ZPrepared> TZConnection::Prepare(const TZParsedSql& sql) {
  ZDriver& d = Driver();
  d.SetReadOnly(ReadOnly);
  std::unique_ptr<ZPrepared> prepared;
  Checked(d, [&] { prepared = d.Prepare(sql); });
  return prepared;
}

void TZConnection::CursorCall(const std::function<void()>& call) {
  Checked(Driver(), call);
}

}  // namespace morvanta
