/*
 * Builds band networks, splits a labelled state into its bands, and evaluates its derivatives. The
 * constructors check sizes, parameters and PAC pairs, then build one Kuramoto model per band. On
 * each evaluation, partition_into sorts the oscillators by label into per-band index lists in the
 * scratch. Each band's sub-state is gathered and run through its model, and the results are
 * scattered back. Each PAC pair then adds a relaxation toward the modulated amplitude onto the
 * fast band's amplitude derivative, and every derivative is guarded in place. Every long pass
 * ticks an interrupt counter, so a stop returns an interrupted error.
 */
#include "dynamics/bands.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "dynamics/asking.hpp"

namespace velk {

namespace {

// The oscillators of `st` sorted by band label, in increasing order, into list(b) for band b
// (list(b) returns a std::vector<std::size_t>&), after checking the labels against the network.
// With a counter, the pass over the labels asks the interrupt probe between pieces.
template <class List>
std::expected<void, BandError> partition_into(const OscillatorState& st, std::size_t total,
                                              std::span<const std::size_t> sizes, List&& list,
                                              InterruptCounter* stop = nullptr) {
  // Labels are checked before the count, so a state without labels reports that, whatever its
  // size.
  if (!st.freq_band) return std::unexpected(BandError::labels_missing());
  const std::size_t n = st.n();
  if (n != total) return std::unexpected(BandError::total_mismatch(total, n));
  const std::size_t nb = sizes.size();
  // The lists may be scratch reused from an earlier evaluation, so each is emptied before any
  // index is pushed.
  for (std::size_t b = 0; b < nb; ++b) list(b).clear();
  const auto& labels = *st.freq_band;
  // In pieces between asks of `stop` (two units an oscillator), a plain loop within a piece.
  for (std::size_t lo = 0; lo < n;) {
    // Without a counter the whole range is one piece. With one, a piece is as long as the counter
    // allows at two units an oscillator.
    const std::size_t hi =
        stop ? lo + static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop->steps_before_ask(2))) : n;
    for (std::size_t j = lo; j < hi; ++j) {
      const std::uint32_t l = labels[j];
      // The first bad label ends the pass, leaving the lists partly filled; both callers discard
      // them on error.
      if (l >= nb) return std::unexpected(BandError::label_out_of_range(j, l, nb));
      list(l).push_back(j);
    }
    // The tick falls after each piece, so a stop is heard only between pieces and never in the
    // middle of one.
    if (stop && stop->tick(interrupt_work({hi - lo, 2}))) return std::unexpected(BandError::wrap(StateError::interrupted()));
    lo = hi;
  }
  // Counts are compared only after the whole pass. For example, sizes {2, 3} with labels {0, 0, 1,
  // 1, 0} give band 0 three members, and the error is (0, 2, 3).
  for (std::size_t b = 0; b < nb; ++b)
    if (list(b).size() != sizes[b])
      return std::unexpected(BandError::band_count_mismatch(b, sizes[b], list(b).size()));
  return {};
}

}  // namespace

// Fields a, b and c carry each kind's integers in the order they are printed; name and value serve
// only NonFiniteParameter.
std::string BandError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::State:
      return "state error: " + state.message();
    case Kind::NoBands:
      return "band network requires at least one band, got an empty band list";
    case Kind::EmptyBand:
      return "band " + to_string(a) + " has zero oscillators";
    case Kind::TotalMismatch:
      return "band network expects " + to_string(a) + " oscillators, got " + to_string(b);
    case Kind::LabelsMissing:
      return "band network requires freq_band labels on every oscillator";
    case Kind::LabelOutOfRange:
      return "oscillator " + to_string(a) + " has freq_band " + to_string(b) + " but network has " +
             to_string(c) + " bands (0.." + to_string(c - 1) + ")";
    case Kind::BandCountMismatch:
      return "band " + to_string(a) + " expects " + to_string(b) + " oscillators, got " +
             to_string(c);
    case Kind::NonFiniteParameter:
      return "non-finite parameter `" + name + "`: " + text::num(value);
    case Kind::ParameterCountMismatch:
      return "expected " + to_string(a) + " bands, got " + to_string(b);
    case Kind::BadPacPair:
      return "PAC pair references band " + to_string(a) + " but network has " + to_string(b) +
             " bands";
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

