// Developer runner: dsrun file.ds compiles the file as a DoIt body, prints the compile
// messages, runs it and writes PrintLn output to stdout.
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/script/ScriptEngine.h"

int main(int argc, char** argv) {
  using namespace morvanta::ds;
  if (argc != 2) {
    std::cerr << "usage: dsrun file.ds\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "dsrun: cannot read " << argv[1] << "\n";
    return 2;
  }
  std::stringstream text;
  text << in.rdbuf();
  CompileResult compiled = compileScript(text.str());
  for (auto& m : compiled.messages) std::cerr << m.text() << "\n";
  if (!compiled.ok()) return 1;
  RunResult run;
  try {
    run = runProgram(*compiled.program, [](std::u16string_view s) { std::cout << toUtf8(s); });
  } catch (const ScriptAbort& e) {
    std::cout.flush();
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout.flush();
  if (!run.ok) {
    std::cerr << run.errorClass << ": " << run.errorText << "\n";
    return 1;
  }
  return 0;
}
