// Built-in operations on lists, dicts and strings: len, push, pop, list and
// dict literals, indexing and indexed assignment, range, and the methods
// that CallMethod runs on list, dict and string receivers.
//
// Positions and lengths of strings count Unicode scalar values; strings are
// UTF-8. Every result is pushed with a false external mark. A built-in that
// allocates copies everything it still needs into the new object before
// calling alloc (a value held only in a C++ local is not a collector root).
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "text.h"
#include "vm.h"

namespace {

// Largest string a built-in may build (repeat); beyond it the method fails
// instead of exhausting memory.
constexpr size_t kMaxBuiltString = size_t{1} << 30;

// ---------------------------------------------------------------------------
// UTF-8 positions

inline bool is_continuation(char c) {
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking with 0xC0 keeps the two top
  // bits. 0xA9 gives 0x80 and continues a character; 0xC3 gives 0xC0 and starts one.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Byte length of the character starting at `pos`.
size_t utf8_char_bytes(std::string_view s, size_t pos) {
  // Starting one past `pos` makes the result at least 1 even on malformed text, so loops that
  // advance by it make progress. `pos` must be inside `s`.
  size_t end = pos + 1;
  while (end < s.size() && is_continuation(s[end])) ++end;
  return end - pos;
}

// Bytes of the first `count` characters of `s` (all of it when shorter).
size_t char_prefix_bytes(std::string_view s, size_t count) {
  size_t pos = 0;
  // Stops at whichever comes first, the count or the end of the text, so a count larger than the
  // text yields s.size() and the result can go straight to resize or substr.
  for (size_t k = 0; k < count && pos < s.size(); ++k) pos += utf8_char_bytes(s, pos);
  return pos;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The code point of the UTF-8 sequence that starts at `pos`, or a negative
// value when the bytes there are not one; `length` gets its byte count.
// Decodes within a four-byte window, so positions past 2^31 work too.
UChar32 code_point_at(std::string_view s, size_t pos, size_t& length) {
  // Four bytes is the longest UTF-8 sequence, so the window loses nothing, and substr shortens it
  // near the end of the text. U8_NEXT then works with small 32-bit offsets relative to the window,
  // not to `s`.
  std::string_view window = s.substr(pos, 4);
  int32_t next = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(window.data()), next,
          static_cast<int32_t>(window.size()), c);
  length = static_cast<size_t>(next);
  return c;
}

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t length;
    UChar32 c = code_point_at(s, start, length);
    // A malformed sequence gives a negative code point and ends the trimming, so undecodable bytes
    // are kept as text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start += length;
  }
  size_t end = s.size();
  while (end > start) {
    // UTF-8 can't be decoded backwards directly, so this steps from the last byte over at most
    // three continuation bytes to a possible lead byte, then decodes forwards from there.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 && is_continuation(s[lead])) --lead;
    size_t length;
    UChar32 c = code_point_at(s, lead, length);
    // The decoded character must end exactly at `end`. For 'a', a space and a stray 0x80, the walk
    // back lands on the space, which decodes to one byte and ends before the stray byte. Without
    // the length test both bytes would be cut off.
    if (c < 0 || lead + length != end || !u_isUWhiteSpace(c)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

// Full Unicode case mapping (root locale); ASCII text takes a short path
// with the same result. ICU indexes text with 32-bit integers, so longer
// non-ASCII text has no mapping (nullopt) rather than a truncated one.
std::optional<std::string> change_case(std::string_view s, bool upper) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      // Upper and lower case ASCII letters lie 32 apart: 'a' is 97 and 'A' is 65. The range tests
      // leave digits and punctuation alone.
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  if (s.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    text.toUpper(icu::Locale::getRoot());
  } else {
    text.toLower(icu::Locale::getRoot());
  }
  // The result is built in a new string because full case mapping can change the length:
  // upper-casing "ß" gives "SS".
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the byte length, so texts of different sizes can't match. Bytes
  // outside A-Z are compared exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A decimal floating-point literal: optional sign, then digits with an
// optional fraction and exponent, or inf, infinity or nan in any case.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  // The sign is removed from `body` only, for the comparison with the special names. parse_float
  // below gets the whole of `s`, sign included. "-Infinity" leaves "Infinity" here and returns
  // negative infinity.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_ignoring_case(body, "nan")) return negative ? -NAN : NAN;
  // Overflow gives infinity and underflow zero, the literal's nearest float.
  std::optional<ParsedFloat> parsed = parse_float(s);
  if (!parsed) return std::nullopt;
  return parsed->value;
}

// Ascending stable merge sort with a caller's less-than; safe for any
// comparator (NaN makes IEEE less-than inconsistent).
template <class Less>
void stable_merge_sort(ValueVec& items, Less less) {
  size_t n = items.size();
  if (n < 2) return;
  ValueVec buffer;
  buffer.resize(n);
  // Works bottom-up: at the start of a pass, runs of `width` elements are already sorted, and the
  // pass merges neighbouring pairs into `buffer`. Five elements take passes with widths 1, 2 and
  // 4, the last one merging a run of four with a run of one.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      // Both bounds are clamped to n for the incomplete runs at the end. With n = 5, width = 2 and
      // lo = 4, mid and hi are both 5, so the right run is empty and the lone element is just
      // carried over. These bounds, not the comparator, limit the indexes.
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right run only when strictly less: stability.
        if (less(items[j], items[i])) {
          buffer[k++] = std::move(items[j++]);
        } else {
          buffer[k++] = std::move(items[i++]);
        }
      }
      while (i < mid) buffer[k++] = std::move(items[i++]);
      while (j < hi) buffer[k++] = std::move(items[j++]);
    }
    // `buffer` now holds the merged runs, so swapping makes them the input of the next pass. The
    // moved-from elements land in `buffer`, where the next pass overwrites them all.
    items.swap(buffer);
  }
}