// Building the model needs its own copy of the mode. Only the kind and k are copied directly; the
// matrix, if any, is copied below.
std::expected<KuramotoOscillator, StateError> BandParams::model(std::size_t n) const {
  // The model's own copy of the mode: a full matrix is copied in pieces between asks of the
  // interrupt probe (the model then checks it the same way).
  CouplingMode mode{coupling_mode.kind, std::nullopt, coupling_mode.k};
  if (coupling_mode.matrix) {
    const std::vector<double>& from = *coupling_mode.matrix;
    // Memory for the matrix copy is checked before anything is reserved.
    require_memory(from.size(), sizeof(double));
    std::vector<double>& to = mode.matrix.emplace();
    to.reserve(from.size());
    InterruptCounter stop;
    while (to.size() < from.size()) {
      const std::size_t at = to.size();
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(from.size() - at, stop.steps_before_ask(1)));
      to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + len));
      // The copy ticks its own counter by the number of entries copied in each piece. A stop
      // abandons the partial copy and returns interrupted.
      if (stop.tick(len)) return std::unexpected(StateError::interrupted());
    }
  }
  return KuramotoOscillator::make(n, std::move(mode), coupling_strength, decay_rate, freq_adaptation_rate);
}

std::expected<BandNetwork, BandError> BandNetwork::make(std::vector<std::size_t> sizes,
                                                        std::vector<BandParams> params,
                                                        std::vector<PacPair> pairs) {
  // Checks run in order: no bands, then a parameter count mismatch, then per band an empty size or
  // a failing model, then the PAC pairs.
  if (sizes.empty()) return std::unexpected(BandError::no_bands());
  if (params.size() != sizes.size())
    return std::unexpected(BandError::parameter_count_mismatch(sizes.size(), params.size()));
  std::size_t total = 0;
  std::vector<KuramotoOscillator> models;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    if (sizes[b] == 0) return std::unexpected(BandError::empty_band(b));
    auto m = params[b].model(sizes[b]);
    if (!m) return std::unexpected(BandError::wrap(m.error()));
    models.push_back(std::move(*m));
    // A total beyond the address space can never be matched by a state.
    if (__builtin_add_overflow(total, sizes[b], &total)) total = std::numeric_limits<std::size_t>::max();
  }
  const std::size_t nb = sizes.size();
  // A pair must name two existing bands with the slow one strictly lower. For example, {1, 1} and
  // {2, 0} are refused, and the error always reports the slow band except when the fast one is out
  // of range.
  for (const PacPair& p : pairs) {
    if (p.slow_band >= nb) return std::unexpected(BandError::bad_pac_pair(p.slow_band, nb));
    if (p.fast_band >= nb) return std::unexpected(BandError::bad_pac_pair(p.fast_band, nb));
    if (p.slow_band >= p.fast_band) return std::unexpected(BandError::bad_pac_pair(p.slow_band, nb));
  }
  // The network is filled only after every check has passed, so a failure returns no partial
  // network.
  BandNetwork net;
  net.band_sizes_ = std::move(sizes);
  net.band_params_ = std::move(params);
  net.pac_pairs_ = std::move(pairs);
  net.models_ = std::move(models);
  net.total_ = total;
  return net;
}

std::expected<std::vector<std::vector<std::size_t>>, BandError> BandNetwork::partition_state(
    const OscillatorState& st) const {
  // One list per band, filled by the shared partition pass without a counter.
  std::vector<std::vector<std::size_t>> parts(n_bands());
  if (auto ok = partition_into(st, total_, band_sizes_,
                               [&](std::size_t b) -> std::vector<std::size_t>& { return parts[b]; });
      !ok)
    return std::unexpected(ok.error());
  return parts;
}

