/*
 * Builds, checks and measures oscillator states and derivative sets. The make functions reject
 * empty or mismatched inputs, then pass every entry through the sanitize rules (states) or the
 * guard rule (derivatives). The state builders and n_bands work in pieces that tick a local
 * InterruptCounter, and a stop becomes StateError::interrupted. The two-lane helpers and
 * first_non_finite cover bulk sanitising, guarding and scanning.
 */
#include "dynamics/state.hpp"

#include <algorithm>
#include <bit>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/ordering.hpp"
#include "base/text.hpp"
#include "dynamics/lanes.hpp"

namespace velk {

// Each factory sets only the fields its kind uses; the others keep StateError's defaults.
StateError StateError::length_mismatch(std::string field, std::uint64_t expected,
                                       std::uint64_t actual) {
  StateError e;
  e.kind = Kind::LengthMismatch;
  e.field = std::move(field);
  e.expected = expected;
  e.actual = actual;
  return e;
}
StateError StateError::non_finite(std::string field, std::uint64_t index, double value) {
  StateError e;
  e.kind = Kind::NonFinite;
  e.field = std::move(field);
  e.index = index;
  e.value = value;
  return e;
}
StateError StateError::out_of_range(std::string field, std::uint64_t index, double value,
                                    double lo, double hi) {
  StateError e;
  e.kind = Kind::OutOfRange;
  e.field = std::move(field);
  e.index = index;
  e.value = value;
  e.lo = lo;
  e.hi = hi;
  return e;
}
StateError StateError::invalid_k(std::uint64_t k, std::uint64_t n) {
  StateError e;
  e.kind = Kind::InvalidK;
  e.k = k;
  e.n = n;
  return e;
}
StateError StateError::invalid_frequency_range(double lo, double hi) {
  StateError e;
  e.kind = Kind::InvalidFrequencyRange;
  e.lo = lo;
  e.hi = hi;
  return e;
}

std::string StateError::message() const {
  using text::num;
  switch (kind) {
    case Kind::Empty:
      return "oscillator population is empty";
    case Kind::LengthMismatch:
      return "field `" + field + "` length " + std::to_string(actual) + " does not match expected " +
             std::to_string(expected);
    case Kind::NonFinite:
      return "non-finite value in `" + field + "` at index " + std::to_string(index) + ": " +
             num(value);
    case Kind::OutOfRange:
      return "out-of-range value in `" + field + "` at index " + std::to_string(index) + ": " +
             num(value) + " (allowed [" + num(lo) + ", " + num(hi) + "])";
    case Kind::InvalidK:
      return "invalid k-NN count: k=" + std::to_string(k) + " must be less than N=" +
             std::to_string(n);
    case Kind::InvalidFrequencyRange:
      return "invalid frequency range: [" + num(lo) + ", " + num(hi) + "]";
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

namespace {

// guard_derivative over a whole array, two lanes at a time (lanes::guard).
void guard_in_place(double* x, std::size_t n) {
  // Pairs go through the lane version and an odd tail through the scalar rule: for n = 5, entries
  // 0–1 and 2–3 use lanes and entry 4 is scalar.
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) lanes::store(x + i, lanes::guard(lanes::load(x + i)));
  for (; i < n; ++i) x[i] = guard_derivative(x[i]);
}

// `n` copies of `value`, written in pieces between asks of the interrupt probe; nullopt when it
// said stop.
std::optional<std::vector<double>> filled(std::size_t n, double value, InterruptCounter& stop) {
  std::vector<double> v;
  v.reserve(n);
  while (v.size() < n) {
    // Each insert is capped by steps_before_ask(1), so a stop is noticed after at most one piece;
    // the partly filled vector is then dropped.
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - v.size(), stop.steps_before_ask(1)));
    v.insert(v.end(), len, value);
    if (stop.tick(len)) return std::nullopt;
  }
  return v;
}

}  // namespace

// Two lanes at a time (lanes::sanitize_amplitude): sanitize_amplitude bit for bit.
void sanitize_amplitudes(std::span<double> xs) {
  double* x = xs.data();
  const std::size_t n = xs.size();
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) lanes::store(x + i, lanes::sanitize_amplitude(lanes::load(x + i)));
  for (; i < n; ++i) x[i] = sanitize_amplitude(x[i]);
}

void guard_derivatives_in_place(std::span<double> xs) { guard_in_place(xs.data(), xs.size()); }

