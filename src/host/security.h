// Runtime self-protection: a fixed table of attack patterns that every host
// operation runs its paths, URLs, bodies, written content and received data
// through before it touches the operating system.
//
// How host calls use it:
//   const SecurityEngine& engine = SecurityEngine::global();
//   if (auto block = engine.check(RuleList::Path, path, normalise)) return fail(*block);
// `normalise` is true when the operation checks the canonical form of the
// text: always for LaunchControl operations and for data received from
// outside (file contents read, responses, socket data); for the fs and net
// calls only when the argument carries the external mark. The operation
// itself always goes on with the text as the program gave it. The five
// check_* functions do the same without normalising (the caller passes
// whichever form it wants checked).
//
// Texts are UTF-8; an ill-formed byte is matched and normalised as U+FFFD.
// Matching is linear in the length of the text for every rule; the engine is
// built once per process and is then read from every thread without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "security_waivers.h"

namespace re2 {
class RE2;
}

// Kinds of attack, in enumerator order; the display form is the name.
#define ORX_SECURITY_CATEGORIES(X) \
  X(SqlInjection)                  \
  X(CrossSiteScripting)            \
  X(CommandInjection)              \
  X(PathTraversal)                 \
  X(LdapInjection)                 \
  X(XxeInjection)                  \
  X(TemplateInjection)             \
  X(HeaderInjection)               \
  X(LogInjection)                  \
  X(ShellUpload)                   \
  X(Ssrf)                          \
  X(SensitiveFile)                 \
  X(CredentialLeak)                \
  X(ProtocolSmuggling)             \
  X(DirectoryListing)              \
  X(NullByte)                      \
  X(OpenRedirect)

enum class Category : uint8_t {
#define ORX_CATEGORY_ENUM(name) name,
  ORX_SECURITY_CATEGORIES(ORX_CATEGORY_ENUM)
#undef ORX_CATEGORY_ENUM
};

// "PathTraversal" for Category::PathTraversal.
std::string_view category_name(Category category);

// The name a list goes by where a program names one kind of check: "path",
// "write", "url", "payload", "header" (the words of its block messages), and
// back.
std::string_view rule_list_name(RuleList list);
std::optional<RuleList> rule_list_named(std::string_view name);

// A rule's own compiled pattern. The engine's rules compile it on first use:
// most checks are answered by the list's combined automaton alone, and
// compiling all 108 patterns up front was most of the engine's construction.
// Copies share the one compilation; concurrent first users wait for it, and
// the pattern is compiled at most once per process.
class RulePattern {
 public:
  RulePattern() = default;
  const re2::RE2& operator*() const;
  const re2::RE2* operator->() const { return &**this; }

