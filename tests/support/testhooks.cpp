// A test-only extension that exercises the binding layer's boundary rules: panics, foreign
// C++ exceptions, thread-bound objects and borrow flags.
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "autodiff/optim.hpp"
#include "autodiff/record.hpp"
#include "py/core.hpp"
#include "py/train_support.hpp"
#include "train/dataset.hpp"
#include "train/error.hpp"
#include "train/losses.hpp"
#include "train/slot_attention.hpp"
#include "train/support.hpp"

namespace velk::py {
namespace {

// The state of the thread-bound test class. touches counts calls to touch, so a test can see which
// calls reached the object.
struct Bound {
  int touches = 0;
};

// Each of these three hooks ends by throwing, one per kind: a velk panic, a plain std::exception,
// and std::bad_alloc. The boundary must turn each into a Python error.
pyb::object hook_panic(Args& a) { velk::panic(a.get<std::string>("message")); }
pyb::object hook_std_exception(Args&) { throw std::runtime_error("plain C++ exception"); }
pyb::object hook_bad_alloc(Args&) { throw std::bad_alloc(); }

// A call past its last point of stopping: asks the interrupt probe every millisecond for `seconds`
// and goes on whatever it hears (counting the stops), then returns (value, stops). With `stop` it
// stops instead at the first stop it hears (nothing committed); with `fail` it ends with
// ValueError("failed").
pyb::object hook_ask_and_go_on(Args& a) {
  const double seconds = a.get<double>("seconds");
  const bool stop = a.get_or<bool>("stop", false), fail = a.get_or<bool>("fail", false);
  // The deadline is fixed once, so the loop runs for `seconds` of wall time however many probes it
  // makes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t stops = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (velk::interrupt_requested()) {
      // With `stop`, the first stop heard raises Interrupted at once, and no value or count is
      // returned.
      if (stop) raise_interrupted();
      ++stops;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // `fail` is checked only after the full wait, so the ValueError comes after every stop has been
  // counted.
  if (fail) raise_value("failed");
  // `value` is handed back untouched, so the test can tell a finished call from a stopped one.
  return pyb::make_tuple(a["value"], stops);
}

// A value whose teardown is long and asks the interrupt probe as it goes, as the teardown of a
// large model does when Python drops it outside any call: every millisecond for `seconds`,
// stopping at the first stop it hears (counted in g_teardown_stops).
std::uint64_t g_teardown_stops = 0;
struct SlowTeardown {
  double seconds = 0.0;
  bool armed = true;
  explicit SlowTeardown(double s) : seconds(s) {}
  // A moved-from object is disarmed, so only the last owner runs the slow loop. Without this,
  // every move out of slow_teardown_new would also sleep out `seconds`.
  SlowTeardown(SlowTeardown&& o) noexcept : seconds(o.seconds), armed(std::exchange(o.armed, false)) {}
  ~SlowTeardown() {
    if (!armed) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      // The first stop ends the teardown early and is counted once. A teardown that runs to its
      // deadline adds nothing to g_teardown_stops.
      if (velk::interrupt_requested()) {
        ++g_teardown_stops;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};
SlowTeardown slow_teardown_new(Args& a) { return SlowTeardown(a.get<double>("seconds")); }
pyb::object hook_teardown_stops(Args&) { return pyb::int_(g_teardown_stops); }

Bound bound_new(Args&) { return Bound{}; }
pyb::object bound_touch(Bound& b, Args&) { return pyb::int_(++b.touches); }
// The two call methods are identical. They differ only in the Borrow flag they are registered
// with, so `fn` can re-enter the object while it is held exclusively or shared.
pyb::object bound_call_exclusive(Bound&, Args& a) { return a["fn"](); }
pyb::object bound_call_shared(Bound&, Args& a) { return a["fn"](); }
pyb::object bound_touches(Bound& b) { return pyb::int_(b.touches); }

// ---------------------------------------------------------------- training frame

namespace ad = velk::ad;
namespace rec = velk::ad::record;
namespace tr = velk::train;

// Returns [weight id, bias id], with None in place of the bias id when the layer has no bias.
pyb::list ids_of(const ad::Linear& l) {
  pyb::list out;
  out.append(to_pyint(l.weight.id()));
  out.append(l.bias ? to_pyint(l.bias->id()) : pyb::none());
  return out;
}

pyb::tuple linear_values(const ad::Linear& l) {
  return pyb::make_tuple(to_pylist(l.weight.val().values()), l.bias ? pyb::object(to_pylist(l.bias->val().values())) : pyb::none());
}

// (values, counter after the draws)
pyb::object hook_seeded_uniform(Args& a) {
  // The seed advances as values are drawn. Returning its counter lets a test check how many draws
  // each call consumed.
  velk::Seed seed(a.get<u128>("counter"), a.get<u128>("key"));
  const auto v = tr::seeded_uniform_values(a.get<std::uint64_t>("n"), a.get<double>("lo"), a.get<double>("hi"), seed);
  return pyb::make_tuple(to_pylist(v), to_pyint(seed.counter()));
}

// ((weight, bias), counter after, (weight id, bias id), weight shape)
pyb::object hook_seeded_linear(Args& a) {
  velk::Seed seed(a.get<u128>("counter"), a.get<u128>("key"));
  const ad::Linear l = tr::seeded_linear(a.get<std::uint64_t>("n_in"), a.get<std::uint64_t>("n_out"),
                                         a.get<bool>("bias"), seed);
  // The last element is whether the weight tracks a gradient.
  return pyb::make_tuple(linear_values(l), to_pyint(seed.counter()), ids_of(l),
                         pyb::make_tuple(l.weight.shape()[0], l.weight.shape()[1]), l.weight.requires_grad());
}

// ([6 x (weight, bias)], counter after, hidden width)
pyb::object hook_seeded_gru(Args& a) {
  velk::Seed seed(a.get<u128>("counter"), a.get<u128>("key"));
  const ad::Gru g = tr::seeded_gru(a.get<std::uint64_t>("n_in"), a.get<std::uint64_t>("n_hidden"), seed);
  pyb::list gates;
  // The gates are always listed in this fixed order: update, reset and new, each input then
  // hidden.
  for (const ad::Linear* l : {&g.update_input, &g.update_hidden, &g.reset_input, &g.reset_hidden, &g.new_input,
                              &g.new_hidden})
    gates.append(linear_values(*l));
  return pyb::make_tuple(gates, to_pyint(seed.counter()), g.d_hidden);
}

// (slot noise values, counter after the draws)
pyb::object hook_slot_noise(Args& a) {
  velk::Seed seed(a.get<u128>("counter"), a.get<u128>("key"));
  const auto v = tr::slot_noise(a.get<std::uint64_t>("n"), seed);
  return pyb::make_tuple(to_pylist(v), to_pyint(seed.counter()));
}

pyb::object hook_train_error(Args& a) {
  const std::string which = a.get<std::string>("which");
  // The shapes are fixed, {4, 4} against {4, 3}, so the message is predictable. Any `which` not
  // listed falls through and returns None.
  if (which == "shape_mismatch") raise_error(tr::TrainError::shape_mismatch("coupling", {4, 4}, {4, 3}));
  if (which == "sparsity") raise_error(tr::TrainError::invalid_sparsity(a.get_or<double>("value", 0.0)));
  if (which == "budget") raise_error(tr::TrainError::invalid_perturbation_budget("epsilon", a.get_or<double>("value", 0.0)));
  if (which == "timestep") raise_error(tr::TrainError::invalid_timestep(a.get_or<double>("value", 0.0)));
  return pyb::none();
}

// The tuple is (shape as a list, flat values, requires_grad).
pyb::object tensor_result(const ad::Tensor& t) {
  pyb::list shape;
  for (std::size_t d : t.shape()) shape.append(d);
  return pyb::make_tuple(shape, to_pylist(t.values()), t.requires_grad());
}

// mode: "constant" (tensor_from_dlpack), "with_data", "grad" (plain_tensor_from_dlpack)
pyb::object hook_import(Args& a) {
  const std::string mode = a.get<std::string>("mode");
  if (mode == "constant") return tensor_result(tensor_from_dlpack(a["obj"], a.get<std::uint64_t>("rank")));
  if (mode == "with_data") {
    const ad::Tensor saved = tensor_from_dlpack(a["obj"], a.get<std::uint64_t>("rank"));
    // A gradient leaf over the detached copy a context keeps: same values, same storage.
    const ad::Tensor t = saved.require_grad();
    if (t.storage() != saved.storage() || !t.requires_grad()) velk::panic("leaf differs from the kept copy");
    return tensor_result(t);
  }
  // Any mode other than "constant" or "with_data" lands here. It is checked against the given
  // expected shape.
  std::vector<std::size_t> expected;
  for (std::uint64_t d : a.get<std::vector<std::uint64_t>>("expected")) expected.push_back(d);
  return tensor_result(plain_tensor_from_dlpack(a["obj"], expected));
}

pyb::object hook_export(Args& a) {
  std::vector<std::size_t> shape;
  for (std::uint64_t d : a.get<std::vector<std::uint64_t>>("shape")) shape.push_back(d);
  ad::Tensor t = ad::Tensor::leaf(shape, a.get<std::vector<double>>("values"));
  // The product t * 1.0 is exported rather than the leaf itself.
  return export_tensor(t * 1.0);
}

// The export of a plain tensor over `values`, (capsule, address of the tensor's storage): the
// storage itself when nothing else holds it, else a copy. `keep`: "none", "tensor" (another
// handle kept until kept_values), or "graph" (the tensor tracks a gradient).
ad::Tensor g_kept;
pyb::object hook_export_probe(Args& a) {
  const auto values = a.get<std::vector<double>>("values");
  const std::string keep = a.get<std::string>("keep");
  ad::Tensor t = keep == "graph" ? ad::Tensor::leaf({values.size()}, values) * 1.0
                                 : ad::Tensor::from_vec({values.size()}, values);
  // Only with keep "tensor" does a second handle survive the export. That is the case where the
  // capsule should carry a copy.
  if (keep == "tensor") g_kept = t;
  // The address is read before the move into export_tensor. The test compares it with the
  // capsule's data pointer to learn whether the storage was handed over or copied.
  const auto address = reinterpret_cast<std::uintptr_t>(t.data());
  pyb::object capsule = export_tensor(std::move(t));
  return pyb::make_tuple(capsule, pyb::int_(address));
}
pyb::object hook_kept_values(Args&) {
  pyb::object out = to_pylist(g_kept.values());
  // Resetting g_kept drops the extra handle, so a later export probe starts with nothing held.
  g_kept = ad::Tensor();
  return out;
}

// The rows are flattened row-major. For example, [[0.9, 0.1], [0.2, 0.8]] with cols 2 becomes a
// 2x2 tensor of four values. A row of any other length raises ValueError.
pyb::object hook_greedy_match(Args& a) {
  std::vector<pyb::object> rows = to_sequence(a["similarity"], "similarity");
  std::vector<double> flat;
  std::size_t cols = a.get<std::uint64_t>("cols");
  for (auto& r : rows) {
    auto v = to_f64_seq(r, "similarity");
    if (v.size() != cols) raise_value("ragged similarity");
    flat.insert(flat.end(), v.begin(), v.end());
  }
  const ad::Tensor sim = ad::Tensor::from_vec({rows.size(), cols}, flat);
  pyb::list out;
  for (auto x : tr::greedy_match_by_similarity(sim, a.get<double>("threshold"))) out.append(x);
  return out;
}

// Similarity of two phase sets and the contrastive loss over it, with the gradients of the loss
// with respect to both phase sets: (similarity, loss, grad a, grad b) as capsules.
pyb::object hook_similarity_loss(Args& a) {
  // Both phase sets must be rank 2 and become gradient leaves. backward can then report each one's
  // gradient.
  const ad::Tensor pa = tensor_from_dlpack(a["a"], 2).require_grad();
  const ad::Tensor pb = tensor_from_dlpack(a["b"], 2).require_grad();
  const ad::Tensor sim = tr::phase_coherence_similarity(pa, pb, a.get<std::uint64_t>("k"));
  const ad::Tensor loss = tr::hungarian_similarity_loss(sim, a.get<std::uint64_t>("n"));
  const ad::Gradients g = ad::backward(loss);
  // get_or_zeros gives a zero gradient for a set the loss does not reach, so all four capsules are
  // always present.
  return pyb::make_tuple(export_tensor(sim.detach()), export_tensor(loss.detach()), export_tensor(g.get_or_zeros(pa)),
                         export_tensor(g.get_or_zeros(pb)));
}

// ---------------------------------------------------------------- sequences and Adam

pyb::object sequence_to_py(const tr::SequenceData& s) {
  pyb::list frames, positions, velocities, visible;
  for (const auto& f : s.frames) frames.append(to_pylist(f));
  // The loop is indexed by positions.size(). velocities and visible are read with the same t, so
  // they are expected to hold an entry per time step too.
  for (std::size_t t = 0; t < s.positions.size(); ++t) {
    pyb::list p, v, vis;
    for (const auto& xy : s.positions[t]) p.append(pyb::make_tuple(xy[0], xy[1]));
    for (const auto& xy : s.velocities[t]) v.append(pyb::make_tuple(xy[0], xy[1]));
    for (bool b : s.visible[t]) vis.append(pyb::bool_(b));
    positions.append(p);
    velocities.append(v);
    visible.append(vis);
  }
  pyb::dict out;
  out["frames"] = frames;
  out["positions"] = positions;
  out["velocities"] = velocities;
  out["visible"] = visible;
  pyb::list ids;
  for (std::size_t i : s.object_ids) ids.append(i);
  out["object_ids"] = ids;
  // The shape is reported as (n_objects, n_frames, det_dim).
  out["shape"] = pyb::make_tuple(s.n_objects, s.n_frames, s.det_dim);
  return out;
}

// One generated sequence as a dict, with the seed's counter after the draws ("counter").
pyb::object hook_clevr_sequence(Args& a) {
  auto config = tr::TemporalClevrNConfig::with_params(a.get<std::uint64_t>("n_objects"), a.get<std::uint64_t>("n_frames"),
                                                     a.get<std::uint64_t>("det_dim"));
  // with_params rejects a bad size combination before any optional field is set.
  if (!config) raise_error(config.error());
  // Options the test leaves out keep the defaults named in the signature string. check() then
  // validates the whole set together, for example a speed_min above speed_max.
  config->occlusion_prob = a.get_or<double>("occlusion_prob", 0.0);
  config->swap_rate = a.get_or<double>("swap_rate", 0.0);
  config->reversal_count = a.get_or<std::uint64_t>("reversal_count", 0);
  config->noise_std = a.get_or<double>("noise_std", 0.0);
  config->speed_min = a.get_or<double>("speed_min", 0.5);
  config->speed_max = a.get_or<double>("speed_max", 2.0);
  if (auto ok = config->check(); !ok) raise_error(ok.error());
  velk::Seed seed(a.get<u128>("counter"), a.get<u128>("key"));
  // The counter is read after generation, so it reflects every draw made for the sequence.
  pyb::object out = sequence_to_py(tr::generate_temporal_clevr_n(*config, seed));
  out["counter"] = to_pyint(seed.counter());
  return out;
}

// The frames of every sequence of generate_dataset(count, config, base).
pyb::object hook_clevr_dataset(Args& a) {
  // Only the three sizes are set here. Every other option keeps with_params' value, and each
  // sequence derives from `base`.
  const auto config = tr::TemporalClevrNConfig::with_params(
      a.get<std::uint64_t>("n_objects"), a.get<std::uint64_t>("n_frames"), a.get<std::uint64_t>("det_dim"));
  if (!config) raise_error(config.error());
  pyb::list out;
  for (const auto& s : tr::generate_dataset(a.get<std::uint64_t>("count"), *config, a.get<u128>("base")))
    out.append(sequence_to_py(s));
  return out;
}

// Adam steps of one parameter tensor: the value after each (gradient, learning rate) pair.
pyb::object hook_adam_steps(Args& a) {
  const std::vector<double> start = a.get<std::vector<double>>("values");
  ad::Adam opt(ad::AdamConfig{.grad_clip = a.get<double>("grad_clip")});
  // The Adam state lives in opt across steps, so each step sees the moments built up by the
  // earlier ones.
  ad::Param p(ad::Tensor::from_vec({start.size()}, start));
  const std::vector<pyb::object> grads = to_sequence(a["grads"], "grads");
  const std::vector<double> lrs = a.get<std::vector<double>>("lrs");
  // Checked up front, so no step runs with a mismatched schedule.
  if (grads.size() != lrs.size()) raise_value("one learning rate per gradient");
  pyb::list out;
  for (std::size_t k = 0; k < grads.size(); ++k) {
    const std::vector<double> g = to_f64_seq(grads[k], "grads");
    if (g.size() != start.size()) raise_value("gradient of the parameter's size");
    // Each step returns a new parameter that replaces p. The next step then starts from it.
    p = opt.step(p, g, lrs[k]);
    out.append(to_pylist(p.val().values()));
  }
  return out;
}

// A module shaped like the resonance layer: five parameters and six constants, with the
// checkpoint methods every trainable bridge has.
struct Mini : ad::Module<Mini> {
  std::size_t n = 0, d = 0;
  std::array<ad::Param, 5> params;  // coupling, decay, input_proj, modulation, base_frequency
  template <class Self, class V> static void fields(Self& m, V& v) {
    static constexpr const char* names[5] = {"coupling", "decay", "input_proj", "modulation", "base_frequency"};
    // With n 3 and d 2, the expected shapes are coupling 3x3, decay 3, input_proj 2x3, modulation
    // 3x3 and base_frequency 3. load_state_dict compares stored shapes against these.
    const std::array<ad::Shape, 5> want = {ad::Shape{m.n, m.n}, {m.n}, {m.d, m.n}, {m.n, m.n}, {m.n}};
    for (std::size_t k = 0; k < 5; ++k) v.param(names[k], m.params[k], want[k]);
    // Six constants are visited with no value, so the checkpoint layout has the same count of
    // entries as the module it mimics.
    for (int k = 0; k < 6; ++k) v.constant();
  }
};

Mini mini_new(Args& a) {
  Mini m;
  m.n = a.get<std::uint64_t>("n_oscillators");
  m.d = a.get<std::uint64_t>("n_dims");
  // Both seed parts default to 0, so two modules built with the same sizes and no seed start
  // equal.
  velk::Seed seed(a.get_or<u128>("seed_counter", 0), a.get_or<u128>("seed_key", 0));
  // The draws run in this fixed order from one seed. Reordering them changes every parameter's
  // values.
  m.params[0] = ad::Param(tr::seeded_uniform<2>({m.n, m.n}, -1, 1, seed));
  m.params[1] = ad::Param(tr::seeded_uniform<1>({m.n}, 0, 1, seed));
  m.params[2] = ad::Param(tr::seeded_uniform<2>({m.d, m.n}, -1, 1, seed));
  m.params[3] = ad::Param(tr::seeded_uniform<2>({m.n, m.n}, -1, 1, seed));
  m.params[4] = ad::Param(tr::seeded_uniform<1>({m.n}, 0, 2, seed));
  return m;
}

pyb::object mini_state_dict(Mini& m, Args&) { return state_dict(m); }

pyb::object mini_load_state_dict(Mini& m, Args& a) {
  // The text naming both sizes is handed to load_checkpoint along with the bytes.
  load_checkpoint(m, a["bytes"], "n_oscillators=" + std::to_string(m.n) + ", n_dims=" + std::to_string(m.d));
  return pyb::none();
}

pyb::object mini_values(Mini& m, Args&) {
  pyb::list out;
  for (const auto& p : m.params) out.append(to_pylist(p.val().values()));
  return out;
}

pyb::object mini_ids(Mini& m, Args&) {
  pyb::list out;
  for (const auto& p : m.params) out.append(to_pyint(p.id()));
  return out;
}

pyb::object mini_trainable(Mini& m, Args&) {
  bool all = true;
  // A parameter counts only if both it and its value tensor track gradients. A single false makes
  // the result false.
  for (const auto& p : m.params) all = all && p.requires_grad() && p.val().requires_grad();
  return pyb::bool_(all);
}

int exec_hooks(PyObject* module) {
  // All registration runs inside boundary_int, which receives the module as its void pointer.
  return boundary_int(module, [](void* p) -> int {
    auto m = pyb::reinterpret_borrow<pyb::module_>(static_cast<PyObject*>(p));
    def<hook_panic>(m, "panic(message)");
    def<hook_std_exception>(m, "std_exception()");
    def<hook_bad_alloc>(m, "bad_alloc()");
    def<hook_ask_and_go_on>(m, "ask_and_go_on(seconds, value, stop=False, fail=False)");
    def<hook_teardown_stops>(m, "teardown_stops()");
    install_interrupt_probe();
    Class<SlowTeardown>("SlowTeardown", "SlowTeardown(seconds)").init<slow_teardown_new>().add_to(m);
    // Bound is thread-bound, and touch and call_exclusive take an exclusive borrow while
    // call_shared takes a shared one. The tests probe these rules through it.
    Class<Bound>("Bound", "Bound()")
        .init<bound_new>()
        .method<bound_touch, Borrow::Exclusive>("touch($self)")
        .method<bound_call_exclusive, Borrow::Exclusive>("call_exclusive($self, fn)")
        .method<bound_call_shared, Borrow::Shared>("call_shared($self, fn)")
        .getter<bound_touches>("touches")
        .thread_bound()
        .add_to(m);
    def<hook_seeded_uniform>(m, "seeded_uniform(n, lo, hi, counter, key)");
    def<hook_seeded_linear>(m, "seeded_linear(n_in, n_out, bias, counter, key)");
    def<hook_seeded_gru>(m, "seeded_gru(n_in, n_hidden, counter, key)");
    def<hook_slot_noise>(m, "slot_noise(n, counter, key)");
    def<hook_train_error>(m, "train_error(which, value=0.0)");
    def<hook_import>(m, "dlpack_import(obj, mode, rank=0, expected=())");
    def<hook_export>(m, "dlpack_export(shape, values)");
    def<hook_export_probe>(m, "dlpack_export_probe(values, keep)");
    def<hook_kept_values>(m, "kept_values()");
    def<hook_greedy_match>(m, "greedy_match(similarity, cols, threshold)");
    def<hook_similarity_loss>(m, "similarity_loss(a, b, k, n)");
    def<hook_clevr_sequence>(m, "clevr_sequence(n_objects, n_frames, det_dim, counter, key, occlusion_prob=0.0, "
                                "swap_rate=0.0, reversal_count=0, noise_std=0.0, speed_min=0.5, speed_max=2.0)");
    def<hook_clevr_dataset>(m, "clevr_dataset(count, n_objects, n_frames, det_dim, base)");
    def<hook_adam_steps>(m, "adam_steps(values, grads, lrs, grad_clip)");
    // load_state_dict takes an exclusive borrow because it rewrites the parameters. The other
    // methods take the default.
    Class<Mini>("MiniResonance", "MiniResonance(n_oscillators, n_dims, seed_counter=0, seed_key=0)")
        .init<mini_new>()
        .method<mini_state_dict>("state_dict($self)")
        .method<mini_load_state_dict, Borrow::Exclusive>("load_state_dict($self, bytes)")
        .method<mini_values>("values($self)")
        .method<mini_ids>("ids($self)")
        .method<mini_trainable>("trainable($self)")
        .thread_bound()
        .add_to(m);
    return 0;
  });
}

// exec_hooks runs as the Py_mod_exec slot of multi-phase init, once the module object exists. The
// {0, nullptr} entry ends the slot list.
PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_hooks)}, {0, nullptr}};
// m_size is 0, so the module keeps no per-module state.
PyModuleDef def_ = {PyModuleDef_HEAD_INIT, "_velk_testhooks", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velk::py

// PyModuleDef_Init returns the definition itself, and Python then creates the module and runs the
// exec slot.
extern "C" PYBIND11_EXPORT PyObject* PyInit__velk_testhooks() { return PyModuleDef_Init(&velk::py::def_); }
