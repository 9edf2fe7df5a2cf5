// Graphics: per-thread canvas, clipped drawing, SDL window back end and the
// PNG writer.
//
// Drawing works on 128-bit intermediates so that every 64-bit coordinate,
// size and radius is exact, and each primitive loops only over the part of
// the shape that can fall inside the canvas: a line across 10^12 pixels or a
// circle of radius 10^9 costs at most the canvas' width or height.
#include "graphics.h"

#include <SDL.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "files.h"
#include "platform.h"

#if defined(__APPLE__)
#include <pthread.h>
#endif

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

thread_local std::optional<Canvas> t_canvas;

[[gnu::cold, gnu::noinline]] Error no_canvas(const char* operation) {
  return fail(fmt::format("gfx.{}: no canvas \u2014 call gfx.open(w, h, title) first", operation));
}

// ---------------------------------------------------------------------------
// Window back end (SDL2). SDL's video state is process-wide, so every call
// into it holds one lock; events are dispatched to the windows of all
// threads from whichever thread pumps them.

constexpr uint64_t kFrameNanos = 16'666'668;  // 1/60 s
// Larger windows are not attempted (X11 sizes are 16-bit and a window
// surface of that size would dwarf the canvas); such canvases run headless.
constexpr uint64_t kMaxWindowSide = 16384;

// A mutex that knows whether the calling thread holds it.
class SdlMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
  }
  void unlock() {
    owner_.store(std::thread::id());
    mutex_.unlock();
  }
  bool held_here() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

SdlMutex& sdl_lock() {
  static SdlMutex lock;
  return lock;
}

// Windows alive in the process, for event dispatch; guarded by sdl_lock().
std::vector<Window*>& live_windows() {
  static std::vector<Window*> windows;
  return windows;
}

// The window library is loaded when a program first opens a window, not at
// start: a program that never opens one, and the toolchain, start without it,
// and a machine without it runs every canvas headless.

#define ORX_SDL_FUNCTIONS(X)                                                                \
  X(SDL_SetHint)                                                                            \
  X(SDL_InitSubSystem)                                                                      \
  X(SDL_QuitSubSystem) X(SDL_Quit) X(SDL_GetCurrentVideoDriver) X(SDL_CreateWindow)         \
      X(SDL_GetWindowID) X(SDL_DestroyWindow) X(SDL_GetWindowSurface)                       \
          X(SDL_CreateRGBSurfaceWithFormatFrom) X(SDL_UpperBlit) X(SDL_UpdateWindowSurface) \
              X(SDL_FreeSurface) X(SDL_PollEvent) X(SDL_PumpEvents) X(SDL_GetMouseFocus)    \
                  X(SDL_GetMouseState) X(SDL_GetGlobalMouseState) X(SDL_GetWindowPosition)  \
                      X(SDL_GetKeyboardFocus) X(SDL_GetKeyboardState)

// The SDL functions the window back end calls, resolved from the library.
struct SdlApi {
#define ORX_SDL_POINTER(name) decltype(&::name) name = nullptr;
  ORX_SDL_FUNCTIONS(ORX_SDL_POINTER)
#undef ORX_SDL_POINTER
};

// The file names the window library is looked up under, most specific
// first: SDL 2's own, then a development link.
std::vector<std::string> sdl_library_names() {
  return shared_library_names(
      {.name = "SDL2-2.0", .major = "0", .unversioned = "SDL2", .framework = "SDL2"});
}

// Opens the window library and resolves every function; nothing when the
// library or one of its functions is missing. The library stays loaded.
std::optional<SdlApi> load_sdl() {
  return load_library<SdlApi>(sdl_library_names(), [](SdlApi& api, LibraryLookup& lookup) {
#define ORX_SDL_RESOLVE(name) lookup.resolve(api.name, #name);
    ORX_SDL_FUNCTIONS(ORX_SDL_RESOLVE)
#undef ORX_SDL_RESOLVE
  });
}

// The loaded window library, or nullptr when it cannot be had. Loaded once,
// on the first call.
const SdlApi* sdl_api() {
  static const std::optional<SdlApi> api = load_sdl();
  return api ? &*api : nullptr;
}

