// The due check the scheduler makes every second for every task: IsDue of a
// parsed timing text on a task's last check time, against a plain loop over
// the same dates that only splits each date into its fields and looks them
// up in the schedule's sets (the least any due check does per date). Both
// read the clock once per call, as the scheduler's check does.
//   crontab_bench
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchUtil.h"
#include "platform/rtl/Clock.h"
#include "platform/rtl/DateUtils.h"
#include "server/Crontab.h"

namespace {

constexpr int kDates = 4096;
// What one pass of the scheduler may spend on due checks: 1000 tasks in a
// millisecond.
constexpr double kBudgetNs = 1000.0;

struct Row {
  const char* timing;
  double oursNs;
  double plainNs;
};

// Sets as flags, indexed by value.
struct PlainSets {
  bool minutes[64] = {}, hours[64] = {}, days[64] = {}, months[64] = {}, weekdays[64] = {};
  explicit PlainSets(const morvanta::TCrontabItem& item) {
    for (int v : item.Minutes()) minutes[v] = true;
    for (int v : item.Hours()) hours[v] = true;
    for (int v : item.Days()) days[v] = true;
    for (int v : item.Months()) months[v] = true;
    for (int v : item.Weekdays()) weekdays[v] = true;
  }
};

// The text padded to width characters (UTF-8 code points, not bytes).
std::string Padded(const char* text, size_t width) {
  std::string out(text);
  size_t chars = 0;
  for (char c : out) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

int Run() {
  // Last checks spread over the year before now, at any second.
  const morvanta::TDateTime now = morvanta::Now();
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> second(0, 365 * 86400);
  std::vector<morvanta::TDateTime> dates(kDates);
  for (morvanta::TDateTime& d : dates) d = now - second(rng) / morvanta::kSecsPerDay;

  const char* const timings[] = {"* * * * *",   "*/15 * * * *",  "+ 8-18/1 * * 1-5/1",
                                 "0 3 * * *",   "30 14 15 * *",  "0 9 * * пн,пт",
                                 "0 0 13 * пт", "0 0 29 2 *",    "0 0 29 2 пн",
                                 "0 0 31 2 *",  "КАЖДЫЕ 5 МИНУТ"};
  std::vector<Row> rows;
  long sink = 0;
  for (const char* timing : timings) {
    std::unique_ptr<morvanta::TCrontabItem> item = morvanta::TCrontabItem::FromText(timing);
    const PlainSets sets(*item);
    const double ours = bench::BestSeconds([&] {
      return bench::Timed([&] {
        for (morvanta::TDateTime d : dates) sink += item->IsDue(d);
      });
    });
    const double plain = bench::BestSeconds([&] {
      return bench::Timed([&] {
        for (morvanta::TDateTime d : dates) {
          const bool past = d < morvanta::Now();
          const morvanta::TDateParts p = morvanta::DecodeDateTime(d);
          const int weekday = morvanta::DayOfWeek(d) == 1 ? 7 : morvanta::DayOfWeek(d) - 1;
          sink += sets.minutes[p.minute] && sets.hours[p.hour] && sets.days[p.day] &&
                  sets.months[p.month] && sets.weekdays[weekday] && past;
        }
      });
    });
    rows.push_back({timing, ours * 1e9 / kDates, plain * 1e9 / kDates});
  }
  double clockNs = bench::BestSeconds([&] {
    return bench::Timed([&] {
      for (int i = 0; i < kDates; ++i) sink += morvanta::Now() > 0;
    });
  });
  clockNs = clockNs * 1e9 / kDates;

  std::printf("%-22s %12s %12s %8s %8s\n", "work", "IsDue ns", "plain ns", "ratio", "budget");
  for (const Row& row : rows)
    std::printf("%s %12.1f %12.1f %7.2fx %8s\n", Padded(row.timing, 22).c_str(), row.oursNs,
                row.plainNs, row.oursNs / row.plainNs, row.oursNs <= kBudgetNs ? "ok" : "over");
  std::printf(
      "(ratio: IsDue time / plain loop time, lower is better; one clock read costs "
      "%.1f ns of both; budget: %.0f ns a call)\n",
      clockNs, kBudgetNs);
  if (sink == -1) std::printf("\n");
  return 0;
}

}  // namespace

int main() {
  return bench::Main("crontab_bench", Run);
}
