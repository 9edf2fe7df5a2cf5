// Translation of rule patterns into RE2 syntax.
//
// RE2 matches in linear time but gives \d, \s, \w and \b their ASCII
// meanings. The rules need the Unicode ones, so every pattern is translated
// when it is compiled:
// - \d, \s and \w become explicit code-point classes built from ICU (decimal
//   digits; the White_Space property; Alphabetic, marks, decimal digits,
//   connector punctuation and Join_Control), inside and outside brackets.
// - \b has no lookaround to lean on. Each \b is decided from what surrounds
//   it in the pattern: when one side is known to be a word or a non-word
//   character the assertion is either always true (dropped) or constrains
//   the other side, which is then matched by one consumed character: a
//   non-word character or the start of the text before the pattern's first
//   atom, a non-word character or the end of the text after its last one.
//   Consuming is only done where nothing else in the pattern lies on that
//   side, so only the extent of a match changes, never whether there is one.
//   A "\b" right after ".*" folds into the ".*" (".*" is then either empty
//   or ends with a character of the needed kind). Any other placement is
//   refused.
//
// Alongside the full translation each pattern gets a screening form: a
// pattern that every match of the full one also matches, made of the
// stretches between loops over nearly every character (".*", "[^']+",
// ".{1,200}"), keeping for each alternative the stretch least likely to
// match ordinary text. One automaton over the screening forms of a whole
// list stays small, where one over the full patterns would have to track
// every combination of open loops.
//
// Each screening form also gets a byte form, compiled for Latin-1 (one byte,
// one character): every atom keeps the ASCII characters it matches, and an
// atom that can match a character outside ASCII also takes any run of bytes
// 0x80-0xFF. On well-formed UTF-8 every match of the screening form then
// has a match of the byte form at the same place (each character of the
// match is one ASCII byte or one such run, so counted repetitions still
// count characters), so a text the byte forms of a list do not match cannot
// match any rule of the list. The byte forms hold no Unicode tables: their
// automaton costs a small part of the full one to build.
#include "security_pattern.h"

#include <fmt/format.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Unicode classes

// What the byte form of an atom consumes: the ASCII members (and their
// other case, which folding may add), all bytes 0x80-0xFF when the form
// takes non-ASCII runs, and, when it takes none and matches few characters,
// those characters in lower case (its exact strings, one character each).
struct ByteInfo {
  ByteSet bytes;
  bool wide = false;   // a character of it may be a run of bytes of any length
  bool exact = false;  // `chars` lists every character it matches
  std::string chars;
};

struct UnicodeClasses {
  icu::UnicodeSet digit, space, word;
  // Bracket contents (ranges without the brackets) for each class and for
  // the complements, as \x{...} escapes RE2 understands.
  std::string digit_ranges, space_ranges, word_ranges;
  std::string not_digit_ranges, not_space_ranges, not_word_ranges;
  // Byte forms of the classes, their complements, and of [^\w\n].
  std::string digit_bytes, space_bytes, word_bytes;
  std::string not_digit_bytes, not_space_bytes, not_word_bytes, not_word_nl_bytes;
  ByteInfo digit_info, space_info, word_info, not_digit_info, not_space_info, not_word_info,
      not_word_nl_info, dot_info, any_info;
};

std::string ranges_text(const icu::UnicodeSet& set) {
  std::string out;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    UChar32 lo = set.getRangeStart(i);
    UChar32 hi = set.getRangeEnd(i);
    out += fmt::format("\\x{{{:x}}}", static_cast<uint32_t>(lo));
    if (hi != lo) out += fmt::format("-\\x{{{:x}}}", static_cast<uint32_t>(hi));
  }
  return out;
}

icu::UnicodeSet set_from_pattern(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) {
    std::fprintf(stderr, "RASP: cannot build Unicode class %s: %s\n", pattern, u_errorName(status));
    std::abort();
  }
  set.freeze();
  return set;
}

// Built from the full range: a copy of a frozen set stays frozen, and
// complement() on it would change nothing.
icu::UnicodeSet complement_of(const icu::UnicodeSet& set) {
  icu::UnicodeSet out(0, 0x10FFFF);
  out.removeAll(set);
  out.freeze();
  return out;
}

// The byte form of an atom matching the characters of `set`: its ASCII
// members, and any run of non-ASCII bytes when the atom can match a
// character outside ASCII. Under "(?i)" the ASCII letters k and s also match
// KELVIN SIGN and LATIN SMALL LETTER LONG S, the only characters outside
// ASCII that fold to ASCII, so those letters count as reaching outside.
// RE2 folds the ASCII members itself, as it does in the full form.
std::string byte_class(const icu::UnicodeSet& set) {
  constexpr UChar32 kKelvinSign = 0x212A;
  constexpr UChar32 kLongS = 0x017F;
  icu::UnicodeSet ascii(0, 0x7F);  // (a copy of a frozen set would stay frozen)
  ascii.retainAll(set);
  if (set.contains(kKelvinSign)) ascii.add('k').add('K');
  if (set.contains(kLongS)) ascii.add('s').add('S');
  bool wide = !icu::UnicodeSet(0, 0x7F).containsAll(set) || ascii.contains('k') ||
              ascii.contains('K') || ascii.contains('s') || ascii.contains('S');
  constexpr std::string_view kNonAsciiRun = "[\\x80-\\xff]+";
  if (ascii.isEmpty()) return wide ? std::string(kNonAsciiRun) : "[^\\x00-\\x{10ffff}]";
  std::string cls = "[" + ranges_text(ascii) + "]";
  if (!wide) return cls;
  return "(?:" + cls + "|" + std::string(kNonAsciiRun) + ")";
}

// The ByteInfo of an atom matching `set`, as byte_class builds its form.
ByteInfo byte_info(const icu::UnicodeSet& set) {
  constexpr UChar32 kKelvinSign = 0x212A;
  constexpr UChar32 kLongS = 0x017F;
  icu::UnicodeSet ascii(0, 0x7F);
  ascii.retainAll(set);
  if (set.contains(kKelvinSign)) ascii.add('k').add('K');
  if (set.contains(kLongS)) ascii.add('s').add('S');
  ByteInfo info;
  info.wide = !icu::UnicodeSet(0, 0x7F).containsAll(set) || ascii.contains('k') ||
              ascii.contains('K') || ascii.contains('s') || ascii.contains('S');
  std::string lower;
  for (UChar32 c = 0; c < 0x80; ++c) {
    if (!ascii.contains(c)) continue;
    auto b = static_cast<uint8_t>(c);
    info.bytes.add(b);
    if (std::isalpha(b)) {
      info.bytes.add(static_cast<uint8_t>(std::tolower(b)));
      info.bytes.add(static_cast<uint8_t>(std::toupper(b)));
    }
    char l = static_cast<char>(std::tolower(b));
    if (lower.find(l) == std::string::npos) lower += l;
  }
  if (info.wide) {
    for (int b = 0x80; b <= 0xFF; ++b) info.bytes.add(static_cast<uint8_t>(b));
  }
  info.exact = !info.wide && !lower.empty() && lower.size() <= 16;
  if (info.exact) info.chars = std::move(lower);
  return info;
}