// ---------------------------------------------------------------------------
// Method arguments

[[gnu::cold]] Error missing_argument(std::string_view method, size_t n) {
  return fail(fmt::format("{}: missing argument {}", method, n));
}

// Argument n (1-based) as a number.
Result<double> number_argument(const std::vector<Value>& args, std::string_view method, size_t n) {
  // The count is tested before args[n - 1] is read. `n` must be at least 1, as n - 1 would wrap
  // for 0.
  if (args.size() < n) return missing_argument(method, n);
  const Value& v = args[n - 1];
  if (!v.is_number())
    return fail(fmt::format("{}: argument {} must be a number, got {}", method, n, debug_value(v)));
  return v.as_number();
}

// Argument n (1-based) as a string.
Result<Str> string_argument(const std::vector<Value>& args, std::string_view method, size_t n) {
  if (args.size() < n) return missing_argument(method, n);
  const Value& v = args[n - 1];
  if (!v.is_string())
    return fail(fmt::format("{}: argument {} must be a string, got {}", method, n, debug_value(v)));
  return v.as_str();
}

// Argument n (1-based), Vacuum when missing.
Value optional_argument(const std::vector<Value>& args, size_t n) {
  // Methods that use this accept a call without the argument: push() on a list appends Vacuum, and
  // contains() looks for Vacuum.
  return args.size() >= n ? args[n - 1] : Value();
}

// Allocation units of a new container: its element count, at least 1, so
// that even empty containers count toward the next collection.
inline size_t units(size_t count) {
  return count > 0 ? count : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Characters of strings

std::optional<Value> VM::string_char_at(const Value& text, size_t index) {
  std::string_view s = text.as_string();
  // Here a character is a byte, so the index is used directly and the cursor stays untouched.
  if (text.is_ascii_string()) {
    // One byte per character (ASCII, or bytes that are not valid UTF-8).
    if (index >= s.size()) return std::nullopt;
    auto byte = static_cast<unsigned char>(s[index]);
    return byte < 0x80 ? Value::ascii_char(byte) : Value::string(s.substr(index, 1));
  }
  if (index >= text.string_chars()) return std::nullopt;
  // Character k starts at the k-th byte that does not continue a sequence.
  TextCursor& cursor = text_cursor_;
  // The cursor remembers the last character found and its byte offset, so a loop over s[0], s[1],
  // s[2] moves one character per lookup instead of counting from the start each time. It moves
  // forwards only: another string or a smaller index restarts it at character 0.
  if (!cursor.text.is_string() || !cursor.text.same_string(text) || index < cursor.char_index) {
    size_t first = 0;
    while (first < s.size() && is_continuation(s[first])) ++first;
    cursor = TextCursor{text, 0, first};
  }
  size_t pos = cursor.byte_offset;
  // Each round moves to the next byte that doesn't continue a sequence. In "aéb" (bytes 61 C3 A9
  // 62), index 2 goes from offset 0 to 1, then to 2 and over the continuation byte to 3, where 'b'
  // starts.
  for (size_t k = cursor.char_index; k < index; ++k) {
    ++pos;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
  }
  // Index and offset must be stored together, since the next lookup counts on from this pair.
  cursor.char_index = index;
  cursor.byte_offset = pos;
  size_t bytes = utf8_char_bytes(s, pos);
  if (bytes == 1 && static_cast<unsigned char>(s[pos]) < 0x80)
    return Value::ascii_char(static_cast<unsigned char>(s[pos]));
  return Value::string(s.substr(pos, bytes));
}

// ---------------------------------------------------------------------------
// Opcodes

Status VM::op_len() {
  // Replaces the argument by its length in the same stack slot, so the stack depth doesn't change.
  // When the argument has no length, it stays on the stack and the call fails.
  if (stack.empty()) return stack_underflow();
  Value& v = stack.back();
  size_t length;
  if (v.is_string()) {
    // Counts characters, not bytes, to agree with indexing: "é" has length 1 although it takes two
    // bytes.
    length = v.string_chars();
  } else if (v.is_object()) {
    const GcObject* object = object_at(v.as_object());
    if (!object) return fail(fmt::format("len(): bad heap idx {}", v.as_object()));
    if (const List* list = std::get_if<List>(object)) {
      length = list->items.size();
    } else if (const Dict* dict = std::get_if<Dict>(object)) {
      length = dict->entries.size();
    } else {
      return fail("len(): argument is not a list, dict, or string");
    }
  } else {
    return fail(fmt::format("len(): expected list or string, got {}", debug_value(v)));
  }
  v = Value::number(static_cast<double>(length));
  return ok_status();
}

// Expects the list with the value above it. Only the value is popped, so on success the list
// itself remains as the result.
Status VM::op_list_push() {
  if (stack.size() < 2) {
    stack.clear();
    return stack_underflow();
  }
  Value v = std::move(stack.back());
  stack.pop_back();
  // The external mark is cleared before the value is stored, so a later read of the element
  // doesn't bring the mark back.
  v.set_external(false);
  Value& target = stack.back();
  if (!target.is_object())
    return fail(fmt::format("push(): expected list, got {}", debug_value(target)));
  size_t index = target.as_object();
  GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("push(): bad heap idx {}", index));
  List* list = std::get_if<List>(object);
  if (!list) return fail("push(): first argument is not a list");
  list->items.push_back(std::move(v));
  // Each appended element adds one unit to the object's recorded size, matching the one unit per
  // element that it was allocated with.
  heap[index].size += 1;
  young_units += 1;  // growth counts toward the next reclaim (see reclaim_young)
  target.set_external(false);
  return ok_status();
}

