// Host operation tables: every math kind, gfx, audio and LaunchControl
// operation and system call, one row each. The compiler checks calls against
// the rows, the permit analyzer reads the permit each operation needs, and the
// VM dispatches through them (host_call.h) and runs the input checks they
// list; the program blob stores the numbers. Each table is one X-macro list;
// an entry's number is its position in the list, so the order below is part
// of the format.
//
// A row is X(Enumerator, "namespace", "name", arity, permit, checks, received,
// handler):
// - arity: the number of arguments, or AtLeast(n) for calls followed by a
//   count of further arguments (proc.thread, proc.pool_submit);
// - permit: the capability a literal first argument must be covered by
//   (Permit enumerator, Unguarded for operations the analyzer does not guard);
//   Name.at(i) when the resource is argument i instead (net.request's URL);
// - checks: the self-protection checks of the inputs, in the order they run:
//   Norm(List, i) runs rule list List over the normalised text of argument i,
//   Mark(List, i) over the text normalised only when it carries the external
//   mark, as typed otherwise;
// - received: the rule lists that data received from outside passes, always
//   normalised, before the operation hands it to the program;
// - handler: the function of host_ops (vm/) that performs the operation (for
//   math kinds, the function of numbers, math_ops.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

// clang-format off

// MathOp kinds, called as math.name or by the bare name. "log" is an alias of
// "ln". Two-argument kinds read their second argument first.
#define ORX_MATH_KINDS(X)                                           \
  X(Abs,    "math", "abs",    1, Unguarded, (), (), math_abs)       \
  X(Sqrt,   "math", "sqrt",   1, Unguarded, (), (), math_sqrt)      \
  X(Floor,  "math", "floor",  1, Unguarded, (), (), math_floor)     \
  X(Ceil,   "math", "ceil",   1, Unguarded, (), (), math_ceil)      \
  X(Round,  "math", "round",  1, Unguarded, (), (), math_round)     \
  X(Sin,    "math", "sin",    1, Unguarded, (), (), math_sin)       \
  X(Cos,    "math", "cos",    1, Unguarded, (), (), math_cos)       \
  X(Tan,    "math", "tan",    1, Unguarded, (), (), math_tan)       \
  X(Ln,     "math", "ln",     1, Unguarded, (), (), math_ln)        \
  X(Log10,  "math", "log10",  1, Unguarded, (), (), math_log10)     \
  X(Exp,    "math", "exp",    1, Unguarded, (), (), math_exp)       \
  X(Sign,   "math", "sign",   1, Unguarded, (), (), math_sign)      \
  X(Pow,    "math", "pow",    2, Unguarded, (), (), math_pow)       \
  X(Min,    "math", "min",    2, Unguarded, (), (), math_min)       \
  X(Max,    "math", "max",    2, Unguarded, (), (), math_max)       \
  X(Atan2,  "math", "atan2",  2, Unguarded, (), (), math_atan2)     \
  X(Random, "math", "random", 0, Unguarded, (), (), math_random)    \
  X(Trunc,  "math", "trunc",  1, Unguarded, (), (), math_trunc)

// GfxOp operations, called as gfx.name.
#define ORX_GFX_OPS(X)                                              \
  X(Open,   "gfx", "open",    3, Unguarded, (), (), gfx_open)       \
  X(Clear,  "gfx", "clear",   3, Unguarded, (), (), gfx_clear)      \
  X(Pixel,  "gfx", "pixel",   5, Unguarded, (), (), gfx_pixel)      \
  X(Rect,   "gfx", "rect",    7, Unguarded, (), (), gfx_rect)       \
  X(Line,   "gfx", "line",    7, Unguarded, (), (), gfx_line)       \
  X(Circle, "gfx", "circle",  6, Unguarded, (), (), gfx_circle)     \
  X(Update, "gfx", "update",  0, Unguarded, (), (), gfx_update)     \
  X(IsOpen, "gfx", "is_open", 0, Unguarded, (), (), gfx_is_open)    \
  X(Key,    "gfx", "key",     1, Unguarded, (), (), gfx_key)        \
  X(Save,   "gfx", "save",    1, Unguarded, (), (), gfx_save)       \
  X(Width,  "gfx", "width",   0, Unguarded, (), (), gfx_width)      \
  X(Height, "gfx", "height",  0, Unguarded, (), (), gfx_height)     \
  X(Mouse,  "gfx", "mouse",   0, Unguarded, (), (), gfx_mouse)

