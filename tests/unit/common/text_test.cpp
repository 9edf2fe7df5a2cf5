#include "text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

TEST(Utf8, IncompleteTail) {
  struct Case {
    const char* bytes;
    size_t tail;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 0},
      {"a\xc3", 1},
      {"a\xe2\x82", 2},
      {"\xf0\x9f\x98", 3},
      {"\xf0\x9f", 2},
      {"\xc3\xa9", 0},          // complete
      {"\xf0\x9f\x98\x80", 0},  // complete
      {"\xe0\x80", 0},          // overlong start: ill-formed already
      {"\xed\xa0", 0},          // surrogate start
      {"\xf4\x90", 0},          // past U+10FFFF
      {"\xc0", 0},              // never starts a character
      {"\xf5", 0},
      {"\x80", 0},  // continuation without a start
      {"\x80\x80\x80", 0},
      {"\xc3\xa9\xe2", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(incomplete_utf8_tail(c.bytes), c.tail) << c.bytes;
}

// However a stream is cut into reads, its text is the text of the whole:
// a character split between reads is never replaced, while bytes that are
// really ill-formed (and an unfinished character at the end) are.
TEST(Utf8, StreamDecoderAgreesWithWholeText) {
  const std::string stream =
      "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80|\xff|\xc3(|\xe2\x82|\xed\xa0\x80|"
      "\xc3\xa9\xf0\x9f\x98";
  const std::string whole = lossy_utf8(stream);
  auto decode = [](const std::vector<std::string_view>& pieces) {
    Utf8StreamDecoder decoder;
    std::string text;
    for (std::string_view piece : pieces) text += decoder.next(piece);
    return text + decoder.finish();
  };
  std::string_view all = stream;
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    EXPECT_EQ(decode({all.substr(0, cut), all.substr(cut)}), whole) << cut;
  }
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(decode(bytes), whole);

  // 2,000,000 bytes of "é" in reads of 8191 bytes: no replacement at all.
  std::string e_acute;
  for (int i = 0; i < 1000000; ++i) e_acute += "\xc3\xa9";
  std::vector<std::string_view> reads;
  for (size_t at = 0; at < e_acute.size(); at += 8191) {
    reads.push_back(std::string_view(e_acute).substr(at, 8191));
  }
  EXPECT_EQ(decode(reads), e_acute);

  Utf8StreamDecoder decoder;
  EXPECT_EQ(decoder.next("\xe2\x82"), "");
  EXPECT_EQ(decoder.kept(), 2u);
  EXPECT_EQ(decoder.finish(), "\xEF\xBF\xBD");  // one replacement for the unfinished character
  EXPECT_EQ(decoder.finish(), "");
}

TEST(MaskUrlPasswords, Table) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {"http://user:secret@10.0.0.1/x", "http://user:***@10.0.0.1/x"},
      {"https://user:secret@host:8443", "https://user:***@host:8443"},
      {"http://user:p@ss@host/?q=1", "http://user:***@host/?q=1"},  // the last "@" ends it
      {"http://a:b@h/?next=ftp://c:d@e/", "http://a:***@h/?next=ftp://c:***@e/"},
      {"http://user@host:80/", "http://user@host:80/"},  // no password
      {"http://user:@host/", "http://user:@host/"},      // an empty one
      {"http://host:80/a:b@c", "http://host:80/a:b@c"},  // "@" in the path
      {"http://host?x=a:b@c", "http://host?x=a:b@c"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_passwords(c.text), c.masked) << c.text;
  EXPECT_EQ(mask_authority_password("user:pw@10.0.0.1:80"), "user:***@10.0.0.1:80");
  EXPECT_EQ(mask_authority_password("10.0.0.1:abc"), "10.0.0.1:abc");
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
