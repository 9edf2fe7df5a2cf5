// LaunchControl: the file system, paths, the environment, child processes
// and HTTP through curl. Every operation pops its arguments, converts them,
// runs its security checks on the normalised text, performs the operation
// and pushes one result; a failure pushes nothing and names the operation.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "builtins.h"
#include "http.h"
#include "platform.h"
#include "security.h"
#include "text.h"
#include "vm.h"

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

// True when the text holds a NUL character, which no C string can carry.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// ---------------------------------------------------------------------------
// Checks: LaunchControl always checks the normalised form of its texts; a
// block message becomes the operation's failure unchanged.

Status passes(RuleList list, std::string_view text) {
  if (auto block = SecurityEngine::global().check(list, text, true)) return fail(std::move(*block));
  return ok_status();
}
Status path_passes(std::string_view path) {
  return passes(RuleList::Path, path);
}
Status url_passes(std::string_view url) {
  return passes(RuleList::Url, url);
}
Status content_passes(std::string_view content) {
  return passes(RuleList::WriteContent, content);
}
Status payload_passes(std::string_view payload) {
  return passes(RuleList::Payload, payload);
}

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

// Reads the rest of the file into `out`: straight into it, sized once from the file's length when
// it is a regular file, so that a large file is neither copied through a buffer nor moved each time
// the string grows.
int read_all(int fd, std::string& out) {
  constexpr size_t kChunk = 1 << 16;
  struct stat info;
  size_t expected_end = out.size();
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    expected_end += static_cast<size_t>(info.st_size);
    out.reserve(expected_end + kChunk);
  }
  size_t filled = out.size();
  for (;;) {
    size_t room = filled < expected_end ? expected_end - filled : kChunk;
    out.resize(filled + room);
    ssize_t n = ::read(fd, out.data() + filled, room);
    if (n <= 0) {
      int error = n < 0 ? errno : 0;
      out.resize(filled);
      if (error == EINTR) continue;
      return error;
    }
    filled += static_cast<size_t>(n);
  }
}

int open_file(const std::string& path, int flags, mode_t mode, int& fd) {
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? errno : 0;
}

// An open file descriptor, closed when the guard goes out of scope (also
// when a read throws). close_now() closes it early and reports the error of
// close itself, which matters for files written.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens `path` into this guard; 0 or an errno value.
  int open(const std::string& path, int flags, mode_t mode = 0) {
    return open_file(path, flags, mode, fd_);
  }
  int get() const { return fd_; }

  // Closes the descriptor; 0, or the errno value of a failed close (EINTR
  // does not count: the descriptor is released either way).
  int close_now() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
  }

 private:
  int fd_ = -1;
};

int read_file(const std::string& path, std::string& out) {
  FileDescriptor file;
  if (int error = file.open(path, O_RDONLY)) return error;
  return read_all(file.get(), out);
}

