// A package of XML rows zipped through TZipStream into a file, against zlib
// at the same level in one thread (pigz -1 -p1, in its zip format) on the
// same file, plain and under a password, at 100 MB and 500 MB. Each side is
// a process of its own, timed from its start to its end by this one; ours
// reports its peak resident growth (VmHWM), the memory figure. The sides
// take turns (ours, theirs, theirs, ours) and the medians are compared
// (goal: at least 1.0x pigz's speed, 0.9x under the password, at most
// 16 MiB resident over the output). Every archive is checked with unzip -t
// and ours' entry compared with the source.
// Usage: [taskset -c CPU] zip_bench [megabytes...]   (100 and 500 by default)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "foundation/ZipKit.h"
#include "platform/rtl/Streams.h"

namespace {

using namespace morvanta;

constexpr const char* kPassword = "Пакет-2026";

// Rows as the institution package writes them: attributes of varied values.
void WriteRows(const std::string& fileName, int64_t bytes) {
  std::ofstream out(fileName, std::ios::binary);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<data>";
  static const char* const kNames[] = {"Фамилия", "Имя",   "Отчество", "ДатаРождения",
                                       "Класс",   "СНИЛС", "Адрес",    "Телефон"};
  int64_t written = 0;
  uint64_t state = 88172645463325252ull;
  std::string row;
  for (int64_t i = 0; written < bytes; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    row = "<row id=\"" + std::to_string(100000 + i / 8) + "\" name=\"" + kNames[i % 8] +
          "\" value=\"" + std::to_string(state % 1000000007) + " Значение " +
          std::to_string(state >> 40) + "\"/>";
    out << row;
    written += int64_t(row.size());
  }
  out << "</data>";
}

// One zip of ours, in the child: prints its peak resident growth in kB.
int Child(const std::string& source, const std::string& zipName, bool encrypted) {
  const long before = bench::StatusKb("VmRSS:");
  {
    TZipStream zip(zipName, fmCreate, 0600);
    if (encrypted) zip.SetPassword(kPassword);
    TFileStream in(source, fmOpenRead);
    zip.AddFromStream("package.xml", in);
    zip.Save();
  }
  std::printf("%ld\n", bench::StatusKb("VmHWM:") - before);
  return 0;
}

struct Timing {
  double seconds;  // from its start to its end, as a shell would time it
  double cpu;      // its user and system time
};

// Runs a program with its standard output to a file.
Timing RunTimed(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const bench::Clock::time_point start = bench::Clock::now();
  pid_t pid = 0;
  const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double seconds = bench::Seconds(start, bench::Clock::now());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  auto time = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {seconds, time(usage.ru_utime) + time(usage.ru_stime)};
}

std::string Quote(const std::string& s) {
  return "'" + s + "'";
}

void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

struct Case {
  int64_t megabytes;
  bool encrypted;
  std::vector<double> ours, theirs;        // seconds
  std::vector<double> oursCpu, theirsCpu;  // CPU seconds
  double growthMb = 0;
};

int Run(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100, 500};
  char selfPath[4096] = {};
  if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0)
    throw std::runtime_error("cannot find this program");
  const std::string pigz = "/usr/bin/pigz";
  if (::access(pigz.c_str(), X_OK) != 0)
    throw std::runtime_error("missing " + pigz + " (apt-get install pigz)");
  // In memory where there is a memory file system: the disk is neither
  // side's work, and ours makes its archive durable (fsync) before it puts
  // it in place, which pigz does not. ZIP_BENCH_DIR chooses another place.
  std::string base = "/tmp";
  if (const char* chosen = std::getenv("ZIP_BENCH_DIR")) {
    base = chosen;
  } else if (::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  }
  std::string folderTemplate = base + "/zip_bench.XXXXXX";
  if (!mkdtemp(folderTemplate.data())) throw std::runtime_error("cannot make a folder in " + base);
  const std::string dir = folderTemplate;
  std::vector<Case> cases;
  for (int64_t mb : sizes) {
    const std::string source = dir + "/package.xml";
    WriteRows(source, mb * 1000000);
    const std::string ours = dir + "/ours.zip", theirs = dir + "/theirs.zip";
    const std::string growth = dir + "/growth";
    for (bool encrypted : {false, true}) {
      Case c{mb, encrypted, {}, {}, {}, {}};
      const int rounds = mb >= 300 ? 3 : 5;
      auto runOurs = [&] {
        ::unlink(ours.c_str());
        const Timing t =
            RunTimed({selfPath, "--child", source, ours, encrypted ? "1" : "0"}, growth);
        c.ours.push_back(t.seconds);
        c.oursCpu.push_back(t.cpu);
        std::ifstream in(growth);
        long growthKb = -1;
        if (!(in >> growthKb)) throw std::runtime_error("the child reported nothing");
        c.growthMb = std::max(c.growthMb, growthKb / 1024.0);
      };
      // pigz has no password: the same plain work is the yardstick of both.
      auto runTheirs = [&] {
        const Timing t = RunTimed({pigz, "-1", "-p1", "-K", "-c", source}, theirs);
        c.theirs.push_back(t.seconds);
        c.theirsCpu.push_back(t.cpu);
      };
      runOurs();  // warm-up of the page cache and the programs
      runTheirs();
      c = Case{mb, encrypted, {}, {}, {}, {}, c.growthMb};
      for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
          runOurs();
          runTheirs();
        } else {
          runTheirs();
          runOurs();
        }
      }
      Shell("unzip -tq " + Quote(theirs) + " > /dev/null");
      const std::string password = encrypted ? "-P " + Quote(kPassword) + " " : "";
      Shell("unzip -tq " + password + Quote(ours) + " > /dev/null");
      Shell("unzip -p " + password + Quote(ours) + " package.xml | cmp -s - " + Quote(source));
      cases.push_back(c);
    }
    ::unlink(source.c_str());
    ::unlink(ours.c_str());
    ::unlink(theirs.c_str());
    ::unlink(growth.c_str());
  }
  ::rmdir(dir.c_str());

  std::printf("%-18s %8s %9s %8s %9s %9s %9s %6s\n", "work", "ours s", "pigz -1 s", "peak MiB",
              "cpu-ratio", "ratio", "goal", "met");
  for (const Case& c : cases) {
    const std::string work =
        std::to_string(c.megabytes) + " MB" + (c.encrypted ? ", password" : "");
    const double ours = bench::Median(c.ours), theirs = bench::Median(c.theirs);
    const double ratio = theirs / ours;
    const double cpuRatio = bench::Median(c.theirsCpu) / bench::Median(c.oursCpu);
    const double goal = c.encrypted ? 0.9 : 1.0;
    std::printf("%-18s %8.3f %9.3f %8.1f %8.2fx %8.2fx", work.c_str(), ours, theirs, c.growthMb,
                cpuRatio, ratio);
    bench::PrintGoal(goal, ratio >= goal && c.growthMb <= 16);
    std::printf(" (and at most 16 MiB)\n");
  }
  std::printf(
      "(in %s; both timed from process start to end, cpu-ratio from their user and system time;"
      " medians of rounds in turns: ours, theirs, theirs, ours; ratios = pigz -1 -p1's time /"
      " ours; load %s)\n",
      base.c_str(), bench::LoadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") {
    try {
      return Child(argv[2], argv[3], std::string(argv[4]) == "1");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zip_bench child: %s\n", e.what());
      return 1;
    }
  }
  return bench::Main("zip_bench", [&] { return Run(argc, argv); });
}
