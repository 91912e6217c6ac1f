#include "scripting/SmtpClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/qvLogs.h"
#include "platform/http/HttpClient.h"
#include "platform/script/ScriptEngine.h"
#include "scripting/NativeXmlLib.h"
#include "scripting/NativeXmlUnit.h"
#include "testkit/MailPeer.h"
#include "testkit/Ports.h"
#include "testkit/Process.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

using testkit::MailPeer;
using testkit::MailPeerOptions;

// The message read back by Python's email package: each field as hex of its
// UTF-8 text, so line ends survive the trip.
constexpr const char* kParse = R"(
import sys, email, email.policy
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
def out(k, v):
    print(k, (v if isinstance(v, bytes) else str(v).encode()).hex())
out('subject', m['subject'])
out('from', m['from'])
out('to', m['to'])
body = m.get_body(('plain', 'html'))
out('type', body.get_content_type())
out('charset', body.get_content_charset())
out('cte', body.get('content-transfer-encoding', ''))
out('text', body.get_content().replace('\r\n', '\n'))
for i, a in enumerate(m.iter_attachments()):
    out('name%d' % i, a.get_filename())
    out('data%d' % i, a.get_content() if isinstance(a.get_content(), bytes) else a.get_content().encode())
)";

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::map<std::string, std::string> ParseWithPython(const std::string& message) {
  testkit::TempDir dir;
  dir.Write("m.eml", message);
  auto r = testkit::RunProgram("/usr/bin/python3", {"-c", kParse, dir.File("m.eml")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    std::string line = r.out.substr(at, end - at);
    size_t space = line.find(' ');
    if (space != std::string::npos) fields[line.substr(0, space)] = FromHex(line.substr(space + 1));
    at = end + 1;
  }
  return fields;
}

// The message as the peer stored it, without the headers it put in front.
std::string Header(const std::string& stored, const std::string& name) {
  size_t at = stored.find(name + ": ");
  if (at == std::string::npos) return "";
  size_t end = stored.find('\n', at);
  return stored.substr(at + name.size() + 2, end - at - name.size() - 2);
}

TSmtpSettings Settings(int port) {
  TSmtpSettings s;
  s.server.host = "127.0.0.1";
  s.server.port = port;
  s.server.tls = TMailTls::None;
  s.server.auth = TMailAuth::None;
  s.server.timeoutMs = 10000;
  s.defaultSender = "Школа №5 <school@example.org>";
  s.programVersion = "3.1.7";
  return s;
}

struct ExtraCA {
  explicit ExtraCA(const std::string& file) { SetExtraTrustedCAFile(file); }
  ~ExtraCA() { SetExtraTrustedCAFile(""); }
};

class SmtpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_ResetLog(journal_.Path() + "/"); }
  std::string Journal() const {
    return journal_.Exists("logs/0000.log") ? journal_.Read("logs/0000.log") : "";
  }
  testkit::TempDir journal_;
};

// A peer that plays a fixed dialogue: the greeting (none: it never speaks),
// then a reply per command prefix; a command whose reply is empty drops the
// connection. Loops are bounded by poll timeouts.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string greeting, std::vector<std::pair<std::string, std::string>> replies)
      : greeting_(std::move(greeting)), replies_(std::move(replies)) {
    listener_ = testkit::ListenOnLoopback(port_);
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedPeer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int Port() const { return port_; }
  std::vector<std::string> Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }

 private:
  // False when stopped or after 30 s.
  bool Wait(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, 30000) > 0 && !(p[1].revents & POLLIN);
  }
  void Run() {
    while (Wait(listener_)) {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }
  void Serve(int c) {
    if (greeting_.empty()) {
      Wait(c);  // says nothing until the client gives up
      return;
    }
    Send(c, greeting_);
    std::string pending;
    while (Wait(c)) {
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      pending.append(buf, size_t(n));
      for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          commands_.push_back(line);
        }
        std::string reply = "500 unknown";
        for (const auto& [prefix, r] : replies_) {
          if (line.rfind(prefix, 0) == 0) {
            reply = r;
            break;
          }
        }
        if (line == "QUIT") reply = "221 bye";
        if (reply.empty()) return;
        Send(c, reply);
        if (line == "QUIT") return;
      }
    }
  }
  static void Send(int c, const std::string& line) {
    std::string data = line + "\r\n";
    (void)!::send(c, data.data(), data.size(), MSG_NOSIGNAL);
  }

  std::string greeting_;
  std::vector<std::pair<std::string, std::string>> replies_;
  int port_ = 0;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

