/*
 * GoogleTest cases that build a VM by hand and check its stack, heap, free-slot list and value
 * display without executing a chunk. The tests read and write the VM's fields directly, so they
 * pin down internal state as well as results. Heap objects are addressed by index: alloc returns
 * one, Value::object wraps it, and freed indexes are handed out again before the heap grows. Most
 * tests start from an empty Chunk, since stack and heap calls need no code.
 */
#include "vm.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Value num(double x) {
  return Value::number(x);
}
Value str(const char* s) {
  return Value::string(s);
}

// The Constant operand 0 indexes the string appended just before it, so that append must stay the
// first one.
Chunk small_chunk() {
  Chunk chunk;
  chunk.constants.append(str("hello"));
  chunk.emit(make_instr(OpCode::Constant, 0));
  chunk.emit(make_instr(OpCode::Halt));
  return chunk;
}

TEST(VMRecord, StartsEmptyWithRoomFor256) {
  VM vm(small_chunk());
  EXPECT_EQ(vm.chunk->code.size(), 2u);
  EXPECT_EQ(vm.chunk->constants[0].as_string(), "hello");
  EXPECT_TRUE(vm.stack.empty());
  // The bound is a minimum because reserving may give a vector more room than was asked for.
  EXPECT_GE(vm.stack.capacity(), 256u);
  EXPECT_GE(vm.slots.capacity(), 256u);
  EXPECT_TRUE(vm.frames.empty());
  EXPECT_TRUE(vm.heap.empty());
  EXPECT_TRUE(vm.handlers.empty());
  EXPECT_TRUE(vm.snapshot_class_data().classes.empty());
  EXPECT_EQ(vm.runtime(), nullptr);
  EXPECT_EQ(vm.ip, 0u);
  EXPECT_EQ(vm.allocated, 0u);
  EXPECT_EQ(vm.gc_threshold, 1'048'576u);
  // Only the lowest bit is checked, so the rest of the state may vary; an odd state also can't be
  // zero.
  EXPECT_EQ(vm.rng_state & 1, 1u);
}

TEST(VMRecord, VMsOnOneSharedChunkShareItsConstants) {
  std::shared_ptr<const Chunk> shared = share_chunk(small_chunk());
  VM a(shared);
  VM b(shared);
  a.push(a.chunk->constants[0]);
  b.push(b.chunk->constants[0]);
  // Comparing addresses proves that both VMs use one character buffer; comparing text would pass
  // with separate copies too.
  EXPECT_EQ(a.stack[0].as_string().data(), b.stack[0].as_string().data());
  shared.reset();  // the VMs keep it alive
  EXPECT_EQ(a.stack[0].as_string(), "hello");
}

TEST(VMStack, PopOnEmptyFailsAndChangesNothing) {
  VM vm(Chunk{});
  Result<Value> popped = vm.pop();
  ASSERT_FALSE(popped.ok());
  EXPECT_EQ(popped.error(), "Stack underflow");
  EXPECT_TRUE(vm.stack.empty());
  EXPECT_FALSE(vm.pop_with_mark().ok());
}

TEST(VMStack, ExternalMarks) {
  VM vm(Chunk{});
  vm.push_external_string("from a file");
  EXPECT_TRUE(vm.stack.back().external());
  Value marked = vm.stack.back();
  vm.push(marked);  // plain pushes clear the mark
  EXPECT_FALSE(vm.stack.back().external());
  vm.push_with_mark(num(1), true);

  // Values come back in reverse: the marked 1, the copy whose mark push cleared, then the external
  // string.
  Result<Value> kept = vm.pop_with_mark();
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->external());
  Result<Value> unmarked = vm.pop_with_mark();
  ASSERT_TRUE(unmarked.ok());
  EXPECT_FALSE(unmarked->external());
  Result<Value> text = vm.pop_with_mark();
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->external());
  EXPECT_EQ(text->as_string(), "from a file");

  vm.push_external_string("again");
  Result<Value> dropped = vm.pop();  // pop drops the mark
  ASSERT_TRUE(dropped.ok());
  EXPECT_FALSE(dropped->external());
}

TEST(VMHeap, AllocChargesUnitsAndAsListCopies) {
  VM vm(Chunk{});
  // The second argument is the charge in units, so the two calls add up to 2 + 1 = 3.
  size_t list = vm.alloc(List{{num(1), str("a")}}, 2);
  size_t ref = vm.alloc(Reference{num(3)}, 1);
  EXPECT_EQ(list, 0u);
  EXPECT_EQ(ref, 1u);
  EXPECT_EQ(vm.allocated, 3u);
  EXPECT_EQ(vm.heap[0].size, 2u);
  EXPECT_FALSE(vm.heap[0].marked);

  Result<std::vector<Value>> items = vm.as_list(list);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  (*items)[0] = num(99);  // a copy: the heap list is unchanged
  EXPECT_EQ(vm.value_to_string(Value::object(list)), "[1, a]");

  EXPECT_EQ(vm.as_list(ref).error(), "expected a list");
  EXPECT_EQ(vm.as_list(7).error(), "bad heap idx 7");
  // The slot stays in the heap without its object, so index 0 is in range yet gives the same error
  // as the out-of-range 7.
  vm.heap[list].object.reset();
  EXPECT_EQ(vm.as_list(list).error(), "bad heap idx 0");
  EXPECT_EQ(vm.value_to_string(Value::object(list)), "Object(0)");
  EXPECT_EQ(vm.object_as<Reference>(ref)->value.as_number(), 3);
  EXPECT_EQ(vm.object_as<List>(ref), nullptr);
}

