// The descriptors the HTTP servers' connections may hold, counted against
// the process's open-file limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "platform/http/HttpServerInternal.h"

namespace morvanta::httpd {

namespace {

// While the budget is spent, what the rest holds is counted again at most
// this often: each count reads the whole descriptor table.
constexpr auto kMeasureEvery = std::chrono::milliseconds(100);

// The descriptors below limit open in the table (an open directory of
// /proc/self/fd), or -1 when it cannot be read.
int64_t CountOpen(int table, uint64_t limit) {
  if (::lseek(table, 0, SEEK_SET) != 0) return -1;
  alignas(8) char buffer[16384];
  int64_t n = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, table, buffer, sizeof buffer);
    if (got < 0) return -1;
    if (got == 0) return n;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (*name < '0' || *name > '9') continue;  // "." and ".."
      uint64_t fd = 0;
      for (; *name >= '0' && *name <= '9'; ++name) fd = fd * 10 + uint64_t(*name - '0');
      // A descriptor above the limit takes no room below it.
      n += fd < limit;
    }
  }
}

}  // namespace

TDescriptorBudget& TDescriptorBudget::Process() {
  static TDescriptorBudget budget;
  return budget;
}

TDescriptorBudget::TDescriptorBudget() {
  std::lock_guard<std::mutex> lock(mutex_);
  MeasureLocked();
}

bool TDescriptorBudget::TakeSlowly(TRoomWaiter* waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::chrono::steady_clock::now() - measured_ >= kMeasureEvery) MeasureLocked();
  if (held_.fetch_add(1) < cap_.load(std::memory_order_relaxed)) return true;
  held_.fetch_sub(1);
  if (!waiter) return false;
  waiters_.push_back(waiter);
  waiting_.store(true);
  // A descriptor given back before the waiter was seen: taken now.
  if (held_.fetch_add(1) < cap_.load(std::memory_order_relaxed)) {
    waiters_.pop_back();
    if (waiters_.empty()) waiting_.store(false);
    return true;
  }
  held_.fetch_sub(1);
  return false;
}

void TDescriptorBudget::WakeWaiters(bool measure) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (measure) MeasureLocked();
  if (waiters_.empty() || held_.load() >= cap_.load(std::memory_order_relaxed)) return;
  for (TRoomWaiter* waiter : waiters_) waiter->RoomCame();
  waiters_.clear();
  waiting_.store(false);
}

bool TDescriptorBudget::Withdraw(TRoomWaiter& waiter) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = std::find(waiters_.begin(), waiters_.end(), &waiter);
  if (at == waiters_.end()) return false;
  waiters_.erase(at);
  if (waiters_.empty()) waiting_.store(false);
  return true;
}

TDescriptorBudget::TFigures TDescriptorBudget::Figures() {
  std::lock_guard<std::mutex> lock(mutex_);
  TFigures f;
  f.limit = limit_;
  f.others = others_;
  f.reserve = std::max<size_t>(64, limit_ / 8);
  f.cap = size_t(cap_.load());
  f.held = size_t(std::max<int64_t>(0, held_.load()));
  return f;
}

void TDescriptorBudget::MeasureLocked() {
  measured_ = std::chrono::steady_clock::now();
  rlimit limit{};
  limit_ = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
               ? size_t(limit.rlim_cur)
               : size_t(1) << 20;
  // Kept open: a count is wanted most when no descriptor is left to open.
  if (table_ < 0) table_ = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int64_t open = table_ >= 0 ? CountOpen(table_, limit_) : -1;
  // Without the table, what was counted last stands.
  if (open >= 0) others_ = size_t(std::max<int64_t>(0, open - held_.load()));
  const size_t reserve = std::max<size_t>(64, limit_ / 8);
  const size_t room = limit_ > others_ ? limit_ - others_ : 0;
  cap_.store(int64_t(room > reserve + 16 ? room - reserve : std::min<size_t>(16, room / 2)),
             std::memory_order_relaxed);
}

}  // namespace morvanta::httpd

namespace morvanta {

THttpDescriptors HttpDescriptors() {
  const auto f = httpd::TDescriptorBudget::Process().Figures();
  return {f.limit, f.others, f.reserve, f.cap, f.held};
}

}  // namespace morvanta
