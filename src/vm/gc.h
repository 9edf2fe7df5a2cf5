// Mark-and-sweep collection of one VM's heap (see gc.cpp for the design).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "value.h"

// The empty heap slots alloc may fill again, in the order it takes them:
// the index pushed last comes first. Held as runs of consecutive indexes,
// because a sweep frees whole stretches of short-lived objects at once and
// pushes them from the top down: a run [first, end) pops first, first + 1,
// ..., exactly as its indexes pushed one by one from end - 1 down to first.
class FreeSlots {
 public:
  bool empty() const { return runs_.empty(); }
  // Number of free indexes.
  size_t size() const {
    size_t count = 0;
    for (const Run& run : runs_) count += run.end - run.first;
    return count;
  }
  void push_back(size_t index) {
    if (!runs_.empty() && runs_.back().first == index + 1) {
      runs_.back().first = index;  // still pops index first, then the rest
    } else {
      runs_.push_back(Run{index, index + 1});
    }
  }
  // The next index to fill; the caller checks empty() first.
  size_t pop() {
    Run& run = runs_.back();
    size_t index = run.first++;
    if (run.first == run.end) runs_.pop_back();
    return index;
  }
  void clear() { runs_.clear(); }
  // Every free index in the order pop returns them.
  std::vector<size_t> in_order() const {
    std::vector<size_t> order;
    for (auto run = runs_.rbegin(); run != runs_.rend(); ++run)
      for (size_t i = run->first; i < run->end; ++i) order.push_back(i);
    return order;
  }
  friend bool operator==(const FreeSlots& a, const FreeSlots& b) {
    return a.in_order() == b.in_order();
  }

 private:
  struct Run {
    size_t first;
    size_t end;
  };
  std::vector<Run> runs_;
};

// What one sweep released.
struct SweepResult {
  size_t freed_slots = 0;
  size_t freed_units = 0;
};

// Marks everything reachable from `root`. Iterative: any nesting depth and
// any cycle is safe.
void mark_value(Heap& heap, const Value& root);

// Where a sweep keeps the boxes of freed objects for reuse: small Lists
// emptied but with their element buffers, other objects emptied.
struct SpareBoxes {
  std::vector<std::unique_ptr<GcObject>>& objects;
  std::vector<std::unique_ptr<GcObject>>& lists;
  std::vector<std::unique_ptr<GcObject>>& dicts;
};

// Frees every live unmarked slot (pushing its index onto `free_slots`) and
// clears the mark of every marked one. With `spares`, the boxes of freed
// objects are kept there (up to a bound) instead of being released.
SweepResult sweep(Heap& heap, FreeSlots& free_slots, SpareBoxes* spares = nullptr);
