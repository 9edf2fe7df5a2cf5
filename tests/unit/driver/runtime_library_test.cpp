// The runtime library's places: when a library shipped beside the toolchain
// counts as made for a key, what the key covers, publishing into the compile
// cache, and pruning the cache. Real files in a temporary directory.
#include "runtime_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Sets the modification time of `path` (not following a link) to `seconds`
// after the epoch.
void set_mtime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const std::string kKey(64, 'a');

// A complete shipped library for kKey: the key file written last.
fs::path write_shipped(const TempDir& dir, const fs::path& name) {
  dir.write(name / kRuntimeLibrary, "!<arch>\n");
  dir.write(name / kLinkSettings, "cxx = c++\n");
  EXPECT_TRUE(write_runtime_key_file(dir.path / name / kRuntimeKeyFile, kKey).ok());
  set_mtime(dir.path / name / kRuntimeLibrary, 1000);
  set_mtime(dir.path / name / kLinkSettings, 1000);
  set_mtime(dir.path / name / kRuntimeKeyFile, 2000);
  return dir.path / name;
}

TEST(ShippedRuntime, MatchesOnlyItsOwnCompleteLibrary) {
  TempDir tmp;
  fs::path good = write_shipped(tmp, "good");
  EXPECT_TRUE(shipped_runtime_matches(good, kKey));
  EXPECT_FALSE(shipped_runtime_matches(good, std::string(64, 'b'))) << "another key";
  EXPECT_FALSE(shipped_runtime_matches(good, "")) << "no key";
  EXPECT_FALSE(shipped_runtime_matches(tmp.path / "absent", kKey));

  struct Case {
    const char* what;
    void (*spoil)(const fs::path& dir);
  } cases[] = {
      {"stale key file (other sources)",
       [](const fs::path& dir) {
         ASSERT_TRUE(write_runtime_key_file(dir / kRuntimeKeyFile, std::string(64, 'c')).ok());
       }},
      {"key file missing", [](const fs::path& dir) { fs::remove(dir / kRuntimeKeyFile); }},
      {"archive missing", [](const fs::path& dir) { fs::remove(dir / kRuntimeLibrary); }},
      {"link settings missing", [](const fs::path& dir) { fs::remove(dir / kLinkSettings); }},
      {"archive rebuilt after the key",
       [](const fs::path& dir) { set_mtime(dir / kRuntimeLibrary, 3000); }},
      {"key file holds more than the key",
       [](const fs::path& dir) {
         std::ofstream(dir / kRuntimeKeyFile, std::ios::app) << "extra\n";
       }},
      {"archive is a link",
       [](const fs::path& dir) {
         fs::rename(dir / kRuntimeLibrary, dir / "real.a");
         fs::create_symlink(dir / "real.a", dir / kRuntimeLibrary);
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    fs::path dir = write_shipped(tmp, "case" + std::to_string(index++));
    ASSERT_TRUE(shipped_runtime_matches(dir, kKey)) << c.what;
    c.spoil(dir);
    EXPECT_FALSE(shipped_runtime_matches(dir, kKey)) << c.what;
  }

  // A link to a matching library is not that library.
  fs::create_directory_symlink(good, tmp.path / "link");
  EXPECT_FALSE(shipped_runtime_matches(tmp.path / "link", kKey));
}

// The key covers every file of the runtime folders (names and contents) and
// nothing else of the source tree.
TEST(RuntimeKey, CoversTheRuntimeFoldersOnly) {
  TempDir tmp;
  for (const char* file : {"common/a.h", "host/b.cpp", "vm/c.cpp", "concurrency/d.cpp"}) {
    tmp.write(fs::path("one") / file, file);
    tmp.write(fs::path("two") / file, file);
  }
  std::optional<fs::path> compiler = find_compiler();
  Result<std::string> one = runtime_key(tmp.path / "one", compiler);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->size(), 64u);
  auto key_of_two = [&] {
    Result<std::string> key = runtime_key(tmp.path / "two", compiler);
    EXPECT_TRUE(key.ok());
    return key.ok() ? *key : std::string();
  };
  EXPECT_EQ(key_of_two(), *one) << "same sources elsewhere";

  tmp.write("two/frontend/lexer.cpp", "front end");
  tmp.write("two/driver/main.cpp", "driver");
  EXPECT_EQ(key_of_two(), *one) << "the front end and driver are not part of the runtime";

  tmp.write("two/vm/c.cpp", "vm/c.cpp changed");
  EXPECT_NE(key_of_two(), *one) << "changed source";
  tmp.write("two/vm/c.cpp", "vm/c.cpp");
  EXPECT_EQ(key_of_two(), *one);

  tmp.write("two/host/new.h", "");
  EXPECT_NE(key_of_two(), *one) << "added file";
  fs::remove(tmp.path / "two/host/new.h");

  Result<std::string> other_compiler = runtime_key(tmp.path / "two", fs::path("/no/such/c++"));
  ASSERT_TRUE(other_compiler.ok());
  EXPECT_NE(*other_compiler, *one) << "another compiler";
}

// Sets or removes an environment variable for the test's duration.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// An executable script that prints `version` for --version.
fs::path write_compiler(const TempDir& dir, const fs::path& name, const std::string& version) {
  fs::path file = dir.write(name, "#!/bin/sh\necho '" + version + "'\necho 'more text'\n");
  fs::permissions(file, static_cast<fs::perms>(0755));
  return file;
}

// $CXX comes first; without it the compiler the shipped library was built
// with, while it can be run; else c++ on PATH.
TEST(RuntimeCompiler, CxxThenTheShippedLibrarysCompilerThenCxxOnPath) {
  TempDir tmp;
  fs::path on_path = write_compiler(tmp, "bin/c++", "path c++");
  fs::path built_with = write_compiler(tmp, "toolchain/clang++", "clang");
  fs::path cxx = write_compiler(tmp, "other/g++", "g++");
  ScopedEnv path("PATH", (tmp.path / "other").string() + ":" + (tmp.path / "bin").string());

  ScopedEnv no_cxx("CXX", std::nullopt);
  EXPECT_EQ(find_compiler(built_with), built_with);
  EXPECT_EQ(find_compiler(std::nullopt), on_path);
  EXPECT_EQ(find_compiler(tmp.path / "toolchain" / "absent"), on_path);
  fs::permissions(built_with, static_cast<fs::perms>(0644));
  EXPECT_EQ(find_compiler(built_with), on_path) << "not executable";
  {
    ScopedEnv empty_cxx("CXX", "");
    EXPECT_EQ(find_compiler(std::nullopt), on_path);
  }
  ScopedEnv named("CXX", "g++");
  EXPECT_EQ(find_compiler(built_with), cxx) << "found on PATH";
  ScopedEnv full("CXX", cxx.string());
  EXPECT_EQ(find_compiler(built_with), cxx);
}

// Two names of one compiler are one compiler; an upgraded compiler (another
// version at the same path) and another compiler of the same version are
// others; only the first line of --version counts (the rest may be
// translated).
TEST(RuntimeCompiler, IdentityIsTheRealFileAndTheVersion) {
  TempDir tmp;
  fs::path compiler = write_compiler(tmp, "bin/g++-12", "g++ 12.2.0");
  fs::create_symlink(compiler, tmp.path / "bin" / "c++");
  std::string identity = compiler_identity(compiler);
  EXPECT_EQ(identity, compiler.string() + "\ng++ 12.2.0");
  EXPECT_EQ(compiler_identity(tmp.path / "bin" / "c++"), identity);

  fs::path copy = write_compiler(tmp, "elsewhere/g++-12", "g++ 12.2.0");
  EXPECT_NE(compiler_identity(copy), identity);
  write_compiler(tmp, "bin/g++-12", "g++ 12.3.0");
  EXPECT_NE(compiler_identity(compiler), identity);
  EXPECT_EQ(compiler_identity(tmp.path / "absent"), (tmp.path / "absent").string());
}

// What the build records beside the library reads back; anything else in the
// file (relative paths, more lines, a missing end of line) records nothing.
TEST(RuntimeCompiler, RecordedBesideTheShippedLibrary) {
  TempDir tmp;
  fs::path dir = write_shipped(tmp, "shipped");
  EXPECT_FALSE(shipped_runtime_compiler(dir)) << "none recorded";
  ASSERT_TRUE(
      write_runtime_compiler_file(dir / kRuntimeCompilerFile, {"/usr/bin/clang++-16", {}}).ok());
  std::optional<RuntimeCompiler> read = shipped_runtime_compiler(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->compiler, "/usr/bin/clang++-16");
  EXPECT_EQ(read->toolchain_file, "");
  ASSERT_TRUE(write_runtime_compiler_file(dir / kRuntimeCompilerFile,
                                          {"/usr/bin/aarch64-linux-gnu-g++", "/b/toolchain.cmake"})
                  .ok());
  read = shipped_runtime_compiler(dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->compiler, "/usr/bin/aarch64-linux-gnu-g++");
  EXPECT_EQ(read->toolchain_file, "/b/toolchain.cmake");
  EXPECT_FALSE(write_runtime_compiler_file(dir / kRuntimeCompilerFile, {"c++", {}}).ok());

  for (const char* text : {"c++\n", "/a\n/b\n/c\n", "/usr/bin/c++", "", "\n", "/a\n\n"}) {
    tmp.write("shipped" / fs::path(kRuntimeCompilerFile), text);
    EXPECT_FALSE(shipped_runtime_compiler(dir)) << text;
  }
  fs::remove(dir / kRuntimeCompilerFile);
  tmp.write("elsewhere", "/usr/bin/c++\n");
  fs::create_symlink(tmp.path / "elsewhere", dir / kRuntimeCompilerFile);
  EXPECT_FALSE(shipped_runtime_compiler(dir)) << "a link";
}

// The toolchain's build keys the library it ships with the key `compile`
// computes for the same sources and the compiler it then builds with, the
// one the build recorded (not the first c++ on PATH, which may be another
// compiler): the shipped library of an up-to-date build matches, whichever
// compiler built it. Builds that ship nothing (sanitizers) skip this.
TEST(ShippedRuntime, TheBuildShipsALibraryForItsOwnSourcesAndCompiler) {
  fs::path shipped = fs::path(ORRINVEX_BINARY).parent_path() / "runtime";
  if (!fs::exists(shipped / kRuntimeKeyFile)) GTEST_SKIP() << "this build ships no runtime";
  std::optional<RuntimeCompiler> built_with = shipped_runtime_compiler(shipped);
  ASSERT_TRUE(built_with);
  EXPECT_EQ(built_with->compiler, fs::path(ORRINVEX_CXX_COMPILER));
  ScopedEnv no_cxx("CXX", std::nullopt);
  ScopedEnv path("PATH", "/nonexistent");
  std::optional<fs::path> compiler = find_compiler(built_with->compiler);
  ASSERT_EQ(compiler, fs::path(ORRINVEX_CXX_COMPILER));
  Result<std::string> key = runtime_key(fs::path(ORRINVEX_TEST_DIR) / ".." / "src", compiler);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(read_whole_file(shipped / kRuntimeKeyFile), *key + "\n");
  EXPECT_TRUE(shipped_runtime_matches(shipped, *key));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(RuntimeCache, PublishingMakesACompleteEntry) {
  TempDir tmp;
  tmp.write(fs::path("built") / kRuntimeLibrary, "archive");
  tmp.write(fs::path("built") / kLinkSettings, "settings");
  fs::path root = tmp.path / "cache" / "orrinvex";
  fs::path entry = runtime_cache_entry(root, kKey);
  EXPECT_EQ(entry.filename().string(), "runtime-" + std::string(32, 'a'));
  EXPECT_FALSE(cached_runtime_complete(entry));

  publish_runtime_library(tmp.path / "built", entry);
  EXPECT_TRUE(cached_runtime_complete(entry));
  EXPECT_EQ(read_whole_file(cached_runtime_library(entry) / kRuntimeLibrary), "archive");
  EXPECT_EQ(read_whole_file(cached_runtime_library(entry) / kLinkSettings), "settings");

  // A second publication leaves the first in place and no staging behind.
  tmp.write(fs::path("built") / kRuntimeLibrary, "another archive");
  publish_runtime_library(tmp.path / "built", entry);
  EXPECT_EQ(read_whole_file(cached_runtime_library(entry) / kRuntimeLibrary), "archive");
  EXPECT_EQ(names_in(root), (std::set<std::string>{entry.filename().string()}));

  // An incomplete library is not published.
  fs::path other = runtime_cache_entry(root, std::string(64, 'b'));
  fs::remove(tmp.path / "built" / kLinkSettings);
  publish_runtime_library(tmp.path / "built", other);
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(names_in(root).size(), 1u);
}

// Pruning keeps the most recently used libraries, removes older ones, and
// leaves alone whatever is not a real directory named like a library: links
// (and what they point to), files, other names.
TEST(RuntimeCache, PruningKeepsTheMostRecentlyUsed) {
  TempDir tmp;
  fs::path root = tmp.path / "orrinvex";
  auto entry_name = [](char digit) { return "runtime-" + std::string(32, digit); };
  for (char digit : std::string("12345")) {
    tmp.write(root / entry_name(digit) / "build" / kRuntimeLibrary, "archive");
  }
  // Used in the order 3, 1, 5, 2, 4 (4 most recently).
  set_mtime(root / entry_name('3'), 1000);
  set_mtime(root / entry_name('1'), 2000);
  set_mtime(root / entry_name('5'), 3000);
  set_mtime(root / entry_name('2'), 4000);
  set_mtime(root / entry_name('4'), 5000);

  fs::path elsewhere = tmp.path / "elsewhere";
  tmp.write(elsewhere / "keep.txt", "not the cache's");
  fs::create_directory_symlink(elsewhere, root / entry_name('6'));
  set_mtime(root / entry_name('6'), 10);
  tmp.write(root / entry_name('7'), "a file");
  set_mtime(root / entry_name('7'), 10);
  tmp.write(root / "runtime-short" / "x", "");
  tmp.write(root / (entry_name('8') + ".tmp-123") / "x", "");
  tmp.write(root / "notes.txt", "");
  for (const char* other : {"runtime-short", "notes.txt"}) set_mtime(root / other, 10);

  prune_runtime_cache(root, 3);
  EXPECT_EQ(names_in(root),
            (std::set<std::string>{entry_name('4'), entry_name('2'), entry_name('5'),
                                   entry_name('6'), entry_name('7'), "runtime-short",
                                   entry_name('8') + ".tmp-123", "notes.txt"}));
  EXPECT_EQ(read_whole_file(elsewhere / "keep.txt"), "not the cache's");

  // Using an entry makes it the most recent.
  touch_cached_runtime(root / entry_name('5'));
  prune_runtime_cache(root, 1);
  EXPECT_TRUE(fs::exists(root / entry_name('5')));
  EXPECT_FALSE(fs::exists(root / entry_name('4')));
  EXPECT_FALSE(fs::exists(root / entry_name('2')));
  EXPECT_TRUE(fs::is_symlink(root / entry_name('6')));

  prune_runtime_cache(tmp.path / "absent", 0);  // no cache yet: nothing happens
}

}  // namespace
