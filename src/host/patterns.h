// Regular expressions for programs (the re namespace): RE2's syntax, matched
// in time linear in the text whatever the pattern. Texts are UTF-8; matches
// and groups are views into the text searched.
//
// Every function fails with "bad pattern: " and RE2's own message for a
// pattern that does not compile ("bad pattern: missing ): a(b"). Compiled
// patterns are kept per thread (a small cache), so a loop that matches one
// pattern per line compiles it once.
//
// Successive matches (find_all, replace, split) follow RE2's own All
// functions: after an empty match the search goes on one character later,
// and an empty match right where the previous match ended is skipped, so
// "a*" over "baaac" matches "" (before the "b"), "aaa" and "" (at the end).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// One match: the whole match, then each group in order; nothing for a group
// that took no part in the match.
using RegexGroups = std::vector<std::optional<std::string_view>>;

// The number of capturing groups of `pattern`.
Result<size_t> regex_group_count(std::string_view pattern);

// The first match anywhere in `text`, or nothing.
Result<std::optional<RegexGroups>> regex_first(std::string_view pattern, std::string_view text);

// Every successive match, left to right.
Result<std::vector<RegexGroups>> regex_all(std::string_view pattern, std::string_view text);

// `text` with every successive match replaced by `rewrite`, in which \0 is
// the whole match, \1 to \9 the groups and \\ a backslash. A rewrite that
// names a group the pattern lacks, or holds a backslash before anything else,
// fails with "bad replacement: " and RE2's message.
Result<std::string> regex_replace(std::string_view pattern, std::string_view text,
                                  std::string_view rewrite);

// The pieces of `text` between successive matches. An empty match at the
// start or the end of the text makes no empty piece there (so "" splits a
// text into its characters), and an empty text is one empty piece unless
// the pattern is empty.
Result<std::vector<std::string_view>> regex_split(std::string_view pattern, std::string_view text);
