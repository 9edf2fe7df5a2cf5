// Files and directories. Every function that fails returns the system's
// error as os_failure gives it (the text of os_error_text, the code in
// Error::os_code). A path holding a NUL character is refused with EINVAL:
// the system would read it only up to the NUL, which names another file than
// the one the caller checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// ---- Reading ------------------------------------------------------------------

// A reference to the caller's callable size_t(char* data, size_t capacity),
// which writes at most `capacity` bytes at `data` and returns how many it
// wrote. Valid only during the call it is passed to.
class FillBytes {
 public:
  template <class Fill>
  FillBytes(Fill& fill)
      : object_(&fill), call_([](void* object, char* data, size_t capacity) -> size_t {
          return (*static_cast<Fill*>(object))(data, capacity);
        }) {}
  size_t operator()(char* data, size_t capacity) const { return call_(object_, data, capacity); }

 private:
  void* object_;
  size_t (*call_)(void*, char*, size_t);
};

// Where read_file puts a file's bytes: storage of the caller's own type, so
// that a file read into the caller's strings is never copied on the way.
class ReadSink {
 public:
  // Replaces what the sink holds with bytes written in place: calls `fill`
  // once with room for `capacity` bytes and keeps as many as it reports.
  // Returns a view of what the sink then holds.
  virtual std::string_view write_in_place(size_t capacity, FillBytes fill) = 0;
  // Replaces what the sink holds with `bytes`.
  virtual void assign(std::string&& bytes) = 0;

 protected:
  ~ReadSink() = default;
};

// A std::string as a ReadSink.
class StringSink final : public ReadSink {
 public:
  std::string_view write_in_place(size_t capacity, FillBytes fill) override;
  void assign(std::string&& bytes) override { text = std::move(bytes); }

  std::string text;
};

// Reads the whole file into `sink` (raw bytes). A regular file is read in
// one piece into room sized from its length; a file that turns out longer,
// or one without a length (a pipe, a file under /proc), goes through a
// growing buffer. Contents that do not fit in memory fail with "file too
// large to hold in memory". After a failure the sink's contents are
// unspecified.
Status read_file(const std::string& path, ReadSink& sink);

// The whole file as raw bytes.
Result<std::string> read_file_bytes(const std::string& path);

// The whole file as UTF-8 text; a file that is not valid UTF-8 fails with
// "stream did not contain valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

// All of standard input, up to its end, as UTF-8 text (the same failure as
// read_text_file for text that is not).
Result<std::string> read_standard_input_text();

// ---- Writing ------------------------------------------------------------------

enum class WriteMode : uint8_t { Truncate, Append };

// Creates the file if needed (mode 0666 before the process mask), truncates
// it or appends to it, and writes all of `data`. A failure that the system
// reports only when the file is closed counts too.
Status write_file(const std::string& path, std::string_view data,
                  WriteMode mode = WriteMode::Truncate);

// Whether copy_file may write into an existing file or makes a new one.
enum class CopyTarget : uint8_t { CreateOrTruncate, CreateNew };

// Copies the contents and permission bits of `from` to `to`, which is
// created or truncated (CreateNew: created, an existing entry, a symbolic
// link included, fails with EEXIST). A directory is refused (EISDIR), and so
// is a target that is the source itself ("source and destination are the
// same file"): truncating it would destroy the data being copied.
Status copy_file(const std::string& from, const std::string& to,
                 CopyTarget target = CopyTarget::CreateOrTruncate);

// ---- Names and directories ----------------------------------------------------

// A plain rename of the system (no copying across file systems).
Status rename_path(const std::string& from, const std::string& to);
// Removes a file (not a directory).
Status remove_file(const std::string& path);
// Removes the directory and everything in it. A symbolic link is removed
// itself, never followed; anything else that is not a directory is refused
// (ENOTDIR). Deep trees do not grow the call stack.
Status remove_tree(const std::string& path);
// Creates one directory with `mode` (before the process mask); an existing
// entry fails with EEXIST.
Status make_dir(const std::string& path, uint32_t mode);
// Creates the directory and every missing parent, with `mode` before the
// process mask; an existing directory is fine and keeps its mode.
Status make_dirs(const std::string& path, uint32_t mode = 0777);
// Creates a new directory, mode 0700, named `prefix` followed by six
// characters that no entry has; returns its path.
Result<std::string> make_unique_dir(const std::string& prefix);
// The names in the directory, without "." and "..", in the order the system
// gives them. An entry that cannot be read ends the list.
Result<std::vector<std::string>> list_directory(const std::string& path);

// The process's working directory (raw bytes).
Result<std::string> current_directory();
// Changes the working directory of the whole process.
Status change_directory(const std::string& path);
// The absolute path with symbolic links, "." and ".." resolved; the path
// must exist.
Result<std::string> canonical_path(const std::string& path);

// ---- Metadata -------------------------------------------------------------------

enum class FileKind : uint8_t { Regular, Directory, SymbolicLink, Other };

struct FileTime {
  int64_t seconds = 0;  // since 1970
  int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

struct FileInfo {
  FileKind kind = FileKind::Other;
  uint64_t size = 0;
  uint32_t permissions = 0;  // the mode's permission bits (07777)
  uint32_t owner = 0;        // user id
  FileTime modified;
};

// Metadata with symbolic links followed.
Result<FileInfo> file_info(const std::string& path);
// Metadata of the entry itself: a symbolic link is not followed.
Result<FileInfo> link_info(const std::string& path);
// What `path` names, links followed; nothing on any failure. Cheaper than
// file_info where the reason does not matter: no error text is made, and a
// short path is never copied to the heap.
std::optional<FileKind> path_kind(const std::string& path);
std::optional<FileKind> path_kind(std::string_view path);
inline bool path_exists(const std::string& path) {
  return path_kind(path).has_value();
}
inline bool path_exists(std::string_view path) {
  return path_kind(path).has_value();
}
// Whether this process may run the file.
bool is_executable(const std::string& path);

// Sets the permission bits.
Status set_permissions(const std::string& path, uint32_t mode);
// Sets the modification and access times to now; a symbolic link is changed
// itself, not followed.
Status touch_entry(const std::string& path);
