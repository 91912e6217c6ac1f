// Word-at-a-time helpers for the JSON reader and writer: tests over 4 or 8
// bytes at once (U is uint32_t or uint64_t) and copies of short texts
// without a call to memcpy. Stateless; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace morvanta::bytescan {

template <class U>
inline constexpr U kOnes = static_cast<U>(0x0101010101010101ull);
template <class U>
inline constexpr U kHighBits = static_cast<U>(0x8080808080808080ull);

// The word with every byte c.
template <class U>
constexpr U Repeated(char c) {
  return kOnes<U> * static_cast<unsigned char>(c);
}

// Marks the zero bytes of v by their high bits; the first mark is exact,
// later ones may be false (a borrow), so only the first is ever used.
template <class U>
inline U ZeroBytes(U v) {
  return (v - kOnes<U>)&~v & kHighBits<U>;
}

// Marks bytes below limit (at most 0x80) the same way.
template <class U>
inline U BytesBelow(U v, unsigned char limit) {
  return (v - kOnes<U> * limit) & ~v & kHighBits<U>;
}

// The index of the byte of the first mark in a non-zero mask.
template <class U>
inline size_t FirstMarked(U mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}

template <class U>
inline U Load(const char* p) {
  U word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

template <class U>
inline void Store(char* p, U word) {
  std::memcpy(p, &word, sizeof word);
}

// Copies n bytes: up to 16 of them as two overlapping words.
inline void CopyShort(char* d, const char* s, size_t n) {
  if (n >= 8 && n <= 16) {
    const uint64_t head = Load<uint64_t>(s);
    const uint64_t tail = Load<uint64_t>(s + n - 8);
    Store(d, head);
    Store(d + n - 8, tail);
  } else if (n >= 4 && n < 8) {
    const uint32_t head = Load<uint32_t>(s);
    const uint32_t tail = Load<uint32_t>(s + n - 4);
    Store(d, head);
    Store(d + n - 4, tail);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    std::memcpy(d, s, n);
  }
}

// Equal bytes, compared a word at a time.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (Load<uint64_t>(a.data() + i) != Load<uint64_t>(b.data() + i)) return false;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace morvanta::bytescan
