// Binding module "metrics": the 21 synchronisation-metric functions. Arrays are one-dimensional
// float64 NumPy arrays (no casting), read in place; every argument is converted first, in signature
// order, then the arrays' contiguity is tested in signature order, then the metric runs.
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "metrics/chimera.hpp"
#include "metrics/coherence.hpp"
#include "metrics/energy.hpp"
#include "metrics/error.hpp"
#include "metrics/order.hpp"
#include "metrics/spectral.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {

namespace {

using metrics::NeighborTable;

// The fixed work of reading one row of a neighbour table, in interrupt units.
constexpr std::uint64_t kRowWork = 16;

template <class T>
T ok(std::expected<T, metrics::MetricError>&& r) {
  if (!r) raise_error(r.error());
  return std::move(*r);
}

// Type check of an array argument (the conversion step).
void arr_type(const Args& a, std::string_view name) { check_array(a[name], a.name_of(name), Dtype::F64); }
// Contiguity check (the second step, after every conversion: converting an argument may run Python
// code that resizes or reshapes an array); the array is then read in place. A copy of an input of
// many gigabytes would take seconds that no check could interrupt. (The probe that a long metric
// asks runs the interpreter's signal handlers: see "arguments read in place" in core.hpp.)
std::span<const double> arr(const Args& a, std::string_view name) { return array_view_f64(a[name], a.name_of(name)); }

// The element reader of a native-order NumPy integer array: its size and signedness from the
// type number (the fixed C types, so nothing depends on the NumPy version's descriptor layout).
struct IntKind {
  std::size_t size = 0;  // 0: not a native integer array this path reads
  bool is_signed = false;
};
IntKind int_kind(PyObject* arr) {
  using api = pyb::detail::npy_api;
  const auto* d = pyb::detail::array_descriptor_proxy(pyb::detail::array_proxy(arr)->descr);
  if (d->byteorder == '>') return {};
  switch (d->type_num) {
    case api::NPY_BYTE_: return {1, true};
    case api::NPY_UBYTE_: return {1, false};
    case api::NPY_SHORT_: return {sizeof(short), true};
    case api::NPY_USHORT_: return {sizeof(short), false};
    case api::NPY_INT_: return {sizeof(int), true};
    case api::NPY_UINT_: return {sizeof(int), false};
    case api::NPY_LONG_: return {sizeof(long), true};
    case api::NPY_ULONG_: return {sizeof(long), false};
    case api::NPY_LONGLONG_: return {sizeof(long long), true};
    case api::NPY_ULONGLONG_: return {sizeof(long long), false};
    default: return {};
  }
}

// `count` integers of kind `t` from `data` (element stride `stride` bytes) into `out`; a negative
// one is refused as the element-by-element conversion refuses it.
void read_ints(const char* data, std::ptrdiff_t stride, std::size_t count, IntKind t, const char* name,
               std::size_t* out) {
  if (!t.is_signed && t.size == sizeof(std::size_t) && stride == static_cast<std::ptrdiff_t>(t.size)) {
    if (count) std::memcpy(out, data, count * sizeof(std::size_t));
    return;
  }
  for (std::size_t j = 0; j < count; ++j, data += stride) {
    std::int64_t v = 0;
    std::uint64_t w = 0;
    switch (t.size) {
      case 1: t.is_signed ? v = *reinterpret_cast<const std::int8_t*>(data) : w = *reinterpret_cast<const std::uint8_t*>(data); break;
      case 2: { std::int16_t a; std::uint16_t b; std::memcpy(&a, data, 2); std::memcpy(&b, data, 2); t.is_signed ? v = a : w = b; break; }
      case 4: { std::int32_t a; std::uint32_t b; std::memcpy(&a, data, 4); std::memcpy(&b, data, 4); t.is_signed ? v = a : w = b; break; }
      default: { std::int64_t a; std::uint64_t b; std::memcpy(&a, data, 8); std::memcpy(&b, data, 8); t.is_signed ? v = a : w = b; break; }
    }
    if (t.is_signed) {
      if (v < 0) raise_overflow(std::string("argument '") + name + "': can't convert negative int to unsigned");
      w = static_cast<std::uint64_t>(v);
    }
    out[j] = static_cast<std::size_t>(w);
  }
}

// Whether `o` is a one-dimensional NumPy integer array this path reads (its kind in `t`).
bool integer_row(PyObject* o, IntKind& t) {
  if (!pyb::detail::npy_api::get().PyArray_Check_(o) || pyb::detail::array_proxy(o)->nd != 1) return false;
  t = int_kind(o);
  return t.size != 0;
}

// A row given as a one-dimensional NumPy integer array (such as the rows that build_phase_knn
// returns), appended to the table: the same values and the same refusal of negative entries as
// the element-by-element conversion, read straight from the array (which runs no Python code).
bool read_integer_array(pyb::handle h, const char* name, NeighborTable& table) {
  IntKind t;
  if (!integer_row(h.ptr(), t)) return false;
  const auto* arr = pyb::detail::array_proxy(h.ptr());
  const auto count = static_cast<std::size_t>(arr->dimensions[0]);
  read_ints(arr->data, arr->strides[0], count, t, name, table.add_row(count));
  return true;
}

// A list or tuple whose every item is such a row, read item by item in place: nothing here runs
// Python code but the asks, whose signal handlers may change the list or its arrays, so the list
// is looked at afresh for each row, and one that changed is left to the item-by-item reading.
bool read_integer_rows(pyb::handle h, const char* name, NeighborTable& table) {
  PyObject* o = h.ptr();
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  const auto rows = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
  PyObject** items = PySequence_Fast_ITEMS(o);
  std::size_t total = 0;
  IntKind t;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!integer_row(items[i], t)) return false;
    total += static_cast<std::size_t>(pyb::detail::array_proxy(items[i])->dimensions[0]);
  }
  table.reserve(rows, total);
  InterruptCounter stop;
  for (std::size_t i = 0; i < rows; ++i) {
    if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)) != rows ||
        !read_integer_array(PySequence_Fast_ITEMS(o)[i], name, table)) {
      table = NeighborTable();
      return false;
    }
    if (stop.tick(table[i].size() + kRowWork)) raise_interrupted();
  }
  return true;
}

