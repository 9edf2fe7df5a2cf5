#include "files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

#include "platform.h"
#include "text.h"

namespace {

constexpr size_t kChunk = 1 << 16;

// Refuses what the system would read only up to a NUL.
Status nul_free(const std::string& path) {
  if (has_nul(path)) return os_failure(EINVAL);
  return ok_status();
}

// Status of a system call that returns 0 or -1 with errno set.
Status checked(int rc) {
  if (rc != 0) return os_failure(errno);
  return ok_status();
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

  // Opens `path` into this guard (closed on exec).
  Status open(const std::string& path, int flags, mode_t mode = 0) {
    ORX_TRY(nul_free(path));
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) return os_failure(errno);
    return ok_status();
  }
  int get() const { return fd_; }

  // Closes the descriptor; fails with the error of a failed close (EINTR
  // does not count: the descriptor is released either way).
  Status close_now() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return os_failure(errno);
    return ok_status();
  }

 private:
  int fd_ = -1;
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

// Reads the rest of the file into `out`: straight into it, sized once from
// the file's length when it is a regular file, so that a large file is
// neither copied through a buffer nor moved each time the string grows.
Status read_rest(int fd, std::string& out) {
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
      if (error != 0) return os_failure(error);
      return ok_status();
    }
    filled += static_cast<size_t>(n);
  }
}

// Reads up to `capacity` bytes into `data`; how many were read, or -1 with
// errno set.
ssize_t read_up_to(int fd, char* data, size_t capacity) {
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

Status read_into(const std::string& path, ReadSink& sink) {
  FileDescriptor file;
  ORX_TRY(file.open(path, O_RDONLY));
  int fd = file.get();
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    // One byte more than the length: filling it means the file grew.
    size_t capacity = static_cast<size_t>(info.st_size) + 1;
    bool grew = false;
    int error = 0;
    auto fill = [&](char* data, size_t room) -> size_t {
      prepare_large_buffer(data, room);
      ssize_t n = read_up_to(fd, data, room);
      if (n < 0) {
        error = errno;
        return 0;
      }
      grew = static_cast<size_t>(n) == room;
      return static_cast<size_t>(n);
    };
    std::string_view held = sink.write_in_place(capacity, fill);
    if (error != 0) return os_failure(error);
    if (!grew) return ok_status();
    std::string content(held);
    sink.assign({});
    ORX_TRY(read_rest(fd, content));
    sink.assign(std::move(content));
    return ok_status();
  }
  std::string content;
  ORX_TRY(read_rest(fd, content));
  sink.assign(std::move(content));
  return ok_status();
}

// mode_t's file type as a FileKind.
FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::Regular;
  if (S_ISDIR(mode)) return FileKind::Directory;
  if (S_ISLNK(mode)) return FileKind::SymbolicLink;
  return FileKind::Other;
}

FileInfo info_of(const struct stat& status) {
  FileInfo info;
  info.kind = kind_of(status.st_mode);
  info.size = static_cast<uint64_t>(status.st_size);
  info.permissions = static_cast<uint32_t>(status.st_mode & 07777);
  info.owner = static_cast<uint32_t>(status.st_uid);
#if defined(__APPLE__)
  info.modified = {status.st_mtimespec.tv_sec, status.st_mtimespec.tv_nsec};
#else
  info.modified = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
#endif
  return info;
}

int close_keeping_errno(int fd) {
  int saved = errno;
  ::close(fd);
  return saved;
}

// Removes everything inside the open directory `fd` (which it takes over),
// without following symbolic links. Works with an explicit stack of open
// directories, so the depth of the tree never grows the C++ stack. Returns
// 0 or an errno value. Kept out of line: inlined into remove_tree, GCC 12's
// ThreadSanitizer build takes the freeing of `levels` for a free of a
// pointer into the vector (-Wfree-nonheap-object).
[[gnu::noinline]] int remove_contents(int fd) {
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

}  // namespace

// ---- Reading ------------------------------------------------------------------

std::string_view StringSink::write_in_place(size_t capacity, FillBytes fill) {
  text.resize(capacity);
  size_t size = fill(text.data(), capacity);
  text.resize(size < capacity ? size : capacity);
  return text;
}

Status read_file(const std::string& path, ReadSink& sink) {
  try {
    return read_into(path, sink);
  } catch (const std::bad_alloc&) {
    sink.assign({});
    return fail("file too large to hold in memory");
  }
}

Result<std::string> read_file_bytes(const std::string& path) {
  StringSink sink;
  ORX_TRY(read_file(path, sink));
  return std::move(sink.text);
}

