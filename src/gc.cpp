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
      StrMap& map = dict->entries;
      while (!map.empty()) {
        Str key = map.entries().back().key;
        map.remove(key);  // the last entry: keeps the entry buffer
      }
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

SweepResult sweep(Heap& heap, std::vector<size_t>& free_slots, SpareBoxes* spares) {
  SweepResult result;
  // From the top down, so that alloc (which takes from the back) fills the
  // lowest indexes first.
  for (size_t i = heap.size(); i-- > 0;) {
    HeapSlot& slot = heap[i];
    if (!slot.live()) continue;
    if (slot.marked) {
      slot.marked = false;
      continue;
    }
    keep_or_release(std::move(slot.object), spares);
    ++result.freed_slots;
    result.freed_units += slot.size;
    slot.size = 0;
    free_slots.push_back(i);
  }
  return result;
}

void VM::collect_garbage(size_t creating) {
  std::vector<size_t> work;
  for (const Value& v : stack) {
    mark_into(heap, v, work);
    drain(heap, work);
  }
  for (const Value& v : slots) {
    mark_into(heap, v, work);
    drain(heap, work);
  }
  for (const CallFrame& frame : frames) {
    if (!frame.closure) continue;
    size_t index = *frame.closure;
    if (index >= heap.size() || !heap[index].live()) continue;
    HeapSlot& slot = heap[index];
    if (!slot.marked) {
      slot.marked = true;
      work.push_back(index);
      drain(heap, work);
    }
  }
  mark_index(heap, creating, work);
  drain(heap, work);

  SpareBoxes spares{spare_objects, spare_lists, spare_dicts};
  SweepResult result = sweep(heap, free_slots, &spares);
  allocated = allocated > result.freed_units ? allocated - result.freed_units : 0;
  gc_threshold = kGcStress ? 0 : std::max(2 * allocated, GC_MIN_THRESHOLD);
}
