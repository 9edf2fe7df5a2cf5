// Capsule classes: registration (DefineCapsule and the class prelude),
// instances and their fields, method dispatch along the parent chain, and
// the class snapshots handed to new actors and proc threads.
#include <fmt/format.h>

#include "vm.h"

namespace {

std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    parts.push_back(text.substr(start, found - start));
    start = found + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The String constant at `index`, or null when there is none (the caller
// then reports string_constant's message).
inline const Value* string_constant_at(const Chunk& chunk, size_t index) {
  const Value* constant = chunk.constants.get(index);
  return constant && constant->is_string() ? constant : nullptr;
}

}  // namespace

Result<Str> VM::string_constant(size_t index) const {
  const Value* constant = chunk->constants.get(index);
  if (constant && constant->is_string()) return constant->as_str();
  return fail(fmt::format("Expected string constant at {}, got {}", index,
                          constant ? fmt::format("Some({})", debug_value(*constant)) : "None"));
}

Status VM::define_capsule(const Instr& instr) {
  ORX_TRY_LET(name, string_constant(instr.a));
  std::optional<std::string> parent;
  if (const Value* p = chunk->constants.get(instr.b); p && p->is_string())
    parent = std::string(p->as_string());
  ORX_TRY_LET(field_list, string_constant(instr.c));

  std::vector<Str> fields;
  if (parent) {
    auto inherited = class_fields_.find(*parent);
    if (inherited != class_fields_.end()) fields = inherited->second;
  }
  if (!field_list.empty()) {
    for (std::string_view field : split_at(field_list.view(), ',')) fields.emplace_back(field);
  }

  ORX_TRY_LET(method_table, string_constant(instr.d));
  ClassDesc desc;
  desc.parent = std::move(parent);
  for (const MethodEntry& entry : parse_method_table(method_table.view())) {
    std::string method(entry.name);
    desc.methods[method] = entry.address.value_or(0);
    desc.method_params[method] = entry.params.value_or(0);
  }

  std::string key(name.view());
  class_fields_[key] = std::move(fields);
  classes_.insert_or_assign(std::move(key), std::move(desc));
  ++class_epoch_;
  return ok_status();
}

VM::CapsuleSiteCache* VM::new_site_caches(const Instr& instr) {
  const std::vector<Instr>& code = chunk->code;
  if (&instr < code.data() || &instr >= code.data() + code.size()) [[unlikely]]
    return nullptr;
  site_caches_.assign(code.size(), {});
  site_code_ = reinterpret_cast<uintptr_t>(code.data());
  return &site_caches_[static_cast<size_t>(&instr - code.data())];
}

Value* VM::find_field(Capsule& capsule, std::string_view name, const Instr& instr) {
  std::vector<StrMap::Entry>& entries = capsule.fields.entries();
  CapsuleSiteCache* cached = site_cache(instr);
  if (cached) {
    if (Value* field = cached_field(capsule, *cached)) return field;
  }
  size_t i = capsule.fields.index_of(name);
  if (i >= entries.size()) return nullptr;
  if (cached) {
    cached->key = entries[i].key;
    cached->field_index = static_cast<uint32_t>(i);
  }
  return &entries[i].value;
}

Status VM::op_new_capsule(const Instr& instr) {
  const Value* name = string_constant_at(*chunk, instr.a);
  if (!name) [[unlikely]]
    return string_constant(instr.a).take_error();
  static const std::vector<Str> kNoFields;
  CapsuleSiteCache* cached = site_cache(instr);
  const std::vector<Str>* class_field_list =
      cached && cached->fields && cached->epoch == class_epoch_ ? cached->fields : nullptr;
  if (!class_field_list) {
    auto found = class_fields_.find(std::string(name->as_string()));
    class_field_list = found != class_fields_.end() ? &found->second : &kNoFields;
    if (cached) {
      cached->fields = class_field_list;
      cached->epoch = class_epoch_;
    }
  }
  const std::vector<Str>& fields = *class_field_list;
  size_t count = fields.size();
  if (stack.size() < count) {
    stack.clear();
    return stack_underflow();
  }
  size_t first = stack.size() - count;
  Capsule capsule{name->as_str(), {}};
  capsule.fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Value v = std::move(stack[first + i]);
    v.set_external(false);
    capsule.fields.set(fields[i], std::move(v));
  }
  stack.resize(first);
  size_t index = alloc(std::move(capsule), count > 0 ? count : 1);
  push(Value::object(index));
  return ok_status();
}

