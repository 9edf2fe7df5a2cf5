#include "text.h"

#include <fast_float/fast_float.h>
#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Decodes one UTF-8 character at `pos`; returns its code point and length,
// or -1 when the bytes there are not a valid character.
int32_t decode_utf8(std::string_view text, size_t pos, int& length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  length = utf8_sequence_length(lead);
  if (length == 1) return lead < 0x80 ? lead : -1;
  if (pos + length > text.size()) return -1;
  int32_t cp = lead & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr int32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  return cp;
}

bool is_printable(int32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return cp == 0x20;
    default:
      return true;
  }
}

std::string shortest(double value, std::chars_format format) {
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

}  // namespace

int utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::string quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    int length = 1;
    int32_t cp = decode_utf8(text, pos, length);
    if (cp < 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[pos]));
      pos += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (is_printable(cp)) {
          out.append(text.substr(pos, length));
        } else {
          out += fmt::format("\\u{{{:x}}}", cp);
        }
    }
    pos += length;
  }
  out += '"';
  return out;
}

std::string float_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  double magnitude = std::fabs(value);
  if (magnitude >= 1e-4 && magnitude < 1e16) {
    std::string text = shortest(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Scientific form without '+' and without leading zeros in the exponent.
  std::string text = shortest(value, std::chars_format::scientific);
  size_t e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = exponent[0] == '-';
  size_t digits = exponent.find_first_not_of("+-0");
  std::string exp_digits = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "e" + (negative ? "-" : "") + exp_digits;
}

std::string float_display(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Below 1e16 the fixed form is the shortest digits already. Above, it
  // would spell out the float's exact binary value (1e23 as
  // 99999999999999991611392): take the shortest digits and pad with zeros.
  if (std::fabs(value) < 1e16) return shortest(value, std::chars_format::fixed);
  std::string text = shortest(value, std::chars_format::scientific);
  size_t e = text.find('e');
  int exponent = std::atoi(text.c_str() + e + 1);  // at least 16 here
  std::string out;
  int digits = 0;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] == '.') continue;
    out += text[i];
    if (text[i] != '-') ++digits;
  }
  out.append(static_cast<size_t>(exponent - (digits - 1)), '0');
  return out;
}

std::optional<ParsedFloat> parse_float(std::string_view text) {
  // fast_float rounds exactly on every library; std::from_chars for double is
  // missing from libc++ and from the Apple library of older Xcode versions.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The sign is taken above, and the words inf and nan are not numbers here.
  if (text.empty() || !((text[0] >= '0' && text[0] <= '9') || text[0] == '.')) return std::nullopt;
  ParsedFloat parsed;
  const char* end = text.data() + text.size();
  auto [stop, error] = fast_float::from_chars(text.data(), end, parsed.value);
  // Newer fast_float versions report a range error beside the infinity or
  // zero; both mean a number, whose range is judged below the same way.
  if ((error != std::errc() && error != std::errc::result_out_of_range) || stop != end)
    return std::nullopt;
  if (std::isinf(parsed.value)) {
    parsed.out_of_range = true;
  } else if (parsed.value == 0) {
    std::string_view mantissa = text.substr(0, text.find_first_of("eE"));
    parsed.out_of_range = mantissa.find_first_of("123456789") != std::string_view::npos;
  }
  if (negative) parsed.value = -parsed.value;
  return parsed;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Skip ASCII eight bytes at a time, then straight to the first
    // non-ASCII byte of the word that holds one.
    while (pos + 8 <= text.size()) {
      uint64_t chunk;
      std::memcpy(&chunk, text.data() + pos, 8);
      if (uint64_t high = chunk & 0x8080808080808080ull) {
        if constexpr (std::endian::native == std::endian::little)
          pos += static_cast<size_t>(std::countr_zero(high)) / 8;
        break;
      }
      pos += 8;
    }
    if (pos >= text.size()) break;
    auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      ++pos;
      continue;
    }
    // Two-byte characters (accented Latin, Greek, Cyrillic, ...) without a
    // call; everything longer through the full decoder.
    if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < text.size() &&
        (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80) {
      pos += 2;
      continue;
    }
    int length = 1;
    if (decode_utf8(text, pos, length) < 0) return false;
    pos += length;
  }
  return true;
}

