#include "server/qvDataConnections.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "foundation/qvLogs.h"
#include "platform/db/ZConnection.h"
#include "platform/db/ZDataset.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Streams.h"
#include "server/ServerSettings.h"

namespace morvanta {

std::atomic<bool> DatabaseOff{false};

namespace {

constexpr double kTempCleanupPeriodDays = 0.010416666666666666;  // 15 minutes
constexpr int64_t kTempFileLifetimeSeconds = 86400;

std::atomic<double> LastTempCleanup{0};

constexpr int kFirstBackOffMs = 100;
constexpr int kMaxBackOffMs = 1000;

// The reachability of the school database, as request paths found it. A
// request answered at once reads the atomics only; the rest is changed
// under ReachLock.
std::mutex ReachLock;
std::atomic<bool> Unreachable{false};
std::atomic<bool> Probing{false};   // an attempt runs while unreachable
std::atomic<int64_t> RetryAtMs{0};  // monotonic time of the next attempt
int BackOffMs = 0;                  // guarded by ReachLock

bool LostTheDatabase(const std::exception& e) {
  if (dynamic_cast<const EDatabaseConnectionError*>(&e)) return true;
  const auto* sql = dynamic_cast<const EZSQLException*>(&e);
  return sql && sql->IsConnectionLost();
}

void EraseFirst(std::string& text, std::string_view what) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.erase(at, what.size());
}

void CutAt(std::string& text, std::string_view what) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.resize(at);
}

// Rolls back every open level; a failure is journalled with the caller's
// prefix and swallowed.
void RollBackAll(TZConnection& c, const char* journalPrefix) {
  try {
    while (c.Connected() && c.InTransaction()) c.Rollback();
  } catch (const std::exception& e) {
    LogMessage(journalPrefix + DatabaseErrorText(e));
  }
}

}  // namespace

std::unique_ptr<TZConnection> CreateDatabaseConnection() {
  const TServerSettings& s = Settings();
  if (s.DatabaseName.empty()) {
    LogMessage("Не указана база данных в настройках settings.ini");
    throw Exception("Не указана база данных в настройках settings.ini");
  }
  auto c = std::make_unique<TZConnection>();
  c->Protocol = s.DatabaseDriver.empty() ? "firebird" : s.DatabaseDriver;
  c->HostName = DatabaseHostName();
  if (s.DatabasePort > 0) c->Port = s.DatabasePort;
  c->User = s.DatabaseUser;
  c->Password = s.DatabasePassword;
  c->Database = s.DatabaseName;
  c->ClientCodepage = "UTF8";
  c->TransactIsolationLevel = TZTransactIsolationLevel::tiReadCommitted;
  c->CallTimeoutSeconds = s.DatabaseCallTimeout;
  return c;
}

std::string DatabaseHostName() {
  const TServerSettings& s = Settings();
  return s.DatabaseHost.empty() ? "127.0.0.1" : s.DatabaseHost;
}

TCriticalSection& DatabasePoolLock() {
  static TCriticalSection lock;
  return lock;
}

TConnectionPool& DatabasePool() {
  static TConnectionPool pool;
  return pool;
}

bool DatabaseRefusesNow() {
  return Unreachable.load() && (MonotonicMs() < RetryAtMs.load() || Probing.load());
}

