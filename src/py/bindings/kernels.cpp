// Binding module "kernels": the ten float32 compatibility kernels. Vector arguments are Python
// sequences of numbers (lists, tuples, 1-D NumPy arrays; never str), converted once into
// float32 or unsigned vectors; results are new lists of floats.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/text.hpp"
#include "kernels/compat.hpp"
#include "kernels/mean_field_rk4.hpp"
#include "kernels/pac.hpp"
#include "kernels/sparse_knn.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {
namespace {

namespace kn = velk::kernels;

// ---- argument conversion

// A vector argument's float32 values. The kernels that only read a vector take it as F32InPlace
// instead, settled after their other arguments: a one-dimensional C-contiguous float32 NumPy array
// is then read where it lies (copying a long one would take time no check could interrupt).
std::vector<float> f32_vector(const Args& a, std::string_view arg) { return to_f32_seq(a[arg], a.name_of(arg)); }

// Unsigned integers up to `max`, as T; larger values raise OverflowError naming the argument. The
// check and the narrowing go in one pass, in pieces between asks.
template <class T = std::uint64_t>
std::vector<T> uint_vector(const Args& a, std::string_view arg, std::uint64_t max) {
  // The argument's display name, resolved once for the error messages.
  const char* name = a.name_of(arg);
  // The whole sequence is first converted to 64-bit values; the range check and narrowing follow.
  std::vector<std::uint64_t> wide = to_u64_seq(a[arg], name);
  std::vector<T> narrow;
  // A second vector is allocated only when T is narrower; for uint64 the checked wide vector is
  // returned itself.
  if constexpr (!std::is_same_v<T, std::uint64_t>) narrow.resize(wide.size());
  InterruptCounter stop;
  // Works in chunks sized by steps_before_ask(1), so the counter is ticked just when an ask is due
  // rather than once per value. Example: with 10 values and steps_before_ask(1) giving 4, the
  // first chunk is [0, 4), and the counter then sets the next chunk's size.
  for (std::size_t lo = 0; lo < wide.size();) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(wide.size() - lo, stop.steps_before_ask(1)));
    for (std::size_t i = lo; i < hi; ++i) {
      // Example for u8 (max 0xFF): 255 passes and is stored as 255, while 256 raises OverflowError
      // naming the argument. With max at the largest uint64 this test never fails.
      if (wide[i] > max)
        raise_overflow(std::string("argument '") + name + "': out of range integral type conversion attempted");
      if constexpr (!std::is_same_v<T, std::uint64_t>) narrow[i] = static_cast<T>(wide[i]);
    }
    if (stop.tick(hi - lo)) raise_interrupted();
    lo = hi;
  }
  if constexpr (std::is_same_v<T, std::uint64_t>) return wide;
  else return narrow;
}

// The u8 form is used for freq_band, the u32 form for the neighbour indices that become the CSR
// graph.
std::vector<std::uint8_t> u8_vector(const Args& a, std::string_view arg) { return uint_vector<std::uint8_t>(a, arg, 0xFF); }
std::vector<std::uint32_t> u32_vector(const Args& a, std::string_view arg) {
  return uint_vector<std::uint32_t>(a, arg, 0xFFFFFFFFull);
}

// A band table: None or absent gives the default, else exactly three values.
template <class T>
void check_three(const std::vector<T>& xs, const char* name) {
  // Example: band_frequencies=[2.0, 6.0] raises "band_frequencies must contain exactly 3 values,
  // got 2".
  if (xs.size() != 3)
    raise_value(std::string(name) + " must contain exactly 3 values, got " + std::to_string(xs.size()));
}

// Same chunked interrupt pattern as uint_vector; the first NaN or infinity raises with the
// argument name, its index and the value as text::num renders it.
void require_finite(const char* name, std::span<const float> xs) {
  InterruptCounter stop;
  for (std::size_t lo = 0; lo < xs.size();) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(xs.size() - lo, stop.steps_before_ask(1)));
    for (std::size_t i = lo; i < hi; ++i)
      if (!std::isfinite(xs[i]))
        raise_value(std::string("non-finite value in ") + name + " at index " + std::to_string(i) + ": " +
                    text::num(xs[i]));
    if (stop.tick(hi - lo)) raise_interrupted();
    lo = hi;
  }
}

