// PDFs read back by poppler's tools (and zbar), for the tests of the PDF
// library and of the printing built on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/Exceptions.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"

namespace morvanta::testkit {

// "Class: message" of the exception f raises, or "no error".
inline std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no error";
}

// The standard output of a poppler or zbar tool; a failure fails the test,
// and so does any warning of poppler's (zbar reports its count there).
inline std::string Tool(const std::string& program, const std::vector<std::string>& args) {
  const auto result = testkit::RunProgram("/usr/bin/" + program, args);
  EXPECT_EQ(result.exitCode, 0) << program << ": " << result.err;
  if (program.starts_with("pdf")) {
    EXPECT_EQ(result.err, "") << program;
  }
  return result.out;
}

// qpdf's structural check of a PDF finds nothing to say, nor does pdftotext
// reading it whole.
inline void ExpectReadersSilent(const std::string& pdf) {
  const auto check = testkit::RunProgram("/usr/bin/qpdf", {"--check", pdf});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.err, "") << pdf;
  Tool("pdftotext", {pdf, "-"});
}

// An RGB image of a page rendered by pdftoppm.
struct Raster {
  int width = 0, height = 0;
  std::string rgb;
  uint32_t At(int x, int y) const {
    const size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return uint32_t(uint8_t(rgb[i])) << 16 | uint32_t(uint8_t(rgb[i + 1])) << 8 |
           uint8_t(rgb[i + 2]);
  }
};

// One page (the first by default) at a resolution.
inline Raster Render(const testkit::TempDir& dir, const std::string& pdf, int dpi, int page = 1) {
  const std::string n = std::to_string(page);
  Tool("pdftoppm",
       {"-r", std::to_string(dpi), "-f", n, "-l", n, "-singlefile", pdf, dir.File("page")});
  const std::string ppm = dir.Read("page.ppm");
  Raster r;
  int maxValue = 0;
  int consumed = 0;
  EXPECT_EQ(std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &r.width, &r.height, &maxValue, &consumed),
            3);
  r.rgb = ppm.substr(size_t(consumed) + 1);
  return r;
}

}  // namespace morvanta::testkit
