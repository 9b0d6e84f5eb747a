#include "sim/csr_coupling.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "dynamics/state.hpp"
#include "sim/dispatch.hpp"

namespace velk::sim {

namespace {

template <class Matrix>
std::vector<double> spmv_rows(const Matrix& w, std::span<const double> x) {
  std::vector<double> y(w.rows);
  const std::size_t* indptr = w.indptr.data();
  const std::size_t* indices = w.indices.data();
  const double* data = w.data.data();
  parallel_rows(w.rows, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double s = 0.0;
      for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) s += data[p] * x[indices[p]];
      y[i] = s;
    }
  }, kParallelElements, 4096);
  return y;
}

// The work of one row's sine and cosine, and of one stored entry of a product (a gathered pair,
// often a cache miss), in interrupt units.
constexpr std::uint64_t kRowSincosWork = 4;
constexpr std::uint64_t kEntryWork = 6;

// Runs body(lo, hi) over the rows [0, n) on the pool in pieces between asks of `stop`, each piece
// about as many entries (by indptr, which need not be valid: it only sizes the pieces) as the
// next ask is due after; false when it said stop. For bodies whose rows are independent.
template <class Body>
bool csr_rows_asking(InterruptCounter& stop, std::span<const std::size_t> indptr, std::size_t n, Body&& body) {
  for (std::size_t r0 = 0; r0 < n;) {
    const std::size_t start = indptr[r0];
    const std::uint64_t budget = stop.steps_before_ask(kEntryWork);
    const std::size_t limit = start > SIZE_MAX - budget ? SIZE_MAX : start + static_cast<std::size_t>(budget);
    // The first row after r0 whose start passes the budget (rows past an invalid indptr end a piece
    // early or late; either is harmless), at most `budget` rows.
    std::size_t r1 = static_cast<std::size_t>(
        std::upper_bound(indptr.begin() + static_cast<std::ptrdiff_t>(r0) + 1,
                         indptr.begin() + static_cast<std::ptrdiff_t>(n), limit) - indptr.begin());
    r1 = std::clamp<std::size_t>(r1, r0 + 1, r0 + std::min<std::uint64_t>(budget, n - r0));
    const std::size_t end = indptr[r1];
    const std::size_t entries = end >= start ? end - start : 0;
    const std::size_t rows = r1 - r0;
    parallel_rows(rows, std::max<std::size_t>(1, entries / rows),
                  [&](std::size_t lo, std::size_t hi) { body(r0 + lo, r0 + hi); });
    if (stop.tick(interrupt_work({entries, kEntryWork}) + rows)) return false;
    r0 = r1;
  }
  return true;
}

}  // namespace

std::vector<double> spmv(const CsrMatrix& w, std::span<const double> x) { return spmv_rows(w, x); }
std::vector<double> spmv(const CsrView& w, std::span<const double> x) { return spmv_rows(w, x); }

