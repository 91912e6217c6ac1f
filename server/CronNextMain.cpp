// cron-next: a developer's look at a timing text.
//   cron-next TIMING FROM [COUNT]
// prints the next COUNT (default 5) run times after FROM, each computed from
// the one before, or "-1" when the schedule never runs again.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "server/Crontab.h"

namespace {

constexpr const char* kUsage =
    "usage: cron-next TIMING FROM [COUNT]\n"
    "  FROM is \"YYYY-MM-DD hh:nn:ss\" (from 1900 on); COUNT (default 5) is 1..100000\n";

bool ReadNumber(const std::string& text, size_t pos, size_t digits, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool ParseFrom(const std::string& text, morvanta::TDateTime& out) {
  // 0123456789012345678
  // YYYY-MM-DD hh:nn:ss
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':')
    return false;
  int y, mo, d, h, mi, s;
  if (!ReadNumber(text, 0, 4, y) || !ReadNumber(text, 5, 2, mo) || !ReadNumber(text, 8, 2, d) ||
      !ReadNumber(text, 11, 2, h) || !ReadNumber(text, 14, 2, mi) || !ReadNumber(text, 17, 2, s))
    return false;
  // From 1900 on every run time is positive, so -1 can only mean "never".
  return y >= 1900 && morvanta::TryEncodeDateTime(y, mo, d, h, mi, s, 0, out);
}

bool ParseCount(const std::string& text, int& out) {
  if (text.empty() || text.size() > 6) return false;
  if (!ReadNumber(text, 0, text.size(), out)) return false;
  return out >= 1 && out <= 100000;
}

// "YYYY-MM-DD hh:nn:ss" of the value rounded to the nearest second.
std::string FormatRun(morvanta::TDateTime value) {
  const morvanta::TDateTime rounded =
      std::round(value * morvanta::kSecsPerDay) / morvanta::kSecsPerDay;
  const morvanta::TDateParts p = morvanta::DecodeDateTime(rounded);
  char line[32];
  std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  morvanta::TDateTime from = 0;
  int count = 5;
  if (argc < 3 || argc > 4 || !ParseFrom(argv[2], from) ||
      (argc == 4 && !ParseCount(argv[3], count))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::unique_ptr<morvanta::TCrontabItem> item;
  try {
    item = morvanta::TCrontabItem::FromText(argv[1]);
  } catch (const morvanta::ECrontabException& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    from = item->NextRun(from);
    if (from < 0) {
      std::puts("-1");
      break;
    }
    std::puts(FormatRun(from).c_str());
  }
  return 0;
}
