/*
 * Turns the text of one document into a flat list of tokens, scopes and symbols, then answers
 * position and name queries over them. index_document lexes everything first, then one Indexer
 * pass fills scopes and symbols, which refer to each other by index, with kNoIndex for none. The
 * queries build on each other: resolve goes through capsule_of, find_member and visible_locals,
 * which rest on scope_at and the symbol list. They only read, so a finished index can be asked in
 * any order. The tables at the end describe built-in operations, which have no declaration in the
 * document; resolve uses them to recognise namespaces.
 */
#include "lsp_index.h"

#include <algorithm>
#include <span>

#include "analyzer.h"
#include "builtins.h"

namespace {

// Tests ASCII letters only; an empty name is not upper-case.
bool is_upper_initial(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z';
}

// Reads a document's tokens once, front to back, keeping a stack of the
// braces open at each point: what a token declares depends on the brace it
// stands in (a capsule or system body, a function body, any other block).
class Indexer {
 public:
  // Keeps a reference, so the index must outlive the indexer, and its tokens must already be
  // complete.
  explicit Indexer(DocumentIndex& index) : ix_(index) {}

  // Each step must move i_ forward, even over tokens it does not understand, or this loop would
  // not end.
  void run() {
    // Scope 0 stands for the top level. It has to exist before the first step, because
    // current_scope falls back to index 0 when no body is open.
    ix_.scopes.push_back(Scope{});
    while (i_ < ix_.tokens.size()) step();
    // Whatever is still open runs to the end of the text.
    size_t end = ix_.tokens.empty() ? 0 : ix_.tokens.back().end;
    while (!open_.empty()) close(end);
  }

 private:
  // The kind picks the reader for the tokens inside: step itself handles Block and Body,
  // capsule_member and system_entry the other two.
  enum class Brace : uint8_t { Block, CapsuleBody, SystemBody, Body };
  struct Open {
    Brace kind;
    size_t symbol = kNoIndex;  // capsule, system, or the function of a body
    size_t scope = kNoIndex;   // a body's scope
  };

  // Bounds-checked, so callers may look several tokens ahead near the end of the text; past the
  // end `is` answers false for any kind.
  const IndexToken* at(size_t i) const { return i < ix_.tokens.size() ? &ix_.tokens[i] : nullptr; }
  bool is(size_t i, TokenKind kind) const { return at(i) && at(i)->kind == kind; }

  // Plain blocks are passed over, so a name first assigned inside a nested block belongs to the
  // whole function or closure body around it.
  size_t current_scope() const {
    for (size_t k = open_.size(); k-- > 0;) {
      if (open_[k].kind == Brace::Body) return open_[k].scope;
    }
    return 0;
  }

  // Hands back an index rather than a reference, since a later push_back may move the symbols.
  size_t add(Symbol symbol) {
    ix_.symbols.push_back(std::move(symbol));
    return ix_.symbols.size() - 1;
  }

  // The name range covers one token, while start may lie earlier, at a keyword such as `fn`. The
  // end is provisional: close moves it to the closing brace if a body follows.
  Symbol named(SymbolKind kind, size_t name_token, size_t start_token) const {
    Symbol symbol;
    symbol.kind = kind;
    symbol.name = ix_.tokens[name_token].text;
    symbol.name_start = ix_.tokens[name_token].start;
    symbol.name_end = ix_.tokens[name_token].end;
    symbol.start = ix_.tokens[start_token].start;
    symbol.end = symbol.name_end;
    return symbol;
  }

  // A local name of the current body, unless the body has one of that name.
  void declare_local(size_t name_token, std::string capsule = {}) {
    size_t scope = current_scope();
    const std::string& name = ix_.tokens[name_token].text;
    // The first declaration stands. After `p = Point { ... }`, a later `p = Other { ... }` in the
    // same body adds nothing, and p keeps the capsule Point.
    for (const Symbol& symbol : ix_.symbols) {
      if ((symbol.kind == SymbolKind::Local || symbol.kind == SymbolKind::Parameter) &&
          symbol.scope == scope && symbol.name == name)
        return;
    }
    Symbol local = named(SymbolKind::Local, name_token, name_token);
    local.scope = scope;
    local.capsule = std::move(capsule);
    add(std::move(local));
  }