TEST_F(SmtpClientTest, DeliversWhatTheScriptAsksForReadBackByPython) {
  MailPeer peer;
  TSMTPClient client(Settings(peer.Port()));
  // Over 45 bytes, so the subject takes several encoded words.
  const std::string subject = "Расписание занятий на следующую неделю для 9 «Б» класса";
  const std::string text = "Здравствуйте!\nЗанятия начинаются в 8:30.\n.точка в начале строки\n";
  struct Case {
    std::string type, charset, cte, text, wantType, wantCharset, wantCte, wantText;
  };
  const Case cases[] = {
      {"", "", "", text, "text/plain", "utf-8", "quoted-printable", text},
      {"text/html", "windows-1251", "base64", "<p>" + text + "</p>", "text/html", "windows-1251",
       "base64", "<p>" + text + "</p>"},
      {"text/plain", "koi8-r", "8bit", text, "text/plain", "koi8-r", "8bit", text},
      {"text/plain", "us-ascii", "7bit", "a\n.b\r\nc\n", "text/plain", "us-ascii", "7bit",
       "a\n.b\nc\n"},
      {"text/plain", "windows-1251", "Quoted-Printable", "Смайлик 😀 нет\n", "text/plain",
       "windows-1251", "quoted-printable", "Смайлик ? нет\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.charset + " " + c.cte);
    EXPECT_EQ(client.Send(subject, "\"Петров, Иван\" <ivan@example.org>, b@example.org",
                          "Учитель <teacher@example.org>", c.text, c.type, c.charset, c.cte),
              "");
    ASSERT_TRUE(peer.WaitForMessages(i + 1, 10000));
    const std::string stored = peer.Messages()[i];
    EXPECT_EQ(Header(stored, "X-MailFrom"), "teacher@example.org");
    EXPECT_EQ(Header(stored, "X-RcptTo"), "ivan@example.org, b@example.org");
    EXPECT_EQ(Header(stored, "X-Mailer"), "Morvanta/3.1.7");
    auto m = ParseWithPython(stored);
    EXPECT_EQ(m["subject"], subject);
    EXPECT_EQ(m["from"], "Учитель <teacher@example.org>");
    EXPECT_EQ(m["to"], "\"Петров, Иван\" <ivan@example.org>, b@example.org");
    EXPECT_EQ(m["type"], c.wantType);
    EXPECT_EQ(m["charset"], c.wantCharset);
    EXPECT_EQ(m["cte"], c.wantCte);
    EXPECT_EQ(m["text"], c.wantText);
  }
  std::string journal = Journal();
  EXPECT_NE(journal.find("] SMTP отправляем сообщение, подключаемся к серверу...\r\n"),
            std::string::npos);
  EXPECT_NE(journal.find("] SMTP отправляем сообщение: \"Петров, Иван\" <ivan@example.org>, "
                         "b@example.org\r\n"),
            std::string::npos);
  EXPECT_NE(journal.find("] SMTP сообщение успешно отправлено\r\n"), std::string::npos);
}

TEST_F(SmtpClientTest, EmptySenderIsTheDefaultSender) {
  MailPeer peer;
  TSMTPClient client(Settings(peer.Port()));
  EXPECT_EQ(client.Send("s", "b@example.org", "", "t", "", "", ""), "");
  ASSERT_TRUE(peer.WaitForMessages(1, 10000));
  EXPECT_EQ(Header(peer.Messages()[0], "X-MailFrom"), "school@example.org");
  EXPECT_EQ(ParseWithPython(peer.Messages()[0])["from"], "Школа №5 <school@example.org>");
}

TEST_F(SmtpClientTest, AttachmentsKeepTheirCyrillicNamesAndBytes) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += char(i);
  TMailMessage m;
  m.subject = "Отчёт";
  m.from = "a@example.org";
  m.to = "b@example.org";
  m.text = "См. вложения";
  m.attachments = {{"Ведомость за четверть (итоговая, длинное имя файла).xlsx", "", binary},
                   {"plain name.txt", "text/plain", "just text"}};
  auto parsed = ParseWithPython(BuildMailMessage(m));
  EXPECT_EQ(parsed["text"], "См. вложения");
  EXPECT_EQ(parsed["name0"], m.attachments[0].fileName);
  EXPECT_EQ(parsed["data0"], binary);
  EXPECT_EQ(parsed["name1"], "plain name.txt");
  EXPECT_EQ(parsed["data1"], "just text");
}

