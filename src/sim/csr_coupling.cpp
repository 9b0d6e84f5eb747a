#include "sim/csr_coupling.hpp"

#include <cmath>
#include <string>

#include "sim/dispatch.hpp"

namespace velk::sim {

std::vector<double> spmv(const CsrMatrix& w, std::span<const double> x) {
  std::vector<double> y(w.rows);
  for_range(w.rows, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double s = 0.0;
      for (std::size_t p = w.indptr[i]; p < w.indptr[i + 1]; ++p) s += w.data[p] * x[w.indices[p]];
      y[i] = s;
    }
  });
  return y;
}

std::expected<SparseCoupling, SimError> SparseCoupling::from_dense(std::span<const double> dense, std::size_t n,
                                                                   double threshold) {
  if (n == 0) return std::unexpected(SimError::needs_oscillators(0));
  std::size_t nn;
  if (__builtin_mul_overflow(n, n, &nn) || dense.size() != nn)
    return std::unexpected(SimError::dimension_mismatch("dense matrix", n * n, dense.size()));
  for (std::size_t i = 0; i < nn; ++i)
    if (!std::isfinite(dense[i])) return std::unexpected(SimError::non_finite("dense matrix", i, dense[i]));
  SparseCoupling s;
  s.n_ = n;
  s.w_.rows = s.w_.cols = n;
  s.w_.indptr.assign(1, 0);
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      const double v = dense[r * n + c];
      if (threshold < std::fabs(v)) {
        s.w_.indices.push_back(c);
        s.w_.data.push_back(v);
      }
    }
    s.w_.indptr.push_back(s.w_.indices.size());
  }
  return s;
}

std::expected<SparseCoupling, SimError> SparseCoupling::from_csr(std::span<const std::size_t> indptr,
                                                                 std::span<const std::size_t> indices,
                                                                 std::span<const double> data, std::size_t n) {
  if (n == 0) return std::unexpected(SimError::needs_oscillators(0));
  if (indptr.size() != n + 1) return std::unexpected(SimError::dimension_mismatch("indptr", n + 1, indptr.size()));
  const std::size_t nnz = indptr[n];
  if (indices.size() != nnz || data.size() != nnz)
    return std::unexpected(SimError::dimension_mismatch("indices/data vs nnz", nnz, indices.size()));
  for (std::size_t i = 0; i < data.size(); ++i)
    if (!std::isfinite(data[i])) return std::unexpected(SimError::non_finite("coupling data", i, data[i]));
  // The products index the phase vector by these columns: refuse any malformed structure.
  if (indptr[0] != 0) return std::unexpected(SimError::invalid_coupling("indptr must start at 0, got " + std::to_string(indptr[0])));
  // indptr first: once it starts at 0, never decreases and ends at nnz, every row range is
  // inside the index array.
  for (std::size_t r = 0; r < n; ++r)
    if (indptr[r + 1] < indptr[r])
      return std::unexpected(SimError::invalid_coupling("indptr decreases at row " + std::to_string(r)));
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t p = indptr[r]; p < indptr[r + 1]; ++p) {
      if (indices[p] >= n)
        return std::unexpected(SimError::invalid_coupling("column index " + std::to_string(indices[p]) +
                                                          " out of range for n=" + std::to_string(n) + " in row " +
                                                          std::to_string(r)));
      if (p > indptr[r] && indices[p] <= indices[p - 1])
        return std::unexpected(SimError::invalid_coupling("column indices of row " + std::to_string(r) +
                                                          " are not strictly increasing"));
    }
  }
  SparseCoupling s;
  s.n_ = n;
  s.w_.rows = s.w_.cols = n;
  s.w_.indptr.assign(indptr.begin(), indptr.end());
  s.w_.indices.assign(indices.begin(), indices.end());
  s.w_.data.assign(data.begin(), data.end());
  return s;
}

std::expected<std::pair<std::vector<double>, std::vector<double>>, SimError> SparseCoupling::kuramoto_coupling(
    std::span<const double> phases, std::span<const double> amplitudes) const {
  if (phases.size() != n_) return std::unexpected(SimError::dimension_mismatch("phases", n_, phases.size()));
  if (amplitudes.size() != phases.size())
    return std::unexpected(SimError::dimension_mismatch("amplitudes", phases.size(), amplitudes.size()));
  const std::size_t n = n_;
  std::vector<double> X(n), Y(n);
  for_range(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      double s, c;
      ::sincos(phases[j], &s, &c);
      X[j] = amplitudes[j] * s;
      Y[j] = amplitudes[j] * c;
    }
  });
  const std::vector<double> SX = spmv(w_, X);
  const std::vector<double> SY = spmv(w_, Y);
  std::vector<double> pc(n), ac(n);
  for_range(n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double s, c;
      ::sincos(phases[i], &s, &c);
      pc[i] = c * SX[i] - s * SY[i];
      ac[i] = c * SY[i] + s * SX[i];
    }
  });
  return std::pair{std::move(pc), std::move(ac)};
}

}  // namespace velk::sim