  // "(a, b)" from the token at i_ (which must be "("); returns the names and
  // leaves i_ past the ")".
  std::vector<size_t> parameter_tokens() {
    // Tolerates half-typed lists: it stops at the first token that does not fit and leaves it for
    // the caller. For `(a, b {` it returns both names with i_ on the "{", so the body still opens.
    std::vector<size_t> names;
    if (!is(i_, TokenKind::LParen)) return names;
    ++i_;
    while (is(i_, TokenKind::Identifier)) {
      names.push_back(i_++);
      if (!is(i_, TokenKind::Comma)) break;
      ++i_;
    }
    if (is(i_, TokenKind::RParen)) ++i_;
    return names;
  }

  // The parameters of `owner` (kNoIndex for a closure) and, when a "{"
  // follows, its body.
  void open_body(size_t owner, const std::vector<size_t>& params, bool captures,
                 std::string capsule) {
    // Done before the brace test, so a declaration without a body still records its parameter
    // names.
    if (owner != kNoIndex) {
      for (size_t p : params) ix_.symbols[owner].params.push_back(ix_.tokens[p].text);
    }
    if (!is(i_, TokenKind::LBrace)) return;
    Scope scope;
    scope.start = ix_.tokens[i_].start;
    // Must be read before the new body goes on open_, or the scope would become its own parent.
    scope.parent = current_scope();
    scope.captures = captures;
    scope.capsule = std::move(capsule);
    scope.owner = owner;
    ix_.scopes.push_back(std::move(scope));
    size_t scope_index = ix_.scopes.size() - 1;
    // Parameters get the new scope's index directly, because current_scope still names the
    // enclosing body at this point.
    for (size_t p : params) {
      Symbol param = named(SymbolKind::Parameter, p, p);
      param.scope = scope_index;
      param.container = owner;
      add(std::move(param));
    }
    open_.push_back(Open{Brace::Body, owner, scope_index});
    ++i_;
  }

  // Needs a non-empty stack. The entry is copied before the pop, which destroys it; a plain block
  // carries no symbol or scope, and a closure no symbol, so the checks skip what is absent.
  void close(size_t end) {
    Open closed = open_.back();
    open_.pop_back();
    if (closed.kind == Brace::Body) ix_.scopes[closed.scope].end = end;
    if (closed.symbol != kNoIndex) ix_.symbols[closed.symbol].end = end;
  }