// A two-dimensional NumPy integer array read whole: row i is its row i, as when each row is read
// as a one-dimensional array.
bool read_integer_table(pyb::handle h, const char* name, NeighborTable& table) {
  PyObject* o = h.ptr();
  if (!pyb::detail::npy_api::get().PyArray_Check_(o)) return false;
  const auto* arr = pyb::detail::array_proxy(o);
  const IntKind t = int_kind(o);
  if (arr->nd != 2 || t.size == 0) return false;
  const auto rows = static_cast<std::size_t>(arr->dimensions[0]), k = static_cast<std::size_t>(arr->dimensions[1]);
  table.reserve(rows, rows * k);
  // An ask may run a signal handler that resizes or reshapes the array: it is looked at again after
  // each, and one that changed is left to the row-by-row reading.
  const char* data = arr->data;
  const PyObject* descr = arr->descr;
  const std::ptrdiff_t strides[2] = {arr->strides[0], arr->strides[1]};
  InterruptCounter stop;
  for (std::size_t i = 0; i < rows; ++i) {
    read_ints(data + static_cast<std::ptrdiff_t>(i) * strides[0], strides[1], k, t, name, table.add_row(k));
    if (stop.tick(k + kRowWork)) raise_interrupted();
    if (arr->data != data || arr->nd != 2 || static_cast<std::size_t>(arr->dimensions[0]) != rows ||
        static_cast<std::size_t>(arr->dimensions[1]) != k || arr->strides[0] != strides[0] ||
        arr->strides[1] != strides[1] || arr->descr != descr) {
      table = NeighborTable();
      return false;
    }
  }
  return true;
}

// A sequence of sequences of non-negative integers, copied row by row; the copy asks the interrupt
// probe between rows.
NeighborTable to_table(const Args& a, std::string_view name) {
  const char* n = a.name_of(name);
  NeighborTable table;
  if (read_integer_table(a[name], n, table) || read_integer_rows(a[name], n, table)) return table;
  std::vector<pyb::object> rows = to_sequence(a[name], n);
  table.reserve(rows.size(), 0);
  InterruptCounter stop;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!read_integer_array(rows[i], n, table)) {
      std::vector<std::uint64_t> row = to_u64_seq(rows[i], n);
      std::size_t* out = table.add_row(row.size());
      for (std::size_t j = 0; j < row.size(); ++j) out[j] = static_cast<std::size_t>(row[j]);
    }
    // A row read item by item costs about a list item's work per entry.
    if (stop.tick(interrupt_work({table[i].size() + 1, kRowWork}))) raise_interrupted();
  }
  return table;
}