TEST(VMHeap, AllocFillsSlotsTheCollectorFreed) {
  VM vm(Chunk{});
  vm.alloc(List{}, 0);
  vm.alloc(List{}, 0);
  // Stands in for a collection: the object goes and its index is listed as free. The next alloc
  // takes 0, and the one after finds no free index and appends at 2.
  vm.heap[0].object.reset();
  vm.free_slots.push_back(0);
  EXPECT_EQ(vm.alloc(Dict{}, 0), 0u);
  EXPECT_EQ(vm.alloc(Dict{}, 0), 2u);
}

TEST(VMHeap, FreeSlotsGiveBackIndexesLastPushedFirst) {
  // Runs of indexes against a plain stack of them: sweeps push from the top
  // down (runs), leftovers stay below, and pushes in any other order too.
  std::vector<size_t> model;
  FreeSlots slots;
  // Keeps an index from being pushed while it is already free, so neither stack ever holds
  // duplicates.
  std::vector<bool> is_free(4000, false);
  // The fixed seed makes every run repeat the same sequence, so a failure can be reproduced. The
  // multiplication wraps, which is well defined for unsigned types.
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int round = 0; round < 2000; ++round) {
    if (next() % 3 == 0) {
      // A sweep: every free-able index of a stretch, from the top down.
      size_t top = next() % is_free.size();
      size_t length = next() % 40;
      // The test compares before decrementing, so index 0 is visited and the loop then ends. With
      // top 5 and length 3 it visits 5, 4, 3; with top 2 and length 10 it stops after 0.
      for (size_t i = top + 1; i-- > 0 && top - i < length;) {
        if (is_free[i]) continue;
        is_free[i] = true;
        model.push_back(i);
        slots.push_back(i);
      }
    } else if (next() % 4 == 0) {
      size_t i = next() % is_free.size();  // a single index, in no order
      if (!is_free[i]) {
        is_free[i] = true;
        model.push_back(i);
        slots.push_back(i);
      }
    } else {
      for (size_t n = next() % 30; n > 0 && !model.empty(); --n) {
        ASSERT_FALSE(slots.empty());
        size_t expected = model.back();
        model.pop_back();
        ASSERT_EQ(slots.pop(), expected);
        is_free[expected] = false;
      }
    }
    ASSERT_EQ(slots.empty(), model.empty());
  }
  // The model's newest entry is at its back, so reversing it gives the order in which pop would
  // return the indexes.
  std::vector<size_t> rest(model.rbegin(), model.rend());
  EXPECT_EQ(slots.in_order(), rest);
  EXPECT_EQ(slots.size(), rest.size());
}

TEST(VMHeap, InstallHeapFillsTheLowestFreeSlotFirst) {
  Heap heap;
  for (int i = 0; i < 6; ++i) heap.emplace_back();
  heap[1].object = std::make_unique<GcObject>(List{});
  heap[1].size = 1;
  heap[4].reclaimed = true;  // still taken until the next collection
  heap[4].size = 2;
  VM vm(Chunk{});
  vm.install_heap(std::move(heap));
  // The reclaimed slot still counts: 1 + 2 = 3. It is also left out of the free indexes below.
  EXPECT_EQ(vm.allocated, 3u);
  EXPECT_EQ(vm.free_slots.in_order(), (std::vector<size_t>{0, 2, 3, 5}));
  EXPECT_EQ(vm.alloc(Dict{}, 1), 0u);
  EXPECT_EQ(vm.alloc(Dict{}, 1), 2u);
}

TEST(VMHeap, InstallHeapSumsLiveSizes) {
  VM source(Chunk{});
  source.alloc(List{{num(1), num(2), num(3)}}, 3);
  source.alloc(Reference{}, 1);
  source.alloc(List{{str("x")}}, 600'000);
  source.heap[1].object.reset();

  VM vm(Chunk{});
  vm.alloc(List{}, 50);
  vm.install_heap(deep_copy(source.heap));
  EXPECT_EQ(vm.heap.size(), 3u);
  // The total is rebuilt from the installed heap: 3 + 600,000. The emptied slot's unit and the 50
  // charged before the install don't count.
  EXPECT_EQ(vm.allocated, 600'003u);
  EXPECT_EQ(vm.value_to_string(Value::object(2)), "[x]");
  EXPECT_EQ(vm.alloc(List{}, 0), 1u);  // the empty slot is filled first
  EXPECT_EQ(vm.alloc(List{}, 0), 3u);
}

TEST(VMDisplay, ValueToString) {
  VM vm(Chunk{});
  Dict dict;
  // Keys go in as b, then a, so the expected text shows that display sorts them; the capsule's
  // fields do the same.
  dict.entries.set(Str("b"), num(2));
  dict.entries.set(Str("a"), num(1));
  size_t d = vm.alloc(std::move(dict), 2);
  Capsule point{Str("Point"), {}};
  point.fields.set(Str("y"), num(2));
  point.fields.set(Str("x"), num(1));
  size_t p = vm.alloc(std::move(point), 2);
  EXPECT_EQ(vm.value_to_string(Value::object(d)), "{a: 1, b: 2}");
  EXPECT_EQ(vm.value_to_string(Value::object(p)), "Point { x: 1, y: 2 }");
  EXPECT_EQ(vm.value_to_string(num(100)), "100");
  EXPECT_EQ(vm.value_to_string(num(1e16)), "10000000000000000");
  EXPECT_EQ(debug_value(num(100)), "Float(100.0)");
  EXPECT_EQ(debug_value(num(1e16)), "Float(1e16)");
}

}  // namespace
