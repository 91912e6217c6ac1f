// The PostgreSQL side of the layer, over libpq. Values travel as text except
// BYTEA, which travels binary; the server infers each parameter's type.
// A forward-only query still reads its whole result when it opens (the same
// contract otherwise), a BLOB stream parameter is read whole before it is
// sent, and a prepared query keeps no statement on the server: it runs as an
// unprepared one.
#include <libpq-fe.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/db/ZConnection.h"
#include "platform/db/ZDriverInternal.h"
#include "platform/db/ZParam.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

// Type OIDs from the server's catalogue.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26,
              kFloat4 = 700, kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
              kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700;
// The type modifier of CHAR(n) and VARCHAR(n) is n plus the length word.
constexpr int kVarHeaderSize = 4;

// Nothing is kept on the server: the statement runs as an unprepared one.
class PgPrepared final : public ZPrepared {
 public:
  bool Lost() const override { return false; }
};

struct ResultGuard {
  PGresult* p;
  ~ResultGuard() { PQclear(p); }
};

TFieldType ColumnType(Oid oid) {
  switch (oid) {
    case kBool:
      return TFieldType::ftBoolean;
    case kBytea:
      return TFieldType::ftBlob;
    case kInt2:
      return TFieldType::ftSmallint;
    case kInt4:
    case kOid:
      return TFieldType::ftInteger;
    case kInt8:
      return TFieldType::ftLargeint;
    case kFloat4:
      return TFieldType::ftSingle;
    case kFloat8:
      return TFieldType::ftFloat;
    case kNumeric:
      return TFieldType::ftBCD;
    case kDate:
      return TFieldType::ftDate;
    case kTime:
      return TFieldType::ftTime;
    case kTimestamp:
    case kTimestamptz:
      return TFieldType::ftDateTime;
    case kText:
      return TFieldType::ftWideMemo;
    default:
      return TFieldType::ftWideString;
  }
}

std::string DecodeBytea(const char* text, int length) {
  std::string out;
  if (length >= 2 && text[0] == '\\' && text[1] == 'x') {
    out.reserve(static_cast<size_t>(length - 2) / 2);
    for (int i = 2; i + 1 < length; i += 2)
      out += static_cast<char>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1]));
    return out;
  }
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
  if (raw) out.assign(reinterpret_cast<char*>(raw), n);
  PQfreemem(raw);
  return out;
}

// "yyyy-mm-dd", "hh:nn:ss[.ffffff]" or both with a space; a time zone
// offset after the time is ignored.
TDateTime ParseDateTime(const char* text, bool hasDate, bool hasTime) {
  int y = 1899, mo = 12, d = 30, h = 0, mi = 0;
  double s = 0;
  const char* p = text;
  if (hasDate) {
    std::sscanf(p, "%d-%d-%d", &y, &mo, &d);
    p = std::strchr(p, ' ');
    if (!p) hasTime = false;
  }
  if (hasTime && p) std::sscanf(p, "%d:%d:%lf", &h, &mi, &s);
  const int whole = static_cast<int>(s);
  const int ms = static_cast<int>(std::lround((s - whole) * 1000));
  TDateTime date = hasDate ? EncodeDate(y, mo, d) : 0;
  TDateTime time = hasTime ? EncodeTime(h, mi, whole, 0) + ms / kMsPerDay : 0;
  return date >= 0 ? date + time : date - time;
}

std::string CanonicalDecimal(std::string text) {
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::string Pad(int value, int width) {
  std::string s = std::to_string(value);
  return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(s.size()))), '0') + s;
}

std::string DateText(const TDateParts& p) {
  return Pad(p.year, 4) + "-" + Pad(p.month, 2) + "-" + Pad(p.day, 2);
}

std::string TimeText(const TDateParts& p) {
  return Pad(p.hour, 2) + ":" + Pad(p.minute, 2) + ":" + Pad(p.second, 2) + "." + Pad(p.msec, 3);
}

class PostgresDriver final : public ZDriver {
 public:
  ~PostgresDriver() override { Disconnect(); }

  TZParamStyle ParamStyle() const override { return TZParamStyle::kDollar; }

