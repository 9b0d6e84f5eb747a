/*
 * Builds and runs the compatibility phase-oscillator simulator. make draws Gaussian frequencies
 * and then, depending on the mode, builds a random neighbour table, a random weighted CSR matrix
 * or a ring lattice, which may be rewired. run steps the phases with Euler or RK4 and the
 * amplitudes with a clamped Euler step, recording the order parameter at intervals. Each random
 * structure draws from its own Seed stream key, so a mode's draws do not shift the frequencies.
 * Standalone builders for lattices, cosine kernels and initial phase patterns share the same
 * memory checks and interrupt probe.
 */
#include "sim/oscillo_compat.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "dynamics/state.hpp"
#include "base/text.hpp"
#include "sim/compat.hpp"

namespace velk::sim {
namespace {

// Float to unsigned with saturation: negative and NaN give 0.
std::uint64_t sat_u64(double x) {
  // !(x > 0) also catches NaN.
  if (!(x > 0)) return 0;
  // 2^64 − 1 is not a double, and this literal rounds to 2^64. Anything at or above it would
  // overflow the cast, so it saturates instead.
  if (x >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// The first `count` positions of a partial Fisher-Yates shuffle of 0..L-1 (one draw per step).
// Only touched positions are stored, so a row costs O(count) whatever L is.
std::vector<std::size_t> partial_shuffle(Seed& stream, std::size_t L, std::size_t count) {
  std::vector<std::size_t> out(count);
  // The dense path is taken when count is at least a quarter of L, where a full identity array
  // beats hashing. For example, L = 9 and count = 3 give 12 >= 9, so the dense path runs.
  if (count * 4 >= L) {
    std::vector<std::size_t> p(L);
    for (std::size_t q = 0; q < L; ++q) p[q] = q;
    for (std::size_t t = 0; t < count; ++t) {
      const double u = stream.next_f64();
      // r is drawn in [0, L − t). The min keeps j at most L − 1 even if the product rounds up to L
      // − t.
      const std::size_t r = sat_u64(u * static_cast<double>(L - t));
      const std::size_t j = std::min(t + r, L - 1);
      std::swap(p[t], p[j]);
    }
    std::copy_n(p.begin(), count, out.begin());
    return out;
  }
  // The sparse path records only the positions swapped so far. at(q) returns q itself when q is
  // untouched, so the map emulates the identity array in O(count) memory.
  std::unordered_map<std::size_t, std::size_t> moved;
  auto at = [&](std::size_t q) {
    auto it = moved.find(q);
    return it == moved.end() ? q : it->second;
  };
  for (std::size_t t = 0; t < count; ++t) {
    const double u = stream.next_f64();
    const std::size_t r = sat_u64(u * static_cast<double>(L - t));
    const std::size_t j = std::min(t + r, L - 1);
    // Both reads happen before the writes, so when j == t the position keeps its value.
    const std::size_t pt = at(t), pj = at(j);
    moved[t] = pj;
    moved[j] = pt;
    // Later steps only swap positions above t, so this equals the dense path's p[t]. Both paths
    // give identical output for the same stream.
    out[t] = pj;
  }
  return out;
}

// Candidate q of row i: all oscillators but i, in increasing order.
std::size_t candidate(std::size_t i, std::size_t q) { return q < i ? q : q + 1; }

// One fused sincos pass serves both sums (sn and cs: scratch of theta's length).
double order_parameter(const std::vector<double>& theta, std::vector<double>& sn, std::vector<double>& cs) {
  // R is the length of the mean of e^{iθ}, in [0, 1]. It is 1 when every phase is equal.
  sn.resize(theta.size());
  cs.resize(theta.size());
  maths::sincos(theta, sn, cs);
  double s = 0.0, c = 0.0;
  for (std::size_t j = 0; j < theta.size(); ++j) {
    s += sn[j];
    c += cs[j];
  }
  const double n = static_cast<double>(theta.size());
  const double sm = s / n, cm = c / n;
  return std::sqrt(sm * sm + cm * cm);
}

// Clamps to n − 1, lowers odd values to even, then raises the result to at least 2. For example, k
// = 5 with n = 10 gives 4, and k = 7 with n = 4 gives 2. For n ≤ 2 the result is not below n, so
// ring_indices rejects it.
std::uint64_t lattice_k(std::uint64_t k_neighbors, std::uint64_t n) {
  std::uint64_t k = std::min(k_neighbors, n - 1);
  if (k % 2 == 1) k -= 1;
  return std::max<std::uint64_t>(k, 2);
}

}  // namespace

// Box–Muller keeps only the cosine branch, so each normal costs two draws. Using 1 − u1 means u1 =
// 0 gives log 1 rather than log 0.
double gaussian(Seed& stream) {
  const double u1 = stream.next_f64();
  const double u2 = stream.next_f64();
  return std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(TAU * (1.0 - u2));
}

// Matches are exact and case-sensitive. Any other text becomes an invalid-coupling error that
// quotes it.
std::expected<CompatCoupling, SimError> parse_coupling(const std::string& mode) {
  if (mode == "mean_field") return CompatCoupling::MeanField;
  if (mode == "sparse_knn") return CompatCoupling::SparseKnn;
  if (mode == "csr") return CompatCoupling::Csr;
  if (mode == "ring") return CompatCoupling::Ring;
  if (mode == "small_world") return CompatCoupling::SmallWorld;
  return std::unexpected(SimError::invalid_coupling("unknown coupling mode " + text::quoted(mode)));
}

std::expected<OscilloCompat, SimError> OscilloCompat::make(OscilloCompatConfig config) {
  const std::uint64_t n = config.n;
  if (n == 0) return std::unexpected(SimError::needs_oscillators(0));
  // The frequencies, and a run's phases, amplitudes, next phases, sines, cosines, stage state and
  // four stages: eleven values an oscillator.
  require_memory(n, 11 * sizeof(double));
  OscilloCompat sim;
  sim.freqs_.resize(n);
  {
    // The frequencies are drawn first, on key 0, so the same seed gives the same frequencies in
    // every mode.
    Seed stream(config.seed, 0);
    for (auto& w : sim.freqs_) {
      const double z = gaussian(stream);
      w = config.freq_mean + config.freq_std * z;
    }
  }
  // Each row's candidates are all the other oscillators.
  const std::size_t L = n - 1;
  switch (config.mode) {
    case CompatCoupling::MeanField:
      break;
    case CompatCoupling::SparseKnn: {
      // k is clamped to [1, n − 1]. With n = 1, k_ becomes 1 but count is 0, so the table stays
      // empty.
      const std::uint64_t k = std::max<std::uint64_t>(std::min<std::uint64_t>(config.k_neighbors, n - 1), 1);
      sim.k_ = k;
      const std::size_t count = std::min<std::size_t>(k, L);
      // The neighbour table, and a run's buffer of one sine argument per entry.
      require_memory(size_product({n, count}), sizeof(std::size_t) + sizeof(double));
      sim.neighbors_.reserve(n * count);
      Seed stream(config.seed, kKnnKey);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t q : partial_shuffle(stream, L, count)) sim.neighbors_.push_back(candidate(i, q));
      break;
    }
    case CompatCoupling::Csr: {
      // m = floor((1 − sparsity)·n), at least 1, and is not capped at L. For example, n = 10 with
      // sparsity 0.7 gives m = count = 3. With sparsity 0, m is 10 while count is 9, yet base is
      // still K/10.
      const std::uint64_t m = std::max<std::uint64_t>(sat_u64(std::floor((1.0 - config.sparsity) * static_cast<double>(n))), 1);
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(m, L));
      const double base = config.coupling_strength / static_cast<double>(m);
      // The matrix: an index and a weight per entry, and the row starts.
      require_memory(size_sum({size_product({n, count, 2}), n, 1}), sizeof(double));
      CsrTriple csr;
      csr.indptr.push_back(0);
      Seed stream(config.seed, kCsrKey);
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::size_t> cols = partial_shuffle(stream, L, count);
        for (auto& q : cols) q = candidate(i, q);
        // Columns are sorted to keep CSR order. The weight draws then follow on the same stream in
        // sorted order.
        std::sort(cols.begin(), cols.end());
        for (std::size_t c : cols) {
          csr.indices.push_back(c);
          const double z = gaussian(stream);
          // Weights are base plus noise with 0.1 spread, so they can be negative.
          csr.data.push_back(base + 0.1 * z);
        }
        csr.indptr.push_back(csr.indices.size());
      }
      sim.csr_ = std::move(csr);
      break;
    }
    case CompatCoupling::Ring:
    case CompatCoupling::SmallWorld: {
      const std::uint64_t k = lattice_k(config.k_neighbors, n);
      auto table = ring_indices(n, k, sizeof(double));  // and a run's buffer of one sine argument per entry
      if (!table) return std::unexpected(table.error());
      if (config.mode == CompatCoupling::SmallWorld) {
        Seed stream(config.seed, kSmallWorldKey);
        // rewire_in_place returns false only when interrupted.
        if (!rewire_in_place(*table, n, k, stream, config.p_rewire)) return std::unexpected(SimError::interrupted());
      }
      sim.k_ = k;
      sim.neighbors_ = std::move(*table);
      break;
    }
  }
  if (config.coupling_weights) {
    const std::size_t len = config.coupling_weights->size();
    // Mean-field and CSR modes take no per-entry weights, so any weights are reported against an
    // expected length of 0.
    if (config.mode == CompatCoupling::MeanField || config.mode == CompatCoupling::Csr)
      return std::unexpected(SimError::dimension_mismatch("coupling_weights", 0, len));
    // Row i's weights start at i·k_, one per table entry.
    if (len != sim.k_ * n) return std::unexpected(SimError::dimension_mismatch("coupling_weights", sim.k_ * n, len));
    sim.weights_ = *config.coupling_weights;
  }
  sim.config_ = std::move(config);
  return sim;
}

