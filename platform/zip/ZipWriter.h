// A zip archive written front to back into a file: each entry is deflated
// at the fast level (and encrypted with the traditional PKWARE cipher under
// a password) while its source is read, then its header is patched with the
// sizes and CRC; the central directory comes at the end. Memory stays flat
// whatever the entries' sizes. The layout is the one ZipArchive writes, so
// either reads what the other wrote. One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/zip/ZipArchive.h"

namespace morvanta {

class TStream;

class ZipFileWriter {
 public:
  // fd is borrowed and written from offset 0; fileName names it in errors.
  ZipFileWriter(int fd, std::string fileName);
  ~ZipFileWriter();
  ZipFileWriter(const ZipFileWriter&) = delete;
  ZipFileWriter& operator=(const ZipFileWriter&) = delete;

  // Adds source's content from its position to its end, replacing an entry
  // of the same name (whose bytes stay in the file, out of the directory).
  // EZipError for a bad name or an entry past the classic format's 4 GiB;
  // EWriteError when the file cannot be written. A failed entry leaves
  // nothing behind.
  void Add(const std::string& name, TStream& source, const std::string& password = {});

  int Count() const { return int(entries_.size()); }
  // EListError when index is out of range.
  std::string EntryName(int index) const;

  // Writes the central directory and the end record and flushes: the file
  // is then a whole archive. Adding afterwards is not allowed.
  void Finish();

 private:
  struct Entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t time = 0, date = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0, size = 0;
    uint64_t offset = 0;
  };

  void Put(const void* data, size_t size);
  void Flush();
  void WriteAt(uint64_t offset, const void* data, size_t size);
  [[noreturn]] void Fail(int error);

  int fd_;
  std::string fileName_;
  std::vector<char> buffer_;  // output not yet written
  uint64_t offset_ = 0;       // bytes of the archive so far, the buffer's included
  std::vector<Entry> entries_;
  bool finished_ = false;
};

}  // namespace morvanta
