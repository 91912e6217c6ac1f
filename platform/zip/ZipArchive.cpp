#include "platform/zip/ZipArchive.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// An archive lying in a window of a caller's stream, read in place.
struct StreamWindow {
  StreamWindow(TStream& s, int64_t from, int64_t size) : stream(&s), offset(from), length(size) {
    zip_error_init(&error);
  }
  ~StreamWindow() { zip_error_fini(&error); }
  StreamWindow(const StreamWindow&) = delete;
  StreamWindow& operator=(const StreamWindow&) = delete;

  TStream* stream;
  int64_t offset;
  int64_t length;
  int64_t at = 0;  // read position within the window
  zip_error_t error;
};

zip_int64_t StreamWindowSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* w = static_cast<StreamWindow*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      w->at = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const auto want = int64_t(std::min<zip_uint64_t>(len, uint64_t(w->length - w->at)));
      int64_t got = 0;
      // No exception may cross libzip.
      try {
        if (want > 0) w->stream->Seek(w->offset + w->at, TSeekOrigin::soBeginning);
        while (got < want) {
          const int64_t n = w->stream->Read(static_cast<char*>(data) + got, want - got);
          if (n <= 0) break;
          got += n;
        }
      } catch (...) {
        zip_error_set(&w->error, ZIP_ER_READ, EIO);
        return -1;
      }
      if (got < want) {
        zip_error_set(&w->error, ZIP_ER_READ, EIO);
        return -1;
      }
      w->at += got;
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &w->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      st->size = zip_uint64_t(w->length);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t to = zip_source_seek_compute_offset(
          zip_uint64_t(w->at), zip_uint64_t(w->length), data, len, &w->error);
      if (to < 0) return -1;
      w->at = to;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return w->at;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&w->error, data, len);
    case ZIP_SOURCE_FREE:
      delete w;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&w->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

uint64_t GetLe(std::string_view b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + size_t(i)]);
  return v;
}

// The layout of an archive from outside, checked by hand before libzip
// takes in any of it. libzip finds entries by the offsets the central
// directory gives, so it reads an archive with any amount of data before,
// between or after them: data that a check of the entries would never look
// at. Here each byte must belong to an entry, the central directory or the
// end record, in that order; at most 64 KiB of names, extra fields and
// comment go unchecked.
class LayoutCheck {
 public:
  LayoutCheck(StreamWindow& w, int maxEntries) : w_(w), maxEntries_(maxEntries) {}

  void Run() {
    const uint64_t size = uint64_t(w_.length);
    if (size < kEndSize) ThrowDamaged("no end record");
    // The end record and its comment close the archive.
    const uint64_t tailSize = std::min<uint64_t>(size, kEndSize + 0xFFFF);
    const std::string tail = Read(size - tailSize, tailSize);
    uint64_t endAt = 0;
    bool found = false;
    for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
      if (GetLe(tail, i, 4) == 0x06054b50 && i + kEndSize + GetLe(tail, i + 20, 2) == tail.size()) {
        endAt = size - tailSize + i;
        found = true;
        break;
      }
    }
    if (!found) ThrowDamaged("no end record");
    const std::string_view end = std::string_view(tail).substr(size_t(endAt - (size - tailSize)));
    if (GetLe(end, 4, 2) != 0 || GetLe(end, 6, 2) != 0 || GetLe(end, 8, 2) != GetLe(end, 10, 2)) {
      ThrowDamaged("multi-disk archive");
    }
    uint64_t count = GetLe(end, 10, 2);
    uint64_t cdSize = GetLe(end, 12, 4);
    uint64_t cdAt = GetLe(end, 16, 4);
    uint64_t cdEnd = endAt;
    if (endAt >= kLocatorSize && GetLe(Read(endAt - kLocatorSize, 4), 0, 4) == 0x07064b50) {
      // Zip64: its end record and locator stand between the directory and
      // the end record.
      const std::string locator = Read(endAt - kLocatorSize, kLocatorSize);
      const uint64_t at64 = GetLe(locator, 8, 8);
      if (at64 > endAt - kLocatorSize || endAt - kLocatorSize - at64 < kEnd64Size) {
        ThrowDamaged("zip64 end record");
      }
      const std::string end64 = Read(at64, kEnd64Size);
      if (GetLe(end64, 0, 4) != 0x06064b50 ||
          at64 + 12 + GetLe(end64, 4, 8) != endAt - kLocatorSize) {
        ThrowDamaged("zip64 end record");
      }
      count = GetLe(end64, 32, 8);
      cdSize = GetLe(end64, 40, 8);
      cdAt = GetLe(end64, 48, 8);
      cdEnd = at64;
    }
    if (cdAt > cdEnd || cdEnd - cdAt != cdSize) ThrowDamaged("data before the end record");
    if (count > uint64_t(maxEntries_)) ThrowDamaged("too many entries");

