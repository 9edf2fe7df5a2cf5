// Normalisation: the canonical form that checks run on, so that an encoded
// input is matched in its plain form.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform.h"
#include "security.h"
#include "security_pattern.h"

namespace {

constexpr int kMaxDecodePasses = 8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a fixed-width hexadecimal field: all hex digits, or a plus
// sign followed by hex digits filling the rest; -1 otherwise.
long hex_field(std::string_view field) {
  size_t i = 0;
  if (field[0] == '+') i = 1;
  if (i >= field.size()) return -1;
  long value = 0;
  for (; i < field.size(); ++i) {
    int digit = hex_value(field[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// One percent-decoding pass; `changed` tells whether any escape was decoded.
// Works on bytes: a field that would reach into a non-ASCII character fails
// on its first byte, exactly as if counted in characters.
std::string decode_pass(std::string_view in, bool& changed) {
  std::string out;
  out.reserve(in.size());
  changed = false;
  size_t i = 0;
  while (i < in.size()) {
    size_t percent = in.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, percent - i));
    i = percent;
    size_t rest = in.size() - i - 1;
    if (rest >= 5 && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
      long value = hex_field(in.substr(i + 2, 4));
      if (value >= 0 && !(value >= 0xD800 && value <= 0xDFFF)) {
        append_utf8(out, static_cast<uint32_t>(value));
        i += 6;
        changed = true;
        continue;
      }
    }
    if (rest >= 2) {
      long value = hex_field(in.substr(i + 1, 2));
      if (value >= 0) {
        append_utf8(out, static_cast<uint32_t>(value));
        i += 3;
        changed = true;
        continue;
      }
    }
    out += '%';
    ++i;
  }
  return out;
}

// Length of the White_Space character at s[i], or 0.
size_t white_space_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(k < s.size() ? s[k] : 0); };
  uint8_t c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0xC2) return 0;
  if (c == 0xC2) return (b(i + 1) == 0x85 || b(i + 1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(i + 1) == 0x9A && b(i + 2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    uint8_t c1 = b(i + 1), c2 = b(i + 2);
    if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
      return 3;
    }
    if (c1 == 0x81 && c2 == 0x9F) return 3;
    return 0;
  }
  if (c == 0xE3) return (b(i + 1) == 0x80 && b(i + 2) == 0x80) ? 3 : 0;
  return 0;
}

bool is_ascii_space(uint8_t b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0D);
}

// ASCII characters that are neither cased nor case-ignorable: the context a
// final sigma looks at never reaches across them.
// Also the simple lower case of every two-byte character (U+0080..U+07FF),
// looked up instead of asking ICU for each accented letter.
struct AsciiTables {
  bool ends_context[128];
  char lower[128];
  uint32_t lower2[0x800 - 0x80];
};

