/*
 * Composes mail messages with MIME parts and passes them to the SMTP functions of the HTTP client
 * library. TSMTPClient::Send fills a TMailMessage, BuildMailMessage turns it into the complete
 * text, and the parsed addresses become the envelope for SendMail. The body passes through a fixed
 * order of steps: line ends, choice of transfer encoding, character set, then the encoding itself.
 * The helpers report bad input by exceptions; Send and Verify catch them, log them and return the
 * error as text, so a caller has to look at the returned string.
 */
#include "scripting/SmtpClient.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "foundation/ServerUtils.h"
#include "foundation/qvLogs.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

TMailAddress ParseOneAddress(std::string_view item) {
  TMailAddress out;
  // The last "<" opens the address, because a quoted name may contain one itself, as in "a<b"
  // <x@y>.
  size_t open = item.rfind('<');
  if (open != std::string_view::npos) {
    size_t close = item.find('>', open);
    // Nothing but spaces and tabs may follow the closing bracket.
    if (close == std::string_view::npos || !TrimSpaces(item.substr(close + 1)).empty()) {
      throw Exception("Некорректный адрес электронной почты: " + std::string(item));
    }
    std::string_view name = TrimSpaces(item.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      for (size_t i = 1; i + 1 < name.size(); ++i) {
        // Drops the backslash of an escaped pair, so "a\"b" in quotes yields a"b. The bound keeps
        // the closing quote from being taken as the escaped character.
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        out.name += name[i];
      }
    } else {
      out.name = name;
    }
    out.address = TrimSpaces(item.substr(open + 1, close - open - 1));
  } else {
    out.address = TrimSpaces(item);
  }
  // The address is later written between angle brackets and used in the envelope, so spaces,
  // brackets, commas and quotes are refused. This also rules out quoted local parts; an "@" is not
  // demanded.
  for (char c : out.address) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 127 || c == '<' || c == '>' || c == ',' || c == '"') {
      throw Exception("Некорректный адрес электронной почты: " + std::string(item));
    }
  }
  if (out.address.empty()) {
    throw Exception("Некорректный адрес электронной почты: " + std::string(item));
  }
  return out;
}

// A header parameter value: a token as it is, anything else quoted.
std::string ParameterValue(std::string_view v) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?= \t";
  // An empty value is no token and comes out as a pair of quotes. FormatMailAddress uses this for
  // display names too, so a name with a space is quoted.
  bool token = !v.empty();
  for (char c : v) {
    if (kSpecials.find(c) != std::string_view::npos) token = false;
  }
  if (token) return std::string(v);
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// RFC 2231: charset, empty language, percent-encoded bytes.
std::string ExtendedParameter(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    // Space, "%", "'" and "*" are among the characters that get encoded, since the last three have
    // a meaning of their own in this syntax. The name "ё.txt" becomes UTF-8''%D1%91.txt.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string WithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += "\r\n";
      // A CR LF pair is one line end, while a lone CR or LF also becomes CR LF: "a\r\nb\nc" turns
      // into "a\r\nb\r\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] == '\n') {
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

// True when a line of the CR LF text is longer than SMTP carries as it is
// (998 octets).
bool HasLongLine(std::string_view text) {
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string_view::npos; start = end + 2) {
    if (end - start > 998) return true;
  }
  // The text after the last CR LF has no line end of its own and is measured here.
  return text.size() - start > 998;
}

