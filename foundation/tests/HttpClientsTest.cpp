// The outgoing clients against real peers on 127.0.0.1: what the peer saw,
// what the caller got, what the journal says.
#include <gtest/gtest.h>

#include "foundation/JsonClientHandler.h"
#include "foundation/MultipartFormReader.h"
#include "foundation/NeoXml.h"
#include "foundation/NotificationMail.h"
#include "foundation/ServerUtils.h"
#include "foundation/SoapClientHandler.h"
#include "foundation/qvLogs.h"
#include "platform/http/HttpClient.h"
#include "platform/http/HttpMultipart.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"
#include "testkit/HttpPeer.h"
#include "testkit/MailPeer.h"
#include "testkit/Ports.h"
#include "testkit/TempDir.h"
#include "testkit/TestCA.h"

namespace morvanta {
namespace {

using testkit::HttpPeer;
using testkit::HttpReply;

// Parameters from "name=value" lines.
TStringList Params(const std::string& lines) {
  TStringList list;
  list.SetText(lines);
  return list;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TEST_ResetLog(journalDir_.Path() + "/"); }
  std::string Journal() const {
    return journalDir_.Exists("logs/0000.log") ? journalDir_.Read("logs/0000.log") : "";
  }
  testkit::TempDir journalDir_;
  HttpPeer peer_;
};

const char kDarkRedPage[] =
    "<html><body><div style=\"padding: 20px; color: darkred;\">Нет\r\nдоступа</div></body></html>";

TEST_F(ClientTest, JsonRequestPostAndGet) {
  peer_.On("POST", "/api/items", {200, {}, "{\"ok\":1}\r\n"});
  peer_.On("GET", "/q", {200, {}, "got"});

  TXmlDocument doc;
  doc.Root()->SetName("r");
  doc.Root()->AddChild("a")->SetValue("1");
  doc.Root()->AddChild("path_suffix")->SetValue("items");
  doc.Root()->AddChild("password")->SetValue("p");
  std::string error, reply;
  TJsonClientInterfaceHandler::Request(
      error, Params("uri=" + peer_.BaseUrl() + "/api\nmethod=post\nraw.X-Api-Key=k1\n"), &doc,
      reply);
  EXPECT_EQ(error, "");
  EXPECT_EQ(reply, "{\"ok\":1}\n");
  auto seen = peer_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"a":"1","password":"p"})") << "control elements leave the body";
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].Header("X-Api-Key"), "k1");
  EXPECT_EQ(seen[0].Header("User-Agent").rfind("Morvanta/", 0), 0u);
  std::string j = Journal();
  EXPECT_NE(j.find("] Запрос json: <r><a>1</a><path_suffix>items</path_suffix><...\r\n"),
            std::string::npos)
      << j;
  EXPECT_EQ(j.find(">p<"), std::string::npos) << "no password in the journal";

  TXmlDocument get;
  get.Root()->SetName("r");
  get.Root()->SetAttribute("a", "1");
  get.Root()->SetAttribute("b", "x y");
  TStringStream stream;
  TJsonClientInterfaceHandler::Request(error, Params("uri=" + peer_.BaseUrl() + "/q\n"), &get,
                                       reply, &stream);
  EXPECT_EQ(error, "");
  EXPECT_EQ(stream.DataString(), "got");
  EXPECT_EQ(peer_.Requests().back().target, "/q?a=1&b=x%20y&");
}

TEST_F(ClientTest, JsonRequestFailures) {
  peer_.On("POST", "/fail", {500, {}, kDarkRedPage});
  peer_.On("GET", "/missing", {404, {}, "nope"});
  std::string error, reply = "stale";
  TJsonClientInterfaceHandler::Request(
      error, Params("uri=" + peer_.BaseUrl() + "/fail\nmethod=POST\n"), nullptr, reply);
  EXPECT_EQ(error, "Сервер вернул код ошибки 500, Connection.Post: Ошибка: Нет  доступа");
  EXPECT_EQ(reply, "");
  TJsonClientInterfaceHandler::Request(error, Params("uri=" + peer_.BaseUrl() + "/missing\n"),
                                       nullptr, reply);
  EXPECT_EQ(error,
            "Сервер вернул код ошибки 404, Connection.Get: Ошибка связи 404, страница не найдена");

  int closed = testkit::FreeTcpPort();
  TJsonClientInterfaceHandler::Request(
      error, Params("uri=http://127.0.0.1:" + std::to_string(closed) + "/\n"), nullptr, reply);
  EXPECT_EQ(error.rfind("Connection.Get: Отказано в установке соединения", 0), 0u) << error;

  try {
    TJsonClientInterfaceHandler::Request(error, Params("login=x\n"), nullptr, reply);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "В параметрах интерфейса не указан параметр URI");
  }
}

