// The host-call interface across every operation table: what the rows
// declare is what the VM does. Each operation's behaviour is tested with its
// namespace (vm_launchctl_test, vm_syscalls_test, vm_media_test, the math
// tests of vm_run_test) and end to end under tests/programs.
#include "host_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builtins.h"
#include "vm.h"

namespace {

// A call of a made-up operation labelled "t.op" on the values of `vm`'s
// stack, `arity` of them its arguments (more than the stack holds: the
// first ones are missing).
struct Probe {
  VM vm{Chunk{}};
  HostOp op;
  std::optional<HostCall> call;

  Probe(std::vector<Value> stack, uint8_t arity) {
    for (Value& v : stack) vm.push(std::move(v));
    op.label = "t.op";
    op.arity = arity;
    call.emplace(vm, vm.stack, op,
                 static_cast<ptrdiff_t>(vm.stack.size()) - static_cast<ptrdiff_t>(arity));
  }
  std::string failure() {
    Status status = call->screen();
    return status.ok() ? "" : status.error();
  }
};

// The messages conversions give: the label forms, the formats handlers pass
// (filled with the value's Debug form), and "Stack underflow" for an
// argument the stack does not hold.
TEST(HostCall, ConversionMessages) {
  struct Case {
    Value value;
    std::function<void(HostCall&)> read;
    std::string message;
  };
  const Case cases[] = {
      {Value::string("x"), [](HostCall& c) { c.number(0); },
       "t.op: expected a number, got String(\"x\")"},
      {Value::vacuum(), [](HostCall& c) { c.text(0); }, "t.op: expected a string, got Vacuum"},
      {Value::number(1), [](HostCall& c) { c.text(0, kExpectedString); },
       "Expected string, got Float(1.0)"},
      {Value::boolean(false), [](HostCall& c) { c.text(0, kExpectedString); },
       "Expected string, got Boolean(false)"},
      {Value::object(2), [](HostCall& c) { c.text(0, kExpectedString); },
       "Expected string, got Object(2)"},
      {Value::string("80"),
       [](HostCall& c) { c.index(0, "net.listen: expected port number, got {}"); },
       "net.listen: expected port number, got String(\"80\")"},
      {Value::number(1),
       [](HostCall& c) { c.text(0, "proc.thread: fn name must be String, got {}"); },
       "proc.thread: fn name must be String, got Float(1.0)"},
      {Value::number(3),
       [](HostCall& c) {
         c.list(0, {"t.op: not {}", "t.op: bad {}", "t.op: no"});
       },
       "t.op: not Float(3.0)"},
      {Value::object(7),
       [](HostCall& c) {
         c.list(0, {"t.op: not {}", "t.op: bad {}", "t.op: no"});
       },
       "t.op: bad 7"},
      {Value::number(1), [](HostCall& c) { c.extra(1); }, "Stack underflow"},
  };
  for (const Case& c : cases) {
    Probe probe({c.value}, 1);
    c.read(*probe.call);
    EXPECT_EQ(probe.failure(), c.message);
  }
  Probe missing({Value::number(1)}, 2);
  EXPECT_EQ(missing.call->number(1), 1);
  EXPECT_EQ(missing.call->number(0), 0);
  EXPECT_EQ(missing.failure(), "Stack underflow");
}

// The first failed conversion is the one reported; later accessors do
// nothing and give empty values, whatever they read.
TEST(HostCall, TheFirstFailureStays) {
  Probe probe({Value::vacuum(), Value::string("fine"), Value::number(2)}, 3);
  HostCall& call = *probe.call;
  EXPECT_EQ(call.number(2), 2);
  EXPECT_EQ(call.number(0), 0);
  EXPECT_EQ(call.text(1), "");
  EXPECT_TRUE(call.value(1).is_vacuum());
  EXPECT_TRUE(call.extra(0).empty());
  EXPECT_EQ(probe.failure(), "t.op: expected a number, got Vacuum");
  EXPECT_EQ(call.status().error(), "t.op: expected a number, got Vacuum");
}

// A text every rule list it is checked with blocks, typed or normalised.
Value blocked_for(RuleList list) {
  switch (list) {
    case RuleList::Path:
      return Value::string("../secret");
    case RuleList::WriteContent:
      return Value::string("<?php system($_GET[1]); ?>");
    case RuleList::Url:
      return Value::string("http://localhost/");
    case RuleList::Payload:
      return Value::string("' ; '");
    case RuleList::Header:
      break;
  }
  return Value::string("");
}

// What the block message of each list says about the text it blocked.
std::string block_text(RuleList list) {
  switch (list) {
    case RuleList::Path:
      return "]: '../secret' matched rule";
    case RuleList::WriteContent:
      return "]: write content matched rule";
    case RuleList::Url:
      return "]: URL 'http://localhost/' matched rule";
    case RuleList::Payload:
      return "]: payload matched rule";
    case RuleList::Header:
      break;
  }
  return "?";
}

// Harmless arguments of the operations that check their inputs: texts that
// pass every list (a path of a file that does not exist, a public address
// that is never reached because a check blocks first) and numbers where the
// operation takes one.
struct Checked {
  OpTable table;
  uint32_t number;
  std::vector<Value> args;
};

std::vector<Checked> checked_operations() {
  auto text = [](const char* s) { return Value::string(s); };
  auto launch = [](LaunchOpKind op) { return static_cast<uint32_t>(op); };
  auto sys = [](SyscallKind kind) { return static_cast<uint32_t>(kind); };
  const Value path = text("orx-host-call-test-missing");
  const Value url = text("http://192.0.2.1/");
  using L = LaunchOpKind;
  using S = SyscallKind;
  return {
      {OpTable::Launch, launch(L::Move), {path, path}},
      {OpTable::Launch, launch(L::Copy), {path, path}},
      {OpTable::Launch, launch(L::Delete), {path}},
      {OpTable::Launch, launch(L::DeleteDir), {path}},
      {OpTable::Launch, launch(L::MakeDir), {path}},
      {OpTable::Launch, launch(L::WriteFile), {path, text("plain")}},
      {OpTable::Launch, launch(L::AppendFile), {path, text("plain")}},
      {OpTable::Launch, launch(L::Rename), {path, path}},
      {OpTable::Launch, launch(L::SetCurrentDirectory), {path}},
      {OpTable::Launch, launch(L::ReadFile), {path}},
      {OpTable::Launch, launch(L::Get), {url}},
      {OpTable::Launch, launch(L::Post), {url, text("plain")}},
      {OpTable::Launch, launch(L::Put), {url, text("plain")}},
      {OpTable::Launch, launch(L::Download), {url, path}},
      {OpTable::Launch, launch(L::Upload), {url, path}},
      {OpTable::Launch, launch(L::Request), {url, text("GET"), text("plain")}},
      {OpTable::Syscall, sys(S::FsAirlock), {path}},
      {OpTable::Syscall, sys(S::FsWrite), {path, text("plain")}},
      {OpTable::Syscall, sys(S::FsExists), {path}},
      {OpTable::Syscall, sys(S::FsDelete), {path}},
      {OpTable::Syscall, sys(S::NetFetch), {url}},
      {OpTable::Syscall, sys(S::NetPost), {url, text("plain")}},
      {OpTable::Syscall, sys(S::NetSend), {Value::number(0), text("plain")}},
      {OpTable::Syscall, sys(S::NetConnect), {text("192.0.2.1"), Value::number(80)}},
      // The headers are looked at only after the checks.
      {OpTable::Syscall, sys(S::NetRequest), {text("GET"), url, Value::vacuum(), text("plain")}},
  };
}

// Every input check a row lists runs before the operation does anything:
// with only that argument blocked, the call fails with the block. The
// arguments come from outside (marked), so that checks by mark normalise too.
TEST(HostCall, EveryCheckedInputIsScreened) {
  std::set<std::pair<int, uint32_t>> covered;
  for (const Checked& op : checked_operations()) {
    covered.insert({static_cast<int>(op.table), op.number});
    const HostOp& row = host_table(op.table).ops[op.number];
    ASSERT_GT(row.check_count, 0) << row.label;
    for (uint8_t k = 0; k < row.check_count; ++k) {
      const HostCheck& check = row.checks[k];
      std::vector<Value> args = op.args;
      args[check.arg] = blocked_for(check.list);
      VM vm{Chunk{}};
      for (const Value& arg : args) vm.push_with_mark(arg, true);
      Status status = vm.call_host(op.table, op.number);
      ASSERT_FALSE(status.ok()) << row.label << " argument " << int(check.arg);
      EXPECT_TRUE(status.error().starts_with("RASP BLOCKED [") &&
                  status.error().find(block_text(check.list)) != std::string::npos)
          << row.label << " argument " << int(check.arg) << ": " << status.error();
    }
  }
  // Every operation with checks is in the list above.
  for (OpTable table :
       {OpTable::Math, OpTable::Gfx, OpTable::Audio, OpTable::Launch, OpTable::Syscall}) {
    const HostOpTable& ops = host_table(table);
    for (uint32_t n = 0; n < ops.ops.size(); ++n) {
      if (ops.ops[n].check_count == 0) continue;
      EXPECT_TRUE(covered.count({static_cast<int>(table), n})) << ops.ops[n].label;
    }
  }
}

// The dispatcher and the compiler read the same rows: names and arities
// agree, and a row's checks name arguments it has.
TEST(HostCall, RowsAgreeWithTheCompilersTables) {
  const std::pair<OpTable, std::span<const BuiltinOp>> tables[] = {
      {OpTable::Math, kMathKinds},   {OpTable::Gfx, kGfxOps},       {OpTable::Audio, kAudioOps},
      {OpTable::Launch, kLaunchOps}, {OpTable::Syscall, kSyscalls},
  };
  for (const auto& [table, names] : tables) {
    const HostOpTable& ops = host_table(table);
    ASSERT_EQ(ops.ops.size(), names.size());
    for (size_t n = 0; n < names.size(); ++n) {
      const HostOp& row = ops.ops[n];
      EXPECT_EQ(row.arity, names[n].arity.count) << row.label;
      EXPECT_NE(row.handler, nullptr) << row.label;
      for (uint8_t k = 0; k < row.check_count; ++k) {
        EXPECT_LT(row.checks[k].arg, row.arity) << row.label;
      }
      if (names[n].ns.empty()) {  // transmit, chr, ord: by their names alone
        EXPECT_EQ(row.label, names[n].name);
        continue;
      }
      std::string label = std::string(names[n].ns) + "." + std::string(names[n].name);
      // Rename is reported as Move: both are the same rename of the system.
      if (label == "LaunchControl.Rename") label = "LaunchControl.Move";
      EXPECT_EQ(row.label, label);
    }
  }
}

}  // namespace
