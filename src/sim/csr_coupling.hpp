// Square coupling matrices in compressed-sparse-row form and the amplitude-weighted Kuramoto
// coupling through two sparse products.
#pragma once
#include "base/interrupt.hpp"
#include <cstddef>
#include <expected>
#include <optional>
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

// A validated CSR structure over storage owned elsewhere (a CsrMatrix, or a caller's arrays that
// outlive the view). Same invariants as CsrMatrix.
struct CsrView {
  std::size_t rows = 0, cols = 0;
  std::span<const std::size_t> indptr, indices;
  std::span<const double> data;
};

// y = W x, each row summed in storage order from 0.0; rows spread over the pool above 32767.
std::vector<double> spmv(const CsrMatrix& w, std::span<const double> x);
std::vector<double> spmv(const CsrView& w, std::span<const double> x);

// The checks of SparseCoupling::from_csr, in the same order and with the same errors, without
// copying anything: the view borrows the three arrays.
std::expected<CsrView, SimError> validate_csr(std::span<const std::size_t> indptr,
                                              std::span<const std::size_t> indices,
                                              std::span<const double> data, std::size_t n);

// The first checks of validate_csr, those of the sizes alone (n >= 1, indptr of n + 1 entries,
// indices and data of indptr[n] entries): after them every index below indptr[n] is in bounds.
std::expected<void, SimError> check_csr_sizes(std::span<const std::size_t> indptr,
                                              std::span<const std::size_t> indices,
                                              std::span<const double> data, std::size_t n);

// sum_j W_ij sin(th_j - th_i) for every row i (the phase part of kuramoto_coupling with unit
// amplitudes) from CSR arrays whose sizes passed check_csr_sizes but whose contents have not been
// validated: the rest of validate_csr's checks run inside the product's own pass over the matrix,
// so the arrays are read once. Returns nothing when any of them fails (validate_csr then tells
// which); `phases_finite` is set to whether every phase was finite. phases.size() == n. Asks
// `stop` between pieces of rows; `stopped` tells whether it said stop (nothing is returned then).
std::optional<std::vector<double>> phase_coupling_validating(std::span<const std::size_t> indptr,
                                                             std::span<const std::size_t> indices,
                                                             std::span<const double> data,
                                                             std::span<const double> phases, bool& phases_finite,
                                                             InterruptCounter& stop, bool& stopped);

// (sum_j W_ij a_j sin(th_j - th_i), sum_j W_ij a_j cos(th_j - th_i)) for every row i, through
// the two products W·(a sin th) and W·(a cos th). An empty `amplitudes` means every a_j = 1.
// The caller guarantees phases.size() == rows == cols and amplitudes of that size (or empty).
std::pair<std::vector<double>, std::vector<double>> kuramoto_coupling(const CsrView& w,
                                                                      std::span<const double> phases,
                                                                      std::span<const double> amplitudes);
// The same asking `stop` between pieces of rows; nothing when it said stop.
std::optional<std::pair<std::vector<double>, std::vector<double>>> kuramoto_coupling(
    const CsrView& w, std::span<const double> phases, std::span<const double> amplitudes, InterruptCounter& stop);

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
  CsrView view() const { return CsrView{w_.rows, w_.cols, w_.indptr, w_.indices, w_.data}; }
  std::size_t n() const { return n_; }

 private:
  CsrMatrix w_;
  std::size_t n_ = 0;
};

}  // namespace velk::sim
