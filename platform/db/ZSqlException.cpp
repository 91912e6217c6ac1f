#include "platform/db/ZSqlException.h"

#include <algorithm>
#include <array>

namespace morvanta {
namespace {

std::string JoinTexts(const std::vector<TZStatusEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += e.text;
  }
  return out;
}

}  // namespace

EZSQLException::EZSQLException(std::vector<TZStatusEntry> entries)
    : EDatabaseError(JoinTexts(entries)), entries_(std::move(entries)) {}

EZSQLException::EZSQLException(std::string sqlState, std::string message, bool connectionBad)
    : EDatabaseError(message),
      entries_{TZStatusEntry{0, std::move(message)}},
      sqlState_(std::move(sqlState)),
      postgres_(true),
      connectionBad_(connectionBad) {}

EZSQLException EZSQLException::CallTimedOut(int seconds) {
  EZSQLException e("The database did not answer within " + std::to_string(seconds) +
                   " s; the connection was dropped");
  e.timedOut_ = true;
  return e;
}

std::vector<long> EZSQLException::ErrorCodes() const {
  std::vector<long> codes;
  for (const auto& e : entries_)
    if (e.code != 0) codes.push_back(e.code);
  return codes;
}

long EZSQLException::ErrorCode() const {
  for (const auto& e : entries_)
    if (e.code != 0) return e.code;
  return 0;
}

bool EZSQLException::IsConnectionLost() const {
  if (timedOut_) return true;
  if (postgres_) {
    if (connectionBad_) return true;
    return sqlState_.rfind("08", 0) == 0 || sqlState_.rfind("57P0", 0) == 0;
  }
  return IsFirebirdConnectionLostCode(ErrorCode());
}

bool IsFirebirdConnectionLostCode(long code) {
  // Network errors, shutdown of the database or of this attachment, and a
  // server that is gone.
  static constexpr std::array<long, 13> kLost = {
      335544721, 335544722, 335544726, 335544727, 335544528, 335544506, 335544856,
      335544560, 335544485, 335544741, 335544648, 335544324, 335544971};
  return std::find(kLost.begin(), kLost.end(), code) != kLost.end();
}

}  // namespace morvanta
