// What the language server knows about one document: its tokens with their
// byte spans, the names it declares (functions, capsules with their fields
// and methods, system blocks and their entries, chamber imports, parameters
// and local names) and the bodies that scope the local names. It is read
// from the tokens alone, so a document that does not parse (the usual state
// of one being typed) is still indexed up to where it stops making sense.
//
//   DocumentIndex index = index_document(text);
//   const Symbol* symbol = index.resolve(offset);  // what the name there names
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.h"

struct IndexToken {
  TokenKind kind;
  std::string text;  // identifiers and string literals
  size_t start = 0;
  size_t end = 0;
};

enum class SymbolKind : uint8_t {
  Function,   // fn NAME(...) at the top level
  Capsule,    // capsule NAME [extends PARENT]
  Field,      // a field of a capsule
  Method,     // a method of a capsule
  System,     // system NAME { ... }
  Entry,      // a function or the launch entry of a system block
  Permit,     // permit CAPABILITY("RESOURCE")
  Chamber,    // chamber PATH
  Parameter,  // of a function, method, entry or closure
  Local,      // a name first assigned (or bound by for, match or divert) in a body
};

inline constexpr size_t kNoIndex = SIZE_MAX;

struct Symbol {
  SymbolKind kind = SymbolKind::Local;
  std::string name;
  size_t name_start = 0, name_end = 0;  // the declaring name
  size_t start = 0, end = 0;            // the whole declaration
  std::vector<std::string> params;      // functions, methods, entries, closures
  std::string parent;                   // a capsule's parent; a permit's resource
  size_t container = kNoIndex;          // capsule of a field or method, system of an entry
  std::vector<size_t> children;         // fields and methods, entries and permits
  size_t scope = 0;                     // the body a parameter or local belongs to
  std::string capsule;                  // a local built as `NAME = Capsule { ... }`
};

// A body whose local names are its own: the top level (0), a function,
// method or entry (which see none of the names around them) or a closure
// (which captures the names of the body around it as they are where it is
// made).
struct Scope {
  size_t start = 0, end = SIZE_MAX;  // from the opening brace to past the closing one
  size_t parent = kNoIndex;
  bool captures = false;    // a closure
  std::string capsule;      // a method: the capsule `self` is
  size_t owner = kNoIndex;  // the function, method or entry symbol, if any
};

struct DocumentIndex {
  std::vector<IndexToken> tokens;
  std::vector<Symbol> symbols;
  std::vector<Scope> scopes;  // scopes[0] is the top level

  // The token whose span holds `offset` or ends at it (a name being typed).
  std::optional<size_t> token_at(size_t offset) const;
  // The innermost body that holds `offset`.
  size_t scope_at(size_t offset) const;
  // Parameters and local names visible at `offset`: those of the innermost
  // body declared before it, and for closures those of the bodies around
  // them declared before the closure; the innermost declaration of each
  // name first.
  std::vector<const Symbol*> visible_locals(size_t offset) const;
  // Functions, entries and capsules by name (top level and system blocks).
  const Symbol* find_global(std::string_view name) const;
  // The capsule called `name`, and its member `member` there or in the
  // nearest ancestor that has it.
  const Symbol* find_capsule(std::string_view name) const;
  const Symbol* find_member(std::string_view capsule, std::string_view member) const;
  // Every field and method of a capsule and its ancestors, own ones first.
  std::vector<const Symbol*> members_of(std::string_view capsule) const;
  // The capsule of the value the token `at` names, when the document tells:
  // `self` in a method, or a local assigned a capsule constructor.
  std::optional<std::string> capsule_of(size_t token) const;
  // What the name token `token` refers to in this document (a local, a
  // parameter, a function, a capsule or, after a dot, a member), if found.
  const Symbol* resolve(size_t token) const;
};

DocumentIndex index_document(std::string_view text);

// One operation of a built-in namespace as the editor tools show it.
struct NamespaceOperation {
  std::string_view ns;    // "fs", "LaunchControl", ...
  std::string_view name;  // "write", "ReadFile", ...
  unsigned arity = 0;
  bool at_least = false;                   // takes more arguments after these
  std::optional<std::string_view> permit;  // what a literal resource argument needs
  unsigned resource = 0;                   // that argument: the first, or net.request's URL
};

// Every namespace operation a program can call. The one place the editor
// tools read the operation tables and permits.
const std::vector<NamespaceOperation>& namespace_operations();
const NamespaceOperation* find_namespace_operation(std::string_view ns, std::string_view name);
bool is_namespace(std::string_view name);

// The functions called by a bare name (range, len, sqrt, ...) with their
// argument counts as text ("1 to 3", "any").
struct BareBuiltin {
  std::string_view name;
  std::string_view arity;
};
const std::vector<BareBuiltin>& bare_builtins();
