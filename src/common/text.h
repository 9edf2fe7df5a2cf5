// Text helpers shared by every module: quoting for messages, float forms,
// exact float parsing and UTF-8 checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The quoted, escaped form used in messages and Debug output: double quotes,
// backslash before '"' and '\', \n \r \t, \u{hex} for other control and
// non-printable characters. Invalid UTF-8 bytes print as \u{hex} of the byte.
std::string quote_escaped(std::string_view text);

// General float form of Debug output: 1.0, 0.5, 1e16, 1.5e-7, -0.0, NaN, inf.
std::string float_debug(double value);

// Display form: shortest positional decimal, no fraction when integral
// (3, 0.1, 1e21 as 1 and 21 zeros, -0, NaN, inf, -inf).
std::string float_display(double value);

// A decimal number read as the nearest double (ties to even), the same on
// every platform and standard library.
struct ParsedFloat {
  double value = 0;
  // The number's magnitude is beyond the largest double (value is an
  // infinity) or a nonzero number is below the smallest subnormal's half
  // (value is a zero).
  bool out_of_range = false;
};

// The whole text must be one decimal number: an optional "+" or "-", digits
// with an optional "." and fraction (at least one digit in all: "5.", ".5"),
// and an optional exponent ("e" or "E", an optional sign, digits). No white
// space, "inf", "nan", hexadecimal or digit separators; nothing otherwise.
std::optional<ParsedFloat> parse_float(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text with each ill-formed UTF-8 sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of bytes of the UTF-8 character that starts with `lead` (1 for
// bytes that cannot start one).
int utf8_sequence_length(unsigned char lead);
