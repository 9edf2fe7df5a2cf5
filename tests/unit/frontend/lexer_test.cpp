/*
 * Checks the lexer through text: a helper drains a Lexer over one source string and flattens the
 * result into a single line, which tables then compare with the expected line. Tokens, error spans
 * and number values are all pinned down this way. Reading stops at the first error, so an expected
 * line holds at most one error and it comes last. Each call builds its own Lexer, so cases share
 * no state and their order is free.
 */
#include "lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lexes `source` and prints each token, or "error a..b" for the first error.
std::string lex(std::string_view source) {
  Lexer lexer(source);
  std::string out;
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    // The separator goes before every item but the first, errors included, so empty source gives
    // "" and `x & y` gives `Identifier("x") error 2..3`.
    if (!out.empty()) out += ' ';
    if (outcome == LexOutcome::Error) {
      out +=
          "error " + std::to_string(lexer.span_start()) + ".." + std::to_string(lexer.span_end());
      break;
    }
    out += token_to_string(token);
  }
  return out;
}

struct LexCase {
  const char* source;
  const char* tokens;
};

// String tokens keep their quotes and raw escapes. A dot joins a number only when a digit follows
// and only once, so `1.` is a number and a Dot, and `1.5.2` splits after 1.5.
TEST(Lexer, TokenTable) {
  const LexCase cases[] = {
      {"", ""},
      {"   \t\r\n\f ", ""},
      {"a // comment\nc", "Identifier(\"a\") Identifier(\"c\")"},
      {"// only a comment", ""},
      {"==", "Equals"},
      {"= =", "Assign Assign"},
      {"=>", "FatArrow"},
      {"!= ! <= < >= > || | && ",
       "NotEqual Bang LessEqual Less GreaterEqual Greater OrOr Pipe AndAnd"},
      {"+-*/%{}()[].,:",
       "Plus Minus Star Slash Percent LBrace RBrace LParen RParen LBracket "
       "RBracket Dot Comma Colon"},
      {"Vacuum vacuum Vacuums", "Vacuum Identifier(\"vacuum\") Identifier(\"Vacuums\")"},
      {"format iffy selfish to_s and1 orbit or",
       "Identifier(\"format\") Identifier(\"iffy\") Identifier(\"selfish\") "
       "Identifier(\"to_s\") Identifier(\"and1\") Orbit Or"},
      {"dock system launch transmit permit jettison return if else ref true false clip",
       "Dock System Launch Transmit Permit Jettison Return If Else Ref True False Clip"},
      {"capsule extends self super fn explore divert match spawn send receive to chamber as "
       "for in and not",
       "Capsule Extends SelfKw SuperKw Fn Explore Divert Match Spawn Send Receive To Chamber As "
       "For In And Not"},
      {"_x x_1", "Identifier(\"_x\") Identifier(\"x_1\")"},
      {"\"a\\\"b\" c", "StringLiteral(\"\\\"a\\\\\\\"b\\\"\") Identifier(\"c\")"},
      {"\"line one\nline two\"", "StringLiteral(\"\\\"line one\\nline two\\\"\")"},
      {"1.5.2", "Number(1.5) Dot Number(2.0)"},
      {"1.", "Number(1.0) Dot"},
      {".5", "Dot Number(5.0)"},
      {"1.x", "Number(1.0) Dot Identifier(\"x\")"},
      {"-3", "Minus Number(3.0)"},
      {"12abc", "Number(12.0) Identifier(\"abc\")"},
      {"10000000000000000", "Number(1e16)"},
      {"0.0001 0.00001", "Number(0.0001) Number(1e-5)"},
      {"99999999999999999999999", "Number(1e23)"},
  };
  for (const LexCase& c : cases) {
    EXPECT_EQ(lex(c.source), c.tokens) << "source: " << c.source;
  }
}

// Offsets count bytes and the end is exclusive: a two-byte character after ten letters gives
// 10..12. A backslash that cannot form an escape ends the span before itself, so `"bad ` followed
// by backslash and newline gives 0..5.
TEST(Lexer, ErrorSpans) {
  const LexCase cases[] = {
      {"abcdefghij@", "Identifier(\"abcdefghij\") error 10..11"},
      {"abcdefghij\xc3\xa9", "Identifier(\"abcdefghij\") error 10..12"},
      {"x & y", "Identifier(\"x\") error 2..3"},
      {"\"unterminated", "error 0..13"},
      {"a \"ends with backslash\\", "Identifier(\"a\") error 2..22"},
      {"\"bad \\\n escape\"", "error 0..5"},
      {"\xe2\x82\xac", "error 0..3"},
      {"\x0b", "error 0..1"},
      {"#", "error 0..1"},
      {";", "error 0..1"},
  };
  for (const LexCase& c : cases) {
    EXPECT_EQ(lex(c.source), c.tokens) << "source: " << c.source;
  }
}

TEST(Lexer, HugeNumberBecomesInfinity) {
  EXPECT_EQ(lex(std::string(400, '9')), "Number(inf)");
}

// Every literal is the nearest double: ties to even, a number below the
// smallest subnormal is zero (not infinity), and 17 digits read back exactly.
TEST(Lexer, NumbersAreTheNearestDouble) {
  EXPECT_EQ(lex("0." + std::string(400, '0') + "1"), "Number(0.0)");
  // This is 2^53 + 1, halfway between the doubles 2^53 and 2^53 + 2; the tie goes down to the even
  // one. The next line, 2^53 + 3, ties upwards to 2^53 + 4.
  EXPECT_EQ(lex("9007199254740993"), "Number(9007199254740992.0)");
  EXPECT_EQ(lex("9007199254740995"), "Number(9007199254740996.0)");
  EXPECT_EQ(lex("0.30000000000000004"), "Number(0.30000000000000004)");
  EXPECT_EQ(lex("0." + std::string(323, '0') + "5"), "Number(5e-324)");
  // Halfway between the largest double and 2^1024 ties to the even side, 2^1024
  // itself: infinity. One below stays the largest double.
  const std::string halfway_head =
      "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017"
      "977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273"
      "854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704"
      "34271155969950809304288017790417449779";
  EXPECT_EQ(lex(halfway_head + "1"), "Number(1.7976931348623157e308)");
  EXPECT_EQ(lex(halfway_head + "2"), "Number(inf)");
}

TEST(Lexer, EscapedNonAsciiCharacterInString) {
  // The escape must take both bytes of the character after the backslash. The printed token
  // doubles the backslash but leaves the non-ASCII bytes as they are.
  EXPECT_EQ(lex("\"\\\xc3\xa9\""), "StringLiteral(\"\\\"\\\\\xc3\xa9\\\"\")");
}

}  // namespace
