#include "audio.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "spawn_check.h"

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

bool have_program(const std::string& name) {
  return run("command -v " + name + " >/dev/null 2>&1").first == 0;
}

std::vector<int16_t> samples_of(const std::vector<uint8_t>& wav) {
  std::vector<int16_t> samples;
  for (size_t at = 44; at + 1 < wav.size(); at += 2) {
    samples.push_back(static_cast<int16_t>(wav[at] | wav[at + 1] << 8));
  }
  return samples;
}

uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void append_tag(std::vector<uint8_t>& out, const char* tag) {
  out.insert(out.end(), tag, tag + 4);
}

// A RIFF/WAVE file with a 16-byte format chunk (the given byte rate)
// followed by the given chunks.
std::vector<uint8_t> wave_file(uint32_t byte_rate, const std::vector<uint8_t>& chunks) {
  std::vector<uint8_t> out;
  append_tag(out, "RIFF");
  append_u32(out, static_cast<uint32_t>(4 + 24 + chunks.size()));
  append_tag(out, "WAVE");
  append_tag(out, "fmt ");
  append_u32(out, 16);
  out.insert(out.end(), {1, 0, 1, 0});
  append_u32(out, byte_rate / 2);
  append_u32(out, byte_rate);
  out.insert(out.end(), {2, 0, 16, 0});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

std::vector<uint8_t> chunk(const char* tag, uint32_t declared, size_t actual) {
  std::vector<uint8_t> out;
  append_tag(out, tag);
  append_u32(out, declared);
  out.insert(out.end(), actual, 0x55);
  return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Audio : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orx-audio-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const char* name) const { return (dir / name).string(); }

  fs::path dir;
};

TEST_F(Audio, ZeroDurationToneIsABareHeader) {
  ASSERT_TRUE(write_tone(path("empty.wav"), 440, 0).ok());
  const std::vector<uint8_t> expected = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W', 'A', 'V',
                                         'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,   1,   0,
                                         1,   0,   0x44, 0xAC, 0,   0,   0x88, 0x58, 1,   0,   2,
                                         0,   16,  0,    'd',  'a', 't', 'a',  0,    0,   0,   0};
  EXPECT_EQ(read_bytes(path("empty.wav")), expected);
  auto duration = wav_duration(path("empty.wav"));
  ASSERT_TRUE(duration.ok()) << duration.error();
  EXPECT_EQ(duration.value(), 0.0);
}

