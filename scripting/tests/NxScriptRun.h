// Runs a script body against the unit "NativeXml" with a fresh run library, for the tests of
// the unit's classes. Output of Print, then "!" + the message of an uncaught exception.
#pragma once

#include <functional>
#include <string>

#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"

namespace morvanta::testkit {

struct NxRun {
  std::string prologue;  // declarations of globals the host sets
  std::function<void(ds::Execution&)> bind;
  ds::RunLimits limits;
  TdwsNativeXmlLib lib;

  std::string operator()(const std::string& body) {
    ds::CompileOptions opt;
    opt.units = {NativeXmlUnit()};
    opt.prologue = prologue;
    ds::CompileResult c = ds::compileScript(body, opt);
    if (!c.ok()) return "compile: " + (c.messages.empty() ? "" : c.messages[0].text());
    std::string out;
    ds::Execution ex(
        *c.program->code, [&](std::u16string_view s) { out += ds::toUtf8(s); }, limits);
    ex.setLibrary(*opt.units[0], &lib);
    if (bind) bind(ex);
    try {
      ex.call("DoIt");
    } catch (const ds::ScriptError& e) {
      out += "!" + e.message();
    }
    return out;
  }
};

}  // namespace morvanta::testkit
