#include "platform/zip/ZipArchive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/Streams.h"

namespace morvanta {

namespace {

// libzip leaves an archive without entries unwritten; ours is still a zip.
constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};

constexpr const char* kWrongPassword = "Неверный пароль архива";

std::string ErrorText(zip_error_t* error) {
  return zip_error_strerror(error);
}

[[noreturn]] void ThrowDamaged(const std::string& reason) {
  throw EZipError("Архив повреждён или не является zip-архивом (" + reason + ")");
}

[[noreturn]] void ThrowFailed(const std::string& reason) {
  throw EZipError("Ошибка zip-архива: " + reason);
}

// Folds ASCII and Cyrillic letters, the alphabets of the names the system
// writes; other characters compare as they are.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'A' && c <= 'Z') {
      out += char(c + 32);
    } else if ((c == 0xD0 || c == 0xD1) && i + 1 < s.size() &&
               (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      if (cp >= 0x410 && cp <= 0x42F) {
        cp += 0x20;
      } else if (cp >= 0x400 && cp <= 0x40F) {
        cp += 0x50;
      }
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
      ++i;
    } else {
      out += char(c);
    }
  }
  return out;
}

// An entry's data deflated here: libzip 1.7 deflates an entry that replaces
// a deflated one at its slowest level whatever level is asked for (about
// ten times the time of the fast level). A source that states its method,
// sizes and CRC is copied into the archive as it is.
struct Deflated {
  std::string bytes;
  uint64_t size = 0;
  uint32_t crc = 0;
  uint64_t at = 0;  // read position
  zip_error_t error;
};

zip_int64_t DeflatedSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* d = static_cast<Deflated*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      d->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      uint64_t n = std::min<uint64_t>(len, d->bytes.size() - d->at);
      std::memcpy(data, d->bytes.data() + d->at, n);
      d->at += n;
      return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &d->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = d->size;
      st->comp_size = d->bytes.size();
      st->comp_method = ZIP_CM_DEFLATE;
      st->encryption_method = ZIP_EM_NONE;
      st->crc = d->crc;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      // What libzip's deflate states for the fast level.
      auto* a = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &d->error);
      if (!a) return -1;
      a->valid |=
          ZIP_FILE_ATTRIBUTES_VERSION_NEEDED | ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
      a->version_needed = 20;
      a->general_purpose_bit_flags = 2 << 1;
      a->general_purpose_bit_mask = 0x0006;
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&d->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&d->error);
      delete d;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      zip_error_set(&d->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The data deflated raw at the fast level, as libzip would write it.
std::unique_ptr<Deflated> Deflate(std::string_view data) {
  auto d = std::make_unique<Deflated>();
  z_stream z{};
  // libzip's own settings: raw deflate, the largest window and memory level.
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EOutOfMemory("Out of memory");
  }
  // The output grows as it comes: the bound is about the data's own size,
  // the deflated text of a package a small part of it.
  const size_t bound = deflateBound(&z, uLong(data.size()));
  d->bytes.resize(std::min<size_t>(bound, data.size() / 8 + 4096));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = uInt(data.size());
  int rc = Z_OK;
  for (;;) {
    if (z.total_out == d->bytes.size()) {
      if (d->bytes.size() == bound) break;  // the bound always holds it
      d->bytes.resize(std::min(bound, 2 * d->bytes.size()));
    }
    z.next_out = reinterpret_cast<Bytef*>(d->bytes.data() + z.total_out);
    z.avail_out = uInt(d->bytes.size() - z.total_out);
    rc = deflate(&z, Z_FINISH);
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && z.avail_out != 0)) break;
  }
  d->bytes.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) ThrowFailed("deflate failed");
  d->size = data.size();
  d->crc = uint32_t(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), data.size()));
  zip_error_init(&d->error);
  return d;
}

}  // namespace

struct ZipArchive::Impl {
  // The archive's bytes. Our own reference keeps it alive across zip_close,
  // which writes the new archive into it.
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  bool dirty = false;  // additions not yet written into source

