#include "sim/compat.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <thread>
#include <utility>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "dynamics/bands.hpp"
#include "dynamics/integrate.hpp"
#include "dynamics/pac.hpp"
#include "dynamics/state.hpp"
#include "base/text.hpp"
#include "metrics/order.hpp"
#include "kernels/sparse_knn.hpp"

namespace velk::sim {

std::string CompatError::message() const {
  using std::to_string;
  using text::num;
  switch (kind) {
    case Kind::Empty: return "`" + name + "` must not be empty";
    case Kind::LengthMismatch:
      return "length mismatch: `" + name + "` expected " + to_string(a) + ", got " + to_string(b);
    case Kind::NonFinite: return "non-finite value in `" + name + "` at index " + to_string(a) + ": " + num(x);
    case Kind::InvalidValue: return "invalid `" + name + "` value " + num(x) + ": expected " + expectation;
    case Kind::InvalidNeighborCount:
      return "invalid neighbor count k=" + to_string(b) + " for n=" + to_string(a) + "; expected 1 <= k < n";
    case Kind::SizeOverflow: return "size overflow while computing `" + name + "`";
    case Kind::OutsideF32:
      return "`" + name + "` value at index " + to_string(a) + " is outside the finite f32 range: " + num(x);
    case Kind::Wrapped: return name;
    case Kind::Interrupted: return "interrupted";
  }
  return {};
}

namespace {

// Float to unsigned, truncating; the callers' products are finite and below the bound.
std::size_t trunc_index(double x) { return x > 0 ? static_cast<std::size_t>(x) : 0; }

// Row i of a k-NN table: the candidates are all oscillators but i in increasing order; k steps
// of a partial Fisher-Yates shuffle, each swapping positions t and t + floor(u*(L - t)). Only
// the touched positions are stored, so a row costs O(k) whatever n is.
void knn_row(Seed& seed, std::size_t i, std::size_t L, std::size_t k, std::size_t* out,
             std::unordered_map<std::size_t, std::size_t>& moved) {
  moved.clear();
  auto at = [&](std::size_t q) {
    auto it = moved.find(q);
    return it == moved.end() ? q : it->second;
  };
  for (std::size_t t = 0; t < k; ++t) {
    const double u = seed.next_f64();
    const std::size_t r = trunc_index(u * static_cast<double>(L - t));
    const std::size_t j = std::min(t + r, L - 1);
    const std::size_t pt = at(t), pj = at(j);
    moved[t] = pj;
    moved[j] = pt;
    out[t] = pj < i ? pj : pj + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------- k-NN tables

std::expected<KnnNeighbors, CompatError> KnnNeighbors::from_indices(std::size_t n, std::size_t k,
                                                                    std::vector<std::size_t> table) {
  if (!(k < n && n > 1 && k != 0)) return std::unexpected(CompatError::invalid_neighbor_count(n, k));
  std::size_t nk;
  if (__builtin_mul_overflow(n, k, &nk)) return std::unexpected(CompatError::size_overflow("neighbors"));
  if (table.size() != nk) return std::unexpected(CompatError::length_mismatch("neighbors", nk, table.size()));
  // Each row is searched for repeats pair by pair: k²/2 comparisons, in pieces of rows between
  // asks.
  InterruptCounter stop;
  const std::uint64_t row_work = interrupt_work({k, k / 2 + 1});
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop.steps_before_ask(row_work)));
    for (std::size_t i = lo; i < hi; ++i) {
      const std::size_t* row = table.data() + i * k;
      for (std::size_t m = 0; m < k; ++m) {
        const std::size_t v = row[m];
        const bool repeated = std::find(row, row + m, v) != row + m;
        if (v >= n || v == i || repeated)
          return std::unexpected(CompatError::invalid_value("neighbor index", static_cast<double>(v),
                                                            "an in-range, unique, non-self index per row"));
      }
    }
    if (stop.tick(interrupt_work({hi - lo, row_work}))) return std::unexpected(CompatError::interrupted());
    lo = hi;
  }
  KnnNeighbors out;
  out.table_ = std::move(table);
  out.n_ = n;
  out.k_ = k;
  return out;
}

std::expected<KnnNeighbors, CompatError> build_knn_neighbors(std::size_t n, std::size_t k, Seed& seed) {
  if (!(k < n && n > 1 && k != 0)) return std::unexpected(CompatError::invalid_neighbor_count(n, k));
  std::size_t nk;
  if (__builtin_mul_overflow(n, k, &nk)) return std::unexpected(CompatError::size_overflow("neighbors"));
  require_memory(nk, sizeof(std::size_t));  // the table
  KnnNeighbors out;
  out.table_.resize(nk);
  out.n_ = n;
  out.k_ = k;
  std::unordered_map<std::size_t, std::size_t> moved;
  moved.reserve(2 * k);
  // Rows draw from a copy of the seed, which the caller's seed becomes only once the table is whole.
  Seed rng = seed;
  InterruptCounter stop;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(interrupt_work({k, 16}))) return std::unexpected(CompatError::interrupted());
    knn_row(rng, i, n - 1, k, out.table_.data() + i * k, moved);
  }
  seed = rng;
  return out;
}

