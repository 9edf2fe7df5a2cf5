// lex → parse → modules → permits → compile; see pipeline.h.
#include "pipeline.h"

#include <utility>
#include <vector>

#include "analyzer.h"
#include "chamber.h"
#include "lexer.h"
#include "parser.h"
#include "text.h"

namespace {

using Category = PipelineError::Category;

std::optional<PipelineError> lex_all(std::string_view source, std::vector<Token>& tokens) {
  Lexer lexer(source);
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) return std::nullopt;
    if (outcome == LexOutcome::Error) {
      size_t start = lexer.span_start(), end = lexer.span_end();
      std::string_view text = source.substr(start, end - start);
      return PipelineError{Category::Lex, "Unrecognized token: " + quote_escaped(text), start, end};
    }
    tokens.push_back(std::move(token));
    token = Token{};
  }
}

}  // namespace

std::variant<CompiledProgram, PipelineError> compile_program(std::string_view source,
                                                             const PipelineSettings& settings) {
  std::vector<Token> tokens;
  if (auto error = lex_all(source, tokens)) return std::move(*error);

  Result<Program> program = Parser(std::move(tokens)).parse();
  if (!program.ok()) return PipelineError{Category::Parse, program.error()};

  Compiler compiler;
  MergedChamber merged;
  if (settings.chamber_dir) {
    Result<MergedChamber> resolved =
        ChamberResolver(*settings.chamber_dir).resolve_all(chamber_imports(*program));
    if (!resolved.ok()) return PipelineError{Category::CodeGen, resolved.error()};
    merged = std::move(resolved).value();
  }

  // Permits are checked on this program only; every module checks its own.
  if (Status checked = SemanticAnalyzer().analyze(*program); !checked.ok()) {
    return PipelineError{Category::Security, checked.error()};
  }

  if (settings.code_base > 0) {
    // Placeholder code in front makes the compiler place the program at its
    // final address; it is dropped again below.
    merged.chunk.code.assign(settings.code_base, make_instr(OpCode::Pop));
  }
  if (settings.chamber_dir || settings.code_base > 0) {
    compiler.with_prelude(std::move(merged.chunk), merged.fn_addresses, merged.fn_arities);
  }
  Result<CompiledProgram> compiled = std::move(compiler).compile(*program);
  if (!compiled.ok()) return PipelineError{Category::CodeGen, compiled.error()};
  if (settings.code_base > 0) {
    std::vector<Instr>& code = compiled->chunk.code;
    code.erase(code.begin(), code.begin() + static_cast<ptrdiff_t>(settings.code_base));
  }
  return std::move(compiled).value();
}
