// The updater is tested as administrators run it: the built program against
// installation folders, checking what it prints, its exit code and the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::ProcessResult;
using testkit::RunProgram;
using testkit::TempDir;

ProcessResult RunUpdater(const std::vector<std::string>& args, const testkit::RunOptions& o = {}) {
  if (!o.asUser) return RunProgram(SETTINGS_UPDATER_PATH, args, o);
  // Another user may not reach the build folder (a clone in a private
  // folder): that user runs a copy in a folder open to all.
  TempDir bin;
  ::chmod(bin.Path().c_str(), 0755);
  std::filesystem::copy_file(SETTINGS_UPDATER_PATH, bin.File("settings-updater"));
  ::chmod(bin.File("settings-updater").c_str(), 0755);
  return RunProgram(bin.File("settings-updater"), args, o);
}

const char* const kCompleted = "settings.ini update completed.\n";
const char* const kDefaultsTail =
    "LogHttpMessages=1\n"
    "\n"
    "[ip-blacklist]\n"
    "Root=192.0.2.0/30\n"
    "Root2=198.51.100.0/30\n";

TEST(SettingsUpdater, WrongArgumentCountIsRefused) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    ProcessResult r = RunUpdater(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Must provide installation path as a parameter\n");
  }
}

TEST(SettingsUpdater, MissingSettingsIsReportedNotAnError) {
  TempDir dir;
  dir.Write("settings.ini/placeholder", "");  // a folder where the file should be
  struct Case {
    std::string arg, expected;
  } cases[] = {
      {dir.Path(), dir.Path() + "/settings.ini"},
      {dir.Path() + "/", dir.Path() + "//settings.ini"},
      {dir.Path() + "/none", dir.Path() + "/none/settings.ini"},
      {"C:\\app", "C:/app/settings.ini"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunUpdater({c.arg});
    EXPECT_EQ(r.exitCode, 0) << c.arg;
    EXPECT_EQ(r.out, "Config file settings.ini not found at " + c.expected + "\n") << c.arg;
  }
}

TEST(SettingsUpdater, AppliesEachRuleOnlyWhereNeeded) {
  struct Case {
    const char* name;
    std::string before, out, after;
  } cases[] = {
      {"SSL replaced by SSLPort; every key added", "[System]\nSSL=1\n",
       "Delete System/SSL key\nAdd System/SSLPort key\nAdd System/KeyFile key\n"
       "Add System/CertFile key\n",
       std::string("[System]\nSSLPort=443\nKeyFile=morvanta-key.pem\nCertFile=morvanta-csr.pem\n") +
           kDefaultsTail},
      {"set values are kept, empty ones filled",
       "; installation\n[System]\nSSL=\nSSLPort=8443\nKeyFile=my.pem\nCertFile=\n"
       "LogHttpMessages=0\n\n[ip-blacklist]\nRoot=10.0.0.0/8\n",
       "Add System/CertFile key\n",
       "; installation\n[System]\nSSL=\nSSLPort=8443\nKeyFile=my.pem\n"
       "CertFile=morvanta-csr.pem\nLogHttpMessages=0\n\n[ip-blacklist]\nRoot=10.0.0.0/8\n"
       "Root2=198.51.100.0/30\n"},
      {"empty file gains the defaults silently apart from the three lines", "",
       "Add System/SSLPort key\nAdd System/KeyFile key\nAdd System/CertFile key\n",
       std::string("[System]\nSSLPort=443\nKeyFile=morvanta-key.pem\nCertFile=morvanta-csr.pem\n") +
           kDefaultsTail},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.Write("settings.ini", c.before);
    ProcessResult r = RunUpdater({dir.Path()});
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, c.out + kCompleted) << c.name;
    EXPECT_EQ(dir.Read("settings.ini"), c.after) << c.name;

    // A second run finds nothing to do.
    r = RunUpdater({dir.Path()});
    EXPECT_EQ(r.out, kCompleted) << c.name;
    EXPECT_EQ(dir.Read("settings.ini"), c.after) << c.name;
  }
}

TEST(SettingsUpdater, WindowsSeparatorsNameTheSameFolder) {
  TempDir dir;
  dir.Write("inst/sub/settings.ini", "[System]\nSSLPort=443\nKeyFile=k\nCertFile=c\n");
  testkit::RunOptions o;
  o.workingDir = dir.Path();
  ProcessResult r = RunUpdater({"inst\\sub"}, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kCompleted);
  EXPECT_NE(dir.Read("inst/sub/settings.ini").find("Root2=198.51.100.0/30"), std::string::npos);
}

TEST(SettingsUpdater, FileErrorsEndWithKindAndMessage) {
  TempDir dir;
  ::chmod(dir.Path().c_str(), 0755);
  const std::string original = "[System]\nSSL=1\n";
  testkit::RunOptions o;
  if (::geteuid() == 0) o.asUser = testkit::NobodyUid();

  // Unreadable: the file is there but the user may not read it.
  dir.Write("settings.ini", original);
  ::chmod(dir.File("settings.ini").c_str(), 0);
  ProcessResult r = RunUpdater({dir.Path()}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("EInOutError: Cannot open file \"" + dir.Path() + "/settings.ini\"", 0), 0u)
      << r.out;

  // Readable but not writable: reported, and the file stays whole.
  ::chmod(dir.File("settings.ini").c_str(), 0444);
  r = RunUpdater({dir.Path()}, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("EInOutError: Cannot create file"), std::string::npos) << r.out;
  EXPECT_EQ(dir.Read("settings.ini"), original);
}

}  // namespace
}  // namespace morvanta
