// The host operation tables as the VM runs them, built from the rows of
// builtins.h; what HostCall does out of line; and VM::call_host, the
// dispatcher of host_dispatch.h out of line.
#include "host_call.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>

#include "actor_runtime.h"
#include "host_dispatch.h"
#include "math_ops.h"
#include "portable.h"
#include "vm.h"

const Value HostCall::kNothing;

namespace {

using enum RuleList;

// Turns one table row into a HostOp. The tables built from it are constexpr, so this runs at
// compile time, and a row with more entries than the op's arrays can hold does not compile.
constexpr HostOp make_op(std::string_view label, Arity arity,
                         std::initializer_list<HostCheck> checks,
                         std::initializer_list<RuleList> received, HostHandler handler) {
  HostOp op;
  op.label = label;
  op.arity = arity.count;
  for (const HostCheck& check : checks) op.checks[op.check_count++] = check;
  for (RuleList list : received) op.received[op.received_count++] = list;
  op.handler = handler;
  return op;
}

// Strips the parentheses around a row's checks and received lists. They are written in parentheses
// so that a list containing commas passes through the row macro as a single argument.
#define ORX_UNPAREN(...) __VA_ARGS__
// clang-format off
#define Norm(list, i) HostCheck{i, list, false}
// The last field is by_mark: a Norm check normalises its text every time, a Mark check only when
// the value carries the external mark (see run_checks).
#define Mark(list, i) HostCheck{i, list, true}
// clang-format on
// "ns.name", or the name alone for the bare calls (which have no namespace).
#define ORX_LABEL(ns, name) \
  (sizeof(ns) == 1 ? std::string_view(name) : std::string_view(ns "." name))
#define ORX_HOST_OP(e, ns, name, arity, permit, checks, received, handler)                 \
  make_op(ORX_LABEL(ns, name), Arity(arity), {ORX_UNPAREN checks}, {ORX_UNPAREN received}, \
          host_ops::handler),

// The arity is also a template argument of math_call, so it must be a constant expression. Math
// rows get empty check and received lists, whatever the row gives.
#define ORX_MATH_OP(e, ns, name, arity, permit, checks, received, function) \
  make_op(ns "." name, Arity(arity), {}, {}, math_call<host_ops::function, arity>),
constexpr HostOp kMathOps[] = {ORX_MATH_KINDS(ORX_MATH_OP)};
#undef ORX_MATH_OP
constexpr HostOp kGfxHostOps[] = {ORX_GFX_OPS(ORX_HOST_OP)};
constexpr HostOp kAudioHostOps[] = {ORX_AUDIO_OPS(ORX_HOST_OP)};
constexpr auto kLaunchHostOps = [] {
  std::array<HostOp, std::size(kLaunchOps)> ops = {ORX_LAUNCH_OPS(ORX_HOST_OP)};
  // Rename is reported as Move: both are the same rename of the system.
  ops[static_cast<size_t>(LaunchOpKind::Rename)].label =
      ops[static_cast<size_t>(LaunchOpKind::Move)].label;
  return ops;
}();
constexpr HostOp kSyscallHostOps[] = {ORX_SYSCALLS(ORX_HOST_OP)};

#undef ORX_HOST_OP
#undef ORX_LABEL
#undef Mark
#undef Norm
#undef ORX_UNPAREN

}  // namespace

// Rows must stay in the order of OpTable's enumerators, because host_table uses the enumerator's
// value as the index. The extern is needed because a const array at namespace scope would
// otherwise be local to this file. Each message has one placeholder, filled with the op number by
// unknown_host_op.
extern const HostOpTable kHostTables[] = {
    {kMathOps, "math op: unknown kind {}", false, false},
    {kGfxHostOps, "gfx: unknown op {}", false, false},
    {kAudioHostOps, "audio: unknown op {}", false, false},
    {kLaunchHostOps, "LaunchControl: unknown op {}", false, true},
    {kSyscallHostOps, "Unknown syscall kind {}", true, true},
};

const HostOpTable& host_table(OpTable table) {
  return kHostTables[static_cast<size_t>(table)];
}

// ---------------------------------------------------------------------------
// HostCall

void HostCall::missing() {
  error_ = fail("Stack underflow");
}

// An empty format selects label_format, which receives two arguments, the op's label and then the
// value; format receives the value alone. The placeholders of a message must match, as fmt checks
// these strings only at run time.
void HostCall::mismatch(const Value& v, std::string_view format, std::string_view label_format) {
  if (format.empty()) {
    error_ = fail(fmt::format(fmt::runtime(label_format), op_.label, debug_value(v)));
  } else {
    error_ = fail(fmt::format(fmt::runtime(format), debug_value(v)));
  }
}

// An empty span means either an empty list or a failure, and only error_ tells them apart. The
// span views the List's own elements, so it must not be used after that list changes or is freed.
std::span<const Value> HostCall::list(size_t i, const ListMessages& messages) {
  const Value* v = arg(i);
  if (!v) return {};
  if (!v->is_object()) {
    error_ = fail(fmt::format(fmt::runtime(messages.not_object), debug_value(*v)));
    return {};
  }
  const GcObject* object = vm_.object_at(v->as_object());
  if (!object) {
    error_ = fail(fmt::format(fmt::runtime(messages.bad_reference), v->as_object()));
    return {};
  }
  const List* items = std::get_if<List>(object);
  if (!items) {
    error_ = fail(std::string(messages.not_list));
    return {};
  }
  return items->items;
}

const GcObject* HostCall::object(const Value& v) const {
  return v.is_object() ? vm_.object_at(v.as_object()) : nullptr;
}

// Gives the `count` values directly under the arguments. With base_ 5 and count 2 that is stack
// slots 3 and 4, and below_ becomes 2 so that drop_arguments clears them too. base_ can be
// negative when the stack is short, which counts as nothing available.
std::span<const Value> HostCall::extra(size_t count) {
  if (!error_.ok()) return {};
  size_t available = base_ > 0 ? static_cast<size_t>(base_) : 0;
  if (count > available) {
    // Everything below the arguments goes, as a pop of each would take it.
    below_ = available;
    missing();
    return {};
  }
  below_ = count;
  return {stack_.data() + (available - count), count};
}

Status HostCall::run_checks() {
  const SecurityEngine& engine = SecurityEngine::global();
  for (uint8_t k = 0; k < op_.check_count; ++k) {
    const HostCheck& check = op_.checks[k];
    ptrdiff_t at = base_ + check.arg;
    // The handler converted every checked argument to text before it asked
    // for the checks; anything else is a fault of the handler, and nothing
    // unchecked may go ahead.
    if (at < 0 || !stack_[static_cast<size_t>(at)].is_string()) [[unlikely]]
      return fail(fmt::format("{}: argument {} was not read as text before its check", op_.label,
                              check.arg + 1));
    const Value& v = stack_[static_cast<size_t>(at)];
    // A check without by_mark normalises in every case; one with by_mark does so only for external
    // text.
    bool normalise = !check.by_mark || v.external();
    if (auto block = engine.check(check.list, v.as_string(), normalise)) {
      return fail(std::move(*block));
    }
  }
  return ok_status();
}

Status HostCall::screen_text(RuleList list, std::string_view text, bool normalise) const {
  if (auto block = SecurityEngine::global().check(list, text, normalise)) {
    return fail(std::move(*block));
  }
  return ok_status();
}

Status HostCall::set_received(Str text) {
  if (op_.received_count == 0) {
    set_external(std::move(text));
    return ok_status();
  }
  // Built before the text is moved away, and a string of its own, so the view passed on stays
  // valid. The lists see this form, while the result keeps the original text.
  std::string canonical = normalize(text.view());
  return set_received(std::move(text), canonical);
}

Status HostCall::screen_received(std::string_view text) const {
  if (op_.received_count == 0) return ok_status();
  std::string canonical = normalize(text);
  const SecurityEngine& engine = SecurityEngine::global();
  for (uint8_t k = 0; k < op_.received_count; ++k) {
    if (auto block = engine.check_canonical(op_.received[k], canonical)) {
      return fail(std::move(*block));
    }
  }
  return ok_status();
}

// `canonical` must be the normalised form of this same `text`, since one is screened and the other
// stored. The result is set only after every list has passed; a block leaves it untouched.
Status HostCall::set_received(Str text, std::string_view canonical) {
  const SecurityEngine& engine = SecurityEngine::global();
  for (uint8_t k = 0; k < op_.received_count; ++k) {
    if (auto block = engine.check_canonical(op_.received[k], canonical)) {
      return fail(std::move(*block));
    }
  }
  set_external(std::move(text));
  return ok_status();
}

void HostCall::set_list(std::span<Value> items) {
  result_ = Value::object(vm_.alloc_list(items.data(), items.data() + items.size()));
}

// The stack is a root of the collector, so a kept value survives later allocations. Kept values
// lie on top, above the arguments, and kept_ must equal their number.
void HostCall::keep(Value v) {
  vm_.push(std::move(v));
  ++kept_;
}

void HostCall::set_list_of_kept() {
  Value* end = stack_.data() + stack_.size();
  size_t index = vm_.alloc_list(end - kept_, end);
  stack_.truncate(stack_.size() - kept_);
  kept_ = 0;
  result_ = Value::object(index);
}

// Replaces the top `count` kept values with one list of them, so nested results are built from the
// inside out. With kept_ 5 and count 3, the cut leaves 2 and keeping the list makes 3.
void HostCall::keep_list(size_t count) {
  Value* end = stack_.data() + stack_.size();
  // The new list is the collector's root while it is made; the elements stay
  // on the stack (roots too) until they are cut off below.
  size_t index = vm_.alloc_list(end - count, end);
  stack_.truncate(stack_.size() - count);
  kept_ -= count;
  keep(Value::object(index));
}

// Pairs the keys with the last keys.size() kept values, the first key with the deepest of them.
void HostCall::keep_dict(std::span<const std::string_view> keys) {
  size_t first = stack_.size() - keys.size();
  auto box = std::make_unique<GcObject>(Dict{});
  StrMap& entries = std::get<Dict>(*box).entries;
  entries.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // From here the value is held only by `box`, which the collector cannot see, so nothing may
    // allocate on the VM's heap before adopt.
    Value value = std::move(stack_[first + i]);
    value.set_external(false);
    entries.set(Str(keys[i]), std::move(value));
  }
  stack_.truncate(first);
  kept_ -= keys.size();
  // The new dict is the collector's root while it is adopted.
  size_t index = vm_.adopt(std::move(box), keys.empty() ? 1 : keys.size());
  keep(Value::object(index));
}

void HostCall::set_last_kept() {
  result_ = std::move(stack_.back());
  result_.set_external(false);
  stack_.pop_back();
  --kept_;
}

std::string HostCall::display(size_t i) {
  const Value* v = arg(i);
  if (!v) return {};
  return v->is_string() ? std::string(v->as_string()) : vm_.value_to_string(*v);
}

uint64_t& HostCall::random_state() {
  return vm_.rng_state;
}

std::vector<std::shared_ptr<NetListener>>& HostCall::listeners() {
  return vm_.net_listeners;
}

std::vector<std::shared_ptr<NetConnection>>& HostCall::connections() {
  return vm_.net_connections;
}

ActorRuntime* HostCall::runtime() {
  return vm_.runtime();
}

// The entry is resolved first, so an unknown function returns before anything is copied. The class
// data is taken without a heap, then given the objects exported with the arguments, which the
// exported values belong with.
Result<SpawnBundle> HostCall::bundle(std::string_view function, std::span<const Value> args) {
  ORX_TRY_LET(entry, vm_.resolve_fn_ip(function));
  SpawnBundle bundle{vm_.chunk, vm_.snapshot_class_data(SnapshotHeap::None), entry, {}};
  PortableValues exported = export_values(vm_.heap, std::vector<Value>(args.begin(), args.end()));
  bundle.classes.heap = std::move(exported.objects);
  bundle.args = std::move(exported.values);
  return bundle;
}

PortableValue HostCall::portable(const Value& v) const {
  return export_value(vm_.heap, v);
}

Value HostCall::adopt(PortableValue v) {
  return import_value(vm_, std::move(v));
}

// Overwrites the slots instead of popping them, because kept values lie above. With base_ 5,
// below_ 2, nine values on the stack and kept_ 1, slots 3 to 7 are cleared and slot 8 stays.
void HostCall::drop_arguments() {
  ptrdiff_t first = base_ - static_cast<ptrdiff_t>(below_);
  for (size_t i = first > 0 ? static_cast<size_t>(first) : 0; i < stack_.size() - kept_; ++i)
    stack_[i] = Value();
}

const void* HostCall::holder() const {
  return &vm_;
}

void HostCall::wait(RunOutcome reason) {
  waiting_ = true;
  wait_reason_ = reason;
}

// ---------------------------------------------------------------------------
// Dispatch

Error unknown_host_op(const HostOpTable& table, uint32_t number) {
  return fail(fmt::format(fmt::runtime(table.unknown), number));
}

// The handler's own error comes first, then the one recorded in error_. If there is neither, the
// op is reported as having run without its checks, so the returned status is a failure in every
// case.
Status HostCall::failure(Status done) {
  if (done.ok() && !error_.ok()) done = std::move(error_);
  if (done.ok()) done = fail(fmt::format("{}: ran without its input checks", op_.label));
  return done;
}

Status VM::call_host(OpTable which, uint32_t number) {
  return dispatch_host(which, number);
}
