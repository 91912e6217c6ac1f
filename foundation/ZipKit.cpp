#include "foundation/ZipKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/zip/ZipWriter.h"

namespace morvanta {

namespace {

// A new file beside fileName that is renamed over it once whole, so that a
// save that fails (a full disk, a size limit) leaves the old archive whole.
// The new file gets the given permissions, or keeps the old one's mode (a
// new file or one that vanished meanwhile is private); it keeps the old
// owner where allowed; a symbolic link keeps pointing at the file it names.
class TFileBeside {
 public:
  TFileBeside(const std::string& fileName, int permissions) : fileName_(fileName) {
    std::string target = fileName;
    if (char* real = ::realpath(fileName.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    temp_ = folder + "." + base + ".XXXXXX";
    target_ = target;
    fd_ = ::mkstemp(temp_.data());
    if (fd_ < 0) {
      throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
    }
    int err = 0;
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0) {
      if (::fchown(fd_, old.st_uid, old.st_gid) != 0 && errno != EPERM) err = errno;
      if (err == 0 && permissions == kUmaskedFileMode && ::fchmod(fd_, old.st_mode & 07777) != 0) {
        err = errno;
      }
    }
    // mkstemp made it 0600; never wider than asked, not even for a moment.
    if (err == 0 && permissions != kUmaskedFileMode && ::fchmod(fd_, mode_t(permissions)) != 0) {
      err = errno;
    }
    if (err != 0) Fail(err);
  }
  // An unfinished file goes.
  ~TFileBeside() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }
  TFileBeside(const TFileBeside&) = delete;
  TFileBeside& operator=(const TFileBeside&) = delete;

  int Fd() const { return fd_; }
  const std::string& TempName() const { return temp_; }

  void Write(std::string_view bytes) {
    if (int err = WriteFully(fd_, bytes.data(), bytes.size())) Fail(err);
  }

  // Makes the file durable and puts it in the old one's place.
  void Commit() {
    int err = 0;
    if (::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    if (err == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) err = errno;
    if (err != 0) Fail(err);
  }

 private:
  [[noreturn]] void Fail(int err) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    throw EWriteError("Cannot write file \"" + fileName_ + "\". " + std::strerror(err));
  }

  std::string fileName_, target_, temp_;
  int fd_ = -1;
};

void ReplaceFileBytes(const std::string& fileName, std::string_view bytes, int permissions) {
  TFileBeside file(fileName, permissions);
  file.Write(bytes);
  file.Commit();
}

std::string WholeStream(TStream* stream) {
  if (!stream) throw Exception("TZipStream.Create: Stream must be assigned");
  stream->SetPosition(0);
  return stream->ReadRest();
}

}  // namespace

// A new archive file is written as entries are added, into the file beside
// it that Save puts in its place; its entries are never all in memory.
struct TZipStream::TStreamed {
  TStreamed(const std::string& fileName, int permissions)
      : file(fileName, permissions), writer(file.Fd(), fileName) {}
  TFileBeside file;
  ZipFileWriter writer;
  bool saved = false;
};

TZipStream::TZipStream(TStream* stream, std::string /*archiveName*/)
    : stream_(stream), archive_(WholeStream(stream)) {}

TZipStream::TZipStream(const std::string& fileName, uint16_t mode, int permissions)
    : fileName_(fileName), permissions_(permissions) {
  streaming_ = (mode & fmCreate) == fmCreate;
  if (!streaming_) archive_ = ZipArchive::FromFile(fileName);
}

TZipStream::~TZipStream() = default;

TZipStream::TStreamed& TZipStream::Streamed() {
  if (!failure_.empty()) throw EWriteError(failure_);
  if (!streamed_) streamed_ = std::make_unique<TStreamed>(fileName_, permissions_);
  return *streamed_;
}

void TZipStream::Materialize() {
  if (!streaming_) return;
  if (!failure_.empty()) throw EWriteError(failure_);
  if (streamed_ && streamed_->saved) {
    archive_ = ZipArchive::FromFile(fileName_);
  } else if (streamed_) {
    streamed_->writer.Finish();
    archive_ = ZipArchive::FromFile(streamed_->file.TempName());
  }
  streamed_.reset();
  streaming_ = false;
}

int TZipStream::Count() const {
  return streamed_ ? streamed_->writer.Count() : archive_.Count();
}

std::string TZipStream::EntryName(int index) const {
  return streamed_ ? streamed_->writer.EntryName(index) : archive_.EntryName(index);
}

void TZipStream::AddFromStream(const std::string& entryName, TStream& source) {
  if (streaming_ && !(streamed_ && streamed_->saved)) {
    source.SetPosition(0);
    Streamed().writer.Add(entryName, source, password_);
    return;
  }
  Materialize();
  // A memory stream is read in place: a large entry is not held twice.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
    archive_.Add(entryName, memory->View(), password_);
    return;
  }
  source.SetPosition(0);
  archive_.Add(entryName, source.ReadRest(), password_);
}

void TZipStream::Save() {
  if (streaming_) {
    TStreamed& streamed = Streamed();
    if (streamed.saved) return;
    try {
      streamed.writer.Finish();
      streamed.file.Commit();
    } catch (const EWriteError& e) {
      // The entries went with the file: later calls say so again.
      failure_ = e.Message();
      streamed_.reset();
      throw;
    }
    streamed.saved = true;
    return;
  }
  std::string bytes = archive_.ToBytes();
  if (!stream_) {
    ReplaceFileBytes(fileName_, bytes, permissions_);
    return;
  }
  stream_->SetPosition(0);
  stream_->WriteString(bytes);
  // Only cut: a stream that cannot resize can still take a growing archive.
  if (stream_->Size() > int64_t(bytes.size())) stream_->SetSize(int64_t(bytes.size()));
}

void TZipStream::ExtractToStream(const std::string& entryName, TStream& dest) {
  Materialize();
  int index = archive_.Find(entryName);
  if (index < 0) return;
  dest.WriteString(archive_.Extract(index, password_));
}

}  // namespace morvanta
