// The toolchain driver's shared types: the one error of the pipeline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct PipelineError {
  enum class Category { Lex, Parse, Security, CodeGen, Runtime };
  Category category;
  std::string message;
  size_t span_start = 0;  // byte span of a Lex error
  size_t span_end = 0;
};

enum class DriverCommand { Launch, Compile };

// The failure line the driver writes to standard error for `error`.
std::string pipeline_error_line(const PipelineError& error, DriverCommand command);
