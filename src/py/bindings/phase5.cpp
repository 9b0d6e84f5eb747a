// Binding module "phase5": the evaluation records and functions for tracking runs (MOT
// accumulation with IoU distances, temporal tracking metrics, significance statistics, adversarial
// evaluation of the trackers). None of its classes is bound to a thread.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/moments.hpp"
#include "daemon/mot.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/bindings/phase_tracker.hpp"
#include "py/bindings/slot_attention.hpp"
#include "py/registry.hpp"
#include "train/adversarial.hpp"
#include "train/stats.hpp"
#include "train/temporal_metrics.hpp"

namespace velk::py {

namespace {

using daemon::MotAccumulator;
using daemon::MotSummary;
using train::AdversarialEvalResult;
using train::BootstrapCi;
using train::TemporalMetrics;
using train::WelchTTest;

// ---------------------------------------------------------------- argument conversion

// The work of reading one item of a nested sequence (a Python object looked up and converted), in
// interrupt units: the rows below ask the interrupt probe as they are read.
constexpr std::uint64_t kItemReadWork = 16;

train::MatchHistory history_arg(Args& a, std::string_view key, InterruptCounter& stop) {
  const char* name = a.name_of(key);
  const std::vector<pyb::object> rows = to_sequence(a[key], name);
  train::MatchHistory out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::vector<pyb::object> items = to_sequence(row, name);
    std::vector<std::int64_t> r;
    r.reserve(items.size());
    for (const auto& x : items) r.push_back(to_i64(x, name));
    if (stop.tick(interrupt_work({r.size() + 1, kItemReadWork}))) raise_interrupted();
    out.push_back(std::move(r));
  }
  return out;
}

train::OcclusionMask mask_arg(Args& a, std::string_view key, InterruptCounter& stop) {
  const char* name = a.name_of(key);
  const std::vector<pyb::object> rows = to_sequence(a[key], name);
  train::OcclusionMask out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::vector<pyb::object> items = to_sequence(row, name);
    std::vector<bool> r;
    r.reserve(items.size());
    for (const auto& x : items) r.push_back(to_bool(x, name));
    if (stop.tick(interrupt_work({r.size() + 1, kItemReadWork}))) raise_interrupted();
    out.push_back(std::move(r));
  }
  return out;
}