std::expected<SparseCoupling, SimError> SparseCoupling::from_dense(std::span<const double> dense, std::size_t n,
                                                                   double threshold) {
  if (n == 0) return std::unexpected(SimError::needs_oscillators(0));
  std::size_t nn;
  if (__builtin_mul_overflow(n, n, &nn) || dense.size() != nn)
    return std::unexpected(SimError::dimension_mismatch("dense matrix", n * n, dense.size()));
  // Row by row, each row checked before it is read: the first entry that is not finite is the
  // error, wherever it lies.
  SparseCoupling s;
  s.n_ = n;
  s.w_.rows = s.w_.cols = n;
  s.w_.indptr.assign(1, 0);
  InterruptCounter stop;
  for (std::size_t r = 0; r < n; ++r) {
    if (stop.tick(2 * n) || !reserve_asking(s.w_.indices, s.w_.indices.size() + n, stop) ||
        !reserve_asking(s.w_.data, s.w_.data.size() + n, stop))
      return std::unexpected(SimError::interrupted());
    for (std::size_t i = r * n; i < (r + 1) * n; ++i)
      if (!std::isfinite(dense[i])) return std::unexpected(SimError::non_finite("dense matrix", i, dense[i]));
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

std::expected<void, SimError> check_csr_sizes(std::span<const std::size_t> indptr,
                                              std::span<const std::size_t> indices,
                                              std::span<const double> data, std::size_t n) {
  if (n == 0) return std::unexpected(SimError::needs_oscillators(0));
  if (indptr.size() != n + 1) return std::unexpected(SimError::dimension_mismatch("indptr", n + 1, indptr.size()));
  const std::size_t nnz = indptr[n];
  if (indices.size() != nnz || data.size() != nnz)
    return std::unexpected(SimError::dimension_mismatch("indices/data vs nnz", nnz, indices.size()));
  return {};
}

std::expected<CsrView, SimError> validate_csr(std::span<const std::size_t> indptr,
                                              std::span<const std::size_t> indices,
                                              std::span<const double> data, std::size_t n) {
  if (auto ok = check_csr_sizes(indptr, indices, data, n); !ok) return std::unexpected(ok.error());
  if (const std::size_t i = first_non_finite(data); i < data.size())
    return std::unexpected(SimError::non_finite("coupling data", i, data[i]));
  // The products index the phase vector by these columns: refuse any malformed structure.
  if (indptr[0] != 0) return std::unexpected(SimError::invalid_coupling("indptr must start at 0, got " + std::to_string(indptr[0])));
  // indptr first: once it starts at 0, never decreases and ends at nnz, every row range is
  // inside the index array.
  for (std::size_t r = 0; r < n; ++r)
    if (indptr[r + 1] < indptr[r])
      return std::unexpected(SimError::invalid_coupling("indptr decreases at row " + std::to_string(r)));
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t lo = indptr[r], hi = indptr[r + 1];
    if (lo == hi) continue;
    // Screen the row without branching per entry; a bad row is searched again for its message.
    bool ok = indices[lo] < n;
    for (std::size_t p = lo + 1; p < hi; ++p) ok &= (indices[p] < n) & (indices[p] > indices[p - 1]);
    if (ok) continue;
    for (std::size_t p = lo; p < hi; ++p) {
      if (indices[p] >= n)
        return std::unexpected(SimError::invalid_coupling("column index " + std::to_string(indices[p]) +
                                                          " out of range for n=" + std::to_string(n) + " in row " +
                                                          std::to_string(r)));
      if (p > lo && indices[p] <= indices[p - 1])
        return std::unexpected(SimError::invalid_coupling("column indices of row " + std::to_string(r) +
                                                          " are not strictly increasing"));
    }
  }
  return CsrView{n, n, indptr, indices, data};
}

std::expected<SparseCoupling, SimError> SparseCoupling::from_csr(std::span<const std::size_t> indptr,
                                                                 std::span<const std::size_t> indices,
                                                                 std::span<const double> data, std::size_t n) {
  if (auto ok = validate_csr(indptr, indices, data, n); !ok) return std::unexpected(ok.error());
  SparseCoupling s;
  s.n_ = n;
  s.w_.rows = s.w_.cols = n;
  s.w_.indptr.assign(indptr.begin(), indptr.end());
  s.w_.indices.assign(indices.begin(), indices.end());
  s.w_.data.assign(data.begin(), data.end());
  return s;
}

namespace {

// kuramoto_coupling asking `stop` between pieces of rows when it is given.
std::optional<std::pair<std::vector<double>, std::vector<double>>> coupling_products(
    const CsrView& w, std::span<const double> phases, std::span<const double> amplitudes, InterruptCounter* stop) {
  const std::size_t n = w.rows;
  // sc holds (sin th_j, cos th_j) and xy the product inputs (a_j sin th_j, a_j cos th_j), pair by
  // pair, so one gather serves both products. With unit amplitudes a_j·x = x, and xy is sc.
  std::vector<double> sc(2 * n), scaled;
  const bool unit = amplitudes.empty();
  if (!unit) scaled.resize(2 * n);
  auto sincos_rows = [&](std::size_t lo, std::size_t hi) {
    // One fused vector sincos pass per block of 256, then interleaved.
    double s_buf[256], c_buf[256];
    for (std::size_t j0 = lo; j0 < hi; j0 += 256) {
      const std::size_t m = std::min<std::size_t>(256, hi - j0);
      maths::sincos(phases.subspan(j0, m), std::span<double>(s_buf, m), std::span<double>(c_buf, m));
      for (std::size_t j = j0; j < j0 + m; ++j) {
        const double s = s_buf[j - j0], c = c_buf[j - j0];
        sc[2 * j] = s;
        sc[2 * j + 1] = c;
        if (!unit) {
          scaled[2 * j] = amplitudes[j] * s;
          scaled[2 * j + 1] = amplitudes[j] * c;
        }
      }
    }
  };
  if (!stop)
    parallel_rows(n, 1, sincos_rows, kParallelElements, 4096);
  else if (!parallel_rows_asking(*stop, n, kRowSincosWork, sincos_rows, kParallelElements, 4096))
    return std::nullopt;
  const double* xy = unit ? sc.data() : scaled.data();
  // Both products and the final rotation in one pass over the rows: each row's two sums run in
  // storage order from 0.0, exactly as two separate products would compute them.
  std::vector<double> pc(n), ac(n);
  const std::size_t* indptr = w.indptr.data();
  const std::size_t* indices = w.indices.data();
  const double* data = w.data.data();
  auto product_rows = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double sx = 0.0, sy = 0.0;
      for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) {
        const double v = data[p];
        const double* x = xy + 2 * indices[p];
        sx += v * x[0];
        sy += v * x[1];
      }
      const double s = sc[2 * i], c = sc[2 * i + 1];
      pc[i] = c * sx - s * sy;
      ac[i] = c * sy + s * sx;
    }
  };
  if (!stop)
    parallel_rows(n, 1, product_rows, kParallelElements, 4096);
  else if (!csr_rows_asking(*stop, w.indptr, n, product_rows))
    return std::nullopt;
  return std::pair{std::move(pc), std::move(ac)};
}

}  // namespace

