// Coupling utilities for comparison studies (seeded k-NN tables, random dense/CSR coupling
// matrices, one-shot CSR and sparse k-NN coupling steps), the coupling-parameter sweep over the
// delta/theta/gamma band network, and the phase-to-rate conversion.
#pragma once
#include "base/memory.hpp"
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "dynamics/seed.hpp"
#include "sim/csr_coupling.hpp"
#include "sim/oscillo_compat.hpp"

namespace velk {
struct StateError;
struct BandError;
struct PacError;
struct IntegrateError;
namespace metrics { struct MetricError; }
namespace kernels { struct SparseKnnError; }
}  // namespace velk

namespace velk::sim {

struct CompatError {
  enum class Kind {
    Empty,                 // "`{}` must not be empty"
    LengthMismatch,        // "length mismatch: `{}` expected {}, got {}"
    NonFinite,             // "non-finite value in `{}` at index {}: {}"
    InvalidValue,          // "invalid `{}` value {}: expected {}"
    InvalidNeighborCount,  // "invalid neighbor count k={} for n={}; expected 1 <= k < n"
    SizeOverflow,          // "size overflow while computing `{}`"
    OutsideF32,            // "`{}` value at index {} is outside the finite f32 range: {}"
    Wrapped,               // another library's error: its own message, unchanged
    Interrupted,           // "interrupted": the interrupt probe stopped a long loop
  };
  Kind kind = Kind::Empty;
  std::string name;  // field name, or the wrapped error's message
  std::uint64_t a = 0, b = 0;
  double x = 0;
  std::string expectation;

  static CompatError empty(std::string name) {
    CompatError e;
    e.kind = Kind::Empty;
    e.name = std::move(name);
    return e;
  }
  static CompatError length_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
    CompatError e;
    e.kind = Kind::LengthMismatch;
    e.name = std::move(name);
    e.a = expected;
    e.b = got;
    return e;
  }
  static CompatError non_finite(std::string name, std::uint64_t index, double value) {
    CompatError e;
    e.kind = Kind::NonFinite;
    e.name = std::move(name);
    e.a = index;
    e.x = value;
    return e;
  }
  static CompatError invalid_value(std::string name, double value, std::string expectation) {
    CompatError e;
    e.kind = Kind::InvalidValue;
    e.name = std::move(name);
    e.x = value;
    e.expectation = std::move(expectation);
    return e;
  }
  static CompatError invalid_neighbor_count(std::uint64_t n, std::uint64_t k) {
    CompatError e;
    e.kind = Kind::InvalidNeighborCount;
    e.a = n;
    e.b = k;
    return e;
  }
  static CompatError size_overflow(std::string name) {
    CompatError e;
    e.kind = Kind::SizeOverflow;
    e.name = std::move(name);
    return e;
  }
  static CompatError outside_f32(std::string name, std::uint64_t index, double value) {
    CompatError e;
    e.kind = Kind::OutsideF32;
    e.name = std::move(name);
    e.a = index;
    e.x = value;
    return e;
  }
  // Another library's error, reported with its own text and no prefix: the simulation, state,
  // band-network, phase-amplitude coupling, integration, metric and sparse k-NN kernel errors.
  // Nothing inspects them further, so only the text is kept; an interrupted run stays one.
  template <class E>
    requires std::same_as<E, SimError> || std::same_as<E, StateError> || std::same_as<E, BandError> ||
             std::same_as<E, PacError> || std::same_as<E, IntegrateError> ||
             std::same_as<E, metrics::MetricError> || std::same_as<E, kernels::SparseKnnError>
  static CompatError wrap(const E& inner) {
    if constexpr (requires { inner.is_interrupted(); })
      if (inner.is_interrupted()) return interrupted();
    CompatError e;
    e.kind = Kind::Wrapped;
    e.name = inner.message();
    return e;
  }
  static CompatError interrupted() {
    CompatError e;
    e.kind = Kind::Interrupted;
    return e;
  }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// A validated neighbour table: n >= 2, 1 <= k < n, n*k entries; row i holds k distinct
// oscillators other than i.
class KnnNeighbors {
 public:
  static std::expected<KnnNeighbors, CompatError> from_indices(std::size_t n, std::size_t k,
                                                               std::vector<std::size_t> table);
  const std::vector<std::size_t>& table() const { return table_; }
  std::size_t n() const { return n_; }
  std::size_t k() const { return k_; }