std::string byte_class_except_newline() {
  icu::UnicodeSet set(0, 0x10FFFF);
  set.remove('\n');
  return byte_class(set);
}

const UnicodeClasses& unicode_classes() {
  static const UnicodeClasses classes = [] {
    UnicodeClasses c;
    c.digit = set_from_pattern("[\\p{Nd}]");
    c.space = set_from_pattern("[\\p{White_Space}]");
    c.word = set_from_pattern("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
    c.digit_ranges = ranges_text(c.digit);
    c.space_ranges = ranges_text(c.space);
    c.word_ranges = ranges_text(c.word);
    c.not_digit_ranges = ranges_text(complement_of(c.digit));
    c.not_space_ranges = ranges_text(complement_of(c.space));
    c.not_word_ranges = ranges_text(complement_of(c.word));
    c.digit_bytes = byte_class(c.digit);
    c.space_bytes = byte_class(c.space);
    c.word_bytes = byte_class(c.word);
    c.not_digit_bytes = byte_class(complement_of(c.digit));
    c.not_space_bytes = byte_class(complement_of(c.space));
    c.not_word_bytes = byte_class(complement_of(c.word));
    icu::UnicodeSet not_word_nl(0, 0x10FFFF);
    not_word_nl.removeAll(c.word).remove('\n');
    c.not_word_nl_bytes = byte_class(not_word_nl);
    c.digit_info = byte_info(c.digit);
    c.space_info = byte_info(c.space);
    c.word_info = byte_info(c.word);
    c.not_digit_info = byte_info(complement_of(c.digit));
    c.not_space_info = byte_info(complement_of(c.space));
    c.not_word_info = byte_info(complement_of(c.word));
    c.not_word_nl_info = byte_info(not_word_nl);
    icu::UnicodeSet dot(0, 0x10FFFF);
    dot.remove('\n');
    c.dot_info = byte_info(dot);
    c.any_info = byte_info(icu::UnicodeSet(0, 0x10FFFF));
    return c;
  }();
  return classes;
}

// ---------------------------------------------------------------------------
// Pattern parsing

// Which characters an atom can match, as far as word boundaries care.
enum class Side : uint8_t { Word, NonWord, Mixed };

struct Node {
  enum class Kind : uint8_t { Atom, Group, Boundary, Assert, Flags };
  Kind kind = Kind::Atom;
  std::string text;         // Atom, Assert, Flags: the translated text; Group: the opening
  std::string bytes;        // Atom, Boundary: the byte form of `text` (see above)
  ByteInfo info;            // Atom, Boundary: what `bytes` consumes
  bool zero_width = false;  // Boundary: translated to a form that consumes nothing
  Side side = Side::Mixed;
  bool is_dot = false;
  bool broad = false;       // Atom: matches all but a few characters
  bool word_class = false;  // Atom: exactly \w
  int32_t literal = -1;     // Atom: the one character it matches, if single
  int min = 1;
  int max = 1;  // -1: unbounded
  std::string quant;
  std::vector<std::vector<Node>> alts;  // Group
  bool dropped = false;                 // folded into a following \b
  bool absorbed_loop = false;           // a \b that took in the ".*" before it
};

using Concat = std::vector<Node>;

Side side_of(const icu::UnicodeSet& set) {
  const icu::UnicodeSet& word = unicode_classes().word;
  if (set.isEmpty()) return Side::Mixed;
  if (word.containsAll(set)) return Side::Word;
  if (word.containsNone(set)) return Side::NonWord;
  return Side::Mixed;
}

Side side_of_char(UChar32 c) {
  return unicode_classes().word.contains(c) ? Side::Word : Side::NonWord;
}

// The class escapes stand for sets that case folding leaves unchanged (a
// word character's case variants are word characters; digits and white
// space have none), so they are compiled without folding: the same set, and
// far less work for RE2 than folding hundreds of ranges.
std::string caseless(const std::string& class_text) {
  return "(?-i:" + class_text + ")";
}

// True when no member of the set has a case variant outside it.
bool is_caseless(const icu::UnicodeSet& set) {
  icu::UnicodeSet closed(set);
  closed.closeOver(USET_CASE_INSENSITIVE);
  return closed == set;
}

class PatternParser {
 public:
  explicit PatternParser(std::string_view pattern) : p_(pattern) {}

  Result<std::vector<Concat>> parse() {
    ORX_TRY_LET(alts, parse_alternation());
    if (pos_ < p_.size()) return fail(fmt::format("unmatched ')' at offset {}", pos_));
    return alts;
  }

 private:
  std::string_view p_;
  size_t pos_ = 0;

  bool at_end() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }

  Result<std::vector<Concat>> parse_alternation() {
    std::vector<Concat> alts;
    for (;;) {
      ORX_TRY_LET(concat, parse_concat());
      alts.push_back(std::move(concat));
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    return alts;
  }

  Result<Concat> parse_concat() {
    Concat out;
    while (!at_end() && peek() != '|' && peek() != ')') {
      ORX_TRY_LET(node, parse_atom());
      ORX_TRY(parse_quantifier(node));
      out.push_back(std::move(node));
    }
    return out;
  }

  // Reads "{n}", "{n,}" or "{n,m}" at pos_; false (pos_ unchanged) otherwise.
  bool parse_counted(int& min, int& max) {
    size_t i = pos_ + 1;
    auto number = [&](int& out) {
      size_t start = i;
      long value = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        value = value * 10 + (p_[i] - '0');
        if (value > 100000) return false;
        ++i;
      }
      out = static_cast<int>(value);
      return i > start;
    };
    if (!number(min)) return false;
    max = min;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      max = -1;
      if (i < p_.size() && p_[i] != '}' && !number(max)) return false;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    pos_ = i + 1;
    return true;
  }

  Status parse_quantifier(Node& node) {
    if (at_end()) return ok_status();
    size_t start = pos_;
    int min = 0, max = 0;
    char c = peek();
    if (c == '*') {
      min = 0, max = -1, ++pos_;
    } else if (c == '+') {
      min = 1, max = -1, ++pos_;
    } else if (c == '?') {
      min = 0, max = 1, ++pos_;
    } else if (c == '{' && parse_counted(min, max)) {
    } else {
      return ok_status();
    }
    if (node.kind != Node::Kind::Atom && node.kind != Node::Kind::Group) {
      return fail(fmt::format("repetition of an assertion at offset {}", start));
    }
    if (!at_end() && peek() == '?') ++pos_;  // lazy form: same language
    node.min = min;
    node.max = max;
    node.quant = std::string(p_.substr(start, pos_ - start));
    if (!at_end() && (peek() == '*' || peek() == '+' || peek() == '?')) {
      return fail(fmt::format("bad repetition operator at offset {}", pos_));
    }
    return ok_status();
  }

  static Node atom(std::string text, Side side) {
    Node n;
    n.kind = Node::Kind::Atom;
    n.text = std::move(text);
    n.side = side;
    return n;
  }

  static Node atom(std::string text, Side side, std::string bytes, ByteInfo info) {
    Node n = atom(std::move(text), side);
    n.bytes = std::move(bytes);
    n.info = std::move(info);
    return n;
  }

  static Node literal_atom(std::string text, UChar32 c) {
    Node n = atom(std::move(text), side_of_char(c));
    n.literal = c;
    n.bytes = c < 0x80 ? ascii_byte_forms()[c] : byte_class(icu::UnicodeSet(c, c));
    n.info = c < 0x80 ? ascii_byte_infos()[c] : byte_info(icu::UnicodeSet(c, c));
    return n;
  }

  static const ByteInfo* ascii_byte_infos() {
    static const std::vector<ByteInfo> infos = [] {
      std::vector<ByteInfo> out;
      for (UChar32 c = 0; c < 0x80; ++c) out.push_back(byte_info(icu::UnicodeSet(c, c)));
      return out;
    }();
    return infos.data();
  }

  // byte_class of each ASCII character, made once: patterns are mostly
  // ASCII literals.
  static const std::string* ascii_byte_forms() {
    static const std::vector<std::string> forms = [] {
      std::vector<std::string> out;
      for (UChar32 c = 0; c < 0x80; ++c) out.push_back(byte_class(icu::UnicodeSet(c, c)));
      return out;
    }();
    return forms.data();
  }

  // Decodes one UTF-8 character at pos_ and advances past it.
  UChar32 next_char() {
    int32_t i = static_cast<int32_t>(pos_);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(p_.data()), i, static_cast<int32_t>(p_.size()), c);
    pos_ = static_cast<size_t>(i);
    return c;
  }

  // "\x41" or "\x{263a}" after the backslash and the x; -1 when malformed.
  UChar32 parse_hex_escape() {
    auto hex = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    if (!at_end() && peek() == '{') {
      size_t i = pos_ + 1;
      long value = 0;
      while (i < p_.size() && hex(p_[i]) >= 0 && value <= 0x10FFFF)
        value = value * 16 + hex(p_[i++]);
      if (i == pos_ + 1 || i >= p_.size() || p_[i] != '}' || value > 0x10FFFF) return -1;
      pos_ = i + 1;
      return static_cast<UChar32>(value);
    }
    if (pos_ + 2 > p_.size() || hex(p_[pos_]) < 0 || hex(p_[pos_ + 1]) < 0) return -1;
    UChar32 value = hex(p_[pos_]) * 16 + hex(p_[pos_ + 1]);
    pos_ += 2;
    return value;
  }

  // A single-character escape after the backslash (not a class): the
  // character it stands for, or -1 for escapes that are not one character.
  static UChar32 simple_escape(char e) {
    switch (e) {
      case 'a':
        return 0x07;
      case 'f':
        return 0x0C;
      case 't':
        return 0x09;
      case 'n':
        return 0x0A;
      case 'r':
        return 0x0D;
      case 'v':
        return 0x0B;
      default:
        break;
    }
    if (static_cast<unsigned char>(e) < 0x80 && !std::isalnum(static_cast<unsigned char>(e))) {
      return static_cast<unsigned char>(e);
    }
    return -1;
  }

  Result<Node> parse_atom() {
    size_t start = pos_;
    char c = peek();
    const UnicodeClasses& u = unicode_classes();
    switch (c) {
      case '(':
        return parse_group();
      case '[':
        return parse_class();
      case '.': {
        ++pos_;
        static const std::string dot_bytes = byte_class_except_newline();
        Node n = atom(".", Side::Mixed, dot_bytes, u.dot_info);
        n.is_dot = true;
        n.broad = true;
        return n;
      }
      case '^':
      case '$': {
        ++pos_;
        Node n;
        n.kind = Node::Kind::Assert;
        n.text = std::string(1, c);
        return n;
      }
      case '*':
      case '+':
      case '?':
        return fail(fmt::format("missing argument to repetition operator at offset {}", pos_));
      case '\\': {
        if (pos_ + 1 >= p_.size()) return fail("trailing \\");
        char e = p_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'd':
            return atom(caseless("[" + u.digit_ranges + "]"), Side::Word, u.digit_bytes,
                        u.digit_info);
          case 'D':
            return atom(caseless("[" + u.not_digit_ranges + "]"), Side::Mixed, u.not_digit_bytes,
                        u.not_digit_info);
          case 's':
            return atom(caseless("[" + u.space_ranges + "]"), Side::NonWord, u.space_bytes,
                        u.space_info);
          case 'S': {
            Node n = atom(caseless("[" + u.not_space_ranges + "]"), Side::Mixed, u.not_space_bytes,
                          u.not_space_info);
            n.broad = true;
            return n;
          }
          case 'w': {
            Node n =
                atom(caseless("[" + u.word_ranges + "]"), Side::Word, u.word_bytes, u.word_info);
            n.word_class = true;
            return n;
          }
          case 'W':
            return atom(caseless("[" + u.not_word_ranges + "]"), Side::NonWord, u.not_word_bytes,
                        u.not_word_info);
          case 'b': {
            Node n;
            n.kind = Node::Kind::Boundary;
            return n;
          }
          case 'B':
            return fail("\\B is not supported");
          case 'A':
          case 'z': {
            Node n;
            n.kind = Node::Kind::Assert;
            n.text = std::string(p_.substr(start, 2));
            return n;
          }
          case 'x': {
            UChar32 value = parse_hex_escape();
            if (value < 0) return fail(fmt::format("invalid escape at offset {}", start));
            return literal_atom(std::string(p_.substr(start, pos_ - start)), value);
          }
          case 'p':
          case 'P': {
            // Unicode property classes pass through to RE2 unchanged.
            if (!at_end() && peek() == '{') {
              size_t close = p_.find('}', pos_);
              if (close == std::string_view::npos) return fail("missing } in \\p{...}");
              pos_ = close + 1;
            } else if (!at_end()) {
              ++pos_;
            }
            // Not classified: taken as any character.
            return atom(std::string(p_.substr(start, pos_ - start)), Side::Mixed,
                        byte_class(icu::UnicodeSet(0, 0x10FFFF)), u.any_info);
          }
          default: {
            UChar32 value = simple_escape(e);
            if (value < 0) {
              return fail(fmt::format("invalid escape sequence \\{} at offset {}", e, start));
            }
            return literal_atom(std::string(p_.substr(start, 2)), value);
          }
        }
      }
      default: {
        UChar32 value = next_char();
        if (value < 0) return fail(fmt::format("invalid UTF-8 at offset {}", start));
        return literal_atom(std::string(p_.substr(start, pos_ - start)), value);
      }
    }
  }

  Result<Node> parse_group() {
    size_t start = pos_;
    ++pos_;
    Node n;
    n.kind = Node::Kind::Group;
    if (!at_end() && peek() == '?') {
      // "(?:", "(?flags)", "(?flags:", "(?P<name>"
      size_t i = pos_ + 1;
      if (i < p_.size() && p_[i] == 'P') {
        size_t close = p_.find('>', i);
        if (close == std::string_view::npos) return fail("invalid named group");
        i = close + 1;
      } else {
        while (i < p_.size() && std::strchr("imsU-", p_[i]) != nullptr) ++i;
        if (i >= p_.size() || (p_[i] != ':' && p_[i] != ')')) {
          return fail(fmt::format("invalid group flags at offset {}", start));
        }
        if (p_[i] == ')') {
          Node flags;
          flags.kind = Node::Kind::Flags;
          flags.text = std::string(p_.substr(start, i + 1 - start));
          pos_ = i + 1;
          return flags;
        }
        ++i;
      }
      pos_ = i;
    }
    n.text = std::string(p_.substr(start, pos_ - start));
    ORX_TRY_LET(alts, parse_alternation());
    if (at_end() || peek() != ')')
      return fail(fmt::format("missing ) for group at offset {}", start));
    ++pos_;
    n.alts = std::move(alts);
    return n;
  }

  // Reads one class member at pos_ (a character or an escape) into `set`,
  // appending its translated text; `single` receives the character when it
  // is a single one (for ranges), else -1.
  Status parse_class_member(icu::UnicodeSet& set, std::string& text, UChar32& single) {
    const UnicodeClasses& u = unicode_classes();
    size_t start = pos_;
    single = -1;
    if (peek() == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
      size_t close = p_.find(":]", pos_ + 2);
      if (close == std::string_view::npos) return fail("invalid POSIX class");
      pos_ = close + 2;
      text += p_.substr(start, pos_ - start);
      set.add(0, 0x10FFFF);  // not classified: treated as mixed
      return ok_status();
    }
    if (peek() != '\\') {
      UChar32 value = next_char();
      if (value < 0) return fail(fmt::format("invalid UTF-8 at offset {}", start));
      text += p_.substr(start, pos_ - start);
      set.add(value);
      single = value;
      return ok_status();
    }
    if (pos_ + 1 >= p_.size()) return fail("trailing \\");
    char e = p_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case 'd':
        text += u.digit_ranges, set.addAll(u.digit);
        return ok_status();
      case 'D':
        text += u.not_digit_ranges, set.addAll(complement_of(u.digit));
        return ok_status();
      case 's':
        text += u.space_ranges, set.addAll(u.space);
        return ok_status();
      case 'S':
        text += u.not_space_ranges, set.addAll(complement_of(u.space));
        return ok_status();
      case 'w':
        text += u.word_ranges, set.addAll(u.word);
        return ok_status();
      case 'W':
        text += u.not_word_ranges, set.addAll(complement_of(u.word));
        return ok_status();
      case 'x': {
        UChar32 value = parse_hex_escape();
        if (value < 0) return fail(fmt::format("invalid escape at offset {}", start));
        text += p_.substr(start, pos_ - start);
        set.add(value);
        single = value;
        return ok_status();
      }
      case 'p':
      case 'P': {
        if (!at_end() && peek() == '{') {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) return fail("missing } in \\p{...}");
          pos_ = close + 1;
        } else if (!at_end()) {
          ++pos_;
        }
        text += p_.substr(start, pos_ - start);
        set.add(0, 0x10FFFF);
        return ok_status();
      }
      default: {
        UChar32 value = simple_escape(e);
        if (value < 0)
          return fail(fmt::format("invalid escape sequence \\{} at offset {}", e, start));
        text += p_.substr(start, 2);
        set.add(value);
        single = value;
        return ok_status();
      }
    }
  }

  Result<Node> parse_class() {
    size_t start = pos_;
    ++pos_;
    bool negated = !at_end() && peek() == '^';
    if (negated) ++pos_;
    std::string text = negated ? "[^" : "[";
    icu::UnicodeSet set;
    icu::UnicodeSet literals;  // the members that are not class escapes
    bool class_escape = false;
    bool first = true;
    while (!at_end() && (peek() != ']' || first)) {
      first = false;
      UChar32 lo;
      ORX_TRY(parse_class_member(set, text, lo));
      if (lo < 0) class_escape = true;
      if (lo >= 0) literals.add(lo);
      if (lo >= 0 && pos_ + 1 < p_.size() && peek() == '-' && p_[pos_ + 1] != ']') {
        text += '-';
        ++pos_;
        UChar32 hi;
        icu::UnicodeSet ignored;
        ORX_TRY(parse_class_member(ignored, text, hi));
        if (hi < 0 || hi < lo) return fail(fmt::format("invalid class range at offset {}", start));
        set.add(lo, hi);
        literals.add(lo, hi);
      }
    }
    if (at_end()) return fail(fmt::format("missing ] for class at offset {}", start));
    ++pos_;
    text += ']';
    if (class_escape && is_caseless(literals)) text = caseless(text);
    if (negated) set.complement();
    Node n = atom(std::move(text), side_of(set), byte_class(set), byte_info(set));
    icu::UnicodeSet excluded(set);
    excluded.complement();
    n.broad = excluded.size() < 64;
    return n;
  }
};

