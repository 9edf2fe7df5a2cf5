#include "threads.h"

#include <string>

#include "platform.h"

#if defined(__APPLE__) || defined(__linux__)
#include <pthread.h>
#endif

void set_current_thread_name(std::string_view name) {
#if defined(__APPLE__)
  std::string text(name.substr(0, 63));
  pthread_setname_np(text.c_str());
#elif defined(__linux__)
  std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
#else
  (void)name;
#endif
}

unsigned hardware_thread_count() {
  // The threads this process may run on (a CPU affinity mask, as taskset
  // sets, leaves fewer than the machine has): more workers than that only
  // take turns.
  size_t count = hardware_threads();
  return count == 0 ? 4 : static_cast<unsigned>(count);
}
