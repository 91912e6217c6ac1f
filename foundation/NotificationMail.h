// Service letters to staff and pupils about their accounts: a fixed HTML
// letter around a message, sent with the server's SMTP settings.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/HttpClient.h"

namespace morvanta {

// The server's mail settings (section SMTP), set once at start.
struct TSmtpSettings {
  TMailServer server;
  std::string defaultSender = "morvanta@localhost";
  std::string programVersion;  // for the mail agent name
};
void SetSmtpSettings(TSmtpSettings settings);
TSmtpSettings SmtpSettings();

// The letter; recipient, contacts and place are escaped, message is HTML.
std::string BuildNotificationLetter(std::string_view message, std::string_view recipient,
                                    std::string_view contactEmail, std::string_view phones,
                                    std::string_view place);

// Builds and sends the letter; the SMTP client's exception reaches the caller.
// Returns true when sent.
bool SendNotificationLetter(std::string_view subject, std::string_view message,
                            std::string_view recipient, std::string_view contactEmail,
                            std::string_view phones, std::string_view place);

// A header text as it is when plain ASCII, folded before blanks when long;
// else, or when a run without blanks is too long to fold, as RFC 2047
// encoded words (UTF-8, Base64) folded onto continuation lines. No line of
// the header grows past 78 characters where it can be folded.
std::string EncodeMailHeader(std::string_view text);
// The present moment as a mail Date header value, in UTC.
std::string MailDate();
// Throws Exception when a header value holds CR, LF or another control
// character than TAB.
void RefuseMailControlChars(std::string_view value);

// A MIME message of one HTML part (base64, UTF-8) with an RFC 2047 subject.
std::string BuildHtmlMail(std::string_view from, std::string_view to, std::string_view subject,
                          std::string_view html, std::string_view mailer);

}  // namespace morvanta
