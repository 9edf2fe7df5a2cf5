// Runtime values and heap objects.
//
// A Value is 16 bytes: an 8-byte payload, the kind and the external mark.
// It never points into itself, so its bytes may be moved to another address
// without running a constructor (ValueVec grows with realloc).
// Strings are immutable and shared: copying a String value copies a pointer
// and bumps a plain (non-atomic) count, never the bytes. That is observably a
// deep copy, because nothing can change a string's bytes.
//
// Threads. Counts are not atomic, so a string must never be reachable from
// two threads through ordinary copies. The one exception is the constants of
// a shared chunk (chunk.h): those strings are immortal while the chunk lives
// (count 0 means "do not count"), so every VM on every thread can copy them
// without touching memory. A VM keeps its chunk alive, so its values may hold
// such strings. Anything that leaves a VM for another thread or outlives it
// (messages, proc arguments and results, heap and class snapshots) must go
// through deep_copy(), which gives fresh strings and never writes to the source.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// ---------------------------------------------------------------------------
// Shared immutable strings

// Header of a string's bytes, which follow it in the same allocation.
// refs == 0 marks an immortal string: copies and drops leave it alone.
// `chars` is the number of Unicode scalar values (bytes that do not continue
// a UTF-8 sequence), counted once when the string is made, so that length
// and indexing never scan an ASCII string; kUnknownChars when the count does
// not fit. Its top bit (kGrowable) marks a string built by appending
// (append_string), whose allocation has room to grow.
struct StrRep {
  uint32_t refs;
  uint32_t chars;
  size_t size;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace str_detail {
inline constexpr uint32_t kUnknownChars = 0x7fffffff;
inline constexpr uint32_t kGrowable = 0x80000000;
StrRep* make(std::string_view text);  // count 1 (the empty text gives the static empty string)
StrRep* make_immortal(std::string_view text);
// A rep of `capacity` bytes to be written in place (count 1), and the rep
// that holds the first `size` of them once written (see Str::write_in_place).
StrRep* make_writable(size_t capacity);
StrRep* finish_writable(StrRep* rep, size_t size);
void destroy(StrRep* rep);
StrRep* empty();
// The immortal one-character string of an ASCII byte (below 0x80).
StrRep* ascii_char(unsigned char c);
// Number of Unicode scalar values.
size_t char_count(const StrRep* rep);
// One byte per character: ASCII text (or bytes that are not valid UTF-8).
inline bool is_ascii(const StrRep* rep) {
  return (rep->chars & ~kGrowable) == rep->size;
}
inline void retain(StrRep* rep) {
  if (rep->refs != 0)
    ++rep->refs;  // wrapping to 0 makes the string immortal (leaked, never freed early)
}
inline void release(StrRep* rep) {
  if (rep->refs != 0 && --rep->refs == 0) destroy(rep);
}
}  // namespace str_detail

// A handle on a shared immutable string (map keys, class names, field names).
class Str {
 public:
  Str() : rep_(str_detail::empty()) {}
  Str(std::string_view text) : rep_(str_detail::make(text)) {}
  Str(const char* text) : Str(std::string_view(text)) {}
  Str(const std::string& text) : Str(std::string_view(text)) {}
  Str(const Str& other) noexcept : rep_(other.rep_) { str_detail::retain(rep_); }
  Str(Str&& other) noexcept : rep_(std::exchange(other.rep_, str_detail::empty())) {}
  // Text written straight into the string's own bytes, without a copy
  // (file contents): `write(char* data, size_t capacity)` writes at most
  // `capacity` bytes and returns how many it wrote.
  template <class Write>
  static Str write_in_place(size_t capacity, Write&& write) {
    Str text(str_detail::make_writable(capacity), 0);  // freed if `write` throws
    size_t size = write(text.rep_->data(), capacity);
    text.rep_ = str_detail::finish_writable(text.rep_, size < capacity ? size : capacity);
    return text;
  }
  Str& operator=(Str other) noexcept {
    std::swap(rep_, other.rep_);
    return *this;
  }
  ~Str() { str_detail::release(rep_); }

