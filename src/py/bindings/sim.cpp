// Binding module "sim": the reference simulation, topologies, initial conditions and the
// statistics of simulation studies.
#include "base/memory.hpp"
#include "base/text.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "sim/oscillo_compat.hpp"
#include "sim/y4q1_stats.hpp"

namespace velk::py {
namespace {

// None gives no sequence at all, which the simulation then treats as absent. Any other value must
// convert to a float sequence, and a failing conversion is reported under the argument's own name
// from `name_of`.
std::optional<std::vector<double>> opt_seq(const Args& a, std::string_view name) {
  if (a.is_none(name)) return std::nullopt;
  return to_f64_seq(a[name], a.name_of(name));
}

// What making one row of a list of lists costs besides its items (the row's list object, its slot
// in the outer list, the collector's bookkeeping), in interrupt units.
constexpr std::uint64_t kRowWork = 64;

// The rows of `width` values each as a list of lists of floats, asking the interrupt probe through
// one counter as it goes (KeyboardInterrupt when it says stop; the part-built lists are dropped).
// The lists are kept from the cyclic garbage collector until all are made and then handed to it:
// its collections during the build would otherwise walk every row made so far, again and again,
// in stretches that do not ask. (Lists of floats alone can be in no cycle meanwhile.)
pyb::list rows_to_pylist(std::span<const double> values, std::size_t width) {
  // A zero width gives zero rows, so an empty phase vector never divides by zero. Values past the
  // last whole row are dropped: for example, 10 values of width 4 make 2 rows and leave 2 values
  // unused.
  const std::size_t rows = width ? values.size() / width : 0;
  // The new list's slots stay null until they are set. If the list cannot be made, the failure is
  // reported with a size of `rows` times 64 bytes.
  PyObject* outer = PyList_New(static_cast<Py_ssize_t>(rows));
  if (!outer) raise_result_failure(velk::size_product({rows, 64}));
  // Ownership of the outer list passes to `out` at once. An interrupt or failure part-way then
  // frees it, and the rows already placed go with it; the slots not yet filled are still null.
  pyb::list out = pyb::reinterpret_steal<pyb::list>(outer);
  PyObject_GC_UnTrack(outer);
  InterruptCounter stop;
  // One counter is shared between the per-row charge and the items of every row, because
  // `to_pylist` takes `stop`. The interrupt check therefore follows the total work rather than the
  // row count.
  for (std::size_t r = 0; r < rows; ++r) {
    if (stop.tick(kRowWork)) raise_interrupted();
    pyb::list row = to_pylist(values.subspan(r * width, width), stop);
    PyObject_GC_UnTrack(row.ptr());
    // `PyList_SET_ITEM` steals the reference that `release` gives up. The row is therefore owned
    // by `outer` only and is not released twice.
    PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(r), row.release().ptr());
  }
  // Every row goes back to the collector before the outer list does. Only then may a collection
  // see the finished structure.
  for (std::size_t r = 0; r < rows; ++r) PyObject_GC_Track(PyList_GET_ITEM(outer, static_cast<Py_ssize_t>(r)));
  PyObject_GC_Track(outer);
  return out;
}

// All arguments are read before anything is checked, so a wrongly typed argument is reported
// before a bad mode or integrator. A fresh model is built on every call.
pyb::object oscillo_compat_run(Args& a) {
  sim::OscilloCompatConfig c;
  c.n = a.get<std::uint64_t>("n");
  c.coupling_strength = a.get<double>("coupling_strength");
  const std::string mode = a.get<std::string>("mode");
  c.k_neighbors = a.get<std::uint64_t>("k_neighbors");
  c.sparsity = a.get<double>("sparsity");
  c.mu = a.get<double>("mu");
  c.freq_mean = a.get<double>("freq_mean");
  c.freq_std = a.get<double>("freq_std");
  c.phase_lag = a.get<double>("phase_lag");
  c.p_rewire = a.get<double>("p_rewire");
  const std::string integrator = a.get<std::string>("integrator");
  c.seed = a.get<std::uint64_t>("seed");
  const auto n_steps = a.get<std::uint64_t>("n_steps");
  const double dt = a.get<double>("dt");
  const bool record_trajectory = a.get<bool>("record_trajectory");
  const auto record_interval = a.get<std::uint64_t>("record_interval");
  c.coupling_weights = opt_seq(a, "coupling_weights");
  const auto initial_phase = opt_seq(a, "initial_phase");
  const auto initial_amplitude = opt_seq(a, "initial_amplitude");

  // The mode string is parsed only after every argument has been read. An unknown mode raises the
  // error that `parse_coupling` returns.
  c.mode = unwrap(sim::parse_coupling(mode));
  // Only the exact strings "euler" and "rk4" are accepted, so "RK4" is refused. The refusal is
  // reported as an invalid-coupling error.
  if (integrator != "euler" && integrator != "rk4")
    raise_error(sim::SimError::invalid_coupling("unknown integrator " + text::quoted(integrator)));
  c.rk4 = integrator == "rk4";
  const sim::OscilloCompat model = unwrap(sim::OscilloCompat::make(std::move(c)));
  sim::CompatRunResult r =
      unwrap(model.run(n_steps, record_trajectory, record_interval, initial_phase, initial_amplitude, dt, kPyListItemBytes));
  pyb::object trajectory = pyb::none();
  // A trajectory exists only when recording was asked for. Each recorded row holds one phase per
  // oscillator, which is why the width is `final_phase.size()`.
  if (r.trajectory_phase) {
    trajectory = rows_to_pylist(*r.trajectory_phase, r.final_phase.size());
    r.trajectory_phase.reset();  // one block: freed at once
  }
  // The tuple is (final phases, final amplitudes, order parameter series, wall time in seconds,
  // throughput, trajectory or None).
  return pyb::make_tuple(to_pylist(r.final_phase), to_pylist(r.final_amplitude), to_pylist(r.order_parameter),
                         r.wall_time_s, r.throughput, trajectory);
}

pyb::object ring_topology_indices(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const auto k = a.get<std::uint64_t>("k");
  return int_list(unwrap(sim::ring_indices(n, k, kPyListItemBytes)));
}

pyb::object small_world_topology_indices(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const auto k = a.get<std::uint64_t>("k");
  const double p_rewire = a.get<double>("p_rewire");
  const auto seed = a.get<std::uint64_t>("seed");
  // The seed is passed ahead of `p_rewire` here, the reverse of the Python signature's order.
  return int_list(unwrap(sim::small_world_indices(n, k, seed, p_rewire, kPyListItemBytes)));
}

pyb::object cosine_coupling_kernel_row(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const auto k = a.get<std::uint64_t>("k");
  // The value is named `amp` because `a` already names the argument set. It is read from the
  // Python argument "a".
  const double amp = a.get<double>("a");
  return to_pylist(unwrap(sim::cosine_coupling_kernel(n, k, amp, kPyListItemBytes)));
}

pyb::object chimera_initial_condition(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const auto seed = a.get<std::uint64_t>("seed");
  return to_pylist(unwrap(sim::chimera_initial_condition(n, seed, kPyListItemBytes)));
}

pyb::object gaussian_bump_ic(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const double a0 = a.get<double>("a0");
  const double sigma_ratio = a.get<double>("sigma_ratio");
  const double phi0 = a.get<double>("phi0");
  const double noise_amp = a.get<double>("noise_amp");
  const auto seed = a.get<std::uint64_t>("seed");
  // The seed comes second in this call, although it is last in the Python signature.
  return to_pylist(unwrap(sim::gaussian_bump_ic(n, seed, a0, sigma_ratio, phi0, noise_amp, kPyListItemBytes)));
}

pyb::object half_sync_half_random_ic(Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const double sync_phase = a.get<double>("sync_phase");
  const double noise_amp = a.get<double>("noise_amp");
  const auto seed = a.get<std::uint64_t>("seed");
  return to_pylist(unwrap(sim::half_sync_half_random_ic(n, seed, sync_phase, noise_amp, kPyListItemBytes)));
}

pyb::object y4q1_bootstrap_ci(Args& a) {
  const auto values = a.get<std::vector<double>>("values");
  // The defaults here must match those written in the signature registered below. The same holds
  // for `alpha` and `seed`.
  const auto n_bootstrap = a.get_or<std::uint64_t>("n_bootstrap", 10000);
  const double alpha = a.get_or<double>("alpha", 0.05);
  const auto seed = a.get_or<std::uint64_t>("seed", 42);
  const auto r = unwrap(sim::bootstrap_ci(values, n_bootstrap, alpha, seed));
  // The five values of the result are returned in the order the statistics function gives them.
  return pyb::make_tuple(r[0], r[1], r[2], r[3], r[4]);
}

pyb::object y4q1_cohens_d(Args& a) {
  // Both groups are read and checked together by `two_samples` before any statistic is computed.
  const TwoSamples g = two_samples(a, "group_a", "group_b");
  return pyb::float_(unwrap(sim::cohens_d(g.a, g.b)));
}

pyb::object y4q1_welch_t_test(Args& a) {
  const TwoSamples g = two_samples(a, "group_a", "group_b");
  const auto r = unwrap(sim::welch_t_test(g.a, g.b));
  // The four values of the t-test result are returned in the function's own order.
  return pyb::make_tuple(r[0], r[1], r[2], r[3]);
}

pyb::object y4q1_spatial_correlation(Args& a) {
  const auto values = a.get<std::vector<double>>("values");
  // If `max_lag` is not given, it defaults to 50.
  const auto max_lag = a.get_or<std::uint64_t>("max_lag", 50);
  return to_pylist(unwrap(sim::spatial_correlation(values, max_lag, kPyListItemBytes)));
}

pyb::object y4q1_polyfit(Args& a) {
  const auto x = a.get<std::vector<double>>("x");
  const auto y = a.get<std::vector<double>>("y");
  const auto degree = a.get<std::uint64_t>("degree");
  return to_pylist(unwrap(sim::polyfit(x, y, degree)));
}

}  // namespace