// ---------------------------------------------------------------- random coupling matrices

CouplingFootprint sparse_coupling_footprint(std::size_t n, double sparsity) {
  const std::size_t nn = size_product({n, n});
  // Below 2^64 (n < 2^32 once n·n fits) and exact in a double, so the conversion is defined.
  const auto per_row = static_cast<std::size_t>(std::ceil((1.0 - sparsity) * static_cast<double>(n)));
  CouplingFootprint f;
  f.entries = size_product({std::min(per_row, n), n});
  f.sparse_bytes = size_product({f.entries, 2 * (sizeof(std::size_t) + sizeof(double))});
  f.peak_bytes = size_sum({size_product({nn, 2 * sizeof(double)}), f.sparse_bytes});
  return f;
}

std::expected<SparseCoupling, CompatError> sparse_coupling_matrix(std::size_t n, bool symmetric, Seed& seed,
                                                                  double sparsity, double coupling_strength) {
  if (n == 0) return std::unexpected(CompatError::wrap(SimError::needs_oscillators(0)));
  if (!std::isfinite(sparsity) || sparsity < 0 || sparsity >= 1)
    return std::unexpected(CompatError::invalid_value("sparsity", sparsity, "a finite value in [0, 1)"));
  if (!std::isfinite(coupling_strength))
    return std::unexpected(CompatError::non_finite("coupling_strength", 0, coupling_strength));
  std::size_t nn;
  if (__builtin_mul_overflow(n, n, &nn)) return std::unexpected(CompatError::size_overflow("coupling matrix"));
  // Mask, magnitudes (reused for W) and the sparse copy.
  require_memory(sparse_coupling_footprint(n, sparsity).peak_bytes, 1);

  // The draws come from a copy of the seed, which the caller's seed becomes only on success.
  // Every value of the mask and of the magnitudes is written before it is read: their pages are
  // first touched by the asking loops.
  Seed rng = seed;
  InterruptCounter stop;
  auto mask = std::make_unique_for_overwrite<double[]>(nn);
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(n)) return std::unexpected(CompatError::interrupted());
    for (std::size_t j = 0; j < n; ++j) mask[i * n + j] = rng.next_f64();
  }
  // Half-normal magnitudes, both Box-Muller values used.
  const auto w = std::make_unique_for_overwrite<double[]>(nn);
  for (std::size_t p = 0; p < nn; p += 2) {
    if (stop.tick(16)) return std::unexpected(CompatError::interrupted());
    const double u1 = rng.next_f64();
    const double u2 = rng.next_f64();
    const double rho = std::sqrt(-2.0 * std::log(std::max(u1, 0x1p-1022)));
    const double phi = u2 * TAU;
    w[p] = std::fabs(rho * std::cos(phi));
    if (p + 1 < nn) w[p + 1] = std::fabs(rho * std::sin(phi));
  }
  // W overwrites the magnitudes: each position is read once, by the pair (or entry) that owns it.
  const double scale = coupling_strength / static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(n)) return std::unexpected(CompatError::interrupted());
    w[i * n + i] = 0.0;
    if (symmetric) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const std::size_t ij = i * n + j, ji = j * n + i;
        const double v = mask[ij] > sparsity ? (scale * (w[ij] + w[ji])) * 0.5 : 0.0;
        w[ij] = v;
        w[ji] = v;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const std::size_t ij = i * n + j;
        w[ij] = mask[ij] > sparsity ? scale * w[ij] : 0.0;
      }
    }
  }
  mask.reset();
  auto s = SparseCoupling::from_dense(std::span<const double>(w.get(), nn), n, 0.0);
  if (!s) return std::unexpected(CompatError::wrap(s.error()));
  seed = rng;
  return std::move(*s);
}

