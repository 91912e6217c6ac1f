// Helpers of the fuzz targets: a property check that stops the run, and the
// rule that a refused input raises one of our exceptions and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "platform/rtl/Exceptions.h"

namespace morvanta::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed: %s at %s:%d\n", what, file, line);
  std::abort();
}

#define MORVANTA_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::morvanta::fuzz::Fail(#cond, __FILE__, __LINE__))

// Runs work; true when it finished, false when it refused with a
// morvanta::Exception. Any other exception stops the run.
template <class Work>
bool Accepts(Work&& work) {
  try {
    work();
    return true;
  } catch (const Exception&) {
    return false;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "foreign exception %s: %s\n", typeid(e).name(), e.what());
    std::abort();
  } catch (...) {
    std::fprintf(stderr, "foreign exception of an unknown type\n");
    std::abort();
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first occurrence of mark: two independent inputs
// from one (the second is empty when the mark is missing).
inline std::pair<std::string_view, std::string_view> SplitAt(std::string_view text,
                                                             std::string_view mark) {
  const size_t at = text.find(mark);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + mark.size())};
}

}  // namespace morvanta::fuzz