uint64_t monotonic_nanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Whether a window may be tried on this thread, and with which drivers.
// Cocoa accepts windows only from the main thread; elsewhere a canvas on
// macOS stays headless. On other systems only the display servers the
// environment names are tried, so that a machine without one costs nothing
// and prints nothing (client libraries complain on failed connections).
// The drivers a window may be tried with on this thread: nothing when none
// may, "" for SDL's own choice. Cocoa accepts windows only from the main
// thread; elsewhere a canvas on macOS stays headless. On other systems only
// the display servers the environment names are tried, so that a machine
// without one costs nothing and prints nothing (client libraries complain on
// failed connections).
std::optional<std::string> video_drivers() {
#if defined(__APPLE__)
  if (pthread_main_np() == 0) return std::nullopt;
  return std::string();
#else
  if (env_get("SDL_VIDEODRIVER")) return std::string();  // the user's choice
  std::string drivers;
  if (env_get("DISPLAY")) drivers = "x11";
  if (env_get("WAYLAND_DISPLAY")) drivers += drivers.empty() ? "wayland" : ",wayland";
  if (drivers.empty()) return std::nullopt;
  return drivers;
#endif
}

#define ORX_KEY_COUNT(name) +1
constexpr size_t kKeyCount = 0 ORX_GFX_KEYS(ORX_KEY_COUNT);
#undef ORX_KEY_COUNT

// SDL scancodes in the order of Key.
constexpr SDL_Scancode kKeyScancodes[] = {
    SDL_SCANCODE_0,         SDL_SCANCODE_1,      SDL_SCANCODE_2,      SDL_SCANCODE_3,
    SDL_SCANCODE_4,         SDL_SCANCODE_5,      SDL_SCANCODE_6,      SDL_SCANCODE_7,
    SDL_SCANCODE_8,         SDL_SCANCODE_9,      SDL_SCANCODE_A,      SDL_SCANCODE_B,
    SDL_SCANCODE_C,         SDL_SCANCODE_D,      SDL_SCANCODE_E,      SDL_SCANCODE_F,
    SDL_SCANCODE_G,         SDL_SCANCODE_H,      SDL_SCANCODE_I,      SDL_SCANCODE_J,
    SDL_SCANCODE_K,         SDL_SCANCODE_L,      SDL_SCANCODE_M,      SDL_SCANCODE_N,
    SDL_SCANCODE_O,         SDL_SCANCODE_P,      SDL_SCANCODE_Q,      SDL_SCANCODE_R,
    SDL_SCANCODE_S,         SDL_SCANCODE_T,      SDL_SCANCODE_U,      SDL_SCANCODE_V,
    SDL_SCANCODE_W,         SDL_SCANCODE_X,      SDL_SCANCODE_Y,      SDL_SCANCODE_Z,
    SDL_SCANCODE_UP,        SDL_SCANCODE_DOWN,   SDL_SCANCODE_LEFT,   SDL_SCANCODE_RIGHT,
    SDL_SCANCODE_SPACE,     SDL_SCANCODE_RETURN, SDL_SCANCODE_ESCAPE, SDL_SCANCODE_TAB,
    SDL_SCANCODE_BACKSPACE,
};
static_assert(std::size(kKeyScancodes) == kKeyCount);

}  // namespace

struct Window {
  SDL_Window* sdl = nullptr;
  uint32_t id = 0;
  int width = 0;
  int height = 0;
  bool close_requested = false;
  uint64_t next_frame = 0;  // steady-clock time the next frame may start
};

namespace {

// Drains SDL's event queue, marking windows asked to close. Needs sdl_lock().
void pump_events_locked() {
  const SdlApi& api = *sdl_api();
  SDL_Event event;
  while (api.SDL_PollEvent(&event)) {
    if (event.type == SDL_QUIT) {
      for (Window* w : live_windows()) w->close_requested = true;
    } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) {
      for (Window* w : live_windows()) {
        if (w->id == event.window.windowID) w->close_requested = true;
      }
    }
  }
}