// Computes dθi/dt = 2π·ωi + (K/k_)·Σ sin(θj − θi − α) over row i's neighbours. With weights, each
// term is multiplied by its weight and the sum is scaled by K instead of K/k_.
void OscilloCompat::sparse_derivative(std::span<const double> theta, std::span<double> out) const {
  const std::size_t n = theta.size();
  // Rows hold k entries, except for a lone oscillator, which has no neighbour and feels no coupling.
  const std::size_t row = n ? neighbors_.size() / n : 0;
  const double K = config_.coupling_strength, alpha = config_.phase_lag;
  const double scale = K / static_cast<double>(k_);
  // A block of rows at a time: their arguments, one vector sine pass over them, then the row
  // sums in order. The block stays in the first-level cache.
  constexpr std::size_t kBlockEntries = 1024;
  double stack[kBlockEntries];
  std::vector<double> heap;
  double* args = stack;
  // A row larger than the block moves to the heap, so every block holds at least one whole row.
  // For example, row = 10 gives 102 rows in 1020 entries, while row = 2000 uses a 2000-entry heap
  // buffer.
  if (row > kBlockEntries) {
    heap.resize(row);
    args = heap.data();
  }
  // When row is 0 there is one block, every sum is 0, and out is just the drift term.
  const std::size_t rows_per_block = row ? std::max<std::size_t>(1, kBlockEntries / row) : n;
  for (std::size_t i0 = 0; i0 < n; i0 += rows_per_block) {
    const std::size_t i1 = std::min(n, i0 + rows_per_block);
    for (std::size_t i = i0; i < i1; ++i) {
      const std::size_t* nb = neighbors_.data() + i * row;
      const double ti = theta[i];
      double* a = args + (i - i0) * row;
      for (std::size_t m = 0; m < row; ++m) a[m] = (theta[nb[m]] - ti) - alpha;
    }
    const std::span<double> block(args, (i1 - i0) * row);
    maths::sin(block, block);
    for (std::size_t i = i0; i < i1; ++i) {
      const double* sn = args + (i - i0) * row;
      double s = 0.0;
      double c;
      if (weights_) {
        // Whenever rows are non-empty, row equals k_, so the weights stay aligned with the table
        // entries.
        const double* w = weights_->data() + i * k_;
        for (std::size_t m = 0; m < row; ++m) s += w[m] * sn[m];
        c = K * s;
      } else {
        for (std::size_t m = 0; m < row; ++m) s += sn[m];
        c = scale * s;
      }
      out[i] = c + TAU * freqs_[i];
    }
  }
}

