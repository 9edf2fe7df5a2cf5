// Built-in operation tables: the numbers and arities of the math kinds, the
// gfx, audio and LaunchControl operations and the system-call kinds. The
// compiler maps names to these numbers; the VM dispatches on them and the
// program blob stores them. Each table is one X-macro list; an entry's number
// is its position in the list, so the order below is part of the format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

// X(Enumerator, "name", arity): MathOp kinds. "log" is an alias of "ln".
#define ORX_MATH_KINDS(X) \
  X(Abs, "abs", 1)        \
  X(Sqrt, "sqrt", 1)      \
  X(Floor, "floor", 1)    \
  X(Ceil, "ceil", 1)      \
  X(Round, "round", 1)    \
  X(Sin, "sin", 1)        \
  X(Cos, "cos", 1)        \
  X(Tan, "tan", 1)        \
  X(Ln, "ln", 1)          \
  X(Log10, "log10", 1)    \
  X(Exp, "exp", 1)        \
  X(Sign, "sign", 1)      \
  X(Pow, "pow", 2)        \
  X(Min, "min", 2)        \
  X(Max, "max", 2)        \
  X(Atan2, "atan2", 2)    \
  X(Random, "random", 0)  \
  X(Trunc, "trunc", 1)

// X(Enumerator, "name", arity): GfxOp operations, called as gfx.name.
#define ORX_GFX_OPS(X)    \
  X(Open, "open", 3)      \
  X(Clear, "clear", 3)    \
  X(Pixel, "pixel", 5)    \
  X(Rect, "rect", 7)      \
  X(Line, "line", 7)      \
  X(Circle, "circle", 6)  \
  X(Update, "update", 0)  \
  X(IsOpen, "is_open", 0) \
  X(Key, "key", 1)        \
  X(Save, "save", 1)      \
  X(Width, "width", 0)    \
  X(Height, "height", 0)  \
  X(Mouse, "mouse", 0)

// X(Enumerator, "name", arity): AudioOp operations, called as audio.name.
#define ORX_AUDIO_OPS(X)        \
  X(Tone, "tone", 3)            \
  X(Play, "play", 1)            \
  X(PlayAsync, "play_async", 1) \
  X(Duration, "duration", 1)

// X(Enumerator, "name", arity): LaunchOp operations, called as LaunchControl.Name.
#define ORX_LAUNCH_OPS(X)                          \
  X(Move, "Move", 2)                               \
  X(Copy, "Copy", 2)                               \
  X(Delete, "Delete", 1)                           \
  X(DeleteDir, "DeleteDir", 1)                     \
  X(MakeDir, "MakeDir", 1)                         \
  X(WriteFile, "WriteFile", 2)                     \
  X(AppendFile, "AppendFile", 2)                   \
  X(Rename, "Rename", 2)                           \
  X(SetCurrentDirectory, "SetCurrentDirectory", 1) \
  X(ReadFile, "ReadFile", 1)                       \
  X(GetCurrentDirectory, "GetCurrentDirectory", 0) \
  X(Exists, "Exists", 1)                           \
  X(IsFile, "IsFile", 1)                           \
  X(IsDir, "IsDir", 1)                             \
  X(ListDir, "ListDir", 1)                         \
  X(FileSize, "FileSize", 1)                       \
  X(AbsolutePath, "AbsolutePath", 1)               \
  X(BaseName, "BaseName", 1)                       \
  X(DirName, "DirName", 1)                         \
  X(Extension, "Extension", 1)                     \
  X(JoinPath, "JoinPath", 2)                       \
  X(HomeDir, "HomeDir", 0)                         \
  X(TempDir, "TempDir", 0)                         \
  X(GetEnv, "GetEnv", 1)                           \
  X(SetEnv, "SetEnv", 2)                           \
  X(GetArgs, "GetArgs", 0)                         \
  X(Platform, "Platform", 0)                       \
  X(Hostname, "Hostname", 0)                       \
  X(Username, "Username", 0)                       \
  X(ProcessId, "ProcessId", 0)                     \
  X(Run, "Run", 1)                                 \
  X(RunArgs, "RunArgs", 1)                         \
  X(Shell, "Shell", 1)                             \
  X(Exit, "Exit", 1)                               \
  X(Get, "Get", 1)                                 \
  X(Post, "Post", 2)                               \
  X(Put, "Put", 2)                                 \
  X(Download, "Download", 2)                       \
  X(Upload, "Upload", 2)                           \
  X(Request, "Request", 3)

