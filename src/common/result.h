// Result<T>: the value of a fallible operation or one message string.
// Every module returns these instead of throwing across its border.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

struct Error {
  std::string message;
  // The errno value of a failed operating-system call, for callers that
  // decide by it (EEXIST, ENOENT); 0 when the failure has none. The message
  // already holds its text.
  int os_code = 0;
};

inline Error fail(std::string message) {
  return Error{std::move(message)};
}

struct Unit {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const std::string& error() const { return std::get<1>(state_).message; }
  int os_code() const { return std::get<1>(state_).os_code; }
  Error take_error() { return std::move(std::get<1>(state_)); }

 private:
  std::variant<T, Error> state_;
};

// A fallible operation with no value: one pointer, null on success, so that
// passing success along (which every instruction that calls out of the
// interpreter loop does) costs a store and a test.
template <>
class [[nodiscard]] Result<Unit> {
 public:
  Result(Unit) {}
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}
  Result(const Result& other)
      : error_(other.error_ ? std::make_unique<Error>(*other.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& other) {
    if (this != &other) error_ = other.error_ ? std::make_unique<Error>(*other.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }

  const std::string& error() const { return error_->message; }
  int os_code() const { return error_->os_code; }
  Error take_error() { return std::move(*error_); }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Result<Unit>;
inline Status ok_status() {
  return Unit{};
}

// Evaluates a Result; on failure returns its error from the enclosing
// function, otherwise moves the value into a new variable `var`.
#define ORX_TRY_LET(var, expr)                                \
  auto var##_result_ = (expr);                                \
  if (!var##_result_.ok()) return var##_result_.take_error(); \
  auto var = std::move(var##_result_).value()

// Propagates a failed Result/Status from the enclosing function.
#define ORX_TRY(expr)                                               \
  do {                                                              \
    auto orx_try_result_ = (expr);                                  \
    if (!orx_try_result_.ok()) return orx_try_result_.take_error(); \
  } while (0)