std::expected<CompatRunResult, SimError> OscilloCompat::run(std::uint64_t n_steps, bool record_trajectory,
                                                            std::uint64_t record_interval,
                                                            const std::optional<std::vector<double>>& initial_phase,
                                                            const std::optional<std::vector<double>>& initial_amplitude,
                                                            double dt, std::size_t value_copy_bytes) const {
  const std::size_t n = freqs_.size();
  // dt must be finite and positive. A finite dt that is not positive is also reported as a
  // non-finite error.
  if (!std::isfinite(dt) || !(dt > 0)) return std::unexpected(SimError::non_finite("dt", 0, dt));
  if (record_interval == 0) return std::unexpected(SimError::dimension_mismatch("record_interval", 1, 0));
  if (initial_phase && initial_phase->size() != n)
    return std::unexpected(SimError::dimension_mismatch("initial_phase", n, initial_phase->size()));
  if (initial_amplitude && initial_amplitude->size() != n)
    return std::unexpected(SimError::dimension_mismatch("initial_amplitude", n, initial_amplitude->size()));

  std::vector<double> theta, amp;
  if (initial_phase) {
    theta = *initial_phase;
  } else {
    // The default phases use seed + 1 rather than the seed the frequencies used.
    Seed stream(static_cast<u128>(config_.seed) + 1, 0);
    theta.resize(n);
    for (auto& t : theta) t = stream.next_f64() * TAU;
  }
  amp = initial_amplitude ? *initial_amplitude : std::vector<double>(n, 1.0);

  // The recorded series grow with n_steps: refuse up front what the machine cannot hold, rather
  // than letting the run fill memory step by step.
  // Per record: the order parameter and, with a trajectory, a row of n phases, each value with the
  // caller's copy of it, and 64 bytes for the caller's container of the row (a list object and its slot).
  const std::size_t records = n_steps == 0 ? 0 : size_sum({(n_steps - 1) / record_interval, 2});
  // With a trajectory, each record holds the n phases plus the order parameter.
  const std::size_t values = record_trajectory ? size_sum({n, 1}) : 1;
  const std::size_t record_bytes = size_sum({size_product({values, size_sum({sizeof(double), value_copy_bytes})}),
                                             record_trajectory ? std::size_t{64} : 0});
  require_memory(records, record_bytes);

  CompatRunResult result;
  result.order_parameter.reserve(records);
  if (record_trajectory) result.trajectory_phase.emplace().reserve(size_product({records, n}));
  const auto start = std::chrono::steady_clock::now();
  const double K = config_.coupling_strength, alpha = config_.phase_lag, mu = config_.mu;
  const double nd = static_cast<double>(n);
  std::vector<double> next(n), sn, cs, stage, k1, k2, k3, k4, order_sn, order_cs;
  std::uint64_t counter = 0;
  // A step: a few passes over the oscillators and one over the matrix entries or, for up to four
  // stages, the neighbour table.
  const std::uint64_t entries = csr_ ? csr_->data.size() : interrupt_work({config_.rk4 ? 4u : 1u, neighbors_.size()});
  const std::uint64_t work = interrupt_work({n, 32}) + interrupt_work({entries, 8});
  InterruptCounter stop;
  for (std::uint64_t s = 0; s < n_steps; ++s) {
    // Checked before each step. Stopping discards everything recorded so far.
    if (stop.tick(work)) return std::unexpected(SimError::interrupted());
    switch (config_.mode) {
      case CompatCoupling::MeanField: {
        sn.resize(n);
        cs.resize(n);
        maths::sincos(theta, sn, cs);
        double C = 0.0, S = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
          C += cs[j];
          S += sn[j];
        }
        C = C / nd;
        S = S / nd;
        // ψ and R are the phase and length of the mean field.
        const double psi = maths::atan2(S, C);
        const double R = std::sqrt(S * S + C * C);
        // sin((ψ − θi) − α) for every oscillator in one pass.
        for (std::size_t i = 0; i < n; ++i) sn[i] = (psi - theta[i]) - alpha;
        maths::sin(sn, sn);
        for (std::size_t i = 0; i < n; ++i) {
          const double w = freqs_[i];
          // Explicit Euler step with coupling K·R·sin(ψ − θi − α), wrapped by wrap_phase.
          next[i] = wrap_phase((theta[i] + dt * (TAU * w)) + (dt * w + dt * (K * R * sn[i])));
        }
        break;
      }
      case CompatCoupling::Csr: {
        // sin θj and cos θj in one fused pass; each row summed over its entries in storage order.
        const CsrTriple& m = *csr_;
        sn.resize(n);
        cs.resize(n);
        maths::sincos(theta, sn, cs);
        const std::size_t* indptr = m.indptr.data();
        const std::size_t* indices = m.indices.data();
        const double* data = m.data.data();
        for (std::size_t i = 0; i < n; ++i) {
          double Si = 0.0, Ci = 0.0;
          for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) {
            Si += data[p] * sn[indices[p]];
            Ci += data[p] * cs[indices[p]];
          }
          // cs[i]·Si − sn[i]·Ci equals Σ W_ij sin(θj − θi) by the difference identity, so no sine
          // is computed per entry.
          next[i] = wrap_phase(dt * (cs[i] * Si - sn[i] * Ci) + (theta[i] + dt * (TAU * freqs_[i])));
        }
        break;
      }
      default: {
        // The stage and derivative vectors are sized once and reused by every step.
        k1.resize(n);
        if (!config_.rk4) {
          sparse_derivative(theta, k1);
          for (std::size_t i = 0; i < n; ++i) next[i] = wrap_phase(theta[i] + dt * k1[i]);
        } else {
          const double half = dt * 0.5;
          stage.resize(n);
          k2.resize(n);
          k3.resize(n);
          k4.resize(n);
          // Classic RK4: k2 and k3 are evaluated at half steps from k1 and k2, and k4 at the full
          // step from k3. They are combined with weights 1, 2, 2, 1 over 6.
          sparse_derivative(theta, k1);
          for (std::size_t i = 0; i < n; ++i) stage[i] = theta[i] + half * k1[i];
          sparse_derivative(stage, k2);
          for (std::size_t i = 0; i < n; ++i) stage[i] = theta[i] + half * k2[i];
          sparse_derivative(stage, k3);
          for (std::size_t i = 0; i < n; ++i) stage[i] = theta[i] + dt * k3[i];
          sparse_derivative(stage, k4);
          const double sixth = dt / 6.0;
          for (std::size_t i = 0; i < n; ++i)
            next[i] = wrap_phase(theta[i] + sixth * (((k1[i] + 2.0 * k2[i]) + 2.0 * k3[i]) + k4[i]));
        }
      }
    }
    // Swapping reuses the old phase buffer as the next step's scratch.
    theta.swap(next);
    for (auto& a : amp) {
      // Euler step of da/dt = a(mu − a²), independent of the phases and clamped to the amplitude
      // limits. For example, a = 1 with mu = 1 stays at 1.
      double v = a + (dt * a) * (mu - a * a);
      if (v < AMPLITUDE_MIN) v = AMPLITUDE_MIN;
      if (v > AMPLITUDE_MAX) v = AMPLITUDE_MAX;
      a = v;
    }
    // counter cycles through 0..record_interval−1, so this records the first step of each interval
    // and always the final step.
    if (counter == 0 || s == n_steps - 1) {
      result.order_parameter.push_back(order_parameter(theta, order_sn, order_cs));
      if (record_trajectory) result.trajectory_phase->insert(result.trajectory_phase->end(), theta.begin(), theta.end());
    }
    counter = counter + 1 == record_interval ? 0 : counter + 1;
  }
  const auto end = std::chrono::steady_clock::now();
  // Throughput is oscillator-steps per second. The 1e-12 floor keeps it finite when the run takes
  // no measurable time.
  const double wall = std::max(0.0, std::chrono::duration<double>(end - start).count());
  result.wall_time_s = wall;
  result.throughput = (static_cast<double>(n_steps) * nd) / std::max(wall, 1e-12);
  result.final_phase = std::move(theta);
  result.final_amplitude = std::move(amp);
  return result;
}