 private:
  friend std::expected<KnnNeighbors, CompatError> build_knn_neighbors(std::size_t, std::size_t, Seed&);
  std::vector<std::size_t> table_;
  std::size_t n_ = 0, k_ = 0;
};

// k random distinct neighbours per row (a partial Fisher-Yates shuffle of the other
// oscillators); the seed ends advanced by n*k draws.
std::expected<KnnNeighbors, CompatError> build_knn_neighbors(std::size_t n, std::size_t k, Seed& seed);

// What sparse_coupling_matrix holds for n oscillators at a sparsity in [0, 1): the expected number
// of stored entries ((1 - sparsity) of each row, rounded up), the bytes of the sparse copy (an
// index and a value per entry, its vectors up to twice that while they grow) and the builder's
// peak (the dense mask and weights, with the sparse copy growing behind the weights). Throws
// MemoryRefusal when a count overflows.
struct CouplingFootprint {
  std::size_t entries = 0, sparse_bytes = 0, peak_bytes = 0;
};
CouplingFootprint sparse_coupling_footprint(std::size_t n, double sparsity);

// A random coupling matrix whose entries are present where a uniform mask exceeds `sparsity`,
// with half-normal magnitudes scaled by K/n; zero diagonal. Advances the seed.
std::expected<SparseCoupling, CompatError> sparse_coupling_matrix(std::size_t n, bool symmetric, Seed& seed,
                                                                  double sparsity, double coupling_strength);

// The matrix as n x n row-major values. Interrupted: "interrupted".
std::expected<std::vector<double>, CompatError> coupling_to_dense(const SparseCoupling& w);

// sum_j W_ij sin(th_j - th_i) per oscillator.
std::expected<std::vector<double>, CompatError> csr_coupling_step(std::span<const double> phase,
                                                                  const SparseCoupling& w);
// The same over a validated view of CSR arrays owned by the caller (no copy of the matrix).
std::expected<std::vector<double>, CompatError> csr_coupling_step(std::span<const double> phase, const CsrView& w);
// The same straight from the caller's CSR arrays (n = indptr.size() - 1, no copy): the errors,
// in their order, of validate_csr (wrapped) and then of the step, with the matrix read once when
// everything is valid.
std::expected<std::vector<double>, CompatError> csr_coupling_step(std::span<const double> phase,
                                                                  std::span<const std::size_t> indptr,
                                                                  std::span<const std::size_t> indices,
                                                                  std::span<const double> data);

// (K/k) sum_j sin(th_j - th_i) over the table's neighbours in float32 kernel arithmetic,
// widened to float64. The amplitudes are validated but do not enter the result.
std::expected<std::vector<double>, CompatError> sparse_knn_coupling_step(std::span<const double> phase,
                                                                         std::span<const double> amplitude,
                                                                         const KnnNeighbors& neighbors,
                                                                         double coupling_strength);

// ---- coupling-parameter sweep

struct CouplingParamSweepResult {
  double K = 0;
  double m = 0;
  double r_delta = 0, r_theta = 0, r_gamma = 0;
};

// For every (K, m), K-major: the delta/theta/gamma network with sparse k-NN bands of strength K
// and PAC depth m, integrated by RK4 from the same seeded state; the order parameter of each
// band's final phases. The seed is only read (each point draws from its own copy).
std::expected<std::vector<CouplingParamSweepResult>, CompatError> sweep_coupling_params(
    std::uint64_t n_oscillators, std::span<const double> k_values, std::span<const double> m_values,
    std::uint64_t n_steps, double dt, const Seed& seed);

// ---- phase-to-rate conversion

enum class RateMode { Soft, Hard, Annealed };

std::vector<double> softmax(std::span<const double> values, double temperature);
std::vector<double> hard_topk(std::span<const double> values, std::size_t k);
std::expected<std::vector<double>, CompatError> phase_to_rate(std::span<const double> phase,
                                                              std::span<const double> amplitude, RateMode mode,
                                                              double sparsity, double temperature);


}  // namespace velk::sim
