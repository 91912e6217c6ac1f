// Zip reading: any bytes open as an archive or are refused with our
// exception; each entry extracts or is refused the same way; the entries
// that extract, stored in a new archive, read back unchanged. Read in place
// from a stream, what the layout check lets through reads as from memory.
#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"
#include "platform/zip/ZipArchive.h"

using namespace morvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inflating is bounded well below the real limit to keep runs fast.
  constexpr uint64_t kLimit = uint64_t(1) << 20;
  TStringStream stream{std::string(fuzz::AsText(data, size))};
  fuzz::Accepts([&] {
    ZipArchive inPlace = ZipArchive::FromStream(stream, 0, int64_t(size), 4);
    MORVANTA_FUZZ_CHECK(inPlace.Count() <= 4);
    ZipArchive inMemory(fuzz::AsText(data, size));
    MORVANTA_FUZZ_CHECK(inPlace.Count() == inMemory.Count());
    for (int i = 0; i < inPlace.Count(); ++i) {
      std::string a, b;
      const bool readA = fuzz::Accepts([&] { a = inPlace.Extract(i, "secret", kLimit); });
      const bool readB = fuzz::Accepts([&] { b = inMemory.Extract(i, "secret", kLimit); });
      MORVANTA_FUZZ_CHECK(readA == readB && a == b);
    }
    fuzz::Accepts([&] { inPlace.CheckPassword("secret", kLimit); });
  });

  std::vector<std::pair<std::string, std::string>> entries;
  const bool opened = fuzz::Accepts([&] {
    ZipArchive archive(fuzz::AsText(data, size));
    const int count = archive.Count();
    for (int i = 0; i < count; ++i) {
      std::string name = archive.EntryName(i);
      MORVANTA_FUZZ_CHECK(archive.Find(name) >= 0);
      for (const char* password : {"", "secret"}) {
        std::string bytes;
        if (fuzz::Accepts([&] { bytes = archive.Extract(i, password, kLimit); })) {
          MORVANTA_FUZZ_CHECK(bytes.size() <= kLimit);
          entries.emplace_back(name, std::move(bytes));
          break;
        }
      }
    }
  });
  if (!opened) return 0;

  ZipArchive copy;
  std::vector<std::pair<std::string, std::string>> added;
  for (const auto& entry : entries) {
    if (copy.Find(entry.first) >= 0) continue;
    if (fuzz::Accepts([&] { copy.Add(entry.first, entry.second); })) added.push_back(entry);
  }
  ZipArchive back(copy.ToBytes());
  MORVANTA_FUZZ_CHECK(back.Count() == static_cast<int>(added.size()));
  for (const auto& [name, bytes] : added) {
    const int index = back.Find(name);
    MORVANTA_FUZZ_CHECK(index >= 0);
    MORVANTA_FUZZ_CHECK(back.Extract(index) == bytes);
  }
  return 0;
}
