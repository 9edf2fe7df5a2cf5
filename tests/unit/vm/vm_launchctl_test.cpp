// LaunchControl operations called directly on a VM: the order of the early
// failures, what the stack holds afterwards and which results carry the
// external mark. Behaviour seen by programs is tested end to end in
// tests/programs/launchctl.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "builtins.h"
#include "host_call.h"
#include "loopback.h"
#include "platform.h"
#include "security.h"
#include "vm.h"

namespace {

// Pushes arguments on a VM's stack, calls one launch operation by number and compares the returned
// status and the values left on the stack. Tests on the fixture share its scratch directory and
// VM, and since a result stays on the stack, those that count entries clear it between successful
// calls. The HTTP tests go through a helper that pushes, calls and clears, and they talk to
// in-process servers whose handlers choose the reply from the request target. The last test leaves
// the VM aside and runs a whole program in a child process.
uint32_t op_number(LaunchOpKind op) {
  return static_cast<uint32_t>(op);
}

// googletest builds a new fixture object for each test, so a test starts with an empty stack and
// its own directory. The absolute stack sizes asserted below rely on that.
class LaunchControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep runs in parallel processes, and tests within one
    // process, from sharing files.
    dir_ = std::filesystem::temp_directory_path() /
           ("orx-launchctl-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  // The chunk is empty because no bytecode runs here; operations are entered through call_host.
  VM vm_{Chunk{}};
};

// The number is rejected before the stack is touched, so the pushed value survives, unlike in the
// underflow case below. The literal 45 has to move up when the table grows to include it.
TEST_F(LaunchControlTest, UnknownOperationFailsBeforePopping) {
  vm_.push(Value::string("kept"));
  // The first number past the table (40 before the library operations).
  Status status = vm_.call_host(OpTable::Launch, 45);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "LaunchControl: unknown op 45");
  ASSERT_EQ(vm_.stack.size(), 1u);
  EXPECT_EQ(vm_.stack[0].as_string(), "kept");
}

// Copy takes two arguments. The single one present is popped before the shortage is noticed, and
// it is not put back.
TEST_F(LaunchControlTest, UnderflowDropsWhatWasThere) {
  vm_.push(Value::string("only one"));
  Status status = vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::Copy));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Stack underflow");
  EXPECT_TRUE(vm_.stack.empty());
}

TEST_F(LaunchControlTest, ConversionErrorsComeInArgumentOrderBeforeChecks) {
  struct Case {
    LaunchOpKind op;
    std::vector<Value> args;
    std::string message;
  };
  // The first two rows pair a badly typed argument with a path the rules would block, once on each
  // side, and the type error wins both times. Only the third row, where both arguments are
  // strings, reaches the path check. The last row passes an object index that was never allocated
  // on this VM.
  const Case cases[] = {
      {LaunchOpKind::Copy,
       {Value::number(1), Value::string("../blocked")},
       "LaunchControl.Copy: expected a string, got Float(1.0)"},
      {LaunchOpKind::Rename,
       {Value::string("../blocked"), Value::boolean(true)},
       "LaunchControl.Move: expected a string, got Boolean(true)"},
      {LaunchOpKind::Rename,
       {Value::string("../blocked"), Value::string("b")},
       "RASP BLOCKED [PathTraversal]: '../blocked' matched rule 'path_traversal_dotdot'"},
      {LaunchOpKind::Request,
       {Value::string("http://localhost/"), Value::string("GET"), Value()},
       "LaunchControl.Request: expected a string, got Vacuum"},
      {LaunchOpKind::Exit,
       {Value::string("1")},
       "LaunchControl.Exit: expected a number, got String(\"1\")"},
      {LaunchOpKind::RunArgs,
       {Value::string("ls")},
       "LaunchControl.RunArgs: expected a list, got String(\"ls\")"},
      {LaunchOpKind::RunArgs, {Value::object(12345)}, "LaunchControl.RunArgs: bad heap idx 12345"},
  };
  for (const Case& c : cases) {
    // Arguments go on in source order, the last on top. Nothing clears the stack between rows:
    // each failing call has to have dropped its own arguments, which the last check in the loop
    // confirms.
    for (const Value& arg : c.args) vm_.push(arg);
    Status status = vm_.call_host(OpTable::Launch, op_number(c.op));
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.error(), c.message);
    EXPECT_TRUE(vm_.stack.empty()) << c.message;
  }
}

