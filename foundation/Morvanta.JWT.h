// RS512 JSON Web Tokens (compact form) and RSA PKCS #1 v1.5 SHA-512
// signatures over keys given as PEM text. Any thread; the only state is the
// tokens Verify found good, kept to spare the RSA check on the next request.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/Exceptions.h"

namespace morvanta {

// A token that is not three "."-separated parts: "Invalid JWT value".
MORVANTA_EXCEPTION_CLASS(EJWTError, Exception);

// "+" → "-", "/" → "_", trailing "=" removed. Never fails.
std::string Base64ToBase64Url(std::string_view base64);

// The reverse, padded with "=" to a multiple of four; Exception
// "Некорректная строка base64" when the length modulo 4 is 1.
std::string Base64UrlToBase64(std::string_view base64Url);

// The oldest error queued by OpenSSL on this thread (at most 160
// characters, empty when none); the queue is emptied.
std::string OpenSSLErrorText();

// Every operation empties this thread's OpenSSL error queue before it
// returns or throws. Signature values are raw bytes in std::string.
class TMorvantaJWT {
 public:
  TMorvantaJWT() = delete;

  // base64url(header) "." base64url(payload) "." base64url(signature). The
  // JSON texts are the caller's compact JSON, written as given. Fails as
  // RsaSignSha512.
  static std::string Encode(std::string_view headerJson, std::string_view payloadJson,
                            std::string_view privateKeyPem);

  // Splits a token: header and payload parts stay base64url text, the
  // signature is decoded. EJWTError "Invalid JWT value" unless exactly two
  // dots; Exception "Некорректная строка base64" for a bad signature length.
  static void Decode(std::string_view token, std::string& header, std::string& payload,
                     std::string& signature);

  // RsaVerifySha512 of the text that preceded the signature in a token; a
  // token found good with the same key before is not checked again.
  [[nodiscard]] static bool Verify(std::string_view signedText, std::string_view signature,
                                   std::string_view publicKeyPem);

  // RSA PKCS #1 v1.5 signature of SHA-512(data); its length is the key's
  // modulus size. The key is an unencrypted RSA private key, PKCS #1 or
  // PKCS #8. Exception "[RSA] Unable to load private key: <reason>" for any
  // other key text (also EC or encrypted keys), "[RSA] Unable to sign RSA
  // message digest" when signing fails.
  static std::string RsaSignSha512(std::string_view data, std::string_view privateKeyPem);

  // True when signature is valid for data; a wrong signature is false, not
  // an error. keyPem is an RSA public key (SubjectPublicKeyInfo or PKCS #1),
  // a certificate (see RsaVerifyWithCertificate) or an RSA private key whose
  // public half is used. Exception "[RSA] Unable to load public key:
  // <reason>" for an unreadable or non-RSA key, "[RSA] Unable to extract
  // public key: ", "[RSA] Unable to init context: ", "[RSA] Unable to update
  // context with payload: " + reason for OpenSSL failures.
  [[nodiscard]] static bool RsaVerifySha512(std::string_view data, std::string_view signature,
                                            std::string_view keyPem);

  // As RsaVerifySha512 with the RSA key of an X.509 certificate. Exception
  // "[CERT] No X509 certificate received" when the text does not begin with
  // a certificate, "[CERT] Failure by X509 certificate loading", "[CERT]
  // Failure by public key extracting from X509 certificate", "[CERT]
  // Unsupported algorithm type in X509 public key (RSA expected)".
  [[nodiscard]] static bool RsaVerifyWithCertificate(std::string_view data,
                                                     std::string_view signature,
                                                     std::string_view certPem);
};

}  // namespace morvanta
