// The factor screen: one pass over a text finds where the factors of a
// list's byte forms occur (see security_pattern.cpp), and only the windows
// around those places are searched with the byte forms themselves.
//
// Why this answers exactly: every match of a byte form holds a factor, and
// holds before it at most `before.max` bytes, all of `before.bytes` (after
// it likewise). Walking from an occurrence over such bytes, as far as the
// reach allows, therefore gives a window that holds every match built on
// that occurrence. Searching a window on its own can only add matches (at
// its edges "^" and "$" hold, and word boundaries that need them); so when
// no window matches, the text holds no match.
//
// The pass looks at every byte pair once through a 64 KB table; pairs that
// start a one-byte factor or the rarest pair of a longer one are looked at
// again. Walks remember the longest run they found of each set of bytes, so
// walks from occurrences inside one long run cost nothing more.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "security_pattern.h"

namespace {

// Texts whose windows, after this many bytes, cover half the bytes scanned
// or come more often than one in kWindowSpacing bytes are searched whole by
// the caller: each window costs a search of its own. Checked every
// kDenseCheckEvery bytes.
constexpr size_t kDenseCheckAfter = 16 * 1024;
constexpr size_t kDenseCheckEvery = 4 * 1024;
constexpr size_t kWindowSpacing = 64;
// Windows closer than this are searched as one.
constexpr size_t kMergeGap = 48;
// A walk longer than this gives the text to the caller to search whole.
constexpr size_t kLongestWalk = 16 * 1024;

uint8_t lower(uint8_t b) {
  return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b - 'A' + 'a') : b;
}

constexpr double kLetterFrequency[26] = {
    0.082, 0.015, 0.028, 0.043, 0.127, 0.022, 0.020, 0.061, 0.070, 0.002, 0.008, 0.040, 0.024,
    0.067, 0.075, 0.019, 0.001, 0.060, 0.063, 0.091, 0.028, 0.010, 0.024, 0.002, 0.020, 0.001};

constexpr int kAny = -1;  // a byte of a pair that can be any byte

// Roughly how often a pair of bytes turns up at a place in ordinary text:
// English letter pairs by rank, other letter pairs by their letters, then
// pairs with spaces, digits or punctuation.
double pair_frequency(int b0, int b1) {
  static constexpr std::string_view kCommonPairs =
      "th he in er an re on at en nd ti es or te of ed is it al ar st to nt ng se ha as ou io "
      "le ve co me de hi ri ro ic ne ea ra ce li ch ll be ma si om ur ca el ta la ns di fo ho "
      "pe ec pr no ct us ac ot il tr ly nc et ut ss so rs un lo wa ge ie wh ee wi em ad ol rt "
      "po we na ul ni ts mo ow pa im mi ai sh ir su id os iv ia am fi ci vi pl ig tu ";
  auto alone = [](int b) {
    if (b == kAny) return 1.0;
    auto c = lower(static_cast<uint8_t>(b));
    if (std::isalpha(c)) return kLetterFrequency[c - 'a'];
    if (c == ' ') return 0.15;
    if (c == '.' || c == ',') return 0.01;
    if (std::isdigit(c)) return 0.003;
    return 0.0005;
  };
  if (b0 != kAny && b1 != kAny) {
    auto c0 = lower(static_cast<uint8_t>(b0)), c1 = lower(static_cast<uint8_t>(b1));
    if (std::isalpha(c0) && std::isalpha(c1)) {
      const char pair[3] = {static_cast<char>(c0), static_cast<char>(c1), ' '};
      for (size_t at = 0; at < kCommonPairs.size(); at += 3) {
        if (kCommonPairs.substr(at, 3) == std::string_view(pair, 3)) {
          return 0.035 * std::pow(0.985, static_cast<double>(at / 3));
        }
      }
      return 1.5 * alone(b0) * alone(b1);
    }
  }
  return alone(b0) * alone(b1);
}

uint32_t set_index(std::vector<ByteSet>& sets, const ByteSet& set) {
  auto it = std::find(sets.begin(), sets.end(), set);
  if (it != sets.end()) return static_cast<uint32_t>(it - sets.begin());
  sets.push_back(set);
  return static_cast<uint32_t>(sets.size() - 1);
}

}  // namespace