// X(Enumerator, "namespace", "name", arity): Syscall kinds (the instruction's
// byte operand) and the number of values each pops. Kind 0 is the bare call
// "transmit" and has no namespace; it takes any number of arguments and
// prints the last. proc.thread and proc.pool_submit take at least their
// arity, followed by the arguments their count names.
#define ORX_SYSCALLS(X)                           \
  X(Transmit, "", "transmit", 1)                  \
  X(FsAirlock, "fs", "airlock", 1)                \
  X(FsWrite, "fs", "write", 2)                    \
  X(FsExists, "fs", "exists", 1)                  \
  X(FsDelete, "fs", "delete", 1)                  \
  X(NetFetch, "net", "fetch", 1)                  \
  X(NetPost, "net", "post", 2)                    \
  X(NetListen, "net", "listen", 1)                \
  X(NetAccept, "net", "accept", 1)                \
  X(NetRecv, "net", "recv", 1)                    \
  X(NetSend, "net", "send", 2)                    \
  X(NetClose, "net", "close", 1)                  \
  X(TimeNow, "time", "now", 0)                    \
  X(TimeFormat, "time", "format", 2)              \
  X(TimeDiff, "time", "diff", 2)                  \
  X(TimeSleep, "time", "sleep", 1)                \
  X(TimeParse, "time", "parse", 1)                \
  X(TimeComponents, "time", "components", 1)      \
  X(ProcCpuCount, "proc", "cpu_count", 0)         \
  X(ProcThread, "proc", "thread", 2)              \
  X(ProcThreadJoin, "proc", "thread_join", 1)     \
  X(ProcThreadPool, "proc", "thread_pool", 1)     \
  X(ProcPoolSubmit, "proc", "pool_submit", 3)     \
  X(ProcPoolAwait, "proc", "pool_await", 1)       \
  X(ProcPoolShutdown, "proc", "pool_shutdown", 1) \
  X(ProcParallelMap, "proc", "parallel_map", 2)   \
  X(ProcParallelFor, "proc", "parallel_for", 2)   \
  X(ProcMutexNew, "proc", "mutex_new", 0)         \
  X(ProcMutexLock, "proc", "mutex_lock", 1)       \
  X(ProcMutexUnlock, "proc", "mutex_unlock", 1)   \
  X(ProcAtomicNew, "proc", "atomic_new", 1)       \
  X(ProcAtomicGet, "proc", "atomic_get", 1)       \
  X(ProcAtomicSet, "proc", "atomic_set", 2)       \
  X(ProcAtomicAdd, "proc", "atomic_add", 2)       \
  X(ProcBarrierNew, "proc", "barrier_new", 1)     \
  X(ProcBarrierWait, "proc", "barrier_wait", 1)

#define ORX_BUILTIN_ENUMERATOR(e, ...) e,
enum class MathKind : std::uint8_t { ORX_MATH_KINDS(ORX_BUILTIN_ENUMERATOR) };
enum class GfxOpKind : std::uint8_t { ORX_GFX_OPS(ORX_BUILTIN_ENUMERATOR) };
enum class AudioOpKind : std::uint8_t { ORX_AUDIO_OPS(ORX_BUILTIN_ENUMERATOR) };
enum class LaunchOpKind : std::uint8_t { ORX_LAUNCH_OPS(ORX_BUILTIN_ENUMERATOR) };
enum class SyscallKind : std::uint8_t { ORX_SYSCALLS(ORX_BUILTIN_ENUMERATOR) };
#undef ORX_BUILTIN_ENUMERATOR

// One operation of a numbered table: its name and the exact argument count.
struct BuiltinOp {
  std::string_view name;
  std::uint8_t arity;
};

// One system call: its namespace ("" for transmit), name and arity.
struct SyscallName {
  std::string_view ns;
  std::string_view name;
  std::uint8_t arity;
};

#define ORX_BUILTIN_ENTRY(e, name, arity) BuiltinOp{name, arity},
inline constexpr BuiltinOp kMathKinds[] = {ORX_MATH_KINDS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kGfxOps[] = {ORX_GFX_OPS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kAudioOps[] = {ORX_AUDIO_OPS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kLaunchOps[] = {ORX_LAUNCH_OPS(ORX_BUILTIN_ENTRY)};
#undef ORX_BUILTIN_ENTRY

#define ORX_SYSCALL_ENTRY(e, ns, name, arity) SyscallName{ns, name, arity},
inline constexpr SyscallName kSyscalls[] = {ORX_SYSCALLS(ORX_SYSCALL_ENTRY)};
#undef ORX_SYSCALL_ENTRY

inline constexpr std::size_t kSyscallCount = std::size(kSyscalls);

// The number of the operation called `name` in `table`, if there is one.
constexpr std::optional<std::uint8_t> find_builtin(std::span<const BuiltinOp> table,
                                                   std::string_view name) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].name == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The math kind called `name`, accepting "log" for "ln".
constexpr std::optional<std::uint8_t> find_math_kind(std::string_view name) {
  if (name == "log") return static_cast<std::uint8_t>(MathKind::Ln);
  return find_builtin(kMathKinds, name);
}

// The system-call kind of `ns`.`name` ("" and "transmit" for kind 0).
constexpr std::optional<std::uint8_t> find_syscall(std::string_view ns, std::string_view name) {
  for (std::size_t i = 0; i < kSyscallCount; ++i) {
    if (kSyscalls[i].ns == ns && kSyscalls[i].name == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

static_assert(std::size(kMathKinds) == 18);
static_assert(std::size(kGfxOps) == 13);
static_assert(std::size(kAudioOps) == 4);
static_assert(std::size(kLaunchOps) == 40);
static_assert(kSyscallCount == 36);
static_assert(static_cast<int>(LaunchOpKind::Request) == 39);
static_assert(static_cast<int>(SyscallKind::TimeNow) == 12);
static_assert(static_cast<int>(SyscallKind::ProcBarrierWait) == 35);