pyb::object f64(double x) { return pyb::float_(x); }

// ---- order parameters

pyb::object kuramoto_order_parameter(Args& a) {
  arr_type(a, "phase");
  const auto phase = arr(a, "phase");
  return f64(ok(metrics::kuramoto_order_parameter(phase)));
}

pyb::object kuramoto_order_parameter_complex(Args& a) {
  arr_type(a, "phase");
  const auto phase = arr(a, "phase");
  const auto [re, im] = ok(metrics::kuramoto_order_parameter_complex(phase));
  return pyb::make_tuple(re, im);
}

pyb::object inter_frame_phase_correlation(Args& a) {
  arr_type(a, "phase_t");
  arr_type(a, "phase_t_prev");
  const auto now = arr(a, "phase_t");
  const auto prev = arr(a, "phase_t_prev");
  return f64(ok(metrics::inter_frame_phase_correlation(now, prev)));
}

pyb::object order_parameter_series(Args& a) {
  arr_type(a, "trajectory");
  const auto n = a.get<std::uint64_t>("n");
  const auto traj = arr(a, "trajectory");
  return to_numpy(ok(metrics::order_parameter_series(traj, n)));
}

pyb::object metastability(Args& a) {
  arr_type(a, "trajectory");
  const auto n = a.get<std::uint64_t>("n");
  const auto traj = arr(a, "trajectory");
  return f64(ok(metrics::metastability(traj, n)));
}

// ---- coherence

pyb::object mean_phase_coherence(Args& a) {
  arr_type(a, "phase");
  const auto phase = arr(a, "phase");
  return f64(ok(metrics::mean_phase_coherence(phase)));
}

pyb::object phase_coherence_matrix(Args& a) {
  arr_type(a, "phase");
  const auto phase = arr(a, "phase");
  // The matrix is written straight into the new array once the input has passed its checks.
  std::optional<pyb::array_t<double>> out;
  auto r = metrics::phase_coherence_matrix_into(phase, [&](std::size_t count) {
    out.emplace(static_cast<pyb::ssize_t>(count));
    return out->mutable_data();
  });
  if (!r) raise_error(r.error());
  return std::move(*out);
}

pyb::object sparse_mean_phase_coherence(Args& a) {
  arr_type(a, "phase");
  const NeighborTable table = to_table(a, "neighbors");
  const auto phase = arr(a, "phase");
  return f64(ok(metrics::sparse_mean_phase_coherence(phase, table)));
}

// ---- spectral

pyb::object power_spectral_density(Args& a) {
  arr_type(a, "amplitude");
  arr_type(a, "phase");
  const auto bins = a.get_opt<std::uint64_t>("n_freq_bins");
  const auto amplitude = arr(a, "amplitude");
  const auto phase = arr(a, "phase");
  std::optional<pyb::array_t<double>> out;
  auto r = metrics::power_spectral_density_into(amplitude, phase, bins, [&](std::size_t count) {
    out.emplace(static_cast<pyb::ssize_t>(count));
    return out->mutable_data();
  });
  if (!r) raise_error(r.error());
  return std::move(*out);
}

pyb::object extract_concept_probabilities(Args& a) {
  for (auto n : {"amplitude", "phase", "concept_frequencies", "concept_bandwidths"}) arr_type(a, n);
  const auto bins = a.get_opt<std::uint64_t>("n_freq_bins");
  const auto amplitude = arr(a, "amplitude");
  const auto phase = arr(a, "phase");
  const auto freqs = arr(a, "concept_frequencies");
  const auto widths = arr(a, "concept_bandwidths");
  return to_numpy(ok(metrics::extract_concept_probabilities(amplitude, phase, freqs, widths, bins)));
}

// ---- energy