  void step() {
    // An empty stack counts as a plain block here; `top` below tells the two apart, since named
    // declarations are accepted only outside all braces.
    Brace context = open_.empty() ? Brace::Block : open_.back().kind;
    if (context == Brace::CapsuleBody) return capsule_member();
    if (context == Brace::SystemBody) return system_entry();
    const IndexToken& t = ix_.tokens[i_];
    bool top = open_.empty();
    switch (t.kind) {
      case TokenKind::LBrace:
        open_.push_back(Open{Brace::Block});
        ++i_;
        return;
      case TokenKind::RBrace:
        // A stray "}" at the top level is stepped over without touching the stack.
        if (!open_.empty()) close(t.end);
        ++i_;
        return;
      case TokenKind::Fn:
        // A named `fn` inside a body does not pass this test: it adds no function symbol, and its
        // brace is read as a plain block of the surrounding body.
        if (top && is(i_ + 1, TokenKind::Identifier)) {
          size_t function = add(named(SymbolKind::Function, i_ + 1, i_));
          i_ += 2;
          std::vector<size_t> params = parameter_tokens();
          open_body(function, params, false, {});
          return;
        }
        // A closure: it has no symbol of its own, and its scope is marked as capturing, which lets
        // visible_locals continue into the enclosing scope.
        if (is(i_ + 1, TokenKind::LParen)) {
          ++i_;
          std::vector<size_t> params = parameter_tokens();
          open_body(kNoIndex, params, true, {});
          return;
        }
        ++i_;
        return;
      case TokenKind::Capsule:
        if (top && is(i_ + 1, TokenKind::Identifier)) {
          size_t capsule = add(named(SymbolKind::Capsule, i_ + 1, i_));
          i_ += 2;
          if (is(i_, TokenKind::Extends) && is(i_ + 1, TokenKind::Identifier)) {
            // Kept as a name and looked up at query time, so the parent may be declared further
            // down.
            ix_.symbols[capsule].parent = ix_.tokens[i_ + 1].text;
            i_ += 2;
          }
          // Without a "{" nothing is opened, and the following tokens are read as ordinary
          // top-level ones.
          if (is(i_, TokenKind::LBrace)) {
            open_.push_back(Open{Brace::CapsuleBody, capsule});
            ++i_;
          }
          return;
        }
        ++i_;
        return;
      case TokenKind::System:
        if (top && is(i_ + 1, TokenKind::Identifier)) {
          size_t system = add(named(SymbolKind::System, i_ + 1, i_));
          i_ += 2;
          if (is(i_, TokenKind::LBrace)) {
            open_.push_back(Open{Brace::SystemBody, system});
            ++i_;
          }
          return;
        }
        ++i_;
        return;
      case TokenKind::Chamber:
        if (top) return chamber();
        ++i_;
        return;
      case TokenKind::For:
        // The loop variable goes into the enclosing body, not the loop's block, so it stays
        // visible after the loop.
        if (is(i_ + 1, TokenKind::Identifier)) declare_local(i_ + 1);
        i_ += 2;
        return;
      case TokenKind::Divert:
        if (is(i_ + 1, TokenKind::LParen) && is(i_ + 2, TokenKind::Identifier)) {
          declare_local(i_ + 2);
          i_ += 3;
          return;
        }
        ++i_;
        return;
      case TokenKind::Identifier: {
        // `p.x = 1` sets a member of p, so the x after the dot must not become a local.
        bool after_dot = i_ > 0 && is(i_ - 1, TokenKind::Dot);
        if (!after_dot && is(i_ + 1, TokenKind::Assign)) {
          std::string capsule;
          // Only the shape `p = Point {` reveals a capsule: an upper-case name directly followed
          // by a brace. Any other right-hand side leaves the capsule empty, meaning unknown.
          if (is(i_ + 2, TokenKind::Identifier) && is_upper_initial(ix_.tokens[i_ + 2].text) &&
              is(i_ + 3, TokenKind::LBrace))
            capsule = ix_.tokens[i_ + 2].text;
          declare_local(i_, std::move(capsule));
        } else if (is(i_ + 1, TokenKind::FatArrow) && t.text != "_" && !is_upper_initial(t.text)) {
          declare_local(i_);  // a match arm's binding
        }
        // Moves past the name alone, so the right-hand side gets its own steps and the "{" of
        // `Point {` is pushed and later matched by its "}".
        ++i_;
        return;
      }
      default:
        ++i_;
        return;
    }
  }

  // chamber "path" | chamber a.b [as alias]
  void chamber() {
    // The keyword's index is kept so that the symbol's range starts at `chamber` rather than at
    // the path.
    size_t keyword = i_++;
    if (is(i_, TokenKind::StringLiteral)) {
      // The name range still includes any quotes around the literal; only the stored name has them
      // stripped.
      Symbol import = named(SymbolKind::Chamber, i_, keyword);
      std::string_view path = ix_.tokens[i_].text;
      while (!path.empty() && path.front() == '"') path.remove_prefix(1);
      while (!path.empty() && path.back() == '"') path.remove_suffix(1);
      import.name = std::string(path);
      add(std::move(import));
      ++i_;
    } else if (is(i_, TokenKind::Identifier)) {
      Symbol import = named(SymbolKind::Chamber, i_, keyword);
      ++i_;
      // `chamber a.b` is stored as "a/b", with the range growing to the end of b. A dot with no
      // name after it is left unread.
      while (is(i_, TokenKind::Dot) && is(i_ + 1, TokenKind::Identifier)) {
        import.name += "/" + ix_.tokens[i_ + 1].text;
        import.name_end = import.end = ix_.tokens[i_ + 1].end;
        i_ += 2;
      }
      add(std::move(import));
    }
    // The alias is stepped over and gets no symbol.
    if (is(i_, TokenKind::As) && is(i_ + 1, TokenKind::Identifier)) i_ += 2;
  }

