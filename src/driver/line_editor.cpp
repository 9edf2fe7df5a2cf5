/*
 * Reads session input through libedit when it can be loaded, and through plain stdio otherwise.
 * The constructor settles this once: a null api_ means plain reading, and read_line, remember and
 * save_history each test it. History is loaded from the file at construction and goes back only
 * when save_history is called, since the destructor just frees the function table.
 */
#include "line_editor.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform.h"

// The readline-compatible functions of libedit that the session uses.
#define ORX_EDITLINE_FUNCTIONS(X)   \
  X(readline, char*, const char*)   \
  X(add_history, int, const char*)  \
  X(using_history, void, void)      \
  X(stifle_history, void, int)      \
  X(read_history, int, const char*) \
  X(write_history, int, const char*)

// One list drives both the fields and the lookups, so each function is resolved by its own name
// into a pointer of its own type.
struct LineEditor::Api {
#define ORX_EDITLINE_FIELD(name, result, parameter) result (*name)(parameter) = nullptr;
  ORX_EDITLINE_FUNCTIONS(ORX_EDITLINE_FIELD)
#undef ORX_EDITLINE_FIELD
};

namespace {

constexpr int kHistoryLength = 1000;

// libedit only: GNU readline, which offers the same functions, is not
// loaded (its licence does not fit the toolchain's).
// macOS ships it as libedit.3.dylib, Debian as libedit.so.2.
std::vector<std::string> editline_library_names() {
  bool mac = std::string_view(platform_name()) == "macos";
  return shared_library_names({.name = "edit", .major = mac ? "3" : "2", .unversioned = "edit"});
}

LineEditor::Api* load_editline() {
  std::optional<LineEditor::Api> api = load_library<LineEditor::Api>(
      editline_library_names(), [](LineEditor::Api& table, LibraryLookup& lookup) {
#define ORX_EDITLINE_RESOLVE(name, result, parameter) lookup.resolve(table.name, #name);
        ORX_EDITLINE_FUNCTIONS(ORX_EDITLINE_RESOLVE)
#undef ORX_EDITLINE_RESOLVE
      });
  // The library stays loaded for the life of the process.
  return api ? new LineEditor::Api(*api) : nullptr;
}

}  // namespace

LineEditor::LineEditor(bool interactive, std::string history_file)
    : interactive_(interactive), history_file_(std::move(history_file)) {
  if (!interactive_) return;
  api_ = load_editline();
  if (!api_) return;
  api_->using_history();
  api_->stifle_history(kHistoryLength);
  if (!history_file_.empty()) api_->read_history(history_file_.c_str());
}

LineEditor::~LineEditor() {
  delete api_;
}

std::optional<std::string> LineEditor::read_line(const char* prompt) {
  if (api_) {
    char* line = api_->readline(prompt);
    if (line == nullptr) return std::nullopt;
    std::string text(line);
    // readline hands over a malloc'd line, so it is copied and then released with free.
    std::free(line);
    return text;
  }
  if (interactive_) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
  }
  std::string text;
  // An int, so that EOF stays distinct from each byte value.
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') text += static_cast<char>(c);
  // A last line without a line break is still returned; only an empty read at EOF ends the input.
  if (c == EOF && text.empty()) return std::nullopt;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

void LineEditor::remember(std::string_view input) {
  if (!api_ || input.empty()) return;
  std::string entry(input);
  api_->add_history(entry.c_str());
}

void LineEditor::save_history() {
  if (api_ && !history_file_.empty()) api_->write_history(history_file_.c_str());
}
