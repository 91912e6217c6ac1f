/*
 * Compiles script text into a shared program and runs it, turning uncaught script exceptions into
 * a plain result. Source goes through the parser, then the binder, then the code builder; messages
 * from the parser and the binder are gathered in one list, and a program is returned only when
 * both succeed. A script body is first wrapped in a procedure, and the number of lines this puts
 * in front is kept with the program, so that compile messages and run-time positions are both
 * moved back to the author's own line numbers.
 */
#include "platform/script/ScriptEngine.h"

#include <stdexcept>

#include "platform/script/ScriptParser.h"

namespace morvanta::ds {

namespace {

constexpr std::string_view kFramePrefix = "procedure DoIt; begin\r\n";
constexpr std::string_view kFrameSuffix = "\r\nend;";
constexpr uint32_t kFramePrefixLines = 1;

CompileResult compile(std::string_view source, const IncludeResolver& resolver, uint32_t frameLines,
                      const std::vector<std::shared_ptr<const UnitModel>>& units = {}) {
  CompileResult result;
  ParseResult parsed = parseScript(source, resolver);
  result.messages = std::move(parsed.messages);
  if (parsed.ok()) {
    std::vector<const UnitModel*> unitList;
    for (auto& u : units) unitList.push_back(u.get());
    BindResult bound = bindProgram(*parsed.program, parsed.files, unitList);
    for (auto& m : bound.messages) result.messages.push_back(std::move(m));
    if (bound.program) {
      auto program = std::make_shared<CompiledProgram>();
      program->bound = std::move(bound.program);
      program->code = buildProgramCode(*program->bound);
      program->files = parsed.files;
      program->units = units;
      program->frameLines = frameLines;
      result.program = std::move(program);
    }
  }
  // Positions in the frame before the script only come from a broken frame.
  for (auto& m : result.messages) {
    // File 0 is the wrapped text itself. Included files keep their own line numbers, since no
    // frame precedes them.
    if (m.pos.file != 0 || frameLines == 0) continue;
    if (m.pos.line <= frameLines) {
      m.file = "frame";
      m.pos.line = 1;
    } else {
      m.pos.line -= frameLines;
    }
  }
  return result;
}

}  // namespace

std::string CompiledProgram::positionText(SourcePos pos) const {
  std::string file;
  if (pos.file != 0 && pos.file < files.size()) {
    file = files[pos.file] + ", ";
  } else if (frameLines > 0) {
    if (pos.line <= frameLines)
      file = "frame, ", pos.line = 1;
    else
      pos.line -= frameLines;
  }
  return file + "line " + std::to_string(pos.line) + ", column " + std::to_string(pos.column);
}

CompileResult compileProgram(std::string_view source, const IncludeResolver& resolver) {
  return compile(source, resolver, 0);
}

CompileResult compileScript(std::string_view body, const IncludeResolver& resolver) {
  std::string text;
  text.reserve(kFramePrefix.size() + body.size() + kFrameSuffix.size());
  text.append(kFramePrefix).append(body).append(kFrameSuffix);
  return compile(text, resolver, kFramePrefixLines);
}

CompileResult compileScript(std::string_view body, const CompileOptions& options) {
  // A line break here would push the body down by a line that kFramePrefixLines does not count,
  // and each reported position would be off.
  if (options.prologue.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("the prologue must be one line");
  std::string text;
  text.reserve(options.prologue.size() + kFramePrefix.size() + body.size() + kFrameSuffix.size());
  text.append(options.prologue).append(kFramePrefix).append(body).append(kFrameSuffix);
  return compile(text, options.includes, kFramePrefixLines, options.units);
}

RunResult runProgram(const CompiledProgram& program, const PrintSink& sink, RunLimits limits,
                     std::string_view entry) {
  return runProgram(program, sink, limits, {}, entry);
}

RunResult runProgram(const CompiledProgram& program, const PrintSink& sink, RunLimits limits,
                     const std::function<void(Execution&)>& prepare, std::string_view entry) {
  RunResult result;
  try {
    Execution run(*program.code, sink, limits,
                  [&](SourcePos pos) { return program.positionText(pos); });
    // Inside the try block, so a failing initial value of a global, which the first setter
    // triggers, is reported in the result like an error of the script.
    if (prepare) prepare(run);
    run.call(entry);
  } catch (const ScriptError& e) {
    result.ok = false;
    result.errorClass = e.className();
    result.errorMessage = e.message();
    result.errorText = e.what();
  }
  return result;
}

}  // namespace morvanta::ds
