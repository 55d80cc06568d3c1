// Six-field cron expressions (second, minute, hour, day of month, month, day of week) and the
// computation of the next instant an expression fires at, in local time.
#pragma once
#include <bitset>
#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kez {

class CronSchedule {
 public:
  // Each field is "*", "?", a value, a range "a-b", a step "*/n", "a/n" or "a-b/n", or a
  // comma-separated list of these. Months and week days also take three-letter English names;
  // day of week 7 is Sunday like 0.
  static Result<CronSchedule> Parse(std::string_view spec);

  // The first whole second strictly after `after` that the expression matches in local time;
  // the time point's epoch when none falls within the next five years.
  std::chrono::system_clock::time_point Next(std::chrono::system_clock::time_point after) const;

  const std::string& Spec() const { return spec_; }

 private:
  bool DayMatches(int mday, int wday) const;

  std::string spec_;
  std::bitset<60> seconds_, minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;    // 1..31
  std::bitset<13> months_;  // 1..12
  std::bitset<7> weekdays_;
  bool days_star_ = false, weekdays_star_ = false;
};

}  // namespace kez
