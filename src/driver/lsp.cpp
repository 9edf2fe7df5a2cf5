/*
 * Runs a language server that speaks the Language Server Protocol over two stdio streams. The main
 * loop reads one framed message at a time and hands it to Server, which answers requests and
 * applies notifications to the open documents it keeps by URI. Each document holds its text and an
 * index built on demand; a text change drops the index, then compiles the text again and publishes
 * the result. Definition, hover and completion turn the client's UTF-16 position into a byte
 * offset, look it up in the index, and turn to imported module files for names from elsewhere.
 * Offsets become protocol positions again only on output.
 */
#include "lsp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "chamber.h"
#include "files.h"
#include "json.h"
#include "lsp_index.h"
#include "pipeline.h"
#include "platform.h"
#include "source_map.h"
#include "text.h"

// ---------------------------------------------------------------------------
// Positions and URIs

LineMap::LineMap(std::string_view text) : text_(text) {
  starts_.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts_.push_back(i + 1);
    } else if (text[i] == '\r') {
      // A \r\n pair is one break: "a\r\nb" has line starts 0 and 3. A lone \r ends a line too.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      starts_.push_back(i + 1);
    }
  }
}

// Offset just past the last character of a line, its line break left out. The last line has no
// following start and ends with the text. The walk back stops at the line's own start, so an empty
// line ends where it begins. `line` must be an index into starts_.
size_t LineMap::line_end(size_t line) const {
  size_t end = line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
  while (end > starts_[line] && (text_[end - 1] == '\n' || text_[end - 1] == '\r')) --end;
  return end;
}

std::pair<uint32_t, uint32_t> LineMap::position(size_t offset) const {
  offset = std::min(offset, text_.size());
  size_t line = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                    starts_.begin()) -
                1;
  uint32_t units = 0;
  size_t end = std::min(offset, line_end(line));
  for (size_t i = starts_[line]; i < end;) {
    int length = utf8_sequence_length(static_cast<unsigned char>(text_[i]));
    units += length == 4 ? 2 : 1;  // outside the BMP: a surrogate pair
    i += static_cast<size_t>(length);
  }
  return {static_cast<uint32_t>(line), units};
}

// The way back from a client position to a byte offset. A line past the last one gives the end of
// the text, and a column past the line gives the line's end before its break. A column that falls
// inside a surrogate pair moves on to the end of that character.
size_t LineMap::offset(uint32_t line, uint32_t character) const {
  if (line >= starts_.size()) return text_.size();
  size_t i = starts_[line];
  size_t end = line_end(line);
  uint32_t units = 0;
  while (i < end && units < character) {
    int length = utf8_sequence_length(static_cast<unsigned char>(text_[i]));
    units += length == 4 ? 2 : 1;
    // A sequence cut short by the line end must not carry i into the next line.
    i = std::min(end, i + static_cast<size_t>(length));
  }
  return i;
}

std::string uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return {};
  uri.remove_prefix(kScheme.size());
  // "file://host/path": only the local host is a file here.
  if (!uri.starts_with('/')) {
    if (!uri.starts_with("localhost/")) return {};
    uri.remove_prefix(std::string_view("localhost").size());
  }
  std::string path;
  for (size_t i = 0; i < uri.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // A % without two hex digits behind it is kept as it stands. Escapes are handled before the
    // test for ? and #, so %23 puts a # into the path while a bare # ends it.
    if (uri[i] == '%' && i + 2 < uri.size() && hex(uri[i + 1]) >= 0 && hex(uri[i + 2]) >= 0) {
      path += static_cast<char>(hex(uri[i + 1]) * 16 + hex(uri[i + 2]));
      i += 2;
    } else if (uri[i] == '?' || uri[i] == '#') {
      break;
    } else {
      path += uri[i];
    }
  }
  return path;
}

std::string path_to_uri(std::string_view path) {
  std::string uri = "file://";
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri += ch;
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

namespace {

// ---------------------------------------------------------------------------
// Messages

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// Defined by the Language Server Protocol; the codes above come from JSON-RPC.
constexpr int kServerNotInitialized = -32002;

// Largest message body accepted; a client sends whole documents, never more.
constexpr size_t kMaxMessageBytes = size_t{256} << 20;

// End covers a closed stream as well as a body cut short. Malformed means that the headers gave no
// usable length; the main loop then reads on without a reply.
enum class ReadOutcome { Message, End, Malformed };

// One framed message: header lines up to an empty line, then the body of
// Content-Length bytes.
ReadOutcome read_message(std::FILE* in, std::string& body) {
  std::optional<size_t> length;
  bool any_header = false;
  for (;;) {
    std::string line;
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    // End of input between messages is the ordinary end. After a header line it counts as
    // Malformed, and the next read then reports End.
    if (c == EOF && line.empty()) return any_header ? ReadOutcome::Malformed : ReadOutcome::End;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!any_header) continue;  // stray blank lines between messages
      break;
    }
    any_header = true;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names are compared in lower case, and headers other than the length are passed over.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (name != "content-length") continue;
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    size_t parsed = 0;
    bool digits = !value.empty();
    for (char d : value) {
      // The bound is tested before each multiplication, so a long row of digits stops early and
      // cannot overflow size_t. The test after the loop catches a value that passes the bound with
      // its last digit. An empty value is no number either, as `digits` starts out false for it.
      if (d < '0' || d > '9' || parsed > kMaxMessageBytes) {
        digits = false;
        break;
      }
      parsed = parsed * 10 + static_cast<size_t>(d - '0');
    }
    if (digits && parsed <= kMaxMessageBytes) length = parsed;
  }
  if (!length) return ReadOutcome::Malformed;
  body.resize(*length);
  if (std::fread(body.data(), 1, *length, in) != *length) return ReadOutcome::End;
  return ReadOutcome::Message;
}