// Row i lists its h predecessors, farthest first, then its h successors. For example, n = 6, k = 4
// and i = 0 give 4, 5, 1, 2.
std::expected<std::vector<std::size_t>, SimError> ring_indices(std::uint64_t n, std::uint64_t k,
                                                               std::size_t value_copy_bytes) {
  if (k < 2) return std::unexpected(SimError::invalid_coupling("k must be >= 2, got " + std::to_string(k)));
  if (k % 2 == 1) return std::unexpected(SimError::invalid_coupling("k must be even for ring lattice, got " + std::to_string(k)));
  if (k >= n)
    return std::unexpected(SimError::invalid_coupling("k must be < N, got k=" + std::to_string(k) + ", N=" + std::to_string(n)));
  const std::uint64_t h = k / 2;
  require_memory(size_product({n, k}), size_sum({sizeof(std::size_t), value_copy_bytes}));
  std::vector<std::size_t> table;
  table.reserve(n * k);
  InterruptCounter stop;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stop.tick(k)) return std::unexpected(SimError::interrupted());
    // Adding n before subtracting keeps the unsigned value non-negative. d ≤ h < n, so d % n is d.
    for (std::uint64_t d = h; d >= 1; --d) table.push_back((i + n - d % n) % n);
    for (std::uint64_t d = 1; d <= h; ++d) table.push_back((i + d) % n);
  }
  return table;
}

