#include "line_table.h"

#include <fmt/format.h>

#include <algorithm>

#include "vm.h"

SourceFile::SourceFile(std::string name_, std::string text_)
    : name(std::move(name_)), text(std::move(text_)) {
  line_starts.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
}

uint32_t SourceFile::line_of(size_t offset) const {
  auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  return static_cast<uint32_t>(after - line_starts.begin());
}

uint32_t SourceFile::column_of(size_t offset) const {
  size_t start = line_start(line_of(offset));
  offset = std::min(offset, text.size());
  uint32_t column = 1;
  for (size_t i = start; i < offset; ++i) {
    // Continuation bytes of UTF-8 characters do not start a column.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

size_t SourceFile::line_start(uint32_t line) const {
  if (line == 0) return 0;
  return line_starts[std::min<size_t>(line, line_starts.size()) - 1];
}

std::string_view SourceFile::line_text(uint32_t line) const {
  size_t start = line_start(line);
  size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  if (end > start && text[end - 1] == '\r') --end;
  return std::string_view(text).substr(start, end - start);
}

SourcePosition LineTable::position_of(size_t instruction) const {
  if (instruction >= positions.size()) return {};
  return positions[instruction];
}

std::string_view LineTable::body_name(size_t instruction) const {
  // Bodies are listed inner before outer, so the first hit is the innermost.
  for (const Body& body : bodies) {
    if (instruction >= body.start && instruction < body.end) return body.name;
  }
  return "<main>";
}

std::string LineTable::place(size_t instruction) const {
  SourcePosition position = position_of(instruction);
  if (position.file >= files.size()) return "?";
  return fmt::format("{}:{}", files[position.file].name, position.line);
}

std::string runtime_error_location(const VM& vm) {
  if (!vm.chunk || !vm.chunk->line_table) return {};
  const LineTable& table = *vm.chunk->line_table;
  size_t code_size = vm.chunk->code.size();

  // Call sites from the outermost frame in, then the failing instruction.
  // A frame whose return address lies past the code is an actor's first
  // call, made by the scheduler rather than by the program.
  std::vector<size_t> sites;
  for (const CallFrame& frame : vm.frames) {
    if (frame.return_ip > 0 && frame.return_ip < code_size) sites.push_back(frame.return_ip - 1);
  }
  size_t failed = vm.ip > 0 ? vm.ip - 1 : 0;
  sites.push_back(failed);

  std::string out;
  SourcePosition position = table.position_of(failed);
  if (position.file < table.files.size()) {
    const SourceFile& file = table.files[position.file];
    out += fmt::format("  --> {}:{}\n", file.name, position.line);
    std::string line_number = std::to_string(position.line);
    out += fmt::format(" {} | {}\n", line_number, file.line_text(position.line));
  }

  // A recursion shows each repeated call once with its count, and a long
  // chain keeps its first and last calls.
  std::vector<std::string> calls;
  for (size_t i = 0; i < sites.size();) {
    std::string call =
        fmt::format("  at {} ({})\n", table.body_name(sites[i]), table.place(sites[i]));
    size_t same = 1;
    while (i + same < sites.size() && sites[i + same] == sites[i]) ++same;
    calls.push_back(std::move(call));
    if (same > 2) {
      calls.push_back(fmt::format("  ... the same call {} more times\n", same - 1));
    } else if (same == 2) {
      calls.push_back(calls.back());
    }
    i += same;
  }
  constexpr size_t kShownFirst = 4;
  constexpr size_t kShownLast = 12;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls.size() > kShownFirst + kShownLast + 1 && i == kShownFirst) {
      size_t skipped = calls.size() - kShownFirst - kShownLast;
      out += fmt::format("  ... {} more lines of calls\n", skipped);
      i += skipped - 1;
      continue;
    }
    out += calls[i];
  }
  return out;
}
