// Facade of the script engine: compile a program or a DoIt body, then run it.
// The engine names its own code in camelCase (namespace ds); the names scripts and the server
// see (classes, units, members) keep the system's spelling.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/ScriptBinder.h"
#include "platform/script/ScriptExec.h"
#include "platform/script/ScriptHost.h"
#include "platform/script/ScriptLexer.h"

namespace morvanta::ds {

// An immutable compiled program; one may serve many runs.
struct CompiledProgram {
  std::unique_ptr<BoundProgram> bound;
  std::shared_ptr<const ProgramCode> code;  // built from `bound`, which it borrows
  std::vector<std::string> files;
  std::vector<std::shared_ptr<const UnitModel>> units;  // kept: the code calls their handlers
  uint32_t frameLines = 0;                              // lines the frame puts before the script
  std::string positionText(SourcePos pos) const;        // "line L, column C" as the author counts
};

struct CompileResult {
  std::shared_ptr<const CompiledProgram> program;  // null when there is an error
  std::vector<Message> messages;
  bool ok() const { return program != nullptr; }
};

// A whole program: declarations only.
CompileResult compileProgram(std::string_view source, const IncludeResolver& resolver = {});
// A script body, wrapped as the parameterless procedure DoIt; positions count script lines.
CompileResult compileScript(std::string_view body, const IncludeResolver& resolver = {});

struct CompileOptions {
  std::vector<std::shared_ptr<const UnitModel>> units;  // their names hide the built-ins
  IncludeResolver includes;
  std::string prologue;  // one line of declarations before DoIt (the runner's globals)
};
CompileResult compileScript(std::string_view body, const CompileOptions& options);

struct RunResult {
  bool ok = true;
  std::string errorClass;    // uncaught exception: its class,
  std::string errorMessage;  // its E.Message,
  std::string errorText;     // and the text for the author (engine errors add the position)
};

// Calls `entry` (DoIt by default); uncaught script exceptions become the result,
// ScriptAbort passes through.
RunResult runProgram(const CompiledProgram& program, const PrintSink& sink, RunLimits limits = {},
                     std::string_view entry = "DoIt");
// The same, with `prepare` binding globals and libraries on the execution before the call.
RunResult runProgram(const CompiledProgram& program, const PrintSink& sink, RunLimits limits,
                     const std::function<void(Execution&)>& prepare,
                     std::string_view entry = "DoIt");

}  // namespace morvanta::ds