TEST_F(ClientTest, SilentPeerTimesOut) {
  peer_.On("GET", "/slow", {200, {}, "", 0, /*neverAnswer=*/true});
  std::string error, reply;
  TJsonClientInterfaceHandler::Request(
      error, Params("uri=" + peer_.BaseUrl() + "/slow\nread_timeout=1\nconnect_timeout=abc\n"),
      nullptr, reply);
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

TEST_F(ClientTest, SenderPostsAMultipartBodyWithItsTypeAsGiven) {
  peer_.On("POST", "/form", {200, {}, "ok"});
  std::string binary = "\r\n--x\r\n";
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i % 251);
  TStringStream file(binary);
  THttpMultipartBody body;
  body.AddField("token_name", "значение");
  body.AddFile("file", "pupils.zip", "application/zip", file);
  TBaseHttpIO io("multipart/form-data");
  io.SetExactContentType(body.ContentType());
  std::string reply;
  EXPECT_EQ(io.Post(Params("uri=" + peer_.BaseUrl() + "/form\n"), &body, reply, ""), 200);
  const auto request = peer_.Requests().back();
  EXPECT_EQ(request.Header("Content-Type"), body.ContentType());
  TStringStream received(request.body);
  TMultipartFormReader reader(received);
  TStringList fields;
  ASSERT_TRUE(reader.ReadFields(fields));
  EXPECT_EQ(fields.Values("name"), "token_name");
  EXPECT_EQ(reader.ReadString(), "значение");
  ASSERT_TRUE(reader.ReadFields(fields));
  EXPECT_EQ(fields.Values("filename"), "pupils.zip");
  EXPECT_EQ(reader.ReadString(), binary);
  EXPECT_FALSE(reader.ReadFields(fields));
}

TEST_F(ClientTest, SenderPostPutRedirectAndErrors) {
  peer_.On("POST", "/p", {200, {}, "line1\r\nline2"});
  peer_.On("PUT", "/p", {200, {}, "put"});
  peer_.On("POST", "/moved", {302, {{"Location", "https://elsewhere/x"}}, ""});
  peer_.On("POST", "/err", {500, {}, "broken"});
  TBaseHttpIO io("application/json");
  TStringStream data("{\"x\":1}");
  std::string reply;
  std::string base = "uri=" + peer_.BaseUrl();
  EXPECT_EQ(io.Post(Params(base + "/p\nlogin=u\npassword=s3\n"), &data, reply, "act"), 200);
  EXPECT_EQ(reply, "line1\nline2");
  auto r = peer_.Requests().back();
  EXPECT_EQ(r.body, "{\"x\":1}");
  EXPECT_EQ(r.Header("SOAPAction"), "act");
  EXPECT_EQ(r.Header("Authorization"), "Basic " + EncodeBase64("u:s3"));
  data.SetPosition(0);
  EXPECT_EQ(io.Post(Params(base + "/p\nhttp_method=PUT\n"), &data, reply, ""), 200);
  EXPECT_EQ(reply, "put");
  TJsonClientInterfaceHandler json;
  EXPECT_TRUE(json.SendPackage(Params(base + "/moved\n"), nullptr, reply));
  EXPECT_EQ(reply, "https://elsewhere/x");
  TSoapClientInterfaceHandler soap;
  EXPECT_FALSE(soap.SendPackage(Params(base + "/moved\n"), nullptr, reply)) << "only 200 for SOAP";
  EXPECT_EQ(io.Post(Params(base + "/err\n"), nullptr, reply, ""), 500);
  EXPECT_EQ(reply, "broken");
  std::string j = Journal();
  EXPECT_NE(j.find("Начинаем отправку пакета по адресу: " + peer_.BaseUrl() + "/p [act]"),
            std::string::npos);
  EXPECT_NE(j.find("Сервер ответил с перенаправлением: https://elsewhere/x"), std::string::npos);
  EXPECT_NE(j.find("Сервер вернул код ошибки 500"), std::string::npos);
}

