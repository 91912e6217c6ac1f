/*
 * Turns entries into a zip archive on a file descriptor, in one forward pass. Add reads the source
 * in chunks, takes the CRC of the plain bytes, deflates them, encrypts the result if there is a
 * password, and passes it to Put, which gathers small writes in a buffer. Put, Flush and WriteAt
 * share the buffer and the running offset, which together tell whether a given byte is still in
 * memory or already in the file. Finish must come last, since it builds the directory from the
 * entries Add recorded.
 */
#include "platform/zip/ZipWriter.h"

#include <sys/random.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/zip/Crc32.h"

namespace morvanta {
namespace {

// Serves both as the size of one source read and as the limit of the write buffer.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kDeflated = 256 << 10;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;

// General-purpose flags: deflated at the fast level; the name is UTF-8;
// encrypted, the sizes and CRC repeated after the data, and the cipher's
// check byte taken from the time (as libzip writes it).
constexpr uint16_t kFastDeflate = 0x0004;
constexpr uint16_t kUtf8Name = 0x0800;
constexpr uint16_t kEncrypted = 0x0001 | 0x0008;
// Made by version 6.3 on Unix, files readable and writable by all.
constexpr uint16_t kMadeBy = 0x033F;
constexpr uint32_t kExternalAttributes = 0100666u << 16;

// Writes the low byte first whatever the host's byte order, so 0x0800 becomes 00 08.
void Le16(std::string& out, uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}

void Le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// The traditional PKWARE stream cipher.
class PkwareCipher {
 public:
  explicit PkwareCipher(const std::string& password) : table_(get_crc_table()) {
    for (char c : password) Update(uint8_t(c));
  }
  // Works in place and mixes each plain byte into the keys, so every byte depends on those before
  // it: data must pass through once, in file order, in pieces of any size.
  void Encrypt(unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      // Unsigned: the product of two 16-bit values overflows an int.
      const uint32_t t = (keys_[2] | 2) & 0xFFFF;
      const uint8_t plain = data[i];
      data[i] = uint8_t(plain ^ uint8_t((t * (t ^ 1)) >> 8));
      Update(plain);
    }
  }

 private:
  uint32_t Crc(uint32_t crc, uint8_t c) const { return table_[(crc ^ c) & 0xFF] ^ (crc >> 8); }
  void Update(uint8_t c) {
    keys_[0] = Crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = Crc(keys_[2], uint8_t(keys_[1] >> 24));
  }