const AsciiTables& ascii_tables() {
  static const AsciiTables tables = [] {
    AsciiTables t{};
    for (UChar32 c = 0; c < 128; ++c) {
      t.ends_context[c] =
          !u_hasBinaryProperty(c, UCHAR_CASED) && !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
      t.lower[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    for (UChar32 c = 0x80; c < 0x800; ++c) t.lower2[c - 0x80] = static_cast<uint32_t>(u_tolower(c));
    return t;
  }();
  return tables;
}

constexpr UChar32 kCapitalSigma = 0x03A3;
constexpr UChar32 kCapitalIWithDot = 0x0130;

// Full lower case of a stretch with ICU (NULs dropped first), appended.
void lower_with_icu(std::string_view raw, std::string& out) {
  std::string clean;
  clean.reserve(raw.size());
  for (char c : raw) {
    if (c != '\0') clean += c;
  }
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0,
                            icu::StringPiece(clean.data(), static_cast<int32_t>(clean.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) out += clean;  // cannot happen on well-formed UTF-8
}

// Of the bytes of an 8-byte word (loaded little-endian, first byte lowest)
// whose bit 7 is set in `among`, those the character loop must handle:
// control characters (NUL and the ASCII white space other than the space
// among them), upper-case letters, and a space right after a space
// (`space_before`: the byte before the word was white space). Works on the
// low seven bits of each byte, so no sum carries into the next byte.
uint64_t plain_bytes_to_rewrite(uint64_t word, uint64_t among, bool space_before) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t low = word & ~kHigh;
  uint64_t control = ~(low + 0x60 * kOnes) & among;                       // < 0x20
  uint64_t upper = (low + 0x3F * kOnes) & ~(low + 0x25 * kOnes) & among;  // 'A'..'Z'
  uint64_t space = ~((low ^ 0x20 * kOnes) + 0x7F * kOnes) & among;
  uint64_t space_after_space = space & ((space << 8) | (space_before ? 0x80u : 0u));
  return control | upper | space_after_space;
}

// The bytes of a word that the character loop must handle: non-ASCII bytes
// and those of plain_bytes_to_rewrite. Every other byte is its own
// canonical form.
uint64_t bytes_to_rewrite(uint64_t word, bool space_before) {
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  return (word & kHigh) | plain_bytes_to_rewrite(word, kHigh, space_before);
}

// The same for a word that holds non-ASCII bytes, except that a two-byte
// character U+00DF to U+00FF (lead 0xC3, then 0x9F to 0xBF: the lower-case
// letters of Latin-1, sharp s and the division sign) whose two bytes are
// both in the word is left alone: it is its own canonical form.
uint64_t bytes_to_rewrite_latin(uint64_t word, bool space_before) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t high = word & kHigh;
  uint64_t low = word & ~kHigh;
  uint64_t c3 = word ^ (0xC3 * kOnes);
  c3 = ~(((c3 & ~kHigh) + 0x7F * kOnes) | c3) & kHigh;                    // == 0xC3
  uint64_t second = high & (low + 0x61 * kOnes) & ~(low + 0x40 * kOnes);  // 0x9F..0xBF
  uint64_t latin_lower = c3 & (second >> 8);
  return (high & ~(latin_lower | (latin_lower << 8))) |
         plain_bytes_to_rewrite(word, ~word & kHigh, space_before);
}

// Steps 2 to 4 in one pass: NULs dropped, each run of white space (NULs
// inside a run do not break it) replaced by one space, and the Unicode
// default full lower case. Without language tailoring, full lower case is
// the simple mapping of each character except for U+0130 (two characters)
// and capital sigma, whose form depends on the letters around it; a stretch
// holding a capital sigma, up to the characters that end its context, is
// lower-cased by ICU as a whole.
//
// With kFastScan, stretches of plain ASCII (no upper case, no controls, no
// doubled space) are found eight bytes at a time and copied as they stand;
// only the bytes around them go through the character loop.
//
// Every byte that is not plain ASCII goes through a check of its sequence,
// so the scan also finds ill-formed UTF-8: it then sets `ill_formed` and
// stops (the result is not used).
template <bool kFastScan>
std::string squeeze_and_lower(std::string_view in, bool& ill_formed) {
  const AsciiTables& ascii = ascii_tables();
  std::string out;
  out.reserve(in.size());
  prepare_large_buffer(out.data(), out.capacity());
  bool in_run = false;
  size_t stretch_in = 0;   // start of the current context stretch in `in`
  size_t stretch_out = 0;  // and in `out`
  bool stretch_has_sigma = false;
  // Stretches matter only around a capital sigma; without one in the text
  // copied runs need not look for where the current stretch starts.
  const bool may_hold_sigma = in.find("\xCE\xA3") != std::string_view::npos;
  auto end_stretch = [&](size_t at) {
    if (stretch_has_sigma) {
      out.resize(stretch_out);
      lower_with_icu(in.substr(stretch_in, at - stretch_in), out);
      stretch_has_sigma = false;
    }
  };
  auto white_space = [&](size_t at, size_t length) {
    end_stretch(at);
    if (!in_run) out += ' ';
    in_run = true;
    stretch_in = at + length;
    stretch_out = out.size();
  };
  // Copies the plain bytes from i on, eight at a time, and leaves i at the
  // first byte that needs the character loop (or within 8 bytes of the end).
  auto copy_plain = [&](size_t& i) {
    size_t start = i;
    bool space_before = in_run;
    while (i + 8 <= in.size()) {
      uint64_t word;
      std::memcpy(&word, in.data() + i, 8);
      if (uint64_t rewrite = bytes_to_rewrite(word, space_before)) {
        if ((word & 0x8080808080808080ull) != 0)
          rewrite = bytes_to_rewrite_latin(word, space_before);
        if (rewrite != 0) {
          i += static_cast<size_t>(std::countr_zero(rewrite)) / 8;
          break;
        }
      }
      space_before = in[i + 7] == ' ';
      i += 8;
    }
    if (i == start) return;
    out.append(in.data() + start, i - start);
    in_run = in[i - 1] == ' ';
    if (!may_hold_sigma) return;
    // The stretch now starts after the last byte that ends a context (the
    // space among them), if the copied bytes hold one.
    for (size_t j = i; j > start; --j) {
      auto b = static_cast<uint8_t>(in[j - 1]);  // (copied non-ASCII bytes are letters)
      if (b < 0x80 && ascii.ends_context[b]) {
        stretch_in = j;
        stretch_out = out.size() - (i - j);
        break;
      }
    }
  };
  size_t i = 0;
  while (i < in.size()) {
    if constexpr (kFastScan && std::endian::native == std::endian::little) {
      if (!stretch_has_sigma) {
        copy_plain(i);
        if (i >= in.size()) break;
      }
    }
    auto b = static_cast<uint8_t>(in[i]);
    if (b < 0x80) {
      if (b == 0) {
        ++i;
      } else if (is_ascii_space(b)) {
        white_space(i, 1);
        ++i;
      } else if (ascii.ends_context[b]) {
        end_stretch(i);
        in_run = false;
        out += ascii.lower[b];
        ++i;
        stretch_in = i;
        stretch_out = out.size();
      } else {
        in_run = false;
        out += ascii.lower[b];
        ++i;
      }
      continue;
    }
    if constexpr (kFastScan) {
      // A two-byte character other than white space, capital sigma and
      // U+0130: its simple lower case from the table.
      if (b >= 0xC2 && b <= 0xDF && i + 1 < in.size()) {
        auto b1 = static_cast<uint8_t>(in[i + 1]);
        uint32_t c = ((b & 0x1Fu) << 6) | (b1 & 0x3Fu);
        if ((b1 & 0xC0) == 0x80 && c != 0x85 && c != 0xA0 && c != kCapitalSigma &&
            c != kCapitalIWithDot) {
          in_run = false;
          uint32_t lower = ascii.lower2[c - 0x80];
          if (lower == c) {
            out.append(in.data() + i, 2);
          } else {
            append_utf8(out, lower);
          }
          i += 2;
          continue;
        }
      }
    }
    if (size_t ws = white_space_length(in, i)) {
      white_space(i, ws);
      i += ws;
      continue;
    }
    in_run = false;
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(in.data()), pos, static_cast<int32_t>(in.size()), c);
    if (c < 0) {
      ill_formed = true;
      return out;
    }
    if (c == kCapitalSigma) {
      stretch_has_sigma = true;
      out.append(in.substr(i, static_cast<size_t>(pos) - i));
    } else if (c == kCapitalIWithDot) {
      out += "i\xCC\x87";
    } else {
      append_utf8(out, static_cast<uint32_t>(u_tolower(c)));
    }
    i = static_cast<size_t>(pos);
  }
  end_stretch(in.size());
  return out;
}