  void Connect(const ZConnectParams& p) override {
    const std::string port = p.port > 0 ? std::to_string(p.port) : "";
    const std::string timeout = std::to_string(p.timeoutSeconds);
    const char* keys[] = {
        "host", "port", "dbname", "user", "password", "client_encoding", "connect_timeout",
        nullptr};
    const char* values[] = {p.host.c_str(),     port.c_str(),
                            p.database.c_str(), p.user.c_str(),
                            p.password.c_str(), p.codePage.empty() ? "UTF8" : p.codePage.c_str(),
                            timeout.c_str(),    nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) != CONNECTION_OK) {
      std::string message = conn ? PQerrorMessage(conn) : "out of memory";
      PQfinish(conn);
      throw EZSQLException("08001", "SQL Error: " + Trim(message), true);
    }
    // Server notices are not errors; keep them off the process's stderr.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    std::lock_guard<std::mutex> lock(socketMutex_);
    conn_ = conn;
    socket_ = PQsocket(conn);
  }

  void Disconnect() noexcept override {
    {
      std::lock_guard<std::mutex> lock(socketMutex_);
      socket_ = -1;
    }
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    inTransaction_ = false;
  }

  void Abort() noexcept override {
    // Shutting the socket down wakes the call that waits on it; the
    // descriptor itself stays the connection's until Disconnect.
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  }

  bool Connected() const override { return conn_ != nullptr; }

  void Ping() override { Command("SELECT 1"); }

  void Begin(TZTransactIsolationLevel level) override {
    const char* iso = level == TZTransactIsolationLevel::tiRepeatableRead ? "REPEATABLE READ"
                      : level == TZTransactIsolationLevel::tiSerializable ? "SERIALIZABLE"
                                                                          : "READ COMMITTED";
    Command(std::string("BEGIN ISOLATION LEVEL ") + iso + (readOnly_ ? " READ ONLY" : ""));
    inTransaction_ = true;
  }

  void Commit() override {
    // A transaction that met an error ends in ROLLBACK even when asked to
    // commit, and a failed COMMIT ends it too.
    inTransaction_ = false;
    const std::string tag = Command("COMMIT");
    if (tag == "ROLLBACK")
      throw EZSQLException("40000", "SQL Error: the transaction was rolled back after an error",
                           false);
  }

  void Rollback() override {
    inTransaction_ = false;
    Command("ROLLBACK");
  }

  bool InTransaction() const override { return inTransaction_; }

  std::unique_ptr<ZPrepared> Prepare(const TZParsedSql&) override {
    return std::make_unique<PgPrepared>();
  }

  ZResult Execute(const TZParsedSql& sql, const std::vector<const TZParam*>& params,
                  const ZRunOptions&) override {
    if (!readOnly_ || inTransaction_) return Run(sql, params);
    // A statement of its own in a read-only transaction.
    Begin(TZTransactIsolationLevel::tiReadCommitted);
    ZResult result;
    try {
      result = Run(sql, params);
    } catch (...) {
      if (inTransaction_) {
        try {
          Rollback();
        } catch (...) {
        }
      }
      inTransaction_ = false;
      throw;
    }
    Commit();
    return result;
  }

 private:
  ZResult Run(const TZParsedSql& sql, const std::vector<const TZParam*>& params) {
    const size_t n = params.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n);
    std::vector<int> lengths(n), formats(n);
    std::vector<Oid> types(n);
    for (size_t i = 0; i < n; ++i) {
      const ZValue& v = params[i]->Value();
      if (v.isNull) continue;
      texts[i] = params[i]->BlobStream() ? params[i]->BlobStream()->ReadRest() : ParamText(v);
      if (texts[i].size() > static_cast<size_t>(std::numeric_limits<int>::max()))
        throw EZSQLException("Parameter " + std::to_string(i + 1) + " is longer than 2 GiB");
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
      if (v.type == TFieldType::ftBlob) {
        formats[i] = 1;
        types[i] = kBytea;
      }
    }
    PGresult* res = n == 0
                        ? PQexec(conn_, sql.text.c_str())
                        : PQexecParams(conn_, sql.text.c_str(), static_cast<int>(n), types.data(),
                                       values.data(), lengths.data(), formats.data(), 0);
    ResultGuard guard{res};
    CheckResult(res);
    ZResult result;
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      result.hasResultSet = true;
      const int cols = PQnfields(res), rows = PQntuples(res);
      for (int c = 0; c < cols; ++c) {
        const Oid oid = PQftype(res, c);
        const int mod = PQfmod(res, c);
        const int size =
            (oid == kBpchar || oid == kVarchar) && mod > kVarHeaderSize ? mod - kVarHeaderSize : 0;
        result.columns.push_back({PQfname(res, c), ColumnType(oid), size});
      }
      result.values.resize(static_cast<size_t>(rows) * static_cast<size_t>(cols));
      ZValue* value = result.values.data();
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) Decode(res, r, c, PQftype(res, c), *value++);
    } else {
      const char* affected = PQcmdTuples(res);
      if (affected && *affected) result.rowsAffected = std::atoll(affected);
    }
    return result;
  }

  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  void CheckResult(PGresult* res) {
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY)
      return;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    std::string message = res ? ServerMessage(res) : "";
    if (message.empty()) message = PQerrorMessage(conn_);
    const bool bad = PQstatus(conn_) == CONNECTION_BAD;
    if (bad) inTransaction_ = false;  // the server dropped it with the session
    throw EZSQLException(state ? state : "", "SQL Error: " + Trim(message), bad);
  }

  // The server's error with its SQLSTATE, so that callers can tell a user
  // exception (P0001) by the text too:
  // "ERROR:  P0001: text", then DETAIL, HINT and CONTEXT lines when present.
  static std::string ServerMessage(const PGresult* res) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (!primary) return PQresultErrorMessage(res);
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    std::string text = std::string(severity ? severity : "ERROR") + ":  ";
    if (state) text += std::string(state) + ": ";
    text += primary;
    const std::pair<int, const char*> lines[] = {{PG_DIAG_MESSAGE_DETAIL, "DETAIL"},
                                                 {PG_DIAG_MESSAGE_HINT, "HINT"},
                                                 {PG_DIAG_CONTEXT, "CONTEXT"}};
    for (const auto& [field, label] : lines)
      if (const char* value = PQresultErrorField(res, field))
        text += std::string("\n") + label + ":  " + value;
    return text;
  }

  // Runs a statement without parameters and returns its command tag.
  std::string Command(const std::string& sql) {
    ResultGuard res{PQexec(conn_, sql.c_str())};
    CheckResult(res.p);
    return PQcmdStatus(res.p);
  }

  static std::string ParamText(const ZValue& v) {
    switch (v.type) {
      case TFieldType::ftBoolean:
        return v.i ? "t" : "f";
      case TFieldType::ftFloat:
      case TFieldType::ftSingle: {
        if (std::isnan(v.d)) return "NaN";
        if (std::isinf(v.d)) return v.d > 0 ? "Infinity" : "-Infinity";
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", v.d);
        return text;
      }
      case TFieldType::ftDate:
        return DateText(DecodeDateTime(v.d));
      case TFieldType::ftTime:
        return TimeText(DecodeDateTime(v.d));
      case TFieldType::ftDateTime: {
        const TDateParts p = DecodeDateTime(v.d);
        return DateText(p) + " " + TimeText(p);
      }
      default:
        return ValueAsString(v);
    }
  }

  static void Decode(PGresult* res, int r, int c, Oid oid, ZValue& v) {
    v.type = ColumnType(oid);
    v.isNull = PQgetisnull(res, r, c) != 0;
    if (v.isNull) return;
    const char* text = PQgetvalue(res, r, c);
    const int length = PQgetlength(res, r, c);
    switch (v.type) {
      case TFieldType::ftBoolean:
        v.i = text[0] == 't' ? 1 : 0;
        break;
      case TFieldType::ftSmallint:
      case TFieldType::ftInteger:
      case TFieldType::ftLargeint:
        v.i = std::strtoll(text, nullptr, 10);
        break;
      case TFieldType::ftFloat:
      case TFieldType::ftSingle:
        v.d = std::strtod(text, nullptr);
        break;
      case TFieldType::ftBCD:
        v.s = CanonicalDecimal(text);
        break;
      case TFieldType::ftDate:
        v.d = ParseDateTime(text, true, false);
        break;
      case TFieldType::ftTime:
        v.d = ParseDateTime(text, false, true);
        break;
      case TFieldType::ftDateTime:
        v.d = ParseDateTime(text, true, true);
        break;
      case TFieldType::ftBlob:
        v.s = DecodeBytea(text, length);
        break;
      default:
        v.s.assign(text, static_cast<size_t>(length));
        if (oid == kBpchar) {
          const size_t end = v.s.find_last_not_of(' ');
          v.s.erase(end == std::string::npos ? 0 : end + 1);
        }
        break;
    }
  }

  std::mutex socketMutex_;  // guards socket_ against an abort from another thread
  int socket_ = -1;
  PGconn* conn_ = nullptr;
  bool inTransaction_ = false;
};

}  // namespace

std::unique_ptr<ZDriver> CreatePostgresDriver() {
  return std::make_unique<PostgresDriver>();
}

}  // namespace morvanta