// A peer's error page that echoes what it was sent: the journal quotes the
// page with the secrets masked, however the echo wrote them.
TEST_F(ClientTest, SecretsEchoedInAReplyStayOutOfTheJournal) {
  const std::string secret = "Ech0-Secret";
  const std::string page =
      "<html><body><pre>&lt;soapenv:Header&gt;&lt;wsdl:login&gt;school&lt;/wsdl:login&gt;"
      "&lt;wsdl:password&gt;" +
      secret +
      "&lt;/wsdl:password&gt;</pre>"
      "<wsdl:password>" +
      secret + "</wsdl:password><p data-token='" + secret +
      "'>"
      "{\"password\": \"" +
      secret + "\", \"access_token\":" + secret +
      "}"
      " sent: user=a&amp;pwd=" +
      secret + " via http://u:" + secret +
      "@relay.example/x"
      " for school</p><pre>Authorization: Basic " +
      secret + "\r\nX-Api-Token: " + secret + "</pre></body></html>";
  peer_.On("POST", "/pkg", {500, {}, page});
  const TStringList params =
      Params("uri=" + peer_.BaseUrl() + "/pkg#access_token=" + secret + "\nmethod=POST\n");
  std::string reply, error;
  TStringStream data("<x/>");
  EXPECT_FALSE(TSoapClientInterfaceHandler().SendPackage(params, &data, reply));
  EXPECT_FALSE(TJsonClientInterfaceHandler().SendPackage(params, &data, reply));
  TJsonClientInterfaceHandler::Request(error, params, nullptr, reply);
  TSoapClientInterfaceHandler::Request(error, params, nullptr, reply);
  const std::string j = Journal();
  EXPECT_EQ(j.find(secret), std::string::npos) << j;
  EXPECT_NE(j.find("&lt;wsdl:password&gt;******&lt;/wsdl:password&gt;"), std::string::npos) << j;
  EXPECT_NE(j.find("for school"), std::string::npos) << j;
}

TEST_F(ClientTest, SoapRequest) {
  peer_.On("POST", "/soap/svc", {200, {}, "<ok/>"});
  TXmlDocument doc;
  doc.Root()->SetName("Envelope");
  doc.Root()->AddChild("action")->SetValue("DoIt");
  doc.Root()->AddChild("path_suffix")->SetValue("svc");
  doc.Root()->AddChild("Body")->AddChild("password")->SetValue("secret");
  std::string error, reply;
  TSoapClientInterfaceHandler::Request(
      error, Params("uri=" + peer_.BaseUrl() + "/soap\nmethod=POST\nSOAPAction=Other\n"), &doc,
      reply);
  EXPECT_EQ(error, "");
  EXPECT_EQ(reply, "<ok/>");
  auto r = peer_.Requests().back();
  EXPECT_EQ(r.Header("SOAPAction"), "DoIt");
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Envelope><Body><password>"
            "secret</password></Body></Envelope>");
  std::string j = Journal();
  EXPECT_NE(j.find("SOAP запрос: <Envelope><action>DoIt</action><path_suffix>svc</path_suffix>"
                   "<Body><**********, адрес " +
                   peer_.BaseUrl() + "/soap/svc [DoIt]"),
            std::string::npos)
      << j;

  // Without method a GET query of the root's attributes.
  TXmlDocument get;
  get.Root()->SetName("q");
  get.Root()->SetAttribute("id", "7");
  TSoapClientInterfaceHandler::Request(error, Params("uri=" + peer_.BaseUrl() + "/soap/svc\n"),
                                       &get, reply);
  EXPECT_EQ(peer_.Requests().back().method, "GET");
  EXPECT_EQ(peer_.Requests().back().target, "/soap/svc?id=7&");
  EXPECT_EQ(error,
            "Сервер вернул код ошибки 404, Connection.Get: Ошибка связи 404, страница не найдена");

  int closed = testkit::FreeTcpPort();
  TSoapClientInterfaceHandler::Request(
      error, Params("uri=http://127.0.0.1:" + std::to_string(closed) + "/\n"), nullptr, reply);
  EXPECT_EQ(error.rfind("Сервер вернул код ошибки 0, Connection.Get: ", 0), 0u) << error;
  EXPECT_TRUE(error.ends_with("неверно указан адрес")) << error;
}