// AudioOp operations, called as audio.name.
#define ORX_AUDIO_OPS(X)                                                        \
  X(Tone,      "audio", "tone",       3, Unguarded, (), (), audio_tone)         \
  X(Play,      "audio", "play",       1, Unguarded, (), (), audio_play)         \
  X(PlayAsync, "audio", "play_async", 1, Unguarded, (), (), audio_play_async)   \
  X(Duration,  "audio", "duration",   1, Unguarded, (), (), audio_duration)

// LaunchOp operations, called as LaunchControl.Name. Every check runs on the
// normalised text, whether or not it carries the external mark.
#define ORX_LAUNCH_OPS(X)                                                                                                               \
  X(Move,                "LaunchControl", "Move",                2, OsWrite,   (Norm(Path, 0), Norm(Path, 1)), (), launch_move)               \
  X(Copy,                "LaunchControl", "Copy",                2, OsWrite,   (Norm(Path, 0), Norm(Path, 1)), (), launch_copy)               \
  X(Delete,              "LaunchControl", "Delete",              1, OsWrite,   (Norm(Path, 0)), (), launch_delete)                            \
  X(DeleteDir,           "LaunchControl", "DeleteDir",           1, OsWrite,   (Norm(Path, 0)), (), launch_delete_dir)                        \
  X(MakeDir,             "LaunchControl", "MakeDir",             1, OsWrite,   (Norm(Path, 0)), (), launch_make_dir)                          \
  X(WriteFile,           "LaunchControl", "WriteFile",           2, OsWrite,   (Norm(Path, 0), Norm(WriteContent, 1)), (), launch_write_file)   \
  X(AppendFile,          "LaunchControl", "AppendFile",          2, OsWrite,   (Norm(Path, 0), Norm(WriteContent, 1)), (), launch_append_file)  \
  X(Rename,              "LaunchControl", "Rename",              2, OsWrite,   (Norm(Path, 0), Norm(Path, 1)), (), launch_move)               \
  X(SetCurrentDirectory, "LaunchControl", "SetCurrentDirectory", 1, OsWrite,   (Norm(Path, 0)), (), launch_set_current_directory)             \
  X(ReadFile,            "LaunchControl", "ReadFile",            1, OsRead,    (Norm(Path, 0)), (Payload), launch_read_file)                  \
  X(GetCurrentDirectory, "LaunchControl", "GetCurrentDirectory", 0, Unguarded, (), (), launch_get_current_directory)                          \
  X(Exists,              "LaunchControl", "Exists",              1, Unguarded, (), (), launch_exists)                                         \
  X(IsFile,              "LaunchControl", "IsFile",              1, Unguarded, (), (), launch_is_file)                                        \
  X(IsDir,               "LaunchControl", "IsDir",               1, Unguarded, (), (), launch_is_dir)                                         \
  X(ListDir,             "LaunchControl", "ListDir",             1, Unguarded, (), (), launch_list_dir)                                       \
  X(FileSize,            "LaunchControl", "FileSize",            1, Unguarded, (), (), launch_file_size)                                      \
  X(AbsolutePath,        "LaunchControl", "AbsolutePath",        1, Unguarded, (), (), launch_absolute_path)                                  \
  X(BaseName,            "LaunchControl", "BaseName",            1, Unguarded, (), (), launch_base_name)                                      \
  X(DirName,             "LaunchControl", "DirName",             1, Unguarded, (), (), launch_dir_name)                                       \
  X(Extension,           "LaunchControl", "Extension",           1, Unguarded, (), (), launch_extension)                                      \
  X(JoinPath,            "LaunchControl", "JoinPath",            2, Unguarded, (), (), launch_join_path)                                      \
  X(HomeDir,             "LaunchControl", "HomeDir",             0, Unguarded, (), (), launch_home_dir)                                       \
  X(TempDir,             "LaunchControl", "TempDir",             0, Unguarded, (), (), launch_temp_dir)                                       \
  X(GetEnv,              "LaunchControl", "GetEnv",              1, Unguarded, (), (), launch_get_env)                                        \
  X(SetEnv,              "LaunchControl", "SetEnv",              2, Unguarded, (), (), launch_set_env)                                        \
  X(GetArgs,             "LaunchControl", "GetArgs",             0, Unguarded, (), (), launch_get_args)                                       \
  X(Platform,            "LaunchControl", "Platform",            0, Unguarded, (), (), launch_platform)                                       \
  X(Hostname,            "LaunchControl", "Hostname",            0, Unguarded, (), (), launch_hostname)                                       \
  X(Username,            "LaunchControl", "Username",            0, Unguarded, (), (), launch_username)                                       \
  X(ProcessId,           "LaunchControl", "ProcessId",           0, Unguarded, (), (), launch_process_id)                                     \
  X(Run,                 "LaunchControl", "Run",                 1, OsExec,    (), (), launch_run)                                            \
  X(RunArgs,             "LaunchControl", "RunArgs",             1, OsExec,    (), (), launch_run_args)                                       \
  X(Shell,               "LaunchControl", "Shell",               1, OsExec,    (), (), launch_shell)                                          \
  X(Exit,                "LaunchControl", "Exit",                1, Unguarded, (), (), launch_exit)                                           \
  X(Get,                 "LaunchControl", "Get",                 1, OsNet,     (Norm(Url, 0)), (Payload), launch_get)                         \
  X(Post,                "LaunchControl", "Post",                2, OsNet,     (Norm(Url, 0), Norm(Payload, 1)), (Payload), launch_post)      \
  X(Put,                 "LaunchControl", "Put",                 2, OsNet,     (Norm(Url, 0), Norm(Payload, 1)), (Payload), launch_put)       \
  X(Download,            "LaunchControl", "Download",            2, OsNet,     (Norm(Url, 0), Norm(Path, 1)), (), launch_download)            \
  X(Upload,              "LaunchControl", "Upload",              2, OsNet,     (Norm(Url, 0), Norm(Path, 1)), (Payload), launch_upload)       \
  X(Request,             "LaunchControl", "Request",             3, OsNet,     (Norm(Url, 0), Norm(Payload, 2)), (Payload), launch_request)     \
  X(PrintErr,            "LaunchControl", "PrintErr",            1, Unguarded, (), (), launch_print_err)                                      \
  X(Flush,               "LaunchControl", "Flush",               0, Unguarded, (), (), launch_flush)                                          \
  X(ReadLine,            "LaunchControl", "ReadLine",            0, Unguarded, (), (), launch_read_line)                                      \
  X(Args,                "LaunchControl", "Args",                0, Unguarded, (), (), launch_args)                                           \
  X(Exec,                "LaunchControl", "Exec",                1, OsExec,    (), (), launch_exec)

