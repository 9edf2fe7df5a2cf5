/*
 * Turns failures from the lexer, parser, analyzer and compiler into marked byte spans with
 * optional notes. Token spans gathered while lexing and token indexes recorded while parsing are
 * joined in parsed() into one byte offset per statement. The later reports start from such an
 * offset and lex the text again to find the exact tokens, so they locate nothing until parsed()
 * has run. Every located failure goes through SourceMap::fail_at, which keeps only the first.
 */
#include "source_map.h"

#include <fmt/format.h>

#include <algorithm>

#include "analyzer.h"
#include "lexer.h"

// Copies the text, so the caller's buffer may go away afterwards. The index returned is the
// entry's position in the table, which is what marks carry.
uint32_t SourceMap::add_file(std::string name, std::string_view text) {
  table->files.emplace_back(std::move(name), std::string(text));
  return static_cast<uint32_t>(table->files.size() - 1);
}

void SourceMap::fail_at(SourceFailure located) {
  // Later reports are dropped, so a follow-on error cannot replace the place of the original one.
  if (!failure) failure = std::move(located);
}

FileTrace::FileTrace(SourceMap& map, std::string name, std::string_view text)
    : map_(map), file_(map.add_file(std::move(name), text)) {}

void FileTrace::lex_failed(size_t start, size_t end) {
  map_.fail_at(SourceFailure{{mark(start, end)}, {}});
}

void FileTrace::parsed() {
  // Each start pairs a statement with a token index: if token 3 spans bytes 10 to 15, its
  // statement gets offset 10. The map is keyed by the statement's address, so lookups work only
  // with the same Statement objects the parser recorded.
  for (const StatementStart& start : starts_) {
    // A start past the last token has no span; the statement is left out and offset_of later gives
    // nothing for it.
    if (start.token < spans_.size())
      statement_offsets_[start.statement] = spans_[start.token].start;
  }
  starts_.clear();
}

void FileTrace::parse_failed(const Parser& parser) {
  size_t token = parser.error_token();
  if (token < spans_.size()) {
    map_.fail_at(SourceFailure{{mark(spans_[token].start, spans_[token].end)}, {}});
    return;
  }
  // Out of tokens: the place just after the last one.
  size_t end = spans_.empty() ? 0 : spans_.back().end;
  // Start and end are equal, so the mark is empty: after a last token spanning 8 to 9 it is {9,
  // 9}, and for a file without tokens {0, 0}.
  map_.fail_at(SourceFailure{{mark(end, end)}, {}});
}

std::optional<size_t> FileTrace::offset_of(const Statement* statement) const {
  // Callers pass on statement pointers that may be null, meaning no statement is known.
  if (!statement) return std::nullopt;
  auto it = statement_offsets_.find(statement);
  if (it == statement_offsets_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> FileTrace::line_of(const Statement& statement) const {
  std::optional<size_t> offset = offset_of(&statement);
  if (!offset) return std::nullopt;
  return source().line_of(*offset);
}

// Lexes again from `from`, since the stored spans hold neither kinds nor texts, and slides a
// window of want.size() tokens along. Looking for "a.b" in "x = a.b", the windows are "x = a", "=
// a ." and "a . b"; the last matches. `from` should be the start of a token, or the lexer begins
// in the middle of one.
std::optional<FileTrace::Span> FileTrace::find_tokens(size_t from,
                                                      const std::vector<Token>& want) const {
  std::string_view text = source().text;
  if (from > text.size() || want.empty()) return std::nullopt;
  Lexer lexer(text.substr(from));
  std::vector<Span> window;  // spans of the last want.size() tokens
  std::vector<Token> tokens;
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    // The end of the text and unrecognised text both end the search.
    if (outcome != LexOutcome::Token) return std::nullopt;
    tokens.push_back(std::move(token));
    token = Token{};
    // The lexer counts from the start of the substring, so `from` is added back to get offsets in
    // the file.
    window.push_back({from + lexer.span_start(), from + lexer.span_end()});
    if (tokens.size() > want.size()) {
      tokens.erase(tokens.begin());
      window.erase(window.begin());
    }
    if (tokens.size() < want.size()) continue;
    bool matches = true;
    for (size_t i = 0; i < want.size() && matches; ++i) {
      // An empty wanted text matches any text of that kind, which is how kind_only tokens work.
      matches = tokens[i].kind == want[i].kind &&
                (want[i].text.empty() || tokens[i].text == want[i].text);
    }
    if (matches) return Span{window.front().start, window.back().end};
  }
}

// A name is held as candidate until the next token shows whether it is assigned. In "x = x + 1"
// the first x is dropped on seeing "=", and the second is returned on seeing "+".
std::optional<FileTrace::Span> FileTrace::find_read(size_t from, std::string_view name) const {
  std::string_view text = source().text;
  if (from > text.size()) return std::nullopt;
  Lexer lexer(text.substr(from));
  Token token;
  std::optional<Span> candidate;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    // Tested before the outcome below, so that a name that is the very last token is still
    // returned.
    if (candidate) {
      // An assignment target ("x = ...") defines the name; keep looking.
      if (outcome != LexOutcome::Token || token.kind != TokenKind::Assign) return candidate;
      candidate.reset();
    }
    if (outcome != LexOutcome::Token) return std::nullopt;
    if (token.kind == TokenKind::Identifier && token.text == name)
      candidate = Span{from + lexer.span_start(), from + lexer.span_end()};
    token = Token{};
  }
}

