// The reference oscillator simulation: five coupling modes, Euler/RK4, order-parameter
// recording; plus the ring/small-world topologies, the cosine kernel and seeded initial
// conditions for simulation studies.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dynamics/seed.hpp"
#include "sim/error.hpp"

namespace velk::sim {

// Stream keys of the single-integer seeds (ASCII mnemonics read big-endian).
inline constexpr std::uint64_t kKnnKey = 0x6b6e6e00;         // "knn"
inline constexpr std::uint64_t kCsrKey = 0x63737200;         // "csr"
inline constexpr std::uint64_t kSmallWorldKey = 0x73770000;  // "sw"
inline constexpr std::uint64_t kGaussianBumpKey = 0x67620000;
inline constexpr std::uint64_t kHalfSyncKey = 0x68730000;
inline constexpr std::uint64_t kChimeraKey = 0x69630000;

// One Gaussian from two uniform draws (the second Box-Muller value is never used).
double gaussian(Seed& stream);

enum class CompatCoupling { MeanField, SparseKnn, Csr, Ring, SmallWorld };
std::expected<CompatCoupling, SimError> parse_coupling(const std::string& mode);

struct OscilloCompatConfig {
  std::optional<std::vector<double>> coupling_weights;
  std::uint64_t n = 0;
  double coupling_strength = 0;
  std::uint64_t k_neighbors = 0;
  double sparsity = 0;
  double mu = 0;
  double freq_mean = 0;
  double freq_std = 0;
  double phase_lag = 0;
  double p_rewire = 0;
  std::uint64_t seed = 0;
  bool rk4 = false;
  CompatCoupling mode = CompatCoupling::MeanField;
};

struct CompatRunResult {
  std::vector<double> final_phase, final_amplitude, order_parameter;
  // The recorded phases, one row of n after another (a row per order parameter).
  std::optional<std::vector<double>> trajectory_phase;
  double wall_time_s = 0, throughput = 0;
};

struct CsrTriple {
  std::vector<std::size_t> indptr, indices;
  std::vector<double> data;
};

class OscilloCompat {
 public:
  static std::expected<OscilloCompat, SimError> make(OscilloCompatConfig config);
  // value_copy_bytes: what the caller adds per recorded value when it converts the records into
  // its own form; the memory check made before the run counts it with the records.
  std::expected<CompatRunResult, SimError> run(std::uint64_t n_steps, bool record_trajectory,
                                               std::uint64_t record_interval,
                                               const std::optional<std::vector<double>>& initial_phase,
                                               const std::optional<std::vector<double>>& initial_amplitude,
                                               double dt, std::size_t value_copy_bytes = 0) const;
  // Phase derivative of the neighbour-table modes, into `out` (the length of theta).
  void sparse_derivative(std::span<const double> theta, std::span<double> out) const;

  const std::vector<double>& freqs() const { return freqs_; }
  const std::vector<std::size_t>& neighbors() const { return neighbors_; }
  std::size_t k() const { return k_; }

 private:
  std::vector<double> freqs_;
  std::vector<std::size_t> neighbors_;
  OscilloCompatConfig config_;
  std::optional<std::vector<double>> weights_;
  std::optional<CsrTriple> csr_;
  std::size_t k_ = 0;
};

// The tables, kernels and initial conditions below refuse with MemoryRefusal a result that cannot
// be held with the caller's copy of each value (value_copy_bytes, if it makes one).
std::expected<std::vector<std::size_t>, SimError> ring_indices(std::uint64_t n, std::uint64_t k,
                                                               std::size_t value_copy_bytes = 0);
// False when the interrupt probe stopped it (the table then half rewired).
bool rewire_in_place(std::vector<std::size_t>& table, std::uint64_t n, std::uint64_t k, Seed& stream, double p_rewire);
std::expected<std::vector<std::size_t>, SimError> small_world_indices(std::uint64_t n, std::uint64_t k,
                                                                      std::uint64_t seed, double p_rewire,
                                                                      std::size_t value_copy_bytes = 0);
std::expected<std::vector<double>, SimError> cosine_coupling_kernel(std::uint64_t n, std::uint64_t k, double a,
                                                                    std::size_t value_copy_bytes = 0);
std::expected<std::vector<double>, SimError> gaussian_bump_ic(std::uint64_t n, std::uint64_t seed, double a0, double sigma_ratio, double phi0,
                                     double noise_amp, std::size_t value_copy_bytes = 0);
std::expected<std::vector<double>, SimError> half_sync_half_random_ic(std::uint64_t n, std::uint64_t seed, double sync_phase, double noise_amp,
                                             std::size_t value_copy_bytes = 0);
std::expected<std::vector<double>, SimError> chimera_initial_condition(std::uint64_t n, std::uint64_t seed, std::size_t value_copy_bytes = 0);

}  // namespace velk::sim
