#include "output.h"

#include <errno.h>
#include <stdio.h>
#if !defined(__APPLE__)
#include <stdio_ext.h>
#endif

#include <atomic>

#include "platform.h"

namespace {

std::atomic<uint64_t> loss_count{0};
std::atomic<int> first_loss_error{0};

// Drops what the buffer still holds after a failed write, so that the next
// write neither retries it nor fails for it again. The caller holds the
// stream's lock.
void discard_buffer(FILE* stream) {
#if defined(__APPLE__)
  fpurge(stream);
#else
  __fpurge(stream);
#endif
  clearerr(stream);
}

// Counts the loss; `error` is the errno value the failed write left, EIO
// when the stream failed without one (an earlier write on another path).
Error lost(int error) {
  if (error == 0) error = EIO;
  int none = 0;
  first_loss_error.compare_exchange_strong(none, error);
  loss_count.fetch_add(1);
  return os_failure(error);
}

// The stream's lock for a scope.
class StreamLock {
 public:
  explicit StreamLock(FILE* stream) : stream_(stream) { flockfile(stream_); }
  ~StreamLock() { funlockfile(stream_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  FILE* stream_;
};

}  // namespace

Status write_output(std::string_view text) {
  StreamLock lock(stdout);
  // A failure that an earlier flush met (and did not count) shows first.
  bool failed_before = ferror(stdout) != 0;
  errno = 0;
  size_t written = failed_before ? 0 : fwrite(text.data(), 1, text.size(), stdout);
  if (!failed_before && written == text.size() && ferror(stdout) == 0) return ok_status();
  int error = failed_before ? 0 : errno;
  discard_buffer(stdout);
  return lost(error);
}

Status flush_output() {
  StreamLock lock(stdout);
  bool failed_before = ferror(stdout) != 0;
  errno = 0;
  if (!failed_before && fflush(stdout) == 0 && ferror(stdout) == 0) return ok_status();
  int error = failed_before ? 0 : errno;
  discard_buffer(stdout);
  return lost(error);
}

OutputLoss output_loss() {
  return OutputLoss{loss_count.load(), first_loss_error.load()};
}
