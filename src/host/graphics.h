// Graphics: the per-thread pixel canvas behind `gfx`, its desktop window and
// the PNG writer.
//
// Every thread owns at most one Canvas. The functions of namespace gfx act on
// the calling thread's canvas; all of them except open and is_open fail with
// the no-canvas message when the thread has none. Drawing is clipped silently
// and costs only the part of a shape that can fall inside the canvas.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

// The desktop window of a canvas; defined by the window back end.
struct Window;
struct WindowDeleter {
  void operator()(Window* window) const;
};

struct Canvas {
  // width × height colours 0x00RRGGBB, row-major (index x + y × width).
  std::vector<uint32_t> pixels;
  // Absent when no window could be opened: the canvas then works headless.
  std::unique_ptr<Window, WindowDeleter> window;
  uint64_t width = 1;
  uint64_t height = 1;

  // Sizes below 1 become 1. Tries to open a window of that size at scale 1;
  // without one the canvas stays headless, silently. Fails only when the
  // pixel buffer cannot be allocated.
  static Result<Canvas> create(uint64_t width, uint64_t height, std::string_view title);

  // The whole canvas as an RGB PNG with stored (uncompressed) deflate blocks.
  Result<std::vector<uint8_t>> encode_png() const;
  Status save_png(const std::string& path) const;
};

// Appends one PNG chunk: length, type, data and the CRC-32 of type and data.
void write_chunk(std::vector<uint8_t>& out, std::string_view type, std::string_view data);

// Keys that `gfx.key` can ask about, with the names that select them
// (compared after lower-casing).
#define ORX_GFX_KEYS(X)                                                                         \
  X(Num0)                                                                                       \
  X(Num1)                                                                                       \
  X(Num2) X(Num3) X(Num4) X(Num5) X(Num6) X(Num7) X(Num8) X(Num9) X(A) X(B) X(C) X(D) X(E) X(F) \
      X(G) X(H) X(I) X(J) X(K) X(L) X(M) X(N) X(O) X(P) X(Q) X(R) X(S) X(T) X(U) X(V) X(W) X(X) \
          X(Y) X(Z) X(Up) X(Down) X(Left) X(Right) X(Space) X(Enter) X(Escape) X(Tab) X(Backspace)

enum class Key : uint8_t {
#define ORX_KEY_ENUM(name) name,
  ORX_GFX_KEYS(ORX_KEY_ENUM)
#undef ORX_KEY_ENUM
};

// "0".."9", "a".."z", "up", "down", "left", "right", "space", "enter" or
// "return", "esc" or "escape", "tab", "backspace", in any letter case.
std::optional<Key> key_from_name(std::string_view name);

namespace gfx {

// Conversions of language numbers for the operations below.
// A coordinate or drawing size: truncated toward zero, saturated, NaN is 0.
int64_t to_coordinate(double value);
// A canvas width or height for open: the same, with negatives giving 0.
uint64_t to_canvas_size(double value);
// Channels clamped to [0, 255] (NaN is 0) and truncated, as 0x00RRGGBB.
uint32_t to_colour(double r, double g, double b);

// Replaces the thread's canvas with a new one (the old window closes after
// the new canvas exists).
Status open(uint64_t width, uint64_t height, std::string_view title);

Status clear(uint32_t colour);
Status pixel(int64_t x, int64_t y, uint32_t colour);
// Bresenham, both end points included.
Status line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour);
// Filled; nothing when w < 1 or h < 1.
Status rect(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour);
// Filled disc of the points with dx² + dy² ≤ r²; r ≤ 0 plots the centre.
Status circle(int64_t cx, int64_t cy, int64_t r, uint32_t colour);

Result<std::pair<uint64_t, uint64_t>> dimensions();
// Mouse position in window pixels, clamped to the window; (0, 0) headless.
Result<std::pair<double, double>> mouse();
// Presents the canvas, handles window events and keeps to 60 frames per
// second. Returns whether the window is still open (false headless).
Result<bool> update();
Result<bool> key_down(std::string_view name);
// True when the thread has a canvas with a window not asked to close.
bool is_open();
Status save(const std::string& path);

// The calling thread's canvas, if any (for the VM and tests).
Canvas* current();

}  // namespace gfx