// Syscall kinds (the instruction's byte operand). Kind 0 is the bare call
// "transmit", which has no namespace; it takes any number of arguments and
// prints the last. chr and ord are bare calls too. json and re are pure
// computations: no permit, no input check. The arguments are read from the
// last to the first.
#define ORX_SYSCALLS(X)                                                                                                                   \
  X(Transmit,         "",     "transmit",      1,          Unguarded,   (), (), sys_transmit)                                              \
  X(FsAirlock,        "fs",   "airlock",       1,          FsRead,      (Mark(Path, 0)), (Payload), fs_airlock)                            \
  X(FsWrite,          "fs",   "write",         2,          FsWrite,     (Mark(Path, 0), Mark(WriteContent, 1), Mark(Payload, 1)), (), fs_write) \
  X(FsExists,         "fs",   "exists",        1,          FsRead,      (Mark(Path, 0)), (), fs_exists)                                    \
  X(FsDelete,         "fs",   "delete",        1,          FsWrite,     (Mark(Path, 0)), (), fs_delete)                                    \
  X(NetFetch,         "net",  "fetch",         1,          NetTransmit, (Mark(Url, 0)), (Payload), net_fetch)                              \
  X(NetPost,          "net",  "post",          2,          NetTransmit, (Mark(Url, 0), Mark(Payload, 1)), (Payload), net_post)             \
  X(NetListen,        "net",  "listen",        1,          NetTransmit, (), (), net_listen)                                                \
  X(NetAccept,        "net",  "accept",        1,          NetTransmit, (), (), net_accept)                                                \
  X(NetRecv,          "net",  "recv",          1,          NetTransmit, (), (Payload, Header), net_recv)                                   \
  X(NetSend,          "net",  "send",          2,          NetTransmit, (Mark(Payload, 1)), (), net_send)                                  \
  X(NetClose,         "net",  "close",         1,          NetTransmit, (), (), net_close)                                                 \
  X(TimeNow,          "time", "now",           0,          Unguarded,   (), (), time_now)                                                  \
  X(TimeFormat,       "time", "format",        2,          Unguarded,   (), (), time_format)                                               \
  X(TimeDiff,         "time", "diff",          2,          Unguarded,   (), (), time_diff)                                                 \
  X(TimeSleep,        "time", "sleep",         1,          TimeSleep,   (), (), time_sleep)                                                \
  X(TimeParse,        "time", "parse",         1,          Unguarded,   (), (), time_parse)                                                \
  X(TimeComponents,   "time", "components",    1,          Unguarded,   (), (), time_components)                                           \
  X(ProcCpuCount,     "proc", "cpu_count",     0,          Unguarded,   (), (), proc_cpu_count)                                            \
  X(ProcThread,       "proc", "thread",        AtLeast(2), Unguarded,   (), (), proc_thread)                                               \
  X(ProcThreadJoin,   "proc", "thread_join",   1,          Unguarded,   (), (), proc_thread_join)                                          \
  X(ProcThreadPool,   "proc", "thread_pool",   1,          Unguarded,   (), (), proc_thread_pool)                                          \
  X(ProcPoolSubmit,   "proc", "pool_submit",   AtLeast(3), Unguarded,   (), (), proc_pool_submit)                                          \
  X(ProcPoolAwait,    "proc", "pool_await",    1,          Unguarded,   (), (), proc_pool_await)                                           \
  X(ProcPoolShutdown, "proc", "pool_shutdown", 1,          Unguarded,   (), (), proc_pool_shutdown)                                        \
  X(ProcParallelMap,  "proc", "parallel_map",  2,          Unguarded,   (), (), proc_parallel_map)                                         \
  X(ProcParallelFor,  "proc", "parallel_for",  2,          Unguarded,   (), (), proc_parallel_for)                                         \
  X(ProcMutexNew,     "proc", "mutex_new",     0,          Unguarded,   (), (), proc_mutex_new)                                            \
  X(ProcMutexLock,    "proc", "mutex_lock",    1,          Unguarded,   (), (), proc_mutex_lock)                                           \
  X(ProcMutexUnlock,  "proc", "mutex_unlock",  1,          Unguarded,   (), (), proc_mutex_unlock)                                         \
  X(ProcAtomicNew,    "proc", "atomic_new",    1,          Unguarded,   (), (), proc_atomic_new)                                           \
  X(ProcAtomicGet,    "proc", "atomic_get",    1,          Unguarded,   (), (), proc_atomic_get)                                           \
  X(ProcAtomicSet,    "proc", "atomic_set",    2,          Unguarded,   (), (), proc_atomic_set)                                           \
  X(ProcAtomicAdd,    "proc", "atomic_add",    2,          Unguarded,   (), (), proc_atomic_add)                                           \
  X(ProcBarrierNew,   "proc", "barrier_new",   1,          Unguarded,   (), (), proc_barrier_new)                                          \
  X(ProcBarrierWait,  "proc", "barrier_wait",  1,          Unguarded,   (), (), proc_barrier_wait)                                         \
  X(NetConnect,       "net",  "connect",       2,          NetTransmit, (Mark(Url, 0)), (), net_connect)                                   \
  X(NetRequest,       "net",  "request",       4,          NetTransmit.at(1), (Mark(Url, 1), Mark(Payload, 3)), (Payload), net_request)    \
  X(JsonParse,        "json", "parse",         1,          Unguarded,   (), (), json_parse)                                                \
  X(JsonStringify,    "json", "stringify",     1,          Unguarded,   (), (), json_stringify)                                            \
  X(ReMatch,          "re",   "match",         2,          Unguarded,   (), (), re_match)                                                  \
  X(ReFindAll,        "re",   "find_all",      2,          Unguarded,   (), (), re_find_all)                                               \
  X(ReReplace,        "re",   "replace",       3,          Unguarded,   (), (), re_replace)                                                \
  X(ReSplit,          "re",   "split",         2,          Unguarded,   (), (), re_split)                                                  \
  X(Chr,              "",     "chr",           1,          Unguarded,   (), (), sys_chr)                                                   \
  X(Ord,              "",     "ord",           1,          Unguarded,   (), (), sys_ord)

