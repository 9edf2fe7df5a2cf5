// LaunchControl: the file system, paths, the environment, child processes
// and HTTP through curl. Every operation pops its arguments, converts them,
// runs its security checks on the normalised text, performs the operation
// and pushes one result; a failure pushes nothing and names the operation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "platform.h"
#include "security.h"
#include "text.h"
#include "vm.h"
#include "vm_http.h"

namespace {

using Op = LaunchOpKind;

// "LaunchControl.Name" for every operation, by number.
#define ORX_LAUNCH_LABEL(enumerator, name, arity) "LaunchControl." name,
constexpr std::string_view kLabels[] = {ORX_LAUNCH_OPS(ORX_LAUNCH_LABEL)};
#undef ORX_LAUNCH_LABEL

// Rename is reported as Move: both are the same rename of the system.
std::string_view label_of(Op op) {
  return kLabels[static_cast<size_t>(op == Op::Rename ? Op::Move : op)];
}

// ---------------------------------------------------------------------------
// Failures

[[gnu::cold]] Error op_failed(std::string_view label, std::string_view reason) {
  return fail(fmt::format("{}: {}", label, reason));
}

[[gnu::cold]] Error os_failed(std::string_view label, int error_number) {
  return op_failed(label, os_error_text(error_number));
}

// A text handed to the system as a C string: a NUL inside would silently cut
// it short, so such a text is refused the way the system refuses bad names.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Checks: LaunchControl always checks the normalised form of its texts.

std::optional<std::string> check_path(std::string_view path) {
  return SecurityEngine::global().check(RuleList::Path, path, true);
}
std::optional<std::string> check_url(std::string_view url) {
  return SecurityEngine::global().check(RuleList::Url, url, true);
}
std::optional<std::string> check_content(std::string_view content) {
  return SecurityEngine::global().check(RuleList::WriteContent, content, true);
}
std::optional<std::string> check_payload(std::string_view payload) {
  return SecurityEngine::global().check(RuleList::Payload, payload, true);
}

#define ORX_CHECK(expr)                                                \
  do {                                                                 \
    if (auto orx_block_ = (expr)) return fail(std::move(*orx_block_)); \
  } while (0)

// ---------------------------------------------------------------------------
// File-system primitives. Each returns 0 or an errno value.

int close_keeping_errno(int fd) {
  int saved = errno;
  ::close(fd);
  return saved;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Reads the rest of the file into `out`.
int read_all(int fd, std::string& out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

int open_file(const std::string& path, int flags, mode_t mode, int& fd) {
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? errno : 0;
}

int read_file(const std::string& path, std::string& out) {
  int fd;
  if (int error = open_file(path, O_RDONLY, 0, fd)) return error;
  int error = read_all(fd, out);
  ::close(fd);
  return error;
}

// Writes `data` to a file opened with `flags` (created with 0666 before the
// umask).
int write_file(const std::string& path, std::string_view data, int flags) {
  int fd;
  if (int error = open_file(path, O_WRONLY | O_CREAT | flags, 0666, fd)) return error;
  int error = write_all(fd, data);
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// Copies contents and permission bits; the target is created or truncated.
// A target that is the source itself is refused: truncating it first would
// destroy the data being copied.
int copy_file(const std::string& from, const std::string& to, bool& same_file) {
  int in;
  if (int error = open_file(from, O_RDONLY, 0, in)) return error;
  struct stat source;
  if (fstat(in, &source) != 0) return close_keeping_errno(in);
  if (S_ISDIR(source.st_mode)) {
    ::close(in);
    return EISDIR;
  }
  int out;
  if (int error = open_file(to, O_WRONLY | O_CREAT, source.st_mode & 0777, out)) {
    ::close(in);
    return error;
  }
  int error = 0;
  struct stat target;
  if (fstat(out, &target) != 0) {
    error = errno;
  } else if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    same_file = true;
  } else if (ftruncate(out, 0) != 0) {
    error = errno;
  } else {
    std::string chunk;
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      if ((error = write_all(out, std::string_view(buffer, static_cast<size_t>(n))))) break;
    }
    if (error == 0 && fchmod(out, source.st_mode & 07777) != 0) error = errno;
  }
  ::close(in);
  if (::close(out) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// mkdir -p with mode 0777 before the umask; an existing directory is fine.
int make_dirs(const std::string& path) {
  auto make_last = [&]() -> int {
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    int error = errno;
    struct stat info;
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    return error;
  };
  int error = make_last();
  if (error != ENOENT) return error;
  // Some parent is missing: create every prefix that ends a component. A
  // prefix that exists already (as anything) is left to the final mkdir to
  // report.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    if (path[pos - 1] == '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return errno;
  }
  return make_last();
}

// Removes everything inside the open directory `fd` (which it takes over),
// without following symbolic links. Works with an explicit stack of open
// directories, so the depth of the tree never grows the C++ stack.
int remove_contents(int fd) {
  struct Level {
    DIR* dir;
    std::string name;  // of this directory inside its parent
    bool removed = false;
  };
  std::vector<Level> levels;
  DIR* top = fdopendir(fd);
  if (top == nullptr) return close_keeping_errno(fd);
  levels.push_back({top, {}});
  int error = 0;
  while (!levels.empty() && error == 0) {
    Level& level = levels.back();
    errno = 0;
    dirent* entry = readdir(level.dir);
    if (entry == nullptr) {
      if (errno != 0) {
        error = errno;
        break;
      }
      if (level.removed) {
        // Some systems skip entries of a directory changed while it is read:
        // go over it again until a pass removes nothing.
        level.removed = false;
        rewinddir(level.dir);
        continue;
      }
      std::string name = std::move(level.name);
      closedir(level.dir);
      levels.pop_back();
      if (!levels.empty()) {
        if (unlinkat(dirfd(levels.back().dir), name.c_str(), AT_REMOVEDIR) != 0) error = errno;
        levels.back().removed = true;
      }
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    int parent = dirfd(level.dir);
    struct stat info;
    if (fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      error = errno;
      break;
    }
    if (S_ISDIR(info.st_mode)) {
      int child = openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        error = errno;
        break;
      }
      DIR* dir = fdopendir(child);
      if (dir == nullptr) {
        error = close_keeping_errno(child);
        break;
      }
      levels.push_back({dir, std::string(name)});
      continue;
    }
    if (unlinkat(parent, entry->d_name, 0) != 0 && errno != ENOENT) {
      error = errno;
      break;
    }
    level.removed = true;
  }
  for (Level& level : levels) closedir(level.dir);
  return error;
}

// rm -r: the directory and everything in it. A symbolic link is removed
// itself, never followed; anything else that is not a directory is refused.
int remove_tree(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return errno;
  if (S_ISLNK(info.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (int error = remove_contents(fd)) return error;
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int current_directory(std::string& out) {
  std::vector<char> buffer(PATH_MAX > 0 ? PATH_MAX : 4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      out = lossy_utf8(buffer.data());
      return 0;
    }
    if (errno != ERANGE) return errno;
    buffer.resize(buffer.size() * 2);
  }
}

// ---------------------------------------------------------------------------
// Paths as text. A path is split into components at "/"; empty components
// and "." components after the first are not components at all, a leading
// "/" is the root and a leading "." the current directory.

enum class Part : uint8_t { Root, Current, Parent, Normal };

struct Component {
  Part part;
  size_t begin, end;  // byte range in the path
};

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  size_t pos = 0;
  if (path.starts_with('/')) {
    out.push_back({Part::Root, 0, 1});
    pos = 1;
  }
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (name == ".") {
      if (pos == 0) out.push_back({Part::Current, pos, end});
    } else if (name == "..") {
      out.push_back({Part::Parent, pos, end});
    } else if (!name.empty()) {
      out.push_back({Part::Normal, pos, end});
    }
    pos = end + 1;
  }
  return out;
}

std::string_view base_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().part != Part::Normal) return {};
  return path.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

std::string_view dir_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().part == Part::Root) return {};
  if (parts.size() == 1) return {};
  return path.substr(0, parts[parts.size() - 2].end);
}