  void capsule_member() {
    const IndexToken& t = ix_.tokens[i_];
    // Copied out as an index now, because opening a method body below pushes another entry on
    // open_.
    size_t capsule = open_.back().symbol;
    if (t.kind == TokenKind::RBrace) {
      close(t.end);
      ++i_;
      return;
    }
    if (t.kind != TokenKind::Identifier) {
      ++i_;
      return;
    }
    // An identifier followed by "(" is a method; any other identifier met directly in the body is
    // taken as a field.
    if (is(i_ + 1, TokenKind::LParen)) {
      Symbol method = named(SymbolKind::Method, i_, i_);
      method.container = capsule;
      size_t index = add(std::move(method));
      ix_.symbols[capsule].children.push_back(index);
      ++i_;
      std::vector<size_t> params = parameter_tokens();
      // The capsule's name is passed by value, so the copy survives when open_body adds parameters
      // and the symbols move. It ends up on the method's scope, where capsule_of finds it for
      // `self`.
      open_body(index, params, false, ix_.symbols[capsule].name);
      return;
    }
    Symbol field = named(SymbolKind::Field, i_, i_);
    field.container = capsule;
    size_t index = add(std::move(field));
    ix_.symbols[capsule].children.push_back(index);
    ++i_;
    if (is(i_, TokenKind::Comma)) ++i_;
  }

  void system_entry() {
    const IndexToken& t = ix_.tokens[i_];
    size_t system = open_.back().symbol;
    if (t.kind == TokenKind::RBrace) {
      close(t.end);
      ++i_;
      return;
    }
    if (t.kind == TokenKind::Permit) {
      size_t keyword = i_++;
      // With no name after `permit`, i_ is already past the keyword, so the next step carries on
      // from the unexpected token.
      if (!is(i_, TokenKind::Identifier)) return;
      Symbol permit = named(SymbolKind::Permit, i_, keyword);
      ++i_;
      while (is(i_, TokenKind::Dot) && is(i_ + 1, TokenKind::Identifier)) {
        // The dotted name is joined into one: `permit a.b` gives the name "a.b".
        permit.name += "." + ix_.tokens[i_ + 1].text;
        permit.name_end = permit.end = ix_.tokens[i_ + 1].end;
        i_ += 2;
      }
      if (is(i_, TokenKind::LParen) && is(i_ + 1, TokenKind::StringLiteral)) {
        std::string_view resource = ix_.tokens[i_ + 1].text;
        // Removes one character at each end, the quotes; a text shorter than two characters is
        // kept whole.
        if (resource.size() >= 2) resource = resource.substr(1, resource.size() - 2);
        // For a permit, parent holds the resource text, not the name of a parent capsule.
        permit.parent = std::string(resource);
        i_ += 2;
        if (is(i_, TokenKind::RParen)) permit.end = ix_.tokens[i_++].end;
      }
      permit.container = system;
      size_t index = add(std::move(permit));
      ix_.symbols[system].children.push_back(index);
      return;
    }
    bool launch = t.kind == TokenKind::Launch;
    // Entries are written without `fn`: a name, or the keyword `launch`, directly before "(". The
    // keyword case needs its name spelled out, so the symbol is built by hand instead of through
    // named.
    if ((launch || t.kind == TokenKind::Identifier) && is(i_ + 1, TokenKind::LParen)) {
      Symbol entry;
      entry.kind = SymbolKind::Entry;
      entry.name = launch ? std::string("launch") : t.text;
      entry.name_start = entry.start = t.start;
      entry.name_end = entry.end = t.end;
      entry.container = system;
      size_t index = add(std::move(entry));
      ix_.symbols[system].children.push_back(index);
      ++i_;
      std::vector<size_t> params = parameter_tokens();
      open_body(index, params, false, {});
      return;
    }
    ++i_;
  }

