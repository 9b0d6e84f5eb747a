/*
 * Validates a CSR neighbour graph and evaluates the float32 k-NN coupling derivatives over it.
 * graph_from_csr must come first, because derivatives trusts that indptr is monotone and every
 * index is below n, and checks only that graph.n matches the inputs. For each oscillator it sums
 * amplitude-weighted sine and cosine differences over the neighbours, scaled by k over the degree.
 * Those sums feed the phase, amplitude and frequency derivatives.
 */
#include "sim/knn_kernel.hpp"

#include <cmath>

#include "dynamics/text.hpp"

namespace velk::sim::knn_kernel {
namespace {

// Lets every check return its error directly from functions that return std::expected.
std::unexpected<KernelError> fail(std::string text) { return std::unexpected(KernelError{std::move(text)}); }

std::unexpected<KernelError> bad_indptr(const std::string& detail) { return fail("invalid CSR indptr: " + detail); }

}  // namespace

std::expected<Graph, KernelError> graph_from_csr(std::size_t n, std::vector<std::uint32_t> indptr,
                                                 std::vector<std::uint32_t> indices) {
  using std::to_string;
  // Checks run in order and the first failure is the one reported.
  if (n == 0) return fail("oscillator population is empty");
  if (indptr.size() != n + 1)
    return bad_indptr("expected length " + to_string(n + 1) + ", got " + to_string(indptr.size()));
  if (indptr[0] != 0) return bad_indptr("indptr[0] must be 0, got " + to_string(indptr[0]));
  for (std::size_t i = 1; i < indptr.size(); ++i)
    if (indptr[i] < indptr[i - 1])
      return bad_indptr("indptr must be non-decreasing, got " + to_string(indptr[i - 1]) + " then " +
                        to_string(indptr[i]));
  // Monotonicity is already checked here, so indptr[n] is the largest entry and every row's slice
  // lies inside indices.
  if (indptr[n] != indices.size())
    return bad_indptr("indptr[n] = " + to_string(indptr[n]) + " does not match indices.len() = " +
                      to_string(indices.size()));
  // Only the range is checked, so duplicate neighbours and self-loops pass.
  for (std::uint32_t j : indices)
    if (j >= n) return fail("neighbor index " + to_string(j) + " out of range for n = " + to_string(n));
  Graph g;
  g.indptr = std::move(indptr);
  g.indices = std::move(indices);
  g.n = n;
  return g;
}

std::expected<Derivatives, KernelError> derivatives(std::span<const float> phase, std::span<const float> amplitude,
                                                    std::span<const float> frequency, const Graph& graph,
                                                    const Params& p) {
  using std::to_string;
  const std::size_t n = phase.size();
  // The length check comes before the empty check, so empty and non-empty inputs of different
  // lengths report a mismatch.
  if (amplitude.size() != n || frequency.size() != n)
    return fail("input length mismatch: phase=" + to_string(n) + ", amplitude=" + to_string(amplitude.size()) +
                ", frequency=" + to_string(frequency.size()));
  if (n == 0) return fail("oscillator population is empty");
  if (graph.n != n)
    return fail("graph size (" + to_string(graph.n) + ") does not match oscillator count (" + to_string(n) + ")");
  const std::pair<const char*, float> params[] = {{"k", p.k}, {"decay", p.decay}, {"gamma", p.gamma}};
  for (const auto& [name, v] : params)
    if (!std::isfinite(v)) return fail(std::string("non-finite parameter: ") + name + " = " + text::num(v));

  // Sines and cosines once per oscillator, in single precision.
  std::vector<float> s(n), c(n);
  // Each sine and cosine is computed once, so the neighbour loop uses the difference identities
  // instead of trigonometry per edge.
  for (std::size_t i = 0; i < n; ++i) ::sincosf(phase[i], &s[i], &c[i]);

  Derivatives d;
  d.dphase.resize(n);
  d.damplitude.resize(n);
  d.dfrequency.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t begin = graph.indptr[i], end = graph.indptr[i + 1];
    const std::uint32_t deg = end - begin;
    float t = 0.0f, u = 0.0f;
    if (deg > 0) {
      // Weight k/deg in double. For example, k = 2 and deg = 4 give 0.5 per neighbour.
      const double w = static_cast<double>(p.k) / static_cast<double>(deg);
      const float ci = c[i], si = s[i];
      double S = 0.0, C = 0.0;
      for (std::uint32_t q = begin; q < end; ++q) {
        const std::uint32_t j = graph.indices[q];
        // sin(θj − θi) = cos θi sin θj − sin θi cos θj, and likewise for the cosine, both formed
        // in float.
        const float sin_diff = ci * s[j] - si * c[j];
        const float cos_diff = ci * c[j] + si * s[j];
        const double aj = static_cast<double>(amplitude[j]);
        // Each float term is widened and accumulated in double, then rounded to float only once
        // when the row is done.
        S += (w * static_cast<double>(sin_diff)) * aj;
        C += (w * static_cast<double>(cos_diff)) * aj;
      }
      t = static_cast<float>(S);
      u = static_cast<float>(C);
    }
    // A row with no neighbours leaves t = u = 0, so dphase is the frequency alone and damplitude
    // is −decay·amplitude.
    d.dphase[i] = t + frequency[i];
    d.damplitude[i] = u - p.decay * amplitude[i];
    // t already carries k/deg, so this divides by the degree a second time: gamma·k·sum/deg².
    d.dfrequency[i] = deg > 0 ? (p.gamma * t) / static_cast<float>(deg) : 0.0f;
  }
  return d;
}

}  // namespace velk::sim::knn_kernel