// Reads up to `capacity` bytes into `data`; how many were read, or -1 with
// errno set.
ssize_t read_into(int fd, char* data, size_t capacity) {
  size_t filled = 0;
  while (filled < capacity) {
    ssize_t n = ::read(fd, data + filled, capacity - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

// Reads the whole file into the string a program receives. A regular file is
// read straight into the string's own bytes, sized from its length, with no
// copy; a file that turns out longer than its length said, or one that has
// no length (a pipe, a file under /proc), goes through a growing buffer.
int read_file_text(const std::string& path, Str& out) {
  FileDescriptor file;
  if (int error = file.open(path, O_RDONLY)) return error;
  int fd = file.get();
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // One byte more than the length: filling it means the file grew.
    size_t capacity = static_cast<size_t>(info.st_size) + 1;
    bool grew = false;
    int error = 0;
    Str text = Str::write_in_place(capacity, [&](char* data, size_t room) -> size_t {
      prepare_large_buffer(data, room);
      ssize_t n = read_into(fd, data, room);
      if (n < 0) {
        error = errno;
        return 0;
      }
      grew = static_cast<size_t>(n) == room;
      return static_cast<size_t>(n);
    });
    if (error != 0) return error;
    if (!grew) {
      out = std::move(text);
      return 0;
    }
    std::string content(text.view());
    text = Str();
    if (int rest = read_all(fd, content)) return rest;
    out = Str(content);
    return 0;
  }
  std::string content;
  if (int error = read_all(fd, content)) return error;
  out = Str(content);
  return 0;
}

// Writes `data` to a file opened with `flags` (created with 0666 before the
// umask).
int write_file(const std::string& path, std::string_view data, int flags) {
  FileDescriptor file;
  if (int error = file.open(path, O_WRONLY | O_CREAT | flags, 0666)) return error;
  int error = write_all(file.get(), data);
  int closed = file.close_now();
  return error != 0 ? error : closed;
}

// Copies contents and permission bits; the target is created or truncated.
// A target that is the source itself is refused: truncating it first would
// destroy the data being copied.
int copy_file(const std::string& from, const std::string& to, bool& same_file) {
  FileDescriptor in;
  if (int error = in.open(from, O_RDONLY)) return error;
  struct stat source;
  if (fstat(in.get(), &source) != 0) return errno;
  if (S_ISDIR(source.st_mode)) return EISDIR;
  FileDescriptor out;
  if (int error = out.open(to, O_WRONLY | O_CREAT, source.st_mode & 0777)) return error;
  int error = 0;
  struct stat target;
  if (fstat(out.get(), &target) != 0) {
    error = errno;
  } else if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    same_file = true;
  } else if (ftruncate(out.get(), 0) != 0) {
    error = errno;
  } else {
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      if (n == 0) break;
      if ((error = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n))))) break;
    }
    if (error == 0 && fchmod(out.get(), source.st_mode & 07777) != 0) error = errno;
  }
  int closed = out.close_now();
  return error != 0 ? error : closed;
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

// ---------------------------------------------------------------------------
// One call: the popped arguments, their texts and the operation's label.

struct Call {
  VM& vm;
  Op op;
  std::string_view label;
  std::vector<Value> args;
  std::vector<std::string> text;  // the arguments converted by take_texts
};

// Converts the first `n` arguments to text, in argument order; the first
// one that is not a string is the failure.
Status take_texts(Call& call, size_t n) {
  call.text.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Result<Str> text = VM::as_strv(call.args[i], call.label);
    if (!text.ok()) return text.take_error();
    call.text.emplace_back(text->view());
  }
  return ok_status();
}

// Texts handed to the system as C strings: a NUL inside would silently cut
// them short, so they are refused the way the system refuses bad names.
Status no_nul(const Call& call, std::initializer_list<size_t> indexes) {
  for (size_t i : indexes) {
    if (has_nul(call.text[i])) return os_failed(call.label, EINVAL);
  }
  return ok_status();
}

Status done(VM& vm, Value result) {
  vm.push(std::move(result));
  return ok_status();
}

Status done_text(VM& vm, std::string_view text) {
  return done(vm, Value::string(text));
}

Status done_external(VM& vm, std::string_view text) {
  vm.push_external_string(Str(text));
  return ok_status();
}

// Pushes Vacuum when `error` is 0, else fails with the system's text.
Status vacuum_or(const Call& call, int error) {
  if (error != 0) return os_failed(call.label, error);
  return done(call.vm, Value());
}

// A new list of Strings.
Status done_list(VM& vm, std::vector<Value> items) {
  size_t units = items.size() > 0 ? items.size() : 1;
  size_t index = vm.alloc(List{std::move(items)}, units);
  return done(vm, Value::object(index));
}

// --- file system -----------------------------------------------------------