std::expected<std::uint64_t, BandError> BandNetwork::theoretical_capacity(
    const OscillatorState& st) const {
  // A single band returns 0 before its labels or total are checked.
  if (n_bands() <= 1) return 0;
  if (!st.freq_band) return std::unexpected(BandError::labels_missing());
  const std::size_t n = st.n();
  if (n != total_) return std::unexpected(BandError::total_mismatch(total_, n));
  // One walk over the labels, checked as the partition checks them, in pieces between asks (three
  // units an oscillator): each band's count, and the frequencies of the first and the last band
  // summed in index order (the order of their partitions).
  const std::size_t nb = n_bands();
  const auto& labels = *st.freq_band;
  const double* frequency = st.frequency.data();
  std::vector<std::size_t> counts(nb, 0);
  double first = 0.0, last = 0.0;
  InterruptCounter stop;
  for (std::size_t lo = 0; lo < n;) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(n - lo, stop.steps_before_ask(3)));
    for (std::size_t j = lo; j < hi; ++j) {
      const std::uint32_t l = labels[j];
      if (l >= nb) return std::unexpected(BandError::label_out_of_range(j, l, nb));
      ++counts[l];
      // Only bands 0 and nb − 1 are summed; the middle bands are only counted.
      if (l == 0) first += frequency[j];
      else if (l == nb - 1) last += frequency[j];
    }
    if (stop.tick(interrupt_work({hi - lo, 3}))) return std::unexpected(BandError::wrap(StateError::interrupted()));
    lo = hi;
  }
  for (std::size_t b = 0; b < nb; ++b)
    if (counts[b] != band_sizes_[b]) return std::unexpected(BandError::band_count_mismatch(b, band_sizes_[b], counts[b]));
  // The divisors are nonzero because make refuses empty bands.
  first /= static_cast<double>(band_sizes_.front());
  last /= static_cast<double>(band_sizes_.back());
  // A non-finite or non-positive first mean gives 0 rather than a ratio.
  if (!(std::isfinite(first) && first > 0.0)) return 0;
  // For example, a first mean of 6 and a last mean of 40 give floor(6.67) = 6.
  const double q = std::floor(last / first);
  if (!(q > 0.0)) return 0;  // negative, zero or NaN
  // The constant is 2⁶⁴: quotients at or above it saturate instead of overflowing the conversion.
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

std::uint64_t BandNetwork::evaluation_work(std::size_t n) const {
  // Each band also gathers its sub-state and scatters its derivatives on every evaluation.
  std::uint64_t work = coupling_work(CouplingMode::mean_field(), n) + 512 * n_bands();
  for (std::size_t b = 0; b < n_bands(); ++b)
    work = std::min(work + coupling_work(band_params_[b].coupling_mode, band_sizes_[b]),
                    std::numeric_limits<std::uint64_t>::max() / 4);
  return work;
}

std::expected<StateDerivatives, StateError> BandNetwork::compute_derivatives(
    const OscillatorState& st) const {
  // asking makes this call an entry point, so a stop heard by any pass below becomes
  // StateError::interrupted.
  return asking([&]() -> std::expected<StateDerivatives, StateError> {
    const std::size_t n = st.n();
    // Outputs start at zero, written in pieces when large.
    std::vector<double> dph = asking_zeros(n), dam = asking_zeros(n), dfr = asking_zeros(n);
    EvalScratch scratch;
    if (auto ok = derivatives_into(st, {dph, dam, dfr}, scratch); !ok) return std::unexpected(ok.error());
    return StateDerivatives::make(std::move(dph), std::move(dam), std::move(dfr));
  });
}

