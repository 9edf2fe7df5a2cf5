#include "session.h"

#include <utility>
#include <vector>

#include "lexer.h"
#include "parser.h"

SessionCompiler::SessionCompiler(std::string base_dir) : resolver_(std::move(base_dir)) {
  resolver_.set_source_map(&map_);
}

std::variant<Compiler::Step, PipelineError> SessionCompiler::compile(std::string_view input,
                                                                     std::string name) {
  using Category = PipelineError::Category;
  map_.failure.reset();
  FileTrace trace(map_, std::move(name), input);

  // What an input that fails must not leave behind.
  ChamberResolver saved_resolver = resolver_;
  size_t saved_bodies = map_.table->bodies.size();
  size_t saved_positions = map_.table->positions.size();
  auto undo = [&] {
    resolver_ = std::move(saved_resolver);
    map_.table->bodies.resize(saved_bodies);
    map_.table->positions.resize(saved_positions);
  };

  std::vector<Token> tokens;
  if (auto error = lex_program(input, tokens, &trace)) return std::move(*error);
  Parser parser(std::move(tokens));
  trace.watch(parser);
  Result<Program> program = parser.parse();
  if (!program.ok()) {
    trace.parse_failed(parser);
    return PipelineError{Category::Parse, program.error()};
  }
  trace.parsed();

  // Modules new to the session are compiled for their place after the code
  // so far: placeholder instructions stand for that code while they are.
  MergedChamber merged;
  std::vector<std::string> imports = chamber_imports(*program);
  if (!imports.empty()) {
    uint64_t code_base = compiler_.code_size();
    merged.chunk.code.assign(code_base, make_instr(OpCode::Pop));
    for (const std::string& import : imports) {
      Status resolved = resolver_.resolve_one(import, merged);
      if (!resolved.ok()) {
        trace.import_failed(*program, resolved.error());
        undo();
        return PipelineError{Category::CodeGen, resolved.error()};
      }
    }
    std::vector<Instr>& code = merged.chunk.code;
    code.erase(code.begin(), code.begin() + static_cast<ptrdiff_t>(code_base));
  }

  // Permits granted by earlier inputs stay granted.
  SemanticAnalyzer saved_analyzer = analyzer_;
  if (Status checked = analyzer_.analyze(*program); !checked.ok()) {
    trace.analyze_failed(analyzer_, *program);
    analyzer_ = std::move(saved_analyzer);
    undo();
    return PipelineError{Category::Security, checked.error()};
  }

  compiler_.with_trace(&trace);
  Result<Compiler::Step> step = compiler_.compile_more(
      *program, std::move(merged.chunk), merged.fn_addresses, merged.fn_arities, true);
  compiler_.with_trace(nullptr);
  if (!step.ok()) {
    analyzer_ = std::move(saved_analyzer);
    undo();
    return PipelineError{Category::CodeGen, step.error()};
  }
  // The chunk keeps the positions as they are now: later inputs add to the
  // session's table while this chunk's code may still be running.
  step->program.chunk.line_table = std::make_shared<LineTable>(*map_.table);
  return std::move(step).value();
}

bool input_is_incomplete(std::string_view input) {
  std::vector<Token> tokens;
  Lexer lexer(input);
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    if (outcome == LexOutcome::Error) {
      // Only a string that is still open runs to the end of the input.
      return lexer.span_end() == input.size() && input[lexer.span_start()] == '"';
    }
    tokens.push_back(std::move(token));
    token = Token{};
  }
  if (tokens.empty()) return false;
  size_t count = tokens.size();
  Parser parser(std::move(tokens));
  Result<Program> program = parser.parse();
  return !program.ok() && parser.error_token() >= count;
}
