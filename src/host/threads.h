// Operating-system threads: naming the calling thread, and the hardware
// thread count the scheduler sizes its workers by.
#pragma once

#include <string_view>

// Names the calling thread; the name is cut to what the system allows
// (15 bytes on Linux).
void set_current_thread_name(std::string_view name);

// The number of hardware threads this process may run on, or 4 when the
// system does not tell.
unsigned hardware_thread_count();
