// A static file taken for a reply: from the content cache (a shared item read
// through its own stream, as the server's send loop reads a reply body)
// against reading the same file from the disk per request (the nocache path).
//   content_cache_bench
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "foundation/qvLogs.h"
#include "platform/rtl/Streams.h"
#include "server/ContentCache.h"

namespace {

constexpr int kRequests = 2000;
constexpr int64_t kBlock = 64 * 1024;

// Sends (here: reads into one block) the whole stream, as a reply body goes out.
int64_t Drain(morvanta::TStream& body, char* block) {
  int64_t total = 0;
  body.SetPosition(0);
  for (int64_t n; (n = body.Read(block, kBlock)) > 0;) total += n;
  return total;
}

int Run() {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("morvanta-cache-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "htdocs");
  morvanta::TEST_ResetLog(dir.string() + "/");
  const std::vector<std::pair<const char*, size_t>> files = {
      {"/small.css", 1024}, {"/page.html", 64 * 1024}, {"/bundle.js", 1024 * 1024}};
  for (const auto& [key, size] : files)
    morvanta::WriteFileBytes(dir.string() + "/htdocs" + key, std::string(size, 'x'));
  morvanta::BuildContentCache();

  std::vector<char> block(kBlock);
  std::vector<bench::Comparison> rows;
  for (const auto& [key, size] : files) {
    const std::string path = dir.string() + "/htdocs" + key;
    int64_t sink = 0;
    double cached = bench::BestSeconds([&] {
      return bench::Timed([&] {
        for (int i = 0; i < kRequests; ++i) {
          morvanta::TCachedContentStream body(morvanta::FindCacheItem(key));
          sink += Drain(body, block.data());
        }
      });
    });
    double disk = bench::BestSeconds([&] {
      return bench::Timed([&] {
        for (int i = 0; i < kRequests; ++i) {
          morvanta::TFileStream body(path, morvanta::fmOpenRead);
          sink += Drain(body, block.data());
        }
      });
    });
    if (sink == 0) std::printf("nothing read\n");
    rows.push_back({key, double(size) * kRequests / 1e6, cached, disk});
  }
  bench::PrintComparisons("cache", "disk", rows, 1.0);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  return bench::Main("content_cache_bench", Run);
}