 private:
  friend class SecurityEngine;
  struct State;
  explicit RulePattern(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One rule: its name (quoted in block messages), the compiled pattern and
// the kind of attack it reports.
struct Rule {
  std::string_view name;
  RulePattern pattern;
  Category category;
};

// One entry of the rule table: the pattern text exactly as stored.
struct RuleSpec {
  const char* name;
  Category category;
  const char* pattern;
};

// The stored rule table, list by list.
std::span<const RuleSpec> rule_table(RuleList list);

// Where a rule of the table stands: its list and its index in it (names are
// unique across the table).
struct RulePlace {
  RuleList list;
  size_t index;
};
std::optional<RulePlace> find_rule(std::string_view name);
// The category of that display name ("PathTraversal"), exactly as written.
std::optional<Category> category_named(std::string_view name);

class SecurityEngine {
 public:
  // A fresh engine holding every rule of the table. Each list is compiled
  // when it is first used, at most once; a pattern that does not compile
  // stops the process with "RASP: bad regex in rule '{}': {}".
  static SecurityEngine create();

  // Compiles one rule. Patterns use Unicode meanings for \d, \s, \w and \b
  // and "(?i)" for Unicode simple case folding; "^" and "$" match only at the
  // very start and end of the text. The error is the construction message.
  static Result<Rule> r(std::string_view name, std::string_view pattern, Category category);

  // The one engine of the process, built on the first call (concurrent first
  // callers wait for that single construction).
  static const SecurityEngine& global();

  SecurityEngine(SecurityEngine&&) noexcept;
  SecurityEngine& operator=(SecurityEngine&&) noexcept;
  ~SecurityEngine();

  // Each check runs one list over the text as given and returns the block
  // message of the first rule in list order that matches anywhere in it.
  std::optional<std::string> check_path(std::string_view text) const;
  std::optional<std::string> check_url(std::string_view text) const;
  std::optional<std::string> check_headers(std::string_view text) const;
  std::optional<std::string> check_payload(std::string_view text) const;
  std::optional<std::string> check_write_content(std::string_view text) const;

  // The check of `list` on normalize(text) when `normalise`, else on text.
  std::optional<std::string> check(RuleList list, std::string_view text, bool normalise) const;
  // check(list, text, true) for text the caller has already found to be
  // well-formed UTF-8 (file contents after their read check): the same
  // answer without looking at the text's form a second time.
  std::optional<std::string> check_normalised_utf8(RuleList list, std::string_view text) const;
  // The check of `list` on a text that is already the result of normalize.
  std::optional<std::string> check_canonical(RuleList list, std::string_view canonical) const;

  const std::vector<Rule>& rules(RuleList list) const;
  const std::vector<Rule>& path_rules() const { return rules(RuleList::Path); }
  const std::vector<Rule>& write_content_rules() const { return rules(RuleList::WriteContent); }
  const std::vector<Rule>& url_rules() const { return rules(RuleList::Url); }
  const std::vector<Rule>& payload_rules() const { return rules(RuleList::Payload); }
  const std::vector<Rule>& header_rules() const { return rules(RuleList::Header); }

  // Index of the first rule of `list` that matches the text, found with one
  // pass over the text for the whole list (rules with loops over nearly any
  // character are confirmed by themselves when that pass says they may match).
  // These two look at every rule, waived or not.
  std::optional<size_t> first_match(RuleList list, std::string_view text) const;
  // The same answer by trying the rules one after another (the reference the
  // single pass must agree with, and its fallback).
  std::optional<size_t> first_match_one_by_one(RuleList list, std::string_view text) const;

 private:
  struct Lists;
  SecurityEngine();
  // `known_utf8`: the caller vouches that the text is well-formed UTF-8.
  std::optional<std::string> check_list(RuleList list, std::string_view text,
                                        bool known_utf8 = false) const;
  // `waived`: the list's waived rules, which never match.
  std::optional<size_t> first_match_in_utf8(RuleList list, std::string_view text,
                                            uint64_t waived = 0) const;
  std::optional<size_t> first_match_one_by_one(RuleList list, std::string_view text,
                                               uint64_t waived) const;
  std::unique_ptr<Lists> lists_;

 public:
  // True when the byte forms of the list's screens find nothing in the
  // (well-formed UTF-8) text, so that no rule of the list matches it; false
  // when they match or the list has no byte forms.
  bool byte_screen_passes(RuleList list, std::string_view text) const;
  // The same answer found from the factors of the byte forms: true when the
  // byte forms match in none of the windows around the factors that occur
  // in the (well-formed UTF-8) text; false when one may match, or the
  // windows cover so much of the text that it is best searched whole.
  bool factor_screen_passes(RuleList list, std::string_view text) const;

 private:
  enum class FactorVerdict : uint8_t { NoMatch, WindowMatched, Unknown };
  FactorVerdict factor_screen_verdict(RuleList list, std::string_view text) const;
};

// The canonical form checks run on: percent-decoding (at most 8 passes, then
// the depth marker), NUL removal, white-space runs to one space, Unicode
// lower case, full-width ASCII folding and a fixed set of HTML references.
std::string normalize(std::string_view text);
// normalize for text known to be well-formed UTF-8.
std::string normalize_utf8(std::string_view text);
// normalize for text that should be UTF-8, checking its form on the way
// instead of in a pass of its own: nothing when it is not well-formed.
std::optional<std::string> normalize_if_utf8(std::string_view text);
// The same result with every character of steps 2 to 4 taken one at a time
// (the reference the fast scan over plain ASCII must agree with).
std::string normalize_char_by_char(std::string_view text);

// What normalize returns for text nested in more than 8 levels of encoding.
inline constexpr std::string_view kEncodingDepthMarker{"RASP_ENCODING_DEPTH_EXCEEDED \0 ../", 34};
