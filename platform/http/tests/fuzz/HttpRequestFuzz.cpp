// The server's request reading: the first byte picks the size of the pieces
// the rest arrives in. Whatever the pieces, the same requests are read
// (framing must not depend on how TCP cuts the stream) and the same refusal
// ends the reading; no body passes its limit; a refusal is a status, never
// an exception other than ours. The parser looks at a header line by line
// only while the header's end has not been sought: a bad line may be
// refused at once when it comes with the rest, or only at the header's end
// when it comes in pieces, so a stream that ends in such a header may end
// refused one way and unfinished the other.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/HttpServer.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/tests/fuzz/FuzzSupport.h"

using namespace morvanta;

namespace {

struct TRead {
  int status = -1;
  std::vector<std::string> requests;  // each flattened with its body
};

THttpServerOptions SmallLimits() {
  THttpServerOptions options;
  options.maxHeaderBytes = 2048;
  options.maxBodyBytes = 8192;
  options.memoryBodyBytes = 512;  // longer bodies take the file road
  options.spoolFolder = std::filesystem::temp_directory_path().string();
  return options;
}

TRead Read(std::string_view data, size_t piece) {
  static const THttpServerOptions options = SmallLimits();
  TRead read;
  const bool finished = fuzz::Accepts([&] {
    read.status = ReadHttpRequests(data, piece, options, [&](THttpRequestInfo& request) {
      std::string body = request.Body;
      if (request.PostStream) {
        MORVANTA_FUZZ_CHECK(request.Body.empty());
        body.resize(size_t(request.PostStream->Size()));
        request.PostStream->SetPosition(0);
        request.PostStream->ReadBuffer(body.data(), int64_t(body.size()));
      }
      MORVANTA_FUZZ_CHECK(body.size() <= options.maxBodyBytes);
      MORVANTA_FUZZ_CHECK(!request.Command.empty());
      std::string flat = request.Command + ' ' + request.URI + ' ' + request.Version + '\n';
      for (const auto& [name, value] : request.RawHeaders) flat += name + ':' + value + '\n';
      flat += '\n' + body;
      read.requests.push_back(std::move(flat));
    });
  });
  MORVANTA_FUZZ_CHECK(finished);
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view stream = fuzz::AsText(data + 1, size - 1);
  const TRead whole = Read(stream, 0);
  MORVANTA_FUZZ_CHECK(whole.status == 0 || whole.status == 400 || whole.status == 413);
  const TRead pieces = Read(stream, size_t(data[0] % 32) + 1);
  MORVANTA_FUZZ_CHECK(pieces.requests == whole.requests);
  MORVANTA_FUZZ_CHECK(pieces.status == whole.status || pieces.status == 0 || whole.status == 0);
  return 0;
}
