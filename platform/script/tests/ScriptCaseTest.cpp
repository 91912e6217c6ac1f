// Case files: each is the body of DoIt, compiled in the runner's frame against TestLib, ending
// with its expectation inside a comment. Every file is a test of its own
// (ScriptCases/File.arrays_records_sets_sets), so one failing file hides no other and one can be
// run alone.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "platform/script/ScriptEngine.h"
#include "platform/script/tests/ScriptTestLib.h"

namespace morvanta::ds {
namespace testlib {
void PrintTo(const CaseFile& c, std::ostream* os) {
  *os << c.path.filename().string();
}
}  // namespace testlib
namespace {

using testlib::CaseFile;

const std::filesystem::path& caseRoot() {
  static const std::filesystem::path root(MORVANTA_SCRIPT_CASES);
  return root;
}

// "arrays-records-sets/sets.ds" -> "arrays_records_sets_sets": test names allow [A-Za-z0-9_].
std::string testName(const testing::TestParamInfo<CaseFile>& info) {
  std::string name = info.param.path.lexically_relative(caseRoot()).replace_extension().string();
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class ScriptCases : public testing::TestWithParam<CaseFile> {};

TEST_P(ScriptCases, File) {
  const CaseFile& c = GetParam();
  ASSERT_FALSE(c.head.empty()) << "no expectation block";
  CompileResult compiled = testlib::compileInFrame(c.source, c.includes());
  std::string messages;
  for (auto& m : compiled.messages) messages += m.text() + "\n";
  if (c.head == "compile-error") {
    EXPECT_FALSE(compiled.ok());
    EXPECT_EQ(messages, c.expected);
    return;
  }
  EXPECT_EQ(messages, "");
  ASSERT_TRUE(compiled.ok());
  std::string output;
  RunResult run =
      testlib::runInFrame(*compiled.program, [&](std::u16string_view s) { output += toUtf8(s); });
  // Whatever the script left unfreed was freed at the end of its run.
  EXPECT_EQ(testlib::liveObjects(), 0);
  if (c.head == "expect") {
    EXPECT_TRUE(run.ok) << run.errorText;
    EXPECT_EQ(output, c.expected);
    return;
  }
  // "runtime-error EClass": the message; "output-and-error EClass": the output, then the message.
  bool withOutput = c.head.rfind("output-and-error ", 0) == 0;
  ASSERT_TRUE(withOutput || c.head.rfind("runtime-error ", 0) == 0) << c.head;
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.errorClass, c.head.substr(c.head.find(' ') + 1));
  EXPECT_EQ((withOutput ? output : "") + run.errorText + "\n", c.expected);
}

INSTANTIATE_TEST_SUITE_P(, ScriptCases, testing::ValuesIn(testlib::loadCases(caseRoot())),
                         testName);

TEST(ScriptCaseFiles, AreFound) {
  EXPECT_FALSE(testlib::loadCases(caseRoot()).empty());
}

}  // namespace
}  // namespace morvanta::ds
