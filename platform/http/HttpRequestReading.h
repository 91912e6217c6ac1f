// One request's reading, whatever carries its bytes. Only platform/http
// includes it.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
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
  explicit TRequestReading(const THttpServerOptions& opt, TSpoolBudget* budget = nullptr);
  ~TRequestReading();

  void Begin();
  // Lets go of the request being read and its body.
  void End();

  // The length of the header at the front of data (the bytes read of this
  // request so far) through its blank line; 0 while it is not complete.
  // Each call looks only at what the last one had not seen.
  size_t HeaderLength(std::string_view data);

  // Reads the complete header at the front of data (HeaderLength bytes);
  // returns 0, or the status it is refused with (400).
  int ParseHeader(std::string_view header);

  TParser& Parser() { return *parser_; }

  // The parser puts the next piece of body into block (kStreamBlock bytes).
  void Offer(char* block);

  // Keeps what the parser put into block since Offer: in memory up to
  // memoryBodyBytes, then in a spool file. Throws ESpoolRefused,
  // EFCreateError or EWriteError.
  void KeepOffered(const char* block);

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

  // Keeps body bytes in memory up to the limit, then in the spool file.
  void Keep(const char* data, size_t size);

  const THttpServerOptions& opt_;
  TSpoolBudget* budget_;
  std::optional<TParser> parser_;
  size_t scanned_ = 0;  // of the header, by HeaderLength
  std::string body_;
  std::shared_ptr<TSpoolStream> spool_;
};

}  // namespace morvanta::httpd
