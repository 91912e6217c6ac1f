// Every offline service of the shipped applications (the demo's htdocs and
// any tests' htdocs folder) runs: a task entry names its output format, a
// queue entry handles, and each has its handler, a class the program
// registers or its own script. A handler unit left out of the program's
// module list would otherwise fall to the script runner and fail with
// "Файл модуля … не найден".
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/ApplicationRegistry.h"
#include "server/ContentProviderUnit.h"
#include "server/testing/TestInstallation.h"

// The program's own module list, without its main.
#define main MorvantaProgramMain
#include "server/main.cpp"
#undef main

namespace morvanta {
namespace {

namespace fs = std::filesystem;

// Queue entries that no task drains: the demo shows requests waiting.
const std::set<std::string> kWithoutHandler = {"app.demo/import"};

// The htdocs folders of the sources: the demo's and those of tests.
std::vector<fs::path> ShippedHtdocs() {
  std::vector<fs::path> found{fs::path(MORVANTA_SOURCE_DIR) / "scripts/demo/htdocs"};
  for (const char* top : {"server", "scripting", "exchanges", "exams", "testkit"}) {
    const fs::path dir = fs::path(MORVANTA_SOURCE_DIR) / top;
    if (!fs::exists(dir)) continue;
    for (const auto& item : fs::recursive_directory_iterator(dir))
      if (item.is_directory() && item.path().filename() == "htdocs") found.push_back(item.path());
  }
  return found;
}

TEST(ServiceClasses, EveryOfflineServiceOfTheShippedApplicationsHasItsHandler) {
  InitializeModules();
  int offline = 0;
  for (const fs::path& htdocs : ShippedHtdocs()) {
    SCOPED_TRACE(htdocs.string());
    testing::TestInstallation inst;
    fs::copy(htdocs, inst.dir.File("htdocs"), fs::copy_options::recursive);
    inst.Load();
    EXPECT_EQ(inst.Journal().find("неизвестный метод"), std::string::npos) << inst.Journal();
    for (const auto& [folder, app] : ApplicationRegistry()) {
      for (const auto& entry : app->ServiceList()) {
        if (entry->EntryType != setOffline) continue;
        ++offline;
        const std::string& m = entry->Method;
        const std::string where = folder + "/" + entry->Name;
        if (m == "get" || m == "post" || m == "send") {
          EXPECT_FALSE(entry->OutputFormat.empty()) << where << " names no output format";
        } else {
          EXPECT_TRUE(m == "get+handle" || m == "post+handle" || m == "handle")
              << where << " runs offline with method " << m;
        }
        if (kWithoutHandler.count(where) != 0) continue;
        const bool native = FindContentProvider("/webservice/" + where) != nullptr;
        const bool script = fs::exists(inst.dir.File("htdocs/webservice/" + where + ".ds"));
        EXPECT_TRUE(native || script)
            << where << " has neither a registered class nor a script of its own";
      }
    }
  }
  EXPECT_GT(offline, 0);
}

}  // namespace
}  // namespace morvanta
