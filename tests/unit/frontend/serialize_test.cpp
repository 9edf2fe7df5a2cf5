#include "serialize.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "builtins.h"
#include "pipeline.h"
#include "security.h"
#include "text.h"

namespace {

using Bytes = std::vector<uint8_t>;

Value num(double x) {
  return Value::number(x);
}
Value str(const char* s) {
  return Value::string(s);
}

void add_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void add_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void add_text(Bytes& out, std::string_view text) {
  add_u32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// The 17-byte header with the given constant count.
Bytes header(uint32_t constants) {
  Bytes out = {'O', 'r', 'r', 'i', 'n', 'v', 'e', 'x', 0};
  add_u32(out, 2);
  add_u32(out, constants);
  return out;
}

Chunk halt_only() {
  Chunk chunk;
  chunk.emit(make_instr(OpCode::Halt));
  return chunk;
}

// "" when both tables hold the same constants (Floats bit for bit, so -0.0
// and NaN payloads count), else the first difference.
std::string constant_differences(const ConstantTable& a, const ConstantTable& b) {
  if (a.size() != b.size()) return fmt::format("{} constants against {}", a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    bool same = a[i].kind() == b[i].kind();
    if (same && a[i].is_number()) {
      same = std::bit_cast<uint64_t>(a[i].as_number()) == std::bit_cast<uint64_t>(b[i].as_number());
    } else if (same && a[i].is_string()) {
      same = a[i].as_string() == b[i].as_string();
    } else if (same) {
      same = debug_value(a[i]) == debug_value(b[i]);
    }
    if (!same)
      return fmt::format("constant {}: {} against {}", i, debug_value(a[i]), debug_value(b[i]));
  }
  return "";
}

std::string error_of(const Bytes& bytes) {
  Result<ProgramBlob> blob = deserialize_blob(bytes);
  return blob.ok() ? "ok" : blob.error();
}

TEST(BlobLayout, EmptyProgramIs30Bytes) {
  Bytes blob = serialize_blob(halt_only(), {}, {});
  Bytes expected = header(0);
  add_u32(expected, 1);
  expected.push_back(20);  // Halt
  add_u32(expected, 0);
  add_u32(expected, 0);
  EXPECT_EQ(blob.size(), 30u);
  EXPECT_EQ(blob, expected);
}

TEST(BlobLayout, ExactBytes) {
  Chunk chunk;
  chunk.constants.append(num(1.5));
  chunk.constants.append(str("hé"));
  chunk.constants.append(Value::boolean(true));
  chunk.constants.append(Value::vacuum());
  chunk.constants.append(Value::object(258));
  chunk.emit(make_instr(OpCode::Constant, 1));
  chunk.emit(make_syscall(12));  // time.now
  chunk.emit(make_syscall(18));  // first proc call
  chunk.emit(make_syscall(5));
  chunk.emit(make_instr(OpCode::MakeClosure, 7, 2, 1));
  chunk.emit(make_instr(OpCode::Add));
  FnTable addresses{{"main", 4}, {"f", 1}};
  FnTable arities{{"f", 2}};

  Bytes expected = header(5);
  expected.push_back(0);
  add_u64(expected, std::bit_cast<uint64_t>(1.5));
  expected.push_back(1);
  add_text(expected, "hé");
  expected.insert(expected.end(), {2, 1, 3, 4});
  add_u64(expected, 258);
  add_u32(expected, 6);
  expected.push_back(64);
  add_u64(expected, 1);
  expected.insert(expected.end(), {80, 20, 80, 30, 80, 5, 90});
  add_u64(expected, 7);
  add_u64(expected, 2);
  add_u64(expected, 1);
  expected.push_back(1);
  add_u32(expected, 2);  // fn_addresses, in key order
  add_text(expected, "f");
  add_u64(expected, 1);
  add_text(expected, "main");
  add_u64(expected, 4);
  add_u32(expected, 1);  // fn_arities
  add_text(expected, "f");
  add_u64(expected, 2);

  EXPECT_EQ(serialize_blob(chunk, addresses, arities), expected);
}

// The system calls that came after the proc calls (net.connect first, ord
// last) continue the third group of codes, so every earlier code keeps its
// meaning and a blob that uses none of them is unchanged.
TEST(BlobLayout, LaterSystemCallsContinueTheLastCodeGroup) {
  Chunk chunk;
  chunk.emit(make_syscall(static_cast<uint8_t>(SyscallKind::ProcBarrierWait)));
  chunk.emit(make_syscall(static_cast<uint8_t>(SyscallKind::NetConnect)));
  chunk.emit(make_syscall(static_cast<uint8_t>(SyscallKind::Ord)));
  Bytes blob = serialize_chunk(chunk);
  Bytes code(blob.end() - 14, blob.end() - 8);  // before the two empty tables
  EXPECT_EQ(code, (Bytes{80, 47, 80, 48, 80, 57}));
  Result<Chunk> read = deserialize_chunk(blob);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->code, chunk.code);
}

// Every opcode with distinct operands, every constant kind: reading gives
// back exactly what was written.
TEST(BlobRoundTrip, EveryOpcodeAndConstantKind) {
  Chunk chunk;
  chunk.constants.append(num(-0.0));
  chunk.constants.append(num(std::nan("")));
  chunk.constants.append(num(-std::numeric_limits<double>::infinity()));
  chunk.constants.append(num(5e-324));
  chunk.constants.append(str(""));
  chunk.constants.append(str("line\nbreak \xf0\x9f\x98\x80"));
  chunk.constants.append(str("dup"));
  chunk.constants.append(str("dup"));  // duplicates survive
  chunk.constants.append(Value::boolean(false));
  chunk.constants.append(Value::vacuum());
  chunk.constants.append(Value::object(UINT64_MAX));
  for (size_t op = 0; op < kOpCodeCount; ++op) {
    if (static_cast<OpCode>(op) == OpCode::Syscall) continue;
    chunk.emit(make_instr(static_cast<OpCode>(op), op + 1, op + 100, op + 1000, UINT32_MAX));
    Instr& instr = chunk.code.back();  // unused operands are zero
    const OpInfo& info = op_info(instr.op);
    if (info.operand_count < 4) instr.d = 0;
    if (info.operand_count < 3) instr.c = 0;
    if (info.operand_count < 2) instr.b = 0;
    if (info.operand_count < 1) instr.a = 0;
  }
  for (uint8_t kind = 0; kind < kSyscallCount; ++kind) chunk.emit(make_syscall(kind));
  FnTable addresses{{"launch", 3}, {"m.f", UINT64_MAX}, {"", 0}};
  FnTable arities{{"launch", 0}, {"é", 9}};

  Result<ProgramBlob> read = deserialize_blob(serialize_blob(chunk, addresses, arities));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->chunk.code, chunk.code);
  EXPECT_EQ(constant_differences(read->chunk.constants, chunk.constants), "");
  EXPECT_EQ(read->fn_addresses, addresses);
  EXPECT_EQ(read->fn_arities, arities);

