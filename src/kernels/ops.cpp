#include "kernels/ops.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velk::kernels {

namespace {

// Blocks of 16 bytes flipped as integers (a vector operation each), then the rest one by one.
template <class T, class U, U kSign>
void flip_signs(const T* in, std::size_t n, T* out) {
  typedef U block __attribute__((vector_size(16), aligned(sizeof(U))));
  std::size_t i = 0;
#pragma GCC unroll 4
  for (; i + 16 / sizeof(U) <= n; i += 16 / sizeof(U)) {
    block b;
    std::memcpy(&b, in + i, sizeof b);
    b ^= kSign;
    std::memcpy(out + i, &b, sizeof b);
  }
  for (; i < n; ++i) out[i] = std::bit_cast<T>(std::bit_cast<U>(in[i]) ^ kSign);
}

}  // namespace

void negate_into(std::span<const float> values, std::span<float> out) {
  flip_signs<float, std::uint32_t, 0x80000000u>(values.data(), values.size(), out.data());
}

void negate_into(std::span<const double> values, std::span<double> out) {
  flip_signs<double, std::uint64_t, 0x8000000000000000ull>(values.data(), values.size(), out.data());
}

namespace {

// One value: as the branches `if (!isfinite(x)) 0; if (x < -limit) -limit; if (x > limit) limit`.
inline double clamp_one(double x, double limit) {
  double y = x < -limit ? -limit : x;
  y = y > limit ? limit : y;
  return std::fabs(x) <= std::numeric_limits<double>::max() ? y : 0.0;
}

// Vectors of `sizeof(V) / 8` values, then the rest one by one; each lane makes the same choices.
template <class V>
[[gnu::always_inline]] inline void clamp_blocks(const double* in, std::size_t n, double* out, double limit) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(double);
  V lo, hi, zero, big;
  for (std::size_t l = 0; l < kLanes; ++l) {
    lo[l] = -limit;
    hi[l] = limit;
    zero[l] = 0.0;
    big[l] = std::numeric_limits<double>::max();
  }
  std::size_t i = 0;
#pragma GCC unroll 2
  for (; i + kLanes <= n; i += kLanes) {
    V x;
    std::memcpy(&x, in + i, sizeof x);
    V y = x < lo ? lo : x;
    y = y > hi ? hi : y;
    const V a = x < zero ? -x : x;  // |x| (NaN compares false below either way)
    y = a <= big ? y : zero;
    std::memcpy(out + i, &y, sizeof y);
  }
  for (; i < n; ++i) out[i] = clamp_one(in[i], limit);
}

typedef double cv2 __attribute__((vector_size(16), aligned(8)));
typedef double cv4 __attribute__((vector_size(32), aligned(8)));

[[gnu::target("avx2")]] void clamp_avx2(const double* in, std::size_t n, double* out, double limit) {
  clamp_blocks<cv4>(in, n, out, limit);
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void clamp_finite_into(std::span<const double> values, std::span<double> out, double limit) {
  if (has_avx2()) clamp_avx2(values.data(), values.size(), out.data(), limit);
  else clamp_blocks<cv2>(values.data(), values.size(), out.data(), limit);
}

std::vector<float> negate_f32(std::span<const float> values) {
  std::vector<float> out(values.size());
  negate_into(values, out);
  return out;
}

std::vector<double> negate_f64(std::span<const double> values) {
  std::vector<double> out(values.size());
  negate_into(values, out);
  return out;
}

}  // namespace velk::kernels
