// Seed: a (counter, key) position in a PCG-64 (XSL RR 128/64) stream. The single source of
// randomness of the system; draws are inline so hot loops can use them directly.
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <string>

namespace velk {

using u128 = unsigned __int128;

struct SeedError {
  enum class Kind { CounterOverflow, InvalidRange };
  Kind kind = Kind::CounterOverflow;
  double lo = 0, hi = 0;

  static SeedError counter_overflow() { return {Kind::CounterOverflow, 0, 0}; }
  static SeedError invalid_range(double lo, double hi) { return {Kind::InvalidRange, lo, hi}; }
  std::string message() const;  // display text
  std::string debug() const;    // "CounterOverflow" / "InvalidRange { lo: 1.0, hi: 1.0 }"
};

class Seed {
 public:
  static constexpr u128 kMultiplier =
      (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | static_cast<u128>(0x4385DF649FCCF645ULL);

  Seed() : Seed(0, 0) {}
  Seed(u128 counter, u128 key);

  u128 counter() const { return counter_; }
  u128 key() const { return key_; }

  std::uint64_t next_u64() {
    counter_ += 1;
    state_ = state_ * kMultiplier + increment_;
    const auto hi = static_cast<std::uint64_t>(state_ >> 64);
    const auto lo = static_cast<std::uint64_t>(state_);
    const unsigned rot = static_cast<unsigned>(state_ >> 122);
    return std::rotr(hi ^ lo, static_cast<int>(rot));
  }

  // Uniform in [0, 1): the top 53 bits of the next output.
  double next_f64() { return static_cast<double>(next_u64() >> 11) * 0x1p-53; }

  // lo + u * scale, product and sum rounded separately (scale from `range_scale`).
  double next_scaled(double lo, double scale) {
    const double u = next_f64();
    const double p = u * scale;
    return lo + p;
  }

  std::expected<double, SeedError> next_f64_range(double lo, double hi);
  std::expected<void, SeedError> jump(u128 delta);

  // True when [lo, hi) can be drawn from: lo < hi, both finite, hi - lo finite.
  static bool valid_range(double lo, double hi) {
    return std::isfinite(lo) && std::isfinite(hi) && lo < hi && std::isfinite(hi - lo);
  }
  // The largest s <= hi - lo with lo + s * (1 - 2^-53) < hi (a bisection over bit patterns).
  // Requires valid_range(lo, hi).
  static double range_scale(double lo, double hi);

  friend bool operator==(const Seed&, const Seed&) = default;

 private:
  void advance(u128 delta);

  u128 state_ = 0;
  u128 increment_ = 1;
  u128 counter_ = 0;
  u128 key_ = 0;
};

}  // namespace velk
