// Binding module "bands": BandParams, PacPair, BandNetwork and create_band_state_py.
#include <cmath>

#include "dynamics/bands.hpp"
#include "base/text.hpp"
#include "base/interrupt.hpp"
#include "py/copy_asking.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {

namespace {

// A depth that is not finite within [0, 1] is refused; the clamp is [1e-6, 10].
PhaseAmplitudeCoupling coupling_of(double depth) { return unwrap(PhaseAmplitudeCoupling::make(depth)); }

// Raises BandError's non-finite error naming the parameter, so NaN and either infinity are refused
// and any finite value passes.
void check_finite(const char* name, double v) {
  if (!std::isfinite(v)) raise_error(BandError::non_finite_parameter(name, v));
}

// ---- BandParams

// A copy of a band's parameters (a full matrix copied in pieces between asks of the interrupt
// probe).
BandParams copied(const BandParams& p, InterruptCounter& stop) {
  // A mode without a matrix has nothing large to copy, so the whole struct is copied at once.
  if (!p.coupling_mode.matrix) return p;
  // Kind and k are kept, and only the matrix is replaced by the copy made with copy_asking.
  CouplingMode mode{p.coupling_mode.kind, copy_asking(std::span<const double>(*p.coupling_mode.matrix), stop),
                    p.coupling_mode.k};
  return BandParams{std::move(mode), p.coupling_strength, p.decay_rate, p.freq_adaptation_rate};
}

// coupling_strength and decay_rate are required and freq_adaptation_rate defaults to 0.0. A
// missing coupling_mode leaves the default-constructed mode.
BandParams params_new(Args& a) {
  const double coupling_strength = a.get<double>("coupling_strength");
  const double decay_rate = a.get<double>("decay_rate");
  const double freq_adaptation_rate = a.get_or<double>("freq_adaptation_rate", 0.0);
  CouplingMode coupling_mode;
  if (!a.is_none("coupling_mode")) {
    auto mode = borrow<CouplingMode>(a, "coupling_mode");
    InterruptCounter stop;
    // The matrix starts empty and is filled only if the given mode has one, copied in pieces
    // between asks of the interrupt probe.
    coupling_mode = {mode->kind, std::nullopt, mode->k};
    if (mode->matrix) coupling_mode.matrix = copy_asking(std::span<const double>(*mode->matrix), stop);
  }
  // Finiteness is checked after the mode copy and in this order. If both coupling_strength and
  // decay_rate are non-finite, the error names coupling_strength.
  check_finite("coupling_strength", coupling_strength);
  check_finite("decay_rate", decay_rate);
  check_finite("freq_adaptation_rate", freq_adaptation_rate);
  return BandParams{std::move(coupling_mode), coupling_strength, decay_rate, freq_adaptation_rate};
}
pyb::object params_mode(BandParams& p) { return make(p.coupling_mode); }
// The coupling mode appears only as its variant() text, so a matrix is never printed.
std::string params_repr(BandParams& p) {
  return "BandParams(coupling_strength=" + text::num(p.coupling_strength) +
         ", decay_rate=" + text::num(p.decay_rate) +
         ", freq_adaptation_rate=" + text::num(p.freq_adaptation_rate) +
         ", coupling_mode=" + p.coupling_mode.variant() + ")";
}

// ---- PacPair

PacPair pair_new(Args& a) {
  const auto slow_band = a.get<std::uint64_t>("slow_band");
  const auto fast_band = a.get<std::uint64_t>("fast_band");
  const double modulation_depth = a.get<double>("modulation_depth");
  const double phase_offset = a.get<double>("phase_offset");
  // The depth is validated before phase_offset, so a bad depth is reported first when both are
  // wrong. The slow and fast band indices are not checked here.
  PhaseAmplitudeCoupling pac = coupling_of(modulation_depth);
  check_finite("phase_offset", phase_offset);
  return PacPair{slow_band, fast_band, pac, phase_offset};
}
// The depth is read from the stored PhaseAmplitudeCoupling, so this getter gives whatever value
// make kept, not the raw constructor argument.
pyb::object pair_depth(PacPair& p) { return pyb::float_(p.pac_coupling.modulation_depth); }
std::string pair_repr(PacPair& p) {
  return "PacPair(slow_band=" + std::to_string(p.slow_band) + ", fast_band=" + std::to_string(p.fast_band) +
         ", modulation_depth=" + text::num(p.pac_coupling.modulation_depth) +
         ", phase_offset=" + text::num(p.phase_offset) + ")";
}

// ---- BandNetwork

BandNetwork network_new(Args& a) {
  // Every argument is converted first. BandNetwork::make then builds the network from the three
  // lists, and unwrap reports a failed make.
  auto sizes64 = a.get<std::vector<std::uint64_t>>("band_sizes");
  std::vector<BandParams> params;
  InterruptCounter stop;
  // Items are borrowed under the argument's own name, so a wrong element type is reported against
  // band_params.
  for (auto& item : to_sequence(a["band_params"], a.name_of("band_params")))
    params.push_back(copied(*borrow<BandParams>(item, a.name_of("band_params")), stop));
  std::vector<PacPair> pairs;
  for (auto& item : to_sequence(a["pac_pairs"], a.name_of("pac_pairs")))
    pairs.push_back(*borrow<PacPair>(item, a.name_of("pac_pairs")));
  std::vector<std::size_t> sizes(sizes64.begin(), sizes64.end());
  return unwrap(BandNetwork::make(std::move(sizes), std::move(params), std::move(pairs)));
}

pyb::object network_theta_gamma(Args& a) {
  const auto n_theta = a.get<std::uint64_t>("n_theta");
  const auto n_gamma = a.get<std::uint64_t>("n_gamma");
  InterruptCounter stop;
  BandParams theta = copied(*borrow<BandParams>(a, "theta_params"), stop);
  BandParams gamma = copied(*borrow<BandParams>(a, "gamma_params"), stop);
  const double pac_modulation_depth = a.get<double>("pac_modulation_depth");
  const double phase_offset = a.get_or<double>("phase_offset", 0.0);
  // The depth check comes after both params copies, so a bad depth is found only once any matrices
  // have been copied.
  PhaseAmplitudeCoupling pac = coupling_of(pac_modulation_depth);
  return make(unwrap(
      theta_gamma_network(n_theta, n_gamma, std::move(theta), std::move(gamma), pac, phase_offset)));
}

// Follows the same steps as theta_gamma, with three bands and two couplings, delta-to-theta and
// theta-to-gamma. Each coupling has its own depth and an offset defaulting to 0.0.
pyb::object network_delta_theta_gamma(Args& a) {
  const auto n_delta = a.get<std::uint64_t>("n_delta");
  const auto n_theta = a.get<std::uint64_t>("n_theta");
  const auto n_gamma = a.get<std::uint64_t>("n_gamma");
  InterruptCounter stop;
  BandParams delta = copied(*borrow<BandParams>(a, "delta_params"), stop);
  BandParams theta = copied(*borrow<BandParams>(a, "theta_params"), stop);
  BandParams gamma = copied(*borrow<BandParams>(a, "gamma_params"), stop);
  const double pac_dt_depth = a.get<double>("pac_dt_depth");
  const double pac_tg_depth = a.get<double>("pac_tg_depth");
  const double offset_dt = a.get_or<double>("offset_dt", 0.0);
  const double offset_tg = a.get_or<double>("offset_tg", 0.0);
  // pac_dt is validated before pac_tg, so when both depths are invalid the first error comes from
  // the delta-theta depth.
  PhaseAmplitudeCoupling pac_dt = coupling_of(pac_dt_depth);
  PhaseAmplitudeCoupling pac_tg = coupling_of(pac_tg_depth);
  return make(unwrap(delta_theta_gamma_network(n_delta, n_theta, n_gamma, std::move(delta), std::move(theta),
                                                    std::move(gamma), pac_dt, pac_tg, offset_dt, offset_tg)));
}

pyb::object network_n_bands(BandNetwork& n, Args&) { return pyb::int_(n.n_bands()); }
pyb::object network_total(BandNetwork& n, Args&) { return pyb::int_(n.total_oscillators()); }
pyb::object network_band_size(BandNetwork& n, Args& a) {
  const auto b = a.get<std::uint64_t>("b");
  // b is unsigned, so one comparison covers the range. With three bands, b=3 raises ValueError
  // reading "band index 3 out of range (network has 3 bands)".
  if (b >= n.n_bands())
    raise_value("band index " + std::to_string(b) + " out of range (network has " +
                std::to_string(n.n_bands()) + " bands)");
  return pyb::int_(n.band_sizes()[b]);
}
pyb::object network_band_sizes(BandNetwork& n, Args&) {
  pyb::list out;
  for (std::size_t s : n.band_sizes()) out.append(pyb::int_(s));
  return out;
}
pyb::object network_capacity(BandNetwork& n, Args& a) {
  auto state = borrow<OscillatorState>(a, "state");
  return pyb::int_(unwrap(n.theoretical_capacity(*state)));
}
pyb::object network_derivatives(BandNetwork& n, Args& a) {
  auto state = borrow<OscillatorState>(a, "state");
  auto d = unwrap(n.compute_derivatives(*state));
  InterruptCounter stop;  // new arrays that nothing else holds yet
  return pyb::make_tuple(to_numpy(d.dphase, stop), to_numpy(d.damplitude, stop), to_numpy(d.dfrequency, stop));
}
std::string network_repr(BandNetwork& n) { return n.repr(); }

// ---- create_band_state_py

pyb::object create_band_state_py(Args& a) {
  // Reads the network, converts each freq_ranges item to a pair of floats, then builds the state
  // from a copy of the seed.
  auto network = borrow<BandNetwork>(a, "network");
  std::vector<std::pair<double, double>> ranges;
  const char* rname = a.name_of("freq_ranges");
  for (auto& item : to_sequence(a["freq_ranges"], rname)) {
    // Each item must convert to a two-element tuple (lo, hi), and conversion errors name
    // freq_ranges.
    auto pair = to_tuple(item, rname, 2);
    const double lo = to_f64(pair[0], rname);
    const double hi = to_f64(pair[1], rname);
    ranges.emplace_back(lo, hi);
  }
  Seed seed = *borrow<Seed>(a, "seed");  // a copy: the caller's seed does not advance
  // create_band_state draws from the local copy, so each call starts from the seed object's
  // current state.
  return make(unwrap(create_band_state(*network, ranges, seed)));
}

}  // namespace

