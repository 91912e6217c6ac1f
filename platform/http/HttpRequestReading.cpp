// Reading a request: the parser's limits and refusals, the body in memory
// or in a spool file, the request's fields; and the same steps over bytes.
#include "platform/http/HttpRequestReading.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/http/HttpServerInternal.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace httpd {

// A write to a body's spool file failed (errno says why).
[[noreturn]] static void BodyNotKept() {
  throw EWriteError(std::string("Cannot keep a request body: ") + std::strerror(errno));
}

// A request body in an unnamed temporary file: nothing is left behind
// whatever happens to the request or the process.
class TSpoolStream : public TStream {
 public:
  TSpoolStream(int fd, TBodyBudget* budget) : fd_(fd), budget_(budget) {}
  ~TSpoolStream() override {
    ::close(fd_);
    if (budget_) budget_->GiveSpool();
  }
  const char* ClassName() const override { return "TFileStream"; }

  int64_t Read(void* buffer, int64_t count) override {
    if (count <= 0 || !Flush()) return 0;
    ssize_t n;
    do {
      n = ::read(fd_, buffer, size_t(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : n;
  }
  // Bytes reach the file a block at a time: a slow body comes a few hundred
  // bytes a read, and a write per read to thousands of files keeps the I/O
  // threads waiting on the file system's journal.
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    const size_t n = size_t(count);
    if (pendingSize_ + n > kBlock && !Flush()) return 0;
    if (n >= kBlock) return WriteFully(fd_, buffer, n) == 0 ? count : 0;
    if (!pending_) pending_.reset(new char[kBlock]);
    std::memcpy(pending_.get() + pendingSize_, buffer, n);
    pendingSize_ += n;
    return count;
  }
  // Writes what is pending; false (errno set) when the file refuses it.
  bool Flush() {
    if (pendingSize_ == 0) return true;
    const int error = WriteFully(fd_, pending_.get(), pendingSize_);
    pendingSize_ = 0;
    errno = error;
    return error == 0;
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (!Flush()) BodyNotKept();
    int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                 : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                    : SEEK_END;
    off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) throw EStreamError("Stream seek error");
    return pos;
  }

 private:
  static constexpr size_t kBlock = 8 * 1024;
  int fd_;
  TBodyBudget* budget_;
  std::unique_ptr<char[]> pending_;  // made with the first small write
  size_t pendingSize_ = 0;
};

namespace {

// The first bytes of every body may stay in memory whatever the others
// hold: a small body never needs a file (nor a descriptor).
constexpr size_t kBodyFloor = 16 * 1024;

// A chunk-size line with its extensions: the parser holds it back until its
// CRLF, so it must end within this.
constexpr size_t kChunkLineBytes = 4 * 1024;

// Where the parser puts the body it reads, until it is kept: only used
// within one call, so one block per thread serves every connection.
char* BodyScratch() {
  static thread_local std::unique_ptr<char[]> block(new char[kStreamBlock]);
  return block.get();
}

// Malformed escapes are kept as they are.
std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

// Form encoding: '&'-separated name=value pairs, '+' for space.
void ParseForm(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(part, true), std::string());
    } else {
      out.emplace_back(PercentDecode(part.substr(0, eq), true),
                       PercentDecode(part.substr(eq + 1), true));
    }
  }
}

void ParseCookies(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view part = TrimHttpSpace(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(TrimHttpSpace(part.substr(0, eq))),
                     std::string(TrimHttpSpace(part.substr(eq + 1))));
  }
}

// A host name, IPv4 address or bracketed IP literal, with an optional port.
bool ValidHost(std::string_view host) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isNameChar = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
  };
  size_t colon;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1))
      if (!isNameChar(c) && c != ':') return false;
    if (close + 1 < host.size() && host[close + 1] != ':') return false;
    colon = close + 1 < host.size() ? close + 1 : std::string_view::npos;
  } else {
    colon = host.find(':');
    for (char c : host.substr(0, colon))
      if (!isNameChar(c)) return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  return std::all_of(port.begin(), port.end(), isDigit);
}

// The path and query of an absolute-form target ("http://host/path?query"),
// which is routed by its path like any other; other targets as they are.
std::string_view AfterAuthority(std::string_view target, bool& absolute) {
  size_t scheme = StartsWithTextAscii(target, "http://")    ? 7
                  : StartsWithTextAscii(target, "https://") ? 8
                                                            : 0;
  absolute = scheme != 0;
  if (!absolute) return target;
  size_t path = target.find_first_of("/?", scheme);
  return path == std::string_view::npos ? std::string_view() : target.substr(path);
}

