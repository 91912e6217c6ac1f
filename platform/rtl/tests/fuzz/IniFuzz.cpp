// INI files: any file reads and is written back byte for byte (an unended
// last line gains its end); a value written into it reads back, and the
// written file reads as it was written.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/rtl/IniFiles.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

// One file per process in a folder of its own, removed at exit.
const std::string& FilePath() {
  static const std::string path = [] {
    // Memory-backed where there is one: every input is written and synced.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string folder = base / "morvanta-ini-fuzz-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    static const std::string remove = folder;
    std::atexit([] { std::filesystem::remove_all(remove); });
    return folder + "/fuzz.ini";
  }();
  return path;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  const std::string& path = FilePath();
  WriteFile(path, text);
  TIniFile ini(path);
  // Unchanged, except that an unended last line gets a line end.
  const std::string written = ini.ToString();
  const bool ended = text.empty() || text.back() == '\n' || text.back() == '\r';
  MORVANTA_FUZZ_CHECK(written == text ||
                      (!ended && written.starts_with(text) && written.size() - size <= 2 &&
                       (written.ends_with('\n') || written.ends_with('\r'))));
  for (const std::string& section : ini.ReadSections()) {
    for (const std::string& key : ini.ReadSection(section))
      MORVANTA_FUZZ_CHECK(ini.ValueExists(section, key));
  }

  // A value of visible ASCII from the input's end, into its first section.
  std::string value;
  for (size_t i = size; i > 0 && value.size() < 40; --i) {
    if (data[i - 1] > ' ' && data[i - 1] < 0x7F) value.insert(value.begin(), char(data[i - 1]));
  }
  const std::vector<std::string> sections = ini.ReadSections();
  const std::string section = sections.empty() ? "Fuzz" : sections.front();
  ini.WriteString(section, "FuzzKey", value);
  MORVANTA_FUZZ_CHECK(ini.ReadString(section, "FuzzKey", "-") == value);
  ini.UpdateFile();
  TIniFile again(path);
  MORVANTA_FUZZ_CHECK(again.ToString() == ini.ToString());
  MORVANTA_FUZZ_CHECK(again.ReadString(section, "FuzzKey", "-") == value);
  return 0;
}
