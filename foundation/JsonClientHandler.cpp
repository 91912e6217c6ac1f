#include "foundation/JsonClientHandler.h"

#include <cstdio>

#include "foundation/Morvanta.JSON.h"
#include "foundation/NeoXml.h"
#include "foundation/SecretMask.h"
#include "foundation/VelistraStringUtils.h"
#include "foundation/qvLogs.h"
#include "platform/http/HttpClient.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

constexpr const char* kAccept =
    "text/html, application/json, application/xhtml+xml, application/xml;q=0.9, */*;q=0.8";
constexpr int64_t kDefaultTimeoutSeconds = 300;
constexpr size_t kMaxRawHeaderName = 100;
constexpr size_t kMaxAuthPassword = 255;

int64_t Seconds(const TStringList& params, std::string_view name) {
  int64_t value = StrToIntDef(params.Values(name), kDefaultTimeoutSeconds);
  // Nothing may wait forever: a time-out that is not a positive number is the default.
  return value > 0 ? value : kDefaultTimeoutSeconds;
}

// "HTTP/1.1 500 Internal Server Error", the way a failed reply is named.
std::string StatusLine(int status) {
  const char* reason = "";
  switch (status) {
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 423:
      reason = "Locked";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  std::string line = "HTTP/1.1 " + std::to_string(status);
  if (*reason) line += std::string(" ") + reason;
  return line;
}

std::string LinesJoinedWithLF(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string SpacesForLineBreaks(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

const char* SocketErrorText(int error) {
  switch (error) {
    case 4:
      return "Системный сетевой вызов прерван";
    case 9:
      return "Bad file number";
    case 11:
      return "Системная ошибка, операция повлечет блокировку";
    case 13:
      return "Отказано в доступе";
    case 14:
      return "Сбой буфера";
    case 22:
      return "Неверные параметры вызова";
    case 24:
      return "Слишком много открытых файлов";
    case 36:
      return "Имя файла слишком длинное";
    case 39:
      return "Каталог не пуст";
    case 40:
      return "Слишком много уровней вложений";
    case 88:
      return "Попытка обращения к файловому дискриптору как к сетевому";
    case 89:
      return "Требуется указание адреса назначения";
    case 90:
      return "Размер сообщения слишком велик";
    case 91:
      return "Неверный тип сетевого протокола";
    case 92:
      return "Недопустимый тип сетевого протокола";
    case 93:
      return "Протокол не поддерживается";
    case 94:
      return "Тип сокета не поддерживается";
    case 95:
      return "Операция не поддерживается над сокетами";
    case 96:
      return "Семейство протоколов не поддерживается";
    case 97:
      return "Семейство адресов не поддерживается";
    case 98:
      return "Сетевой адрес уже занят";
    case 99:
      return "Невозможно назначить указанный адрес";
    case 100:
      return "Сеть недоступна";
    case 101:
      return "Указанная сеть недостижима";
    case 102:
      return "Сетевое соединение разорвано или сброшено";
    case 103:
      return "Соединение было программно разорвано";
    case 104:
      return "Соединение было разорвано удаленной стороной";
    case 105:
      return "Нет памяти для создания буфера";
    case 106:
      return "Соединение уже активно";
    case 107:
      return "Соединение неактивно";
    case 108:
      return "Отправка данных невозможна для закрытых соединений";
    case 109:
      return "Слишком много ссылок";
    case 110:
      return "Время ожидания превышено (timed out). Возможно, повтор операции решит проблему";
    case 111:
      return "Отказано в установке соединения с удаленной стороны. Возможно, не запущено "
             "приложение-обработчик, не открыт сетевой порт, неверно указан адрес";
    case 112:
      return "Хост отключен";
    case 113:
      return "Нет маршрута к указанному адресу";
    case 114:
      return "Операция уже выполняется";
    case 115:
      return "Операция выполняется";
    default:
      return nullptr;
  }
}

}  // namespace

THttpResponse SendRequest(const THttpRequest& request, int& status) {
  THttpResponse reply = HttpSend(request);
  status = reply.status;
  if (reply.status >= 400) throw EHttpProtocolError(reply.status, reply.body);
  return reply;
}

THttpResponse TransferRequest(const THttpRequest& request, bool post, int& status,
                              std::string& errorText) {
  THttpResponse reply;
  try {
    reply = SendRequest(request, status);
  } catch (const std::exception& e) {
    errorText = std::string(post ? "Connection.Post: " : "Connection.Get: ") +
                DescribeConnectionError(e, status);
    LogMessage(errorText);
    if (auto* protocol = dynamic_cast<const EHttpProtocolError*>(&e))
      reply.body = protocol->ErrorText();
  }
  return reply;
}

void DeliverReply(const std::string& body, std::string& replyText, TStream* replyStream) {
  if (replyStream) {
    replyStream->WriteString(body);
    replyStream->SetPosition(0);
    LogMessage("Сервер ответил: " + std::to_string(replyStream->Size()) + " байт");
  } else {
    replyText = LinesJoinedWithLF(body);
    LogMessage("Сервер ответил: " + std::to_string(replyText.size()) + " байт");
  }
}

EHttpProtocolError::EHttpProtocolError(int status, std::string errorText)
    : Exception(StatusLine(status)), status_(status), errorText_(std::move(errorText)) {}

std::string DescribeConnectionError(const std::exception& e, int /*statusCode*/) {
  if (auto* protocol = dynamic_cast<const EHttpProtocolError*>(&e)) {
    if (protocol->Status() == 500) {
      std::string text = protocol->ErrorText();
      const std::string tag = "<div style=\"padding: 20px; color: darkred;\">";
      size_t at = text.find(tag);
      if (at != std::string::npos) {
        text = text.substr(at + tag.size());
        size_t end = text.find("</div>");
        if (end != std::string::npos) text.resize(end);
      }
      // The page may echo what was sent: the text reaches journals and replies.
      return "Ошибка: " + SpacesForLineBreaks(MaskExcerpt(text));
    }
    if (protocol->Status() == 404) return "Ошибка связи 404, страница не найдена";
  }
  if (auto* network = dynamic_cast<const ENetworkError*>(&e)) {
    if (const char* text = SocketErrorText(network->SystemError())) return text;
  }
  return "Ошибка: " + SpacesForLineBreaks(e.what());
}

std::string RequiredUri(const TStringList& params) {
  std::string uri = params.Values("uri");
  if (uri.empty()) throw Exception("В параметрах интерфейса не указан параметр URI");
  return uri;
}

void ApplyConnectionParameters(const TStringList& params, THttpRequest& request, bool rawHeaders) {
  request.connectTimeoutMs = Seconds(params, "connect_timeout") * 1000;
  request.readTimeoutMs = Seconds(params, "read_timeout") * 1000;
  std::string proxy = params.Values("proxy_server");
  if (!proxy.empty()) request.proxyHost = proxy;
  std::string proxyPort = params.Values("proxy_port");
  if (!proxyPort.empty()) request.proxyPort = int(StrToIntDef(proxyPort, 3128));
  request.proxyUser = params.Values("proxy_username");
  request.proxyPassword = params.Values("proxy_password");
  std::string proxyAuth = params.Values("proxy_auth");
  request.proxyBasicAuth = proxyAuth == "1" || proxyAuth == "yes" || proxyAuth == "true";
  if (!rawHeaders) return;
  for (int i = 0; i < params.Count(); ++i) {
    std::string name = params.Names(i);
    if (name.size() <= 4 || !SameTextAscii(name.substr(0, 4), "raw.")) continue;
    request.headers.emplace_back(name.substr(4, kMaxRawHeaderName), params.ValueFromIndex(i));
  }
}

std::string JoinPathSuffix(const std::string& uri, const std::string& suffix) {
  if (suffix.empty()) return uri;
  if (!uri.empty() && uri.back() == '/') return uri + suffix;
  return uri + "/" + suffix;
}

std::string TakeControlElement(TXmlDocument* doc, std::string_view name) {
  if (!doc) return {};
  TXmlNode* node = doc->Root()->FindNode(name);
  if (!node) return {};
  std::string text(node->Value());
  node->Free();
  return text;
}

std::string AppendAttributeQuery(std::string address, const TXmlDocument* doc) {
  if (address.find('?') == std::string::npos) address += '?';
  if (!doc) return address;
  const TXmlNode* root = doc->Root();
  for (int i = 0; i < root->AttributeCount(); ++i) {
    address += PercentEncode(root->GetAttributeName(i));
    address += '=';
    address += PercentEncode(root->GetAttributeValue(i));
    address += '&';
  }
  return address;
}

TBaseHttpIO::TBaseHttpIO(std::string contentType) : contentType_(std::move(contentType)) {}

int TBaseHttpIO::Post(const TStringList& params, TStream* data, std::string& replyText,
                      std::string_view soapAction) {
  THttpRequest request;
  request.url = RequiredUri(params);
  std::string login = params.Values("login");
  if (!login.empty()) {
    request.basicAuth = true;
    request.user = login;
    request.password = params.Values("password");
  }
  LogMessage("Начинаем отправку пакета по адресу: " + MaskUri(request.url) + " [" +
             std::string(soapAction) + "]");
  ApplyConnectionParameters(params, request, true);
  // Set after the raw. headers, so that a request carries one of each.
  SetHeader(request.headers, "Content-Type",
            exactContentType_ ? contentType_ : contentType_ + "; charset=utf-8");
  SetHeader(request.headers, "Accept", kAccept);
  if (!soapAction.empty()) SetHeader(request.headers, "SOAPAction", std::string(soapAction));
  request.acceptCompressed = useCompression_;
  request.method = SameTextAscii(params.Values("http_method"), "put") ? "PUT" : "POST";
  request.bodyStream = data;

  int status = 0;
  THttpResponse reply;
  try {
    reply = SendRequest(request, status);
  } catch (const EHttpProtocolError& e) {
    LogMessage("Ошибка Connection.Post: " + std::string(e.what()));
    LogMessage("Ответ сервера: " + MaskExcerpt(e.ErrorText()));
    reply.body = e.ErrorText();
    replyText = e.ErrorText();
  } catch (const std::exception& e) {
    // Refused, timed out, or a request that could not be sent at all (a raw.
    // header name no HTTP header can have): a failed transfer either way.
    LogMessage("Ошибка Connection.Post: " + std::string(e.what()));
    replyText = e.what();
  }
  if (status == 200) {
    replyText = LinesJoinedWithLF(reply.body);
    LogMessage("Сервер ответил: " + std::to_string(replyText.size()) + " байт");
  } else if (status == 302) {
    replyText = reply.Header("Location");
    LogMessage("Сервер ответил с перенаправлением: " + MaskUri(replyText));
  } else if (status > 0) {
    LogMessage("Сервер вернул код ошибки " + std::to_string(status));
    if (!reply.body.empty()) {
      replyText = LinesJoinedWithLF(reply.body);
      LogMessage("Ответ сервера: " + MaskExcerpt(replyText));
    }
  }
  return status;
}

TJsonClientInterfaceHandler::TJsonClientInterfaceHandler() : httpIO_("application/json") {}

void TJsonClientInterfaceHandler::Request(std::string& errorText, const TStringList& params,
                                          TXmlDocument* doc, std::string& replyText,
                                          TStream* replyStream) {
  errorText.clear();
  std::string uri = RequiredUri(params);
  if (doc) {
    std::string text = ReplaceControlChars(XmlWithoutDeclaration(*doc));
    for (const char* word : {"login", "password"}) {
      size_t at = FindTextAscii(text, word);
      if (at != std::string::npos) text = text.substr(0, at) + "...";
    }
    LogMessage("Запрос json: " + MaskExcerpt(text));
  } else {
    LogMessage("Запрос json [без данных]");
  }
  const auto& [pathSuffix, queryMethod] = kControlElements;
  std::string suffix = TakeControlElement(doc, pathSuffix);
  bool post = TakeControlElement(doc, queryMethod) == "POST" ||
              SameTextAscii(params.Values("method"), "POST");
  std::string address = JoinPathSuffix(uri, suffix);
  LogMessage("JSON запрос: адрес " + MaskUri(address));

  THttpRequest request;
  ApplyConnectionParameters(params, request, true);
  std::string authentication = params.Values("authentication");
  if (!authentication.empty()) {
    size_t colon = authentication.find(':');
    request.basicAuth = true;
    request.user = authentication.substr(0, colon);
    if (colon != std::string::npos) {
      request.password = authentication.substr(colon + 1, kMaxAuthPassword);
    }
  }
  if (post) {
    request.method = "POST";
    request.url = address;
    SetHeader(request.headers, "Content-Type", "application/json; charset=utf-8");
    SetHeader(request.headers, "Accept", kAccept);
    if (doc) request.body = EncodeJson(doc->Root());
  } else {
    request.method = "GET";
    request.url = AppendAttributeQuery(address, doc);
  }

  int status = 0;
  THttpResponse reply = TransferRequest(request, post, status, errorText);
  if (status >= 400) LogMessage("Ответ сервера: " + MaskExcerpt(reply.body));
  if (status == 200) {
    DeliverReply(reply.body, replyText, replyStream);
  } else if (status > 0) {
    errorText = "Сервер вернул код ошибки " + std::to_string(status) +
                (errorText.empty() ? "" : ", " + errorText);
    LogMessage(errorText);
    if (!reply.body.empty()) LogMessage("Ответ сервера: " + MaskExcerpt(reply.body));
    replyText.clear();
  }
}

bool TJsonClientInterfaceHandler::SendPackage(const TStringList& params, TStream* data,
                                              std::string& replyText) {
  int status = httpIO_.Post(params, data, replyText, "");
  return status == 200 || status == 302;
}

}  // namespace morvanta