  Result<Chunk> only_chunk = deserialize_chunk(serialize_chunk(chunk));
  ASSERT_TRUE(only_chunk.ok());
  EXPECT_EQ(only_chunk->code, chunk.code);
  EXPECT_EQ(only_chunk->constants.size(), chunk.constants.size());
}

TEST(BlobReader, HeaderErrors) {
  Bytes good = serialize_blob(halt_only(), {}, {});
  struct Case {
    Bytes bytes;
    const char* message;
  };
  std::vector<Case> cases = {
      {{}, "Truncated header"},
      {Bytes(good.begin(), good.begin() + 1), "Truncated header"},
      {Bytes(good.begin(), good.begin() + 12), "Truncated header"},
      {Bytes(good.begin(), good.begin() + 13), "Unexpected EOF"},
      {Bytes(good.begin(), good.begin() + 16), "Unexpected EOF"},
  };
  Bytes bad_terminator = good;
  bad_terminator[8] = 1;
  cases.push_back({bad_terminator, "Bad magic"});
  Bytes bad_letter = good;
  bad_letter[0] = 'o';
  cases.push_back({bad_letter, "Bad magic"});
  Bytes short_bad_magic(good.begin(), good.begin() + 13);
  short_bad_magic[3] = 'X';
  cases.push_back({short_bad_magic, "Bad magic"});
  Bytes version3 = good;
  version3[9] = 3;
  cases.push_back({version3, "Unknown version 3, expected 2"});
  Bytes version_big = good;
  version_big[12] = 1;
  cases.push_back({version_big, "Unknown version 16777218, expected 2"});
  Bytes short_version(version3.begin(), version3.begin() + 13);
  cases.push_back({short_version, "Unknown version 3, expected 2"});
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.bytes.size();
}