void ReachDatabase(const std::string& host, const std::function<void()>& attempt) {
  bool probe = false;
  if (Unreachable.load()) {
    bool idle = false;
    if (MonotonicMs() < RetryAtMs.load() || Probing.load() ||
        !Probing.compare_exchange_strong(idle, true))
      throw EDatabaseConnectionError("Database connection error " + host);
    // The attempt before may have ended between the two readings.
    if (MonotonicMs() < RetryAtMs.load()) {
      Probing.store(false);
      throw EDatabaseConnectionError("Database connection error " + host);
    }
    probe = true;
  }
  // Whatever the attempt ends in, the next one may go.
  auto settle = [&](bool lost, bool timedOut = false) {
    std::lock_guard<std::mutex> lock(ReachLock);
    if (!lost) {
      Unreachable.store(false);
      BackOffMs = 0;
    } else {
      // A first failure may be a blip (a cut connection, a restart): the
      // next request tries again at once. Then the pauses grow. A server
      // that let the attempt run out its deadline is no blip: trying again
      // at once would only cost the next caller the same wait.
      BackOffMs = !Unreachable.load() ? (timedOut ? kFirstBackOffMs : 0)
                  : !probe            ? BackOffMs
                  : BackOffMs == 0    ? kFirstBackOffMs
                                      : std::min(BackOffMs * 2, kMaxBackOffMs);
      RetryAtMs.store(std::max(RetryAtMs.load(), MonotonicMs() + BackOffMs));
      Unreachable.store(true);
    }
    if (probe) Probing.store(false);
    return BackOffMs;
  };
  try {
    attempt();
  } catch (const std::exception& e) {
    if (!LostTheDatabase(e)) {
      // The server answered: it can be reached.
      if (probe) settle(false);
      throw;
    }
    const auto* sql = dynamic_cast<const EZSQLException*>(&e);
    int backOff = settle(true, sql && sql->TimedOut());
    LogMessage("Нет связи с базой данных (" + DatabaseErrorText(e) +
               "), следующая попытка не раньше чем через " + std::to_string(backOff) + " мс");
    if (dynamic_cast<const EDatabaseConnectionError*>(&e)) throw;
    throw EDatabaseConnectionError("Database connection error " + host);
  } catch (...) {
    if (probe) settle(false);
    throw;
  }
  if (probe) {
    settle(false);
    LogMessage("Связь с базой данных восстановлена");
  }
}

TConnectionPool::~TConnectionPool() = default;

void TConnectionPool::SetMaxCount(int count) {
  TLockGuard lock(DatabasePoolLock());
  maxCount_ = count;
}

int TConnectionPool::MaxCount() const {
  TLockGuard lock(DatabasePoolLock());
  return maxCount_;
}

int TConnectionPool::Count() const {
  TLockGuard lock(DatabasePoolLock());
  return static_cast<int>(connections_.size());
}

bool TConnectionPool::Owns(const TZConnection* connection) const {
  TLockGuard lock(DatabasePoolLock());
  return std::any_of(connections_.begin(), connections_.end(),
                     [connection](const auto& c) { return c.get() == connection; });
}

TZConnection* TConnectionPool::TryTake() {
  if (!idle_.empty()) {
    TZConnection* c = idle_.front();
    idle_.pop_front();
    busy_.push_back(c);
    return c;
  }
  if (static_cast<int>(connections_.size()) < maxCount_) {
    connections_.push_back(CreateDatabaseConnection());
    TZConnection* c = connections_.back().get();
    busy_.push_back(c);
    LogMessage("Буфер соединений +1, всего " + std::to_string(connections_.size()));
    return c;
  }
  return nullptr;
}

TZConnection* TConnectionPool::GetConnection() {
  TZConnection* c = nullptr;
  {
    std::unique_lock<TCriticalSection> lock(DatabasePoolLock());
    c = TryTake();
    if (!c) {
      // One line per wait, not per attempt: the waiter sleeps until a
      // connection comes back instead of polling.
      LogMessage("Нет свободных коннектов, ожидаем...");
      // Counted out on every way out of the wait, a failing new connection
      // included, so that releases go on waking only when someone waits.
      struct Waiting {
        int& count;
        explicit Waiting(int& n) : count(++n) {}
        ~Waiting() { --count; }
      } waiting(waiting_);
      released_.wait(lock, [&] { return (c = TryTake()) != nullptr; });
    }
  }
  try {
    if (c->Connected() && c->InTransaction()) {
      LogMessage("GetConnection: транзакция не закрыта");
      while (c->InTransaction()) c->Rollback();
    }
    c->TransactIsolationLevel = TZTransactIsolationLevel::tiReadCommitted;
  } catch (const std::exception& e) {
    LogMessage("Ошибка GetConnection.Rollback " + DatabaseErrorText(e));
  }
  return c;
}