std::optional<std::pair<std::vector<double>, std::vector<double>>> kuramoto_coupling(
    const CsrView& w, std::span<const double> phases, std::span<const double> amplitudes, InterruptCounter& stop) {
  return coupling_products(w, phases, amplitudes, &stop);
}

std::pair<std::vector<double>, std::vector<double>> kuramoto_coupling(const CsrView& w,
                                                                      std::span<const double> phases,
                                                                      std::span<const double> amplitudes) {
  return std::move(*coupling_products(w, phases, amplitudes, nullptr));
}

std::optional<std::vector<double>> phase_coupling_validating(std::span<const std::size_t> indptr,
                                                             std::span<const std::size_t> indices,
                                                             std::span<const double> data,
                                                             std::span<const double> phases, bool& phases_finite,
                                                             InterruptCounter& stop, bool& stopped) {
  stopped = false;
  constexpr std::uint64_t kExp = 0x7ff0000000000000ull;
  const std::size_t n = phases.size(), nnz = indptr[n];
  // sc holds (sin th_j, cos th_j) pair by pair, so one gather serves both sums; every entry is
  // written before it is read.
  const std::unique_ptr<double[]> sc_store = std::make_unique_for_overwrite<double[]>(2 * n);
  double* sc = sc_store.get();
  std::atomic<bool> finite{true};
  const bool sines = parallel_rows_asking(stop, n, kRowSincosWork, [&](std::size_t lo, std::size_t hi) {
    double s_buf[256], c_buf[256];
    std::uint64_t bad = 0;
    for (std::size_t j0 = lo; j0 < hi; j0 += 256) {
      const std::size_t m = std::min<std::size_t>(256, hi - j0);
      for (std::size_t j = j0; j < j0 + m; ++j) bad |= (std::bit_cast<std::uint64_t>(phases[j]) & kExp) == kExp;
      maths::sincos(phases.subspan(j0, m), std::span<double>(s_buf, m), std::span<double>(c_buf, m));
      for (std::size_t j = j0; j < j0 + m; ++j) {
        sc[2 * j] = s_buf[j - j0];
        sc[2 * j + 1] = c_buf[j - j0];
      }
    }
    if (bad) finite.store(false, std::memory_order_relaxed);
  }, kParallelElements, 4096);
  if (!sines) {
    stopped = true;
    return std::nullopt;
  }
  phases_finite = finite.load();

  // Each row is screened as it is summed: its range inside the arrays, its columns below n and
  // strictly increasing, its values finite. A row that fails is not summed (a column out of range
  // is not even read) and the whole result is dropped.
  std::vector<double> out(n);
  std::atomic<bool> valid{indptr[0] == 0};
  const std::size_t* ip = indptr.data();
  const std::size_t* ix = indices.data();
  const double* dv = data.data();
  const bool done = csr_rows_asking(stop, indptr, n, [&](std::size_t lo, std::size_t hi) {
    bool ok = true;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t a = ip[i], b = ip[i + 1];
      if (!(a <= b && b <= nnz)) {
        ok = false;
        continue;
      }
      double sx = 0.0, sy = 0.0;
      std::uint64_t bad = 0;
      std::size_t previous = 0;
      for (std::size_t p = a; p < b; ++p) {
        if (p + 32 < nnz) __builtin_prefetch(sc + 2 * (ix[p + 32] < n ? ix[p + 32] : 0));
        const std::size_t c = ix[p];
        bad |= (c >= n) | ((p > a) & (c <= previous)) | ((std::bit_cast<std::uint64_t>(dv[p]) & kExp) == kExp);
        previous = c;
        const double* x = sc + 2 * (c < n ? c : 0);
        sx += dv[p] * x[0];
        sy += dv[p] * x[1];
      }
      ok &= bad == 0;
      const double s = sc[2 * i], cs = sc[2 * i + 1];
      out[i] = cs * sx - s * sy;
    }
    if (!ok) valid.store(false, std::memory_order_relaxed);
  });
  if (!done) {
    stopped = true;
    return std::nullopt;
  }
  if (!valid.load()) return std::nullopt;
  return out;
}

std::expected<std::pair<std::vector<double>, std::vector<double>>, SimError> SparseCoupling::kuramoto_coupling(
    std::span<const double> phases, std::span<const double> amplitudes) const {
  if (phases.size() != n_) return std::unexpected(SimError::dimension_mismatch("phases", n_, phases.size()));
  if (amplitudes.size() != phases.size())
    return std::unexpected(SimError::dimension_mismatch("amplitudes", phases.size(), amplitudes.size()));
  InterruptCounter stop;
  auto r = sim::kuramoto_coupling(view(), phases, amplitudes, stop);
  if (!r) return std::unexpected(SimError::interrupted());
  return std::move(*r);
}

}  // namespace velk::sim