TEST(BlobReader, BodyErrors) {
  auto with = [](uint32_t constants, std::initializer_list<uint8_t> body) {
    Bytes bytes = header(constants);
    bytes.insert(bytes.end(), body);
    return bytes;
  };
  struct Case {
    Bytes bytes;
    const char* message;
  };
  const Case cases[] = {
      {with(1, {}), "Unexpected EOF"},                            // no constant tag
      {with(1, {5}), "Unknown value tag 5"},                      // unknown constant kind
      {with(1, {0, 1, 2, 3}), "Unexpected EOF"},                  // short f64
      {with(1, {1, 4, 0}), "Unexpected EOF"},                     // short string length
      {with(1, {1, 4, 0, 0, 0, 'a', 'b'}), "String truncated"},   // string past the end
      {with(1, {2}), "Unexpected EOF"},                           // boolean without its byte
      {with(1, {4, 1, 2, 3, 4, 5, 6, 7}), "Unexpected EOF"},      // short object index
      {with(0, {}), "Unexpected EOF"},                            // no instruction count
      {with(0, {1, 0, 0}), "Unexpected EOF"},                     // short instruction count
      {with(0, {1, 0, 0, 0}), "Unexpected EOF"},                  // no instruction tag
      {with(0, {1, 0, 0, 0, 30}), "Unknown opcode tag 30"},       // the unused tag
      {with(0, {1, 0, 0, 0, 200}), "Unknown opcode tag 200"},     //
      {with(0, {1, 0, 0, 0, 64, 1, 0}), "Unexpected EOF"},        // short operand
      {with(0, {1, 0, 0, 0, 80}), "Unexpected EOF"},              // syscall without code
      {with(0, {1, 0, 0, 0, 80, 12}), "Unknown syscall tag 12"},  // gap after 11
      {with(0, {1, 0, 0, 0, 80, 19}), "Unknown syscall tag 19"},  //
      {with(0, {1, 0, 0, 0, 80, 26}), "Unknown syscall tag 26"},  // gap after 25
      {with(0, {1, 0, 0, 0, 80, 29}), "Unknown syscall tag 29"},  //
      {with(0, {1, 0, 0, 0, 80, 58}), "Unknown syscall tag 58"},  // past the last
      {with(0, {0, 0, 0, 0}), "Unexpected EOF"},                  // no fn_addresses
      {with(0, {0, 0, 0, 0, 1, 0, 0, 0}), "Unexpected EOF"},      // no key length
      {with(0, {0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 'a'}), "String truncated in fn table"},
      {with(0, {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 7}), "Unexpected EOF"},  // short value
      {with(0, {0, 0, 0, 0, 0, 0, 0, 0}), "Unexpected EOF"},                      // no fn_arities
      {with(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.bytes.size();
}

// Counts claiming far more items than the data holds fail at the real end
// of the data, without reserving room for the claimed count: in a child
// process whose address space may grow by 64 MB at most, every case still
// fails with its message (a reservation for the claimed count would need
// gigabytes). Sanitizers reserve huge shadow regions, so there only the
// messages are checked.
TEST(BlobReader, HugeCountsDoNotAllocate) {
  struct Case {
    Bytes bytes;
    const char* message;
  };
  std::vector<Case> cases;
  Bytes constants = header(0xFFFFFFFF);  // 4 billion constants in 30 bytes
  constants.resize(30, 3);               // 13 Vacuum constants, then the data ends
  cases.push_back({constants, "Unexpected EOF"});
  Bytes some_constants = header(0x10000000);
  some_constants.resize(4096, 3);
  cases.push_back({some_constants, "Unexpected EOF"});

  for (uint32_t count : {0xFFFFFFFFu, 0x10000000u}) {
    Bytes instructions = header(0);
    add_u32(instructions, count);
    instructions.resize(4096, 20);  // Halt
    cases.push_back({instructions, "Unexpected EOF"});
  }

  Bytes table = header(0);
  add_u32(table, 0);
  add_u32(table, 0xFFFFFFFF);
  cases.push_back({table, "Unexpected EOF"});

  Bytes long_key = header(0);
  add_u32(long_key, 0);
  add_u32(long_key, 1);
  add_u32(long_key, 0xFFFFFFFF);
  cases.push_back({long_key, "String truncated in fn table"});

  Bytes long_string = header(1);
  long_string.push_back(1);
  add_u32(long_string, 0xFFFFFFFF);
  cases.push_back({long_string, "String truncated"});

  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.bytes.size();

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  ASSERT_GT(pages, 0);
  rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (64 << 20);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(2);
    for (const Case& c : cases) {
      if (error_of(c.bytes) != c.message) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
#endif
}

TEST(BlobReader, Leniencies) {
  // Any non-zero Boolean byte is true.
  Bytes boolean = header(1);
  boolean.insert(boolean.end(), {2, 2});
  add_u32(boolean, 0);
  add_u32(boolean, 0);
  add_u32(boolean, 0);
  Result<ProgramBlob> read = deserialize_blob(boolean);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(debug_value(read->chunk.constants[0]), "Boolean(true)");

  // Invalid UTF-8 becomes U+FFFD, in constants and in table keys.
  Bytes text = header(1);
  text.push_back(1);
  add_text(text, "a\xff\xe2\x82z\xed\xa0\x80");
  add_u32(text, 0);
  add_u32(text, 1);
  add_text(text, "k\xc3");
  add_u64(text, 5);
  add_u32(text, 0);
  read = deserialize_blob(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->chunk.constants[0].as_string(),
            "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(read->fn_addresses.count("k\xEF\xBF\xBD"), 1u);

  // A repeated key keeps its last value; bytes after the tables are ignored.
  Bytes repeated = header(0);
  add_u32(repeated, 0);
  add_u32(repeated, 2);
  add_text(repeated, "f");
  add_u64(repeated, 1);
  add_text(repeated, "f");
  add_u64(repeated, 9);
  add_u32(repeated, 0);
  repeated.insert(repeated.end(), {0xde, 0xad});
  read = deserialize_blob(repeated);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->fn_addresses, (FnTable{{"f", 9}}));

  // Operands beyond 32 bits saturate (still out of range for any chunk).
  Bytes wide = header(0);
  add_u32(wide, 1);
  wide.push_back(67);  // Jump
  add_u64(wide, uint64_t{1} << 40);
  add_u32(wide, 0);
  add_u32(wide, 0);
  read = deserialize_blob(wide);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->chunk.code[0], make_instr(OpCode::Jump, UINT32_MAX));
}

// The entries of replaced functions travel in a section of their own, after
// the waivers, only when there are any; a fault of the section fails the
// read.
TEST(BlobReplacedFunctions, SectionAfterTheWaivers) {
  Chunk chunk = halt_only();
  chunk.replaced_functions = {3, 5};
  RuleWaivers waivers;
  std::optional<RulePlace> backtick = find_rule("cmdi_backtick");
  ASSERT_TRUE(backtick);
  waivers.waive(backtick->list, backtick->index);

  Bytes expected = serialize_blob(halt_only(), {}, {}, waivers);
  expected.insert(expected.end(), {'R', 'e', 'p', 'l', 'a', 'c', 'e', 'd'});
  add_u32(expected, 2);
  add_u64(expected, 3);
  add_u64(expected, 5);
  Bytes with = serialize_blob(chunk, {}, {}, waivers);
  EXPECT_EQ(with, expected);
  Result<ProgramBlob> read = deserialize_blob(with);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->chunk.replaced_functions, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(read->waivers, waivers);

  Bytes alone = serialize_blob(chunk, {}, {});
  read = deserialize_blob(alone);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->chunk.replaced_functions, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(alone.size(), 30u + 8 + 4 + 16);

  Bytes cut(alone.begin(), alone.end() - 1);
  read = deserialize_blob(cut);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Unexpected EOF");
  Bytes trailing = alone;
  trailing.insert(trailing.end(), {0xde, 0xad});
  read = deserialize_blob(trailing);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->chunk.replaced_functions, (std::vector<uint64_t>{3, 5}));
}

// Rule waivers travel in a section after the tables, by name; a program
// without waivers has none, so its blob is unchanged.
TEST(BlobWaivers, SectionAfterTheTables) {
  Chunk chunk = halt_only();
  RuleWaivers waivers;
  std::optional<RulePlace> backtick = find_rule("cmdi_backtick");
  std::optional<RulePlace> dotdot = find_rule("path_traversal_dotdot");
  ASSERT_TRUE(backtick && dotdot);
  waivers.waive(backtick->list, backtick->index);
  waivers.waive(dotdot->list, dotdot->index);

  Bytes plain = serialize_blob(chunk, {}, {});
  EXPECT_EQ(serialize_blob(chunk, {}, {}, RuleWaivers{}), plain);
  EXPECT_EQ(plain.size(), 30u);
  Bytes with = serialize_blob(chunk, {}, {}, waivers);
  Bytes expected = plain;
  expected.insert(expected.end(), {'W', 'a', 'i', 'v', 'e', 'r', 's', 0});
  add_u32(expected, 2);
  add_text(expected, "path_traversal_dotdot");  // list order: paths first
  add_text(expected, "cmdi_backtick");
  EXPECT_EQ(with, expected);

  Result<ProgramBlob> read = deserialize_blob(with);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->waivers, waivers);
  EXPECT_EQ(read->chunk.code, chunk.code);
  read = deserialize_blob(plain);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->waivers, RuleWaivers{});

  // Faults of the section fail the read; other trailing bytes stay ignored.
  Bytes unknown = plain;
  unknown.insert(unknown.end(), {'W', 'a', 'i', 'v', 'e', 'r', 's', 0});
  add_u32(unknown, 1);
  add_text(unknown, "cmdi_backtik");
  EXPECT_EQ(error_of(unknown), "Unknown waived rule \"cmdi_backtik\"");
  for (size_t n = plain.size() + 8; n < with.size(); ++n) {
    EXPECT_NE(error_of(Bytes(with.begin(), with.begin() + n)), "ok") << n;
  }
  Bytes other = plain;
  other.insert(other.end(), {'W', 'a', 'i', 'v', 'e', 'r', 'S', 0, 1});
  EXPECT_EQ(error_of(other), "ok");
}