Window* window_create(uint64_t width, uint64_t height, std::string_view title) {
  if (width > kMaxWindowSide || height > kMaxWindowSide) return nullptr;
  std::lock_guard guard(sdl_lock());
  std::optional<std::string> drivers = video_drivers();
  if (!drivers) return nullptr;
  const SdlApi* loaded = sdl_api();
  if (loaded == nullptr) return nullptr;  // no window library: the canvas is headless
  const SdlApi& api = *loaded;
  if (!drivers->empty()) api.SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers->c_str());
  // The toolchain keeps its own signal behaviour; SDL must not take SIGINT.
  api.SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (api.SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return nullptr;
  // Without a display SDL falls back to drivers that show nothing; a canvas
  // is headless then.
  const char* driver = api.SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::strcmp(driver, "offscreen") == 0 ||
      std::strcmp(driver, "dummy") == 0) {
    api.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  // X11 has a native window framebuffer (shared memory) that needs no GPU
  // renderer; other back ends keep SDL's default.
  if (std::strcmp(driver, "x11") == 0) api.SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  const std::string title_z(title.substr(0, title.find('\0')));
  SDL_Window* sdl =
      api.SDL_CreateWindow(title_z.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                           static_cast<int>(width), static_cast<int>(height), SDL_WINDOW_SHOWN);
  if (sdl == nullptr) {
    api.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  auto* window =
      new Window{sdl,   api.SDL_GetWindowID(sdl), static_cast<int>(width), static_cast<int>(height),
                 false, monotonic_nanos()};
  live_windows().push_back(window);
  return window;
}

void window_present(Window& window, const std::vector<uint32_t>& pixels) {
  const SdlApi& api = *sdl_api();
  uint64_t wait_until = 0;
  {
    std::lock_guard guard(sdl_lock());
    SDL_Surface* target = api.SDL_GetWindowSurface(window.sdl);
    // The canvas buffer is wrapped, not copied; the blit converts it to the
    // window's pixel format. Failures only cost this frame.
    SDL_Surface* source = api.SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint32_t*>(pixels.data()), window.width, window.height, 32, window.width * 4,
        SDL_PIXELFORMAT_RGB888);
    if (target != nullptr && source != nullptr &&
        api.SDL_UpperBlit(source, nullptr, target, nullptr) == 0) {
      api.SDL_UpdateWindowSurface(window.sdl);
    }
    if (source != nullptr) api.SDL_FreeSurface(source);
    pump_events_locked();
    const uint64_t now = monotonic_nanos();
    wait_until = window.next_frame;
    window.next_frame = std::max(now, window.next_frame) + kFrameNanos;
  }
  const uint64_t now = monotonic_nanos();
  if (wait_until > now) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_until - now));
}

bool window_is_open(Window& window) {
  std::lock_guard guard(sdl_lock());
  return !window.close_requested;
}

std::pair<double, double> window_mouse(Window& window) {
  const SdlApi& api = *sdl_api();
  std::lock_guard guard(sdl_lock());
  api.SDL_PumpEvents();
  int x = 0;
  int y = 0;
  if (api.SDL_GetMouseFocus() == window.sdl) {
    api.SDL_GetMouseState(&x, &y);
  } else {
    int wx = 0;
    int wy = 0;
    api.SDL_GetGlobalMouseState(&x, &y);
    api.SDL_GetWindowPosition(window.sdl, &wx, &wy);
    x -= wx;
    y -= wy;
  }
  x = std::clamp(x, 0, window.width - 1);
  y = std::clamp(y, 0, window.height - 1);
  return {static_cast<double>(x), static_cast<double>(y)};
}

bool window_key_held(Window& window, Key key) {
  const SdlApi& api = *sdl_api();
  std::lock_guard guard(sdl_lock());
  api.SDL_PumpEvents();
  if (api.SDL_GetKeyboardFocus() != window.sdl) return false;
  const Uint8* state = api.SDL_GetKeyboardState(nullptr);
  return state[kKeyScancodes[static_cast<size_t>(key)]] != 0;
}

}  // namespace

void WindowDeleter::operator()(Window* window) const {
  if (window == nullptr) return;
  // A call into SDL on this thread is still running: the display connection
  // broke inside it and the client library is ending the process, whose exit
  // destroys this thread's canvas. Waiting for the lock would hang the exit;
  // the window goes with the process.
  if (sdl_lock().held_here()) return;
  {
    const SdlApi& api = *sdl_api();
    std::lock_guard guard(sdl_lock());
    auto& windows = live_windows();
    windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
    api.SDL_DestroyWindow(window->sdl);
    api.SDL_QuitSubSystem(SDL_INIT_VIDEO);
    // With the last window gone SDL is shut down whole, so that its hints
    // and connections do not outlive the canvases.
    if (windows.empty()) api.SDL_Quit();
  }
  delete window;
}

// ---------------------------------------------------------------------------
// Keys