// X(Enumerator, "name"): the capabilities permits grant and guarded
// operations need.
#define ORX_PERMITS(X)            \
  X(FsRead, "fs.read")            \
  X(FsWrite, "fs.write")          \
  X(NetTransmit, "net.transmit")  \
  X(TimeSleep, "time.sleep")      \
  X(OsRead, "os.read")            \
  X(OsWrite, "os.write")          \
  X(OsNet, "os.net")              \
  X(OsExec, "os.exec")

// clang-format on

#define ORX_BUILTIN_ENUMERATOR(e, ...) e,
enum class MathKind : std::uint8_t { ORX_MATH_KINDS(ORX_BUILTIN_ENUMERATOR) };
enum class GfxOpKind : std::uint8_t { ORX_GFX_OPS(ORX_BUILTIN_ENUMERATOR) };
enum class AudioOpKind : std::uint8_t { ORX_AUDIO_OPS(ORX_BUILTIN_ENUMERATOR) };
enum class LaunchOpKind : std::uint8_t { ORX_LAUNCH_OPS(ORX_BUILTIN_ENUMERATOR) };
enum class SyscallKind : std::uint8_t { ORX_SYSCALLS(ORX_BUILTIN_ENUMERATOR) };
enum class Permit : std::uint8_t { Unguarded, ORX_PERMITS(ORX_BUILTIN_ENUMERATOR) };
#undef ORX_BUILTIN_ENUMERATOR

