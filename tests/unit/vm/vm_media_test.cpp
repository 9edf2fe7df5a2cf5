// The gfx and audio instructions: argument conversion and the stack on
// hand-assembled chunks, run on fresh threads so that every case starts
// without a canvas; and whole programs through the real binary, whose PNG
// files are decoded by Python's zlib and whose background player is a
// stand-in script.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio.h"
#include "builtins.h"
#include "graphics.h"
#include "platform.h"
#include "vm.h"

namespace {

namespace fs = std::filesystem;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a chunk instruction by instruction.
struct Asm {
  Chunk chunk;

  size_t here() const { return chunk.code.size(); }
  Asm& op(OpCode code, uint64_t a = 0) {
    chunk.emit(make_instr(code, a));
    return *this;
  }
  Asm& value(Value v) { return op(OpCode::Constant, chunk.constants.append(std::move(v))); }
  Asm& num(double x) { return value(Value::number(x)); }
  Asm& str(std::string_view s) { return value(Value::string(s)); }
  Asm& nums(std::initializer_list<double> xs) {
    for (double x : xs) num(x);
    return *this;
  }
  Asm& gfx(GfxOpKind kind) { return op(OpCode::GfxOp, static_cast<uint64_t>(kind)); }
  Asm& audio(AudioOpKind kind) { return op(OpCode::AudioOp, static_cast<uint64_t>(kind)); }
};

// Runs `body` on a new thread, which has no canvas until it opens one.
void on_fresh_thread(const std::function<void()>& body) {
  std::thread(body).join();
}

// Runs to the end; the error message, or "" on success.
std::string run(VM& vm) {
  Result<RunOutcome> outcome = vm.run_to_yield();
  return outcome.ok() ? "" : outcome.error();
}

uint32_t pixel_at(uint64_t x, uint64_t y) {
  const Canvas& canvas = *gfx::current();
  return canvas.pixels[x + y * canvas.width];
}

// In-process canvases stay headless: with no display named, no window (and
// no SDL state) is tried. The variables are put back for the other tests of
// this binary, which may start their own display.
class VmMedia : public ::testing::Test {
 protected:
  static constexpr const char* kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY",
                                                      "SDL_VIDEODRIVER"};
  void SetUp() override {
    for (const char* name : kDisplayVariables) {
      if (const char* value = getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(VmMedia, UnknownOperationsAndShortStacksFailAndAreCatchable) {
  struct Case {
    std::function<void(Asm&)> body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Asm& a) { a.op(OpCode::GfxOp, 13); }, "gfx: unknown op 13"},
      {[](Asm& a) { a.op(OpCode::GfxOp, 200); }, "gfx: unknown op 200"},
      {[](Asm& a) { a.op(OpCode::AudioOp, 4); }, "audio: unknown op 4"},
      {[](Asm& a) { a.op(OpCode::AudioOp, 5); }, "audio: unknown op 5"},
      {[](Asm& a) {
         a.nums({1, 2}).gfx(GfxOpKind::Pixel);
       },
       "Stack underflow"},
      {[](Asm& a) { a.str("x.wav").num(440).audio(AudioOpKind::Tone); }, "Stack underflow"},
      {[](Asm& a) { a.gfx(GfxOpKind::Save); }, "Stack underflow"},
  };
  for (const Case& c : cases) {
    Asm plain;
    c.body(plain);
    VM bare(std::move(plain.chunk));
    EXPECT_EQ(run(bare), c.message);
    EXPECT_TRUE(bare.stack.empty()) << c.message;

    // explore { body } divert (e) { e stays on the stack }
    // A short stack is popped until it runs out, so nothing may lie below
    // the arguments there; elsewhere a value below the block must survive.
    const bool short_stack = c.message == "Stack underflow";
    Asm guarded;
    if (!short_stack) guarded.str("below");
    const size_t begin = guarded.here();
    guarded.op(OpCode::BeginExplore);
    c.body(guarded);
    guarded.op(OpCode::EndExplore).op(OpCode::Halt);
    guarded.chunk.code[begin].a = static_cast<uint32_t>(guarded.here());
    VM vm(std::move(guarded.chunk));
    EXPECT_EQ(run(vm), "") << c.message;
    ASSERT_EQ(vm.stack.size(), short_stack ? 1u : 2u) << c.message;
    EXPECT_EQ(vm.stack.back().as_string(), c.message);
    if (!short_stack) {
      EXPECT_EQ(vm.stack[0].as_string(), "below");
    }
  }
}

TEST_F(VmMedia, ColoursClampAndCoordinatesSaturate) {
  on_fresh_thread([] {
    Asm a;
    a.nums({8, 4}).str("t").gfx(GfxOpKind::Open);
    // Channels above 255 clamp, below 0 clamp, fractions truncate.
    a.nums({0, 0, 300, -5, 12.9}).gfx(GfxOpKind::Pixel);
    // NaN coordinates and channels are 0.
    a.nums({kNaN, 1, kNaN, 255, kNaN}).gfx(GfxOpKind::Pixel);
    // Truncation toward zero: -0.9 is column 0, 7.99 column 7.
    a.nums({-0.9, 2, 1, 2, 3}).gfx(GfxOpKind::Pixel);
    a.nums({7.99, 2, 4, 5, 6}).gfx(GfxOpKind::Pixel);
    // Saturated sizes: a rectangle from column 5 of infinite width and a
    // height of 1e300 fills the rest of rows 3 and below.
    a.nums({5, 3, kInf, 1e300, 9, 9, 9}).gfx(GfxOpKind::Rect);
    // Far-away points draw nothing and cost nothing.
    a.nums({-kInf, 0, 1, 1, 1}).gfx(GfxOpKind::Pixel);
    a.nums({1e300, 1e300, 1, 1, 1}).gfx(GfxOpKind::Pixel);
    VM vm(std::move(a.chunk));
    ASSERT_EQ(run(vm), "");
    ASSERT_EQ(vm.stack.size(), 8u);
    for (const Value& v : vm.stack) EXPECT_TRUE(v.is_vacuum());

    EXPECT_EQ(pixel_at(0, 0), 0xFF000Cu);
    EXPECT_EQ(pixel_at(0, 1), 0x00FF00u);
    EXPECT_EQ(pixel_at(0, 2), 0x010203u);
    EXPECT_EQ(pixel_at(7, 2), 0x040506u);
    const Canvas& canvas = *gfx::current();
    size_t inked = 0;
    for (uint64_t y = 0; y < canvas.height; ++y) {
      for (uint64_t x = 0; x < canvas.width; ++x) {
        const bool in_rect = x >= 5 && y >= 3;
        if (in_rect) {
          EXPECT_EQ(pixel_at(x, y), 0x090909u) << x << "," << y;
        }
        if (pixel_at(x, y) != 0) ++inked;
      }
    }
    EXPECT_EQ(inked, 4u + 3u);
  });
}

TEST_F(VmMedia, CanvasSizesAreUnsignedAndAtLeastOne) {
  struct Case {
    double width, height;
    double expect_width, expect_height;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, 1}, {-5, 3.9, 1, 3}, {kNaN, 2, 1, 2}, {2.5, -kInf, 2, 1}, {640, 480, 640, 480},
  };
  for (const Case& c : cases) {
    on_fresh_thread([&] {
      Asm a;
      a.nums({c.width, c.height}).str("size").gfx(GfxOpKind::Open);
      a.gfx(GfxOpKind::Width).gfx(GfxOpKind::Height);
      VM vm(std::move(a.chunk));
      ASSERT_EQ(run(vm), "");
      ASSERT_EQ(vm.stack.size(), 3u);
      EXPECT_TRUE(vm.stack[0].is_vacuum());
      EXPECT_EQ(vm.stack[1].as_number(), c.expect_width) << c.width;
      EXPECT_EQ(vm.stack[2].as_number(), c.expect_height) << c.height;
    });
  }
}

TEST_F(VmMedia, AFailedConversionDrawsNothingAndDropsTheArguments) {
  struct Case {
    std::function<void(Asm&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The bad argument is the last one: everything before it converted.
      {[](Asm& a) {
         a.nums({1, 1, 255, 255}).str("blue").gfx(GfxOpKind::Pixel);
       },
       "gfx.pixel: expected a number, got String(\"blue\")"},
      // Two bad arguments: the first in source order reports.
      {[](Asm& a) {
         a.nums({0, 0}).value(Value::boolean(true)).nums({4, 255, 255}).str("x");
         a.gfx(GfxOpKind::Rect);
       },
       "gfx.rect: expected a number, got Boolean(true)"},
      {[](Asm& a) {
         a.nums({0, 0, 3, 3, 255, 255}).value(Value()).gfx(GfxOpKind::Line);
       },
       "gfx.line: expected a number, got Vacuum"},
      {[](Asm& a) {
         a.nums({2, 2, 5, 255}).str("").num(0).gfx(GfxOpKind::Circle);
       },
       "gfx.circle: expected a number, got String(\"\")"},
      {[](Asm& a) {
         a.str("255").nums({0, 0}).gfx(GfxOpKind::Clear);
       },
       "gfx.clear: expected a number, got String(\"255\")"},
  };
  for (const Case& c : cases) {
    on_fresh_thread([&] {
      ASSERT_TRUE(gfx::open(4, 4, "t").ok());
      Asm a;
      a.str("kept");
      c.call(a);
      VM vm(std::move(a.chunk));
      EXPECT_EQ(run(vm), c.message);
      ASSERT_EQ(vm.stack.size(), 1u);
      EXPECT_EQ(vm.stack[0].as_string(), "kept");
      for (uint32_t p : gfx::current()->pixels) EXPECT_EQ(p, 0u) << c.message;
    });
  }
}

TEST_F(VmMedia, QueriesPushTheirResults) {
  on_fresh_thread([] {
    Asm a;
    a.gfx(GfxOpKind::IsOpen);
    a.nums({3, 2}).str("q").gfx(GfxOpKind::Open);
    a.gfx(GfxOpKind::Update).gfx(GfxOpKind::IsOpen);
    a.str("SPACE").gfx(GfxOpKind::Key).str("f1").gfx(GfxOpKind::Key);
    a.gfx(GfxOpKind::Mouse);
    VM vm(std::move(a.chunk));
    ASSERT_EQ(run(vm), "");
    ASSERT_EQ(vm.stack.size(), 7u);
    for (size_t i : {0, 2, 3, 4, 5}) {
      ASSERT_TRUE(vm.stack[i].is_boolean()) << i;
      EXPECT_FALSE(vm.stack[i].as_boolean()) << i;
    }
    // The mouse is a new list of two numbers, charged 2 allocation units.
    const Value& mouse = vm.stack[6];
    ASSERT_TRUE(mouse.is_object());
    const List* list = vm.object_as<List>(mouse.as_object());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->items.size(), 2u);
    EXPECT_EQ(list->items[0].as_number(), 0);
    EXPECT_EQ(list->items[1].as_number(), 0);
    EXPECT_EQ(vm.heap[mouse.as_object()].size, 2u);
    EXPECT_EQ(vm.allocated, 2u);
  });
}

TEST_F(VmMedia, EachThreadDrawsOnItsOwnCanvas) {
  on_fresh_thread([] {
    ASSERT_TRUE(gfx::open(5, 5, "mine").ok());
    on_fresh_thread([] {
      Asm a;
      a.gfx(GfxOpKind::Width);
      VM vm(std::move(a.chunk));
      EXPECT_EQ(run(vm), "gfx.size: no canvas \u2014 call gfx.open(w, h, title) first");
    });
    Asm a;
    a.gfx(GfxOpKind::Width);
    VM vm(std::move(a.chunk));
    ASSERT_EQ(run(vm), "");
    EXPECT_EQ(vm.stack.back().as_number(), 5);
  });
}

TEST_F(VmMedia, ToneAndDurationThroughTheInstructions) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("orx-vm-media-{}", getpid());
  fs::create_directories(dir);
  const std::string path = (dir / "a.wav").string();
  Asm a;
  a.str(path).nums({440, 0.5}).audio(AudioOpKind::Tone);
  a.str(path).audio(AudioOpKind::Duration);
  a.str(path).nums({440, -1}).audio(AudioOpKind::Tone);
  VM vm(std::move(a.chunk));
  EXPECT_EQ(run(vm), "audio.tone: duration must be between 0 and 600 seconds");
  ASSERT_EQ(vm.stack.size(), 2u);
  EXPECT_TRUE(vm.stack[0].is_vacuum());
  EXPECT_EQ(vm.stack[1].as_number(), 0.5);
  EXPECT_EQ(fs::file_size(path), 44u + 22050u * 2u);
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Whole programs through the real binary

struct Workspace {
  fs::path dir;
  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "orx-media-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  void write(const std::string& name, const std::string& text, bool executable = false) const {
    std::ofstream(dir / name, std::ios::binary) << text;
    if (executable) fs::permissions(dir / name, fs::perms::owner_all, fs::perm_options::add);
  }
  // Runs the program with the given PATH; it inherits no display, so its
  // canvas is headless.
  ProcessResult launch(const std::string& program, const std::string& path_var) const {
    ProcessSpec spec;
    spec.argv = {"/usr/bin/env", "PATH=" + path_var, ORRINVEX_BINARY, "launch", program};
    spec.working_dir = dir.string();
    auto result = run_process(spec);
    EXPECT_TRUE(result.ok());
    return result.ok() ? *result : ProcessResult{};
  }
};

