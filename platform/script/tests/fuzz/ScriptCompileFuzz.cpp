// The script compiler: any text compiles or fails with at least one error
// message, never with an exception; what compiles runs to an end under the
// stop flag (raised from the start, so loops end at their first check).
#include <algorithm>
#include <atomic>

#include "platform/rtl/tests/fuzz/FuzzSupport.h"
#include "platform/script/ScriptEngine.h"

using namespace morvanta;
using namespace morvanta::ds;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CompileResult c = compileScript(fuzz::AsText(data, size));
  if (!c.ok()) {
    MORVANTA_FUZZ_CHECK(std::any_of(c.messages.begin(), c.messages.end(), [](const Message& m) {
      return m.kind == Message::Kind::Error;
    }));
    return 0;
  }
  static const std::atomic<bool> stopAtOnce{true};
  try {
    runProgram(
        *c.program, [](std::u16string_view) {}, RunLimits{&stopAtOnce, {}});
  } catch (const ScriptAbort&) {
  }
  return 0;
}