// Takes the list from the top of the stack and leaves the removed element in its slot. An empty
// list is an error here, not Vacuum.
Status VM::op_list_pop() {
  if (stack.empty()) return stack_underflow();
  Value& target = stack.back();
  if (!target.is_object())
    return fail(fmt::format("pop(): expected list, got {}", debug_value(target)));
  size_t index = target.as_object();
  GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("pop(): bad heap idx {}", index));
  List* list = std::get_if<List>(object);
  if (!list) return fail("pop(): argument is not a list");
  if (list->items.empty()) return fail("pop(): list is empty");
  // The element is moved into a local before the slot is overwritten, because `target` is still
  // the stack's reference to the list it comes from.
  Value last = std::move(list->items.back());
  list->items.pop_back();
  last.set_external(false);
  target = std::move(last);
  return ok_status();
}

// Expects the elements with their count above them. The deepest element becomes item 0, so source
// order is kept.
Status VM::op_make_list() {
  if (stack.empty()) return stack_underflow();
  Value count_value = std::move(stack.back());
  stack.pop_back();
  if (!count_value.is_number())
    return fail(fmt::format("MakeList: count must be Float, got {}", debug_value(count_value)));
  size_t count = float_to_index(count_value.as_number());
  // Has to come before the subtraction below, which would wrap around if the stack held fewer than
  // `count` values.
  if (stack.size() < count) {
    stack.clear();
    return stack_underflow();
  }
  size_t first = stack.size() - count;
  // The new list is the collector's root while alloc_list runs; the elements
  // still on the stack are roots too until they are cut off below.
  size_t index = alloc_list(stack.data() + first, stack.data() + stack.size());
  stack.resize(first);
  push(Value::object(index));
  return ok_status();
}

Status VM::op_make_dict(size_t pairs) {
  // Dividing the stack size avoids an overflow in 2 * pairs. With five values on the stack, 5 / 2
  // = 2, so two pairs are accepted and three are an underflow.
  if (stack.size() / 2 < pairs) {
    stack.clear();
    return stack_underflow();
  }
  size_t first = stack.size() - 2 * pairs;
  std::unique_ptr<GcObject> box;
  // Reuses a spare box instead of allocating one. A spare must hold a Dict, or std::get below
  // throws, and it must be empty: nothing here clears it, so leftover entries would show up in the
  // new dict.
  if (!spare_dicts.empty()) {
    box = std::move(spare_dicts.back());
    spare_dicts.pop_back();
  } else {
    box = std::make_unique<GcObject>(Dict{});
  }
  StrMap& entries = std::get<Dict>(*box).entries;
  entries.reserve(pairs);
  // Key and value alternate, key first. Pairs are stored from the deepest upwards, so when a key
  // occurs twice the later pair is set last.
  for (size_t i = first; i < stack.size(); i += 2) {
    const Value& key = stack[i];
    Value value = std::move(stack[i + 1]);
    value.set_external(false);
    // Keys are strings. Any other value is stored under its value_to_string text, and indexing,
    // indexed assignment and the dict methods convert in the same way. Changing one of them alone
    // would make entries impossible to find.
    Str text = key.is_string() ? key.as_str() : Str(value_to_string(key));
    entries.set(std::move(text), std::move(value));
  }
  // The values have been moved into the box by now, so the emptied slots can go before adopt runs.
  stack.resize(first);
  // The new dict is the collector's root while it is adopted.
  size_t index = adopt(std::move(box), units(pairs));
  push(Value::object(index));
  return ok_status();
}

// Expects the container with the index above it. The index is popped and the result replaces the
// container, so the stack ends one value shorter.
Status VM::op_get_index() {
  if (stack.size() < 2) {
    stack.clear();
    return stack_underflow();
  }
  Value index = std::move(stack.back());
  stack.pop_back();
  Value& container = stack.back();
  if (container.is_object()) {
    size_t heap_index = container.as_object();
    const GcObject* object = object_at(heap_index);
    if (!object) return fail(fmt::format("indexing: bad heap idx {}", heap_index));
    if (const List* list = std::get_if<List>(object)) {
      if (!index.is_number())
        return fail(fmt::format("list index must be a number, got {}", debug_value(index)));
      size_t i = float_to_index(index.as_number());
      if (i >= list->items.size()) return fail(fmt::format("list index {} out of bounds", i));
      // Takes a copy, so the list keeps its element and clearing the mark affects only the value
      // put on the stack.
      Value element = list->items[i];
      element.set_external(false);
      container = std::move(element);
      return ok_status();
    }
    if (const Dict* dict = std::get_if<Dict>(object)) {
      // A string key is looked up directly through its view; other keys need a temporary text,
      // which lives until the lookup has finished.
      const Value* found = index.is_string() ? dict->entries.find(index.as_string())
                                             : dict->entries.find(value_to_string(index));
      // A missing key reads as Vacuum, whereas a list or string index out of bounds is an error.
      Value element = found ? *found : Value();
      element.set_external(false);
      container = std::move(element);
      return ok_status();
    }
    return fail("indexing: object is not a list or dict");
  }
  if (container.is_string()) {
    if (!index.is_number())
      return fail(fmt::format("index must be a number, got {}", debug_value(index)));
    size_t i = float_to_index(index.as_number());
    std::optional<Value> character = string_char_at(container, i);
    if (!character) return fail(fmt::format("string index {} out of bounds", i));
    container = std::move(*character);
    return ok_status();
  }
  return fail(
      fmt::format("indexing: expected list, dict, or string, got {}", debug_value(container)));
}