// A raw. header of a name the client sets itself replaces nothing twice:
// the request carries one header of each name, the client's own value last
// set. A raw. header name that no HTTP header can have is a failed
// transfer, not an exception.
TEST_F(ClientTest, RawHeadersNeitherDoubleNorRaise) {
  peer_.On("POST", "/p", {200, {}, "ok"});
  auto count = [](const testkit::HttpRequest& r, const std::string& name) {
    int n = 0;
    for (const auto& [k, v] : r.headers) n += SameTextAscii(k, name) ? 1 : 0;
    return n;
  };
  const std::string raw = "\nraw.content-type=text/plain\nraw.Accept=*/*\nraw.SOAPAction=raw";
  TBaseHttpIO io("application/xml");
  TStringStream data("<x/>");
  std::string reply;
  EXPECT_EQ(io.Post(Params("uri=" + peer_.BaseUrl() + "/p" + raw + "\nraw.X-One=1\n"), &data, reply,
                    "act"),
            200);
  std::string error;
  TJsonClientInterfaceHandler::Request(
      error, Params("uri=" + peer_.BaseUrl() + "/p\nmethod=post" + raw + "\n"), nullptr, reply);
  EXPECT_EQ(error, "");
  auto seen = peer_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    for (const char* name : {"Content-Type", "Accept"}) EXPECT_EQ(count(r, name), 1) << name;
  }
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(count(seen[0], "SOAPAction"), 1);
  EXPECT_EQ(seen[0].Header("SOAPAction"), "act");
  EXPECT_EQ(seen[0].Header("X-One"), "1");
  EXPECT_EQ(seen[1].Header("Content-Type"), "application/json; charset=utf-8");

  for (const char* bad : {"raw.Bad Name=1", "raw.Bad:Name=1", "raw.(x)=1"}) {
    SCOPED_TRACE(bad);
    reply = "stale";
    data.SetPosition(0);
    int status = -1;
    EXPECT_NO_THROW(
        status = io.Post(Params("uri=" + peer_.BaseUrl() + "/p\n" + bad + "\n"), &data, reply, ""));
    EXPECT_LE(status, 0);
    EXPECT_NE(reply.find("invalid header"), std::string::npos) << reply;
    TJsonClientInterfaceHandler::Request(
        error, Params("uri=" + peer_.BaseUrl() + "/p\n" + bad + "\n"), nullptr, reply);
    EXPECT_EQ(error.rfind("Connection.Get: Ошибка: ", 0), 0u) << error;
  }
  EXPECT_EQ(peer_.Requests().size(), 2u) << "nothing with a bad header went out";
  EXPECT_NE(Journal().find("Ошибка Connection.Post: HTTP: invalid header"), std::string::npos);
}

// The journal's excerpt of a request stops before a login or password in
// any letter case.
TEST_F(ClientTest, RequestExcerptsStopAtSecretsInAnyCase) {
  peer_.On("POST", "*", {200, {}, "ok"});
  for (const char* word : {"Password", "PASSWORD", "Login"}) {
    SCOPED_TRACE(word);
    TEST_ResetLog(journalDir_.Path() + "/");
    TXmlDocument doc;
    doc.Root()->SetName("r");
    doc.Root()->AddChild("a")->SetValue("1");
    doc.Root()->AddChild("User" + std::string(word))->SetValue("s3cr3t");
    std::string error, reply;
    TXmlDocument soapDoc;
    soapDoc.LoadFromString(doc.GetXml());
    TJsonClientInterfaceHandler::Request(
        error, Params("uri=" + peer_.BaseUrl() + "/j\nmethod=post\n"), &doc, reply);
    TSoapClientInterfaceHandler::Request(
        error, Params("uri=" + peer_.BaseUrl() + "/s\nmethod=post\n"), &soapDoc, reply);
    const std::string j = Journal();
    EXPECT_NE(j.find("Запрос json: <r><a>1</a><User...\r\n"), std::string::npos) << j;
    if (std::string(word) == "Login") continue;  // only the JSON client cuts at a login
    EXPECT_EQ(j.find("s3cr3t"), std::string::npos) << j;
    EXPECT_NE(j.find("SOAP запрос: <r><a>1</a><User**********, адрес"), std::string::npos) << j;
  }
}

