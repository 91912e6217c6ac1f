// Case files: each is the body of DoIt ending with its expectation inside a comment.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/script/ScriptEngine.h"

namespace morvanta::ds {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ScriptCases, EveryCaseFileMeetsItsExpectation) {
  int files = 0;
  const std::filesystem::path root(MORVANTA_SCRIPT_CASES);
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".ds") continue;
    ++files;
    SCOPED_TRACE(entry.path().lexically_relative(root).generic_string());
    std::string source = readFile(entry.path());
    size_t open = source.rfind("(*== ");
    size_t close = source.rfind("==*)");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close);
    size_t headEnd = source.find('\n', open);
    std::string head = source.substr(open + 5, headEnd - open - 5);
    std::string expected = source.substr(headEnd + 1, close - headEnd - 1);

    CompileResult compiled = compileScript(source);
    std::string messages;
    for (auto& m : compiled.messages) messages += m.text() + "\n";
    if (head == "compile-error") {
      EXPECT_FALSE(compiled.ok());
      EXPECT_EQ(messages, expected);
      continue;
    }
    EXPECT_EQ(messages, "");
    ASSERT_TRUE(compiled.ok());
    std::string output;
    RunResult run =
        runProgram(*compiled.program, [&](std::u16string_view s) { output += toUtf8(s); });
    if (head == "expect") {
      EXPECT_TRUE(run.ok) << run.errorText;
      EXPECT_EQ(output, expected);
    } else {
      ASSERT_EQ(head.rfind("runtime-error ", 0), 0u) << head;
      EXPECT_FALSE(run.ok);
      EXPECT_EQ(run.errorClass, head.substr(14));
      EXPECT_EQ(run.errorText + "\n", expected);
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace morvanta::ds
