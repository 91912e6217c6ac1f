// A temporary folder for one test, removed with everything in it when the
// object goes away. One thread.
#pragma once

#include <string>

namespace morvanta::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder, without a trailing slash.
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes (creating parent folders) or reads a file below the folder.
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// Removes the folders that test processes which are gone left behind (a test
// killed at its time limit). The first TempDir of each process does it.
void RemoveLeftTempDirs();

}  // namespace morvanta::testkit
