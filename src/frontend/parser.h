// Parser: recursive descent from the token vector to a Program.
//
// Statements need no separator; an expression ends where the next token
// cannot continue it. The first error ends the parse and is returned as the
// one message (no recovery).
//
// Depth limits. The rules recurse once per level of nesting, so the parser
// bounds two things and reports a parse error instead of exhausting the
// stack:
//  - kMaxNestingDepth: nested recursive rules, counted once per expression
//    parsed inside another (parentheses, brackets, braces, call and
//    constructor arguments, right-hand sides of "="), per prefix operator
//    and per block. Real programs stay far below it. At the limit the
//    parser needs at most about 300 KiB of stack in an optimised build and
//    about 1 MiB under AddressSanitizer (measured on the worst shapes).
//  - kMaxSyntaxDepth: the depth of each top-level statement's tree as
//    counted by syntax_depth (ast.h). Postfix chains such as f()()() and
//    "else if" chains are read in loops but still nest the tree; this bound
//    lets the analyzer and the compiler walk every tree the parser returns
//    recursively. Flat operator chains (a + b + c ..., of any length) do not
//    count towards it: every consumer walks them in a loop.
#pragma once

#include <cstddef>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "result.h"

inline constexpr int kMaxNestingDepth = 256;
inline constexpr size_t kMaxSyntaxDepth = 1024;

// A statement of a finished block or program and the index of its first
// token (for diagnostics; the tree itself keeps no positions).
struct StatementStart {
  const Statement* statement;
  size_t token;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Parses the whole token vector into a Program, or returns the first
  // error message. Consumes the tokens: call once.
  Result<Program> parse();

  // When set, parse appends one entry per statement of every block and of
  // the program, once the statement has its final address.
  void record_statement_starts(std::vector<StatementStart>* out) { starts_ = out; }
  // After a failed parse: the index of the token it failed at (the token
  // count when it ran out of tokens).
  size_t error_token() const { return error_token_; }

 private:
  std::vector<Token> tokens_;
  std::vector<StatementStart>* starts_ = nullptr;
  size_t error_token_ = 0;
};
