// Float32 sparse k-nearest-neighbour coupling derivatives over a CSR neighbour list; the
// per-row neighbour sums are accumulated in float64.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dynamics/state.hpp"
#include "kernels/buffers.hpp"

namespace velk::kernels {

// One error type for every kind. Each factory fills the fields its kind's message reads and leaves
// the rest at zero or empty.
struct SparseKnnError {
  enum class Kind {
    LengthMismatch,
    Empty,
    GraphSize,
    InvalidIndptr,
    IndexOutOfRange,
    NonFiniteParameter,
    NeighborIndex,
    DeviceReadBack,
    BackendUnavailable,
    DeviceBufferCount,
    Interrupted,
  };
  Kind kind = Kind::Empty;
  std::uint64_t phase_len = 0, amplitude_len = 0, frequency_len = 0;
  // graph_n and n hold the graph and oscillator sizes for GraphSize, and the state and derivative
  // counts for DeviceBufferCount. n is also the bound in IndexOutOfRange.
  std::uint64_t graph_n = 0, n = 0, index = 0;
  std::string detail;  // indptr detail, parameter name or backend text
  float value = 0;
  // Set only by neighbor_index; message prints nothing after its prefix when this is empty.
  std::optional<StateError> state;  // NeighborIndex

  static SparseKnnError length_mismatch(std::uint64_t phase, std::uint64_t amplitude,
                                        std::uint64_t frequency);
  static SparseKnnError empty();
  static SparseKnnError graph_size(std::uint64_t graph_n, std::uint64_t n);
  static SparseKnnError invalid_indptr(std::string detail);
  static SparseKnnError index_out_of_range(std::uint64_t index, std::uint64_t n);
  static SparseKnnError non_finite_parameter(std::string name, float value);
  static SparseKnnError neighbor_index(StateError error);
  static SparseKnnError device_read_back();
  static SparseKnnError backend_unavailable(std::string detail);
  // "device buffer count mismatch": state oscillators, derivative oscillators
  static SparseKnnError device_buffer_count(std::uint64_t state_n, std::uint64_t derivs_n);
  // The interrupt probe stopped the evaluation: "interrupted".
  static SparseKnnError interrupted();
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

// Row i's neighbours are indices[indptr[i] .. indptr[i+1]).
class SparseKnnGraph {
 public:
  // Takes both vectors by value and moves them into the graph only when every CSR check passes.
  static std::expected<SparseKnnGraph, SparseKnnError> from_csr(std::size_t n,
                                                                std::vector<std::uint32_t> indptr,
                                                                std::vector<std::uint32_t> indices);
  std::size_t n() const { return n_; }
  const std::vector<std::uint32_t>& indptr() const { return indptr_; }
  const std::vector<std::uint32_t>& indices() const { return indices_; }

 private:
  // Private, so every graph comes out of from_csr and its checks.
  SparseKnnGraph() = default;
  std::vector<std::uint32_t> indptr_, indices_;
  // indptr_ holds n_ + 1 entries, and its last entry equals indices_.size().
  std::size_t n_ = 0;
};

struct SparseKnnParams {
  float k = 0;  // coupling strength K
  float decay = 0;
  float gamma = 0;
};

// phase, amplitude and frequency must each be as long as graph.n(). dfrequency is gamma times the
// phase coupling sum, divided by the row's degree.
std::expected<Derivatives32, SparseKnnError> sparse_knn_derivatives_cpu(
    std::span<const float> phase, std::span<const float> amplitude,
    std::span<const float> frequency, const SparseKnnGraph& graph, const SparseKnnParams& params);

}  // namespace velk::kernels
