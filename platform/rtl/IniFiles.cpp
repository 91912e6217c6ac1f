#include "platform/rtl/IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

constexpr size_t npos = static_cast<size_t>(-1);

// Spaces and tabs, and the CR of a line ended CR LF.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

std::string SysErrorText(int err) {
  return std::strerror(err);
}

[[noreturn]] void ThrowOpen(const std::string& path, int err) {
  throw EInOutError("Cannot open file \"" + path + "\". " + SysErrorText(err));
}

[[noreturn]] void ThrowCreate(const std::string& path, int err) {
  throw EInOutError("Cannot create file \"" + path + "\". " + SysErrorText(err));
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : fileName_(std::move(fileName)) {
  int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    ThrowOpen(fileName_, errno);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ThrowOpen(fileName_, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  Parse(content);
}

void TIniFile::Parse(const std::string& content) {
  std::string_view rest(content);
  if (rest.starts_with("\xEF\xBB\xBF")) {
    bom_ = "\xEF\xBB\xBF";
    rest.remove_prefix(3);
  }
  // Line ends as written: CR LF, LF or a bare CR (CR CR LF is a CR line and
  // a CR LF line, so nothing is lost).
  size_t counts[3] = {0, 0, 0};  // LF, CR LF, CR
  int first = -1;
  while (!rest.empty()) {
    size_t end = rest.find_first_of("\r\n");
    Line line;
    std::string_view raw = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      int kind = rest[end] == '\n' ? 0 : end + 1 < rest.size() && rest[end + 1] == '\n' ? 1 : 2;
      line.eol = kind == 0 ? "\n" : kind == 1 ? "\r\n" : "\r";
      ++counts[kind];
      if (first < 0) first = kind;
      rest.remove_prefix(end + line.eol.size());
    }

    line.text = std::string(raw);
    std::string_view t = Trim(raw);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      line.kind = Line::kSection;
      line.name = std::string(Trim(t.substr(1, t.size() - 2)));
    } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
      size_t eq = t.find('=');
      if (eq != std::string_view::npos) {
        line.kind = Line::kKey;
        line.name = std::string(Trim(t.substr(0, eq)));
        line.value = std::string(Trim(t.substr(eq + 1)));
      }
    }
    lines_.push_back(std::move(line));
  }
  if (first >= 0) {
    int dominant = first;
    for (int k = 0; k < 3; ++k) {
      if (counts[k] > counts[dominant]) dominant = k;
    }
    eol_ = dominant == 0 ? "\n" : dominant == 1 ? "\r\n" : "\r";
  }
}

size_t TIniFile::FindSection(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::kSection && SameTextAscii(lines_[i].name, section)) return i;
  }
  return npos;
}

size_t TIniFile::SectionEnd(size_t header) const {
  size_t i = header + 1;
  while (i < lines_.size() && lines_[i].kind != Line::kSection) ++i;
  return i;
}

size_t TIniFile::FindKey(std::string_view section, std::string_view key) const {
  // A section may be split over several headers of the same name.
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Line::kSection || !SameTextAscii(lines_[i].name, section)) continue;
    size_t end = SectionEnd(i);
    for (size_t j = i + 1; j < end; ++j) {
      if (lines_[j].kind == Line::kKey && SameTextAscii(lines_[j].name, key)) return j;
    }
    i = end - 1;
  }
  return npos;
}

bool TIniFile::SectionExists(std::string_view section) const {
  return FindSection(section) != npos;
}

bool TIniFile::ValueExists(std::string_view section, std::string_view key) const {
  return FindKey(section, key) != npos;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view def) const {
  size_t i = FindKey(section, key);
  return i == npos ? std::string(def) : lines_[i].value;
}

int64_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int64_t def) const {
  size_t i = FindKey(section, key);
  if (i == npos) return def;
  std::string_view v = lines_[i].value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return def;
  return out;
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return ReadInteger(section, key, def ? 1 : 0) != 0;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    if (l.kind != Line::kSection) continue;
    bool seen = false;
    for (const auto& s : out) seen = seen || SameTextAscii(s, l.name);
    if (!seen) out.push_back(l.name);
  }
  return out;
}

std::vector<std::string> TIniFile::ReadSection(std::string_view section) const {
  std::vector<std::string> out;
  for (auto& [name, value] : ReadSectionValues(section)) {
    bool seen = name.empty();
    for (const auto& n : out) seen = seen || SameTextAscii(n, name);
    if (!seen) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind != Line::kSection || !SameTextAscii(lines_[i].name, section)) continue;
    size_t end = SectionEnd(i);
    for (size_t j = i + 1; j < end; ++j) {
      const Line& l = lines_[j];
      if (l.kind == Line::kKey) {
        out.emplace_back(l.name, l.value);
      } else if (std::string_view t = Trim(l.text);
                 !t.empty() && t.front() != ';' && t.front() != '#') {
        out.emplace_back(std::string(), std::string(t));
      }
    }
    i = end - 1;
  }
  return out;
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string v(Trim(value));
  size_t i = FindKey(section, key);
  if (i != npos) {
    if (lines_[i].value == v) return;
    lines_[i].value = v;
    lines_[i].text = lines_[i].name + "=" + v;
    modified_ = true;
    return;
  }
  Line line;
  line.kind = Line::kKey;
  line.name = std::string(Trim(key));
  line.value = v;
  line.text = line.name + "=" + v;

  size_t header = FindSection(section);
  if (header == npos) {
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(Line{});
    Line head;
    head.kind = Line::kSection;
    head.name = std::string(Trim(section));
    head.text = "[" + head.name + "]";
    lines_.push_back(std::move(head));
    lines_.push_back(std::move(line));
  } else {
    // After the section's last non-blank line, so a blank separator stays
    // in front of the next section.
    size_t at = SectionEnd(header);
    while (at > header + 1 && Trim(lines_[at - 1].text).empty()) --at;
    lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(at), std::move(line));
  }
  modified_ = true;
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  size_t i = FindKey(section, key);
  if (i == npos) return;
  lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(i));
  modified_ = true;
}

void TIniFile::EraseSection(std::string_view section) {
  for (size_t i = FindSection(section); i != npos; i = FindSection(section)) {
    lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(i),
                 lines_.begin() + static_cast<ptrdiff_t>(SectionEnd(i)));
    modified_ = true;
  }
}

std::string TIniFile::ToString() const {
  std::string out = bom_;
  for (const Line& l : lines_) {
    out += l.text;
    out += l.eol.empty() ? eol_ : l.eol;
  }
  return out;
}

void TIniFile::UpdateFile(mode_t newMode) {
  if (!modified_) return;

  // Write through a symbolic link to the file it names.
  std::string target = fileName_;
  if (char* real = ::realpath(fileName_.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }

  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && ::access(target.c_str(), W_OK) != 0) ThrowCreate(fileName_, errno);

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + "." + base + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) ThrowCreate(fileName_, errno);

  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    ThrowCreate(fileName_, err);
  };
  if (exists) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) fail(errno);
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail(errno);
  } else if (::fchmod(fd, newMode) != 0) {
    fail(errno);
  }
  std::string text = ToString();
  if (int err = WriteFully(fd, text.data(), text.size())) fail(err);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ThrowCreate(fileName_, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    ThrowCreate(fileName_, err);
  }
  modified_ = false;
}

}  // namespace morvanta