std::expected<void, StateError> BandNetwork::derivatives_into(const OscillatorState& st, DerivativeSpans out,
                                                              EvalScratch& scratch) const {
  // Every pass over the oscillators asks between pieces (dynamics/asking.hpp), and so does each
  // band's model, under the same entry point.
  // The partition of partition_state, into the scratch of each band: band b's members, in
  // increasing order, in part(b).indices().
  const std::size_t nb = n_bands();
  InterruptCounter* const stop = asking_counter();
  // Partition errors become state errors: interrupted passes through unchanged. Any other error
  // becomes a non-finite band_partition error, carrying the expected total for a total mismatch
  // and NaN otherwise.
  auto refuse = [&](const BandError& e) {
    if (e.is_interrupted()) return std::unexpected(StateError::interrupted());
    const double v = e.kind == BandError::Kind::TotalMismatch ? static_cast<double>(total_)
                                                              : std::numeric_limits<double>::quiet_NaN();
    return std::unexpected(StateError::non_finite("band_partition", 0, v));
  };
  if (auto ok = partition_into(
          st, total_, band_sizes_,
          [&](std::size_t b) -> std::vector<std::size_t>& { return scratch.part(b).indices(); },
          asking_counter(st.n(), 2));
      !ok)
    return refuse(ok.error());

  // Every band's model on its sub-state; the partition covers every oscillator once, so every
  // entry of `out` is written.
  for (std::size_t b = 0; b < nb; ++b) {
    EvalScratch& part = scratch.part(b);
    const std::vector<std::size_t>& idx = part.indices();
    const std::size_t m = idx.size();
    // Each band's gathering, scattering and bookkeeping counts here (the passes of a small band
    // do not count, and its model's evaluation counts its own passes).
    if (stop->tick(interrupt_work({m, 8}) + 512)) return std::unexpected(StateError::interrupted());
    OscillatorState& sub = part.sub_state();
    // The sub-state arrays are resized to the band's size, so that one scratch serves bands of any
    // size.
    sub.phase.resize(m);
    sub.amplitude.resize(m);
    sub.frequency.resize(m);
    // Sub-state entry i is taken from oscillator idx[i], keeping increasing index order.
    asking_sequence(m, 4, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        sub.phase[i] = st.phase[idx[i]];
        sub.amplitude[i] = st.amplitude[idx[i]];
        sub.frequency[i] = st.frequency[idx[i]];
      }
    });
    // Buffers 0 to 2 of the band's scratch hold its model's derivatives; part.part(0) is the
    // model's own scratch.
    const std::span<double> dp = part.f64(0, m), da = part.f64(1, m), df = part.f64(2, m);
    if (auto ok = models_[b].derivatives_into(sub, {dp, da, df}, part.part(0)); !ok) return std::unexpected(ok.error());
    // The scatter writes band members only, and the partition covers each oscillator once.
    asking_sequence(m, 4, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        out.dphase[idx[i]] = dp[i];
        out.damplitude[idx[i]] = da[i];
        out.dfrequency[idx[i]] = df[i];
      }
    });
  }
  // Runs after every band is written, since it adds onto the fast band's amplitude derivative.
  for (const PacPair& p : pac_pairs_) {
    const std::vector<std::size_t>& slow_idx = scratch.part(p.slow_band).indices();
    const std::vector<std::size_t>& fast_idx = scratch.part(p.fast_band).indices();
    // Buffers 0 to 2 of the outer scratch are reused by each pair in turn.
    const std::span<double> slow = scratch.f64(0, slow_idx.size()), fast = scratch.f64(1, fast_idx.size());
    const std::span<double> modulated = scratch.f64(2, fast_idx.size());
    asking_sequence(slow_idx.size(), 2, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) slow[i] = st.phase[slow_idx[i]];
    });
    asking_sequence(fast_idx.size(), 2, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) fast[i] = st.amplitude[fast_idx[i]];
    });
    // Modulation asks through a counter sized for both inputs at three units each. Its interrupted
    // error passes through, and any other failure becomes a non-finite pac_modulation error.
    if (auto ok = p.pac_coupling.modulate_into(slow, fast, p.phase_offset, modulated,
                                               asking_counter(slow.size() + fast.size(), 3));
        !ok) {
      if (ok.error().is_interrupted()) return std::unexpected(StateError::interrupted());
      return std::unexpected(
          StateError::non_finite("pac_modulation", 0, std::numeric_limits<double>::quiet_NaN()));
    }
    // The fast band's decay rate sets the relaxation. For example, λ = 0.5, modulated 1.2 and
    // amplitude 1.0 add 0.1 to that derivative.
    const double lambda = band_params_[p.fast_band].decay_rate;
    asking_sequence(fast_idx.size(), 4, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::size_t j = fast_idx[i];
        out.damplitude[j] += lambda * (modulated[i] - st.amplitude[j]);
      }
    });
  }
  // Each derivative array is guarded in place, in pieces of an even length except the last.
  for (const std::span<double> d : {out.dphase, out.damplitude, out.dfrequency})
    asking_sequence(d.size(), 1, 2, [&](std::size_t lo, std::size_t hi) { guard_derivatives_in_place(d.subspan(lo, hi - lo)); });
  return {};
}

std::string BandNetwork::repr() const {
  // Widened to uint64 for text::list.
  std::vector<std::uint64_t> sizes(band_sizes_.begin(), band_sizes_.end());
  return "BandNetwork(n_bands=" + std::to_string(n_bands()) + ", total_oscillators=" +
         std::to_string(total_) + ", band_sizes=" + text::list(sizes) + ")";
}