void TConnectionPool::ReleaseConnection(TZConnection* c) {
  // The rollback runs outside the lock: a database that stops answering must
  // hold up this caller only, never every borrower of the pool.
  if (c->Connected() && c->InTransaction()) {
    LogMessage("ReleaseConnection: транзакция не закрыта");
    RollBackAll(*c, "Ошибка ReleaseConnection.Rollback ");
  }
  std::unique_ptr<TZConnection> dropped;
  bool awaited;
  {
    TLockGuard lock(DatabasePoolLock());
    awaited = waiting_ > 0;
    auto it = std::find(busy_.begin(), busy_.end(), c);
    if (it == busy_.end()) return;
    busy_.erase(it);
    if (c->Cut()) {
      // A connection cut under a call that outlived its deadline is not
      // handed out again; the pool makes a new one when it needs one.
      auto own = std::find_if(connections_.begin(), connections_.end(),
                              [c](const auto& p) { return p.get() == c; });
      dropped = std::move(*own);
      connections_.erase(own);
      LogMessage("Соединение с БД не ответило вовремя и закрыто, всего " +
                 std::to_string(connections_.size()));
    } else {
      idle_.push_back(c);
    }
  }
  // Waking costs a lock of the condition's own even when nobody waits.
  if (awaited) released_.notify_one();
}

int TConnectionPool::PoolShutdown() {
  // Taken off the idle list for the disconnects, which run outside the lock.
  std::deque<TZConnection*> idle;
  int borrowed;
  {
    TLockGuard lock(DatabasePoolLock());
    borrowed = static_cast<int>(busy_.size());
    idle.swap(idle_);
    for (TZConnection* c : idle) busy_.push_back(c);
  }
  for (TZConnection* c : idle) {
    try {
      c->Disconnect();
    } catch (const std::exception& e) {
      LogMessage("Ошибка PoolShutdown.Disconnect " + DatabaseErrorText(e));
    }
  }
  {
    TLockGuard lock(DatabasePoolLock());
    for (TZConnection* c : idle) {
      busy_.erase(std::find(busy_.begin(), busy_.end(), c));
      idle_.push_back(c);
    }
  }
  released_.notify_all();
  return borrowed;
}

void TConnectionPool::TEST_Reset() {
  std::vector<std::unique_ptr<TZConnection>> dropped;
  {
    TLockGuard lock(DatabasePoolLock());
    if (!busy_.empty())
      throw Exception("TEST_ResetDatabasePool: " + std::to_string(busy_.size()) +
                      " connection(s) still borrowed");
    dropped.swap(connections_);
    idle_.clear();
  }
  for (auto& c : dropped) {
    try {
      c->Disconnect();
    } catch (const std::exception&) {
      // A connection the server already cut.
    }
  }
}

void TEST_ResetDatabasePool() {
  DatabasePool().TEST_Reset();
}

void RunQueryWithReconnect(TZReadOnlyQuery& query, bool open) {
  auto run = [&] { open ? query.Open() : query.ExecSQL(); };
  TZConnection* c = query.Connection();
  // Whether a retry repeats the whole transaction: in autocommit, or when
  // this statement was the first of its transaction.
  const bool wasInTransaction = c && c->InTransaction();
  const int levels = c ? c->TransactionLevel() : 0;
  const bool firstOfTransaction = c && c->StatementsInTransaction() == 0;
  try {
    run();
    return;
  } catch (const EZSQLException& e) {
    if (!e.IsConnectionLost() || !c) throw;
    // A call cut by its deadline met a server that does not answer: another
    // try would only wait as long again.
    if (e.TimedOut()) throw EDatabaseConnectionError("Database connection error " + c->HostName);
  }
  try {
    if (c->InTransaction()) c->Rollback();
  } catch (const std::exception&) {
    // The connection is gone; its transaction with it.
  }
  try {
    // The pool's connections reach the school database: one reconnect at a
    // time while it is gone. Others (a script's second database) go alone.
    if (DatabasePool().Owns(c)) {
      ReachDatabase(c->HostName, [c] { c->Reconnect(); });
    } else {
      c->Reconnect();
    }
  } catch (const EDatabaseConnectionError&) {
    throw;
  } catch (const std::exception&) {
    throw EDatabaseConnectionError("Database connection error " + c->HostName);
  }
  if (wasInTransaction && !firstOfTransaction) {
    // Earlier statements of the transaction are lost with the connection;
    // running this one alone would commit half of the work.
    throw EDatabaseConnectionError("Database connection error " + c->HostName);
  }
  // The same levels as before; without AutoCommit the statement opens the
  // implicit transaction itself.
  for (int i = 0; i < levels; ++i) c->StartTransaction();
  run();
}

