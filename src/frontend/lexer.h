// Lexer: turns source text into Tokens, one call to next() at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Token kinds, in their declared order.
#define ORX_TOKEN_KINDS(X) \
  X(Comment)               \
  X(Dock)                  \
  X(System)                \
  X(Launch)                \
  X(Orbit)                 \
  X(Transmit)              \
  X(Permit)                \
  X(Jettison)              \
  X(Return)                \
  X(If)                    \
  X(Else)                  \
  X(Ref)                   \
  X(Vacuum)                \
  X(True)                  \
  X(False)                 \
  X(Clip)                  \
  X(Capsule)               \
  X(Extends)               \
  X(SelfKw)                \
  X(SuperKw)               \
  X(Fn)                    \
  X(Explore)               \
  X(Divert)                \
  X(Match)                 \
  X(Spawn)                 \
  X(Send)                  \
  X(Receive)               \
  X(To)                    \
  X(Chamber)               \
  X(As)                    \
  X(For)                   \
  X(In)                    \
  X(And)                   \
  X(Or)                    \
  X(Not)                   \
  X(Plus)                  \
  X(Minus)                 \
  X(Star)                  \
  X(Slash)                 \
  X(Percent)               \
  X(Equals)                \
  X(NotEqual)              \
  X(LessEqual)             \
  X(GreaterEqual)          \
  X(FatArrow)              \
  X(AndAnd)                \
  X(OrOr)                  \
  X(Bang)                  \
  X(Assign)                \
  X(Less)                  \
  X(Greater)               \
  X(LBrace)                \
  X(RBrace)                \
  X(LParen)                \
  X(RParen)                \
  X(LBracket)              \
  X(RBracket)              \
  X(Dot)                   \
  X(Comma)                 \
  X(Colon)                 \
  X(Pipe)                  \
  X(StringLiteral)         \
  X(Number)                \
  X(Identifier)

enum class TokenKind : uint8_t {
#define ORX_TOKEN_ENUM(name) name,
  ORX_TOKEN_KINDS(ORX_TOKEN_ENUM)
#undef ORX_TOKEN_ENUM
};

const char* token_kind_name(TokenKind kind);

// A token. `text` holds the payload of Identifier (the word) and
// StringLiteral (the whole lexeme, quotes included); `number` that of Number.
struct Token {
  TokenKind kind = TokenKind::Comment;
  std::string text;
  double number = 0;

  bool operator==(const Token& other) const;
};

// Printed form used in parser messages: RParen, Identifier("x"),
// StringLiteral("\"a\""), Number(1.0).
std::string token_to_string(const Token& token);

// The source word of a keyword kind ("send" for Send), or nullptr for a
// kind that is not a keyword.
const char* keyword_text(TokenKind kind);

enum class LexOutcome { End, Token, Error };

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  // Scans the next token into `token`. After Token or Error, span_start()
  // and span_end() give the byte span of the matched text.
  LexOutcome next(Token& token);

  // Starts the scan after a first line that begins with "#!", the
  // interpreter line of an executable script; spans stay byte offsets into
  // the whole text. Call before the first next().
  void skip_interpreter_line();

  size_t span_start() const { return start_; }
  size_t span_end() const { return end_; }

 private:
  LexOutcome error_until(size_t end);

  std::string_view source_;
  size_t start_ = 0;
  size_t end_ = 0;
};
