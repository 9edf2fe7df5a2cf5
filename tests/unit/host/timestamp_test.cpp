/*
 * Checks the conversion between seconds since 1970 and UTC calendar text in both directions. Fixed
 * tables pin the edge cases, and the system's date command serves as an independent reference
 * where it is available; the tests that need it probe for it first and skip otherwise. The last
 * test joins the two directions by formatting timestamps and parsing them back. Results are
 * compared exactly, doubles included, so the inputs are chosen to be representable without
 * rounding where that matters.
 */
#include "timestamp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "platform.h"

namespace {

// GNU date's rendering of a whole-second timestamp, run as a real process
// in the C locale and UTC.
std::string gnu_date(const std::string& arg, const std::string& format) {
  ProcessSpec spec;
  std::string plus_format = "+";
  plus_format += format;
  // Each argument is its own element, so the space in a date and the bars in a format need no
  // quoting.
  spec.argv = {"env", "LC_ALL=C", "TZ=UTC", "date", "-u", "-d", arg, plus_format};
  auto result = run_process(spec);
  // The marker matches no expected text, so a failed run shows up as a mismatch and makes
  // have_gnu_date answer false.
  if (!result.ok() || result->exit_code != 0) return "<date failed>";
  std::string out = result->output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool have_gnu_date() {
  return gnu_date("@0", "%Y") == "1970";
}

}  // namespace

TEST(Timestamp, FieldsAroundTheEpoch) {
  UtcFields epoch = timestamp_to_utc(0);
  EXPECT_EQ(epoch.year, 1970);
  EXPECT_EQ(epoch.month, 1);
  EXPECT_EQ(epoch.day, 1);
  EXPECT_EQ(epoch.hour, 0);
  EXPECT_EQ(epoch.minute, 0);
  EXPECT_EQ(epoch.second, 0);
  EXPECT_EQ(epoch.weekday, 4);

  // One second before the epoch must round down to the previous day: day -1 plus 86399 seconds,
  // not day 0 with a negative time. Weekdays count from Sunday as 0, so Thursday 4 becomes
  // Wednesday 3.
  UtcFields before = timestamp_to_utc(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.month, 12);
  EXPECT_EQ(before.day, 31);
  EXPECT_EQ(before.hour, 23);
  EXPECT_EQ(before.minute, 59);
  EXPECT_EQ(before.second, 59);
  EXPECT_EQ(before.weekday, 3);
}

TEST(Timestamp, FormatMatchesGnuDate) {
  if (!have_gnu_date()) GTEST_SKIP() << "GNU date not available";
  // Leaves out %f and %Q, which FormatDirectives checks against fixed text instead.
  const char* format = "%Y|%y|%m|%d|%e|%H|%I|%M|%S|%p|%P|%a|%A|%b|%B|%s|%Z|%%";
  const int64_t table[] = {
      0,
      -1,
      43199,  // 11:59:59 AM
      43200,  // noon: 12 PM
      86399,  // 11 PM
      1700000000,
      951782400,      // 2000-02-29
      4107542400,     // 2100-03-01 (2100 is not a leap year)
      -2208988800,    // 1900-01-01
      -12219292800,   // 1582-10-15
      -62135596800,   // 0001-01-01
      -62167219200,   // 0000-01-01
      -62167219201,   // -0001-12-31
      -62198755200,   // -0001-01-01
      -99999999999,   // year -1199
      -210866803200,  // year -4713
      253402300799,   // 9999-12-31 23:59:59
      253402300800,   // 10000-01-01
      99999999999,
      327416950923,        // year 12345
      67767976233532792,   // 2147483647-12-31 23:59:52, near the end of GNU date's range
      -67768040609740800,  // year -2147481748, near the other end
  };
  // The timestamps pass through double, so they must be exact there. Near 6.8e16 doubles lie 8
  // apart, which is why the far end uses 23:59:52, a multiple of 8, and not 23:59:59.
  for (int64_t ts : table) {
    std::string arg = fmt::format("@{}", ts);
    EXPECT_EQ(format_timestamp(format, static_cast<double>(ts)), gnu_date(arg, format)) << ts;
  }
}

TEST(Timestamp, FormatDirectives) {
  struct Case {
    const char* format;
    double ts;
    const char* expected;
  };
  // Padding counts the sign, so year -1 prints as -001 in four places. Milliseconds are cut, not
  // rounded: 0.0999 s is 99.9 ms and gives 099. Unknown directives and a lone percent sign stay as
  // written, and NaN counts as 0 for the calendar fields.
  const Case cases[] = {
      {"%Y-%m-%dT%H:%M:%S.%fZ", 1700000000.25, "2023-11-14T22:13:20.250Z"},
      {"%a %e %b %y %I:%M %p", 0, "Thu  1 Jan 70 12:00 AM"},
      {"%%|%Z|%n|%t", 0, "%|UTC|\n|\t"},
      {"%q", 0, "%q"},
      {"100%", 0, "100%"},
      {"%", 0, "%"},
      {"%Q", 1.5, "1.5"},
      {"%Q", 1e21, "1000000000000000000000"},
      {"%s", -1.5, "-1"},
      // The fraction is dropped toward zero, so -1.5 is 23:59:59 with 500 ms.
      {"%H:%M:%S.%f", -1.5, "23:59:59.500"},
      {"%f", 0.0999, "099"},
      {"%P %p", 13 * 3600, "pm PM"},
      {"%I", 12 * 3600 + 60, "12"},
      {"%Y", -62198755200.0, "-001"},
      // A directive character is a whole character, even when it is not ASCII.
      {"%\xC3\xA9!", 0, "%\xC3\xA9!"},
      {"a%\xC3", 0, "a%\xC3"},
      {"%Y", std::nan(""), "1970"},
      {"%f", std::nan(""), "000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_timestamp(c.format, c.ts), c.expected) << c.format << " " << c.ts;
  }
}

TEST(Timestamp, FormatClampsHugeAndInfiniteTimestamps) {
  // Converting a double outside the int64_t range is undefined in C++, so the limits have to be
  // applied before the cast. %Q prints the double itself and still shows inf.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_timestamp("%s", inf), "9223372036854775807");
  EXPECT_EQ(format_timestamp("%s", -inf), "-9223372036854775808");
  EXPECT_EQ(format_timestamp("%s", 1e300), "9223372036854775807");
  EXPECT_EQ(format_timestamp("%Q", inf), "inf");
  // The largest whole-second counts still produce a sane calendar date.
  UtcFields far = timestamp_to_utc(std::numeric_limits<int64_t>::max());
  // This year needs more than 32 bits.
  EXPECT_EQ(far.year, 292277026596);
  EXPECT_EQ(far.month, 12);
  EXPECT_EQ(far.day, 4);
  EXPECT_EQ(format_timestamp("%Y-%m-%d %H:%M:%S %a", inf), "292277026596-12-04 15:30:07 Sun");
  UtcFields early = timestamp_to_utc(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(early.year, -292277022657);
  EXPECT_GE(early.month, 1);
  EXPECT_GE(early.weekday, 0);
}

TEST(Timestamp, ParseAccepts) {
  struct Case {
    const char* text;
    double expected;
  };
  // The day is checked against 31, not the month's length, so February 31 in 2021 runs three days
  // past the 28th to March 3. Hours and minutes are simply added: 25:61 is 93660 seconds, or 02:01
  // the next day.
  const Case cases[] = {
      {"2024-02-29", 1709164800},
      {"2024-02-29T12:30", 1709164800 + 12 * 3600 + 30 * 60},
      {"2024-02-29 12:30:15.5", 1709164800 + 12 * 3600 + 30 * 60 + 15.5},
      {"2024-02-29T12:30:15Z", 1709164800 + 12 * 3600 + 30 * 60 + 15},
      {"2024-02-29T12:30:15ZZZ", 1709164800 + 12 * 3600 + 30 * 60 + 15},
      {"  2024-2-9  ", 1707436800},
      {"\t2024-02-29\n", 1709164800},
      {"2021-02-31", 1614729600},  // equals 2021-03-03
      {"2021-03-03", 1614729600},
      {"2024-01-01T25:61", 1704067200 + 25 * 3600 + 61 * 60},
      {"+2024-+01-+01", 1704067200},
      {"1969-12-31T23:59:59", -1},
      {"1970-01-01T00:00:1e1", 10},
      {"1970-01-01T00:00:-5", -5},
      {"1970-01-01T00:00:.5", 0.5},
      {"1970-01-01T00:00:+1.5", 1.5},
      {"1970-01-01T00:00:5.", 5},
      {"1970-01-01T00:00:0.30000000000000004", 0.1 + 0.2},
      {"1970-01-01T00:00:1e-320", 1e-320},  // a subnormal is in range
      {"1970-01-01T00:00:30:99", 30},       // parts after the seconds are ignored
      {"0000-03-01", -62162035200},
      {"12345-06-07 01:02:03", 327416950923},
  };
  for (const Case& c : cases) {
    auto parsed = parse_iso8601(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // Exact equality requires the seconds to be read to the nearest double: 0.30000000000000004
    // must give the same bits as 0.1 + 0.2.
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Timestamp, ParseRejects) {
  // The oversized numbers catch silent wrapping in 32 bits: month 4294967297 would become 1 and
  // hour 4294967296 would become 0. Blanks are accepted around the whole text but not inside a
  // field.
  const char* cases[] = {
      "2024-13-01",
      "2024-00-10",
      "2024-01-32",
      "2024-01-00",
      "2024/01/01",
      "2024-01-01T10",
      "-2024-01-01",  // four parts after splitting at "-"
      "2024-01-01T10:00:00+02:00",
      "",
      "   ",
      "2024-01",
      "2024-01-01-",
      "-01-01",
      "2024--01-01",
      "2024-01-01T:00",
      "2024-01-01T10:-1",
      "2024-01-01T10:00:",
      "2024-01-01T10:00:inf",
      "2024-01-01T10:00:nan",
      "2024-01-01T10:00:1e",
      "2024-01-01T10:00:1e999",
      "2024-01-01T10:00:-1e999",
      "2024-01-01T10:00:1e-400",  // nonzero, but below the smallest double
      "2024-01-01T10:00:+-5",
      "2024-01-01T10:00: 5",
      "2024-01-01T10:00:.",
      "2024-01-01T10:00:+",
      "2147483648-01-01",  // past the signed 32-bit year range
      "2024-4294967297-01",
      "2024-01-01T4294967296:00",
      "2024-0x1-01",
      "2024- 1-01",
      "z2024-01-01",
  };
  for (const char* text : cases) EXPECT_FALSE(parse_iso8601(text).has_value()) << text;
}

TEST(Timestamp, ParseAgreesWithGnuDateAndRoundTrips) {
  if (!have_gnu_date()) GTEST_SKIP() << "GNU date not available";
  const char* texts[] = {"2024-02-29 12:30:15", "1969-07-20 20:17:40", "1900-01-01 00:00:00",
                         "0044-03-15 12:00:00", "9999-12-31 23:59:59", "12345-06-07 01:02:03"};
  for (const char* text : texts) {
    auto parsed = parse_iso8601(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(std::to_string(static_cast<int64_t>(*parsed)), gnu_date(text, "%s")) << text;
  }
  // Formatting and parsing back gives the same whole second for every year
  // from 0 up, including years past 9999.
  for (int64_t ts = -62167219200; ts < 400000000000; ts += 7777777777) {
    std::string text = format_timestamp("%Y-%m-%dT%H:%M:%SZ", static_cast<double>(ts));
    auto parsed = parse_iso8601(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, static_cast<double>(ts)) << text;
  }
}