// U+FF01..U+FF5E become U+0021..U+007E.
void fold_full_width(std::string& s) {
  if (s.find('\xEF') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto b1 = static_cast<uint8_t>(s[i]);
    if (b1 == 0xEF && i + 2 < s.size()) {
      auto b2 = static_cast<uint8_t>(s[i + 1]);
      auto b3 = static_cast<uint8_t>(s[i + 2]);
      uint32_t cp = ((b1 & 0x0Fu) << 12) | ((b2 & 0x3Fu) << 6) | (b3 & 0x3Fu);
      if ((b2 & 0xC0) == 0x80 && (b3 & 0xC0) == 0x80 && cp >= 0xFF01 && cp <= 0xFF5E) {
        out += static_cast<char>(cp - 0xFEE0);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  s = std::move(out);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (at != std::string::npos) {
    out.append(s, i, at - i);
    out.append(to);
    i = at + from.size();
    at = s.find(from, i);
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

void replace_html_references(std::string& s) {
  static constexpr std::string_view kReferences[][2] = {
      {"&lt;", "<"},   {"&gt;", ">"},   {"&amp;", "&"},  {"&quot;", "\""}, {"&#x27;", "'"},
      {"&#39;", "'"},  {"&apos;", "'"}, {"&#x2f;", "/"}, {"&#47;", "/"},   {"&#x5c;", "\\"},
      {"&#92;", "\\"}, {"&#60;", "<"},  {"&#62;", ">"},  {"&#34;", "\""},
  };
  if (s.find('&') == std::string::npos) return;
  for (const auto& ref : kReferences) replace_all(s, ref[0], ref[1]);
}

// How normalize_with treats the form of its input.
enum class Input : uint8_t {
  Repair,       // ill-formed sequences are read as U+FFFD
  WellFormed,   // the caller knows the text is well-formed
  CheckedScan,  // found out on the way; ill-formed text gives nothing
};

// Percent-decoding copies every byte outside an escape and writes escapes as
// whole characters, so the decoded text is well-formed exactly when the
// input is; the scan of steps 2 to 4 can tell for both.
template <bool kFastScan>
std::optional<std::string> normalize_with(std::string_view text, Input input) {
  const std::string_view argument = text;
  std::string repaired;
  if (input == Input::Repair && !is_valid_utf8(text)) text = repaired = lossy_utf8(text);
  std::string_view original = text;

  std::string decoded;
  for (int pass = 1; pass <= kMaxDecodePasses; ++pass) {
    if (text.find('%') == std::string_view::npos) break;
    bool changed = false;
    std::string next = decode_pass(text, changed);
    if (!changed) break;
    if (pass == kMaxDecodePasses) {
      if (input == Input::CheckedScan && !is_valid_utf8(original)) return std::nullopt;
      return std::string(kEncodingDepthMarker);
    }
    decoded = std::move(next);
    text = decoded;
  }

  bool ill_formed = false;
  std::string out = squeeze_and_lower<kFastScan>(text, ill_formed);
  if (ill_formed) {
    if (input == Input::CheckedScan) return std::nullopt;
    // Only when a caller's "well-formed" text was not: read it as repaired.
    return normalize_with<kFastScan>(lossy_utf8(argument), Input::WellFormed);
  }
  fold_full_width(out);
  replace_html_references(out);
  return out;
}

}  // namespace

std::string normalize(std::string_view text) {
  return *normalize_with<true>(text, Input::Repair);
}

std::string normalize_utf8(std::string_view text) {
  return *normalize_with<true>(text, Input::WellFormed);
}

std::optional<std::string> normalize_if_utf8(std::string_view text) {
  return normalize_with<true>(text, Input::CheckedScan);
}

std::string normalize_char_by_char(std::string_view text) {
  return *normalize_with<false>(text, Input::Repair);
}
