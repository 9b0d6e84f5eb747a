// Small helpers of the train and train_layers binding modules on top of the shared training
// exchange (py/train_support.hpp): shape texts, rank-2 transposes and constants rebuilt from a
// context's saved copy.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/tensor.hpp"
#include "base/text.hpp"
#include "py/train_support.hpp"

namespace velk::py::train_io {

inline std::string shape_list(const std::vector<std::int64_t>& s) { return velk::text::list(s); }
inline std::string shape_list(const ad::Shape& s) { return velk::text::list(s); }

// A constant (no gradient) rebuilt from a saved copy.
inline ad::Tensor constant_of(const Saved& s) { return ad::Tensor::from_vec(s.shape, s.values); }

// The [a, b] -> [b, a] transpose of a rank-2 tensor as a new constant.
inline ad::Tensor transposed(const ad::Tensor& t) {
  const std::size_t r = t.dim(0), c = t.dim(1);
  std::vector<double> v(r * c);
  const double* x = t.data();
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) v[j * r + i] = x[i * c + j];
  return ad::Tensor::from_vec({c, r}, std::move(v));
}

}  // namespace velk::py::train_io
