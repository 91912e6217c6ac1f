#include "foundation/SecretMask.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "foundation/NeoXml.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/TextUtils.h"

namespace morvanta {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// A name as the text spells it, read as a server reads it: "%XX" and an
// ASCII "\uXXXX" decoded, "+" a space.
std::string DecodedName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    int high, low;
    if (name[i] == '%' && i + 2 < name.size() && (high = HexDigitValue(name[i + 1])) >= 0 &&
        (low = HexDigitValue(name[i + 2])) >= 0) {
      out += char(high * 16 + low);
      i += 2;
    } else if (name[i] == '\\' && i + 5 < name.size() && name[i + 1] == 'u' && name[i + 2] == '0' &&
               name[i + 3] == '0' && (high = HexDigitValue(name[i + 4])) >= 0 &&
               (low = HexDigitValue(name[i + 5])) >= 0 && high < 8) {
      out += char(high * 16 + low);
      i += 5;
    } else {
      out += name[i] == '+' ? ' ' : name[i];
    }
  }
  return out;
}

// Words that make any name that contains them secret; the first two name
// credentials of a whole header line.
constexpr std::string_view kSecretWords[] = {"authorization", "authentication", "password",
                                             "pwd",           "token",          "secret",
                                             "passwd",        "api_key",        "apikey"};
constexpr size_t kHeaderWords = 2;

bool ContainsWord(std::string_view lower, size_t from, size_t to) {
  // One pass over the name; a word is tried only where its letter stands.
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (c != 'a' && c != 'p' && c != 't' && c != 's') continue;
    const std::string_view rest = lower.substr(i);
    for (size_t w = from; w < to; ++w)
      if (kSecretWords[w][0] == c && rest.starts_with(kSecretWords[w])) return true;
  }
  return false;
}

// Values of secret names in one piece of an address (a query, a fragment,
// the parameters of a path segment): pairs split by any of `separators`.
// The name is what follows the last "?" or "/" before its "=".
void AppendMaskedPairs(std::string& out, std::string_view part, std::string_view separators,
                       std::string_view mask) {
  while (true) {
    const size_t end = part.find_first_of(separators);
    const std::string_view pair = part.substr(0, end);
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    const size_t lead = name.find_last_of("?/");
    if (lead != std::string_view::npos) name.remove_prefix(lead + 1);
    if (eq != std::string_view::npos && IsSecretName(DecodedName(name))) {
      out.append(pair.substr(0, eq + 1));
      out += mask;
    } else {
      out.append(pair);
    }
    if (end == std::string_view::npos) return;
    out += part[end];
    part.remove_prefix(end + 1);
  }
}

}  // namespace

bool IsSecretName(std::string_view name) {
  // Lower-cased on the stack: excerpts ask this of every name they hold.
  char buffer[64];
  std::string longName;
  std::string_view n;
  if (name.size() <= sizeof buffer) {
    for (size_t i = 0; i < name.size(); ++i) buffer[i] = LowerAsciiChar(name[i]);
    n = std::string_view(buffer, name.size());
  } else {
    longName = LowerAscii(name);
    n = longName;
  }
  if (ContainsWord(n, 0, std::size(kSecretWords))) return true;
  return n == "_ctx" || n == "_crt" || n == "code" || n == "params" || n == "key" || n == "iv" ||
         n == "pass";
}

