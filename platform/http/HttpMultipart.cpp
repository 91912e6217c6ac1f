/*
 * Builds a form body as a list of pieces, each either literal text or a range of a borrowed
 * stream, and serves them end to end as one seekable, read-only stream. A field is one piece
 * holding header and value; a file is a header piece followed by a data piece. The first Read,
 * Seek or Size seals the list with the closing boundary and fixes the total length, so parts must
 * be added before any of these: adding one later throws.
 */
#include "platform/http/HttpMultipart.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Guid.h"

namespace morvanta {
namespace {

// A quote or line break cannot end a header value early; the form encoding
// of the HTML standard writes them percent-encoded.
std::string HeaderSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

THttpMultipartBody::THttpMultipartBody() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[32];
  RandomBytes(random, sizeof random);
  boundary_.reserve(sizeof random);
  // The divisor is 62, leaving out the array's terminating zero: a byte of 65 gives index 3, 'D'.
  for (unsigned char r : random) boundary_ += kChars[r % (sizeof kChars - 1)];
}

std::string THttpMultipartBody::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::string THttpMultipartBody::PartHeader(const std::string& name) const {
  if (sealed_) throw EStreamError("THttpMultipartBody: parts added after reading began");
  // The CRLF before a boundary belongs to the delimiter, not to the preceding value or file; the
  // first part has nothing to end.
  return (pieces_.empty() ? "--" : "\r\n--") + boundary_ +
         "\r\nContent-Disposition: form-data; name=\"" + HeaderSafe(name) + "\"";
}

void THttpMultipartBody::AddField(const std::string& name, const std::string& value) {
  pieces_.push_back({PartHeader(name) + "\r\n\r\n" + value});
}

void THttpMultipartBody::AddFile(const std::string& name, const std::string& fileName,
                                 const std::string& contentType, TStream& source) {
  std::string header = PartHeader(name) + "; filename=\"" + HeaderSafe(fileName) + "\"";
  if (!contentType.empty()) header += "\r\nContent-Type: " + HeaderSafe(contentType);
  pieces_.push_back({header + "\r\n\r\n"});
  Piece data;
  data.source = &source;
  data.sourceStart = source.Position();
  // The length is fixed here: 100 bytes from position 30 count as 70. A source already at or past
  // its end gives an empty part.
  data.sourceSize = std::max<int64_t>(0, source.Size() - data.sourceStart);
  pieces_.push_back(data);
}

void THttpMultipartBody::Seal() {
  if (sealed_) return;
  pieces_.push_back({(pieces_.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n"});
  sealed_ = true;
  size_ = 0;
  for (const Piece& p : pieces_) size_ += p.Length();
}

int64_t THttpMultipartBody::Size() {
  Seal();
  return size_;
}

int64_t THttpMultipartBody::Seek(int64_t offset, TSeekOrigin origin) {
  Seal();
  const int64_t base = origin == TSeekOrigin::soBeginning ? 0
                       : origin == TSeekOrigin::soCurrent ? position_
                                                          : size_;
  // Tested by subtraction, since base + offset could itself overflow. A position past the end is
  // accepted, and Read then returns 0.
  if (offset > 0 ? base > INT64_MAX - offset : base < INT64_MIN - offset) {
    throw EStreamError("THttpMultipartBody: seek out of range");
  }
  position_ = std::max<int64_t>(0, base + offset);
  return position_;
}

int64_t THttpMultipartBody::Read(void* buffer, int64_t count) {
  Seal();
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  int64_t pieceStart = 0;
  for (const Piece& p : pieces_) {
    if (done >= count) break;
    const int64_t length = p.Length();
    // Passes over pieces before the position, and empty ones. With pieces of 100 and 50 bytes,
    // position 120 lands 20 into the second, leaving 30.
    if (position_ >= pieceStart + length) {
      pieceStart += length;
      continue;
    }
    const int64_t within = position_ - pieceStart;
    const int64_t n = std::min(length - within, count - done);
    if (p.source) {
      // Set on every read, so the source may have been moved in between, even by another part
      // sharing it.
      p.source->SetPosition(p.sourceStart + within);
      int64_t got = 0;
      while (got < n) {
        const int64_t r = p.source->Read(out + done + got, n - got);
        if (r <= 0) throw EReadError("THttpMultipartBody: a file source ended early");
        got += r;
      }
    } else {
      std::memcpy(out + done, p.text.data() + within, size_t(n));
    }
    done += n;
    // Advanced only once the whole run is copied, so a source that fails leaves the position at
    // the start of its run.
    position_ += n;
    pieceStart += length;
  }
  return done;
}

int64_t THttpMultipartBody::Write(const void*, int64_t) {
  throw EWriteError("THttpMultipartBody is read-only");
}

}  // namespace morvanta
