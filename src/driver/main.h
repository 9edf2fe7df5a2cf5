// The toolchain driver's failure lines.
#pragma once

#include <string>

#include "pipeline.h"

enum class DriverCommand { Launch, Compile };

// The failure line the driver writes to standard error for `error`.
std::string pipeline_error_line(const PipelineError& error, DriverCommand command);
