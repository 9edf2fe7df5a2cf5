// The math built-ins (MathOp): one or two Float operands in, one Float out.
// Errors end the run; none is catchable.
#include <fmt/format.h>

#include <cmath>

#include "builtins.h"
#include "vm.h"

namespace {

[[gnu::cold]] Error not_a_number(const Value& v) {
  return fail(fmt::format("math op: expected a number, got {}", debug_value(v)));
}

// Next number of the VM's xorshift generator, uniform in [0, 1) with 53
// random bits.
double next_random(uint64_t& state) {
  uint64_t s = state;
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  state = s;
  return static_cast<double>(s >> 11) * 0x1p-53;
}

// The smaller (or larger) of two numbers; when one is NaN, the other.
double min_of(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y < x ? y : x;
}
double max_of(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y > x ? y : x;
}

}  // namespace

Status VM::execute_mathop(uint32_t kind) {
  if (kind >= std::size(kMathKinds)) return fail(fmt::format("math op: unknown kind {}", kind));
  auto op = static_cast<MathKind>(kind);
  if (op == MathKind::Random) {
    push(Value::number(next_random(rng_state)));
    return ok_status();
  }
  size_t arity = kMathKinds[kind].arity;
  if (stack.size() < arity) {
    stack.clear();
    return stack_underflow();
  }
  // Two-argument kinds: the second argument is on top and popped first.
  Value& last = stack.back();
  if (!last.is_number()) return not_a_number(last);
  double y = last.as_number();
  double x = y;
  if (arity == 2) {
    Value& first = stack[stack.size() - 2];
    if (!first.is_number()) return not_a_number(first);
    x = first.as_number();
  }
  double result = 0;
  switch (op) {
    case MathKind::Abs:
      result = std::fabs(x);
      break;
    case MathKind::Sqrt:
      if (x < 0) return fail("sqrt of negative number");
      result = std::sqrt(x);
      break;
    case MathKind::Floor:
      result = std::floor(x);
      break;
    case MathKind::Ceil:
      result = std::ceil(x);
      break;
    case MathKind::Round:
      result = std::round(x);
      break;  // halves away from zero
    case MathKind::Sin:
      result = std::sin(x);
      break;
    case MathKind::Cos:
      result = std::cos(x);
      break;
    case MathKind::Tan:
      result = std::tan(x);
      break;
    case MathKind::Ln:
      result = std::log(x);
      break;
    case MathKind::Log10:
      result = std::log10(x);
      break;
    case MathKind::Exp:
      result = std::exp(x);
      break;
    case MathKind::Sign:
      result = x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0;
      break;
    case MathKind::Pow:
      result = std::pow(x, y);
      break;
    case MathKind::Min:
      result = min_of(x, y);
      break;
    case MathKind::Max:
      result = max_of(x, y);
      break;
    case MathKind::Atan2:
      result = std::atan2(x, y);
      break;  // first argument is y
    case MathKind::Trunc:
      result = std::trunc(x);
      break;
    case MathKind::Random:
      break;
  }
  if (arity == 2) stack.pop_back();
  stack.back() = Value::number(result);
  return ok_status();
}
