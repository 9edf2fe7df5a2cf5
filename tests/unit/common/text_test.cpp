#include "text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

TEST(FloatForms, DebugAndDisplayTable) {
  struct Case {
    double value;
    const char* debug;
    const char* display;
  };
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {100.0, "100.0", "100"},
      {0.1, "0.1", "0.1"},
      {2.5, "2.5", "2.5"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "1e-5", "0.00001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e21, "1e21", "1000000000000000000000"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {std::nan(""), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
      // Large numbers: the shortest digits padded with zeros, not the
      // float's exact binary value (99999999999999991611392 for 1e23).
      {1e23, "1e23", "100000000000000000000000"},
      {-1180591620717411303424.0, "-1.1805916207174113e21", "-1180591620717411300000"},
      {12345678901234567.0, "1.2345678901234568e16", "12345678901234568"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_debug(c.value), c.debug) << c.debug;
    if (c.display) {
      EXPECT_EQ(float_display(c.value), c.display) << c.debug;
    }
  }
  EXPECT_EQ(float_display(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(float_display(1.7976931348623157e308), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(float_display(-1.7976931348623157e308), "-17976931348623157" + std::string(292, '0'));
}

TEST(QuoteEscaped, EscapesTable) {
  EXPECT_EQ(quote_escaped("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(quote_escaped("back\\slash"), "\"back\\\\slash\"");
  EXPECT_EQ(quote_escaped("l\nr\rt\t"), "\"l\\nr\\rt\\t\"");
  EXPECT_EQ(quote_escaped(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  EXPECT_EQ(quote_escaped("\xc3\xa9t\xc3\xa9"), "\"\xc3\xa9t\xc3\xa9\"");
  EXPECT_EQ(quote_escaped("\xe2\x80\x8b"), "\"\\u{200b}\"");  // zero-width space
  EXPECT_EQ(quote_escaped("\xff"), "\"\\u{ff}\"");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

// Exact decimal-to-double conversion: the cases where a reader that rounds
// twice, or stops after 17 or 19 digits, gives a neighbouring float.
TEST(ParseFloat, NearestDoubleOfHardCases) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kMinNormal = std::numeric_limits<double>::min();
  constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    double expected;
    bool out_of_range;
  };
  const Case cases[] = {
      // Halfway between two doubles: ties go to the even significand.
      {"9007199254740993", 9007199254740992.0, false},                          // 2^53 + 1
      {"9007199254740995", 9007199254740996.0, false},                          // 2^53 + 3
      {"1.00000000000000011102230246251565404236316680908203125", 1.0, false},  // 1 + 2^-53
      {"1.00000000000000011102230246251565404236316680908203126", 1.0 + 0x1p-52, false},
      {"1.00000000000000011102230246251565404236316680908203124" + zeros + "9", 1.0, false},
      // 17 significant digits, the most a double needs to read back.
      {"0.30000000000000004", 0.1 + 0.2, false},
      {"2.2250738585072014e-308", kMinNormal, false},
      {"1.7976931348623157e308", kMax, false},
      {"1.7976931348623158e308", kMax, false},  // below the halfway point to the overflow
      {"123456789012345678", 123456789012345680.0, false},
      // Subnormals, and the halfway point below the smallest one.
      {"2.2250738585072011e-308", kMinNormal - kMinSubnormal, false},
      {"4.9406564584124654e-324", kMinSubnormal, false},
      {"3e-324", kMinSubnormal, false},
      {"2.4703282292062328e-324", kMinSubnormal, false},
      {"2.4703282292062327e-324", 0.0, true},
      {"1e-400", 0.0, true},
      {"0." + zeros + "1", 0.0, true},
      {"0e999", 0.0, false},
      {"0.000", 0.0, false},
      // Overflow to infinity.
      {"1.7976931348623159e308", kInf, true},
      {"1e400", kInf, true},
      {"-1e400", -kInf, true},
      {"1" + zeros, kInf, true},
      // Signs and the short forms.
      {"-0", -0.0, false},
      {"+2.5", 2.5, false},
      {"-2.5E+2", -250.0, false},
      {"5.", 5.0, false},
      {".5", 0.5, false},
      {"007", 7.0, false},
      {"1e-5", 0.00001, false},
  };
  for (const Case& c : cases) {
    std::optional<ParsedFloat> parsed = parse_float(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(std::bit_cast<uint64_t>(parsed->value), std::bit_cast<uint64_t>(c.expected))
        << c.text << " gave " << parsed->value;
    EXPECT_EQ(parsed->out_of_range, c.out_of_range) << c.text;
  }
}

TEST(ParseFloat, RejectsAnythingButOneDecimalNumber) {
  const char* cases[] = {"",         "+",     "-",   ".",           "e5",   "1e",    "1e+",
                         "1e5.0",    " 1",    "1 ",  "1\n",         "inf",  "-inf",  "nan",
                         "infinity", "+-1",   "--1", "1.2.3",       "0x10", "0x1p3", "1_000",
                         "1,5",      "1e+-5", "..5", "\xef\xbc\x91" /* fullwidth 1 */};
  for (const char* text : cases) EXPECT_FALSE(parse_float(text).has_value()) << text;
}