// Expects container, index and value, the value on top. All three are popped before any type
// check, so a failed assignment leaves none of them behind. On success the assigned value is
// pushed back as the result of the expression.
Status VM::op_set_index() {
  if (stack.size() < 3) {
    stack.clear();
    return stack_underflow();
  }
  Value value = std::move(stack.back());
  stack.pop_back();
  Value index = std::move(stack.back());
  stack.pop_back();
  Value container = std::move(stack.back());
  stack.pop_back();
  value.set_external(false);
  if (!container.is_object())
    return fail(
        fmt::format("indexed assignment: expected list or dict, got {}", debug_value(container)));
  size_t heap_index = container.as_object();
  GcObject* object = object_at(heap_index);
  if (!object) return fail(fmt::format("indexed assignment: bad heap idx {}", heap_index));
  if (List* list = std::get_if<List>(object)) {
    if (!index.is_number())
      return fail(fmt::format("list index must be a number, got {}", debug_value(index)));
    size_t i = float_to_index(index.as_number());
    // Assignment replaces existing elements and can't extend a list: for a list of three, index 3
    // already fails.
    if (i >= list->items.size())
      return fail(fmt::format("list index {} out of bounds (len {})", i, list->items.size()));
    // Copied rather than moved, because `value` is still needed for the push at the end.
    list->items[i] = value;
  } else if (Dict* dict = std::get_if<Dict>(object)) {
    Str key = index.is_string() ? index.as_str() : Str(value_to_string(index));
    dict->entries.set(std::move(key), value);
  } else {
    return fail("indexed assignment: not a list or dict");
  }
  push(std::move(value));
  return ok_status();
}

Status VM::op_range(size_t argc) {
  ORX_TRY_LET(args, pop_args(argc));
  // Defaults for start, end and step. range(5) overwrites only the end, giving 0, 5, 1; range()
  // keeps all three and yields an empty list. Arguments after the third must be numbers too but
  // have no other effect.
  double bounds[3] = {0, 0, 1};
  for (const Value& v : args) {
    if (!v.is_number())
      return fail(fmt::format("range(): arguments must be numbers, got {}", debug_value(v)));
  }
  if (argc == 1) {
    bounds[1] = args[0].as_number();
  } else if (argc >= 2) {
    bounds[0] = args[0].as_number();
    bounds[1] = args[1].as_number();
    if (argc >= 3) bounds[2] = args[2].as_number();
  }
  double current = bounds[0], end = bounds[1], step = bounds[2];
  // A NaN step gets past this test, but then neither loop condition below holds and the list is
  // empty.
  if (step == 0) return fail("range(): step must not be zero");
  ValueVec items;
  // The expected count, so that the buffer is sized once; the loop below
  // decides the exact elements.
  double expected = std::ceil((end - current) / step);
  // range(0, 10, 3) expects ceil(10 / 3) = 4 elements: 0, 3, 6, 9. A negative, NaN or too large
  // estimate fails these comparisons, so it is never cast to size_t and nothing is reserved.
  if (expected > 0 && expected <= static_cast<double>(RANGE_LIMIT))
    items.reserve(static_cast<size_t>(expected));
  while ((step > 0 && current < end) || (step < 0 && current > end)) {
    // Tested before the append, so exactly RANGE_LIMIT elements still succeed. The limit also ends
    // loops in which adding the step no longer changes `current`, such as a start of 1e16 with
    // step 1.
    if (items.size() == RANGE_LIMIT) return fail("range(): exceeds 10,000,000 elements");
    items.push_back(Value::number(current));
    current += step;
  }
  // The count has to be read first: `items` is moved from in the call below, and the order in
  // which arguments are evaluated isn't fixed.
  size_t count = items.size();
  size_t index = alloc(List{std::move(items)}, units(count));
  push(Value::object(index));
  return ok_status();
}

// ---------------------------------------------------------------------------
// Methods of lists, dicts and strings

