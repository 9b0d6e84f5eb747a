// The continuous band network: one population split into frequency bands by its freq_band
// labels, a Kuramoto model per band, and slow→fast phase-amplitude coupling between bands.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "dynamics/coupling.hpp"
#include "dynamics/models.hpp"
#include "dynamics/pac.hpp"
#include "dynamics/seed.hpp"
#include "dynamics/state.hpp"

namespace velk {

struct BandError {
  enum class Kind {
    State,
    NoBands,
    EmptyBand,
    TotalMismatch,
    LabelsMissing,
    LabelOutOfRange,
    BandCountMismatch,
    NonFiniteParameter,
    ParameterCountMismatch,
    BadPacPair,
  };
  Kind kind = Kind::NoBands;
  StateError state;
  std::uint64_t a = 0, b = 0, c = 0;  // the case's integers, in display order
  std::string name;
  double value = 0;

  static BandError wrap(StateError e) { return {Kind::State, std::move(e), 0, 0, 0, {}, 0}; }
  // The interrupt probe stopped the call (a wrapped interrupted state error).
  bool is_interrupted() const { return kind == Kind::State && state.is_interrupted(); }
  static BandError no_bands() { return {Kind::NoBands, {}, 0, 0, 0, {}, 0}; }
  static BandError empty_band(std::uint64_t band) { return {Kind::EmptyBand, {}, band, 0, 0, {}, 0}; }
  static BandError total_mismatch(std::uint64_t expected, std::uint64_t actual) {
    return {Kind::TotalMismatch, {}, expected, actual, 0, {}, 0};
  }
  static BandError labels_missing() { return {Kind::LabelsMissing, {}, 0, 0, 0, {}, 0}; }
  static BandError label_out_of_range(std::uint64_t osc, std::uint32_t label, std::uint64_t bands) {
    return {Kind::LabelOutOfRange, {}, osc, label, bands, {}, 0};
  }
  static BandError band_count_mismatch(std::uint64_t band, std::uint64_t expected,
                                       std::uint64_t actual) {
    return {Kind::BandCountMismatch, {}, band, expected, actual, {}, 0};
  }
  static BandError non_finite_parameter(std::string name, double v) {
    return {Kind::NonFiniteParameter, {}, 0, 0, 0, std::move(name), v};
  }
  static BandError parameter_count_mismatch(std::uint64_t sizes, std::uint64_t params) {
    return {Kind::ParameterCountMismatch, {}, sizes, params, 0, {}, 0};
  }
  static BandError bad_pac_pair(std::uint64_t band, std::uint64_t bands) {
    return {Kind::BadPacPair, {}, band, bands, 0, {}, 0};
  }
  std::string message() const;
};

struct BandParams {
  CouplingMode coupling_mode;
  double coupling_strength = 0;
  double decay_rate = 0;  // also the relaxation rate of the PAC term on this band
  double freq_adaptation_rate = 0;

  std::expected<KuramotoOscillator, StateError> model(std::size_t n) const;
};

struct PacPair {
  std::size_t slow_band = 0;
  std::size_t fast_band = 0;
  PhaseAmplitudeCoupling pac_coupling;
  double phase_offset = 0;
};

class BandNetwork final : public Dynamics {
 public:
  static std::expected<BandNetwork, BandError> make(std::vector<std::size_t> band_sizes,
                                                    std::vector<BandParams> band_params,
                                                    std::vector<PacPair> pac_pairs);

  const std::vector<std::size_t>& band_sizes() const { return band_sizes_; }
  const std::vector<BandParams>& band_params() const { return band_params_; }
  const std::vector<PacPair>& pac_pairs() const { return pac_pairs_; }
  std::size_t n_bands() const { return band_sizes_.size(); }
  std::size_t total_oscillators() const { return total_; }

  // For each band, the indices of the oscillators carrying its label, in increasing order.
  std::expected<std::vector<std::vector<std::size_t>>, BandError> partition_state(
      const OscillatorState& state) const;
  // floor(mean frequency of the last band / mean of band 0); 0 for one band.
  std::expected<std::uint64_t, BandError> theoretical_capacity(const OscillatorState& state) const;

  std::expected<StateDerivatives, StateError> compute_derivatives(
      const OscillatorState& state) const override;
  std::expected<void, StateError> derivatives_into(const OscillatorState& state, DerivativeSpans out,
                                                   EvalScratch& scratch) const override;
  std::unique_ptr<Dynamics> clone() const override { return std::make_unique<BandNetwork>(*this); }
  // Every band's own evaluation and the relabelling of the whole state.
  std::uint64_t evaluation_work(std::size_t n) const override;
  std::string repr() const;

 private:
  std::vector<std::size_t> band_sizes_;
  std::vector<BandParams> band_params_;
  std::vector<PacPair> pac_pairs_;
  std::vector<KuramotoOscillator> models_;  // band b's model, built once from its parameters
  std::size_t total_ = 0;
};

std::expected<BandNetwork, BandError> theta_gamma_network(std::size_t n_theta, std::size_t n_gamma,
                                                          BandParams theta_params,
                                                          BandParams gamma_params,
                                                          PhaseAmplitudeCoupling pac,
                                                          double phase_offset);

std::expected<BandNetwork, BandError> delta_theta_gamma_network(
    std::size_t n_delta, std::size_t n_theta, std::size_t n_gamma, BandParams delta_params,
    BandParams theta_params, BandParams gamma_params, PhaseAmplitudeCoupling pac_dt,
    PhaseAmplitudeCoupling pac_tg, double offset_dt, double offset_tg);

// A labelled state in band order: per oscillator one phase draw, then one frequency draw from
// its band's range (the midpoint, without a draw, for an empty or non-finite range).
std::expected<OscillatorState, StateError> create_band_state(
    const BandNetwork& network, const std::vector<std::pair<double, double>>& freq_ranges,
    Seed& seed);

}  // namespace velk
