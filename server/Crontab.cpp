// Parsing of timing texts and the search for the next run time.
#include "server/Crontab.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "platform/rtl/Clock.h"

namespace morvanta {
namespace {

// The module's texts, by the identifiers they are stored under.
constexpr const char* scrontaberrorbadformat = "Формат crontab неверный";
constexpr const char* scrontaberrorwrongperiod = "Неверный формат периода";
constexpr const char* scrontaberrorperiodtoolarge = "Период повторения слишком велик или <=0";
constexpr const char* scrontaberrorbadrangewithperiod =
    "При указании периода повторения должен быть задан конкретный диапазон или указан диапазон *";
constexpr const char* scrontaberrorrangevalue = "Недопустимое значение для диапазона";
constexpr const char* scrontaberrorbadvalue = "Недопустимое значение параметра";
constexpr const char* scrontaberrortemplate =
    "Шаблонная конструкция тайминга некорректно заполнена";

// Passes of the search before it gives up: a schedule that never matches
// ("0 0 31 2 *") moves a year per pass and stops here.
constexpr int kMaxPasses = 365;

[[noreturn]] void Refuse(const std::string& text) {
  throw ECrontabException(text);
}

// Upper case for the letters a timing text can hold: ASCII and Cyrillic
// (U+0430..U+045F to U+0400..U+042F). Other bytes are kept; no other letter
// can match a name or a unit, so their case does not matter.
std::string UpperTimingText(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 32);
    } else if ((c == 0xD0 || c == 0xD1) && i + 1 < out.size()) {
      unsigned char c2 = static_cast<unsigned char>(out[i + 1]);
      if (c2 < 0x80 || c2 > 0xBF) continue;
      uint32_t cp = ((c & 0x1Fu) << 6) | (c2 & 0x3Fu);
      if (cp >= 0x430 && cp <= 0x44F)
        cp -= 0x20;
      else if (cp >= 0x450 && cp <= 0x45F)
        cp -= 0x50;
      out[i] = static_cast<char>(0xC0 | (cp >> 6));
      out[i + 1] = static_cast<char>(0x80 | (cp & 0x3F));
      ++i;
    }
  }
  return out;
}

// A decimal integer with an optional sign; false for anything else or a
// value beyond 32 bits.
bool ParseDecimal(std::string_view text, int& out) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
    if (value > INT32_MAX) return false;
  }
  out = static_cast<int>(negative ? -value : value);
  return true;
}

std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(separator, start)) != std::string_view::npos; start = pos + 1)
    parts.push_back(text.substr(start, pos - start));
  parts.push_back(text.substr(start));
  return parts;
}

using NameTable = std::array<const char*, 12>;

const NameTable kMonthNames = {"январь", "февраль", "март",     "апрель",  "май",    "июнь",
                               "июль",   "август",  "сентябрь", "октябрь", "ноябрь", "декабрь"};
const NameTable kMonthShortNames = {"янв", "фев", "мар", "апр", "май", "июн",
                                    "июл", "авг", "сен", "окт", "ноя", "дек"};
const NameTable kWeekdayNames = {"понедельник", "вторник", "среда",      "четверг",
                                 "пятница",     "суббота", "воскресенье"};
const NameTable kWeekdayShortNames = {"пн", "вт", "ср", "чт", "пт", "сб", "вс"};

struct FieldNames {
  const NameTable* full = nullptr;
  const NameTable* shortNames = nullptr;
  int count = 0;
};

// The position of an upper-cased word in a table of lower-case names, or -1.
int FindName(const NameTable& table, int count, std::string_view word) {
  for (int i = 0; i < count; ++i)
    if (UpperTimingText(table[size_t(i)]) == word) return i;
  return -1;
}

struct PeriodUnit {
  std::array<const char*, 5> words;
  int maxCount;
  float factor;  // days = count / factor when divide, else count * factor
  bool divide;
  const char* rangeText;
};

const PeriodUnit kPeriodUnits[] = {
    {{"МИНУТЫ", "МИНУТ"}, 300, 1440.0f, true, ", периодичность минут допустима от 1 до 300"},
    {{"ЧАС", "ЧАСА", "ЧАСОВ"}, 60, 24.0f, true, ", периодичность часов допустима от 1 до 60"},
    {{"ДЕНЬ", "ДНЯ", "ДНЕЙ", "СУТОК", "СУТКИ"},
     90,
     1.0f,
     false,
     ", периодичность дней допустима от 1 до 90"},
    {{"МЕСЯЦ", "МЕСЯЦА", "МЕСЯЦЕВ"},
     6,
     30.0f,
     false,
     ", периодичность месяцев допустима от 1 до 6"},
};

bool IsEveryWord(std::string_view word) {
  return word == "КАЖДЫЕ" || word == "КАЖДЫЙ" || word == "КАЖДУЮ" || word == "КАЖДЫХ" ||
         word == "КАЖДАЯ";
}

