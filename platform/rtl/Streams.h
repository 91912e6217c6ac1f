// The stream family: a position-based byte stream with memory, file and
// string implementations. Scripts see these by their class names.
// One thread at a time per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

MORVANTA_EXCEPTION_CLASS(EStreamError, Exception);
MORVANTA_EXCEPTION_CLASS(EFOpenError, EStreamError);
MORVANTA_EXCEPTION_CLASS(EFCreateError, EStreamError);
MORVANTA_EXCEPTION_CLASS(EReadError, EStreamError);
MORVANTA_EXCEPTION_CLASS(EWriteError, EStreamError);

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual const char* ClassName() const { return "TStream"; }

  // Reads up to count bytes; returns how many were read (0 at the end).
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes up to count bytes; returns how many were written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Returns the new position. Seeking past the end is allowed.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }
  virtual int64_t Size();
  // Grows or cuts the stream; EStreamError where not supported.
  virtual void SetSize(int64_t size);

  // Exactly count bytes or EReadError "Stream read error" / EWriteError "Stream write error".
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteString(std::string_view bytes) { WriteBuffer(bytes.data(), int64_t(bytes.size())); }
  // Copies count bytes from source's current position; count 0 copies the
  // whole source from its beginning. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);
  // The bytes from the current position to the end.
  std::string ReadRest();
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  const char* ClassName() const override { return "TMemoryStream"; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t size) override;

  void Clear();
  // A cap on the size: a write or resize past it raises EInOutError. None by default.
  void SetSizeLimit(int64_t limit) { limit_ = limit; }
  // Room for size bytes in all, so that a writer knowing its size grows the
  // buffer once.
  void Reserve(size_t size) { data_.reserve(size); }
  // The contents; valid until the next write or resize.
  const char* Memory() const { return data_.data(); }
  char* Memory() { return data_.data(); }
  std::string_view View() const { return data_; }
  // Moves the buffer out (the stream is left empty).
  std::string TakeData();

  // Replace the contents; the position goes to 0. EFOpenError when the file
  // cannot be read.
  void LoadFromFile(const std::string& fileName);
  void LoadFromStream(TStream& source);
  // Write all contents, whatever the position. EFCreateError on failure.
  void SaveToFile(const std::string& fileName) const;
  void SaveToStream(TStream& dest) const;

 protected:
  std::string data_;
  int64_t position_ = 0;

 private:
  void CheckLimit(int64_t size) const;
  int64_t limit_ = INT64_MAX;
};

// A memory stream whose contents are read and set as text.
class TStringStream : public TMemoryStream {
 public:
  explicit TStringStream(std::string data = {});
  const char* ClassName() const override { return "TStringStream"; }
  const std::string& DataString() const { return data_; }
};

// File open modes, as the classic constants.
inline constexpr uint16_t fmCreate = 0xFF00;
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
// Share flags are accepted and ignored.
inline constexpr uint16_t fmShareDenyNone = 0x0040;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;

// No permission given: a new file gets 0666 before the umask.
inline constexpr int kUmaskedFileMode = -1;

class TFileStream : public TStream {
 public:
  // fmCreate creates or truncates; with permissions (e.g. 0600) the file ends
  // with exactly those whatever the umask, also an existing one it truncates,
  // so rewriting never leaves a file more open than asked. The other modes
  // open an existing file. A file opened for writing is never reached
  // through a symbolic link: a link in its place fails the open (someone
  // else may have put it there). EFCreateError 'Cannot create file "x".
  // <reason>' or EFOpenError 'Cannot open file "x". <reason>'.
  TFileStream(const std::string& fileName, uint16_t mode, int permissions = kUmaskedFileMode);
  ~TFileStream() override;
  const char* ClassName() const override { return "TFileStream"; }

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
  int fd_ = -1;
};

// Writes all bytes to a descriptor, retrying short writes and EINTR.
// Returns 0 or the errno of the failure.
int WriteFully(int fd, const void* data, size_t count);

// Whole-file helpers for code that does not need a stream. Permissions and
// symbolic links as for TFileStream.
std::string ReadFileBytes(const std::string& fileName);  // EFOpenError
// EFCreateError, or EWriteError when a write fails.
void WriteFileBytes(const std::string& fileName, std::string_view bytes,
                    int permissions = kUmaskedFileMode);
// Writes a file that must not exist yet (never overwrites; EFCreateError when
// it exists). A failed write removes the file it created (EWriteError).
void WriteNewFileBytes(const std::string& fileName, std::string_view bytes, int permissions);

// Makes every missing folder of path, each with exactly permissions whatever
// the umask; existing ones are left as they are. The server's own data is
// private by default; only folders published to others (htdocs, web-site
// output) ask for 0755. EFCreateError 'Cannot create folder "x". <reason>'.
inline constexpr int kPrivateFolderMode = 0700;
void ForceDirectories(const std::string& path, int permissions = kPrivateFolderMode);

}  // namespace morvanta
