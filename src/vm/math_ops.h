// The math built-ins (MathOp) as numbers: one or two Float operands in, one
// Float out. Each row of the math table (builtins.h) names one of these
// functions; the VM's host call converts the operands and reports failures,
// and the interpreter runs the same function inline when the operands are
// numbers. Errors end the run; none is catchable.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>

#include "host_call.h"

// The value of one math call, or the message of operands outside the
// function's domain.
struct MathResult {
  double value = 0;
  const char* failure = nullptr;
};

// x is the first argument, y the second (x again for one-argument kinds);
// rng is the VM's generator state.
using MathFunction = MathResult (*)(double x, double y, uint64_t& rng);

namespace host_ops {

#define ORX_MATH_FUNCTION(name)                  \
  [[gnu::always_inline]] inline MathResult name( \
      [[maybe_unused]] double x, [[maybe_unused]] double y, [[maybe_unused]] uint64_t& rng)

ORX_MATH_FUNCTION(math_abs) {
  return {std::fabs(x)};
}
ORX_MATH_FUNCTION(math_sqrt) {
  if (x < 0) return {0, "sqrt of negative number"};  // NaN passes through
  return {std::sqrt(x)};
}
ORX_MATH_FUNCTION(math_floor) {
  return {std::floor(x)};
}
ORX_MATH_FUNCTION(math_ceil) {
  return {std::ceil(x)};
}
// Halves away from zero.
ORX_MATH_FUNCTION(math_round) {
  return {std::round(x)};
}
ORX_MATH_FUNCTION(math_sin) {
  return {std::sin(x)};
}
ORX_MATH_FUNCTION(math_cos) {
  return {std::cos(x)};
}
ORX_MATH_FUNCTION(math_tan) {
  return {std::tan(x)};
}
ORX_MATH_FUNCTION(math_ln) {
  return {std::log(x)};
}
ORX_MATH_FUNCTION(math_log10) {
  return {std::log10(x)};
}
ORX_MATH_FUNCTION(math_exp) {
  return {std::exp(x)};
}
ORX_MATH_FUNCTION(math_sign) {
  return {x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0};
}
ORX_MATH_FUNCTION(math_pow) {
  return {std::pow(x, y)};
}
// The smaller (or larger) of two numbers; when one is NaN, the other.
ORX_MATH_FUNCTION(math_min) {
  if (std::isnan(x)) return {y};
  if (std::isnan(y)) return {x};
  return {y < x ? y : x};
}
ORX_MATH_FUNCTION(math_max) {
  if (std::isnan(x)) return {y};
  if (std::isnan(y)) return {x};
  return {y > x ? y : x};
}
// The angle of (y, x) with the first argument as y.
ORX_MATH_FUNCTION(math_atan2) {
  return {std::atan2(x, y)};
}
// Uniform in [0, 1) with 53 random bits, from a xorshift generator.
ORX_MATH_FUNCTION(math_random) {
  uint64_t s = rng;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  rng = s;
  return {static_cast<double>(s >> 11) * 0x1p-53};
}
ORX_MATH_FUNCTION(math_trunc) {
  return {std::trunc(x)};
}

#undef ORX_MATH_FUNCTION

}  // namespace host_ops

inline constexpr std::string_view kMathNotANumber = "math op: expected a number, got {}";

// The host call of a math kind of `arity` arguments: the second argument is
// converted first.
template <MathFunction F, int arity>
Status math_call(HostCall& call) {
  double y = arity == 2 ? call.number(1, kMathNotANumber) : 0;
  double x = arity >= 1 ? call.number(0, kMathNotANumber) : 0;
  ORX_TRY(call.screen());
  MathResult result = F(x, arity == 2 ? y : x, call.random_state());
  if (result.failure) return fail(result.failure);
  call.set_number(result.value);
  return ok_status();
}