TEST_F(ClientTest, TlsNeedsTrustAndProxyCarriesTheCall) {
  testkit::TestCA ca;
  HttpPeer tls({&ca});
  tls.On("GET", "/s", {200, {}, "secure"});
  std::string error, reply;
  TJsonClientInterfaceHandler::Request(error, Params("uri=" + tls.BaseUrl() + "/s\n"), nullptr,
                                       reply);
  EXPECT_NE(error, "") << "an unknown CA is not trusted";
  SetExtraTrustedCAFile(ca.CAFile());
  TJsonClientInterfaceHandler::Request(error, Params("uri=" + tls.BaseUrl() + "/s\n"), nullptr,
                                       reply);
  EXPECT_EQ(error, "");
  EXPECT_EQ(reply, "secure");
  SetExtraTrustedCAFile("");

  HttpPeer proxy({nullptr, true, "pu:pp"});
  peer_.On("GET", "/via", {200, {}, "proxied"});
  TJsonClientInterfaceHandler::Request(
      error,
      Params("uri=" + peer_.BaseUrl() +
             "/via\nproxy_server=127.0.0.1\nproxy_port=" + std::to_string(proxy.Port()) +
             "\nproxy_username=pu\nproxy_password=pp\nproxy_auth=yes\n"),
      nullptr, reply);
  EXPECT_EQ(error, "");
  EXPECT_EQ(reply, "proxied");
  EXPECT_EQ(proxy.Requests().back().Header("Proxy-Authorization"),
            "Basic " + EncodeBase64("pu:pp"));
}

TEST(DescribeConnectionError, Texts) {
  struct Case {
    std::exception_ptr error;
    const char* text;
  } cases[] = {
      {std::make_exception_ptr(ENetworkError("x", 110)),
       "Время ожидания превышено (timed out). Возможно, повтор операции решит проблему"},
      {std::make_exception_ptr(ENetworkError("x", 104)),
       "Соединение было разорвано удаленной стороной"},
      {std::make_exception_ptr(ENetworkError("Could not resolve\nhost", 0)),
       "Ошибка: Could not resolve host"},
      {std::make_exception_ptr(EHttpProtocolError(500, "plain\ntext")), "Ошибка: plain text"},
      {std::make_exception_ptr(
           EHttpProtocolError(500, "<div style=\"padding: 20px; color: darkred;\">tail")),
       "Ошибка: tail"},
      {std::make_exception_ptr(EHttpProtocolError(403, "")), "Ошибка: HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(DescribeConnectionError(e, 0), c.text);
    }
  }
}

TEST(NotificationMail, DeliveredToTheMailServer) {
  testkit::MailPeer mail;
  TSmtpSettings smtp;
  smtp.server.host = "127.0.0.1";
  smtp.server.port = mail.Port();
  smtp.server.tls = TMailTls::None;
  smtp.server.auth = TMailAuth::None;
  smtp.defaultSender = "robot@school.test";
  smtp.programVersion = "1.0.0.1";
  SetSmtpSettings(smtp);
  EXPECT_TRUE(
      SendNotificationLetter("Учётная запись", "<p>Готово</p>", "ivanov@school.test", "", "", ""));
  ASSERT_TRUE(mail.WaitForMessages(1, 10000));
  std::string m = mail.Messages()[0];
  EXPECT_NE(m.find("X-RcptTo: ivanov@school.test"), std::string::npos) << m;
  EXPECT_NE(m.find("Subject: =?UTF-8?B?" + EncodeBase64("Учётная запись") + "?="),
            std::string::npos);
  EXPECT_NE(m.find("X-Mailer: Morvanta/1.0.0.1"), std::string::npos);
  size_t body = m.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  std::string html = DecodeBase64(m.substr(body));
  EXPECT_NE(html.find("<p>Готово</p>"), std::string::npos);

  smtp.server.port = testkit::FreeTcpPort();
  SetSmtpSettings(smtp);
  EXPECT_THROW(SendNotificationLetter("s", "m", "a@b", "", "", ""), Exception);
}

}  // namespace
}  // namespace morvanta