  DocumentIndex& ix_;
  size_t i_ = 0;
  std::vector<Open> open_;
};

// Systems, chambers and permits are left out, so find_global does not return them for a bare name.
bool is_global_kind(SymbolKind kind) {
  return kind == SymbolKind::Function || kind == SymbolKind::Entry || kind == SymbolKind::Capsule;
}

}  // namespace

DocumentIndex index_document(std::string_view text) {
  DocumentIndex index;
  Lexer lexer(text);
  lexer.skip_interpreter_line();
  Token token;
  for (;;) {
    LexOutcome outcome = lexer.next(token);
    if (outcome == LexOutcome::End) break;
    if (outcome == LexOutcome::Error) continue;  // skipped, as the import pre-scan does
    // The span belongs to the token just read, so it is taken before the next call to the lexer.
    index.tokens.push_back(
        IndexToken{token.kind, std::move(token.text), lexer.span_start(), lexer.span_end()});
    // The text was moved out above; a fresh token keeps that moved-from string from reaching the
    // next read.
    token = Token{};
  }
  // Runs only after the last token is stored, because the indexer holds references into the token
  // list while it works.
  Indexer(index).run();
  return index;
}

// Relies on tokens being in text order. In `foo(`, offset 3 gives "(", which starts there; in `foo
// bar` it gives foo, so a cursor just behind a word still finds it. An offset further into a gap
// gives nothing.
std::optional<size_t> DocumentIndex::token_at(size_t offset) const {
  auto after = std::upper_bound(tokens.begin(), tokens.end(), offset,
                                [](size_t at, const IndexToken& t) { return at < t.start; });
  // The last token starting at or before the offset holds it, or ends at it.
  if (after == tokens.begin()) return std::nullopt;
  size_t index = static_cast<size_t>(after - tokens.begin()) - 1;
  if (offset < tokens[index].end) return index;
  if (offset == tokens[index].end) return index;
  return std::nullopt;
}

// Bodies nest, so of those holding the offset the one that starts last is the innermost. With
// bodies at 10 to 50 and 20 to 30, offset 25 picks the inner and 30 the outer, as the end is
// exclusive. Outside every body the answer is scope 0.
size_t DocumentIndex::scope_at(size_t offset) const {
  size_t best = 0;
  for (size_t s = 1; s < scopes.size(); ++s) {
    if (scopes[s].start <= offset && offset < scopes[s].end &&
        scopes[s].start >= scopes[best].start)
      best = s;
  }
  return best;
}

std::vector<const Symbol*> DocumentIndex::visible_locals(size_t offset) const {
  std::vector<const Symbol*> out;
  size_t scope = scope_at(offset);
  // Only names that start before the limit count, so a local is not offered ahead of its first
  // assignment.
  size_t limit = offset;
  for (;;) {
    for (const Symbol& symbol : symbols) {
      if ((symbol.kind != SymbolKind::Local && symbol.kind != SymbolKind::Parameter) ||
          symbol.scope != scope || symbol.name_start >= limit)
        continue;
      // Scopes are walked from the inside out, so a name already collected shadows an outer one.
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Symbol* s) { return s->name == symbol.name; });
      if (!seen) out.push_back(&symbol);
    }
    // A closure sees its surroundings, but a function, method or entry body ends the walk, so
    // top-level locals are not visible inside it.
    if (!scopes[scope].captures || scopes[scope].parent == kNoIndex) break;
    // From outside, the closure's own start becomes the limit: a local first assigned after the
    // closure is not visible within it.
    limit = scopes[scope].start;
    scope = scopes[scope].parent;
  }
  return out;
}

// With duplicate names, the one declared first in the document wins. The pointer leads into
// symbols and lasts as long as that vector is unchanged.
const Symbol* DocumentIndex::find_global(std::string_view name) const {
  for (const Symbol& symbol : symbols) {
    if (is_global_kind(symbol.kind) && symbol.name == name) return &symbol;
  }
  return nullptr;
}

const Symbol* DocumentIndex::find_capsule(std::string_view name) const {
  for (const Symbol& symbol : symbols) {
    if (symbol.kind == SymbolKind::Capsule && symbol.name == name) return &symbol;
  }
  return nullptr;
}

