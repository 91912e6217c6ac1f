#include "foundation/NotificationMail.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "foundation/ServerUtils.h"
#include "foundation/XMLSerializer.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Guid.h"

namespace morvanta {
namespace {

constexpr const char* kSystemName = "Сервис Велистра Morvanta";

std::mutex SmtpLock;
TSmtpSettings CurrentSmtp;  // guarded by SmtpLock

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Plain ASCII folded before blanks (RFC 5322 2.2.3) so that lines stay
// within 78 characters, leaving room for the header name on the first;
// false when a run without blanks is too long for any line.
bool FoldAscii(std::string_view text, std::string& out) {
  constexpr size_t kLine = 78, kFirst = 78 - 20, kLongestRun = 900;
  size_t column = 0, budget = kFirst;
  size_t at = 0;
  while (at < text.size()) {
    // The next piece: blanks, then the characters up to the next blank.
    size_t end = at;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    const size_t size = end - at;
    if (size > kLongestRun) return false;
    if (column > 0 && column + size > budget && (text[at] == ' ' || text[at] == '\t')) {
      out += "\r\n";
      column = 0;
      budget = kLine;
    }
    out.append(text.substr(at, size));
    column += size;
    at = end;
  }
  return true;
}

}  // namespace

std::string EncodeMailHeader(std::string_view text) {
  if (IsAscii(text)) {
    std::string folded;
    if (FoldAscii(text, folded)) return folded;
  }
  // Encoded words stay within 75 characters (45 bytes give 60 of Base64)
  // and never split a UTF-8 sequence.
  constexpr size_t kChunk = 45;
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + kChunk);
    while (end < text.size() && end > at + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + EncodeBase64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string MailDate() {
  const time_t now = static_cast<time_t>(LocalDateTimeToUnix(Now()));
  struct tm utc {};
  gmtime_r(&now, &utc);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return buf;
}

void RefuseMailControlChars(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t') || b == 0x7F) {
      throw Exception("Недопустимый символ перевода строки в заголовке письма");
    }
  }
}

void SetSmtpSettings(TSmtpSettings settings) {
  std::lock_guard<std::mutex> lock(SmtpLock);
  CurrentSmtp = std::move(settings);
}

TSmtpSettings SmtpSettings() {
  std::lock_guard<std::mutex> lock(SmtpLock);
  return CurrentSmtp;
}

std::string BuildNotificationLetter(std::string_view message, std::string_view recipient,
                                    std::string_view contactEmail, std::string_view phones,
                                    std::string_view place) {
  std::string where = place.empty() ? "карточке сотрудника (обучающегося)" : EscapeStr(place);
  std::string html;
  html.reserve(2048 + message.size());
  html +=
      "<!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
      "<meta charset=\"UTF-8\"><meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">"
      "<style></style></head><body>";
  html +=
      "<table style=\"width:560px;background: #edf0fc;border-collapse: collapse;margin: 0 "
      "auto;\"><thead><tr><th style=\"padding: 2em 0;\">";
  html += kSystemName;
  html += "</th></tr></thead>";
  html +=
      "<tbody><tr style=\"background: #5A9BD5;\"><td colspan=\"2\" style=\"padding: "
      "20px;color: #fff;\">";
  html += "<p>Вы получили это сообщение, поскольку адрес электронной почты <b>" +
          EscapeStr(recipient) + "</b> был указан в " + where +
          ". Если Вы не являетесь сотрудником или обучающимся образовательной организации, "
          "свяжитесь с технической поддержкой Велистры по телефону.</p>";
  html +=
      "<p>Это сообщение было сформировано автоматически. Пожалуйста, не отвечайте на данное "
      "сообщение.</p>";
  html += message;
  html +=
      "</td></tr></tbody><tr style=\"background: #262f3c;color: #8E99A9;\"><td colspan=\"2\" "
      "style=\"text-align: center;padding: 20px;\">";
  html += "<p style=\"margin-top: 1.5em;\">С уважением, </p><p style=\"margin-top: 0.5em;\">";
  html += kSystemName;
  html += "</p>";
  if (!contactEmail.empty()) html += "<p>Электронная почта: " + EscapeStr(contactEmail) + "</p>";
  if (!phones.empty()) html += "<p>Телефоны для связи: " + EscapeStr(phones) + "</p>";
  html += "</td></tr></table></body></html>";
  return html;
}

std::string BuildHtmlMail(std::string_view from, std::string_view to, std::string_view subject,
                          std::string_view html, std::string_view mailer) {
  RefuseMailControlChars(from);
  RefuseMailControlChars(to);
  RefuseMailControlChars(subject);
  std::string id = NewGuidText();
  std::string mail;
  mail += "From: " + std::string(from) + "\r\n";
  mail += "To: " + std::string(to) + "\r\n";
  mail += "Subject: " + EncodeMailHeader(subject) + "\r\n";
  mail += "Date: " + MailDate() + "\r\n";
  mail += "Message-ID: <" + id + "@morvanta>\r\n";
  mail += "X-Mailer: " + std::string(mailer) + "\r\n";
  mail += "MIME-Version: 1.0\r\n";
  mail += "Content-Type: text/html; charset=utf-8\r\n";
  mail += "Content-Transfer-Encoding: base64\r\n\r\n";
  mail += EncodeBase64(html, 76);
  return mail;
}

bool SendNotificationLetter(std::string_view subject, std::string_view message,
                            std::string_view recipient, std::string_view contactEmail,
                            std::string_view phones, std::string_view place) {
  TSmtpSettings smtp = SmtpSettings();
  std::string letter = BuildNotificationLetter(message, recipient, contactEmail, phones, place);
  std::string mail = BuildHtmlMail(smtp.defaultSender, recipient, subject, letter,
                                   "Morvanta/" + smtp.programVersion);
  SendMail(smtp.server, smtp.defaultSender, {std::string(recipient)}, mail);
  return true;
}

}  // namespace morvanta