Status VM::op_get_property(const Instr& instr) {
  // A capsule whose field this instruction found before (the cache holds
  // only what the full path below found, so a hit behaves the same).
  if (!stack.empty() && stack.back().is_object()) [[likely]] {
    Capsule* capsule = object_as<Capsule>(stack.back().as_object());
    CapsuleSiteCache* cached = capsule ? site_cache(instr) : nullptr;
    if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) [[likely]] {
      Value result = *field;
      result.set_external(false);
      stack.back() = std::move(result);
      return ok_status();
    }
  }
  const Value* name = string_constant_at(*chunk, instr.a);
  if (!name) [[unlikely]]
    return string_constant(instr.a).take_error();
  if (stack.empty()) return stack_underflow();
  Value& target = stack.back();
  if (!target.is_object())
    return fail(fmt::format("GetProperty '{}': expected object, got {}", name->as_string(),
                            debug_value(target)));
  size_t index = target.as_object();
  GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("GetProperty: bad heap idx {}", index));
  Capsule* capsule = std::get_if<Capsule>(object);
  if (!capsule)
    return fail(fmt::format("GetProperty '{}': not a capsule ({})", name->as_string(),
                            debug_object(*object)));
  const Value* field = find_field(*capsule, name->as_string(), instr);
  Value result = field ? *field : Value();
  result.set_external(false);
  target = std::move(result);
  return ok_status();
}

Status VM::op_set_property(const Instr& instr) {
  if (stack.size() >= 2 && stack[stack.size() - 2].is_object()) [[likely]] {
    Capsule* capsule = object_as<Capsule>(stack[stack.size() - 2].as_object());
    CapsuleSiteCache* cached = capsule ? site_cache(instr) : nullptr;
    if (Value* field = cached ? cached_field(*capsule, *cached) : nullptr) [[likely]] {
      *field = std::move(stack.back());
      field->set_external(false);
      stack.pop_back();
      stack.back().set_external(false);
      return ok_status();
    }
  }
  const Value* name = string_constant_at(*chunk, instr.a);
  if (!name) [[unlikely]]
    return string_constant(instr.a).take_error();
  if (stack.size() < 2) {
    stack.clear();
    return stack_underflow();
  }
  Value value = std::move(stack.back());
  stack.pop_back();
  value.set_external(false);
  Value& target = stack.back();
  if (!target.is_object())
    return fail(fmt::format("SetProperty '{}': expected object, got {}", name->as_string(),
                            debug_value(target)));
  size_t index = target.as_object();
  GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("SetProperty: bad heap idx {}", index));
  Capsule* capsule = std::get_if<Capsule>(object);
  if (!capsule) return fail(fmt::format("SetProperty '{}': not a capsule", name->as_string()));
  if (Value* field = find_field(*capsule, name->as_string(), instr)) {
    *field = std::move(value);
  } else {
    capsule->fields.set(name->as_str(), std::move(value));
  }
  target.set_external(false);
  return ok_status();
}

// Walks the parent chain from `class_name`; the entry and the class that
// defines the method, or null when no class of the chain has it.
const VM::MethodTarget* VM::find_method(std::string_view class_name, std::string_view method,
                                        MethodTarget& out) const {
  std::string_view current = class_name;
  // A chain longer than the number of classes has a cycle (A extends B,
  // B extends A): stop there instead of walking forever.
  for (size_t steps = 0; steps <= classes_.size(); ++steps) {
    auto found = classes_.find(current);
    if (found == classes_.end()) return nullptr;
    auto entry = found->second.methods.find(method);
    if (entry != found->second.methods.end()) {
      out.entry = entry->second;
      out.defining_class = &found->first;
      return &out;
    }
    if (!found->second.parent) return nullptr;
    current = *found->second.parent;
  }
  return nullptr;
}

