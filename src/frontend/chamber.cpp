// Chamber modules: resolution of import names to files, the import chain,
// separate compilation of each module and the merge into one chunk.
#include "chamber.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "files.h"
#include "lexer.h"
#include "pipeline.h"
#include "source_map.h"
#include "text.h"

namespace {

// ---- Paths ------------------------------------------------------------------
// Module paths are handled as byte strings with "/" as the separator.

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

std::string join_path(std::string_view base, std::string_view name) {
  if (is_absolute(name) || base.empty()) return std::string(name);
  std::string joined(base);
  if (joined.back() != '/') joined += '/';
  joined += name;
  return joined;
}

// `path` with the extension of its last component set to `extension` (an
// existing one is replaced; a leading dot does not start an extension).
// Trailing slashes are dropped. A path without a file name ("/", "..") is
// returned unchanged.
std::string with_extension(std::string_view path, std::string_view extension) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  std::string_view file = path.substr(start, end - start);
  if (file.empty() || file == "." || file == "..") return std::string(path);
  size_t stem_end = end;
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot != 0) stem_end = start + dot;
  std::string result(path.substr(0, stem_end));
  result += '.';
  result += extension;
  return result;
}

// The file name of a canonical path without its extension; "unnamed" when
// there is none or it is not UTF-8.
std::string module_name(std::string_view canonical) {
  size_t slash = canonical.rfind('/');
  std::string_view file = slash == std::string_view::npos ? canonical : canonical.substr(slash + 1);
  size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && dot != 0) file = file.substr(0, dot);
  if (file.empty() || file == ".." || !is_valid_utf8(file)) return "unnamed";
  return std::string(file);
}

// The directory holding a canonical path ("/" for a file at the root), or
// nothing for the root itself.
std::string parent_dir(std::string_view canonical) {
  size_t slash = canonical.rfind('/');
  if (slash == std::string_view::npos || canonical.size() <= 1) return {};
  if (slash == 0) return "/";
  return std::string(canonical.substr(0, slash));
}

// Paths are bytes; messages are UTF-8.
std::string display(std::string_view path) {
  return lossy_utf8(path);
}

// A module as diagnostics name it: relative to the working directory when
// it lies below it.
std::string shown_path(std::string_view canonical) {
  if (Result<std::string> cwd = current_directory(); cwd.ok() && !cwd->empty()) {
    if (cwd->back() != '/') *cwd += '/';
    if (canonical.starts_with(*cwd)) return display(canonical.substr(cwd->size()));
  }
  return display(canonical);
}

// ---- Messages -------------------------------------------------------------

[[gnu::cold]] Error not_found(std::string_view name, std::string_view base_dir) {
  return fail(
      fmt::format("chamber: module '{}' not found (searched in '{}')", name, display(base_dir)));
}

[[gnu::cold]] Error cannot_canonicalize(std::string_view path, std::string_view reason) {
  return fail(fmt::format("chamber: cannot canonicalize '{}': {}", display(path), reason));
}

[[gnu::cold]] Error circular_import(std::string_view canonical,
                                    const std::vector<std::string>& chain) {
  std::string joined;
  for (const std::string& path : chain) {
    if (!joined.empty()) joined += " \u2192 ";
    joined += display(path);
  }
  return fail(
      fmt::format("Circular chamber import detected: '{}' is already being loaded.\n  Chain: {}",
                  display(canonical), joined));
}

[[gnu::cold]] Error cannot_read(std::string_view canonical, std::string_view reason) {
  return fail(fmt::format("chamber: cannot read '{}': {}", display(canonical), reason));
}

[[gnu::cold]] Error module_failed(std::string_view canonical, std::string_view message) {
  return fail(fmt::format("chamber '{}': {}", display(canonical), message));
}

// ---- Modules ----------------------------------------------------------------

// The import names of a module, found without parsing, as the parser reads
// them: after each "chamber" keyword, a dotted name (its identifiers joined
// with "/", a keyword after a "." counting as its word) or a string (its
// lexeme without surrounding quotes). Lexical errors are skipped here;
// compiling the module reports them.
std::vector<std::string> scan_imports(std::string_view source) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  for (Token token;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    // Unrecognised input stays in the sequence as a token that names nothing.
    if (outcome == LexOutcome::Error) token = Token{};
    tokens.push_back(std::move(token));
    token = Token{};
  }
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::Chamber) continue;
    const Token& first = tokens[++i];
    if (first.kind == TokenKind::Identifier) {
      std::string name = first.text;
      while (i + 2 < tokens.size() && tokens[i + 1].kind == TokenKind::Dot) {
        const Token& segment = tokens[i + 2];
        const char* word = segment.kind == TokenKind::Identifier ? segment.text.c_str()
                                                                 : keyword_text(segment.kind);
        if (word == nullptr) break;
        name += '/';
        name += word;
        i += 2;
      }
      names.push_back(std::move(name));
    } else if (first.kind == TokenKind::StringLiteral) {
      std::string_view lexeme = first.text;
      size_t begin = lexeme.find_first_not_of('"');
      size_t end = lexeme.find_last_not_of('"');
      names.emplace_back(begin == std::string_view::npos ? std::string_view{}
                                                         : lexeme.substr(begin, end - begin + 1));
    }
  }
  return names;
}