// Each entry is replaced with probability p_rewire by a uniform index. Two draws are taken per
// entry either way, so the stream's position does not depend on p_rewire. Self-links are then
// moved to i + 1, but duplicates can remain.
bool rewire_in_place(std::vector<std::size_t>& table, std::uint64_t n, std::uint64_t k, Seed& stream, double p_rewire) {
  if (n == 0 || k == 0) return true;
  const double nd = static_cast<double>(n);
  InterruptCounter stop;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stop.tick(interrupt_work({k, 4}))) return false;
    for (std::uint64_t m = 0; m < k; ++m) {
      const double u1 = stream.next_f64();
      const double u2 = stream.next_f64();
      // The modulo keeps the index below n even when sat_u64(u2·n) reaches n.
      if (u1 < p_rewire) table[i * k + m] = sat_u64(u2 * nd) % n;
    }
    for (std::uint64_t m = 0; m < k; ++m)
      if (table[i * k + m] == i) table[i * k + m] = (i + 1) % n;
  }
  return true;
}

std::expected<std::vector<std::size_t>, SimError> small_world_indices(std::uint64_t n, std::uint64_t k,
                                                                      std::uint64_t seed, double p_rewire,
                                                                      std::size_t value_copy_bytes) {
  auto table = ring_indices(n, k, value_copy_bytes);
  if (!table) return table;
  // Uses the same stream key as make's small-world mode, so equal n, k and seed give the same
  // table.
  Seed stream(seed, kSmallWorldKey);
  if (!rewire_in_place(*table, n, k, stream, p_rewire)) return std::unexpected(SimError::interrupted());
  return table;
}

