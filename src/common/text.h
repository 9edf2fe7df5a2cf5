// Text helpers shared by every module: quoting for messages, float forms,
// exact float parsing, UTF-8 checks and stream decoding, and the masking of
// passwords in quoted URLs.
#pragma once

#include <cstddef>
#include <cstdint>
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

// The number of bytes (0-3) at the end of `bytes` that begin a UTF-8
// character without finishing it: a valid start that more bytes could
// complete.
size_t incomplete_utf8_tail(std::string_view bytes);

// Decodes text that arrives in pieces (the reads of a socket): a character
// split between two pieces is kept (at most 3 bytes) and decoded with the
// next piece, so only sequences that are really ill-formed become U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text of what was kept followed by `bytes`, without an incomplete
  // character at the end, which is kept instead.
  std::string next(std::string_view bytes);
  // The stream has ended: what was kept, as U+FFFD ("" when nothing was).
  std::string finish();
  // The bytes of an unfinished character kept (0-3).
  size_t kept() const { return kept_count_; }

 private:
  char kept_[3] = {};
  uint8_t kept_count_ = 0;
};

// Number of bytes of the UTF-8 character that starts with `lead` (1 for
// bytes that cannot start one).
int utf8_sequence_length(unsigned char lead);

// ---- Secrets in messages ----------------------------------------------------

// The authority of a URL ("user:password@host:port") with a non-empty
// password replaced by "***"; anything else unchanged.
std::string mask_authority_password(std::string_view authority);

// `text` with the password of every "scheme://user:password@" in it
// replaced by "***", for messages that quote a URL.
std::string mask_url_passwords(std::string_view text);