void register_bands(pyb::module_& m) {
  // BandParams fields are exposed through getters only. coupling_mode goes through params_mode,
  // which returns it via make.
  Class<BandParams>("BandParams",
                    "BandParams(coupling_strength, decay_rate, freq_adaptation_rate=0.0, coupling_mode=None)",
                    "The Kuramoto parameters and coupling mode of one band.")
      .init<params_new>()
      .getter<field<&BandParams::coupling_strength>>("coupling_strength")
      .getter<field<&BandParams::decay_rate>>("decay_rate")
      .getter<field<&BandParams::freq_adaptation_rate>>("freq_adaptation_rate")
      .getter<params_mode>("coupling_mode")
      .repr<params_repr>()
      .add_to(m);

  // modulation_depth is read through pair_depth because PacPair stores it inside its coupling.
  Class<PacPair>("PacPair", "PacPair(slow_band, fast_band, modulation_depth, phase_offset)",
                 "One slow-to-fast phase-amplitude coupling between bands.")
      .init<pair_new>()
      .getter<field<&PacPair::slow_band>>("slow_band")
      .getter<field<&PacPair::fast_band>>("fast_band")
      .getter<pair_depth>("modulation_depth")
      .getter<field<&PacPair::phase_offset>>("phase_offset")
      .repr<pair_repr>()
      .add_to(m);

  // theta_gamma and delta_theta_gamma are static constructors. Their signature strings must keep
  // the keyword names their functions read.
  Class<BandNetwork>("BandNetwork", "BandNetwork(band_sizes, band_params, pac_pairs)",
                     "Frequency bands of Kuramoto oscillators with phase-amplitude coupling between them.")
      .init<network_new>()
      .static_method<network_theta_gamma>(
          "theta_gamma(n_theta, n_gamma, theta_params, gamma_params, pac_modulation_depth, phase_offset=0.0)")
      .static_method<network_delta_theta_gamma>(
          "delta_theta_gamma(n_delta, n_theta, n_gamma, delta_params, theta_params, gamma_params, "
          "pac_dt_depth, pac_tg_depth, offset_dt=0.0, offset_tg=0.0)")
      .method<network_n_bands>("n_bands($self)")
      .method<network_total>("total_oscillators($self)")
      .method<network_band_size>("band_size($self, b)")
      .method<network_band_sizes>("band_sizes($self)")
      .method<network_capacity>("theoretical_capacity($self, state)")
      .method<network_derivatives>("compute_derivatives($self, state)")
      .repr<network_repr>()
      .add_to(m);

  def<create_band_state_py>(m, "create_band_state_py(network, freq_ranges, seed)");
}

}  // namespace velk::py