namespace {

Token word(std::string text) {
  return Token{TokenKind::Identifier, std::move(text), 0};
}

Token kind_only(TokenKind kind) {
  return Token{kind, {}, 0};
}

// The first name in single quotes in a message ("Undefined identifier:
// 'x'", "Unknown capsule class 'Y'"), if it looks like an identifier.
std::optional<std::string> quoted_name(std::string_view message) {
  size_t open = message.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = message.find('\'', open + 1);
  // Rejects an unclosed quote and an empty pair of quotes.
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  std::string_view name = message.substr(open + 1, close - open - 1);
  bool identifier = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!identifier) return std::nullopt;
  return std::string(name);
}

// Edit distance where an insertion, deletion, substitution or swap of two
// adjacent characters each count one.
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 are pure deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swap case: for "ab" and "ba" the line above gives 2, and d[0][0] + 1 lowers it to 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> closest_name(std::string_view name,
                                        const std::vector<std::string>& candidates) {
  // With limit 0 a one-character name never gets a suggestion, because equal names are skipped and
  // others differ by at least 1.
  size_t limit = name.size() <= 1 ? 0 : name.size() <= 3 ? 1 : 2;
  std::optional<std::string> best;
  // One above the limit, so the strict comparison below accepts distances up to the limit itself.
  size_t best_distance = limit + 1;
  for (const std::string& candidate : candidates) {
    // Hidden locals ("$iter0") and module-qualified names ("geo.area") cannot
    // be written as identifiers.
    if (candidate == name || candidate.empty() || candidate.front() == '$' ||
        candidate.find('.') != std::string::npos)
      continue;
    // Far longer or shorter names cannot be close.
    size_t gap = candidate.size() > name.size() ? candidate.size() - name.size()
                                                : name.size() - candidate.size();
    // The length gap is a lower bound of the distance, so the table need not be built.
    if (gap > limit) continue;
    size_t distance = edit_distance(name, candidate);
    if (distance < best_distance || (distance == best_distance && best && candidate < *best)) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

void FileTrace::import_failed(const Program& program, std::string_view message) {
  for (const Statement& statement : program.statements) {
    if (!statement.is<Statement::Chamber>()) continue;
    std::optional<size_t> at = offset_of(&statement);
    const std::string& path = statement.as<Statement::Chamber>().path;
    // The quotes are part of the search, so path "geo" does not match a message about 'geometry'.
    if (!at || message.find("'" + path + "'") == std::string_view::npos) continue;
    // From "chamber" to the end of its line: the keyword and the module path.
    const SourceFile& file = source();
    std::string_view line = file.line_text(file.line_of(*at));
    size_t line_end = file.line_start(file.line_of(*at)) + line.size();
    while (line_end > *at && (file.text[line_end - 1] == ' ' || file.text[line_end - 1] == '\t'))
      --line_end;
    map_.fail_at(SourceFailure{{mark(*at, line_end)}, {}});
    return;
  }
}

void FileTrace::analyze_failed(const SemanticAnalyzer& analyzer, const Program& program) {
  const Expr::Call* call = analyzer.breach_call();
  std::optional<size_t> from = offset_of(analyzer.breach_statement());
  if (const SystemBody::Permit* permit = analyzer.breach_permit(); permit && from) {
    // A rule waiver that failed: its whole permit entry.
    std::vector<Token> want{kind_only(TokenKind::Permit)};
    std::string_view path = permit->path;
    // Splits the path at its dots: "a.b" becomes word a, Dot, word b. For the last part `dot` is
    // npos, and substr cuts the oversized count at the end of the path.
    for (size_t start = 0;;) {
      size_t dot = path.find('.', start);
      want.push_back(word(std::string(path.substr(start, dot - start))));
      if (dot == std::string_view::npos) break;
      want.push_back(kind_only(TokenKind::Dot));
      start = dot + 1;
    }
    want.push_back(kind_only(TokenKind::LParen));
    want.push_back(Token{TokenKind::StringLiteral, "\"" + permit->resource + "\"", 0});
    want.push_back(kind_only(TokenKind::RParen));
    if (std::optional<Span> site = find_tokens(*from, want)) {
      map_.fail_at(SourceFailure{{mark(site->start, site->end)}, {}});
    }
    // Returns even when the entry was not found, so a waiver failure is never reported as a call.
    return;
  }
  // Only calls of the form name.member can be located; for other callees no failure is recorded.
  if (!call || !from || call->callee->kind() != ExprKind::Get) return;
  const auto& get = call->callee->as<Expr::Get>();
  if (get.object->kind() != ExprKind::Variable) return;
  const std::string& ns = get.object->as<Expr::Variable>().name;
  std::optional<Span> site =
      find_tokens(*from, {word(ns), kind_only(TokenKind::Dot), word(get.name)});
  if (!site) return;

  // The system block in force: the last one before the call, else the first after it.
  const Statement* before = nullptr;
  const Statement* after = nullptr;
  for (const Statement& statement : program.statements) {
    std::optional<size_t> at = offset_of(&statement);
    if (!at || !statement.is<Statement::System>()) continue;
    // `before` is overwritten by each earlier block while `after` is set once. With blocks at 10,
    // 50 and 90 and the call at 70, before is the one at 50 and after the one at 90.
    if (*at <= site->start) {
      before = &statement;
    } else if (!after) {
      after = &statement;
    }
  }
  std::string resource;
  // The resource is known only when the first argument is a string literal; otherwise it stays
  // empty in the note.
  if (!call->args.empty() && call->args.front().kind() == ExprKind::StringLit) {
    resource = call->args.front().as<Expr::StringLit>().value;
  }
  SourceFailure failure{{mark(site->start, site->end)}, {}};
  const Statement* block = before ? before : after;
  if (block) {
    // The offset exists, because the loop above skips blocks without one.
    size_t at = *offset_of(block);
    failure.marks.push_back(mark(at, at + std::string_view("system").size()));
    failure.notes.push_back(
        before ? fmt::format("note: this system block has no permit covering '{}'", resource)
               : std::string("note: the permits of this system block apply only to code after it"));
  } else {
    failure.notes.push_back("note: no system block grants any permit");
  }
  map_.fail_at(std::move(failure));
}

void FileTrace::compile_failed(const Statement* statement, std::string_view message,
                               const std::vector<std::string>& names_in_scope) {
  std::optional<size_t> from = offset_of(statement);
  if (!from) return;
  SourceFailure failure;
  std::optional<std::string> name = quoted_name(message);
  std::optional<Span> site;
  bool undefined = name && message.starts_with("Undefined identifier");
  // For an undefined name the read is what failed, so in "x = x + 1" the right-hand x is marked.
  if (undefined) site = find_read(*from, *name);
  // Serves other messages that quote a name, and undefined names for which no read was found.
  if (name && !site) site = find_tokens(*from, {word(*name)});
  if (site) {
    failure.marks.push_back(mark(site->start, site->end));
  } else {
    // The statement's first token.
    size_t end = *from;
    Lexer lexer(std::string_view(source().text).substr(*from));
    Token token;
    // If no token can be lexed here, the mark stays empty at the statement's start.
    if (lexer.next(token) == LexOutcome::Token) end = *from + lexer.span_end();
    failure.marks.push_back(mark(*from, end));
  }
  if (undefined) {
    if (std::optional<std::string> hint = closest_name(*name, names_in_scope))
      failure.notes.push_back(fmt::format("help: did you mean '{}'?", *hint));
  }
  map_.fail_at(std::move(failure));
}
