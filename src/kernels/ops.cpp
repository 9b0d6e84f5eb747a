#include "kernels/ops.hpp"

#include <bit>
#include <cstdint>

namespace velk::kernels {

std::vector<float> negate_f32(std::span<const float> values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    out[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(values[i]) ^ 0x80000000u);
  return out;
}

std::vector<double> negate_f64(std::span<const double> values) {
  std::vector<double> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    out[i] = std::bit_cast<double>(std::bit_cast<std::uint64_t>(values[i]) ^ 0x8000000000000000ull);
  return out;
}

}  // namespace velk::kernels
