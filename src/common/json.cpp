/*
 * Parses JSON text into a JsonValue tree and writes such a tree back as compact text. The parser
 * is a recursive descent over one string view with a single cursor: each step starts at the
 * cursor, moves it past what it accepted, and on a fault records an offset and message and returns
 * false, which unwinds the whole parse. The writer walks the tree recursively and appends to one
 * output string, and its string and number routines are also offered separately for other writers.
 * Both directions check UTF-8, but the parser rejects ill-formed bytes while the writer replaces
 * them.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "text.h"

// ---------------------------------------------------------------------------
// The tree

JsonValue JsonValue::array_of(std::vector<JsonValue> items) {
  JsonValue value;
  value.kind = Kind::Array;
  value.array = std::move(items);
  return value;
}

JsonValue JsonValue::object(std::initializer_list<JsonMember> members) {
  JsonValue value;
  value.kind = Kind::Object;
  // The elements of an initializer_list are const, so the members are copied here, not moved.
  value.members.assign(members.begin(), members.end());
  return value;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // Scans from the back so that the last of several equal keys wins: for {"a":1,"a":2} it returns
  // 2. Testing before the decrement keeps the unsigned index from wrapping, also when there are no
  // members.
  for (size_t i = members.size(); i-- > 0;) {
    if (members[i].key == key) return &members[i].value;
  }
  return nullptr;
}

JsonValue* JsonValue::find(std::string_view key) {
  // Shares the search of the const overload. Casting const away is valid because this object was
  // not const to begin with.
  return const_cast<JsonValue*>(static_cast<const JsonValue*>(this)->find(key));
}

// The kind is not changed here, so the value should already be an object. The returned reference
// points into `members`, and a later append may reallocate the vector and leave it dangling.
JsonValue& JsonValue::set(std::string_view key, JsonValue value) {
  if (JsonValue* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members.push_back(JsonMember{std::string(key), std::move(value)});
  return members.back().value;
}

// Like set, this leaves the kind as it is, and the returned reference holds only until the array
// next reallocates.
JsonValue& JsonValue::push(JsonValue value) {
  array.push_back(std::move(value));
  return array.back();
}

// The result is a view, not a copy: it points into the member's string or into the caller's
// fallback, and must not outlive either.
std::string_view JsonValue::string_or(std::string_view key, std::string_view fallback) const {
  const JsonValue* member = find(key);
  return member && member->is_string() ? std::string_view(member->string) : fallback;
}

double JsonValue::number_or(std::string_view key, double fallback) const {
  const JsonValue* member = find(key);
  return member && member->is_number() ? member->number : fallback;
}

// Compares only the field that `kind` selects, so leftovers in the other fields don't matter.
// Arrays and members recurse through their elements; a NaN makes two otherwise equal trees differ.
bool JsonValue::operator==(const JsonValue& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return boolean == other.boolean;
    case Kind::Number:
      return number == other.number;
    case Kind::String:
      return string == other.string;
    case Kind::Array:
      return array == other.array;
    case Kind::Object:
      return members == other.members;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  std::variant<JsonValue, JsonError> parse() {
    JsonValue value;
    skip_space();
    if (!parse_value(value, 0)) return std::move(error_);
    skip_space();
    // Only white space may follow the value, so `1 2` fails at offset 2.
    if (pos_ != text_.size()) {
      fail_at(pos_, "unexpected " + describe(pos_) + " after the value");
      return std::move(error_);
    }
    return value;
  }

 private:
  // Returns false so that a caller can record a fault and leave in one statement. Every caller up
  // the chain returns at once on false, so the first fault is the one reported.
  bool fail_at(size_t offset, std::string message) {
    error_ = JsonError{offset, std::move(message)};
    return false;
  }

  // "end of input", or the character at `at` in quotes.
  std::string describe(size_t at) const {
    if (at >= text_.size()) return "end of input";
    unsigned char c = static_cast<unsigned char>(text_[at]);
    // Control and non-ASCII bytes are shown in hex, which keeps the message printable ASCII: a tab
    // becomes "byte 0x09".
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", c);
      return std::string("byte ") + hex;
    }
    return std::string("'") + static_cast<char>(c) + "'";
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      // The first character that differs.
      size_t at = pos_;
      while (at < text_.size() && at - pos_ < word.size() && text_[at] == word[at - pos_]) ++at;
      // Points at the character that broke the word and not at its start: `nulx` fails at offset
      // 3.
      return fail_at(at, "unexpected " + describe(at));
    }
    pos_ += word.size();
    return true;
  }

  // Expects the cursor on the first character of the value, with white space already skipped.
  // `depth` counts the arrays and objects around this value, 0 at the top. On failure `out` may be
  // half filled, which does no harm because parse() then returns only the error.
  bool parse_value(JsonValue& out, size_t depth) {
    if (pos_ >= text_.size()) return fail_at(pos_, "unexpected end of input");
    switch (text_[pos_]) {
      case 'n':
        out = JsonValue();
        return literal("null");
      case 't':
        out = JsonValue(true);
        return literal("true");
      case 'f':
        out = JsonValue(false);
        return literal("false");
      case '"':
        out.kind = JsonValue::Kind::String;
        return parse_string(out.string);
      case '[':
        return parse_array(out, depth + 1);
      case '{':
        return parse_object(out, depth + 1);
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'))
          return parse_number(out);
        return fail_at(pos_, "unexpected " + describe(pos_));
    }
  }

  bool parse_array(JsonValue& out, size_t depth) {
    // The outermost array has depth 1, so 512 nested levels pass and the 513th fails at its
    // opening bracket, which bounds the recursion.
    if (depth > kJsonMaxDepth) return fail_at(pos_, "nesting too deep");
    out = JsonValue::array_of({});
    ++pos_;  // [
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    // An empty array was dealt with above, so each round needs a value. After a comma that makes
    // `[1,]` fail at the `]`.
    for (;;) {
      JsonValue item;
      skip_space();
      if (!parse_value(item, depth)) return false;
      out.array.push_back(std::move(item));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail_at(pos_, "expected ',' or ']' but found " + describe(pos_));
    }
  }

  bool parse_object(JsonValue& out, size_t depth) {
    if (depth > kJsonMaxDepth) return fail_at(pos_, "nesting too deep");
    out = JsonValue::object();
    ++pos_;  // {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      // Also catches a trailing comma: in `{"a":1,}` the next round finds `}` where a key must
      // start.
      if (pos_ >= text_.size() || text_[pos_] != '"')
        return fail_at(pos_, "expected a string key but found " + describe(pos_));
      JsonMember member;
      if (!parse_string(member.key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':')
        return fail_at(pos_, "expected ':' but found " + describe(pos_));
      ++pos_;
      skip_space();
      if (!parse_value(member.value, depth)) return false;
      // Appended without looking for an equal key, so repeated keys all stay and no member costs a
      // search.
      out.members.push_back(std::move(member));
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail_at(pos_, "expected ',' or '}' but found " + describe(pos_));
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool parse_number(JsonValue& out) {
    // The number is checked against the grammar first and converted afterwards from the slice that
    // begins here, so parse_float sees only text in JSON's number form.
    size_t start = pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
      // A leading 0 must stand alone before the point or exponent: `0.5` and `0e1` pass, `01`
      // fails at offset 1.
      if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
        return fail_at(pos_, "a number cannot have leading zeros");
    } else if (digits() == 0) {
      return fail_at(pos_, "expected a digit but found " + describe(pos_));
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail_at(pos_, "expected a digit but found " + describe(pos_));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail_at(pos_, "expected a digit but found " + describe(pos_));
    }
    std::optional<ParsedFloat> parsed = parse_float(text_.substr(start, pos_ - start));
    if (!parsed) return fail_at(start, "invalid number");
    out = JsonValue(parsed->value);
    return true;
  }

  // Four hex digits at pos_ (after "\u").
  bool hex4(uint32_t& out) {
    out = 0;
    // The cursor stays put until all four digits are read, so a fault is reported at the exact
    // digit. Each step shifts the result by one hex digit: `00e9` gives 0xE9.
    for (size_t i = 0; i < 4; ++i) {
      if (pos_ + i >= text_.size()) return fail_at(pos_ + i, "unterminated string");
      char c = text_[pos_ + i];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail_at(pos_ + i, "expected a hex digit but found " + describe(pos_ + i));
      }
      out = out * 16 + digit;
    }
    pos_ += 4;
    return true;
  }

  // Writes the top bits into a lead byte and six bits into each following byte: U+00E9 becomes C3
  // A9. It does not check its input; unicode_escape has already excluded surrogates, and a pair
  // cannot exceed U+10FFFF.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // After the backslash of "\u": one scalar value, from one escape or a
  // surrogate pair of two.
  bool unicode_escape(std::string& out, size_t escape_start) {
    uint32_t unit;
    if (!hex4(unit)) return false;
    // Must be tested before the high half: a low surrogate is legal only as the second of a pair,
    // and that one is consumed below.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return fail_at(escape_start, "lone low surrogate in a \\u escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u")
        return fail_at(escape_start, "high surrogate without its low surrogate");
      // Remembers the backslash of the second escape, so a wrong second half is reported there and
      // not at the first.
      size_t second = pos_;
      pos_ += 2;
      uint32_t low;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail_at(second, "high surrogate without its low surrogate");
      // Each half carries ten bits above 0x10000. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // Expects the cursor on the opening quote. It appends to `out` without clearing it, so callers
  // pass an empty string.
  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      // A run of plain bytes at once.
      size_t run = pos_;
      while (run < text_.size()) {
        unsigned char c = static_cast<unsigned char>(text_[run]);
        // Stops at the bytes that need a decision: the closing quote, an escape, a raw control
        // character or the start of a multi-byte sequence. Everything before them is copied in one
        // append.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return fail_at(pos_, "unterminated string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail_at(pos_, "control character in a string must be escaped");
      if (c >= 0x80) {
        int length = utf8_sequence_length(c);
        // substr stops at the end of the text, so a sequence cut off by the end of input is
        // checked as the shorter piece it is. A byte from 0x80 up cannot be a character of length
        // 1.
        if (length == 1 || !is_valid_utf8(text_.substr(pos_, static_cast<size_t>(length))))
          return fail_at(pos_, "invalid UTF-8 in a string");
        out.append(text_.data() + pos_, static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        continue;
      }
      // A backslash.
      size_t escape_start = pos_;
      ++pos_;
      if (pos_ >= text_.size()) return fail_at(pos_, "unterminated string");
      // Moves past the escape letter as well, which leaves the cursor on the first hex digit,
      // where hex4 expects it.
      char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (!unicode_escape(out, escape_start)) return false;
          break;
        default:
          return fail_at(escape_start, "invalid escape \\" + std::string(1, e));
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  JsonError error_;
};

// ---------------------------------------------------------------------------
// Writer

// The shortest digits of a finite nonzero |value| and its decimal exponent
// n, such that value = 0.DIGITS x 10^n.
void shortest_digits(double value, std::string& digits, int& n) {
  char buffer[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. 1500 comes out as 1.5e+03, which yields digits "15" and n = 4, since 0.15 x 10^4 =
  // 1500.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t e = text.find('e');
  digits.clear();
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  bool negative = exp_text.front() == '-';
  // from_chars does not accept a plus sign, so the sign is removed here and applied afterwards.
  if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Scientific form has one digit before the point while n counts from a point before all digits,
  // hence the extra 1.
  n = (negative ? -exponent : exponent) + 1;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Handles non-finite values, zero and the sign first, because shortest_digits needs a finite
// nonzero value and drops any sign. After that, n alone or with the digit count k picks the
// layout.
void write_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += '0';  // -0 too, as JavaScript writes it
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  std::string digits;
  int n = 0;
  shortest_digits(value, digits, n);
  int k = static_cast<int>(digits.size());
  // A whole number of up to 21 digits, padded with zeros: 1e20 has digits "1" and n = 21, so 20
  // zeros follow. 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12.5 has digits "125" and n = 2.
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions get -n zeros after the point: 0.000001 has n = -5 and so five zeros before
    // the 1. One step smaller, 1e-7 has n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    // A single digit gets no point, so the result is 1e-7 and not 1.e-7.
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    // The exponent counts from a point after the first digit, so it is n - 1. The sign is already
    // written, and this adds the magnitude: n = -6 gives 7.
    out += std::to_string(n - 1 >= 0 ? n - 1 : 1 - n);
  }
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Declared outside the `if` because `text` is redirected to it and must stay valid through the
  // loop below.
  std::string valid;
  if (!is_valid_utf8(text)) {
    valid = lossy_utf8(text);
    text = valid;
  }
  out += '"';
  for (char ch : text) {
    // Plain char may be signed. Without the cast, bytes of multi-byte characters could be negative
    // and pass the `c < 0x20` test.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Recurses once per nesting level. kJsonMaxDepth limits parsed trees only, so a tree built in code
// goes as deep as its builder made it.
void write_value(std::string& out, const JsonValue& value) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      out += "null";
      return;
    case JsonValue::Kind::Bool:
      out += value.boolean ? "true" : "false";
      return;
    case JsonValue::Kind::Number:
      write_number(out, value.number);
      return;
    case JsonValue::Kind::String:
      write_string(out, value.string);
      return;
    case JsonValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < value.array.size(); ++i) {
        if (i > 0) out += ',';
        write_value(out, value.array[i]);
      }
      out += ']';
      return;
    case JsonValue::Kind::Object:
      out += '{';
      // Members are written in stored order, repeated keys included, so a parsed document keeps
      // its order and duplicates.
      for (size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        write_string(out, value.members[i].key);
        out += ':';
        write_value(out, value.members[i].value);
      }
      out += '}';
      return;
  }
}

}  // namespace

std::variant<JsonValue, JsonError> parse_json(std::string_view text) {
  // The parser looks at `text` only during this call. The returned tree owns copies of its strings
  // and does not depend on the input afterwards.
  return JsonParser(text).parse();
}

std::string write_json(const JsonValue& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// Adds the quotes and escapes itself and keeps what `out` already holds, so the caller writes only
// the separators.
void append_json_string(std::string& out, std::string_view text) {
  write_string(out, text);
}

void append_json_number(std::string& out, double value) {
  write_number(out, value);
}
