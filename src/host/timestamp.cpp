/*
 * Converts between a count of seconds since 1970 and calendar fields, prints timestamps through
 * percent directives and reads ISO 8601 text back into a count. Formatting first drops the
 * fraction, splits the whole seconds into UTC fields and then walks the format string, going back
 * to the original double only for the millisecond and full-value directives. Parsing runs the
 * other way: it trims and splits the text, turns the date into a day number and adds the time of
 * day. The day arithmetic in both directions uses years that start in March and the same offset of
 * 719468 days. The functions keep no state between calls; the only shared data are the constant
 * name tables.
 */
#include "timestamp.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "text.h"

// Indexed by UtcFields::weekday, so Sunday has to stay first.
const char* const kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char* const kWeekdayShortNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by month - 1, because the month field counts from 1.
const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};
const char* const kMonthShortNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity, where the built-in division rounds toward zero. For -1 / 86400
// the quotient is 0 with a remainder, and the signs differ, so the result is -1: one second before
// 1970 belongs to day -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date. The day is not checked
// against the month's length, so February 31 runs into March.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // leaves the other month offsets the same in every year.
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t mp = month >= 3 ? month - 3 : month + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp counted from March: 0 for March, 31
  // for April, 61 for May. Subtracting 719468 makes 1970-01-01 day 0.
  return 365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + (153 * mp + 2) / 5 +
         day - 1 - 719468;
}

// ---- ISO 8601 pieces --------------------------------------------------------

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    // The decoder advances this copy, so begin moves only once the character is known to be white
    // space. Malformed UTF-8 gives a negative c and ends the trimming.
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

// Keeps empty parts: n separators give n + 1 parts, and empty text gives one empty part. Callers
// can therefore check the shape by counting. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool all_digits(std::string_view text) {
  // A lone sign leaves nothing after it is removed, and is rejected here.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer with an optional sign ("-" only when `allow_minus`)
// that fits in T.
template <class T>
std::optional<T> parse_integer(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!all_digits(text)) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Checked after every digit, so value is at most 2^33 before the next multiplication and
    // cannot overflow however long the text is.
    if (value > int64_t{1} << 33) return std::nullopt;  // past both 32-bit ranges
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// A decimal number: optional sign, digits with an optional fraction (at least
// one digit in all), optional exponent. A number too large for a double, or a
// nonzero one that rounds to zero, is rejected.
std::optional<double> parse_decimal(std::string_view text) {
  std::optional<ParsedFloat> parsed = parse_float(text);
  if (!parsed || parsed->out_of_range) return std::nullopt;
  return parsed->value;
}

}  // namespace

UtcFields timestamp_to_utc(int64_t seconds) {
  int64_t days = floor_div(seconds, kSecondsPerDay);
  int64_t second_of_day = seconds % kSecondsPerDay;  // days * 86400 may overflow
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  UtcFields f;
  f.hour = static_cast<int>(second_of_day / 3600);
  f.minute = static_cast<int>(second_of_day % 3600 / 60);
  f.second = static_cast<int>(second_of_day % 60);
  // Day 0 was a Thursday, hence the 4. The added 7 keeps the sum positive for days before 1970:
  // day -1 gives (-1 + 7 + 4) % 7 = 3, Wednesday.
  f.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);

  // Inverse of days_from_civil. Days are counted from March 1 of year 0 and cut into eras of 400
  // years, which all have 146097 days.
  int64_t z = days + 719468;
  int64_t era = floor_div(z, 146097);
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: 146096 - 100 + 4 - 1 = 145999, which gives year 399 instead of 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the next calendar year, since the computed year began in March.
  f.year = yoe + era * 400 + (f.month <= 2 ? 1 : 0);
  return f;
}

