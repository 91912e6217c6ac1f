#include "platform/zip/ArchiveReader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive converts names through the thread's LC_CTYPE and fails on
// non-ASCII ones under "C"; a UTF-8 one is set for the calling thread alone.
class Utf8CtypeScope {
 public:
  Utf8CtypeScope() {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8CtypeScope() {
    if (previous_) uselocale(previous_);
  }
  Utf8CtypeScope(const Utf8CtypeScope&) = delete;
  Utf8CtypeScope& operator=(const Utf8CtypeScope&) = delete;

 private:
  locale_t previous_ = nullptr;
};

std::string ErrorText(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive error";
}

ArchivePtr Open(const std::string& fileName, const std::string& password) {
  // Tell a missing file from a damaged one, as a stream would.
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw EFOpenError("Cannot open file \"" + fileName + "\". " +
                      std::strerror(errno ? errno : EISDIR));
  }
  ArchivePtr a(archive_read_new());
  if (!a) throw EOutOfMemory("Out of memory");
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  archive_read_support_filter_gzip(a.get());
  if (!password.empty()) archive_read_add_passphrase(a.get(), password.c_str());
  if (archive_read_open_filename(a.get(), fileName.c_str(), 65536) != ARCHIVE_OK) {
    throw EZipError(ErrorText(a.get()));
  }
  return a;
}

// ARCHIVE_OK with the next entry, ARCHIVE_EOF at the end; EZipError else.
bool Next(archive* a, archive_entry*& entry) {
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return false;
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) throw EZipError(ErrorText(a));
  return true;
}

std::string NameOf(archive_entry* entry) {
  const char* s = archive_entry_pathname_utf8(entry);
  if (!s) s = archive_entry_pathname(entry);
  return s ? s : "";
}

}  // namespace

std::vector<std::string> ListArchive(const std::string& fileName, const std::string& password) {
  Utf8CtypeScope ctype;
  ArchivePtr a = Open(fileName, password);
  std::vector<std::string> names;
  archive_entry* entry = nullptr;
  while (Next(a.get(), entry)) {
    names.push_back(NameOf(entry));
    archive_read_data_skip(a.get());
  }
  return names;
}

std::string ExtractArchiveItem(const std::string& fileName, const std::string& password,
                               const std::string& itemName, uint64_t maxSize) {
  Utf8CtypeScope ctype;
  // An exact name wins over one that differs in letter case only, wherever
  // each stands, so the first pass looks for the exact one.
  for (int pass = 0; pass < 2; ++pass) {
    ArchivePtr a = Open(fileName, password);
    archive_entry* entry = nullptr;
    while (Next(a.get(), entry)) {
      std::string name = NameOf(entry);
      if (pass == 0 ? name != itemName : !SameTextAscii(name, itemName)) continue;
      bool encrypted = archive_entry_is_encrypted(entry);
      std::string out;
      char buf[65536];
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          if (encrypted) throw EZipPasswordError("Неверный пароль архива");
          throw EZipError(ErrorText(a.get()));
        }
        if (out.size() + uint64_t(n) > maxSize) {
          throw EInOutError("Распакованные данные превышают допустимый размер (1 ГиБ)");
        }
        out.append(buf, size_t(n));
      }
      return out;
    }
  }
  throw EZipError("Файл \"" + itemName + "\" не найден в архиве");
}

}  // namespace morvanta