// The length counts the bytes of the body, not its characters. The flush matters because the
// client waits for the reply, which could otherwise sit in the stream's buffer.
void write_message(std::FILE* out, const JsonValue& message) {
  std::string body = write_json(message);
  std::string header = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  std::fwrite(header.data(), 1, header.size(), out);
  std::fwrite(body.data(), 1, body.size(), out);
  std::fflush(out);
}

JsonValue position_json(std::pair<uint32_t, uint32_t> at) {
  return JsonValue::object({{"line", at.first}, {"character", at.second}});
}

// The offsets must belong to the text that `lines` was built from: for a symbol of a module that
// is the module's text, not the document's.
JsonValue range_json(const LineMap& lines, size_t start, size_t end) {
  return JsonValue::object({{"start", position_json(lines.position(start))},
                            {"end", position_json(lines.position(end))}});
}

JsonValue location_json(std::string_view uri, JsonValue range) {
  return JsonValue::object({{"uri", uri}, {"range", std::move(range)}});
}

// ---------------------------------------------------------------------------
// Documents

struct Document {
  std::string uri;
  std::string text;
  int64_t version = 0;
  std::unique_ptr<DocumentIndex> index;  // of `text`, made when first needed

  // Built on the first call and kept. Code that changes `text` has to reset the index, or later
  // requests would be answered from the old text; references and symbol pointers taken from it end
  // with that reset.
  const DocumentIndex& indexed() {
    if (!index) index = std::make_unique<DocumentIndex>(index_document(text));
    return *index;
  }
  // The directory chamber imports resolve against: the document's own, as
  // `Orrinvex compile` resolves them (the working directory for a document
  // that is not a file).
  std::string base_dir() const {
    std::string path = uri_to_path(uri);
    if (!path.empty()) return std::filesystem::path(path).parent_path().string();
    std::error_code error;
    // The error_code form turns a missing working directory into "." where the other form would
    // throw.
    std::filesystem::path cwd = std::filesystem::current_path(error);
    return error ? std::string(".") : cwd.string();
  }
};

// A chamber module the document imports, read and indexed.
struct Module {
  std::string path;
  std::string text;
  DocumentIndex index;
};

// Finds, reads and indexes the file that an import names. Each failure on the way yields nothing,
// so callers go on without that module. Nothing is cached: every call reads the file again and so
// sees what was last saved.
std::optional<Module> load_module(const Document& doc, const Symbol& import) {
  std::optional<std::string> file = find_module_file(doc.base_dir(), import.name);
  if (!file) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::is_regular_file(*file, error)) return std::nullopt;
  Result<std::string> text = read_text_file(*file);
  if (!text.ok()) return std::nullopt;
  std::filesystem::path absolute = std::filesystem::absolute(*file, error);
  Module module{error ? *file : absolute.lexically_normal().string(), std::move(*text), {}};
  // Works on module.text, because the text has already been moved out of the read result.
  module.index = index_document(module.text);
  return module;
}

// Keeps the order of the imports. Callers take the first module that has a name, so this order
// decides between two modules that both define it.
std::vector<Module> imported_modules(Document& doc) {
  std::vector<Module> modules;
  for (const Symbol& symbol : doc.indexed().symbols) {
    if (symbol.kind != SymbolKind::Chamber) continue;
    if (std::optional<Module> module = load_module(doc, symbol))
      modules.push_back(std::move(*module));
  }
  return modules;
}

// ---------------------------------------------------------------------------
// Diagnostics

std::string_view category_code(PipelineError::Category category) {
  switch (category) {
    case PipelineError::Category::Lex:
      return "lex";
    case PipelineError::Category::Parse:
      return "parse";
    case PipelineError::Category::Security:
      return "permit";
    case PipelineError::Category::CodeGen:
      return "compile";
    case PipelineError::Category::Runtime:
      // Leaves the switch for the shared return, which also serves a value outside the listed
      // ones.
      break;
  }
  return "runtime";
}

// The chamber import that led to a failure inside a module file: the one
// that loads that file, else the first import.
const Symbol* failing_import(Document& doc, std::string_view module_file) {
  std::error_code error;
  // Both sides are compared in canonical form, so links and dot segments do not hide a match. If
  // the failing file itself cannot be resolved, the comparisons are skipped and the first import
  // is the answer; without imports the result is null. The pointer leads into the document's
  // index.
  std::filesystem::path failed = std::filesystem::weakly_canonical(module_file, error);
  const Symbol* first = nullptr;
  for (const Symbol& symbol : doc.indexed().symbols) {
    if (symbol.kind != SymbolKind::Chamber) continue;
    if (!first) first = &symbol;
    std::optional<std::string> file = find_module_file(doc.base_dir(), symbol.name);
    if (file && !error && std::filesystem::weakly_canonical(*file, error) == failed) return &symbol;
  }
  return first;
}