namespace {

// What a UTF-8 character that starts with `lead` takes: its length (0 for a
// byte that starts none) and the range of its second byte, which rules out
// overlong forms, surrogates and code points past U+10FFFF.
struct Utf8Lead {
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Utf8Lead utf8_lead(unsigned char lead) {
  Utf8Lead shape;
  if (lead >= 0xC2 && lead <= 0xDF) {
    shape.length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    shape.length = 3;
    if (lead == 0xE0) shape.low = 0xA0;
    if (lead == 0xED) shape.high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    shape.length = 4;
    if (lead == 0xF0) shape.low = 0x90;
    if (lead == 0xF4) shape.high = 0x8F;
  }
  return shape;
}

// How many bytes from `pos` on, at most the character's length, form a
// valid beginning of the character that starts there (0 when none does).
size_t utf8_valid_prefix(std::string_view bytes, size_t pos, const Utf8Lead& shape) {
  if (shape.length == 0) return 0;
  size_t good = 1;
  while (good < shape.length && pos + good < bytes.size()) {
    auto next = static_cast<unsigned char>(bytes[pos + good]);
    unsigned char lo = good == 1 ? shape.low : 0x80;
    unsigned char hi = good == 1 ? shape.high : 0xBF;
    if (next < lo || next > hi) break;
    ++good;
  }
  return good;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++pos;
      continue;
    }
    // A broken sequence becomes one U+FFFD for its longest valid prefix,
    // and decoding resumes at the offending byte.
    Utf8Lead shape = utf8_lead(lead);
    size_t good = utf8_valid_prefix(bytes, pos, shape);
    if (shape.length != 0 && good == shape.length) {
      out.append(bytes.substr(pos, shape.length));
      pos += shape.length;
    } else {
      out += "\xEF\xBF\xBD";
      pos += good == 0 ? 1 : good;
    }
  }
  return out;
}

size_t incomplete_utf8_tail(std::string_view bytes) {
  // The character's first byte is among the last three; the bytes after it
  // must all belong to it.
  size_t back = std::min<size_t>(bytes.size(), 3);
  for (size_t k = 1; k <= back; ++k) {
    size_t pos = bytes.size() - k;
    auto byte = static_cast<unsigned char>(bytes[pos]);
    if (byte >= 0x80 && byte <= 0xBF) continue;  // a continuation byte: look further back
    Utf8Lead shape = utf8_lead(byte);
    return shape.length > k && utf8_valid_prefix(bytes, pos, shape) == k ? k : 0;
  }
  return 0;
}

std::string Utf8StreamDecoder::next(std::string_view bytes) {
  std::string joined;
  if (kept_count_ > 0) {
    joined.reserve(kept_count_ + bytes.size());
    joined.append(kept_, kept_count_);
    joined.append(bytes);
    bytes = joined;
  }
  size_t tail = incomplete_utf8_tail(bytes);
  std::string text = lossy_utf8(bytes.substr(0, bytes.size() - tail));
  if (tail > 0) std::memcpy(kept_, bytes.data() + bytes.size() - tail, tail);
  kept_count_ = static_cast<uint8_t>(tail);
  return text;
}

std::string Utf8StreamDecoder::finish() {
  std::string text = lossy_utf8(std::string_view(kept_, kept_count_));
  kept_count_ = 0;
  return text;
}

std::string mask_authority_password(std::string_view authority) {
  // The user information runs to the last "@" (a password may hold one);
  // its first ":" ends the user name.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(authority);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon + 1 >= at) return std::string(authority);
  std::string out(authority.substr(0, colon + 1));
  out += "***";
  out += authority.substr(at);
  return out;
}

std::string mask_url_passwords(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text before this position is in `out`
  size_t search = 0;
  while (true) {
    size_t scheme_end = text.find("://", search);
    if (scheme_end == std::string_view::npos) break;
    size_t start = scheme_end + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    std::string masked = mask_authority_password(authority);
    if (masked != authority) {
      out.append(text.substr(copied, start - copied));
      out += masked;
      copied = end;
    }
    search = start;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}