std::string MaskUri(std::string_view uri, std::string_view mask) {
  std::string out(uri);
  const size_t scheme = out.find("://");
  const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t hostEnd = out.find_first_of("/?#", hostStart);
  const size_t at = out.rfind('@', hostEnd == std::string::npos ? out.size() : hostEnd);
  if (at != std::string::npos && at >= hostStart) out.replace(hostStart, at - hostStart, mask);
  // Without a scheme the text is a path (or begins with its query).
  const size_t path = scheme == std::string::npos ? 0 : out.find_first_of("/?#", hostStart);
  if (path == std::string::npos) return out;
  const size_t query = std::min(out.find_first_of("?#", path), out.size());
  const size_t fragment = std::min(out.find('#', query), out.size());
  std::string result = out.substr(0, path);
  result.reserve(out.size());
  // Path parameters: ";name=value" in any segment.
  std::string_view segments = std::string_view(out).substr(path, query - path);
  for (size_t semi; (semi = segments.find(';')) != std::string_view::npos;) {
    result.append(segments.substr(0, semi + 1));
    segments.remove_prefix(semi + 1);
    const size_t end = std::min(segments.find_first_of(";/"), segments.size());
    AppendMaskedPairs(result, segments.substr(0, end), "", mask);
    segments.remove_prefix(end);
  }
  result.append(segments);
  // The query and the fragment: pairs split by "&" or ";".
  if (query < fragment) {
    result += '?';
    AppendMaskedPairs(result, std::string_view(out).substr(query + 1, fragment - query - 1), "&;",
                      mask);
  }
  if (fragment < out.size()) {
    result += '#';
    AppendMaskedPairs(result, std::string_view(out).substr(fragment + 1), "&;", mask);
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
    // Text up to the next tag goes over as it is.
    const size_t next = std::min(xml.find('<', i + 1), xml.size());
    out.append(xml.substr(i, next - i));
    i = next;
  }
  return out;
}