std::size_t first_non_finite(std::span<const double> xs) {
  // A double is NaN or infinite exactly when all of its exponent bits are set.
  constexpr std::uint64_t kExp = 0x7ff0000000000000ull;
  constexpr std::size_t kBlock = 512;
  const std::size_t n = xs.size();
  // Each block of 512 is first OR-ed without branching, and only a block that holds a bad entry is
  // rescanned with isfinite, so the returned index is the first one. If every entry is finite,
  // including an empty input, the result is n.
  for (std::size_t lo = 0; lo < n; lo += kBlock) {
    const std::size_t hi = std::min(n, lo + kBlock);
    bool bad = false;
    for (std::size_t i = lo; i < hi; ++i) bad |= (std::bit_cast<std::uint64_t>(xs[i]) & kExp) == kExp;
    if (bad)
      for (std::size_t i = lo; i < hi; ++i)
        if (!std::isfinite(xs[i])) return i;
  }
  return n;
}

std::expected<OscillatorState, StateError> OscillatorState::make(
    std::vector<double> phase, std::vector<double> amplitude, std::vector<double> frequency,
    std::optional<std::vector<std::uint32_t>> freq_band) {
  // Checks run in a fixed order: emptiness, then the lengths of amplitude, frequency and
  // freq_band, and the first mismatch is the one reported.
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(StateError::empty());
  if (amplitude.size() != n)
    return std::unexpected(StateError::length_mismatch("amplitude", n, amplitude.size()));
  if (frequency.size() != n)
    return std::unexpected(StateError::length_mismatch("frequency", n, frequency.size()));
  if (freq_band && freq_band->size() != n)
    return std::unexpected(StateError::length_mismatch("freq_band", n, freq_band->size()));
  // Entry by entry, in pieces between asks of the interrupt probe (a wrap costs a division).
  InterruptCounter stop;
  // Rewrites the vector in place, piece by piece, and returns false when the counter says stop.
  // The vectors were taken by value, so the caller's data are never touched.
  const auto sanitised = [&](std::vector<double>& xs, auto rule) {
    for (std::size_t i = 0; i < n;) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - i, stop.steps_before_ask(1)));
      for (const std::size_t end = i + len; i < end; ++i) xs[i] = rule(xs[i]);
      if (stop.tick(len)) return false;
    }
    return true;
  };
  // The || chain short-circuits, so after a stop the later fields are not sanitised.
  if (!sanitised(phase, [](double x) { return sanitize_phase(x); }) ||
      !sanitised(amplitude, [](double x) { return sanitize_amplitude(x); }) ||
      !sanitised(frequency, [](double x) { return sanitize_frequency(x); }))
    return std::unexpected(StateError::interrupted());
  // freq_band is checked for length only; its labels are kept as given.
  return OscillatorState{std::move(phase), std::move(amplitude), std::move(frequency),
                         std::move(freq_band)};
}

std::expected<OscillatorState, StateError> OscillatorState::create_random(std::size_t n,
                                                                          Seed& seed, double low,
                                                                          double high) {
  if (n == 0) return std::unexpected(StateError::empty());
  // The test is negated so that NaN bounds fail; a width that overflows is caught only after the
  // phases are drawn.
  if (!(std::isfinite(low) && std::isfinite(high) && high > low))
    return std::unexpected(StateError::invalid_frequency_range(low, high));
  require_memory(n, 3 * sizeof(double));  // phase, frequency and amplitude, before any draw
  // The draws come from a copy of the seed, which the caller's seed becomes once they are made.
  Seed rng = seed;
  InterruptCounter stop;
  auto zeros = filled(n, 0.0, stop);
  if (!zeros) return std::unexpected(StateError::interrupted());
  std::vector<double> phase = std::move(*zeros);
  for (double& p : phase) {
    if (stop.tick()) return std::unexpected(StateError::interrupted());
    // next_f64 lies in [0, 1), so the raw phase lies in [0, TAU) before make sanitises it.
    p = rng.next_f64() * TAU;
  }
  // Two finite bounds can still have an infinite width, e.g. low = −1e308 and high = 1e308; the
  // seed then keeps the n phase draws already made.
  if (!std::isfinite(high - low)) {
    seed = rng;  // the phases were drawn before the width is looked at
    return std::unexpected(StateError::invalid_frequency_range(low, high));
  }
  const double scale = Seed::range_scale(low, high);
  zeros = filled(n, 0.0, stop);
  if (!zeros) return std::unexpected(StateError::interrupted());
  std::vector<double> frequency = std::move(*zeros);
  for (double& f : frequency) {
    if (stop.tick()) return std::unexpected(StateError::interrupted());
    // range_scale ensures low + u·scale < high for every draw, so each frequency lies in [low,
    // high).
    f = rng.next_scaled(low, scale);
  }
  auto amplitude = filled(n, 1.0, stop);
  if (!amplitude) return std::unexpected(StateError::interrupted());
  // With n > 0 and matching lengths, make can only fail by interruption, and the seed is then left
  // where the caller had it.
  auto out = make(std::move(phase), std::move(*amplitude), std::move(frequency));
  if (out) seed = rng;
  return out;
}

