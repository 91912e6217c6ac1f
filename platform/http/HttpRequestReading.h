// One request's reading, whatever carries its bytes. Only platform/http
// includes it.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/HttpServer.h"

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

  explicit TRequestReading(const THttpServerOptions& opt);
  ~TRequestReading();

  void Begin();

  TParser& Parser() { return *parser_; }

  // After a header of headerBytes: true when it is refused. The parser
  // bounds the request line and the fields apart when they come together,
  // so the bound of the whole is kept here. Framing the parser cannot be
  // sure of is refused: a coding other than a final chunked, or any coding
  // in an HTTP/1.0 request.
  bool HeaderRefused(size_t headerBytes) const;

  // A body announced beyond the memory limit goes to a file from its first
  // byte. Throws EFCreateError.
  void PrepareBody();

  // The parser puts the next piece of body into block (kStreamBlock bytes).
  void Offer(char* block);

  // Keeps what the parser put into block since Offer. Throws EFCreateError
  // or EWriteError.
  void KeepOffered(const char* block);

  // Moves the request into request (its connection's fields aside) and
  // ends the reading.
  TFramed Take(THttpRequestInfo& request);

  // The status a refusal of the parser is answered with; 0 when ec is no
  // refusal of the request (the peer went away, for one).
  static int RefusalStatus(const boost::beast::error_code& ec);

 private:
  // Keeps body bytes in memory up to the limit, then in the spool file.
  void Keep(const char* data, size_t size);

  const THttpServerOptions& opt_;
  std::optional<TParser> parser_;
  std::string body_;
  std::shared_ptr<TSpoolStream> spool_;
};

}  // namespace morvanta::httpd
