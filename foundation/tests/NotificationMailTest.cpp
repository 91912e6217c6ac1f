#include "foundation/NotificationMail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/ServerUtils.h"
#include "platform/rtl/DateUtils.h"
#include "testkit/FakeClock.h"

namespace morvanta {
namespace {

TEST(NotificationLetter, FixedLayoutAroundTheMessage) {
  std::string letter =
      BuildNotificationLetter("<p>Ваш пароль изменён</p>", "a<b>@x.ru", "", "", "");
  EXPECT_EQ(letter.rfind("<!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\"><head>", 0),
            0u);
  EXPECT_NE(letter.find("адрес электронной почты <b>a&lt;b&gt;@x.ru</b> был указан в карточке "
                        "сотрудника (обучающегося). Если Вы"),
            std::string::npos);
  EXPECT_NE(letter.find("не отвечайте на данное сообщение.</p><p>Ваш пароль изменён</p></td>"),
            std::string::npos)
      << "the message follows the fixed text unescaped";
  EXPECT_NE(letter.find("<p style=\"margin-top: 0.5em;\">Сервис Велистра Morvanta</p></td>"),
            std::string::npos)
      << "no contact blocks without contacts";
  EXPECT_TRUE(letter.ends_with("</td></tr></table></body></html>"));

  letter = BuildNotificationLetter("m", "r@x", "help@x", "123", "анкете <ученика>");
  EXPECT_NE(letter.find("был указан в анкете &lt;ученика&gt;."), std::string::npos);
  EXPECT_NE(letter.find("<p>Электронная почта: help@x</p><p>Телефоны для связи: 123</p>"),
            std::string::npos);
}

TEST(NotificationLetter, MimeMessage) {
  std::string mail = BuildHtmlMail("s@x", "r@x", "Тема", "<p>x</p>", "Morvanta/1.0.0.1");
  EXPECT_NE(mail.find("Subject: =?UTF-8?B?" + EncodeBase64("Тема") + "?=\r\n"), std::string::npos);
  EXPECT_NE(mail.find("X-Mailer: Morvanta/1.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(mail.find("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
                      "base64\r\n\r\n" +
                      EncodeBase64("<p>x</p>", 76)),
            std::string::npos);
  EXPECT_THROW(BuildHtmlMail("s@x", "r@x\r\nBcc: evil@x", "s", "", ""), Exception);
  EXPECT_THROW(BuildHtmlMail("s@x", "r@x", "line\nbreak", "", ""), Exception);
}

// The Date header is the moment of sending in UTC, whatever the local zone.
TEST(NotificationLetter, DateIsUniversalTime) {
  const char* saved = std::getenv("TZ");
  const std::string before = saved ? saved : "";
  struct Case {
    const char* zone;
    const char* date;
  } cases[] = {
      {"Asia/Yekaterinburg", "Date: Thu, 17 Dec 2026 05:30:15 +0000\r\n"},  // UTC+5
      {"America/New_York", "Date: Thu, 17 Dec 2026 15:30:15 +0000\r\n"},    // UTC-5 in winter
      {"Asia/Kamchatka", "Date: Wed, 16 Dec 2026 22:30:15 +0000\r\n"},      // UTC+12
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    testkit::FakeClock clock(EncodeDateTime(2026, 12, 17, 10, 30, 15, 0));
    testkit::ScopedClock use(clock);
    std::string mail = BuildHtmlMail("s@x", "r@x", "s", "", "");
    EXPECT_NE(mail.find(c.date), std::string::npos) << mail.substr(0, mail.find("Message-ID"));
  }
  if (saved)
    ::setenv("TZ", before.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace morvanta