TEST_F(LaunchControlTest, TextFromOutsideCarriesTheExternalMark) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before ReadFile opens it.
  std::ofstream(path("in.txt")) << "file text";
  ASSERT_EQ(setenv("ORX_LAUNCHCTL_MARK", "env text", 1), 0);
  struct Case {
    LaunchOpKind op;
    std::vector<Value> args;
    std::string result;
    bool external;
  };
  // The mark depends on the operation, not on the value: an unset variable gives an empty text
  // that is still external, while BaseName and JoinPath give unmarked text even from marked
  // arguments.
  const Case cases[] = {
      {LaunchOpKind::ReadFile, {Value::string(path("in.txt"))}, "file text", true},
      {LaunchOpKind::GetEnv, {Value::string("ORX_LAUNCHCTL_MARK")}, "env text", true},
      {LaunchOpKind::GetEnv, {Value::string("ORX_LAUNCHCTL_UNSET")}, "", true},
      {LaunchOpKind::Run, {Value::string("printf 'run text'")}, "run text", true},
      {LaunchOpKind::BaseName, {Value::string("a/b.txt")}, "b.txt", false},
      {LaunchOpKind::JoinPath, {Value::string("a"), Value::string("b")}, "a/b", false},
      {LaunchOpKind::Platform, {}, platform_name(), false},
  };
  for (const Case& c : cases) {
    // Marked arguments are popped without their marks and change nothing.
    for (const Value& arg : c.args) vm_.push_with_mark(arg, true);
    Status status = vm_.call_host(OpTable::Launch, op_number(c.op));
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_EQ(vm_.stack.size(), 1u);
    EXPECT_EQ(vm_.stack[0].as_string(), c.result);
    EXPECT_EQ(vm_.stack[0].external(), c.external) << c.result;
    vm_.stack.clear();
  }
}

// Large files go through the engine's factor screen: whatever they hold,
// wherever it is, the read gives the block message of the rule-by-rule walk
// over the normalised contents, or the contents themselves.
TEST_F(LaunchControlTest, ReadFileOfLargeFilesBlocksAsTheRulesDo) {
  std::string prose;
  static const char* const kWords[] = {"the", "café", "don't", "river", "naïve",  "(see",
                                       "it)", "über", "when",  "union", "e-mail", "of"};
  // 7 and 12 share no factor, so the index visits all twelve words before repeating: 0, 7, 2, 9
  // and so on. The prose thus holds near misses such as a lone "union", an apostrophe and stray
  // brackets, yet must pass.
  for (size_t i = 0; prose.size() < 200000; ++i) prose += std::string(kWords[i * 7 % 12]) + " ";
  struct Case {
    const char* inserted;
    // Counted in bytes, so it must not fall inside a two-byte letter, or the file would stop being
    // UTF-8 and fail to read instead of matching. The word cycle is 65 bytes long: 65535 leaves
    // remainder 15, the space after "don't".
    size_t at;             // offset in the prose (clamped to its end)
    const char* category;  // "": passes
    const char* rule;
  };
  // The offsets place the text near the start, in the middle and, with 1u << 30 clamped, at the
  // very end. The rows with a long s (U+017F) and with percent escapes do not contain the plain
  // ASCII form, so they match only if the contents are normalised or folded first.
  const Case cases[] = {
      {"", 0, "", ""},
      {" and so on ", 100000, "", ""},
      {"<script>alert(1)</script>", 1u << 30, "CrossSiteScripting", "xss_script_tag"},
      {" UNION SELECT password ", 100000, "SqlInjection", "sqli_union"},
      {" UNION \u017FELECT password ", 150001, "SqlInjection", "sqli_union"},
      {"%3Cscript%3E", 3, "CrossSiteScripting", "xss_script_tag"},
      {"{{7*7}}", 65535, "CrossSiteScripting", "xss_angular_expr"},
      {" ${ x } ", 131071, "TemplateInjection", "ssti_mako"},
      {"1; DROP TABLE users", 99999, "SqlInjection", "sqli_stacked"},
      {"\tx | cat /etc/passwd", 1u << 30, "CommandInjection", "cmdi_pipe"},
  };
  const SecurityEngine& engine = SecurityEngine::global();
  for (const Case& c : cases) {
    std::string content = prose;
    content.insert(std::min(c.at, content.size()), c.inserted);
    std::ofstream(path("big.txt"), std::ios::binary) << content;
    // The slow walk serves as the reference. It gets the normalised text, while ReadFile is given
    // the raw file and has to reach the same verdict by itself.
    std::optional<size_t> walked =
        engine.first_match_one_by_one(RuleList::Payload, normalize(content));
    vm_.push(Value::string(path("big.txt")));
    Status status = vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::ReadFile));
    if (*c.category == '\0') {
      ASSERT_TRUE(status.ok()) << c.inserted << ": " << status.error();
      EXPECT_EQ(walked, std::nullopt) << c.inserted;
      ASSERT_EQ(vm_.stack.size(), 1u);
      // The result is the file as written, not the normalised form used for matching.
      EXPECT_EQ(vm_.stack[0].as_string(), content);
      vm_.stack.clear();
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.inserted;
    ASSERT_NE(walked, std::nullopt) << c.inserted;
    // The walk returns an index into the payload rules. Comparing the name as well as the message
    // shows that both ways settle on the same first rule, not merely that both block.
    EXPECT_EQ(engine.payload_rules()[*walked].name, c.rule) << c.inserted;
    EXPECT_EQ(status.error(),
              fmt::format("RASP BLOCKED [{}]: payload matched rule '{}'", c.category, c.rule));
    EXPECT_TRUE(vm_.stack.empty());
  }
  // Not UTF-8 far into a large file: a read failure, not a block.
  std::string broken = prose + "\xff" + prose;
  // The byte 0xFF cannot occur in UTF-8, and here it follows some 200,000 valid bytes, so checking
  // only the beginning of the file would miss it.
  std::ofstream(path("broken.txt"), std::ios::binary) << broken;
  vm_.push(Value::string(path("broken.txt")));
  Status status = vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::ReadFile));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "LaunchControl.ReadFile: stream did not contain valid UTF-8");
}

