// Helpers shared by the PDF library's tests.
#pragma once

#include <functional>
#include <string>

#include "platform/rtl/Exceptions.h"

namespace morvanta::pdftest {

// "Class: message" of the exception f raises, or "no error".
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no error";
}

}  // namespace morvanta::pdftest
