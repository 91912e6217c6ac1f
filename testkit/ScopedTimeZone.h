// Sets the process's time zone (TZ) for one test and puts the old one back.
// POSIX zone strings carry their own rules ("<+05>-5", "CET-1CEST,..."), so
// no zone database is needed. Set it before the code under test starts
// threads: the zone is the whole process's.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace morvanta::testkit {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace morvanta::testkit