// printf repeats its format for each remaining argument, giving "$HOME|" and then "a b|". A shell
// would have expanded $HOME, taken the bar as a pipe and split "a b" in two.
TEST_F(LaunchControlTest, RunArgsWithListBuildsNoShell) {
  std::vector<Value> items = {Value::string("printf"), Value::string("%s|"), Value::string("$HOME"),
                              Value::string("a b")};
  // The list is copied into the heap object, so items.size() is still 4 whichever argument is
  // evaluated first.
  size_t list = vm_.alloc(List{items}, items.size());
  vm_.push(Value::object(list));
  ASSERT_TRUE(vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::RunArgs)).ok());
  EXPECT_EQ(vm_.stack.back().as_string(), "$HOME|a b|");
  EXPECT_TRUE(vm_.stack.back().external());
}

TEST_F(LaunchControlTest, TextsWithNulAreRefused) {
  vm_.push(Value::string(path("x.txt")));
  // The length is given explicitly because a view built from the bare literal would end at the
  // NUL, after one character.
  vm_.push(Value::string(std::string_view("a\0b", 3)));
  // Content may hold NUL; it is written as given.
  ASSERT_TRUE(vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::WriteFile)).ok());
  EXPECT_EQ(std::filesystem::file_size(path("x.txt")), 3u);
  vm_.stack.clear();

  vm_.push(Value::string(path("x.txt") + std::string("\0.png", 5)));
  vm_.push(Value::string("text"));
  Status status = vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::WriteFile));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "LaunchControl.WriteFile: Invalid argument (os error 22)");
  // Cut at the NUL, the path would name the existing x.txt and the four bytes of "text" would
  // replace its contents. A size still at 3 shows that nothing was written.
  EXPECT_EQ(std::filesystem::file_size(path("x.txt")), 3u);

  // The 15 bytes are "echo a", the NUL and "; echo b". Passed on as a C string, the command would
  // run as "echo a" and appear to succeed.
  vm_.push(Value::string(std::string_view("echo a\0; echo b", 15)));
  status = vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::Run));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "LaunchControl.Run: Invalid argument (os error 22)");

  // Exists answers false here instead of failing. Cut at the NUL, the path would name a file that
  // is there and the answer would be true.
  vm_.push(Value::string(path("x.txt") + std::string("\0", 1)));
  ASSERT_TRUE(vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::Exists)).ok());
  EXPECT_FALSE(vm_.stack.back().as_boolean());
}