// Own members come before inherited ones, so a redeclared member hides the parent's. An unknown
// capsule gives an empty list, and a parent not declared in this document ends the chain.
std::vector<const Symbol*> DocumentIndex::members_of(std::string_view capsule) const {
  std::vector<const Symbol*> out;
  const Symbol* current = find_capsule(capsule);
  // A parent chain that loops back is cut where it does.
  for (size_t depth = 0; current && depth < 64; ++depth) {
    // If A extends B and B extends A, further rounds add nothing, as the names are already
    // present; the limit of 64 rounds ends the loop.
    for (size_t child : current->children) {
      const Symbol& member = symbols[child];
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Symbol* s) { return s->name == member.name; });
      if (!seen) out.push_back(&member);
    }
    if (current->parent.empty()) break;
    current = find_capsule(current->parent);
  }
  return out;
}

const Symbol* DocumentIndex::find_member(std::string_view capsule, std::string_view member) const {
  for (const Symbol* symbol : members_of(capsule)) {
    if (symbol->name == member) return symbol;
  }
  return nullptr;
}

std::optional<std::string> DocumentIndex::capsule_of(size_t token) const {
  if (token >= tokens.size()) return std::nullopt;
  const IndexToken& t = tokens[token];
  if (t.kind == TokenKind::SelfKw) {
    // A closure's scope has no capsule name, so `self` inside one is looked up through its parents
    // until the method's scope supplies it. A body that neither names a capsule nor captures ends
    // the search.
    for (size_t scope = scope_at(t.start); scope != kNoIndex; scope = scopes[scope].parent) {
      if (!scopes[scope].capsule.empty()) return scopes[scope].capsule;
      if (!scopes[scope].captures) break;
    }
    return std::nullopt;
  }
  if (t.kind != TokenKind::Identifier) return std::nullopt;
  // In `a.b`, b is a member whose own capsule is not tracked.
  if (token > 0 && tokens[token - 1].kind == TokenKind::Dot) return std::nullopt;
  // Uses the token's end rather than its start, so that p in its own declaration `p = Point {`
  // already counts as visible.
  for (const Symbol* local : visible_locals(t.end)) {
    if (local->name == t.text) {
      // The nearest local decides: if its capsule is unknown, an outer local of the same name is
      // not consulted.
      if (local->capsule.empty()) return std::nullopt;
      return local->capsule;
    }
  }
  return std::nullopt;
}

// The order of the attempts is the lookup rule: declarations first, then members after a dot,
// constructor fields, locals and finally globals. A null result means that the document declares
// nothing matching.
const Symbol* DocumentIndex::resolve(size_t token) const {
  if (token >= tokens.size()) return nullptr;
  const IndexToken& t = tokens[token];
  if (t.kind == TokenKind::SelfKw) {
    std::optional<std::string> capsule = capsule_of(token);
    return capsule ? find_capsule(*capsule) : nullptr;
  }
  if (t.kind != TokenKind::Identifier) return nullptr;
  // A declaration names itself.
  for (const Symbol& symbol : symbols) {
    if (symbol.name_start == t.start && symbol.kind != SymbolKind::Chamber &&
        symbol.kind != SymbolKind::Permit)
      return &symbol;
  }
  if (token > 0 && tokens[token - 1].kind == TokenKind::Dot) {
    if (token < 2) return nullptr;
    const IndexToken& object = tokens[token - 2];
    // In `math.log` the operation is built in and has no declaration to point to. This test comes
    // first, so it also keeps the search by bare member name below from matching an unrelated
    // capsule.
    if (object.kind == TokenKind::Identifier && is_namespace(object.text)) return nullptr;
    // Once the capsule is known its answer is final, even when it is null.
    if (std::optional<std::string> capsule = capsule_of(token - 2))
      return find_member(*capsule, t.text);
    // The object's capsule is not known: a member of that name of any capsule.
    for (const Symbol& symbol : symbols) {
      if ((symbol.kind == SymbolKind::Field || symbol.kind == SymbolKind::Method) &&
          symbol.name == t.text)
        return &symbol;
    }
    return nullptr;
  }
  // A field named in a constructor: `Point { x: 1 }`.
  if (token + 1 < tokens.size() && tokens[token + 1].kind == TokenKind::Colon) {
    // Walks back to the brace around the token, skipping closed pairs. From y in `Point { x: Size
    // { w: 1 }, y: 2 }`, the "}" raises depth to 1, Size's "{" brings it back to 0, and the next
    // "{" is the enclosing one, so y is sought in Point.
    int depth = 0;
    for (size_t k = token; k-- > 0;) {
      if (tokens[k].kind == TokenKind::RBrace) ++depth;
      if (tokens[k].kind != TokenKind::LBrace) continue;
      if (depth-- > 0) continue;
      if (k > 0 && tokens[k - 1].kind == TokenKind::Identifier &&
          is_upper_initial(tokens[k - 1].text)) {
        if (const Symbol* field = find_member(tokens[k - 1].text, t.text)) return field;
      }
      // Only the nearest enclosing brace counts; when it gives no field, the name is tried as a
      // local or global.
      break;
    }
  }
  for (const Symbol* local : visible_locals(t.start)) {
    if (local->name == t.text) return local;
  }
  return find_global(t.text);
}

