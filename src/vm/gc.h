// Mark-and-sweep collection of one VM's heap (see gc.cpp for the design).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "value.h"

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

// Frees every live unmarked slot (appending its index to `free_slots`) and
// clears the mark of every marked one. With `spares`, the boxes of freed
// objects are kept there (up to a bound) instead of being released.
SweepResult sweep(Heap& heap, std::vector<size_t>& free_slots, SpareBoxes* spares = nullptr);
