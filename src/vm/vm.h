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
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chunk.h"
#include "gc.h"
#include "result.h"
#include "text_map.h"
#include "value.h"

// Collection trigger of a new VM and the lowest threshold ever set.
inline constexpr size_t GC_MIN_THRESHOLD = 1'048'576;

// An optional heap index in one word (all bits set: none), so that a call
// frame stays small; reads like std::optional<size_t>.
class OptIndex {
 public:
  constexpr OptIndex() = default;
  constexpr OptIndex(std::nullopt_t) {}
  constexpr OptIndex(size_t index) : value_(index) {}
  constexpr OptIndex(std::optional<size_t> index) : value_(index ? *index : kNone) {}
  constexpr explicit operator bool() const { return value_ != kNone; }
  constexpr bool has_value() const { return value_ != kNone; }
  constexpr size_t operator*() const { return value_; }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  size_t value_ = kNone;
};

// One entry of the call stack.
struct CallFrame {
  OptIndex receiver;  // capsule a method was called on
  OptIndex closure;   // heap index of the running Closure
  size_t return_ip = 0;
  size_t base = 0;  // index in slots of the frame's local 0
  // The class that defines the running method (a key of the VM's classes), so
  // that CallSuper climbs one class per call; null outside methods.
  const std::string* method_class = nullptr;
  // The base of the frame below (0 below the first frame), so that a return
  // finds its caller's locals without reading the frame below.
  size_t caller_base = 0;
};

static_assert(std::is_trivially_copyable_v<CallFrame>);

