// The host-call interface across every operation table: what the rows
// declare is what the VM does. Each operation's behaviour is tested with its
// namespace (vm_launchctl_test, vm_syscalls_test, vm_media_test, the math
// tests of vm_run_test) and end to end under tests/programs.
#include "host_call.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "builtins.h"
#include "vm.h"

namespace {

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
      if (names[n].ns.empty()) continue;
      std::string label = std::string(names[n].ns) + "." + std::string(names[n].name);
      // Rename is reported as Move: both are the same rename of the system.
      if (label == "LaunchControl.Rename") label = "LaunchControl.Move";
      EXPECT_EQ(row.label, label);
    }
  }
}

}  // namespace
