#include "platform/rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvanta {
namespace {

constexpr int64_t kCopyChunk = 64 * 1024;

std::string Quoted(const std::string& fileName) {
  return "\"" + fileName + "\". ";
}

[[noreturn]] void ThrowOpen(const std::string& fileName, int err) {
  throw EFOpenError("Cannot open file " + Quoted(fileName) + std::strerror(err));
}

[[noreturn]] void ThrowCreate(const std::string& fileName, int err) {
  throw EFCreateError("Cannot create file " + Quoted(fileName) + std::strerror(err));
}

// Opens fileName with O_CREAT and flags. Given permissions replace whatever
// the umask left, also on an existing file (which fchmod reaches before any
// byte is written); the file is never more open than asked in between.
int CreateFile(const std::string& fileName, int flags, int permissions) {
  const mode_t initial = permissions == kUmaskedFileMode ? 0666 : mode_t(permissions) & 0777;
  const int fd = ::open(fileName.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, initial);
  if (fd < 0) ThrowCreate(fileName, errno);
  if (permissions != kUmaskedFileMode && ::fchmod(fd, mode_t(permissions)) != 0) {
    const int err = errno;
    ::close(fd);
    ThrowCreate(fileName, err);
  }
  return fd;
}

}  // namespace

int WriteFully(int fd, const void* data, size_t left) {
  const char* p = static_cast<const char*>(data);
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {}  // namespace

// ---- TStream

int64_t TStream::Size() {
  int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::SetSize(int64_t) {
  throw EStreamError(std::string(ClassName()) + " cannot change its size");
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  char* p = static_cast<char*>(buffer);
  while (count > 0) {
    int64_t n = Read(p, count);
    if (n <= 0) throw EReadError("Stream read error");
    p += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  const char* p = static_cast<const char*>(buffer);
  while (count > 0) {
    int64_t n = Write(p, count);
    if (n <= 0) throw EWriteError("Stream write error");
    p += n;
    count -= n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count <= 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  std::string chunk(static_cast<size_t>(std::min(count, kCopyChunk)), '\0');
  int64_t left = count;
  while (left > 0) {
    int64_t n = std::min(left, kCopyChunk);
    source.ReadBuffer(chunk.data(), n);
    WriteBuffer(chunk.data(), n);
    left -= n;
  }
  return count;
}

std::string TStream::ReadRest() {
  int64_t left = Size() - Position();
  if (left <= 0) return {};
  std::string out(static_cast<size_t>(left), '\0');
  ReadBuffer(out.data(), left);
  return out;
}

// ---- TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  int64_t size = Size();
  if (count <= 0 || position_ < 0 || position_ >= size) return 0;
  int64_t n = std::min(count, size - position_);
  std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(n));
  position_ += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || position_ < 0) return 0;
  int64_t end = 0;
  if (__builtin_add_overflow(position_, count, &end)) throw EWriteError("Stream write error");
  CheckLimit(end);
  if (position_ == Size()) {
    data_.append(static_cast<const char*>(buffer), static_cast<size_t>(count));
    position_ = end;
    return count;
  }
  // Writing past the end fills the gap with zeros.
  if (end > Size()) data_.resize(static_cast<size_t>(end), '\0');
  std::memcpy(data_.data() + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = origin == TSeekOrigin::soBeginning ? 0
                 : origin == TSeekOrigin::soCurrent ? position_
                                                    : Size();
  if (__builtin_add_overflow(base, offset, &position_)) {
    position_ = base;
    throw EStreamError("Stream seek error");
  }
  return position_;
}

void TMemoryStream::CheckLimit(int64_t size) const {
  if (size > limit_) {
    throw EInOutError("Поток в памяти превышает допустимый размер (" + std::to_string(limit_) +
                      " байт)");
  }
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) throw EStreamError("Negative stream size");
  CheckLimit(size);
  data_.resize(static_cast<size_t>(size), '\0');
  if (position_ > size) position_ = size;
}

void TMemoryStream::Clear() {
  data_.clear();
  position_ = 0;
}

std::string TMemoryStream::TakeData() {
  std::string out = std::move(data_);
  Clear();
  return out;
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  data_ = ReadFileBytes(fileName);
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  int64_t size = source.Size();
  CheckLimit(size);
  std::string data(static_cast<size_t>(size), '\0');
  source.ReadBuffer(data.data(), size);
  data_ = std::move(data);
  position_ = 0;
}

void TMemoryStream::SaveToFile(const std::string& fileName) const {
  WriteFileBytes(fileName, data_);
}

void TMemoryStream::SaveToStream(TStream& dest) const {
  dest.WriteBuffer(data_.data(), static_cast<int64_t>(data_.size()));
}

// ---- TStringStream

TStringStream::TStringStream(std::string data) {
  data_ = std::move(data);
}

// ---- TFileStream

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, int permissions)
    : fileName_(fileName) {
  if ((mode & fmCreate) == fmCreate) {
    fd_ = CreateFile(fileName, O_RDWR | O_TRUNC, permissions);
    return;
  }
  int flags = O_RDONLY;
  if ((mode & 3) == fmOpenWrite) flags = O_WRONLY;
  if ((mode & 3) == fmOpenReadWrite) flags = O_RDWR;
  if (flags != O_RDONLY) flags |= O_NOFOLLOW;
  fd_ = ::open(fileName.c_str(), flags | O_CLOEXEC);
  if (fd_ < 0) ThrowOpen(fileName, errno);
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, static_cast<size_t>(count));
    if (n >= 0) return n;
    if (errno != EINTR) {
      throw EReadError("Cannot read file " + Quoted(fileName_) + std::strerror(errno));
    }
  }
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  int err = WriteFully(fd_, static_cast<const char*>(buffer), static_cast<size_t>(count));
  if (err != 0) throw EWriteError("Cannot write file " + Quoted(fileName_) + std::strerror(err));
  return count;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
               : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                  : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (pos < 0) throw EStreamError("Cannot seek file " + Quoted(fileName_) + std::strerror(errno));
  return pos;
}

