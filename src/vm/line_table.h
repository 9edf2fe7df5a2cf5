// Line table: where each instruction of a chunk came from, kept beside the
// chunk in memory (Chunk::line_table) when `launch` is asked for diagnostics.
// The program blob never carries it, so compiled executables report errors
// without locations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class VM;

// One source file: the name it is shown under and its text.
struct SourceFile {
  std::string name;
  std::string text;
  std::vector<size_t> line_starts;  // byte offset of the start of each line

  SourceFile(std::string name, std::string text);
  // 1-based line of a byte offset (offsets past the end are on the last line).
  uint32_t line_of(size_t offset) const;
  // 1-based column of a byte offset, counted in characters.
  uint32_t column_of(size_t offset) const;
  // Byte offset of the start of a 1-based line.
  size_t line_start(uint32_t line) const;
  // The text of a 1-based line, without its line break.
  std::string_view line_text(uint32_t line) const;
};

inline constexpr uint32_t kNoSourceFile = UINT32_MAX;

struct SourcePosition {
  uint32_t file = kNoSourceFile;
  uint32_t line = 0;
};

struct LineTable {
  std::vector<SourceFile> files;
  // Instruction index -> where it came from; instructions past the end, or
  // with file kNoSourceFile, have no known place.
  std::vector<SourcePosition> positions;
  // Instruction ranges of named bodies (functions, methods, closures), in
  // the order their compilation finished: an inner body comes before the
  // body around it.
  struct Body {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    std::string name;
  };
  std::vector<Body> bodies;

  SourcePosition position_of(size_t instruction) const;
  // The innermost body holding the instruction; "<main>" for top-level code.
  std::string_view body_name(size_t instruction) const;
  // "FILE:LINE", or "?" when the place is unknown.
  std::string place(size_t instruction) const;
};

// The lines that locate a run-time error of `vm` (which failed at the
// instruction before vm.ip): "  --> FILE:LINE", the source line, and one
// "  at NAME (FILE:LINE)" per active call, innermost last. Empty when the
// VM's chunk has no line table.
std::string runtime_error_location(const VM& vm);
