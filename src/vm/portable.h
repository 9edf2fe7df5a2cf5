// Values that leave one VM for another: the scalar messages actors exchange,
// and values with copies of the heap objects they reach, which proc threads
// take along and hand back. Both own every byte they hold (see deep_copy), so
// they may move to another thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "value.h"

class VM;

// A message or spawn argument: a Float, an owned String, a Boolean or Vacuum
// (alternatives in that order).
struct VacuumPayload {
  bool operator==(const VacuumPayload&) const = default;
};
using MessagePayload = std::variant<double, std::string, bool, VacuumPayload>;

// The payload of a scalar value; nullopt for an Object.
std::optional<MessagePayload> payload_from_value(const Value& v);
// The value of the same kind (with fresh string bytes, unmarked).
Value payload_to_value(const MessagePayload& payload);

// The message of Spawn and Send for values that cannot cross actors.
inline constexpr std::string_view kObjectGraphMessage =
    "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, Boolean, "
    "Vacuum). Use serialize in 5.1.";

// A value taken out of one VM's heap for another: Object values in `value`
// and inside `objects` index `objects`, not any VM's heap.
struct PortableValue {
  Value value;
  Heap objects;
};

// The same for several values that share one set of objects.
struct PortableValues {
  std::vector<Value> values;
  Heap objects;
};

// The values and every heap object they reach, copied out of `heap` with
// fresh strings (the source is only read). Objects reached from several
// values are copied once, and cycles are kept.
PortableValues export_values(const Heap& heap, const std::vector<Value>& values);
PortableValue export_value(const Heap& heap, const Value& v);
// Copies the objects of `pv` into the VM's heap and returns the value,
// now indexing that heap.
Value import_value(VM& vm, PortableValue pv);