  std::string_view view() const { return {rep_->data(), rep_->size}; }
  // Number of Unicode scalar values (counted when the string was made).
  size_t chars() const { return str_detail::char_count(rep_); }
  bool is_ascii() const { return str_detail::is_ascii(rep_); }
  // Whether both handles share the same bytes (the capsule call-site caches
  // compare names this way).
  bool same_bytes(const Str& other) const { return rep_ == other.rep_; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const { return rep_->data(); }
  size_t size() const { return rep_->size; }
  bool empty() const { return rep_->size == 0; }

  friend bool operator==(const Str& a, const Str& b) { return a.view() == b.view(); }
  friend bool operator==(const Str& a, std::string_view b) { return a.view() == b; }
  friend auto operator<=>(const Str& a, const Str& b) { return a.view() <=> b.view(); }

 private:
  friend class Value;
  // Takes over a rep together with the count it already carries.
  static Str adopt(StrRep* rep) { return Str(rep, 0); }
  StrRep* release_rep() { return std::exchange(rep_, str_detail::empty()); }
  Str(StrRep* rep, int) : rep_(rep) {}

  StrRep* rep_;
};

// ---------------------------------------------------------------------------
// Value

enum class ValueKind : uint8_t { Float, String, Boolean, Vacuum, Object };

class Value {
 public:
  Value() : bits_(0), tag_(tag_of(ValueKind::Vacuum)) {}
  static Value number(double x) { return Value(std::bit_cast<uint64_t>(x), ValueKind::Float); }
  static Value string(Str text) {
    return Value(reinterpret_cast<uintptr_t>(text.release_rep()), ValueKind::String);
  }
  static Value string(std::string_view text) { return string(Str(text)); }
  static Value string(const char* text) { return string(Str(text)); }
  static Value string(const std::string& text) { return string(Str(text)); }
  // The one-character String of an ASCII byte (c below 0x80); shared and
  // never counted, so making one costs nothing.
  static Value ascii_char(unsigned char c) {
    return Value(reinterpret_cast<uintptr_t>(str_detail::ascii_char(c)), ValueKind::String);
  }
  static Value boolean(bool b) { return Value(b ? 1 : 0, ValueKind::Boolean); }
  static Value vacuum() { return Value(); }
  static Value object(size_t heap_index) { return Value(heap_index, ValueKind::Object); }

  [[gnu::always_inline]] Value(const Value& o) noexcept : bits_(o.bits_), tag_(o.tag_) {
    if (is_string()) str_detail::retain(rep());
  }
  [[gnu::always_inline]] Value(Value&& o) noexcept : bits_(o.bits_), tag_(o.tag_) {
    o.tag_ = tag_of(ValueKind::Vacuum);
  }
  // Assignments write the fields in place (no temporary to swap through):
  // the new string is counted before the old one is released, so assigning
  // a value to itself keeps it. Copies, moves and destruction are forced
  // inline: the interpreter loop is one huge function, and once the
  // compiler's growth budget for it is spent it would call them out of line.
  [[gnu::always_inline]] Value& operator=(const Value& o) noexcept {
    if (o.is_string()) str_detail::retain(o.rep());
    if (is_string()) str_detail::release(rep());
    bits_ = o.bits_;
    tag_ = o.tag_;
    return *this;
  }
  [[gnu::always_inline]] Value& operator=(Value&& o) noexcept {
    if (this == &o) [[unlikely]]
      return *this;
    if (is_string()) str_detail::release(rep());
    bits_ = o.bits_;
    tag_ = o.tag_;
    o.tag_ = tag_of(ValueKind::Vacuum);
    return *this;
  }
  [[gnu::always_inline]] ~Value() {
    if (is_string()) str_detail::release(rep());
  }
  void swap(Value& o) noexcept {
    std::swap(bits_, o.bits_);
    std::swap(tag_, o.tag_);
  }
  // Moves the value at `from` into the raw storage `to` with a false mark,
  // leaving `from` to be abandoned, not destroyed (its string, if any, now
  // belongs to `to`). Word by word, as every Value is written.
  [[gnu::always_inline]] static void relocate_unmarked(Value* to, const Value* from) {
    new (to) Value(from->bits_, from->kind());
  }

  ValueKind kind() const { return static_cast<ValueKind>(static_cast<uint8_t>(tag_)); }
  bool is_number() const { return kind() == ValueKind::Float; }
  bool is_string() const { return kind() == ValueKind::String; }
  bool is_boolean() const { return kind() == ValueKind::Boolean; }
  bool is_vacuum() const { return kind() == ValueKind::Vacuum; }
  bool is_object() const { return kind() == ValueKind::Object; }
  // Whether both are Floats, in one test.
  static bool both_numbers(const Value& a, const Value& b) {
    static_assert(static_cast<uint8_t>(ValueKind::Float) == 0);
    return static_cast<uint8_t>(a.tag_ | b.tag_) == 0;
  }