std::expected<std::vector<double>, SimError> cosine_coupling_kernel(std::uint64_t n, std::uint64_t k, double a,
                                                                    std::size_t value_copy_bytes) {
  // Weights are proportional to a·cos(2π·offset/n) + 1 and normalised to sum to 1. The 1/2π factor
  // cancels in the division.
  if (k == 0) return std::unexpected(SimError::invalid_coupling("k must be >= 1 for a cosine kernel"));
  // The k weights and the caller's copy of each.
  require_memory(k, size_sum({sizeof(double), value_copy_bytes}));
  // Entry i's offset: −h … −1, then 1 … h, then h + 1 when k is odd.
  const std::uint64_t h = k / 2;
  // For k = 5 (h = 2), the offsets are −2, −1, 1, 2, 3.
  const auto offset = [h](std::uint64_t i) {
    return i < h ? -static_cast<double>(h - i) : static_cast<double>(i < 2 * h ? i - h + 1 : h + 1);
  };
  std::vector<double> v;
  v.reserve(k);
  const double nd = static_cast<double>(n);
  // Three passes over the k entries (weights, their sum in order, the division), each in pieces
  // between asks of the interrupt probe; a weight's cosine counts as a few units.
  InterruptCounter stop;
  // Runs body in chunks sized by steps_before_ask and ticks once per chunk. It returns false as
  // soon as the probe says stop.
  const auto in_pieces = [&](std::uint64_t work, auto&& body) {
    for (std::size_t i = 0; i < k;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(k - i, stop.steps_before_ask(work)));
      for (const std::size_t end = i + len; i < end; ++i) body(i);
      if (stop.tick(interrupt_work({len, work}))) return false;
    }
    return true;
  };
  double s = 0.0;
  if (!in_pieces(8, [&](std::size_t i) {
        v.push_back((a * std::cos((offset(i) * TAU) / nd) + 1.0) / TAU);
      }) ||
      !in_pieces(1, [&](std::size_t i) { s += v[i]; }) || !in_pieces(1, [&](std::size_t i) { v[i] = v[i] / s; }))
    return std::unexpected(SimError::interrupted());
  return v;
}