// Each signature string names the Python function and its parameters, and shows every default.
void register_sim(pyb::module_& m) {
  def<oscillo_compat_run>(m,
                          "oscillo_compat_run(n, coupling_strength, mode, k_neighbors, sparsity, mu, freq_mean, "
                          "freq_std, phase_lag, p_rewire, integrator, seed, n_steps, dt, record_trajectory, "
                          "record_interval, coupling_weights=None, initial_phase=None, initial_amplitude=None)");
  def<ring_topology_indices>(m, "ring_topology_indices(n, k)");
  def<small_world_topology_indices>(m, "small_world_topology_indices(n, k, p_rewire, seed)");
  def<cosine_coupling_kernel_row>(m, "cosine_coupling_kernel_row(n, k, a)");
  def<chimera_initial_condition>(m, "chimera_initial_condition(n, seed)");
  def<gaussian_bump_ic>(m, "gaussian_bump_ic(n, a0, sigma_ratio, phi0, noise_amp, seed)");
  def<half_sync_half_random_ic>(m, "half_sync_half_random_ic(n, sync_phase, noise_amp, seed)");
  def<y4q1_bootstrap_ci>(m, "y4q1_bootstrap_ci(values, n_bootstrap=10000, alpha=0.05, seed=42)");
  def<y4q1_cohens_d>(m, "y4q1_cohens_d(group_a, group_b)");
  def<y4q1_welch_t_test>(m, "y4q1_welch_t_test(group_a, group_b)");
  def<y4q1_spatial_correlation>(m, "y4q1_spatial_correlation(values, max_lag=50)");
  def<y4q1_polyfit>(m, "y4q1_polyfit(x, y, degree)");
}

}  // namespace velk::py