TEST_F(SmtpClientTest, UnsafeOrUnusableMessagesAreRefusedBeforeSending) {
  MailPeer peer;
  TSMTPClient client(Settings(peer.Port()));
  const std::string lineBreak = "Недопустимый символ перевода строки в заголовке письма";
  struct Case {
    std::string subject, to, from, charset, cte, want;
  };
  const Case cases[] = {
      {"s\r\nBcc: x@evil.org", "b@example.org", "a@example.org", "", "", lineBreak},
      {"s", "b@example.org\nRCPT TO:<x@evil.org>", "a@example.org", "", "", lineBreak},
      {"s", "b@example.org", "a@example.org\r", "", "", lineBreak},
      {"s", "b@example.org", "a@example.org", "utf-8\r\nX: y", "", lineBreak},
      {std::string("s\0x", 3), "b@example.org", "a@example.org", "", "", lineBreak},
      {"s\x1b[0m", "b@example.org", "a@example.org", "", "", lineBreak},
      {"s\x7f", "b@example.org", "a@example.org", "", "", lineBreak},
      {"s", "", "a@example.org", "", "", "Не указан получатель письма"},
      {"s", " , ", "a@example.org", "", "", "Не указан получатель письма"},
      {"s", "Имя <b@example.org", "a@example.org", "", "",
       "Некорректный адрес электронной почты: Имя <b@example.org"},
      {"s", "b@example.org", "a@example.org", "x-no-such-charset", "",
       "Неизвестная кодировка письма: x-no-such-charset"},
      {"s", "b@example.org", "a@example.org", "", "uuencode",
       "Неизвестный способ кодирования письма: uuencode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(client.Send(c.subject, c.to, c.from, "text", "", c.charset, c.cte), c.want);
  }
  // A message that does go shows that the refused ones never reached the peer.
  EXPECT_EQ(client.Send("s", "b@example.org", "a@example.org", "t", "", "", ""), "");
  ASSERT_TRUE(peer.WaitForMessages(1, 10000));
  EXPECT_EQ(peer.Messages().size(), 1u);
  EXPECT_NE(Journal().find("] SMTP ошибка отправки сообщения: " + lineBreak + "\r\n"),
            std::string::npos);
}

// The peer refuses lines over 998 octets: long subjects are folded (or
// encoded when they cannot be), long ASCII lines of a body go
// quoted-printable, and a TAB is no control character to refuse.
TEST_F(SmtpClientTest, LongLinesAreFoldedOrEncoded) {
  MailPeer peer;
  TSMTPClient client(Settings(peer.Port()));
  std::string words, run(1500, 'x'), line;
  for (int i = 0; i < 300; ++i) words += "word" + std::to_string(i) + (i % 7 ? " " : "  ");
  words += "end";
  for (int i = 0; i < 400; ++i) line += "line" + std::to_string(i) + ",";
  const struct {
    std::string subject, text, cte;
  } cases[] = {
      {words, line + "\nshort\n", "quoted-printable"},
      {run, "short\n", "7bit"},
      {"tab\there", std::string(998, 'a') + "\n", "7bit"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    ASSERT_EQ(client.Send(c.subject, "b@example.org", "a@example.org", c.text, "", "", ""), "");
    ASSERT_TRUE(peer.WaitForMessages(i + 1, 10000));
    const std::string stored = peer.Messages()[i];
    auto m = ParseWithPython(stored);
    EXPECT_EQ(m["subject"], c.subject);
    EXPECT_EQ(m["text"], c.text);
    EXPECT_EQ(m["cte"], c.cte);
    size_t longest = 0, start = 0;
    for (size_t end; (end = stored.find('\n', start)) != std::string::npos; start = end + 1) {
      longest = std::max(longest, end - start);
    }
    EXPECT_LE(longest, 1000u);
  }
  // The folded subject's lines stay short.
  TMailMessage folded;
  folded.subject = words;
  folded.from = "a@example.org";
  folded.to = "b@example.org";
  const std::string header = BuildMailMessage(folded);
  const size_t from = header.find("Subject: "), to = header.find("\r\nDate: ");
  const std::string subject = header.substr(from, to - from);
  for (size_t start = 0, end; start < subject.size(); start = end + 2) {
    end = std::min(subject.find("\r\n", start), subject.size());
    EXPECT_LE(end - start, 78u) << subject.substr(start, end - start);
  }
}

TEST_F(SmtpClientTest, StartTlsChecksTheCertificate) {
  testkit::TestCA ca;
  MailPeer peer(MailPeerOptions{.startTls = &ca, .requireTls = true});
  TSmtpSettings s = Settings(peer.Port());
  s.server.host = "localhost";
  s.server.tls = TMailTls::Require;
  TSMTPClient client(s);
  EXPECT_NE(client.Send("s", "b@example.org", "", "t", "", "", ""), "");
  {
    ExtraCA trust(ca.CAFile());
    EXPECT_EQ(client.Send("s", "b@example.org", "", "t", "", "", ""), "");
  }
  ASSERT_TRUE(peer.WaitForMessages(1, 10000));
  EXPECT_EQ(peer.Messages().size(), 1u);
}

TEST_F(SmtpClientTest, AuthenticationOverTlsAndThePasswordStaysOutOfTheJournal) {
  testkit::TestCA ca;
  ExtraCA trust(ca.CAFile());
  const std::string password = "Секрет-42";
  MailPeer peer(MailPeerOptions{.startTls = &ca, .requireTls = true}, {"teacher", password});
  TSmtpSettings s = Settings(peer.Port());
  s.server.host = "localhost";
  s.server.tls = TMailTls::Explicit;
  s.server.user = "teacher";
  for (TMailAuth auth : {TMailAuth::Default, TMailAuth::SASL}) {
    s.server.auth = auth;
    s.server.password = password;
    EXPECT_EQ(TSMTPClient(s).Send("s", "b@example.org", "", "t", "", "", ""), "");
    s.server.password = "wrong";
    std::string refused = TSMTPClient(s).Send("s", "b@example.org", "", "t", "", "", "");
    EXPECT_EQ(refused.rfind("SMTP: 535", 0), 0u) << refused;
  }
  ASSERT_TRUE(peer.WaitForMessages(2, 10000));
  EXPECT_EQ(peer.Messages().size(), 2u);
  EXPECT_EQ(Journal().find(password), std::string::npos);
}

TEST_F(SmtpClientTest, LoginWithoutTlsOnlyWhereAllowed) {
  const std::string password = "p4ss";
  MailPeer peer({}, {"teacher", password});
  TSmtpSettings s = Settings(peer.Port());
  s.server.auth = TMailAuth::Default;
  s.server.user = "teacher";
  s.server.password = password;
  EXPECT_EQ(TSMTPClient(s).Send("s", "b@example.org", "", "t", "", "", ""),
            "SMTP: authentication over an unencrypted connection is refused");
  s.server.allowPlainAuth = true;
  EXPECT_EQ(TSMTPClient(s).Send("s", "b@example.org", "", "t", "", "", ""), "");
  ASSERT_TRUE(peer.WaitForMessages(1, 10000));
}

TEST_F(SmtpClientTest, VerifyReturnsTheReplyOrTheError) {
  MailPeer peer;
  EXPECT_EQ(TSMTPClient(Settings(peer.Port())).Verify("b@example.org"),
            "Cannot VRFY user, but will accept message and attempt delivery");
  ScriptedPeer refusing("220 test", {{"EHLO", "250 test"}, {"VRFY", "502 VRFY disabled"}});
  EXPECT_EQ(TSMTPClient(Settings(refusing.Port())).Verify("b@example.org"),
            "Error: SMTP: 502 VRFY disabled");
  EXPECT_EQ(TSMTPClient(Settings(refusing.Port())).Verify("b\r\nDATA"),
            "Error: SMTP: line break in the mailbox name");
  std::string journal = Journal();
  EXPECT_NE(journal.find("] SMTP верификация пользователя, подключаемся к серверу...\r\n"),
            std::string::npos);
  EXPECT_NE(journal.find("] SMTP пользователь верифицирован: Cannot VRFY user"), std::string::npos);
  EXPECT_NE(journal.find("] SMTP ошибка верификации пользователя: SMTP: 502 VRFY disabled\r\n"),
            std::string::npos);
}

TEST_F(SmtpClientTest, PeersThatRefuseDropOrHangGiveAnErrorText) {
  ScriptedPeer refusing("554 no service here", {});
  ScriptedPeer rejectingRecipient(
      "220 test", {{"EHLO", "250 test"}, {"MAIL FROM", "250 ok"}, {"RCPT TO", "550 no such user"}});
  ScriptedPeer dropping("220 test", {{"EHLO", "250 test"}, {"MAIL FROM", ""}});
  ScriptedPeer silent("", {});
  int closedPort = testkit::FreeTcpPort();
  struct Case {
    const char* what;
    int port;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"refusing", refusing.Port(), "SMTP: 554 no service here"},
      {"recipient", rejectingRecipient.Port(), "SMTP: 550 no such user"},
      {"dropping", dropping.Port(), ""},
      {"silent", silent.Port(), ""},
      {"nobody listening", closedPort, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSmtpSettings s = Settings(c.port);
    s.server.timeoutMs = 1000;
    TSMTPClient client(s);
    // The same client tries again on a second call.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string error = client.Send("s", "b@example.org", "", "t", "", "", "");
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(error.rfind(c.wantPrefix, 0), 0u) << error;
      EXPECT_NE(Journal().find("] SMTP ошибка отправки сообщения: " + error), std::string::npos);
    }
  }
  const auto commands = dropping.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("MAIL FROM:", 0) == 0; }),
            2);
}

