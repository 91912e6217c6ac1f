// The main of every test program. ctest counts a test as skipped when its
// output holds the marker printed here (SKIP_REGULAR_EXPRESSION in
// morvanta_add_tests). GoogleTest also writes "[  SKIPPED ]" for the tests of
// a suite whose SetUpTestSuite failed; that run fails, prints no marker and
// so counts as failed, never as skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (result != 0) return result;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      std::string reason;
      for (int k = 0; k < test.result()->total_part_count(); ++k) {
        const testing::TestPartResult& part = test.result()->GetTestPartResult(k);
        if (part.skipped()) reason = part.message();
      }
      for (char& c : reason)
        if (c == '\n') c = ' ';
      std::printf("MORVANTA_SKIPPED: %s.%s: %s\n", suite.name(), test.name(), reason.c_str());
    }
  }
  return result;
}