std::expected<std::vector<double>, SimError> gaussian_bump_ic(std::uint64_t n, std::uint64_t seed, double a0, double sigma_ratio, double phi0,
                                     double noise_amp, std::size_t value_copy_bytes) {
  require_memory(n, size_sum({sizeof(double), value_copy_bytes}));
  Seed stream(seed, kGaussianBumpKey);
  std::vector<double> out(n);
  const double nd = static_cast<double>(n);
  const double c = sigma_ratio * nd;
  const double mid = nd * 0.5;
  InterruptCounter stop;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stop.tick(4)) return std::unexpected(SimError::interrupted());
    const double u = stream.next_f64();
    const double d = static_cast<double>(i) - mid;
    // c·(c + c) is 2c², so this is a Gaussian centred at n/2 with width sigma_ratio·n. The noise
    // term (u − 0.5)·2·noise_amp lies in [−noise_amp, noise_amp).
    const double g = std::exp(-(d * d) / (c * (c + c)));
    out[i] = wrap_phase((phi0 + a0 * g) + noise_amp * ((u - 0.5) + (u - 0.5)));
  }
  return out;
}

std::expected<std::vector<double>, SimError> half_sync_half_random_ic(std::uint64_t n, std::uint64_t seed, double sync_phase, double noise_amp,
                                             std::size_t value_copy_bytes) {
  require_memory(n, size_sum({sizeof(double), value_copy_bytes}));
  Seed stream(seed, kHalfSyncKey);
  std::vector<double> out(n);
  InterruptCounter stop;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stop.tick(4)) return std::unexpected(SimError::interrupted());
    const double u = stream.next_f64();
    // The first floor(n/2) oscillators sit near sync_phase; for n = 5 those are indices 0 and 1.
    // The fmod keeps the random phases below 2π.
    if (i < n / 2)
      out[i] = wrap_phase(sync_phase + noise_amp * ((u - 0.5) + (u - 0.5)));
    else
      out[i] = std::fmod(u * TAU, TAU);
  }
  return out;
}

std::expected<std::vector<double>, SimError> chimera_initial_condition(std::uint64_t n, std::uint64_t seed, std::size_t value_copy_bytes) {
  require_memory(n, size_sum({sizeof(double), value_copy_bytes}));
  Seed stream(seed, kChimeraKey);
  std::vector<double> out(n);
  // With n = 1 the denominator is 1, so x stays defined.
  const double denom = static_cast<double>(std::max<std::uint64_t>(n, 2) - 1);
  InterruptCounter stop;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (stop.tick(4)) return std::unexpected(SimError::interrupted());
    const double u = stream.next_f64();
    const double x = static_cast<double>(i) / denom;
    const double d = x - 0.5;
    // x runs from 0 to 1 across the indices. The spread is ±3 at the centre and only about ±0.0017
    // at the ends, and the value is not wrapped.
    out[i] = (6.0 * std::exp(-30.0 * (d * d))) * (u - 0.5);
  }
  return out;
}

}  // namespace velk::sim