namespace {

Status list_method(VM& vm, size_t index, std::string_view name, std::vector<Value>& args) {
  // The caller has already checked that this index holds a List, so the pointer is used without a
  // null test.
  List* list = vm.object_as<List>(index);
  if (name == "push") {
    Value v = optional_argument(args, 1);
    v.set_external(false);
    list->items.push_back(std::move(v));
    vm.heap[index].size += 1;
    vm.young_units += 1;
    // push, sort and reverse change the list in place and return that same list, so calls can be
    // chained.
    vm.push(Value::object(index));
    return ok_status();
  }
  if (name == "pop") {
    if (list->items.empty()) return fail("pop: list is empty");
    Value last = std::move(list->items.back());
    list->items.pop_back();
    vm.push(std::move(last));
    return ok_status();
  }
  if (name == "contains" || name == "index_of") {
    Value needle = optional_argument(args, 1);
    // Comparing never touches the heap, so the elements are read in place.
    const ValueVec& items = list->items;
    // The size serves as "not found", since no element has that index. For three elements without
    // a match, `found` stays 3, contains gives false and index_of gives -1.
    size_t found = items.size();
    for (size_t i = 0; i < items.size(); ++i) {
      if (values_equal(items[i], needle)) {
        found = i;
        break;
      }
    }
    if (name == "contains") {
      vm.push(Value::boolean(found < items.size()));
    } else {
      vm.push(Value::number(found < items.size() ? static_cast<double>(found) : -1.0));
    }
    return ok_status();
  }
  if (name == "sort") {
    // Sorts a copy, so a list of mixed types fails without being changed.
    ValueVec items = list->items;
    bool numbers =
        std::all_of(items.begin(), items.end(), [](const Value& v) { return v.is_number(); });
    bool strings =
        std::all_of(items.begin(), items.end(), [](const Value& v) { return v.is_string(); });
    // all_of is true for an empty range, so an empty list would count both as numbers and as
    // strings. It is skipped and returned as it is.
    if (!items.empty()) {
      if (numbers) {
        stable_merge_sort(
            items, [](const Value& a, const Value& b) { return a.as_number() < b.as_number(); });
      } else if (strings) {
        // Strings are ordered by their bytes, which for UTF-8 is code point order, not the
        // alphabetical order of a language: "Z" comes before "a", and "é" after "z".
        stable_merge_sort(
            items, [](const Value& a, const Value& b) { return a.as_string() < b.as_string(); });
      } else {
        return fail("sort: list must be all numbers or all strings");
      }
      vm.object_as<List>(index)->items = std::move(items);
    }
    vm.push(Value::object(index));
    return ok_status();
  }
  if (name == "reverse") {
    std::reverse(list->items.begin(), list->items.end());
    vm.push(Value::object(index));
    return ok_status();
  }
  if (name == "join") {
    ORX_TRY_LET(separator, string_argument(args, "join", 1));
    // Formatting only reads the heap, so the elements are read in place.
    const ValueVec& items = list->items;
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      // The separator goes before each element but the first, so three elements get two separators
      // and an empty list gives an empty string.
      if (i > 0) out += separator.view();
      if (items[i].is_string()) {
        out += items[i].as_string();
      } else {
        out += vm.value_to_string(items[i]);
      }
    }
    vm.push(Value::string(std::string_view(out)));
    return ok_status();
  }
  if (name == "slice") {
    ORX_TRY_LET(start_arg, number_argument(args, "slice", 1));
    size_t length = list->items.size();
    // Clamping to the length turns a start past the end into an empty list, not an error. For [10,
    // 20, 30], slice(1, 9) gets start 1 and end 3, giving [20, 30].
    size_t start = std::min(float_to_index(start_arg), length);
    size_t end = length;
    // An end that isn't a number is ignored here and the slice runs to the end of the list. The
    // string method `slice` does that only for Vacuum and rejects other types.
    if (args.size() >= 2 && args[1].is_number())
      end = std::min(float_to_index(args[1].as_number()), length);
    ValueVec items;
    if (start < end) {
      items.reserve(end - start);
      for (size_t i = start; i < end; ++i) items.push_back(list->items[i]);
    }
    for (Value& v : items) v.set_external(false);
    size_t count = items.size();
    size_t result = vm.alloc(List{std::move(items)}, units(count));
    vm.push(Value::object(result));
    return ok_status();
  }
  return fail(fmt::format("list has no method '{}'", name));
}

Status dict_method(VM& vm, size_t index, std::string_view name, std::vector<Value>& args) {
  Dict* dict = vm.object_as<Dict>(index);
  auto key_argument = [&]() -> Str {
    // A call without an argument looks up the text of Vacuum instead of failing.
    Value key = optional_argument(args, 1);
    return key.is_string() ? key.as_str() : Str(vm.value_to_string(key));
  };
  if (name == "get") {
    const Value* found = dict->entries.find(key_argument());
    // An absent key and a key that holds Vacuum give the same result here; `has` tells them apart.
    vm.push(found ? *found : Value());
    return ok_status();
  }
  if (name == "has") {
    vm.push(Value::boolean(dict->entries.contains(key_argument())));
    return ok_status();
  }
  if (name == "remove") {
    std::optional<Value> removed = dict->entries.remove(key_argument());
    vm.push(removed ? std::move(*removed) : Value());
    return ok_status();
  }
  if (name == "keys" || name == "values") {
    // Sorts pointers, which avoids copying entries and leaves the dict's own order alone. The
    // pointers stay valid because the dict isn't modified while they are in use.
    std::vector<const StrMap::Entry*> entries;
    entries.reserve(dict->entries.size());
    for (const StrMap::Entry& entry : dict->entries) entries.push_back(&entry);
    // Sorting by key makes the result independent of storage order. `values` is sorted by key as
    // well, so item i of `keys` belongs to item i of `values`.
    std::sort(entries.begin(), entries.end(),
              [](const StrMap::Entry* a, const StrMap::Entry* b) { return a->key < b->key; });
    ValueVec items;
    items.reserve(entries.size());
    bool keys = name == "keys";
    for (const StrMap::Entry* entry : entries) {
      Value v = keys ? Value::string(entry->key) : entry->value;
      v.set_external(false);
      items.push_back(std::move(v));
    }
    size_t count = items.size();
    size_t result = vm.alloc(List{std::move(items)}, units(count));
    vm.push(Value::object(result));
    return ok_status();
  }
  return fail(fmt::format("dict has no method '{}'", name));
}