pyb::object synchronization_energy(Args& a) {
  arr_type(a, "phase");
  arr_type(a, "amplitude");
  const bool dense = !a.is_none("coupling_matrix");
  if (dense) arr_type(a, "coupling_matrix");
  const auto phase = arr(a, "phase");
  const auto amplitude = arr(a, "amplitude");
  // The N·N matrix is read in place (the call keeps the interpreter lock throughout).
  std::optional<std::span<const double>> matrix;
  if (dense) matrix = array_view_f64(a["coupling_matrix"], a.name_of("coupling_matrix"));
  return f64(ok(metrics::synchronization_energy(phase, amplitude, matrix)));
}

pyb::object sparse_synchronization_energy(Args& a) {
  arr_type(a, "phase");
  arr_type(a, "amplitude");
  const NeighborTable table = to_table(a, "neighbors");
  const double coupling_strength = a.get<double>("coupling_strength");
  const auto phase = arr(a, "phase");
  const auto amplitude = arr(a, "amplitude");
  return f64(ok(metrics::sparse_synchronization_energy(phase, amplitude, table, coupling_strength)));
}

// ---- chimera

pyb::object local_order_parameter(Args& a) {
  arr_type(a, "phase");
  const NeighborTable table = to_table(a, "neighbors");
  const auto phase = arr(a, "phase");
  return to_numpy(ok(metrics::local_order_parameter(phase, table)));
}

pyb::object bimodality_index(Args& a) {
  arr_type(a, "values");
  const auto values = arr(a, "values");
  return f64(ok(metrics::bimodality_index(values)));
}

pyb::object strength_of_incoherence(Args& a) {
  arr_type(a, "phase");
  const auto window_size = a.get<std::uint64_t>("window_size");
  const auto phase = arr(a, "phase");
  return f64(ok(metrics::strength_of_incoherence(phase, window_size)));
}

pyb::object discontinuity_measure(Args& a) {
  arr_type(a, "phase");
  const double threshold_ratio = a.get<double>("threshold_ratio");
  const auto phase = arr(a, "phase");
  auto [mask, eta] = ok(metrics::discontinuity_measure(phase, threshold_ratio));
  require_memory(mask.size(), sizeof(PyObject*));  // the list's slots (True and False are shared)
  pyb::list out(mask.size());
  InterruptCounter stop;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (stop.tick(2)) raise_interrupted();
    out[i] = pyb::bool_(mask[i]);
  }
  return pyb::make_tuple(out, pyb::int_(eta));
}

pyb::object chimera_index(Args& a) {
  arr_type(a, "phase");
  const NeighborTable table = to_table(a, "neighbors");
  const double threshold = a.get<double>("threshold");
  const auto phase = arr(a, "phase");
  return f64(ok(metrics::chimera_index(phase, table, threshold)));
}

pyb::object strength_of_incoherence_temporal(Args& a) {
  const char* name = a.name_of("trajectory");
  std::vector<pyb::object> snaps = to_sequence(a["trajectory"], name);
  std::vector<std::vector<double>> traj;
  traj.reserve(snaps.size());
  for (auto& s : snaps) traj.push_back(to_f64_seq(s, name));
  const auto window_size = a.get<std::uint64_t>("window_size");
  const auto discard_transient = a.get<std::uint64_t>("discard_transient");
  return f64(ok(metrics::strength_of_incoherence_temporal(traj, window_size, discard_transient)));
}

pyb::object bimodality_chimera_threshold(Args&) { return f64(metrics::kBimodalityChimeraThreshold); }
pyb::object default_chimera_threshold(Args&) { return f64(metrics::kDefaultChimeraThreshold); }

// ---- neighbour index