std::expected<std::vector<double>, CompatError> coupling_to_dense(const SparseCoupling& w) {
  const CsrMatrix& m = w.matrix();
  const std::size_t n = w.n();
  // Row by row into fresh pages, asking between rows.
  std::vector<double> out;
  out.reserve(n * n);
  InterruptCounter stop;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(n)) return std::unexpected(CompatError::interrupted());
    out.resize(out.size() + n, 0.0);
    double* row = out.data() + i * n;
    for (std::size_t p = m.indptr[i]; p < m.indptr[i + 1]; ++p) row[m.indices[p]] = m.data[p];
  }
  return out;
}

// ---------------------------------------------------------------- one-shot coupling steps

std::expected<std::vector<double>, CompatError> csr_coupling_step(std::span<const double> phase, const CsrView& w) {
  if (phase.size() != w.rows) return std::unexpected(CompatError::length_mismatch("phase", w.rows, phase.size()));
  for (std::size_t i = 0; i < phase.size(); ++i)
    if (!std::isfinite(phase[i])) return std::unexpected(CompatError::non_finite("phase", i, phase[i]));
  // Unit amplitudes: the products take sin and cos of the phases as they are.
  InterruptCounter stop;
  auto r = kuramoto_coupling(w, phase, {}, stop);
  if (!r) return std::unexpected(CompatError::interrupted());
  return std::move(r->first);
}

std::expected<std::vector<double>, CompatError> csr_coupling_step(std::span<const double> phase,
                                                                  const SparseCoupling& w) {
  return csr_coupling_step(phase, w.view());
}

std::expected<std::vector<double>, CompatError> csr_coupling_step(std::span<const double> phase,
                                                                  std::span<const std::size_t> indptr,
                                                                  std::span<const std::size_t> indices,
                                                                  std::span<const double> data) {
  const std::size_t n = indptr.empty() ? 0 : indptr.size() - 1;
  if (auto ok = check_csr_sizes(indptr, indices, data, n); !ok) return std::unexpected(CompatError::wrap(ok.error()));
  // Every failure takes the checked path, which reports the first error in the order above.
  auto checked = [&]() -> std::expected<std::vector<double>, CompatError> {
    auto w = validate_csr(indptr, indices, data, n);
    if (!w) return std::unexpected(CompatError::wrap(w.error()));
    return csr_coupling_step(phase, *w);
  };
  if (phase.size() != n) return checked();
  bool finite = false, stopped = false;
  InterruptCounter stop;
  auto out = phase_coupling_validating(indptr, indices, data, phase, finite, stop, stopped);
  if (stopped) return std::unexpected(CompatError::interrupted());
  if (!out || !finite) return checked();
  return std::move(*out);
}