// Pieces of `text` between the non-overlapping occurrences of `separator`;
// an empty separator gives one piece per character.
ValueVec split_text(std::string_view text, std::string_view separator) {
  ValueVec pieces;
  // Needs its own branch: searching for an empty separator succeeds without advancing, so the loop
  // below would never end. Empty text gives no pieces here, but one empty piece with a real
  // separator.
  if (separator.empty()) {
    for (size_t pos = 0; pos < text.size();) {
      size_t bytes = utf8_char_bytes(text, pos);
      pieces.push_back(Value::string(text.substr(pos, bytes)));
      pos += bytes;
    }
    return pieces;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    pieces.push_back(Value::string(text.substr(start, found - start)));
    // Continuing right after the separator keeps matches from overlapping. "a,,b" split at ","
    // yields "a", an empty piece and "b".
    start = found + separator.size();
  }
  // The rest is added even when empty, so there is one piece more than there are separators: "a,"
  // gives "a" and an empty piece.
  pieces.push_back(Value::string(text.substr(start)));
  return pieces;
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  // As in split_text, an empty search text would match forever without advancing. Replacing it in
  // "ab" with "-" gives "-a-b-".
  if (from.empty()) {
    // `to` before every character and once at the end.
    out.reserve(text.size() + (count_chars(text) + 1) * to.size());
    for (size_t pos = 0; pos < text.size();) {
      size_t bytes = utf8_char_bytes(text, pos);
      out += to;
      out += text.substr(pos, bytes);
      pos += bytes;
    }
    out += to;
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t found = text.find(from, start);
    if (found == std::string_view::npos) break;
    out += text.substr(start, found - start);
    out += to;
    // The search goes on in the source text after the match, so inserted text is never searched
    // again. Replacing "aa" by "b" in "aaa" gives "ba".
    start = found + from.size();
  }
  out += text.substr(start);
  return out;
}

// The byte offset of character `index` of `text` (its size for the
// character count), counting as len and indexing do.
size_t char_offset(const Value& text, size_t index) {
  std::string_view s = text.as_string();
  if (text.is_ascii_string()) return std::min(index, s.size());
  // Handles the end position of a slice, which may equal the character count and so has no
  // starting byte of its own.
  if (index >= text.string_chars()) return s.size();
  size_t pos = 0;
  while (pos < s.size() && is_continuation(s[pos])) ++pos;
  for (size_t k = 0; k < index; ++k) {
    ++pos;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
  }
  return pos;
}

// A slice position: truncated toward zero, counted from the end when
// negative, and clamped to 0 .. count.
size_t slice_position(double position, size_t count) {
  double whole = std::trunc(position);
  if (std::isnan(whole)) return 0;
  if (whole < 0) {
    // For five characters, -2 becomes 3, and -9 becomes -4, which is raised to 0. Computing in
    // double keeps the sum from wrapping below zero.
    double from_end = static_cast<double>(count) + whole;
    return from_end > 0 ? static_cast<size_t>(from_end) : 0;
  }
  return std::min(float_to_index(whole), count);
}

// One placeholder's format: [[fill]align][0][width][.precision].
struct FormatSpec {
  // A view into the format string, so a FormatSpec must not outlive the text it was parsed from.
  std::string_view fill;  // one character; empty: the default
  char align = 0;         // '<', '>' or '^'; 0: the default
  bool zero = false;      // pad numbers with zeros after the sign
  size_t width = 0;
  std::optional<size_t> precision;
};

// At most six digits at `pos`; nothing when there are none or more.
std::optional<size_t> spec_number(std::string_view spec, size_t& pos) {
  size_t start = pos;
  size_t value = 0;
  while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
    value = value * 10 + static_cast<size_t>(spec[pos] - '0');
    ++pos;
  }
  // The length is checked after the loop, so 999999 is the largest result. A longer run of digits
  // may wrap `value`, which is harmless for an unsigned type as the value is then discarded.
  if (pos == start || pos - start > 6) return std::nullopt;
  return value;
}

std::optional<FormatSpec> parse_format_spec(std::string_view spec) {
  FormatSpec out;
  size_t pos = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  if (!spec.empty()) {
    size_t first = utf8_char_bytes(spec, 0);
    // A character followed by an alignment sign is a fill, and this must be tested first: "<<5"
    // means fill '<', align left, width 5. In "<5" no sign follows, so the next branch takes '<'
    // as the alignment. The fill may be several bytes long.
    if (first < spec.size() && is_align(spec[first])) {
      out.fill = spec.substr(0, first);
      out.align = spec[first];
      pos = first + 1;
    } else if (is_align(spec[0])) {
      out.align = spec[0];
      pos = 1;
    }
  }
  // The first zero is a flag and not part of the width: "08.3" means zero padding, width 8,
  // precision 3.
  if (pos < spec.size() && spec[pos] == '0') {
    out.zero = true;
    ++pos;
  }
  if (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
    std::optional<size_t> width = spec_number(spec, pos);
    if (!width) return std::nullopt;
    out.width = *width;
  }
  if (pos < spec.size() && spec[pos] == '.') {
    ++pos;
    // After a dot the digits are required, unlike the width, so "5." is rejected.
    out.precision = spec_number(spec, pos);
    if (!out.precision) return std::nullopt;
  }
  // Anything left over, as in "5x", makes the whole specification invalid.
  if (pos != spec.size()) return std::nullopt;
  return out;
}

