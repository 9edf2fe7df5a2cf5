// Diagnostics for people: the lines that follow a failure line of `launch`
// and locate it in the source (an excerpt with a caret, hints). They are
// written when standard error is a terminal or ORRINVEX_DIAGNOSTICS is "1",
// never when it is "0"; otherwise the output is only the fixed lines.
#pragma once

#include <string>

#include "source_map.h"

// Whether `launch` adds location lines to its failure lines.
bool diagnostics_enabled();

// Whether those lines may use colour: standard error is a terminal and
// NO_COLOR is unset or empty.
bool diagnostics_use_colour();

// The location lines of the failure recorded in `map` (empty when none was
// located): per marked span "  --> FILE:LINE:COLUMN", the source line and
// a caret line, then the notes.
std::string render_failure(const SourceMap& map, bool colour);
