// Executor of the bound tree: per-run state, frames, run-time errors and the run limits.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/script/ScriptBinder.h"
#include "platform/script/ScriptHost.h"

namespace morvanta::ds {

// Active script routine calls per thread, summed over nested runs (DoIt counts).
constexpr int kMaxCallDepth = 1000;
// Below this much free thread stack a call raises instead of risking a crash.
constexpr size_t kMinStackHeadroom = 512 * 1024;
// Loop back-edges and routine entries between two looks at the stop flag and the deadline.
constexpr int kStopCheckInterval = 1024;

// An uncaught script exception, leaving the run. Its ClassName() is the script's class
// ("EDivByZero"), so journals describe it like any error of the server.
class ScriptError : public Exception {
 public:
  ScriptError(std::string what, std::string className, std::string message, std::string position,
              std::vector<std::string> callStack, std::exception_ptr original = nullptr)
      : Exception(std::move(what)),
        className_(std::move(className)),
        message_(std::move(message)),
        position_(std::move(position)),
        callStack_(std::move(callStack)),
        original_(std::move(original)) {}
  const char* ClassName() const noexcept override { return className_.c_str(); }
  const std::string& className() const { return className_; }
  const std::string& message() const { return message_; }  // E.Message, UTF-8
  const std::string& position() const { return position_; }
  const std::vector<std::string>& callStack() const { return callStack_; }
  // The host's exception that the script let through, with its own C++ type; null when the
  // script or the engine made it.
  const std::exception_ptr& original() const { return original_; }

 private:
  std::string className_, message_, position_;
  std::vector<std::string> callStack_;
  std::exception_ptr original_;
};

// A run stopped from outside (stop flag, deadline) or out of memory. Script handlers never catch
// it, and it is no std::exception, so host code catching those does not swallow it either.
class ScriptAbort {
 public:
  explicit ScriptAbort(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept { return message_.c_str(); }

 private:
  std::string message_;
};

struct RunLimits {
  const std::atomic<bool>* stop = nullptr;
  std::optional<int64_t> deadlineMs;  // on MonotonicMs() of the program's clock
};

// For a host handler: whether the run calling it on this thread, or a run that one is nested
// in, has been asked to stop (its stop flag is set). False outside a run.
bool stopRequested();

// Orders two Strings for < <= > >=; installed once at start (the process collator).
using CollateFn = int (*)(const char16_t* a, size_t aLen, const char16_t* b, size_t bLen);
void setCollation(CollateFn fn);

std::string toUtf8(std::u16string_view s);
std::u16string toUtf16(std::string_view s);
// The same conversions into a caller's buffer: toUtf8 writes utf8Size(s) bytes, toUtf16 at
// most s.size() units; both return the end of what they wrote.
size_t utf8Size(std::u16string_view s);
char* toUtf8(std::u16string_view s, char* out);
char16_t* toUtf16(std::string_view s, char16_t* out);
std::u16string floatToText(double x);

// For native code that works long inside a run (a host method): raises ScriptAbort when the run
// on this thread, or one it is nested in, was stopped or is past its deadline; outside a run it
// does nothing.
void checkRunLimits();

using PrintSink = std::function<void(std::u16string_view)>;
// Text of a position as the author sees it: "line L, column C" (frame and include aware).
using PositionFormatter = std::function<std::string(SourcePos)>;

// The executable tree of a bound program: built once, immutable, shared by runs and threads.
// It borrows the bound program, which must outlive it.
struct ProgramCode;
std::shared_ptr<const ProgramCode> buildProgramCode(const BoundProgram& program);

// One run of a program; one thread at a time.
class Execution {
 public:
  Execution(const ProgramCode& code, PrintSink sink, RunLimits limits = {},
            PositionFormatter formatPos = {});
  ~Execution();
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Calls a parameterless top-level procedure; throws ScriptError or ScriptAbort.
  void call(std::string_view routineName);
  // The same by the routine of this run's program (BoundProgram::findRoutine).
  void call(const BoundRoutine& routine);

  // Global variables by name (any case). An unknown name or another type than the declared
  // one throws std::logic_error: a host bug. Setting runs the globals' initial values first.
  void setInteger(std::string_view name, int64_t v);
  void setFloat(std::string_view name, double v);
  void setBoolean(std::string_view name, bool v);
  void setString(std::string_view name, std::string_view utf8);
  int64_t getInteger(std::string_view name) const;
  double getFloat(std::string_view name) const;
  bool getBoolean(std::string_view name) const;
  std::string getString(std::string_view name) const;  // UTF-8

  // An object global: nil allowed. Owned objects are the run's to free from now on.
  void setObject(std::string_view name, HostObject* o, Ownership own);
  struct ReleasedObject {
    std::unique_ptr<HostObject> owned;  // an object the run owned: the host's now
    HostObject* borrowed = nullptr;     // an object the run never owned (the server's)
  };
  // After the run: takes what an object global holds; the run no longer frees it. A freed
  // object or nil gives neither.
  ReleasedObject releaseObject(std::string_view name);

  // The same by a global of this run's program (BoundProgram::findGlobal), for a host that sets
  // the same globals on every run: found once, no lookup by name per run. A global of another
  // program throws std::logic_error.
  void setFloat(const GlobalVar& g, double v);
  void setString(const GlobalVar& g, std::string_view utf8);
  void setObject(const GlobalVar& g, HostObject* o, Ownership own);
  double getFloat(const GlobalVar& g) const;
  std::string getString(const GlobalVar& g) const;  // UTF-8
  ReleasedObject releaseObject(const GlobalVar& g);
  // The per-run object that the unit's handlers reach through CallInfo::library().
  void setLibrary(const UnitModel& unit, void* library);
  // Errors of destructors at the end of the run, which are otherwise swallowed.
  void onFreeError(std::function<void(std::string_view)> report);

 private:
  void prepareGlobals();
  template <class Body>
  void run(const Body& body);  // the globals' initial values, then body
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta::ds
