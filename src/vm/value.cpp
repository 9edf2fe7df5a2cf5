#include "value.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>

#include "text.h"

// ---------------------------------------------------------------------------
// Strings

namespace {

struct EmptyRep {
  StrRep rep{0, 0, 0};
  char nul = 0;
};
// Immortal (refs 0) and never written, so every thread may share it.
constinit EmptyRep g_empty_rep;

// The one-character strings of the ASCII bytes, immortal like the empty one.
struct CharRep {
  StrRep rep;
  char text[2];
};
constexpr std::array<CharRep, 128> make_char_reps() {
  std::array<CharRep, 128> reps{};
  for (size_t c = 0; c < reps.size(); ++c)
    reps[c] = CharRep{StrRep{0, 1, 1}, {static_cast<char>(c), '\0'}};
  return reps;
}
constinit std::array<CharRep, 128> g_char_reps = make_char_reps();

// Continuation bytes (10xxxxxx) among eight bytes: bit 7 set, bit 6 clear.
// Summed with one multiplication: without a population-count instruction in
// the baseline instruction set, std::popcount is a library call per word.
inline size_t continuation_bytes(uint64_t word) {
  uint64_t ones = (word & ~(word << 1) & 0x8080808080808080ULL) >> 7;
  return static_cast<size_t>((ones * 0x0101010101010101ULL) >> 56);
}

uint32_t chars_field(size_t count) {
  return count < str_detail::kUnknownChars ? static_cast<uint32_t>(count)
                                           : str_detail::kUnknownChars;
}

// Bytes of a rep's allocation for text of `size` bytes.
size_t rep_bytes(size_t size) {
  return sizeof(StrRep) + size + 1;
}

StrRep* allocate_rep(std::string_view text, uint32_t refs) {
  void* memory = std::malloc(rep_bytes(text.size()));
  if (!memory) throw std::bad_alloc();
  StrRep* rep = new (memory) StrRep{refs, chars_field(count_chars(text)), text.size()};
  if (!text.empty()) std::memcpy(rep->data(), text.data(), text.size());
  rep->data()[text.size()] = '\0';
  return rep;
}

// A growable rep's allocation: the power of two that held it when it was
// last grown (its text only ever gets longer, so that is still the power of
// two at or above its bytes).
size_t growable_allocation(size_t size) {
  return std::bit_ceil(std::max<size_t>(rep_bytes(size), 64));
}

}  // namespace

// Unicode scalar values in `text`: the bytes that do not continue a sequence.
// Eight bytes at a time: this runs for every string made.
size_t count_chars(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  size_t continuations = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    continuations += continuation_bytes(word);
  }
  if (n > 0) {
    uint64_t word = 0;  // zero bytes are not continuations
    std::memcpy(&word, p, n);
    continuations += continuation_bytes(word);
  }
  return text.size() - continuations;
}

namespace str_detail {

StrRep* empty() {
  return &g_empty_rep.rep;
}

StrRep* ascii_char(unsigned char c) {
  return &g_char_reps[c & 0x7F].rep;
}

size_t char_count(const StrRep* rep) {
  uint32_t chars = rep->chars & ~kGrowable;
  if (chars != kUnknownChars) return chars;
  return count_chars({rep->data(), rep->size});
}

StrRep* make(std::string_view text) {
  if (text.empty()) return empty();
  return allocate_rep(text, 1);
}

StrRep* make_immortal(std::string_view text) {
  if (text.empty()) return empty();
  return allocate_rep(text, 0);
}

StrRep* make_writable(size_t capacity) {
  if (capacity == 0) return empty();
  void* memory = std::malloc(rep_bytes(capacity));
  if (!memory) throw std::bad_alloc();
  return new (memory) StrRep{1, 0, capacity};
}

StrRep* finish_writable(StrRep* rep, size_t size) {
  if (size == 0) {
    destroy(rep);
    return empty();
  }
  rep->size = size;
  rep->data()[size] = '\0';
  rep->chars = chars_field(count_chars({rep->data(), size}));
  return rep;
}

void destroy(StrRep* rep) {
  if (rep == empty()) return;
  rep->~StrRep();
  std::free(rep);
}

}  // namespace str_detail

bool is_immortal_string(const Value& v) {
  return v.is_string() && v.rep()->refs == 0 && v.rep() != str_detail::empty() &&
         !(v.rep() >= &g_char_reps.front().rep && v.rep() <= &g_char_reps.back().rep);
}

