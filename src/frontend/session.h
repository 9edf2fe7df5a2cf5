// The front end of an interactive session (`Orrinvex repl`): every input
// goes through the same stages as a program (lex, parse, chamber modules,
// permits, compile) but against what the inputs before it left: their
// names, their permits, their modules and their code. Nothing of an input
// that fails is kept.
//
//   SessionCompiler session(base_dir);
//   auto step = session.compile(input, "<input 3>");
//   if (auto* error = std::get_if<PipelineError>(&step)) ... session.source_map() ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "analyzer.h"
#include "chamber.h"
#include "compiler.h"
#include "pipeline.h"
#include "source_map.h"

class SessionCompiler {
 public:
  // Chamber imports resolve against `base_dir`.
  explicit SessionCompiler(std::string base_dir);
  SessionCompiler(const SessionCompiler&) = delete;
  SessionCompiler& operator=(const SessionCompiler&) = delete;

  // Compiles one input after all earlier ones. The result holds the whole
  // code so far and where the input's code begins (run from there). Each
  // input is a file of the source map, shown under `name`.
  std::variant<Compiler::Step, PipelineError> compile(std::string_view input, std::string name);

  // Positions of every input, with the first failure of the last one.
  const SourceMap& source_map() const { return map_; }
  // The rule waivers the inputs so far declared.
  const RuleWaivers& waivers() const { return analyzer_.waivers(); }

 private:
  SourceMap map_;
  Compiler compiler_;
  SemanticAnalyzer analyzer_;
  ChamberResolver resolver_;
};

// Whether `input` stops in the middle of something (a string, a bracket or
// a block still open, an operator with nothing after it), so that reading
// should go on with the next line.
bool input_is_incomplete(std::string_view input);
