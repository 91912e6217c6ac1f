// A tmpfs of a few pages mounted for one test, to run code into a full disk.
// Mounting needs root (or CAP_SYS_ADMIN); where it is refused, Mounted() is
// false and Reason() says why, for the test to skip with. Unmounted (lazily,
// so an open file cannot keep it) and removed when the object goes away.
#pragma once

#include <cstddef>
#include <string>

namespace morvanta::testkit {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  // The mount point, without a trailing slash.
  const std::string& Path() const { return path_; }

  // Fills what is left with a file named name; returns its size. Removing
  // the file frees the space again.
  size_t Fill(const std::string& name) const;

 private:
  std::string path_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace morvanta::testkit
