// The gfx and audio built-ins (GfxOp, AudioOp): convert the arguments, call
// the canvas of the running thread or the WAV writer and player, set one
// result. Every error is returned as a message the interpreter loop hands to
// the innermost explore handler.
//
// The arguments are converted in source order before anything is drawn, so
// a failing conversion reports the first bad argument and draws nothing.
// Drawing calls allocate nothing.
#include <string>

#include "audio.h"
#include "graphics.h"
#include "host_call.h"

namespace {

int64_t coordinate(HostCall& call, size_t i) {
  return gfx::to_coordinate(call.number(i));
}

// Three channels r, g, b starting at argument i.
uint32_t colour(HostCall& call, size_t i) {
  const double r = call.number(i);
  const double g = call.number(i + 1);
  const double b = call.number(i + 2);
  return gfx::to_colour(r, g, b);
}

Status set_boolean(HostCall& call, Result<bool> answer) {
  if (!answer.ok()) return answer.take_error();
  call.set_boolean(*answer);
  return ok_status();
}

// Width or height of the canvas.
Status set_side(HostCall& call, bool width) {
  ORX_TRY_LET(size, gfx::dimensions());
  call.set_number(static_cast<double>(width ? size.first : size.second));
  return ok_status();
}

Status play_path(HostCall& call, bool wait) {
  const std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  return play(std::string(path), wait);
}

}  // namespace

namespace host_ops {

// --- gfx ------------------------------------------------------------------------

Status gfx_open(HostCall& call) {
  const uint64_t width = gfx::to_canvas_size(call.number(0));
  const uint64_t height = gfx::to_canvas_size(call.number(1));
  const std::string_view title = call.text(2);
  ORX_TRY(call.screen());
  return gfx::open(width, height, title);
}

Status gfx_clear(HostCall& call) {
  const uint32_t rgb = colour(call, 0);
  ORX_TRY(call.screen());
  return gfx::clear(rgb);
}

Status gfx_pixel(HostCall& call) {
  const int64_t x = coordinate(call, 0);
  const int64_t y = coordinate(call, 1);
  const uint32_t rgb = colour(call, 2);
  ORX_TRY(call.screen());
  return gfx::pixel(x, y, rgb);
}

Status gfx_rect(HostCall& call) {
  const int64_t x = coordinate(call, 0);
  const int64_t y = coordinate(call, 1);
  const int64_t w = coordinate(call, 2);
  const int64_t h = coordinate(call, 3);
  const uint32_t rgb = colour(call, 4);
  ORX_TRY(call.screen());
  return gfx::rect(x, y, w, h, rgb);
}

Status gfx_line(HostCall& call) {
  const int64_t x0 = coordinate(call, 0);
  const int64_t y0 = coordinate(call, 1);
  const int64_t x1 = coordinate(call, 2);
  const int64_t y1 = coordinate(call, 3);
  const uint32_t rgb = colour(call, 4);
  ORX_TRY(call.screen());
  return gfx::line(x0, y0, x1, y1, rgb);
}

Status gfx_circle(HostCall& call) {
  const int64_t cx = coordinate(call, 0);
  const int64_t cy = coordinate(call, 1);
  const int64_t radius = coordinate(call, 2);
  const uint32_t rgb = colour(call, 3);
  ORX_TRY(call.screen());
  return gfx::circle(cx, cy, radius, rgb);
}

Status gfx_update(HostCall& call) {
  return set_boolean(call, gfx::update());
}

Status gfx_is_open(HostCall& call) {
  call.set_boolean(gfx::is_open());
  return ok_status();
}

Status gfx_key(HostCall& call) {
  const std::string_view name = call.text(0);
  ORX_TRY(call.screen());
  return set_boolean(call, gfx::key_down(name));
}

Status gfx_save(HostCall& call) {
  const std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  return gfx::save(std::string(path));
}

Status gfx_width(HostCall& call) {
  return set_side(call, true);
}

Status gfx_height(HostCall& call) {
  return set_side(call, false);
}

Status gfx_mouse(HostCall& call) {
  ORX_TRY_LET(at, gfx::mouse());
  // Charged 2, like any list of two elements; the numbers need no roots.
  Value xy[2] = {Value::number(at.first), Value::number(at.second)};
  call.set_list(xy);
  return ok_status();
}

// --- audio ------------------------------------------------------------------------

Status audio_tone(HostCall& call) {
  const std::string_view path = call.text(0);
  const double frequency = call.number(1);
  const double seconds = call.number(2);
  ORX_TRY(call.screen());
  return write_tone(std::string(path), frequency, seconds);
}

Status audio_play(HostCall& call) {
  return play_path(call, true);
}

Status audio_play_async(HostCall& call) {
  return play_path(call, false);
}

Status audio_duration(HostCall& call) {
  const std::string_view path = call.text(0);
  ORX_TRY(call.screen());
  ORX_TRY_LET(seconds, wav_duration(std::string(path)));
  call.set_number(seconds);
  return ok_status();
}

}  // namespace host_ops