// Throws ESpoolRefused when budget has no descriptor left, EFCreateError
// when no file can be made in folder.
std::shared_ptr<TSpoolStream> NewSpoolFile(const std::string& folder, TBodyBudget* budget) {
  if (budget && !budget->TakeSpool())
    throw ESpoolRefused("No descriptor left for a request body: too many open connections");
  std::string dir = folder.empty() ? std::filesystem::temp_directory_path().string() : folder;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, unlinked at once.
    std::string name = dir + "/http-body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) {
    const int error = errno;
    if (budget) budget->GiveSpool();
    throw EFCreateError("Cannot create a temporary file in \"" + dir + "\". " +
                        std::strerror(error));
  }
  return std::make_shared<TSpoolStream>(fd, budget);
}

}  // namespace

TRequestReading::TRequestReading(const THttpServerOptions& opt, TBodyBudget* budget)
    : opt_(opt),
      budget_(budget),
      onChunkLine_(
          [this](std::uint64_t, beast::string_view, beast::error_code&) { ++chunkLines_; }) {}

TRequestReading::~TRequestReading() {
  Release();
}

void TRequestReading::Begin() {
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(opt_.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(static_cast<std::uint64_t>(opt_.maxBodyBytes));
  parser_->on_chunk_header(onChunkLine_);
  Release();
  body_ = std::string();
  spool_.reset();
  scanned_ = 0;
  chunkLines_ = 0;
  bodyBytes_ = 0;
  held_ = {};
}

void TRequestReading::End() {
  parser_.reset();
  Release();
  body_ = std::string();
  spool_.reset();
}

size_t TRequestReading::HeaderLength(std::string_view data) {
  size_t end = data.find("\r\n\r\n", scanned_);
  if (end != std::string_view::npos) return end + 4;
  // A bare LF ends the header at once: the CRLF waited for may never come,
  // and the client is to be answered, not left to a deadline. (Before a
  // blank line ParseHeader finds it, so a whole header is not looked at
  // twice.)
  for (size_t at = data.find('\n', scanned_); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at == 0 || data[at - 1] != '\r') return at + 1;
  }
  scanned_ = data.size() < 3 ? 0 : data.size() - 3;
  return 0;
}

int TRequestReading::ParseHeader(std::string_view header) {
  // Lines end in CRLF. A field folded over lines is refused, not unfolded:
  // a folded framing field would be read one way here and another way by a
  // proxy.
  for (size_t at = header.find('\n'); at != std::string_view::npos;
       at = header.find('\n', at + 1)) {
    if (at == 0 || header[at - 1] != '\r') return 400;
    if (at + 1 < header.size() && (header[at + 1] == ' ' || header[at + 1] == '\t')) return 400;
  }
  beast::error_code ec;
  const size_t used = parser_->put(boost::asio::buffer(header.data(), header.size()), ec);
  if (ec) return std::max(RefusalStatus(ec), 400);
  if (used != header.size() || !parser_->is_header_done()) return 400;
  return HeaderRefused(header.size()) ? 400 : 0;
}

bool TRequestReading::HeaderRefused(size_t headerBytes) const {
  if (headerBytes > opt_.maxHeaderBytes) return true;
  const auto& msg = parser_->get();
  // HTTP/1.1 names its host exactly once; HTTP/1.0 may leave it out.
  auto hosts = msg.equal_range(http::field::host);
  const auto hostCount = std::distance(hosts.first, hosts.second);
  if (hostCount > 1 || (hostCount == 0 && msg.version() >= 11)) return true;
  if (hostCount == 1) {
    auto host = hosts.first->value();
    if (!ValidHost(std::string_view(host.data(), host.size()))) return true;
  }
  // The only coding is chunked, once, and not in an HTTP/1.0 request.
  auto codings = msg.equal_range(http::field::transfer_encoding);
  if (codings.first == codings.second) return false;
  if (msg.version() < 11 || !parser_->chunked()) return true;
  int chunked = 0;
  for (auto it = codings.first; it != codings.second; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view coding = TrimHttpSpace(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (!SameTextAscii(coding, "chunked")) return true;
      ++chunked;
    }
  }
  return chunked != 1;
}

size_t TRequestReading::PutBody(std::string_view data, beast::error_code& ec) {
  ec = {};
  char* block = BodyScratch();
  size_t used = 0;
  // The parser stops after each chunk and when the block is full, and
  // reads a chunk-size line in a call of its own: what that call used is
  // the line's framing.
  while (used < data.size() && !parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = block;
    body.size = kStreamBlock;
    const size_t lines = chunkLines_;
    const size_t n = parser_->put(net::buffer(data.data() + used, data.size() - used), ec);
    const size_t got = kStreamBlock - body.size;
    body.data = nullptr;
    if (got > 0) Keep(block, got);
    bodyBytes_ += got;
    if (chunkLines_ != lines && !ec) {
      TFramingScan scan;
      ec = FramingRefusal(data.substr(used, n), lines > 0 ? 2 : 0, scan);
      if (ec) break;
    }
    used += n;
    if (ec == http::error::need_buffer || ec == http::error::need_more) {
      const bool more = ec == http::error::need_buffer;
      ec = {};
      if (!more) break;
    } else if (ec) {
      break;
    }
    if (n == 0 && got == 0) break;
  }
  if (!ec && !parser_->is_done() && parser_->chunked() && used < data.size()) {
    // The parser waits for the rest of this framing and holds it meanwhile.
    if (used > 0) held_ = {};
    ec = FramingRefusal(data.substr(used), chunkLines_ > 0 ? 2 : 0, held_);
  } else {
    held_ = {};
  }
  if (spool_ && parser_->is_done() && !spool_->Flush()) BodyNotKept();
  return used;
}

