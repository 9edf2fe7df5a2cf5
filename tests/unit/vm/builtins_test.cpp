/*
 * Pins the order, names and argument counts of the builtin tables, then the lookups that turn a
 * name into its number. An entry's number is its position, so inserting, removing or swapping one
 * changes the joined text and shifts every later number. New entries therefore belong at the end
 * of a table.
 */
#include "builtins.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace {

// "name/arity" of every entry, in number order.
std::string table_text(std::span<const BuiltinOp> table) {
  std::string text;
  for (const BuiltinOp& op : table) {
    if (!text.empty()) text += ' ';
    text += std::string(op.name) + "/" + std::to_string(op.arity.count);
  }
  return text;
}

// The numbering is shared by the compiler, the VM and the program blob.
TEST(Builtins, TablesInNumberOrder) {
  EXPECT_EQ(table_text(kMathKinds),
            "abs/1 sqrt/1 floor/1 ceil/1 round/1 sin/1 cos/1 tan/1 ln/1 log10/1 exp/1 sign/1 "
            "pow/2 min/2 max/2 atan2/2 random/0 trunc/1");
  EXPECT_EQ(table_text(kGfxOps),
            "open/3 clear/3 pixel/5 rect/7 line/7 circle/6 update/0 is_open/0 key/1 save/1 "
            "width/0 height/0 mouse/0");
  EXPECT_EQ(table_text(kAudioOps), "tone/3 play/1 play_async/1 duration/1");
  EXPECT_EQ(table_text(kLaunchOps),
            "Move/2 Copy/2 Delete/1 DeleteDir/1 MakeDir/1 WriteFile/2 AppendFile/2 Rename/2 "
            "SetCurrentDirectory/1 ReadFile/1 GetCurrentDirectory/0 Exists/1 IsFile/1 IsDir/1 "
            "ListDir/1 FileSize/1 AbsolutePath/1 BaseName/1 DirName/1 Extension/1 JoinPath/2 "
            "HomeDir/0 TempDir/0 GetEnv/1 SetEnv/2 GetArgs/0 Platform/0 Hostname/0 Username/0 "
            "ProcessId/0 Run/1 RunArgs/1 Shell/1 Exit/1 Get/1 Post/2 Put/2 Download/2 Upload/2 "
            "Request/3 PrintErr/1 Flush/0 ReadLine/0 Args/0 Exec/1");
  // System calls are listed without argument counts. A call in a namespace is written with a dot,
  // and one without, such as chr, by its bare name.
  std::string syscalls;
  for (const BuiltinOp& call : kSyscalls) {
    if (!syscalls.empty()) syscalls += ' ';
    syscalls += call.ns.empty() ? std::string(call.name)
                                : std::string(call.ns) + "." + std::string(call.name);
  }
  EXPECT_EQ(syscalls,
            "transmit fs.airlock fs.write fs.exists fs.delete net.fetch net.post net.listen "
            "net.accept net.recv net.send net.close time.now time.format time.diff time.sleep "
            "time.parse time.components proc.cpu_count proc.thread proc.thread_join "
            "proc.thread_pool proc.pool_submit proc.pool_await proc.pool_shutdown "
            "proc.parallel_map proc.parallel_for proc.mutex_new proc.mutex_lock "
            "proc.mutex_unlock proc.atomic_new proc.atomic_get proc.atomic_set proc.atomic_add "
            "proc.barrier_new proc.barrier_wait net.connect net.request json.parse json.stringify "
            "re.match re.find_all re.replace re.split chr ord");
}

TEST(Builtins, Lookups) {
  // "log" is not in the table above, so the lookup itself has to map it to ln, which is number 8.
  EXPECT_EQ(find_math_kind("log"), find_math_kind("ln"));
  EXPECT_EQ(find_math_kind("trunc"), 17);
  EXPECT_EQ(find_math_kind("Sqrt"), std::nullopt);  // case-sensitive
  EXPECT_EQ(find_builtin(kLaunchOps, "Request"), 39);
  // The alias belongs to the math lookup only; a plain table search does not know it.
  EXPECT_EQ(find_builtin(kLaunchOps, "log"), std::nullopt);
  EXPECT_EQ(find_syscall("", "transmit"), 0);
  EXPECT_EQ(find_syscall("time", "now"), 12);
  // The net calls sit in two runs, 5 to 11 and 36 to 37, on either side of proc, so a lookup
  // cannot assume that a namespace is one contiguous block.
  EXPECT_EQ(find_syscall("proc", "barrier_wait"), 35);
  // Namespace and name must match as a pair: transmit exists, but not under fs.
  EXPECT_EQ(find_syscall("fs", "transmit"), std::nullopt);
  EXPECT_EQ(find_syscall("", "chr"), 44);
  EXPECT_EQ(find_syscall("re", "chr"), std::nullopt);
  EXPECT_EQ(find_builtin(kLaunchOps, "Exec"), 44);
  EXPECT_EQ(find_syscall("net", "now"), std::nullopt);
}

}  // namespace
