// A temporary installation folder that the journal, the start-up snapshots
// and the web-application registry take as the program's own for one test.
#pragma once

#include <string>

#include "foundation/qvLogs.h"
#include "server/ApplicationRegistry.h"
#include "server/ContentCache.h"
#include "testkit/TempDir.h"

namespace morvanta::testing {

class TestInstallation {
 public:
  TestInstallation() { Reset(); }
  ~TestInstallation() {
    TEST_ResetContentCache();
    TEST_ResetApplicationRegistry();
  }
  TestInstallation(const TestInstallation&) = delete;
  TestInstallation& operator=(const TestInstallation&) = delete;

  // The start-up steps that lead to the registry (the cache off with cached false).
  void Load(bool cached = true) {
    if (!cached) dir.Write("nocache", "");
    BuildContentCache();
    RegisterWebServiceTree();
    LoadAllApplications();
  }
  // The main journal of the run so far.
  std::string Journal() const {
    return dir.Exists("logs/0000.log") ? dir.Read("logs/0000.log") : std::string();
  }

  testkit::TempDir dir;

 private:
  void Reset() {
    TEST_ResetLog(dir.Path() + "/");
    TEST_ResetContentCache();
    TEST_ResetApplicationRegistry();
  }
};

}  // namespace morvanta::testing