bool IsConnectionLost(const std::exception& e) {
  if (dynamic_cast<const EDatabaseConnectionError*>(&e) != nullptr) return true;
  const auto* sql = dynamic_cast<const EZSQLException*>(&e);
  return sql != nullptr && sql->IsConnectionLost();
}

// Cuts the text at the first place Firebird names where the error rose
// ("; At procedure 'P' line: 5, col: 3", a trigger, a block, a function,
// each nested call adding its own line): what a user reads is the message.
void CutAtLocation(std::string& text) {
  static constexpr std::string_view kKinds[] = {"procedure", "trigger", "block",       "function",
                                                "sub ",      "package", "package body"};
  for (size_t at = text.find("; At "); at != std::string::npos; at = text.find("; At ", at + 1)) {
    const std::string_view rest = std::string_view(text).substr(at + 5);
    for (std::string_view kind : kKinds) {
      if (rest.starts_with(kind)) {
        text.resize(at);
        return;
      }
    }
  }
}

std::string DatabaseErrorText(const std::exception& e) {
  std::string text;
  const auto* sql = dynamic_cast<const EZSQLException*>(&e);
  if (sql && !sql->Entries().empty() && !sql->IsPostgres()) {
    for (const TZStatusEntry& entry : sql->Entries()) {
      std::string part = entry.text;
      if (entry.code != 0 && entry.code != 335544382) {
        part += " (#" + std::to_string(entry.code) + ")";
      }
      if (part.find("firebird.msg") != std::string::npos) continue;
      if (!text.empty()) text += "; ";
      text += part;
    }
    if (text.find("subsequent statements") != std::string::npos) text += ", " + sql->SqlText();
  } else {
    text = e.what();
    // Only a user exception: another error may quote the state as a value.
    if (sql && sql->SQLState() == "P0001" && text.rfind("SQL Error:", 0) == 0) {
      size_t p = text.find("P0001");
      if (p != std::string::npos) {
        text.erase(0, std::min(text.size(), p + 5 + 1));
        CutAt(text, "функция PL/pgSQL");
        CutAt(text, "PL/pgSQL");
        // What is left of the server's context line, and the blanks around.
        CutAt(text, "\nCONTEXT:");
        const size_t first = text.find_first_not_of(" \n");
        const size_t last = text.find_last_not_of(" \n");
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
      }
    }
  }
  EraseFirst(text, "User defined exception: ");
  size_t marker = text.find("DATA_ERROR");
  if (marker != std::string::npos) {
    text.erase(0, std::min(text.size(), marker + 10 + 2));
    CutAtLocation(text);
    CutAt(text, "; Unsuccessful execution");
    if (text.rfind('#', 0) == 0) {
      size_t end = text.find("); ");
      text.erase(0, end == std::string::npos ? 0 : end + 3);
    }
    if (text.rfind("; ", 0) == 0) text.erase(0, 2);
    if (text.ends_with("; ")) {
      text.resize(text.size() - 2);
    } else if (text.ends_with(";")) {
      text.pop_back();
    }
  }
  return text;
}

std::string TempPath() {
  std::string path = WorkingPath() + "htcache";
  try {
    ForceDirectories(path);  // reports and files made for requests stay private
  } catch (const EFCreateError& e) {
    throw EInOutError(e.what());
  }
  std::error_code ec;
  TDateTime now = Now();
  double last = LastTempCleanup.load();
  if (last > now) {
    LastTempCleanup.store(now);
  } else if (now - last > kTempCleanupPeriodDays) {
    LastTempCleanup.store(now);
    int64_t nowUnix = LocalDateTimeToUnix(now);
    for (auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_directory(ec)) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      if (st.st_mtime < nowUnix - kTempFileLifetimeSeconds) std::filesystem::remove(entry, ec);
    }
  }
  return path;
}

std::string ComputerName() {
  try {
    std::string text = ReadFileBytes("/etc/hostname");
    return text.substr(0, text.find_first_of("\r\n"));
  } catch (const EFOpenError&) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) return name;
    throw;
  }
}

}  // namespace morvanta
