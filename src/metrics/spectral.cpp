#include "metrics/spectral.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "metrics/phasors.hpp"

namespace velk::metrics {

namespace {

constexpr std::string_view kPsd = "power_spectral_density";
constexpr std::string_view kConcepts = "extract_concept_probabilities";

// Plans and runs one in-place forward transform of length buf.size(); the plan lives only for
// this call. Everything it touches besides buf outlives the process's exit handlers, so that a
// transform left running after an interruption (see below) can finish alone.
void forward_dft_now(std::vector<std::complex<double>>& buf) {
  auto* data = reinterpret_cast<fftw_complex*>(buf.data());
  fftw_iodim64 dim{static_cast<ptrdiff_t>(buf.size()), 1, 1};
  fftw_plan plan;
  {
    std::lock_guard lock(fftw_planner_mutex());
    plan = fftw_plan_guru64_dft(1, &dim, 0, nullptr, data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  if (!plan) panic("power_spectral_density: the transform could not be planned");
  fftw_execute(plan);
  std::lock_guard lock(fftw_planner_mutex());
  fftw_destroy_plan(plan);
  // The planner memoises what it learnt about each length (about a kilobyte each). Repeated
  // lengths plan faster with it, but a caller sweeping many lengths must not grow the process
  // without bound, so the memo is dropped once it covers more than kMemoLengths lengths.
  constexpr std::size_t kMemoLengths = 256;
  static auto& lengths = *new std::unordered_set<std::size_t>;
  lengths.insert(buf.size());
  if (lengths.size() > kMemoLengths) {
    fftw_forget_wisdom();
    lengths.clear();
  }
}

// The largest prime factor of n >= 1 (1 for n = 1), by trial division.
std::size_t largest_prime_factor(std::size_t n) {
  std::size_t largest = 1;
  for (std::size_t p = 2; p <= n / p; ++p)
    for (; n % p == 0; n /= p) largest = p;
  return n > 1 ? n : largest;
}

// The transform cannot ask the interrupt probe itself: a long one runs on a thread of its own
// while this one asks, and after a stop it finishes there and is dropped. False when interrupted.
std::uint64_t transform_work(std::uint64_t len) {
  return interrupt_work({len, static_cast<std::uint64_t>(std::bit_width(len)), 4});
}

bool forward_dft(std::vector<std::complex<double>>& buf, InterruptCounter& stop) {
  const std::uint64_t len = buf.size();
  const std::uint64_t work = transform_work(len);
  // The buffer, FFTW's work space and, for a large prime factor, its Rader buffers (as
  // reserve_transform counts them).
  const std::size_t bytes = size_sum({size_product({len, 2 * sizeof(std::complex<double>)}),
                                      size_product({largest_prime_factor(len), 5 * sizeof(std::complex<double>)})});
  auto done = run_apart<std::vector<std::complex<double>>>(work, bytes, stop, [z = std::move(buf)]() mutable {
    forward_dft_now(z);
    return std::move(z);
  });
  if (!done) return false;
  buf = std::move(*done);
  return true;
}

// Refuses, with MemoryRefusal, a length whose transform cannot be held: the transform's buffer
// and the spectrum handed to the caller (a complex value and a real one per bin), and FFTW's work
// space: about one complex value per bin for its twiddle factors and buffers, and, for a prime
// factor p it transforms by Rader's method, about five complex buffers of length p. FFTW aborts
// the process when its own allocations fail, so the whole amount is claimed once up front.
void reserve_transform(std::size_t len) {
  constexpr std::size_t kBin = sizeof(std::complex<double>);
  require_memory(len, 2 * kBin + sizeof(double));  // bounds len before it is factored
  const std::size_t bytes =
      size_sum({size_product({len, 2 * kBin + sizeof(double)}), size_product({largest_prime_factor(len), 5 * kBin})});
  require_memory(bytes, 1);
  void* probe = std::malloc(bytes);
  if (!probe) throw MemoryRefusal(bytes);
  std::free(probe);
}

}  // namespace

std::mutex& fftw_planner_mutex() {
  static auto& m = *new std::mutex;  // never destroyed: a transform may still be running at exit
  return m;
}

std::expected<std::vector<double>, MetricError> power_spectral_density(
    std::span<const double> amplitude, std::span<const double> phase,
    std::optional<std::size_t> n_freq_bins) {
  std::vector<double> power;
  auto r = power_spectral_density_into(amplitude, phase, n_freq_bins, [&](std::size_t count) {
    power.resize(count);
    return power.data();
  });
  if (!r) return std::unexpected(r.error());
  return power;
}

std::expected<void, MetricError> power_spectral_density_into(
    std::span<const double> amplitude, std::span<const double> phase,
    std::optional<std::size_t> n_freq_bins, const std::function<double*(std::size_t)>& storage) {
  const std::size_t n = amplitude.size();
  if (n == 0) return std::unexpected(MetricError::empty(kPsd));
  if (phase.size() != n) return std::unexpected(MetricError::length_mismatch(kPsd, phase.size(), n));
  if (auto e = check_finite(kPsd, amplitude)) return std::unexpected(*e);
  if (auto e = check_finite(kPsd, phase)) return std::unexpected(*e);
  const std::size_t len = n_freq_bins ? *n_freq_bins : 2 * n;
  if (len == 0) return std::unexpected(MetricError::invalid_parameter(kPsd, "n_freq_bins", 0.0));

  InterruptCounter stop;
  // A transform that an interrupted call left running is waited for before this call's own
  // (it runs apart too), so that the phasors below do not compete with it for a core.
  if (transform_work(len) >= 16 * kInterruptWork && !wait_for_abandoned_step(stop))
    return std::unexpected(MetricError::interrupted());
  reserve_transform(len);
  // The transform's buffer, zeroed in pieces between asks (a long one takes a noticeable time).
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::complex<double>> z;
  z.reserve(len);
  while (z.size() < len) {
    const std::size_t grow = std::min(kPiece, len - z.size());
    z.resize(z.size() + grow);
    if (stop.tick(grow)) return std::unexpected(MetricError::interrupted());
  }
  const std::size_t used = n < len ? n : len;
  {
    std::vector<double> sn(used), cs(used);
    if (!detail::sincos_values(phase.data(), used, sn.data(), cs.data(), stop))
      return std::unexpected(MetricError::interrupted());
    for (std::size_t t = 0; t < used; ++t) z[t] = {amplitude[t] * cs[t], amplitude[t] * sn[t]};
  }
  if (!forward_dft(z, stop)) return std::unexpected(MetricError::interrupted());
  // The spectrum goes into the caller's new storage, which an interruption leaves unused.
  double* power = storage(len);
  for (std::size_t f0 = 0; f0 < len; f0 += kPiece) {
    const std::size_t end = std::min(len, f0 + kPiece);
    for (std::size_t f = f0; f < end; ++f) {
      const double re = z[f].real(), im = z[f].imag();
      power[f] = re * re + im * im;
    }
    if (stop.tick(end - f0)) return std::unexpected(MetricError::interrupted());
  }
  return {};
}

std::expected<std::vector<double>, MetricError> extract_concept_probabilities(
    std::span<const double> amplitude, std::span<const double> phase,
    std::span<const double> concept_frequencies, std::span<const double> concept_bandwidths,
    std::optional<std::size_t> n_freq_bins) {
  const std::size_t m = concept_frequencies.size();
  if (concept_bandwidths.size() != m)
    return std::unexpected(MetricError::length_mismatch(kConcepts, concept_bandwidths.size(), m));
  if (auto e = check_finite(kConcepts, concept_frequencies)) return std::unexpected(*e);
  if (auto e = check_finite(kConcepts, concept_bandwidths)) return std::unexpected(*e);
  for (double w : concept_bandwidths)
    if (w < 0.0)
      return std::unexpected(MetricError::invalid_parameter(kConcepts, "concept_bandwidths", w));
  auto spectrum = power_spectral_density(amplitude, phase, n_freq_bins);
  if (!spectrum) return std::unexpected(spectrum.error());
  const std::vector<double>& p = *spectrum;
  std::vector<double> share(m);
  InterruptCounter stop;
  for (std::size_t j = 0; j < m; ++j) {
    if (stop.tick(p.size())) return std::unexpected(MetricError::interrupted());
    const double c = concept_frequencies[j], w = concept_bandwidths[j];
    double s = 0.0;
    for (std::size_t f = 0; f < p.size(); ++f)
      if (std::fabs(static_cast<double>(f) - c) < w) s += p[f];
    share[j] = s;
  }
  double total = 0.0;
  for (double s : share) total += s;
  total += 1e-10;
  for (double& s : share) s /= total;
  return share;
}

}  // namespace velk::metrics