// The call stack: like std::vector<CallFrame>, but small enough to push
// inline in the interpreter loop (which calls std::vector's push_back out of
// line once the loop has used up the compiler's inlining budget). Frames are
// plain bytes, so growing goes through realloc.
class FrameStack {
 public:
  FrameStack() = default;
  FrameStack(FrameStack&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  FrameStack& operator=(FrameStack&& other) noexcept {
    FrameStack moved(std::move(other));
    std::swap(data_, moved.data_);
    std::swap(size_, moved.size_);
    std::swap(capacity_, moved.capacity_);
    return *this;
  }
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  CallFrame& operator[](size_t i) { return data_[i]; }
  const CallFrame& operator[](size_t i) const { return data_[i]; }
  CallFrame& back() { return data_[size_ - 1]; }
  const CallFrame& back() const { return data_[size_ - 1]; }
  const CallFrame* begin() const { return data_; }
  const CallFrame* end() const { return data_ + size_; }

  [[gnu::always_inline]] void push_back(const CallFrame& frame) {
    if (size_ == capacity_) [[unlikely]]
      grow();
    data_[size_++] = frame;
  }
  void pop_back() { --size_; }
  // Drops the frames past the first n (n at most size()).
  void truncate(size_t n) { size_ = n; }
  void clear() { size_ = 0; }

 private:
  [[gnu::noinline]] void grow();

  CallFrame* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// An active explore/divert handler: where the divert code starts and the
// lengths to cut stack, slots and frames back to.
struct ExploreHandler {
  size_t handler_ip = 0;
  size_t stack_len = 0;
  size_t slots_len = 0;
  size_t frames_len = 0;
};

// A registered capsule class (see VM::snapshot_class_data).
struct ClassDesc {
  std::optional<std::string> parent;
  TextMap<uint64_t> methods;        // name -> entry address
  TextMap<uint64_t> method_params;  // name -> declared parameters
};
// Registered classes by name.
using ClassTable = TextMap<ClassDesc>;
// Every class's complete field list by class name, inherited fields first.
using ClassFields = std::unordered_map<std::string, std::vector<Str>>;

// Copies of a VM's class registry and heap, with fresh strings, to be moved
// to a VM on another thread (install_class_data, install_heap).
struct ClassSnapshot {
  ClassTable classes;
  ClassFields class_fields;
  Heap heap;
};

// What a class snapshot takes along of the heap: all of it (what the class
// prelude left there, for new actors), or nothing (a proc call takes only
// the objects its arguments reach).
enum class SnapshotHeap : uint8_t { Whole, None };

// A copy of the snapshot with fresh strings, its heap too unless `heap` is
// None. The source is only read, so several threads may copy one at once.
ClassSnapshot copy_class_snapshot(const ClassSnapshot& snapshot, SnapshotHeap heap);

// Deepest call stack: Call, CallMethod and CallSuper fail when frames
// already holds this many entries.
inline constexpr size_t MAX_CALL_DEPTH = 100'000;
// The failure of a call that would pass MAX_CALL_DEPTH.
[[gnu::cold]] Error call_depth_error();
// Most elements one range() call may produce.
inline constexpr size_t RANGE_LIMIT = 10'000'000;

// How run_to_yield ended when no error escaped. Every outcome but Finished
// says what the VM waits for; it stays resumable, and the next run retries
// the instruction that had to wait.
enum class RunOutcome : uint8_t {
  Finished,         // the code ran off its end or executed Halt
  Yielded,          // a Receive found the mailbox empty
  AwaitingMutex,    // a proc.mutex_lock was queued for a mutex another VM holds
  AwaitingBarrier,  // a proc.barrier_wait was queued for the rest of its group
  Sleeping,         // a time.sleep of a spawned actor
  AwaitingSocket,   // a net.accept or net.recv whose socket has nothing to read yet
};

// The error of a VM whose allocation failed.
inline constexpr std::string_view kOutOfMemory = "out of memory";

// How the VM reaches the scheduler and the proc runtime (actor_runtime.h).
class ActorRuntime;
// The host operation tables (host_call.h).
enum class OpTable : uint8_t;
// Defined with the net system calls: an open listening or connected socket.
struct NetListener;
struct NetConnection;

class VM {
 public:
  // Shares `chunk` read-only (see share_chunk).
  explicit VM(Chunk chunk);
  // A VM on an already shared chunk: actors and proc threads start here
  // without copying code or constants.
  explicit VM(std::shared_ptr<const Chunk> chunk);
  // The same with room for `stack_capacity` values on the stack and in the
  // slots to start with (both grow on demand): spawned actors start small.
  VM(std::shared_ptr<const Chunk> chunk, size_t stack_capacity);
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;
  VM(VM&&) = default;
  VM& operator=(VM&&) = default;
  ~VM();

  // --- fields -------------------------------------------------------------
  // The program, shared read-only with every VM made from it. Declared first
  // so that it is released last: values below may hold its immortal strings.
  std::shared_ptr<const Chunk> chunk;

  // Operand stack and the locals of all active frames, frame after frame.
  // Each Value carries its own external mark (Value::external), so there are
  // no separate mark vectors. Pushing straight onto `stack` keeps a value's
  // mark: do that only where the mark is meant to travel (GetLocal copies a
  // slot's mark, SetLocal stores the popped one); everything else uses push().
  ValueVec stack;
  ValueVec slots;
  FrameStack frames;

  // The heap: an Object value is an index into it. Indexes of live objects
  // never change; freed slots stay as empty entries.
  Heap heap;
  // Empty slots that alloc may fill again (filled by the collector's sweep
  // and by install_heap), so that a long run's heap does not grow without
  // bound. Freed slots are only reached through values no root holds.
  FreeSlots free_slots;
  // Boxes of objects the collector freed, emptied, for alloc to fill again
  // instead of asking the allocator for a new one; spare_lists and
  // spare_dicts hold small Lists and Dicts whose buffers are kept for new
  // ones (alloc_list, take_spare_dict).
  std::vector<std::unique_ptr<GcObject>> spare_objects;
  std::vector<std::unique_ptr<GcObject>> spare_lists;
  std::vector<std::unique_ptr<GcObject>> spare_dicts;
  // Objects allocated since the last collection or reclaim, and their units
  // (see reclaim_young) plus the elements pushed onto lists meanwhile, which
  // the collection rules do not charge but which take memory all the same.
  // The interpreter reclaims when young_units passes reclaim_limit, which
  // grows with the work of the previous marking. The smallest limit keeps
  // the objects made between two reclaims (a few hundred KiB) within the
  // core's L2 cache, so that reclaiming and reusing them does not miss.
  std::vector<size_t> young;
  size_t young_units = 0;
  size_t reclaim_limit = kMinReclaimUnits;
  static constexpr size_t kMinReclaimUnits = 1 << 12;

  std::vector<ExploreHandler> handlers;
  std::vector<std::shared_ptr<NetListener>> net_listeners;      // null: closed
  std::vector<std::shared_ptr<NetConnection>> net_connections;  // null: closed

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

  // --- heap ---------------------------------------------------------------
  // Stores a new object charged `size` allocation units and returns its index;
  // collects first when the units charged since the last collection exceed
  // gc_threshold (the new object survives that collection).
  size_t alloc(GcObject object, size_t size);
  // Allocates a List of the values [first, last) (moved out, marks cleared),
  // charged its length (at least 1), reusing a spare element buffer.
  size_t alloc_list(Value* first, Value* last);
  // Puts a filled box into the heap: alloc without constructing the box.
  size_t adopt(std::unique_ptr<GcObject> box, size_t size);
  // One collection (gc.cpp); `creating` is the index alloc is about to return.
  void collect_garbage(size_t creating);
  // Releases the memory of young objects that no root reaches any more, so
  // that short-lived objects are reused while still in the cache. Nothing a
  // program or the collection rules can see changes: a reclaimed object's
  // slot stays taken and charged until the next collection frees it (see
  // HeapSlot). Runs only between instructions, where every value the program
  // holds is on the stack, in the slots or in a frame's closure.
  void reclaim_young();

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
  // A copy of a list's elements; "bad heap idx {}" or "expected a list".
  Result<std::vector<Value>> as_list(size_t index) const;
  // Display form (see display_value).
  std::string value_to_string(const Value& v) const { return display_value(v, heap); }

  // --- the runtime (actor_runtime.h) ---------------------------------------
  // The scheduler attaches its actor's runtime, the proc runtime that of a
  // proc thread. A VM without one has no scheduler, and its proc calls fail.
  void attach_runtime(std::shared_ptr<ActorRuntime> runtime);  // vm_actors.cpp
  ActorRuntime* runtime() const { return runtime_.get(); }
  // Called by a host call that must wait for another VM (see CallWait),
  // having put its arguments back: the run stops with `reason`, and the next
  // run makes the call again.
  void stop_to_wait(RunOutcome reason) { wait_ = reason; }

  // --- interpreter (vm_run.cpp) -------------------------------------------
  // Runs from ip until the program finishes, an instruction must wait (the
  // outcome says for what), or an error escapes (its message). Never
  // recurses on the C++ stack per language call. After an error the VM is
  // left as it was and is dropped.
  // Running out of memory is the error kOutOfMemory, which no handler takes.
  Result<RunOutcome> run_to_yield();
  // Runs to the end on this thread (yielding the thread while an
  // instruction waits); the result is a copy of the top of the stack, or
  // Vacuum.
  Result<Value> run_sync();
  // Prepares a call of the function at `entry` with `args` as its locals; when
  // it returns, ip lies past the code and the run finishes.
  void prepare_for_spawn(size_t entry, std::vector<Value> args);
  // Removes the top n values and returns them in argument order (top last);
  // "Stack underflow" when fewer are there.
  Result<std::vector<Value>> pop_args(size_t n);

  // --- dispatch points of the host, media and actor instructions ------------
  // Each pops its arguments and pushes exactly one result, or returns an
  // error message and pushes nothing.
  // Operation `number` of a host table (host_call.h): MathOp, GfxOp,
  // AudioOp, LaunchOp and Syscall.
  Status call_host(OpTable table, uint32_t number);
  // The same, inline in the interpreter loop (host_dispatch.h).
  [[gnu::always_inline]] inline Status dispatch_host(OpTable table, uint32_t number);
  Status execute_spawn(const Instr& instr);  // actor instructions
  Status execute_send();
  // Pushes the next message, or returns Yielded (pushing nothing) when the
  // mailbox is empty.
  Result<RunOutcome> execute_receive();

  // --- built-in container and string operations (vm_builtins.cpp) ----------
  Status op_len();
  Status op_list_push();
  Status op_list_pop();
  Status op_make_list();
  Status op_make_dict(size_t pairs);
  Status op_get_index();
  Status op_set_index();
  Status op_range(size_t argc);
  // A method of a list, dict or string receiver; pops arguments and receiver.
  Status call_builtin_method(std::string_view name, size_t argc);
  // The character at `index` of the String `text`, as a one-character
  // String; nullopt past its end. ASCII text is indexed directly, other text
  // through a cursor that remembers the last position found, so that reading
  // a string character by character costs constant time per character.
  std::optional<Value> string_char_at(const Value& text, size_t index);

  // --- capsules (vm_capsules.cpp) -----------------------------------------
  Status define_capsule(const Instr& instr);
  Status op_new_capsule(const Instr& instr);
  Status op_get_property(const Instr& instr);
  Status op_set_property(const Instr& instr);
  // CallMethod: capsules push a frame, lists, dicts and strings run a built-in.
  Status op_call_method(const Instr& instr);
  Status op_call_super(const Instr& instr);
  // The entry of `method` on `class_name` or its nearest ancestor.
  Result<size_t> resolve_method(std::string_view class_name, std::string_view method) const;
  // Registers every class before the program runs, following its jumps.
  Status run_class_prelude();
  // Copies of the class registry and every class's field list (see
  // ClassSnapshot), with the whole heap or none of it.
  ClassSnapshot snapshot_class_data(SnapshotHeap heap = SnapshotHeap::Whole) const;
  // Adds the classes (replacing those of the same names) and replaces the
  // field lists.
  void install_class_data(ClassTable new_classes, ClassFields new_class_fields);
  // Entry address of a program function, for the proc calls (vm_actors.cpp).
  Result<size_t> resolve_fn_ip(std::string_view name) const;
  // The string constant at `index`, or "Expected string constant at {}, got {}".
  Result<Str> string_constant(size_t index) const;

  // Collects on every allocation (build with -DORRINVEX_GC_STRESS=1 to find
  // values the collector does not see as roots).
#ifdef ORRINVEX_GC_STRESS
  static constexpr bool kGcStress = true;
#else
  static constexpr bool kGcStress = false;
#endif

 private:
  Result<RunOutcome> run_loop();

  std::shared_ptr<ActorRuntime> runtime_;
  // The runtime when it has a scheduler (an actor's), else null: what Spawn,
  // Send, Receive and the function lookups ask.
  ActorRuntime* actor_ = nullptr;
  // Set by stop_to_wait while an instruction runs; Finished when none waits.
  RunOutcome wait_ = RunOutcome::Finished;

  ClassTable classes_;
  ClassFields class_fields_;
  // Bumped whenever the class registry changes.
  uint64_t class_epoch_ = 0;

  [[gnu::cold]] static Error stack_underflow();
  // Marks from the roots of a collection (gc.cpp); see there.
  size_t mark_roots(std::optional<size_t> creating, std::vector<size_t>* marked);

  // A resolved method: its entry and the class whose table holds it.
  struct MethodTarget {
    uint64_t entry = 0;
    const std::string* defining_class = nullptr;
  };
  const MethodTarget* find_method(std::string_view class_name, std::string_view method,
                                  MethodTarget& out) const;
  // Per call site caches of the capsule instructions, one entry per
  // instruction address; each instruction uses its own members.
  struct CapsuleSiteCache {
    // CallMethod: the receiver's class name; GetProperty, SetProperty: the
    // key of the field found. Compared by address: holding the string here
    // keeps its address from being reused for other text.
    Str key;
    uint64_t epoch = 0;                        // CallMethod, NewCapsule: class_epoch_ when filled
    MethodTarget target;                       // CallMethod
    uint32_t field_index = UINT32_MAX;         // Get/SetProperty: position in the capsule's fields
    const std::vector<Str>* fields = nullptr;  // NewCapsule: the class's field list
  };
  std::vector<CapsuleSiteCache> site_caches_;
  uintptr_t site_code_ = 0;  // address of the code site_caches_ was made for
  // The cache entry of `instr`, or null when it is not an instruction of chunk.
  CapsuleSiteCache* site_cache(const Instr& instr) {
    size_t offset = (reinterpret_cast<uintptr_t>(&instr) - site_code_) / sizeof(Instr);
    if (offset < site_caches_.size()) [[likely]]
      return &site_caches_[offset];
    return new_site_caches(instr);
  }
  // The cache entry of the instruction at `address` of the running chunk
  // (the interpreter makes sure the caches belong to it).
  CapsuleSiteCache* site_cache_at(size_t address) {
    if (address < site_caches_.size()) [[likely]]
      return &site_caches_[address];
    return new_site_caches(chunk->code[address]);
  }
  CapsuleSiteCache* new_site_caches(const Instr& instr);
  // The field a Get/SetProperty found last time, when the capsule has it at
  // the same position under the very same key; else null.
  static Value* cached_field(Capsule& capsule, const CapsuleSiteCache& cached) {
    std::vector<StrMap::Entry>& entries = capsule.fields.entries();
    if (cached.field_index < entries.size() &&
        entries[cached.field_index].key.same_bytes(cached.key)) [[likely]]
      return &entries[cached.field_index].value;
    return nullptr;
  }
  // The field `name` of the capsule, found through the cache of `instr`.
  Value* find_field(Capsule& capsule, std::string_view name, const Instr& instr);
  // The decoded code of `chunk` (see decode_dispatch): the shared one, or
  // own_ops_ for a chunk that was not shared through share_chunk.
  const DecodedOp* ops_ = nullptr;
  // The chunk's function entries (see function_entries): a Call on a number
  // must name one. Null for a chunk shared without a function table, whose
  // calls are not checked.
  const uint8_t* entries_ = nullptr;
  const Chunk* planned_chunk_ = nullptr;
  std::vector<DecodedOp> own_ops_;
  // Decodes the chunk for the interpreter, whose code addresses `labels` holds.
  void prepare_plan(const void* const* labels);
  void enter_method(size_t receiver, const MethodTarget& target, size_t argc);
  // Where string_char_at last found a character of a non-ASCII string (the
  // string is held, so its bytes cannot be freed and reused meanwhile).
  struct TextCursor {
    Value text;
    size_t char_index = 0;
    size_t byte_offset = 0;
  };
  TextCursor text_cursor_;
};
