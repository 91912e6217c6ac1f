// A package of XML rows zipped through TZipStream into a file, against the
// zip program at the same deflate level (zip -1) on the same file, plain and
// under a password, at 100 MB and 500 MB. Ours runs in a process of its own
// whose peak resident growth (VmHWM) is the memory figure; the two sides
// take turns round after round and the medians are compared (goal: at least
// 1.0x zip -1's speed, at most 16 MiB resident over the output). Every
// archive is checked with unzip -t and its entry compared with the source.
// Usage: zip_bench [megabytes...]   (100 and 500 by default)
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// One zip of ours, in the child: prints "seconds growth-kB".
int Child(const std::string& source, const std::string& zipName, bool encrypted) {
  const long before = bench::StatusKb("VmRSS:");
  const double seconds = bench::Timed([&] {
    TZipStream zip(zipName, fmCreate, 0600);
    if (encrypted) zip.SetPassword(kPassword);
    TFileStream in(source, fmOpenRead);
    zip.AddFromStream("package.xml", in);
    zip.Save();
  });
  std::printf("%.6f %ld\n", seconds, bench::StatusKb("VmHWM:") - before);
  return 0;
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
  std::vector<double> ours, theirs;
  double growthMb = 0;
};

int Run(int argc, char** argv) {
  std::vector<int64_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100, 500};
  char selfPath[4096] = {};
  if (readlink("/proc/self/exe", selfPath, sizeof selfPath - 1) <= 0)
    throw std::runtime_error("cannot find this program");
  char folderTemplate[] = "/tmp/zip_bench.XXXXXX";
  if (!mkdtemp(folderTemplate)) throw std::runtime_error("cannot make a folder");
  const std::string dir = folderTemplate;

  std::vector<Case> cases;
  for (int64_t mb : sizes) {
    const std::string source = dir + "/package.xml";
    WriteRows(source, mb * 1000000);
    const std::string ours = dir + "/ours.zip", theirs = dir + "/theirs.zip";
    for (bool encrypted : {false, true}) {
      Case c{mb, encrypted, {}, {}};
      const int rounds = mb >= 300 ? 3 : 5;
      for (int r = 0; r < rounds; ++r) {
        ::unlink(ours.c_str());
        const std::string child = Quote(selfPath) + " --child " + Quote(source) + " " +
                                  Quote(ours) + (encrypted ? " 1" : " 0");
        FILE* p = popen(child.c_str(), "r");
        double seconds = 0;
        long growthKb = 0;
        const int got = p ? std::fscanf(p, "%lf %ld", &seconds, &growthKb) : 0;
        if (!p || pclose(p) != 0 || got != 2) throw std::runtime_error("child failed: " + child);
        c.ours.push_back(seconds);
        c.growthMb = std::max(c.growthMb, growthKb / 1024.0);

        ::unlink(theirs.c_str());
        // From the file's folder, so that the entry has the same name.
        const std::string zip = "cd " + Quote(dir) + " && zip -q -1 " +
                                (encrypted ? "-P " + Quote(kPassword) + " " : "") + Quote(theirs) +
                                " package.xml";
        c.theirs.push_back(bench::Timed([&] { Shell(zip); }));
      }
      const std::string password = encrypted ? "-P " + Quote(kPassword) + " " : "";
      Shell("unzip -tq " + password + Quote(ours) + " > /dev/null");
      Shell("unzip -p " + password + Quote(ours) + " package.xml | cmp -s - " + Quote(source));
      cases.push_back(c);
    }
    ::unlink(source.c_str());
    ::unlink(ours.c_str());
    ::unlink(theirs.c_str());
  }
  ::rmdir(dir.c_str());

  std::printf("%-22s %12s %12s %10s %8s %7s %6s\n", "work", "ours s", "zip -1 s", "peak MiB",
              "ratio", "goal", "met");
  for (const Case& c : cases) {
    const std::string work =
        std::to_string(c.megabytes) + " MB" + (c.encrypted ? ", password" : "");
    const double ours = bench::Median(c.ours), theirs = bench::Median(c.theirs);
    const double ratio = theirs / ours;
    std::printf("%-22s %12.3f %12.3f %10.1f %7.2fx", work.c_str(), ours, theirs, c.growthMb, ratio);
    bench::PrintGoal(1.0, ratio >= 1.0 && c.growthMb <= 16);
    std::printf(" (and at most 16 MiB)\n");
  }
  std::printf("(medians of rounds in turns, ratio = zip -1's time / ours; load %s)\n",
              bench::LoadAverage().c_str());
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
