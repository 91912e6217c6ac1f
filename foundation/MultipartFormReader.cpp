#include "foundation/MultipartFormReader.h"

#include <algorithm>
#include <vector>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

constexpr size_t kBlockSize = 64 * 1024;
constexpr std::string_view kDisposition = "Content-Disposition: ";

[[noreturn]] void ThrowNoSeparator() {
  throw EInOutError("В строке данных не найдена разделительная последовательность");
}

[[noreturn]] void ThrowBadPosition(const std::string& name) {
  throw EInOutError("Некорректная позиция в форме: поле \"" + name + "\"");
}

bool EndsWithCrLf(const std::string& line) {
  return line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n';
}

}  // namespace

TMultipartFormReader::TMultipartFormReader(TStream& stream) : stream_(stream) {}

// Runs work with read-ahead, then seeks the stream back over the bytes read
// but not used, also when work fails, so the stream position always matches
// what the reader consumed.
template <class F>
auto TMultipartFormReader::Buffered(F&& work) {
  try {
    auto result = work();
    GiveBack();
    return result;
  } catch (...) {
    GiveBack();
    throw;
  }
}

void TMultipartFormReader::GiveBack() {
  size_t unused = ahead_.size() - aheadPos_;
  ahead_.clear();
  aheadPos_ = 0;
  if (unused > 0) stream_.Seek(-static_cast<int64_t>(unused), TSeekOrigin::soCurrent);
}

bool TMultipartFormReader::ReadMore() {
  ahead_.erase(0, aheadPos_);
  aheadPos_ = 0;
  size_t kept = ahead_.size();
  ahead_.resize(kept + kBlockSize);
  int64_t got = stream_.Read(ahead_.data() + kept, static_cast<int64_t>(kBlockSize));
  ahead_.resize(kept + static_cast<size_t>(got > 0 ? got : 0));
  return got > 0;
}

bool TMultipartFormReader::AtEnd() {
  return aheadPos_ == ahead_.size() && !ReadMore();
}

std::string TMultipartFormReader::ReadBytes(size_t count) {
  std::string out;
  while (out.size() < count && !AtEnd()) {
    size_t n = std::min(count - out.size(), ahead_.size() - aheadPos_);
    out.append(ahead_, aheadPos_, n);
    aheadPos_ += n;
  }
  return out;
}

// Appends up to and including the next line feed; false when the stream
// ends before one.
bool TMultipartFormReader::ReadLine(std::string& line) {
  line.clear();
  while (!AtEnd()) {
    size_t lf = ahead_.find('\n', aheadPos_);
    size_t end = lf == std::string::npos ? ahead_.size() : lf + 1;
    line.append(ahead_, aheadPos_, end - aheadPos_);
    aheadPos_ = end;
    if (lf != std::string::npos) return true;
  }
  return false;
}

bool TMultipartFormReader::ReadFields(TStringList& fields) {
  return Buffered([&] { return ReadFieldsBuffered(fields); });
}

bool TMultipartFormReader::ReadFieldsBuffered(TStringList& fields) {
  if (delimiter_.empty() && AtEnd()) return false;
  fields.Clear();
  if (partPending_) throw EInOutError("Чтение блока данных формы не было завершено");
  if (delimiter_.empty()) ReadDelimiter();
  if (!ReadDispositionMark()) return false;
  ReadDisposition(fields);
  ReadHeaders(fields);
  if (AtEnd()) return false;
  partPending_ = true;
  return true;
}

void TMultipartFormReader::ReadDelimiter() {
  std::string line;
  bool complete = ReadLine(line);
  if (line.size() < 3) throw EInOutError("Первая строка данных должна содержать разделитель");
  if (!complete || !EndsWithCrLf(line)) ThrowNoSeparator();
  line.resize(line.size() - 2);
  delimiter_ = std::move(line);
}

