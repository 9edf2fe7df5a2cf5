// The file layer against real files in a temporary directory: the reader's
// sink contract, the one error convention, and the operations whose edge
// cases the LaunchControl, fs and native-builder callers rely on.
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A sink that records how the reader used it.
class RecordingSink final : public ReadSink {
 public:
  // The reader passes a callback that writes straight into this sink's buffer and returns how many
  // bytes it wrote. The returned view points into text, so it lasts only until text changes again.
  std::string_view write_in_place(size_t capacity, FillBytes fill) override {
    capacities.push_back(capacity);
    // The string must have real size before fill runs, since writing past size() into merely
    // reserved space is undefined. The second resize then cuts it back to the count that fill
    // reported.
    text.assign(capacity, '\0');
    text.resize(fill(text.data(), capacity));
    return text;
  }
  void assign(std::string&& bytes) override {
    ++assigned;
    text = std::move(bytes);
  }

  std::vector<size_t> capacities;
  int assigned = 0;
  std::string text;
};

// Appending the character '\0' keeps the NUL inside the string, which a C string would not. For
// "dir/f" the result is "dir/f\0.txt", which a plain system call would read as "dir/f".
std::string nul_path(const fs::path& path) {
  return path.string() + '\0' + ".txt";
}

}  // namespace

