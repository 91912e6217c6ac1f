// An INI file kept in memory line by line, so that everything the program
// does not change (comments, blank lines, order, unknown sections and keys,
// each line's own end: LF, CR LF or CR) is written back exactly as it was
// read; new lines take the file's most frequent line end. Section and key
// names compare without regard to ASCII letter case; the first occurrence
// wins.
//
// One thread at a time; callers that share an instance hold their own lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace morvanta {

class TIniFile {
 public:
  // Reads fileName when it exists; a missing file is an empty INI.
  // Throws EInOutError when the file exists but cannot be read.
  explicit TIniFile(std::string fileName);
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The trimmed value, or def when the key is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // def when the key is missing or its value is not a whole number.
  int64_t ReadInteger(std::string_view section, std::string_view key, int64_t def) const;
  // A number: true when non-zero; otherwise def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  std::vector<std::string> ReadSections() const;
  // Key names of a section, in file order, each once.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Every entry line of a section in file order, repeated keys included: a
  // line "key=value" as (key, value), "=value" as ("", value), and a line
  // without "=" (not a comment) as ("", the line).
  std::vector<std::pair<std::string, std::string>> ReadSectionValues(
      std::string_view section) const;

  // Replaces the value in place, or appends the key to its section (the
  // section is appended to the file when missing).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

  // The whole file as it would be written.
  std::string ToString() const;
  bool Modified() const { return modified_; }

  // Writes the file when anything changed: a temporary file in the same
  // folder, then a rename, so readers never see half a file. An existing
  // file keeps its mode (and owner, where allowed); a new one gets newMode.
  // Throws EInOutError when the file cannot be written.
  void UpdateFile(mode_t newMode = 0644);

 private:
  struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::string text;   // the line as read, without its end
    std::string eol;    // its end as read; empty for new lines and an unended last line
    std::string name;   // section or key name, trimmed
    std::string value;  // key value, trimmed
  };

  void Parse(const std::string& content);
  // Index of the section header line, or npos. Lines before the first
  // header belong to no section.
  size_t FindSection(std::string_view section) const;
  size_t SectionEnd(size_t header) const;
  size_t FindKey(std::string_view section, std::string_view key) const;

  std::string fileName_;
  std::vector<Line> lines_;
  std::string bom_;
  std::string eol_ = "\n";  // for new lines: the file's most frequent end
  bool modified_ = false;
};

}  // namespace morvanta
