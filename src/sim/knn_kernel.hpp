// The float32 sparse k-NN coupling derivatives, with their CSR neighbour graph, in the
// arithmetic of the compatibility kernels: per-oscillator values in float32, neighbour sums in
// float64 rounded once. The coupling utilities call it for their one-shot k-NN step; errors
// carry the kernel's own message texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velk::sim::knn_kernel {

struct KernelError {
  std::string text;
  std::string message() const { return text; }
};

// Rows of neighbours: row i is indices[indptr[i] .. indptr[i+1]).
struct Graph {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::size_t n = 0;
};

// Validates and takes over the CSR arrays: n >= 1, indptr of n+1 entries starting at 0,
// non-decreasing, ending at the index count; every index < n.
std::expected<Graph, KernelError> graph_from_csr(std::size_t n, std::vector<std::uint32_t> indptr,
                                                 std::vector<std::uint32_t> indices);

struct Params {
  float k = 0, decay = 0, gamma = 0;
};

struct Derivatives {
  std::vector<float> dphase, damplitude, dfrequency;
};

std::expected<Derivatives, KernelError> derivatives(std::span<const float> phase, std::span<const float> amplitude,
                                                    std::span<const float> frequency, const Graph& graph,
                                                    const Params& p);

}  // namespace velk::sim::knn_kernel