std::string_view extension(std::string_view path) {
  std::string_view name = base_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string join_path(std::string_view a, std::string_view b) {
  if (b.starts_with('/')) return std::string(b);
  std::string out(a);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += b;
  return out;
}

// ---------------------------------------------------------------------------
// Process information

// The value of the first of `names` that is set.
std::optional<std::string> first_env(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env_get(name)) return value;
  }
  return std::nullopt;
}

// The per-user temporary directory the system reports, if it has one.
std::optional<std::string> user_temp_dir() {
#if defined(__APPLE__) && defined(_CS_DARWIN_USER_TEMP_DIR)
  char buffer[PATH_MAX];
  size_t n = confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
  if (n > 0 && n <= sizeof buffer) return std::string(buffer);
#endif
  return std::nullopt;
}

// The command-line arguments of this process, the program path first.
std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
#if defined(__APPLE__)
  int count = *_NSGetArgc();
  char** argv = *_NSGetArgv();
  for (int i = 0; i < count; ++i) args.emplace_back(argv[i]);
#else
  std::string text;
  if (read_file("/proc/self/cmdline", text) == 0) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\0', pos);
      if (end == std::string::npos) end = text.size();
      args.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
  }
#endif
  return args;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string hostname() {
  if (auto name = first_env({"HOSTNAME", "COMPUTERNAME"})) return lossy_utf8(*name);
  std::string text;
  if (read_file("/proc/sys/kernel/hostname", text) == 0) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return lossy_utf8(std::string_view(text).substr(begin, end - begin));
  }
  return "localhost";
}