train::PositionFrames positions_arg(Args& a, std::string_view key, InterruptCounter& stop) {
  const char* name = a.name_of(key);
  const std::vector<pyb::object> frames = to_sequence(a[key], name);
  train::PositionFrames out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    const std::vector<pyb::object> points = to_sequence(frame, name);
    std::vector<std::pair<double, double>> f;
    f.reserve(points.size());
    for (const auto& p : points) {
      auto xy = to_tuple(p, name, 2);
      f.emplace_back(to_f64(xy[0], name), to_f64(xy[1], name));
    }
    if (stop.tick(interrupt_work({f.size() + 1, 4 * kItemReadWork}))) raise_interrupted();
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<daemon::Box> boxes_arg(Args& a, std::string_view key) {
  const char* name = a.name_of(key);
  std::vector<daemon::Box> out;
  for (auto& b : to_sequence(a[key], name)) {
    auto v = to_tuple(b, name, 4);
    out.push_back({to_f64(v[0], name), to_f64(v[1], name), to_f64(v[2], name), to_f64(v[3], name)});
  }
  return out;
}

void check_mask(const train::OcclusionMask& mask, std::uint64_t n_objects) {
  if (auto e = train::check_occlusion_mask(mask, n_objects)) raise_error(*e);
}

// ---------------------------------------------------------------- MotAccumulator

MotAccumulator mot_new(Args& a) { return MotAccumulator(a.get_opt<std::uint64_t>("max_switch_time")); }

using npy = pyb::detail::npy_api;

// A two-dimensional distances array as the call took it: where its values lay, its shape, strides
// and element type. The call reads it in pieces between asks of the interrupt probe, and an ask may
// run a signal handler that resizes the array (refcheck=False, or __setstate__), freeing its
// buffer: each piece is read only after `check` has found the array as it was.
struct HeldArray {
  PyObject* array;
  const char* data;
  pyb::ssize_t rows, cols, row_stride, col_stride;
  const PyObject* descr;

  explicit HeldArray(PyObject* o) : array(o) {
    const auto* arr = pyb::detail::array_proxy(o);
    data = arr->data;
    rows = arr->dimensions[0];
    cols = arr->dimensions[1];
    row_stride = arr->strides[0];
    col_stride = arr->strides[1];
    descr = arr->descr;
  }
  void check() const {
    const auto* arr = pyb::detail::array_proxy(array);
    if (arr->data != data || arr->nd != 2 || arr->dimensions[0] != rows || arr->dimensions[1] != cols ||
        arr->strides[0] != row_stride || arr->strides[1] != col_stride || arr->descr != descr)
      raise_value("argument 'distances': the array was resized or reshaped while the call read it");
  }
  static void check_context(const void* held) { static_cast<const HeldArray*>(held)->check(); }
};

// A two-dimensional array of real numbers in another form (another element type or byte order,
// another layout) as C-ordered float64 rows, cast by NumPy a band of rows at a time between asks.
// Each band is sliced from the array afresh after its check: no view of it is held across an ask
// (resizing the array frees what a view points to).
std::vector<double> cast_rows(const HeldArray& held) {
  const auto r = static_cast<std::size_t>(held.rows), c = static_cast<std::size_t>(held.cols);
  require_memory(size_product({r, c}), sizeof(double));  // the copy (a band's cast besides is small)
  std::vector<double> out;
  out.reserve(r * c);
  const std::size_t band = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(c, 1));
  const auto& api = npy::get();
  InterruptCounter stop;
  for (std::size_t lo = 0; lo < r; lo += band) {
    const std::size_t hi = std::min(r, lo + band);
    if (stop.tick(interrupt_work({hi - lo, c, 2}))) raise_interrupted();
    held.check();
    auto slice = pyb::reinterpret_steal<pyb::object>(
        PySequence_GetSlice(held.array, static_cast<Py_ssize_t>(lo), static_cast<Py_ssize_t>(hi)));
    if (!slice) raise_current();
    auto cast = pyb::reinterpret_steal<pyb::object>(
        api.PyArray_FromAny_(slice.ptr(), api.PyArray_DescrFromType_(npy::NPY_DOUBLE_), 2, 2,
                             npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_ | npy::NPY_ARRAY_FORCECAST_, nullptr));
    if (!cast) raise_current();
    const auto* arr = pyb::detail::array_proxy(cast.ptr());
    if (static_cast<std::size_t>(arr->dimensions[0]) != hi - lo || static_cast<std::size_t>(arr->dimensions[1]) != c)
      raise_value("argument 'distances': the array was resized or reshaped while the call read it");
    const auto* x = reinterpret_cast<const double*>(arr->data);
    out.insert(out.end(), x, x + (hi - lo) * c);
  }
  return out;
}

// What the shared conversions refuse in a distances array or row (a complex one, a
// zero-dimensional one), refused alike before the array's shape is looked at.
void check_distances_array(PyObject* o, const char* name) {
  const auto* arr = pyb::detail::array_proxy(o);
  const auto* d = pyb::detail::array_descriptor_proxy(arr->descr);
  if (d->kind == 'c')
    raise_type(std::string("argument '") + name + "': must be real number, not " +
               reinterpret_cast<PyTypeObject*>(d->typeobj)->tp_name);
  if (arr->nd == 0)
    raise_type(std::string("argument '") + name + "': a zero-dimensional '" + Py_TYPE(o)->tp_name +
               "' object cannot be converted to a sequence");
}

// The length of one row of a distances sequence, for the shape check made before the rows are
// converted (and their room asked for). A row that is no sequence of numbers is refused as its
// conversion refuses it.
std::size_t row_length(pyb::handle row, const char* name) {
  PyObject* o = row.ptr();
  if (PyList_CheckExact(o)) return static_cast<std::size_t>(PyList_GET_SIZE(o));
  if (PyTuple_CheckExact(o)) return static_cast<std::size_t>(PyTuple_GET_SIZE(o));
  if (npy::get().PyArray_Check_(o)) {
    check_distances_array(o, name);
    return static_cast<std::size_t>(pyb::detail::array_proxy(o)->dimensions[0]);
  }
  if (!PyUnicode_Check(o) && PySequence_Check(o)) {
    const Py_ssize_t k = PySequence_Size(o);
    if (k >= 0) return static_cast<std::size_t>(k);
    PyErr_Clear();
  }
  return to_f64_seq(row, name).size();
}

// `count` row pointers `stride` doubles apart from `x`, between asks: a frame of millions of rows
// takes them from fresh pages.
std::vector<const double*> row_pointers(const double* x, std::size_t count, std::size_t stride) {
  std::vector<const double*> rows;
  rows.reserve(count);
  if (count < kInterruptCheckWork) {  // too few for a fresh counter ever to ask
    for (std::size_t i = 0; i < count; ++i) rows.push_back(x + i * stride);
    return rows;
  }
  InterruptCounter stop;
  if (!sequence_asking(stop, count, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) rows.push_back(x + i * stride);
      }))
    raise_interrupted();
  return rows;
}

