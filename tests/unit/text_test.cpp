/*
 * Pins the exact text of floating-point numbers and quoted strings, and which byte strings count
 * as UTF-8. The debug form of a number keeps ".0" on whole values and turns to an exponent for
 * very large or small ones, while the display form writes every digit out.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

TEST(FloatForms, DebugAndDisplayTable) {
  struct Case {
    double value;
    const char* debug;
    const char* display;
  };
  // The debug form changes to an exponent between 1e15 and 1e16 at the top and between 1e-4 and
  // 1e-5 at the bottom. A null display marks a value whose plain form is too long for the table;
  // those are checked after the loop.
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
  // The largest double has 309 digits before the point; 17 are significant, so 292 zeros follow.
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
  // A byte that is not part of valid UTF-8 is escaped by its own value.
  EXPECT_EQ(quote_escaped("\xff"), "\"\\u{ff}\"");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}
