#include "foundation/SecretMask.h"

#include "foundation/NeoXml.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// A query name as the server reads it: "%XX" decoded and "+" a space.
std::string DecodedQueryName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    int high, low;
    if (name[i] == '%' && i + 2 < name.size() && (high = HexDigitValue(name[i + 1])) >= 0 &&
        (low = HexDigitValue(name[i + 2])) >= 0) {
      out += char(high * 16 + low);
      i += 2;
    } else {
      out += name[i] == '+' ? ' ' : name[i];
    }
  }
  return out;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string n = LowerAscii(name);
  for (const char* word :
       {"password", "pwd", "token", "secret", "authorization", "authentication"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n == "_ctx" || n == "_crt" || n == "code" || n == "params" || n == "key" || n == "iv";
}

std::string MaskUri(std::string_view uri, std::string_view mask) {
  std::string out(uri);
  size_t scheme = out.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t hostEnd = out.find_first_of("/?#", hostStart);
  size_t at = out.rfind('@', hostEnd == std::string::npos ? out.size() : hostEnd);
  if (at != std::string::npos && at >= hostStart) {
    out.replace(hostStart, at - hostStart, mask);
  }
  size_t query = out.find('?');
  if (query == std::string::npos) return out;
  std::string result = out.substr(0, query + 1);
  std::string_view rest = std::string_view(out).substr(query + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && IsSecretName(DecodedQueryName(pair.substr(0, eq)))) {
      result.append(pair.substr(0, eq + 1));
      result += mask;
    } else {
      result.append(pair);
    }
    if (amp == std::string_view::npos) break;
    result += '&';
    rest.remove_prefix(amp + 1);
  }
  return result;
}

std::string MaskXmlSecrets(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  size_t i = 0;
  while (i < xml.size()) {
    char c = xml[i];
    if (c == '<' && i + 1 < xml.size() && xml[i + 1] != '/' && xml[i + 1] != '?' &&
        xml[i + 1] != '!') {
      size_t nameEnd = i + 1;
      while (nameEnd < xml.size() && IsNameChar(xml[nameEnd])) ++nameEnd;
      std::string_view name = xml.substr(i + 1, nameEnd - i - 1);
      size_t tagEnd = xml.find('>', nameEnd);
      if (tagEnd == std::string_view::npos) tagEnd = xml.size() - 1;
      // Attributes of the tag.
      out += '<';
      out.append(name);
      size_t j = nameEnd;
      while (j <= tagEnd && j < xml.size()) {
        if (xml[j] == '=' && j + 1 < xml.size() && (xml[j + 1] == '"' || xml[j + 1] == '\'')) {
          size_t k = j;
          while (k > nameEnd && xml[k - 1] == ' ') --k;
          size_t attrStart = k;
          while (attrStart > nameEnd && IsNameChar(xml[attrStart - 1])) --attrStart;
          char quote = xml[j + 1];
          size_t close = xml.find(quote, j + 2);
          if (close == std::string_view::npos) close = xml.size();
          out += "=";
          out += quote;
          if (IsSecretName(xml.substr(attrStart, k - attrStart))) {
            out += kMasked;
          } else {
            out.append(xml.substr(j + 2, close - j - 2));
          }
          if (close < xml.size()) out += quote;
          j = close + 1;
          continue;
        }
        out += xml[j];
        ++j;
      }
      i = j;
      // The element's text.
      if (IsSecretName(name) && i < xml.size() && tagEnd > 0 && xml[tagEnd - 1] != '/' &&
          tagEnd + 1 == i) {
        size_t next = xml.find('<', i);
        if (next == std::string_view::npos) next = xml.size();
        if (next > i) out += kMasked;
        i = next;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string MaskParameterLine(std::string_view line, std::string_view mask) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::string(line);
  std::string out(line.substr(0, eq + 1));
  const std::string_view value = line.substr(eq + 1);
  if (IsSecretName(line.substr(0, eq)))
    out += mask;
  else if (value.find("://") != std::string_view::npos)
    out += MaskUri(value, mask);
  else
    out += value;
  return out;
}

std::string MaskParameterList(const TStringList& list, std::string_view mask) {
  std::string out;
  for (int i = 0; i < list.Count(); ++i) {
    out += MaskParameterLine(list.Strings(i), mask);
    out += "\r\n";
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string XmlWithoutDeclaration(const TXmlDocument& doc) {
  std::string xml = doc.GetXml();
  if (xml.rfind("<?xml", 0) == 0) {
    size_t end = xml.find("?>");
    xml.erase(0, end == std::string::npos ? xml.size() : end + 2);
    while (!xml.empty() && (xml.front() == '\r' || xml.front() == '\n')) xml.erase(0, 1);
  }
  return xml;
}

}  // namespace morvanta