FactorScreen::FactorScreen(std::vector<Factor> factors)
    : factors_(std::move(factors)), pair_(65536, 0) {
  // The scan looks at the pairs of bytes that start at even offsets of the
  // text, each with the next one. A factor is registered, for each parity
  // of its start, under two such pairs two bytes apart (bits of one of
  // seven kinds: the low byte of pair_ for the first pair, the high byte
  // for the next), or, when it is too short for two, under one pair (the
  // kind 0x80, which every next pair has). Pairs reaching past a factor's
  // ends take any byte there.
  constexpr uint8_t kOnePair = 0x80;
  constexpr int kKinds = 7;
  std::vector<std::pair<uint16_t, Anchor>> entries;  // by key, once sorted
  auto bytes_for = [](int b) {
    std::vector<uint16_t> out;
    for (int x = 0; x < 256; ++x) {
      if (b == kAny || lower(static_cast<uint8_t>(x)) == b) out.push_back(static_cast<uint16_t>(x));
    }
    return out;
  };
  auto keys = [&](int b0, int b1) {
    std::vector<uint16_t> out;
    std::vector<uint16_t> seconds = bytes_for(b1);
    for (uint16_t x : bytes_for(b0)) {
      for (uint16_t y : seconds) out.push_back(static_cast<uint16_t>(x | (y << 8)));
    }
    return out;
  };
  for (int key = 0; key < 65536; ++key) pair_[key] = kOnePair << 8;
  // How often each kind's first and next pairs turn up: a factor goes to
  // the kind where it adds the fewest false hits.
  double first_mass[kKinds] = {}, next_mass[kKinds] = {};
  for (uint32_t id = 0; id < factors_.size(); ++id) {
    const Factor& f = factors_[id];
    before_.push_back({set_index(sets_, f.before.bytes), f.before.max});
    after_.push_back({set_index(sets_, f.after.bytes), f.after.max});
    const auto* text = reinterpret_cast<const uint8_t*>(f.text.data());
    auto length = static_cast<int>(f.text.size());
    auto byte_at = [&](int o) { return o < 0 || o >= length ? kAny : int{text[o]}; };
    // The pair at offset o of the factor (-1: the byte before it and the first).
    auto frequency = [&](int o) { return pair_frequency(byte_at(o), byte_at(o + 1)); };
    for (int parity = 0; parity < 2; ++parity) {
      int first = parity == 0 ? 0 : -1;
      int best = -2;
      for (int o = first; o + 2 <= length - 1; o += 2) {
        if (best == -2 || frequency(o) * frequency(o + 2) < frequency(best) * frequency(best + 2)) {
          best = o;
        }
      }
      uint8_t kind = kOnePair;
      if (best != -2) {
        double a = frequency(best), b = frequency(best + 2);
        auto added = [&](int k) {
          return (first_mass[k] + a) * (next_mass[k] + b) - first_mass[k] * next_mass[k];
        };
        int k = 0;
        for (int j = 1; j < kKinds; ++j) {
          if (added(j) < added(k)) k = j;
        }
        first_mass[k] += a;
        next_mass[k] += b;
        kind = static_cast<uint8_t>(1u << k);
        for (uint16_t key : keys(byte_at(best + 2), byte_at(best + 3))) pair_[key] |= kind << 8;
      } else {
        for (int o = first; o <= length - 1; o += 2) {
          if (best == -2 || frequency(o) < frequency(best)) best = o;
        }
      }
      for (uint16_t key : keys(byte_at(best), byte_at(best + 1))) {
        pair_[key] |= kind;
        entries.push_back({key, {id, static_cast<int8_t>(best)}});
      }
    }
  }
  // The anchors of each key side by side, in the order they were made.
  first_anchor_.assign(65537, 0);
  for (const auto& [key, anchor] : entries) ++first_anchor_[key + 1];
  for (size_t key = 0; key < 65536; ++key) first_anchor_[key + 1] += first_anchor_[key];
  anchors_.resize(entries.size());
  std::vector<uint32_t> next(first_anchor_.begin(), first_anchor_.end() - 1);
  for (const auto& [key, anchor] : entries) anchors_[next[key]++] = anchor;
}

