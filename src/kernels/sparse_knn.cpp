/*
 * Builds checked CSR neighbour graphs and evaluates coupling derivatives for each oscillator over
 * them. from_csr checks indptr's length, start, order and final value, and the range of each
 * index, before it takes the vectors. Any graph it returns therefore has in-range row bounds and
 * neighbour indices. The derivative function checks lengths and parameters, computes every phase's
 * sine and cosine once, and interleaves them. It then walks the rows in pieces sized by the
 * interrupt counter's remaining budget, using SSE2 lanes to carry each row's two sums in float64.
 * Each call uses one InterruptCounter, and a stop returns the interrupted error with no partial
 * result.
 */
#include "kernels/sparse_knn.hpp"

#include <math.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/text.hpp"

namespace velk::kernels {

SparseKnnError SparseKnnError::length_mismatch(std::uint64_t phase, std::uint64_t amplitude,
                                               std::uint64_t frequency) {
  SparseKnnError e;
  e.kind = Kind::LengthMismatch;
  e.phase_len = phase;
  e.amplitude_len = amplitude;
  e.frequency_len = frequency;
  return e;
}
// Returns a default error, so this relies on Kind defaulting to Empty.
SparseKnnError SparseKnnError::empty() { return {}; }
SparseKnnError SparseKnnError::graph_size(std::uint64_t graph_n, std::uint64_t n) {
  SparseKnnError e;
  e.kind = Kind::GraphSize;
  e.graph_n = graph_n;
  e.n = n;
  return e;
}
SparseKnnError SparseKnnError::invalid_indptr(std::string detail) {
  SparseKnnError e;
  e.kind = Kind::InvalidIndptr;
  e.detail = std::move(detail);
  return e;
}
SparseKnnError SparseKnnError::index_out_of_range(std::uint64_t index, std::uint64_t n) {
  SparseKnnError e;
  e.kind = Kind::IndexOutOfRange;
  e.index = index;
  e.n = n;
  return e;
}
SparseKnnError SparseKnnError::non_finite_parameter(std::string name, float value) {
  SparseKnnError e;
  e.kind = Kind::NonFiniteParameter;
  e.detail = std::move(name);
  e.value = value;
  return e;
}
SparseKnnError SparseKnnError::neighbor_index(StateError error) {
  SparseKnnError e;
  e.kind = Kind::NeighborIndex;
  e.state = std::move(error);
  return e;
}
SparseKnnError SparseKnnError::device_read_back() {
  SparseKnnError e;
  e.kind = Kind::DeviceReadBack;
  return e;
}
SparseKnnError SparseKnnError::backend_unavailable(std::string detail) {
  SparseKnnError e;
  e.kind = Kind::BackendUnavailable;
  e.detail = std::move(detail);
  return e;
}
// Reuses graph_n for the state count and n for the derivative count; message reads them back in
// that order.
SparseKnnError SparseKnnError::device_buffer_count(std::uint64_t state_n, std::uint64_t derivs_n) {
  SparseKnnError e;
  e.kind = Kind::DeviceBufferCount;
  e.graph_n = state_n;
  e.n = derivs_n;
  return e;
}
SparseKnnError SparseKnnError::interrupted() {
  SparseKnnError e;
  e.kind = Kind::Interrupted;
  return e;
}

std::string SparseKnnError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::LengthMismatch:
      return "input length mismatch: phase=" + to_string(phase_len) +
             ", amplitude=" + to_string(amplitude_len) + ", frequency=" + to_string(frequency_len);
    case Kind::Empty:
      return "oscillator population is empty";
    case Kind::GraphSize:
      return "graph size (" + to_string(graph_n) + ") does not match oscillator count (" +
             to_string(n) + ")";
    case Kind::InvalidIndptr:
      return "invalid CSR indptr: " + detail;
    case Kind::IndexOutOfRange:
      return "neighbor index " + to_string(index) + " out of range for n = " + to_string(n);
    case Kind::NonFiniteParameter:
      return "non-finite parameter: " + detail + " = " + text::num(value);
    case Kind::NeighborIndex:
      // When state is empty, the message ends after the colon and space.
      return "neighbor index construction failed: " + (state ? state->message() : std::string());
    case Kind::DeviceReadBack:
      return "device backend read-back failed";
    case Kind::BackendUnavailable:
      return "backend unavailable: " + detail;
    case Kind::DeviceBufferCount:
      return "device buffer count mismatch: state has " + to_string(graph_n) +
             " oscillators, derivs has " + to_string(n);
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

std::expected<SparseKnnGraph, SparseKnnError> SparseKnnGraph::from_csr(
    std::size_t n, std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices) {
  using std::to_string;
  // A zero count is rejected before indptr is looked at, so an empty indptr never gets indexed.
  if (n == 0) return std::unexpected(SparseKnnError::empty());
  // With n = 3, indptr [0, 2, 2, 5] gives row 0 two neighbours, row 1 none and row 2 three, and
  // indices must then hold 5 entries.
  if (indptr.size() != n + 1)
    return std::unexpected(SparseKnnError::invalid_indptr(
        "expected length " + to_string(n + 1) + ", got " + to_string(indptr.size())));
  if (indptr[0] != 0)
    return std::unexpected(
        SparseKnnError::invalid_indptr("indptr[0] must be 0, got " + to_string(indptr[0])));
  // Both checks in pieces between asks of the interrupt probe, a plain loop within a piece.
  InterruptCounter stop;
  // Starts at 1 because each entry is compared with the one before it. A piece ends at the smaller
  // of the entries left and the counter's remaining steps.
  for (std::size_t lo = 1; lo <= n;) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(n + 1 - lo, stop.steps_before_ask(1)));
    for (std::size_t i = lo; i < hi; ++i)
      if (indptr[i] < indptr[i - 1])
        return std::unexpected(SparseKnnError::invalid_indptr("indptr must be non-decreasing, got " +
                                                              to_string(indptr[i - 1]) + " then " +
                                                              to_string(indptr[i])));
    if (stop.tick(hi - lo)) return std::unexpected(SparseKnnError::interrupted());
    lo = hi;
  }
  // After the order check, indptr[n] is the largest entry, so matching it to indices.size() keeps
  // every row's range inside indices.
  if (indptr[n] != indices.size())
    return std::unexpected(SparseKnnError::invalid_indptr(
        "indptr[n] = " + to_string(indptr[n]) +
        " does not match indices.len() = " + to_string(indices.size())));
  for (std::size_t lo = 0; lo < indices.size();) {
    const std::size_t hi =
        lo + static_cast<std::size_t>(std::min<std::uint64_t>(indices.size() - lo, stop.steps_before_ask(1)));
    for (std::size_t q = lo; q < hi; ++q)
      if (indices[q] >= n) return std::unexpected(SparseKnnError::index_out_of_range(indices[q], n));
    if (stop.tick(hi - lo)) return std::unexpected(SparseKnnError::interrupted());
    lo = hi;
  }
  // The vectors are moved in only after every check passes; on any error the caller's vectors are
  // dropped with the function's arguments.
  SparseKnnGraph g;
  g.n_ = n;
  g.indptr_ = std::move(indptr);
  g.indices_ = std::move(indices);
  return g;
}

