#include "foundation/NotificationMail.h"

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

// RFC 2047 encoded-word for a header text that is not plain ASCII.
std::string EncodeHeader(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  return "=?UTF-8?B?" + EncodeBase64(text) + "?=";
}

// The moment of sending in UTC, so that "+0000" is true in any zone.
std::string RfcDate() {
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

void RefuseLineBreaks(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw Exception("Недопустимый символ перевода строки в заголовке письма");
  }
}

}  // namespace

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
  RefuseLineBreaks(from);
  RefuseLineBreaks(to);
  RefuseLineBreaks(subject);
  std::string id = NewGuidText();
  std::string mail;
  mail += "From: " + std::string(from) + "\r\n";
  mail += "To: " + std::string(to) + "\r\n";
  mail += "Subject: " + EncodeHeader(subject) + "\r\n";
  mail += "Date: " + RfcDate() + "\r\n";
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