// One value as a placeholder with `spec` shows it.
std::string format_value(const VM& vm, const Value& v, const FormatSpec& spec) {
  bool number = v.is_number();
  std::string text;
  // Precision means decimals for a finite number: 3.14159 with ".2" gives "3.14". Infinity and NaN
  // ignore it and keep their usual text.
  if (number && spec.precision && std::isfinite(v.as_number())) {
    text = fmt::format("{:.{}f}", v.as_number(), *spec.precision);
  } else {
    text = vm.value_to_string(v);
    // For other values precision is the largest number of characters. Cutting at a character
    // boundary keeps multi-byte characters whole.
    if (!number && spec.precision) text.resize(char_prefix_bytes(text, *spec.precision));
  }
  size_t length = count_chars(text);
  // Width is a minimum, so longer text is returned uncut. This test also keeps the subtraction
  // below from wrapping.
  if (length >= spec.width) return text;
  size_t pad = spec.width - length;
  bool finite = number && std::isfinite(v.as_number());
  // An explicit alignment turns this off and makes the zero the fill character instead. With
  // "07.2", -2.5 becomes "-2.50", needs two more characters and ends as "-002.50".
  if (finite && spec.zero && spec.align == 0) {
    // Zeros between the sign and the digits.
    size_t sign = text.starts_with('-') ? 1 : 0;
    text.insert(sign, pad, '0');
    return text;
  }
  // inf and NaN are never padded with zeros unless a fill says so.
  std::string_view fill = !spec.fill.empty()                  ? spec.fill
                          : spec.zero && !(number && !finite) ? "0"
                                                              : " ";
  char align = spec.align != 0 ? spec.align : number ? '>' : '<';
  // Centring puts the odd character on the right: a padding of 5 is split into 2 before and 3
  // after.
  size_t before = align == '>' ? pad : align == '^' ? pad / 2 : 0;
  std::string out;
  out.reserve(text.size() + pad * fill.size());
  for (size_t i = 0; i < before; ++i) out += fill;
  out += text;
  for (size_t i = before; i < pad; ++i) out += fill;
  return out;
}

// s.format(values): every "{}" or "{:spec}" replaced by the next value of
// the list, "{{" and "}}" by single braces.
Result<std::string> format_text(const VM& vm, std::string_view s,
                                const std::vector<Value>& values) {
  std::string out;
  size_t next = 0;
  size_t pos = 0;
  // Converts a byte offset into a character position for the messages, counted from 0 as in
  // indexing.
  auto position = [&](size_t byte) { return count_chars(s.substr(0, byte)); };
  while (pos < s.size()) {
    size_t brace = s.find_first_of("{}", pos);
    if (brace == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, brace - pos));
    // Doubled braces must be recognised before single ones, otherwise "}}" would be reported as
    // unmatched and "{{" taken as a placeholder.
    if (brace + 1 < s.size() && s[brace + 1] == s[brace]) {
      out += s[brace];
      pos = brace + 2;
      continue;
    }
    if (s[brace] == '}') {
      return fail(fmt::format("format: '}}' at position {} has no '{{' before it (write '}}}}')",
                              position(brace)));
    }
    size_t close = s.find('}', brace);
    if (close == std::string_view::npos) {
      return fail(fmt::format("format: '{{' at position {} has no '}}' after it (write '{{{{')",
                              position(brace)));
    }
    std::string_view inside = s.substr(brace + 1, close - brace - 1);
    std::optional<FormatSpec> spec;
    if (inside.empty()) {
      // "{}" is the same as a placeholder with every option left at its default.
      spec = FormatSpec{};
    } else if (inside[0] == ':' && inside.find('{') == std::string_view::npos) {
      spec = parse_format_spec(inside.substr(1));
    }
    if (!spec) return fail(fmt::format("format: bad placeholder '{{{}}}'", inside));
    // Too few values are an error; values left over at the end are ignored.
    if (next >= values.size()) {
      return fail(fmt::format("format: no value for placeholder {} (the list holds {})", next + 1,
                              values.size()));
    }
    out += format_value(vm, values[next++], *spec);
    // Checked after every placeholder, because a short format string can grow large through wide
    // fields or long values.
    if (out.size() > kMaxBuiltString) return fail("format: result too large");
    pos = close + 1;
  }
  return out;
}

