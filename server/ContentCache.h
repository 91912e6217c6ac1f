// The start-up snapshots the request road reads instead of the disk: the
// content cache of every file below htdocs, the web-service tree below
// htdocs/webservice, and the key texts of the certificates folder.
//
// The cache and the tree are filled on the main thread before the servers
// start and only read afterwards, by any thread and without a lock. The key
// texts may gain an entry later (AddKeyFile) and are guarded by their own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Streams.h"

namespace morvanta {

// A growable memory stream holding one cached file. Once in the cache an
// item is shared by every thread as a const object: readers take the bytes
// from View() (or Memory()/DataSize()) and never seek or write.
class TCacheItem : public TStream {
 public:
  TCacheItem() = default;
  ~TCacheItem() override;
  const char* ClassName() const override { return "TCacheItem"; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return size_; }
  // EStreamError "TCacheItem memory allocation failed" when the block
  // cannot be had (also for sizes beyond the 32-bit capacity).
  void SetSize(int64_t size) override;

  const char* Memory() const { return memory_; }
  int64_t DataSize() const { return size_; }
  int32_t Capacity() const { return capacity_; }
  std::string_view View() const {
    return memory_ ? std::string_view(memory_, size_t(size_)) : std::string_view();
  }

  void SetCapacity(int64_t capacity);
  void Clear();
  // Loading replaces the contents; a file is opened for reading only.
  // EFOpenError for a file that cannot be opened, EReadError for a short read.
  void LoadFromFile(const std::string& fileName);
  void LoadFromStream(TStream& source);
  void SaveToFile(const std::string& fileName) const;
  void SaveToStream(TStream& dest) const;

 protected:
  // Grows, shrinks or frees the block; newCapacity comes back rounded up to
  // a multiple of 8192 when it is positive and differs from the size.
  virtual char* Realloc(int64_t& newCapacity);

 private:
  char* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int32_t capacity_ = 0;
};

using TCacheItemPtr = std::shared_ptr<const TCacheItem>;

// A read-only stream over a shared cached item, for sending it as a reply
// body without copying the file per request. Its position is its own.
class TCachedContentStream : public TStream {
 public:
  explicit TCachedContentStream(TCacheItemPtr item) : item_(std::move(item)) {}
  const char* ClassName() const override { return "TCachedContentStream"; }
  int64_t Read(void* buffer, int64_t count) override;
  // EStreamError: a cached item is never written.
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return item_->DataSize(); }

 private:
  TCacheItemPtr item_;
  int64_t position_ = 0;
};

// Start-up, in this order, on the main thread (each journals its lines).
// The key files of WorkingPath() + "certificates/". A file that cannot be
// read or holds no PEM text is journalled and skipped.
void LoadKeyFiles();
// Every file below WorkingPath() + "htdocs", unless the marker file
// WorkingPath() + "nocache" exists. A file that cannot be cached is
// journalled and skipped.
void BuildContentCache();
// Every entry below WorkingPath() + "htdocs/webservice" (true for a folder).
void RegisterWebServiceTree();

// (Re)loads one key file by its full path; any thread.
void AddKeyFile(const std::string& path);

// The cached item under key ("/index.html", "/errors/404.html"), or null.
// Keys compare exactly, with case.
TCacheItemPtr FindCacheItem(std::string_view key);
// The cached item, else the file WorkingPath() + "htdocs" + key read now
// (files added after start, or everything when the cache is off); null when
// there is no such regular file or the key is not a plain path (empty, "."
// or ".." segments, backslashes). Raises the read error of an existing file
// that cannot be read.
TCacheItemPtr ReadHtdocsFile(std::string_view key);
// The file WorkingPath() + "htdocs" + key opened for reading from disk, for
// files the cache does not hold (sent in pieces, never read whole); null
// under the same conditions as ReadHtdocsFile. Raises when an existing
// file cannot be opened.
std::unique_ptr<TStream> OpenHtdocsFile(std::string_view key);

// The web-service tree: "/webservice/app.cj" -> true, ".../app.xml" -> false.
const std::map<std::string, bool>& WebServiceTree();

// The text of a key file by its file name; false when it is not loaded.
bool TryGetKeyText(std::string_view fileName, std::string& text);

// Tests: forget all three snapshots.
void TEST_ResetContentCache();

}  // namespace morvanta