// Decodes an RGB PNG with Python's zlib, checking every chunk's CRC, and
// prints "W H" and then one line of hex colours per row.
constexpr const char* kDecodePng = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
at, idat, ihdr = 8, b'', None
while at < len(data):
    n, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + n]
    crc, = struct.unpack('>I', data[at + 8 + n:at + 12 + n])
    assert zlib.crc32(kind + body) == crc, kind
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    at += 12 + n
w, h, depth, colour, _, _, interlace = ihdr
assert (depth, colour, interlace) == (8, 2, 0)
raw = zlib.decompress(idat)
assert len(raw) == h * (1 + 3 * w)
print(w, h)
for y in range(h):
    row = raw[y * (1 + 3 * w):(y + 1) * (1 + 3 * w)]
    assert row[0] == 0
    print(' '.join(row[1 + 3 * x:4 + 3 * x].hex() for x in range(w)))
)";

std::string decode_png(const fs::path& file) {
  ProcessSpec spec;
  spec.argv = {"python3", "-c", kDecodePng, file.string()};
  auto result = run_process(spec);
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return "";
  EXPECT_EQ(result->exit_code, 0) << result->error;
  return result->output;
}

// The same canvas as decode_png prints it.
std::string describe(const Canvas& canvas) {
  std::string text = fmt::format("{} {}\n", canvas.width, canvas.height);
  for (uint64_t y = 0; y < canvas.height; ++y) {
    for (uint64_t x = 0; x < canvas.width; ++x) {
      text += fmt::format("{}{:06x}", x == 0 ? "" : " ", canvas.pixels[x + y * canvas.width]);
    }
    text += '\n';
  }
  return text;
}