Result<size_t> VM::resolve_method(std::string_view class_name, std::string_view method) const {
  MethodTarget target;
  if (!find_method(class_name, method, target))
    return fail(fmt::format("No method '{}' found on '{}' or its ancestors", method, class_name));
  return static_cast<size_t>(target.entry);
}

// Calls a capsule method: a frame whose slot 0 is the receiver and slots 1…
// the arguments, taken from the top `argc` stack entries.
void VM::enter_method(size_t receiver, const MethodTarget& target, size_t argc) {
  size_t first = stack.size() - argc;
  size_t base = slots.size();
  size_t caller_base = frames.empty() ? 0 : frames.back().base;
  frames.push_back(CallFrame{receiver, std::nullopt, ip, base, target.defining_class, caller_base});
  slots.reserve(base + argc + 1);
  slots.push_back(Value::object(receiver));
  Value* args = stack.data() + first;
  for (size_t i = 0; i < argc; ++i) {
    slots.push_back(std::move(args[i]));  // leaves args[i] empty
    slots.back().set_external(false);
  }
  // Below the emptied arguments lies the receiver, an Object: nothing left
  // to release.
  stack.set_size_raw(first - 1);
  ip = target.entry;
}

Status VM::op_call_method(const Instr& instr) {
  if (frames.size() >= MAX_CALL_DEPTH) return call_depth_error();
  // The call site's cache: the receiver class (its name compared by address,
  // which the cache keeps alive) and the method it resolved to, valid while
  // the class registry is unchanged. Only the full path below fills it.
  size_t argc = instr.b;
  if (stack.size() > argc) [[likely]] {
    const Value& receiver = stack[stack.size() - 1 - argc];
    if (receiver.is_object()) {
      size_t index = receiver.as_object();
      const Capsule* capsule = object_as<Capsule>(index);
      CapsuleSiteCache* cached = capsule ? site_cache(instr) : nullptr;
      if (cached && cached->target.defining_class && cached->epoch == class_epoch_ &&
          cached->key.same_bytes(capsule->class_name)) [[likely]] {
        enter_method(index, cached->target, argc);
        return ok_status();
      }
    }
  }
  const Value* name = string_constant_at(*chunk, instr.a);
  if (!name) [[unlikely]]
    return string_constant(instr.a).take_error();
  if (stack.size() <= argc) {
    stack.clear();
    return stack_underflow();
  }
  const Value& receiver = stack[stack.size() - 1 - argc];
  if (receiver.is_string()) return call_builtin_method(name->as_string(), argc);
  if (!receiver.is_object())
    return fail(fmt::format("CallMethod '{}': receiver is not an object ({})", name->as_string(),
                            debug_value(receiver)));
  size_t index = receiver.as_object();
  const GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("CallMethod: bad heap idx {}", index));
  const Capsule* capsule = std::get_if<Capsule>(object);
  if (!capsule) {
    if (std::holds_alternative<List>(*object) || std::holds_alternative<Dict>(*object))
      return call_builtin_method(name->as_string(), argc);
    return fail(fmt::format("CallMethod '{}': not a capsule ({})", name->as_string(),
                            debug_object(*object)));
  }
  CapsuleSiteCache* cached = site_cache(instr);
  std::string_view class_name = capsule->class_name.view();
  MethodTarget target;
  if (!find_method(class_name, name->as_string(), target))
    return fail(fmt::format("No method '{}' found on '{}' or its ancestors", name->as_string(),
                            class_name));
  if (cached) {
    cached->key = capsule->class_name;
    cached->epoch = class_epoch_;
    cached->target = target;
  }
  enter_method(index, target, argc);
  return ok_status();
}

