// lex → parse → modules → permits → compile; see pipeline.h.
#include "pipeline.h"

#include <utility>
#include <vector>

#include "analyzer.h"
#include "chamber.h"
#include "lexer.h"
#include "parser.h"
#include "source_map.h"
#include "text.h"

namespace {
using Category = PipelineError::Category;
}  // namespace

// Tokens are appended one by one, so on an error the vector still holds those read before it. The
// trace gets one span per token in the same order, which keeps its indices equal to the token
// indices.
std::optional<PipelineError> lex_program(std::string_view source, std::vector<Token>& tokens,
                                         FileTrace* trace, bool interpreter_line) {
  Lexer lexer(source);
  if (interpreter_line) lexer.skip_interpreter_line();
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) return std::nullopt;
    if (outcome == LexOutcome::Error) {
      size_t start = lexer.span_start(), end = lexer.span_end();
      // The span is half-open: start 4 and end 6 quote the two bytes at 4 and 5.
      if (trace) trace->lex_failed(start, end);
      std::string_view text = source.substr(start, end - start);
      return PipelineError{Category::Lex, "Unrecognized token: " + quote_escaped(text), start, end};
    }
    if (trace) trace->token(lexer.span_start(), lexer.span_end());
    tokens.push_back(std::move(token));
    // The token was moved from, so a fresh one goes into the next call and nothing of the old one
    // carries over.
    token = Token{};
  }
}

std::variant<CompiledProgram, PipelineError> compile_program(std::string_view source,
                                                             const PipelineSettings& settings) {
  FileTrace* trace = settings.trace;
  std::vector<Token> tokens;
  if (auto error = lex_program(source, tokens, trace, settings.interpreter_line)) {
    return std::move(*error);
  }

  Parser parser(std::move(tokens));
  // Must come before parse, since the parser records statement starts only into a vector it was
  // given beforehand.
  if (trace) trace->watch(parser);
  Result<Program> program = parser.parse();
  if (!program.ok()) {
    if (trace) trace->parse_failed(parser);
    return PipelineError{Category::Parse, program.error()};
  }
  if (trace) trace->parsed();

  Compiler compiler;
  MergedChamber merged;
  // Imports are resolved before the permits are checked, so a program that fails both reports the
  // import error. Without a directory, merged stays empty.
  if (settings.chamber_dir) {
    ChamberResolver resolver(*settings.chamber_dir);
    resolver.set_source_map(settings.source_map);
    Result<MergedChamber> resolved = resolver.resolve_all(chamber_imports(*program));
    if (!resolved.ok()) {
      if (trace) trace->import_failed(*program, resolved.error());
      return PipelineError{Category::CodeGen, resolved.error()};
    }
    merged = std::move(resolved).value();
  }

  // Permits are checked on this program only; every module checks its own.
  SemanticAnalyzer analyzer;
  if (settings.chamber_module) analyzer.forbid_waivers();
  if (Status checked = analyzer.analyze(*program); !checked.ok()) {
    if (trace) trace->analyze_failed(analyzer, *program);
    return PipelineError{Category::Security, checked.error()};
  }

  // The assign replaces all code in merged, so a non-zero base is meant for a program whose
  // modules were not merged above.
  if (settings.code_base > 0) {
    // Placeholder code in front makes the compiler place the program at its
    // final address; it is dropped again below.
    merged.chunk.code.assign(settings.code_base, make_instr(OpCode::Pop));
  }
  if (settings.chamber_dir || settings.code_base > 0) {
    compiler.with_prelude(std::move(merged.chunk), merged.fn_addresses, merged.fn_arities);
  }
  compiler.with_trace(trace);
  Result<CompiledProgram> compiled = std::move(compiler).compile(*program);
  if (!compiled.ok()) return PipelineError{Category::CodeGen, compiled.error()};
  // Copied over only now because the compiled program does not exist until compile succeeds.
  compiled->waivers = analyzer.waivers();
  // With a base of 100, the program's first instruction is compiled at address 100 and moves to
  // index 0 here, while the addresses inside the code still count from 100.
  if (settings.code_base > 0) {
    std::vector<Instr>& code = compiled->chunk.code;
    code.erase(code.begin(), code.begin() + static_cast<ptrdiff_t>(settings.code_base));
  }
  return std::move(compiled).value();
}
