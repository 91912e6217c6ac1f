// Timing texts of scheduled tasks: a five-field crontab line (Russian month
// and weekday names allowed, "+" in the minute field for a run every 15
// seconds) or a Russian period phrase ("ПОСТОЯННО", "КАЖДЫЕ 5 МИНУТ").
// Knows nothing of the task table or the scheduler.
//
// A parsed item is immutable: any thread may ask it, without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Exceptions.h"

namespace morvanta {

// A timing text that cannot be parsed; the message is the Russian text an
// administrator sees.
MORVANTA_EXCEPTION_CLASS(ECrontabException, Exception);

class TCrontabItem {
 public:
  // Parses a timing text; the caller owns the item. ECrontabException with
  // one of the module's texts for a text that is refused.
  static std::unique_ptr<TCrontabItem> FromText(std::string_view text);

  // The first run strictly after from (local time): from + Period for a
  // period phrase, else the next allowed minute (with "+", the next
  // 15-second mark inside an allowed minute). -1.0 when no run is found
  // within the bound on the search, or beyond the year 9999.
  TDateTime NextRun(TDateTime from) const;
  // True when NextRun(last) is positive and earlier than the clock's now.
  bool IsDue(TDateTime last) const;

  // The allowed values of each field, ascending and without repeats; all
  // empty for a period phrase.
  const std::vector<int>& Minutes() const { return minutes_; }
  const std::vector<int>& Hours() const { return hours_; }
  const std::vector<int>& Days() const { return days_; }
  const std::vector<int>& Months() const { return months_; }
  const std::vector<int>& Weekdays() const { return weekdays_; }  // 1 = Monday .. 7 = Sunday
  bool QuarterMinutes() const { return quarterMinutes_; }
  // Days between runs of a period phrase; 0 for a crontab line.
  double Period() const { return period_; }

 private:
  TCrontabItem() = default;

  std::vector<int> minutes_, hours_, days_, months_, weekdays_;
  // The same sets as bits (bit v = value v allowed), for the due check that
  // runs every second for every task.
  uint64_t minuteBits_ = 0, hourBits_ = 0, dayBits_ = 0, monthBits_ = 0, weekdayBits_ = 0;
  bool quarterMinutes_ = false;
  bool neverRuns_ = false;  // no allowed month has an allowed day
  double period_ = 0;

  friend struct CrontabParser;
};

}  // namespace morvanta
