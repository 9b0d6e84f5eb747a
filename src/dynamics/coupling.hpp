// Coupling: the phase k-nearest-neighbour index, coupling modes and fixed topologies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dynamics/seed.hpp"
#include "dynamics/state.hpp"

namespace velk {

// Oscillators in circular phase order (IEEE total order, ties by smaller index); oscillator i
// takes floor(k/2) predecessors (-1, -2, ...) then k - floor(k/2) successors (+1, +2, ...).
// List i belongs to oscillator i. Errors: Empty, InvalidK (k >= N), NonFinite for `phase`.
std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index(
    std::span<const double> phase, std::size_t k);

// Below this size the phase sort runs on the calling thread.
inline constexpr std::size_t KNN_PARALLEL_MIN = 4096;

// Working storage of the index, reused from one build to the next by callers that rebuild it
// often (model evaluations); `table` holds the result of build_phase_knn_table.
struct KnnScratch {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed, moved;
  std::vector<std::size_t> sorted, rank, table;
  std::vector<std::size_t> hint;  // the last order found, where the next sort starts
};

// The same index as one flat row-major table of N·k entries in `scratch.table` (list i at
// [i·k, (i+1)·k)), for the models' hot path: no allocation once the scratch has grown.
std::expected<void, StateError> build_phase_knn_table(std::span<const double> phase, std::size_t k,
                                                      KnnScratch& scratch);

// The index's ring itself, after the same checks: the oscillators in circular phase order
// (element p is the oscillator at position p). List i is then the oscillators at positions
// rank(i) - 1, ..., rank(i) - floor(k/2), rank(i) + 1, ..., rank(i) + k - floor(k/2), mod N.
std::expected<std::vector<std::size_t>, StateError> build_phase_knn_order(
    std::span<const double> phase, std::size_t k);

// The same index with the sort forced onto one path (tests compare the two).
std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index_with(
    std::span<const double> phase, std::size_t k, bool parallel);

// How the oscillators of a model are coupled. Nothing is validated here: the models check the
// matrix and k against the population they evaluate.
struct CouplingMode {
  enum class Kind { MeanField, Full, SparseKnn };
  Kind kind = Kind::MeanField;
  std::optional<std::vector<double>> matrix;  // Full: N*N row-major, row i = weights onto i
  std::optional<std::size_t> k;               // SparseKnn: neighbour count

  static CouplingMode mean_field() { return {}; }
  static CouplingMode full(std::optional<std::vector<double>> matrix = std::nullopt) {
    return {Kind::Full, std::move(matrix), std::nullopt};
  }
  static CouplingMode sparse_knn(std::optional<std::size_t> k = std::nullopt) {
    return {Kind::SparseKnn, std::nullopt, k};
  }
  std::string variant() const;  // "mean_field" / "full" / "sparse_knn"
  std::string repr() const;
};

// The neighbour count of a sparse mode for a population of n >= 2 when none is given:
// min(max(ceil(log2 n), 1), n - 1).
std::size_t default_sparse_k(std::size_t n);

// The work of one model evaluation of n oscillators coupled this way, in the units of the
// interrupt counter (base/interrupt.hpp): a few per oscillator, plus the pair terms of a matrix
// or the neighbour terms and phase-order sort of the sparse mode. Saturates instead of wrapping.
std::uint64_t coupling_work(const CouplingMode& mode, std::size_t n);

struct CouplingError {
  enum class Kind { InvalidSize, InvalidParameter, Interrupted };
  Kind kind = Kind::InvalidSize;
  std::string parameter;
  double value = 0;
  std::uint64_t n = 0;

  static CouplingError invalid_size(std::uint64_t n) { return {Kind::InvalidSize, {}, 0, n}; }
  static CouplingError invalid_parameter(std::string name, double value, std::uint64_t n) {
    return {Kind::InvalidParameter, std::move(name), value, n};
  }
  // The interrupt probe stopped the build: "interrupted".
  static CouplingError interrupted() { return {Kind::Interrupted, {}, 0, 0}; }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// The dense builders refuse with MemoryRefusal a matrix that cannot be held: n·n values of
// sizeof(double) + value_copy_bytes each (the caller's copy of a value, if it makes one).
// Every off-diagonal entry K / n (the weight divides by n, not n - 1).
std::expected<std::vector<double>, CouplingError> build_all_to_all(std::size_t n, double coupling_strength,
                                                                   std::size_t value_copy_bytes = 0);
// Ring of min(k_ring, n - 1) neighbours (lowest bit cleared), weight K / that count.
std::expected<std::vector<double>, CouplingError> build_ring(std::size_t n, std::size_t k_ring,
                                                             double coupling_strength, std::size_t value_copy_bytes = 0);

// A fixed coupling graph; builds its dense N×N row-major weight matrix on demand.
struct Topology {
  enum class Kind { AllToAll, Ring, SmallWorld };
  Kind kind = Kind::AllToAll;
  std::size_t k_ring = 0;
  double rewire_prob = 0;
  Seed seed;  // small world only: its own copy, never advanced

  static Topology all_to_all() { return {}; }
  static Topology ring(std::size_t k_ring) { return {Kind::Ring, k_ring, 0, Seed()}; }
  static Topology small_world(std::size_t k_ring, double rewire_prob, const Seed& seed) {
    return {Kind::SmallWorld, k_ring, rewire_prob, seed};
  }
  std::expected<std::vector<double>, CouplingError> build_matrix(std::size_t n, double coupling_strength,
                                                                 std::size_t value_copy_bytes = 0) const;
  std::string repr() const;
};

}  // namespace velk
