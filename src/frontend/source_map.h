// Source positions for diagnostics, kept beside the front end's data: the
// tokens and the syntax tree carry none. A SourceMap lives for one `launch`
// run that was asked for diagnostics; a FileTrace follows one file (the
// program or a chamber module) through lexer, parser, analyzer and compiler
// and records where its tokens and statements start, the line of every
// instruction compiled from it, and the place of the first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ast.h"
#include "line_table.h"
#include "parser.h"

class SemanticAnalyzer;

// A byte span of one file.
struct SourceMark {
  uint32_t file = 0;
  size_t start = 0;
  size_t end = 0;
};

// Where a front-end failure lies: the marked spans, most important first,
// and notes such as "help: did you mean 'count'?".
struct SourceFailure {
  std::vector<SourceMark> marks;
  std::vector<std::string> notes;
};

class SourceMap {
 public:
  // The files read, and the line table the compiler fills; the table goes
  // with the compiled chunk so that run-time errors can be located.
  std::shared_ptr<LineTable> table = std::make_shared<LineTable>();
  // The first failure located, if any.
  std::optional<SourceFailure> failure;
  // The name the program file is shown under.
  std::string main_name;

  const SourceFile& file(uint32_t index) const { return table->files[index]; }
  uint32_t add_file(std::string name, std::string_view text);
  void fail_at(SourceFailure located);
};

class FileTrace {
 public:
  FileTrace(SourceMap& map, std::string name, std::string_view text);

  uint32_t file() const { return file_; }
  LineTable& table() { return *map_.table; }
  const SourceFile& source() const { return map_.file(file_); }

  // Lexing: the span of each token in order, or of the unrecognised text.
  void token(size_t start, size_t end) { spans_.push_back({start, end}); }
  void lex_failed(size_t start, size_t end);

  // Parsing: watch before parse, then report the outcome.
  void watch(Parser& parser) { parser.record_statement_starts(&starts_); }
  void parsed();
  void parse_failed(const Parser& parser);

  // A chamber import of `program` that could not be resolved: the import
  // statement whose module the message names in quotes, if any.
  void import_failed(const Program& program, std::string_view message);

  // A permit breach found by `analyzer` in `program`.
  void analyze_failed(const SemanticAnalyzer& analyzer, const Program& program);

  // Compiling: the line a statement starts on, if known, and the failure of
  // the innermost located statement being compiled (nullptr when none was).
  std::optional<uint32_t> line_of(const Statement& statement) const;
  void compile_failed(const Statement* statement, std::string_view message,
                      const std::vector<std::string>& names_in_scope);

 private:
  struct Span {
    size_t start;
    size_t end;
  };
  // The first token at or after `from` that starts a run of tokens matching
  // `want` (kinds, with texts where given); its span covers the whole run.
  std::optional<Span> find_tokens(size_t from, const std::vector<Token>& want) const;
  // The first use of `name` at or after `from` that is not the target of an
  // assignment.
  std::optional<Span> find_read(size_t from, std::string_view name) const;
  std::optional<size_t> offset_of(const Statement* statement) const;
  SourceMark mark(size_t start, size_t end) const { return SourceMark{file_, start, end}; }

  SourceMap& map_;
  uint32_t file_;
  std::vector<Span> spans_;
  std::vector<StatementStart> starts_;
  std::unordered_map<const Statement*, size_t> statement_offsets_;
};

// The closest of `candidates` to `name` within two edits (one for names of
// up to three characters; adjacent swaps count as one), if any; ties go to
// the alphabetically first.
std::optional<std::string> closest_name(std::string_view name,
                                        const std::vector<std::string>& candidates);