Value concat_strings(const Value& left, const Value& right) {
  std::string_view a = left.as_string(), b = right.as_string();
  if (a.empty() && b.empty()) return Value::string(Str());
  void* memory = std::malloc(rep_bytes(a.size() + b.size()));
  if (!memory) throw std::bad_alloc();
  size_t chars = left.string_chars() + right.string_chars();
  StrRep* rep = new (memory) StrRep{1, chars_field(chars), a.size() + b.size()};
  if (!a.empty()) std::memcpy(rep->data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(rep->data() + a.size(), b.data(), b.size());
  rep->data()[rep->size] = '\0';
  Value v;
  v.tag_ = Value::tag_of(ValueKind::String);
  v.set_rep(rep);
  return v;
}

void append_string(Value& a, std::string_view tail) {
  StrRep* rep = a.rep();
  size_t size = rep->size + tail.size();
  size_t chars = str_detail::char_count(rep) + count_chars(tail);
  if (rep->refs == 1 && (rep->chars & str_detail::kGrowable) &&
      rep_bytes(size) <= growable_allocation(rep->size)) {
    // Ours alone, with room: append in place.
  } else if (rep->refs == 1) {
    // Ours alone: grow (realloc may extend it without copying).
    void* grown = std::realloc(static_cast<void*>(rep), growable_allocation(size));
    if (!grown) throw std::bad_alloc();
    rep = static_cast<StrRep*>(grown);
  } else {
    // Shared or immortal: new bytes for `a`, the old ones stay as they are.
    void* memory = std::malloc(growable_allocation(size));
    if (!memory) throw std::bad_alloc();
    StrRep* fresh = new (memory) StrRep{1, 0, rep->size};
    std::memcpy(fresh->data(), rep->data(), rep->size);
    str_detail::release(rep);
    rep = fresh;
  }
  std::memcpy(rep->data() + rep->size, tail.data(), tail.size());
  rep->size = size;
  rep->data()[size] = '\0';
  rep->chars = chars_field(chars) | str_detail::kGrowable;
  a.set_rep(rep);
}

void make_immortal(Value& v) {
  if (!v.is_string() || v.rep() == str_detail::empty()) return;
  if (v.rep()->refs == 1) {
    v.rep()->refs = 0;
    return;
  }
  StrRep* fresh = str_detail::make_immortal(v.as_string());
  str_detail::release(v.rep());
  v.set_rep(fresh);
}

void free_immortal(Value& v) {
  if (!is_immortal_string(v)) return;
  str_detail::destroy(v.rep());
  v.tag_ = Value::tag_of(ValueKind::Vacuum);
  v.bits_ = 0;
}

// ---------------------------------------------------------------------------
// ValueVec

ValueVec::ValueVec(std::vector<Value>&& values) {
  reserve(values.size());
  for (Value& v : values) push_back(std::move(v));
  values.clear();
}

ValueVec& ValueVec::operator=(const ValueVec& other) {
  if (this != &other) {
    ValueVec copy(other);
    swap(copy);
  }
  return *this;
}

ValueVec::~ValueVec() {
  clear();
  std::free(data_);
}

// A Value's bytes may move freely (see Value).
void ValueVec::grow(size_t n) {
  grow_relocatable(data_, capacity_, n, 4);
}

void ValueVec::append_copies(const Value* first, const Value* last) {
  reserve(size_ + static_cast<size_t>(last - first));
  for (const Value* v = first; v != last; ++v) push_back(*v);
}

// ---------------------------------------------------------------------------
// Heap

Heap::~Heap() {
  clear();
  std::free(data_);
}

void Heap::clear() {
  for (size_t i = 0; i < size_; ++i) data_[i].~HeapSlot();
  size_ = 0;
}

// A slot's bytes may move freely (a unique_ptr and plain words).
void Heap::grow(size_t n) {
  grow_relocatable(data_, capacity_, n, 16);
}

// ---------------------------------------------------------------------------
// Value rules

bool is_truthy(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Vacuum:
      return false;
    case ValueKind::Boolean:
      return v.as_boolean();
    case ValueKind::Float:
      return v.as_number() != 0.0;
    default:
      return true;
  }
}

