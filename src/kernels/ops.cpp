#include "kernels/ops.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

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