int64_t timestamp_whole_seconds(double timestamp) {
  if (std::isnan(timestamp)) return 0;
  // 2^63 is exactly representable; anything at or past it clamps.
  if (timestamp >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Clamping comes before the cast because converting a double outside the int64 range is
  // undefined behaviour.
  if (timestamp <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(timestamp);
}

int timestamp_millis(double timestamp) {
  if (!std::isfinite(timestamp)) return 0;
  // -1.25 gives 250, matching the whole part of -1 that timestamp_whole_seconds returns.
  return static_cast<int>(std::fabs(timestamp - std::trunc(timestamp)) * 1000.0);
}

std::string format_timestamp(std::string_view format, double timestamp) {
  int64_t s = timestamp_whole_seconds(timestamp);
  UtcFields f = timestamp_to_utc(s);
  // Hours 0 and 12 both become 12, and 13 becomes 1.
  int hour12 = f.hour < 12 ? f.hour : f.hour - 12;
  if (hour12 == 0) hour12 = 12;

  std::string out;
  out.reserve(format.size() + 16);
  auto append = std::back_inserter(out);
  size_t pos = 0;
  while (pos < format.size()) {
    char c = format[pos];
    // A percent sign that ends the format has no directive and is copied as it is.
    if (c != '%' || pos + 1 == format.size()) {
      out += c;
      ++pos;
      continue;
    }
    // Takes the whole UTF-8 character after the percent sign, so that an unknown multi-byte
    // directive is copied unsplit. The next line keeps a truncated sequence within the format.
    size_t length = utf8_sequence_length(static_cast<unsigned char>(format[pos + 1]));
    length = std::min(length, format.size() - pos - 1);
    std::string_view directive = format.substr(pos + 1, length);
    pos += 1 + length;
    switch (directive.size() == 1 ? directive[0] : '\0') {
      case '%':
        out += '%';
        break;
      case 'Y':
        fmt::format_to(append, "{:04}", f.year);
        break;
      case 'y':
        fmt::format_to(append, "{:02}", (f.year < 0 ? -f.year : f.year) % 100);
        break;
      case 'm':
        fmt::format_to(append, "{:02}", f.month);
        break;
      case 'B':
        out += kMonthNames[f.month - 1];
        break;
      case 'b':
        out += kMonthShortNames[f.month - 1];
        break;
      case 'd':
        fmt::format_to(append, "{:02}", f.day);
        break;
      case 'e':
        fmt::format_to(append, "{:>2}", f.day);
        break;
      case 'A':
        out += kWeekdayNames[f.weekday];
        break;
      case 'a':
        out += kWeekdayShortNames[f.weekday];
        break;
      case 'H':
        fmt::format_to(append, "{:02}", f.hour);
        break;
      case 'I':
        fmt::format_to(append, "{:02}", hour12);
        break;
      case 'M':
        fmt::format_to(append, "{:02}", f.minute);
        break;
      case 'S':
        fmt::format_to(append, "{:02}", f.second);
        break;
      case 'f':
        fmt::format_to(append, "{:03}", timestamp_millis(timestamp));
        break;
      case 'p':
        out += f.hour > 11 ? "PM" : "AM";
        break;
      case 'P':
        out += f.hour > 11 ? "pm" : "am";
        break;
      case 'Z':
        out += "UTC";
        break;
      case 's':
        fmt::format_to(append, "{}", s);
        break;
      case 'Q':
        out += float_display(timestamp);
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += '%';
        out += directive;
        break;
    }
  }
  return out;
}

std::optional<double> parse_iso8601(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);

  std::string_view date = text;
  std::optional<std::string_view> time;
  size_t split_at = text.find('T');
  // A space separates date and time only when there is no T.
  if (split_at == std::string_view::npos) split_at = text.find(' ');
  if (split_at != std::string_view::npos) {
    date = text.substr(0, split_at);
    time = text.substr(split_at + 1);
  }

  std::vector<std::string_view> date_parts = split(date, '-');
  if (date_parts.size() != 3) return std::nullopt;
  auto year = parse_integer<int32_t>(date_parts[0], true);
  auto month = parse_integer<uint32_t>(date_parts[1], false);
  auto day = parse_integer<uint32_t>(date_parts[2], false);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  // The year fits in 32 bits, so the product stays well inside int64.
  int64_t whole = days_from_civil(*year, *month, *day) * kSecondsPerDay;
  double seconds = 0;
  if (time) {
    std::vector<std::string_view> time_parts = split(*time, ':');
    if (time_parts.size() < 2) return std::nullopt;
    auto hour = parse_integer<uint32_t>(time_parts[0], false);
    auto minute = parse_integer<uint32_t>(time_parts[1], false);
    if (!hour || !minute) return std::nullopt;
    whole += int64_t{*hour} * 3600 + int64_t{*minute} * 60;
    if (time_parts.size() >= 3) {
      auto parsed = parse_decimal(time_parts[2]);
      if (!parsed) return std::nullopt;
      seconds = *parsed;
    }
  }
  // Whole seconds are summed as integers and the fraction joins last. "2024-03-01T12:30:45.5Z" is
  // day 19783, so 1709251200 + 45000 + 45.5 = 1709296245.5.
  return static_cast<double>(whole) + seconds;
}