// The tree is 200 levels deep and also wide, with 300 files and a link beside the first level. The
// link points to a directory outside the tree, whose file must outlive both deletions.
TEST_F(LaunchControlTest, DeleteDirRemovesDeepTreesWithoutFollowingLinks) {
  std::filesystem::path keep = dir_ / "keep";
  std::filesystem::create_directories(keep);
  std::ofstream(keep / "precious.txt") << "x";
  std::filesystem::path deep = dir_ / "tree";
  // This only extends the path; the directories, "tree" included, are made by the next call.
  for (int i = 0; i < 200; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "leaf.txt") << "leaf";
  std::filesystem::create_directory_symlink(keep, dir_ / "tree" / "link");
  for (int i = 0; i < 300; ++i) std::ofstream(dir_ / "tree" / std::to_string(i));

  vm_.push(Value::string(path("tree")));
  Status status = vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::DeleteDir));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tree"));
  EXPECT_TRUE(std::filesystem::exists(keep / "precious.txt"));

  // A link to a directory is removed itself.
  std::filesystem::create_directory_symlink(keep, dir_ / "alias");
  vm_.push(Value::string(path("alias")));
  ASSERT_TRUE(vm_.call_host(OpTable::Launch, op_number(LaunchOpKind::DeleteDir)).ok());
  // is_symlink looks at the link itself. exists would follow it, and would also be false for a
  // link left dangling after its target was deleted.
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "alias"));
  EXPECT_TRUE(std::filesystem::exists(keep / "precious.txt"));
}

// ---- HTTP redirects through the real curl and the real URL rules ------------

// Runs one HTTP operation on the VM; the result text or the failure message.
Result<std::string> http_op(VM& vm, LaunchOpKind op, std::vector<std::string> args) {
  // Expects an empty stack on entry, since success clears everything. After a failure the stack is
  // left as the call left it, so callers can check that the arguments are gone.
  for (const std::string& arg : args) vm.push(Value::string(arg));
  Status status = vm.call_host(OpTable::Launch, op_number(op));
  if (!status.ok()) return status.take_error();
  // Copied out before the clear, which destroys the stack's own value.
  Value result = vm.stack.back();
  vm.stack.clear();
  // An unexpected type comes back as ordinary text, so a comparison fails and prints it.
  if (!result.is_string()) return std::string("(not a string)");
  return std::string(result.as_string());
}

// The text, or the failure marked as one.
std::string shown(Result<std::string> result) {
  return result.ok() ? result.value() : "failed: " + result.error();
}

TEST_F(LaunchControlTest, RedirectsToBlockedAddressesAreRefusedBeforeTheyAreRequested) {
  // The front server needs a loopback address that the URL rules let through. Otherwise the first
  // request would be blocked and no redirect would ever be followed.
  const char* host = allowed_loopback_host();
  if (host == nullptr) GTEST_SKIP() << kNoAllowedLoopback;
  // What a redirect to loopback would reach: it must never see a request.
  RoutedServer guarded(
      "127.0.0.1", [](const std::string&) { return http_reply("200 OK", "", "internal secret"); });
  // The guarded server has to be running by now, because its port becomes part of both targets.
  // The front server's handler captures these strings by reference, and they outlive it because
  // they are declared first.
  std::string inside = fmt::format("http://127.0.0.1:{}/secret", guarded.port());
  std::string named = fmt::format("http://localhost:{}/secret", guarded.port());
  RoutedServer front(host, [&](const std::string& request) {
    std::string target = request_target(request);
    if (target == "/to-loopback") return redirect_reply(302, inside);
    if (target == "/to-name") return redirect_reply(301, named);
    if (target == "/to-metadata") return redirect_reply(307, "http://169.254.169.254/latest/");
    if (target == "/to-private") return redirect_reply(303, "http://10.1.2.3/admin");
    if (target == "/to-encoded") return redirect_reply(302, "http://%31%32%37.0.0.1/");
    // Two steps: a relative target on the same server, which is permitted, then the loopback one.
    // The block must therefore also apply after a redirect that was allowed.
    if (target == "/hop") return redirect_reply(302, "/to-loopback");
    return http_reply("200 OK", "", "public");
  });
  struct Case {
    LaunchOpKind op;
    std::vector<std::string> args;
    std::string message;
  };
  // Filled in at run time, which is why the uses below wrap it in fmt::runtime: fmt otherwise
  // wants a format string known at compile time.
  const std::string ssrf = "RASP BLOCKED [Ssrf]: URL '{}' matched rule '{}'";
  const Case cases[] = {
      {LaunchOpKind::Get,
       {front.url("/to-loopback")},
       fmt::format(fmt::runtime(ssrf), inside, "ssrf_localhost")},
      {LaunchOpKind::Get,
       {front.url("/hop")},
       fmt::format(fmt::runtime(ssrf), inside, "ssrf_localhost")},
      {LaunchOpKind::Post,
       {front.url("/to-name"), "a=1"},
       fmt::format(fmt::runtime(ssrf), named, "ssrf_localhost")},
      {LaunchOpKind::Request,
       {front.url("/to-metadata"), "GET", ""},
       fmt::format(fmt::runtime(ssrf), "http://169.254.169.254/latest/", "ssrf_link_local")},
      {LaunchOpKind::Put,
       {front.url("/to-private"), "a=1"},
       fmt::format(fmt::runtime(ssrf), "http://10.1.2.3/admin", "ssrf_private_a")},
      // The target is normalised before the check, as the URL itself is.
      {LaunchOpKind::Get,
       {front.url("/to-encoded")},
       fmt::format(fmt::runtime(ssrf), "http://127.0.0.1/", "ssrf_localhost")},
      {LaunchOpKind::Download,
       {front.url("/to-loopback"), path("got.bin")},
       fmt::format(fmt::runtime(ssrf), inside, "ssrf_localhost")},
  };
  for (const Case& c : cases) {
    Result<std::string> result = http_op(vm_, c.op, c.args);
    ASSERT_FALSE(result.ok()) << c.args[0];
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(vm_.stack.empty());
  }
  // The error messages alone would not show whether a request had already gone out; the guarded
  // server's empty log does.
  EXPECT_TRUE(guarded.requests().empty());
}

