// Square coupling matrices in compressed-sparse-row form and the amplitude-weighted Kuramoto
// coupling through two sparse products.
#pragma once
#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "sim/error.hpp"

namespace velk::sim {

// A validated CSR matrix: indptr[0] = 0, non-decreasing, indptr[rows] = nnz; columns strictly
// increasing within a row and below `cols`.
struct CsrMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<std::size_t> indptr{0};
  std::vector<std::size_t> indices;
  std::vector<double> data;
};

// y = W x, each row summed in storage order from 0.0; rows spread over the pool above 32767.
std::vector<double> spmv(const CsrMatrix& w, std::span<const double> x);

class SparseCoupling {
 public:
  static std::expected<SparseCoupling, SimError> from_dense(std::span<const double> dense, std::size_t n,
                                                             double threshold);
  static std::expected<SparseCoupling, SimError> from_csr(std::span<const std::size_t> indptr,
                                                           std::span<const std::size_t> indices,
                                                           std::span<const double> data, std::size_t n);
  // (sum_j W_ij a_j sin(th_j - th_i), sum_j W_ij a_j cos(th_j - th_i)) for every i.
  std::expected<std::pair<std::vector<double>, std::vector<double>>, SimError> kuramoto_coupling(
      std::span<const double> phases, std::span<const double> amplitudes) const;

  const CsrMatrix& matrix() const { return w_; }
  std::size_t n() const { return n_; }

 private:
  CsrMatrix w_;
  std::size_t n_ = 0;
};

}  // namespace velk::sim
