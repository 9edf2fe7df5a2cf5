// Chamber modules on real module trees in a temporary directory: finding
// files, the import chain, merge-once, messages, the name tables, and
// programs that call merged module code run on the VM.
#include "chamber.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bytecode.h"
#include "compiler.h"
#include "lexer.h"
#include "parser.h"
#include "platform.h"
#include "vm.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of the test.
// `path` is canonical, as the resolver reports module paths.
class ModuleTree {
 public:
  // mkdtemp replaces the X characters inside `pattern` itself, so after the call the string holds
  // the name of the directory that was really made. A constructor cannot use the ASSERT macros
  // because they return a value-less statement from it, so a failure is recorded with EXPECT.
  // Canonicalising matters where the temporary directory is reached through a symlink: expected
  // messages built from `path` would otherwise differ from the resolver's text.
  ModuleTree() {
    std::string pattern = (fs::temp_directory_path() / "orx-chamber-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    path = fs::canonical(pattern).string();
  }
  // The error_code overload keeps remove_all from throwing out of a destructor. Symlinks inside
  // the tree are removed as links and not followed.
  ~ModuleTree() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }

  // Writes `text` to the relative path `name`, creating directories.
  std::string write(const std::string& name, std::string_view text) const {
    // An existing file is truncated, so a test can write the same name again to change a module
    // between two resolves. Binary mode keeps the bytes exactly as given, and the stream is closed
    // when the function returns, before any resolver opens the file.
    fs::path file = fs::path(path) / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
    return file.string();
  }
  std::string make_dir(const std::string& name) const {
    fs::path dir = fs::path(path) / name;
    fs::create_directories(dir);
    return dir.string();
  }
  // This only joins text and does not look at the file system, so it also serves for names that do
  // not exist yet, such as a link about to be created.
  std::string at(const std::string& name) const { return path + "/" + name; }

  std::string path;
};

// Each call builds a new resolver, so modules loaded by one call cannot satisfy the next. Tests
// depend on this when they rewrite a file and resolve again.
Result<MergedChamber> resolve(const ModuleTree& tree, const std::vector<std::string>& names) {
  return ChamberResolver(tree.path).resolve_all(names);
}

// The marker text makes an unexpected success show up as an ordinary string mismatch, and error()
// is read only from a result that failed.
std::string resolve_error(const ModuleTree& tree, const std::vector<std::string>& names) {
  Result<MergedChamber> merged = resolve(tree, names);
  if (merged.ok()) return "<resolved>";
  return merged.error();
}

// Names come out in the table's own iteration order. The tests compare them with lists in sorted
// order, for example "area", "geometry.area", "geometry.neg", "neg", "other.neg".
std::vector<std::string> keys(const FnTable& table) {
  std::vector<std::string> names;
  for (const auto& [name, value] : table) names.push_back(name);
  return names;
}

Program parse_source(std::string_view source) {
  Lexer lexer(source);
  std::vector<Token> tokens;
  Token token;
  // The loop ends at the first outcome that is not a token. Since the token is moved into the
  // vector, a fresh one is assigned before the lexer fills it again, so nothing depends on the
  // moved-from state.
  while (lexer.next(token) == LexOutcome::Token) {
    tokens.push_back(std::move(token));
    token = Token{};
  }
  Result<Program> program = Parser(std::move(tokens)).parse();
  // The streamed operand is evaluated only when the expectation fails, so error() is not called on
  // a successful result. The same holds for the `<< merged.error()` messages in the tests.
  EXPECT_TRUE(program.ok()) << program.error();
  // EXPECT does not leave the function, so the failed case needs its own return before value() is
  // taken. The empty program lets the caller finish while the test is already marked as failed.
  if (!program.ok()) return Program{};
  return std::move(program).value();
}

