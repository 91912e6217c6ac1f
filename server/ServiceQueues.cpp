#include "server/ServiceQueues.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/qvLogs.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"

namespace morvanta {

bool IsQueueNameSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

void EnsureQueueFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  }
  throw EInOutError("Не удалось создать каталог " + folder + ": " + std::strerror(errno));
}

std::vector<std::string> PlainFilesOf(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_directory(typeEc)) names.push_back(it->path().filename().string());
  }
  return names;
}

bool EmptyFolder(const std::string& folder) {
  bool ok = true;
  for (const std::string& name : PlainFilesOf(folder)) {
    std::string path = folder + "/" + name;
    if (::unlink(path.c_str()) == 0) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile: deleted all the same
    LogMessage("Не удалось удалить файл \"" + path + "\", код 0");
    ok = false;
  }
  return ok;
}

void PrepareQueueFolders(const std::string& taskRef) {
  size_t colon = taskRef.find(':');
  if (colon == std::string::npos) return;
  std::string app = taskRef.substr(0, colon);
  std::string service = taskRef.substr(colon + 1);
  if (!IsQueueNameSegment(app) || !IsQueueNameSegment(service)) {
    throw Exception("Некорректное имя");
  }
  std::string base = WorkingPath();
  if (!base.empty() && base.back() == '/') base.pop_back();
  EnsureQueueFolder(base);
  for (const char* root : {"htdata-in", "htdata-out"}) {
    std::string rootPath = base + "/" + root;
    EnsureQueueFolder(rootPath);
    EnsureQueueFolder(rootPath + "/" + app);
    std::string folder = rootPath + "/" + app + "/" + service;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      EnsureQueueFolder(folder);
      continue;
    }
    // The service's task may be draining the folder at the same moment.
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (EmptyFolder(folder)) break;
      SleepMs(10);
    }
  }
}

}  // namespace morvanta
