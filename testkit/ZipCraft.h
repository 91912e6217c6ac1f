// Zip archives bent by hand, the way a hostile client would bend them:
// stated CRCs and sizes changed, data slipped in between the parts, the
// traditional cipher's one-byte password check played. For archives without
// a comment and without zip64 records, as this project writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::testkit {

// One entry as the central directory gives it.
struct RawZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  size_t centralAt = 0;  // its central directory record
  size_t localAt = 0;    // its local header
};
std::vector<RawZipEntry> RawCentralDirectory(std::string_view zip);

// CRC-32 as zip states it.
uint32_t ZipCrc32(std::string_view data);

// The last byte of a traditional PKWARE encryption header (12 bytes)
// decrypted with password: libzip takes the password when it equals the
// high byte of the entry's stated CRC or of its DOS time.
uint8_t PkwareCheckByte(const std::string& password, std::string_view header12);

// The archive with every encrypted entry's stated CRC (central directory,
// local header, data descriptor) given the high byte that password's check
// byte asks for, so that libzip's check passes under password, right or
// wrong; its other three bytes stay.
std::string PassingPasswordCheck(std::string zip, const std::string& password);

// The archive with entry index's stated CRC xor-ed with crcXor and its
// stated unpacked size changed by sizeDelta, wherever they are stated.
std::string WithStatedCrcAndSize(std::string zip, size_t index, uint32_t crcXor, int64_t sizeDelta);

// The archive with data slipped in before its central directory (the offset
// the end record gives moved along) or before its end record.
std::string WithDataBeforeCentralDirectory(const std::string& zip, std::string_view data);
std::string WithDataBeforeEndRecord(const std::string& zip, std::string_view data);

}  // namespace morvanta::testkit