// Compiles one module as if its code began at `code_base`: every code
// address it holds, including the function entries kept in constants and in
// capsule method tables (which no relocation can reach), is final for that
// position. The returned chunk holds only the module's own instructions.
// With a trace, the module's positions are recorded for diagnostics.
Result<CompiledProgram> compile_module_at(std::string_view source, uint64_t code_base,
                                          FileTrace* trace) {
  using Category = PipelineError::Category;
  std::variant<CompiledProgram, PipelineError> compiled =
      compile_program(source, PipelineSettings{.chamber_dir = std::nullopt,
                                               .code_base = code_base,
                                               .trace = trace,
                                               .chamber_module = true});
  if (auto* program = std::get_if<CompiledProgram>(&compiled)) return std::move(*program);
  const PipelineError& error = std::get<PipelineError>(compiled);
  switch (error.category) {
    case Category::Lex:
      return fail(
          "Lex error: unrecognized token " +
          quote_escaped(source.substr(error.span_start, error.span_end - error.span_start)));
    case Category::Parse:
      return fail("Parse error: " + error.message);
    case Category::Security:
      return fail("Analyze error: " + error.message);
    case Category::CodeGen:
    case Category::Runtime:
      break;
  }
  return fail("Compile error: " + error.message);
}

}  // namespace

std::vector<std::string> chamber_imports(const Program& program) {
  std::vector<std::string> names;
  for (const Statement& statement : program.statements) {
    if (statement.is<Statement::Chamber>())
      names.push_back(statement.as<Statement::Chamber>().path);
  }
  return names;
}

Result<CompiledProgram> compile_module(std::string_view source) {
  return compile_module_at(source, 0, nullptr);
}

ChamberResolver::ChamberResolver(std::string base_dir) : base_dir_(std::move(base_dir)) {}

Result<MergedChamber> ChamberResolver::resolve_all(const std::vector<std::string>& names) {
  MergedChamber merged;
  for (const std::string& name : names) ORX_TRY(resolve_one(name, merged));
  return merged;
}

std::optional<std::string> find_module_file(std::string_view base_dir, std::string_view name) {
  // Without a separator, dots separate directories ("lib.utils" names
  // lib/utils); names from dotted identifiers already use "/".
  std::string normalized(name);
  if (normalized.find_first_of("/\\") == std::string::npos) {
    std::replace(normalized.begin(), normalized.end(), '.', '/');
  }
  std::string bare = join_path(base_dir, normalized);
  std::string with_plt = with_extension(bare, "plt");
  if (path_exists(with_plt)) return with_plt;
  if (path_exists(bare)) return bare;
  return std::nullopt;
}

Status ChamberResolver::resolve_one(std::string_view name, MergedChamber& merged) {
  std::optional<std::string> chosen = find_module_file(base_dir_, name);
  if (!chosen) return not_found(name, base_dir_);

  Result<std::string> canonical_result = canonical_path(*chosen);
  if (!canonical_result.ok()) return cannot_canonicalize(*chosen, canonical_result.error());
  std::string canonical = std::move(canonical_result).value();

  if (loaded_.count(canonical) > 0) return ok_status();
  if (std::find(loading_.begin(), loading_.end(), canonical) != loading_.end()) {
    return circular_import(canonical, loading_);
  }

  Result<std::string> text = read_text_file(canonical);
  if (!text.ok()) return cannot_read(canonical, text.error());

  loading_.push_back(canonical);
  std::string stem = module_name(canonical);

  // The module's own imports are found beside it.
  std::string saved_base = base_dir_;
  if (std::string parent = parent_dir(canonical); !parent.empty()) base_dir_ = std::move(parent);
  for (const std::string& import : scan_imports(*text)) ORX_TRY(resolve_one(import, merged));
  base_dir_ = std::move(saved_base);

  const uint64_t code_offset = merged.chunk.code.size();
  const uint64_t const_offset = merged.chunk.constants.size();
  std::optional<FileTrace> trace;
  if (source_map_) trace.emplace(*source_map_, shown_path(canonical), *text);
  Result<CompiledProgram> module = compile_module_at(*text, code_offset, trace ? &*trace : nullptr);
  if (!module.ok()) return module_failed(canonical, module.error());

  // The module was compiled at its final code position, so only its
  // constant indexes move.
  merge_chunk(merged.chunk, std::move(module->chunk), const_offset, 0);

  // A name an earlier module gave another function leaves that function
  // callable where the earlier module's code holds it.
  auto place = [&](const std::string& name, uint64_t address) {
    auto [placed, inserted] = merged.fn_addresses.try_emplace(name, address);
    if (!inserted && placed->second != address) {
      merged.chunk.replaced_functions.push_back(placed->second);
      placed->second = address;
    }
  };
  std::vector<std::string> functions;
  for (const auto& [function, address] : module->fn_addresses) {
    std::string qualified = fmt::format("{}.{}", stem, function);
    place(function, address);
    place(qualified, address);
    if (auto arity = module->fn_arities.find(function); arity != module->fn_arities.end()) {
      merged.fn_arities[function] = arity->second;
      merged.fn_arities[qualified] = arity->second;
    }
    functions.push_back(function);
  }
  merged.modules[stem] = std::move(functions);

  loading_.pop_back();
  loaded_.insert(std::move(canonical));
  return ok_status();
}