TEST_F(VmMedia, SavedPictureDecodesToWhatTheProgramDrew) {
  Workspace work;
  work.write("draw.orx", R"(
gfx.open(12, 7, "picture")
gfx.clear(10, 20, 30)
gfx.pixel(0, 0, 300, -5, 12.9)
gfx.line(0, 6, 11, 0, 255, 255, 255)
gfx.rect(-2, -2, 5, 4, 0, 128, 0)
gfx.circle(8, 4, 2, 0, 0, 255.7)
gfx.pixel(3, 5, 0, 0, 0)
explore { gfx.pixel(1, 1, 255, "x", 0) } divert (e) { transmit(e) }
gfx.save("out.png")
transmit(gfx.width() * gfx.height())
)");
  const ProcessResult result = work.launch("draw.orx", "/usr/bin:/bin");
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_NE(result.output.find("gfx.pixel: expected a number, got String(\"x\")\n84\n"),
            std::string::npos)
      << result.output;

  std::string expected;
  on_fresh_thread([&] {
    ASSERT_TRUE(gfx::open(12, 7, "reference").ok());
    ASSERT_TRUE(gfx::clear(0x0A141E).ok());
    ASSERT_TRUE(gfx::pixel(0, 0, 0xFF000C).ok());
    ASSERT_TRUE(gfx::line(0, 6, 11, 0, 0xFFFFFF).ok());
    ASSERT_TRUE(gfx::rect(-2, -2, 5, 4, 0x008000).ok());
    ASSERT_TRUE(gfx::circle(8, 4, 2, 0x0000FF).ok());
    ASSERT_TRUE(gfx::pixel(3, 5, 0).ok());
    expected = describe(*gfx::current());
  });
  const std::string decoded = decode_png(work.dir / "out.png");
  EXPECT_EQ(decoded, expected);
  // Spot checks that do not depend on the reference drawing.
  EXPECT_EQ(decoded.substr(0, 6), "12 7\n0");
  EXPECT_NE(decoded.find("\n008000 008000 008000 0a141e"), std::string::npos);
  EXPECT_EQ(fs::file_size(work.dir / "out.png"),
            8u + 25u + (12u + 2u + 5u + 7u * (1u + 36u) + 4u) + 12u);
}