// Move, Rename and Copy: (from, to), both paths checked in order.
Status two_paths(Call& call) {
  ORX_TRY(take_texts(call, 2));
  const std::string& from = call.text[0];
  const std::string& to = call.text[1];
  ORX_TRY(path_passes(from));
  ORX_TRY(path_passes(to));
  ORX_TRY(no_nul(call, {0, 1}));
  if (call.op != Op::Copy)
    return vacuum_or(call, ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
  bool same_file = false;
  int error = copy_file(from, to, same_file);
  if (same_file) return op_failed(call.label, "source and destination are the same file");
  return vacuum_or(call, error);
}

// Delete, DeleteDir, MakeDir, SetCurrentDirectory: one checked path.
Status one_path(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& path = call.text[0];
  ORX_TRY(path_passes(path));
  ORX_TRY(no_nul(call, {0}));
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

// WriteFile, AppendFile: (path, content), path then content checked; the
// content is written as given, not in its normalised form.
Status write_op(Call& call) {
  ORX_TRY(take_texts(call, 2));
  const std::string& path = call.text[0];
  ORX_TRY(path_passes(path));
  ORX_TRY(content_passes(call.text[1]));
  ORX_TRY(no_nul(call, {0}));
  int flags = call.op == Op::AppendFile ? O_APPEND : O_TRUNC;
  return vacuum_or(call, write_file(path, call.text[1], flags));
}

Status read_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& path = call.text[0];
  ORX_TRY(path_passes(path));
  ORX_TRY(no_nul(call, {0}));
  Str content;
  int error = 0;
  try {
    error = read_file_text(path, content);
  } catch (const std::bad_alloc&) {
    content = Str();
    return op_failed(call.label, "file too large to hold in memory");
  }
  if (error != 0) return os_failed(call.label, error);
  // The contents' form is checked by the normalising scan itself.
  std::optional<std::string> canonical = normalize_if_utf8(content.view());
  if (!canonical) return op_failed(call.label, "stream did not contain valid UTF-8");
  if (auto block = SecurityEngine::global().check_canonical(RuleList::Payload, *canonical))
    return fail(std::move(*block));
  canonical.reset();
  call.vm.push_external_string(std::move(content));
  return ok_status();
}

// Exists, IsFile, IsDir: never fail; any error is false.
Status probe_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& path = call.text[0];
  struct stat info;
  bool found = !has_nul(path) && ::stat(path.c_str(), &info) == 0;
  bool answer = found && (call.op == Op::Exists   ? true
                          : call.op == Op::IsFile ? S_ISREG(info.st_mode)
                                                  : S_ISDIR(info.st_mode));
  return done(call.vm, Value::boolean(answer));
}

Status list_dir(Call& call) {
  ORX_TRY(take_texts(call, 1));
  ORX_TRY(no_nul(call, {0}));
  DIR* dir = ::opendir(call.text[0].c_str());
  if (dir == nullptr) return os_failed(call.label, errno);
  std::vector<Value> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(Value::string(lossy_utf8(name)));
  }
  ::closedir(dir);
  return done_list(call.vm, std::move(names));
}

Status file_size(Call& call) {
  ORX_TRY(take_texts(call, 1));
  ORX_TRY(no_nul(call, {0}));
  struct stat info;
  if (::stat(call.text[0].c_str(), &info) != 0) return os_failed(call.label, errno);
  return done(call.vm, Value::number(static_cast<double>(info.st_size)));
}

// The canonical path, or the argument unchanged when there is none.
Status absolute_path(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& path = call.text[0];
  if (!has_nul(path)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      std::string canonical = lossy_utf8(resolved);
      std::free(resolved);
      return done_text(call.vm, canonical);
    }
  }
  return done(call.vm, std::move(call.args[0]));
}

// BaseName, DirName, Extension, JoinPath: text only, never fail.
Status path_text(Call& call) {
  ORX_TRY(take_texts(call, call.op == Op::JoinPath ? 2 : 1));
  const std::string& path = call.text[0];
  switch (call.op) {
    case Op::BaseName:
      return done_text(call.vm, base_name(path));
    case Op::DirName:
      return done_text(call.vm, dir_name(path));
    case Op::Extension:
      return done_text(call.vm, extension(path));
    default:  // JoinPath
      return done_text(call.vm, join_path(path, call.text[1]));
  }
}

// --- environment -------------------------------------------------------------

Status get_env(Call& call) {
  ORX_TRY(take_texts(call, 1));
  const std::string& name = call.text[0];
  // Names the system cannot hold are unset (a NUL would cut the name short
  // and "=" would match inside another variable's entry).
  std::optional<std::string> value;
  if (!name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos)
    value = env_get(name);
  if (!value || !is_valid_utf8(*value)) value = std::string();
  return done_external(call.vm, *value);
}

Status set_env(Call& call) {
  ORX_TRY(take_texts(call, 2));
  Status set = env_set(call.text[0], call.text[1]);
  if (!set.ok()) return op_failed(call.label, set.error());
  return done(call.vm, Value());
}