// ---------------------------------------------------------------------------
// Operations of the built-in namespaces

const std::vector<NamespaceOperation>& namespace_operations() {
  // Built on the first call and unchanged afterwards, so pointers to its elements stay valid for
  // the rest of the run.
  static const std::vector<NamespaceOperation> operations = [] {
    std::vector<NamespaceOperation> out;
    // For tables whose rows share one namespace, given here by the caller; the rows of kSyscalls
    // carry their own and are added separately below.
    auto add_table = [&](std::string_view ns, std::span<const BuiltinOp> table) {
      for (const BuiltinOp& op : table)
        out.push_back(NamespaceOperation{ns, op.name, op.arity.count, op.arity.at_least,
                                         required_capability(ns, op.name), op.resource});
    };
    add_table("LaunchControl", kLaunchOps);
    add_table("math", kMathKinds);
    // Added by hand next to the table's rows: exactly one argument and no capability.
    out.push_back(NamespaceOperation{"math", "log", 1, false, std::nullopt});
    add_table("gfx", kGfxOps);
    add_table("audio", kAudioOps);
    for (const BuiltinOp& call : kSyscalls) {
      if (call.ns.empty()) continue;  // transmit, chr and ord are called by their bare names
      out.push_back(NamespaceOperation{call.ns, call.name, call.arity.count, call.arity.at_least,
                                       required_capability(call.ns, call.name), call.resource});
    }
    return out;
  }();
  return operations;
}

const NamespaceOperation* find_namespace_operation(std::string_view ns, std::string_view name) {
  for (const NamespaceOperation& op : namespace_operations()) {
    if (op.ns == ns && op.name == name) return &op;
  }
  return nullptr;
}

// A namespace is known only through its operations, so one without any row would not be
// recognised.
bool is_namespace(std::string_view name) {
  return std::any_of(namespace_operations().begin(), namespace_operations().end(),
                     [&](const NamespaceOperation& op) { return op.ns == name; });
}

const std::vector<BareBuiltin>& bare_builtins() {
  static const std::vector<BareBuiltin> builtins = [] {
    std::vector<BareBuiltin> out = {
        {"transmit", "any"}, {"range", "1 to 3"}, {"len", "1"},
        {"push", "2"},       {"pop", "1"},        {"str", "1"},
    };
    // Indexed by argument count, so it serves counts from 0 to 3; a builtin taking more needs a
    // further entry here.
    static const std::string_view kCounts[] = {"0", "1", "2", "3"};
    for (const BuiltinOp& op : kMathKinds) out.push_back({op.name, kCounts[op.arity.count]});
    out.push_back({"log", "1"});
    for (const BuiltinOp& call : kSyscalls) {
      // Only calls without a namespace belong here, and transmit is already listed above with
      // "any" as its count.
      if (call.ns.empty() && call.name != "transmit")
        out.push_back({call.name, kCounts[call.arity.count]});
    }
    return out;
  }();
  return builtins;
}