std::expected<OscillatorState, StateError> OscillatorState::create_synchronized(
    std::size_t n, double base_frequency) {
  if (n == 0) return std::unexpected(StateError::empty());
  if (!std::isfinite(base_frequency))
    return std::unexpected(StateError::non_finite("base_frequency", 0, base_frequency));
  require_memory(n, 3 * sizeof(double));  // phase, amplitude and frequency
  InterruptCounter stop;
  // Every phase is 0, every amplitude 1 and every frequency base_frequency, with no bands. The
  // state is built directly, without make's sanitising pass.
  auto phase = filled(n, 0.0, stop);
  if (!phase) return std::unexpected(StateError::interrupted());
  auto amplitude = filled(n, 1.0, stop);
  if (!amplitude) return std::unexpected(StateError::interrupted());
  auto frequency = filled(n, base_frequency, stop);
  if (!frequency) return std::unexpected(StateError::interrupted());
  return OscillatorState{std::move(*phase), std::move(*amplitude), std::move(*frequency), std::nullopt};
}

std::size_t OscillatorState::held_bytes() const {
  constexpr std::size_t kHeader = 16;  // an allocation's header and rounding, on average
  // An estimate: for n = 1000 without bands this is sizeof(OscillatorState) + 3·(8000 + 16) =
  // sizeof(OscillatorState) + 24048 bytes.
  std::size_t bytes = sizeof(OscillatorState) + 3 * (n() * sizeof(double) + kHeader);
  if (freq_band) bytes += freq_band->size() * sizeof(std::uint32_t) + kHeader;
  return bytes;
}

// Counts distinct band labels by copying, sorting and deduplicating: labels {2, 0, 2, 5} sort to
// {0, 2, 2, 5} and give 3. Without labels the count is 0, and the stored labels are never
// reordered.
std::expected<std::size_t, StateError> OscillatorState::n_bands() const {
  if (!freq_band) return 0;
  const std::size_t n = freq_band->size();
  InterruptCounter stop;
  std::vector<std::uint32_t> labels;
  labels.reserve(n);
  for (std::size_t lo = 0; lo < n;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop.steps_before_ask(1)));
    labels.insert(labels.end(), freq_band->begin() + static_cast<std::ptrdiff_t>(lo),
                  freq_band->begin() + static_cast<std::ptrdiff_t>(lo + len));
    lo += len;
    if (stop.tick(len)) return std::unexpected(StateError::interrupted());
  }
  if (!sort_asking(std::span<std::uint32_t>(labels), stop, 4))
    return std::unexpected(StateError::interrupted());
  return static_cast<std::size_t>(std::unique(labels.begin(), labels.end()) - labels.begin());
}

std::expected<StateDerivatives, StateError> StateDerivatives::make(std::vector<double> dphase,
                                                                   std::vector<double> damplitude,
                                                                   std::vector<double> dfrequency) {
  const std::size_t n = dphase.size();
  // Derivatives are not sanitised like a state: each entry only goes through guard_derivative, and
  // no interrupt counter is used.
  if (n == 0) return std::unexpected(StateError::empty());
  if (damplitude.size() != n)
    return std::unexpected(StateError::length_mismatch("damplitude", n, damplitude.size()));
  if (dfrequency.size() != n)
    return std::unexpected(StateError::length_mismatch("dfrequency", n, dfrequency.size()));
  guard_in_place(dphase.data(), n);
  guard_in_place(damplitude.data(), n);
  guard_in_place(dfrequency.data(), n);
  return StateDerivatives{std::move(dphase), std::move(damplitude), std::move(dfrequency)};
}

}  // namespace velk
