// Multi-producer multi-consumer channels: the run queue and spawn channel of
// the scheduler, actor mailboxes, spawn replies and the proc namespace's job
// and result channels.
//
// A channel is unbounded or bounded (room for n values, n >= 1). Both ends
// are counted handles: copies share the channel, and it is disconnected when
// the last Sender or the last Receiver is gone.
//   - Sending to a channel with no receivers fails and hands the value back.
//   - A bounded send waits for room (or for the receivers to go away).
//   - Receiving drains what is queued first; an empty channel whose senders
//     are all gone reports Disconnected.
// Values still queued when the last receiver goes are dropped at once.
//
// One mutex guards each channel; it is never held while a value is destroyed
// on behalf of the receivers leaving, and never while waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

enum class RecvError : uint8_t {
  Empty,         // non-blocking receive found nothing
  Timeout,       // nothing arrived before the time-out
  Disconnected,  // empty and every sender is gone
};

inline std::string_view recv_error_text(RecvError error) {
  switch (error) {
    case RecvError::Empty:
      return "receiving on an empty channel";
    case RecvError::Timeout:
      return "timed out waiting on channel";
    case RecvError::Disconnected:
      break;
  }
  return "receiving on a closed channel";
}

// The text of a failed send (every receiver is gone).
inline constexpr std::string_view kSendClosedText = "sending on a closed channel";

// Outcome of a send: delivered, or rejected with the value handed back.
template <class T>
class [[nodiscard]] SendResult {
 public:
  SendResult() = default;
  explicit SendResult(T rejected) : rejected_(std::move(rejected)) {}

  bool ok() const { return !rejected_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The value that could not be delivered (only when !ok()).
  T& rejected() { return *rejected_; }

 private:
  std::optional<T> rejected_;
};

// Outcome of a receive: a value or the reason there is none.
template <class T>
class [[nodiscard]] Received {
 public:
  Received(T value) : value_(std::move(value)) {}
  Received(RecvError error) : error_(error) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  T& operator*() & { return *value_; }
  RecvError error() const { return error_; }

 private:
  std::optional<T> value_;
  RecvError error_ = RecvError::Empty;
};

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t room) : capacity(room) {}

  std::mutex mutex;
  std::condition_variable readable;  // a value arrived, or the senders are gone
  std::condition_variable writable;  // room was freed, or the receivers are gone
  std::deque<T> queue;
  const size_t capacity;    // 0: unbounded
  size_t recv_waiting = 0;  // receivers blocked on readable (guarded by mutex)
  // Of those, how many a send has already woken: a later send wakes another
  // only when some waiter is left unwoken, so a burst of sends to a sleeping
  // receiver costs one wake-up, not one per value.
  size_t recv_woken = 0;
  size_t peek_waiting = 0;  // wait_ready callers blocked on readable
  size_t send_waiting = 0;  // senders blocked on writable
  bool senders_gone = false;
  bool receivers_gone = false;
  std::atomic<size_t> senders{1};
  std::atomic<size_t> receivers{1};

  void drop_sender() {
    if (senders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
      std::lock_guard lock(mutex);
      senders_gone = true;
    }
    readable.notify_all();
  }

  void drop_receiver() {
    if (receivers.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::deque<T> orphans;
    {
      std::lock_guard lock(mutex);
      receivers_gone = true;
      orphans.swap(queue);
    }
    writable.notify_all();
    // orphans are destroyed here, outside the lock
  }

  // A receiver stops waiting on readable (with the lock held). It may have
  // woken on its own rather than by a send; counting it as woken then only
  // makes a later send wake one receiver more than needed.
  void woke() {
    --recv_waiting;
    if (recv_woken != 0) --recv_woken;
  }

  // Wakes whoever waits for a value; called after the lock is released.
  void wake_readers(bool any_receiver, bool any_peeker) {
    if (any_peeker) {
      readable.notify_all();
    } else if (any_receiver) {
      readable.notify_one();
    }
  }

  // Takes the front value; the caller holds the lock and checked non-empty.
  T take_front(std::unique_lock<std::mutex>& lock) {
    T value = std::move(queue.front());
    queue.pop_front();
    bool wake_sender = send_waiting != 0;
    lock.unlock();
    if (wake_sender) writable.notify_one();
    return value;
  }
};

}  // namespace channel_detail

