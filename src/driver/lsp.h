// `Orrinvex lsp`: a Language Server Protocol (3.17) server on standard input
// and output, JSON-RPC 2.0 messages framed by Content-Length headers. It
// reports the failures the front end finds before a program would run (lex,
// parse, modules, permits, compile) as diagnostics, and answers go to
// definition, hover, completion and document symbols from the document
// index (lsp_index.h). It never runs the code it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Serves one client over `in` and `out` until it says exit or closes its
// end; returns the exit status the protocol asks for (0 after shutdown, 1
// otherwise).
int run_language_server(std::FILE* in, std::FILE* out);

// Positions as the protocol counts them: 0-based lines (ended by "\n",
// "\r\n" or "\r") and columns in UTF-16 code units.
class LineMap {
 public:
  explicit LineMap(std::string_view text);
  std::pair<uint32_t, uint32_t> position(size_t offset) const;
  // The byte offset of a position; a column past the end of its line (or a
  // line past the last) is clamped to the end of that line (of the text).
  size_t offset(uint32_t line, uint32_t character) const;

 private:
  size_t line_end(size_t line) const;  // before its line break
  std::string_view text_;
  std::vector<size_t> starts_;
};

// file:// URIs and the paths they name (percent-encoded bytes decoded);
// an empty path for other schemes.
std::string uri_to_path(std::string_view uri);
std::string path_to_uri(std::string_view path);