namespace {

// Whether text spells form at `at`, ASCII letter case aside (forms are
// written in small letters).
inline bool SpellsAt(std::string_view text, size_t at, std::string_view form) {
  if (form.size() > text.size() - at || LowerAsciiChar(text[at]) != form[0]) return false;
  for (size_t i = 1; i < form.size(); ++i)
    if (LowerAsciiChar(text[at + i]) != form[i]) return false;
  return true;
}

// The length of the first of `forms` that text spells at `at`, or 0.
template <size_t N>
size_t FormAt(std::string_view text, size_t at, const std::string_view (&forms)[N]) {
  for (std::string_view form : forms)
    if (SpellsAt(text, at, form)) return form.size();
  return 0;
}

// The length of the first of `forms` that ends at `end`, or 0.
template <size_t N>
size_t FormBefore(std::string_view text, size_t end, const std::string_view (&forms)[N]) {
  for (std::string_view form : forms)
    if (form.size() <= end && LowerAsciiChar(text[end - 1]) == form.back() &&
        SpellsAt(text, end - form.size(), form))
      return form.size();
  return 0;
}

// How an excerpt may spell a quote: JSON- or HTML-escaped, percent-encoded
// or plain (a form that ends another comes first).
constexpr std::string_view kQuotes[] = {"\\u0022", "\\u0027", "&quot;", "&#34;", "&#x22;",
                                        "&#39;",   "&#x27;",  "&apos;", "\\\"",  "\\'",
                                        "%22",     "%27",     "\"",     "'"};
// The same for the separators of a name and its value; the colons first.
constexpr std::string_view kEncodedSeparators[] = {"%3a", "&#58;", "&#x3a;", "\\u003a",
                                                   "%3d", "&#61;", "&#x3d;", "\\u003d"};
constexpr size_t kEncodedColons = 4;
constexpr std::string_view kEquals[] = {"=", "%3d", "&#61;", "&#x3d;", "\\u003d"};
constexpr std::string_view kSpaces[] = {" ", "\t", "%20"};
// What a line (or an element's text) may begin after.
constexpr std::string_view kLineStarts[] = {"\n",   "\r",    ">",      "\\n",   "\\r",
                                            "%0a",  "%0d",   "%3e",    "&#10;", "&#13;",
                                            "&gt;", "&#62;", "\\u003e"};
// A closing tag as an excerpt may spell it, opening and closing bracket.
constexpr std::pair<std::string_view, std::string_view> kClosingTags[] = {
    {"</", ">"}, {"&lt;/", "&gt;"}, {"\\u003c/", "\\u003e"}, {"%3c/", "%3e"}};

// A set of ASCII characters, tested without a search.
struct TCharSet {
  uint64_t bits[2] = {0, 0};
  constexpr explicit TCharSet(std::string_view chars) {
    for (char c : chars) bits[static_cast<unsigned char>(c) >> 6] |= uint64_t{1} << (c & 63);
  }
  constexpr bool Has(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return u < 128 && (bits[u >> 6] >> (u & 63) & 1) != 0;
  }
};
constexpr TCharSet kPairStops("&;,\"'<> \t\r\n");
constexpr TCharSet kMemberStops(",}]&;\"'<> \t\r\n");
// After a backslash: the JSON escapes that end a value (a quote, a line end,
// a tab, a \u-escaped character).
constexpr TCharSet kEscapeStops("\"'nrtu");
constexpr TCharSet kLineEscapes("rntu");
// Percent codes that end a line (CR, LF, "<", "&") and a value after an
// encoded separator (blank, quotes, "&", ",", ";", "<", ">", CR, LF, "}", "]").
constexpr std::string_view kLineEndCodes = "0d0a3c26";
constexpr std::string_view kTokenEndCodes = "202226272c3b3c3e0d0a7d5d";
constexpr std::string_view kAmpersand = "&amp;";

// How far back a name, and how far on the end of a tag, is looked for: an
// excerpt of repeated separators or tags costs in proportion to its length.
constexpr size_t kNameScan = 256;
constexpr size_t kTagScan = 1024;

bool IsPlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The character "%XX" or an ASCII "\u00XX" that ends at `end` stands for,
// with the length of its spelling; 0 when none ends there.
size_t EscapeBefore(std::string_view text, size_t end, char& decoded) {
  int high, low;
  if (end >= 3 && text[end - 3] == '%' && (high = HexDigitValue(text[end - 2])) >= 0 &&
      (low = HexDigitValue(text[end - 1])) >= 0) {
    decoded = char(high * 16 + low);
    return 3;
  }
  if (end >= 6 && text[end - 6] == '\\' && text[end - 5] == 'u' && text[end - 4] == '0' &&
      text[end - 3] == '0' && (high = HexDigitValue(text[end - 2])) >= 0 && high < 8 &&
      (low = HexDigitValue(text[end - 1])) >= 0) {
    decoded = char(high * 16 + low);
    return 6;
  }
  return 0;
}

// Reads back from `end` the name that ends there, its characters as they
// are meant ("%XX" and "\u00XX" decoded), into the last `length` bytes of
// name; returns where its spelling begins. A name is read back at most
// kNameScan bytes, so that no run of escapes is read again for each of them.
size_t ReadNameBack(std::string_view text, size_t end, char (&name)[kNameScan], size_t& length) {
  size_t at = end;
  length = 0;
  while (at > 0 && end - at < kNameScan && length < kNameScan) {
    char c = text[at - 1];
    size_t spelling = EscapeBefore(text, at, c);
    if (spelling == 0) spelling = 1;
    if (!IsPlainNameChar(c)) break;
    name[kNameScan - ++length] = c;
    at -= spelling;
  }
  return at;
}

// Whether text holds at `at` "%" and one of the two-digit codes (small letters).
bool IsPercentOf(std::string_view text, size_t at, std::string_view codes) {
  if (text[at] != '%' || text.size() - at < 3) return false;
  for (size_t i = 0; i + 1 < codes.size(); i += 2) {
    if (text[at + 1] == codes[i] && LowerAsciiChar(text[at + 2]) == codes[i + 1]) return true;
  }
  return false;
}

// Where a value that opened with `quote` (at its first character `from`)
// closes: the next same quote (backslash escapes skipped inside plain
// quotes), or the end of the text when it was cut before.
size_t ClosingQuote(std::string_view text, size_t from, std::string_view quote) {
  if (quote.size() == 1) {
    for (size_t i = from; i < text.size(); i += text[i] == '\\' ? 2 : 1)
      if (text[i] == quote[0]) return i;
    return text.size();
  }
  for (size_t i = text.find(quote[0], from); i != std::string_view::npos;
       i = text.find(quote[0], i + 1)) {
    if (FormAt(text, i, {quote}) > 0) return i;
  }
  return text.size();
}

// A quote inside credentials that opens a parameter of theirs ("realm=\"x\""):
// it follows "=" after a parameter name of small letters.
bool OpensParameter(std::string_view text, size_t quote, size_t valueStart) {
  const size_t eq = FormBefore(text, quote, kEquals);
  if (eq == 0) return false;
  size_t name = quote - eq;
  while (name > valueStart && text[name - 1] >= 'a' && text[name - 1] <= 'z') --name;
  return quote - eq - name >= 2 &&
         (name == valueStart || text[name - 1] == ' ' || text[name - 1] == ',' ||
          text[name - 1] == '+' || IsPercentOf(text, name >= 3 ? name - 3 : 0, "20"));
}

// The end of credentials written after a header name: the end of their line
// as the excerpt spells it, a tag, an "&" between pairs, or a quote that
// closes the text they stand in.
size_t LineEnd(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size();) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '<') return i;
    if (c == '"' || c == '\'' || c == '\\' || c == '&' || c == '%') {
      if (const size_t q = FormAt(text, i, kQuotes); q > 0) {
        if (!OpensParameter(text, i, from)) return i;
        i = ClosingQuote(text, i + q, text.substr(i, q));
        i = std::min(text.size(), i + q);
        continue;
      }
      if (c == '\\' && i + 1 < text.size() && kLineEscapes.Has(text[i + 1])) return i;
      if (c == '&' && !SpellsAt(text, i, kAmpersand)) return i;
      if (IsPercentOf(text, i, kLineEndCodes)) return i;
    }
    ++i;
  }
  return text.size();
}

