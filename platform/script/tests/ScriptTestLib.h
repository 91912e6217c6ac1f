// The test unit TestLib and the runner's frame for the script tests: host classes shaped like
// the real library (a list with a default property, a sheet with two-index cells, a document
// that owns its nodes, a base class with a derived and an unregistered twin), functions with var
// parameters, False defaults and a named exception carrying data, a live-object counter, and
// the case files with their expectations.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/ScriptEngine.h"

namespace morvanta::ds::testlib {

// Native objects of the unit alive now, on every thread; a run that leaks shows here.
int liveObjects();
struct Counted : HostObject {
  Counted();
  ~Counted() override;
};
struct TList : Counted {
  DS_SCRIPT_CLASS("TTList")
  std::vector<std::string> items;
};
// A named host exception carrying data the caller needs back after the trip through a script.
class StatusError : public Exception {
 public:
  StatusError(std::string message, int status) : Exception(std::move(message)), code(status) {}
  const char* ClassName() const noexcept override { return "EStatusError"; }
  int code;
};

std::shared_ptr<const UnitModel> unit();

// The runner's ten globals, the library classes standing in as TestLib classes.
extern const char* const kFrameGlobals;
// A DoIt body compiled in the runner's frame against TestLib.
CompileResult compileInFrame(std::string_view body, const IncludeResolver& includes = {});
// Runs DoIt with the globals bound as the runner binds them: ContentData owned by the run,
// Connection, Writer and Params (holding "id=7", "name=Ёж") the server's, UserID "tester".
RunResult runInFrame(const CompiledProgram& program, const PrintSink& sink, RunLimits limits = {});

std::string readFile(const std::filesystem::path& p);

// A case file: a DoIt body ending with its expectation inside a comment.
struct CaseFile {
  std::filesystem::path path;
  std::string source;
  // "expect", "compile-error", "runtime-error EClass", "output-and-error EClass"
  std::string head;
  std::string expected;
  IncludeResolver includes() const;  // files beside the case file
};
// Every case file below `root`, in a stable order.
std::vector<CaseFile> loadCases(const std::filesystem::path& root);

}  // namespace morvanta::ds::testlib
