// Containers and uploads made by hand for the exam tests (a header with any
// field, a packed XML part, media records with any stated length, a
// multipart body around a file), and the messages of jobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exams/TestExportHandlerUnit.h"
#include "server/BackgroundProcessManagerUnit.h"

namespace morvanta::testing {

inline constexpr const char* kExamPhrase = "Exam-Containers-24-chars";
inline constexpr const char* kExamStamp = "2026-03-01T10:00:00Z";

// A container of magic with the packed xml and what follows it; the XML
// length stated in the header and the width of the packed length (8 for a
// test container, 4 for a blank-scan package) as given.
inline std::string Container(const std::string& magic, const std::string& xml,
                             int64_t statedXmlLength, const std::string& testId,
                             const std::string& stamp = kExamStamp, const std::string& records = "",
                             int lengthWidth = 8) {
  std::string h = magic;
  h += std::string("\x01\x00\x01\x02", 4);
  h.append(reinterpret_cast<const char*>(&statedXmlLength), 8);
  h += std::string(40 - testId.size(), '0') + testId;
  h += stamp;
  h += std::string(40, '0');
  h.resize(256, '\0');
  std::string packed = PackContainerPart("content.xml", xml);
  int64_t n = int64_t(packed.size());
  h.append(reinterpret_cast<const char*>(&n), size_t(lengthWidth));
  return h + packed + records;
}

// A test container of xml for testId, without media.
inline std::string TestContainer(const std::string& xml, const std::string& testId) {
  return Container(kTestContainerMagic, xml, int64_t(xml.size()), testId);
}

inline std::string MediaRecord(const std::string& name, int kind, const std::string& data,
                               uint32_t statedLength) {
  std::string r = name + std::string(40 - name.size(), '\0');
  r.push_back(char(kind));
  std::string packed = PackContainerPart("content.bin", data);
  uint32_t p = uint32_t(packed.size());
  r.append(reinterpret_cast<const char*>(&statedLength), 4);
  r.append(reinterpret_cast<const char*>(&p), 4);
  return r + packed;
}

inline constexpr const char* kBoundary = "----examboundary7f3a";

// A form with a plain field first, then the file part (none without a file
// name).
inline std::string Multipart(const std::string& bytes, const std::string& fileName = "exam.rsx") {
  std::string b = kBoundary;
  std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"";
  if (!fileName.empty()) body += "; filename=\"" + fileName + "\"";
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
  return body;
}

// The message of the job with that id ("<no job>" when it is not listed).
inline std::string JobMessage(const std::string& jobId) {
  TLockGuard lock(BackgroundProcessListLock());
  for (const auto& job : BackgroundProcessList()) {
    if (job->Id == jobId) return job->Message();
  }
  return "<no job>";
}

// A job message's lines without their time stamps.
inline std::vector<std::string> MessageLines(const std::string& message) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < message.size()) {
    size_t end = message.find("\r\n", start);
    if (end == std::string::npos) end = message.size();
    std::string line = message.substr(start, end - start);
    size_t stamp = line.find("] ");
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    start = end + 2;
  }
  return lines;
}

}  // namespace morvanta::testing
