// Case files: each is the body of DoIt ending with its expectation inside a comment. Every file
// is a test of its own (ScriptCases/File.arrays_records_sets_sets), so one failing file hides no
// other and one can be run alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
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

const std::filesystem::path& caseRoot() {
  static const std::filesystem::path root(MORVANTA_SCRIPT_CASES);
  return root;
}

// The case files, relative to the root, in a stable order.
std::vector<std::string> caseFiles() {
  std::vector<std::string> files;
  for (auto& entry : std::filesystem::recursive_directory_iterator(caseRoot()))
    if (entry.is_regular_file() && entry.path().extension() == ".ds")
      files.push_back(entry.path().lexically_relative(caseRoot()).generic_string());
  std::sort(files.begin(), files.end());
  return files;
}

// "arrays-records-sets/sets.ds" -> "arrays_records_sets_sets": test names allow [A-Za-z0-9_].
std::string testName(const testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 3);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class ScriptCases : public testing::TestWithParam<std::string> {};

TEST_P(ScriptCases, File) {
  const std::filesystem::path file = caseRoot() / GetParam();
  std::string source = readFile(file);
  size_t open = source.rfind("(*== ");
  size_t close = source.rfind("==*)");
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close);
  size_t headEnd = source.find('\n', open);
  std::string head = source.substr(open + 5, headEnd - open - 5);
  std::string expected = source.substr(headEnd + 1, close - headEnd - 1);

  // Includes are looked up beside the case file.
  IncludeResolver includes = [dir = file.parent_path()](const std::string& name) {
    std::filesystem::path include = dir / name;
    return std::filesystem::is_regular_file(include) ? std::optional<std::string>(readFile(include))
                                                     : std::nullopt;
  };
  CompileResult compiled = compileScript(source, includes);
  std::string messages;
  for (auto& m : compiled.messages) messages += m.text() + "\n";
  if (head == "compile-error") {
    EXPECT_FALSE(compiled.ok());
    EXPECT_EQ(messages, expected);
    return;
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

INSTANTIATE_TEST_SUITE_P(, ScriptCases, testing::ValuesIn(caseFiles()), testName);

TEST(ScriptCaseFiles, AreFound) {
  EXPECT_FALSE(caseFiles().empty());
}

}  // namespace
}  // namespace morvanta::ds