std::expected<std::vector<double>, CompatError> sparse_knn_coupling_step(std::span<const double> phase,
                                                                         std::span<const double> amplitude,
                                                                         const KnnNeighbors& neighbors,
                                                                         double coupling_strength) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(CompatError::empty("phase"));
  if (amplitude.size() != n) return std::unexpected(CompatError::length_mismatch("amplitude", n, amplitude.size()));
  if (neighbors.n() != n) return std::unexpected(CompatError::length_mismatch("neighbors", n, neighbors.n()));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(phase[i])) return std::unexpected(CompatError::non_finite("phase", i, phase[i]));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(amplitude[i])) return std::unexpected(CompatError::non_finite("amplitude", i, amplitude[i]));
  if (!std::isfinite(coupling_strength))
    return std::unexpected(CompatError::non_finite("coupling_strength", 0, coupling_strength));

  // The conversions go in pieces between asks of the interrupt probe, a plain loop within a piece.
  InterruptCounter stop;
  auto piece_end = [&](std::size_t lo, std::size_t size) {
    return lo + static_cast<std::size_t>(std::min<std::uint64_t>(size - lo, stop.steps_before_ask(1)));
  };
  std::vector<float> phase32(n);
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t hi = piece_end(lo, n);
    for (std::size_t i = lo; i < hi; ++i) {
      phase32[i] = static_cast<float>(phase[i]);
      if (std::isinf(phase32[i])) return std::unexpected(CompatError::outside_f32("phase", i, phase[i]));
    }
    if (stop.tick(hi - lo)) return std::unexpected(CompatError::interrupted());
    lo = hi;
  }
  const float k32 = static_cast<float>(coupling_strength);
  if (std::isinf(k32)) return std::unexpected(CompatError::outside_f32("coupling_strength", 0, coupling_strength));

  // The table as a CSR graph with 32-bit offsets and indices.
  const std::size_t k = neighbors.k();
  const std::vector<std::size_t>& table = neighbors.table();
  std::vector<std::uint32_t> indices(table.size());
  for (std::size_t lo = 0; lo < table.size();) {
    const std::size_t hi = piece_end(lo, table.size());
    for (std::size_t q = lo; q < hi; ++q) {
      if (table[q] > UINT32_MAX) return std::unexpected(CompatError::size_overflow("neighbor index"));
      indices[q] = static_cast<std::uint32_t>(table[q]);
    }
    if (stop.tick(hi - lo)) return std::unexpected(CompatError::interrupted());
    lo = hi;
  }
  std::vector<std::uint32_t> indptr(n + 1);
  for (std::size_t i = 0; i <= n; ++i) {
    const std::size_t total = i * k;  // <= n*k, which fits (the table exists)
    if (total > UINT32_MAX) return std::unexpected(CompatError::size_overflow("neighbor edges"));
    indptr[i] = static_cast<std::uint32_t>(total);
  }
  auto graph = kernels::SparseKnnGraph::from_csr(n, std::move(indptr), std::move(indices));
  if (!graph) return std::unexpected(CompatError::wrap(graph.error()));
  const std::vector<float> ones(n, 1.0f), zeros(n, 0.0f);
  auto d = kernels::sparse_knn_derivatives_cpu(phase32, ones, zeros, *graph, kernels::SparseKnnParams{k32, 0.0f, 0.0f});
  if (!d) return std::unexpected(CompatError::wrap(d.error()));
  return std::vector<double>(d->dphase.begin(), d->dphase.end());
}

// ---------------------------------------------------------------- coupling-parameter sweep

namespace {

// Native footprint of one grid point per oscillator of the network: the state and the next state
// (phase, amplitude and frequency, 48 bytes), the four RK4 stages (96) and the intermediate state
// (24), and while a band is evaluated its phase ordering, k-NN table, pair sums and derivatives
// (about 150 more; measured peaks come to 295-310 bytes per oscillator).
constexpr std::size_t kPointBytesPerOscillator = 320;

std::expected<CouplingParamSweepResult, CompatError> sweep_point(std::size_t n_b, double K, double m,
                                                                 std::uint64_t n_steps, double dt, const Seed& seed) {
  const BandParams params{CouplingMode::sparse_knn(), K, 0.1, 0.01};
  auto pac = PhaseAmplitudeCoupling::make(m);
  if (!pac) return std::unexpected(CompatError::wrap(pac.error()));
  auto network = delta_theta_gamma_network(n_b, n_b, n_b, params, params, params, *pac, *pac, 0.0, 0.0);
  if (!network) return std::unexpected(CompatError::wrap(network.error()));
  Seed own = seed;
  auto state = create_band_state(*network, {{1.0, 4.0}, {4.0, 8.0}, {30.0, 50.0}}, own);
  if (!state) return std::unexpected(CompatError::wrap(state.error()));
  RK4Integrator rk4;
  auto run = integrate_fixed(rk4, *network, *state, n_steps, false, dt);
  if (!run) return std::unexpected(CompatError::wrap(run.error()));
  const std::span<const double> phase(run->final_state.phase);
  CouplingParamSweepResult r;
  r.K = K;
  r.m = m;
  auto rd = metrics::kuramoto_order_parameter(phase.subspan(0, n_b));
  if (!rd) return std::unexpected(CompatError::wrap(rd.error()));
  auto rt = metrics::kuramoto_order_parameter(phase.subspan(n_b, n_b));
  if (!rt) return std::unexpected(CompatError::wrap(rt.error()));
  auto rg = metrics::kuramoto_order_parameter(phase.subspan(2 * n_b, n_b));
  if (!rg) return std::unexpected(CompatError::wrap(rg.error()));
  r.r_delta = *rd;
  r.r_theta = *rt;
  r.r_gamma = *rg;
  return r;
}

}  // namespace

