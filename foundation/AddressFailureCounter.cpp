#include "foundation/AddressFailureCounter.h"

#include <algorithm>

#include "platform/rtl/Clock.h"

namespace morvanta {

TAddressFailureCounter::TAddressFailureCounter(std::function<TFailurePolicy()> policy,
                                               size_t capacity)
    : policy_(std::move(policy)), capacity_(std::max<size_t>(capacity, 1)) {}

bool TAddressFailureCounter::Expired(const Entry& e, TDateTime now, double periodDays) {
  return e.last > now || now - e.last >= periodDays;
}

bool TAddressFailureCounter::IsLocked(const std::string& address) {
  const TFailurePolicy p = policy_();
  if (p.limit <= 0 || p.periodMinutes <= 0) return false;
  const TDateTime now = Now();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  if (Expired(it->second, now, p.periodMinutes / 1440.0)) {
    entries_.erase(it);
    return false;
  }
  return it->second.count >= p.limit;
}

void TAddressFailureCounter::MakeRoom(TDateTime now, double periodDays) {
  std::erase_if(entries_, [&](const auto& e) { return Expired(e.second, now, periodDays); });
  if (entries_.size() < capacity_) return;
  auto oldest =
      std::min_element(entries_.begin(), entries_.end(),
                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
  entries_.erase(oldest);
}

void TAddressFailureCounter::NoteFailure(const std::string& address) {
  const TFailurePolicy p = policy_();
  if (p.limit <= 0 || p.periodMinutes <= 0) return;
  const TDateTime now = Now();
  const double periodDays = p.periodMinutes / 1440.0;
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) MakeRoom(now, periodDays);
    it = entries_.emplace(address, Entry{}).first;
  } else if (Expired(it->second, now, periodDays)) {
    it->second.count = 0;
  }
  ++it->second.count;
  it->second.last = now;
}

void TAddressFailureCounter::Forget(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.erase(address);
}

void TAddressFailureCounter::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

}  // namespace morvanta
