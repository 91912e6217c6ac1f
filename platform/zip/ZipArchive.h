// A zip archive held in memory, over libzip: open from bytes or a file, list
// entries, add deflated entries (optionally under the traditional PKWARE
// encryption), extract them, write the whole archive back to bytes.
// One thread at a time per archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

class TStream;

// A damaged or truncated archive, or a libzip call that failed.
MORVANTA_EXCEPTION_CLASS(EZipError, Exception);
// An encrypted entry read without its password or with a wrong one.
MORVANTA_EXCEPTION_CLASS(EZipPasswordError, EZipError);

// Inflated output beyond this raises EInOutError, so that a small hostile
// archive cannot exhaust memory.
inline constexpr uint64_t kMaxZipInflatedSize = uint64_t(1) << 30;

class ZipArchive {
 public:
  // An empty archive.
  ZipArchive();
  // The archive in bytes (copied); empty bytes give an empty archive.
  // EZipError when the bytes are not a readable zip archive, or when an
  // entry's stored data runs past them (it could not be copied on writing).
  explicit ZipArchive(std::string_view bytes);
  // EFOpenError when the file cannot be read; EZipError as above.
  static ZipArchive FromFile(const std::string& fileName);
  // The archive in length bytes of stream from offset, read where they lie
  // (never copied whole into memory) and only read: Add and Delete raise
  // EZipError. The stream must outlive the archive; reads move its position.
  // Made for archives from outside, so before any of it is taken in, its
  // layout is checked: the entries (local header, data, data descriptor)
  // from its first byte on, one after another, then the central directory
  // and the end record to its last byte, and at most maxEntries entries.
  // EZipError for anything else (data before, between or after them), as
  // for a damaged archive.
  static ZipArchive FromStream(TStream& stream, int64_t offset, int64_t length, int maxEntries);

  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  int Count() const;
  // The entry's name in UTF-8; EListError when index is out of range.
  std::string EntryName(int index) const;
  // The entry of that name: an exact match first, else the first one equal
  // without regard to letter case (Latin and Cyrillic); -1 when none.
  int Find(std::string_view name) const;
  // The entry Find finds; EZipError, as for a damaged archive, when none.
  int Require(std::string_view name) const;
  // The unpacked size the archive states for the entry (not checked until
  // it is extracted); EListError when index is out of range.
  uint64_t EntrySize(int index) const;

  // Adds the entry (replacing one of the same name), deflated at the fast
  // level, stored with the UTF-8 name flag; encrypted with the traditional
  // PKWARE cipher when password is not empty.
  void Add(const std::string& name, std::string_view data, const std::string& password = {});

  // Removes the entry; EListError when index is out of range. Indexes of
  // the other entries do not change until the archive is written.
  void Delete(int index);

  // The entry's content. With a password every entry read must be
  // encrypted: a plain one raises EZipPasswordError, as does an encrypted
  // entry with a missing or wrong password (a failed CRC or inflate of an
  // encrypted entry counts as a wrong password: the header check passes
  // about 2 in 256 wrong ones). Inflating stops at the size the archive
  // states: an entry that would give more (or less), or whose CRC is wrong,
  // raises EZipError, as does other damaged data. EInOutError when the
  // stated size (or, without one, the content) exceeds maxSize; EListError
  // when index is out of range.
  std::string Extract(int index, const std::string& password = {},
                      uint64_t maxSize = kMaxZipInflatedSize);

  // Proves that the password opens every entry, as Extract would read it:
  // each is decrypted and inflated to its end (nothing is kept) and must
  // give its stated size and CRC. The same errors as Extract; with a
  // password, an archive without entries is a wrong password too (nothing
  // of it proves the password). With an empty password, EZipPasswordError
  // when any entry is encrypted.
  void CheckPassword(const std::string& password, uint64_t maxSize = kMaxZipInflatedSize);

  // The whole archive, pending additions included. An archive without
  // entries is the 22-byte end record alone.
  std::string ToBytes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta
