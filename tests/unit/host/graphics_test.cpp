/*
 * Checks drawing, input, PNG output and windowing by comparing the gfx calls with independent and
 * much simpler calculations. Most drawing tests open a new canvas, issue one call, collect the
 * coloured pixels as a set of points and compare it with the set that a plain predicate or walk
 * gives. The gfx calls and the helpers that read pixels act on the calling thread's current
 * canvas, so a canvas must be opened on that thread first. PNG output is compared with literal
 * bytes and decoded by a Python script, and one test looks at a real window through a screenshot
 * of a private X server.
 */
#include "graphics.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// SDL's X11 back end opens a D-Bus connection whose library keeps one block
// after shutdown; it is not the canvas' to free.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this hook by its unmangled name, so it has to stay outside the unnamed
  // namespace with C linkage.
  return "leak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using Point = std::pair<int64_t, int64_t>;
using u128 = unsigned __int128;
using i128 = __int128;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The ink differs from the black of a new canvas, and its three channels differ from each other.
constexpr uint32_t kInk = 0xABCDEF;

// Tests draw headless unless they start their own X server.
class Gfx : public ::testing::Test {
 protected:
  // With neither variable set there is no display to connect to. The window test is not built on
  // this fixture, because it needs DISPLAY to reach its own server.
  void SetUp() override {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
};

// The scan compares all 32 bits of each pixel and dereferences the current canvas, so the calling
// thread must have opened one.
std::set<Point> inked(uint32_t colour = kInk) {
  std::set<Point> points;
  const Canvas& c = *gfx::current();
  for (uint64_t y = 0; y < c.height; ++y) {
    for (uint64_t x = 0; x < c.width; ++x) {
      if (c.pixels[x + y * c.width] == colour) {
        points.insert({static_cast<int64_t>(x), static_cast<int64_t>(y)});
      }
    }
  }
  return points;
}

// The line walk exactly as specified, clipped point by point.
std::set<Point> reference_line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t width,
                               int64_t height) {
  std::set<Point> points;
  // Plain 64-bit arithmetic and a visit to every pixel limit this reference to short lines; huge
  // ones would overflow or take far too long.
  const int64_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // For (0,0)-(3,1) dx is 3, dy is 1 and err starts at 2. The first step moves x only, the second
  // has e2 = 2 and moves both, the third moves x only, which gives (0,0), (1,0), (2,1), (3,1).
  int64_t err = dx - dy, x = x0, y = y0;
  while (true) {
    // A point outside the canvas is skipped but the walk goes on, since the line may enter the
    // canvas later.
    if (x >= 0 && x < width && y >= 0 && y < height) points.insert({x, y});
    if (x == x1 && y == y1) break;
    // Both tests below must see the error from before this step. Recomputing it after the x move
    // would change which steps are diagonal.
    const int64_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
  return points;
}

// Only canvas coordinates are offered to the predicate, so the expected set is already clipped.
// They are signed, so that predicates can subtract centres and compare with negative edges.
std::set<Point> canvas_points_where(const std::function<bool(int64_t, int64_t)>& inside) {
  std::set<Point> points;
  const Canvas& c = *gfx::current();
  for (int64_t y = 0; y < static_cast<int64_t>(c.height); ++y) {
    for (int64_t x = 0; x < static_cast<int64_t>(c.width); ++x) {
      if (inside(x, y)) points.insert({x, y});
    }
  }
  return points;
}

bool in_disc(int64_t x, int64_t y, int64_t cx, int64_t cy, int64_t r) {
  // A radius of zero or less still marks one pixel, the centre.
  if (r <= 0) return x == cx && y == cy;
  const i128 dx = i128{x} - cx, dy = i128{y} - cy;
  // With a centre at kMin each difference is at least 2^63 and each square at least 2^126. Two of
  // them reach 2^127, which overflows the signed type but fits the unsigned one.
  const u128 d2 = static_cast<u128>(dx * dx) + static_cast<u128>(dy * dy);
  return d2 <= static_cast<u128>(i128{r} * r);
}

bool in_rect(int64_t px, int64_t py, int64_t x, int64_t y, int64_t w, int64_t h) {
  // The far edges are exclusive: x = 2 with w = 4 covers 2 to 5. They are added in 128 bits
  // because x + w overflows 64 bits when both are kMax.
  return w >= 1 && h >= 1 && px >= x && i128{px} < i128{x} + w && py >= y && i128{py} < i128{y} + h;
}

void fresh(uint64_t width, uint64_t height) {
  // A failed ASSERT returns from this helper only, so the calling test continues after it.
  ASSERT_TRUE(gfx::open(width, height, "test").ok());
}

fs::path make_temp_dir() {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
  // afterwards holds the real name. The caller removes the directory.
  std::string pattern = (fs::temp_directory_path() / "orx-gfx-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  // A file that cannot be opened gives an empty vector and not an error.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a shell command, returning its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A status of -1 stands both for a shell that could not be started and for one that did not exit
  // normally.
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output has been read to its end before this wait; a child blocked on a full pipe would
  // otherwise not finish.
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have_program(const std::string& name) {
  return run("command -v " + name + " >/dev/null 2>&1").first == 0;
}

TEST_F(Gfx, OpenGivesAtLeastOnePixelAndStartsBlack) {
  // Each side is raised to one separately, which is why 7 by 0 below becomes 7 by 1.
  fresh(0, 0);
  auto size = gfx::dimensions();
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->first, 1u);
  EXPECT_EQ(size->second, 1u);

  fresh(7, 0);
  EXPECT_EQ(gfx::dimensions()->first, 7u);
  EXPECT_EQ(gfx::dimensions()->second, 1u);

  fresh(5, 3);
  // Colouring the old canvas first makes pixels carried over into the next one visible. The new
  // canvas has 4 × 6 = 24 of them.
  ASSERT_TRUE(gfx::clear(kInk).ok());
  fresh(4, 6);  // a new open starts from a black canvas of the new size
  EXPECT_EQ(gfx::dimensions()->first, 4u);
  EXPECT_EQ(gfx::dimensions()->second, 6u);
  EXPECT_EQ(gfx::current()->pixels, std::vector<uint32_t>(24, 0));
}

TEST_F(Gfx, OpenFailsInsteadOfCrashingWhenThePixelsCannotExist) {
  // The pixel count would be 2^80, which wraps to 0 in 64 bits. An unchecked product would
  // therefore ask for an empty buffer and seem to succeed.
  auto opened = gfx::open(uint64_t{1} << 40, uint64_t{1} << 40, "huge");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "gfx.open: cannot allocate a 1099511627776x1099511627776 canvas");
}

TEST_F(Gfx, EveryOperationWithoutCanvasNamesItself) {
  struct Case {
    const char* name;
    std::function<std::string()> call;
  };
  // The operations return different result types, so a generic lambda reduces each to a string. An
  // unexpected success becomes "ok", which matches no expected message.
  auto err = [](const auto& result) { return result.ok() ? std::string("ok") : result.error(); };
  const Case cases[] = {
      {"clear", [&] { return err(gfx::clear(1)); }},
      {"pixel", [&] { return err(gfx::pixel(0, 0, 1)); }},
      {"line", [&] { return err(gfx::line(0, 0, 1, 1, 1)); }},
      {"rect", [&] { return err(gfx::rect(0, 0, 1, 1, 1)); }},
      {"circle", [&] { return err(gfx::circle(0, 0, 1, 1)); }},
      {"size", [&] { return err(gfx::dimensions()); }},
      {"mouse", [&] { return err(gfx::mouse()); }},
      {"update", [&] { return err(gfx::update()); }},
      {"key", [&] { return err(gfx::key_down("a")); }},
      {"save", [&] { return err(gfx::save("/tmp/never-written.png")); }},
  };
  // A thread that never opened a canvas has none, even while another has.
  fresh(2, 2);
  // The thread is joined within the same statement, so the references it captures stay valid for
  // its whole life.
  std::thread([&] {
    for (const Case& c : cases) {
      EXPECT_EQ(c.call(),
                fmt::format("gfx.{}: no canvas \u2014 call gfx.open(w, h, title) first", c.name));
    }
    EXPECT_FALSE(gfx::is_open());
    EXPECT_EQ(gfx::current(), nullptr);
  }).join();
  // Without a canvas, save must fail before it creates the file.
  EXPECT_FALSE(fs::exists("/tmp/never-written.png"));
}

TEST_F(Gfx, EachThreadHasItsOwnCanvas) {
  fresh(4, 4);
  std::thread([] {
    fresh(2, 3);
    ASSERT_TRUE(gfx::clear(kInk).ok());
    EXPECT_EQ(gfx::dimensions()->second, 3u);
  }).join();
  // The other thread opened a 2 by 3 canvas and filled it with ink, yet this thread's canvas keeps
  // its width of 4 and stays black.
  EXPECT_EQ(gfx::dimensions()->first, 4u);
  EXPECT_TRUE(inked().empty());
}

TEST_F(Gfx, HeadlessCanvasAnswersLikeAClosedWindow) {
  fresh(8, 8);
  EXPECT_EQ(gfx::current()->window, nullptr);
  EXPECT_FALSE(gfx::is_open());
  // A canvas without a window is no error: the call succeeds and its value is false. With no
  // canvas at all the same call fails.
  EXPECT_FALSE(gfx::update().value());
  EXPECT_FALSE(gfx::key_down("space").value());
  EXPECT_EQ(gfx::mouse().value(), (std::pair<double, double>{0.0, 0.0}));
}

TEST(GfxConversions, CoordinatesSizesAndColours) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Coordinate {
    double value;
    int64_t coordinate;
    uint64_t size;
  };
  // Fractions are cut toward zero, NaN gives 0 and values out of range stop at the nearest limit,
  // which for sizes is 0 at the bottom. 1e19 lies between 2^63 and 2^64, so it saturates as a
  // coordinate but is exact as a size. The literal ending in 993 is 2^53 + 1, which a double
  // rounds to 2^53.
  const Coordinate coordinates[] = {
      {0, 0, 0},
      {12.9, 12, 12},
      {-12.9, -12, 0},
      {-0.5, 0, 0},
      {nan, 0, 0},
      {inf, kMax, UINT64_MAX},
      {-inf, kMin, 0},
      {1e19, kMax, 10'000'000'000'000'000'000u},
      {-1e19, kMin, 0},
      {9007199254740993.0, 9007199254740992, 9007199254740992},
      {1e20, kMax, UINT64_MAX},
  };
  for (const Coordinate& c : coordinates) {
    EXPECT_EQ(gfx::to_coordinate(c.value), c.coordinate) << c.value;
    EXPECT_EQ(gfx::to_canvas_size(c.value), c.size) << c.value;
  }
  // Channels are clamped to 0..255 and then truncated: 300 gives FF, -5 gives 00 and 12.9 gives
  // 0C. Red ends up in the highest of the three bytes.
  EXPECT_EQ(gfx::to_colour(300, -5, 12.9), 0xFF000Cu);
  EXPECT_EQ(gfx::to_colour(nan, 255, 254.99), 0x00FFFEu);
  EXPECT_EQ(gfx::to_colour(inf, -inf, 0.999), 0xFF0000u);
  EXPECT_EQ(gfx::to_colour(1, 2, 3), 0x010203u);
}