std::optional<Key> key_from_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.size() == 1) {
    const char c = lower[0];
    if (c >= '0' && c <= '9') return static_cast<Key>(static_cast<int>(Key::Num0) + (c - '0'));
    if (c >= 'a' && c <= 'z') return static_cast<Key>(static_cast<int>(Key::A) + (c - 'a'));
    return std::nullopt;
  }
  static constexpr std::pair<std::string_view, Key> named[] = {
      {"up", Key::Up},        {"down", Key::Down},           {"left", Key::Left},
      {"right", Key::Right},  {"space", Key::Space},         {"enter", Key::Enter},
      {"return", Key::Enter}, {"esc", Key::Escape},          {"escape", Key::Escape},
      {"tab", Key::Tab},      {"backspace", Key::Backspace},
  };
  for (const auto& [text, key] : named) {
    if (lower == text) return key;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Drawing

namespace {

void plot(Canvas& c, i128 x, i128 y, uint32_t colour) {
  if (x >= 0 && y >= 0 && x < static_cast<i128>(c.width) && y < static_cast<i128>(c.height)) {
    c.pixels[static_cast<size_t>(x) + static_cast<size_t>(y) * c.width] = colour;
  }
}

void fill_row(Canvas& c, uint64_t y, uint64_t x_first, uint64_t x_last, uint32_t colour) {
  uint32_t* row = c.pixels.data() + y * c.width;
  std::fill(row + x_first, row + x_last + 1, colour);
}

// The values n ≥ 0 with 0 ≤ start + step × n < limit, as [lo, hi].
std::pair<i128, i128> steps_inside(i128 start, int step, i128 limit) {
  if (step > 0) return {-start, limit - 1 - start};
  return {start - (limit - 1), start};
}

// Bresenham with err = dx − dy, stepping both axes on one shared e2, steps
// the major axis (the longer one) on every iteration. After n iterations the
// minor axis has moved m(n) = floor((2·dminor·n + dmajor) / (2·dmajor))
// times, and the error term is dmajor − dminor + m·dmajor − n·dminor (with the
// sign flipped when y is the major axis). That lets the walk start at the
// first iteration inside the canvas and stop after the last one while
// setting exactly the pixels of the full walk.
struct LineWalk {
  u128 dmajor;
  u128 dminor;

  u128 minor_steps(u128 n) const {
    const u128 product = dminor * n;
    const u128 q = product / dmajor;
    const u128 r = product % dmajor;
    return q + (2 * r >= dmajor ? 1 : 0);
  }
};

void draw_line(Canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  const i128 dx = x1 > x0 ? i128{x1} - x0 : i128{x0} - x1;
  const i128 dy = y1 > y0 ? i128{y1} - y0 : i128{y0} - y1;
  const int sx = x0 < x1 ? 1 : -1;
  const int sy = y0 < y1 ? 1 : -1;
  const bool x_major = dx >= dy;
  const i128 a0 = x_major ? x0 : y0;
  const i128 b0 = x_major ? y0 : x0;
  const int sa = x_major ? sx : sy;
  const int sb = x_major ? sy : sx;
  const i128 la = static_cast<i128>(x_major ? c.width : c.height);
  const i128 lb = static_cast<i128>(x_major ? c.height : c.width);
  const LineWalk walk{static_cast<u128>(x_major ? dx : dy), static_cast<u128>(x_major ? dy : dx)};
  if (walk.dmajor == 0) {
    plot(c, x0, y0, colour);
    return;
  }

  // Iterations whose major coordinate is inside the canvas.
  auto [lo, hi] = steps_inside(a0, sa, la);
  lo = std::max<i128>(lo, 0);
  hi = std::min<i128>(hi, static_cast<i128>(walk.dmajor));
  if (lo > hi) return;
  // Minor step counts whose minor coordinate is inside the canvas.
  auto [m_lo, m_hi] = steps_inside(b0, sb, lb);
  m_lo = std::max<i128>(m_lo, 0);
  m_hi = std::min<i128>(m_hi, static_cast<i128>(walk.dminor));
  if (m_lo > m_hi) return;
  // m(n) never decreases: find the first n with m(n) ≥ m_lo and the last
  // with m(n) ≤ m_hi by bisection.
  auto m_at = [&](i128 n) { return static_cast<i128>(walk.minor_steps(static_cast<u128>(n))); };
  if (m_at(hi) < m_lo || m_at(lo) > m_hi) return;
  i128 first = lo;
  for (i128 a = lo, b = hi; a <= b;) {
    const i128 mid = a + (b - a) / 2;
    if (m_at(mid) >= m_lo) {
      first = mid;
      b = mid - 1;
    } else {
      a = mid + 1;
    }
  }
  i128 last = hi;
  for (i128 a = first, b = hi; a <= b;) {
    const i128 mid = a + (b - a) / 2;
    if (m_at(mid) <= m_hi) {
      last = mid;
      a = mid + 1;
    } else {
      b = mid - 1;
    }
  }
  if (first > last) return;

  const i128 dmajor = static_cast<i128>(walk.dmajor);
  const i128 dminor = static_cast<i128>(walk.dminor);
  i128 m = m_at(first);
  // m·dmajor − n·dminor is small; compute it modulo 2^128 to avoid overflow.
  i128 err = dmajor - dminor +
             static_cast<i128>(static_cast<u128>(m) * walk.dmajor -
                               static_cast<u128>(first) * walk.dminor);
  for (i128 n = first;; ++n) {
    const i128 a = a0 + sa * n;
    const i128 b = b0 + sb * m;
    if (x_major) {
      plot(c, a, b, colour);
    } else {
      plot(c, b, a, colour);
    }
    if (n == last) break;
    const i128 e2 = 2 * err;
    err -= dminor;
    if (e2 <= dmajor) {
      err += dmajor;
      ++m;
    }
  }
}

void draw_rect(Canvas& c, int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour) {
  if (w < 1 || h < 1) return;
  const i128 x_first = std::max<i128>(x, 0);
  const i128 x_last = std::min<i128>(i128{x} + w - 1, static_cast<i128>(c.width) - 1);
  const i128 y_first = std::max<i128>(y, 0);
  const i128 y_last = std::min<i128>(i128{y} + h - 1, static_cast<i128>(c.height) - 1);
  if (x_first > x_last || y_first > y_last) return;
  for (i128 row = y_first; row <= y_last; ++row) {
    fill_row(c, static_cast<uint64_t>(row), static_cast<uint64_t>(x_first),
             static_cast<uint64_t>(x_last), colour);
  }
}

// floor(sqrt(v)) by Newton's method from above.
u128 isqrt(u128 v) {
  if (v < 2) return v;
  int bits = 0;
  for (u128 t = v; t != 0; t >>= 1) ++bits;
  u128 x = u128{1} << ((bits + 1) / 2);  // ≥ sqrt(v)
  while (true) {
    const u128 next = (x + v / x) / 2;
    if (next >= x) return x;
    x = next;
  }
}

void draw_circle(Canvas& c, int64_t cx, int64_t cy, int64_t r, uint32_t colour) {
  if (r <= 0) {
    plot(c, cx, cy, colour);
    return;
  }
  const i128 radius = r;
  const u128 r2 = static_cast<u128>(radius) * static_cast<u128>(radius);
  const i128 y_first = std::max<i128>(cy - radius, 0);
  const i128 y_last = std::min<i128>(cy + radius, static_cast<i128>(c.height) - 1);
  const i128 width = static_cast<i128>(c.width);
  for (i128 y = y_first; y <= y_last; ++y) {
    const i128 dy = y - cy;
    const i128 half = static_cast<i128>(isqrt(r2 - static_cast<u128>(dy * dy)));
    const i128 x_first = std::max<i128>(cx - half, 0);
    const i128 x_last = std::min<i128>(cx + half, width - 1);
    if (x_first <= x_last) {
      fill_row(c, static_cast<uint64_t>(y), static_cast<uint64_t>(x_first),
               static_cast<uint64_t>(x_last), colour);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// PNG writer

namespace {

// CRC-32 (the PNG and zlib polynomial), eight bytes per step: table k
// advances the CRC of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}

constexpr CrcTables kCrc = make_crc_tables();

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t size) {
  auto le32 = [](const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  };
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t one = le32(data) ^ crc;
    const uint32_t two = le32(data + 4);
    crc = kCrc[7][one & 0xFF] ^ kCrc[6][(one >> 8) & 0xFF] ^ kCrc[5][(one >> 16) & 0xFF] ^
          kCrc[4][one >> 24] ^ kCrc[3][two & 0xFF] ^ kCrc[2][(two >> 8) & 0xFF] ^
          kCrc[1][(two >> 16) & 0xFF] ^ kCrc[0][two >> 24];
  }
  for (; size > 0; ++data, --size) crc = kCrc[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Adler-32 (RFC 1950) over a stream of spans.
struct Adler32 {
  uint32_t a = 1;
  uint32_t b = 0;

  void update(const uint8_t* data, size_t size) {
    constexpr uint32_t kMod = 65521;
    constexpr size_t kRun = 5552;  // longest run before b can overflow 32 bits
    while (size > 0) {
      const size_t run = std::min(size, kRun);
      for (size_t i = 0; i < run; ++i) {
        a += data[i];
        b += a;
      }
      a %= kMod;
      b %= kMod;
      data += run;
      size -= run;
    }
  }
  uint32_t value() const { return (b << 16) | a; }
};

void put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_u16_le(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// Writes length and type; end_chunk appends the CRC once the data follows.
size_t begin_chunk(std::vector<uint8_t>& out, std::string_view type, uint32_t length) {
  put_u32_be(out, length);
  const size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  return type_at;
}

void end_chunk(std::vector<uint8_t>& out, size_t type_at) {
  const uint32_t crc = crc32_update(0xFFFFFFFFu, out.data() + type_at, out.size() - type_at);
  put_u32_be(out, crc ^ 0xFFFFFFFFu);
}

constexpr size_t kStoredBlockMax = 65535;
constexpr uint64_t kPngMax = 0x7FFFFFFF;  // largest PNG dimension and chunk length

}  // namespace

void write_chunk(std::vector<uint8_t>& out, std::string_view type, std::string_view data) {
  const size_t type_at = begin_chunk(out, type, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  end_chunk(out, type_at);
}

Result<std::vector<uint8_t>> Canvas::encode_png() const {
  const uint64_t row_bytes = 1 + width * 3;
  const u128 raw_size = static_cast<u128>(row_bytes) * height;
  const u128 blocks = (raw_size + kStoredBlockMax - 1) / kStoredBlockMax;
  const u128 idat_size = 2 + raw_size + 5 * blocks + 4;
  if (width > kPngMax || height > kPngMax || idat_size > kPngMax) {
    return fail("image too large for PNG");
  }

  std::vector<uint8_t> out;
  try {
    out.reserve(static_cast<size_t>(idat_size) + 8 + 25 + 12 + 12);
  } catch (const std::bad_alloc&) {
    return fail(os_error_text(ENOMEM));
  }
  static constexpr uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));

  std::vector<uint8_t> ihdr;
  put_u32_be(ihdr, static_cast<uint32_t>(width));
  put_u32_be(ihdr, static_cast<uint32_t>(height));
  ihdr.insert(ihdr.end(),
              {8, 2, 0, 0, 0});  // depth 8, truecolour, deflate, no filter, no interlace
  write_chunk(out, "IHDR",
              std::string_view(reinterpret_cast<const char*>(ihdr.data()), ihdr.size()));

  // IDAT: one zlib stream of stored deflate blocks, written straight into
  // the output as the rows are converted.
  const size_t idat_at = begin_chunk(out, "IDAT", static_cast<uint32_t>(idat_size));
  out.push_back(0x78);
  out.push_back(0x01);
  Adler32 adler;
  uint64_t raw_left = static_cast<uint64_t>(raw_size);
  size_t block_left = 0;
  std::vector<uint8_t> row(row_bytes);
  for (uint64_t y = 0; y < height; ++y) {
    row[0] = 0;  // filter type None
    const uint32_t* src = pixels.data() + y * width;
    for (uint64_t x = 0; x < width; ++x) {
      row[1 + x * 3] = static_cast<uint8_t>(src[x] >> 16);
      row[2 + x * 3] = static_cast<uint8_t>(src[x] >> 8);
      row[3 + x * 3] = static_cast<uint8_t>(src[x]);
    }
    adler.update(row.data(), row.size());
    for (size_t at = 0; at < row.size();) {
      if (block_left == 0) {
        block_left = static_cast<size_t>(std::min<uint64_t>(raw_left, kStoredBlockMax));
        out.push_back(raw_left <= kStoredBlockMax ? 1 : 0);
        put_u16_le(out, static_cast<uint16_t>(block_left));
        put_u16_le(out, static_cast<uint16_t>(~block_left));
      }
      const size_t take = std::min(block_left, row.size() - at);
      out.insert(out.end(), row.begin() + static_cast<ptrdiff_t>(at),
                 row.begin() + static_cast<ptrdiff_t>(at + take));
      at += take;
      block_left -= take;
      raw_left -= take;
    }
  }
  put_u32_be(out, adler.value());
  end_chunk(out, idat_at);

  write_chunk(out, "IEND", {});
  return out;
}

Status Canvas::save_png(const std::string& path) const {
  auto bytes = encode_png();
  if (!bytes.ok()) return fail(fmt::format("gfx.save: cannot write '{}': {}", path, bytes.error()));
  auto written = write_file(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!written.ok()) {
    return fail(fmt::format("gfx.save: cannot write '{}': {}", path, written.error()));
  }
  return ok_status();
}

// ---------------------------------------------------------------------------
// Canvas and the per-thread slot

Result<Canvas> Canvas::create(uint64_t width, uint64_t height, std::string_view title) {
  Canvas canvas;
  canvas.width = std::max<uint64_t>(width, 1);
  canvas.height = std::max<uint64_t>(height, 1);
  const u128 count = static_cast<u128>(canvas.width) * canvas.height;
  const auto too_large = [&] {
    return fail(
        fmt::format("gfx.open: cannot allocate a {}x{} canvas", canvas.width, canvas.height));
  };
  if (count > canvas.pixels.max_size()) return too_large();
  try {
    canvas.pixels.assign(static_cast<size_t>(count), 0);
  } catch (const std::bad_alloc&) {
    return too_large();
  }
  canvas.window.reset(window_create(canvas.width, canvas.height, title));
  return canvas;
}

namespace gfx {

int64_t to_coordinate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return INT64_MAX;
  if (value <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(value);
}

uint64_t to_canvas_size(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(value);
}

uint32_t to_colour(double r, double g, double b) {
  auto channel = [](double v) -> uint32_t {
    if (std::isnan(v)) return 0;
    return static_cast<uint32_t>(std::clamp(v, 0.0, 255.0));
  };
  return channel(r) << 16 | channel(g) << 8 | channel(b);
}

Canvas* current() {
  return t_canvas ? &*t_canvas : nullptr;
}

Status open(uint64_t width, uint64_t height, std::string_view title) {
  ORX_TRY_LET(canvas, Canvas::create(width, height, title));
  // The old canvas (and its window) goes only after the new one exists.
  std::optional<Canvas> previous = std::move(t_canvas);
  t_canvas = std::move(canvas);
  previous.reset();
  return ok_status();
}

Status clear(uint32_t colour) {
  if (!t_canvas) return no_canvas("clear");
  std::fill(t_canvas->pixels.begin(), t_canvas->pixels.end(), colour);
  return ok_status();
}

Status pixel(int64_t x, int64_t y, uint32_t colour) {
  if (!t_canvas) return no_canvas("pixel");
  plot(*t_canvas, x, y, colour);
  return ok_status();
}

Status line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  if (!t_canvas) return no_canvas("line");
  draw_line(*t_canvas, x0, y0, x1, y1, colour);
  return ok_status();
}

Status rect(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t colour) {
  if (!t_canvas) return no_canvas("rect");
  draw_rect(*t_canvas, x, y, w, h, colour);
  return ok_status();
}

Status circle(int64_t cx, int64_t cy, int64_t r, uint32_t colour) {
  if (!t_canvas) return no_canvas("circle");
  draw_circle(*t_canvas, cx, cy, r, colour);
  return ok_status();
}

Result<std::pair<uint64_t, uint64_t>> dimensions() {
  if (!t_canvas) return no_canvas("size");
  return std::pair{t_canvas->width, t_canvas->height};
}

Result<std::pair<double, double>> mouse() {
  if (!t_canvas) return no_canvas("mouse");
  if (!t_canvas->window) return std::pair{0.0, 0.0};
  return window_mouse(*t_canvas->window);
}

Result<bool> update() {
  if (!t_canvas) return no_canvas("update");
  Window* window = t_canvas->window.get();
  if (window == nullptr || !window_is_open(*window)) return false;
  window_present(*window, t_canvas->pixels);
  return window_is_open(*window);
}

Result<bool> key_down(std::string_view name) {
  if (!t_canvas) return no_canvas("key");
  const std::optional<Key> key = key_from_name(name);
  if (!key || !t_canvas->window) return false;
  return window_key_held(*t_canvas->window, *key);
}

bool is_open() {
  return t_canvas && t_canvas->window && window_is_open(*t_canvas->window);
}

Status save(const std::string& path) {
  if (!t_canvas) return no_canvas("save");
  return t_canvas->save_png(path);
}

}  // namespace gfx