    struct Entry {
      uint64_t at, packedSize;
      bool descriptor;
    };
    std::vector<Entry> entries;
    uint64_t at = cdAt;
    for (uint64_t i = 0; i < count; ++i) {
      if (cdEnd - at < kCentralSize) ThrowDamaged("central directory");
      const std::string header = Read(at, kCentralSize);
      if (GetLe(header, 0, 4) != 0x02014b50) ThrowDamaged("central directory");
      const uint64_t nameSize = GetLe(header, 28, 2), extraSize = GetLe(header, 30, 2);
      const uint64_t recordSize = kCentralSize + nameSize + extraSize + GetLe(header, 32, 2);
      if (cdEnd - at < recordSize) ThrowDamaged("central directory");
      Entry e{GetLe(header, 42, 4), GetLe(header, 20, 4), (GetLe(header, 8, 2) & 8) != 0};
      if (e.at == 0xFFFFFFFF || e.packedSize == 0xFFFFFFFF || GetLe(header, 24, 4) == 0xFFFFFFFF) {
        Zip64Sizes(Read(at + kCentralSize + nameSize, extraSize), GetLe(header, 24, 4),
                   e.packedSize, e.at);
      }
      entries.push_back(e);
      at += recordSize;
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.at < b.at; });
    uint64_t expected = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.at != expected || e.at > cdAt || cdAt - e.at < kLocalSize) {
        ThrowDamaged("data between entries");
      }
      const std::string local = Read(e.at, kLocalSize);
      if (GetLe(local, 0, 4) != 0x04034b50) ThrowDamaged("local header");
      const uint64_t header = kLocalSize + GetLe(local, 26, 2) + GetLe(local, 28, 2);
      if (cdAt - e.at < header || cdAt - e.at - header < e.packedSize) {
        ThrowDamaged("entry past the central directory");
      }
      const uint64_t dataEnd = e.at + header + e.packedSize;
      const uint64_t next = i + 1 < entries.size() ? entries[i + 1].at : cdAt;
      if (next < dataEnd) ThrowDamaged("overlapping entries");
      // A data descriptor: CRC and sizes of 4 or 8 bytes, with or without
      // its signature.
      const uint64_t gap = next - dataEnd;
      if (e.descriptor ? gap != 12 && gap != 16 && gap != 20 && gap != 24 : gap != 0) {
        ThrowDamaged("data between entries");
      }
      expected = next;
    }
    if (expected != cdAt) ThrowDamaged("data before the entries");
  }

 private:
  static constexpr uint64_t kEndSize = 22, kLocatorSize = 20, kEnd64Size = 56;
  static constexpr uint64_t kCentralSize = 46, kLocalSize = 30;

  std::string Read(uint64_t at, uint64_t n) {
    if (at > uint64_t(w_.length) || n > uint64_t(w_.length) - at) ThrowDamaged("read error");
    std::string out(size_t(n), '\0');
    w_.at = int64_t(at);
    if (n > 0 && StreamWindowSource(&w_, out.data(), n, ZIP_SOURCE_READ) != int64_t(n)) {
      ThrowDamaged("read error");
    }
    return out;
  }

  // The zip64 extra field gives, in this order, the sizes and the offset
  // that the fixed fields could not hold.
  static void Zip64Sizes(std::string_view extra, uint64_t size32, uint64_t& packedSize,
                         uint64_t& offset) {
    for (size_t at = 0; at + 4 <= extra.size();) {
      const uint64_t id = GetLe(extra, at, 2), n = GetLe(extra, at + 2, 2);
      if (at + 4 + n > extra.size()) break;
      if (id == 1) {
        std::string_view field = extra.substr(at + 4, n);
        size_t p = 0;
        auto next = [&](uint64_t& value) {
          if (p + 8 > field.size()) ThrowDamaged("zip64 extra field");
          value = GetLe(field, p, 8);
          p += 8;
        };
        uint64_t size = 0;
        if (size32 == 0xFFFFFFFF) next(size);
        if (packedSize == 0xFFFFFFFF) next(packedSize);
        if (offset == 0xFFFFFFFF) next(offset);
        return;
      }
      at += 4 + n;
    }
    ThrowDamaged("zip64 extra field");
  }

  StreamWindow& w_;
  int maxEntries_;
};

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

  void Open(int flags = 0) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_keep(source);
    archive = zip_open_from_source(source, flags, &error);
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

  // Reads the entry to its end with the password, handing each block to
  // take. Never inflated past the size the archive states: an entry that
  // would give more is damaged, found out within one block. libzip's check
  // of the password is one byte of the encryption header, so a wrong key
  // passes it about 2 times in 256 and yields noise: inflate, the length or
  // the CRC refuses it, which for an encrypted entry counts as a wrong
  // password.
  template <class Take>
  void ReadEntry(int index, const std::string& password, uint64_t maxSize, Take&& take) {
    CheckIndex(index);
    Commit();  // libzip reads only entries already written
    const auto at = zip_uint64_t(index);
    const zip_stat_t st = Stat(at);
    const bool encrypted = IsEncrypted(st);
    const bool sized = (st.valid & ZIP_STAT_SIZE) != 0;
    auto tooLarge = [] {
      return EInOutError("Распакованные данные превышают допустимый размер (1 ГиБ)");
    };
    if (sized && st.size > maxSize) throw tooLarge();
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(OpenEntry(at, st, password), zip_fclose);

    const uint64_t limit = sized ? st.size : maxSize;
    uint64_t done = 0;
    uLong crc = crc32_z(0, nullptr, 0);
    char buffer[64 * 1024];
    zip_int64_t n;
    // One byte past the limit is asked for, to find out whether there is more.
    auto want = [&] { return std::min<uint64_t>(sizeof buffer, limit - done + 1); };
    while ((n = zip_fread(file.get(), buffer, want())) > 0) {
      if (done + uint64_t(n) > limit) {
        if (!sized) throw tooLarge();
        ThrowDamaged("Unexpected length of data");
      }
      done += uint64_t(n);
      crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buffer), size_t(n));
      take(buffer, size_t(n));
    }
    std::string reason = n < 0 ? zip_file_strerror(file.get()) : "";
    file.reset();
    const bool crcWrong = (st.valid & ZIP_STAT_CRC) && uint32_t(crc) != st.crc;
    if (n < 0 || (sized && done != st.size) || crcWrong) {
      if (encrypted) throw EZipPasswordError(kWrongPassword);
      ThrowDamaged(n < 0 ? reason : crcWrong ? "CRC error" : "Unexpected length of data");
    }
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