// The permit column of a row: the capability, and the argument whose literal
// text the permit's prefix must cover (the first, unless the row says
// Name.at(i)).
struct Guard {
  Permit permit = Permit::Unguarded;
  std::uint8_t resource = 0;
  constexpr Guard at(int argument) const {
    return Guard{permit, static_cast<std::uint8_t>(argument)};
  }
};
namespace guard {
inline constexpr Guard Unguarded{};
#define ORX_PERMIT_GUARD(e, name) inline constexpr Guard e{Permit::e};
ORX_PERMITS(ORX_PERMIT_GUARD)
#undef ORX_PERMIT_GUARD
}  // namespace guard

// The capabilities' names as permits spell them, by Permit ("" for
// Unguarded).
#define ORX_PERMIT_NAME(e, name) name,
inline constexpr std::string_view kPermitNames[] = {"", ORX_PERMITS(ORX_PERMIT_NAME)};
#undef ORX_PERMIT_NAME

constexpr std::string_view permit_name(Permit permit) {
  return kPermitNames[static_cast<std::size_t>(permit)];
}

// How many arguments an operation takes: exactly `count`, or at least that
// many when `at_least` (a count of further arguments follows them).
struct Arity {
  std::uint8_t count = 0;
  bool at_least = false;
  constexpr Arity(int n) : count(static_cast<std::uint8_t>(n)) {}
};
constexpr Arity AtLeast(int n) {
  Arity arity(n);
  arity.at_least = true;
  return arity;
}