  // Payloads; the caller checks the kind first.
  double as_number() const { return std::bit_cast<double>(bits_); }
  std::string_view as_string() const { return {rep()->data(), rep()->size}; }
  Str as_str() const {
    str_detail::retain(rep());
    return Str::adopt(rep());
  }
  bool as_boolean() const { return bits_ != 0; }
  size_t as_object() const { return static_cast<size_t>(bits_); }

  // Number of Unicode scalar values of a String (counted when it was made).
  size_t string_chars() const { return str_detail::char_count(rep()); }
  bool is_ascii_string() const { return str_detail::is_ascii(rep()); }
  // Whether two Strings share the same bytes (not only equal ones).
  bool same_string(const Value& o) const { return rep() == o.rep(); }

  // The external mark: true for text that came from outside the program.
  // Only stack entries and local slots carry a true mark (see VM).
  bool external() const { return (tag_ & kMarkBit) != 0; }
  void set_external(bool mark) { tag_ = (tag_ & kKindBits) | (mark ? kMarkBit : 0); }
  Value with_external(bool mark) && {
    set_external(mark);
    return std::move(*this);
  }

 private:
  friend void make_immortal(Value& v);
  friend void free_immortal(Value& v);
  friend bool is_immortal_string(const Value& v);
  friend void append_string(Value& a, std::string_view tail);
  friend Value concat_strings(const Value& left, const Value& right);

  static constexpr uint64_t kKindBits = 0xff;
  static constexpr uint64_t kMarkBit = uint64_t{1} << 8;
  static constexpr uint64_t tag_of(ValueKind kind) { return static_cast<uint64_t>(kind); }
  Value(uint64_t bits, ValueKind kind) : bits_(bits), tag_(tag_of(kind)) {}

  StrRep* rep() const { return reinterpret_cast<StrRep*>(static_cast<uintptr_t>(bits_)); }
  void set_rep(StrRep* rep) { bits_ = reinterpret_cast<uintptr_t>(rep); }

