/*
 * Keeps requests for offline services as files under the program directory and lists them by age.
 * A request starts as a parameter file under a temporary name, then gets its optional body, and
 * becomes visible to readers through a rename that refuses to replace. Readers list a folder with
 * QueuedRequests and load parameters with LoadQueuedParams, which undoes the line encoding done on
 * writing. The folders are the shared state and no lock is held, so a file that vanishes midway is
 * expected. Clean-up removes what interrupted writes left behind.
 */
#include "server/ServiceQueues.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/qvLogs.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

// A write that has not finished within an hour was cut off (a killed
// process): its files are removed.
constexpr int64_t kStaleQueueFileSeconds = 3600;

// Drops one trailing slash so that callers can append "/" and a name: "/srv/q/" gives "/srv/q".
std::string ProgramFolder() {
  std::string base = WorkingPath();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Loops because write may take fewer bytes than asked: with 10 bytes and a first result of 4, the
// next call starts at offset 4 for 6. An interrupted call is repeated; a result of zero raises,
// which keeps the loop from spinning.
void WriteAll(int fd, const std::string& path, const char* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw EInOutError("Ошибка записи в файл " + path + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Creates a new file of its own (never an existing one), readable by the
// server's user only, and fills it with fill(fd). A failure on the way (a
// full disk, a body that breaks off) removes the file again and raises.
template <typename Fill>
void WriteNewFile(const std::string& path, Fill&& fill) {
  // O_EXCL makes an existing file an error, and this open sits outside the try block, so the
  // handler below never unlinks a file that was there before.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw EInOutError("Не удалось создать файл " + path + ": " + std::strerror(errno));
  try {
    fill(fd);
    // The result of close counts because some file systems report a failed write only there. fd
    // becomes -1 so that the handler does not close the same number again, which another thread
    // may have been given by then.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
      throw EInOutError("Ошибка записи в файл " + path + ": " + std::strerror(errno));
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
}

// The stream's bytes from its start go to the file piece by piece: a body
// of hundreds of megabytes never sits in memory whole.
void CopyStream(int fd, const std::string& path, TStream& data) {
  data.SetPosition(0);
  std::vector<char> buffer(1 << 16);
  for (int64_t n; (n = data.Read(buffer.data(), int64_t(buffer.size()))) > 0;)
    WriteAll(fd, path, buffer.data(), size_t(n));
}

// Nanoseconds let requests queued within one second still sort by age. A file whose status cannot
// be read gives 0 and sorts first.
int64_t FileTimeNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string EncodedParams(const TStringList& params) {
  std::string text;
  for (const std::string& line : params.Items()) {
    text += EncodeQueueLine(line);
    text += "\r\n";
  }
  return text;
}

}  // namespace

// The percent sign is encoded as well, or a literal "%0D" in a value would come back as a line
// break: "a%0D" is stored as "a%250D" and decodes to "a%0D".
std::string EncodeQueueLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c == '%')
      out += "%25";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string DecodeQueueLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    // Near the end of the line the piece is shorter than three characters and matches no code, so
    // a lone "%" stays. A decoded result is not looked at again: "%250A" gives "%0A", not a line
    // feed.
    const std::string_view code = line.substr(i, 3);
    if (code == "%25" || SameTextAscii(code, "%0D") || SameTextAscii(code, "%0A")) {
      out += code == "%25" ? '%' : (LowerAsciiChar(code[2]) == 'd' ? '\r' : '\n');
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

void LoadQueuedParams(const std::string& path, TStringList& params) {
  params.LoadFromFile(path);
  // Decoding comes after the file has been split into lines; the other way round, a decoded line
  // break would split one parameter in two.
  for (int i = 0; i < params.Count(); ++i) params.SetStrings(i, DecodeQueueLine(params.Strings(i)));
}

std::string ParamItem(std::string_view name, std::string_view value) {
  std::string item;
  item.reserve(name.size() + value.size() + 1);
  // Each turn copies the text before the next "=" and drops it from the view. Name "a=b" with
  // value "1=2" gives "a%3Db=1=2", so the first "=" in the item ends the name.
  for (size_t eq; (eq = name.find('=')) != std::string_view::npos;) {
    item.append(name.substr(0, eq));
    item += "%3D";
    name.remove_prefix(eq + 1);
  }
  item.append(name);
  item += '=';
  item += value;
  return item;
}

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
  // Tries mkdir first and looks afterwards: a folder made by another thread in between shows as
  // EEXIST and is accepted, provided the path really is a folder.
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
    // A failed type query counts as not a folder, so the entry is listed; a link to a folder is
    // left out. Names are collected first so that callers can delete without disturbing the
    // iteration.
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

std::string EnsureServiceFolder(const char* root, const std::string& appName,
                                const std::string& serviceName) {
  std::string folder = ProgramFolder();
  EnsureQueueFolder(folder);
  // Levels are made from the outside in because mkdir makes one level at a time. The names are
  // used as given, so AddRequestToQueueIn checks them before calling.
  for (const std::string& level : {std::string(root), appName, serviceName}) {
    folder += "/" + level;
    EnsureQueueFolder(folder);
  }
  return folder;
}

std::string AddRequestToQueueIn(const std::string& appName, const std::string& serviceName,
                                const TStringList& params, TStream* data, const std::string& id) {
  std::string requestId = id;
  if (!requestId.empty()) {
    // Cuts from the last dot: "a.b.req" becomes "a.b". An id of just ".req" becomes empty and is
    // then refused by the segment test.
    size_t dot = requestId.rfind('.');
    if (dot != std::string::npos) requestId.erase(dot);
  } else {
    requestId = NewGuidText();
  }
  if (!IsQueueNameSegment(appName) || !IsQueueNameSegment(serviceName) ||
      !IsQueueNameSegment(requestId)) {
    throw Exception("Некорректное имя");
  }
  const std::string base = EnsureServiceFolder("htdata-in", appName, serviceName) + "/" + requestId;
  const std::string req = base + ".req";
  const std::string tmp = req + ".tmp";
  const std::string pst = base + ".pst";
  struct stat st {};
  // Answers the usual duplicate before a large body is copied. The rename below decides when two
  // calls with one id run together.
  if (::lstat(req.c_str(), &st) == 0) {
    throw EInOutError("Запрос " + requestId + " уже есть в очереди");
  }
  std::vector<std::string> created;
  try {
    const std::string lines = EncodedParams(params);
    WriteNewFileBytes(tmp, lines, 0600);
    created.push_back(tmp);
    if (data != nullptr) {
      WriteNewFile(pst, [&](int fd) { CopyStream(fd, pst, *data); });
      created.push_back(pst);
    }
    // A request of the same id that appeared meanwhile is not replaced.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, req.c_str(), RENAME_NOREPLACE) != 0) {
      throw EInOutError("Не удалось переименовать файл " + tmp + ": " + std::strerror(errno));
    }
  } catch (...) {
    for (const std::string& path : created) ::unlink(path.c_str());
    throw;
  }
  return requestId;
}

void RemoveStaleQueueFiles(const std::string& folder) {
  const int64_t limit = LocalDateTimeToUnix(Now()) - kStaleQueueFileSeconds;
  auto remove = [&](const std::string& name) {
    const std::string path = folder + "/" + name;
    if (::unlink(path.c_str()) == 0) LogMessage("Удален незавершенный файл очереди " + path);
  };
  for (const std::string& name : PlainFilesOf(folder)) {
    if (!name.ends_with(".tmp")) continue;
    struct stat st {};
    if (::stat((folder + "/" + name).c_str(), &st) != 0 || st.st_mtime >= limit) continue;
    remove(name);
    // The body of a request whose parameters never got their final name.
    if (name.ends_with(".req.tmp")) {
      // The eight characters are ".req.tmp": "42.req.tmp" gives "42", and "42.pst" goes unless
      // "42.req" exists, whose body it would be.
      const std::string base = name.substr(0, name.size() - 8);
      if (::stat((folder + "/" + base + ".req").c_str(), &st) != 0) remove(base + ".pst");
    }
  }
}

void RemoveStaleQueueFilesEverywhere() {
  const std::string root = ProgramFolder() + "/htdata-in";
  std::error_code ec;
  for (std::filesystem::directory_iterator app(root, ec), end; !ec && app != end;
       app.increment(ec)) {
    std::error_code inner;
    if (!app->is_directory(inner)) continue;
    for (std::filesystem::directory_iterator service(app->path(), inner); !inner && service != end;
         service.increment(inner)) {
      std::error_code type;
      if (service->is_directory(type)) RemoveStaleQueueFiles(service->path().string());
    }
  }
}

std::vector<std::string> QueuedRequests(const std::string& folder) {
  std::vector<std::pair<int64_t, std::string>> requests;
  for (std::string& name : PlainFilesOf(folder)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".req") == 0) {
      requests.emplace_back(FileTimeNs(folder + "/" + name), std::move(name));
    }
  }
  // Times were read once, before sorting; asking the file system during comparison could give
  // changing answers and break the order the sort relies on.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(requests.size());
  for (auto& r : requests) names.push_back(std::move(r.second));
  return names;
}

}  // namespace morvanta
