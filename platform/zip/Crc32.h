// The CRC-32 of zip entries (the gzip and PNG polynomial), as zlib's crc32_z
// computes it, several times faster where the processor multiplies without
// carries. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvanta {

// The CRC of the bytes following a CRC of earlier ones (0 to start).
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

}  // namespace morvanta