// ---------------------------------------------------------------------------
// Word-boundary translation

// What lies on one side of a \b: a known kind of character, the edge of the
// whole pattern, a ".*" (left side only), or something undecidable.
enum class Context : uint8_t { Word, NonWord, Edge, DotStar, Unknown };

Side merge(Side a, Side b) {
  return a == b ? a : Side::Mixed;
}

Side first_side(const Concat& c);
Side last_side(const Concat& c);

// The kind of the first (or last) character a node always consumes.
Side node_side(const Node& n, bool first) {
  if (n.min < 1) return Side::Mixed;
  if (n.kind == Node::Kind::Atom) return n.side;
  if (n.kind != Node::Kind::Group || n.alts.empty()) return Side::Mixed;
  Side s = first ? first_side(n.alts[0]) : last_side(n.alts[0]);
  for (const Concat& alt : n.alts) s = merge(s, first ? first_side(alt) : last_side(alt));
  return s;
}

Side first_side(const Concat& c) {
  for (const Node& n : c) {
    if (n.kind == Node::Kind::Flags) continue;
    return node_side(n, true);
  }
  return Side::Mixed;
}

Side last_side(const Concat& c) {
  for (auto it = c.rbegin(); it != c.rend(); ++it) {
    if (it->kind == Node::Kind::Flags) continue;
    return node_side(*it, false);
  }
  return Side::Mixed;
}

