// TLS set-up of the HTTP server: one OpenSSL context per I/O context, the
// protocol versions and suites, the certificate and key, ticket keys.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

#include "platform/http/HttpServerInternal.h"
#include "platform/http/HttpTlsStream.h"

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

// The socket BIO of a connection (its data: the connection's TSocketWait):
// send() without SIGPIPE when the client has gone, and the descriptor stays
// the connection's to close.
int SocketWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(static_cast<httpd::TSocketWait*>(BIO_get_data(bio))->Fd(), data, size_t(size),
                     MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return int(n);
}

int SocketRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* wait = static_cast<httpd::TSocketWait*>(BIO_get_data(bio));
  ssize_t n = ::recv(wait->Fd(), data, size_t(size), 0);
  wait->Read(size_t(size), n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return int(n);
}

long SocketCtrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
    if (m) {
      BIO_meth_set_write(m, SocketWrite);
      BIO_meth_set_read(m, SocketRead);
      BIO_meth_set_ctrl(m, SocketCtrl);
      BIO_meth_set_create(m, SocketCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

namespace httpd {

TTlsStream::TTlsStream(TSocket& socket, TSocketWait& wait, SSL_CTX* context)
    : socket_(socket), wait_(wait) {
  // Accepted sockets are non-blocking from the start.
  boost::system::error_code ec;
  if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, ec);
  BIO* bio = SocketMethod() ? BIO_new(SocketMethod()) : nullptr;
  ssl_ = SSL_new(context);
  if (!bio || !ssl_) {
    BIO_free(bio);
    throw ETlsError("Cannot create TLS state: " + OpenSslErrorText());
  }
  BIO_set_data(bio, &wait_);
  SSL_set_bio(ssl_, bio, bio);  // one reference for both directions
  SSL_set_accept_state(ssl_);
}

TTlsStream::~TTlsStream() {
  SSL_free(ssl_);
}

bool TTlsStream::CloseNotifyNow() {
  Before();
  const int r = SSL_shutdown(ssl_);
  if (r < 0) {
    ERR_clear_error();
    return false;
  }
  if (r == 1) return true;  // the client's came first
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void TTlsStream::Before() {
  ERR_clear_error();
  errno = 0;
}

int TTlsStream::Outcome(int r, boost::beast::error_code& ec) {
  if (r == 1) {
    ec = {};
    return 0;
  }
  const int saved = errno;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      return 1;
    case SSL_ERROR_WANT_WRITE:
      return 2;
    case SSL_ERROR_ZERO_RETURN:
      ec = net::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      // No error on the socket: the client went without close_notify.
      ec = saved != 0 && ERR_peek_error() == 0
               ? boost::system::error_code(saved, boost::system::system_category())
               : boost::system::error_code(ssl::error::stream_truncated);
      break;
    default: {
      unsigned long e = ERR_peek_last_error();
      ec = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING
               ? boost::system::error_code(ssl::error::stream_truncated)
               : boost::system::error_code(static_cast<int>(e), net::error::get_ssl_category());
      break;
    }
  }
  ERR_clear_error();
  return -1;
}

}  // namespace httpd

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
  // A record is read with one call, not its header and then its body; what
  // comes after it stays in OpenSSL's buffer (the connection asks for it).
  SSL_CTX_set_read_ahead(ctx, 1);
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