std::expected<Derivatives32, SparseKnnError> sparse_knn_derivatives_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const SparseKnnGraph& graph, const SparseKnnParams& params) {
  const std::size_t n = phase.size();
  // Length is checked before emptiness, so phase 3, amplitude 2, frequency 3 reports a mismatch.
  // Three empty spans reach the Empty error.
  if (amplitude.size() != n || frequency.size() != n)
    return std::unexpected(SparseKnnError::length_mismatch(n, amplitude.size(), frequency.size()));
  if (n == 0) return std::unexpected(SparseKnnError::empty());
  if (graph.n() != n) return std::unexpected(SparseKnnError::graph_size(graph.n(), n));
  // Only the three parameters are checked for finiteness; phase, amplitude and frequency values
  // are not.
  const std::pair<const char*, float> named[] = {
      {"k", params.k}, {"decay", params.decay}, {"gamma", params.gamma}};
  for (const auto& [name, v] : named)
    if (!std::isfinite(v)) return std::unexpected(SparseKnnError::non_finite_parameter(name, v));

  // Every row needs the sine and cosine of its neighbours: compute them once, in pieces between
  // asks of the interrupt probe (as are the rows below).
  constexpr std::size_t kPiece = std::size_t{1} << 16;
  // Weights given to interrupt_work: a sine–cosine pair counts as 4 units, and so does each unit
  // of row work.
  constexpr std::uint64_t kSincosWork = 4, kPairWork = 4;
  InterruptCounter stop;
  std::vector<float> sin_t(n), cos_t(n);
  for (std::size_t i0 = 0; i0 < n; i0 += kPiece) {
    const std::size_t len = std::min(kPiece, n - i0);
    maths::sincosf(phase.subspan(i0, len), std::span(sin_t).subspan(i0, len), std::span(cos_t).subspan(i0, len));
    if (stop.tick(interrupt_work({len, kSincosWork}))) return std::unexpected(SparseKnnError::interrupted());
  }

  Derivatives32 out;
  out.dphase.resize(n);
  out.damplitude.resize(n);
  out.dfrequency.resize(n);
  const auto& indptr = graph.indptr();
  const auto& indices = graph.indices();
  // K is widened to float64 so that the per-row weight K/deg is formed in float64.
  const double k64 = static_cast<double>(params.k);
  // A neighbour's sine and cosine side by side, read with one load.
  std::vector<float> sc(2 * n);
  // After this pass, sc holds sin θj at 2j and cos θj at 2j + 1, so one 8-byte load reads both.
  for (std::size_t i0 = 0; i0 < n; i0 += kPiece) {
    const std::size_t i1 = std::min(n, i0 + kPiece);
    for (std::size_t j = i0; j < i1; ++j) {
      sc[2 * j] = sin_t[j];
      sc[2 * j + 1] = cos_t[j];
    }
    if (stop.tick(interrupt_work({i1 - i0, 1}))) return std::unexpected(SparseKnnError::interrupted());
  }
  auto rows = [&](std::size_t lo, std::size_t hi) {
    // _mm_set_epi32 lists lanes from high to low, so only lane 0 gets the sign bit.
    const __m128 flip_sine = _mm_castsi128_ps(_mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u)));
    for (std::size_t i = lo; i < hi; ++i) {
      // indptr is non-decreasing by construction, so this difference cannot wrap.
      const std::uint32_t deg = indptr[i + 1] - indptr[i];
      float t = 0.0f, u = 0.0f;
      if (deg > 0) {
        // Each neighbour gets the same weight: K = 2 and deg = 4 give 0.5.
        const double w = k64 / static_cast<double>(deg);
        const __m128 ci = _mm_set1_ps(cos_t[i]), si = _mm_set1_ps(sin_t[i]);
        const __m128d wv = _mm_set1_pd(w);
        // The two sums side by side: lane 0 the sines' (s), lane 1 the cosines' (c).
        __m128d acc = _mm_setzero_pd();
        for (std::uint32_t p = indptr[i]; p < indptr[i + 1]; ++p) {
          const std::uint32_t j = indices[p];
          // The angle differences are per-pair float32 arithmetic; only the sums are float64:
          // sin = ci·sj − si·cj (as ci·sj + −(si·cj)) and cos = ci·cj + si·sj, lane by lane.
          const __m128 sjcj = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(sc.data() + 2 * j)));
          // The load leaves (sj, cj, 0, 0); this shuffle makes (cj, sj, 0, 0).
          const __m128 cjsj = _mm_shuffle_ps(sjcj, sjcj, _MM_SHUFFLE(3, 2, 0, 1));
          // Lane 0 becomes ci·sj − si·cj = sin(θj − θi), and lane 1 becomes ci·cj + si·sj = cos(θj
          // − θi).
          const __m128 diff = _mm_add_ps(_mm_mul_ps(ci, sjcj), _mm_xor_ps(_mm_mul_ps(si, cjsj), flip_sine));
          const __m128d aj = _mm_set1_pd(static_cast<double>(amplitude[j]));
          // _mm_cvtps_pd widens only lanes 0 and 1. acc gains w·aj·sin in its low lane and
          // w·aj·cos in its high lane.
          acc = _mm_add_pd(acc, _mm_mul_pd(_mm_mul_pd(wv, _mm_cvtps_pd(diff)), aj));
        }
        // Each sum is rounded to float32 once, after every neighbour has been added.
        t = static_cast<float>(_mm_cvtsd_f64(acc));
        u = static_cast<float>(_mm_cvtsd_f64(_mm_unpackhi_pd(acc, acc)));
      }
      out.dphase[i] = t + frequency[i];
      out.damplitude[i] = u - params.decay * amplitude[i];
      // A row with no neighbours keeps t = u = 0, so dphase = ω, damplitude = −decay·a and
      // dfrequency = 0.
      out.dfrequency[i] = deg > 0 ? (params.gamma * t) / static_cast<float>(deg) : 0.0f;
    }
  };
  // Rows in pieces between asks: a row of degree d is d + 1 units of kPairWork, and
  // indptr[i] + i counts the units of the rows before i, so a piece ends at the last row that
  // fits in what is left before the next ask (one row at least).
  for (std::size_t lo = 0; lo < n;) {
    // The budget is counted in units of kPairWork, where one row costs its degree plus 1.
    const std::uint64_t budget = stop.steps_before_ask(kPairWork);
    // For indptr [0, 2, 2, 5], the running ends indptr[i] + i are 0, 3, 4, 8.
    const std::uint64_t start = std::uint64_t{indptr[lo]} + lo;
    std::size_t hi = lo + 1;
    // If every remaining row fits the budget, they all go in one piece.
    if (std::uint64_t{indptr[n]} + n - start <= budget) {
      hi = n;
    } else {
      // With a budget of 4 from row 0 of that graph, the search tests end 4 at row 2 (fits) and
      // end 8 at row 3 (does not), giving hi = 2.
      std::size_t l = lo + 1, h = n;  // the last row end in (lo, n) within the budget, or lo + 1
      while (l < h) {
        const std::size_t mid = l + (h - l + 1) / 2;
        if (std::uint64_t{indptr[mid]} + mid - start <= budget) l = mid;
        else h = mid - 1;
      }
      hi = l;
    }
    rows(lo, hi);
    // Reports the exact units of the rows just processed, weighted by kPairWork, even when row lo
    // alone went over the budget.
    if (stop.tick(interrupt_work({std::uint64_t{indptr[hi]} + hi - start, kPairWork})))
      return std::unexpected(SparseKnnError::interrupted());
    lo = hi;
  }
  return out;
}

}  // namespace velk::kernels