// Quoted-printable of text whose line ends are CR LF already; lines of at
// most 76 characters, soft breaks between them.
std::string EncodeQuotedPrintable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t column = 0;
  auto put = [&](std::string_view piece) {
    // 75 leaves room for the "=" of a soft break within 76. A piece is written whole, so an escape
    // is not split: at column 74 a three-character one would reach 77 and goes to the next line.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto b = static_cast<unsigned char>(c);
    // Only the pair passes as a line end; a lone CR or LF falls through and is written as =0D or
    // =0A.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    // Looking for the CR alone is enough, because line ends have been made CR LF before.
    bool lineEnd = i + 1 == text.size() || text[i + 1] == '\r';
    // A space or tab before a line end, and a dot opening a line, are
    // encoded so no relay strips or doubles them.
    bool plain = (b >= 33 && b <= 126 && c != '=' && !(c == '.' && column == 0)) ||
                 ((c == ' ' || c == '\t') && !lineEnd);
    if (plain) {
      put(std::string_view(&text[i], 1));
    } else {
      char enc[3] = {'=', kHex[b >> 4], kHex[b & 15]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

// The UTF-8 text in the named character set; unmappable characters become "?".
std::string ConvertFromUtf8(std::string_view text, const std::string& charSet) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // The first call has no buffer and only measures, so U_BUFFER_OVERFLOW_ERROR is the expected
  // outcome here and not a failure.
  u_strFromUTF8Lenient(nullptr, 0, &length, text.data(), int32_t(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw Exception("Некорректный текст письма");
  }
  std::u16string wide(size_t(length), u'\0');
  // ICU functions return at once when status already holds a failure, so it has to be reset before
  // each call.
  status = U_ZERO_ERROR;
  u_strFromUTF8Lenient(wide.data(), length, &length, text.data(), int32_t(text.size()), &status);
  if (U_FAILURE(status)) throw Exception("Некорректный текст письма");

  status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(charSet.c_str(), &status),
                                                          ucnv_close);
  if (U_FAILURE(status) || !conv) throw Exception("Неизвестная кодировка письма: " + charSet);
  status = U_ZERO_ERROR;
  ucnv_setSubstChars(conv.get(), "?", 1, &status);
  // The result of setting the substitute is dropped: a character set that does not accept "?"
  // keeps its default one.
  status = U_ZERO_ERROR;
  // Measures first like the call above. ucnv_fromUChars resets the converter itself, so the second
  // call starts afresh.
  int32_t size = ucnv_fromUChars(conv.get(), nullptr, 0, wide.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    throw Exception("Неизвестная кодировка письма: " + charSet);
  }
  std::string out(size_t(size), '\0');
  status = U_ZERO_ERROR;
  ucnv_fromUChars(conv.get(), out.data(), size, wide.data(), length, &status);
  if (U_FAILURE(status)) throw Exception("Неизвестная кодировка письма: " + charSet);
  return out;
}

// Expects the lower-case name that BuildMailMessage has checked; 7bit, 8bit and binary pass the
// bytes through unchanged.
std::string EncodedBody(std::string_view bytes, const std::string& encoding) {
  if (encoding == "base64") return EncodeBase64(bytes, 76);
  if (encoding == "quoted-printable") return EncodeQuotedPrintable(bytes);
  return std::string(bytes);
}

void RefuseControlCharsIn(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) RefuseMailControlChars(v);
}

std::string ErrorText(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Exception*>(&e)) return ours->Message();
  return e.what();
}

}  // namespace

std::vector<TMailAddress> ParseMailAddresses(std::string_view text) {
  RefuseMailControlChars(text);
  std::vector<TMailAddress> out;
  // Commas inside quotes or angle brackets do not separate addresses, so "Petrov, Ivan" <p@x>
  // stays one item.
  bool quoted = false, angled = false;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // A comma is assumed past the end, so the last item is finished by the same branch as the
    // others.
    char c = i < text.size() ? text[i] : ',';
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the quoted part.
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      angled = true;
    } else if (c == '>') {
      angled = false;
    } else if (c == ',' && !angled) {
      std::string_view item = TrimSpaces(text.substr(start, std::min(i, text.size()) - start));
      // Empty items are dropped: "a@x,, b@y," gives two addresses. An empty text gives an empty
      // list, which callers have to check for.
      if (!item.empty()) out.push_back(ParseOneAddress(item));
      start = i + 1;
    }
  }
  // With a quote or bracket left open, the assumed final comma splits nothing, and the last item
  // would be lost without this error.
  if (quoted || angled)
    throw Exception("Некорректный адрес электронной почты: " + std::string(text));
  return out;
}

std::string FormatMailAddress(const TMailAddress& address) {
  if (address.name.empty()) return address.address;
  std::string name =
      IsAscii(address.name) ? ParameterValue(address.name) : EncodeMailHeader(address.name);
  return name + " <" + address.address + ">";
}

