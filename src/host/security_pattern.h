// Internal to the security module: translation of rule patterns into RE2
// syntax with Unicode meanings, the loop-free screening form of each
// pattern, the direct matcher for bounded gaps, and UTF-8 helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "result.h"
#include "text.h"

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

// A set of byte values.
struct ByteSet {
  uint64_t words[4] = {0, 0, 0, 0};
  void add(uint8_t b) { words[b >> 6] |= uint64_t{1} << (b & 63); }
  void add_all(const ByteSet& other) {
    for (int i = 0; i < 4; ++i) words[i] |= other.words[i];
  }
  bool has(uint8_t b) const { return (words[b >> 6] >> (b & 63)) & 1; }
  bool operator==(const ByteSet&) const = default;
};

// What a stretch of a byte form can consume: which bytes, and how many at
// most (-1: no limit).
struct ByteReach {
  ByteSet bytes;
  int64_t max = 0;
};

// A string that a match of a byte form holds (ASCII letters compared
// without case), and what the match can hold before and after it.
struct Factor {
  std::string text;  // ASCII, letters in lower case
  ByteReach before;
  ByteReach after;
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
  // Every match of `byte_screen` holds one of these factors, with no more
  // before and after it than their reaches allow. Empty when the pattern
  // has no byte form or some match need not hold any factor.
  std::vector<Factor> factors;
  std::optional<GapShape> gap;
};

// Finds the factors of a list's byte forms in a text, and from each one the
// stretch of text (window) that a match holding it lies in. A text in which
// no window matches the byte forms cannot match them anywhere.
class FactorScreen {
 public:
  explicit FactorScreen(std::vector<Factor> factors);

  // Offers the windows, merged where they overlap or nearly touch, in text
  // order to `may_match` (begin and end offsets) until it answers true.
  // True when some window may match, or when windows cover so much of the
  // text that searching it whole is cheaper (the caller then does); false
  // when the text holds no match of the byte forms.
  template <class MayMatch>
  bool scan(std::string_view text, MayMatch&& may_match) const;

 private:
  struct Anchor {
    uint32_t factor;
    int8_t offset;  // the factor starts this many bytes before the key
  };
  struct Reach {
    uint32_t set;  // index into sets_
    int64_t max;
  };
  struct Scanner;

  std::vector<Factor> factors_;
  std::vector<Reach> before_, after_;  // by factor
  std::vector<ByteSet> sets_;          // distinct reach sets
  // pair_[b0 | b1 << 8]: in the low byte the kinds of anchors whose first
  // pair it is, in the high byte those whose next pair it is (see the
  // constructor). The anchors whose first pair is key k are
  // anchors_[first_anchor_[k]] up to anchors_[first_anchor_[k + 1]].
  std::vector<uint16_t> pair_;
  std::vector<uint32_t> first_anchor_;
  std::vector<Anchor> anchors_;

  bool scan_with(std::string_view text, bool (*may_match)(void*, size_t, size_t),
                 void* context) const;
};

template <class MayMatch>
bool FactorScreen::scan(std::string_view text, MayMatch&& may_match) const {
  auto call = [](void* f, size_t begin, size_t end) {
    return (*static_cast<std::remove_reference_t<MayMatch>*>(f))(begin, end);
  };
  return scan_with(text, call, &may_match);
}

// Translates a stored pattern; fails with a description of what cannot be
// translated or parsed.
Result<PatternTranslation> translate_pattern(std::string_view pattern);

// True when the gap shape matches somewhere in the (well-formed UTF-8) text.
bool gap_match(const GapShape& shape, std::string_view text);

void append_utf8(std::string& out, uint32_t code_point);
