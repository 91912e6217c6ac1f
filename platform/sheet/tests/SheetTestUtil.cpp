// Python and LibreOffice helpers of the spreadsheet tests.
#include "platform/sheet/tests/SheetTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/Process.h"

namespace morvanta::sheettest {

// Runs Python and LibreOffice as child processes and turns a non-zero exit code into a failure of
// the current test. Such a failure does not stop the test: the caller still gets whatever was
// printed, or an output path that may not exist.
std::string Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  auto r = testkit::RunProgram("/usr/bin/python3", all);
  if (r.exitCode != 0) ADD_FAILURE() << "python failed (" << r.exitCode << "):\n" << r.err;
  return r.out;
}

bool HaveOpenpyxl() {
  auto r = testkit::RunProgram("/usr/bin/python3", {"-c", "import openpyxl"});
  return r.exitCode == 0;
}

std::string ConvertBySoffice(const std::string& input, const std::string& filter,
                             const std::string& outDir) {
  // LibreOffice locks its profile while running, so a folder of its own avoids clashes with
  // another instance.
  auto r = testkit::RunProgram(
      "/usr/bin/soffice",
      {"-env:UserInstallation=file://" + outDir + "/fixture-profile", "--headless", "--norestore",
       "--convert-to", filter, "--outdir", outDir, input});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::filesystem::path in(input);
  // A filter may carry a name after a colon; only the part before it is the extension.
  std::string ext = filter.substr(0, filter.find(':'));
  return outDir + "/" + in.stem().string() + "." + ext;
}

}  // namespace morvanta::sheettest