std::string BuildMailMessage(const TMailMessage& m) {
  // The body text is left out of this check because its line breaks are legitimate.
  RefuseControlCharsIn(
      {m.subject, m.from, m.to, m.contentType, m.charSet, m.transferEncoding, m.mailer});
  std::vector<TMailAddress> from = ParseMailAddresses(m.from);
  // Several senders are refused as well as none.
  if (from.size() != 1) throw Exception("Не указан отправитель письма");
  std::vector<TMailAddress> to = ParseMailAddresses(m.to);
  if (to.empty()) throw Exception("Не указан получатель письма");

  std::string contentType = m.contentType.empty() ? "text/plain" : m.contentType;
  std::string charSet = m.charSet.empty() ? "utf-8" : m.charSet;
  std::string body = WithCrLf(m.text);
  // An encoding named by the caller is kept in lower case. Without one, plain ASCII with lines up
  // to 998 octets goes as 7bit, and anything else as quoted-printable.
  std::string encoding = LowerAscii(m.transferEncoding);
  if (encoding.empty())
    encoding = IsAscii(m.text) && !HasLongLine(body) ? "7bit" : "quoted-printable";
  if (encoding != "7bit" && encoding != "8bit" && encoding != "binary" &&
      encoding != "quoted-printable" && encoding != "base64") {
    throw Exception("Неизвестный способ кодирования письма: " + m.transferEncoding);
  }
  std::string lowerCharSet = LowerAscii(charSet);
  // Comes after WithCrLf, which looks at single bytes and could not find line ends in a set such
  // as UTF-16.
  if (lowerCharSet != "utf-8" && lowerCharSet != "utf8") body = ConvertFromUtf8(body, charSet);
  for (const auto& a : m.attachments) RefuseControlCharsIn({a.fileName, a.contentType});

  std::string out;
  out += "From: " + FormatMailAddress(from[0]) + "\r\n";
  out += "To: ";
  for (size_t i = 0; i < to.size(); ++i) {
    // The space after the line break marks a folded line, so all recipients stay in one To header.
    if (i > 0) out += ",\r\n ";
    out += FormatMailAddress(to[i]);
  }
  out += "\r\n";
  out += "Subject: " + EncodeMailHeader(m.subject) + "\r\n";
  out += "Date: " + MailDate() + "\r\n";
  out += "Message-ID: <" + NewGuidText() + "@morvanta>\r\n";
  if (!m.mailer.empty()) out += "X-Mailer: " + m.mailer + "\r\n";
  out += "MIME-Version: 1.0\r\n";

  // Ends with the blank line that closes a header block. The same text closes the main headers of
  // a simple mail or heads the first part of a multipart one.
  std::string textHeaders = "Content-Type: " + contentType +
                            "; charset=" + ParameterValue(charSet) +
                            "\r\nContent-Transfer-Encoding: " + encoding + "\r\n\r\n";
  if (m.attachments.empty()) {
    out += textHeaders;
    out += EncodedBody(body, encoding);
    return out;
  }
  // "=_" cannot occur in quoted-printable or base64 output, and the GUID makes a match in
  // unencoded text practically impossible.
  const std::string boundary = "=_morvanta_" + NewGuidText();
  out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  // The CR LF after the body belongs to the boundary that follows, not to the content.
  out += "--" + boundary + "\r\n" + textHeaders + EncodedBody(body, encoding) + "\r\n";
  for (const auto& a : m.attachments) {
    std::string type = a.contentType.empty() ? "application/octet-stream" : a.contentType;
    out += "--" + boundary + "\r\n";
    // The RFC 2047 name is for readers that know no RFC 2231.
    out += "Content-Type: " + type + "; name=" +
           (IsAscii(a.fileName) ? ParameterValue(a.fileName)
                                : "\"" + EncodeMailHeader(a.fileName) + "\"") +
           "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment; " +
           (IsAscii(a.fileName) ? "filename=" + ParameterValue(a.fileName)
                                : "filename*=" + ExtendedParameter(a.fileName)) +
           "\r\n\r\n";
    out += EncodeBase64(a.data, 76) + "\r\n";
  }
  // The trailing "--" marks the end of the last part.
  out += "--" + boundary + "--\r\n";
  return out;
}

TSMTPClient::TSMTPClient() : TSMTPClient(SmtpSettings()) {}

TSMTPClient::TSMTPClient(TSmtpSettings settings) : settings_(std::move(settings)) {}

std::string TSMTPClient::Send(const std::string& subject, const std::string& to,
                              const std::string& from, const std::string& text,
                              const std::string& contentType, const std::string& charSet,
                              const std::string& contentTransferEncoding) {
  // An empty from means the configured default sender, for both the From header and the envelope.
  const std::string& sender = from.empty() ? settings_.defaultSender : from;
  try {
    LogMessage("SMTP отправляем сообщение, подключаемся к серверу...");
    TMailMessage m;
    m.subject = subject;
    m.from = sender;
    m.to = to;
    m.text = text;
    m.contentType = contentType;
    m.charSet = charSet;
    m.transferEncoding = contentTransferEncoding;
    m.mailer = "Morvanta/" + settings_.programVersion;
    // Built completely before SendMail is called, so a bad address or character set is reported
    // without anything being sent.
    std::string mail = BuildMailMessage(m);
    std::vector<std::string> recipients;
    for (const auto& a : ParseMailAddresses(to)) recipients.push_back(a.address);
    LogMessage("SMTP отправляем сообщение: " + to);
    // The envelope takes bare addresses without names. front() has an element because
    // BuildMailMessage accepted exactly one sender.
    SendMail(settings_.server, ParseMailAddresses(sender).front().address, recipients, mail);
    LogMessage("SMTP сообщение успешно отправлено");
    // Empty means success, so Send needs no marker on its error texts.
    return "";
  } catch (const std::exception& e) {
    std::string error = ErrorText(e);
    LogMessage("SMTP ошибка отправки сообщения: " + error);
    return error;
  }
}

std::string TSMTPClient::Verify(const std::string& userName) {
  try {
    LogMessage("SMTP верификация пользователя, подключаемся к серверу...");
    std::string reply = VerifyMailbox(settings_.server, userName);
    LogMessage("SMTP пользователь верифицирован: " + reply);
    return reply;
  } catch (const std::exception& e) {
    std::string error = ErrorText(e);
    LogMessage("SMTP ошибка верификации пользователя: " + error);
    // A successful call returns the server's reply, so the prefix is what sets a failure apart.
    return "Error: " + error;
  }
}

}  // namespace morvanta
