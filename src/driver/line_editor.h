// Reading the lines of an interactive session. On a terminal the line
// editor of libedit (BSD licence; its readline-compatible functions) gives
// editing and history, with the history kept in a file across sessions. The
// library is loaded when the session starts, so the toolchain builds and
// runs without it; without it, or when standard input or output is not a
// terminal, lines are read plainly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class LineEditor {
 public:
  // `history_file` (may be empty: no file) is read now and written by
  // save_history.
  LineEditor(bool interactive, std::string history_file);
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;
  ~LineEditor();

  // One line without its line break, after showing `prompt` (on a terminal
  // only); nothing at the end of input.
  std::optional<std::string> read_line(const char* prompt);
  // Adds an input to the history.
  void remember(std::string_view input);
  void save_history();
  // Whether lines come through the line editor.
  bool editing() const { return api_ != nullptr; }

  // The library's functions (line_editor.cpp).
  struct Api;

 private:
  Api* api_ = nullptr;
  bool interactive_;
  std::string history_file_;
};