beast::error_code TRequestReading::FramingRefusal(std::string_view framing, size_t lead,
                                                  TFramingScan& scan) const {
  beast::error_code refusal;
  for (size_t at = framing.find('\n', scan.seen); at != std::string_view::npos;
       at = framing.find('\n', at + 1)) {
    if (at == 0 || framing[at - 1] != '\r') {
      refusal = http::error::bad_line_ending;
      break;
    }
    if (scan.lineEnd == 0 && at >= lead) scan.lineEnd = at + 1;
  }
  const size_t start = std::min(lead, framing.size());
  if (!refusal) {
    scan.seen = framing.size();
    size_t line;
    if (scan.lineEnd != 0) {
      line = scan.lineEnd >= start + 2 ? scan.lineEnd - 2 - start : 0;
    } else {
      line = framing.size() - start;
      if (line > 0 && framing.back() == '\r') --line;  // its LF is still to come
    }
    if (line > kChunkLineBytes) {
      refusal = http::error::bad_chunk_extension;
    } else if (scan.lineEnd != 0 && framing.size() - scan.lineEnd > opt_.maxHeaderBytes) {
      refusal = http::error::header_limit;
    } else {
      return {};
    }
  }
  // Refused before its line is whole: a size over the body's bound would
  // have been refused first had the line come at once, and the answer must
  // not depend on how the bytes were cut. The chunks before were read whole.
  if (scan.lineEnd == 0 && (lead == 0 || framing.substr(0, 2) == "\r\n")) {
    uint64_t size = 0;
    size_t digits = 0;
    for (; start + digits < framing.size(); ++digits) {
      const int digit = HexDigitValue(framing[start + digits]);
      if (digit < 0) break;
      if (size > (UINT64_MAX - uint64_t(digit)) / 16) return refusal;  // refused as it is
      size = size * 16 + uint64_t(digit);
    }
    if (digits > 0 && size > opt_.maxBodyBytes - std::min(bodyBytes_, opt_.maxBodyBytes))
      return http::error::body_limit;
  }
  return refusal;
}

TRequestReading::TFramed TRequestReading::Take(THttpRequestInfo& request) {
  auto& msg = parser_->get();
  auto method = msg.method_string();
  request.Command.assign(method.data(), method.size());
  auto target = msg.target();
  request.URI.assign(target.data(), target.size());
  bool absolute = false;
  std::string_view uri = AfterAuthority(request.URI, absolute);
  size_t q = uri.find('?');
  std::string_view path = uri.substr(0, q);
  request.Document = PercentDecode(absolute && path.empty() ? "/" : path, false);
  if (q != std::string_view::npos) request.QueryParams = uri.substr(q + 1);
  request.Version = "HTTP/";
  request.Version += static_cast<char>('0' + msg.version() / 10);
  request.Version += '.';
  request.Version += static_cast<char>('0' + msg.version() % 10);
  request.RawHeaders.reserve(8);
  // The query's parameters and the ones the server adds, without regrowing.
  request.Params.reserve(8);
  for (const auto& field : msg) {
    auto n = field.name_string();
    auto v = field.value();
    request.RawHeaders.emplace_back(std::string(n.data(), n.size()),
                                    std::string(v.data(), v.size()));
    if (SameTextAscii(request.RawHeaders.back().first, "Cookie"))
      ParseCookies(request.RawHeaders.back().second, request.Cookies);
  }
  if (spool_ && spool_->Size() <= int64_t(opt_.memoryBodyBytes)) {
    // Spooled only because bodies in memory held their bound: it is handed
    // over as any body of its length.
    request.Body.resize(size_t(spool_->Size()));
    spool_->SetPosition(0);
    spool_->ReadBuffer(request.Body.data(), int64_t(request.Body.size()));
    spool_.reset();
  } else if (spool_) {
    spool_->SetPosition(0);
    request.PostStream = std::move(spool_);
  } else {
    Release();
    request.Body = std::move(body_);
  }
  ParseForm(request.QueryParams, request.Params);
  if (!request.Body.empty() &&
      StartsWithTextAscii(request.ContentType(), "application/x-www-form-urlencoded"))
    ParseForm(request.Body, request.Params);
  TFramed framed{static_cast<int>(msg.version()), msg.keep_alive()};
  parser_.reset();
  return framed;
}

