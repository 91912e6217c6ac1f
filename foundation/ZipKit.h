// The zip stream: a zip archive kept in a caller's stream or in a zip file.
// Added entries are deflated at the fast level and, when a password is set,
// encrypted with the traditional PKWARE cipher. A new zip file (fmCreate) is
// written as entries are added, in memory of a few MiB whatever their size.
// One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/rtl/Streams.h"
#include "platform/zip/ZipArchive.h"  // EZipError, EZipPasswordError

namespace morvanta {

class TZipStream {
 public:
  // Opens the archive the stream holds (read from its beginning), or starts
  // an empty one when the stream is empty. The stream is borrowed and must
  // outlive this object; the archive name is not stored. EZipError when the
  // stream holds something other than a readable zip archive.
  TZipStream(TStream* stream, std::string archiveName);
  // Opens an existing zip file, or starts an empty archive for it with
  // fmCreate; Save writes back to it. Share flags are accepted and ignored.
  // With permissions (e.g. 0600) the saved file has exactly those from its
  // first byte; without, a rewritten file keeps its old mode. EFOpenError when
  // the file cannot be read.
  TZipStream(const std::string& fileName, uint16_t mode, int permissions = kUmaskedFileMode);
  virtual ~TZipStream();
  TZipStream(const TZipStream&) = delete;
  TZipStream& operator=(const TZipStream&) = delete;

  virtual const char* ClassName() const { return "TZipStream"; }

  // Encrypts entries added afterwards and decrypts extracted ones; empty
  // means no encryption.
  void SetPassword(std::string password) { password_ = std::move(password); }
  const std::string& Password() const { return password_; }

  // Adds the source's whole content (from its beginning) as one entry,
  // replacing an entry of the same name.
  void AddFromStream(const std::string& entryName, TStream& source);

  // Writes the whole archive into the stream from position 0, cutting off
  // what was there beyond it, or into a new file that then replaces the old
  // one in one step (EFCreateError, EWriteError; the old file stays whole).
  void Save();

  // Writes the unpacked entry at dest's position; the name is matched
  // without regard to letter case, and a missing name writes nothing.
  // EZipPasswordError "Неверный пароль архива" for a missing or wrong
  // password; EZipError for a damaged entry; EInOutError past 1 GiB.
  void ExtractToStream(const std::string& entryName, TStream& dest);

  int Count() const;
  // EListError when index is out of range.
  std::string EntryName(int index) const;

 private:
  struct TStreamed;
  TStreamed& Streamed();
  // Turns a streamed archive into one held in memory, for what only that can do.
  void Materialize();

  TStream* stream_ = nullptr;  // null for a file
  std::string fileName_;
  int permissions_ = kUmaskedFileMode;
  std::string password_;
  ZipArchive archive_;
  // A file opened with fmCreate is streamed: each entry is deflated into
  // the file as it is added, and Save only finishes it.
  bool streaming_ = false;
  std::unique_ptr<TStreamed> streamed_;
  std::string failure_;  // a failed streamed save, said again by later calls
};

}  // namespace morvanta
