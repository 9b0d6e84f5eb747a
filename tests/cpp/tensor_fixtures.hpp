// Test tensors of fixed pseudo-random values (std::mt19937_64 from a seed), for the library tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "autodiff/tensor.hpp"

// Uniform values in [lo, hi); a gradient leaf when `leaf`, else a constant.
inline velk::ad::Tensor random_tensor(velk::ad::Shape shape, double lo, double hi, std::uint64_t seed,
                                      bool leaf = false) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(velk::ad::shape_numel(shape));
  for (double& x : v) x = u(g);
  return leaf ? velk::ad::Tensor::leaf(std::move(shape), std::move(v))
              : velk::ad::Tensor::from_vec(std::move(shape), std::move(v));
}

// Standard normal values, a constant.
inline velk::ad::Tensor random_tensor(velk::ad::Shape shape, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<double> v(velk::ad::shape_numel(shape));
  for (double& x : v) x = n(g);
  return velk::ad::Tensor::from_vec(std::move(shape), std::move(v));
}

// Same shape and the same bits in every element.
inline bool same_bits(const velk::ad::Tensor& a, const velk::ad::Tensor& b) {
  return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), a.numel() * sizeof(double)) == 0;
}
