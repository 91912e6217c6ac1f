// CallApiMethod and ExecuteFunctionBoolean.
#include "scripting/NestedRuns.h"

#include <memory>

#include "foundation/XMLSerializer.h"
#include "foundation/qvLogs.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "scripting/NxObjects.h"
#include "scripting/ScriptGlobals.h"
#include "server/ApplicationRegistry.h"
#include "server/qvDataConnections.h"

namespace morvanta {

namespace {

constexpr const char* kCannotRun = "Невозможно выполнить программу (скрипт)";

// ASCII letters, digits and underscore, with no digit in front: "a1" passes, "1a" and the empty
// name do not.
bool IsIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// Compiles against the unit; every message goes to the journal.
ds::CompileResult Compile(std::string_view body, std::string prologue) {
  ds::CompileOptions options;
  options.units = {NativeXmlUnit()};
  options.prologue = std::move(prologue);
  ds::CompileResult compiled = ds::compileScript(body, options);
  for (const ds::Message& m : compiled.messages) LogMessage(m.text());
  return compiled;
}

// The text of a run-time failure: the database-aware message of what the
// script let through, then every compiler note on its own line.
std::string FailureText(const ds::ScriptError& e, const std::vector<std::string>& notes) {
  std::string text;
  // Throws the stored exception again to get its own type back for DatabaseErrorText. One that is
  // not a std::exception has no text to read, so the script error's own is used.
  if (e.original()) {
    try {
      std::rethrow_exception(e.original());
    } catch (const std::exception& original) {
      text = DatabaseErrorText(original);
    } catch (...) {
      text = e.what();
    }
  } else {
    text = DatabaseErrorText(e);
  }
  for (const std::string& note : notes) text += "\r\n" + note;
  return text;
}

// One nested execution with its own library.
struct TNestedRun {
  explicit TNestedRun(const ds::CompiledProgram& program)
      : execution(*program.code, {}, {},
                  [&program](ds::SourcePos pos) { return program.positionText(pos); }) {
    execution.setLibrary(*NativeXmlUnit(), &library);
  }
  TdwsNativeXmlLib library;
  ds::Execution execution;
};

void CopyAll(TStream& from, TStream& to) {
  // A stream just written stands at its end, so it is rewound before reading. The target is
  // written from its current position and is not cleared.
  from.SetPosition(0);
  char buffer[65536];
  for (int64_t n; (n = from.Read(buffer, sizeof buffer)) > 0;) to.WriteBuffer(buffer, n);
}

}  // namespace

void AppendUriParams(std::string_view uriParams, TStringList& list) {
  if (uriParams.empty()) return;
  // Splits before decoding, so an encoded ampersand inside a value does not divide it. With "<=" a
  // trailing "&" still counts: "a=1&" adds "a=1" and then an empty entry.
  for (size_t start = 0; start <= uriParams.size();) {
    size_t amp = std::min(uriParams.find('&', start), uriParams.size());
    list.Add(DecodeURI(uriParams.substr(start, amp - start)));
    start = amp + 1;
  }
}

// Declares Result and one string variable per parameter ahead of the formula, compiles it, fills
// in the values, runs DoIt and reads Result back.
bool ExecuteFunctionBoolean(const std::string& formula, const TStringList& parameters) {
  std::string prologue = "var Result: Boolean; ";
  for (int i = 0; i < parameters.Count(); ++i) {
    const std::string name = parameters.Names(i);
    // Names go into the program text: anything but an identifier could add code.
    if (!IsIdentifier(name)) {
      LogMessage("Недопустимое имя параметра формулы: " + name);
      throw Exception(kCannotRun);
    }
    prologue += "var " + name + ": String; ";
  }
  ds::CompileResult compiled = Compile(formula, std::move(prologue));
  // Stricter than an ordinary compile: even a hint or a warning refuses the formula.
  if (!compiled.ok() || !compiled.messages.empty()) throw Exception(kCannotRun);
  TNestedRun run(*compiled.program);
  run.library.Context.Zone = ztWhite;  // no context: every field empty or 0
  // A formula that never assigns Result therefore yields true.
  run.execution.setBoolean("Result", true);
  for (int i = 0; i < parameters.Count(); ++i) {
    // Values are set as data after compiling, so unlike the names they may hold any characters.
    run.execution.setString(parameters.Names(i), parameters.ValueFromIndex(i));
  }
  try {
    run.execution.call("DoIt");
  } catch (const ds::ScriptError& e) {
    throw Exception(FailureText(e, {}));  // any message refused the formula
  }
  return run.execution.getBoolean("Result");
}

// Returns an empty string on success and the error text on failure, so the calling script gets a
// failed service as a value. Arguments: 0 service, 1 method, 2 URI parameters, 3 post data, 4
// connection, 5 the reply stream.
std::string CallApiMethod(const TdwsNativeXmlLib& caller, const ds::CallInfo& ci) {
  try {
    const std::string appName = ci.str(0), appPoint = ci.str(1);
    const TWebServiceApplication* application = FindApplication(appName);
    if (!application) throw Exception("Сервис " + appName + " не найден");
    if (!application->FindService(appPoint)) {
      throw Exception("Метод " + appPoint + " в " + appName + " не найден");
    }
    TStream* reply = nxStream(ci, 5);
    if (!reply) throw Exception("Не назначен параметр Reply: TStream");

    // The runner's compiled program of the service, in the runner's own frame.
    const NxServiceScript script = nxLoadServiceScript(appName, appPoint);
    TStringList params;
    AppendUriParams(ci.str(2), params);

    // The writer's output waits here: a failed run leaves Reply as it was, and
    // ContentData replaces it whole.
    TMemoryStream written;
    auto writer = std::make_unique<TXmlWriter>(&written);
    // The wrappers are lent to the script as borrowed objects. They are declared before the run,
    // so they are still there when it is destroyed.
    NxWriter writerObject(*writer);
    NxStrings paramsObject(params);
    TNestedRun run(*script.program);
    run.library.CopyContext(caller);
    ds::Execution& ex = run.execution;
    // Without a connection argument the script's global is left unset; the same goes for PostData
    // below.
    if (ds::HostObject* connection = ci.arg(4).obj) {
      ex.setObject("Connection", connection, ds::Ownership::Borrowed);
    }
    if (ds::HostObject* postData = ci.arg(3).obj) {
      ex.setObject("PostData", postData, ds::Ownership::Borrowed);
    }
    ex.setObject("Writer", &writerObject, ds::Ownership::Borrowed);
    ex.setObject("Params", &paramsObject, ds::Ownership::Borrowed);
    ex.setString("UserID", caller.Context.UserID);
    // Starts as an empty stream owned by the execution, ready for a script that answers with
    // something other than the writer's XML.
    ex.setObject("ContentData", new NxStream(std::make_unique<TMemoryStream>()),
                 ds::Ownership::Owned);
    try {
      ex.call("DoIt");
    } catch (const ds::ScriptError& e) {
      throw Exception(FailureText(e, script.notes));
    }

    // A content type set by the script selects ContentData as the answer; otherwise the writer's
    // output is used.
    if (!ex.getString("ContentType").empty()) {
      // The script may have put another object in ContentData, owned or borrowed. Taking it out of
      // the run keeps an owned one alive until the copy is done.
      ds::Execution::ReleasedObject content = ex.releaseObject("ContentData");
      ds::HostObject* holder = content.owned ? content.owned.get() : content.borrowed;
      // Cleared before the type is checked, so Reply ends up empty when ContentData is nil or not
      // a stream.
      reply->SetSize(0);
      if (auto* stream = dynamic_cast<NxStream*>(holder)) CopyAll(stream->stream(), *reply);
    } else {
      // Must come before the copy, as the closing tags reach the buffer only when the writer is
      // destroyed.
      writer.reset();  // closes what the script left open
      CopyAll(written, *reply);
    }
    return {};
  } catch (const ds::ScriptAbort&) {
    // An abort is passed on to the calling script's run and does not become an error text.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace morvanta