// False at the closing "--". A CR LF after it starts the epilogue, which is
// ignored however long it is.
bool TMultipartFormReader::ReadDispositionMark() {
  std::string head = ReadBytes(kDisposition.size());
  if (head.size() < kDisposition.size()) {
    if (head.size() >= 2 && head.compare(0, 2, "--") == 0) return false;
    throw EInOutError("Ошибка чтения заголовка блока формы (1)");
  }
  if (head.compare(0, 4, "--\r\n") == 0) return false;
  // Every part but the first follows the CR LF after the delimiter.
  if (head.compare(0, 2, "\r\n") == 0) {
    head.erase(0, 2);
    std::string more = ReadBytes(2);
    if (more.size() < 2) throw EInOutError("Ошибка чтения заголовка блока формы (2)");
    head += more;
  }
  if (head != kDisposition) throw EInOutError("Не найдено поле Content-Disposition");
  return true;
}

void TMultipartFormReader::ReadDisposition(TStringList& fields) {
  std::string line;
  if (!ReadLine(line)) ThrowNoSeparator();
  std::vector<std::string> params(1);
  bool quoted = false;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    char c = line[i];
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted)
      params.emplace_back();
    else
      params.back() += c;
  }
  if (quoted) throw EInOutError("Незакрытые кавычки в форме");
  if (line.size() < 2) throw EInOutError("Ошибка чтения заголовка блока формы (3)");
  if (!EndsWithCrLf(line)) ThrowNoSeparator();
  params.back().pop_back();  // the CR before the line feed

  for (const std::string& param : params) {
    if (param.empty()) continue;
    size_t eq = param.find('=');
    if (eq == std::string::npos) {
      fields.Add(param);
      continue;
    }
    std::string name(TrimBlank(std::string_view(param).substr(0, eq)));
    std::string_view value = std::string_view(param).substr(eq + 1);
    if (value.empty() || value.front() != '"') ThrowBadPosition(name);
    if (value.size() < 2 || value.back() != '"')
      throw EInOutError("Не найдена закрывающая кавычка в параметре формы");
    fields.Add(name + "=" + std::string(value.substr(1, value.size() - 2)));
  }
}

void TMultipartFormReader::ReadHeaders(TStringList& fields) {
  std::string line;
  for (;;) {
    bool complete = ReadLine(line);
    if (complete && line.size() == 1) throw EInOutError("Ошибка чтения заголовка блока формы (4)");
    if (!complete || !EndsWithCrLf(line)) ThrowNoSeparator();
    if (line.size() == 2) return;
    line.resize(line.size() - 2);
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      fields.Add(line);
      continue;
    }
    std::string name(TrimBlank(std::string_view(line).substr(0, colon)));
    if (colon + 1 >= line.size() || line[colon + 1] != ' ') ThrowBadPosition(name);
    fields.Add(name + "=" + line.substr(colon + 2));
  }
}

// Hands sink the data up to the CR LF before the next delimiter and consumes
// that delimiter; without one, the rest of the stream is data. Only the
// bytes that may begin the terminator are held back between blocks.
template <class Sink>
void TMultipartFormReader::CopyData(Sink&& sink) {
  const std::string terminator = "\r\n" + delimiter_;
  for (;;) {
    std::string_view avail(ahead_.data() + aheadPos_, ahead_.size() - aheadPos_);
    size_t hit = avail.find(terminator);
    if (hit != std::string_view::npos) {
      if (hit > 0) sink(avail.substr(0, hit));
      aheadPos_ += hit + terminator.size();
      return;
    }
    size_t safe = avail.size() - std::min(avail.size(), terminator.size() - 1);
    if (safe > 0) sink(avail.substr(0, safe));
    aheadPos_ += safe;
    if (!ReadMore()) {
      if (aheadPos_ < ahead_.size())
        sink(std::string_view(ahead_.data() + aheadPos_, ahead_.size() - aheadPos_));
      aheadPos_ = ahead_.size();
      return;
    }
  }
}

std::string TMultipartFormReader::ReadString() {
  if (!partPending_) throw EInOutError("Чтение блока заголовка формы не было завершено");
  std::string text = Buffered([&] {
    std::string data;
    CopyData([&](std::string_view bytes) { data.append(bytes); });
    return data;
  });
  partPending_ = false;
  return text;
}

void TMultipartFormReader::ReadFile(TStream& out) {
  if (!partPending_) throw EInOutError("Чтение блока заголовка формы не было завершено");
  if (out.Size() != 0) out.SetSize(0);
  out.SetPosition(0);
  Buffered([&] {
    CopyData([&](std::string_view bytes) {
      out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    });
    return true;
  });
  partPending_ = false;
}

}  // namespace morvanta