TEST_F(Audio, OneSecondToneHasTheSpecifiedSamples) {
  const std::string file = path("a440.wav");
  ASSERT_TRUE(write_tone(file, 440, 1).ok());
  const std::vector<uint8_t> wav = read_bytes(file);
  ASSERT_EQ(wav.size(), 88'244u);
  EXPECT_EQ(u32_at(wav, 4), 88'236u);
  EXPECT_EQ(u32_at(wav, 24), 44'100u);
  EXPECT_EQ(u32_at(wav, 28), 88'200u);
  EXPECT_EQ(u32_at(wav, 40), 88'200u);
  EXPECT_EQ(wav_duration(file).value(), 1.0);

  const std::vector<int16_t> s = samples_of(wav);
  ASSERT_EQ(s.size(), 44'100u);
  // Values worked out independently from the formula (Python floats).
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[100], -63);
  EXPECT_EQ(s[1000], -1395);
  EXPECT_EQ(s[44'000], 63);
  EXPECT_EQ(s[44'099], -2);
  // Full amplitude is 0.3 of full scale; the first and last 5 ms fade.
  int peak = 0;
  for (size_t i = 221; i < s.size() - 221; ++i) peak = std::max(peak, std::abs(int{s[i]}));
  EXPECT_EQ(peak, 9830);
  for (size_t i = 0; i < 221; ++i) {
    const double limit = 9830.1 * static_cast<double>(i) / 220.5;
    EXPECT_LE(std::abs(s[i]), limit) << i;
    EXPECT_LE(std::abs(s[s.size() - 1 - i]), 9830.1 * static_cast<double>(i + 1) / 220.5) << i;
  }
}

TEST_F(Audio, WrittenWavReadsBackWithRealReaders) {
  const std::string file = path("tone.wav");
  ASSERT_TRUE(write_tone(file, 1000, 0.25).ok());
  if (!have_program("python3")) GTEST_SKIP() << "python3 is not available";
  auto [status, out] = run(fmt::format(
      "python3 -c \"import wave; w = wave.open('{}'); print(w.getnchannels(), w.getsampwidth(), "
      "w.getframerate(), w.getnframes(), w.getcomptype())\" 2>&1",
      file));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "1 2 44100 11025 NONE\n");
  if (have_program("soxi")) {
    auto [sox_status, sox_out] = run("soxi -D " + file + " 2>&1");
    EXPECT_EQ(sox_status, 0) << sox_out;
    EXPECT_EQ(sox_out, "0.250000\n");
    // sox measures the tone itself: peak 0.3 of full scale.
    auto [stat_status, stat_out] = run("sox " + file + " -n stat 2>&1 | grep 'Maximum amplitude'");
    EXPECT_EQ(stat_status, 0) << stat_out;
    EXPECT_NE(stat_out.find("0.29"), std::string::npos) << stat_out;
  }
}

TEST_F(Audio, DurationLimits) {
  struct Case {
    double seconds;
    bool accepted;
    size_t size;
  };
  const Case cases[] = {
      {600, true, 44 + 2 * 26'460'000},
      {600.001, false, 0},
      {-0.5, false, 0},
      {-0.0, true, 44},
      {NAN, true, 44},
      {INFINITY, false, 0},
      {0.00001, true, 44},
      {1.0 / 44'100, true, 46},
  };
  for (const Case& c : cases) {
    const std::string file = path("limit.wav");
    fs::remove(file);
    auto written = write_tone(file, 440, c.seconds);
    if (!c.accepted) {
      ASSERT_FALSE(written.ok()) << c.seconds;
      EXPECT_EQ(written.error(), "audio.tone: duration must be between 0 and 600 seconds");
      EXPECT_FALSE(fs::exists(file)) << c.seconds;
      continue;
    }
    ASSERT_TRUE(written.ok()) << c.seconds << ": " << written.error();
    EXPECT_EQ(fs::file_size(file), c.size) << c.seconds;
  }
}

TEST_F(Audio, FrequencyIsNotValidated) {
  ASSERT_TRUE(write_tone(path("up.wav"), 440, 0.1).ok());
  ASSERT_TRUE(write_tone(path("down.wav"), -440, 0.1).ok());
  ASSERT_TRUE(write_tone(path("zero.wav"), 0, 0.1).ok());
  ASSERT_TRUE(write_tone(path("nan.wav"), NAN, 0.1).ok());
  ASSERT_TRUE(write_tone(path("inf.wav"), INFINITY, 0.1).ok());
  const std::vector<int16_t> up = samples_of(read_bytes(path("up.wav")));
  const std::vector<int16_t> down = samples_of(read_bytes(path("down.wav")));
  ASSERT_EQ(up.size(), 4410u);
  ASSERT_EQ(down.size(), up.size());
  for (size_t i = 0; i < up.size(); ++i) ASSERT_EQ(down[i], -up[i]) << i;
  // Silence for 0; NaN samples (sin of NaN or infinity) become 0.
  for (const char* name : {"zero.wav", "nan.wav", "inf.wav"}) {
    const std::vector<int16_t> s = samples_of(read_bytes(path(name)));
    EXPECT_EQ(s, std::vector<int16_t>(4410, 0)) << name;
  }
}

TEST_F(Audio, WriteWavKeepsSamplesAndRate) {
  const std::vector<int16_t> samples = {-32768, 32767, 0, 1, -1, 1234, -4321, 7};
  ASSERT_TRUE(write_wav(path("raw.wav"), samples, 8000).ok());
  const std::vector<uint8_t> wav = read_bytes(path("raw.wav"));
  EXPECT_EQ(samples_of(wav), samples);
  EXPECT_EQ(u32_at(wav, 28), 16'000u);
  EXPECT_EQ(wav_duration(path("raw.wav")).value(), 16.0 / 16'000);
  if (have_program("python3")) {
    auto [status, out] =
        run(fmt::format("python3 -c \"import wave, array; w = wave.open('{}'); "
                        "print(w.getframerate(), list(array.array('h', w.readframes(100))))\" 2>&1",
                        path("raw.wav")));
    EXPECT_EQ(out, "8000 [-32768, 32767, 0, 1, -1, 1234, -4321, 7]\n");
  }

  auto failed = write_wav(path("missing/raw.wav"), samples, 8000);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "audio: cannot write '" + path("missing/raw.wav") +
                                "': No such file or directory (os error 2)");
  auto tone_failed = write_tone(path("missing/tone.wav"), 440, 0.01);
  ASSERT_FALSE(tone_failed.ok());
  EXPECT_EQ(tone_failed.error(), "audio: cannot write '" + path("missing/tone.wav") +
                                     "': No such file or directory (os error 2)");
}

TEST_F(Audio, DurationWalksTheChunks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    double seconds;
  };
  std::vector<uint8_t> list_then_data =
      wave_file(100, chunk("LIST", 10, 10) + chunk("data", 1000, 0));
  std::vector<uint8_t> odd_then_data = wave_file(100, chunk("junk", 3, 4) + chunk("data", 50, 50));
  std::vector<uint8_t> no_data = wave_file(100, chunk("LIST", 4, 4));
  // A chunk whose declared size runs past the end ends the walk.
  std::vector<uint8_t> runaway =
      wave_file(100, chunk("LIST", 0xFFFFFFF0u, 8) + chunk("data", 9, 0));
  const Case cases[] = {
      {"data after another chunk, declared past the end", list_then_data, 10.0},
      {"odd-sized chunk with its pad byte", odd_then_data, 0.5},
      {"no data chunk", no_data, 0.0},
      {"oversized chunk", runaway, 0.0},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "walk.wav", c.bytes);
    auto duration = wav_duration(path("walk.wav"));
    ASSERT_TRUE(duration.ok()) << c.what << ": " << duration.error();
    EXPECT_EQ(duration.value(), c.seconds) << c.what;
  }
}

TEST_F(Audio, DurationRejectsWhatIsNotAWav) {
  const std::string file = path("bad.wav");
  const std::string not_wav = "audio: '" + file + "' is not a WAV file";
  std::vector<uint8_t> wave44 = wave_file(100, chunk("data", 0, 0));
  ASSERT_EQ(wave44.size(), 44u);
  std::vector<uint8_t> wave43(wave44.begin(), wave44.end() - 1);
  std::vector<uint8_t> wavx = wave44;
  wavx[11] = 'X';
  std::vector<uint8_t> rifx = wave44;
  rifx[3] = 'X';
  std::vector<uint8_t> zero_rate = wave_file(0, chunk("data", 8, 8));
  std::vector<uint8_t> zero_rate_no_data = wave_file(0, chunk("LIST", 0, 0));
  struct Case {
    std::vector<uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {wave43, not_wav},
      {wavx, not_wav},
      {rifx, not_wav},
      {{}, not_wav},
      {zero_rate, "audio: invalid WAV (zero byte rate)"},
      {zero_rate_no_data, "audio: invalid WAV (zero byte rate)"},
  };
  for (const Case& c : cases) {
    write_bytes(file, c.bytes);
    auto duration = wav_duration(file);
    ASSERT_FALSE(duration.ok()) << c.message;
    EXPECT_EQ(duration.error(), c.message);
  }
  EXPECT_EQ(
      wav_duration(path("none.wav")).error(),
      "audio: cannot read '" + path("none.wav") + "': No such file or directory (os error 2)");
  EXPECT_EQ(wav_duration(dir.string()).error(),
            "audio: cannot read '" + dir.string() + "': Is a directory (os error 21)");
}

// Playback through a stand-in player placed first on PATH.
class Player : public Audio {
 protected:
  void SetUp() override {
    Audio::SetUp();
    const char* old = std::getenv("PATH");
    saved_path = old ? old : "";
    fs::create_directory(dir / "bin");
    setenv("PATH", fmt::format("{}:{}", (dir / "bin").string(), saved_path).c_str(), 1);
    ASSERT_TRUE(write_tone(path("sound.wav"), 440, 0.01).ok());
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    Audio::TearDown();
  }

  // The player records its arguments, then runs `body`.
  void install_player(const std::string& body) {
    const fs::path script = dir / "bin" / audio_player();
    std::ofstream(script) << fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\n{}\n",
                                         path("args"), body);
    fs::permissions(script, fs::perms::owner_all);
  }

  bool wait_for_file(const std::string& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(file)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string saved_path;
};

TEST(AudioPlayer, IsThePlatformsPlayer) {
#if defined(__APPLE__)
  EXPECT_STREQ(audio_player(), "afplay");
#else
  EXPECT_STREQ(audio_player(), "aplay");
#endif
}

TEST_F(Player, WaitsForThePlayerAndChecksItsStatus) {
  const std::string sound = path("sound.wav");
  const std::string failed =
      fmt::format("audio.play: '{}' failed to play '{}'", audio_player(), sound);
  struct Case {
    const char* body;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"exit 1", failed},
      {"exit 3", failed},
      {"kill -9 $$", failed},
  };
  for (const Case& c : cases) {
    fs::remove(path("args"));
    install_player(c.body);
    auto played = play(sound, true);
    if (c.message.empty()) {
      EXPECT_TRUE(played.ok()) << c.body << ": " << played.error();
    } else {
      ASSERT_FALSE(played.ok()) << c.body;
      EXPECT_EQ(played.error(), c.message);
    }
    // The player was given exactly the path, and had finished by the return.
    EXPECT_EQ(read_text(path("args")), sound + "\n") << c.body;
  }
}

TEST_F(Player, WaitingMeansThePlayerRanToTheEnd) {
  install_player("sleep 0.3; touch '" + path("done") + "'");
  ASSERT_TRUE(play(path("sound.wav"), true).ok());
  EXPECT_TRUE(fs::exists(path("done")));
}

TEST_F(Player, MissingFileFailsBeforeAnyPlayerStarts) {
  install_player("exit 0");
  for (bool wait : {true, false}) {
    auto played = play(path("absent.wav"), wait);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error(), "audio.play: file '" + path("absent.wav") + "' not found");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(path("args")));
}

TEST_F(Player, MissingPlayer) {
  // A player that is missing is found out when it fails to start.
  if (!spawn_reports_exec_failure()) GTEST_SKIP() << kSpawnCannotFail;
  setenv("PATH", (dir / "bin").string().c_str(), 1);  // holds no player
  for (bool wait : {true, false}) {
    auto played = play(path("sound.wav"), wait);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error(), "audio.play: no supported audio player found on this system");
  }
  // A file of that name that cannot be executed does not count as a player.
  std::ofstream(dir / "bin" / audio_player()) << "#!/bin/sh\nexit 0\n";
  auto played = play(path("sound.wav"), true);
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(), "audio.play: no supported audio player found on this system");
}

#if defined(__linux__)
// Children of this process: all of them, or only those that have ended but
// were not collected.
int child_processes(bool zombies_only) {
  int zombies = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
        parent == getpid() && (state == 'Z' || !zombies_only)) {
      ++zombies;
    }
  }
  return zombies;
}
#endif

TEST_F(Player, PlayingInTheBackgroundReturnsAtOnce) {
  // The player is still running when play returns: it waits for a file that
  // the test creates afterwards.
  install_player(fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done; touch '{}'", path("go"),
                             path("done")));
  ASSERT_TRUE(play(path("sound.wav"), false).ok());
  EXPECT_FALSE(fs::exists(path("done")));
  std::ofstream(path("go")) << "";
  ASSERT_TRUE(wait_for_file(path("done")));
  EXPECT_EQ(read_text(path("args")), path("sound.wav") + "\n");
  // A failing background player is not reported.
  install_player("exit 1");
  EXPECT_TRUE(play(path("sound.wav"), false).ok());
#if defined(__linux__)
  // Ended background players are collected, not left as zombies: once the
  // player has run to its end, no child of ours is left at all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (child_processes(false) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(child_processes(true), 0);
  EXPECT_EQ(child_processes(false), 0);
#endif
}

TEST_F(Player, PathsStartingWithADashAreNotOptions) {
  install_player("exit 0");
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  ASSERT_TRUE(write_tone("-v.wav", 440, 0.01).ok());
  auto played = play("-v.wav", true);
  fs::current_path(previous);
  ASSERT_TRUE(played.ok()) << played.error();
  EXPECT_EQ(read_text(path("args")), "./-v.wav\n");
}

}  // namespace
