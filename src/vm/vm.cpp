#include "vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr size_t kInitialStackCapacity = 256;

// Wall-clock nanoseconds since 1970 with bit 0 set; a fixed odd constant
// when the clock reads before 1970.
uint64_t clock_seed() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (nanos < 0) return 0x9E3779B97F4A7C15ULL;
  // Setting bit 0 also keeps the seed from ever being zero.
  return static_cast<uint64_t>(nanos) | 1;
}

}  // namespace

VM::VM(Chunk program) : VM(share_chunk(std::move(program))) {}

VM::VM(std::shared_ptr<const Chunk> program) : chunk(std::move(program)), rng_state(clock_seed()) {
  stack.reserve(kInitialStackCapacity);
  slots.reserve(kInitialStackCapacity);
}

VM::VM(std::shared_ptr<const Chunk> program, size_t stack_capacity)
    : chunk(std::move(program)), rng_state(clock_seed()) {
  stack.reserve(stack_capacity);
  slots.reserve(stack_capacity);
}

VM::~VM() = default;

FrameStack::~FrameStack() {
  std::free(data_);
}

// Frames are plain bytes (see CallFrame).
void FrameStack::grow() {
  grow_relocatable(data_, capacity_, size_ + 1, 16);
}

Error VM::stack_underflow() {
  return fail("Stack underflow");
}

Error call_depth_error() {
  return fail(
      fmt::format("Call stack overflow: exceeded maximum depth of {} frames (runaway recursion?)",
                  MAX_CALL_DEPTH));
}

size_t VM::alloc(GcObject object, size_t size) {
  std::unique_ptr<GcObject> box;
  // Plain spares go first, so the list and dict boxes with their kept buffers are used up only
  // when no plain one is left.
  std::vector<std::unique_ptr<GcObject>>& spares = !spare_objects.empty() ? spare_objects
                                                   : !spare_lists.empty() ? spare_lists
                                                                          : spare_dicts;
  if (!spares.empty()) {
    box = std::move(spares.back());
    spares.pop_back();
    *box = std::move(object);
  } else {
    box = std::make_unique<GcObject>(std::move(object));
  }
  return adopt(std::move(box), size);
}

size_t VM::alloc_list(Value* first, Value* last) {
  size_t count = static_cast<size_t>(last - first);
  std::unique_ptr<GcObject> box;
  if (!spare_lists.empty()) {
    box = std::move(spare_lists.back());
    spare_lists.pop_back();
  } else {
    box = std::make_unique<GcObject>(List{});
  }
  // std::get throws on any other alternative, so spare_lists must hold nothing but List boxes, and
  // emptied ones, since nothing is cleared here.
  ValueVec& items = std::get<List>(*box).items;
  items.reserve(count);
  for (Value* v = first; v != last; ++v) {
    items.push_back(std::move(*v));
    items.back().set_external(false);
  }
  // An empty list is charged 1 unit and a list of three is charged 3, so even empty lists bring
  // the next collection closer.
  return adopt(std::move(box), count > 0 ? count : 1);
}

size_t VM::adopt(std::unique_ptr<GcObject> box, size_t size) {
  size_t index;
  if (!free_slots.empty()) {
    index = free_slots.pop();
    heap[index] = HeapSlot{std::move(box), size, false};
  } else {
    index = heap.size();
    heap.push_back(HeapSlot{std::move(box), size, false});
  }
  allocated += size;
  young.push_back(index);
  young_units += size;
  // This comes last because the object must already sit in its slot; passing its index keeps it
  // alive although no root holds it yet. The test is strict: at a threshold of 1'048'576, reaching
  // exactly that total does not collect, one unit more does.
  if (allocated > gc_threshold) collect_garbage(index);
  return index;
}

void VM::install_heap(Heap new_heap) {
  heap = std::move(new_heap);
  allocated = 0;
  // The old free and young indexes refer to the replaced heap and would name unrelated slots in
  // the new one.
  free_slots.clear();
  young.clear();
  young_units = 0;
  // From the top down, so that the lowest free slots are filled first.
  for (size_t i = heap.size(); i-- > 0;) {
    if (heap[i].live() || heap[i].reclaimed) {
      allocated += heap[i].size;  // a reclaimed slot stays charged until collected
    } else {
      // With slots 0 and 2 of three empty, this pushes 2, then 0, and the next adopt takes 0.
      free_slots.push_back(i);
    }
  }
}

Result<std::vector<Value>> VM::as_list(size_t index) const {
  const GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("bad heap idx {}", index));
  const List* list = std::get_if<List>(object);
  if (!list) return fail("expected a list");
  return list->items.to_vector();
}
