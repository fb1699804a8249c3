// RFC 3339 timestamps, written in one canonical UTC form and read in any form the RFC allows.
// Dates are converted with the proleptic Gregorian day-count formulas rather than the C library,
// which depends on the time zone and the locale; every field is read with a fixed digit count
// and checked for range, so no text can overflow the arithmetic.
#include "platform/text/rfc3339.h"

#include <fmt/format.h>

#include <chrono>

namespace velkor::platform::text {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kLong = "trailing input";
constexpr const char* kRange = "input is out of range";

// A cursor over the text that reads fixed-width digit groups and single separators.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  std::expected<unsigned, const char*> digits(size_t n) {
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos >= s.size()) return std::unexpected(kShort);
      char c = s[pos];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++pos;
    }
    return v;
  }
  std::expected<char, const char*> one_of(std::string_view allowed) {
    if (pos >= s.size()) return std::unexpected(kShort);
    char c = s[pos];
    if (allowed.find(c) == std::string_view::npos) return std::unexpected(kInvalid);
    ++pos;
    return c;
  }
};

}  // namespace

UtcTimestamp UtcTimestamp::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<uint32_t>(rem)};
}

std::string rfc3339_text(UtcTimestamp t) {
  int64_t days = t.seconds / kSecondsPerDay;
  int64_t secs = t.seconds % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  Civil c = civil_from_days(days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, secs / 3600,
                                secs / 60 % 60, secs % 60);
  if (t.nanos == 0) {
  } else if (t.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", t.nanos / 1'000'000);
  } else if (t.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", t.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", t.nanos);
  }
  out += 'Z';
  return out;
}

std::expected<UtcTimestamp, std::string> parse_rfc3339(std::string_view text) {
  Cursor cur{text};
  auto fail = [](const char* m) { return std::unexpected(std::string(m)); };
  auto year = cur.digits(4);
  if (!year) return fail(year.error());
  if (auto s = cur.one_of("-"); !s) return fail(s.error());
  auto month = cur.digits(2);
  if (!month) return fail(month.error());
  if (auto s = cur.one_of("-"); !s) return fail(s.error());
  auto day = cur.digits(2);
  if (!day) return fail(day.error());
  if (auto s = cur.one_of("Tt "); !s) return fail(s.error());
  auto hour = cur.digits(2);
  if (!hour) return fail(hour.error());
  if (auto s = cur.one_of(":"); !s) return fail(s.error());
  auto minute = cur.digits(2);
  if (!minute) return fail(minute.error());
  if (auto s = cur.one_of(":"); !s) return fail(s.error());
  auto second = cur.digits(2);
  if (!second) return fail(second.error());

  uint32_t nanos = 0;
  if (cur.pos < text.size() && text[cur.pos] == '.') {
    ++cur.pos;
    size_t n = 0;
    while (cur.pos < text.size() && text[cur.pos] >= '0' && text[cur.pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + static_cast<uint32_t>(text[cur.pos] - '0');
      ++n;
      ++cur.pos;
    }
    if (n == 0) return fail(cur.pos >= text.size() ? kShort : kInvalid);
    for (; n < 9; ++n) nanos *= 10;
  }

  int64_t offset_seconds = 0;
  auto sign = cur.one_of("Zz+-");
  if (!sign) return fail(sign.error());
  if (*sign == '+' || *sign == '-') {
    auto oh = cur.digits(2);
    if (!oh) return fail(oh.error());
    if (auto s = cur.one_of(":"); !s) return fail(s.error());
    auto om = cur.digits(2);
    if (!om) return fail(om.error());
    if (*oh > 23 || *om > 59) return fail(kRange);
    offset_seconds = static_cast<int64_t>(*oh * 3600 + *om * 60) * (*sign == '-' ? -1 : 1);
  }
  if (cur.pos != text.size()) return fail(kLong);

  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return fail(kRange);
  }
  int64_t secs = days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  secs -= offset_seconds;
  // The written form has a four-digit year: an offset that moves the instant out of the years
  // 0000 to 9999 would give a timestamp that is written back as a text no reader accepts.
  if (secs < days_from_civil(0, 1, 1) * kSecondsPerDay || secs >= days_from_civil(10000, 1, 1) * kSecondsPerDay) {
    return fail(kRange);
  }
  return UtcTimestamp{secs, nanos};
}

}  // namespace velkor::platform::text