// The first allowed value from v on, else the first allowed value at all
// (the caller carries into the next field). bits is never 0.
inline int NextAllowed(uint64_t bits, int v) {
  uint64_t rest = bits >> v;
  return rest ? v + __builtin_ctzll(rest) : __builtin_ctzll(bits);
}

// 1 = Monday .. 7 = Sunday, for any year from 1 on.
inline int IsoWeekday(int year, int month, int day) {
  static const int kMonthOffset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (month < 3) --year;
  int w = (year + year / 4 - year / 100 + year / 400 + kMonthOffset[month - 1] + day) % 7;
  return w == 0 ? 7 : w;
}

}  // namespace

struct CrontabParser {
  static std::unique_ptr<TCrontabItem> Parse(std::string_view text);
  static void ParsePeriod(TCrontabItem& item, const std::vector<std::string_view>& words);
  static void ParseLine(TCrontabItem& item, const std::vector<std::string_view>& words);
  static void ParseField(std::vector<int>& list, std::string_view text, int lowest, int highest,
                         const FieldNames& names);
  static int ParseValue(std::string_view text, int lowest, int highest, const FieldNames& names);
  static uint64_t Normalise(std::vector<int>& list);
};

std::unique_ptr<TCrontabItem> CrontabParser::Parse(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  const std::string upper = UpperTimingText(text);
  std::unique_ptr<TCrontabItem> item(new TCrontabItem());
  if (upper == "ПОСТОЯННО") {
    item->period_ = 1.0 / 5760;
    return item;
  }
  const std::vector<std::string_view> words = SplitAt(upper, ' ');
  if (words.size() >= 2 && IsEveryWord(words[0]))
    ParsePeriod(*item, words);
  else
    ParseLine(*item, words);
  return item;
}

void CrontabParser::ParsePeriod(TCrontabItem& item, const std::vector<std::string_view>& words) {
  int count = 1;
  std::string_view unitWord;
  if (words.size() == 2) {
    unitWord = words[1];
  } else if (words.size() == 3) {
    if (!ParseDecimal(words[1], count)) count = 0;
    unitWord = words[2];
  } else {
    Refuse(scrontaberrorbadformat);
  }
  for (const PeriodUnit& unit : kPeriodUnits) {
    if (std::find_if(unit.words.begin(), unit.words.end(),
                     [&](const char* w) { return w && unitWord == w; }) == unit.words.end())
      continue;
    if (count < 1 || count > unit.maxCount)
      Refuse(std::string(scrontaberrortemplate) + unit.rangeText);
    // Single precision, as the stored periods have always been computed.
    const float n = static_cast<float>(count);
    item.period_ = unit.divide ? n / unit.factor : n * unit.factor;
    return;
  }
  Refuse(scrontaberrorbadformat);
}

void CrontabParser::ParseLine(TCrontabItem& item, const std::vector<std::string_view>& words) {
  if (words.size() < 5) Refuse(scrontaberrorbadformat);
  // Two spaces in a row leave a field empty, and the fields after it shift:
  // refused rather than kept as a schedule that never runs.
  for (size_t i = 0; i < 5; ++i)
    if (words[i].empty()) Refuse(scrontaberrorbadformat);
  const FieldNames none;
  const FieldNames months{&kMonthNames, &kMonthShortNames, 12};
  const FieldNames weekdays{&kWeekdayNames, &kWeekdayShortNames, 7};
  item.quarterMinutes_ = words[0] == "+";
  ParseField(item.minutes_, item.quarterMinutes_ ? "*" : words[0], 0, 59, none);
  ParseField(item.hours_, words[1], 0, 23, none);
  ParseField(item.days_, words[2], 1, 31, none);
  ParseField(item.months_, words[3], 1, 12, months);
  ParseField(item.weekdays_, words[4], 1, 7, weekdays);
  item.minuteBits_ = Normalise(item.minutes_);
  item.hourBits_ = Normalise(item.hours_);
  item.dayBits_ = Normalise(item.days_);
  item.monthBits_ = Normalise(item.months_);
  item.weekdayBits_ = Normalise(item.weekdays_);
  // A day that no allowed month has ("31 2") never comes: the search would
  // spend all its passes on every due check to find that out.
  item.neverRuns_ = std::none_of(item.months_.begin(), item.months_.end(), [&](int month) {
    return item.days_.front() <= (month == 2 ? 29 : DaysInMonth(2001, month));
  });
}

