#include "testkit/ZipCraft.h"

#include <array>
#include <stdexcept>

namespace morvanta::testkit {
namespace {

constexpr size_t kEndSize = 22;

uint32_t Le(std::string_view b, size_t at, int width) {
  if (at + size_t(width) > b.size()) throw std::runtime_error("zip read past its end");
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void PutLe32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

uint32_t Crc32Byte(uint32_t crc, uint8_t b) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Where an entry's CRC, packed and unpacked sizes stand: central record,
// local header and, with bit 3, the data descriptor.
std::vector<size_t> CrcPlaces(const std::string& zip, const RawZipEntry& e) {
  std::vector<size_t> at = {e.centralAt + 16, e.localAt + 14};
  if (e.flags & 8) {
    size_t data = e.localAt + 30 + Le(zip, e.localAt + 26, 2) + Le(zip, e.localAt + 28, 2);
    size_t descriptor = data + Le(zip, e.centralAt + 20, 4);
    if (Le(zip, descriptor, 4) == 0x08074b50) descriptor += 4;
    at.push_back(descriptor);
  }
  return at;
}

}  // namespace

std::vector<RawZipEntry> RawCentralDirectory(std::string_view zip) {
  if (zip.size() < kEndSize) throw std::runtime_error("no end record");
  const size_t end = zip.size() - kEndSize;
  if (Le(zip, end, 4) != 0x06054b50) throw std::runtime_error("no end record");
  size_t at = Le(zip, end + 16, 4);
  std::vector<RawZipEntry> out;
  for (uint32_t i = 0, n = Le(zip, end + 10, 2); i < n; ++i) {
    if (Le(zip, at, 4) != 0x02014b50) throw std::runtime_error("no central record");
    const uint32_t nameSize = Le(zip, at + 28, 2);
    out.push_back({std::string(zip.substr(at + 46, nameSize)), uint16_t(Le(zip, at + 8, 2)),
                   uint16_t(Le(zip, at + 10, 2)), at, Le(zip, at + 42, 4)});
    at += 46 + nameSize + Le(zip, at + 30, 2) + Le(zip, at + 32, 2);
  }
  return out;
}

uint32_t ZipCrc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (char ch : data) c = Crc32Byte(c, uint8_t(ch));
  return ~c;
}

uint8_t PkwareCheckByte(const std::string& password, std::string_view header12) {
  uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
  auto update = [&](uint8_t p) {
    k0 = Crc32Byte(k0, p);
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = Crc32Byte(k2, uint8_t(k1 >> 24));
  };
  for (char ch : password) update(uint8_t(ch));
  uint8_t p = 0;
  for (char ch : header12) {
    uint16_t t = uint16_t(k2 | 2);
    p = uint8_t(uint8_t(ch) ^ uint8_t((unsigned(t) * (t ^ 1u)) >> 8));
    update(p);
  }
  return p;
}

std::string PassingPasswordCheck(std::string zip, const std::string& password) {
  for (const RawZipEntry& e : RawCentralDirectory(zip)) {
    if (!(e.flags & 1)) continue;
    const size_t data = e.localAt + 30 + Le(zip, e.localAt + 26, 2) + Le(zip, e.localAt + 28, 2);
    const uint8_t check = PkwareCheckByte(password, std::string_view(zip).substr(data, 12));
    for (size_t at : CrcPlaces(zip, e)) zip[at + 3] = char(check);
  }
  return zip;
}

std::string WithStatedCrcAndSize(std::string zip, size_t index, uint32_t crcXor,
                                 int64_t sizeDelta) {
  const RawZipEntry e = RawCentralDirectory(zip).at(index);
  for (size_t at : CrcPlaces(zip, e)) {
    PutLe32(zip, at, Le(zip, at, 4) ^ crcXor);
    // The unpacked size follows the CRC and the packed size.
    PutLe32(zip, at + 8, uint32_t(int64_t(Le(zip, at + 8, 4)) + sizeDelta));
  }
  return zip;
}

std::string WithDataBeforeCentralDirectory(const std::string& zip, std::string_view data) {
  const size_t end = zip.size() - kEndSize;
  const uint32_t cdAt = Le(zip, end + 16, 4);
  std::string out = zip.substr(0, cdAt);
  out += data;
  out += zip.substr(cdAt);
  PutLe32(out, out.size() - kEndSize + 16, uint32_t(cdAt + data.size()));
  return out;
}

std::string WithDataBeforeEndRecord(const std::string& zip, std::string_view data) {
  const size_t end = zip.size() - kEndSize;
  return zip.substr(0, end) + std::string(data) + zip.substr(end);
}

}  // namespace morvanta::testkit
