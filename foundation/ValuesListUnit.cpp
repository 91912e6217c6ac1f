#include "foundation/ValuesListUnit.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <optional>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTF-16 of valid UTF-8; nothing for invalid bytes, which must not all
// collapse into U+FFFD and so compare equal.
std::optional<std::u16string> ToUtf16(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, s.data(), static_cast<int32_t>(s.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::u16string out(static_cast<size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), length, nullptr, s.data(), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

bool SameAttributeName(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) return SameTextAscii(a, b);
  std::optional<std::u16string> ua = ToUtf16(a), ub = ToUtf16(b);
  if (!ua || !ub) return SameTextAscii(a, b);
  UErrorCode status = U_ZERO_ERROR;
  return u_strCaseCompare(ua->data(), static_cast<int32_t>(ua->size()), ub->data(),
                          static_cast<int32_t>(ub->size()), U_FOLD_CASE_DEFAULT, &status) == 0 &&
         U_SUCCESS(status);
}

TAttributeValues::TAttributeValues() {
  names_.Add("");
  values_.Add("");
}

void TAttributeValues::SetName(int index, const std::string& name) {
  if (names_.Strings(index) == name) return;
  // The entry itself counts: a change of letter case alone is refused too.
  if (IndexOfName(name) >= 0) throw EListError("Атрибут \"" + name + "\" уже есть в списке");
  names_.SetStrings(index, name);
}

void TAttributeValues::SetValue(int index, const std::string& value) {
  values_.SetStrings(index, value);
}

int TAttributeValues::IndexOfName(std::string_view name) const {
  for (int i = 0; i < names_.Count(); ++i)
    if (SameAttributeName(names_.Strings(i), name)) return i;
  return -1;
}

void TAttributeValues::Add(const std::string& name, const std::string& value) {
  if (IndexOfName(name) >= 0)
    throw EListError("Error adding duplicate attribute value \"" + name + "\"");
  names_.Add(name);
  values_.Add(value);
}

void TAttributeValues::Delete(int index) {
  if (index <= 0) {
    values_.SetStrings(0, "");
    return;
  }
  // Check the index before touching either list so they stay parallel.
  names_.Strings(index);
  names_.Delete(index);
  values_.Delete(index);
}

void TAttributeValues::Assign(const TAttributeValues& other) {
  if (&other == this) return;
  names_ = other.names_;
  values_ = other.values_;
}

}  // namespace morvanta