// A regular file is written once into room for its length and one byte
// more; a stream without a length arrives through assign.
TEST(Files, ReaderFillsTheSinkInPlaceWhenTheLengthIsKnown) {
  TempDir dir;
  // The content is 200,003 bytes, so the single recorded capacity must be 200,004. The different
  // tail exposes a read that stops early.
  std::string content(200000, 'x');
  content += "end";
  RecordingSink sink;
  ASSERT_TRUE(read_file(dir.write("a.txt", content).string(), sink).ok());
  EXPECT_EQ(sink.text, content);
  EXPECT_EQ(sink.capacities, std::vector<size_t>{content.size() + 1});
  EXPECT_EQ(sink.assigned, 0);

  // Only the text is checked for an empty file, so either route into the sink is acceptable here.
  RecordingSink empty;
  ASSERT_TRUE(read_file(dir.write("empty.txt", "").string(), empty).ok());
  EXPECT_EQ(empty.text, "");

  std::string fifo = (dir.path / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string streamed(100000, 'y');
  // Opening a FIFO blocks until the other end is opened too, and 100,000 bytes exceed the usual
  // Linux pipe buffer, so the writer needs a thread of its own.
  std::thread writer([&] { ASSERT_TRUE(write_file(fifo, streamed).ok()); });
  RecordingSink piped;
  Status read = read_file(fifo, piped);
  // The join comes before the assertion on read. A failed ASSERT returns at once, and destroying a
  // thread that is still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(piped.text, streamed);
  EXPECT_TRUE(piped.capacities.empty());
  EXPECT_EQ(piped.assigned, 1);
}

// Every failure carries the system's text and its code, in one form.
TEST(Files, FailuresCarryTheSystemsTextAndCode) {
  TempDir dir;
  std::string missing = (dir.path / "missing").string();
  std::string file = dir.write("f.txt", "data").string();
  struct Case {
    const char* what;
    Status status;
    int code;
  };
  StringSink sink;
  // The calls run while the table is initialised, in row order and on the same directory. Each is
  // expected to fail without side effects: later rows and the checks after the loop need "missing"
  // to stay absent and "f.txt" to stay a regular file.
  const Case cases[] = {
      {"read missing", read_file(missing, sink), ENOENT},
      {"read directory", read_file(dir.path.string(), sink), EISDIR},
      {"read NUL", read_file(nul_path(dir.path / "f"), sink), EINVAL},
      {"write into missing dir", write_file(missing + "/x", "a"), ENOENT},
      {"remove missing", remove_file(missing), ENOENT},
      {"rename missing", rename_path(missing, file), ENOENT},
      {"change to a file", change_directory(file), ENOTDIR},
      {"tree of a file", remove_tree(file), ENOTDIR},
      {"make existing", make_dir(file, 0700), EEXIST},
      {"make under a file", make_dirs(file + "/sub"), ENOTDIR},
      {"copy directory", copy_file(dir.path.string(), missing), EISDIR},
      {"permissions NUL", set_permissions(nul_path(dir.path / "f"), 0600), EINVAL},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.what;
    EXPECT_EQ(c.status.os_code(), c.code) << c.what;
    EXPECT_EQ(c.status.error(), os_error_text(c.code)) << c.what;
  }
  Result<std::vector<std::string>> listed = list_directory(missing);
  ASSERT_FALSE(listed.ok());
  // The literal pins the wording itself. The loop above compares with os_error_text, so it could
  // not notice a change in that function's format.
  EXPECT_EQ(listed.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(listed.os_code(), ENOENT);
  EXPECT_EQ(canonical_path(missing).os_code(), ENOENT);
  EXPECT_EQ(file_info(missing).os_code(), ENOENT);

  // Byte 0xE9 announces a three-byte UTF-8 sequence, but the file ends there. The failure comes
  // from decoding and not from a system call, so its code is 0, and read_file_bytes accepts the
  // same content.
  Result<std::string> text = read_text_file(dir.write("latin1.txt", "caf\xe9").string());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(text.os_code(), 0);
  EXPECT_EQ(read_file_bytes(dir.write("latin1.txt", "caf\xe9").string()).value(), "caf\xe9");
}

TEST(Files, WritesTruncateOrAppendAndCopiesKeepPermissions) {
  TempDir dir;
  std::string path = (dir.path / "out.txt").string();
  ASSERT_TRUE(write_file(path, "first line that is long\n").ok());
  // The second write is shorter than the first, 6 bytes over 24, so leftovers would show if the
  // file were not truncated.
  ASSERT_TRUE(write_file(path, "short\n").ok());
  // The explicit length carries the NUL into the string; built from the bare literal it would end
  // after "a". Six bytes plus these four give the 10 expected below.
  ASSERT_TRUE(write_file(path, std::string("a\0b\n", 4), WriteMode::Append).ok());
  EXPECT_EQ(read_whole_file(path), std::string("short\na\0b\n", 10));
  ASSERT_TRUE(write_file((dir.path / "new.txt").string(), "x", WriteMode::Append).ok());
  EXPECT_EQ(read_whole_file(dir.path / "new.txt"), "x");

  ASSERT_TRUE(set_permissions(path, 0750).ok());
  std::string copy = (dir.path / "copy.txt").string();
  // The copy target already exists with longer contents and its own mode, so copy_file must both
  // shorten it and replace its permissions with 0750.
  ASSERT_TRUE(write_file(copy, "old and longer contents").ok());
  ASSERT_TRUE(copy_file(path, copy).ok());
  EXPECT_EQ(read_whole_file(copy), read_whole_file(path));
  EXPECT_EQ(file_info(copy)->permissions, 0750u);

  // The target may be the source under another name: it is refused and the
  // data survives.
  fs::create_hard_link(path, dir.path / "hard.txt");
  fs::create_symlink(path, dir.path / "soft.txt");
  // The three names reach one file by the same path, by a second directory entry and through a
  // link. Comparing path strings would catch only the first.
  for (const char* alias : {"out.txt", "hard.txt", "soft.txt"}) {
    Status same = copy_file(path, (dir.path / alias).string());
    ASSERT_FALSE(same.ok()) << alias;
    EXPECT_EQ(same.error(), "source and destination are the same file");
  }
  // A copy that truncated its target before noticing the match would have emptied the source, so
  // the contents are read back after all three attempts.
  EXPECT_EQ(read_whole_file(path), std::string("short\na\0b\n", 10));
}

TEST(Files, DirectoriesAndMetadata) {
  TempDir dir;
  std::string nested = (dir.path / "a" / "b" / "c").string();
  ASSERT_TRUE(make_dirs(nested).ok());
  ASSERT_TRUE(make_dirs(nested).ok());  // existing is fine
  // A doubled separator and a trailing one must both be tolerated when the missing parents are
  // created.
  ASSERT_TRUE(make_dirs(nested + "//d/").ok());
  EXPECT_TRUE(fs::is_directory(nested + "/d"));
  dir.write("a/file.txt", "12345");
  fs::create_symlink(dir.path / "a" / "file.txt", dir.path / "a" / "link");

  Result<std::vector<std::string>> names = list_directory((dir.path / "a").string());
  ASSERT_TRUE(names.ok()) << names.error();
  // Directory entries arrive in no particular order, so they are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "file.txt", "link"}));

  std::string link = (dir.path / "a" / "link").string();
  Result<FileInfo> followed = file_info(link);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->kind, FileKind::Regular);
  EXPECT_EQ(followed->size, 5u);
  EXPECT_EQ(followed->owner, effective_user_id());
  EXPECT_EQ(link_info(link)->kind, FileKind::SymbolicLink);
  EXPECT_EQ(path_kind(link), FileKind::Regular);
  EXPECT_EQ(path_kind(nested), FileKind::Directory);
  EXPECT_EQ(path_kind((dir.path / "none").string()), std::nullopt);
  EXPECT_EQ(path_kind(nul_path(dir.path / "a" / "file")), std::nullopt);
  // Cut off at the NUL, this path would name the existing link and the answer would be true.
  EXPECT_FALSE(path_exists(link + std::string(1, '\0')));
  // A view names only its own bytes, not what follows them in memory, at
  // any length.
  std::string longer = nested + "/d";
  while (longer.size() < 300) longer += "/more";
  ASSERT_TRUE(make_dirs(longer).ok());
  std::string file_after = (dir.path / "a" / "file.txt").string() + "x";
  // The third view drops the last "/more", so the byte after it is a separator and not a
  // terminator. Reading on would name the deeper directory, which is of the same kind.
  for (std::string_view shown : {std::string_view(nested), std::string_view(longer),
                                 std::string_view(longer).substr(0, longer.size() - 5)}) {
    EXPECT_EQ(path_kind(shown), FileKind::Directory) << shown;
  }
  // One byte further the name would be "file.txtx", which does not exist, so reading past the view
  // turns Regular into nullopt.
  EXPECT_EQ(path_kind(std::string_view(file_after).substr(0, file_after.size() - 1)),
            FileKind::Regular);
  EXPECT_EQ(path_kind(std::string_view(longer + "/none")), std::nullopt);

  // A dangling link exists as an entry only.
  fs::create_symlink(dir.path / "gone", dir.path / "dangling");
  EXPECT_FALSE(path_exists((dir.path / "dangling").string()));
  EXPECT_TRUE(link_info((dir.path / "dangling").string()).ok());

  // Touching a link leaves its target's time alone.
  std::string target = (dir.path / "a" / "file.txt").string();
  ASSERT_TRUE(set_permissions(target, 0644).ok());
  // Setting the target two days back makes a touch that follows the link visible as a jump to the
  // present.
  fs::last_write_time(target, fs::file_time_type::clock::now() - std::chrono::hours(48));
  FileTime target_before = file_info(target)->modified;
  ASSERT_TRUE(touch_entry(link).ok());
  EXPECT_EQ(file_info(target)->modified, target_before);
  EXPECT_GT(link_info(link)->modified.seconds, target_before.seconds + 3600);

  EXPECT_FALSE(is_executable(target));
  ASSERT_TRUE(set_permissions(target, 0755).ok());
  EXPECT_TRUE(is_executable(target));
}

TEST(Files, WorkingDirectoryAndCanonicalPaths) {
  TempDir dir;
  fs::create_directories(dir.path / "real" / "sub");
  fs::create_directory_symlink(dir.path / "real", dir.path / "alias");
  // The ".." must be applied after the link is resolved: alias/sub becomes real/sub, whose parent
  // is real. The expected value uses dir.path as it stands, so that path must itself contain no
  // links.
  Result<std::string> canonical = canonical_path((dir.path / "alias" / "sub" / "..").string());
  ASSERT_TRUE(canonical.ok()) << canonical.error();
  EXPECT_EQ(*canonical, (dir.path / "real").string());

  Result<std::string> before = current_directory();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(change_directory((dir.path / "alias").string()).ok());
  Result<std::string> inside = current_directory();
  // The working directory belongs to the whole process. It is restored before inside is asserted,
  // so a failure there cannot leave later tests in a directory that is about to vanish.
  ASSERT_TRUE(change_directory(*before).ok());
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ(*inside, (dir.path / "real").string());
}

TEST(Files, RemoveTreeTakesDirectoriesAndLinksOnly) {
  TempDir dir;
  dir.write("keep/precious.txt", "x");
  dir.write("tree/a/b/leaf.txt", "leaf");
  // A link inside the tree points at a directory outside it. Removal must unlink the entry and not
  // descend, or precious.txt would be lost.
  fs::create_directory_symlink(dir.path / "keep", dir.path / "tree" / "a" / "to-keep");
  ASSERT_TRUE(remove_tree((dir.path / "tree").string()).ok());
  EXPECT_FALSE(fs::exists(dir.path / "tree"));
  EXPECT_TRUE(fs::exists(dir.path / "keep" / "precious.txt"));

  // The same rule holds when the path given is itself a link: the link goes and its target stays.
  fs::create_directory_symlink(dir.path / "keep", dir.path / "alias");
  ASSERT_TRUE(remove_tree((dir.path / "alias").string()).ok());
  EXPECT_FALSE(fs::is_symlink(dir.path / "alias"));
  EXPECT_TRUE(fs::exists(dir.path / "keep" / "precious.txt"));
}
