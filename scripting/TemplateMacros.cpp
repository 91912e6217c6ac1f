// The double-brace macro expander.
#include "scripting/TemplateMacros.h"

#include <cstdio>

#include "foundation/NeoXml.h"
#include "platform/rtl/FormatSettings.h"
#include "platform/rtl/StringList.h"

namespace morvanta {

namespace {

// Loop and condition blocks expand their text recursively; a template
// deeper than this is refused before the stack is at risk.
constexpr int kMaxBlockDepth = 256;
// Loops multiply their text; past this the expansion is refused instead of
// filling memory.
constexpr size_t kMaxResultBytes = size_t(256) << 20;

// Indexed by month minus one: month 9 takes entry 8, "сентября".
const char* const kGenitiveMonths[12] = {"января",   "февраля", "марта",  "апреля",
                                         "мая",      "июня",    "июля",   "августа",
                                         "сентября", "октября", "ноября", "декабря"};

// The cast keeps UTF-8 bytes from 0x80 up out of the test; as signed chars they would be negative
// and count as blanks. Control characters do count as blanks.
bool IsBlankChar(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// raising.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The text value of a path before "|" becomes an RTF line break.
std::string RawMacroValue(std::string_view path, const TXmlNode* current, const TXmlNode* root,
                          bool& address) {
  address = false;
  // "~" is taken off before "&" is looked for, so a dropdown whose text is an address is written
  // "~&path".
  if (StartsWith(path, "~")) {
    address = true;
    path.remove_prefix(1);
  }
  if (StartsWith(path, "&")) {
    path.remove_prefix(1);
    const std::string base(path);
    // A dropdown field keeps the chosen code under "values.value" and its choices as children of
    // "selection". The first choice whose id equals the code supplies the text.
    const std::string code(ResolveMacroNode(base + ".values.value", current, root)->Value());
    const TXmlNode* list = ResolveMacroNode(base + ".selection", current, root);
    for (const TXmlNode* item : list->Children()) {
      const TXmlNode* id = item->FindNode("id");
      if (!id) throw Exception("Элемент id для dropdown поля не найден");
      if (id->Value() != code) continue;
      const TXmlNode* value = item->FindNode("value");
      if (!value) throw Exception("Элемент value для dropdown поля не найден");
      return std::string(value->Value());
    }
    // A code without a matching choice is shown as it is.
    return code;
  }
  return std::string(ResolveMacroNode(path, current, root)->Value());
}

std::string ValueOf(std::string_view path, const TXmlNode* current, const TXmlNode* root) {
  bool address = false;
  std::string value = RawMacroValue(path, current, root, address);
  return address ? FormatAddress(value) : value;
}

// Copies plain text to out_ and hands each macro to AppendValue, ExpandLoop or ExpandCondition;
// the two block handlers call ExpandRange again for their inner text. All ranges are offsets into
// the one text_, so nothing is copied before it is output. An object serves a single Run, which
// moves out_ away. The text, the tree and the limits are held by view, pointer and reference and
// must outlive it.
class Expander {
 public:
  Expander(std::string_view text, const TXmlNode* root, const TMacroLimits& limits)
      : text_(text), root_(root), limits_(limits) {}

  std::string Run() {
    ExpandRange(0, text_.size(), root_, 0);
    return std::move(out_);
  }

 private:
  // First "}}" or pattern at or after from that ends before end, or npos.
  size_t FindBefore(std::string_view what, size_t from, size_t end) const {
    const size_t at = text_.find(what, from);
    // The search itself runs to the end of the text, so a match that crosses end is turned down
    // here. This keeps a block's inner text from pairing its braces with those of the closing
    // macro.
    return at != std::string_view::npos && at + what.size() <= end ? at : std::string_view::npos;
  }

  void Append(std::string_view s) {
    // Tested before the append, so out_ stays within the limit.
    if (out_.size() + s.size() > kMaxResultBytes)
      throw Exception("Результат шаблона превышает " + std::to_string(kMaxResultBytes >> 20) +
                      " МБ");
    out_ += s;
  }

  // Expands text_[p, end) with current as the current node.
  void ExpandRange(size_t p, size_t end, const TXmlNode* current, int depth) {
    // The outermost text has depth 0, so 256 nested blocks pass and the next one raises.
    if (depth > kMaxBlockDepth) throw Exception("Слишком глубокая вложенность макроблоков");
    while (p < end) {
      const size_t open = FindBefore("{{", p, end);
      if (open == std::string_view::npos) {
        Append(text_.substr(p, end - p));
        return;
      }
      Append(text_.substr(p, open - p));
      const size_t close = FindBefore("}}", open + 2, end);
      if (close == std::string_view::npos) throw Exception("Не удалось найти окончания макроблока");
      const std::string_view body = Trim(text_.substr(open + 2, close - open - 2));
      // p moves behind the macro before the dispatch: the block handlers receive the start of
      // their inner text and return the position behind their closing macro.
      p = close + 2;
      if (StartsWith(body, "=")) {
        AppendValue(body.substr(1), current);
      } else if (StartsWith(body, "@")) {
        p = ExpandLoop(body.substr(1), p, end, current, depth);
      } else if (StartsWith(body, "if ")) {
        p = ExpandCondition(body, p, end, current, depth);
      }
      // Any other macro is dropped.
    }
  }

  void AppendValue(std::string_view spec, const TXmlNode* current) {
    std::string_view path = spec, format;
    // The first colon divides path and format: "=born:datefmt" gives "born" and "datefmt". The
    // path is trimmed but the format is compared as written, and an unknown format leaves the
    // value unchanged.
    if (const size_t colon = spec.find(':'); colon != std::string_view::npos) {
      path = spec.substr(0, colon);
      format = spec.substr(colon + 1);
    }
    std::string value = ValueOf(Trim(path), current, root_);
    // An empty value skips the date forms, which would raise EConvertError for it, and prints as
    // nothing.
    if (!value.empty() && format == "datescript") value = FormatDateWords(value);
    if (!value.empty() && format == "datefmt") value = FormatDateDots(value);
    // Escaping comes last, on the finished text. The value is taken from ValueOf and not
    // MacroValue, whose "\line " would have its backslash escaped here.
    Append(RtfEscape(value));
  }

  size_t ExpandLoop(std::string_view name, size_t p, size_t end, const TXmlNode* current,
                    int depth) {
    const TXmlNode* start = current;
    std::string_view child = name;
    if (StartsWith(child, "/")) {
      start = root_;
      child.remove_prefix(1);
    }
    // The whole name goes to a single FindNode call; unlike value paths it is not split at dots.
    const TXmlNode* loop = start ? start->FindNode(child) : nullptr;
    if (!loop) throw Exception("Не найден путь к узлу данных: " + std::string(name));
    // The matching "{{@@}}": nested "{{@" open levels, "{{@@}}" close them.
    size_t level = 0, q = p, blockEnd = std::string_view::npos;
    // With "{{@a}}{{@b}}{{@@}}{{@@}}" the search starts behind "{{@a}}": "{{@b}}" raises level to
    // 1, the first "{{@@}}" lowers it to 0 and the second one ends the block. The closing macro
    // has to be written without blanks to be recognised.
    while ((q = FindBefore("{{@", q, end)) != std::string_view::npos) {
      if (text_.substr(q, 6) == "{{@@}}" && q + 6 <= end) {
        if (level == 0) {
          blockEnd = q;
          break;
        }
        --level;
        q += 6;
      } else {
        ++level;
        q += 3;
      }
    }
    if (blockEnd == std::string_view::npos)
      throw Exception("Не удалось найти окончания макроблока for " + std::string(name));
    // Children of whatever name become the current node in turn, in tree order. Without children
    // the block vanishes, but its closing macro must still exist.
    for (const TXmlNode* item : loop->Children()) {
      CountPass();
      ExpandRange(p, blockEnd, item, depth + 1);
    }
    return blockEnd + 6;
  }

  size_t ExpandCondition(std::string_view body, size_t p, size_t end, const TXmlNode* current,
                         int depth) {
    const size_t blockEnd = FindBefore("{{end if}}", p, end);
    if (blockEnd == std::string_view::npos)
      throw Exception("Не удалось найти окончания макроблока end if для " + std::string(body));
    // substr(3) drops "if ". The current node stays the same inside the block. When the condition
    // fails, the inner text is skipped unread, so bad paths in it raise nothing.
    if (EvaluateMacroCondition(body.substr(3), current, root_))
      ExpandRange(p, blockEnd, current, depth + 1);
    // 10 is the length of "{{end if}}".
    return blockEnd + 10;
  }

  void CountPass() {
    // Counted over the whole expansion, not per loop: an outer loop of 100 with an inner one of
    // 1000 makes 100 + 100000 passes. Exactly maxLoopPasses passes are allowed.
    if (++passes_ > limits_.maxLoopPasses)
      throw Exception("Шаблон превышает " + std::to_string(limits_.maxLoopPasses) +
                      " проходов циклов");
    if (limits_.poll && passes_ % kPollInterval == 0) limits_.poll();
  }

  static constexpr uint64_t kPollInterval = 4096;
  std::string_view text_;
  const TXmlNode* root_;
  const TMacroLimits& limits_;
  std::string out_;
  uint64_t passes_ = 0;
};

// Reads "d.m.yyyy" (a two-digit year by the runtime's window) after an ISO
// date is rebuilt into that order.
TDateParts ReadTemplateDate(std::string_view text) {
  std::string s(text);
  if (s.find('-') != std::string::npos) {
    // Yields an empty part beyond the end of a short text, where substr alone would raise
    // out_of_range. "2026-09-01T10:00" gives "01", "09" and "2026", thus "01.09.2026"; the time is
    // dropped.
    auto part = [&](size_t from, size_t count) {
      return from < s.size() ? s.substr(from, count) : std::string();
    };
    s = part(8, 2) + "." + part(5, 2) + "." + part(0, 4);
  }
  TDateTime value = 0;
  // For an ISO date the error quotes the rebuilt text, not the one in the data.
  if (!TryStrToDateTime(s, value)) throw EConvertError("'" + s + "' is not a valid date");
  return DecodeDateTime(value);
}

std::string TwoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string FourDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

}  // namespace

std::vector<std::string> SplitNodePath(std::string_view path) {
  TStringList names;
  names.Delimiter = ".";
  names.SetDelimitedText(path);
  return names.Items();
}

const TXmlNode* WalkNodePath(const TXmlNode* start, std::string_view path, std::string& failedAt) {
  const TXmlNode* node = start;
  for (std::string& name : SplitNodePath(path)) {
    // A null start fails at the first name of the path, so callers need not test it beforehand.
    const TXmlNode* next = node ? node->FindNode(name) : nullptr;
    if (!next) {
      failedAt = std::move(name);
      return nullptr;
    }
    node = next;
  }
  // An empty path from a null start names no missing element; clearing failedAt keeps an old name
  // from being reported.
  if (!node) failedAt.clear();
  return node;
}

// Either returns a node or raises, so callers use the result without a null test. "~" is removed
// before "/", which makes "~/a.b" a path from the root.
const TXmlNode* ResolveMacroNode(std::string_view path, const TXmlNode* current,
                                 const TXmlNode* root) {
  if (StartsWith(path, "~")) path.remove_prefix(1);
  const TXmlNode* start = current;
  if (StartsWith(path, "/")) {
    path.remove_prefix(1);
    start = root;
  }
  std::string failedAt;
  const TXmlNode* node = WalkNodePath(start, path, failedAt);
  if (!node) throw Exception("pdf.Macro: path " + std::string(path) + ", failed at " + failedAt);
  return node;
}

std::string MacroValue(std::string_view path, const TXmlNode* current, const TXmlNode* root) {
  // Only "|" is replaced; braces and backslashes stay unescaped, since the result is compared and
  // not output.
  const std::string value = ValueOf(path, current, root);
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '|')
      out += "\\line ";
    else
      out += c;
  }
  return out;
}