// ---- results

pyb::list f32_list(const std::vector<float>& xs) { return to_pylist(std::span<const float>(xs)); }

// Converts three float vectors to a tuple of three new lists, in the order given.
pyb::object triple(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& c) {
  return pyb::make_tuple(f32_list(a), f32_list(b), f32_list(c));
}

// ---- the ten kernels

pyb::object mean_field_rk4_step(Args& a) {
  // The in-place views are created first but settled only after k, decay, gamma and dt are
  // converted, so no scalar conversion comes between taking a view and reading it.
  F32InPlace phase_arg(a.named("phase")), amplitude_arg(a.named("amplitude")), frequency_arg(a.named("frequency"));
  const kn::MeanFieldParams params{a.get<float>("k"), a.get<float>("decay"), a.get<float>("gamma"),
                                   a.get<float>("dt")};
  settle(phase_arg, amplitude_arg, frequency_arg);
  const auto phase = phase_arg.values(), amplitude = amplitude_arg.values(), frequency = frequency_arg.values();
  // All three inputs must be finite before step_cpu runs; a bad value raises with its argument
  // name and index.
  require_finite("phase", phase);
  require_finite("amplitude", amplitude);
  require_finite("frequency", frequency);
  auto r = unwrap(kn::step_cpu(phase, amplitude, frequency, params));
  return triple(r.phase, r.amplitude, r.frequency);
}

// A flattened (n, k) neighbour table as a CSR graph with equal rows.
kn::SparseKnnGraph graph_from_rows(std::vector<std::uint32_t> neighbors, std::size_t n) {
  // m is the flat table length and n the oscillator count taken from phase; n = 0, an empty table,
  // or m not a multiple of n is refused.
  const std::size_t m = neighbors.size();
  if (n == 0 || m == 0 || m % n != 0)
    raise_value("neighbors must be a non-empty flattened (n, k) table for n=" + std::to_string(n) + ", got " +
                std::to_string(m) + " values");
  // Every row has per_row neighbours. Example: n = 4 and m = 12 give per_row = 3 and indptr {0, 3,
  // 6, 9, 12}.
  const std::size_t per_row = m / n;
  // indptr is uint32 and its last entry equals m, so m above the uint32 maximum is refused; every
  // earlier entry i * per_row is smaller and fits as well.
  if (m > std::numeric_limits<std::uint32_t>::max()) raise_value("neighbor table is too large for u32 CSR");
  std::vector<std::uint32_t> indptr(n + 1);
  for (std::size_t i = 0; i <= n; ++i) indptr[i] = static_cast<std::uint32_t>(i * per_row);
  // Whether the neighbour indices are in range is left to SparseKnnGraph::from_csr.
  return unwrap(kn::SparseKnnGraph::from_csr(n, std::move(indptr), std::move(neighbors)));
}

// Each vector is copied as it is converted, in signature order; only phase's length sets n for the
// graph.
pyb::object sparse_knn_coupling(Args& a) {
  auto phase = f32_vector(a, "phase");
  auto amplitude = f32_vector(a, "amplitude");
  auto frequency = f32_vector(a, "frequency");
  auto neighbors = u32_vector(a, "neighbors");
  const kn::SparseKnnParams params{a.get<float>("k"), a.get<float>("decay"), a.get<float>("gamma")};
  const auto graph = graph_from_rows(std::move(neighbors), phase.size());
  auto d = unwrap(kn::sparse_knn_derivatives_cpu(phase, amplitude, frequency, graph, params));
  return triple(d.dphase, d.damplitude, d.dfrequency);
}

// slow_phase and fast_amplitude are settled after the three scalars; the second member of the
// kernel's parameter set is passed as 0.
pyb::object pac_modulation(Args& a) {
  F32InPlace slow(a.named("slow_phase")), fast(a.named("fast_amplitude"));
  const float modulation_depth = a.get<float>("modulation_depth");
  const float amp_min = a.get_or<float>("amp_min", 1e-6f);
  const float amp_max = a.get_or<float>("amp_max", 10.0f);
  settle(slow, fast);
  return f32_list(unwrap(kn::pac_modulate_cpu(slow.values(), fast.values(), {modulation_depth, 0.0f, amp_min, amp_max})));
}