// Scripts reach the client and the template function through the unit.
TEST_F(SmtpClientTest, ScriptsSendVerifyAndRenderTemplates) {
  MailPeer peer;
  struct Restore {
    TSmtpSettings previous = SmtpSettings();
    ~Restore() { SetSmtpSettings(previous); }
  } restore;
  SetSmtpSettings(Settings(peer.Port()));
  ds::CompileOptions opt;
  opt.units = {NativeXmlUnit()};
  auto c = ds::compileScript(
      "var c := TSMTPClient.Create;\n"
      "Print('[' + c.Send('Тема', 'b@example.org', '', 'Текст', '', '', '') + ']');\n"
      "Print('[' + c.Verify('b@example.org') + ']');\n"
      "Print('[' + c.Send('s'#13#10'Bcc: x@evil.org', 'b@example.org', '', 't', '', '', '') + "
      "']');\n"
      "c.Free;\n"
      "Print('[' + RenderRtfDocument('{\\rtf1 без макросов}', nil) + ']');\n"
      "try RenderRtfDocument('{{@a}}x', nil); except on E: Exception do Print(E.Message); end;",
      opt);
  ASSERT_TRUE(c.ok()) << (c.messages.empty() ? "" : c.messages[0].text());
  std::string out;
  ds::Execution ex(*c.program->code, [&](std::u16string_view s) { out += ds::toUtf8(s); });
  TdwsNativeXmlLib lib;
  ex.setLibrary(*opt.units[0], &lib);
  ex.call("DoIt");
  EXPECT_EQ(out,
            "[]"
            "[Cannot VRFY user, but will accept message and attempt delivery]"
            "[Недопустимый символ перевода строки в заголовке письма]"
            "[{\\rtf1 без макросов}]"
            "Не найден путь к узлу данных: a");
  ASSERT_TRUE(peer.WaitForMessages(1, 10000));
  EXPECT_EQ(peer.Messages().size(), 1u);
  EXPECT_EQ(ParseWithPython(peer.Messages()[0])["subject"], "Тема");
}

}  // namespace
}  // namespace morvanta
