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
  // encrypted entry counts as a wrong password: the header check passes 1 in
  // 256 wrong ones). Inflating stops at the size the archive states: an entry
  // that would give more (or less) raises EZipError, as does other damaged
  // data. EInOutError when the stated size (or, without one, the content)
  // exceeds maxSize; EListError when index is out of range.
  std::string Extract(int index, const std::string& password = {},
                      uint64_t maxSize = kMaxZipInflatedSize);

  // Checks, without unpacking anything, that the password opens every entry:
  // each encrypted and the password's check byte right (EZipPasswordError
  // otherwise). With an empty password, EZipPasswordError when any entry is
  // encrypted. EZipError for an entry that cannot be opened.
  void CheckPassword(const std::string& password);

  // The whole archive, pending additions included. An archive without
  // entries is the 22-byte end record alone.
  std::string ToBytes();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvanta
