// The one shape of every host operation (math, gfx, audio, LaunchControl,
// system calls). The VM looks the operation's row up (builtins.h), hands its
// handler a HostCall, and afterwards removes the arguments and pushes the
// result the handler set. A handler reaches the VM only through the call:
// typed accessors for its arguments, the input checks of its row, and
// setters for its result. While it runs its arguments stay on the stack, so
// the collector sees them, and the texts it reads stay valid.
//
// Accessors keep the first failure: a failed conversion records its message
// and every later accessor does nothing and returns an empty value. So a
// handler converts its arguments in the order their messages must follow,
// then calls screen(), which reports that first failure or else runs the
// row's input checks, before it performs anything:
//
//   Status fs_delete(HostCall& call) {
//     std::string_view path = call.text(0, kExpectedString);
//     ORX_TRY(call.screen());
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "result.h"
#include "security.h"
#include "value.h"

class VM;
class HostCall;
struct NetListener;
struct NetConnection;
class ActorRuntime;
struct SpawnBundle;
struct PortableValue;
enum class RunOutcome : uint8_t;

using HostHandler = Status (*)(HostCall&);

// The instruction that carries an operation, naming its table.
enum class OpTable : uint8_t { Math, Gfx, Audio, Launch, Syscall };

// One input check: rule list `list` over the text of argument `arg`,
// normalised, or only when the text carries the external mark (`by_mark`).
struct HostCheck {
  uint8_t arg = 0;
  RuleList list = RuleList::Path;
  bool by_mark = false;
};

// One row as the VM runs it.
struct HostOp {
  std::string_view label;  // "LaunchControl.Copy": the operation in messages
  uint8_t arity = 0;       // values read as arguments 0 .. arity-1
  uint8_t check_count = 0;
  HostCheck checks[3];
  uint8_t received_count = 0;
  RuleList received[2] = {};
  HostHandler handler = nullptr;
};

struct HostOpTable {
  std::span<const HostOp> ops;
  std::string_view unknown;  // the failure of a number past the table; "{}" is the number
  // Arguments are read one at a time from the last, so a missing one fails
  // where it is read; otherwise a stack holding fewer values than the arity
  // fails before anything is read (and is emptied).
  bool one_by_one = false;
  // Every call makes sure the rule engine exists before anything else (but
  // transmit).
  bool engine_first = false;
};

const HostOpTable& host_table(OpTable table);

// The messages of HostCall::list for an argument that is not a list: not an
// object ("{}" the value's Debug form), a heap index that names nothing
// ("{}" the index), an object that is not a List.
struct ListMessages {
  std::string_view not_object;
  std::string_view bad_reference;
  std::string_view not_list;
};

// The message formats of the system calls' own conversions.
inline constexpr std::string_view kExpectedString = "Expected string, got {}";

class HostCall {
 public:
  // A call of `op` whose argument 0 lies at index `base` of `stack` (below
  // 0 when the stack holds fewer values than the arguments).
  HostCall(VM& vm, ValueVec& stack, const HostOp& op, ptrdiff_t base)
      : vm_(vm), stack_(stack), op_(op), base_(base) {}
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  std::string_view label() const { return op_.label; }

  // --- arguments: i counts from 0 as they lie on the stack, argument 0
  // deepest (source order, but for proc.thread's and proc.pool_submit's,
  // see vm_proc.cpp) ---
  // Any value ("Stack underflow" when it is missing). The reference holds
  // until the handler keeps a value (keep).
  const Value& value(size_t i) {
    if (const Value* v = arg(i)) [[likely]]
      return *v;
    return kNothing;
  }
  // A Float; anything else fails with "{label}: expected a number, got {}",
  // or with `format` filled with the value's Debug form.
  double number(size_t i) { return number(i, {}); }
  double number(size_t i, std::string_view format) {
    const Value* v = arg(i);
    if (v && v->is_number()) [[likely]]
      return v->as_number();
    if (v) mismatch(*v, format, "{}: expected a number, got {}");
    return 0;
  }
  // A number as an index, count or handle (float_to_index).
  size_t index(size_t i, std::string_view format) { return float_to_index(number(i, format)); }
  // A String's text; anything else fails with "{label}: expected a string,
  // got {}", or with `format` filled with the value's Debug form.
  std::string_view text(size_t i) { return text(i, {}); }
  std::string_view text(size_t i, std::string_view format) {
    const Value* v = arg(i);
    if (v && v->is_string()) [[likely]]
      return v->as_string();
    if (v) mismatch(*v, format, "{}: expected a string, got {}");
    return {};
  }
  // The text of a value that is not itself an argument (an element of a
  // list argument), with the label form of text().
  std::string_view text_of(const Value& v) {
    if (!error_.ok()) return {};
    if (v.is_string()) [[likely]]
      return v.as_string();
    mismatch(v, {}, "{}: expected a string, got {}");
    return {};
  }
  // The elements of a List argument. They stay valid until the handler
  // allocates (set_list, keep).
  std::span<const Value> list(size_t i, const ListMessages& messages);
  // The live object an Object value names (an argument or anything reached
  // from one), or null for any other value or a freed slot. Valid until the
  // handler allocates.
  const GcObject* object(const Value& v) const;
  // The `count` values below the arguments (proc.thread's arguments of the
  // called function), in order; "Stack underflow" when there are fewer.
  std::span<const Value> extra(size_t count);

  // The first failed conversion, or else the first block of the row's input
  // checks; ok when the operation may go ahead.
  Status screen() {
    screened_ = true;
    if (!error_.ok()) [[unlikely]]
      return error_;
    if (op_.check_count == 0) return ok_status();
    return run_checks();
  }
  bool ok() const { return error_.ok(); }
  // The first failed conversion so far (none: ok), without the checks: for
  // handlers that convert more (a list's elements) after screen().
  Status status() const { return error_; }
  // Checks a text the operation meets on its way besides its arguments (the
  // target of a redirect) with rule list `list`, normalised, or as it is
  // when not `normalise` (text of the program's own values, which carry no
  // mark inside a container).
  Status screen_text(RuleList list, std::string_view text, bool normalise = true) const;

  // --- the result: Vacuum unless a setter runs ---
  void set(Value v) {
    result_ = std::move(v);
    result_.set_external(false);
  }
  void set_number(double x) { result_ = Value::number(x); }
  void set_boolean(bool b) { result_ = b ? Value::boolean(true) : Value::boolean(false); }
  void set_text(std::string_view text) { result_ = Value::string(text); }
  // Text from outside the program, with the external mark.
  void set_external(Str text) {
    result_ = Value::string(std::move(text));
    result_.set_external(true);
  }
  // Data received from outside: the row's received checks on its normalised
  // form, then the text as received, with the external mark.
  Status set_received(Str text);
  // The row's received checks alone, for data that reaches the program
  // inside a container (which carries no mark).
  Status screen_received(std::string_view text) const;
  // The same for a text already normalised into `canonical`.
  Status set_received(Str text, std::string_view canonical);
  // A new List of `items` (moved out), charged its length (at least 1).
  void set_list(std::span<Value> items);
  // Builds a result from values made one by one (each may allocate): keep
  // them here, where the collector sees them, then make the list of all kept.
  void keep(Value v);
  void set_list_of_kept();
  // Nested results: the last `count` kept values become one kept List; the
  // last keys.size() kept values become one kept Dict, value i under key i
  // (a repeated key keeps its last value); the last kept value becomes the
  // result.
  void keep_list(size_t count);
  void keep_dict(std::span<const std::string_view> keys);
  void set_last_kept();

  // --- what some operations read of the VM ---
  // The display form of argument i (transmit).
  std::string display(size_t i);
  // math.random's generator state.
  uint64_t& random_state();
  // The VM's socket tables (the net calls'): a handle is a slot's position,
  // a closed slot holds null.
  std::vector<std::shared_ptr<NetListener>>& listeners();
  std::vector<std::shared_ptr<NetConnection>>& connections();

  // --- what the proc calls reach ---
  // The scheduler or proc runtime that runs the VM; null for a VM that
  // neither made.
  ActorRuntime* runtime();
  // Everything a new VM needs to call the program function `function` with
  // `args`: the shared code, the classes and copies of the arguments with
  // the objects they reach; the function's lookup failure otherwise.
  Result<SpawnBundle> bundle(std::string_view function, std::span<const Value> args);
  // A value copied out of this VM's heap, with the objects it reaches.
  PortableValue portable(const Value& v) const;
  // A value from another VM, its objects copied into this VM's heap. That
  // allocates: keep what must survive the next adoption.
  Value adopt(PortableValue v);
  // The arguments are no longer needed: they stop holding objects alive, as
  // if they had been popped, before the handler allocates.
  void drop_arguments();
  // Who holds the program mutexes this call takes.
  const void* holder() const;
  // Stops the run to wait (an actor queued for a mutex): the call changes
  // nothing, its arguments stay, and the next run makes it again.
  void wait(RunOutcome reason);

 private:
  friend class VM;

  const Value* arg(size_t i) {
    if (!error_.ok()) [[unlikely]]
      return nullptr;
    ptrdiff_t at = base_ + static_cast<ptrdiff_t>(i);
    if (at < 0) [[unlikely]] {
      missing();
      return nullptr;
    }
    return &stack_[static_cast<size_t>(at)];
  }
  [[gnu::cold]] void missing();
  [[gnu::cold]] void mismatch(const Value& v, std::string_view format,
                              std::string_view label_format);
  Status run_checks();
  // The failure of a call whose handler returned `done`.
  [[gnu::cold]] Status failure(Status done);

  static const Value kNothing;

  VM& vm_;
  ValueVec& stack_;
  const HostOp& op_;
  ptrdiff_t base_;    // stack index of argument 0 (negative: some are missing)
  size_t below_ = 0;  // values taken by extra()
  size_t kept_ = 0;   // values pushed by keep()
  Status error_ = ok_status();
  bool screened_ = false;
  bool waiting_ = false;
  RunOutcome wait_reason_{};
  Value result_;  // with its external mark
};

// The handlers, one per row (rows may share one). The math rows name
// functions of numbers instead (math_ops.h).
namespace host_ops {
#define ORX_HOST_HANDLER(e, ns, name, arity, permit, checks, received, handler) \
  Status handler(HostCall& call);
ORX_GFX_OPS(ORX_HOST_HANDLER)
ORX_AUDIO_OPS(ORX_HOST_HANDLER)
ORX_LAUNCH_OPS(ORX_HOST_HANDLER)
ORX_SYSCALLS(ORX_HOST_HANDLER)
#undef ORX_HOST_HANDLER
}  // namespace host_ops
