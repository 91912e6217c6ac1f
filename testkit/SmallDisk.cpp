/*
 * Makes a directory, mounts a size-limited tmpfs on it and undoes both at the end. A refused mount
 * does not throw: mounted_ stays false and reason_ is set, while path_ still names a plain
 * directory on the disk beneath. Call Fill only once Mounted() is true, or it writes to that disk.
 */
#include "testkit/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace morvanta::testkit {

SmallDisk::SmallDisk(size_t bytes) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvanta-disk-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    reason_ = "cannot mount a tmpfs on " + path_ + ": " + std::strerror(errno);
  }
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

size_t SmallDisk::Fill(const std::string& name) const {
  std::string file = path_ + "/" + name;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + file);
  static const char kBlock[4096] = {};
  size_t total = 0;
  // A short write still counts; the loop ends when a write adds nothing, as with ENOSPC on a full
  // disk.
  for (;;) {
    ssize_t n = ::write(fd, kBlock, sizeof kBlock);
    if (n > 0) {
      total += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return total;
}

}  // namespace morvanta::testkit