  const z_crc_t* table_;
  uint32_t keys_[3] = {0x12345678u, 0x23456789u, 0x34567890u};
};

// The local time in the zip's DOS fields.
void DosTime(uint16_t& time, uint16_t& date) {
  const TDateParts p = DecodeDateTime(Now());
  const int year = p.year < 1980 ? 1980 : p.year > 2107 ? 2107 : p.year;
  time = uint16_t((p.hour << 11) | (p.minute << 5) | (p.second / 2));
  date = uint16_t(((year - 1980) << 9) | (p.month << 5) | p.day);
}

bool Ascii(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Owns the zlib state, so that it is released when Add throws halfway through an entry too.
struct Deflater {
  z_stream z{};
  Deflater() {
    // Raw deflate with the largest window at zlib's default memory level: the
    // largest level's hash table no longer fits the caches and cost about
    // 7 % of the time without packing the packages' XML any tighter.
    if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw EOutOfMemory("Out of memory");
  }
  ~Deflater() { deflateEnd(&z); }
};

}  // namespace

ZipFileWriter::ZipFileWriter(int fd, std::string fileName)
    : fd_(fd), fileName_(std::move(fileName)) {
  buffer_.reserve(kChunk);
}

ZipFileWriter::~ZipFileWriter() = default;

void ZipFileWriter::Fail(int error) {
  throw EWriteError("Cannot write file \"" + fileName_ + "\". " + std::strerror(error));
}

void ZipFileWriter::Flush() {
  if (buffer_.empty()) return;
  if (int error = WriteFully(fd_, buffer_.data(), buffer_.size())) Fail(error);
  buffer_.clear();
}

// Never splits a block between buffer and file: one that does not fit flushes the buffer first,
// and one of kChunk or more then goes straight to the file. The offset advances only once the
// block is accepted.
void ZipFileWriter::Put(const void* data, size_t size) {
  if (buffer_.size() + size > kChunk) Flush();
  if (size >= kChunk) {
    if (int error = WriteFully(fd_, data, size)) Fail(error);
  } else {
    const char* p = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
  }
  offset_ += size;
}

void ZipFileWriter::WriteAt(uint64_t offset, const void* data, size_t size) {
  // The archive offset of the buffer's first byte. With offset_ at 1000 and 300 bytes buffered it
  // is 700, so a patch at 714 lands at buffer_[14].
  const uint64_t buffered = offset_ - buffer_.size();
  if (offset >= buffered) {
    std::memcpy(buffer_.data() + (offset - buffered), data, size);
    return;
  }
  // pwrite leaves the file position alone, so later sequential writes still continue at the end.
  if (::pwrite(fd_, data, size, off_t(offset)) != ssize_t(size)) Fail(errno ? errno : EIO);
}

std::string ZipFileWriter::EntryName(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return entries_[size_t(index)].name;
}

void ZipFileWriter::Add(const std::string& name, TStream& source, const std::string& password) {
  if (name.empty() || name.find('\0') != std::string::npos)
    throw EZipError("Недопустимое имя элемента архива");
  if (finished_) throw EZipError("Ошибка zip-архива: the archive is finished");
  // Whatever fails below, the file ends where this entry began.
  Flush();
  // With the buffer just flushed, this is also the file's length so far, and the buffer will hold
  // bytes of this entry alone. The catch block relies on both.
  const uint64_t start = offset_;
  try {
    Entry e;
    e.name = name;
    e.offset = start;
    e.flags = uint16_t(kFastDeflate | (Ascii(name) ? 0 : kUtf8Name) |
                       (password.empty() ? 0 : kEncrypted));
    DosTime(e.time, e.date);

    std::string header;
    Le32(header, 0x04034b50);
    Le16(header, 20);
    Le16(header, e.flags);
    Le16(header, Z_DEFLATED);
    Le16(header, e.time);
    Le16(header, e.date);
    Le32(header, 0);  // CRC and sizes, patched below
    Le32(header, 0);
    Le32(header, 0);
    Le16(header, uint16_t(name.size()));
    Le16(header, 0);
    header += name;
    Put(header.data(), header.size());

    std::unique_ptr<PkwareCipher> cipher;
    if (!password.empty()) {
      cipher = std::make_unique<PkwareCipher>(password);
      unsigned char check[12];
      if (getrandom(check, 11, 0) != 11) throw EZipError("Ошибка zip-архива: no random bytes");
      // The last check byte is the high byte of the entry's time: 0x73 for a time of 0x73C5.
      check[11] = uint8_t(e.time >> 8);
      cipher->Encrypt(check, sizeof check);
      Put(check, sizeof check);
      // The 12 check bytes count as part of the compressed size.
      e.compressed = sizeof check;
    }

    Deflater deflater;
    z_stream& z = deflater.z;
    // Not zeroed: both are written before they are read.
    std::unique_ptr<unsigned char[]> in(new unsigned char[kChunk]);
    std::unique_ptr<unsigned char[]> out(new unsigned char[kDeflated]);
    uint32_t crc = 0;
    for (bool end = false; !end;) {
      const int64_t got = source.Read(in.get(), int64_t(kChunk));
      // The end shows only as a read that returns nothing, so one more round runs with no input,
      // just to finish the stream. An empty source goes through that round alone.
      end = got <= 0;
      const size_t n = end ? 0 : size_t(got);
      crc = Crc32(crc, in.get(), n);
      e.size += n;
      z.next_in = in.get();
      z.avail_in = uInt(n);
      int rc;
      do {
        z.next_out = out.get();
        z.avail_out = uInt(kDeflated);
        rc = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) throw EZipError("Ошибка zip-архива: deflate failed");
        const size_t made = kDeflated - z.avail_out;
        if (cipher) cipher->Encrypt(out.get(), made);
        Put(out.get(), made);
        // A full output buffer may mean more is waiting, so deflate is called again. At the end of
        // the source the loop also runs until zlib reports the stream complete.
        e.compressed += made;
      } while (z.avail_out == 0 || (end && rc != Z_STREAM_END));
    }
    e.crc = crc;
    // The totals are known only now, after the data is written; throwing here lets the catch block
    // cut the entry off again.
    if (e.size > kMax32 || e.compressed > kMax32 || e.offset > kMax32)
      throw EZipError("Ошибка zip-архива: Entry too large");

    std::string sizes;
    Le32(sizes, e.crc);
    Le32(sizes, uint32_t(e.compressed));
    Le32(sizes, uint32_t(e.size));
    if (cipher) {
      std::string descriptor;
      Le32(descriptor, 0x08074b50);
      descriptor += sizes;
      Put(descriptor.data(), descriptor.size());
    }
    // The CRC and sizes start 14 bytes into the local header, after the 4-byte signature and five
    // 2-byte fields.
    WriteAt(e.offset + 14, sizes.data(), sizes.size());

    // The old entry is dropped only once the new one is complete, so a failed replacement keeps
    // it. Names stay unique this way, so one match is enough; the new entry goes to the end of the
    // list.
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == name) {
        entries_.erase(entries_.begin() + long(i));
        break;
      }
    }
    entries_.push_back(std::move(e));
  } catch (...) {
    // Unwritten bytes are dropped and the offset reset along with the file. The lseek is needed
    // because truncating does not move the file position.
    buffer_.clear();
    offset_ = start;
    if (::ftruncate(fd_, off_t(start)) != 0 || ::lseek(fd_, off_t(start), SEEK_SET) < 0) {
      // The next write fails as well and says why.
    }
    throw;
  }
}