Context from_side(Side s) {
  if (s == Side::Word) return Context::Word;
  if (s == Side::NonWord) return Context::NonWord;
  return Context::Unknown;
}

struct BoundaryWalker {
  const UnicodeClasses& u = unicode_classes();
  std::string error;

  // Index of the nearest node before (step -1) or after (step +1) k that is
  // not a flag setting; -1 when there is none.
  static long neighbour(const Concat& c, long k, long step) {
    for (long i = k + step; i >= 0 && i < static_cast<long>(c.size()); i += step) {
      if (c[i].kind != Node::Kind::Flags) return i;
    }
    return -1;
  }

  Context left_of(const Concat& c, long k, Context outer) {
    long i = neighbour(c, k, -1);
    if (i < 0) return outer;
    const Node& n = c[i];
    if (n.kind == Node::Kind::Atom && n.is_dot && n.min == 0 && n.max == -1)
      return Context::DotStar;
    return from_side(node_side(n, false));
  }

  Context right_of(const Concat& c, long k, Context outer) {
    long i = neighbour(c, k, +1);
    if (i < 0) return outer;
    return from_side(node_side(c[i], true));
  }

  // Rewrites every \b of `c`, whose surroundings are `left` and `right`.
  void walk(Concat& c, Context left, Context right) {
    for (long k = 0; k < static_cast<long>(c.size()); ++k) {
      Node& n = c[k];
      if (n.kind == Node::Kind::Group) {
        // A repeated group would meet itself on either side.
        bool single = n.max == 1;
        Context gl = single ? left_of(c, k, left) : Context::Unknown;
        Context gr = single ? right_of(c, k, right) : Context::Unknown;
        if (gl == Context::DotStar) gl = Context::Unknown;
        for (Concat& alt : n.alts) walk(alt, gl, gr);
      } else if (n.kind == Node::Kind::Boundary) {
        translate(c, k, left, right);
      }
    }
  }

