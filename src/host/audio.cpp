// Audio: tone synthesis, the WAV writer and reader, and the player.
#include "audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "files.h"
#include "platform.h"

namespace {

// Turns a frequency and a length into 16-bit samples, lays them out as a WAV image in memory,
// reads such files back to work out their length, and hands files to an external player.
// write_tone synthesises and passes its samples to write_wav, which uses the little-endian
// writers; wav_duration loads the whole file through read_file and picks fields out by offset. No
// state is kept between calls, and failures come back as Status or Result values.
constexpr double kMaxToneSeconds = 600;
// 44100 × 0.005. This is a literal, so it must change together with kToneSampleRate to keep the
// fade at 5 ms.
constexpr double kFadeSamples = 220.5;  // 5 ms at 44.1 kHz
constexpr double kTwoPi = 6.283185307179586;

void put_u16_le(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void put_u32_le(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t get_u32_le(std::string_view bytes, size_t at) {
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])); };
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

bool has_tag(std::string_view bytes, size_t at, std::string_view tag) {
  return std::equal(tag.begin(), tag.end(), bytes.begin() + static_cast<ptrdiff_t>(at));
}

// The sample value truncated toward zero and limited to 16 bits (NaN is 0).
int16_t to_sample(double v) {
  if (std::isnan(v)) return 0;
  // The clamp must come before the cast, because converting an out-of-range double to an integer
  // is undefined.
  return static_cast<int16_t>(std::clamp(std::trunc(v), -32768.0, 32767.0));
}

}  // namespace

const char* audio_player() {
#if defined(__APPLE__)
  return "afplay";
#else
  return "aplay";
#endif
}

Status write_wav(const std::string& path, std::span<const int16_t> samples, uint32_t sample_rate) {
  // Header sizes are 32-bit and wrap for more than 2^31 − 1 samples.
  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> bytes;
  bytes.reserve(44 + samples.size() * 2);
  bytes.insert(bytes.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own tag and size field, 8 of the 44 header bytes. One sample
  // gives 38 here and a 46-byte file.
  put_u32_le(bytes, 36 + data_size);
  bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_u32_le(bytes, 16);
  put_u16_le(bytes, 1);  // PCM
  put_u16_le(bytes, 1);  // mono
  put_u32_le(bytes, sample_rate);
  put_u32_le(bytes, sample_rate * 2);  // byte rate
  put_u16_le(bytes, 2);                // block align
  put_u16_le(bytes, 16);               // bits per sample
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  put_u32_le(bytes, data_size);
  for (int16_t sample : samples) put_u16_le(bytes, static_cast<uint16_t>(sample));

  auto written =
      write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written.ok())
    return fail(fmt::format("audio: cannot write '{}': {}", path, written.error()));
  return ok_status();
}

Status write_tone(const std::string& path, double frequency, double seconds) {
  if (seconds < 0 || seconds > kMaxToneSeconds) {
    return fail("audio.tone: duration must be between 0 and 600 seconds");
  }
  // NaN passes the check above and gives no samples.
  const double total = seconds * kToneSampleRate;
  // The cast drops a partial last sample; 0.5 s gives 22050.
  const uint64_t n = total >= 1 ? static_cast<uint64_t>(total) : 0;
  std::vector<int16_t> samples(n);
  for (uint64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kToneSampleRate;
    // The smaller of the two ramps wins. The first sample is 0 and the last is 1/220.5 of the
    // peak. A tone under 441 samples never reaches full level: with n = 100 the envelope tops out
    // at 50/220.5, about 0.23.
    const double envelope = std::min(std::min(static_cast<double>(i) / kFadeSamples, 1.0),
                                     std::min(static_cast<double>(n - i) / kFadeSamples, 1.0));
    // Peaks at 0.3 × 32767, stored as 9830. An infinite or NaN frequency makes this NaN, which
    // to_sample turns into silence.
    const double v = std::sin(frequency * kTwoPi * t) * (envelope * 0.3) * 32767.0;
    samples[i] = to_sample(v);
  }
  return write_wav(path, samples, kToneSampleRate);
}

Result<double> wav_duration(const std::string& path) {
  auto read = read_file_bytes(path);
  if (!read.ok()) return fail(fmt::format("audio: cannot read '{}': {}", path, read.error()));
  std::string_view bytes = *read;
  if (bytes.size() < 44 || !has_tag(bytes, 0, "RIFF") || !has_tag(bytes, 8, "WAVE")) {
    return fail(fmt::format("audio: '{}' is not a WAV file", path));
  }
  const uint32_t byte_rate = get_u32_le(bytes, 28);
  // Walk the chunks after "WAVE"; the data size is taken as declared, even
  // past the end of the file. Chunks of odd size carry a pad byte (RIFF).
  uint64_t data_size = 0;
  for (uint64_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = get_u32_le(bytes, static_cast<size_t>(at) + 4);
    if (has_tag(bytes, static_cast<size_t>(at), "data")) {
      data_size = size;
      break;
    }
    at += 8 + uint64_t{size} + (size & 1);
  }
  if (byte_rate == 0) return fail("audio: invalid WAV (zero byte rate)");
  return static_cast<double>(data_size) / static_cast<double>(byte_rate);
}

Status play(const std::string& path, bool wait) {
  if (!path_exists(path)) {
    return fail(fmt::format("audio.play: file '{}' not found", path));
  }
  // A path starting with '-' would read as an option of the player.
  const std::string argument = path.starts_with('-') ? "./" + path : path;
  const char* player = audio_player();
  ProcessSpec spec;
  spec.argv = {player, argument};
  spec.input = InputMode::Inherit;
  spec.output = OutputMode::Inherit;
  spec.error = OutputMode::Inherit;
  auto child = start_process(spec);
  if (!child.ok()) return fail("audio.play: no supported audio player found on this system");
  if (!wait) {
    // Runs on in the background; its status is collected when it ends.
    detach_process(*child);
    return ok_status();
  }
  if (wait_process(*child) != 0) {
    return fail(fmt::format("audio.play: '{}' failed to play '{}'", player, path));
  }
  return ok_status();
}