Status get_args(Call& call) {
  std::vector<Value> items;
  for (const std::string& arg : process_arguments())
    items.push_back(Value::string(lossy_utf8(arg)));
  return done_list(call.vm, std::move(items));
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
  ORX_TRY(take_texts(call, 1));
  ORX_TRY(no_nul(call, {0}));
  return run_captured(call, shell_spec(call.text[0]));
}

// RunArgs: a list of strings, the program first; no shell is involved.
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
    if (has_nul(arg->view())) return os_failed(call.label, EINVAL);
    spec.argv.emplace_back(arg->view());
  }
  return run_captured(call, std::move(spec));
}

// Shell: the streams are shared; the result is the exit code, or -1 when a
// signal ended the shell.
Status shell_op(Call& call) {
  ORX_TRY(take_texts(call, 1));
  ORX_TRY(no_nul(call, {0}));
  ProcessSpec spec = shell_spec(call.text[0]);
  spec.input = InputMode::Inherit;
  spec.output = OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  // What the program printed so far must come out before the shell's output.
  std::fflush(stdout);
  std::fflush(stderr);
  Result<ProcessResult> ran = run_process(spec);
  if (!ran.ok()) return op_failed(call.label, ran.error());
  return done(call.vm, Value::number(ran->exit_code));
}

[[noreturn]] void exit_now(double code) {
  // Output already printed is flushed; nothing else runs.
  std::fflush(nullptr);
  std::_Exit(exit_status_of(code));
}

Status exit_op(Call& call) {
  Result<double> code = VM::as_num(call.args[0], call.label);
  if (!code.ok()) return code.take_error();
  exit_now(*code);
}

// --- HTTP ----------------------------------------------------------------------

// Runs the transfer, checking every redirect target with the same URL check
// as the URL itself, and pushes the response body after its payload check.
Status curl_response(Call& call, const CurlRequest& request) {
  Result<std::string> body = run_curl_request(request, url_passes);
  if (!body.ok()) return body.take_error();
  ORX_TRY(payload_passes(*body));
  return done_external(call.vm, *body);
}

// The URL and bodies go to curl exactly as passed, not normalised.
Status http_op(Call& call) {
  size_t count = kLaunchOps[static_cast<size_t>(call.op)].arity;
  ORX_TRY(take_texts(call, count));
  const std::string& url = call.text[0];
  ORX_TRY(url_passes(url));
  switch (call.op) {
    case Op::Get:
      return curl_response(call, curl_get(url));
    case Op::Post:
      ORX_TRY(payload_passes(call.text[1]));
      return curl_response(call, curl_post(url, call.text[1]));
    case Op::Put:
      ORX_TRY(payload_passes(call.text[1]));
      return curl_response(call, curl_put(url, call.text[1]));
    case Op::Download: {
      ORX_TRY(path_passes(call.text[1]));
      // The downloaded data goes into the file and is not examined.
      Result<std::string> ran = run_curl_request(curl_download(url, call.text[1]), url_passes);
      if (!ran.ok()) return ran.take_error();
      return done(call.vm, Value());
    }
    case Op::Upload:
      ORX_TRY(path_passes(call.text[1]));
      return curl_response(call, curl_upload(url, call.text[1]));
    default: {  // Request (url, method, body); an empty body is not sent
      const std::string& body = call.text[2];
      if (!body.empty()) ORX_TRY(payload_passes(body));
      Result<CurlRequest> request = curl_request(url, call.text[1], body);
      if (!request.ok()) return request.take_error();
      return curl_response(call, *request);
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
      return done_text(call.vm, cwd);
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
      return done_text(call.vm, lossy_utf8(first_env({"HOME", "USERPROFILE"}).value_or("")));
    case Op::TempDir:
      return done_text(call.vm,
                       lossy_utf8(env_get("TMPDIR").value_or(user_temp_dir().value_or("/tmp"))));
    case Op::GetEnv:
      return get_env(call);
    case Op::SetEnv:
      return set_env(call);
    case Op::GetArgs:
      return get_args(call);
    case Op::Platform:
      return done_text(call.vm, platform_name());
    case Op::Hostname:
      return done_text(call.vm, hostname());
    case Op::Username:
      return done_text(call.vm,
                       lossy_utf8(first_env({"USER", "USERNAME", "LOGNAME"}).value_or("")));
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
  Op kind = static_cast<Op>(op);
  Call call{*this, kind, label_of(kind), std::move(args).value(), {}};
  return dispatch(call);
}
