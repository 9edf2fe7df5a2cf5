// Audio: sine tones written as 16-bit mono WAV files, WAV durations, and
// playback through the system's command-line player. Stateless: calls from
// several threads are independent.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "result.h"

constexpr uint32_t kToneSampleRate = 44'100;

// A sine tone at 0.3 of full scale with 5 ms linear fades at both ends.
// Fails, writing nothing, unless 0 ≤ seconds ≤ 600.
Status write_tone(const std::string& path, double frequency, double seconds);

// A 44-byte PCM header (mono, 16 bits) followed by the samples.
Status write_wav(const std::string& path, std::span<const int16_t> samples, uint32_t sample_rate);

// Declared size of the "data" chunk divided by the header's byte rate.
Result<double> wav_duration(const std::string& path);

// Plays the file with the system's player, waiting for it to end or not. A
// player started without waiting runs on in the background.
Status play(const std::string& path, bool wait);

// The command-line player `play` starts: "afplay" on macOS, "aplay" elsewhere.
const char* audio_player();
