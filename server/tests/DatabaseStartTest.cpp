// The program prepares a new school database when it starts, and only once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "server/testing/SchoolDatabase.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/Wait.h"

namespace morvanta {
namespace {

namespace fs = std::filesystem;

class DatabaseStartTest : public SchoolDatabaseTest {
 protected:
  // One run of the daemon in its own installation, stopped again; returns
  // the run's journal.
  std::string RunOnce(bool stopWithSigterm = false) {
    testkit::TempDir install;
    fs::copy_file(MORVANTA_PATH, install.File("morvanta"));
    if (fs::exists(dir_.File("certificates")))
      fs::copy(dir_.File("certificates"), install.File("certificates"));
    install.Write("settings.ini",
                  "[System]\nPort=" + std::to_string(testkit::FreeTcpPort()) +
                      "\nSSLPort=0\n[Databases]\nHost=" + testkit::FirebirdFixture::Host() +
                      "\nPort=" + std::to_string(testkit::FirebirdFixture::Port()) + "\nDatabase=" +
                      Settings().DatabaseName + "\nUser=" + testkit::FirebirdFixture::User() +
                      "\nPassword=" + testkit::FirebirdFixture::Password() + "\n");
    // Some supervisors start programs with the stop signals blocked; the
    // daemon inherits the mask and must not depend on it.
    sigset_t stops, saved;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &stops, &saved);
    EXPECT_EQ(testkit::RunProgram(install.File("morvanta"), {"start"}).exitCode, 0);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    testkit::WaitUntil([&] { return install.Exists("process.id"); });
    const pid_t pid = install.Exists("process.id") ? std::stoi(install.Read("process.id")) : 0;
    // The daemon prepares the database before it waits for the stop signal,
    // and the stop waits for the daemon to end.
    testkit::WaitUntil([&] { return install.Exists("logs/0000.log"); });
    if (stopWithSigterm) {
      // The database client library acts on SIGTERM too; the server must
      // still stop in its own order.
      for (int i = 0; i < 1000 && install.Read("logs/0000.log").find("RAM:") == std::string::npos;
           ++i)
        ::usleep(10000);
      EXPECT_EQ(::kill(pid, SIGTERM), 0);
    } else {
      const testkit::ProcessResult stop = testkit::RunProgram(install.File("morvanta"), {"stop"});
      EXPECT_EQ(stop.exitCode, 0) << stop.out << stop.err;
    }
    testkit::WaitUntil([&] { return !install.Exists("process.id"); });
    // A daemon that did not stop would outlive its folder.
    testkit::WaitUntil([&] { return pid <= 0 || testkit::ProcessGone(pid); });
    if (pid > 0 && !testkit::ProcessGone(pid)) {
      ADD_FAILURE() << "the daemon did not stop";
      ::kill(pid, SIGKILL);
    }
    if (install.Exists("certificates")) {
      fs::remove_all(dir_.File("certificates"));
      fs::copy(install.File("certificates"), dir_.File("certificates"));
    }
    return install.Read("logs/0000.log");
  }
};

TEST_F(DatabaseStartTest, FirstStartPreparesASchoolDatabaseAndTheSecondNothing) {
  const std::string path = db_.FileInFolder("BASE.FDB");
  fs::rename(db_.DatabasePath(), path);
  UseDatabase(path);
  Exec("create table GEN (GEN bigint not null, MULTIPLIER bigint not null)");
  Exec("insert into GEN values (4, 1000000)");
  Exec("insert into KEYS values ('LEVEL', '1')");
  Exec("insert into KEYS values ('TYPE', '2')");

  const std::string first = RunOnce();
  for (const char* line :
       {"Локальный сертификат 4 не найден, генерируем новый", "after cert 0",
        "Создаем таблицу DC_TASKS...", "Создаем генератор GEN_DC...", "Создаем триггеры...",
        "Создаем процедуры авторизации...", "Создаем процедуры авторизации (2)...",
        "Создаем задачу синхронизации РК..."})
    EXPECT_EQ(Occurrences(first, line), 1) << line << "\n" << first;
  // Sign-ins work from the first request: the procedures exist before the
  // ports open.
  EXPECT_LT(first.find("Создаем процедуры авторизации (2)..."),
            first.find("HTTP сервер успешно запущен"))
      << first;
  // The module database beside BASE.FDB is not part of this fixture.
  const std::string noModules = "Ошибка при получении версий";
  EXPECT_EQ(Occurrences(first, "Ошибка"), Occurrences(first, noModules)) << first;
  EXPECT_EQ(Scalar("select ID from DC_TASKS"), "4000001");

  const std::string second = RunOnce();
  EXPECT_EQ(Occurrences(second, "Создаем"), 0) << second;
  EXPECT_EQ(Occurrences(second, "генерируем"), 0) << second;
  EXPECT_EQ(Occurrences(second, "Ошибка"), Occurrences(second, noModules)) << second;
}

TEST_F(DatabaseStartTest, SigtermStopsTheServerInOrder) {
  const std::string journal = RunOnce(true);
  EXPECT_NE(journal.find("завершаем работу"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("connection shutdown"), std::string::npos) << journal;
}

}  // namespace
}  // namespace morvanta
