// The gfx and audio built-ins (GfxOp, AudioOp): convert the arguments, call
// the canvas of the running thread or the WAV writer and player, push one
// result. Every error is returned as a message the interpreter loop hands to
// the innermost explore handler.
//
// The arguments are read where they lie on the stack (argument 1 deepest) and
// converted in source order before anything is drawn, so a failing
// conversion reports the first bad argument and draws nothing. Drawing calls
// allocate nothing.
#include <fmt/format.h>

#include <string>

#include "audio.h"
#include "builtins.h"
#include "graphics.h"
#include "vm.h"

namespace {

// Operation names as messages spell them, in table order.
#define ORX_GFX_MESSAGE_NAME(e, name, arity) "gfx." name,
constexpr std::string_view kGfxNames[] = {ORX_GFX_OPS(ORX_GFX_MESSAGE_NAME)};
#undef ORX_GFX_MESSAGE_NAME
#define ORX_AUDIO_MESSAGE_NAME(e, name, arity) "audio." name,
constexpr std::string_view kAudioNames[] = {ORX_AUDIO_OPS(ORX_AUDIO_MESSAGE_NAME)};
#undef ORX_AUDIO_MESSAGE_NAME

[[gnu::cold, gnu::noinline]] Error unknown_op(std::string_view ns, uint32_t op) {
  return fail(fmt::format("{}: unknown op {}", ns, op));
}

// The arguments of one operation, still on the stack: `at[0]` is argument 1.
// The first failed conversion is kept in `error` and later ones do nothing,
// so a handler converts everything and checks once.
struct Args {
  const Value* at;
  std::string_view name;
  Status error = ok_status();

  double number(size_t i) {
    const Value& v = at[i];
    if (v.is_number()) [[likely]]
      return v.as_number();
    if (error.ok()) error = VM::as_num(v, name).take_error();
    return 0;
  }
  std::string text(size_t i) {
    const Value& v = at[i];
    if (v.is_string()) [[likely]]
      return std::string(v.as_string());
    if (error.ok()) error = VM::as_strv(v, name).take_error();
    return {};
  }
  int64_t coordinate(size_t i) { return gfx::to_coordinate(number(i)); }
  // Three channels r, g, b starting at argument i.
  uint32_t colour(size_t i) {
    const double r = number(i);
    const double g = number(i + 1);
    const double b = number(i + 2);
    return gfx::to_colour(r, g, b);
  }
};

}  // namespace

