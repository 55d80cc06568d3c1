// The scalar kinds of the service records' JSON codec (texts, whole numbers, yes/no, RFC 3339
// date-times) and the answer readers that are not a plain record.
#include "service/api_json.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace kez::service::json {

// A value of another kind, null included, leaves the target as it was, so a member keeps its
// earlier or default value. The number, boolean and date-time readers below keep the same rule.
void Read(const Json& j, std::string& out) {
  if (j.is_string()) out = j.get<std::string>();
}

void Read(const Json& j, int64_t& out) {
  // Unsigned first: the library counts unsigned numbers as integers too.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // A number above the signed maximum, such as 9223372036854775808, is dropped, since the cast
    // would turn it negative.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = static_cast<int64_t>(u);
  } else if (j.is_number_integer()) {
    out = j.get<int64_t>();
  }
}

void Read(const Json& j, bool& out) {
  // Neither 1 nor "true" counts as a yes here.
  if (j.is_boolean()) out = j.get<bool>();
}

void Read(const Json& j, DateTime& out) {
  std::string text;
  Read(j, text);
  int64_t secs = 0;
  // Text and seconds change together or not at all, so they cannot describe different moments.
  if (!text.empty() && ParseRfc3339(text, secs)) {
    out.text = text;
    out.unix_seconds = secs;
  }
}

OrderedJson Write(const std::string& v) { return v; }
OrderedJson Write(int64_t v) { return v; }
OrderedJson Write(bool v) { return v; }
// The original text is written, not the seconds, so its fraction and offset survive a round trip.
OrderedJson Write(const DateTime& v) { return v.text; }

// Checks the fixed 19-character head first, then an optional fraction, then the zone. The output
// is assigned at the very end, so a failed parse leaves it alone.
bool ParseRfc3339(const std::string& text, int64_t& unix_seconds) {
  // YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, s;
  int consumed = 0;
  // The shortest valid form, "2024-01-02T03:04:05Z", has 20 characters; this also keeps the fixed
  // indexes below in range.
  if (text.size() < 20) return false;
  // sscanf alone would take signs and blanks inside the fields ("+024-..", "2024- 2-..").
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // The "T" is matched but not stored and %n is not counted, so a full match returns 6.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[Tt]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6) return false;
  if (consumed != 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return false;
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    // A point needs at least one digit. The fraction is then dropped: 05.9 counts as second 5.
    if (pos == start) return false;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    auto digit2 = [&](size_t p) -> int {
      if (text[p] < '0' || text[p] > '9' || text[p + 1] < '0' || text[p + 1] > '9') return -1;
      return (text[p] - '0') * 10 + (text[p + 1] - '0');
    };
    int oh = digit2(pos + 1), om = digit2(pos + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return false;
    // "-05:30" gives -(5 * 60 + 30) * 60 = -19800.
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  // Refuses text trailing after a "Z".
  if (pos != text.size()) return false;
  // Second 60 is let through for leap seconds; 23:59:60 lands on the next midnight.
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 60) return false;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month lacks, such as 2023-02-29.
  if (!ymd.ok()) return false;
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
  // Local time minus offset is UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
  unix_seconds = tp.time_since_epoch().count() - offset;
  return true;
}

std::string UpdateErrorDescription(std::string_view body) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  // Parsing runs without exceptions, so a malformed body arrives here as a non-object and yields
  // an empty text.
  if (!j.is_object()) return {};
  if (j.contains("error")) {
    std::string text;
    Read(j["error"], text);
    // The presence of "error" decides: if its value is not a text the result is empty, and
    // "errors" is not consulted.
    return text;
  }
  if (j.contains("errors")) {
    std::vector<std::string> errors;
    Read(j["errors"], errors);
    std::string out;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) out += ", ";
      out += errors[i];
    }
    return out;
  }
  return {};
}

}  // namespace kez::service::json
