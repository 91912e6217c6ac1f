// A built morvanta in a temporary installation of its own, on a free port,
// with the exam services' applications open to every caller and the school
// database of a test: the services are reached as a client reaches them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/http/HttpClient.h"
#include "testkit/FirebirdFixture.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/Wait.h"

namespace morvanta::testing {

// Runs the real server program for the lifetime of one object. The constructor copies the binary
// into a directory of its own, writes the application descriptors and settings.ini, runs the start
// command and polls the journal for the line that reports HTTP as up; the destructor runs stop and
// waits for the process to go. Running() rests on the process number read from process.id, so a
// test asserts it first and prints Journal() if it fails. Url() puts a path on the port that was
// chosen before the settings were written.
class ExamServer {
 public:
  // extraSystem: further lines of the section System.
  ExamServer(const testkit::FirebirdFixture& db, const std::string& passphrase,
             const std::string& extraSystem = "")
      : port_(testkit::FreeTcpPort()) {
    std::filesystem::copy_file(MORVANTA_PATH, dir_.File("morvanta"));
    std::filesystem::create_directories(dir_.File("htdocs/webservice/app.test_plan"));
    std::filesystem::create_directories(dir_.File("htdocs/webservice/app.test_scan"));
    std::filesystem::create_directories(dir_.File("htdocs/webservice/heartbeat"));
    dir_.Write(
        "htdocs/webservice/app.test_plan/app.xml",
        App("Тестирования",
            "<service name=\"export\" type=\"online\" method=\"get\" auth=\"none\"/>"
            "<service name=\"import\" type=\"online\" method=\"post\" auth=\"none\"/>"
            "<service name=\"sync\" type=\"online\" method=\"get\" auth=\"none\"/>"
            "<service name=\"sync_list\" type=\"online\" method=\"post\" auth=\"none\"/>"
            "<service name=\"sync_get\" type=\"online\" method=\"post\" auth=\"none\"/>"
            "<service name=\"sync_post\" type=\"online\" method=\"post\" auth=\"none\"/>"
            "<service name=\"sync_blanks\" type=\"online\" method=\"post\" auth=\"none\"/>"));
    dir_.Write("htdocs/webservice/app.test_scan/app.xml",
               App("Бланки тестирований",
                   "<service name=\"export\" type=\"online\" method=\"get\" auth=\"none\"/>"
                   "<service name=\"import\" type=\"online\" method=\"post\" auth=\"none\"/>"));
    dir_.Write("htdocs/webservice/heartbeat/app.xml",
               App("Состояние сервера",
                   "<service name=\"process\" type=\"online\" method=\"get\" auth=\"none\" "
                   "outputformat=\"json\"/>"));
    // extraSystem stands before the [Databases] header, so its lines still belong to System; the
    // line breaks around it keep a single line without a break of its own apart from both
    // neighbours.
    dir_.Write("settings.ini",
               "[System]\nPort=" + std::to_string(port_) +
                   "\nSSLPort=0\nExamContainerPassphrase=" + passphrase + "\n" + extraSystem +
                   "\n[Databases]\nHost=" + testkit::FirebirdFixture::Host() +
                   "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) + "\nDatabase=" +
                   db.DatabasePath() + "\nUser=" + testkit::FirebirdFixture::User() +
                   "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
    testkit::ProcessResult r = testkit::RunProgram(dir_.File("morvanta"), {"start"});
    // pid_ stays 0 when the start command fails or leaves no process.id, and Running() is then
    // false.
    if (r.exitCode == 0 && dir_.Exists("process.id")) pid_ = std::stoi(dir_.Read("process.id"));
    testkit::WaitUntil(
        [&] { return Journal().find("HTTP сервер успешно запущен") != std::string::npos; });
  }
  ~ExamServer() {
    testkit::RunProgram(dir_.File("morvanta"), {"stop"});
    // Members are destroyed after this body, so the wait comes before dir_ goes, from which the
    // process runs.
    if (pid_ > 0) testkit::WaitUntil([&] { return testkit::ProcessGone(pid_); });
  }
  ExamServer(const ExamServer&) = delete;
  ExamServer& operator=(const ExamServer&) = delete;

  bool Running() const { return pid_ > 0; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Empty while the log does not exist yet, which lets the constructor poll from the moment of the
  // start.
  std::string Journal() const {
    return dir_.Exists("logs/0000.log") ? dir_.Read("logs/0000.log") : "";
  }
  const testkit::TempDir& Dir() const { return dir_; }

 private:
  // Both texts go in unescaped: services is ready markup, and name must be plain text without
  // XML's special characters.
  static std::string App(const std::string& name, const std::string& services) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><app index=\"1\"><name>" + name +
           "</name><services>" + services + "</services></app>";
  }

  testkit::TempDir dir_;
  int port_;
  pid_t pid_ = 0;
};

}  // namespace morvanta::testing