void CrontabParser::ParseField(std::vector<int>& list, std::string_view text, int lowest,
                               int highest, const FieldNames& names) {
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    int step = 0;
    if (!ParseDecimal(text.substr(slash + 1), step)) Refuse(scrontaberrorwrongperiod);
    if (step <= 0 || step > highest) Refuse(scrontaberrorperiodtoolarge);
    const std::string_view range = text.substr(0, slash);
    int from = lowest, to = highest;
    if (range != "*") {
      const size_t dash = range.find('-');
      if (dash == std::string_view::npos || !ParseDecimal(range.substr(0, dash), from) ||
          !ParseDecimal(range.substr(dash + 1), to))
        Refuse(scrontaberrorbadrangewithperiod);
      if (from < lowest || from > highest || to < lowest || to > highest || to < from)
        Refuse(scrontaberrorrangevalue);
    }
    for (int v = from; v <= to; v += step) list.push_back(v);
    return;
  }
  if (text == "*") {
    for (int v = lowest; v <= highest; ++v) list.push_back(v);
    return;
  }
  for (std::string_view element : SplitAt(text, ','))
    list.push_back(ParseValue(element, lowest, highest, names));
}

int CrontabParser::ParseValue(std::string_view text, int lowest, int highest,
                              const FieldNames& names) {
  int value = 0;
  if (ParseDecimal(text, value)) {
    if (value < lowest || value > highest) Refuse(scrontaberrorbadvalue);
    return value;
  }
  if (names.full) {
    int pos = FindName(*names.full, names.count, text);
    if (pos < 0) pos = FindName(*names.shortNames, names.count, text);
    if (pos >= 0) return lowest + pos;
  }
  Refuse(scrontaberrorbadvalue);
}

// Sorts and drops repeats, so "the first value greater than v" is also the
// smallest; returns the set as bits.
uint64_t CrontabParser::Normalise(std::vector<int>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  uint64_t bits = 0;
  for (int v : list) bits |= uint64_t{1} << v;
  return bits;
}

std::unique_ptr<TCrontabItem> TCrontabItem::FromText(std::string_view text) {
  return CrontabParser::Parse(text);
}

TDateTime TCrontabItem::NextRun(TDateTime from) const {
  if (period_ > 0) return from + period_;
  // Only dates from the year 1 to 9999 have parts to search from.
  static const TDateTime kFirstDay = EncodeDate(1, 1, 1);
  static const TDateTime kAfterLastDay = EncodeDate(9999, 12, 31) + 1;
  if (!std::isfinite(from) || from < kFirstDay || from >= kAfterLastDay) return -1.0;
  if (neverRuns_ || !minuteBits_ || !hourBits_ || !dayBits_ || !monthBits_ || !weekdayBits_)
    return -1.0;

  const TDateParts p = DecodeDateTime(from);
  int year = p.year, month = p.month, day = p.day, hour = p.hour, minute = p.minute,
      second = p.second;
  bool fresh = true;  // the candidate is still from itself
  bool found = false;
  for (int pass = 0; pass < kMaxPasses && !found; ++pass) {
    const int m = NextAllowed(monthBits_, month);
    if (m != month) {
      fresh = false;
      if (m < month) ++year;
      month = m;
      day = 1;
      hour = minute = second = 0;
    }
    if (year > 9999) return -1.0;
    const int d = NextAllowed(dayBits_, day);
    if (d < day) {
      fresh = false;
      ++month;
      day = d;
      hour = minute = second = 0;
      continue;
    }
    if (d > day) {
      fresh = false;
      day = d;
      hour = minute = second = 0;
    }
    if (day > DaysInMonth(year, month)) {
      fresh = false;
      ++month;
      day = 1;
      hour = minute = second = 0;
      continue;
    }
    if (!(weekdayBits_ >> IsoWeekday(year, month, day) & 1)) {
      fresh = false;
      ++day;
      hour = minute = second = 0;
      continue;
    }
    const int h = NextAllowed(hourBits_, hour);
    if (h < hour) {
      fresh = false;
      ++day;
      hour = h;
      minute = second = 0;
      continue;
    }
    if (h > hour) {
      fresh = false;
      hour = h;
      minute = second = 0;
    }
    const int n = NextAllowed(minuteBits_, minute);
    if (n > minute) {
      minute = n;
      second = 0;
      found = true;
    } else if (n < minute) {
      fresh = false;
      ++hour;
      minute = n;
      second = 0;
    } else if (!fresh) {
      found = true;
    } else {
      fresh = false;
      if (quarterMinutes_ && second < 45) {
        second = second / 15 * 15 + 15;
        found = true;
      } else {
        // The next minute starts on its first 15-second mark.
        ++minute;
        second = 0;
      }
    }
  }
  if (!found) return -1.0;
  if (!quarterMinutes_) second = 0;
  return EncodeDateTime(year, month, day, hour, minute, second, 0);
}

bool TCrontabItem::IsDue(TDateTime last) const {
  const TDateTime next = NextRun(last);
  return next > 0 && next < Now();
}

}  // namespace morvanta