Status string_method(VM& vm, const Value& receiver, std::string_view name,
                     std::vector<Value>& args) {
  // A view into the receiver, which the caller keeps alive until the method has returned.
  std::string_view s = receiver.as_string();
  if (name == "length") {
    vm.push(Value::number(static_cast<double>(receiver.string_chars())));
    return ok_status();
  }
  if (name == "upper" || name == "lower") {
    std::optional<std::string> changed = change_case(s, name == "upper");
    if (!changed) return fail(fmt::format("{}: string too large", name));
    vm.push(Value::string(std::string_view(*changed)));
    return ok_status();
  }
  if (name == "trim") {
    vm.push(Value::string(trim_unicode(s)));
    return ok_status();
  }
  if (name == "split") {
    ORX_TRY_LET(separator, string_argument(args, "split", 1));
    ValueVec pieces = split_text(s, separator.view());
    size_t count = pieces.size();
    size_t index = vm.alloc(List{std::move(pieces)}, units(count));
    vm.push(Value::object(index));
    return ok_status();
  }
  if (name == "contains" || name == "starts_with" || name == "ends_with" || name == "index_of") {
    // Passes `name` on, so the error names the method that was called.
    ORX_TRY_LET(needle_arg, string_argument(args, name, 1));
    std::string_view needle = needle_arg.view();
    if (name == "contains") {
      vm.push(Value::boolean(s.find(needle) != std::string_view::npos));
    } else if (name == "starts_with") {
      vm.push(Value::boolean(s.starts_with(needle)));
    } else if (name == "ends_with") {
      vm.push(Value::boolean(s.ends_with(needle)));
    } else {
      // find returns a byte offset, which is converted to a character index: in "éa" the "a" is at
      // byte 2 but at index 1. An empty needle is found at 0.
      size_t found = s.find(needle);
      vm.push(Value::number(found == std::string_view::npos
                                ? -1.0
                                : static_cast<double>(count_chars(s.substr(0, found)))));
    }
    return ok_status();
  }
  if (name == "replace") {
    ORX_TRY_LET(from, string_argument(args, "replace", 1));
    ORX_TRY_LET(to, string_argument(args, "replace", 2));
    vm.push(Value::string(std::string_view(replace_text(s, from.view(), to.view()))));
    return ok_status();
  }
  if (name == "repeat") {
    ORX_TRY_LET(count_arg, number_argument(args, "repeat", 1));
    double count = std::trunc(count_arg);
    if (count < 0) return fail("repeat: count must be non-negative");
    size_t times = float_to_index(count);
    // Divides instead of multiplying, since the product could overflow. A receiver of three bytes
    // may be repeated at most 357913941 times. An empty one skips the test, which would divide by
    // zero.
    if (!s.empty() && times > kMaxBuiltString / s.size()) return fail("repeat: result too large");
    std::string out;
    // Repeating an empty string gives an empty string for any count, so a huge count doesn't run
    // the loop.
    if (!s.empty()) {
      out.reserve(s.size() * times);
      for (size_t i = 0; i < times; ++i) out += s;
    }
    vm.push(Value::string(std::string_view(out)));
    return ok_status();
  }
  if (name == "char_at") {
    ORX_TRY_LET(index_arg, number_argument(args, "char_at", 1));
    size_t i = float_to_index(index_arg);
    std::optional<Value> character = vm.string_char_at(receiver, i);
    if (!character) return fail(fmt::format("char_at: index {} out of bounds", i));
    vm.push(std::move(*character));
    return ok_status();
  }
  if (name == "slice") {
    ORX_TRY_LET(start_arg, number_argument(args, "slice", 1));
    size_t count = receiver.string_chars();
    size_t start = slice_position(start_arg, count);
    size_t end = count;
    // A missing or Vacuum end means the end of the string; any other value that isn't a number
    // fails.
    if (args.size() >= 2 && !args[1].is_vacuum()) {
      ORX_TRY_LET(end_arg, number_argument(args, "slice", 2));
      end = slice_position(end_arg, count);
    }
    // Crossed or equal positions give an empty string, not an error. "hello".slice(-3, -1) has
    // start 2 and end 4 and gives "ll".
    if (start >= end) {
      vm.push(Value::string(std::string_view()));
      return ok_status();
    }
    // Positions count characters while substr counts bytes, so both ends are converted first.
    // start < end guarantees that to - from can't wrap.
    size_t from = char_offset(receiver, start);
    size_t to = char_offset(receiver, end);
    vm.push(Value::string(s.substr(from, to - from)));
    return ok_status();
  }
  if (name == "format") {
    if (args.empty()) return missing_argument("format", 1);
    const List* list = args[0].is_object() ? vm.object_as<List>(args[0].as_object()) : nullptr;
    if (!list) {
      return fail(fmt::format("format: argument 1 must be a list, got {}", debug_value(args[0])));
    }
    // As join does: a copy of the elements, so that no heap object is
    // borrowed while they are formatted.
    std::vector<Value> values = list->items.to_vector();
    ORX_TRY_LET(text, format_text(vm, s, values));
    vm.push(Value::string(std::string_view(text)));
    return ok_status();
  }
  if (name == "to_number") {
    // White space around the number is dropped before parsing, while the error message quotes the
    // receiver untrimmed.
    std::optional<double> number = parse_decimal(trim_unicode(s));
    if (!number) return fail(fmt::format("to_number: '{}' is not a number", s));
    vm.push(Value::number(*number));
    return ok_status();
  }
  return fail(fmt::format("string has no method '{}'", name));
}

}  // namespace

// Expects the receiver with its arguments above it. All of them are popped before the method runs,
// and on success the method pushes one result in their place.
Status VM::call_builtin_method(std::string_view name, size_t argc) {
  ORX_TRY_LET(args, pop_args(argc));
  if (stack.empty()) return stack_underflow();
  Value receiver = std::move(stack.back());
  stack.pop_back();
  if (receiver.is_string()) return string_method(*this, receiver, name, args);
  // The receiver is off the stack from here on, so the methods hold only its heap index. Those
  // that build a new list copy what they need before alloc and don't read the receiver's object
  // afterwards.
  size_t index = receiver.as_object();
  const GcObject* object = object_at(index);
  if (std::holds_alternative<List>(*object)) return list_method(*this, index, name, args);
  return dict_method(*this, index, name, args);
}
