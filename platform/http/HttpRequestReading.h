// One request's reading, whatever carries its bytes. Only platform/http
// includes it.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/HttpServerInternal.h"

namespace morvanta::httpd {

class TSpoolStream;

// The parser with the server's limits, the framing refused, the body kept
// in memory or in a spool file, and what the request events get. One
// connection's (one thread at a time).
class TRequestReading {
 public:
  using TParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  // What the reply needs to know of the request.
  struct TFramed {
    int version = 11;
    bool keepAlive = true;
  };

  // budget (may be null: no bound) must outlive every body this reads.
  explicit TRequestReading(const THttpServerOptions& opt, TBodyBudget* budget = nullptr);
  ~TRequestReading();
  TRequestReading(const TRequestReading&) = delete;
  TRequestReading& operator=(const TRequestReading&) = delete;

  void Begin();
  // Lets go of the request being read and its body.
  void End();

  // The length of the header at the front of data (the bytes read of this
  // request so far) through its blank line, or while there is none through
  // the first line that ends in a bare LF (ParseHeader refuses any); 0 while
  // it is not complete. Each call looks only at what the last one had not
  // seen.
  size_t HeaderLength(std::string_view data);

  // Reads the complete header at the front of data (HeaderLength bytes);
  // returns 0, or the status it is refused with (400).
  int ParseHeader(std::string_view header);

  TParser& Parser() { return *parser_; }

  // Gives the parser the bytes of the body at the front of data (after the
  // header) and keeps the body they carry: in memory up to memoryBodyBytes
  // while the budget's memory lasts, else in a spool file. Returns the
  // bytes used: what is left belongs to a later call or to the next
  // request; data begins with what the last call left. ec is the refusal
  // (see RefusalStatus): the parser's, or a chunked body's framing that is
  // malformed or too long while the parser waits for the rest of it (so
  // what is left stays bounded). Throws ESpoolRefused, EFCreateError or
  // EWriteError.
  size_t PutBody(std::string_view data, boost::beast::error_code& ec);

  // The connection is to wait for more of the body. While memory is tight
  // a body longer than the first bytes every body may keep goes to a spool
  // file before the wait, so that slow bodies leave the room to those that
  // arrive at once. Throws as PutBody.
  void Waiting();

  // Moves the request into request (its connection's fields aside) and
  // ends the reading.
  TFramed Take(THttpRequestInfo& request);

  // The status a refusal of the parser is answered with; 0 when ec is no
  // refusal of the request (the peer went away, for one).
  static int RefusalStatus(const boost::beast::error_code& ec);

 private:
  // After a header of headerBytes: true when it is refused. The parser
  // bounds the request line and the fields apart when they come together,
  // so the bound of the whole is kept here. Refused too: a missing (in
  // HTTP/1.1), repeated or malformed Host, and framing the parser cannot be
  // sure of: a coding other than one chunked, or any coding in an HTTP/1.0
  // request.
  bool HeaderRefused(size_t headerBytes) const;

  // A chunked body's framing at the front of framing: lead bytes of the
  // chunk before it (its CRLF), a chunk-size line, and with the last chunk
  // the trailer section. Whole (the parser has read it) or what the parser
  // holds back of it; looked at from scan.seen on. The refusal, if any: a
  // bare LF, a chunk-size line over kChunkLineBytes, a trailer section over
  // the header's bound; or, for a line not yet whole, the size over the
  // body's bound that the parser would have refused first.
  struct TFramingScan {
    size_t seen = 0;     // bytes looked at
    size_t lineEnd = 0;  // just past the chunk-size line's LF; 0 while not seen
  };
  boost::beast::error_code FramingRefusal(std::string_view framing, size_t lead,
                                          TFramingScan& scan) const;

  // Keeps body bytes in memory up to the limit, then in the spool file.
  void Keep(const char* data, size_t size);
  // Room in memory for a body of size bytes: false when the limit or the
  // budget says no.
  bool Hold(size_t size);
  // body_ lets go of its memory (moved out or freed by the caller).
  void Release();
  // Moves the body to a new spool file. Throws as PutBody.
  void Spool();

  const THttpServerOptions& opt_;
  TBodyBudget* budget_;
  std::optional<TParser> parser_;
  size_t scanned_ = 0;  // of the header, by HeaderLength
  // Chunk-size lines the parser has read of this body, and its bytes.
  size_t chunkLines_ = 0;
  uint64_t bodyBytes_ = 0;
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)>
      onChunkLine_;
  // What the parser held back of the framing after the last PutBody.
  TFramingScan held_;
  std::string body_;
  size_t reserved_ = 0;  // body_'s room, taken from the budget beyond the first kBodyFloor
  std::shared_ptr<TSpoolStream> spool_;
};

}  // namespace morvanta::httpd