TEST_F(VmMedia, LargePictureSavesInSeveralStoredBlocks) {
  Workspace work;
  // 200 × 150 pixels: 90,150 bytes of raw data, two stored blocks.
  work.write("big.orx", R"(
gfx.open(200, 150, "big")
y = 0
orbit y < 150 {
  gfx.line(0, y, 199, y, y, 255 - y, 128)
  y = y + 1
}
gfx.save("big.png")
)");
  const ProcessResult result = work.launch("big.orx", "/usr/bin:/bin");
  EXPECT_EQ(result.exit_code, 0) << result.error;
  const std::string decoded = decode_png(work.dir / "big.png");
  std::istringstream lines(decoded);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "200 150");
  for (int y = 0; std::getline(lines, line); ++y) {
    const std::string colour = fmt::format("{:02x}{:02x}80", y, 255 - y);
    EXPECT_EQ(line.substr(0, 6), colour) << y;
    EXPECT_EQ(line.substr(line.size() - 6), colour) << y;
  }
  EXPECT_EQ(fs::file_size(work.dir / "big.png"), 8u + 25u + 12u + 2u + 2u * 5u + 90150u + 4u + 12u);
}

TEST_F(VmMedia, PlaybackRunsThePlayerFoundOnPath) {
  Workspace work;
  fs::create_directories(work.dir / "bin");
  // The stand-in leaves a marker for each file it was asked to play.
  const std::string stand_in = fmt::format(
      "#!/bin/sh\n"
      "case \"$1\" in *bad*) exit 2 ;; esac\n"
      "echo \"$1\" > \"{}/played-$1\"\n",
      work.dir.string());
  work.write(std::string("bin/") + audio_player(), stand_in, true);
  work.write("play.orx", R"(
audio.tone("one.wav", 440, 0.05)
audio.tone("two.wav", 440, 0.05)
audio.tone("bad.wav", 440, 0.05)
transmit(audio.play("one.wav"))
transmit(audio.play_async("two.wav"))
explore { audio.play("bad.wav") } divert (e) { transmit(e) }
)");
  const ProcessResult result = work.launch("play.orx", (work.dir / "bin").string());
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_NE(result.output.find(fmt::format("Vacuum\nVacuum\naudio.play: '{}' failed to play "
                                           "'bad.wav'\n",
                                           audio_player())),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(fs::exists(work.dir / "played-one.wav"));
  // The background player may still be running: wait for its marker.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(work.dir / "played-two.wav") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(fs::exists(work.dir / "played-two.wav"));
  EXPECT_FALSE(fs::exists(work.dir / "played-bad.wav"));
}

}  // namespace