TEST(Keys, NamesInAnyCaseMapToKeys) {
  struct Case {
    const char* name;
    std::optional<Key> key;
  };
  // The nullopt rows rule out prefix matches ("spacebar"), taking the first letter of a longer
  // name ("ab") and treating a two-byte UTF-8 letter as a key.
  const Case cases[] = {
      {"0", Key::Num0},
      {"9", Key::Num9},
      {"a", Key::A},
      {"Z", Key::Z},
      {"m", Key::M},
      {"up", Key::Up},
      {"DOWN", Key::Down},
      {"Left", Key::Left},
      {"right", Key::Right},
      {"space", Key::Space},
      {"Space", Key::Space},
      {"SPACE", Key::Space},
      {"enter", Key::Enter},
      {"return", Key::Enter},
      {"esc", Key::Escape},
      {"Escape", Key::Escape},
      {"tab", Key::Tab},
      {"backspace", Key::Backspace},
      {"f1", std::nullopt},
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"-", std::nullopt},
      {"spacebar", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_from_name(c.name), c.key) << c.name;
}

TEST_F(Gfx, PixelAndClearStayInsideTheCanvas) {
  fresh(3, 2);
  // Each axis needs its own bounds check. On this canvas of width 3, the point (3, 0) has index 3,
  // which is a valid slot but belongs to pixel (0, 1).
  for (auto [x, y] : std::vector<Point>{{-1, 0}, {3, 0}, {0, -1}, {0, 2}, {kMin, kMax}}) {
    ASSERT_TRUE(gfx::pixel(x, y, kInk).ok());
  }
  EXPECT_TRUE(inked().empty());
  ASSERT_TRUE(gfx::pixel(2, 1, kInk).ok());
  EXPECT_EQ(inked(), (std::set<Point>{{2, 1}}));
  // Pixels are stored row by row, so (2, 1) sits at 2 + 1 × 3 = 5.
  EXPECT_EQ(gfx::current()->pixels[5], kInk);
  ASSERT_TRUE(gfx::clear(0x010203).ok());
  EXPECT_EQ(gfx::current()->pixels, std::vector<uint32_t>(6, 0x010203));
}

TEST_F(Gfx, LineBasics) {
  fresh(8, 8);
  ASSERT_TRUE(gfx::line(0, 0, 3, 1, kInk).ok());
  EXPECT_EQ(inked(), (std::set<Point>{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
  fresh(8, 8);
  // With equal end points the line is a single pixel, not an empty set.
  ASSERT_TRUE(gfx::line(5, 6, 5, 6, kInk).ok());
  EXPECT_EQ(inked(), (std::set<Point>{{5, 6}}));
}

// Clipping must not change which pixels a line sets: compare with the plain
// walk on lines that mostly run outside a small canvas, in every octant.
TEST_F(Gfx, ClippedLinesSetExactlyThePixelsOfTheFullWalk) {
  // A fixed seed makes a failing line come back on the next run with the same library.
  std::mt19937_64 rng(12345);
  const int64_t width = 37, height = 23;
  for (int range : {12, 60, 400, 3000}) {
    // The wider ranges put most end points far outside the 37 by 23 canvas, while the narrowest
    // keeps many lines partly or wholly visible.
    std::uniform_int_distribution<int64_t> coord(-range, range + 40);
    for (int i = 0; i < 1500; ++i) {
      const int64_t x0 = coord(rng), y0 = coord(rng), x1 = coord(rng), y1 = coord(rng);
      fresh(width, height);
      ASSERT_TRUE(gfx::line(x0, y0, x1, y1, kInk).ok());
      // ASSERT stops at the first mismatch, so one fault does not print thousands of failures.
      ASSERT_EQ(inked(), reference_line(x0, y0, x1, y1, width, height))
          << "(" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ")";
    }
  }
}

// The walk depends only on the slope, measured from either end point, so a
// line of 10^12 pixels sets the same visible pixels as a short one of the
// same slope.
TEST_F(Gfx, HugeLinesCostOnlyTheVisiblePart) {
  const int64_t width = 64, height = 48;
  const int64_t t = 1'000'000'000'000;
  struct Case {
    int64_t x0, y0, x1, y1;      // huge line
    int64_t sx0, sy0, sx1, sy1;  // short line of the same slope and visible part
  };
  // In the first row (0,0)-(3t,t) and (0,0)-(300,100) both have slope 1/3, and the short line
  // already reaches beyond the 64 by 48 canvas. The reference can therefore walk the short one and
  // still cover all that is visible. Swapped rows start from the distant end.
  const Case cases[] = {
      {0, 0, 3 * t, t, 0, 0, 300, 100},   {-30, -10, -30 + 3 * t, -10 + t, -30, -10, 270, 90},
      {3 * t, t, 0, 0, 300, 100, 0, 0},   {0, 0, t, 7 * t, 0, 0, 10, 70},
      {5 + t, 7 * t, 5, 0, 15, 70, 5, 0}, {-t, 20, t, 20, -100, 20, 100, 20},
      {63, -t, 63, t, 63, -100, 63, 100}, {t, t, -t, -t, 100, 100, -100, -100},
  };
  for (const Case& c : cases) {
    fresh(width, height);
    ASSERT_TRUE(gfx::line(c.x0, c.y0, c.x1, c.y1, kInk).ok());
    EXPECT_EQ(inked(), reference_line(c.sx0, c.sy0, c.sx1, c.sy1, width, height))
        << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
  }

  // The extremes of the coordinate range.
  fresh(width, height);
  // Both differences are 2^64 - 1, which does not fit a signed 64-bit integer.
  ASSERT_TRUE(gfx::line(kMin, kMin, kMax, kMax, kInk).ok());
  EXPECT_EQ(inked(), canvas_points_where([](int64_t x, int64_t y) { return x == y; }));
  // From x = −2^63 to 2^63 − 1 the one step in y falls exactly at x = 0.
  fresh(width, height);
  // Here dx is 2^64 - 1 and dy is 1. After n steps in x, twice the error is 2(dx - 1 - n), which
  // first drops to dx or below at n = 2^63 - 1, where x is -1. The next step moves both, so the
  // visible part is wholly on row 1.
  ASSERT_TRUE(gfx::line(kMin, 0, kMax, 1, kInk).ok());
  EXPECT_EQ(inked(), canvas_points_where([](int64_t, int64_t y) { return y == 1; }));
  fresh(width, height);
  // At both ends x + y is 40, so the visible part is the falling diagonal through (0, 40) and (40,
  // 0).
  ASSERT_TRUE(gfx::line(kMax, 40 - kMax, 40 - kMax, kMax, kInk).ok());
  EXPECT_EQ(inked(), canvas_points_where([](int64_t x, int64_t y) { return x + y == 40; }));
}

TEST_F(Gfx, RectanglesAreFilledAndClipped) {
  struct Case {
    int64_t x, y, w, h;
  };
  // Sizes of zero or less draw nothing. From kMin with size kMax the exclusive edge is -1, just
  // short of the canvas, while from kMax the edge overflows 64 bits and must not wrap round into
  // view. The row starting at -5 covers rows 4 and 5 across the full width.
  const Case cases[] = {
      {2, 3, 4, 2},
      {-3, -2, 6, 4},
      {18, 9, 10, 10},
      {0, 0, 20, 12},
      {5, 5, 0, 3},
      {5, 5, 3, 0},
      {5, 5, -4, 3},
      {5, 5, 1, 1},
      {kMin, kMin, kMax, kMax},
      {-5, 4, kMax, 2},
      {kMax, 0, kMax, 5},
      {3, kMin, 2, kMax},
      {-1'000'000'000'000, 2, 2'000'000'000'000, 1},
  };
  for (const Case& c : cases) {
    fresh(20, 12);
    ASSERT_TRUE(gfx::rect(c.x, c.y, c.w, c.h, kInk).ok());
    EXPECT_EQ(inked(), canvas_points_where(
                           [&](int64_t x, int64_t y) { return in_rect(x, y, c.x, c.y, c.w, c.h); }))
        << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

TEST_F(Gfx, CirclesAreFilledDiscs) {
  fresh(9, 9);
  ASSERT_TRUE(gfx::circle(4, 4, 0, kInk).ok());
  EXPECT_EQ(inked(), (std::set<Point>{{4, 4}}));
  fresh(9, 9);
  ASSERT_TRUE(gfx::circle(4, 4, 1, kInk).ok());
  // A diagonal neighbour has squared distance 2, which exceeds 1, so radius 1 gives a plus shape.
  EXPECT_EQ(inked(), (std::set<Point>{{4, 4}, {3, 4}, {5, 4}, {4, 3}, {4, 5}}));
  fresh(9, 9);
  ASSERT_TRUE(gfx::circle(2, 7, -5, kInk).ok());
  EXPECT_EQ(inked(), (std::set<Point>{{2, 7}}));

  struct Case {
    int64_t cx, cy, r;
  };
  // Several rims just touch the canvas, so rounding would show. With centre (10, 1,000,000,005)
  // and radius 10^9, row 5 holds the single pixel (10, 5), since one step sideways makes the
  // squared distance r² + 1. With centre (kMax, 5) and radius kMax, column 0 likewise holds only
  // (0, 5).
  std::vector<Case> cases = {
      {10, 6, 4},
      {-3, -2, 7},
      {25, 6, 6},
      // Radius 10^9: the canvas lies inside, or the rim runs across it.
      {10, 6, 1'000'000'000},
      {10, 1'000'000'005, 1'000'000'000},
      {-999'999'990, 3, 1'000'000'000},
      {700'000'000, 700'000'000, 989'949'494},
      {kMin, kMin, kMax},
      {kMax, 5, kMax},
      {0, 0, kMax},
  };
  std::mt19937_64 rng(99);
  // Radii from -2 to 25 mix single pixels, discs partly outside and discs that cover the whole 21
  // by 13 canvas.
  std::uniform_int_distribution<int64_t> coord(-15, 35), radius(-2, 25);
  for (int i = 0; i < 300; ++i) cases.push_back({coord(rng), coord(rng), radius(rng)});
  for (const Case& c : cases) {
    fresh(21, 13);
    ASSERT_TRUE(gfx::circle(c.cx, c.cy, c.r, kInk).ok());
    ASSERT_EQ(inked(), canvas_points_where(
                           [&](int64_t x, int64_t y) { return in_disc(x, y, c.cx, c.cy, c.r); }))
        << c.cx << "," << c.cy << " r " << c.r;
  }
}

TEST(Png, OneBlackPixelByteForByte) {
  auto canvas = Canvas::create(1, 1, "png");
  ASSERT_TRUE(canvas.ok());
  auto png = canvas->encode_png();
  ASSERT_TRUE(png.ok());
  // The IDAT length 0x0F is 2 header bytes, 5 for the block header, 4 of data and 4 of checksum.
  // The data is a filter byte and three zero channels. Each zero byte leaves the low Adler sum at
  // 1 and adds 1 to the high one, hence 00 04 00 01.
  const std::vector<uint8_t> expected = {
      // signature
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
      // IHDR: 1 × 1, depth 8, truecolour
      0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xDE,
      // IDAT: zlib header, one final stored block of 4 bytes, Adler-32
      0x00, 0x00, 0x00, 0x0F, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x65, 0x49, 0xC3, 0x60,
      // IEND
      0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(*png, expected);
}

TEST(Png, WriteChunkAppendsLengthTypeDataAndCrc) {
  // The byte already in the vector shows that chunks are appended and that the CRC starts at the
  // chunk's own type, not at the start of the buffer. The length counts the data alone: 0 for the
  // first chunk and 2 for the second.
  std::vector<uint8_t> out = {0xEE};
  write_chunk(out, "IEND", {});
  write_chunk(out, "tEXt", "ab");
  // CRC-32 of "tEXtab" is 0x3379841E (zlib.crc32).
  const std::vector<uint8_t> expected = {0xEE, 0,    0,    0,    0,   'I',  'E',  'N',  'D',
                                         0xAE, 0x42, 0x60, 0x82, 0,   0,    0,    2,    't',
                                         'E',  'X',  't',  'a',  'b', 0x33, 0x79, 0x84, 0x1E};
  EXPECT_EQ(out, expected);
}

// Decodes a PNG with Python's zlib and checks chunk CRCs, the stored-block
// layout and every pixel against the expected RGB bytes.
constexpr const char* kPngChecker = R"PY(
import struct, sys, zlib

def check(png, rgb, width, height):
    assert png[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
    at, chunks = 8, []
    while at < len(png):
        length, kind = struct.unpack('>I4s', png[at:at + 8])
        data = png[at + 8:at + 8 + length]
        crc, = struct.unpack('>I', png[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + data), 'crc of %r' % kind
        chunks.append((kind, data))
        at += 12 + length
    assert [k for k, _ in chunks] == [b'IHDR', b'IDAT', b'IEND'], [k for k, _ in chunks]
    assert chunks[0][1] == struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0), 'IHDR'
    idat = chunks[1][1]
    raw = zlib.decompress(idat)
    row = width * 3
    expected = b''.join(b'\x00' + rgb[y * row:(y + 1) * row] for y in range(height))
    assert raw == expected, 'pixels'
    assert idat[:2] == b'\x78\x01', 'zlib header'
    at, blocks = 2, 0
    while True:
        final = idat[at]
        length, nlength = struct.unpack('<HH', idat[at + 1:at + 5])
        assert final in (0, 1) and length ^ nlength == 0xFFFF, 'block header'
        blocks += 1
        at += 5 + length
        if final:
            break
        assert length == 65535, 'only the last block may be short'
    assert idat[at:] == struct.pack('>I', zlib.adler32(raw)), 'adler'
    assert blocks == max(1, -(-len(raw) // 65535)), 'block count'
    return blocks

# Arguments: groups of PNG file, expected RGB file, width, height.
args = sys.argv[1:]
for i in range(0, len(args), 4):
    png, rgb = open(args[i], 'rb').read(), open(args[i + 1], 'rb').read()
    try:
        print('OK', check(png, rgb, int(args[i + 2]), int(args[i + 3])))
    except AssertionError as e:
        print('FAIL', args[i], e)
)PY";

TEST_F(Gfx, SavedPngsDecodeToTheCanvas) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not available";
  const fs::path dir = make_temp_dir();
  const fs::path checker = dir / "check_png.py";
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before Python opens it.
  std::ofstream(checker) << kPngChecker;
  struct Case {
    uint64_t width, height;
    const char* blocks;
  };
  // Raw sizes: 1,456 × 15 fills exactly one block of 65,535 bytes and
  // 1,456 × 16 spills into a second; 21,845 × 1 is one byte over a block;
  // 200 × 120 has 72,120 bytes; 300 × 300 needs five blocks.
  const Case cases[] = {{1, 1, "1"},     {7, 5, "1"},     {1456, 15, "1"}, {1456, 16, "2"},
                        {21845, 1, "2"}, {21845, 2, "3"}, {200, 120, "2"}, {300, 300, "5"}};
  std::mt19937 rng(7);
  std::string arguments, expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fresh(c.width, c.height);
    std::string rgb;
    for (uint64_t y = 0; y < c.height; ++y) {
      for (uint64_t x = 0; x < c.width; ++x) {
        const uint32_t colour = rng() & 0xFFFFFF;
        // The top byte is carried but never written.
        ASSERT_TRUE(gfx::pixel(x, y, colour | (rng() & 0xFF000000)).ok());
        // The casts keep the low eight bits of each shifted value, giving red, green and blue in
        // the order in which PNG stores them.
        rgb += static_cast<char>(colour >> 16);
        rgb += static_cast<char>(colour >> 8);
        rgb += static_cast<char>(colour);
      }
    }
    const fs::path png = dir / fmt::format("out{}.png", i);
    const fs::path raw = dir / fmt::format("expected{}.rgb", i);
    std::ofstream(raw, std::ios::binary) << rgb;
    // The save must happen within this pass, because the next one replaces the canvas.
    ASSERT_TRUE(gfx::save(png.string()).ok());
    EXPECT_EQ(read_bytes(png), gfx::current()->encode_png().value());
    arguments += fmt::format(" {} {} {} {}", png.string(), raw.string(), c.width, c.height);
    expected += fmt::format("OK {}\n", c.blocks);
  }
  // One Python process checks all the images in order. The whole output is compared, so a wrong
  // block count fails just as a wrong pixel does.
  auto [status, out] = run("python3 " + checker.string() + arguments + " 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, expected);
  fs::remove_all(dir);
}

TEST_F(Gfx, SaveReportsTheOperatingSystemError) {
  fresh(2, 2);
  const fs::path dir = make_temp_dir();
  auto missing = gfx::save((dir / "no" / "such.png").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "gfx.save: cannot write '" + (dir / "no" / "such.png").string() +
                                 "': No such file or directory (os error 2)");
  auto directory = gfx::save(dir.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(),
            "gfx.save: cannot write '" + dir.string() + "': Is a directory (os error 21)");
  // An existing file is truncated.
  const fs::path png = dir / "a.png";
  // The old file is far longer than the PNG of a 2 by 2 canvas, which takes 82 bytes, so a
  // remainder left behind would change the size.
  std::ofstream(png) << std::string(5000, 'x');
  ASSERT_TRUE(gfx::save(png.string()).ok());
  EXPECT_EQ(fs::file_size(png), gfx::current()->encode_png()->size());
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// A real window on a private X server.

struct XServer {
  // -1 means that no child is running. The destructor tests for this because kill with -1 would
  // signal every process it is permitted to reach.
  pid_t pid = -1;
  std::string display;

  ~XServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Waiting reaps the child and ensures that the server is gone before the test ends.
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts Xvfb on a free display; leaves `display` empty when it cannot.
void start_xvfb(XServer& server) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // Xvfb picks a free display itself and writes its number to this descriptor. Descriptors from
  // pipe survive exec, so the number means the same in the child.
  const std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text,     "-screen",
                                   "0",    "320x240x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn call has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int error = posix_spawnp(&server.pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up its write end, so a server that dies early shows up as end of file and not
  // as a wait until the deadline.
  close(fds[1]);
  if (error != 0) {
    // The pid is not specified after a failed spawn, so it is reset to keep the destructor from
    // signalling an unrelated process.
    server.pid = -1;
    close(fds[0]);
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The number may arrive in pieces and is complete only at the newline: "9" could be the start of
  // "99". Polling for 200 ms at a time lets the loop look at the deadline again.
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c[16];
    const ssize_t n = read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.find('\n') != std::string::npos) {
    server.display = fmt::format(":{}", number.substr(0, number.find('\n')));
  }
}

// A screenshot of the root window, read from xwd's format.
struct Screenshot {
  uint32_t width = 0, height = 0;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB

  // There is no range check, so callers must stay below width and height.
  uint32_t at(uint32_t x, uint32_t y) const { return rgb[x + y * width]; }
};

std::optional<Screenshot> capture(const std::string& display, const fs::path& file) {
  if (run("xwd -root -silent -display " + display + " -out " + file.string()).first != 0) {
    return std::nullopt;
  }
  const std::vector<uint8_t> b = read_bytes(file);
  auto be32 = [&](size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 |
           uint32_t{b[at + 3]};
  };
  // The highest header word used starts at byte 76, so this length check has to come before the
  // first be32 call.
  if (b.size() < 100) return std::nullopt;
  const uint32_t header_size = be32(0), format = be32(8), width = be32(16), height = be32(20),
                 byte_order = be32(28), bits_per_pixel = be32(44), bytes_per_line = be32(48),
                 red_mask = be32(56), green_mask = be32(60), blue_mask = be32(64),
                 colours = be32(76);
  // Format 2 is X's ZPixmap, where each pixel's bytes lie together; the unpacking below handles no
  // other layout.
  if (format != 2 || (bits_per_pixel != 24 && bits_per_pixel != 32)) return std::nullopt;
  const size_t pixel_bytes = bits_per_pixel / 8;
  // The pixels follow the header, whose size is stored in the file, and a colour table of 12 bytes
  // per entry.
  const size_t data = header_size + size_t{colours} * 12;
  if (b.size() < data + size_t{bytes_per_line} * height) return std::nullopt;
  auto channel = [](uint32_t value, uint32_t mask) {
    // A zero mask has no lowest set bit, so without this test the loop below would not end.
    if (mask == 0) return 0u;
    while ((mask & 1) == 0) {
      mask >>= 1;
      value >>= 1;
    }
    // The mask and the value are shifted together until the mask begins at bit 0. Value 0x123456
    // with mask 0xFF00 gives 0x34.
    return value & mask;
  };
  Screenshot shot{width, height, {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = b.data() + data + size_t{y} * bytes_per_line + size_t{x} * pixel_bytes;
      uint32_t v = 0;
      for (size_t i = 0; i < pixel_bytes; ++i) {
        // Order 0 stores the lowest byte first, so the bytes are taken from the back. The bytes 56
        // 34 12 00 become 0x00123456.
        const uint32_t byte = p[byte_order == 0 ? pixel_bytes - 1 - i : i];
        v = v << 8 | byte;
      }
      shot.rgb.push_back(channel(v, red_mask) << 16 | channel(v, green_mask) << 8 |
                         channel(v, blue_mask));
    }
  }
  return shot;
}

// Where the canvas shows on screen: the box of its background colour, with
// the marker pixel inside.
bool window_shows_canvas(const Screenshot& shot, uint32_t background, uint32_t marker,
                         uint32_t width, uint32_t height, uint32_t mx, uint32_t my) {
  // The box starts inside out, so if no pixel matches, left stays greater than right and the test
  // below returns false.
  uint32_t left = shot.width, top = shot.height, right = 0, bottom = 0;
  for (uint32_t y = 0; y < shot.height; ++y) {
    for (uint32_t x = 0; x < shot.width; ++x) {
      const uint32_t c = shot.at(x, y);
      if (c == background || c == marker) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
      }
    }
  }
  if (left > right) return false;
  // The size is compared first, so the marker is looked up only inside a box of the expected size.
  // A stray pixel of either colour elsewhere on the screen widens the box and fails the match.
  return right - left + 1 == width && bottom - top + 1 == height &&
         shot.at(left + mx, top + my) == marker && shot.at(left, top) == background;
}

TEST(GfxWindow, DrawsIntoARealWindowUnderXvfb) {
  if (!have_program("Xvfb") || !have_program("xwd")) GTEST_SKIP() << "Xvfb or xwd not installed";
  XServer server;
  start_xvfb(server);
  if (server.display.empty()) GTEST_SKIP() << "Xvfb did not start";
  // The variable is set once the server has reported its display and before the thread that opens
  // the window starts.
  setenv("DISPLAY", server.display.c_str(), 1);
  const fs::path dir = make_temp_dir();

  // The canvas lives on its own thread so that its window closes (when the
  // thread ends) before the X server goes.
  std::thread([&] {
    // A failed ASSERT here leaves only the lambda, so the cleanup after the join still runs.
    ASSERT_TRUE(gfx::open(64, 48, "Orrinvex window test").ok());
    ASSERT_NE(gfx::current()->window, nullptr) << "no window on " << server.display;
    EXPECT_TRUE(gfx::is_open());
    ASSERT_TRUE(gfx::clear(0x123456).ok());
    ASSERT_TRUE(gfx::pixel(10, 5, 0x00FF00).ok());

    bool shown = false;
    // A window appears on the X server some time after it is requested, so drawing and capturing
    // are repeated until it shows, at most 20 times.
    for (int attempt = 0; attempt < 20 && !shown; ++attempt) {
      // Frames are paced at 60 per second: eleven gaps take at least 11/60 s.
      const auto start = std::chrono::steady_clock::now();
      for (int frame = 0; frame < 12; ++frame) {
        auto open = gfx::update();
        ASSERT_TRUE(open.ok());
        EXPECT_TRUE(*open);
      }
      // Eleven gaps at 60 per second are about 183 ms; the bound of 180 leaves a little room for
      // rounding.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
      auto shot = capture(server.display, dir / "screen.xwd");
      ASSERT_TRUE(shot.has_value()) << "xwd failed";
      shown = window_shows_canvas(*shot, 0x123456, 0x00FF00, 64, 48, 10, 5);
    }
    EXPECT_TRUE(shown) << "the canvas never appeared on the X display";

    auto mouse = gfx::mouse();
    ASSERT_TRUE(mouse.ok());
    // Whatever the pointer does on the screen, the position must lie within the 64 by 48 canvas,
    // so the largest values are 63 and 47.
    EXPECT_GE(mouse->first, 0);
    EXPECT_LE(mouse->first, 63);
    EXPECT_GE(mouse->second, 0);
    EXPECT_LE(mouse->second, 47);
    EXPECT_FALSE(gfx::key_down("space").value());
    // A name that maps to no key counts as not pressed and is no error.
    EXPECT_FALSE(gfx::key_down("f1").value());
    // Saving works the same with a window.
    ASSERT_TRUE(gfx::save((dir / "window.png").string()).ok());
    EXPECT_EQ(read_bytes(dir / "window.png"), gfx::current()->encode_png().value());
  }).join();

  // This follows the join, when the window's thread has ended, and keeps later tests from trying
  // the private server.
  unsetenv("DISPLAY");
  fs::remove_all(dir);
}

}  // namespace