Status VM::execute_gfxop(uint32_t op) {
  if (op >= std::size(kGfxOps)) [[unlikely]]
    return unknown_op("gfx", op);
  const size_t argc = kGfxOps[op].arity;
  if (stack.size() < argc) [[unlikely]] {
    stack.clear();
    return stack_underflow();
  }
  const size_t first = stack.size() - argc;
  Args args{stack.data() + first, kGfxNames[op]};
  Status done = ok_status();
  Value result;
  switch (static_cast<GfxOpKind>(op)) {
    case GfxOpKind::Open: {
      const uint64_t width = gfx::to_canvas_size(args.number(0));
      const uint64_t height = gfx::to_canvas_size(args.number(1));
      const std::string title = args.text(2);
      if (args.error.ok()) done = gfx::open(width, height, title);
      break;
    }
    case GfxOpKind::Clear: {
      const uint32_t colour = args.colour(0);
      if (args.error.ok()) done = gfx::clear(colour);
      break;
    }
    case GfxOpKind::Pixel: {
      const int64_t x = args.coordinate(0);
      const int64_t y = args.coordinate(1);
      const uint32_t colour = args.colour(2);
      if (args.error.ok()) done = gfx::pixel(x, y, colour);
      break;
    }
    case GfxOpKind::Rect: {
      const int64_t x = args.coordinate(0);
      const int64_t y = args.coordinate(1);
      const int64_t w = args.coordinate(2);
      const int64_t h = args.coordinate(3);
      const uint32_t colour = args.colour(4);
      if (args.error.ok()) done = gfx::rect(x, y, w, h, colour);
      break;
    }
    case GfxOpKind::Line: {
      const int64_t x0 = args.coordinate(0);
      const int64_t y0 = args.coordinate(1);
      const int64_t x1 = args.coordinate(2);
      const int64_t y1 = args.coordinate(3);
      const uint32_t colour = args.colour(4);
      if (args.error.ok()) done = gfx::line(x0, y0, x1, y1, colour);
      break;
    }
    case GfxOpKind::Circle: {
      const int64_t cx = args.coordinate(0);
      const int64_t cy = args.coordinate(1);
      const int64_t radius = args.coordinate(2);
      const uint32_t colour = args.colour(3);
      if (args.error.ok()) done = gfx::circle(cx, cy, radius, colour);
      break;
    }
    case GfxOpKind::Update: {
      Result<bool> open = gfx::update();
      if (!open.ok()) {
        done = open.take_error();
        break;
      }
      result = Value::boolean(*open);
      break;
    }
    case GfxOpKind::IsOpen:
      result = Value::boolean(gfx::is_open());
      break;
    case GfxOpKind::Key: {
      const std::string name = args.text(0);
      if (!args.error.ok()) break;
      Result<bool> held = gfx::key_down(name);
      if (!held.ok()) {
        done = held.take_error();
        break;
      }
      result = Value::boolean(*held);
      break;
    }
    case GfxOpKind::Save: {
      const std::string path = args.text(0);
      if (args.error.ok()) done = gfx::save(path);
      break;
    }
    case GfxOpKind::Width:
    case GfxOpKind::Height: {
      Result<std::pair<uint64_t, uint64_t>> size = gfx::dimensions();
      if (!size.ok()) {
        done = size.take_error();
        break;
      }
      const uint64_t side =
          op == static_cast<uint32_t>(GfxOpKind::Width) ? size->first : size->second;
      result = Value::number(static_cast<double>(side));
      break;
    }
    case GfxOpKind::Mouse: {
      Result<std::pair<double, double>> at = gfx::mouse();
      if (!at.ok()) {
        done = at.take_error();
        break;
      }
      Value xy[2] = {Value::number(at->first), Value::number(at->second)};
      // Charged 2, like any list of two elements; the numbers need no roots.
      result = Value::object(alloc_list(xy, xy + 2));
      break;
    }
  }
  // The arguments go whether or not the operation succeeded.
  stack.resize(first);
  if (!args.error.ok()) return args.error;
  if (!done.ok()) return done;
  push(std::move(result));
  return ok_status();
}

Status VM::execute_audioop(uint32_t op) {
  if (op >= std::size(kAudioOps)) [[unlikely]]
    return unknown_op("audio", op);
  const size_t argc = kAudioOps[op].arity;
  if (stack.size() < argc) [[unlikely]] {
    stack.clear();
    return stack_underflow();
  }
  const size_t first = stack.size() - argc;
  Args args{stack.data() + first, kAudioNames[op]};
  Status done = ok_status();
  Value result;
  const std::string path = args.text(0);
  switch (static_cast<AudioOpKind>(op)) {
    case AudioOpKind::Tone: {
      const double frequency = args.number(1);
      const double seconds = args.number(2);
      if (args.error.ok()) done = write_tone(path, frequency, seconds);
      break;
    }
    case AudioOpKind::Play:
    case AudioOpKind::PlayAsync:
      if (args.error.ok()) done = play(path, op == static_cast<uint32_t>(AudioOpKind::Play));
      break;
    case AudioOpKind::Duration: {
      if (!args.error.ok()) break;
      Result<double> seconds = wav_duration(path);
      if (!seconds.ok()) {
        done = seconds.take_error();
        break;
      }
      result = Value::number(*seconds);
      break;
    }
  }
  stack.resize(first);
  if (!args.error.ok()) return args.error;
  if (!done.ok()) return done;
  push(std::move(result));
  return ok_status();
}
