// Word-at-a-time helpers for the JSON reader and writer: tests over 4 or 8
// bytes at once (U is uint32_t or uint64_t) and copies of short texts
// without a call to memcpy. Stateless; any thread.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
[[gnu::always_inline]] inline U ZeroBytes(U v) {
  return (v - kOnes<U>)&~v & kHighBits<U>;
}

// Marks bytes below limit (at most 0x80) the same way.
template <class U>
[[gnu::always_inline]] inline U BytesBelow(U v, unsigned char limit) {
  return (v - kOnes<U> * limit) & ~v & kHighBits<U>;
}

// The index of the byte of the first mark in a non-zero mask.
template <class U>
[[gnu::always_inline]] inline size_t FirstMarked(U mask) {
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}

template <class U>
[[gnu::always_inline]] inline U Load(const char* p) {
  U word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

template <class U>
[[gnu::always_inline]] inline void Store(char* p, U word) {
  std::memcpy(p, &word, sizeof word);
}

// Copies n bytes: up to 16 of them as two overlapping words.
[[gnu::always_inline]] inline void CopyShort(char* d, const char* s, size_t n) {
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
    if (n != 0) {
      // The first, middle and last bytes cover 1 to 3 of them.
      const char first = s[0], middle = s[n / 2], last = s[n - 1];
      d[0] = first;
      d[n / 2] = middle;
      d[n - 1] = last;
    }
  } else {
    std::memcpy(d, s, n);
  }
}

// n bytes (1 <= n <= 8) in the low bytes of a word, the others zero,
// without reading past them.
[[gnu::always_inline]] inline uint64_t LoadUpTo8(const char* s, size_t n) {
  if (n >= 4) {
    return uint64_t(Load<uint32_t>(s)) | uint64_t(Load<uint32_t>(s + n - 4)) << (8 * (n - 4));
  }
  const auto byte = [s](size_t i) { return uint64_t(static_cast<unsigned char>(s[i])) << (8 * i); };
  return byte(0) | byte(n / 2) | byte(n - 1);
}

// True when every byte of w is an ASCII digit: neither the byte, the byte
// + 0x46 nor the byte - 0x30 has its high bit. Carries and borrows only
// cross from a byte that is already not a digit.
template <class U>
[[gnu::always_inline]] inline bool AllDigits(U w) {
  return ((w | (w + Repeated<U>(0x46)) | (w - Repeated<U>('0'))) & kHighBits<U>) == 0;
}

// True when a byte of x must be escaped in a JSON string (below 0x20, '"'
// or '\').
template <class U>
[[gnu::always_inline]] inline bool AnyJsonSpecial(U x) {
  return (BytesBelow<U>(x, 0x20) | ZeroBytes<U>(x ^ Repeated<U>('"')) |
          ZeroBytes<U>(x ^ Repeated<U>('\\'))) != 0;
}

#if defined(__SSE2__)
// Of sixteen bytes, those that must be escaped in a JSON string (all ones).
[[gnu::always_inline]] inline __m128i JsonSpecialBytes(__m128i x) {
  const __m128i limit = _mm_set1_epi8(0x1F);
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit));  // bytes up to 0x1F
}

// Sixteen bytes at once: true when one of them must be escaped.
[[gnu::always_inline]] inline bool AnyJsonSpecial16(__m128i x) {
  return _mm_movemask_epi8(JsonSpecialBytes(x)) != 0;
}
#endif

// Copies n bytes (16 < n <= 48) when none of them must be escaped in a JSON
// string, as three blocks of 16 (the last ones overlapping), without a loop;
// false (nothing written) otherwise.
[[gnu::always_inline]] inline bool CopyJsonPlain48(char* d, const char* s, size_t n) {
#if defined(__SSE2__)
  const size_t middle = std::min<size_t>(16, n - 16);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + middle));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(JsonSpecialBytes(a), JsonSpecialBytes(b)), JsonSpecialBytes(c));
  if (_mm_movemask_epi8(special) != 0) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + middle), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), c);
  return true;
#else
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (AnyJsonSpecial(Load<uint64_t>(s + i))) return false;
  }
  if (AnyJsonSpecial(Load<uint64_t>(s + n - 8))) return false;
  std::memcpy(d, s, n);
  return true;
#endif
}

// True when a byte of a or of b must be escaped in a JSON string: the two
// words tested as one block.
[[gnu::always_inline]] inline bool AnyJsonSpecial2(uint64_t a, uint64_t b) {
#if defined(__SSE2__)
  return AnyJsonSpecial16(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
#else
  return AnyJsonSpecial(a) || AnyJsonSpecial(b);
#endif
}

// True when none of n bytes (n <= 16) must be escaped in a JSON string:
// two overlapping words, without a loop.
[[gnu::always_inline]] inline bool ShortJsonPlain(const char* s, size_t n) {
  if (n >= 8) return !AnyJsonSpecial2(Load<uint64_t>(s), Load<uint64_t>(s + n - 8));
  if (n == 0) return true;
  // The bytes in one word, the rest of it spaces.
  return !AnyJsonSpecial(LoadUpTo8(s, n) | (Repeated<uint64_t>(' ') & (~uint64_t(0) << (8 * n))));
}

// A text kept for comparing others with it: 16 to 32 bytes as two blocks of
// 16 (its first and last, overlapping), 8 to 15 as two words the same way,
// compared with those at the same places of the other text without a loop.
class TShortText {
 public:
  TShortText() = default;
  explicit TShortText(std::string_view text) : size_(text.size()) {
    const char* s = text.data();
    if (size_ >= 16 && size_ <= 32) {
      std::memcpy(words_, s, 16);
      std::memcpy(words_ + 2, s + size_ - 16, 16);
    } else if (size_ >= 8 && size_ < 16) {
      words_[0] = Load<uint64_t>(s);
      words_[1] = Load<uint64_t>(s + size_ - 8);
    }
  }
  // other equals text, the text this was made from.
  [[gnu::always_inline]] bool Same(std::string_view other, std::string_view text) const {
    const size_t n = other.size();
    if (n != size_) return false;
    const char* s = other.data();
    if (n - 16 <= 16) {
#if defined(__SSE2__)
      const __m128i head = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                                          _mm_load_si128(reinterpret_cast<const __m128i*>(words_)));
      const __m128i tail =
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(words_ + 2)));
      return _mm_movemask_epi8(_mm_and_si128(head, tail)) == 0xFFFF;
#else
      return ((Load<uint64_t>(s) ^ words_[0]) | (Load<uint64_t>(s + 8) ^ words_[1]) |
              (Load<uint64_t>(s + n - 16) ^ words_[2]) | (Load<uint64_t>(s + n - 8) ^ words_[3])) ==
             0;
#endif
    }
    if (n >= 8 && n < 16) {
      return ((Load<uint64_t>(s) ^ words_[0]) | (Load<uint64_t>(s + n - 8) ^ words_[1])) == 0;
    }
    return other == text;
  }

 private:
  size_t size_ = SIZE_MAX;
  alignas(16) uint64_t words_[4] = {};
};

// Equal bytes, compared a word at a time.
inline bool SameBytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (Load<uint64_t>(a.data() + i) != Load<uint64_t>(b.data() + i)) return false;
  }
  // The last word, overlapping the ones before.
  return Load<uint64_t>(a.data() + n - 8) == Load<uint64_t>(b.data() + n - 8);
}

}  // namespace morvanta::bytescan