  // The payload: the bits of a double, a StrRep pointer, a heap index or 0/1.
  uint64_t bits_;
  // The kind in the low byte and the external mark in bit 8, the other bits
  // zero. Always written whole: when every store to a Value is of whole
  // 8-byte words, a later load of either word takes its data straight from
  // the store (a load that spans two smaller stores waits for both to reach
  // the cache, which costs a dozen cycles per argument of a call).
  uint64_t tag_;
};
static_assert(sizeof(Value) == 16);

// Grows a buffer of elements whose bytes may move freely (no element points
// into itself) to room for at least n (at least doubling, never below
// `smallest`): realloc relocates them, remapping the pages of a large buffer
// instead of copying it. Values, heap slots and call frames grow this way.
template <typename T>
void grow_relocatable(T*& data, size_t& capacity, size_t n, size_t smallest) {
  size_t grown_capacity = std::max<size_t>({n, 2 * capacity, smallest});
  if (grown_capacity > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
  void* grown = std::realloc(static_cast<void*>(data), grown_capacity * sizeof(T));
  if (!grown) throw std::bad_alloc();
  data = static_cast<T*>(grown);
  capacity = grown_capacity;
}

// ---------------------------------------------------------------------------
// ValueVec: a growable array of Values (list elements, the operand stack and
// the local slots).
//
// Like std::vector<Value>, but a Value is relocated by copying its bytes (it
// holds no pointer into itself), so growing goes through realloc: a large
// buffer is moved by remapping pages instead of copying every element, and
// push_back stays small enough to be inlined into the interpreter loop.

class ValueVec {
 public:
  ValueVec() = default;
  ValueVec(std::initializer_list<Value> values) { append_copies(values.begin(), values.end()); }
  ValueVec(const std::vector<Value>& values) {
    append_copies(values.data(), values.data() + values.size());
  }
  ValueVec(std::vector<Value>&& values);
  ValueVec(const ValueVec& other) { append_copies(other.begin(), other.end()); }
  ValueVec(ValueVec&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ValueVec& operator=(const ValueVec& other);
  ValueVec& operator=(ValueVec&& other) noexcept {
    ValueVec moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~ValueVec();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value* begin() { return data_; }
  Value* end() { return data_ + size_; }
  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  Value& operator[](size_t i) { return data_[i]; }
  const Value& operator[](size_t i) const { return data_[i]; }
  Value& front() { return data_[0]; }
  const Value& front() const { return data_[0]; }
  Value& back() { return data_[size_ - 1]; }
  const Value& back() const { return data_[size_ - 1]; }

  [[gnu::always_inline]] void push_back(Value&& v) {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    new (data_ + size_) Value(std::move(v));
    ++size_;
  }
  void push_back(const Value& v) {
    if (size_ == capacity_) [[unlikely]]
      return push_back(Value(v));  // v may be an element of this vector
    new (data_ + size_) Value(v);
    ++size_;
  }
  // Appends a Vacuum.
  Value& emplace_back() {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    new (data_ + size_) Value();
    return data_[size_++];
  }
  void pop_back() {
    --size_;
    data_[size_].~Value();
  }
  // Drops the elements past the first n, or appends Vacuums up to n.
  void resize(size_t n) {
    if (n < size_) {
      truncate(n);
    } else if (n > size_) {
      reserve(n);
      for (size_t i = size_; i < n; ++i) new (data_ + i) Value();
      size_ = n;
    }
  }
  void truncate(size_t n) {
    while (size_ > n) pop_back();
  }
  void clear() { truncate(0); }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void swap(ValueVec& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // For the interpreter loop, which keeps the end of the stack in a register
  // while it runs: the first n elements must be constructed, and those past
  // them destroyed or moved from (a moved-from Value owns nothing).
  void set_size_raw(size_t n) { size_ = n; }
  // A plain vector holding copies of the elements.
  std::vector<Value> to_vector() const { return std::vector<Value>(begin(), end()); }
  operator std::span<const Value>() const { return {data_, size_}; }

 private:
  // Makes room for at least n elements (at least doubling).
  [[gnu::noinline]] void grow(size_t n);
  void append_copies(const Value* first, const Value* last);

  Value* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Immortal strings of a shared chunk (chunk.cpp). make_immortal turns a
// String into one (in place when this is its only reference, else as a fresh
// copy); free_immortal releases it when the chunk dies. Other kinds are left alone.
void make_immortal(Value& v);
void free_immortal(Value& v);
bool is_immortal_string(const Value& v);

// Number of Unicode scalar values in UTF-8 text: the bytes that do not
// continue a sequence.
size_t count_chars(std::string_view text);

// Appends `tail` to the String `a` (the result of a + tail). When `a` holds
// the only reference to its bytes nothing else can see them change, so they
// are extended in place; otherwise `a` gets new bytes. Either way `a` gets
// room to grow geometrically, so that a loop of s = s + x appends in
// amortised constant time per byte. Only for a String that is about to
// replace the one other holder of its bytes (see the interpreter's Add).
void append_string(Value& a, std::string_view tail);
// A new String holding the Strings left then right.
Value concat_strings(const Value& left, const Value& right);

// Truthiness: Vacuum, false, 0.0 and -0.0 are false; everything else is true
// (NaN, "", empty lists, every Object).
bool is_truthy(const Value& v);

// Language equality of two Floats: within 2^-52 of each other (equal
// infinities too, although their difference is NaN).
inline bool numbers_equal(double x, double y) {
  return x == y || std::fabs(x - y) < 0x1p-52;
}

// Language equality (==, !=, match): Floats by numbers_equal, Strings by
// bytes, Booleans, Vacuum always; Objects never, not even the same index;
// different kinds never.
bool values_equal(const Value& a, const Value& b);

// A Float used as an index, count or address: truncated toward zero and
// saturated; negative numbers and NaN give 0.
inline size_t float_to_index(double x) {
  if (!(x > 0)) return 0;  // negative, zero and NaN
  if (x >= 18446744073709551616.0) return SIZE_MAX;
  return static_cast<size_t>(x);
}

// Debug form: Float(1.0), String("a\n"), Boolean(true), Vacuum, Object(3).
std::string debug_value(const Value& v);

// ---------------------------------------------------------------------------
// StrMap: string-keyed map of Values (dict entries, capsule fields).
//
// Iteration is in insertion order, except that removing an entry moves the
// last entry into its place; so iteration never depends on hashing and is
// the same on every run. Small maps are searched linearly; larger ones keep
// a hash index beside the entries.

class StrMap {
 public:
  struct Entry {
    Str key;
    Value value;
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  // Position of the key in entries(), or size() when absent.
  size_t index_of(std::string_view key) const { return find_index(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns true when the key was new.
  bool set(Str key, Value value);
  // Removes the entry and returns its value; nullopt when absent.
  std::optional<Value> remove(std::string_view key);
  // Removes every entry, keeping the buffers for new ones.
  void clear() {
    entries_.clear();
    index_.clear();
  }
  void reserve(size_t n) { entries_.reserve(n); }

  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }
  // Entries with mutable values (the keys must not be changed).
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  size_t find_index(std::string_view key) const;  // entries_.size() when absent
  void rebuild_index();
  void index_insert(uint32_t entry);
  size_t index_slot_of(uint32_t entry) const;
  void index_erase_slot(size_t slot);

  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;  // open addressing: 0 = free, else entry + 1
};

// ---------------------------------------------------------------------------
// Heap objects

struct Capsule {
  Str class_name;
  StrMap fields;
};

// A class record; the VM keeps its classes elsewhere and never creates one,
// but the collector and the display code accept it.
struct CapsuleClass {
  Str name;
  std::vector<Str> field_names;
  std::vector<std::pair<Str, uint64_t>> methods;
  std::optional<Str> parent;
  std::vector<std::pair<Str, uint64_t>> method_params;
};

struct Closure {
  uint64_t ip = 0;  // entry instruction index
  uint64_t param_count = 0;
  std::vector<Value> upvalues;
};

struct List {
  ValueVec items;
};

struct Dict {
  StrMap entries;
};

struct Reference {
  Value value;
};

// Alternatives in this order: Capsule, CapsuleClass, Closure, List, Dict, Reference.
using GcObject = std::variant<Capsule, CapsuleClass, Closure, List, Dict, Reference>;

// Debug form: List([Float(1.0), String("a")]), Reference(Vacuum),
// Capsule { class_name: "Point", fields: {"x": Float(1.0)} }, ...
// Nested Objects print as Object(n), so this never walks the heap.
std::string debug_object(const GcObject& object);

// One heap entry: empty (object == nullptr, a freed slot) or a live object with
// the allocation units it is charged and the collector's mark bit. Objects are
// boxed so that their addresses stay put while the heap vector grows.
//
// A reclaimed slot held an object that no root could reach any more and
// whose memory was released between collections (VM::reclaim_young): it is
// empty like a freed slot, but keeps its size and its index, which the next
// collection counts and frees as if the object had still been there.
//
// A slot takes 16 bytes (the flags share a word with the size): a loop of
// short-lived objects fills hundreds of thousands of slots between two
// collections, and the smaller the slots the fewer cache lines and fresh
// pages that takes.
struct HeapSlot {
  std::unique_ptr<GcObject> object;
  size_t size : 62 = 0;
  size_t marked : 1 = false;
  size_t reclaimed : 1 = false;

  bool live() const { return object != nullptr; }
};
static_assert(sizeof(HeapSlot) == 16);

// The heap's slots: like std::vector<HeapSlot>, but a slot (a unique_ptr
// and a word) is relocated by copying its bytes, so growing goes through
// realloc, which moves a large buffer by remapping its pages instead of
// copying every slot into freshly touched memory.
class Heap {
 public:
  Heap() = default;
  Heap(Heap&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Heap& operator=(Heap&& other) noexcept {
    Heap moved(std::move(other));
    std::swap(data_, moved.data_);
    std::swap(size_, moved.size_);
    std::swap(capacity_, moved.capacity_);
    return *this;
  }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;
  ~Heap();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  HeapSlot& operator[](size_t i) { return data_[i]; }
  const HeapSlot& operator[](size_t i) const { return data_[i]; }
  HeapSlot* begin() { return data_; }
  HeapSlot* end() { return data_ + size_; }
  const HeapSlot* begin() const { return data_; }
  const HeapSlot* end() const { return data_ + size_; }
  HeapSlot& back() { return data_[size_ - 1]; }

  void push_back(HeapSlot&& slot) {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    new (data_ + size_) HeapSlot(std::move(slot));
    ++size_;
  }
  // Appends an empty slot.
  HeapSlot& emplace_back() {
    if (size_ == capacity_) [[unlikely]]
      grow(size_ + 1);
    new (data_ + size_) HeapSlot();
    return data_[size_++];
  }
  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void clear();

 private:
  // Makes room for at least n slots (at least doubling).
  [[gnu::noinline]] void grow(size_t n);

  HeapSlot* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Display form (printing, str(), dict keys, join): strings unquoted, numbers
// positional (3, 0.1, -0), lists [1, a], dicts {a: 1, b: x} and capsules
// Point { x: 1, y: 2 } with entries sorted by their text, other or freed
// objects Object(n). A container met again inside itself prints as [...],
// {...} or Name {...}. Iterative: any nesting depth is safe.
std::string display_value(const Value& v, const Heap& heap);

// ---------------------------------------------------------------------------
// Deep copies for crossing threads: every string gets fresh bytes of its own,
// and the source is only read (safe while other threads read it too).

Value deep_copy(const Value& v);
GcObject deep_copy(const GcObject& object);
Heap deep_copy(const Heap& heap);