bool values_equal(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Float:
      return numbers_equal(a.as_number(), b.as_number());
    case ValueKind::String:
      return a.as_string() == b.as_string();
    case ValueKind::Boolean:
      return a.as_boolean() == b.as_boolean();
    case ValueKind::Vacuum:
      return true;
    case ValueKind::Object:
      return false;
  }
  return false;
}

std::string debug_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float:
      return "Float(" + float_debug(v.as_number()) + ")";
    case ValueKind::String:
      return "String(" + quote_escaped(v.as_string()) + ")";
    case ValueKind::Boolean:
      return v.as_boolean() ? "Boolean(true)" : "Boolean(false)";
    case ValueKind::Vacuum:
      return "Vacuum";
    case ValueKind::Object:
      return fmt::format("Object({})", v.as_object());
  }
  return "Vacuum";
}

// ---------------------------------------------------------------------------
// StrMap

namespace {

constexpr size_t kLinearLimit = 8;  // maps up to this size have no hash index

uint64_t hash_seed() {
  // Random per process, so that crafted keys cannot be made to collide;
  // iteration order never depends on it.
  static const uint64_t seed = [] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t hash_key(std::string_view key) {
  static const uint64_t seed = hash_seed();
  uint64_t h = seed ^ (key.size() * 0x9E3779B97F4A7C15ULL);
  const char* p = key.data();
  size_t n = key.size();
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ mix64(word)) * 0x9E3779B97F4A7C15ULL;
    h = (h << 29) | (h >> 35);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h ^= mix64(tail ^ n);
  return mix64(h);
}

}  // namespace

size_t StrMap::find_index(std::string_view key) const {
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].key.view() == key) return i;
    }
    return entries_.size();
  }
  size_t mask = index_.size() - 1;
  for (size_t slot = hash_key(key) & mask;; slot = (slot + 1) & mask) {
    uint32_t e = index_[slot];
    if (e == 0) return entries_.size();
    if (entries_[e - 1].key.view() == key) return e - 1;
  }
}