std::expected<std::vector<CouplingParamSweepResult>, CompatError> sweep_coupling_params(
    std::uint64_t n_oscillators, std::span<const double> k_values, std::span<const double> m_values,
    std::uint64_t n_steps, double dt, const Seed& seed) {
  if (n_oscillators == 0)
    return std::unexpected(CompatError::wrap(SimError::needs_oscillators(0)));
  if (k_values.empty()) return std::unexpected(CompatError::empty("k_values"));
  if (m_values.empty()) return std::unexpected(CompatError::empty("m_values"));
  for (std::size_t i = 0; i < k_values.size(); ++i)
    if (!std::isfinite(k_values[i])) return std::unexpected(CompatError::non_finite("k_values", i, k_values[i]));
  for (double m : m_values)
    if (!std::isfinite(m) || m < 0 || m > 1)
      return std::unexpected(CompatError::invalid_value("m_values", m, "a finite value in [0, 1]"));
  if (n_steps == 0) return std::unexpected(CompatError::invalid_value("n_steps", 0.0, "a positive integer"));
  if (!std::isfinite(dt) || !(dt > 0))
    return std::unexpected(CompatError::invalid_value("dt", dt, "a finite positive value"));
  std::uint64_t points;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(k_values.size()),
                             static_cast<std::uint64_t>(m_values.size()), &points))
    return std::unexpected(CompatError::size_overflow("sweep result grid"));

  const std::size_t n_b = std::max<std::uint64_t>(n_oscillators / 3, 2);
  const std::size_t total = 3 * n_b;  // n_b <= 2^64 / 3, so no overflow
  // One point at a time (the sequential run) and a result slot and result per point.
  require_memory(size_sum({size_product({total, kPointBytesPerOscillator}),
                           size_product({points, sizeof(CouplingParamSweepResult) +
                                                     sizeof(std::optional<std::expected<CouplingParamSweepResult, CompatError>>)})}),
                 1);

  // Every point depends only on its own arguments and its own copy of the seed, so points may
  // run side by side on the worker pool when their combined footprint fits; the results and
  // the first error (in grid order) are those of the sequential loop.
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t side_by_side = std::min<std::size_t>(workers, points);
  const bool parallel = side_by_side > 1 && fits_in_memory(total, kPointBytesPerOscillator * side_by_side);

  using Slot = std::optional<std::expected<CouplingParamSweepResult, CompatError>>;
  std::vector<Slot> slots(points);
  const std::size_t nm = m_values.size();
  // A stop of the interrupt probe, asked on this thread, ends every point's integration.
  const InterruptGroup group;
  // Each point's integration asks on its own; a grid of short points is asked about between them,
  // by the calling thread, once the points it ran come to a budget of work. Points not yet begun
  // when the group stops are skipped.
  const std::thread::id caller = std::this_thread::get_id();
  const std::uint64_t point_work = interrupt_work({n_steps, total, 4 * 64}) + kInterruptStepWork;
  InterruptCounter between(group);
  auto run_point = [&](std::size_t p) {
    if (group.stopped()) return;
    group.run([&] { slots[p].emplace(sweep_point(n_b, k_values[p / nm], m_values[p % nm], n_steps, dt, seed)); });
    if (std::this_thread::get_id() == caller) (void)between.tick(point_work);
  };
  if (parallel) {
    tbb::parallel_for(std::size_t{0}, static_cast<std::size_t>(points), run_point);
  } else {
    for (std::size_t p = 0; p < points; ++p) {
      run_point(p);
      if (!slots[p] || !*slots[p]) break;  // later points cannot change the outcome
    }
  }
  if (group.stopped()) return std::unexpected(CompatError::interrupted());
  std::vector<CouplingParamSweepResult> out;
  out.reserve(points);
  for (auto& slot : slots) {
    if (!*slot) return std::unexpected(slot->error());
    out.push_back(**slot);
  }
  return out;
}

// ---------------------------------------------------------------- phase-to-rate conversion