  ~Impl() {
    if (archive) zip_discard(archive);
    if (source) zip_source_free(source);
  }

  void Open() {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_keep(source);
    archive = zip_open_from_source(source, 0, &error);
    if (!archive) {
      zip_source_free(source);  // the reference taken for the archive
      std::string reason = ErrorText(&error);
      zip_error_fini(&error);
      ThrowDamaged(reason);
    }
    zip_error_fini(&error);
  }

  void Commit() {
    if (!dirty) return;
    dirty = false;
    if (zip_close(archive) < 0) {
      std::string reason = zip_strerror(archive);
      zip_discard(archive);
      archive = nullptr;
      Open();  // the source still holds the last written archive
      ThrowFailed(reason);
    }
    archive = nullptr;
    Open();
  }

  std::string SourceBytes() {
    zip_stat_t st;
    zip_stat_init(&st);
    // The open archive shares the source and its read position.
    if (zip_source_stat(source, &st) < 0 || zip_source_open(source) < 0) {
      ThrowFailed(zip_error_strerror(zip_source_error(source)));
    }
    if (zip_source_seek(source, 0, SEEK_SET) < 0) {
      std::string reason = zip_error_strerror(zip_source_error(source));
      zip_source_close(source);
      ThrowFailed(reason);
    }
    std::string out(st.size, '\0');
    uint64_t done = 0;
    while (done < st.size) {
      zip_int64_t n = zip_source_read(source, out.data() + done, st.size - done);
      if (n <= 0) break;
      done += uint64_t(n);
    }
    zip_source_close(source);
    out.resize(done);
    return out;
  }