pyb::object mot_update(MotAccumulator& acc, Args& a) {
  // Every argument that may run Python code as it converts comes first; the distances last.
  const auto frame_id = a.get<std::uint64_t>("frame_id");
  const auto object_ids = a.get<std::vector<std::uint64_t>>("object_ids");
  const auto hypothesis_ids = a.get<std::vector<std::uint64_t>>("hypothesis_ids");
  const auto [given, name] = a.named("distances");
  const std::size_t n = object_ids.size(), m = hypothesis_ids.size();
  // Shapes are checked before the copy's room is asked for. The update asks for what it holds
  // itself.
  pyb::object d = pyb::reinterpret_borrow<pyb::object>(given);
  const auto& api = npy::get();
  if (api.PyArray_Check_(d.ptr())) {
    const auto* arr = pyb::detail::array_proxy(d.ptr());
    const char kind = pyb::detail::array_descriptor_proxy(arr->descr)->kind;
    if (arr->nd != 2 || (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b')) check_distances_array(d.ptr(), name);
    if (arr->nd == 2 && kind != 'O') {
      const auto r = static_cast<std::size_t>(arr->dimensions[0]), c = static_cast<std::size_t>(arr->dimensions[1]);
      if (r != n || (r > 0 && c != m)) raise_error(daemon::DaemonError::mot_shape(n, m, r, r > 0 ? c : 0));
      const HeldArray held(d.ptr());
      constexpr int in_place = npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_;
      if ((arr->flags & in_place) == in_place && api.PyArray_EquivTypes_(arr->descr, pyb::dtype::of<double>().ptr())) {
        // C-ordered float64: read in place by the update, which checks the array before each piece.
        const auto rows = row_pointers(reinterpret_cast<const double*>(arr->data), r, c);
        unwrap(acc.update(frame_id, object_ids, hypothesis_ids, rows, c, &HeldArray::check_context, &held));
        return pyb::none();
      }
      if (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') {
        const std::vector<double> copy = cast_rows(held);
        unwrap(acc.update(frame_id, object_ids, hypothesis_ids, row_pointers(copy.data(), r, c), c));
        return pyb::none();
      }
    }
    // Any other array is read from a copy of its own, whose rows (views of it) nothing else can
    // resize.
    if (arr->nd > 1) {
      d = pyb::reinterpret_steal<pyb::object>(api.PyArray_NewCopy_(d.ptr(), 0 /* NPY_CORDER */));
      if (!d) raise_current();
    }
  }
  // A sequence of rows: their lengths first (all of them again for the error, when one does not
  // fit), then their values.
  const std::vector<pyb::object> items = to_sequence(d, name);
  InterruptCounter stop;
  bool fits = items.size() == n;
  for (std::size_t k = 0; k < items.size() && fits; ++k) {
    if (stop.tick(kItemReadWork)) raise_interrupted();
    fits = row_length(items[k], name) == m;
  }
  if (!fits) {
    std::vector<std::size_t> lengths;
    lengths.reserve(items.size());
    for (const auto& row : items) {
      if (stop.tick(kItemReadWork)) raise_interrupted();
      lengths.push_back(row_length(row, name));
    }
    if (const auto e = daemon::mot_shape_error(n, m, lengths)) raise_error(*e);
  }
  velk::require_memory(n, size_sum({size_product({m, sizeof(double)}), sizeof(std::vector<double>) + 16}));  // the copy
  std::vector<std::vector<double>> distances;
  distances.reserve(n);
  for (const auto& row : items) {
    if (stop.tick(interrupt_work({m + 1, kItemReadWork}))) raise_interrupted();
    distances.push_back(to_f64_seq(row, name));
  }
  // (Converting a row may have run Python code that changed another: the update checks again.)
  unwrap(acc.update(frame_id, object_ids, hypothesis_ids, distances));
  return pyb::none();
}

pyb::object mot_summary(MotAccumulator& acc, Args&) {
  const auto bytes = acc.summary_bytes();
  if (!bytes) throw velk::MemoryRefusal(std::nullopt);
  velk::require_memory(*bytes, 1);
  return make(unwrap(acc.summary()));
}


pyb::object fn_iou_distance_matrix(Args& a) {
  const auto objects = boxes_arg(a, "objects");
  const auto hypotheses = boxes_arg(a, "hypotheses");
  const double max_iou_distance = a.get_or<double>("max_iou_distance", 0.5);
  // Per object: its row of distances (the values, the vector and its block header), then the
  // row's Python list (a float and a slot per distance, the list object in its 80-byte block)
  // and its slot in the outer list, while the rows are still held.
  require_memory(objects.size(), size_sum({size_product({hypotheses.size(), sizeof(double) + kPyListItemBytes}),
                                           sizeof(std::vector<double>) + 16, 80 + sizeof(PyObject*)}));
  pyb::list out;
  InterruptCounter stop;
  for (const auto& row : unwrap(daemon::iou_distance_matrix(objects, hypotheses, max_iou_distance)))
    out.append(to_pylist(row, stop));
  return out;
}

// ---------------------------------------------------------------- temporal metrics


// Each metric reads its arguments and computes with one interrupt counter: Ctrl-C stops either.

pyb::object fn_full_temporal_metrics(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  const auto n_objects = a.get<std::uint64_t>("n_objects");
  std::optional<train::PositionFrames> positions;
  if (!a.is_none("positions")) positions = positions_arg(a, "positions", stop);
  std::optional<train::OcclusionMask> mask;
  if (!a.is_none("occlusion_mask")) mask = mask_arg(a, "occlusion_mask", stop);
  const auto ip_baseline = a.get_opt<double>("ip_baseline");
  if (mask) check_mask(*mask, n_objects);
  return make(unwrap(train::compute_full_temporal_metrics(history, n_objects, positions ? &*positions : nullptr,
                                                          mask ? &*mask : nullptr, ip_baseline, stop)));
}

pyb::object fn_identity_switches(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  return pyb::int_(unwrap(train::identity_switches(history, a.get<std::uint64_t>("n_objects"), stop)));
}
pyb::object fn_track_fragmentation_rate(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  return pyb::float_(unwrap(train::track_fragmentation_rate(history, a.get<std::uint64_t>("n_objects"), stop)));
}
pyb::object fn_identity_overcount(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  return pyb::float_(unwrap(train::identity_overcount(history, a.get<std::uint64_t>("n_objects"), stop)));
}
pyb::object fn_mostly_tracked_lost(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  const auto n_objects = a.get<std::uint64_t>("n_objects");
  const double tracked = a.get_or<double>("tracked_threshold", 0.8);
  const double lost = a.get_or<double>("lost_threshold", 0.2);
  const auto [mt, ml] = unwrap(train::mostly_tracked_lost(history, n_objects, tracked, lost, stop));
  return pyb::make_tuple(mt, ml);
}
pyb::object fn_track_duration_stats(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  const auto [mean, median] = unwrap(train::track_duration_stats(history, a.get<std::uint64_t>("n_objects"), stop));
  return pyb::make_tuple(mean, median);
}
pyb::object fn_recovery_speed(Args& a) {
  InterruptCounter stop;
  const auto history = history_arg(a, "matches_history", stop);
  const auto mask = mask_arg(a, "occlusion_mask", stop);
  const auto n_objects = a.get<std::uint64_t>("n_objects");
  check_mask(mask, n_objects);
  return pyb::float_(unwrap(train::recovery_speed(history, mask, n_objects, stop)));
}
pyb::object fn_temporal_smoothness(Args& a) {
  InterruptCounter stop;
  const auto positions = positions_arg(a, "positions", stop);
  return pyb::float_(unwrap(train::temporal_smoothness(positions, stop)));
}
pyb::object fn_binding_robustness_score(Args& a) {
  const double ip_perturbed = a.get<double>("ip_perturbed");
  const double ip_baseline = a.get<double>("ip_baseline");
  return pyb::float_(train::binding_robustness_score(ip_perturbed, ip_baseline));
}

// ---------------------------------------------------------------- statistics


pyb::object fn_bootstrap_ci(Args& a) {
  const auto values = a.get<std::vector<double>>("values");
  const auto n_bootstrap = a.get_or<std::uint64_t>("n_bootstrap", 10000);
  const double alpha = a.get_or<double>("alpha", 0.05);
  const auto seed_counter = a.get_or<std::uint64_t>("seed_counter", 0);
  const auto seed_key = a.get_or<std::uint64_t>("seed_key", 0);
  Seed seed(seed_counter, seed_key);
  return make(unwrap(train::bootstrap_ci(values, n_bootstrap, seed, alpha)));
}
// Welch's test on the groups, asking the interrupt probe as it goes where a fresh counter would
// ask at all.
WelchTTest welch_of(const TwoSamples& g) {
  if (!moments::fresh_counter_may_ask(g.a.size() + g.b.size(), moments::kTwoSampleTestWork))
    return unwrap(train::welch_t_test(g.a, g.b));
  InterruptCounter stop;
  return unwrap(train::welch_t_test(g.a, g.b, stop));
}
pyb::object fn_welch_t_test(Args& a) { return make(welch_of(two_samples(a, "group_a", "group_b"))); }
pyb::object fn_cohens_d(Args& a) {
  const TwoSamples g = two_samples(a, "group_a", "group_b");
  if (!moments::fresh_counter_may_ask(g.a.size() + g.b.size(), moments::kCohensDWork))
    return pyb::float_(train::cohens_d(g.a, g.b));
  InterruptCounter stop;
  const std::optional<double> d = train::cohens_d(g.a, g.b, stop);
  if (!d) raise_interrupted();
  return pyb::float_(*d);
}
pyb::object fn_compute_p_value(Args& a) {
  return pyb::float_(welch_of(two_samples(a, "group_a", "group_b")).p_value);
}

// ---------------------------------------------------------------- adversarial evaluation

pyb::object adversarial_list(const std::vector<double>& xs) { return to_pylist(xs); }
pyb::object per_seq_clean(AdversarialEvalResult& r) { return adversarial_list(r.per_seq_clean); }
pyb::object per_seq_adv(AdversarialEvalResult& r) { return adversarial_list(r.per_seq_adv); }

// The arguments after `tracker`, converted in signature order.
train::AdversarialEvalConfig adversarial_config(Args& a, std::string& attack) {
  train::AdversarialEvalConfig c;
  c.epsilon = a.get<double>("epsilon");
  attack = a.get_or<std::string>("attack", "fgsm");
  c.attack = attack;
  c.pgd_steps = a.get_or<std::uint64_t>("pgd_steps", 20);
  c.n_sequences = a.get_or<std::uint64_t>("n_sequences", 4);
  c.n_objects = a.get_or<std::uint64_t>("n_objects", 4);
  c.n_frames = a.get_or<std::uint64_t>("n_frames", 20);
  c.detection_dim = a.get_or<std::uint64_t>("detection_dim", 4);
  c.seed = a.get_or<std::uint64_t>("seed", 0);
  return c;
}

// Runs one evaluation; Ctrl-C ends it with KeyboardInterrupt (the interrupt probe is asked between
// sequences and frame pairs and during the attack's steps).
template <class Tracker>
pyb::object run_adversarial(const Tracker& tracker, const train::AdversarialEvalConfig& config) {
  return make(unwrap(train::adversarial_evaluate(tracker, config)));
}

pyb::object fn_adversarial_evaluate_phase_tracker(Args& a) {
  auto bridge = borrow<PhaseTrackerBridge>(a, "tracker");
  std::string attack;
  const auto config = adversarial_config(a, attack);
  return run_adversarial(bridge->tracker, config);
}

pyb::object fn_adversarial_evaluate_slot_attention(Args& a) {
  auto bridge = borrow<TemporalSlotAttentionMOTBridge>(a, "tracker");
  std::string attack;
  const auto config = adversarial_config(a, attack);
  return run_adversarial(bridge->tracker, config);
}

}  // namespace

void register_phase5(pyb::module_& m) {
  Class<MotSummary>("MotSummary", {}, "Python-facing CLEAR-MOT/IDF1 summary.")
      .getter<field<&MotSummary::mota>>("mota")
      .getter<field<&MotSummary::motp>>("motp")
      .getter<field<&MotSummary::idf1>>("idf1")
      .getter<field<&MotSummary::num_matches>>("num_matches")
      .getter<field<&MotSummary::num_switches>>("num_switches")
      .getter<field<&MotSummary::num_misses>>("num_misses")
      .getter<field<&MotSummary::num_false_positives>>("num_false_positives")
      .getter<field<&MotSummary::num_objects>>("num_objects")
      .add_to(m);

  Class<MotAccumulator>("MotAccumulator", "MotAccumulator(max_switch_time=None)",
                        "Python-facing MOT event accumulator.")
      .init<mot_new>()
      .method<mot_update, Borrow::Exclusive>("update($self, frame_id, object_ids, hypothesis_ids, distances)",
                                             "Record one frame of object/hypothesis distances.")
      .method<mot_summary>("summary($self)", "Compute metrics over all recorded frames.")
      .add_to(m);

  Class<TemporalMetrics>("TemporalMetrics", {}, "Python-facing aggregate of temporal tracking metrics.")
      .getter<field<&TemporalMetrics::ip>>("ip")
      .getter<field<&TemporalMetrics::idsw>>("idsw")
      .getter<field<&TemporalMetrics::temporal_smoothness>>("temporal_smoothness")
      .getter<field<&TemporalMetrics::track_fragmentation_rate>>("track_fragmentation_rate")
      .getter<field<&TemporalMetrics::identity_overcount>>("identity_overcount")
      .getter<field<&TemporalMetrics::mostly_tracked>>("mostly_tracked")
      .getter<field<&TemporalMetrics::mostly_lost>>("mostly_lost")
      .getter<field<&TemporalMetrics::mean_track_duration>>("mean_track_duration")
      .getter<field<&TemporalMetrics::median_track_duration>>("median_track_duration")
      .getter<field<&TemporalMetrics::recovery_speed>>("recovery_speed")
      .getter<field<&TemporalMetrics::binding_robustness>>("binding_robustness")
      .add_to(m);

  Class<BootstrapCi>("BootstrapCi", {}, "Python-facing percentile bootstrap confidence interval.")
      .getter<field<&BootstrapCi::mean>>("mean")
      .getter<field<&BootstrapCi::ci_lower>>("ci_lower")
      .getter<field<&BootstrapCi::ci_upper>>("ci_upper")
      .getter<field<&BootstrapCi::ci_width>>("ci_width")
      .getter<field<&BootstrapCi::se>>("se")
      .add_to(m);

  Class<WelchTTest>("WelchTTest", {}, "Python-facing Welch unequal-variance t-test result.")
      .getter<field<&WelchTTest::t_stat>>("t_stat")
      .getter<field<&WelchTTest::p_value>>("p_value")
      .getter<field<&WelchTTest::cohens_d>>("cohens_d")
      .getter<field<&WelchTTest::mean_diff>>("mean_diff")
      .add_to(m);

  Class<AdversarialEvalResult>("AdversarialEvalResult", {}, "Python-facing adversarial evaluation result.")
      .getter<field<&AdversarialEvalResult::clean_ip>>("clean_ip")
      .getter<field<&AdversarialEvalResult::adv_ip>>("adv_ip")
      .getter<field<&AdversarialEvalResult::degradation>>("degradation")
      .getter<per_seq_clean>("per_seq_clean")
      .getter<per_seq_adv>("per_seq_adv")
      .add_to(m);

  def<fn_iou_distance_matrix>(m, "iou_distance_matrix(objects, hypotheses, max_iou_distance=0.5)",
                              "Compute an IoU distance matrix from `(x, y, width, height)` boxes.");
  def<fn_full_temporal_metrics>(
      m, "py_compute_full_temporal_metrics(matches_history, n_objects, positions=None, occlusion_mask=None, ip_baseline=None)",
      "Compute all temporal tracking metrics.");
  def<fn_identity_switches>(m, "identity_switches(matches_history, n_objects)",
                            "Count identity switches in a match history.");
  def<fn_track_fragmentation_rate>(m, "track_fragmentation_rate(matches_history, n_objects)",
                                   "Compute track fragments per object.");
  def<fn_identity_overcount>(m, "identity_overcount(matches_history, n_objects)",
                             "Compute unique predicted identities per object.");
  def<fn_mostly_tracked_lost>(
      m, "mostly_tracked_lost(matches_history, n_objects, tracked_threshold=0.8, lost_threshold=0.2)",
      "Compute mostly-tracked and mostly-lost fractions.");
  def<fn_track_duration_stats>(m, "track_duration_stats(matches_history, n_objects)",
                               "Compute mean and median maintained-identity duration.");
  def<fn_recovery_speed>(m, "recovery_speed(matches_history, occlusion_mask, n_objects)",
                         "Compute mean re-binding delay after occlusion.");
  def<fn_temporal_smoothness>(m, "temporal_smoothness(positions)",
                              "Compute mean second-difference norm over tracked positions.");
  def<fn_binding_robustness_score>(m, "binding_robustness_score(ip_perturbed, ip_baseline)",
                                   "Compute perturbed-to-baseline identity-preservation ratio.");
  def<fn_bootstrap_ci>(
      m, "py_bootstrap_ci(values, n_bootstrap=10000, alpha=0.05, seed_counter=0, seed_key=0)",
      "Compute a deterministic percentile bootstrap confidence interval.");
  def<fn_welch_t_test>(m, "py_welch_t_test(group_a, group_b)",
                       "Compute Welch's unequal-variance t-test and Cohen's d.");
  def<fn_cohens_d>(m, "cohens_d(group_a, group_b)", "Compute Cohen's pooled-standard-deviation effect size.");
  def<fn_compute_p_value>(m, "compute_p_value(group_a, group_b)",
                          "Compute the two-tailed Welch-test p-value only.");
  def<fn_adversarial_evaluate_phase_tracker>(
      m,
      "py_adversarial_evaluate_phase_tracker(tracker, epsilon, attack=\"fgsm\", pgd_steps=20, n_sequences=4, "
      "n_objects=4, n_frames=20, detection_dim=4, seed=0)",
      "Evaluate a PhaseTracker on deterministic synthetic sequences under attack.");
  def<fn_adversarial_evaluate_slot_attention>(
      m,
      "py_adversarial_evaluate_slot_attention(tracker, epsilon, attack=\"fgsm\", pgd_steps=20, n_sequences=4, "
      "n_objects=4, n_frames=20, detection_dim=4, seed=0)",
      "Evaluate a TemporalSlotAttentionMOT on synthetic sequences under attack.");
}

}  // namespace velk::py