namespace {

// Values per piece of a pass between two asks of the interrupt probe, and the work of one value's
// exponential or cosine, and of its share of a selection, in interrupt units.
constexpr std::size_t kRatePiece = std::size_t{1} << 16;
constexpr std::uint64_t kExpWork = 4;
constexpr std::uint64_t kSelectWork = 16;

// Runs body(lo, hi) over [0, n) in pieces, ticking `stop` (when given) with `work` units per value
// after each; false when it said stop.
template <class Body>
bool pieces(InterruptCounter* stop, std::size_t n, std::uint64_t work, Body&& body) {
  for (std::size_t p = 0; p < n; p += kRatePiece) {
    const std::size_t end = std::min(n, p + kRatePiece);
    body(p, end);
    if (stop && stop->tick(interrupt_work({end - p, work}))) return false;
  }
  return true;
}

// out[i] = exp(v[i] / t - top / t) over [lo, hi), returning sum plus them in index order. Its
// own function, with everything by value: inside the pieces' closure the running sum lived in
// memory and each addition waited on the store of the one before.
[[gnu::noinline]] double exp_shifted_into(const double* v, double* out, std::size_t lo, std::size_t hi, double top, double t,
                        double sum) {
  for (std::size_t i = lo; i < hi; ++i) {
    double x = v[i] / t - top / t;
    // At a tiny temperature both quotients can overflow to the same infinity, whose difference
    // is NaN; the difference of the values themselves then gives the intended exponent.
    if (std::isnan(x)) x = (v[i] - top) / t;
    out[i] = x;
  }
  const std::span<double> piece(out + lo, hi - lo);
  maths::exp(piece, piece);
  for (std::size_t i = lo; i < hi; ++i) sum += out[i];
  return sum;
}

std::optional<std::vector<double>> softmax_with(std::span<const double> values, double temperature,
                                                InterruptCounter* stop) {
  if (values.empty()) return std::vector<double>{};
  // The first largest value, as one max_element over the whole would find it.
  double m = values[0];
  if (!pieces(stop, values.size(), 1, [&](std::size_t lo, std::size_t hi) {
        const double pm = *std::max_element(values.begin() + static_cast<std::ptrdiff_t>(lo),
                                            values.begin() + static_cast<std::ptrdiff_t>(hi));
        if (m < pm) m = pm;
      }))
    return std::nullopt;
  std::vector<double> e(values.size());
  double sum = 0.0;
  double* const out = e.data();
  const bool done = pieces(stop, values.size(), kExpWork, [&](std::size_t lo, std::size_t hi) {
    sum = exp_shifted_into(values.data(), out, lo, hi, m, temperature, sum);
  });
  const double total = sum;
  if (!done || !pieces(stop, values.size(), 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) out[i] = out[i] / total;
      }))
    return std::nullopt;
  return e;
}

std::optional<std::vector<double>> hard_topk_with(std::span<const double> values, std::size_t k,
                                                  InterruptCounter* stop) {
  const std::size_t n = values.size();
  // The IEEE total order as unsigned keys: negative numbers flipped, positive ones offset.
  auto key = [&](std::size_t i) {
    const auto bits = std::bit_cast<std::uint64_t>(values[i]);
    return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
  };
  // The k largest values, ties going to the smaller index: the k smallest of the distinct pairs
  // (flipped key, index). Only which entries they are matters, so a selection finds them in
  // linear time, the same entries a stable sort by descending value would put first.
  using Ranked = std::vector<std::pair<std::uint64_t, std::size_t>>;
  Ranked ranked(n);
  if (!pieces(stop, n, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) ranked[i] = {~key(i), i};
      }))
    return std::nullopt;
  const std::size_t kept = std::min(k, n);
  if (kept < n) {
    auto select = [kept](Ranked r) {
      std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(kept), r.end());
      return r;
    };
    if (!stop) {
      ranked = select(std::move(ranked));
    } else {
      // The selection cannot ask the probe itself: a long one runs apart while this thread asks.
      auto selected = run_apart<Ranked>(interrupt_work({n, kSelectWork}), n * sizeof(Ranked::value_type), *stop,
                                        [select, r = std::move(ranked)]() mutable { return select(std::move(r)); });
      if (!selected) return std::nullopt;
      ranked = std::move(*selected);
    }
  }
  std::vector<double> out(n, 0.0);
  if (!pieces(stop, kept, 2, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r) out[ranked[r].second] = values[ranked[r].second];
      }))
    return std::nullopt;
  return out;
}

}  // namespace

