/*
 * Scans source text on demand: each next() call resumes at end_, skips whitespace and line
 * comments, and picks one token by its first character. The two offsets start_ and end_ are the
 * only state that moves between calls, so the span of the last match is also where the following
 * scan begins, after an error as well as after a token. One keyword table serves both directions,
 * from source word to kind while scanning and from kind back to word for callers.
 */
#include "lexer.h"

#include "text.h"

const char* token_kind_name(TokenKind kind) {
  // The names come from the same macro list as the enum, so the kind's numeric value is a valid
  // index and a kind added to the list gets its name here too.
  static const char* const kNames[] = {
#define ORX_TOKEN_NAME(name) #name,
      ORX_TOKEN_KINDS(ORX_TOKEN_NAME)
#undef ORX_TOKEN_NAME
  };
  return kNames[static_cast<int>(kind)];
}

bool Token::operator==(const Token& other) const {
  if (kind != other.kind) return false;
  // Only the payload that belongs to the kind is compared. Keywords and punctuation reach the text
  // comparison with empty strings, because next() clears the text first.
  if (kind == TokenKind::Number) return number == other.number;
  return text == other.text;
}

std::string token_to_string(const Token& token) {
  std::string out = token_kind_name(token.kind);
  switch (token.kind) {
    case TokenKind::Identifier:
    case TokenKind::StringLiteral:
      out += '(' + quote_escaped(token.text) + ')';
      break;
    case TokenKind::Number:
      out += '(' + float_debug(token.number) + ')';
      break;
    default:
      break;
  }
  return out;
}