bool EvaluateMacroCondition(std::string_view condition, const TXmlNode* current,
                            const TXmlNode* root) {
  condition = Trim(condition);
  // "items:count >= 2" splits into left "items:count" and rest ">= 2", then into path "items" and
  // pipe "count". Without an operator rest is empty and the final exception is reached.
  const size_t opAt = condition.find_first_of("<>=");
  const std::string_view left = Trim(condition.substr(0, opAt));
  const std::string_view rest =
      opAt == std::string_view::npos ? std::string_view() : condition.substr(opAt);
  std::string_view path = left, pipe;
  if (const size_t colon = left.find(':'); colon != std::string_view::npos) {
    path = left.substr(0, colon);
    pipe = left.substr(colon + 1);
  }
  std::string value;
  // "count" needs just the node, the other forms its text. "length" counts bytes after the "|"
  // replacement: "a|b" has 8, and a Cyrillic letter counts as 2. An unknown pipe is ignored.
  if (pipe == "count")
    value = std::to_string(ResolveMacroNode(path, current, root)->ChildCount());
  else if (pipe == "length")
    value = std::to_string(MacroValue(path, current, root).size());
  else
    value = MacroValue(path, current, root);

  // The two-character operators stand first; otherwise "<=" would match "<" and leave "=" at the
  // front of the right side.
  static constexpr std::string_view kOperators[] = {"<=", ">=", "<>", "=", ">", "<"};
  for (std::string_view op : kOperators) {
    if (!StartsWith(rest, op)) continue;
    const std::string_view right = Trim(rest.substr(op.size()));
    // Equality compares text, so "1.0" and "1" differ. The right side is taken literally: it is
    // not a path, and quotes in it belong to the value.
    if (op == "=") return value == right;
    if (op == "<>") return value != right;
    // The ordering operators compare numbers, and a side that does not parse counts as 0: an empty
    // value is "< 1".
    double a = 0, b = 0;
    if (!TryStrToFloat(value, a)) a = 0;
    if (!TryStrToFloat(right, b)) b = 0;
    if (op == "<=") return a <= b;
    if (op == ">=") return a >= b;
    if (op == ">") return a > b;
    return a < b;
  }
  throw Exception("Неизвестное условие для if: " + std::string(rest));
}