// Compiles `main_source` with the merged modules as its prelude, runs it on a
// VM and returns the display form of the top-level local slots, or the
// error.
std::vector<std::string> run_with_modules(MergedChamber merged, std::string_view main_source) {
  Compiler compiler;
  // The prelude has to be set before compile, because the main program's calls are resolved
  // against these two tables. The addresses refer to positions in the chunk handed over here, so
  // chunk and tables must come from the same merge.
  compiler.with_prelude(std::move(merged.chunk), merged.fn_addresses, merged.fn_arities);
  Result<CompiledProgram> program = std::move(compiler).compile(parse_source(main_source));
  // Errors are returned as a one-element list, so the caller's single comparison with the expected
  // slots also prints the reason for a failure.
  if (!program.ok()) return {"compile error: " + program.error()};
  VM vm(std::move(program->chunk));
  Result<RunOutcome> outcome = vm.run_to_yield();
  if (!outcome.ok()) return {"run error: " + outcome.error()};
  std::vector<std::string> slots;
  // Slots follow the order in which the main program first assigns its variables, so expected
  // lists are written in source order.
  for (const Value& v : vm.slots) slots.push_back(vm.value_to_string(v));
  return slots;
}

// ---------------------------------------------------------------------------
// Finding module files

TEST(ChamberResolve, NameAsWrittenIsFoundWithPltExtensionOrAsIs) {
  // With both util.plt and util present, the expected keys hold from_plt and nothing from the bare
  // file, which fixes the order of the search. The second resolve covers the fallback when no .plt
  // file exists.
  ModuleTree tree;
  tree.write("util.plt", "fn from_plt() { return 1 }");
  tree.write("util", "fn from_bare() { return 2 }");
  tree.write("only_bare", "fn bare_only() { return 3 }");

  Result<MergedChamber> merged = resolve(tree, {"util"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(keys(merged->fn_addresses), (std::vector<std::string>{"from_plt", "util.from_plt"}));

  merged = resolve(tree, {"only_bare"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(keys(merged->fn_addresses),
            (std::vector<std::string>{"bare_only", "only_bare.bare_only"}));
}

TEST(ChamberResolve, NamesWithAndWithoutSlashes) {
  ModuleTree tree;
  tree.write("sub/mod.plt", "fn in_sub() { return 1 }");
  tree.write("sub/data.txt", "fn data_fn() { return 2 }");
  tree.write("abs.plt", "fn absolute() { return 3 }");

  // Each case pairs an import name with the qualified function it must yield. The part before the
  // dot is the stem of the file that was found, so it shows which file was chosen and not merely
  // that one was.
  struct Case {
    std::string name;
    const char* function;
  } cases[] = {
      {"sub.mod", "mod.in_sub"},         // dots without a slash are directories
      {"sub/mod", "mod.in_sub"},         // as the parser writes a dotted identifier
      {"sub/mod.v1", "mod.in_sub"},      // with a slash the dot stays; .v1 becomes .plt
      {"sub/data.txt", "data.data_fn"},  // no sub/data.plt: the bare name
      {tree.at("abs"), "abs.absolute"},  // absolute paths ignore the base directory
      {tree.at("abs.plt"), "abs.absolute"},
      {"./sub/../abs", "abs.absolute"},
  };
  for (const Case& c : cases) {
    Result<MergedChamber> merged = resolve(tree, {c.name});
    ASSERT_TRUE(merged.ok()) << c.name << ": " << merged.error();
    EXPECT_EQ(merged->fn_addresses.count(c.function), 1u) << c.name;
  }

  // "sub.data.txt" has no slash, so it names sub/data/txt(.plt).
  EXPECT_EQ(resolve_error(tree, {"sub.data.txt"}),
            fmt::format("chamber: module 'sub.data.txt' not found (searched in '{}')", tree.path));
}

TEST(ChamberResolve, NotFoundNamesTheImportAndTheBaseDirectory) {
  ModuleTree tree;
  EXPECT_EQ(resolve_error(tree, {"nowhere"}),
            fmt::format("chamber: module 'nowhere' not found (searched in '{}')", tree.path));
  // The base directory is shown as given, not canonicalised.
  std::string relative_base = tree.path + "/./";
  // The resolver is built directly because the helper passes the canonical tree path. The trailing
  // "/./" would disappear if the base were normalised before being printed.
  Result<MergedChamber> merged = ChamberResolver(relative_base).resolve_all({"x.y"});
  ASSERT_FALSE(merged.ok());
  EXPECT_EQ(merged.error(),
            fmt::format("chamber: module 'x.y' not found (searched in '{}')", relative_base));
}

TEST(ChamberResolve, UnreadableEntriesGiveTheCannotReadMessage) {
  ModuleTree tree;
  std::string dir = tree.make_dir("lib");
  // There is no lib.plt, so the bare name is tried and finds a directory. It exists, so the result
  // is a read error and not "not found". The expected text is taken from os_error_text because the
  // wording of EISDIR depends on the platform.
  EXPECT_EQ(resolve_error(tree, {"lib"}),
            fmt::format("chamber: cannot read '{}': {}", dir, os_error_text(EISDIR)));

  // The byte 0xff cannot occur in valid UTF-8. It sits inside a string literal, yet the expected
  // error is about reading the file, so the check comes before the module is lexed.
  std::string bad = tree.write("bad.plt", "fn f() { return \"\xff\" }");
  EXPECT_EQ(resolve_error(tree, {"bad"}),
            fmt::format("chamber: cannot read '{}': stream did not contain valid UTF-8", bad));
}

TEST(ChamberResolve, SymlinkedAndRespelledPathsMergeOnce) {
  ModuleTree tree;
  std::string real = tree.write("real.plt", "fn once() { return 1 }");
  // The link target is an absolute path, so the link resolves whatever the working directory is.
  ASSERT_EQ(::symlink(real.c_str(), tree.at("alias.plt").c_str()), 0);

  Result<MergedChamber> merged = resolve(tree, {"real", "alias", "./real", tree.at("real")});
  ASSERT_TRUE(merged.ok()) << merged.error();
  // Named after the canonical path: the link's target.
  EXPECT_EQ(keys(merged->fn_addresses), (std::vector<std::string>{"once", "real.once"}));
  // The key list alone could not reveal a second merge, since repeated names would land on the
  // same keys. Comparing the code size with that of one compiled copy does.
  EXPECT_EQ(merged->chunk.code.size(), compile_module("fn once() { return 1 }")->chunk.code.size());
}

// ---------------------------------------------------------------------------
// The import chain

TEST(ChamberImports, SharedImportIsMergedOnceBeforeItsImporters) {
  ModuleTree tree;
  tree.write("a.plt", "chamber c\nfn fa() { return 1 }");
  tree.write("b.plt", "chamber \"c\"\nfn fb() { return 2 }");
  tree.write("c.plt", "fn fc(x, y) { return x + y }");

  // c is reached three ways: through a, through b, and by name after it is already loaded. The
  // list also names a twice, so a repeated direct import is covered too.
  Result<MergedChamber> merged = resolve(tree, {"a", "b", "c", "a"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  size_t expected_size = 0;
  for (const char* source :
       {"chamber c\nfn fa() { return 1 }", "chamber \"c\"\nfn fb() { return 2 }",
        "fn fc(x, y) { return x + y }"}) {
    // Each module is compiled alone and the sizes are added up. The merged size equals this sum
    // when every module is present once; a second copy of c would make it larger.
    expected_size += compile_module(source)->chunk.code.size();
  }
  EXPECT_EQ(merged->chunk.code.size(), expected_size);
  EXPECT_EQ(merged->modules.size(), 3u);
  // Dependency order: c is placed first, then a, then b.
  EXPECT_LT(merged->fn_addresses.at("fc"), merged->fn_addresses.at("fa"));
  // Addresses are positions in the merged code, so a smaller address means the module was placed
  // earlier.
  EXPECT_LT(merged->fn_addresses.at("fa"), merged->fn_addresses.at("fb"));
}

TEST(ChamberImports, CyclesNameTheWholeChain) {
  ModuleTree tree;
  // A module importing itself is the shortest cycle. The chain then holds a single entry, because
  // the file that closes the cycle is named in the first line and not repeated at the end.
  std::string looped = tree.write("loop.plt", "chamber loop\nfn f() { return 1 }");
  EXPECT_EQ(resolve_error(tree, {"loop"}),
            fmt::format("Circular chamber import detected: '{0}' is already being loaded.\n"
                        "  Chain: {0}",
                        looped));

  std::string a = tree.write("a.plt", "chamber b");
  std::string b = tree.write("b.plt", "chamber c");
  // Without a slash "a.plt" names a/plt, which does not exist.
  std::string c = tree.write("c.plt", "chamber \"a.plt\"");
  // This first round fails at the third file, which shows that a and b were followed before the
  // missing name was reported. Rewriting c.plt afterwards turns the same chain into a real cycle.
  EXPECT_EQ(resolve_error(tree, {"a"}),
            fmt::format("chamber: module 'a.plt' not found (searched in '{}')", tree.path));
  tree.write("c.plt", "chamber a");
  EXPECT_EQ(resolve_error(tree, {"a"}),
            fmt::format("Circular chamber import detected: '{0}' is already being loaded.\n"
                        "  Chain: {0} \u2192 {1} \u2192 {2}",
                        a, b, c));
}

TEST(ChamberImports, NestedImportsAreFoundBesideTheirModule) {
  ModuleTree tree;
  tree.write("lib/outer.plt", "chamber inner\nfn outer() { return 1 }");
  tree.write("lib/inner.plt", "fn inner_lib() { return 2 }");
  tree.write("inner.plt", "fn inner_top() { return 3 }");
  tree.write("lib/broken.plt", "chamber missing\nfn broken() { return 4 }");

  // Two files are called inner.plt. The import inside lib/outer must pick the one in lib, while
  // the later import of "inner" from the list must pick the top one. Both functions can be present
  // only if the base directory changes for the nested load and is then restored.
  Result<MergedChamber> merged = resolve(tree, {"lib.outer", "inner"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->fn_addresses.count("inner_lib"), 1u);
  // After the nested load the base directory is the main one again.
  EXPECT_EQ(merged->fn_addresses.count("inner_top"), 1u);

  EXPECT_EQ(resolve_error(tree, {"lib/broken"}),
            fmt::format("chamber: module 'missing' not found (searched in '{}/lib')", tree.path));
}

TEST(ChamberImports, PreScanReadsImportsAsTheParserDoes) {
  ModuleTree tree;
  // A dotted import inside a module names a file below the module's own
  // directory, as in the main program; an alias is ignored.
  tree.make_dir("pkg");
  tree.write("pkg/util.plt", "fn util() { return 1 }");
  tree.write("dotted.plt", "chamber pkg.util as u\nfn dotted() { return 2 }");
  Result<MergedChamber> dotted = resolve(tree, {"dotted"});
  ASSERT_TRUE(dotted.ok()) << dotted.error();
  // The qualified name comes from the file stem util and not from the alias u.
  EXPECT_EQ(dotted->fn_addresses.count("util.util"), 1u);
  // A keyword after a dot is a path segment; a dot before anything else
  // ends the name.
  tree.make_dir("lib");
  tree.write("lib/send.plt", "fn sender() { return 3 }");
  tree.write("keyword.plt", "chamber lib.send");
  Result<MergedChamber> keyword = resolve(tree, {"keyword"});
  ASSERT_TRUE(keyword.ok()) << keyword.error();
  EXPECT_EQ(keyword->fn_addresses.count("send.sender"), 1u);
  // The number after the dot is not a path segment, so the name is cut to "gone", and the message
  // must show that shortened form.
  tree.write("cut.plt", "chamber gone.1");
  EXPECT_EQ(resolve_error(tree, {"cut"}),
            fmt::format("chamber: module 'gone' not found (searched in '{}')", tree.path));

  tree.write("aliased.plt", "chamber \"pkg/util\" as u\nfn aliased() { return 2 }");
  Result<MergedChamber> merged = resolve(tree, {"aliased"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->fn_addresses.count("util.util"), 1u);

  // Imports are resolved before the module is compiled, and the scan skips
  // input the lexer rejects.
  tree.write("lexbad.plt", "@ chamber gone");
  // The module holds both a character the lexer rejects and an import that does not exist. Getting
  // the import error, and not a lex error, shows which step runs first.
  EXPECT_EQ(resolve_error(tree, {"lexbad"}),
            fmt::format("chamber: module 'gone' not found (searched in '{}')", tree.path));

  // "chamber" inside a string or a comment is no import.
  tree.write("quiet.plt", "// chamber gone\nx = \"chamber gone\"");
  EXPECT_TRUE(resolve(tree, {"quiet"}).ok());
}

// ---------------------------------------------------------------------------
// Compiling and merging

TEST(ChamberMerge, FunctionsAreNamedPlainlyAndQualified) {
  ModuleTree tree;
  tree.write("geometry.plt", "fn area(w, h) { return w * h }\nfn neg(x) { return 0 - x }");
  tree.write("other.plt", "fn neg(x) { return x }");
  tree.write("empty.plt", "");

  Result<MergedChamber> merged = resolve(tree, {"geometry", "empty", "other"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  const MergedChamber& m = *merged;
  EXPECT_EQ(keys(m.fn_addresses), (std::vector<std::string>{"area", "geometry.area", "geometry.neg",
                                                            "neg", "other.neg"}));
  // Both tables must carry the same names, since a call needs the address and the argument count
  // under one key.
  EXPECT_EQ(keys(m.fn_arities), keys(m.fn_addresses));
  EXPECT_EQ(m.fn_addresses.at("area"), m.fn_addresses.at("geometry.area"));
  EXPECT_EQ(m.fn_arities.at("geometry.area"), 2u);
  EXPECT_EQ(m.fn_arities.at("neg"), 1u);
  // A later module wins the plain name; qualified names stay apart.
  EXPECT_EQ(m.fn_addresses.at("neg"), m.fn_addresses.at("other.neg"));
  // The two neg functions have different bodies at different addresses. geometry.neg stays
  // reachable even though the plain name now leads to other.neg.
  EXPECT_NE(m.fn_addresses.at("neg"), m.fn_addresses.at("geometry.neg"));

  EXPECT_EQ(m.modules.at("geometry"), (std::vector<std::string>{"area", "neg"}));
  EXPECT_EQ(m.modules.at("other"), (std::vector<std::string>{"neg"}));
  // The count is asserted first because at() throws when the key is absent. A module without
  // functions still gets an entry, with an empty list.
  ASSERT_EQ(m.modules.count("empty"), 1u);
  EXPECT_TRUE(m.modules.at("empty").empty());

  // Every module keeps its top-level code and final Halt.
  size_t halts = 0;
  // Each comparison adds 0 or 1. Geometry, empty and other contribute one Halt each, which gives
  // 3, so even the empty file leaves code in the chunk.
  for (const Instr& instr : m.chunk.code) halts += instr.op == OpCode::Halt;
  EXPECT_EQ(halts, 3u);
}

TEST(ChamberMerge, ModuleNameIsTheFileStemOrUnnamed) {
  ModuleTree tree;
  tree.write("v1.2.plt", "fn dotted() { return 1 }");
  tree.write(".hidden", "fn hidden() { return 2 }");
  // The "./" prefix supplies a slash, so the dots in the names are not read as directory
  // separators. Only the last extension is dropped, which turns v1.2.plt into v1.2, and a leading
  // dot does not start an extension, so .hidden stays whole.
  Result<MergedChamber> merged = resolve(tree, {"./v1.2.plt", "./.hidden"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->fn_addresses.count("v1.2.dotted"), 1u);
  EXPECT_EQ(merged->fn_addresses.count(".hidden.hidden"), 1u);

  // A file name that is not UTF-8 (where the file system allows one).
  std::string raw_name = "\xff";
  // The temporary stream is destroyed at the end of this statement, so the file is closed before
  // its existence is checked. If it could not be created, the rest is skipped and the checks above
  // still count.
  std::ofstream(tree.at(raw_name + ".plt")) << "fn raw() { return 3 }";
  if (!fs::exists(tree.at(raw_name + ".plt"))) GTEST_SKIP() << "file system rejects the name";
  merged = resolve(tree, {raw_name});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->fn_addresses.count("unnamed.raw"), 1u);
  EXPECT_EQ(merged->modules.count("unnamed"), 1u);
}

TEST(ChamberMerge, EmptyImportListAndEmptyModule) {
  ModuleTree tree;
  Result<MergedChamber> none = resolve(tree, {});
  ASSERT_TRUE(none.ok());
  // An empty import list yields no code at all, not even a Halt. The blank module below differs:
  // it yields what compiling an empty source yields.
  EXPECT_TRUE(none->chunk.code.empty());
  EXPECT_TRUE(none->fn_addresses.empty());
  EXPECT_TRUE(none->modules.empty());

  tree.write("blank.plt", "// nothing here\n");
  Result<MergedChamber> blank = resolve(tree, {"blank"});
  ASSERT_TRUE(blank.ok()) << blank.error();
  EXPECT_EQ(disassemble(blank->chunk), disassemble(compile_module("")->chunk));
  EXPECT_TRUE(blank->fn_addresses.empty());
  EXPECT_TRUE(blank->fn_arities.empty());
  EXPECT_EQ(blank->modules.size(), 1u);
}

TEST(ChamberMerge, ModuleFailuresAreWrappedWithThePath) {
  ModuleTree tree;
  // The cases fail in turn in the lexer, the parser, the analyser and the compiler, so the
  // wrapping with the path is checked for each stage.
  struct Case {
    const char* source;
    const char* inner;
  } cases[] = {
      {"x = 1 @ 2", "Lex error: unrecognized token \"@\""},
      {"x = \"\u00e9\" \u00a7", "Lex error: unrecognized token \"\u00a7\""},
      {"chamber 5", "Parse error: Expected module path after 'chamber'."},
      {"fs.write(\"out.txt\", \"x\")",
       "Analyze error: Security Breach: No permit for 'out.txt' (requires fs.write)."},
      {"clip", "Compile error: 'clip' used outside of an orbit loop."},
  };
  for (const Case& c : cases) {
    std::string path = tree.write("mod.plt", c.source);
    // The inner message is checked on compile_module first. If a case fails, this separates a
    // changed message from a changed wrapper.
    EXPECT_EQ(compile_module(c.source).error(), c.inner) << c.source;
    EXPECT_EQ(resolve_error(tree, {"mod"}), fmt::format("chamber '{}': {}", path, c.inner))
        << c.source;
  }
  // Only the module's own permits count.
  std::string permitted =
      "system S { permit fs.write(\"out\") launch() { fs.write(\"out.txt\", \"x\") } }";
  EXPECT_TRUE(compile_module(permitted).ok());
  // A module cannot call another module's functions.
  tree.write("helper.plt", "fn helper() { return 1 }");
  // The import itself succeeds, as helper.plt exists and compiles. The failure comes from
  // compiling user.plt, where helper is unknown although it was already merged.
  std::string user = tree.write("user.plt", "chamber helper\nfn user() { return helper() }");
  EXPECT_EQ(resolve_error(tree, {"user"}),
            fmt::format("chamber '{}': Compile error: Undefined identifier: 'helper'", user));
}

// ---------------------------------------------------------------------------
// Running merged code

TEST(ChamberRun, MainProgramCallsModuleFunctions) {
  ModuleTree tree;
  tree.write("first.plt", "fn twice(x) { return x * 2 }");
  Result<MergedChamber> merged = resolve(tree, {"first"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  // The expected list has one entry, for r, so the module adds no slot of its own to the main
  // program.
  EXPECT_EQ(run_with_modules(std::move(merged).value(), "r = twice(21)"),
            (std::vector<std::string>{"42"}));
}

// Modules placed after the first keep working calls between their own
// functions, closures and capsule methods: these hold code addresses in
// constants, which a plain chunk merge leaves untouched.
TEST(ChamberRun, LaterModulesCallTheirOwnFunctionsAndMethods) {
  ModuleTree tree;
  tree.write("first.plt", "fn pad(x) { return x }\nfn twice(x) { return x * 2 }");
  tree.write("second.plt",
             "fn square(x) { return x * x }\n"
             "fn cube(x) { return square(x) * x }\n"
             "fn adder(n) { return fn(x) { return x + n } }\n"
             "fn count_down(n) { if n == 0 { return 0 } return count_down(n - 1) + 1 }\n"
             "fn twice_local(x) { return x + x }\n"
             "capsule Box { value\n"
             "  doubled() { return twice_local(self.value) }\n"
             "}\n"
             "fn boxed(v) { b = Box { value: v }\n return b.doubled() }");
  Result<MergedChamber> merged = resolve(tree, {"first", "second"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  // This is a precondition for the run below. If square sat at address 0, its module would begin
  // at the start of the merged code, and calls with unadjusted addresses would work by chance.
  ASSERT_GT(merged->fn_addresses.at("square"), 0u);
  // Expected values: cube(3) is 9 * 3 = 27, adder(10)(5) is 5 + 10 = 15, count_down(7) adds 1
  // seven times to 0, and boxed(21) doubles to 42 through the capsule method. The last call,
  // twice(4) = 8, goes to the first module and shows that it still works after the second was
  // added.
  EXPECT_EQ(run_with_modules(std::move(merged).value(),
                             "a = cube(3)\n"
                             "b = adder(10)(5)\n"
                             "c = count_down(7)\n"
                             "d = boxed(21)\n"
                             "e = twice(4)"),
            (std::vector<std::string>{"27", "15", "7", "42", "8"}));
}

TEST(ChamberRun, ImportsOfTheMainProgramInOrder) {
  ModuleTree tree;
  tree.write("lib/strings.plt", "fn shout(s) { return s + \"!\" }");
  tree.write("counter.plt", "fn next(n) { return n + 1 }");
  Program program = parse_source(
      "chamber lib.strings\n"
      "chamber \"counter\" as c\n"
      "x = shout(\"hi\")\n"
      "y = next(1)");
  std::vector<std::string> imports = chamber_imports(program);
  // The dotted identifier is returned with slashes, while the quoted path stays as written and its
  // alias is dropped. The order follows the source.
  EXPECT_EQ(imports, (std::vector<std::string>{"lib/strings", "counter"}));

  Result<MergedChamber> merged = ChamberResolver(tree.path).resolve_all(imports);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->modules.count("strings"), 1u);
  // The main source keeps its chamber lines when it is compiled against the prelude. They take no
  // slots, so x and y are the whole result: "hi" + "!" and 1 + 1.
  EXPECT_EQ(run_with_modules(std::move(merged).value(),
                             "chamber lib.strings\nchamber \"counter\"\n"
                             "x = shout(\"hi\")\ny = next(1)"),
            (std::vector<std::string>{"hi!", "2"}));
}

}  // namespace