void TFileStream::SetSize(int64_t size) {
  // As the classic stream does, the position moves to the new end.
  Seek(size, TSeekOrigin::soBeginning);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    throw EStreamError("Cannot set the size of file " + Quoted(fileName_) + std::strerror(errno));
  }
}

// ---- Whole files

std::string ReadFileBytes(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowOpen(fileName, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      throw EReadError("Cannot read file " + Quoted(fileName) + std::strerror(err));
    }
  }
  ::close(fd);
  return out;
}

namespace {

// Writes bytes and closes fd; the errno of a failure or 0. A full disk may
// only show at close on some file systems.
int WriteAndClose(int fd, std::string_view bytes) {
  int err = WriteFully(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

void WriteFileBytes(const std::string& fileName, std::string_view bytes, int permissions) {
  const int err = WriteAndClose(CreateFile(fileName, O_WRONLY | O_TRUNC, permissions), bytes);
  if (err != 0) throw EWriteError("Cannot write file " + Quoted(fileName) + std::strerror(err));
}

void WriteNewFileBytes(const std::string& fileName, std::string_view bytes, int permissions) {
  const int err = WriteAndClose(CreateFile(fileName, O_WRONLY | O_EXCL, permissions), bytes);
  if (err != 0) {
    ::unlink(fileName.c_str());
    throw EWriteError("Cannot write file " + Quoted(fileName) + std::strerror(err));
  }
}

void ForceDirectories(const std::string& path, int permissions) {
  // Each level in turn, so that every one made gets the permissions.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string level = path.substr(0, end);
    if (!level.empty() && ::mkdir(level.c_str(), 0700) == 0) {
      if (::chmod(level.c_str(), static_cast<mode_t>(permissions)) != 0) {
        throw EFCreateError("Cannot create folder " + Quoted(level) + std::strerror(errno));
      }
    } else if (!level.empty() && errno != EEXIST) {
      throw EFCreateError("Cannot create folder " + Quoted(level) + std::strerror(errno));
    }
    if (end == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw EFCreateError("Cannot create folder " + Quoted(path) + std::strerror(ENOTDIR));
  }
}

}  // namespace morvanta
