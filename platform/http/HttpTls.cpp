// TLS set-up of the HTTP server: one OpenSSL context per I/O context, the
// protocol versions and suites, the certificate and key, ticket keys.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>

#include "platform/http/HttpServerInternal.h"

namespace morvanta {

using httpd::ETlsError;

namespace {

// TLS 1.2 keeps forward-secret AEAD suites only (TLS 1.3 has no other).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string OpenSslErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

// Passes the key pass phrase to OpenSSL; no exception may leave it.
int PasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) noexcept {
  const auto* password = static_cast<const std::string*>(userdata);
  int n = static_cast<int>(std::min<size_t>(password->size(), size > 0 ? size_t(size) : 0));
  std::memcpy(buf, password->data(), size_t(n));
  return n;
}

}  // namespace

std::string OpenSslVersionText() {
  return OpenSSL_version(OPENSSL_VERSION);
}

THttpServer::Impl::TTls::~TTls() {
  context.reset();  // before the library it came from
  OSSL_LIB_CTX_free(library);
}

void THttpServer::Impl::StartTls() {
  unsigned char ticketKeys[80];  // key name, HMAC key, AES key
  if (RAND_bytes(ticketKeys, sizeof ticketKeys) != 1)
    throw ETlsError("Cannot make session ticket keys: " + OpenSslErrorText());
  try {
    for (size_t i = 0; i < iocs_.size(); ++i) tls_.push_back(NewTls(ticketKeys, sizeof ticketKeys));
  } catch (...) {
    OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
    tls_.clear();
    throw;
  }
  OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
}

std::unique_ptr<THttpServer::Impl::TTls> THttpServer::Impl::NewTls(const unsigned char* ticketKeys,
                                                                   size_t ticketKeysSize) {
  auto tls = std::make_unique<TTls>();
  tls->library = OSSL_LIB_CTX_new();
  if (!tls->library) throw ETlsError("Cannot create TLS context: " + OpenSslErrorText());
  SSL_CTX* ctx = SSL_CTX_new_ex(tls->library, nullptr, TLS_server_method());
  if (!ctx) throw ETlsError("Cannot create TLS context: " + OpenSslErrorText());
  tls->context.emplace(ctx);  // owns ctx from here
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // A connection waiting for its client holds no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cipher_list(ctx, kTls12Ciphers);
  // Resumption through tickets only: a server-side cache costs every
  // handshake a lock and a periodic sweep.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  static const unsigned char kSessionContext[] = "morvanta";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_tlsext_ticket_keys(ctx, const_cast<unsigned char*>(ticketKeys),
                                 static_cast<long>(ticketKeysSize));
  // One TLS 1.3 ticket per handshake (not two): a client resumes with one.
  SSL_CTX_set_num_tickets(ctx, 1);
  keyPassword_ = opt_.keyPassword;
  SSL_CTX_set_default_passwd_cb(ctx, PasswordCallback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, &keyPassword_);
  std::string error;
  if (SSL_CTX_use_certificate_chain_file(ctx, opt_.certFile.c_str()) != 1) {
    error = "Cannot load certificate file \"" + opt_.certFile + "\": ";
  } else if (SSL_CTX_use_PrivateKey_file(ctx, opt_.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "Cannot load key file \"" + opt_.keyFile + "\": ";
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "The key does not match the certificate: ";
  }
  // The context's owner would take the pass phrase for its own callback.
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx, nullptr);
  if (!error.empty()) throw ETlsError(error + OpenSslErrorText());
  return tls;
}

}  // namespace morvanta