// What the compiler and the permit analyzer see of a row.
struct BuiltinOp {
  std::string_view ns;  // "" for the bare calls: transmit, chr, ord
  std::string_view name;
  Arity arity;
  Permit permit;
  std::uint8_t resource;  // the argument a permit's prefix is tested on
};

#define ORX_BUILTIN_ENTRY(e, ns, name, arity, guarded, checks, received, handler) \
  BuiltinOp{ns, name, Arity(arity), guard::guarded.permit, guard::guarded.resource},
inline constexpr BuiltinOp kMathKinds[] = {ORX_MATH_KINDS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kGfxOps[] = {ORX_GFX_OPS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kAudioOps[] = {ORX_AUDIO_OPS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kLaunchOps[] = {ORX_LAUNCH_OPS(ORX_BUILTIN_ENTRY)};
inline constexpr BuiltinOp kSyscalls[] = {ORX_SYSCALLS(ORX_BUILTIN_ENTRY)};
#undef ORX_BUILTIN_ENTRY

inline constexpr std::size_t kSyscallCount = std::size(kSyscalls);

// Every table, for whoever looks a call up by namespace and name.
inline constexpr std::span<const BuiltinOp> kBuiltinTables[] = {kMathKinds, kGfxOps, kAudioOps,
                                                                kLaunchOps, kSyscalls};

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

// The system-call kind of `ns`.`name` ("" and the name for the bare calls).
constexpr std::optional<std::uint8_t> find_syscall(std::string_view ns, std::string_view name) {
  for (std::size_t i = 0; i < kSyscallCount; ++i) {
    if (kSyscalls[i].ns == ns && kSyscalls[i].name == name) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The guard of a call of `ns`.`name`: the capability it needs (Unguarded,
// also for names that are no operation) and the argument that names the
// resource.
constexpr Guard required_guard(std::string_view ns, std::string_view name) {
  for (std::span<const BuiltinOp> table : kBuiltinTables) {
    for (const BuiltinOp& op : table) {
      if (op.ns == ns && op.name == name) return Guard{op.permit, op.resource};
    }
  }
  return Guard{};
}

// The capability that a call of `ns`.`name` needs, or Unguarded.
constexpr Permit required_permit(std::string_view ns, std::string_view name) {
  return required_guard(ns, name).permit;
}

static_assert(std::size(kMathKinds) == 18);
static_assert(std::size(kGfxOps) == 13);
static_assert(std::size(kAudioOps) == 4);
static_assert(std::size(kLaunchOps) == 45);
static_assert(kSyscallCount == 46);
static_assert(static_cast<int>(LaunchOpKind::Request) == 39);
static_assert(static_cast<int>(LaunchOpKind::Exec) == 44);
static_assert(static_cast<int>(SyscallKind::TimeNow) == 12);
static_assert(static_cast<int>(SyscallKind::ProcBarrierWait) == 35);
static_assert(static_cast<int>(SyscallKind::Ord) == 45);
