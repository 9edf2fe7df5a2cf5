#include "portable.h"

#include <unordered_map>
#include <utility>

#include "vm.h"

namespace {

// Calls f on every Value held directly by the object.
template <class F>
void for_each_value(GcObject& object, F&& f) {
  if (auto* capsule = std::get_if<Capsule>(&object)) {
    for (StrMap::Entry& entry : capsule->fields.entries()) f(entry.value);
  } else if (auto* closure = std::get_if<Closure>(&object)) {
    for (Value& v : closure->upvalues) f(v);
  } else if (auto* list = std::get_if<List>(&object)) {
    for (Value& v : list->items) f(v);
  } else if (auto* dict = std::get_if<Dict>(&object)) {
    for (StrMap::Entry& entry : dict->entries.entries()) f(entry.value);
  } else if (auto* ref = std::get_if<Reference>(&object)) {
    f(ref->value);
  }
}

// Copies values out of one heap into a new, compact one (see export_values).
class Exporter {
 public:
  explicit Exporter(const Heap& heap) : heap_(heap) {}

  // The value, its objects queued for copying.
  Value add(const Value& v) {
    if (!v.is_object()) return deep_copy(v).with_external(false);
    size_t source = v.as_object();
    // A dangling index would name an unrelated object on the other side.
    if (source >= heap_.size() || !heap_[source].live()) return Value();
    auto [it, added] = position_.try_emplace(source, sources_.size());
    if (added) sources_.push_back(source);
    return Value::object(it->second);
  }

  // Copies every queued object and whatever it reaches, each exactly once.
  Heap finish() {
    Heap objects;
    // sources_ grows while the objects are walked.
    for (size_t i = 0; i < sources_.size(); ++i) {
      const HeapSlot& slot = heap_[sources_[i]];
      auto copy = std::make_unique<GcObject>(deep_copy(*slot.object));
      for_each_value(*copy, [&](Value& x) {
        if (x.is_object()) x = add(x);
      });
      objects.push_back(HeapSlot{std::move(copy), slot.size, false});
    }
    return objects;
  }

 private:
  const Heap& heap_;
  std::unordered_map<size_t, size_t> position_;  // source index -> index in the copy
  std::vector<size_t> sources_;                  // source indexes in copy order
};

}  // namespace

std::optional<MessagePayload> payload_from_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float:
      return MessagePayload(std::in_place_index<0>, v.as_number());
    case ValueKind::String:
      return MessagePayload(std::in_place_index<1>, v.as_string());
    case ValueKind::Boolean:
      return MessagePayload(std::in_place_index<2>, v.as_boolean());
    case ValueKind::Vacuum:
      return MessagePayload(std::in_place_index<3>);
    case ValueKind::Object:
      break;
  }
  return std::nullopt;
}

Value payload_to_value(const MessagePayload& payload) {
  switch (payload.index()) {
    case 0:
      return Value::number(std::get<0>(payload));
    case 1:
      return Value::string(std::string_view(std::get<1>(payload)));
    case 2:
      return Value::boolean(std::get<2>(payload));
    default:
      return Value::vacuum();
  }
}

PortableValues export_values(const Heap& heap, const std::vector<Value>& values) {
  Exporter exporter(heap);
  PortableValues out;
  out.values.reserve(values.size());
  for (const Value& v : values) out.values.push_back(exporter.add(v));
  out.objects = exporter.finish();
  return out;
}

PortableValue export_value(const Heap& heap, const Value& v) {
  Exporter exporter(heap);
  PortableValue out;
  out.value = exporter.add(v);
  out.objects = exporter.finish();
  return out;
}

Value import_value(VM& vm, PortableValue pv) {
  if (pv.objects.empty()) return std::move(pv.value);
  std::vector<size_t> placed(pv.objects.size());
  size_t roots = vm.stack.size();
  for (size_t i = 0; i < pv.objects.size(); ++i) {
    HeapSlot& slot = pv.objects[i];
    placed[i] = vm.adopt(std::move(slot.object), slot.size);
    // On the stack until all are placed, so that a collection started by a
    // later adopt keeps them.
    vm.push(Value::object(placed[i]));
  }
  auto relink = [&](Value& x) {
    if (!x.is_object()) return;
    size_t local = x.as_object();
    x = local < placed.size() ? Value::object(placed[local]) : Value();
  };
  for (size_t index : placed) for_each_value(*vm.object_at(index), relink);
  vm.stack.resize(roots);
  Value result = std::move(pv.value);
  relink(result);
  return result;
}