std::vector<double> softmax(std::span<const double> values, double temperature) {
  return std::move(*softmax_with(values, temperature, nullptr));
}

std::vector<double> hard_topk(std::span<const double> values, std::size_t k) {
  return std::move(*hard_topk_with(values, k, nullptr));
}

std::expected<std::vector<double>, CompatError> phase_to_rate(std::span<const double> phase,
                                                              std::span<const double> amplitude, RateMode mode,
                                                              double sparsity, double temperature) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(CompatError::empty("phase"));
  if (amplitude.size() != n) return std::unexpected(CompatError::length_mismatch("amplitude", n, amplitude.size()));
  InterruptCounter stop;
  for (std::size_t p = 0; p < n; p += kRatePiece) {
    const std::size_t end = std::min(n, p + kRatePiece);
    for (std::size_t i = p; i < end; ++i)
      if (!std::isfinite(phase[i])) return std::unexpected(CompatError::non_finite("phase", i, phase[i]));
    if (stop.tick(end - p)) return std::unexpected(CompatError::interrupted());
  }
  for (std::size_t p = 0; p < n; p += kRatePiece) {
    const std::size_t end = std::min(n, p + kRatePiece);
    for (std::size_t i = p; i < end; ++i)
      if (!std::isfinite(amplitude[i])) return std::unexpected(CompatError::non_finite("amplitude", i, amplitude[i]));
    if (stop.tick(end - p)) return std::unexpected(CompatError::interrupted());
  }
  for (std::size_t p = 0; p < n; p += kRatePiece) {
    const std::size_t end = std::min(n, p + kRatePiece);
    for (std::size_t i = p; i < end; ++i)
      if (amplitude[i] < 0) return std::unexpected(CompatError::invalid_value("amplitude", amplitude[i], "non-negative values"));
    if (stop.tick(end - p)) return std::unexpected(CompatError::interrupted());
  }
  if (!std::isfinite(sparsity) || sparsity < 0 || sparsity > 1)
    return std::unexpected(CompatError::invalid_value("sparsity", sparsity, "a finite value in [0, 1]"));
  if (!std::isfinite(temperature) || !(temperature > 0))
    return std::unexpected(CompatError::invalid_value("temperature", temperature, "a finite positive value"));

  std::vector<double> rates(n);
  double* const r = rates.data();
  const double* const amp = amplitude.data();
  const bool made = pieces(&stop, n, kExpWork, [&](std::size_t lo, std::size_t hi) {
    const std::span<double> piece(r + lo, hi - lo);
    maths::cos(phase.subspan(lo, hi - lo), piece);
    for (std::size_t i = lo; i < hi; ++i) r[i] = (amp[i] * (r[i] + 1.0)) * 0.5;
  });
  if (!made) return std::unexpected(CompatError::interrupted());
  std::size_t k = trunc_index(sparsity * static_cast<double>(n));
  if (k == 0) k = 1;

  auto stopped = [] { return std::unexpected(CompatError::interrupted()); };
  switch (mode) {
    case RateMode::Soft: {
      auto s = softmax_with(rates, temperature, &stop);
      if (!s) return stopped();
      return std::move(*s);
    }
    case RateMode::Hard: {
      auto h = hard_topk_with(rates, k, &stop);
      if (!h) return stopped();
      return std::move(*h);
    }
    case RateMode::Annealed: {
      const auto s = softmax_with(rates, temperature, &stop);
      if (!s) return stopped();
      const auto h = hard_topk_with(rates, k, &stop);
      if (!h) return stopped();
      const double a = 1.0 / std::max(temperature, 1e-6) - 1.0;
      const double b = a >= 0 ? 1.0 / (maths::exp(-a) + 1.0) : maths::exp(a) / (maths::exp(a) + 1.0);
      std::vector<double> out(n);
      if (!pieces(&stop, n, 2, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) out[i] = (*h)[i] * b + (*s)[i] * (1.0 - b);
          }))
        return stopped();
      return out;
    }
  }
  return rates;
}

}  // namespace velk::sim
