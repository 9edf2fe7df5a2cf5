/*
 * Decides whether a failure gets extra location lines and turns the failure recorded in a
 * SourceMap into their text. Two environment variables, with a terminal test behind them, settle
 * showing and colour; render_failure takes the colour choice as an argument. It renders the marks
 * in their stored order through render_mark, then adds the notes, and returns one string, so
 * nothing is printed here.
 */
#include "diagnostics.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "platform.h"

namespace {

constexpr std::string_view kBlue = "\x1b[1;34m";
constexpr std::string_view kRed = "\x1b[1;31m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string paint(std::string_view text, std::string_view colour, bool use) {
  if (!use) return std::string(text);
  return fmt::format("{}{}{}", colour, text, kReset);
}

// Number of characters (not bytes) in a UTF-8 text.
size_t char_count(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so skipping them counts a two-byte letter
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string render_mark(const SourceMap& map, const SourceMark& mark, bool colour) {
  const SourceFile& file = map.file(mark.file);
  uint32_t line = file.line_of(mark.start);
  uint32_t column = file.column_of(mark.start);
  std::string_view text = file.line_text(line);
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');

  // The caret line keeps the tabs of the source line so that it lines up;
  // a span running past the line is cut at its end.
  size_t line_start = file.line_start(line);
  size_t before = std::min(mark.start - line_start, text.size());
  std::string padding;
  for (char c : text.substr(0, before)) {
    if (c == '\t') {
      padding += '\t';
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      padding += ' ';
    }
  }
  size_t span_end = std::min(mark.end, line_start + text.size());
  size_t carets =
      span_end > mark.start ? char_count(text.substr(before, span_end - mark.start)) : 0;
  // An empty span, or one that begins at the line end, still shows one caret.
  if (carets == 0) carets = 1;

  std::string out;
  out += fmt::format("  {} {}:{}:{}\n", paint("-->", kBlue, colour), file.name, line, column);
  out += fmt::format(" {} {} {}\n", paint(number, kBlue, colour), paint("|", kBlue, colour), text);
  out += fmt::format(" {} {} {}{}\n", gutter, paint("|", kBlue, colour), padding,
                     paint(std::string(carets, '^'), kRed, colour));
  return out;
}

}  // namespace

bool diagnostics_enabled() {
  const char* setting = std::getenv("ORRINVEX_DIAGNOSTICS");
  if (setting != nullptr) {
    std::string_view value(setting);
    if (value == "0") return false;
    if (value == "1") return true;
  }
  // Unset, or a value other than 0 and 1, leaves the choice to the terminal test.
  return stderr_is_terminal();
}

bool diagnostics_use_colour() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && no_colour[0] != '\0') return false;
  return stderr_is_terminal();
}

std::string render_failure(const SourceMap& map, bool colour) {
  if (!map.failure) return {};
  std::string out;
  for (const SourceMark& mark : map.failure->marks) out += render_mark(map, mark, colour);
  for (const std::string& note : map.failure->notes) {
    out += fmt::format("  {} {}\n", paint("=", kBlue, colour), paint(note, kBold, colour));
  }
  return out;
}
