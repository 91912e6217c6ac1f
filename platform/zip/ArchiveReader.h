// Reading zip, tar and gzipped tar archive files through libarchive: the
// names of the items, and one item's content. Nothing is written to disk,
// so item names that climb out of a folder do no harm here. Names are
// UTF-8 (the process needs a UTF-8 LC_CTYPE, as the daemon sets). Any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/zip/ZipArchive.h"  // EZipError, EZipPasswordError, kMaxZipInflatedSize

namespace morvanta {

// The item names in archive order. An empty password sets none.
// EFOpenError when the file cannot be read; EZipError when it is no archive
// of those kinds.
std::vector<std::string> ListArchive(const std::string& fileName, const std::string& password);

// The item's content: the first item of that exact name, else the first
// equal without regard to ASCII letter case. EZipError "Файл \"x\" не
// найден в архиве" when none; EZipPasswordError "Неверный пароль архива"
// for an encrypted item read without its password; EInOutError past
// maxSize; EZipError for damaged data.
std::string ExtractArchiveItem(const std::string& fileName, const std::string& password,
                               const std::string& itemName, uint64_t maxSize = kMaxZipInflatedSize);

}  // namespace morvanta