// The end of a single value: at white space or a character that ends a
// pair, a member or an attribute; after an encoded separator also at those
// characters percent-encoded.
size_t TokenEnd(std::string_view text, size_t from, bool colon, bool encoded) {
  const TCharSet& stops = colon ? kMemberStops : kPairStops;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (stops.Has(c)) return i;
    if (c == '\\' && i + 1 < text.size() && kEscapeStops.Has(text[i + 1])) return i;
    if (encoded && IsPercentOf(text, i, kTokenEndCodes)) return i;
  }
  return text.size();
}

// Whether the name that begins at `at` stands at the start of a line (after
// blanks).
bool AtLineStart(std::string_view text, size_t at) {
  while (at > 0 && (text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
  return at == 0 || FormBefore(text, at, kLineStarts) > 0;
}

// A value to mask: [start, end).
struct TSpan {
  size_t start = 0, end = 0;
};

// The value of a secret name whose separator is at `at`, or an empty span.
TSpan SecretValueAt(std::string_view text, size_t at) {
  // The separator.
  size_t sepLength = 1;
  bool colon = text[at] == ':', encoded = false;
  if (text[at] != ':' && text[at] != '=') {
    sepLength = 0;
    for (size_t f = 0; f < std::size(kEncodedSeparators) && sepLength == 0; ++f) {
      sepLength = FormAt(text, at, {kEncodedSeparators[f]});
      colon = f < kEncodedColons;
    }
    if (sepLength == 0) return {};
    encoded = true;
  }
  // The name: blanks and a closing quote may stand between it and the
  // separator; it is read decoded, without what stands before it (a tag's
  // end, an opening quote).
  size_t nameEnd = at;
  for (size_t n; (n = FormBefore(text, nameEnd, kSpaces)) > 0;) nameEnd -= n;
  const size_t closingQuote = FormBefore(text, nameEnd, kQuotes);
  nameEnd -= closingQuote;
  char spelled[kNameScan];
  size_t length = 0;
  const size_t nameStart = ReadNameBack(text, nameEnd, spelled, length);
  if (length == 0) return {};
  const std::string name = LowerAscii(std::string_view(spelled + kNameScan - length, length));
  if (!IsSecretName(name)) return {};
  const bool headerName = ContainsWord(name, 0, kHeaderWords);
  // "code: 42" in a sentence is not a secret; a bare short name counts
  // before a colon only where a line begins.
  if (colon && closingQuote == 0 && !ContainsWord(name, 0, std::size(kSecretWords)) &&
      !AtLineStart(text, nameStart))
    return {};
  // The value: after blanks (and after a header name, a closing tag).
  size_t start = at + sepLength;
  const auto skipBlanks = [&] {
    for (size_t n; start < text.size() && (n = FormAt(text, start, kSpaces)) > 0;) start += n;
  };
  skipBlanks();
  if (headerName) {
    for (const auto& [open, close] : kClosingTags) {
      if (FormAt(text, start, {open}) == 0) continue;
      const std::string_view tag = text.substr(0, std::min(text.size(), start + kTagScan));
      for (size_t e = tag.find(close[0], start + open.size()); e != std::string_view::npos;
           e = tag.find(close[0], e + 1)) {
        if (FormAt(text, e, {close}) > 0) {
          start = e + close.size();
          break;
        }
      }
      skipBlanks();
      break;
    }
  }
  if (start >= text.size()) return {};
  if (const size_t q = FormAt(text, start, kQuotes); q > 0)
    return {start + q, ClosingQuote(text, start + q, text.substr(start, q))};
  if (headerName) return {start, LineEnd(text, start)};
  return {start, TokenEnd(text, start, colon, encoded)};
}

// Escaped elements: "&lt;name ...&gt;value&lt;", also JSON-escaped and
// percent-encoded. Each pass copies the text once, however many it masks.
std::string MaskEscapedElements(std::string text) {
  constexpr std::pair<std::string_view, std::string_view> kBrackets[] = {
      {"&lt;", "&gt;"}, {"\\u003c", "\\u003e"}, {"%3c", "%3e"}};
  for (const auto& [open, close] : kBrackets) {
    std::string out;
    size_t copied = 0;
    for (size_t at = text.find(open[0]); at != std::string::npos; at = text.find(open[0], at + 1)) {
      if (FormAt(text, at, {open}) == 0) continue;
      size_t nameEnd = at + open.size();
      while (nameEnd < text.size() && IsNameChar(text[nameEnd])) ++nameEnd;
      const std::string_view name =
          std::string_view(text).substr(at + open.size(), nameEnd - at - open.size());
      if (name.empty() || !IsSecretName(name)) continue;
      size_t gt = nameEnd;
      const size_t tagEnd = std::min(text.size(), nameEnd + kTagScan);
      while (gt < tagEnd && FormAt(text, gt, {close}) == 0) ++gt;
      if (gt >= tagEnd || text[gt - 1] == '/') continue;
      const size_t valueStart = gt + close.size();
      size_t valueEnd = valueStart;
      while (valueEnd < text.size() && FormAt(text, valueEnd, {open}) == 0) ++valueEnd;
      if (valueEnd == valueStart) continue;
      out.append(text, copied, valueStart - copied);
      out += kMasked;
      copied = valueEnd;
      at = valueEnd - 1;
    }
    if (copied == 0) continue;
    out.append(text, copied);
    text.swap(out);
  }
  return text;
}

// Values of secret names: JSON members, pairs, header lines, attributes,
// however the excerpt spells their names, quotes and separators.
std::string MaskMembersAndPairs(std::string_view text) {
  const std::string_view mask = kMasked;
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ':' && c != '=' && c != '%' && c != '&' && c != '\\') continue;
    const TSpan value = SecretValueAt(text, i);
    if (value.end <= value.start || text.substr(value.start, value.end - value.start) == mask)
      continue;
    out.append(text.substr(copied, value.start - copied));
    out += mask;
    copied = value.end;
    i = value.end - 1;
  }
  out.append(text.substr(copied));
  return out;
}

// "scheme://user:password@host" anywhere in the text.
std::string MaskUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    const size_t start = at + 3;
    const size_t end = std::min(text.find_first_of("/?# \"'<>\r\n", start), text.size());
    const size_t user = text.substr(start, end - start).rfind('@');
    if (user == std::string_view::npos || user == 0) continue;
    out.append(text.substr(copied, start - copied));
    out += kMasked;
    copied = start + user;
    at = copied - 2;  // the next search starts after the "@"
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string MaskExcerpt(std::string_view text) {
  return MaskUserInfo(MaskMembersAndPairs(MaskEscapedElements(MaskXmlSecrets(text))));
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