// The state of one scan: the pending window and, for each reach set, the
// latest stretch of text known to hold only its bytes.
struct FactorScreen::Scanner {
  const FactorScreen& screen;
  const uint8_t* t;
  size_t n;
  bool (*may_match)(void*, size_t, size_t);
  void* context;
  struct Run {
    size_t lo = 0, hi = 0;  // every byte of [lo, hi) is in the set
  };
  std::vector<Run> runs;
  size_t window_begin = 0, window_end = 0;
  bool pending = false;
  size_t covered = 0;
  size_t windows = 0;
  bool stop = false;  // may match (or dense): the answer is true

  // [a, b) is known to hold only bytes of set `s`: keep the larger stretch.
  void remember(uint32_t s, size_t a, size_t b) {
    Run& r = runs[s];
    if (a <= r.hi && b >= r.lo && r.hi > r.lo) {
      r = {std::min(a, r.lo), std::max(b, r.hi)};
    } else if (b - a > 0) {
      r = {a, b};
    }
  }

  size_t walk_left(const Reach& reach, size_t from) {
    if (reach.max == 0) return from;
    const ByteSet& set = screen.sets_[reach.set];
    size_t limit = reach.max < 0 || from <= static_cast<size_t>(reach.max)
                       ? 0
                       : from - static_cast<size_t>(reach.max);
    bool capped = from - limit > kLongestWalk;
    if (capped) limit = from - kLongestWalk;
    const Run& r = runs[reach.set];
    size_t a = from;
    while (a > limit) {
      if (a > r.lo && a <= r.hi) {
        a = r.lo;  // [r.lo, a) is all in the set
        continue;
      }
      if (!set.has(t[a - 1])) break;
      --a;
    }
    if (capped && a <= limit) stop = true;
    a = std::max(a, limit);
    remember(reach.set, a, from);
    return a;
  }

  size_t walk_right(const Reach& reach, size_t from) {
    if (reach.max == 0) return from;
    const ByteSet& set = screen.sets_[reach.set];
    size_t limit = reach.max < 0 || n - from <= static_cast<size_t>(reach.max)
                       ? n
                       : from + static_cast<size_t>(reach.max);
    bool capped = limit - from > kLongestWalk;
    if (capped) limit = from + kLongestWalk;
    const Run& r = runs[reach.set];
    size_t b = from;
    while (b < limit) {
      if (b >= r.lo && b < r.hi) {
        b = r.hi;  // [b, r.hi) is all in the set
        continue;
      }
      if (!set.has(t[b])) break;
      ++b;
    }
    if (capped && b >= limit) stop = true;
    b = std::min(b, limit);
    remember(reach.set, from, b);
    return b;
  }

  void flush() {
    if (!pending) return;
    pending = false;
    covered += window_end - window_begin;
    ++windows;
    if (may_match(context, window_begin, window_end)) stop = true;
  }

  // Factor `id` occurs at [begin, end).
  void found(uint32_t id, size_t begin, size_t end) {
    size_t a = walk_left(screen.before_[id], begin);
    size_t b = walk_right(screen.after_[id], end);
    if (stop) return;  // a walk too long to be worth it
    if (pending && a <= window_end + kMergeGap && b + kMergeGap >= window_begin) {
      window_begin = std::min(window_begin, a);
      window_end = std::max(window_end, b);
    } else {
      flush();
      window_begin = a;
      window_end = b;
      pending = true;
    }
  }

  // The pair at (even) offset i may be the key of some anchors.
  void candidate(size_t i) {
    size_t key = t[i] | (i + 1 < n ? t[i + 1] << 8 : 0);
    for (uint32_t k = screen.first_anchor_[key]; k < screen.first_anchor_[key + 1]; ++k) {
      const Anchor& anchor = screen.anchors_[k];
      const std::string& f = screen.factors_[anchor.factor].text;
      if (anchor.offset > 0 && i < static_cast<size_t>(anchor.offset)) continue;
      size_t begin = i - static_cast<ptrdiff_t>(anchor.offset);
      if (begin > n || f.size() > n - begin) continue;
      bool same = true;
      for (size_t c = 0; c < f.size() && same; ++c) {
        same = lower(t[begin + c]) == static_cast<uint8_t>(f[c]);
      }
      if (same) found(anchor.factor, begin, begin + f.size());
      if (stop) return;
    }
  }

