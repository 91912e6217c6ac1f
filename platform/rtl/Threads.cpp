#include "platform/rtl/Threads.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/rtl/Exceptions.h"

namespace morvanta {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle");

pthread_t CreateThread(void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw Exception(std::string("Cannot create thread: ") + std::strerror(rc));
  return thread;
}

void* RunFunction(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  // The function owns its catch point; nothing may leave the thread.
  try {
    (*fn)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind to the end
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

TThread::~TThread() {
  TerminateAndWait();
}

void TThread::Start() {
  if (started_) throw Exception("Thread already started");
  handle_ = static_cast<unsigned long>(CreateThread(&TThread::Entry, this));
  started_ = true;
}

void TThread::WaitFor() {
  if (!started_ || joined_) return;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joined_ = true;
}

void TThread::TerminateAndWait() {
  Terminate();
  WaitFor();
}

void* TThread::Entry(void* self) {
  auto* thread = static_cast<TThread*>(self);
  // Execute owns its catch point; nothing may leave the thread.
  try {
    thread->Execute();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind to the end
  } catch (...) {
    thread->fatalException_ = std::current_exception();
  }
  thread->finished_.store(true);
  return nullptr;
}

unsigned long StartThread(std::function<void()> fn) {
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread = CreateThread(&RunFunction, owned.get());
  owned.release();  // the thread deletes it
  return static_cast<unsigned long>(thread);
}

void JoinThread(unsigned long handle) {
  pthread_join(static_cast<pthread_t>(handle), nullptr);
}

}  // namespace morvanta