// What the front end says about the document: nothing, or its first failure.
JsonValue diagnostics_for(Document& doc) {
  // Compiles the text held in memory, saved or not. Success gives an empty list, which also clears
  // what the client showed before; a failure gives a list of one diagnostic. Its range comes from
  // the primary mark when there is one, from the error's own span for a Lex error without marks,
  // and otherwise stays at the start of the document.
  JsonValue list = JsonValue::array_of({});
  SourceMap map;
  std::string path = uri_to_path(doc.uri);
  map.main_name = path.empty() ? doc.uri : path;
  FileTrace trace(map, map.main_name, doc.text);
  // A program may be an executable script; a chamber module is read
  // without that allowance, as its loader reads it.
  bool module = std::string_view(map.main_name).ends_with(".plt");
  std::variant<CompiledProgram, PipelineError> compiled =
      compile_program(doc.text, PipelineSettings{.chamber_dir = doc.base_dir(),
                                                 .trace = &trace,
                                                 .source_map = &map,
                                                 .interpreter_line = !module});
  const PipelineError* error = std::get_if<PipelineError>(&compiled);
  if (!error) return list;

  LineMap lines(doc.text);
  size_t start = 0, end = 0;
  if (error->category == PipelineError::Category::Lex) {
    start = error->span_start;
    end = error->span_end;
  }
  JsonValue related = JsonValue::array_of({});
  if (map.failure && !map.failure->marks.empty()) {
    const SourceFailure& failure = *map.failure;
    const SourceMark& primary = failure.marks.front();
    // trace.file() identifies the open document among the files of the map, so this tells a
    // failure in the document from one in a module.
    if (primary.file == trace.file()) {
      start = primary.start;
      end = primary.end;
    } else if (const Symbol* import = failing_import(doc, map.file(primary.file).name)) {
      // Offsets in a module file mean nothing in this document, so the import statement is marked
      // in their place.
      start = import->start;
      end = import->end;
    }
    // Further marks and the notes: where else to look, and what to do.
    for (size_t i = 0; i < failure.marks.size() || i < failure.notes.size() + 1; ++i) {
      // Entry 0 is the primary mark, listed only when it lies in another file. From entry 1 on,
      // mark i goes with note i - 1; surplus notes fall back to the primary mark, and marks
      // without a note are dropped. One mark in the document with two notes thus gives two
      // entries, both at that mark.
      const SourceMark& mark = i < failure.marks.size() ? failure.marks[i] : primary;
      std::string note = i >= 1 && i - 1 < failure.notes.size() ? failure.notes[i - 1] : "";
      if (i == 0 && mark.file == trace.file()) continue;
      if (i == 0) note = "the failure";
      if (note.empty()) continue;
      const SourceFile& file = map.file(mark.file);
      LineMap file_lines(file.text);
      std::string uri = mark.file == trace.file()
                            ? doc.uri
                            : path_to_uri(std::filesystem::absolute(file.name).string());
      related.push(JsonValue::object(
          {{"location", location_json(uri, range_json(file_lines, mark.start, mark.end))},
           {"message", note}}));
    }
  }
  JsonValue diagnostic = JsonValue::object({{"range", range_json(lines, start, end)},
                                            {"severity", 1},
                                            {"code", category_code(error->category)},
                                            {"source", "Orrinvex"},
                                            {"message", error->message}});
  if (!related.array.empty()) diagnostic.set("relatedInformation", std::move(related));
  list.push(std::move(diagnostic));
  return list;
}

// ---------------------------------------------------------------------------
// Hover texts

std::string signature(const Symbol& symbol) {
  return fmt::format("{}({})", symbol.name, fmt::join(symbol.params, ", "));
}

// Words the argument count and the permit rule of a built-in operation. Arity 1 gives "1
// argument", and arity 2 with at_least set gives "at least 2 arguments".
std::string describe_operation(const NamespaceOperation& op) {
  std::string arguments = fmt::format("{}{} argument{}", op.at_least ? "at least " : "", op.arity,
                                      op.arity == 1 ? "" : "s");
  static constexpr std::string_view kOrdinals[] = {"first", "second", "third", "fourth"};
  // `resource` counts from zero, so 0 reads "first"; the min keeps the lookup inside the table of
  // four.
  std::string permit =
      op.permit ? fmt::format("needs the permit `{}` when its {} argument is a string literal",
                              *op.permit, kOrdinals[std::min<size_t>(op.resource, 3)])
                : std::string("needs no permit");
  return fmt::format("```orrinvex\n{}.{}\n```\nbuilt-in operation: {}; {}", op.ns, op.name,
                     arguments, permit);
}