Value* StrMap::find(std::string_view key) {
  size_t i = find_index(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

const Value* StrMap::find(std::string_view key) const {
  size_t i = find_index(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

void StrMap::index_insert(uint32_t entry) {
  size_t mask = index_.size() - 1;
  size_t slot = hash_key(entries_[entry].key.view()) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = entry + 1;
}

void StrMap::rebuild_index() {
  size_t capacity = 16;
  while (capacity < entries_.size() * 2) capacity *= 2;
  index_.assign(capacity, 0);
  for (size_t i = 0; i < entries_.size(); ++i) index_insert(static_cast<uint32_t>(i));
}

size_t StrMap::index_slot_of(uint32_t entry) const {
  size_t mask = index_.size() - 1;
  size_t slot = hash_key(entries_[entry].key.view()) & mask;
  while (index_[slot] != entry + 1) slot = (slot + 1) & mask;
  return slot;
}

// Linear-probing deletion without tombstones: later entries of the probe run
// move back into the hole when their home slot allows it.
void StrMap::index_erase_slot(size_t hole) {
  size_t mask = index_.size() - 1;
  size_t j = hole;
  for (;;) {
    j = (j + 1) & mask;
    if (index_[j] == 0) break;
    size_t home = hash_key(entries_[index_[j] - 1].key.view()) & mask;
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      index_[hole] = index_[j];
      hole = j;
    }
  }
  index_[hole] = 0;
}

bool StrMap::set(Str key, Value value) {
  size_t i = find_index(key.view());
  if (i < entries_.size()) {
    entries_[i].value = std::move(value);
    return false;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
  if (!index_.empty() && entries_.size() * 2 <= index_.size()) {
    index_insert(static_cast<uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kLinearLimit) {
    rebuild_index();
  }
  return true;
}

std::optional<Value> StrMap::remove(std::string_view key) {
  size_t i = find_index(key);
  if (i >= entries_.size()) return std::nullopt;
  Value removed = std::move(entries_[i].value);
  size_t last = entries_.size() - 1;
  if (!index_.empty()) {
    index_erase_slot(index_slot_of(static_cast<uint32_t>(i)));
    if (i != last)
      index_[index_slot_of(static_cast<uint32_t>(last))] = static_cast<uint32_t>(i + 1);
  }
  if (i != last) entries_[i] = std::move(entries_[last]);
  entries_.pop_back();
  if (entries_.empty()) index_.clear();
  return removed;
}

// ---------------------------------------------------------------------------
// Debug form of heap objects

namespace {

void append_debug_list(std::string& out, std::span<const Value> items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_value(items[i]);
  }
  out += ']';
}

void append_debug_map(std::string& out, const StrMap& map) {
  out += '{';
  bool first = true;
  for (const StrMap::Entry& entry : map) {
    if (!first) out += ", ";
    first = false;
    out += quote_escaped(entry.key.view());
    out += ": ";
    out += debug_value(entry.value);
  }
  out += '}';
}

void append_debug_numbers(std::string& out, const std::vector<std::pair<Str, uint64_t>>& map) {
  out += '{';
  for (size_t i = 0; i < map.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote_escaped(map[i].first.view());
    out += fmt::format(": {}", map[i].second);
  }
  out += '}';
}

}  // namespace

std::string debug_object(const GcObject& object) {
  std::string out;
  if (const auto* capsule = std::get_if<Capsule>(&object)) {
    out = "Capsule { class_name: " + quote_escaped(capsule->class_name.view()) + ", fields: ";
    append_debug_map(out, capsule->fields);
    out += " }";
  } else if (const auto* cls = std::get_if<CapsuleClass>(&object)) {
    out = "CapsuleClass { name: " + quote_escaped(cls->name.view()) + ", field_names: [";
    for (size_t i = 0; i < cls->field_names.size(); ++i) {
      if (i > 0) out += ", ";
      out += quote_escaped(cls->field_names[i].view());
    }
    out += "], methods: ";
    append_debug_numbers(out, cls->methods);
    out += ", parent: ";
    out += cls->parent ? "Some(" + quote_escaped(cls->parent->view()) + ")" : "None";
    out += ", method_params: ";
    append_debug_numbers(out, cls->method_params);
    out += " }";
  } else if (const auto* closure = std::get_if<Closure>(&object)) {
    out = fmt::format("Closure {{ ip: {}, param_count: {}, upvalues: ", closure->ip,
                      closure->param_count);
    append_debug_list(out, closure->upvalues);
    out += " }";
  } else if (const auto* list = std::get_if<List>(&object)) {
    out = "List(";
    append_debug_list(out, list->items);
    out += ')';
  } else if (const auto* dict = std::get_if<Dict>(&object)) {
    out = "Dict(";
    append_debug_map(out, dict->entries);
    out += ')';
  } else if (const auto* ref = std::get_if<Reference>(&object)) {
    out = "Reference(" + debug_value(ref->value) + ")";
  }
  return out;
}

// ---------------------------------------------------------------------------
// Display form
//
// The renderer walks containers with an explicit stack of frames instead of
// recursion, so nesting depth is limited by memory only. Lists stream their
// elements straight into the output. Dict and capsule entries are printed in
// byte order of their "key: value" text; for almost every map that order
// follows from the keys alone (compare "key: " prefixes), so those entries
// stream too. Only when one key extends another key followed by ": " does the
// order depend on the values; such a map renders each entry into a buffer of
// its own and sorts the finished texts.

namespace {

// Compares key_a + ": " with key_b + ": ". Sets *prefix when one of the two
// is a proper prefix of the other (then the full entries' order depends on
// their values).
int compare_entry_prefixes(std::string_view a, std::string_view b, bool* prefix) {
  size_t common = std::min(a.size(), b.size());
  if (common > 0) {
    int r = std::memcmp(a.data(), b.data(), common);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  static constexpr char kSep[] = ": ";
  auto at = [](std::string_view s, size_t i) -> int {
    if (i < s.size()) return static_cast<unsigned char>(s[i]);
    if (i - s.size() < 2) return static_cast<unsigned char>(kSep[i - s.size()]);
    return -1;  // past the end of key + ": "
  };
  for (size_t i = common;; ++i) {
    int ca = at(a, i);
    int cb = at(b, i);
    if (ca < 0 || cb < 0) {
      *prefix = true;
      return ca < 0 ? -1 : 1;
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

class Renderer {
 public:
  explicit Renderer(const Heap& heap) : heap_(heap) { buffers_.emplace_back(); }

  std::string render(const Value& root) {
    emit(root);
    while (!frames_.empty()) step();
    return std::move(buffers_.front());
  }

 private:
  enum class Mode : uint8_t { List, Streamed, Materialized };

  struct Frame {
    Mode mode = Mode::List;
    bool pending = false;             // Materialized: an entry is being rendered
    size_t object = 0;                // heap index, for the cycle check
    size_t next = 0;                  // next child
    size_t count = 0;                 // number of children
    const ValueVec* items = nullptr;  // List
    const Str* class_name = nullptr;  // capsules (dicts: null)
    size_t order_start = 0;           // entries of this map in order_
    size_t texts_start = 0;           // Materialized: finished entry texts in texts_
  };

  std::string& out() { return buffers_.back(); }

  void step() {
    Frame& frame = frames_.back();
    if (frame.pending) {
      texts_.push_back(std::move(buffers_.back()));
      buffers_.pop_back();
      frame.pending = false;
    }
    if (frame.next < frame.count) {
      size_t child = frame.next++;
      if (frame.mode == Mode::List) {
        if (child > 0) out() += ", ";
        emit((*frame.items)[child]);  // may push a frame: `frame` is not used after this
        return;
      }
      const StrMap::Entry* entry = order_[frame.order_start + child];
      if (frame.mode == Mode::Streamed) {
        if (child > 0) out() += ", ";
      } else {
        frame.pending = true;
        buffers_.emplace_back();
      }
      out() += entry->key.view();
      out() += ": ";
      emit(entry->value);
      return;
    }
    finish(frame);
  }

  void finish(const Frame& frame) {
    if (frame.mode == Mode::List) {
      out() += ']';
    } else if (frame.mode == Mode::Streamed) {
      out() += frame.class_name ? " }" : "}";
    } else {
      auto first = texts_.begin() + static_cast<std::ptrdiff_t>(frame.texts_start);
      std::sort(first, texts_.end());
      open_map(frame.class_name);
      for (auto it = first; it != texts_.end(); ++it) {
        if (it != first) out() += ", ";
        out() += *it;
      }
      out() += frame.class_name ? " }" : "}";
      texts_.erase(first, texts_.end());
    }
    order_.resize(frame.order_start);
    if (!open_.empty()) open_[frame.object] = false;
    frames_.pop_back();
  }

  void open_map(const Str* class_name) {
    if (class_name) {
      out() += class_name->view();
      out() += " { ";
    } else {
      out() += '{';
    }
  }

  // Whether a container is already being rendered further up (a cycle).
  // Short paths are searched; long ones switch to a flag per heap slot.
  bool is_open(size_t object) const {
    if (!open_.empty()) return open_[object];
    for (const Frame& frame : frames_) {
      if (frame.object == object) return true;
    }
    return false;
  }

  void push_frame(const Frame& frame) {
    if (open_.empty() && frames_.size() >= 32) {
      open_.assign(heap_.size(), false);
      for (const Frame& open : frames_) open_[open.object] = true;
    }
    if (!open_.empty()) open_[frame.object] = true;
    frames_.push_back(frame);
  }

  void emit(const Value& v) {
    switch (v.kind()) {
      case ValueKind::String:
        out() += v.as_string();
        return;
      case ValueKind::Float:
        out() += float_display(v.as_number());
        return;
      case ValueKind::Boolean:
        out() += v.as_boolean() ? "true" : "false";
        return;
      case ValueKind::Vacuum:
        out() += "Vacuum";
        return;
      case ValueKind::Object:
        break;
    }
    size_t index = v.as_object();
    const GcObject* object = index < heap_.size() ? heap_[index].object.get() : nullptr;
    if (const auto* list = object ? std::get_if<List>(object) : nullptr) {
      if (is_open(index)) {
        out() += "[...]";
        return;
      }
      out() += '[';
      Frame frame;
      frame.mode = Mode::List;
      frame.object = index;
      frame.items = &list->items;
      frame.count = list->items.size();
      frame.order_start = order_.size();  // finish() cuts order_ back to here
      push_frame(frame);
    } else if (const auto* dict = object ? std::get_if<Dict>(object) : nullptr) {
      if (is_open(index)) {
        out() += "{...}";
        return;
      }
      begin_map(index, dict->entries, nullptr);
    } else if (const auto* capsule = object ? std::get_if<Capsule>(object) : nullptr) {
      if (is_open(index)) {
        out() += capsule->class_name.view();
        out() += " {...}";
        return;
      }
      begin_map(index, capsule->fields, &capsule->class_name);
    } else {
      out() += fmt::format("Object({})", index);
    }
  }

  void begin_map(size_t index, const StrMap& map, const Str* class_name) {
    size_t start = order_.size();
    for (const StrMap::Entry& entry : map) order_.push_back(&entry);
    auto first = order_.begin() + static_cast<std::ptrdiff_t>(start);
    bool ambiguous = false;
    std::sort(first, order_.end(), [](const StrMap::Entry* a, const StrMap::Entry* b) {
      bool unused = false;
      return compare_entry_prefixes(a->key.view(), b->key.view(), &unused) < 0;
    });
    for (auto it = first; it != order_.end() && it + 1 != order_.end(); ++it) {
      compare_entry_prefixes((*it)->key.view(), (*(it + 1))->key.view(), &ambiguous);
    }
    Frame frame;
    frame.mode = ambiguous ? Mode::Materialized : Mode::Streamed;
    frame.object = index;
    frame.count = map.size();
    frame.class_name = class_name;
    frame.order_start = start;
    frame.texts_start = texts_.size();
    if (!ambiguous) open_map(class_name);
    push_frame(frame);
  }

  const Heap& heap_;
  std::vector<Frame> frames_;
  std::vector<std::string> buffers_;  // output; Materialized entries render into their own
  std::vector<const StrMap::Entry*> order_;
  std::vector<std::string> texts_;
  std::vector<bool> open_;  // per heap slot, once the path is long
};

}  // namespace

std::string display_value(const Value& v, const Heap& heap) {
  switch (v.kind()) {
    case ValueKind::String:
      return std::string(v.as_string());
    case ValueKind::Float:
      return float_display(v.as_number());
    case ValueKind::Boolean:
      return v.as_boolean() ? "true" : "false";
    case ValueKind::Vacuum:
      return "Vacuum";
    case ValueKind::Object:
      break;
  }
  return Renderer(heap).render(v);
}

// ---------------------------------------------------------------------------
// Deep copies

namespace {

Str fresh(const Str& s) {
  return Str(s.view());
}

StrMap deep_copy_map(const StrMap& map) {
  StrMap copy;
  copy.reserve(map.size());
  for (const StrMap::Entry& entry : map) copy.set(fresh(entry.key), deep_copy(entry.value));
  return copy;
}

template <class Values>
Values deep_copy_values(const Values& values) {
  Values copy;
  copy.reserve(values.size());
  for (const Value& v : values) copy.push_back(deep_copy(v));
  return copy;
}

std::vector<std::pair<Str, uint64_t>> deep_copy_numbers(
    const std::vector<std::pair<Str, uint64_t>>& map) {
  std::vector<std::pair<Str, uint64_t>> copy;
  copy.reserve(map.size());
  for (const auto& [key, number] : map) copy.emplace_back(fresh(key), number);
  return copy;
}

}  // namespace

Value deep_copy(const Value& v) {
  if (!v.is_string()) return v;
  return Value::string(Str(v.as_string())).with_external(v.external());
}

GcObject deep_copy(const GcObject& object) {
  if (const auto* capsule = std::get_if<Capsule>(&object)) {
    return Capsule{fresh(capsule->class_name), deep_copy_map(capsule->fields)};
  }
  if (const auto* cls = std::get_if<CapsuleClass>(&object)) {
    CapsuleClass copy;
    copy.name = fresh(cls->name);
    for (const Str& field : cls->field_names) copy.field_names.push_back(fresh(field));
    copy.methods = deep_copy_numbers(cls->methods);
    if (cls->parent) copy.parent = fresh(*cls->parent);
    copy.method_params = deep_copy_numbers(cls->method_params);
    return copy;
  }
  if (const auto* closure = std::get_if<Closure>(&object)) {
    return Closure{closure->ip, closure->param_count, deep_copy_values(closure->upvalues)};
  }
  if (const auto* list = std::get_if<List>(&object)) return List{deep_copy_values(list->items)};
  if (const auto* dict = std::get_if<Dict>(&object)) return Dict{deep_copy_map(dict->entries)};
  return Reference{deep_copy(std::get<Reference>(object).value)};
}

Heap deep_copy(const Heap& heap) {
  Heap copy;
  copy.reserve(heap.size());
  for (const HeapSlot& slot : heap) {
    HeapSlot& target = copy.emplace_back();
    if (slot.object) target.object = std::make_unique<GcObject>(deep_copy(*slot.object));
    target.size = slot.size;
    target.marked = slot.marked;
    target.reclaimed = slot.reclaimed;
  }
  return copy;
}
