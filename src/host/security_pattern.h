// Internal to the security module: translation of rule patterns into RE2
// syntax with Unicode meanings, the loop-free screening form of each
// pattern, the direct matcher for bounded gaps, and UTF-8 helpers.
#pragma once

#include "text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// A pattern of the form  \w+ A .{min,max} B \w+ C  with A, B, C single ASCII
// punctuation characters. RE2's automaton has to track every open gap and
// slows to a crawl on texts dense in A; gap_match answers directly in one
// pass.
struct GapShape {
  char open;    // A
  char close;   // B
  char end;     // C
  int min_gap;  // characters between A and B, at least
  int max_gap;  // and at most (none of them a line feed)
};

struct PatternTranslation {
  std::string full;    // the whole pattern, for RE2
  std::string screen;  // a pattern every match of `full` also matches,
                       // without loops over nearly every character
  bool exact = false;  // screen == full
  // The screen for Latin-1 matching, without Unicode tables: on well-formed
  // UTF-8 it matches wherever `screen` does (and sometimes elsewhere).
  // Empty when the pattern has no such form.
  std::string byte_screen;
  std::optional<GapShape> gap;
};

// Translates a stored pattern; fails with a description of what cannot be
// translated or parsed.
Result<PatternTranslation> translate_pattern(std::string_view pattern);

// True when the gap shape matches somewhere in the (well-formed UTF-8) text.
bool gap_match(const GapShape& shape, std::string_view text);

void append_utf8(std::string& out, uint32_t code_point);