// Builds the markdown for a hover. `index` must be the one that `symbol` belongs to, because
// container and children are positions in its symbol list; for a module's symbol that is the
// module's index. `module` is empty for the document's own names, and otherwise adds the origin to
// functions and capsules.
std::string describe(const DocumentIndex& index, const Symbol& symbol, std::string_view module) {
  auto container = [&]() -> const Symbol* {
    return symbol.container == kNoIndex ? nullptr : &index.symbols[symbol.container];
  };
  std::string from = module.empty() ? "" : fmt::format(" (chamber module `{}`)", module);
  switch (symbol.kind) {
    case SymbolKind::Function:
      return fmt::format("```orrinvex\nfn {}\n```\nfunction{}", signature(symbol), from);
    case SymbolKind::Entry:
      return fmt::format("```orrinvex\n{}\n```\n{} of system `{}`", signature(symbol),
                         symbol.name == "launch" ? "launch entry" : "entry point",
                         container() ? container()->name : "");
    case SymbolKind::Method:
      return fmt::format("```orrinvex\n{}.{}\n```\nmethod of capsule `{}`",
                         container() ? container()->name : "", signature(symbol),
                         container() ? container()->name : "");
    case SymbolKind::Field:
      return fmt::format("```orrinvex\n{}.{}\n```\nfield of capsule `{}`",
                         container() ? container()->name : "", symbol.name,
                         container() ? container()->name : "");
    case SymbolKind::Capsule: {
      std::string text = fmt::format("```orrinvex\ncapsule {}{}\n```", symbol.name,
                                     symbol.parent.empty() ? "" : " extends " + symbol.parent);
      std::vector<std::string> fields, inherited, methods;
      for (const Symbol* member : index.members_of(symbol.name)) {
        // Compares addresses, so `symbol` has to be the element of index.symbols itself. With a
        // copy, the capsule's own fields would all be listed as inherited.
        bool own = member->container != kNoIndex && &index.symbols[member->container] == &symbol;
        if (member->kind == SymbolKind::Method) {
          methods.push_back(signature(*member));
        } else {
          (own ? fields : inherited).push_back(member->name);
        }
      }
      text += fmt::format("\nfields: {}",
                          fields.empty() ? "none" : fmt::format("{}", fmt::join(fields, ", ")));
      if (!inherited.empty())
        text += fmt::format("; inherited from `{}`: {}", symbol.parent, fmt::join(inherited, ", "));
      if (!methods.empty()) text += fmt::format("\n\nmethods: {}", fmt::join(methods, ", "));
      return text + from;
    }
    case SymbolKind::System: {
      std::vector<std::string> permits;
      for (size_t child : symbol.children) {
        // For a permit, `parent` holds the quoted argument and not a base capsule.
        const Symbol& permit = index.symbols[child];
        if (permit.kind == SymbolKind::Permit)
          permits.push_back(fmt::format("`{}(\"{}\")`", permit.name, permit.parent));
      }
      return fmt::format("```orrinvex\nsystem {}\n```\npermits: {}", symbol.name,
                         permits.empty() ? "none" : fmt::format("{}", fmt::join(permits, ", ")));
    }
    case SymbolKind::Permit:
      return fmt::format("```orrinvex\npermit {}(\"{}\")\n```", symbol.name, symbol.parent);
    case SymbolKind::Chamber:
      return fmt::format("```orrinvex\nchamber {}\n```\nchamber module", symbol.name);
    case SymbolKind::Parameter: {
      // A parameter without a container belongs to a closure, which has no name to show.
      const Symbol* owner = container();
      return fmt::format("```orrinvex\n{}\n```\nparameter of {}", symbol.name,
                         owner ? fmt::format("`{}`", owner->name) : std::string("a closure"));
    }
    case SymbolKind::Local:
      return fmt::format("```orrinvex\n{}\n```\nlocal name{}", symbol.name,
                         symbol.capsule.empty() ? "" : fmt::format(", a `{}`", symbol.capsule));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Completion

// Kinds of CompletionItem and SymbolInformation in the protocol.
int completion_kind(SymbolKind kind) {
  // Completion items and document symbols are numbered by separate protocol tables, so the two
  // functions are not interchangeable: a function is 3 here and 12 in symbol_kind.
  switch (kind) {
    case SymbolKind::Function:
    case SymbolKind::Entry:
      return 3;
    case SymbolKind::Method:
      return 2;
    case SymbolKind::Field:
      return 5;
    case SymbolKind::Capsule:
      return 7;
    case SymbolKind::System:
    case SymbolKind::Chamber:
      return 9;
    default:
      return 6;
  }
}

int symbol_kind(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Function:
    case SymbolKind::Entry:
      return 12;
    case SymbolKind::Capsule:
      return 5;
    case SymbolKind::Field:
      return 8;
    case SymbolKind::Method:
      return 6;
    case SymbolKind::System:
      return 3;  // Namespace
    case SymbolKind::Chamber:
      return 2;  // Module
    case SymbolKind::Permit:
      return 20;  // Key
    default:
      return 13;  // Variable
  }
}

JsonValue item(std::string_view label, int kind, std::string detail) {
  return JsonValue::object({{"label", label}, {"kind", kind}, {"detail", std::move(detail)}});
}

// The short text beside a name in completion lists and outlines. Empty means that there is nothing
// to add, and document_symbol then leaves the member out.
std::string symbol_detail(const DocumentIndex& index, const Symbol& symbol) {
  switch (symbol.kind) {
    case SymbolKind::Function:
    case SymbolKind::Method:
    case SymbolKind::Entry:
      return signature(symbol);
    case SymbolKind::Field:
      return symbol.container == kNoIndex ? "field"
                                          : "field of " + index.symbols[symbol.container].name;
    case SymbolKind::Capsule:
      return symbol.parent.empty() ? "capsule" : "capsule extends " + symbol.parent;
    case SymbolKind::Parameter:
      return "parameter";
    case SymbolKind::Local:
      return symbol.capsule.empty() ? "local" : "local: " + symbol.capsule;
    default:
      return {};
  }
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Offers members after a dot and general names elsewhere. Two walks back from the cursor decide
// which: `word` becomes the start of the name being typed, `before` skips blanks in front of it.
// In "a. re" with the cursor at the end, `word` is 3 and `before` is 2, just behind the dot. The
// letters already typed do not filter the list. `offset` may equal the text size but not exceed
// it.
JsonValue completions(Document& doc, size_t offset) {
  const DocumentIndex& index = doc.indexed();
  const std::string& text = doc.text;
  JsonValue items = JsonValue::array_of({});
  size_t word = offset;
  while (word > 0 && is_word_byte(text[word - 1])) --word;
  size_t before = word;
  while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;

  if (before > 0 && text[before - 1] == '.') {
    // A member: of a namespace, or of a value whose capsule the document tells.
    std::optional<size_t> dot = index.token_at(before - 1);
    // The byte is a dot, yet the token there may be of another kind, and a dot in first place has
    // no object before it. Both cases give an empty list, since general names do not belong after
    // a dot.
    if (!dot || *dot == 0 || index.tokens[*dot].kind != TokenKind::Dot) return items;
    const IndexToken& object = index.tokens[*dot - 1];
    if (object.kind == TokenKind::Identifier && is_namespace(object.text)) {
      for (const NamespaceOperation& op : namespace_operations()) {
        if (op.ns != object.text) continue;
        JsonValue entry =
            item(op.name, 3,
                 fmt::format("{}{} argument{}{}", op.at_least ? "at least " : "", op.arity,
                             op.arity == 1 ? "" : "s",
                             op.permit ? fmt::format(" · permit {}", *op.permit) : ""));
        items.push(std::move(entry));
      }
      return items;
    }
    // The token before the dot tells the capsule. If it cannot be determined, the list stays
    // empty.
    if (std::optional<std::string> capsule = index.capsule_of(*dot - 1)) {
      for (const Symbol* member : index.members_of(*capsule))
        items.push(
            item(member->name, completion_kind(member->kind), symbol_detail(index, *member)));
    }
    return items;
  }

  std::vector<std::string> seen;
  // The first entry with a label wins, so the order of the calls below is the order of precedence:
  // locals, the document's own names, imported modules, built-ins, namespaces, keywords. It also
  // reduces a namespace with many operations to a single entry.
  auto add = [&](std::string_view label, int kind, std::string detail) {
    if (std::find(seen.begin(), seen.end(), label) != seen.end()) return;
    seen.emplace_back(label);
    items.push(item(label, kind, std::move(detail)));
  };
  // Looks from the start of the word, not from the cursor, so the half-typed name does not shift
  // the place that visibility is judged from.
  for (const Symbol* local : index.visible_locals(word))
    add(local->name, 6, symbol_detail(index, *local));
  for (const Symbol& symbol : index.symbols) {
    if (symbol.kind == SymbolKind::Function || symbol.kind == SymbolKind::Capsule ||
        (symbol.kind == SymbolKind::Entry && symbol.name != "launch"))
      add(symbol.name, completion_kind(symbol.kind), symbol_detail(index, symbol));
  }
  for (const Module& module : imported_modules(doc)) {
    for (const Symbol& symbol : module.index.symbols) {
      if (symbol.kind == SymbolKind::Function || symbol.kind == SymbolKind::Capsule)
        add(symbol.name, completion_kind(symbol.kind), symbol_detail(module.index, symbol));
    }
  }
  for (const BareBuiltin& builtin : bare_builtins())
    add(builtin.name, 3, fmt::format("built-in, {} argument(s)", builtin.arity));
  for (const NamespaceOperation& op : namespace_operations()) add(op.ns, 9, "built-in namespace");
  // Walks the token kinds by number up to Identifier. Kinds without a keyword text give null and
  // are skipped; a keyword whose kind came after Identifier would be missed.
  for (int k = 0; k <= static_cast<int>(TokenKind::Identifier); ++k) {
    if (const char* keyword = keyword_text(static_cast<TokenKind>(k))) add(keyword, 14, "keyword");
  }
  return items;
}

// ---------------------------------------------------------------------------
// Document symbols

JsonValue document_symbol(const DocumentIndex& index, const LineMap& lines, const Symbol& symbol) {
  // The protocol wants selectionRange to lie inside range, so the end is moved out to the end of
  // the name if need be.
  size_t end = std::max(symbol.end, symbol.name_end);
  JsonValue out = JsonValue::object(
      {{"name", symbol.name},
       {"kind", symbol_kind(symbol.kind)},
       {"range", range_json(lines, symbol.start, end)},
       {"selectionRange", range_json(lines, symbol.name_start, symbol.name_end)}});
  std::string detail = symbol_detail(index, symbol);
  if (symbol.kind == SymbolKind::Permit) detail = "\"" + symbol.parent + "\"";
  if (!detail.empty()) out.set("detail", detail);
  if (!symbol.children.empty()) {
    // Children are positions in the same index, and the recursion nests them to whatever depth the
    // symbols have.
    JsonValue children = JsonValue::array_of({});
    for (size_t child : symbol.children)
      children.push(document_symbol(index, lines, index.symbols[child]));
    out.set("children", std::move(children));
  }
  return out;
}

JsonValue document_symbols(Document& doc) {
  const DocumentIndex& index = doc.indexed();
  LineMap lines(doc.text);
  JsonValue out = JsonValue::array_of({});
  for (const Symbol& symbol : index.symbols) {
    // Only symbols without a container are listed here, because contained ones come in through
    // their parent's children and would otherwise appear twice. Of the locals, only those of scope
    // 0 qualify.
    bool top = symbol.container == kNoIndex &&
               (symbol.kind == SymbolKind::Function || symbol.kind == SymbolKind::Capsule ||
                symbol.kind == SymbolKind::System || symbol.kind == SymbolKind::Chamber ||
                (symbol.kind == SymbolKind::Local && symbol.scope == 0));
    if (top) out.push(document_symbol(index, lines, symbol));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The server

class Server {
 public:
  // The stream is borrowed: the server writes to it but does not close it.
  explicit Server(std::FILE* out) : out_(out) {}

  // Handles one message; false once the client has said exit.
  bool handle(const std::string& body) {
    // Sorts a message by its members. With a method and an id it is a request and gets one reply;
    // with a method alone it is a notification and gets none. Bad JSON or a missing method does
    // not end the session, so the result is false only for the exit notification.
    std::variant<JsonValue, JsonError> parsed = parse_json(body);
    if (auto* error = std::get_if<JsonError>(&parsed)) {
      reply_error(JsonValue(), kParseError,
                  fmt::format("invalid JSON at byte {}: {}", error->offset, error->message));
      return true;
    }
    const JsonValue& message = std::get<JsonValue>(parsed);
    const JsonValue* method = message.find("method");
    const JsonValue* id = message.find("id");
    if (!method || !method->is_string()) {
      // A response to a request of ours (none are sent), or nonsense.
      if (id && !message.find("result") && !message.find("error"))
        reply_error(*id, kInvalidRequest, "a request needs a method");
      return true;
    }
    // Static, so that the pointer below stays valid and handlers can read `params` without a null
    // test.
    static const JsonValue kNoParams = JsonValue::object();
    const JsonValue* params = message.find("params");
    if (!params) params = &kNoParams;
    if (id) {
      request(*id, method->string, *params);
      return true;
    }
    return notification(method->string, *params);
  }

  bool shut_down() const { return shut_down_; }

 private:
  void send(JsonValue message) {
    // Replies and notifications all pass through here, so the version member that JSON-RPC
    // requires is added in one place.
    message.members.insert(message.members.begin(), JsonMember{"jsonrpc", "2.0"});
    write_message(out_, message);
  }
  void reply(const JsonValue& id, JsonValue result) {
    send(JsonValue::object({{"id", id}, {"result", std::move(result)}}));
  }
  void reply_error(const JsonValue& id, int code, std::string message) {
    send(JsonValue::object(
        {{"id", id},
         {"error", JsonValue::object({{"code", code}, {"message", std::move(message)}})}}));
  }
  void notify(std::string_view method, JsonValue params) {
    send(JsonValue::object({{"method", method}, {"params", std::move(params)}}));
  }

  // Each path ends in exactly one reply. The checks run from general to particular: session state,
  // method, document, position. A request that is both unknown and without a document is therefore
  // reported as an unknown method.
  void request(const JsonValue& id, const std::string& method, const JsonValue& params) {
    if (method == "initialize") {
      initialized_ = true;
      return reply(id, initialize_result());
    }
    if (!initialized_) return reply_error(id, kServerNotInitialized, "initialize first");
    if (shut_down_) return reply_error(id, kInvalidRequest, "the server is shutting down");
    if (method == "shutdown") {
      // Only notes the wish to stop. The process goes on reading until exit arrives, and this flag
      // then decides its exit code.
      shut_down_ = true;
      return reply(id, JsonValue());
    }
    bool known = method == "textDocument/definition" || method == "textDocument/hover" ||
                 method == "textDocument/completion" || method == "textDocument/documentSymbol";
    if (!known) return reply_error(id, kMethodNotFound, "unknown method " + method);
    const JsonValue* text_document = params.find("textDocument");
    Document* doc = text_document ? find(text_document->string_or("uri")) : nullptr;
    if (!doc) return reply_error(id, kInvalidParams, "the document is not open");
    // Answered before the position is looked for, because an outline request carries none.
    if (method == "textDocument/documentSymbol") return reply(id, document_symbols(*doc));
    const JsonValue* position = params.find("position");
    if (!position) return reply_error(id, kInvalidParams, "a position is needed");
    // Negative numbers are raised to 0 first, since converting a negative double to an unsigned
    // type is undefined. Numbers past the text are dealt with by LineMap::offset.
    size_t offset = LineMap(doc->text).offset(
        static_cast<uint32_t>(std::max(0.0, position->number_or("line", 0))),
        static_cast<uint32_t>(std::max(0.0, position->number_or("character", 0))));
    if (method == "textDocument/definition") return reply(id, definition(*doc, offset));
    if (method == "textDocument/hover") return reply(id, hover(*doc, offset));
    return reply(
        id, JsonValue::object({{"isIncomplete", false}, {"items", completions(*doc, offset)}}));
  }

  bool notification(const std::string& method, const JsonValue& params) {
    // Tested ahead of the session state, so a client can end the server even before initialize or
    // after shutdown.
    if (method == "exit") return false;
    if (!initialized_ || shut_down_) return true;
    const JsonValue* text_document = params.find("textDocument");
    std::string uri(text_document ? text_document->string_or("uri") : "");
    if (method == "textDocument/didOpen" && text_document) {
      // Creates the entry, or reuses it when the same URI is opened again; then every field is
      // overwritten and the old index dropped, so nothing of an earlier text remains.
      Document& doc = documents_[uri];
      doc.uri = uri;
      doc.text = std::string(text_document->string_or("text"));
      doc.version = static_cast<int64_t>(text_document->number_or("version", 0));
      doc.index.reset();
      publish(doc);
    } else if (method == "textDocument/didChange") {
      Document* doc = find(uri);
      const JsonValue* changes = params.find("contentChanges");
      if (!doc || !changes || !changes->is_array()) return true;
      // Changes apply in the order given, each to the text that the one before it left. The index
      // is out of date during this loop and must be reset before publish or a later request uses
      // it.
      for (const JsonValue& change : changes->array) apply_change(*doc, change);
      doc->version = static_cast<int64_t>(text_document->number_or("version", doc->version));
      doc->index.reset();
      publish(*doc);
    } else if (method == "textDocument/didSave") {
      if (Document* doc = find(uri)) {
        // The text comes along only if the client chooses to send it, as initialize_result asks
        // for saves without it. Diagnostics are made again either way, because the imports may
        // lead to other files now than at the last change.
        if (const JsonValue* text = params.find("text"); text && text->is_string()) {
          doc->text = text->string;
          doc->index.reset();
        }
        publish(*doc);
      }
    } else if (method == "textDocument/didClose") {
      // The document is forgotten, but the client keeps showing its diagnostics until told
      // otherwise, hence the empty list.
      documents_.erase(uri);
      notify("textDocument/publishDiagnostics",
             JsonValue::object({{"uri", uri}, {"diagnostics", JsonValue::array_of({})}}));
    }
    return true;  // initialized, $/cancelRequest, $/setTrace and others need nothing
  }

  Document* find(std::string_view uri) {
    auto it = documents_.find(std::string(uri));
    return it == documents_.end() ? nullptr : &it->second;
  }

  // A whole new text, or (from clients that send them anyway) a range
  // replaced.
  static void apply_change(Document& doc, const JsonValue& change) {
    const JsonValue* text = change.find("text");
    if (!text || !text->is_string()) return;
    const JsonValue* range = change.find("range");
    if (!range) {
      doc.text = text->string;
      return;
    }
    // Made anew for each change, because an earlier one may have moved the line starts. Both
    // offsets are worked out before the text is altered.
    LineMap lines(doc.text);
    auto offset_of = [&](const JsonValue* at) {
      // A missing bound counts as offset 0; for the end, the max below then turns that into an
      // insertion at the start.
      if (!at) return size_t{0};
      return lines.offset(static_cast<uint32_t>(std::max(0.0, at->number_or("line", 0))),
                          static_cast<uint32_t>(std::max(0.0, at->number_or("character", 0))));
    };
    size_t start = offset_of(range->find("start"));
    // An end before the start would make the length wrap around, so a reversed range is treated as
    // empty and the new text is inserted at `start`.
    size_t end = std::max(start, offset_of(range->find("end")));
    doc.text.replace(start, end - start, text->string);
  }

  // The version goes along so that the client can tell which state of the text the diagnostics
  // describe.
  void publish(Document& doc) {
    notify(
        "textDocument/publishDiagnostics",
        JsonValue::object(
            {{"uri", doc.uri}, {"version", doc.version}, {"diagnostics", diagnostics_for(doc)}}));
  }

  static JsonValue initialize_result() {
    // These promises have to agree with the code: utf-16 is the unit that LineMap counts in, the
    // dot is the character that completions looks for, and each provider named here has its method
    // in request.
    JsonValue sync = JsonValue::object({{"openClose", true},
                                        {"change", 1},  // the whole text
                                        {"save", JsonValue::object({{"includeText", false}})}});
    JsonValue capabilities =
        JsonValue::object({{"positionEncoding", "utf-16"},
                           {"textDocumentSync", std::move(sync)},
                           {"definitionProvider", true},
                           {"hoverProvider", true},
                           {"completionProvider",
                            JsonValue::object({{"triggerCharacters", JsonValue::array_of({"."})}})},
                           {"documentSymbolProvider", true}});
    return JsonValue::object(
        {{"capabilities", std::move(capabilities)},
         {"serverInfo", JsonValue::object({{"name", "Orrinvex"}, {"version", "1.0"}})}});
  }

  // Finds where the name under the cursor is defined, trying a chamber import first, then the
  // document's own symbols, then the imported modules. A default JsonValue stands for "nothing
  // found", so a failed search is still a normal reply and not an error.
  JsonValue definition(Document& doc, size_t offset) {
    const DocumentIndex& index = doc.indexed();
    std::optional<size_t> token = index.token_at(offset);
    if (!token) return JsonValue();
    const IndexToken& t = index.tokens[*token];
    // A chamber import goes to its module file.
    for (const Symbol& symbol : index.symbols) {
      // Both ends count as inside, so a cursor right behind the last letter of the import name
      // still hits it.
      if (symbol.kind != SymbolKind::Chamber || offset < symbol.name_start ||
          offset > symbol.name_end)
        continue;
      std::optional<Module> module = load_module(doc, symbol);
      if (!module) return JsonValue();
      // The import stands for the whole module, so the target is the start of its file.
      return location_json(path_to_uri(module->path), range_json(LineMap(module->text), 0, 0));
    }
    LineMap lines(doc.text);
    if (const Symbol* symbol = index.resolve(*token))
      return location_json(doc.uri, range_json(lines, symbol->name_start, symbol->name_end));
    // A function of an imported module.
    bool member = *token > 0 && index.tokens[*token - 1].kind == TokenKind::Dot;
    // A name behind a dot belongs to the object before it, so a module's global of the same name
    // would be a wrong target.
    if (t.kind != TokenKind::Identifier || member) return JsonValue();
    for (const Module& module : imported_modules(doc)) {
      if (const Symbol* symbol = module.index.find_global(t.text)) {
        return location_json(
            path_to_uri(module.path),
            range_json(LineMap(module.text), symbol->name_start, symbol->name_end));
      }
    }
    return JsonValue();
  }

  // Describes the token under the cursor. Built-in operations and namespaces used with a dot are
  // tried first, then symbols of the document, then globals of imported modules, and bare
  // built-ins last, so a document's own function hides a built-in of the same name.
  JsonValue hover(Document& doc, size_t offset) {
    const DocumentIndex& index = doc.indexed();
    std::optional<size_t> token = index.token_at(offset);
    if (!token) return JsonValue();
    const IndexToken& t = index.tokens[*token];
    LineMap lines(doc.text);
    // The range covers the whole token, so the client can keep the hover open while the pointer
    // stays on it.
    auto answer = [&](std::string markdown) {
      return JsonValue::object(
          {{"contents", JsonValue::object({{"kind", "markdown"}, {"value", std::move(markdown)}})},
           {"range", range_json(lines, t.start, t.end)}});
    };
    // Two tokens must come before this one, the object and the dot; the minimum of 2 also keeps
    // the subtraction below in range.
    bool member = *token >= 2 && index.tokens[*token - 1].kind == TokenKind::Dot;
    if (t.kind == TokenKind::Identifier && member &&
        index.tokens[*token - 2].kind == TokenKind::Identifier) {
      if (const NamespaceOperation* op =
              find_namespace_operation(index.tokens[*token - 2].text, t.text))
        return answer(describe_operation(*op));
    }
    // A namespace counts as one only in front of a dot; standing alone, the word is looked up like
    // any other name.
    bool before_dot =
        *token + 1 < index.tokens.size() && index.tokens[*token + 1].kind == TokenKind::Dot;
    if (t.kind == TokenKind::Identifier && before_dot && is_namespace(t.text)) {
      size_t count = std::count_if(namespace_operations().begin(), namespace_operations().end(),
                                   [&](const NamespaceOperation& op) { return op.ns == t.text; });
      return answer(
          fmt::format("```orrinvex\n{}\n```\nbuilt-in namespace, {} operations", t.text, count));
    }
    // An empty module name marks the symbol as the document's own.
    if (const Symbol* symbol = index.resolve(*token)) return answer(describe(index, *symbol, {}));
    if (t.kind != TokenKind::Identifier || member) return JsonValue();
    // For a module the file name without directory and extension is shown, so "/lib/util.plt"
    // appears as "util". The module's own index goes along, because the symbol's container refers
    // to it.
    for (const Module& module : imported_modules(doc)) {
      if (const Symbol* symbol = module.index.find_global(t.text))
        return answer(
            describe(module.index, *symbol, std::filesystem::path(module.path).stem().string()));
    }
    for (const BareBuiltin& builtin : bare_builtins()) {
      if (builtin.name == t.text)
        return answer(fmt::format("```orrinvex\n{}\n```\nbuilt-in function, {} argument(s)",
                                  builtin.name, builtin.arity));
    }
    return JsonValue();
  }

  std::FILE* out_;
  // Both flags only ever go from false to true: initialize sets the first, shutdown the second.
  bool initialized_ = false;
  bool shut_down_ = false;
  // Keyed by the URI exactly as the client wrote it, so two spellings of one file are two
  // documents. Adding an entry does not move the others, but didClose ends pointers to the one it
  // erases.
  std::map<std::string, Document, std::less<>> documents_;
};

}  // namespace

// Handles messages one after another on the calling thread, so a slow compile delays whatever
// follows it. The result is meant as the exit code: 0 when shutdown came before the end, 1 when it
// did not.
int run_language_server(std::FILE* in, std::FILE* out) {
  Server server(out);
  // Reused from message to message; read_message sets its size anew for each body.
  std::string body;
  for (;;) {
    ReadOutcome outcome = read_message(in, body);
    if (outcome == ReadOutcome::End) break;
    if (outcome == ReadOutcome::Malformed) continue;  // no Content-Length: nothing to answer
    if (!server.handle(body)) return server.shut_down() ? 0 : 1;
  }
  // The client went away without saying exit.
  return server.shut_down() ? 0 : 1;
}