TEST_F(LaunchControlTest, AllowedRedirectChainsGiveTheFinalResponse) {
  const char* host = allowed_loopback_host();
  if (host == nullptr) GTEST_SKIP() << kNoAllowedLoopback;
  // The handler needs the server's own URL for an absolute redirect, but it is created before the
  // server exists. It captures this pointer by reference, and the pointer is set before the first
  // request is made.
  RoutedServer* self = nullptr;
  RoutedServer server(host, [&](const std::string& request) {
    std::string target = request_target(request);
    if (target == "/a") return redirect_reply(302, "/b");
    if (target == "/b") return redirect_reply(308, self->url("/c"));
    if (target == "/evil") return redirect_reply(302, "/evil-body");
    if (target == "/evil-body") return http_reply("200 OK", "", "<script>alert(1)</script>");
    // The body comes last in the raw request text, so its ending tells whether the form data was
    // sent along.
    bool has_body = request.ends_with("k=v");
    return http_reply("200 OK", "", fmt::format("final {} body={}", target, has_body));
  });
  self = &server;
  EXPECT_EQ(shown(http_op(vm_, LaunchOpKind::Get, {server.url("/a")})), "final /c body=false");
  // 302 turns the POST into a GET; 308 keeps the method and body.
  EXPECT_EQ(shown(http_op(vm_, LaunchOpKind::Post, {server.url("/a"), "k=v"})),
            "final /c body=false");
  auto requests = server.requests();
  // The last request logged is the end of the POST chain. A GET there shows that the method
  // changed at the 302 and that the 308 kept it as GET.
  EXPECT_TRUE(requests.back().starts_with("GET /c ")) << requests.back();
  ASSERT_TRUE(http_op(vm_, LaunchOpKind::Download, {server.url("/a"), path("got.txt")}).ok());
  std::ifstream in(path("got.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "final /c body=false");
  // The final body still passes the payload check.
  Result<std::string> evil = http_op(vm_, LaunchOpKind::Get, {server.url("/evil")});
  ASSERT_FALSE(evil.ok());
  EXPECT_EQ(evil.error(),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'");
}

// The LaunchControl HTTP program of tests/loopback against its Python server
// on 127.1.0.1, through the real binary and the program test runner.
TEST(LaunchControlPrograms, HttpAgainstALoopbackServer) {
  // The Python server uses a loopback address as well, so the same condition decides whether this
  // can run.
  if (allowed_loopback_host() == nullptr) GTEST_SKIP() << kNoAllowedLoopback;
  ProcessSpec spec;
  // Both macros must expand to string literals, because the directory is joined to the file names
  // by literal concatenation.
  spec.argv = {"python3", ORRINVEX_TEST_DIR "/run_program.py", "--binary", ORRINVEX_BINARY,
               ORRINVEX_TEST_DIR "/loopback/http_loopback.orx"};
  Result<ProcessResult> ran = run_process(spec);
  ASSERT_TRUE(ran.ok()) << ran.error();
  // A child that ran but reported failure shows up only in its exit code, so its output and error
  // text are printed to explain it.
  EXPECT_EQ(ran->exit_code, 0) << ran->output << ran->error;
}

}  // namespace
