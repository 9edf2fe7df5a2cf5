// Parser: recursive descent from the token vector to a Program.
//
// Statements need no separator; an expression ends where the next token
// cannot continue it. The first error ends the parse and is returned as the
// one message (no recovery).
//
// Depth limits. The rules recurse once per level of nesting, so the parser
// bounds two things and reports a parse error instead of exhausting the
// stack:
//  - kMaxNestingDepth: nested parser rules that recurse (parenthesised and
//    bracketed expressions, call arguments, right-hand sides of "=", prefix
//    operators, blocks, "else if" links). Real programs stay far below it;
//    at the limit the parser uses well under 2 MiB of stack, also under
//    AddressSanitizer.
//  - kMaxSyntaxDepth: the depth of each top-level statement's tree as
//    counted by syntax_depth (ast.h). Operator and postfix chains such as
//    a + b + c or f()()() fold without recursion but still nest the tree;
//    this bound lets the analyzer and the compiler walk every tree the parser
//    returns recursively.
#pragma once

#include <cstddef>
#include <vector>

#include "ast.h"
#include "lexer.h"
#include "result.h"

inline constexpr int kMaxNestingDepth = 256;
inline constexpr size_t kMaxSyntaxDepth = 1024;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Parses the whole token vector into a Program, or returns the first
  // error message. Consumes the tokens: call once.
  Result<Program> parse();

 private:
  std::vector<Token> tokens_;
};