template <class T>
class Receiver;

// The sending end. An empty (default-constructed or closed) Sender rejects
// every value.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { close(); }

  bool valid() const { return state_ != nullptr; }

  // Queues `value`; waits for room on a full bounded channel. Fails, handing
  // the value back, when every receiver is gone.
  SendResult<T> send(T value) const {
    if (!state_) return SendResult<T>(std::move(value));
    channel_detail::State<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.capacity != 0) {
      while (!s.receivers_gone && s.queue.size() >= s.capacity) {
        ++s.send_waiting;
        s.writable.wait(lock);
        --s.send_waiting;
      }
    }
    if (s.receivers_gone) return SendResult<T>(std::move(value));
    s.queue.push_back(std::move(value));
    bool any_receiver = s.recv_waiting > s.recv_woken;
    if (any_receiver) ++s.recv_woken;
    bool any_peeker = s.peek_waiting != 0;
    lock.unlock();
    s.wake_readers(any_receiver, any_peeker);
    return {};
  }

  // Drops this handle now (as its destructor would).
  void close() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

// The receiving end. An empty (default-constructed or closed) Receiver is
// always disconnected.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) {
    if (state_) state_->receivers.fetch_add(1, std::memory_order_relaxed);
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  bool valid() const { return state_ != nullptr; }

  // Waits for the next value; Disconnected once the channel is empty and
  // every sender is gone.
  Received<T> recv() const {
    if (!state_) return RecvError::Disconnected;
    channel_detail::State<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    while (s.queue.empty() && !s.senders_gone) {
      ++s.recv_waiting;
      s.readable.wait(lock);
      s.woke();
    }
    if (s.queue.empty()) return RecvError::Disconnected;
    return s.take_front(lock);
  }

  // Takes the next value without waiting: Empty or Disconnected when there is none.
  Received<T> try_recv() const {
    if (!state_) return RecvError::Disconnected;
    channel_detail::State<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.queue.empty()) return s.senders_gone ? RecvError::Disconnected : RecvError::Empty;
    return s.take_front(lock);
  }

  // Waits at most `timeout` for the next value: Timeout or Disconnected when none comes.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return RecvError::Disconnected;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    channel_detail::State<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    while (s.queue.empty() && !s.senders_gone) {
      ++s.recv_waiting;
      std::cv_status status = s.readable.wait_until(lock, deadline);
      s.woke();
      if (status == std::cv_status::timeout && s.queue.empty() && !s.senders_gone)
        return RecvError::Timeout;
    }
    if (s.queue.empty()) return RecvError::Disconnected;
    return s.take_front(lock);
  }

  // Waits at most `timeout` until a value is queued or every sender is gone,
  // without taking anything. True when a receive would not wait.
  template <class Rep, class Period>
  bool wait_ready(std::chrono::duration<Rep, Period> timeout) const {
    if (!state_) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    channel_detail::State<T>& s = *state_;
    std::unique_lock lock(s.mutex);
    while (s.queue.empty() && !s.senders_gone) {
      ++s.peek_waiting;
      std::cv_status status = s.readable.wait_until(lock, deadline);
      --s.peek_waiting;
      if (status == std::cv_status::timeout) break;
    }
    return !s.queue.empty() || s.senders_gone;
  }

  // Number of values queued right now.
  size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Drops this handle now (as its destructor would).
  void close() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_bounded_channel(size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new unbounded channel.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A new channel with room for `capacity` values (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_bounded_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}
