// Oscillator state (struct of arrays), its derivatives and the sanitising rules shared by
// every model, integrator and kernel of the system.
#pragma once
#include <cmath>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "dynamics/seed.hpp"

namespace velk {

inline constexpr double TAU = 6.283185307179586;
inline constexpr double AMPLITUDE_MIN = 1e-6;
inline constexpr double AMPLITUDE_MAX = 10.0;
inline constexpr double DERIV_CLAMP = 10000.0;
inline constexpr double SPARSE_EPS = 1e-8;

// fmod into [0, 2π); a tiny negative value lands on 2π itself and -0.0 stays -0.0.
// fmod is exact: for |x| < 2π the remainder is x itself, and for 2π <= x < 4π it is x - 2π,
// which the subtraction gives exactly (Sterbenz); only other values need the library call.
inline double wrap_phase(double x) {
  double r;
  if (std::fabs(x) < TAU)
    r = x;
  else if (x >= TAU && x < 2.0 * TAU)
    r = x - TAU;
  else
    r = std::fmod(x, TAU);
  return r < 0 ? r + TAU : r;
}
// Stored phase: non-finite becomes 0, then wrapped.
inline double sanitize_phase(double x) { return wrap_phase(std::isfinite(x) ? x : 0.0); }
// NaN -> 1e-6, +inf -> 10, -inf -> 1e-6, else clamped into [1e-6, 10].
inline double sanitize_amplitude(double x) {
  if (std::isnan(x)) return AMPLITUDE_MIN;
  return x < AMPLITUDE_MIN ? AMPLITUDE_MIN : (x > AMPLITUDE_MAX ? AMPLITUDE_MAX : x);
}
// sanitize_amplitude over a whole array, in place.
void sanitize_amplitudes(std::span<double> x);
inline double sanitize_frequency(double x) { return std::isfinite(x) ? x : 0.0; }
// NaN -> 0, +-inf and large values clamped to +-10000.
// (Written without branches so that loops over it vectorise.)
inline double guard_derivative(double x) {
  const double lo = x < -DERIV_CLAMP ? -DERIV_CLAMP : x;  // NaN passes through both clamps
  const double y = lo > DERIV_CLAMP ? DERIV_CLAMP : lo;
  return x != x ? 0.0 : y;
}
// guard_derivative over a whole array, in place.
void guard_derivatives_in_place(std::span<double> xs);
// Index of the first NaN or infinity in xs, or xs.size(); blocks are screened without a branch
// per entry.
std::size_t first_non_finite(std::span<const double> xs);

struct StateError {
  enum class Kind { Empty, LengthMismatch, NonFinite, OutOfRange, InvalidK, InvalidFrequencyRange, Interrupted };
  Kind kind = Kind::Empty;
  std::string field;
  std::uint64_t index = 0, expected = 0, actual = 0;
  double value = 0, lo = 0, hi = 0;
  std::uint64_t k = 0, n = 0;

  static StateError empty() { return {}; }
  static StateError length_mismatch(std::string field, std::uint64_t expected, std::uint64_t actual);
  static StateError non_finite(std::string field, std::uint64_t index, double value);
  static StateError out_of_range(std::string field, std::uint64_t index, double value, double lo,
                                 double hi);
  static StateError invalid_k(std::uint64_t k, std::uint64_t n);
  static StateError invalid_frequency_range(double lo, double hi);
  // The interrupt probe stopped a long loop: "interrupted".
  static StateError interrupted() {
    StateError e;
    e.kind = Kind::Interrupted;
    return e;
  }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  std::string message() const;
};

struct OscillatorState {
  std::vector<double> phase, amplitude, frequency;
  std::optional<std::vector<std::uint32_t>> freq_band;

  // Checks lengths, then sanitises every entry (see the inline rules above); Interrupted when the
  // interrupt probe stops the sanitising.
  static std::expected<OscillatorState, StateError> make(
      std::vector<double> phase, std::vector<double> amplitude, std::vector<double> frequency,
      std::optional<std::vector<std::uint32_t>> freq_band = std::nullopt);
  // n uniform phases in [0, 2π), then n frequencies in [low, high); amplitudes 1. Both makers
  // throw MemoryRefusal, before drawing, when the n oscillators cannot be held.
  static std::expected<OscillatorState, StateError> create_random(std::size_t n, Seed& seed,
                                                                  double low, double high);
  static std::expected<OscillatorState, StateError> create_synchronized(std::size_t n,
                                                                        double base_frequency);

  std::size_t n() const { return phase.size(); }
  // The number of distinct band labels (0 without labels); sorting a copy of the labels, it asks
  // the interrupt probe as it goes.
  std::expected<std::size_t, StateError> n_bands() const;
  // What the state holds in memory: itself and its arrays with their allocation headers. For
  // memory checks.
  std::size_t held_bytes() const;
};

struct StateDerivatives {
  std::vector<double> dphase, damplitude, dfrequency;

  static std::expected<StateDerivatives, StateError> make(std::vector<double> dphase,
                                                          std::vector<double> damplitude,
                                                          std::vector<double> dfrequency);
  std::size_t n() const { return dphase.size(); }
};

}  // namespace velk
