/*
 * Implements Seed's construction, jump-ahead and bounded draws, plus SeedError text. The
 * constructor derives an odd increment from the key, takes one step from zero, and then advances
 * by `counter`. Seed(c, k) therefore lands where c calls of next_u64 from Seed(0, k) would, and
 * jump keeps counter_ and the state in step the same way. range_scale chooses a scale for which
 * next_scaled never returns hi.
 */
#include "dynamics/seed.hpp"

#include <cstring>

#include "base/text.hpp"

namespace velk {

std::string SeedError::message() const {
  if (kind == Kind::CounterOverflow) return "seed counter overflow";
  return "invalid range for f64 draw: [" + text::num(lo) + ", " + text::num(hi) + "]";
}

std::string SeedError::debug() const {
  if (kind == Kind::CounterOverflow) return "CounterOverflow";
  return "InvalidRange { lo: " + text::debug(lo) + ", hi: " + text::debug(hi) + " }";
}

Seed::Seed(u128 counter, u128 key) : increment_((key << 1) | 1), counter_(counter), key_(key) {
  state_ = 0 + increment_;
  state_ = state_ * kMultiplier + increment_;
  advance(counter);
}

// Composes the affine step state → M·state + inc for delta steps in O(log delta). cur_* hold the
// map for 2^bit steps; for delta = 3 the result is acc_mult = M³ and acc_plus = (M² + M + 1)·inc.
void Seed::advance(u128 delta) {
  u128 acc_mult = 1, acc_plus = 0, cur_mult = kMultiplier, cur_plus = increment_;
  while (delta) {
    if (delta & 1) {
      acc_mult *= cur_mult;
      acc_plus = acc_plus * cur_mult + cur_plus;
    }
    cur_plus = (cur_mult + 1) * cur_plus;
    cur_mult *= cur_mult;
    delta >>= 1;
  }
  state_ = acc_mult * state_ + acc_plus;
}

std::expected<void, SeedError> Seed::jump(u128 delta) {
  // A wrapped unsigned sum is smaller than counter_; on that error both the counter and the state
  // stay unchanged.
  if (counter_ + delta < counter_) return std::unexpected(SeedError::counter_overflow());
  counter_ += delta;
  advance(delta);
  return {};
}

double Seed::range_scale(double lo, double hi) {
  // 1 − 2^-53 is the largest value next_f64 can return, so below(s) tests the largest draw a scale
  // s could produce.
  constexpr double factor = 1.0 - 0x1p-53;
  auto below = [&](double s) {
    const double p = s * factor;
    return lo + p < hi;
  };
  const double top = hi - lo;
  if (below(top)) return top;
  // Positive doubles order like their bit patterns; s = 0 always qualifies.
  std::uint64_t good = 0, bad;
  std::memcpy(&bad, &top, sizeof bad);
  while (bad - good > 1) {
    const std::uint64_t mid = good + (bad - good) / 2;
    double s;
    std::memcpy(&s, &mid, sizeof s);
    if (below(s))
      good = mid;
    else
      bad = mid;
  }
  double s;
  std::memcpy(&s, &good, sizeof s);
  return s;
}

std::expected<double, SeedError> Seed::next_f64_range(double lo, double hi) {
  // The range is checked before any draw, so an invalid range leaves the seed's counter and state
  // unchanged.
  if (!valid_range(lo, hi)) return std::unexpected(SeedError::invalid_range(lo, hi));
  return next_scaled(lo, range_scale(lo, hi));
}

}  // namespace velk