Status VM::op_call_super(const Instr& instr) {
  if (frames.size() >= MAX_CALL_DEPTH) return call_depth_error();
  ORX_TRY_LET(name, string_constant(instr.a));
  size_t argc = instr.b;
  if (stack.size() <= argc) {
    stack.clear();
    return stack_underflow();
  }
  const Value& receiver = stack[stack.size() - 1 - argc];
  if (!receiver.is_object())
    return fail(fmt::format("CallSuper '{}': receiver is not an object ({})", name.view(),
                            debug_value(receiver)));
  size_t index = receiver.as_object();
  const GcObject* object = object_at(index);
  if (!object) return fail(fmt::format("CallSuper: bad heap idx {}", index));
  const Capsule* capsule = std::get_if<Capsule>(object);
  if (!capsule) return fail("CallSuper: receiver is not a capsule");

  // The search starts above the class that defines the running method, so
  // that a chain of super calls through three or more classes climbs one
  // class per call. Outside a method (a closure inside one) it starts above
  // the receiver's own class.
  std::string_view below = capsule->class_name.view();
  if (!frames.empty() && frames.back().method_class) below = *frames.back().method_class;
  auto found = classes_.find(below);
  if (found == classes_.end() || !found->second.parent)
    return fail(fmt::format("CallSuper: '{}' has no parent", below));
  const std::string& parent = *found->second.parent;
  MethodTarget target;
  if (!find_method(parent, name.view(), target))
    return fail(fmt::format("No method '{}' found on '{}' or its ancestors", name.view(), parent));
  enter_method(index, target, argc);
  return ok_status();
}

Status VM::run_class_prelude() {
  const std::vector<Instr>& code = chunk->code;
  size_t last = code.size();
  for (size_t i = code.size(); i-- > 0;) {
    if (code[i].op == OpCode::DefineCapsule) {
      last = i;
      break;
    }
  }
  if (last == code.size()) return ok_status();
  ip = 0;
  while (ip <= last && ip < code.size()) {
    const Instr& instr = code[ip];
    size_t here = ip++;
    if (instr.op == OpCode::Jump) {
      // Forward jumps skip function bodies; a backward jump closes a loop of
      // the top-level code, which holds no class definition, so the walk
      // goes straight on instead of going round the loop forever.
      if (instr.a > here) ip = instr.a;
    } else if (instr.op == OpCode::DefineCapsule) {
      Status defined = define_capsule(instr);
      if (!defined.ok()) {
        ip = 0;
        return defined;
      }
    }
  }
  ip = 0;
  return ok_status();
}

namespace {

// The one copy of class data for another thread: the classes hold only
// std::string and numbers, so a plain copy is deep; field names get fresh
// bytes, and so does the heap (deep_copy), unless it stays behind.
ClassSnapshot copy_class_data(const ClassTable& classes, const ClassFields& class_fields,
                              const Heap* heap) {
  ClassSnapshot snapshot;
  snapshot.classes = classes;
  for (const auto& [name, fields] : class_fields) {
    std::vector<Str> copies;
    copies.reserve(fields.size());
    for (const Str& field : fields) copies.emplace_back(field.view());
    snapshot.class_fields.emplace(name, std::move(copies));
  }
  if (heap) snapshot.heap = deep_copy(*heap);
  return snapshot;
}

}  // namespace

ClassSnapshot copy_class_snapshot(const ClassSnapshot& snapshot, SnapshotHeap heap) {
  return copy_class_data(snapshot.classes, snapshot.class_fields,
                         heap == SnapshotHeap::Whole ? &snapshot.heap : nullptr);
}

ClassSnapshot VM::snapshot_class_data(SnapshotHeap with) const {
  return copy_class_data(classes_, class_fields_, with == SnapshotHeap::Whole ? &heap : nullptr);
}

void VM::install_class_data(ClassTable new_classes, ClassFields new_class_fields) {
  for (auto& [name, desc] : new_classes) classes_.insert_or_assign(name, std::move(desc));
  class_fields_ = std::move(new_class_fields);
  ++class_epoch_;
}