// Exit status from a program's number: truncated, clamped to 32 bits, NaN 0.
int exit_status_of(double code) {
  if (std::isnan(code)) return 0;
  if (code <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (code >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int>(code);
}

// ---------------------------------------------------------------------------
// Child processes

ProcessSpec shell_spec(std::string_view command) {
  ProcessSpec spec;
  spec.argv = {"sh", "-c", std::string(command)};
  return spec;
}

// curl may speak many protocols, and the URL rules stop only a few of them:
// the HTTP operations allow HTTP and HTTPS only, for the URL and redirects.
std::vector<std::string> http_only(std::vector<std::string> args) {
  static constexpr size_t kCommonEntries = 4;
  args.insert(args.begin() + kCommonEntries,
              {"--proto", "=http,https", "--proto-redir", "=http,https"});
  return args;
}

// ---------------------------------------------------------------------------
// One call: the popped arguments and conversions with the operation's label.

struct Call {
  VM& vm;
  Op op;
  std::string_view label;
  std::vector<Value> args;

  Result<Str> text(size_t i) const { return VM::as_strv(args[i], label); }
  Result<double> number(size_t i) const { return VM::as_num(args[i], label); }
};

#define ORX_TEXT(var, call, i)                    \
  Result<Str> var##_r = (call).text(i);           \
  if (!var##_r.ok()) return var##_r.take_error(); \
  Str var = std::move(var##_r).value()

// A path as a C string; NUL inside is refused as the system refuses it.
Result<std::string> os_path(const Call& call, std::string_view path) {
  if (has_nul(path)) return os_failed(call.label, EINVAL);
  return std::string(path);
}

#define ORX_OS_PATH(var, call, text)                     \
  Result<std::string> var##_r = os_path((call), (text)); \
  if (!var##_r.ok()) return var##_r.take_error();        \
  const std::string& var = var##_r.value()

Status done(VM& vm, Value result) {
  vm.push(std::move(result));
  return ok_status();
}

Status done_external(VM& vm, std::string text) {
  vm.push_external_string(Str(text));
  return ok_status();
}

// Pushes Vacuum when `error` is 0, else fails with the system's text.
Status vacuum_or(const Call& call, int error) {
  if (error != 0) return os_failed(call.label, error);
  return done(call.vm, Value());
}

// --- file system -----------------------------------------------------------

// Move, Rename and Copy: (from, to), both paths checked in order.
Status two_paths(Call& call) {
  ORX_TEXT(from, call, 0);
  ORX_TEXT(to, call, 1);
  ORX_CHECK(check_path(from));
  ORX_CHECK(check_path(to));
  ORX_OS_PATH(from_path, call, from);
  ORX_OS_PATH(to_path, call, to);
  if (call.op != Op::Copy) {
    return vacuum_or(call, ::rename(from_path.c_str(), to_path.c_str()) == 0 ? 0 : errno);
  }
  bool same_file = false;
  int error = copy_file(from_path, to_path, same_file);
  if (same_file) return op_failed(call.label, "source and destination are the same file");
  return vacuum_or(call, error);
}

// Delete, DeleteDir, MakeDir, SetCurrentDirectory: one checked path.
Status one_path(Call& call) {
  ORX_TEXT(text, call, 0);
  ORX_CHECK(check_path(text));
  ORX_OS_PATH(path, call, text);
  int error = 0;
  switch (call.op) {
    case Op::Delete:
      if (::unlink(path.c_str()) != 0) error = errno;
      break;
    case Op::DeleteDir:
      error = remove_tree(path);
      break;
    case Op::MakeDir:
      error = make_dirs(path);
      break;
    default:  // SetCurrentDirectory
      if (::chdir(path.c_str()) != 0) error = errno;
      break;
  }
  return vacuum_or(call, error);
}

// WriteFile, AppendFile: (path, content), path then content checked.
Status write_op(Call& call) {
  ORX_TEXT(text, call, 0);
  ORX_TEXT(content, call, 1);
  ORX_CHECK(check_path(text));
  ORX_CHECK(check_content(content));
  ORX_OS_PATH(path, call, text);
  int flags = call.op == Op::AppendFile ? O_APPEND : O_TRUNC;
  return vacuum_or(call, write_file(path, content, flags));
}

Status read_op(Call& call) {
  ORX_TEXT(text, call, 0);
  ORX_CHECK(check_path(text));
  ORX_OS_PATH(path, call, text);
  std::string content;
  if (int error = read_file(path, content)) return os_failed(call.label, error);
  if (!is_valid_utf8(content)) return op_failed(call.label, "stream did not contain valid UTF-8");
  ORX_CHECK(check_payload(content));
  return done_external(call.vm, std::move(content));
}

// Exists, IsFile, IsDir: never fail; any error is false.
Status probe_op(Call& call) {
  ORX_TEXT(text, call, 0);
  struct stat info;
  bool found = !has_nul(text) && ::stat(std::string(text).c_str(), &info) == 0;
  bool answer = found && (call.op == Op::Exists   ? true
                          : call.op == Op::IsFile ? S_ISREG(info.st_mode)
                                                  : S_ISDIR(info.st_mode));
  return done(call.vm, Value::boolean(answer));
}

Status list_dir(Call& call) {
  ORX_TEXT(text, call, 0);
  ORX_OS_PATH(path, call, text);
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_failed(call.label, errno);
  std::vector<Value> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(Value::string(lossy_utf8(name)));
  }
  ::closedir(dir);
  size_t count = names.size();
  size_t index = call.vm.alloc(List{std::move(names)}, count > 0 ? count : 1);
  return done(call.vm, Value::object(index));
}

Status file_size(Call& call) {
  ORX_TEXT(text, call, 0);
  ORX_OS_PATH(path, call, text);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return os_failed(call.label, errno);
  return done(call.vm, Value::number(static_cast<double>(info.st_size)));
}

Status absolute_path(Call& call) {
  ORX_TEXT(text, call, 0);
  if (!has_nul(text)) {
    if (char* resolved = ::realpath(std::string(text).c_str(), nullptr)) {
      std::string path = lossy_utf8(resolved);
      std::free(resolved);
      return done(call.vm, Value::string(path));
    }
  }
  return done(call.vm, Value::string(std::move(text)));
}

Status path_text(Call& call) {
  ORX_TEXT(path, call, 0);
  switch (call.op) {
    case Op::BaseName:
      return done(call.vm, Value::string(base_name(path)));
    case Op::DirName:
      return done(call.vm, Value::string(dir_name(path)));
    case Op::Extension:
      return done(call.vm, Value::string(extension(path)));
    default: {  // JoinPath
      ORX_TEXT(tail, call, 1);
      return done(call.vm, Value::string(join_path(path, tail)));
    }
  }
}

// --- environment -------------------------------------------------------------

Status get_env(Call& call) {
  ORX_TEXT(name, call, 0);
  // Names the system cannot hold are unset (a NUL would cut the name short
  // and "=" would match inside another variable's entry).
  std::optional<std::string> value;
  if (!name.empty() &&
      name.view().find_first_of(std::string_view("=\0", 2)) == std::string_view::npos)
    value = env_get(std::string(name));
  if (!value || !is_valid_utf8(*value)) value = std::string();
  return done_external(call.vm, std::move(*value));
}

Status set_env(Call& call) {
  ORX_TEXT(name, call, 0);
  ORX_TEXT(value, call, 1);
  Status set = env_set(std::string(name), std::string(value));
  if (!set.ok()) return op_failed(call.label, set.error());
  return done(call.vm, Value());
}

Status get_args(Call& call) {
  std::vector<Value> items;
  for (const std::string& arg : process_arguments())
    items.push_back(Value::string(lossy_utf8(arg)));
  size_t count = items.size();
  size_t index = call.vm.alloc(List{std::move(items)}, count > 0 ? count : 1);
  return done(call.vm, Value::object(index));
}

// --- processes -----------------------------------------------------------------

// Run and RunArgs: output captured, input from nothing; the result is the
// standard output, whatever the exit status.
Status run_captured(const Call& call, ProcessSpec spec) {
  spec.input = InputMode::Null;
  spec.output = OutputMode::Capture;
  spec.error = OutputMode::Capture;
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call.label, ran.error());
  return done_external(call.vm, lossy_utf8(ran->output));
}

Status run_op(Call& call) {
  ORX_TEXT(command, call, 0);
  if (has_nul(command)) return os_failed(call.label, EINVAL);
  return run_captured(call, shell_spec(command));
}

Status run_args(Call& call) {
  const Value& list = call.args[0];
  if (!list.is_object()) {
    return op_failed(call.label, fmt::format("expected a list, got {}", debug_value(list)));
  }
  Result<std::vector<Value>> items = call.vm.as_list(list.as_object());
  if (!items.ok()) return op_failed(call.label, items.error());
  if (items->empty()) return op_failed(call.label, "empty argument list");
  ProcessSpec spec;
  spec.argv.reserve(items->size());
  for (const Value& item : *items) {
    Result<Str> arg = VM::as_strv(item, call.label);
    if (!arg.ok()) return arg.take_error();
    spec.argv.emplace_back(arg->view());
  }
  for (const std::string& arg : spec.argv) {
    if (has_nul(arg)) return os_failed(call.label, EINVAL);
  }
  return run_captured(call, std::move(spec));
}

Status shell_op(Call& call) {
  ORX_TEXT(command, call, 0);
  if (has_nul(command)) return os_failed(call.label, EINVAL);
  ProcessSpec spec = shell_spec(command);
  spec.input = InputMode::Inherit;
  spec.output = OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  // The shell writes to the same streams: what the program printed so far
  // must come out first.
  std::fflush(stdout);
  std::fflush(stderr);
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call.label, ran.error());
  return done(call.vm, Value::number(ran->exit_code));
}

Status exit_op(Call& call) {
  Result<double> code = call.number(0);
  if (!code.ok()) return code.take_error();
  // Ends the process at once; output already printed is flushed first.
  std::fflush(nullptr);
  std::_Exit(exit_status_of(*code));
}

// --- HTTP ----------------------------------------------------------------------

Status curl_response(Call& call, const std::vector<std::string>& args) {
  Result<std::string> body = run_curl(http_only(args));
  if (!body.ok()) return body.take_error();
  ORX_CHECK(check_payload(*body));
  return done_external(call.vm, std::move(body).value());
}

Status http_op(Call& call) {
  ORX_TEXT(url, call, 0);
  switch (call.op) {
    case Op::Get:
      ORX_CHECK(check_url(url));
      return curl_response(call, curl_get_args(url.str()));
    case Op::Post:
    case Op::Put: {
      ORX_TEXT(body, call, 1);
      ORX_CHECK(check_url(url));
      ORX_CHECK(check_payload(body));
      auto args = call.op == Op::Post ? curl_post_args(url.str(), body.str())
                                      : curl_put_args(url.str(), body.str());
      return curl_response(call, args);
    }
    case Op::Download:
    case Op::Upload: {
      ORX_TEXT(path, call, 1);
      ORX_CHECK(check_url(url));
      ORX_CHECK(check_path(path));
      if (call.op == Op::Upload)
        return curl_response(call, curl_upload_args(url.str(), path.str()));
      Result<std::string> ran = run_curl(http_only(curl_download_args(url.str(), path.str())));
      if (!ran.ok()) return ran.take_error();
      return done(call.vm, Value());
    }
    default: {  // Request
      ORX_TEXT(method, call, 1);
      ORX_TEXT(body, call, 2);
      ORX_CHECK(check_url(url));
      if (!body.empty()) ORX_CHECK(check_payload(body));
      Result<std::vector<std::string>> args =
          curl_request_args(url.str(), method.str(), body.str());
      if (!args.ok()) return args.take_error();
      return curl_response(call, *args);
    }
  }
}

Status dispatch(Call& call) {
  switch (call.op) {
    case Op::Move:
    case Op::Copy:
    case Op::Rename:
      return two_paths(call);
    case Op::Delete:
    case Op::DeleteDir:
    case Op::MakeDir:
    case Op::SetCurrentDirectory:
      return one_path(call);
    case Op::WriteFile:
    case Op::AppendFile:
      return write_op(call);
    case Op::ReadFile:
      return read_op(call);
    case Op::GetCurrentDirectory: {
      std::string cwd;
      if (int error = current_directory(cwd)) return os_failed(call.label, error);
      return done(call.vm, Value::string(cwd));
    }
    case Op::Exists:
    case Op::IsFile:
    case Op::IsDir:
      return probe_op(call);
    case Op::ListDir:
      return list_dir(call);
    case Op::FileSize:
      return file_size(call);
    case Op::AbsolutePath:
      return absolute_path(call);
    case Op::BaseName:
    case Op::DirName:
    case Op::Extension:
    case Op::JoinPath:
      return path_text(call);
    case Op::HomeDir:
      return done(call.vm,
                  Value::string(lossy_utf8(first_env({"HOME", "USERPROFILE"}).value_or(""))));
    case Op::TempDir: {
      std::string dir = env_get("TMPDIR").value_or(user_temp_dir().value_or("/tmp"));
      return done(call.vm, Value::string(lossy_utf8(dir)));
    }
    case Op::GetEnv:
      return get_env(call);
    case Op::SetEnv:
      return set_env(call);
    case Op::GetArgs:
      return get_args(call);
    case Op::Platform:
      return done(call.vm, Value::string(platform_name()));
    case Op::Hostname:
      return done(call.vm, Value::string(hostname()));
    case Op::Username:
      return done(
          call.vm,
          Value::string(lossy_utf8(first_env({"USER", "USERNAME", "LOGNAME"}).value_or(""))));
    case Op::ProcessId:
      return done(call.vm, Value::number(static_cast<double>(::getpid())));
    case Op::Run:
      return run_op(call);
    case Op::RunArgs:
      return run_args(call);
    case Op::Shell:
      return shell_op(call);
    case Op::Exit:
      return exit_op(call);
    case Op::Get:
    case Op::Post:
    case Op::Put:
    case Op::Download:
    case Op::Upload:
    case Op::Request:
      return http_op(call);
  }
  return fail(fmt::format("LaunchControl: unknown op {}", static_cast<unsigned>(call.op)));
}

}  // namespace

Status VM::execute_launchop(uint32_t op) {
  SecurityEngine::global();
  if (op >= std::size(kLaunchOps)) [[unlikely]]
    return fail(fmt::format("LaunchControl: unknown op {}", op));
  Result<std::vector<Value>> args = pop_args(kLaunchOps[op].arity);
  if (!args.ok()) return args.take_error();
  Call call{*this, static_cast<Op>(op), label_of(static_cast<Op>(op)), std::move(args).value()};
  return dispatch(call);
}
