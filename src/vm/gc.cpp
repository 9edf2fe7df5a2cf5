// Garbage collector: stop-the-world mark and sweep over one VM's heap.
//
// Roots, in marking order: every value of the operand stack, every local
// slot, and the closure run by every active call frame (with its captured
// values); plus the object the triggering allocation is creating, so the
// index alloc returns always names a live object. A method's receiver needs
// no root of its own: it is always local slot 0 of its frame.
//
// Collection only runs inside VM::alloc, when the units charged since the
// last collection exceed gc_threshold. Built-ins that allocate therefore
// hand every value they still need to the new object (or keep it on the
// stack) before calling alloc: a value held only in a C++ local is not a root.
//
// Objects never move: a freed slot stays in the heap vector as an empty
// entry, so the index held by every live Object value stays valid. The
// freed indexes go to free_slots, where alloc may fill them again; only
// values that no root reaches (and that no program can observe) ever held
// them.
//
// Between collections, the interpreter reclaims young objects (those
// allocated since the last collection or reclaim) that no root reaches any
// more: it marks from the same roots, releases the memory of the unmarked
// young objects and leaves their slots "reclaimed", still charged and still
// taken. The next collection counts and frees those slots exactly as if the
// objects had stayed, so the units charged, the threshold and the indexes
// alloc hands out are the same as without reclaiming; what changes is that
// a loop of short-lived objects reuses a small, cache-warm set of boxes
// instead of a million of them. A reclaim waits until the young units
// outweigh twice the work of the previous marking, so it never costs more
// than the allocation it follows.
//
// Marking uses an explicit work list instead of recursion, so a list nested
// a million deep is marked without growing the C++ stack; a slot already
// marked stops the walk, which makes cycles safe.
#include "gc.h"

#include <algorithm>
#include <variant>

#include "vm.h"

namespace {

// Most emptied boxes kept for reuse after a sweep.
constexpr size_t kMaxSpareObjects = 1 << 20;
// Largest element buffer a spare List keeps.
constexpr size_t kMaxSpareListCapacity = 16;
// Largest Dict whose entry buffer a spare keeps.
constexpr size_t kMaxSpareDictSize = 8;

// Keeps an emptied box of a freed object among the spares, or releases it.
void keep_or_release(std::unique_ptr<GcObject> box, SpareBoxes* spares) {
  if (!spares) return;
  if (List* list = std::get_if<List>(box.get())) {
    if (list->items.capacity() <= kMaxSpareListCapacity &&
        spares->lists.size() < kMaxSpareObjects) {
      list->items.clear();  // keeps the element buffer
      spares->lists.push_back(std::move(box));
      return;
    }
  }
  if (Dict* dict = std::get_if<Dict>(box.get())) {
    if (dict->entries.size() <= kMaxSpareDictSize && spares->dicts.size() < kMaxSpareObjects) {
      dict->entries.clear();  // keeps the entry buffer
      spares->dicts.push_back(std::move(box));
      return;
    }
  }
  if (spares->objects.size() < kMaxSpareObjects) {
    *box = Reference{};  // releases the contents, keeps the box
    spares->objects.push_back(std::move(box));
  }
}

// Marks the object at `index` (if live and unmarked) and queues it so that
// its contents are marked too.
inline void mark_index(Heap& heap, size_t index, std::vector<size_t>& work) {
  if (index >= heap.size()) return;
  HeapSlot& slot = heap[index];
  if (!slot.live() || slot.marked) return;
  slot.marked = true;
  work.push_back(index);
}

inline void mark_into(Heap& heap, const Value& v, std::vector<size_t>& work) {
  if (v.is_object()) mark_index(heap, v.as_object(), work);
}

void mark_values(Heap& heap, std::span<const Value> values, std::vector<size_t>& work) {
  for (const Value& v : values) mark_into(heap, v, work);
}

void mark_map(Heap& heap, const StrMap& map, std::vector<size_t>& work) {
  for (const StrMap::Entry& entry : map) mark_into(heap, entry.value, work);
}

// Drains the work list, marking the contents of every queued object.
void drain(Heap& heap, std::vector<size_t>& work) {
  while (!work.empty()) {
    size_t index = work.back();
    work.pop_back();
    GcObject& object = *heap[index].object;
    if (List* list = std::get_if<List>(&object)) {
      mark_values(heap, list->items, work);
    } else if (Dict* dict = std::get_if<Dict>(&object)) {
      mark_map(heap, dict->entries, work);
    } else if (Capsule* capsule = std::get_if<Capsule>(&object)) {
      mark_map(heap, capsule->fields, work);
    } else if (Closure* closure = std::get_if<Closure>(&object)) {
      mark_values(heap, closure->upvalues, work);
    } else if (Reference* ref = std::get_if<Reference>(&object)) {
      mark_into(heap, ref->value, work);
    }
    // A CapsuleClass holds no values.
  }
}

}  // namespace