ZipArchive ZipArchive::FromStream(TStream& stream, int64_t offset, int64_t length, int maxEntries) {
  if (offset < 0 || length < 0) ThrowDamaged("no end record");
  auto window = std::make_unique<StreamWindow>(stream, offset, length);
  LayoutCheck(*window, maxEntries).Run();
  ZipArchive archive;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(StreamWindowSource, window.get(), &error);
  if (!source) {
    std::string reason = ErrorText(&error);
    zip_error_fini(&error);
    ThrowFailed(reason);
  }
  window.release();
  zip_error_fini(&error);
  archive.impl_ = std::make_unique<Impl>();
  archive.impl_->source = source;
  archive.impl_->Open(ZIP_RDONLY);
  return archive;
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

int ZipArchive::Require(std::string_view name) const {
  const int index = Find(name);
  if (index < 0) ThrowDamaged("no entry " + std::string(name));
  return index;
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

void ZipArchive::CheckPassword(const std::string& password, uint64_t maxSize) {
  impl_->Commit();
  if (!password.empty() && Count() == 0) throw EZipPasswordError(kWrongPassword);
  for (int i = 0; i < Count(); ++i) {
    if (password.empty() && Impl::IsEncrypted(impl_->Stat(zip_uint64_t(i)))) {
      throw EZipPasswordError(kWrongPassword);
    }
    impl_->ReadEntry(i, password, maxSize, [](const char*, size_t) {});
  }
}

std::string ZipArchive::Extract(int index, const std::string& password, uint64_t maxSize) {
  impl_->CheckIndex(index);
  std::string out;
  out.reserve(size_t(std::min<uint64_t>(EntrySize(index), std::min<uint64_t>(maxSize, 16u << 20))));
  impl_->ReadEntry(index, password, maxSize,
                   [&](const char* data, size_t n) { out.append(data, n); });
  return out;
}

std::string ZipArchive::ToBytes() {
  impl_->Commit();
  if (Count() == 0) return std::string(kEmptyArchive, sizeof kEmptyArchive);
  return impl_->SourceBytes();
}

}  // namespace morvanta
