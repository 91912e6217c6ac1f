#include "foundation/ZipKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace morvanta {

namespace {

// Writes bytes into a new file beside fileName and renames it over it, so
// that a save that fails (a full disk, a size limit) leaves the old archive
// whole. The new file gets the given permissions, or keeps the old one's mode
// (a new file or one that vanished meanwhile is private); it keeps the old
// owner where allowed; a symbolic link keeps pointing at the file it names.
void ReplaceFileBytes(const std::string& fileName, std::string_view bytes, int permissions) {
  std::string target = fileName;
  if (char* real = ::realpath(fileName.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = folder + "." + base + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    throw EFCreateError("Cannot create file \"" + fileName + "\". " + std::strerror(errno));
  }
  int err = 0;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) err = errno;
    if (err == 0 && permissions == kUmaskedFileMode && ::fchmod(fd, old.st_mode & 07777) != 0) {
      err = errno;
    }
  }
  // mkstemp made it 0600; never wider than asked, not even for a moment.
  if (err == 0 && permissions != kUmaskedFileMode && ::fchmod(fd, mode_t(permissions)) != 0) {
    err = errno;
  }
  if (err == 0) err = WriteFully(fd, bytes.data(), bytes.size());
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw EWriteError("Cannot write file \"" + fileName + "\". " + std::strerror(err));
  }
}

std::string WholeStream(TStream* stream) {
  if (!stream) throw Exception("TZipStream.Create: Stream must be assigned");
  stream->SetPosition(0);
  return stream->ReadRest();
}

}  // namespace

TZipStream::TZipStream(TStream* stream, std::string /*archiveName*/)
    : stream_(stream), archive_(WholeStream(stream)) {}

TZipStream::TZipStream(const std::string& fileName, uint16_t mode, int permissions)
    : fileName_(fileName), permissions_(permissions) {
  if ((mode & fmCreate) != fmCreate) archive_ = ZipArchive::FromFile(fileName);
}

TZipStream::~TZipStream() = default;

void TZipStream::AddFromStream(const std::string& entryName, TStream& source) {
  // A memory stream is read in place: a large entry is not held twice.
  if (auto* memory = dynamic_cast<TMemoryStream*>(&source)) {
    archive_.Add(entryName, memory->View(), password_);
    return;
  }
  source.SetPosition(0);
  archive_.Add(entryName, source.ReadRest(), password_);
}

void TZipStream::Save() {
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
  int index = archive_.Find(entryName);
  if (index < 0) return;
  dest.WriteString(archive_.Extract(index, password_));
}

}  // namespace morvanta