std::expected<BandNetwork, BandError> theta_gamma_network(std::size_t n_theta, std::size_t n_gamma,
                                                          BandParams theta_params,
                                                          BandParams gamma_params,
                                                          PhaseAmplitudeCoupling pac,
                                                          double phase_offset) {
  // The offset is checked before make checks any size or parameter.
  if (!std::isfinite(phase_offset))
    return std::unexpected(BandError::non_finite_parameter("phase_offset", phase_offset));
  // Moved in one by one: a braced list would copy them, full matrices and all, without asking.
  std::vector<BandParams> params;
  params.reserve(2);
  params.push_back(std::move(theta_params));
  params.push_back(std::move(gamma_params));
  // Theta is band 0 (slow) and gamma band 1 (fast), coupled by one pair.
  return BandNetwork::make({n_theta, n_gamma}, std::move(params), {PacPair{0, 1, pac, phase_offset}});
}

std::expected<BandNetwork, BandError> delta_theta_gamma_network(
    std::size_t n_delta, std::size_t n_theta, std::size_t n_gamma, BandParams delta_params,
    BandParams theta_params, BandParams gamma_params, PhaseAmplitudeCoupling pac_dt,
    PhaseAmplitudeCoupling pac_tg, double offset_dt, double offset_tg) {
  if (!std::isfinite(offset_dt))
    return std::unexpected(BandError::non_finite_parameter("phase_offset", offset_dt));
  if (!std::isfinite(offset_tg))
    return std::unexpected(BandError::non_finite_parameter("phase_offset", offset_tg));
  std::vector<BandParams> params;  // moved in one by one, as above
  params.reserve(3);
  params.push_back(std::move(delta_params));
  params.push_back(std::move(theta_params));
  params.push_back(std::move(gamma_params));
  return BandNetwork::make({n_delta, n_theta, n_gamma}, std::move(params),
                           {PacPair{0, 1, pac_dt, offset_dt}, PacPair{1, 2, pac_tg, offset_tg}});
}

std::expected<OscillatorState, StateError> create_band_state(
    const BandNetwork& network, const std::vector<std::pair<double, double>>& freq_ranges,
    Seed& seed) {
  const std::size_t nb = network.n_bands();
  // One range per band is required.
  if (freq_ranges.size() != nb)
    return std::unexpected(StateError::length_mismatch("freq_ranges", nb, freq_ranges.size()));
  const std::size_t n = network.total_oscillators();
  // The state's phase, amplitude and frequency and its band labels, before any draw.
  require_memory(n, 3 * sizeof(double) + sizeof(std::uint32_t));
  std::vector<double> phase, amplitude, frequency;
  std::vector<std::uint32_t> labels;
  phase.reserve(n);
  amplitude.reserve(n);
  frequency.reserve(n);
  labels.reserve(n);
  // The draws come from a copy of the seed, which the caller's seed becomes at the end.
  Seed rng = seed;
  InterruptCounter stop;
  for (std::size_t b = 0; b < nb; ++b) {
    const auto [lo, hi] = freq_ranges[b];
    // Decided once per band, since the range is the same for all its members.
    const bool drawable = Seed::valid_range(lo, hi);
    for (std::size_t i = 0; i < network.band_sizes()[b]; ++i) {
      // Two draws and their ranges: some tens of units an oscillator.
      if (stop.tick(64)) return std::unexpected(StateError::interrupted());
      // The phase draw comes first for every oscillator, so the order of draws is fixed by band
      // order and then index.
      phase.push_back(rng.next_f64() * 6.283185307179586);
      amplitude.push_back(1.0);
      if (drawable) {
        auto f = rng.next_f64_range(lo, hi);
        // Checked as an invariant: a range that valid_range accepts must yield a value.
        invariant(f.has_value(), "valid frequency range refused by the seed");
        frequency.push_back(*f);
      } else {
        frequency.push_back(lo + (hi - lo) * 0.5);
      }
      // Labels follow band order, so band b's oscillators are contiguous.
      labels.push_back(static_cast<std::uint32_t>(b));
    }
  }
  auto out = OscillatorState::make(std::move(phase), std::move(amplitude), std::move(frequency),
                                   std::move(labels));
  // The seed advances only when the state was made.
  if (out) seed = rng;
  return out;
}

}  // namespace velk
