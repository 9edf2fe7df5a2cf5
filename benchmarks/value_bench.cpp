// Micro-benchmarks of values, chunks and the blob: copies of strings, map
// lookups, display, constant interning, merging and the blob round trip.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "chunk.h"
#include "serialize.h"
#include "value.h"

namespace {

// Runs the body once and divides its total time by `operations`, so the body must do its own
// looping and the count passed in must match that loop and be above zero. For example, 0.5 s over
// 20,000,000 operations prints as 25.00 ns/op.
template <class F>
void measure(const char* name, size_t operations, F&& body) {
  // Processor time of this process: steadier than wall time on a busy machine.
  std::clock_t start = std::clock();
  body();
  double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  std::printf("%-40s %10.2f ns/op  (%zu ops, %.3f s)\n", name, seconds * 1e9 / operations,
              operations, seconds);
}

// Each timed loop stores its result here. A volatile write has to happen, so the compiler cannot
// discard the work that led to it.
volatile size_t g_sink;

}  // namespace

int main() {
  constexpr size_t kCopies = 20'000'000;
  Value text = Value::string("a string long enough to need its own allocation");
  measure("copy+drop String value", kCopies, [&] {
    std::vector<Value> stack;
    // The loop holds one element at a time, so with this capacity no push_back reallocates and the
    // figure is not mixed with vector growth.
    stack.reserve(16);
    size_t total = 0;
    for (size_t i = 0; i < kCopies; ++i) {
      stack.push_back(text);
      total += stack.back().as_string().size();
      stack.pop_back();
    }
    g_sink = total;
  });

  Chunk constants_chunk;
  constants_chunk.constants.append(text);
  std::shared_ptr<const Chunk> shared = share_chunk(std::move(constants_chunk));
  // The same loop as above except for the source of the copy, a constant inside the shared chunk,
  // so the two figures can be compared directly.
  measure("copy+drop shared constant", kCopies, [&] {
    std::vector<Value> stack;
    stack.reserve(16);
    size_t total = 0;
    for (size_t i = 0; i < kCopies; ++i) {
      stack.push_back(shared->constants[0]);
      total += stack.back().as_string().size();
      stack.pop_back();
    }
    g_sink = total;
  });

  constexpr size_t kKeys = 100'000;
  std::vector<Str> keys;
  // Built outside the timed bodies, so making the strings does not count towards the map figures.
  // The interning and blob runs below use the same keys.
  for (size_t i = 0; i < kKeys; ++i) keys.emplace_back("key" + std::to_string(i));
  StrMap map;
  // Also fills the map that the find and display runs below read, so it has to come first.
  measure("StrMap set (100k keys)", kKeys, [&] {
    for (size_t i = 0; i < kKeys; ++i) map.set(keys[i], Value::number(static_cast<double>(i)));
  });
  measure("StrMap find", 10 * kKeys, [&] {
    size_t found = 0;
    // 10 rounds over 100,000 keys make the 1,000,000 lookups passed as the count.
    for (int round = 0; round < 10; ++round) {
      for (size_t i = 0; i < kKeys; ++i) found += map.find(keys[i].view()) != nullptr;
    }
    g_sink = found;
  });

  Heap heap;
  heap.push_back(HeapSlot{std::make_unique<GcObject>(Dict{map}), kKeys, false});
  measure("display 100k-entry dict", kKeys,
          [&] { g_sink = display_value(Value::object(0), heap).size(); });

  constexpr size_t kConstants = 200'000;
  measure("interning (distinct strings)", kConstants, [&] {
    Chunk chunk;
    ConstantIndex index;
    for (size_t i = 0; i < kConstants; ++i) {
      // The index wraps after 100,000 keys: the first half of the 200,000 passes brings new
      // strings, which are appended and indexed, and the second half repeats them and takes the
      // `continue`.
      std::string_view key = keys[i % kKeys].view();
      if (index.find_text(key)) continue;
      size_t at = chunk.constants.append(Value::string(key));
      index.add(chunk.constants[at], at);
    }
    g_sink = chunk.constants.size();
  });

  constexpr size_t kBodies = 20'000;
  Chunk body;
  body.constants.append(Value::vacuum());
  body.constants.append(Value::string("f"));
  // Operands alternate between 0 and 1, the two constants appended above.
  for (int i = 0; i < 20; ++i) body.emit(make_instr(OpCode::Constant, i % 2));
  body.emit(make_instr(OpCode::Jump, 3));
  measure("merge_chunk + interning per body", kBodies, [&] {
    Chunk target;
    ConstantIndex index;
    for (size_t i = 0; i < kBodies; ++i) {
      // Taken before the merge, so that the loop below indexes just the constants which the merge
      // added.
      size_t base = target.constants.size();
      merge_chunk(target, body, base, target.code.size());
      for (size_t at = base; at < target.constants.size(); ++at)
        index.add(target.constants[at], at);
      if (!index.find(Value::vacuum(), base))
        index.add(Value::vacuum(), target.constants.append(Value::vacuum()));
    }
    g_sink = target.code.size();
  });

  Chunk big;
  for (size_t i = 0; i < kKeys; ++i) big.constants.append(Value::string(keys[i]));
  for (size_t i = 0; i < 1'000'000; ++i) big.emit(make_instr(OpCode::Constant, i % kKeys));
  std::vector<uint8_t> blob;
  measure("serialize_blob (per instruction)", big.code.size(),
          [&] { blob = serialize_blob(big, {}, {}); });
  // Reads the blob that the previous run stored, so the order of these two matters.
  measure("deserialize_blob (per instruction)", big.code.size(),
          [&] { g_sink = deserialize_blob(blob)->chunk.code.size(); });
  return 0;
}