namespace {

struct Keyword {
  const char* text;
  TokenKind kind;
};

// Matching is case-sensitive, so "Vacuum" is a keyword and "vacuum" an identifier. Each kind
// appears once, which gives keyword_text a single spelling to return.
constexpr Keyword kKeywords[] = {
    {"dock", TokenKind::Dock},         {"system", TokenKind::System},
    {"launch", TokenKind::Launch},     {"orbit", TokenKind::Orbit},
    {"transmit", TokenKind::Transmit}, {"permit", TokenKind::Permit},
    {"jettison", TokenKind::Jettison}, {"return", TokenKind::Return},
    {"if", TokenKind::If},             {"else", TokenKind::Else},
    {"ref", TokenKind::Ref},           {"Vacuum", TokenKind::Vacuum},
    {"true", TokenKind::True},         {"false", TokenKind::False},
    {"clip", TokenKind::Clip},         {"capsule", TokenKind::Capsule},
    {"extends", TokenKind::Extends},   {"self", TokenKind::SelfKw},
    {"super", TokenKind::SuperKw},     {"fn", TokenKind::Fn},
    {"explore", TokenKind::Explore},   {"divert", TokenKind::Divert},
    {"match", TokenKind::Match},       {"spawn", TokenKind::Spawn},
    {"send", TokenKind::Send},         {"receive", TokenKind::Receive},
    {"to", TokenKind::To},             {"chamber", TokenKind::Chamber},
    {"as", TokenKind::As},             {"for", TokenKind::For},
    {"in", TokenKind::In},             {"and", TokenKind::And},
    {"or", TokenKind::Or},             {"not", TokenKind::Not},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word_char(char c) { return is_word_start(c) || is_digit(c); }
bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

TokenKind keyword_or_identifier(std::string_view word) {
  for (const Keyword& keyword : kKeywords) {
    if (word == keyword.text) return keyword.kind;
  }
  return TokenKind::Identifier;
}

}  // namespace

const char* keyword_text(TokenKind kind) {
  for (const Keyword& keyword : kKeywords) {
    if (keyword.kind == kind) return keyword.text;
  }
  return nullptr;
}

LexOutcome Lexer::error_until(size_t end) {
  // start_ already marks the first byte of the failed match, so only the end is set here.
  end_ = end;
  return LexOutcome::Error;
}

void Lexer::skip_interpreter_line() {
  if (!source_.starts_with("#!")) return;
  size_t newline = source_.find('\n');
  // The scan resumes on the newline itself, which next() skips as whitespace. For "#!x\ndock" end_
  // becomes 3 and the first token starts at 4.
  start_ = end_ = newline == std::string_view::npos ? source_.size() : newline;
}

LexOutcome Lexer::next(Token& token) {
  const std::string_view src = source_;
  size_t pos = end_;
  // Skip whitespace and line comments.
  for (;;) {
    while (pos < src.size() && is_whitespace(src[pos])) ++pos;
    // Tested before the switch below, which would otherwise turn "//" into two Slash tokens.
    if (pos + 1 < src.size() && src[pos] == '/' && src[pos + 1] == '/') {
      size_t newline = src.find('\n', pos);
      pos = newline == std::string_view::npos ? src.size() : newline;
      continue;
    }
    break;
  }
  // Set before the end test, so that End reports an empty span at the end of the text.
  start_ = end_ = pos;
  if (pos >= src.size()) return LexOutcome::End;

  // A caller may reuse one Token, and a payload left from the previous call would disturb
  // operator==.
  token.text.clear();
  token.number = 0;
  auto emit = [&](TokenKind kind, size_t length) {
    token.kind = kind;
    end_ = pos + length;
    return LexOutcome::Token;
  };
  auto next_is = [&](char c) { return pos + 1 < src.size() && src[pos + 1] == c; };

  const char c = src[pos];
  switch (c) {
    case '+': return emit(TokenKind::Plus, 1);
    case '-': return emit(TokenKind::Minus, 1);
    case '*': return emit(TokenKind::Star, 1);
    case '/': return emit(TokenKind::Slash, 1);
    case '%': return emit(TokenKind::Percent, 1);
    case '{': return emit(TokenKind::LBrace, 1);
    case '}': return emit(TokenKind::RBrace, 1);
    case '(': return emit(TokenKind::LParen, 1);
    case ')': return emit(TokenKind::RParen, 1);
    case '[': return emit(TokenKind::LBracket, 1);
    case ']': return emit(TokenKind::RBracket, 1);
    case '.': return emit(TokenKind::Dot, 1);
    case ',': return emit(TokenKind::Comma, 1);
    case ':': return emit(TokenKind::Colon, 1);
    case '=':
      // The two-character forms are tried before the single "=", so "===" gives Equals and then
      // Assign.
      if (next_is('=')) return emit(TokenKind::Equals, 2);
      if (next_is('>')) return emit(TokenKind::FatArrow, 2);
      return emit(TokenKind::Assign, 1);
    case '!': return next_is('=') ? emit(TokenKind::NotEqual, 2) : emit(TokenKind::Bang, 1);
    case '<': return next_is('=') ? emit(TokenKind::LessEqual, 2) : emit(TokenKind::Less, 1);
    case '>': return next_is('=') ? emit(TokenKind::GreaterEqual, 2) : emit(TokenKind::Greater, 1);
    case '|': return next_is('|') ? emit(TokenKind::OrOr, 2) : emit(TokenKind::Pipe, 1);
    case '&':
      if (next_is('&')) return emit(TokenKind::AndAnd, 2);
      return error_until(pos + 1);
    case '"': {
      size_t i = pos + 1;
      while (i < src.size() && src[i] != '"') {
        if (src[i] == '\\') {
          // A backslash needs a character after it on the same line. Otherwise the error span
          // stops just before the backslash.
          if (i + 1 >= src.size() || src[i + 1] == '\n') return error_until(i);
          // The escaped character may be several bytes long; none of them
          // can be a quote, so stepping over the backslash alone and letting
          // the loop consume the rest is equivalent.
          i += 2;
          continue;
        }
        ++i;
      }
      if (i >= src.size()) return error_until(src.size());
      token.text.assign(src.substr(pos, i + 1 - pos));
      return emit(TokenKind::StringLiteral, i + 1 - pos);
    }
    default:
      break;
  }

  if (is_digit(c)) {
    size_t i = pos;
    while (i < src.size() && is_digit(src[i])) ++i;
    // The dot joins the number only when a digit follows, so "1.x" gives Number, Dot, Identifier.
    if (i + 1 < src.size() && src[i] == '.' && is_digit(src[i + 1])) {
      i += 1;
      while (i < src.size() && is_digit(src[i])) ++i;
    }
    // Digits with an optional fraction always parse: too large a number is
    // infinity, too small a one zero.
    token.number = parse_float(src.substr(pos, i - pos))->value;
    return emit(TokenKind::Number, i - pos);
  }

  if (is_word_start(c)) {
    size_t i = pos;
    while (i < src.size() && is_word_char(src[i])) ++i;
    std::string_view word = src.substr(pos, i - pos);
    TokenKind kind = keyword_or_identifier(word);
    // Keywords keep an empty text; their spelling comes from keyword_text.
    if (kind == TokenKind::Identifier) token.text.assign(word);
    return emit(kind, i - pos);
  }

  // One unrecognised UTF-8 character: the lead byte and its continuation bytes.
  size_t i = pos + 1;
  // The expected length is only an upper bound. A lead byte followed by "a" gives a one-byte span,
  // and the "a" is scanned normally on the next call.
  int expected = utf8_sequence_length(static_cast<unsigned char>(c));
  while (i < src.size() && i < pos + expected && (static_cast<unsigned char>(src[i]) & 0xC0) == 0x80) ++i;
  return error_until(i);
}