Result<std::string> read_text_file(const std::string& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (bytes.ok() && !is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::string> read_standard_input_text() {
  std::string text;
  try {
    ORX_TRY(read_rest(STDIN_FILENO, text));
  } catch (const std::bad_alloc&) {
    return fail("file too large to hold in memory");
  }
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

// ---- Writing ------------------------------------------------------------------

Status write_file(const std::string& path, std::string_view data, WriteMode mode) {
  FileDescriptor file;
  ORX_TRY(
      file.open(path, O_WRONLY | O_CREAT | (mode == WriteMode::Append ? O_APPEND : O_TRUNC), 0666));
  Status written = write_all(file.get(), data);
  Status closed = file.close_now();
  return written.ok() ? closed : written;
}

Status copy_file(const std::string& from, const std::string& to, CopyTarget mode) {
  ORX_TRY(nul_free(from));
  ORX_TRY(nul_free(to));
  FileDescriptor in;
  ORX_TRY(in.open(from, O_RDONLY));
  struct stat source;
  if (::fstat(in.get(), &source) != 0) return os_failure(errno);
  if (S_ISDIR(source.st_mode)) return os_failure(EISDIR);
  FileDescriptor out;
  int exclusive = mode == CopyTarget::CreateNew ? O_EXCL : 0;
  ORX_TRY(out.open(to, O_WRONLY | O_CREAT | exclusive, source.st_mode & 0777));
  Status copied = ok_status();
  struct stat target;
  if (::fstat(out.get(), &target) != 0) {
    copied = os_failure(errno);
  } else if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) {
    copied = fail("source and destination are the same file");
  } else if (::ftruncate(out.get(), 0) != 0) {
    copied = os_failure(errno);
  } else {
    char buffer[kChunk];
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        copied = os_failure(errno);
        break;
      }
      if (n == 0) break;
      copied = write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n)));
      if (!copied.ok()) break;
    }
    if (copied.ok() && ::fchmod(out.get(), source.st_mode & 07777) != 0) {
      copied = os_failure(errno);
    }
  }
  Status closed = out.close_now();
  return copied.ok() ? closed : copied;
}

// ---- Names and directories ----------------------------------------------------

Status rename_path(const std::string& from, const std::string& to) {
  ORX_TRY(nul_free(from));
  ORX_TRY(nul_free(to));
  return checked(::rename(from.c_str(), to.c_str()));
}

Status remove_file(const std::string& path) {
  ORX_TRY(nul_free(path));
  return checked(::unlink(path.c_str()));
}

Status remove_tree(const std::string& path) {
  ORX_TRY(nul_free(path));
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return os_failure(errno);
  if (S_ISLNK(info.st_mode)) return checked(::unlink(path.c_str()));
  if (!S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  if (int error = remove_contents(fd)) return os_failure(error);
  return checked(::rmdir(path.c_str()));
}

Status make_dir(const std::string& path, uint32_t mode) {
  ORX_TRY(nul_free(path));
  return checked(::mkdir(path.c_str(), static_cast<mode_t>(mode)));
}

Status make_dirs(const std::string& path, uint32_t mode) {
  ORX_TRY(nul_free(path));
  auto make_last = [&]() -> int {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
    int error = errno;
    struct stat info;
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    return error;
  };
  int error = make_last();
  if (error == ENOENT) {
    // Some parent is missing: create every prefix that ends a component. A
    // prefix that exists already (as anything) is left to the final mkdir to
    // report.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
      if (path[pos - 1] == '/') continue;
      std::string prefix = path.substr(0, pos);
      if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return os_failure(errno);
    }
    error = make_last();
  }
  if (error != 0) return os_failure(error);
  return ok_status();
}

Result<std::string> make_unique_dir(const std::string& prefix) {
  ORX_TRY(nul_free(prefix));
  std::string path = prefix + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return os_failure(errno);
  return path;
}

Result<std::vector<std::string>> list_directory(const std::string& path) {
  ORX_TRY(nul_free(path));
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return os_failure(errno);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<std::string> current_directory() {
  std::string buffer(PATH_MAX > 0 ? PATH_MAX : 4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(buffer.find('\0'));
      return buffer;
    }
    if (errno != ERANGE) return os_failure(errno);
    buffer.resize(buffer.size() * 2);
  }
}

Status change_directory(const std::string& path) {
  ORX_TRY(nul_free(path));
  return checked(::chdir(path.c_str()));
}

Result<std::string> canonical_path(const std::string& path) {
  ORX_TRY(nul_free(path));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return os_failure(errno);
  std::string canonical(resolved);
  ::free(resolved);
  return canonical;
}

// ---- Metadata -------------------------------------------------------------------

Result<FileInfo> file_info(const std::string& path) {
  ORX_TRY(nul_free(path));
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return os_failure(errno);
  return info_of(status);
}

Result<FileInfo> link_info(const std::string& path) {
  ORX_TRY(nul_free(path));
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return os_failure(errno);
  return info_of(status);
}

std::optional<FileKind> path_kind(const std::string& path) {
  struct stat status;
  if (has_nul(path) || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return kind_of(status.st_mode);
}

std::optional<FileKind> path_kind(std::string_view path) {
  char buffer[256];
  if (path.size() >= sizeof buffer) return path_kind(std::string(path));
  std::memcpy(buffer, path.data(), path.size());
  buffer[path.size()] = '\0';
  struct stat status;
  if (has_nul(path) || ::stat(buffer, &status) != 0) return std::nullopt;
  return kind_of(status.st_mode);
}

bool is_executable(const std::string& path) {
  return !has_nul(path) && ::access(path.c_str(), X_OK) == 0;
}

Status set_permissions(const std::string& path, uint32_t mode) {
  ORX_TRY(nul_free(path));
  return checked(::chmod(path.c_str(), static_cast<mode_t>(mode)));
}

Status touch_entry(const std::string& path) {
  ORX_TRY(nul_free(path));
  return checked(::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW));
}