std::string FormatDateWords(std::string_view text) {
  const TDateParts d = ReadTemplateDate(text);
  return TwoDigits(d.day) + " " + kGenitiveMonths[d.month - 1] + " " + FourDigits(d.year);
}

std::string FormatDateDots(std::string_view text) {
  const TDateParts d = ReadTemplateDate(text);
  return TwoDigits(d.day) + "." + TwoDigits(d.month) + "." + FourDigits(d.year);
}

std::string FormatAddress(std::string_view text) {
  std::vector<std::string> parts;
  for (size_t from = 0;;) {
    const size_t comma = text.find(',', from);
    // Without a further comma the count wraps to a huge number, which substr clamps to the rest of
    // the text.
    parts.emplace_back(text.substr(from, comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  // The positions matter, so empty parts are still counted here. "1,b,x,b,b,c" loses its third
  // part, giving "1,b,b,b,c"; the equal neighbours at 3 and 2, then those at 2 and 1, shrink it to
  // "1,b,c".
  if (parts.size() > 2) parts.erase(parts.begin() + 2);
  if (parts.size() > 3 && parts[3] == parts[2]) parts.erase(parts.begin() + 3);
  if (parts.size() > 3 && parts[1] == parts[2]) parts.erase(parts.begin() + 1);
  std::string out;
  bool first = true;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!first) out += ',';
    first = false;
    // A part holding a quote is wrapped in quotes with the inner ones doubled: a"b becomes "a""b".
    if (part.find_first_of(",\"") == std::string::npos) {
      out += part;
      continue;
    }
    out += '"';
    for (char c : part) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string RtfEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\\' || c == '{' || c == '}') {
        out += '\\';
        out += char(c);
      } else if (c == '|') {
        out += "\\line ";
      } else {
        out += char(c);
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence; a broken one stands for U+FFFD.
    const int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    // A stray continuation byte has len 1 and fails here, as does a sequence cut off by the end of
    // the text.
    bool valid = len > 1 && i + size_t(len) <= text.size();
    for (int k = 1; valid && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + size_t(k)]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!valid || cp > 0x10FFFF) {
      cp = 0xFFFD;
      // Just one byte is skipped, so reading resumes at the next byte and valid text after the
      // damage survives.
      i += 1;
    } else {
      i += size_t(len);
    }
    auto unit = [&out](uint32_t u) { out += "\\u" + std::to_string(int16_t(uint16_t(u))) + "?"; };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string ExpandMacros(std::string_view text, const TXmlNode* data, const TMacroLimits& limits) {
  return Expander(text, data, limits).Run();
}

}  // namespace morvanta