pyb::object build_phase_knn(Args& a) {
  arr_type(a, "phase");
  const auto k = a.get<std::uint64_t>("k");
  const auto phase = arr(a, "phase");
  // Per oscillator: its row of k indices twice (the index's rows, then the flat table copied
  // from them, then the table while its rows are copied into arrays), the row's vector and block
  // header, and its array's own cost. (k = 0 and k >= n are refused below.)
  if (k > 0 && k < phase.size())
    require_memory(phase.size(), size_sum({size_product({k, 2 * sizeof(std::size_t)}), 40, kNumpyRowBytes}));
  const NeighborTable table = ok(metrics::build_phase_knn(phase, k));
  pyb::list out(table.size());
  const pyb::dtype u64 = pyb::dtype::of<std::uint64_t>();
  InterruptCounter stop;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::span<const std::size_t> row = table[i];
    if (stop.tick(row.size() + kInterruptStepWork)) raise_interrupted();
    pyb::array arr(u64, {static_cast<pyb::ssize_t>(row.size())}, {});
    std::copy(row.begin(), row.end(), static_cast<std::uint64_t*>(arr.mutable_data()));
    out[i] = std::move(arr);
  }
  return out;
}

}  // namespace

void register_metrics(pyb::module_& m) {
  def<kuramoto_order_parameter>(m, "kuramoto_order_parameter(phase)",
                                "Kuramoto order parameter r = |mean(exp(i*phase))|, capped at 1.");
  def<kuramoto_order_parameter_complex>(m, "kuramoto_order_parameter_complex(phase)",
                                        "Mean phasor (real, imag) of the phases.");
  def<inter_frame_phase_correlation>(m, "inter_frame_phase_correlation(phase_t, phase_t_prev)",
                                     "Order parameter of the phase changes between two frames.");
  def<order_parameter_series>(m, "order_parameter_series(trajectory, n)",
                              "Order parameter of every snapshot of a flat trajectory of n phases each.");
  def<mean_phase_coherence>(m, "mean_phase_coherence(phase)", "Mean of cos(phase_i - phase_j) over all pairs i < j.");
  def<phase_coherence_matrix>(m, "phase_coherence_matrix(phase)",
                              "Flat row-major N*N matrix of cos(phase_i - phase_j).");
  def<sparse_mean_phase_coherence>(m, "sparse_mean_phase_coherence(phase, neighbors)",
                                   "Mean local phase coherence over a neighbour table.");
  def<power_spectral_density>(m, "power_spectral_density(amplitude, phase, n_freq_bins=None)",
                              "Power |Z[f]|^2 of the DFT of amplitude*exp(i*phase) along the oscillator index: n_freq_bins "
                              "bins, 2n (twice the number of oscillators) when it is None.");
  def<extract_concept_probabilities>(
      m, "extract_concept_probabilities(amplitude, phase, concept_frequencies, concept_bandwidths, n_freq_bins=None)",
      "Share of spectral power inside each concept's frequency band.");
  def<synchronization_energy>(m, "synchronization_energy(phase, amplitude, coupling_matrix=None)",
                              "Dense (flat N*N matrix) or mean-field synchronisation energy.");
  def<sparse_synchronization_energy>(
      m, "sparse_synchronization_energy(phase, amplitude, neighbors, coupling_strength)",
      "Synchronisation energy over a neighbour table.");
  def<local_order_parameter>(m, "local_order_parameter(phase, neighbors)", "Order parameter of each oscillator's neighbours.");
  def<bimodality_index>(m, "bimodality_index(values)", "Sarle's bimodality coefficient (population moments).");
  def<strength_of_incoherence>(m, "strength_of_incoherence(phase, window_size)",
                               "Strength of incoherence of a ring of oscillators.");
  def<discontinuity_measure>(m, "discontinuity_measure(phase, threshold_ratio)",
                             "Coherence mask and number of coherent/incoherent domain pairs.");
  def<chimera_index>(m, "chimera_index(phase, neighbors, threshold)",
                     "Fraction of oscillators whose local order parameter is below threshold.");
  def<strength_of_incoherence_temporal>(m, "strength_of_incoherence_temporal(trajectory, window_size, discard_transient)",
                                        "Mean strength of incoherence over the snapshots after the transient.");
  def<bimodality_chimera_threshold>(m, "bimodality_chimera_threshold()", "The bimodality threshold 5/9.");
  def<default_chimera_threshold>(m, "default_chimera_threshold()", "The default chimera threshold 0.5.");
  def<metastability>(m, "metastability(trajectory, n)", "Standard deviation of the order-parameter series.");
  def<build_phase_knn>(m, "build_phase_knn(phase, k)", "Phase k-nearest-neighbour index: N uint64 arrays of k indices.");
}

}  // namespace velk::py
