// The VM record: one actor's or proc thread's machine, with its stack, local
// slots, call frames, heap and class registry, and the small stack and
// conversion routines every instruction and host call uses.
//
// The interpreter loop, the collector, the built-ins and the host calls are
// further methods of VM, defined in vm_*.cpp and gc.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk.h"
#include "result.h"
#include "value.h"

// Collection trigger of a new VM and the lowest threshold ever set.
inline constexpr size_t GC_MIN_THRESHOLD = 1'048'576;

// One entry of the call stack.
struct CallFrame {
  std::optional<size_t> receiver;  // capsule a method was called on
  std::optional<size_t> closure;   // heap index of the running Closure
  size_t return_ip = 0;
  size_t base = 0;  // index in slots of the frame's local 0
};

// An active explore/divert handler: where the divert code starts and the
// lengths to cut stack, slots and frames back to.
struct ExploreHandler {
  size_t handler_ip = 0;
  size_t stack_len = 0;
  size_t slots_len = 0;
  size_t frames_len = 0;
};

// A registered capsule class (see classes).
struct ClassDesc {
  std::optional<std::string> parent;
  std::unordered_map<std::string, uint64_t> methods;        // name -> entry address
  std::unordered_map<std::string, uint64_t> method_params;  // name -> declared parameters
};

// Defined with the scheduler: how an actor's VM reaches it.
struct SchedulerHandle;
// Defined with the net system calls: an open listening or connected socket.
struct NetListener;
struct NetConnection;

// A popped String and its external mark.
struct PoppedString {
  Str text;
  bool external = false;
};

class VM {
 public:
  // Shares `chunk` read-only (see share_chunk).
  explicit VM(Chunk chunk);
  // A VM on an already shared chunk: actors and proc threads start here
  // without copying code or constants.
  explicit VM(std::shared_ptr<const Chunk> chunk);
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;
  VM(VM&&) = default;
  VM& operator=(VM&&) = default;
  ~VM();

  // --- fields -------------------------------------------------------------
  // The program, shared read-only with every VM made from it. Declared first
  // so that it is released last: values below may hold its immortal strings.
  std::shared_ptr<const Chunk> chunk;
  std::shared_ptr<SchedulerHandle> scheduler;  // set by the scheduler for actor VMs

  // Operand stack and the locals of all active frames, frame after frame.
  // Each Value carries its own external mark (Value::external).
  std::vector<Value> stack;
  std::vector<Value> slots;
  std::vector<CallFrame> frames;

  // The heap: an Object value is an index into it. Indexes of live objects
  // never change; freed slots stay as empty entries.
  Heap heap;
  // Empty slots that alloc may fill again (filled by the collector's sweep
  // and by install_heap), so that a long run's heap does not grow without
  // bound. Freed slots are only reached through values no root holds.
  std::vector<size_t> free_slots;

  std::vector<ExploreHandler> handlers;
  std::vector<std::shared_ptr<NetListener>> net_listeners;      // null: closed
  std::vector<std::shared_ptr<NetConnection>> net_connections;  // null: closed

  std::unordered_map<std::string, ClassDesc> classes;
  // Every class's complete field list, inherited fields first.
  std::unordered_map<std::string, std::vector<Str>> class_fields;

  size_t ip = 0;         // index of the next instruction
  size_t allocated = 0;  // units charged since the last collection
  size_t gc_threshold = GC_MIN_THRESHOLD;
  uint64_t rng_state = 0;  // math.random; seeded from the clock

  // --- stack --------------------------------------------------------------
  // Pushes with a false external mark.
  void push(Value v) {
    v.set_external(false);
    stack.push_back(std::move(v));
  }
  // Pushes keeping/setting the mark (GetLocal, Add, SetLocal's inverse).
  void push_with_mark(Value v, bool external) {
    v.set_external(external);
    stack.push_back(std::move(v));
  }
  // Text from outside the program: a String with a true mark.
  void push_external_string(Str text) { push_with_mark(Value::string(std::move(text)), true); }

  // Removes the top value; the mark is dropped. "Stack underflow" when empty.
  Result<Value> pop() {
    if (stack.empty()) [[unlikely]]
      return stack_underflow();
    Value v = std::move(stack.back());
    stack.pop_back();
    v.set_external(false);
    return v;
  }
  // Removes the top value with its mark.
  Result<Value> pop_with_mark() {
    if (stack.empty()) [[unlikely]]
      return stack_underflow();
    Value v = std::move(stack.back());
    stack.pop_back();
    return v;
  }
  // Pops a String with its mark; "Expected string, got {}" for other values.
  Result<PoppedString> pop_string();

  // --- heap ---------------------------------------------------------------
  // Stores a new object charged `size` allocation units and returns its index;
  // collects first when the units charged since the last collection exceed
  // gc_threshold (the new object survives that collection).
  size_t alloc(GcObject object, size_t size);
  // One collection (gc.cpp); `creating` is the index alloc is about to return.
  void collect_garbage(size_t creating);

  // The live object at `index`, or null when out of range or freed.
  GcObject* object_at(size_t index) {
    return index < heap.size() ? heap[index].object.get() : nullptr;
  }
  const GcObject* object_at(size_t index) const {
    return index < heap.size() ? heap[index].object.get() : nullptr;
  }
  // The live object at `index` when it is a T (List, Dict, Capsule, ...).
  template <class T>
  T* object_as(size_t index) {
    GcObject* object = object_at(index);
    return object ? std::get_if<T>(object) : nullptr;
  }
  template <class T>
  const T* object_as(size_t index) const {
    const GcObject* object = object_at(index);
    return object ? std::get_if<T>(object) : nullptr;
  }

  // Replaces the heap (a copy of another VM's, see deep_copy); allocated
  // becomes the total size of its live slots.
  void install_heap(Heap new_heap);

  // --- conversions --------------------------------------------------------
  // "{context}: expected a number, got {debug}" for non-Floats.
  static Result<double> as_num(const Value& v, std::string_view context);
  // "{context}: expected a string, got {debug}" for non-Strings.
  static Result<Str> as_strv(const Value& v, std::string_view context);
  // A copy of a list's elements; "bad heap idx {}" or "expected a list".
  Result<std::vector<Value>> as_list(size_t index) const;
  // Display form (see display_value).
  std::string value_to_string(const Value& v) const { return display_value(v, heap); }

 private:
  [[gnu::cold]] static Error stack_underflow();
};