// band_sizes takes any 64-bit values, with no upper bound applied here; phase is settled after
// that conversion.
pyb::object hierarchical_order_param(Args& a) {
  F32InPlace phase(a.named("phase"));
  auto sizes = uint_vector(a, "band_sizes", std::numeric_limits<std::uint64_t>::max());
  settle(phase);
  return f32_list(unwrap(kn::hierarchical_order_parameter_cpu(phase.values(), sizes)));
}

// The k, decay and gamma shared by three kernels below.
kn::CompatParams compat_params(const Args& a) {
  return {a.get<float>("k"), a.get<float>("decay"), a.get<float>("gamma")};
}

// All three vectors are copies; mean_field defaults to true and sub_steps has no default.
pyb::object multi_rate_rk4_step(Args& a) {
  auto phase = f32_vector(a, "phase");
  auto amplitude = f32_vector(a, "amplitude");
  auto frequency = f32_vector(a, "frequency");
  const auto params = compat_params(a);
  const float dt = a.get<float>("dt");
  const auto sub_steps = a.get<std::uint64_t>("sub_steps");
  const bool mean_field = a.get_or<bool>("mean_field", true);
  auto r = unwrap(kn::multi_rate_rk4_step_cpu(phase, amplitude, frequency, params, sub_steps, dt, mean_field));
  return triple(r.phase, r.amplitude, r.frequency);
}

pyb::object multi_rate_derivatives(Args& a) {
  F32InPlace phase(a.named("phase")), amplitude(a.named("amplitude")), frequency(a.named("frequency"));
  auto bands = u8_vector(a, "freq_band");
  const auto params = compat_params(a);
  // Default band frequencies 2, 6 and 40, used when band_frequencies is None or absent.
  std::array<float, 3> band_freq = {2.0f, 6.0f, 40.0f};
  // A given table must have exactly three values; it is converted before the views are settled.
  if (!a.is_none("band_frequencies")) {
    auto given = f32_vector(a, "band_frequencies");
    check_three(given, a.name_of("band_frequencies"));
    band_freq = {given[0], given[1], given[2]};
  }
  settle(phase, amplitude, frequency);
  auto d = unwrap(
      kn::multi_rate_derivatives_cpu(phase.values(), amplitude.values(), frequency.values(), bands, params, band_freq));
  return triple(d.dphase, d.damplitude, d.dfrequency);
}

pyb::object fused_sub_step_rk4(Args& a) {
  auto phase = f32_vector(a, "phase");
  auto amplitude = f32_vector(a, "amplitude");
  auto frequency = f32_vector(a, "frequency");
  auto bands = u8_vector(a, "freq_band");
  const auto params = compat_params(a);
  const float dt = a.get<float>("dt");
  // Default sub-step counts per band are 1, 3 and 20; a given table must hold exactly three
  // values, each any 64-bit count.
  std::array<std::uint64_t, 3> counts = {1, 3, 20};
  if (!a.is_none("sub_steps_per_band")) {
    auto given = uint_vector(a, "sub_steps_per_band", std::numeric_limits<std::uint64_t>::max());
    check_three(given, a.name_of("sub_steps_per_band"));
    counts = {given[0], given[1], given[2]};
  }
  auto r = unwrap(kn::fused_sub_step_rk4_cpu(phase, amplitude, frequency, bands, dt, params, counts));
  return triple(r.phase, r.amplitude, r.frequency);
}

