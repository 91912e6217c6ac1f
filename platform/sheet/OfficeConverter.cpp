// Running soffice --convert-to with a private profile and a time-out.
#include "platform/sheet/OfficeConverter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/sheet/SheetXml.h"

// Converts spreadsheet bytes by running an external soffice process on files in a temporary
// folder. ConvertWithOffice checks that the program can be executed, writes the input, starts the
// child with its own profile, waits for it up to a limit and reads back the file it wrote. The
// folder belongs to a local object, so it goes on normal return and on an exception alike. Calls
// share the process-wide settings, which each conversion copies at its start.
extern char** environ;

namespace morvanta {

namespace {

namespace fs = std::filesystem;

// A temporary folder removed with its content when the object goes.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvanta-office-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw ESheetError("Не удалось создать временную папку");
    path_ = buf.data();
  }
  ~ScratchDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty, so the caller handles missing and empty output with
// one test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FindOnPath(const std::string& program) {
  // A name with a slash is a path already and is checked directly, without the PATH search.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Waits for the child to end, at most timeoutMs; false on time-out.
bool WaitFor(pid_t pid, int timeoutMs, int& status) {
  // A pidfd becomes readable when the process ends, which lets poll wait for it with a limit and
  // without a signal handler.
  int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    ::close(pidfd);
    // The child has not been reaped at this point; the caller must kill it and wait for it.
    if (rc == 0) return false;
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

OfficeConverterSettings& OfficeConverter() {
  static OfficeConverterSettings settings;
  return settings;
}

bool OfficeConverterAvailable() {
  return FindOnPath(OfficeConverter().program);
}

std::string ConvertWithOffice(std::string_view bytes, std::string_view fromExt,
                              std::string_view filter, std::string_view toExt) {
  // A copy, so that one run uses the same program name and time-out from start to end.
  const OfficeConverterSettings settings = OfficeConverter();
  if (!FindOnPath(settings.program)) {
    throw ESheetError("Не найден конвертер LibreOffice (" + settings.program + ")");
  }
  ScratchDir dir;
  std::string input = dir.Path() + "/book." + std::string(fromExt);
  {
    // The block closes the stream, and so flushes it, before the child opens the file.
    std::ofstream out(input, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw ESheetError("Не удалось записать временный файл");
  }
  // A separate folder keeps the result apart from the input when both have the same extension.
  std::string outDir = dir.Path() + "/out";
  fs::create_directory(outDir);
  std::vector<std::string> args = {settings.program,
                                   "-env:UserInstallation=file://" + dir.Path() + "/profile",
                                   "--headless",
                                   "--norestore",
                                   "--nolockcheck",
                                   "--convert-to",
                                   std::string(filter),
                                   "--outdir",
                                   outDir,
                                   input};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends the helpers it starts too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which the kill of -pid relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, settings.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ESheetError("Не удалось запустить конвертер LibreOffice");

  int status = 0;
  if (!WaitFor(pid, settings.timeoutSeconds * 1000, status)) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw ESheetError("Конвертер LibreOffice не ответил за " +
                      std::to_string(settings.timeoutSeconds) + " с");
  }
  // The converter keeps the input's base name: for toExt "xlsx" the result is out/book.xlsx.
  std::string result = ReadAll(outDir + "/book." + std::string(toExt));
  // A child ended by a signal, a non-zero exit code and an empty result all count as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.empty()) {
    throw ESheetError("Конвертер LibreOffice не смог преобразовать файл");
  }
  return result;
}

}  // namespace morvanta
