// Failed sign-ins counted by client address: an address that reaches the
// limit within the period is locked until the period since its last failure
// has passed. The policy is read at every call, so a changed setting applies
// at once; time comes from the replaceable clock. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/rtl/DateUtils.h"

namespace morvanta {

struct TFailurePolicy {
  int64_t limit = 0;          // failures that lock; 0 never locks
  int64_t periodMinutes = 0;  // 0 never locks
};

class TAddressFailureCounter {
 public:
  explicit TAddressFailureCounter(std::function<TFailurePolicy()> policy, size_t capacity = 4096);

  bool IsLocked(const std::string& address);
  void NoteFailure(const std::string& address);
  void Forget(const std::string& address);
  void Clear();

 private:
  struct Entry {
    int64_t count = 0;
    TDateTime last = 0;
  };
  // A failure older than the period, or one in the future (the clock was set
  // back), no longer counts.
  static bool Expired(const Entry& e, TDateTime now, double periodDays);
  void MakeRoom(TDateTime now, double periodDays);  // under lock_

  std::function<TFailurePolicy()> policy_;
  const size_t capacity_;
  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by lock_
};

}  // namespace morvanta
