// Ordinary English-like prose for the self-protection and ReadFile
// benchmarks (the same text for the same size and seed on every machine), and
// their timer: CPU seconds of the measuring thread.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace bench {

// Ordinary English-like prose: words, commas, full stops and line feeds,
// nothing any rule looks for.
inline std::string prose(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "the",     "quick",    "brown",    "fox",     "jumps",   "over",    "lazy",     "dog",
      "river",   "mountain", "evening",  "morning", "quiet",   "village", "walked",   "along",
      "garden",  "window",   "because",  "people",  "thought", "little",  "between",  "never",
      "always",  "letter",   "station",  "summer",  "winter",  "coffee",  "market",   "children",
      "history", "science",  "language", "program", "number",  "answer",  "question", "water",
      "light",   "house",    "friend",   "story",   "paper",   "table",   "green",    "silver",
      "of",      "and",      "to",       "in",      "is",      "was",     "for",      "with",
      "on",      "as",       "at",       "by",      "from",    "it",      "this",     "that",
      "café",    "naïve",    "über",     "straße",  "déjà",    "vu",      "year",     "1998",
  };
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 64);
  size_t words_in_sentence = 0;
  while (out.size() < size) {
    const char* w = kWords[rng() % std::size(kWords)];
    if (words_in_sentence == 0 && !out.empty()) out += ' ';
    out += w;
    ++words_in_sentence;
    uint32_t r = rng() % 100;
    if (words_in_sentence > 6 && r < 12) {
      out += (r < 3) ? ".\n" : ".";
      words_in_sentence = 0;
    } else if (r < 18) {
      out += ", ";
    } else {
      out += ' ';
    }
  }
  out.resize(size);
  return out;
}

// The same prose with every word spelled in ASCII (and now and then a
// capital after a full stop): text that holds nothing to decode.
inline std::string ascii_prose(size_t size, uint32_t seed) {
  std::string text = prose(size + size / 8, seed);
  std::string out;
  out.reserve(size);
  bool capital = true;
  for (unsigned char c : text) {
    if (c >= 0x80) continue;
    char k = static_cast<char>(c);
    if (capital && c >= 'a' && c <= 'z') {
      k = static_cast<char>(c - 'a' + 'A');
      capital = false;
    }
    if (c == '.') capital = true;
    out += k;
  }
  out.resize(size);
  return out;
}

// Prose with the punctuation of real text (apostrophes, hyphens, quotes,
// parentheses, colons, semicolons) and words that rules look for in other
// company ("when", "union", "selection"): many places for the rules' factors
// to turn up, still nothing any rule matches.
inline std::string rich_prose(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "the",        "river", "it's",  "don't", "(see",      "above)",  "well-known", "when",
      "then",       "cases", "union", "of",    "and",       "to",      "in",         "is",
      "was",        "for",   "with",  "on",    "at",        "by",      "from",       "people's",
      "\"quoted\"", "café",  "naïve", "über",  "e-mail",    "report:", "first;",     "table",
      "number",     "1998",  "x",     "or",    "selection", "a",       "walked",     "garden",
  };
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    out += kWords[rng() % std::size(kWords)];
    uint32_t r = rng() % 100;
    out += r < 8 ? ". " : r < 15 ? ", " : r < 17 ? ".\n" : " ";
  }
  out.resize(size);
  return out;
}

inline double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best of `reps` runs, in CPU seconds of this thread.
template <class F>
double best_time(int reps, F&& f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    double start = thread_seconds();
    f();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

}  // namespace bench
