#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

JsonValue parsed(std::string_view text) {
  std::variant<JsonValue, JsonError> result = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&result)) {
    ADD_FAILURE() << text << ": " << error->message << " at " << error->offset;
    return JsonValue();
  }
  return std::get<JsonValue>(result);
}

}  // namespace

// Texts that parse, and what they write back as (compact, JavaScript's
// number forms).
TEST(Json, ParsesAndWritesBack) {
  struct Case {
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"null", "null"},
      {" \t\r\ntrue ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "0"},
      {"-12", "-12"},
      {"3.25", "3.25"},
      {"1E2", "100"},
      {"1e+2", "100"},
      {"2.5e-3", "0.0025"},
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"123456789012345678901", "123456789012345680000"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.5e300", "1.5e+300"},
      {"5e-324", "5e-324"},
      {"9007199254740993", "9007199254740992"},  // nearest double, ties to even
      {"\"\"", "\"\""},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
      {"\"\\b\\f\\n\\r\\t\"", "\"\\b\\f\\n\\r\\t\""},
      {"\"\\u0001\\u001F\\u007f\"", "\"\\u0001\\u001f\x7f\""},
      {"\"\\u00e9\\u20AC\"", "\"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},  // a surrogate pair
      {"\"\xF0\x9F\x98\x80 raw\"", "\"\xF0\x9F\x98\x80 raw\""},
      {"[]", "[]"},
      {"[1, [2, []], {}]", "[1,[2,[]],{}]"},
      {"{\"b\": 1, \"a\": [true, null]}", "{\"b\":1,\"a\":[true,null]}"},
      {"{\"k\": 1, \"k\": 2}", "{\"k\":1,\"k\":2}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json(parsed(c.text)), c.written) << c.text;
  }
}

// Every decimal text reads as the nearest double.
TEST(Json, NumbersAreExact) {
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9406564584124654e-324", 5e-324},
      {"2.4703282292062328e-324", 5e-324},  // just above half the smallest subnormal
      {"0.30000000000000004", 0.30000000000000004},
      {"123456789e-5", 1234.56789},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
  };
  for (const Case& c : cases) {
    JsonValue value = parsed(c.text);
    ASSERT_TRUE(value.is_number()) << c.text;
    EXPECT_EQ(value.number, c.value) << c.text;
  }
  EXPECT_TRUE(std::signbit(parsed("-0").number));
  EXPECT_TRUE(std::signbit(parsed("-0.0e5").number));
}

// The first fault and its byte offset.
TEST(Json, ReportsTheFirstFault) {
  struct Case {
    const char* text;
    size_t offset;
    const char* message;
  };
  const Case cases[] = {
      {"", 0, "unexpected end of input"},
      {"   ", 3, "unexpected end of input"},
      {"nul", 3, "unexpected end of input"},
      {"nulx", 3, "unexpected 'x'"},
      {"True", 0, "unexpected 'T'"},
      {"1 2", 2, "unexpected '2' after the value"},
      {"01", 1, "a number cannot have leading zeros"},
      {"-", 1, "expected a digit but found end of input"},
      {"1.", 2, "expected a digit but found end of input"},
      {".5", 0, "unexpected '.'"},
      {"1e", 2, "expected a digit but found end of input"},
      {"+1", 0, "unexpected '+'"},
      {"NaN", 0, "unexpected 'N'"},
      {"[1,]", 3, "unexpected ']'"},
      {"[1 2]", 3, "expected ',' or ']' but found '2'"},
      {"{\"a\" 1}", 5, "expected ':' but found '1'"},
      {"{a:1}", 1, "expected a string key but found 'a'"},
      {"{\"a\":1,}", 7, "expected a string key but found '}'"},
      {"{\"a\":1", 6, "expected ',' or '}' but found end of input"},
      {"\"abc", 4, "unterminated string"},
      {"\"a\nb\"", 2, "control character in a string must be escaped"},
      {"\"\\x\"", 1, "invalid escape \\x"},
      {"\"\\u12G4\"", 5, "expected a hex digit but found 'G'"},
      {"\"\\u12\"", 5, "expected a hex digit but found '\"'"},
      {"\"\\udc00\"", 1, "lone low surrogate in a \\u escape"},
      {"\"\\ud800\"", 1, "high surrogate without its low surrogate"},
      {"\"\\ud800\\u0041\"", 7, "high surrogate without its low surrogate"},
      {"\"\xC3\"", 1, "invalid UTF-8 in a string"},
      {"\"\xED\xA0\x80\"", 1, "invalid UTF-8 in a string"},  // an encoded surrogate
      {"\"\xC0\xAF\"", 1, "invalid UTF-8 in a string"},      // overlong
      {"[\x01]", 1, "unexpected byte 0x01"},
  };
  for (const Case& c : cases) {
    std::variant<JsonValue, JsonError> result = parse_json(c.text);
    const JsonError* error = std::get_if<JsonError>(&result);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->offset, c.offset) << c.text;
    EXPECT_EQ(error->message, c.message) << c.text;
  }
}

TEST(Json, NestingIsBounded) {
  std::string ok(kJsonMaxDepth, '[');
  ok += std::string(kJsonMaxDepth, ']');
  EXPECT_TRUE(std::holds_alternative<JsonValue>(parse_json(ok)));
  std::string deep(kJsonMaxDepth + 1, '[');
  deep += std::string(kJsonMaxDepth + 1, ']');
  std::variant<JsonValue, JsonError> result = parse_json(deep);
  ASSERT_TRUE(std::holds_alternative<JsonError>(result));
  EXPECT_EQ(std::get<JsonError>(result).offset, kJsonMaxDepth);
  EXPECT_EQ(std::get<JsonError>(result).message, "nesting too deep");
}

TEST(Json, WriterEscapesAndRepairs) {
  EXPECT_EQ(write_json(JsonValue(std::string("a\x01\x1f\"\\\n"))),
            "\"a\\u0001\\u001f\\\"\\\\\\n\"");
  // Ill-formed UTF-8 cannot be written as it is: each bad sequence is U+FFFD.
  EXPECT_EQ(write_json(JsonValue(std::string("a\xFF"
                                             "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(write_json(JsonValue(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(write_json(JsonValue(-std::numeric_limits<double>::infinity())), "null");
  // Every finite double written reads back as itself.
  for (double v : {0.1, 1.0 / 3, 1e21, 1e-7, 123e-20, 5e-324, 1.7976931348623157e308, -2.5}) {
    EXPECT_EQ(parsed(write_json(JsonValue(v))).number, v) << v;
  }
}

TEST(Json, TreeAccess) {
  JsonValue doc = parsed(R"({"id": 7, "name": "x", "k": 1, "k": 2, "list": [1]})");
  EXPECT_EQ(doc.number_or("id", -1), 7);
  EXPECT_EQ(doc.string_or("name"), "x");
  EXPECT_EQ(doc.string_or("id", "none"), "none");  // a number, not a string
  EXPECT_EQ(doc.find("k")->number, 2);             // the last of a repeated key
  EXPECT_EQ(doc.find("missing"), nullptr);
  EXPECT_EQ(doc.find("list")->find("x"), nullptr);  // not an object

  JsonValue built = JsonValue::object({{"a", 1}, {"b", JsonValue::array_of({true, nullptr})}});
  built.set("a", "one");
  built.set("c", 2.5);
  built.find("b")->push(JsonValue::object());
  EXPECT_EQ(write_json(built), R"({"a":"one","b":[true,null,{}],"c":2.5})");
  EXPECT_EQ(parsed(write_json(built)), built);
  EXPECT_NE(parsed("[1]"), parsed("[1.5]"));
}