  bool dense(size_t scanned) const {
    size_t in_windows = covered + (pending ? window_end - window_begin : 0);
    return scanned >= kDenseCheckAfter &&
           (in_windows * 2 > scanned || windows * kWindowSpacing > scanned);
  }

  // The pair at offset i, with 0 for the bytes past the end.
  uint16_t pair_at(size_t i) const {
    if (i >= n) return 0;
    return static_cast<uint16_t>(t[i] | (i + 1 < n ? t[i + 1] << 8 : 0));
  }

  bool run() {
    const uint16_t* pair = screen.pair_.data();
    // Kinds of the pair at i that the next pair shares.
    auto hit = [pair](uint16_t here, uint16_t next) {
      return (pair[here] & (pair[next] >> 8) & 0xFF) != 0;
    };
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight even pairs from two 8-byte loads and the next from two more
      // bytes, tested together: most stretches of text hit nothing.
      while (i + 18 <= n) {
        uint64_t w0, w1;
        uint16_t w8;
        std::memcpy(&w0, t + i, 8);
        std::memcpy(&w1, t + i + 8, 8);
        std::memcpy(&w8, t + i + 16, 2);
        uint32_t v[9] = {
            pair[w0 & 0xFFFF], pair[(w0 >> 16) & 0xFFFF], pair[(w0 >> 32) & 0xFFFF], pair[w0 >> 48],
            pair[w1 & 0xFFFF], pair[(w1 >> 16) & 0xFFFF], pair[(w1 >> 32) & 0xFFFF], pair[w1 >> 48],
            pair[w8]};
        uint32_t any = 0;
        for (int j = 0; j < 8; ++j) any |= v[j] & (v[j + 1] >> 8);
        if ((any & 0xFF) != 0) {
          unsigned hits = 0;
          for (unsigned j = 0; j < 8; ++j) {
            hits |= static_cast<unsigned>((v[j] & (v[j + 1] >> 8) & 0xFF) != 0) << j;
          }
          while (hits != 0) {
            candidate(i + 2 * static_cast<size_t>(std::countr_zero(hits)));
            if (stop) return true;
            hits &= hits - 1;
          }
        }
        i += 16;
        if (i % kDenseCheckEvery == 0 && dense(i)) return true;
      }
      // Four even pairs from one 8-byte load, and the next from two more.
      while (i + 10 <= n) {
        uint64_t w;
        uint16_t w4;
        std::memcpy(&w, t + i, 8);
        std::memcpy(&w4, t + i + 8, 2);
        auto p0 = static_cast<uint16_t>(w), p1 = static_cast<uint16_t>(w >> 16);
        auto p2 = static_cast<uint16_t>(w >> 32), p3 = static_cast<uint16_t>(w >> 48);
        unsigned hits = hit(p0, p1) | (hit(p1, p2) << 1) | (hit(p2, p3) << 2) | (hit(p3, w4) << 3);
        while (hits != 0) {
          candidate(i + 2 * static_cast<size_t>(std::countr_zero(hits)));
          if (stop) return true;
          hits &= hits - 1;
        }
        i += 8;
        if (i % kDenseCheckEvery == 0 && dense(i)) return true;
      }
    }
    for (; i < n; i += 2) {
      if (hit(pair_at(i), pair_at(i + 2))) candidate(i);
      if (stop) return true;
      if (i % kDenseCheckEvery == 0 && dense(i)) return true;
    }
    flush();
    return stop;
  }
};

bool FactorScreen::scan_with(std::string_view text, bool (*may_match)(void*, size_t, size_t),
                             void* context) const {
  Scanner scanner{*this,   reinterpret_cast<const uint8_t*>(text.data()), text.size(), may_match,
                  context, std::vector<Scanner::Run>(sets_.size())};
  return scanner.run();
}