// Every proper prefix of a valid blob fails cleanly, and random corruption
// never crashes the reader.
TEST(BlobReader, TruncationAndCorruption) {
  Chunk chunk;
  chunk.constants.append(str("text"));
  chunk.constants.append(num(2));
  chunk.emit(make_instr(OpCode::Constant, 0));
  chunk.emit(make_instr(OpCode::DefineCapsule, 0, 1, 0, 1));
  chunk.emit(make_syscall(30));
  chunk.emit(make_instr(OpCode::Halt));
  Bytes good = serialize_blob(chunk, {{"f", 1}}, {{"f", 0}});
  ASSERT_TRUE(deserialize_blob(good).ok());
  for (size_t n = 0; n < good.size(); ++n) {
    std::string message = error_of(Bytes(good.begin(), good.begin() + n));
    EXPECT_NE(message, "ok") << n;
  }
  std::mt19937 rng(99);
  for (int round = 0; round < 2000; ++round) {
    Bytes corrupt = good;
    for (int flips = 1 + rng() % 3; flips > 0; --flips) corrupt[rng() % corrupt.size()] = rng();
    (void)deserialize_blob(corrupt);
  }
}

TEST(BlobPrimitives, ReadersAdvanceAndStopAtTheEnd) {
  Bytes bytes = {7, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  size_t pos = 0;
  EXPECT_EQ(read_u8(bytes, pos).value(), 7);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(read_usize(bytes, pos).value(), 1u);
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(read_usize(bytes, pos).error(), "Unexpected EOF");
  EXPECT_EQ(pos, 9u);
  EXPECT_EQ(read_u8(bytes, pos).value(), 9);
  EXPECT_EQ(read_u8(bytes, pos).error(), "Unexpected EOF");

  Bytes map;
  write_map_usize(map, {{"b", 2}, {"a", 1}});
  Bytes expected;
  add_u32(expected, 2);
  add_text(expected, "a");
  add_u64(expected, 1);
  add_text(expected, "b");
  add_u64(expected, 2);
  EXPECT_EQ(map, expected);
  map.push_back(0xAA);
  pos = 0;
  Result<FnTable> table = read_map_usize(map, pos);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table.value(), (FnTable{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(pos, map.size() - 1);
}

// Every program of the test suite and the examples that compiles, compiled
// as `compile` does (modules from NAME.files/ beside it, else from its own
// directory): its blob reads back to the same chunk and tables, and writing
// that again gives the same bytes.
TEST(BlobRoundTrip, EveryTestProgram) {
  namespace fs = std::filesystem;
  const fs::path tests = ORRINVEX_TEST_DIR;
  std::vector<fs::path> programs;
  for (const fs::path& root : {tests / "programs", tests / "native", tests / ".." / "examples"}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().extension() == ".orx") {
        programs.push_back(entry.path());
      }
    }
  }
  std::sort(programs.begin(), programs.end());
  ASSERT_GE(programs.size(), 50u);

  size_t compiled_count = 0, with_modules = 0;
  for (const fs::path& path : programs) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string source = text.str();
    if (!is_valid_utf8(source)) continue;
    fs::path fixtures = path.parent_path() / (path.stem().string() + ".files");
    fs::path modules = fs::is_directory(fixtures) ? fixtures : path.parent_path();
    auto compiled = compile_program(source, PipelineSettings{.chamber_dir = modules.string()});
    if (std::holds_alternative<PipelineError>(compiled)) continue;  // an error test
    const CompiledProgram& program = std::get<CompiledProgram>(compiled);
    ++compiled_count;
    if (std::any_of(program.fn_addresses.begin(), program.fn_addresses.end(),
                    [](const auto& entry) { return entry.first.find('.') != std::string::npos; })) {
      ++with_modules;
    }

    SCOPED_TRACE(path.string());
    Bytes blob =
        serialize_blob(program.chunk, program.fn_addresses, program.fn_arities, program.waivers);
    Result<ProgramBlob> read = deserialize_blob(blob);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->waivers, program.waivers);
    EXPECT_EQ(read->chunk.code, program.chunk.code);
    EXPECT_EQ(constant_differences(read->chunk.constants, program.chunk.constants), "");
    EXPECT_EQ(read->fn_addresses, program.fn_addresses);
    EXPECT_EQ(read->fn_arities, program.fn_arities);
    EXPECT_EQ(read->chunk.replaced_functions, program.chunk.replaced_functions);
    EXPECT_EQ(serialize_blob(read->chunk, read->fn_addresses, read->fn_arities, read->waivers),
              blob);
  }
  EXPECT_GE(compiled_count, programs.size() / 2);
  EXPECT_GE(with_modules, 2u);  // the chamber program and the native showcase
}

}  // namespace