void mark_value(Heap& heap, const Value& root) {
  std::vector<size_t> work;
  mark_into(heap, root, work);
  drain(heap, work);
}

SweepResult sweep(Heap& heap, FreeSlots& free_slots, SpareBoxes* spares) {
  SweepResult result;
  // From the top down, so that alloc (which takes from the back) fills the
  // lowest indexes first.
  for (size_t i = heap.size(); i-- > 0;) {
    HeapSlot& slot = heap[i];
    if (slot.reclaimed) {
      // Its object is already gone; it is freed now, as if it had stayed.
      slot.reclaimed = false;
    } else if (!slot.live()) {
      continue;
    } else if (slot.marked) {
      slot.marked = false;
      continue;
    } else {
      keep_or_release(std::move(slot.object), spares);
    }
    ++result.freed_slots;
    result.freed_units += slot.size;
    slot.size = 0;
    free_slots.push_back(i);
  }
  return result;
}

// Marks everything the VM's roots reach (stack, slots, the closures of the
// call frames) and, when `creating` is set, the object being allocated.
// With `marked`, every index marked is appended to it; the return value is
// the number of objects and values visited, a measure of the marking work.
size_t VM::mark_roots(std::optional<size_t> creating, std::vector<size_t>* marked) {
  std::vector<size_t> work;
  size_t visited = 0;
  auto drain_recording = [&] {
    while (!work.empty()) {
      size_t index = work.back();
      if (marked) marked->push_back(index);
      ++visited;
      // Drains one object at a time so that every marked index is seen here.
      work.pop_back();
      GcObject& object = *heap[index].object;
      if (List* list = std::get_if<List>(&object)) {
        visited += list->items.size();
        mark_values(heap, list->items, work);
      } else if (Dict* dict = std::get_if<Dict>(&object)) {
        visited += dict->entries.size();
        mark_map(heap, dict->entries, work);
      } else if (Capsule* capsule = std::get_if<Capsule>(&object)) {
        visited += capsule->fields.size();
        mark_map(heap, capsule->fields, work);
      } else if (Closure* closure = std::get_if<Closure>(&object)) {
        visited += closure->upvalues.size();
        mark_values(heap, closure->upvalues, work);
      } else if (Reference* ref = std::get_if<Reference>(&object)) {
        mark_into(heap, ref->value, work);
      }
    }
  };
  for (const Value& v : stack) {
    mark_into(heap, v, work);
    drain_recording();
  }
  visited += stack.size();
  for (const Value& v : slots) {
    mark_into(heap, v, work);
    drain_recording();
  }
  visited += slots.size();
  for (const CallFrame& frame : frames) {
    if (!frame.closure) continue;
    mark_index(heap, *frame.closure, work);
    drain_recording();
  }
  if (creating) {
    mark_index(heap, *creating, work);
    drain_recording();
  }
  return visited;
}

void VM::collect_garbage(size_t creating) {
  mark_roots(creating, nullptr);
  SpareBoxes spares{spare_objects, spare_lists, spare_dicts};
  SweepResult result = sweep(heap, free_slots, &spares);
  allocated = allocated > result.freed_units ? allocated - result.freed_units : 0;
  gc_threshold = kGcStress ? 0 : std::max(2 * allocated, GC_MIN_THRESHOLD);
  // Every object is old now: young ones were either freed or survived.
  young.clear();
  young_units = 0;
}

void VM::reclaim_young() {
  std::vector<size_t> marked;
  size_t visited = mark_roots(std::nullopt, &marked);
  SpareBoxes spares{spare_objects, spare_lists, spare_dicts};
  for (size_t index : young) {
    HeapSlot& slot = heap[index];
    if (!slot.live() || slot.marked) continue;
    keep_or_release(std::move(slot.object), &spares);
    slot.reclaimed = true;
  }
  for (size_t index : marked) heap[index].marked = false;
  young.clear();
  young_units = 0;
  // The next reclaim waits until the allocations outweigh this marking work.
  reclaim_limit = std::max(kMinReclaimUnits, 2 * visited);
}