  // Inflating stops at the end of the deflate stream, but saving copies
  // every unchanged entry raw, all of its stored compressed size: an entry
  // whose size runs past the archive's bytes would read well and then fail
  // every save. Read raw (and still encrypted) to the end, each is refused
  // here instead.
  void CheckRawExtents() {
    zip_int64_t count = zip_get_num_entries(archive, 0);
    char buffer[64 * 1024];
    for (zip_int64_t i = 0; i < count; ++i) {
      auto at = zip_uint64_t(i);
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(archive, at, 0, &st) < 0) ThrowDamaged(zip_strerror(archive));
      zip_file_t* file = zip_fopen_index(archive, at, ZIP_FL_ENCRYPTED);
      if (!file) ThrowDamaged(zip_strerror(archive));
      uint64_t done = 0;
      zip_int64_t n;
      while ((n = zip_fread(file, buffer, sizeof buffer)) > 0) done += uint64_t(n);
      std::string reason = n < 0 ? zip_file_strerror(file) : "";
      const int code = n < 0 ? zip_error_code_zip(zip_file_get_error(file)) : 0;
      zip_fclose(file);
      const bool sized = (st.valid & ZIP_STAT_COMP_SIZE) != 0;
      // libzip checks the CRC of a stored entry even over its still
      // encrypted bytes; that CRC is checked after decryption instead.
      const bool cipherTextCrc = code == ZIP_ER_CRC && IsEncrypted(st) &&
                                 (st.valid & ZIP_STAT_COMP_METHOD) &&
                                 st.comp_method == ZIP_CM_STORE && sized && done == st.comp_size;
      if (n < 0 && !cipherTextCrc) ThrowDamaged(reason);
      if (sized && done != st.comp_size) ThrowDamaged("Unexpected length of data");
    }
  }

  // Opens the entry for reading with the password. Where a password is
  // given the entry must be encrypted: a plain one is never taken for the
  // password's content. libzip checks the password's check byte here.
  zip_file_t* OpenEntry(zip_uint64_t at, const zip_stat_t& st, const std::string& password) {
    const bool encrypted = IsEncrypted(st);
    if (!password.empty() && !encrypted) throw EZipPasswordError(kWrongPassword);
    // Checked here: libzip 1.7 leaks the archive's source when it finds out
    // itself while opening the entry.
    if (encrypted && !zip_encryption_method_supported(st.encryption_method, 0)) {
      ThrowFailed("Encryption method not supported");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
      ThrowFailed("Compression method not supported");
    }
    zip_file_t* file =
        zip_fopen_index_encrypted(archive, at, 0, password.empty() ? nullptr : password.c_str());
    if (!file) {
      int code = zip_error_code_zip(zip_get_error(archive));
      if (code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD) {
        throw EZipPasswordError(kWrongPassword);
      }
      if (code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP)
        ThrowFailed(zip_strerror(archive));
      ThrowDamaged(zip_strerror(archive));
    }
    return file;
  }

  zip_stat_t Stat(zip_uint64_t at) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, at, 0, &st) < 0) ThrowDamaged(zip_strerror(archive));
    return st;
  }

  static bool IsEncrypted(const zip_stat_t& st) {
    return (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  }

  void CheckIndex(int index) const {
    if (index < 0 || index >= zip_get_num_entries(archive, 0)) {
      throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
  }
};

ZipArchive::ZipArchive() : ZipArchive(std::string_view()) {}

ZipArchive::ZipArchive(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  zip_error_t error;
  zip_error_init(&error);
  void* copy = nullptr;
  if (!bytes.empty()) {
    copy = std::malloc(bytes.size());
    if (!copy) throw EOutOfMemory("Out of memory");
    std::memcpy(copy, bytes.data(), bytes.size());
  }
  impl_->source = zip_source_buffer_create(copy, bytes.size(), 1, &error);
  if (!impl_->source) {
    std::free(copy);
    std::string reason = ErrorText(&error);
    zip_error_fini(&error);
    ThrowFailed(reason);
  }
  zip_error_fini(&error);
  impl_->Open();
  impl_->CheckRawExtents();
}

ZipArchive ZipArchive::FromFile(const std::string& fileName) {
  return ZipArchive(ReadFileBytes(fileName));
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

int ZipArchive::Count() const {
  return int(zip_get_num_entries(impl_->archive, 0));
}

std::string ZipArchive::EntryName(int index) const {
  impl_->CheckIndex(index);
  // Names without the UTF-8 flag that are not valid UTF-8 come back
  // converted from CP437, as the zip format prescribes.
  const char* name = zip_get_name(impl_->archive, zip_uint64_t(index), ZIP_FL_ENC_GUESS);
  if (!name) ThrowFailed(zip_strerror(impl_->archive));
  return name;
}

uint64_t ZipArchive::EntrySize(int index) const {
  impl_->CheckIndex(index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->archive, zip_uint64_t(index), 0, &st) < 0) {
    ThrowDamaged(zip_strerror(impl_->archive));
  }
  return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
}

int ZipArchive::Find(std::string_view name) const {
  int count = Count();
  std::string folded = FoldCase(name);
  int found = -1;
  for (int i = 0; i < count; ++i) {
    // A deleted entry has no name until the archive is written.
    const char* raw = zip_get_name(impl_->archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!raw) continue;
    std::string entry = raw;
    if (entry == name) return i;
    if (found < 0 && FoldCase(entry) == folded) found = i;
  }
  return found;
}

void ZipArchive::Add(const std::string& name, std::string_view data, const std::string& password) {
  if (name.empty() || name.find('\0') != std::string::npos) {
    throw EZipError("Недопустимое имя элемента архива");
  }
  // Checked first: a failure after zip_file_add could not be undone cleanly.
  if (!password.empty() && !zip_encryption_method_supported(ZIP_EM_TRAD_PKWARE, 1)) {
    ThrowFailed("Encryption method not supported");
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* entry = nullptr;
  // Encrypted entries go through libzip's own deflate, and so does the
  // empty one.
  if (password.empty() && !data.empty() && data.size() <= UINT32_MAX) {
    auto deflated = Deflate(data);
    entry = zip_source_function_create(DeflatedSource, deflated.get(), &error);
    if (entry) deflated.release();
  } else {
    void* copy = nullptr;
    if (!data.empty()) {
      copy = std::malloc(data.size());
      if (!copy) throw EOutOfMemory("Out of memory");
      std::memcpy(copy, data.data(), data.size());
    }
    entry = zip_source_buffer_create(copy, data.size(), 1, &error);
    if (!entry) std::free(copy);
  }
  if (!entry) {
    std::string reason = ErrorText(&error);
    zip_error_fini(&error);
    ThrowFailed(reason);
  }
  zip_error_fini(&error);

  zip_t* za = impl_->archive;
  zip_int64_t index = zip_file_add(za, name.c_str(), entry, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(entry);
    ThrowFailed(zip_strerror(za));
  }
  impl_->dirty = true;
  auto at = zip_uint64_t(index);
  // An entry replacing an encrypted one keeps its encryption unless told.
  if (zip_set_file_compression(za, at, ZIP_CM_DEFLATE, 1) < 0 ||
      (password.empty()
           ? zip_file_set_encryption(za, at, ZIP_EM_NONE, nullptr)
           : zip_file_set_encryption(za, at, ZIP_EM_TRAD_PKWARE, password.c_str())) < 0) {
    std::string reason = zip_strerror(za);
    zip_delete(za, at);
    ThrowFailed(reason);
  }
}

void ZipArchive::Delete(int index) {
  impl_->CheckIndex(index);
  if (zip_delete(impl_->archive, zip_uint64_t(index)) < 0)
    ThrowFailed(zip_strerror(impl_->archive));
  impl_->dirty = true;
}

void ZipArchive::CheckPassword(const std::string& password) {
  impl_->Commit();
  for (int i = 0; i < Count(); ++i) {
    const auto at = zip_uint64_t(i);
    if (password.empty()) {
      if (Impl::IsEncrypted(impl_->Stat(at))) throw EZipPasswordError(kWrongPassword);
      continue;
    }
    zip_fclose(impl_->OpenEntry(at, impl_->Stat(at), password));
  }
}

std::string ZipArchive::Extract(int index, const std::string& password, uint64_t maxSize) {
  impl_->CheckIndex(index);
  impl_->Commit();  // libzip reads only entries already written
  auto at = zip_uint64_t(index);

  const zip_stat_t st = impl_->Stat(at);
  const bool encrypted = Impl::IsEncrypted(st);
  const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
  auto tooLarge = [] {
    return EInOutError("Распакованные данные превышают допустимый размер (1 ГиБ)");
  };
  if (sized && st.size > maxSize) throw tooLarge();
  zip_file_t* file = impl_->OpenEntry(at, st, password);

  // Never inflated past the size the archive states: an entry that would
  // give more is damaged, found out within one buffer.
  const uint64_t limit = sized ? st.size : maxSize;
  std::string out;
  out.reserve(size_t(std::min<uint64_t>(sized ? st.size : 0, 16u << 20)));
  char buffer[64 * 1024];
  zip_int64_t n;
  // One byte past the limit is asked for, to find out whether there is more.
  auto want = [&] { return std::min<uint64_t>(sizeof buffer, limit - out.size() + 1); };
  while ((n = zip_fread(file, buffer, want())) > 0) {
    if (out.size() + uint64_t(n) > limit) {
      zip_fclose(file);
      if (!sized) throw tooLarge();
      ThrowDamaged("Unexpected length of data");
    }
    out.append(buffer, size_t(n));
  }
  std::string reason = n < 0 ? zip_file_strerror(file) : "";
  zip_fclose(file);
  if (n < 0 || (sized && out.size() != st.size)) {
    // A wrong key that slips past the one-byte header check yields noise:
    // inflate or the CRC refuses it.
    if (encrypted) throw EZipPasswordError(kWrongPassword);
    ThrowDamaged(n < 0 ? reason : "Unexpected length of data");
  }
  return out;
}

std::string ZipArchive::ToBytes() {
  impl_->Commit();
  if (Count() == 0) return std::string(kEmptyArchive, sizeof kEmptyArchive);
  return impl_->SourceBytes();
}

}  // namespace morvanta