  void translate(Concat& c, long k, Context outer_left, Context outer_right) {
    const std::string word = caseless("[" + u.word_ranges + "]");
    const std::string non_word = caseless("[^" + u.word_ranges + "]");
    Context l = left_of(c, k, outer_left);
    Context r = right_of(c, k, outer_right);
    std::string& out = c[k].text;
    std::string& bytes = c[k].bytes;
    auto known = [](Context x) { return x == Context::Word || x == Context::NonWord; };
    if (known(l) && known(r)) {
      // Decided by the pattern itself: always true, or never.
      out = bytes = l != r ? "" : "[^\\x00-\\x{10ffff}]";
      c[k].zero_width = true;
    } else if (l == Context::Edge && known(r)) {
      // Nothing of the pattern precedes: take one character before it.
      out = r == Context::Word ? "(?:^|" + non_word + ")" : word;
      bytes = r == Context::Word ? "(?:^|" + u.not_word_bytes + ")" : u.word_bytes;
      c[k].info = r == Context::Word ? u.not_word_info : u.word_info;
    } else if (known(l) && r == Context::Edge) {
      out = l == Context::Word ? "(?:" + non_word + "|$)" : word;
      bytes = l == Context::Word ? "(?:" + u.not_word_bytes + "|$)" : u.word_bytes;
      c[k].info = l == Context::Word ? u.not_word_info : u.word_info;
    } else if (l == Context::DotStar && known(r)) {
      // ".*\b": the character before the boundary is the last one of ".*",
      // or, when ".*" is empty, the one before it.
      long dot = neighbour(c, k, -1);
      Context before = left_of(c, dot, outer_left);
      if (!known(before)) {
        error = "word boundary after '.*' at the start of a pattern";
        return;
      }
      bool need_word = r == Context::NonWord;
      std::string last = need_word ? word : caseless("[^" + u.word_ranges + "\\n]");
      const std::string& last_bytes = need_word ? u.word_bytes : u.not_word_nl_bytes;
      bool empty_ok = (before == Context::Word) == need_word;
      out = empty_ok ? "(?:.*" + last + ")?" : ".*" + last;
      // An unbounded loop: Latin-1 "." (any byte but a line feed) covers it.
      bytes = empty_ok ? "(?:.*" + last_bytes + ")?" : ".*" + last_bytes;
      c[dot].dropped = true;
      c[k].absorbed_loop = true;
      c[k].info = u.dot_info;
    } else {
      error = "word boundary in a position that cannot be translated";
    }
  }
};

// The text of one node that is not a group, in the full or the byte form.
const std::string& node_text(const Node& n, bool bytes) {
  bool has_byte_form = n.kind == Node::Kind::Atom || n.kind == Node::Kind::Boundary;
  return bytes && has_byte_form ? n.bytes : n.text;
}

// Emits the alternatives in the full form, or in the byte form when `bytes`.
void emit(const std::vector<Concat>& alts, std::string& out, bool bytes = false) {
  for (size_t a = 0; a < alts.size(); ++a) {
    if (a > 0) out += '|';
    for (const Node& n : alts[a]) {
      if (n.dropped) continue;
      if (n.kind == Node::Kind::Group) {
        out += n.text;
        emit(n.alts, out, bytes);
        out += ')';
      } else {
        out += node_text(n, bytes);
      }
      out += n.quant;
    }
  }
}

