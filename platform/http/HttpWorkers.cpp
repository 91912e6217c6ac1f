// The worker threads of the HTTP server: the I/O contexts' threads and the
// helpers that join a context whose threads are all inside request events.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "platform/http/HttpServerInternal.h"
#include "platform/rtl/Threads.h"

namespace morvanta::httpd {

namespace {

// Sets the calling thread's nice value offset from the process's; reports
// a refusal (raising the priority needs privileges) once.
void SetThreadPriority(int offset, std::atomic<bool>& reported,
                       const std::function<void(const std::string&)>& onFailure) {
  if (offset == 0) return;
  id_t tid = static_cast<id_t>(gettid());
  errno = 0;
  int current = getpriority(PRIO_PROCESS, tid);
  if (errno == 0 && setpriority(PRIO_PROCESS, tid, current + offset) == 0) return;
  if (!reported.exchange(true) && onFailure)
    onFailure(std::string("Cannot set the priority of the worker threads: ") +
              std::strerror(errno));
}

}  // namespace

TWorkers::TEvent::TEvent() : context_(Current()) {
  if (!context_) return;
  context_->free.fetch_sub(1);
  context_->events.fetch_add(1);
}

TWorkers::TEvent::~TEvent() {
  if (context_) context_->free.fetch_add(1);
}

void TWorkers::Start(const std::vector<net::io_context*>& contexts, int maxThreads, int priority,
                     TReport onPriority, TReport onError) {
  priority_ = priority;
  onPriority_ = std::move(onPriority);
  onError_ = std::move(onError);
  maxThreads_ = std::max<int>(maxThreads, int(contexts.size()));
  stopping_ = false;
  for (net::io_context* ioc : contexts) {
    contexts_.push_back(std::make_unique<TContext>());
    contexts_.back()->ioc = ioc;
  }
  for (auto& context : contexts_) AddThread(*context, false);
  watcher_ = StartThread([this] { Watch(); });
}

void TWorkers::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  called_.notify_all();
  if (watcher_) JoinThread(watcher_);
  watcher_ = 0;
  std::vector<unsigned long> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(threads_);
  }
  for (unsigned long t : threads) JoinThread(t);
  // Helpers that ended after the watcher's last look are joined above; a
  // next run's watcher must not join them again (their ids may by then
  // name its own threads).
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.clear();
  contexts_.clear();
}

int TWorkers::HelpersMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return helpersMade_;
}

int TWorkers::HelpersWaiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(idle_.size());
}

TWorkers::TContext*& TWorkers::Current() {
  static thread_local TContext* current = nullptr;
  return current;
}

void TWorkers::AddThread(TContext& context, bool helper) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A helper counts as a free thread of its context from now on: the
  // watcher must not call a second one before this one runs.
  if (helper) context.free.fetch_add(1);
  try {
    threads_.push_back(StartThread([this, &context, helper] { Run(context, helper); }));
  } catch (...) {
    if (helper) context.free.fetch_sub(1);
    throw;
  }
  ++threadCount_;
  if (helper) ++helpersMade_;
}

bool TWorkers::CallHelper(TContext& context) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return false;
    idle_.back()->call = &context;
    idle_.pop_back();
    ++threadCount_;
    context.free.fetch_add(1);  // as in AddThread
  }
  called_.notify_all();
  return true;
}

void TWorkers::Run(TContext& context, bool helper) {
  SetThreadPriority(priority_, priorityReported_, onPriority_);
  for (TContext* next = &context; next != nullptr; next = helper ? AwaitCall() : nullptr) {
    Serve(*next, helper);
  }
  if (!helper) return;
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.push_back(static_cast<unsigned long>(pthread_self()));
}

void TWorkers::Serve(TContext& context, bool helper) {
  Current() = &context;
  if (!helper) context.free.fetch_add(1);  // a helper was counted when called
  for (;;) {
    try {
      if (!helper) {
        context.ioc->run();
        break;
      }
      // A helper stays while it is the only free thread of its context.
      while (!context.ioc->stopped()) {
        context.ioc->run_one_for(std::chrono::milliseconds(kWatchMs));
        if (context.free.load() > 1) break;
      }
      // Handlers this thread queued while it ran are not announced to the
      // context's waiting thread; a post from outside the run wakes it,
      // or the queued work would wait for the next connection.
      if (!context.ioc->stopped()) net::post(*context.ioc, [] {});
      break;
    } catch (const std::exception& e) {
      // A callback that escaped its guard: report it and go on.
      if (onError_) onError_(std::string(ExceptionClassName(e)) + ": " + e.what());
    }
  }
  context.free.fetch_sub(1);
  Current() = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  --threadCount_;
}

TWorkers::TContext* TWorkers::AwaitCall() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_ || idle_.size() >= contexts_.size()) return nullptr;
  TIdleHelper me;
  idle_.push_back(&me);
  called_.wait(lock, [&] { return me.call != nullptr || stopping_; });
  if (me.call == nullptr) std::erase(idle_, &me);
  return me.call;
}

void TWorkers::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(kWatchMs));
    if (stopping_) break;
    std::vector<unsigned long> done;
    done.swap(finished_);
    for (unsigned long t : done) {
      threads_.erase(std::remove(threads_.begin(), threads_.end(), t), threads_.end());
    }
    lock.unlock();
    for (unsigned long t : done) JoinThread(t);
    for (auto& context : contexts_) {
      uint64_t events = context->events.load();
      bool stuck = context->free.load() <= 0 && events == context->seenEvents;
      context->seenEvents = events;
      if (!stuck || threadCount_.load() >= maxThreads_) continue;
      try {
        if (!CallHelper(*context)) AddThread(*context, true);
      } catch (const std::exception& e) {
        if (onError_) onError_(std::string(ExceptionClassName(e)) + ": " + e.what());
      }
    }
    lock.lock();
  }
}

}  // namespace morvanta::httpd