pyb::object cross_band_coupling(Args& a) {
  auto slow = f32_vector(a, "slow_phase");
  auto fast_phase = f32_vector(a, "fast_phase");
  auto fast_amplitude = f32_vector(a, "fast_amplitude");
  auto parent = uint_vector(a, "parent_idx", std::numeric_limits<std::uint64_t>::max());
  const float modulation_depth = a.get_or<float>("modulation_depth", 0.3f);
  const float epsilon = a.get_or<float>("epsilon", 1e-6f);
  // The kernel also gets a fixed final argument of 10.0 that Python cannot set; the result is
  // returned as (amplitude, phase).
  auto r = unwrap(kn::cross_band_coupling_cpu(slow, fast_phase, fast_amplitude, parent, modulation_depth,
                                               epsilon, 10.0f));
  return pyb::make_tuple(f32_list(r.amplitude), f32_list(r.phase));
}

// The arguments shared by both discrete steps, converted in signature order.
struct DenseArgs {
  // Index 0, 1 and 2 of freq and weight hold the delta, theta and gamma vectors, as dense_vectors
  // fills them.
  std::vector<float> phase, amplitude;
  std::array<std::vector<float>, 3> freq, weight;
  kn::DenseStepSettings settings;
  // The three band sizes, zero until dense_scalars sets them.
  std::array<std::size_t, 3> sizes{};

  // The binding's own checks; returns the input view for the kernel.
  kn::DenseBandInputs inputs() const {
    // n is the total band size, summed with overflow checks so that huge sizes cannot wrap around
    // to a small total.
    std::size_t n;
    if (__builtin_add_overflow(sizes[0], sizes[1], &n) || __builtin_add_overflow(n, sizes[2], &n))
      raise_value("band-size sum overflow");
    // n = 0 is refused before the modulo. Example: sizes 4, 8 and 32 give n = 44, and a phase of
    // length 88 gives a batch count of 2; length 90 is refused.
    if (n == 0 || phase.size() % n != 0) raise_value("phase length must be divisible by the total band size");
    // The returned view reads this object's vectors, so the DenseArgs must outlive it; both
    // callers keep d alive across the kernel call.
    return {phase, amplitude, phase.size() / n, {freq[0], freq[1], freq[2]}, {weight[0], weight[1], weight[2]}, sizes};
  }
};

// Converts the eight vectors in signature order; the scalars come afterwards in dense_scalars.
DenseArgs dense_vectors(const Args& a) {
  DenseArgs d;
  d.phase = f32_vector(a, "phase");
  d.amplitude = f32_vector(a, "amplitude");
  d.freq[0] = f32_vector(a, "freq_delta");
  d.freq[1] = f32_vector(a, "freq_theta");
  d.freq[2] = f32_vector(a, "freq_gamma");
  d.weight[0] = f32_vector(a, "w_delta");
  d.weight[1] = f32_vector(a, "w_theta");
  d.weight[2] = f32_vector(a, "w_gamma");
  return d;
}

// def_delta, def_theta and def_gamma are used only when the sizes are optional.
void dense_scalars(const Args& a, DenseArgs& d, std::uint64_t def_delta, std::uint64_t def_theta,
                   std::uint64_t def_gamma, bool sizes_required) {
  d.settings.mu = {a.get<float>("mu_delta"), a.get<float>("mu_theta"), a.get<float>("mu_gamma")};
  auto size = [&](const char* name, std::uint64_t def) {
    return sizes_required ? a.get<std::uint64_t>(name) : a.get_or<std::uint64_t>(name, def);
  };
  // The two branches read dt and the sizes in opposite order, following each signature: the base
  // step lists n_delta, n_theta and n_gamma before dt, while the full step lists dt first.
  if (sizes_required) {
    d.sizes = {size("n_delta", 0), size("n_theta", 0), size("n_gamma", 0)};
    d.settings.dt = a.get_or<float>("dt", 0.01f);
  } else {
    d.settings.dt = a.get_or<float>("dt", 0.01f);
    d.sizes = {size("n_delta", def_delta), size("n_theta", def_theta), size("n_gamma", def_gamma)};
  }
  // Amplitude bounds are fixed at 1e-6 and 10 and are not Python arguments.
  d.settings.amp_min = 1e-6f;
  d.settings.amp_max = 10.0f;
}