int TRequestReading::RefusalStatus(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_buffer)
    return 0;
  return ec == http::error::body_limit ? 413 : 400;
}

void TRequestReading::Keep(const char* data, size_t size) {
  if (!spool_) {
    if (Hold(body_.size() + size)) {
      body_.append(data, size);
      return;
    }
    Spool();
  }
  if (spool_->Write(data, int64_t(size)) != int64_t(size)) BodyNotKept();
}

void TRequestReading::Waiting() {
  if (spool_ || reserved_ <= kBodyFloor || !budget_ || !budget_->MemoryTight()) return;
  Spool();
}

void TRequestReading::Spool() {
  spool_ = NewSpoolFile(opt_.spoolFolder, budget_);
  std::string held;
  held.swap(body_);
  Release();
  if (!held.empty()) Keep(held.data(), held.size());
}

bool TRequestReading::Hold(size_t size) {
  if (size <= reserved_) return true;
  size_t limit = opt_.memoryBodyBytes;
  if (size > limit) return false;
  // Room grows with what arrives (doubling), never past the announced
  // length: a slow body takes memory only as it comes.
  if (const auto length = parser_->content_length(); length && *length < limit)
    limit = size_t(*length);
  const size_t room = std::max(size, std::min(reserved_ * 2, limit));
  auto beyondFloor = [](size_t n) { return n > kBodyFloor ? n - kBodyFloor : 0; };
  const size_t more = beyondFloor(room) - beyondFloor(reserved_);
  if (more > 0 && budget_ && !budget_->TakeMemory(more)) return false;
  reserved_ = room;
  body_.reserve(room);
  return true;
}

void TRequestReading::Release() {
  if (budget_ && reserved_ > kBodyFloor) budget_->GiveMemory(reserved_ - kBodyFloor);
  reserved_ = 0;
}

}  // namespace httpd

using httpd::kIdleRead;
using httpd::kStreamBlock;
using httpd::TRequestReading;

std::string THttpRequestInfo::Header(std::string_view name) const {
  for (const auto& [n, v] : RawHeaders)
    if (SameTextAscii(n, name)) return v;
  return {};
}

std::string THttpRequestInfo::Param(std::string_view name) const {
  for (const auto& [n, v] : Params)
    if (SameTextAscii(n, name)) return v;
  return {};
}

bool THttpRequestInfo::HasParam(std::string_view name) const {
  return std::any_of(Params.begin(), Params.end(),
                     [&](const auto& p) { return SameTextAscii(p.first, name); });
}

std::string THttpRequestInfo::Cookie(std::string_view name) const {
  for (const auto& [n, v] : Cookies)
    if (n == name) return v;
  return {};
}

namespace {

// Bytes in memory read as a socket would deliver them, piece by piece.
class TBytesStream {
 public:
  TBytesStream(std::string_view data, size_t piece)
      : data_(data), piece_(piece == 0 ? SIZE_MAX : piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    if (data_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    ec = {};
    size_t n = net::buffer_copy(buffers, net::buffer(data_.data(), std::min(piece_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

// The same steps as a connection's, without its deadlines and replies.
int ReadHttpRequests(std::string_view data, size_t piece, const THttpServerOptions& options,
                     const std::function<void(THttpRequestInfo&)>& onRequest) {
  TBytesStream stream(data, piece);
  beast::flat_buffer buffer;
  TRequestReading reading(options);
  beast::error_code ec;
  for (;;) {
    reading.Begin();
    size_t headerBytes;
    auto unread = [&buffer] {
      return std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
    };
    while ((headerBytes = reading.HeaderLength(unread())) == 0) {
      if (buffer.size() > options.maxHeaderBytes) return 400;
      size_t n = stream.read_some(buffer.prepare(kIdleRead), ec);
      if (ec) return 0;  // the data ends, with a request cut short or none
      buffer.commit(n);
    }
    if (int status = reading.ParseHeader(unread().substr(0, headerBytes))) return status;
    buffer.consume(headerBytes);
    try {
      for (;;) {
        buffer.consume(reading.PutBody(unread(), ec));
        if (ec) return TRequestReading::RefusalStatus(ec);
        if (reading.Parser().is_done()) break;
        size_t n = stream.read_some(buffer.prepare(kStreamBlock), ec);
        if (ec) return 0;  // the data ends within the body
        buffer.commit(n);
      }
    } catch (const Exception&) {
      return 500;
    }
    THttpRequestInfo request;
    const auto framed = reading.Take(request);
    onRequest(request);
    if (!framed.keepAlive) return 0;
  }
}

}  // namespace morvanta
