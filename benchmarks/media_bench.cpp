// Media micro-benchmarks: drawing, PNG encoding and tone synthesis.
// Prints one line per case: name, repetitions, time per repetition.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "audio.h"
#include "graphics.h"

namespace {

// Reports the mean, not the best run. The body runs repetitions + 1 times, because the first call
// is left out of the timing to absorb one-time costs.
void measure(const char* name, int repetitions, const std::function<void()>& body) {
  body();  // warm up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repetitions; ++i) body();
  const std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  fmt::print("{:<40} {:>8} x {:>12.2f} us\n", name, repetitions, elapsed.count() / repetitions);
}

}  // namespace

int main() {
  // Both variables must go before gfx::open, so that the environment names no X11 or Wayland
  // display to it.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  if (!gfx::open(1920, 1080, "bench").ok()) return 1;

  measure("clear 1920x1080", 200, [] { (void)gfx::clear(0x102030); });
  measure("pixel (inside)", 1'000'000, [] { (void)gfx::pixel(100, 100, 0xFFFFFF); });
  measure("line 1000 px", 10'000, [] { (void)gfx::line(10, 10, 1009, 700, 0xFF0000); });
  // The line spans 2 * 10^12 pixels horizontally on a canvas 1920 wide, so a cost per step along
  // its whole length would show here at once.
  measure("line across 10^12 px", 10'000,
          [] { (void)gfx::line(-1'000'000'000'000, -3, 1'000'000'000'000, 1079, 0xFF0000); });
  measure("rect 500x500", 2'000, [] { (void)gfx::rect(100, 100, 500, 500, 0x00FF00); });
  measure("circle r=200", 2'000, [] { (void)gfx::circle(960, 540, 200, 0x0000FF); });
  // The farthest canvas corner is about 1,101 pixels from the centre, so the whole canvas lies
  // inside the circle.
  measure("circle r=10^9 (covers canvas)", 200,
          [] { (void)gfx::circle(960, 540, 1'000'000'000, 0x0000FF); });
  measure("encode PNG 1920x1080", 20, [] { (void)gfx::current()->encode_png(); });

  // The process id keeps simultaneous runs from sharing a file.
  const std::string wav =
      (std::filesystem::temp_directory_path() / fmt::format("orx-bench-{}.wav", getpid())).string();
  measure("write_tone 1 s", 20, [&] { (void)write_tone(wav, 440, 1); });
  // Reads the file that the write_tone case left behind, so it must come after that case and
  // before the removal.
  measure("wav_duration", 200, [&] { (void)wav_duration(wav); });
  std::filesystem::remove(wav);
  return 0;
}
