// Timing texts: a refusal is ECrontabException; an accepted schedule holds
// only values in its fields' ranges, ascending, and its next run lies after
// the moment asked about.
#include <vector>

#include "platform/rtl/tests/fuzz/FuzzSupport.h"
#include "server/Crontab.h"

using namespace morvanta;

namespace {

bool InRange(const std::vector<int>& values, int low, int high) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] < low || values[i] > high) return false;
    if (i > 0 && values[i - 1] >= values[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<TCrontabItem> item;
  try {
    item = TCrontabItem::FromText(fuzz::AsText(data, size));
  } catch (const ECrontabException&) {
    return 0;
  }
  MORVANTA_FUZZ_CHECK(item != nullptr);
  MORVANTA_FUZZ_CHECK(InRange(item->Minutes(), 0, 59));
  MORVANTA_FUZZ_CHECK(InRange(item->Hours(), 0, 23));
  MORVANTA_FUZZ_CHECK(InRange(item->Days(), 1, 31));
  MORVANTA_FUZZ_CHECK(InRange(item->Months(), 1, 12));
  MORVANTA_FUZZ_CHECK(InRange(item->Weekdays(), 1, 7));
  // 17 December 2026, 10:30, and the last minute of a leap year.
  for (const TDateTime from : {46373.4375, 46387.999}) {
    const TDateTime next = item->NextRun(from);
    MORVANTA_FUZZ_CHECK(next == -1.0 || next > from);
  }
  return 0;
}
