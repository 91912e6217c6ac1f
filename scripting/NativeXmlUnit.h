// The script unit "NativeXml": the whole script API of the server, built once per process.
// Each group of the unit lives in its own file (Nx*.cpp) and registers its entries with
// declareNx: declarations in the script language's own form plus a table of handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/ScriptEngine.h"
#include "platform/script/ScriptHost.h"

namespace morvanta {

// The unit, built on first use (thread-safe) and shared by every compile and run.
std::shared_ptr<const ds::UnitModel> NativeXmlUnit();
// The unit's entries still standing for work not built ("Not implemented"): none in a release.
const std::vector<std::string>& NativeXmlUnbuiltEntries();

// One registration function per group, called by NativeXmlUnit in this order.
void RegisterNativeXmlGlobals(ds::UnitBuilder& u);
void RegisterNativeXmlXml(ds::UnitBuilder& u);
void RegisterNativeXmlLists(ds::UnitBuilder& u);
void RegisterNativeXmlWriters(ds::UnitBuilder& u);
void RegisterNativeXmlDatabase(ds::UnitBuilder& u);
void RegisterNativeXmlStreams(ds::UnitBuilder& u);
void RegisterNativeXmlSheet(ds::UnitBuilder& u);
void RegisterNativeXmlPdf(ds::UnitBuilder& u);
void RegisterNativeXmlMail(ds::UnitBuilder& u);

// A handler for a declared entry: "Name" for a global routine, "TClass.Member" for a member.
struct NxHandler {
  NxHandler(std::string_view n, ds::HostHandler f) : name(n), fn(std::move(f)) {}
  std::string name;
  ds::HostHandler fn;
};

// Registers the declarations in `decls`, each with its handler from `handlers`. An entry
// without a handler raises "Not implemented: <entry>" when called; a destructor without one
// deletes the native object. A handler that matches no declaration, or a declaration that does
// not parse, throws std::logic_error (a binding bug).
//
// The declarations, separated by ';' ("//" comments allowed):
//   function Name(A: String; var B: Integer; C, D: Float = 1.5): TClass
//   procedure Name(S: String = "UTF-8"; F: Boolean = False)
//   class TName(TParent) mayfree <members> end  -- "(TParent)" optional; "mayfree": scripts may
//                                                  Free objects they did not create
// Members: constructor/destructor/function/procedure as above, and
//   property Name[I: Integer; J: String]: Type read GetX write SetX default
// Types: String, Integer, Float, Boolean; any other name is a class ("TObject": any object).
void declareNx(ds::UnitBuilder& u, std::string_view decls, const std::vector<NxHandler>& handlers);

// The handler that stands for an entry not built yet.
ds::HostHandler nxNotImplemented(std::string entry);

// A service script compiled in the frame of the server's script runner (its globals
// ContentType ... PostData, then the procedure DoIt), for runs nested in a script.
struct NxServiceScript {
  std::shared_ptr<const ds::CompiledProgram> program;
  std::vector<std::string> notes;  // compiler hints and warnings, for error texts
};
using NxScriptLoader =
    std::function<NxServiceScript(const std::string& app, const std::string& service)>;
// The server's runner installs the loader at start (its programs are cached per file).
void nxSetScriptLoader(NxScriptLoader loader);
// The script of a registered service; raises "Сервис X не найден", "Метод S в X не найден",
// "Файл модуля \"<key>\" не найден" or "Невозможно выполнить программу (скрипт)".
NxServiceScript nxLoadServiceScript(const std::string& app, const std::string& service);

}  // namespace morvanta