void ZipFileWriter::Finish() {
  if (finished_) return;
  // Taken before any record is put, so that the end record can state where the directory starts
  // and, by subtraction, its length.
  const uint64_t directory = offset_;
  std::string out;
  for (const Entry& e : entries_) {
    out.clear();
    Le32(out, 0x02014b50);
    Le16(out, kMadeBy);
    Le16(out, 20);
    Le16(out, e.flags);
    Le16(out, Z_DEFLATED);
    Le16(out, e.time);
    Le16(out, e.date);
    Le32(out, e.crc);
    Le32(out, uint32_t(e.compressed));
    Le32(out, uint32_t(e.size));
    Le16(out, uint16_t(e.name.size()));
    Le16(out, 0);  // extra field
    Le16(out, 0);  // comment
    Le16(out, 0);  // disk
    Le16(out, 0);  // internal attributes
    Le32(out, kExternalAttributes);
    Le32(out, uint32_t(e.offset));
    out += e.name;
    Put(out.data(), out.size());
  }
  if (offset_ > kMax32 || entries_.size() > 0xFFFF)
    throw EZipError("Ошибка zip-архива: Entry too large");
  out.clear();
  Le32(out, 0x06054b50);
  Le16(out, 0);
  Le16(out, 0);
  Le16(out, uint16_t(entries_.size()));
  Le16(out, uint16_t(entries_.size()));
  Le32(out, uint32_t(offset_ - directory));
  Le32(out, uint32_t(directory));
  Le16(out, 0);
  Put(out.data(), out.size());
  Flush();
  // Set only after the last flush succeeds; from then on Add refuses and another Finish does
  // nothing.
  finished_ = true;
}

}  // namespace morvanta
