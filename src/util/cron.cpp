// Parsing of six-field cron expressions and the search for their next firing in local time.
#include "util/cron.h"

#include <ctime>
#include <vector>

#include "util/text.h"

namespace kez {
namespace {

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldRange {
  const char* name;
  int lo, hi;
  const char* const* names;  // names for lo.. (or nullptr)
  int names_first;           // value of names[0]
  int names_count;
};

Result<int> ParseValue(std::string_view text, const FieldRange& r) {
  if (text.empty()) return Fail(ErrorKind::Invalid, Sprintf("empty value in the %s field", r.name));
  if (r.names) {
    std::string low = ToLower(text);
    for (int i = 0; i < r.names_count; ++i) {
      if (low == r.names[i]) return r.names_first + i;
    }
  }
  // Values are checked against the field's range by the caller; a step may exceed it (a mail
  // check every 1440 minutes is "0 */1440 * * * *" and fires at minute 0 of every hour).
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(ErrorKind::Invalid, Sprintf("bad value %q in the %s field", text, r.name));
    v = v * 10 + (c - '0');
    if (v > 100000000) return Fail(ErrorKind::Invalid, Sprintf("value %q out of range in the %s field", text, r.name));
  }
  return v;
}

// Fills `bits` (indexed by value) from one field text; `star` reports a bare "*" or "?".
template <size_t N>
Status ParseField(std::string_view field, const FieldRange& r, std::bitset<N>& bits, bool& star) {
  star = field == "*" || field == "?";
  for (const std::string& part : Split(field, ",")) {
    std::string_view p = part;
    int step = 1;
    bool stepped = false;
    if (auto slash = p.find('/'); slash != std::string_view::npos) {
      auto s = ParseValue(p.substr(slash + 1), r);
      if (!s) return Fail(s.error());
      if (*s < 1) return Fail(ErrorKind::Invalid, Sprintf("step 0 in the %s field", r.name));
      step = *s;
      stepped = true;
      p = p.substr(0, slash);
    }
    int lo = 0, hi = 0;
    if (p == "*" || p == "?") {
      lo = r.lo;
      hi = r.hi;
    } else if (auto dash = p.find('-'); dash != std::string_view::npos) {
      auto a = ParseValue(p.substr(0, dash), r);
      if (!a) return Fail(a.error());
      auto b = ParseValue(p.substr(dash + 1), r);
      if (!b) return Fail(b.error());
      lo = *a;
      hi = *b;
    } else {
      auto a = ParseValue(p, r);
      if (!a) return Fail(a.error());
      lo = *a;
      // "a/n" runs from a to the end of the field's range.
      hi = stepped ? r.hi : *a;
    }
    if (lo < r.lo || hi > r.hi || lo > hi) {
      return Fail(ErrorKind::Invalid, Sprintf("range %q out of bounds in the %s field", part, r.name));
    }
    for (int v = lo; v <= hi; v += step) bits.set(static_cast<size_t>(v));
  }
  return Ok();
}

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view spec) {
  std::vector<std::string> fields;
  for (const std::string& f : Split(Trim(spec), " ")) {
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() != 6) {
    return Fail(ErrorKind::Invalid, Sprintf("expected 6 fields in cron spec %q, found %d", spec, fields.size()));
  }
  CronSchedule s;
  s.spec_ = std::string(spec);
  bool star = false;
  KEZ_CHECK(ParseField(fields[0], {"second", 0, 59, nullptr, 0, 0}, s.seconds_, star));
  KEZ_CHECK(ParseField(fields[1], {"minute", 0, 59, nullptr, 0, 0}, s.minutes_, star));
  KEZ_CHECK(ParseField(fields[2], {"hour", 0, 23, nullptr, 0, 0}, s.hours_, star));
  KEZ_CHECK(ParseField(fields[3], {"day of month", 1, 31, nullptr, 0, 0}, s.days_, s.days_star_));
  KEZ_CHECK(ParseField(fields[4], {"month", 1, 12, kMonthNames, 1, 12}, s.months_, star));
  std::bitset<8> wd;
  KEZ_CHECK(ParseField(fields[5], {"day of week", 0, 7, kDayNames, 0, 7}, wd, s.weekdays_star_));
  for (int i = 0; i < 7; ++i) s.weekdays_[static_cast<size_t>(i)] = wd[static_cast<size_t>(i)];
  if (wd[7]) s.weekdays_.set(0);
  return s;
}

bool CronSchedule::DayMatches(int mday, int wday) const {
  bool d = days_[static_cast<size_t>(mday)];
  bool w = weekdays_[static_cast<size_t>(wday)];
  // As in classic cron: when both fields are restricted, either one matching is enough.
  if (days_star_ || weekdays_star_) return d && w;
  return d || w;
}

std::chrono::system_clock::time_point CronSchedule::Next(std::chrono::system_clock::time_point after) const {
  using namespace std::chrono;
  std::time_t t = system_clock::to_time_t(time_point_cast<seconds>(after)) + 1;
  // to_time_t of a time with a fraction may round up; never go back to or before `after`.
  while (system_clock::from_time_t(t) <= after) ++t;
  std::tm tm{};
  localtime_r(&t, &tm);
  const int year_limit = tm.tm_year + 5;

  std::time_t current = t;
  // A step within the day keeps the offset of the time it starts from, so it moves forward
  // in real time even where the clocks go back (01:59:59 EDT is followed by 01:00:00 EST); a
  // step to another day asks the zone for that day's offset.
  auto normalise = [&](bool new_day) {
    if (new_day) tm.tm_isdst = -1;
    current = std::mktime(&tm);
    localtime_r(&current, &tm);
  };

  while (tm.tm_year <= year_limit) {
    if (!months_[static_cast<size_t>(tm.tm_mon + 1)]) {
      tm.tm_mon += 1;
      tm.tm_mday = 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      normalise(true);
      continue;
    }
    if (!DayMatches(tm.tm_mday, tm.tm_wday)) {
      tm.tm_mday += 1;
      tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
      normalise(true);
      continue;
    }
    if (!hours_[static_cast<size_t>(tm.tm_hour)]) {
      tm.tm_hour += 1;
      tm.tm_min = tm.tm_sec = 0;
      normalise(false);
      continue;
    }
    if (!minutes_[static_cast<size_t>(tm.tm_min)]) {
      tm.tm_min += 1;
      tm.tm_sec = 0;
      normalise(false);
      continue;
    }
    if (!seconds_[static_cast<size_t>(tm.tm_sec)]) {
      tm.tm_sec += 1;
      normalise(false);
      continue;
    }
    return system_clock::from_time_t(current);
  }
  return system_clock::time_point{};
}

}  // namespace kez