// True when every atom has its byte form (a byte form is never empty).
bool has_byte_forms(const std::vector<Concat>& alts) {
  for (const Concat& c : alts) {
    for (const Node& n : c) {
      if (n.kind == Node::Kind::Atom && n.bytes.empty()) return false;
      if (n.kind == Node::Kind::Group && !has_byte_forms(n.alts)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Screening form

// A loop over an atom that matches nearly every character (".*", "[^']+",
// ".{1,200}"): it stays open across almost any text, so a combined automaton
// of many such rules has to remember every combination of open loops.
bool breaks_screen(const Node& n) {
  if (n.absorbed_loop) return true;
  return n.kind == Node::Kind::Atom && n.broad && (n.max == -1 || n.max > 16);
}

bool has_broad_loop(const std::vector<Concat>& alts) {
  for (const Concat& c : alts) {
    for (const Node& n : c) {
      if (breaks_screen(n)) return true;
      if (n.kind == Node::Kind::Group && has_broad_loop(n.alts)) return true;
    }
  }
  return false;
}

// Flags other than case folding change what "." or the anchors mean; such
// patterns are screened by themselves.
bool only_case_flags(const std::vector<Concat>& alts) {
  auto flags_ok = [](std::string_view text) {
    if (text.size() < 2 || text[0] != '(' || text[1] != '?' || text.substr(0, 3) == "(?P") {
      return true;
    }
    for (char c : text.substr(2)) {
      if (c == ':' || c == ')') break;
      if (c != 'i' && c != '-') return false;
    }
    return true;
  };
  for (const Concat& c : alts) {
    for (const Node& n : c) {
      if ((n.kind == Node::Kind::Flags || n.kind == Node::Kind::Group) && !flags_ok(n.text)) {
        return false;
      }
      if (n.kind == Node::Kind::Group && !only_case_flags(n.alts)) return false;
    }
  }
  return true;
}

// Case folding after a flag setting or a group opening, given the state before.
bool case_folding_after(std::string_view flags, bool before) {
  if (flags.substr(0, 2) != "(?" || flags.substr(0, 3) == "(?P") return before;
  bool on = true;
  for (char c : flags.substr(2)) {
    if (c == ':' || c == ')') break;
    if (c == '-') on = false;
    if (c == 'i') before = on;
  }
  return before;
}

// A rough measure of how rarely a piece of pattern matches in ordinary text:
// punctuation is rarer than letters, digits and spaces.
int weight_of(const std::vector<Concat>& alts);

int weight_of(const Node& n) {
  int w = 0;
  if (n.kind == Node::Kind::Atom) {
    if (n.literal >= 0) {
      w = n.literal < 0x80 && (std::isalnum(n.literal) || n.literal == ' ') ? 1 : 3;
    } else {
      w = n.is_dot ? 0 : 1;
    }
  } else if (n.kind == Node::Kind::Group) {
    w = weight_of(n.alts);
  }
  return w * std::min(n.min, 8);
}

int weight_of(const std::vector<Concat>& alts) {
  int best = -1;
  for (const Concat& c : alts) {
    int w = 0;
    for (const Node& n : c) w += weight_of(n);
    best = best < 0 ? w : std::min(best, w);
  }
  return std::max(best, 0);
}

// ---------------------------------------------------------------------------
// Factors
//
// A factor of a byte form is a string that every match of it holds, with
// bounds on what the match holds before and after that string (see
// ByteReach). They are found on the tree, node by node: a node whose byte
// form matches only a few strings of ASCII characters (a literal, a small
// class, a group of such alternatives) is exact; a run of exact nodes that
// every match passes through gives the concatenations of their strings; a
// group that every match passes through once gives the factors of each of
// its alternatives. Of the choices a sequence offers, the one whose strings
// should be rarest in ordinary text is kept.

constexpr size_t kMaxExactStrings = 64;
constexpr size_t kMaxFactorLength = 48;

ByteReach join(const ByteReach& a, const ByteReach& b) {
  ByteReach out = a;
  out.bytes.add_all(b.bytes);
  out.max = (a.max < 0 || b.max < 0) ? -1 : a.max + b.max;
  return out;
}

ByteReach reach_of(const Concat& c, size_t begin, size_t end);

// Everything node n can consume.
ByteReach reach_of(const Node& n) {
  if (n.dropped || n.max == 0) return {};
  ByteReach one;
  switch (n.kind) {
    case Node::Kind::Flags:
    case Node::Kind::Assert:
      return {};
    case Node::Kind::Boundary:
      if (n.zero_width) return {};
      return {n.info.bytes, n.info.wide || n.absorbed_loop ? -1 : 1};
    case Node::Kind::Atom:
      one = {n.info.bytes, n.info.wide ? -1 : 1};
      break;
    case Node::Kind::Group:
      for (const Concat& alt : n.alts) {
        ByteReach r = reach_of(alt, 0, alt.size());
        one.bytes.add_all(r.bytes);
        one.max = (one.max < 0 || r.max < 0) ? -1 : std::max(one.max, r.max);
      }
      break;
  }
  if (one.max == 0) return one;
  if (one.max < 0 || n.max < 0) return {one.bytes, -1};
  return {one.bytes, one.max * n.max};
}

ByteReach reach_of(const Concat& c, size_t begin, size_t end) {
  ByteReach out;
  for (size_t i = begin; i < end; ++i) out = join(out, reach_of(c[i]));
  return out;
}

using Strings = std::vector<std::string>;

// Every concatenation of a string of a with one of b; nothing when there
// would be too many or too long ones.
std::optional<Strings> cross(const Strings& a, const Strings& b) {
  if (a.size() * b.size() > kMaxExactStrings) return std::nullopt;
  Strings out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (x.size() + y.size() > kMaxFactorLength) return std::nullopt;
      std::string xy = x + y;
      if (std::find(out.begin(), out.end(), xy) == out.end()) out.push_back(std::move(xy));
    }
  }
  return out;
}

std::optional<Strings> exact_of(const Concat& c);

// The strings node n matches (letters in lower case), when they are few.
std::optional<Strings> exact_of(const Node& n) {
  if (n.dropped) return Strings{""};
  Strings one;
  switch (n.kind) {
    case Node::Kind::Flags:
    case Node::Kind::Assert:
      return Strings{""};
    case Node::Kind::Boundary:
      if (n.zero_width) return Strings{""};
      return std::nullopt;
    case Node::Kind::Atom:
      if (!n.info.exact) return std::nullopt;
      for (char ch : n.info.chars) one.emplace_back(1, ch);
      break;
    case Node::Kind::Group:
      for (const Concat& alt : n.alts) {
        std::optional<Strings> e = exact_of(alt);
        if (!e) return std::nullopt;
        for (std::string& x : *e) {
          if (std::find(one.begin(), one.end(), x) == one.end()) one.push_back(std::move(x));
        }
      }
      if (one.size() > kMaxExactStrings) return std::nullopt;
      break;
  }
  if (n.max != 1) return std::nullopt;
  if (n.min == 0 && std::find(one.begin(), one.end(), "") == one.end()) one.emplace_back();
  return one;
}

std::optional<Strings> exact_of(const Concat& c) {
  Strings out{""};
  for (const Node& n : c) {
    std::optional<Strings> e = exact_of(n);
    if (!e) return std::nullopt;
    std::optional<Strings> joined = cross(out, *e);
    if (!joined) return std::nullopt;
    out = std::move(*joined);
  }
  return out;
}

// How often a byte turns up in ordinary text, roughly: letters by their
// frequency in English, scaled up because letters come in words (a short
// word is far more common than its letters' product says), then spaces,
// digits, common punctuation and the rest.
double byte_frequency(uint8_t b) {
  static constexpr double kLetters[26] = {8.2,  1.5, 2.8, 4.3, 12.7, 2.2,  2.0, 6.1, 7.0,
                                          0.15, 0.8, 4.0, 2.4, 6.7,  7.5,  1.9, 0.1, 6.0,
                                          6.3,  9.1, 2.8, 1.0, 2.4,  0.15, 2.0, 0.07};
  if (std::isalpha(b)) return std::min(0.3, kLetters[std::tolower(b) - 'a'] / 100 * 2.6);
  if (b == ' ') return 0.15;
  if (b == '.' || b == ',') return 0.01;
  if (std::isdigit(b)) return 0.003;
  if (b == '\'' || b == '"' || b == '-' || b == '(' || b == ')' || b == ':' || b == ';' ||
      b == '/' || b == '\n') {
    return 0.002;
  }
  return 0.0005;
}

double rarity_cost(const std::vector<Factor>& factors) {
  double cost = 0;
  for (const Factor& f : factors) {
    double p = 1;
    for (char ch : f.text) p *= byte_frequency(static_cast<uint8_t>(ch));
    cost += p;
  }
  return cost;
}

struct FactorChoice {
  std::vector<Factor> factors;
  double cost = 0;
};

void keep_better(std::optional<FactorChoice>& best, std::vector<Factor> factors) {
  double cost = rarity_cost(factors);
  if (!best || cost < best->cost) best = FactorChoice{std::move(factors), cost};
}

// The rarest factors of the nodes [begin, end) of c, whose matches have at
// most `left` before them and `right` after them.
std::optional<FactorChoice> choose_factors(const Concat& c, size_t begin, size_t end,
                                           const ByteReach& left, const ByteReach& right) {
  std::optional<FactorChoice> best;
  auto around = [&](size_t from, size_t to) {
    return std::pair{join(left, reach_of(c, begin, from)), join(reach_of(c, to, end), right)};
  };
  // Runs of exact nodes.
  size_t i = begin;
  while (i < end) {
    std::optional<Strings> first = exact_of(c[i]);
    if (!first) {
      ++i;
      continue;
    }
    size_t start = i;
    Strings run = std::move(*first);
    ++i;
    while (i < end) {
      std::optional<Strings> next = exact_of(c[i]);
      if (!next) break;
      std::optional<Strings> joined = cross(run, *next);
      if (!joined) break;
      run = std::move(*joined);
      ++i;
    }
    if (std::find(run.begin(), run.end(), "") != run.end()) continue;
    auto [before, after] = around(start, i);
    std::vector<Factor> factors;
    for (std::string& text : run) factors.push_back({std::move(text), before, after});
    keep_better(best, std::move(factors));
  }
  for (size_t k = begin; k < end; ++k) {
    const Node& n = c[k];
    if (n.dropped || n.min < 1) continue;
    if (n.kind == Node::Kind::Atom && n.info.exact && n.max != 1) {
      // One of the characters of a repeated atom, the others on either side.
      auto [before, after] = around(k, k + 1);
      ByteReach self = reach_of(n);
      std::vector<Factor> factors;
      for (char ch : n.info.chars) {
        factors.push_back({std::string(1, ch), join(before, self), join(self, after)});
      }
      keep_better(best, std::move(factors));
    } else if (n.kind == Node::Kind::Group && n.max == 1) {
      // Each alternative of a group that every match passes through once.
      auto [before, after] = around(k, k + 1);
      std::vector<Factor> factors;
      bool all = true;
      for (const Concat& alt : n.alts) {
        std::optional<FactorChoice> inner = choose_factors(alt, 0, alt.size(), before, after);
        if (!inner) {
          all = false;
          break;
        }
        for (Factor& f : inner->factors) factors.push_back(std::move(f));
      }
      if (all) keep_better(best, std::move(factors));
    }
  }
  return best;
}

// ---------------------------------------------------------------------------
// Screening form (continued)

struct Screen {
  std::string text;
  int weight = -1;
  bool exact = true;
  // Factors of the byte form of `text` (only worked out for byte forms).
  std::optional<std::vector<Factor>> factors;
};

Screen screen_alternatives(const std::vector<Concat>& alts, bool& folding, bool bytes);

std::string with_folding(const std::string& text, bool folding) {
  return (folding ? "(?i:" : "(?-i:") + text + ")";
}

// The loop-free segments of a sequence are the stretches between broad
// loops; every match of the sequence contains a match of each of them. The
// screen of the sequence is the segment that should match most rarely.
Screen screen_sequence(const Concat& c, bool& folding, bool bytes) {
  Screen best{"", -1, false, std::nullopt};
  std::string segment;
  size_t segment_begin = 0;
  int weight = 0;
  bool segment_folding = folding;
  bool exact = true;
  // Nodes a match passes through after c[segment_begin, end) within the
  // segment: the head of a group that follows it (see below).
  Concat taken_in;
  auto factors_of = [&](size_t end) -> std::optional<std::vector<Factor>> {
    if (!bytes) return std::nullopt;
    Concat nodes(c.begin() + static_cast<long>(segment_begin), c.begin() + static_cast<long>(end));
    nodes.insert(nodes.end(), taken_in.begin(), taken_in.end());
    std::optional<FactorChoice> choice = choose_factors(nodes, 0, nodes.size(), {}, {});
    if (!choice) return std::nullopt;
    return std::move(choice->factors);
  };
  auto close_segment = [&](size_t end) {
    if (weight > best.weight) {
      best = {with_folding(segment, segment_folding), weight, false, factors_of(end)};
    }
    segment.clear();
    weight = 0;
    segment_folding = folding;
    segment_begin = end + 1;
    taken_in.clear();
  };
  for (size_t k = 0; k < c.size(); ++k) {
    const Node& n = c[k];
    if (breaks_screen(n)) {
      exact = false;
      close_segment(k);
      continue;
    }
    if (n.dropped) continue;
    if (n.kind == Node::Kind::Flags) {
      segment += n.text;
      folding = case_folding_after(n.text, folding);
      continue;
    }
    if (n.kind == Node::Kind::Group && has_broad_loop(n.alts)) {
      exact = false;
      // A group that every match enters, with one alternative: its first
      // pass starts with the loop-free head of that alternative, so the open
      // segment takes the head in ("select" before "(/\*.*\*/)+" becomes
      // "select/\*").
      if (n.min > 0 && n.alts.size() == 1 && weight > 0) {
        const Concat& alt = n.alts[0];
        size_t head = 0;
        while (head < alt.size() && !alt[head].dropped && !breaks_screen(alt[head]) &&
               !(alt[head].kind == Node::Kind::Group && has_broad_loop(alt[head].alts))) {
          ++head;
        }
        if (head > 0) {
          Concat nodes(alt.begin(), alt.begin() + static_cast<long>(head));
          segment += n.text;
          emit({nodes}, segment, bytes);
          segment += ')';
          for (const Node& h : nodes) weight += weight_of(h);
          taken_in = std::move(nodes);
        }
      }
      close_segment(k);
      // A group that a match must pass through contributes the screen of one
      // pass through it.
      bool inner = case_folding_after(n.text, folding);
      Screen g = screen_alternatives(n.alts, inner, bytes);
      if (n.min > 0 && g.weight > best.weight) {
        best = {"(?:" + g.text + ")", g.weight, false, std::move(g.factors)};
      }
      continue;
    }
    if (n.kind == Node::Kind::Group) {
      segment += n.text;
      emit(n.alts, segment, bytes);
      segment += ')';
    } else {
      segment += node_text(n, bytes);
    }
    segment += n.quant;
    weight += weight_of(n);
  }
  if (exact) return {with_folding(segment, segment_folding), weight, true, factors_of(c.size())};
  close_segment(c.size());
  return best;
}

Screen screen_alternatives(const std::vector<Concat>& alts, bool& folding, bool bytes) {
  Screen out{"", -1, true, std::vector<Factor>{}};
  for (size_t a = 0; a < alts.size(); ++a) {
    Screen s = screen_sequence(alts[a], folding, bytes);
    if (a > 0) out.text += '|';
    out.text += s.text;
    out.weight = out.weight < 0 ? s.weight : std::min(out.weight, s.weight);
    out.exact = out.exact && s.exact;
    if (out.factors && s.factors) {
      for (Factor& f : *s.factors) out.factors->push_back(std::move(f));
    } else {
      out.factors.reset();
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Bounded gaps

bool is_gap_delimiter(const Node& n) {
  return n.kind == Node::Kind::Atom && n.min == 1 && n.max == 1 && n.literal > 0 &&
         n.literal < 0x80 && n.literal != '\n' && std::ispunct(n.literal) && n.literal != '_';
}

bool is_word_run(const Node& n) {
  return n.kind == Node::Kind::Atom && n.word_class && n.min == 1 && n.max == -1;
}

std::optional<GapShape> gap_shape(const std::vector<Concat>& alts) {
  if (alts.size() != 1) return std::nullopt;
  std::vector<const Node*> nodes;
  for (const Node& n : alts[0]) {
    if (n.kind == Node::Kind::Flags) {
      // Only case folding may be switched on; punctuation and \w ignore it.
      if (n.text != "(?i)") return std::nullopt;
      continue;
    }
    nodes.push_back(&n);
  }
  if (nodes.size() != 6) return std::nullopt;
  const Node& gap = *nodes[2];
  bool gap_ok =
      gap.kind == Node::Kind::Atom && gap.is_dot && gap.max >= 0 && gap.quant.back() == '}';
  if (!is_word_run(*nodes[0]) || !is_gap_delimiter(*nodes[1]) || !gap_ok ||
      !is_gap_delimiter(*nodes[3]) || !is_word_run(*nodes[4]) || !is_gap_delimiter(*nodes[5])) {
    return std::nullopt;
  }
  return GapShape{static_cast<char>(nodes[1]->literal), static_cast<char>(nodes[3]->literal),
                  static_cast<char>(nodes[5]->literal), gap.min, gap.max};
}

bool is_word_char(UChar32 c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  return unicode_classes().word.contains(c);
}

// Reads the character at i and advances; ill-formed bytes read as U+FFFD.
UChar32 next_code_point(std::string_view text, size_t& i) {
  auto b = static_cast<uint8_t>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : c;
}

}  // namespace

bool gap_match(const GapShape& shape, std::string_view text) {
  // Positions (in characters) of every A preceded by a word character, since
  // the last line feed and not yet too far back to reach any later B.
  std::vector<int64_t> opens;
  size_t head = 0;
  int64_t index = 0;
  bool prev_word = false;
  size_t i = 0;
  while (i < text.size()) {
    UChar32 c = next_code_point(text, i);
    if (c == '\n') {
      opens.clear();
      head = 0;
    } else {
      if (c == shape.open && prev_word) {
        // Entries before this one's reach are dead for every later B.
        while (head < opens.size() && opens[head] < index - 1 - shape.max_gap) ++head;
        if (head > 1024 && head * 2 > opens.size()) {
          opens.erase(opens.begin(), opens.begin() + static_cast<long>(head));
          head = 0;
        }
        opens.push_back(index);
      }
      if (c == shape.close && head < opens.size()) {
        // Is this B followed by \w+ C? Word runs after different B's never
        // overlap (B is not a word character), so the look-ahead stays linear.
        size_t j = i;
        int64_t run = 0;
        UChar32 d = -1;
        while (j < text.size()) {
          d = next_code_point(text, j);
          if (!is_word_char(d)) break;
          ++run;
        }
        if (run > 0 && d == shape.end) {
          // The latest A that leaves at least min_gap characters before B.
          int64_t latest_allowed = index - 1 - shape.min_gap;
          int64_t earliest_allowed = index - 1 - shape.max_gap;
          while (head < opens.size() && opens[head] < earliest_allowed) ++head;
          auto it = std::upper_bound(opens.begin() + static_cast<long>(head), opens.end(),
                                     latest_allowed);
          if (it != opens.begin() + static_cast<long>(head) && *(it - 1) >= earliest_allowed) {
            return true;
          }
        }
      }
    }
    prev_word = is_word_char(c);
    ++index;
  }
  return false;
}

Result<PatternTranslation> translate_pattern(std::string_view pattern) {
  PatternParser parser(pattern);
  ORX_TRY_LET(tree, parser.parse());
  BoundaryWalker walker;
  for (Concat& alt : tree) walker.walk(alt, Context::Edge, Context::Edge);
  if (!walker.error.empty()) return fail(walker.error);
  PatternTranslation out;
  emit(tree, out.full);
  bool folding = false;
  Screen screen = screen_alternatives(tree, folding, false);
  out.exact = screen.exact || !only_case_flags(tree);
  out.screen = out.exact ? out.full : screen.text;
  // Other flags could change what "." matches; such patterns get no byte form.
  if (has_byte_forms(tree) && only_case_flags(tree)) {
    bool byte_folding = false;
    Screen bytes = screen_alternatives(tree, byte_folding, true);
    if (out.exact) {
      emit(tree, out.byte_screen, true);
    } else {
      out.byte_screen = std::move(bytes.text);
    }
    if (bytes.factors) out.factors = std::move(*bytes.factors);
  }
  out.gap = gap_shape(tree);
  return out;
}

// ---------------------------------------------------------------------------
// UTF-8 helpers

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}
