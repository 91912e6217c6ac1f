#include "testkit/BuildCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "testkit/Process.h"

namespace morvanta::testkit {
namespace {

namespace fs = std::filesystem;

// Closing the descriptor releases the lock, also when the process dies.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + file.string());
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) throw std::runtime_error("cannot lock " + file.string());
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

void OpenSsl(const std::vector<std::string>& args) {
  const ProcessResult r = RunProgram("/usr/bin/openssl", args);
  if (r.exitCode != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

}  // namespace

std::string BuiltOnce(const std::string& name, const std::string& recipe,
                      const std::function<void(const std::string& folder)>& build) {
  char key[17];
  std::snprintf(key, sizeof key, "%016zx", std::hash<std::string>{}(recipe));
  const fs::path root = MORVANTA_TESTKIT_CACHE_DIR;
  const fs::path done = root / (name + "-" + key);
  if (fs::is_directory(done)) return done.string();

  fs::create_directories(root);
  // One lock per recipe: templates of one set with other hooks build side by side.
  FileLock lock(root / (name + "-" + key + ".lock"));
  if (fs::is_directory(done)) return done.string();  // made while this one waited
  const fs::path work = root / (name + "-" + key + ".part");
  fs::remove_all(work);  // left by a builder that died
  fs::create_directories(work);
  try {
    build(work.string());
  } catch (...) {
    std::error_code ec;
    fs::remove_all(work, ec);
    throw;
  }
  fs::rename(work, done);
  return done.string();
}

std::string RsaKeyPair() {
  return BuiltOnce("rsa-2048", "genrsa 2048; rsa -pubout", [](const std::string& folder) {
    OpenSsl({"genrsa", "-out", folder + "/private.pem", "2048"});
    OpenSsl({"rsa", "-in", folder + "/private.pem", "-pubout", "-out", folder + "/public.pem"});
  });
}

void CopyRsaKeyPair(const std::string& privateFile, const std::string& publicFile) {
  const std::string folder = RsaKeyPair();
  fs::copy_file(folder + "/private.pem", privateFile, fs::copy_options::overwrite_existing);
  fs::copy_file(folder + "/public.pem", publicFile, fs::copy_options::overwrite_existing);
}

}  // namespace morvanta::testkit
