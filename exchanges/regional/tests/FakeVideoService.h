// The video service of the video-conference tests: a peer on 127.0.0.1 that
// opens every envelope with OpenSSL's own AES-CBC (not ours) and records
// each call's path, envelope id and payload.
#pragma once

#include <openssl/evp.h>
#include <rapidjson/document.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/HttpPeer.h"

namespace morvanta::videotest {

using testkit::HttpReply;
using testkit::HttpRequest;

// Plays the far end of the video exchange, so a test can queue replies, let the code under test
// post, and read back what was sent. Each posted envelope is parsed, its data is decoded from
// base64 and decrypted with the two fixed texts below, and the result is recorded before a reply
// is chosen. A failed step leaves a readable marker in the record instead of throwing. One mutex
// covers both the record and the queued replies.
constexpr const char* kKey = "0123456789abcdef";
constexpr const char* kIv = "fedcba9876543210";

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // The loop variable is unsigned, so the shift gives 0 to 15 for high bytes too: 0xAF becomes
    // "af".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string Unbase64(const std::string& text) {
  std::string raw(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "<not base64>";
  size_t size = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each
  // trailing '='. "QQ==" decodes to 3 bytes and 1 remains.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  raw.resize(size);
  return raw;
}

// The service's side: OpenSSL's own AES-CBC with PKCS #7.
inline std::string Decrypt(const std::string& key, const std::string& iv,
                           const std::string& base64) {
  const std::string cipher = Unbase64(base64);
  // The key's length picks the cipher; the 16 characters of kKey give AES-128.
  const EVP_CIPHER* kind = key.size() == 32   ? EVP_aes_256_cbc()
                           : key.size() == 24 ? EVP_aes_192_cbc()
                                              : EVP_aes_128_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // One block of room beyond the input, because OpenSSL may write up to a block more than it was
  // given.
  std::string plain(cipher.size() + 16, '\0');
  int n = 0;
  int last = 0;
  // The chain stops at the first failure. The final call writes behind the n bytes already there
  // and fails on bad padding.
  bool ok =
      EVP_DecryptInit_ex(ctx, kind, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return "<bad cipher text>";
  plain.resize(static_cast<size_t>(n + last));
  return plain;
}

// The video service: each call's path, envelope id and decrypted payload.
class FakeVideo {
 public:
  struct Call {
    std::string path;
    std::string id;
    std::string payload;
  };

  FakeVideo() {
    for (const char* path : {"/api/v1/room/create", "/api/v1/room/stop", "/api/v1/room/status"}) {
      peer.OnCall("POST", path, [this, path = std::string(path)](const HttpRequest& r) {
        std::lock_guard<std::mutex> g(lock);
        rapidjson::Document envelope;
        envelope.Parse(r.body.c_str());
        // The prefix "/api/v1/room/" is 13 characters, so the record and the reply queues go by
        // "create", "stop" or "status".
        Call call{path.substr(13), "<bad envelope>", ""};
        if (envelope.IsObject() && envelope.HasMember("id") && envelope["id"].IsInt64() &&
            envelope.HasMember("data") && envelope["data"].IsString()) {
          call.id = std::to_string(envelope["id"].GetInt64());
          call.payload = Decrypt(kKey, kIv, envelope["data"].GetString());
        }
        calls.push_back(call);
        // A queued reply is used once, in the order queued, and goes before the default one.
        std::deque<HttpReply>& queue = replies[call.path];
        if (!queue.empty()) {
          HttpReply reply = queue.front();
          queue.pop_front();
          return reply;
        }
        if (call.path == "create")
          return HttpReply{
              // The first default room is 701; a queued reply does not advance the counter.
              200,
              {},
              "{\"errorCode\":null,\"data\":{\"roomId\":" + std::to_string(700 + ++created) + "}}"};
        if (call.path == "status")
          return HttpReply{200, {}, "{\"errorCode\":null,\"data\":{\"roomStatusId\":2}}"};
        return HttpReply{200, {}, "{\"errorCode\":null,\"data\":{}}"};
      });
    }
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> g(lock);
    return calls;
  }
  void Then(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> g(lock);
    replies[path].push_back(std::move(reply));
  }

  testkit::HttpPeer peer;
  std::mutex lock;
  std::vector<Call> calls;
  std::map<std::string, std::deque<HttpReply>> replies;
  int created = 0;
};

inline HttpReply Json(const std::string& body) {
  return HttpReply{200, {}, body};
}

}  // namespace morvanta::videotest
