// Mail that scripts send: TSMTPClient sends one message per call over the
// server's SMTP settings and verifies mailbox names; failures come back as
// texts and journal lines, never as exceptions. The MIME message is built
// here: header texts RFC 2047 encoded, attachment names RFC 2231 encoded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/NotificationMail.h"

namespace morvanta {

// Raised by the script binding when a method runs without its native client.
inline constexpr const char* kSmtpClientNotAssigned = "TSMTPClient not assigned";

// One address of a list: the display name (may be empty) and the mailbox.
struct TMailAddress {
  std::string name;
  std::string address;
};

// Addresses separated by commas, "Name <box@host>" or "box@host"; commas
// inside quotes or angle brackets do not separate. Empty items are skipped.
// Exception for a control character, or an item without a usable mailbox.
std::vector<TMailAddress> ParseMailAddresses(std::string_view text);
// The address as a header value: the name quoted or RFC 2047 encoded.
std::string FormatMailAddress(const TMailAddress& address);

struct TMailAttachment {
  std::string fileName;     // UTF-8
  std::string contentType;  // empty: application/octet-stream
  std::string data;
};

struct TMailMessage {
  std::string subject;
  std::string from;  // one address
  std::string to;    // an address list
  std::string text;
  std::string contentType;       // empty: text/plain
  std::string charSet;           // empty: utf-8; the text is converted into it
  std::string transferEncoding;  // 7bit, 8bit, binary, quoted-printable, base64;
                                 // empty: 7bit for ASCII text with short lines,
                                 // else quoted-printable
  std::string mailer;            // X-Mailer, when not empty
  std::vector<TMailAttachment> attachments;
};

// The whole message, CR LF line ends. Exception, before anything is built,
// for control characters other than TAB (line breaks, NUL ...) in the
// subject, sender, recipients or content header values, an unknown character
// set or transfer encoding, no sender or no recipient. Long header lines are
// folded; without a transfer encoding, text with lines over 998 octets goes
// quoted-printable.
std::string BuildMailMessage(const TMailMessage& message);

class TSMTPClient {
 public:
  // Configured from the server's SMTP settings; nothing is connected.
  TSMTPClient();
  explicit TSMTPClient(TSmtpSettings settings);

  // The empty string when sent, else the error text.
  std::string Send(const std::string& subject, const std::string& to, const std::string& from,
                   const std::string& text, const std::string& contentType,
                   const std::string& charSet, const std::string& contentTransferEncoding);
  // The server's reply to VRFY, or "Error: " and the error text.
  std::string Verify(const std::string& userName);

  const TSmtpSettings& Settings() const { return settings_; }

 private:
  TSmtpSettings settings_;
};

}  // namespace morvanta
