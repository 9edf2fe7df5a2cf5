// Program output: what programs print (transmit) and the toolchain's own
// progress lines, written to standard output through its buffer, and what
// the system refused of it. A failed write is never silent: the call that
// met it fails with the system's error, and the loss is counted, so that a
// run whose output was lost does not end as a success.
#pragma once

#include <cstdint>
#include <string_view>

#include "result.h"

// Appends `text` to standard output in one locked write, so that lines of
// concurrent threads never interleave. Fails with the system's error
// (os_failure) when a write of the buffer fails during the call (a full
// disk, a closed pipe with SIGPIPE ignored); what the buffer held is then
// dropped and later writes start afresh.
Status write_output(std::string_view text);

// Writes out what the buffer holds; fails and counts as write_output does.
Status flush_output();

struct OutputLoss {
  uint64_t count = 0;   // failed writes of the output in this process
  int first_error = 0;  // the errno value of the first, 0 when none
};
OutputLoss output_loss();