// Sizes are required here, so the zero defaults go unused; validate_dense checks the inputs before
// the interruptible step runs.
pyb::object fused_discrete_step(Args& a) {
  DenseArgs d = dense_vectors(a);
  dense_scalars(a, d, 0, 0, 0, true);
  const kn::DenseBandInputs in = d.inputs();
  unwrap(kn::validate_dense(in, d.settings));
  InterruptCounter stop;
  // dense_base_step takes the counter and returns an empty result when interrupted, which raises
  // here rather than returning partial phases.
  auto r = kn::dense_base_step(in, d.settings, stop);
  if (!r) raise_interrupted();
  return pyb::make_tuple(f32_list(r->phase), f32_list(r->amplitude));
}

pyb::object fused_discrete_step_full(Args& a) {
  DenseArgs d = dense_vectors(a);
  // The four PAC weight and bias vectors are read between the band vectors and the scalars, in
  // signature order.
  auto dt_weight = f32_vector(a, "w_pac_dt_weight");
  auto dt_bias = f32_vector(a, "w_pac_dt_bias");
  auto tg_weight = f32_vector(a, "w_pac_tg_weight");
  auto tg_bias = f32_vector(a, "w_pac_tg_bias");
  // Optional sizes with defaults 4, 8 and 32, a total band size of 44.
  dense_scalars(a, d, 4, 8, 32, false);
  const kn::DenseBandInputs in = d.inputs();
  // No separate validate_dense call comes first here; any error from fused_discrete_step_full_cpu
  // is raised through unwrap.
  auto r = unwrap(kn::fused_discrete_step_full_cpu(in, {dt_weight, dt_bias, tg_weight, tg_bias}, d.settings));
  return pyb::make_tuple(f32_list(r.phase), f32_list(r.amplitude));
}

}  // namespace

// Each function is exposed under a name prefixed with pytorch_; the defaults written in these
// signatures match the get_or defaults used above, such as amp_max=10.0 and n_gamma=32.
void register_kernels(pyb::module_& m) {
  def<mean_field_rk4_step>(m, "pytorch_mean_field_rk4_step(phase, amplitude, frequency, k, decay, gamma, dt)");
  def<sparse_knn_coupling>(m,
                           "pytorch_sparse_knn_coupling(phase, amplitude, frequency, neighbors, k, decay, gamma)");
  def<pac_modulation>(m, "pytorch_pac_modulation(slow_phase, fast_amplitude, modulation_depth, amp_min=1e-6, "
                         "amp_max=10.0)");
  def<hierarchical_order_param>(m, "pytorch_hierarchical_order_param(phase, band_sizes)");
  def<multi_rate_rk4_step>(m, "pytorch_multi_rate_rk4_step(phase, amplitude, frequency, k, decay, gamma, dt, "
                              "sub_steps, mean_field=True)");
  def<multi_rate_derivatives>(m, "pytorch_multi_rate_derivatives(phase, amplitude, frequency, freq_band, k, "
                                 "decay, gamma, band_frequencies=None)");
  def<fused_sub_step_rk4>(m, "pytorch_fused_sub_step_rk4(phase, amplitude, frequency, freq_band, k, decay, "
                             "gamma, dt, sub_steps_per_band=None)");
  def<cross_band_coupling>(m, "pytorch_cross_band_coupling(slow_phase, fast_phase, fast_amplitude, parent_idx, "
                              "modulation_depth=0.3, epsilon=1e-6)");
  def<fused_discrete_step>(m, "pytorch_fused_discrete_step(phase, amplitude, freq_delta, freq_theta, freq_gamma, "
                              "w_delta, w_theta, w_gamma, mu_delta, mu_theta, mu_gamma, n_delta, n_theta, "
                              "n_gamma, dt=0.01)");
  def<fused_discrete_step_full>(
      m, "pytorch_fused_discrete_step_full(phase, amplitude, freq_delta, freq_theta, freq_gamma, w_delta, "
         "w_theta, w_gamma, w_pac_dt_weight, w_pac_dt_bias, w_pac_tg_weight, w_pac_tg_bias, mu_delta, mu_theta, "
         "mu_gamma, dt=0.01, n_delta=4, n_theta=8, n_gamma=32)");
}

}  // namespace velk::py
