// Binding module "daemon": SubconsciousState, ControlSignals, SubconsciousDaemon and
// TrainingHooks, the model-validation classes and functions, and the controller constants.
//
// Threads. The daemon's worker ("velk-subconscious") takes the interpreter lock only inside
// PythonInferenceBackend::infer, for one callback. `stop` releases the lock while it waits and
// takes it back briefly every few milliseconds to hear Ctrl-C. A daemon whose Python object goes
// away without `stop` is shut down on a short-lived "velk-python-daemon-cleanup" thread. The
// Python object takes part in garbage collection: it shows the collector the callback, so that
// a callback referring back to its daemon (a bound method of the daemon's owner) forms a cycle
// the collector can see; clearing it stops the worker and drops the callback. At interpreter exit
// an atexit hook stops every daemon still alive; from then on no worker calls into Python again,
// and references the workers still hold are leaked rather than released without the interpreter.
#include "py/bindings/daemon.hpp"
#include "py/bindings/daemon_model.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemon/backend.hpp"
#include "daemon/daemon.hpp"
#include "daemon/hooks.hpp"
#include "daemon/model.hpp"
#include "daemon/state.hpp"
#include "base/interrupt.hpp"
#include "base/text.hpp"
#include "py/registry.hpp"

namespace velk::py {

[[noreturn]] void raise_error(const daemon::DaemonError& e) {
  if (e.is_interrupted()) raise_interrupted();
  if (e.is_io()) raise(PyExc_OSError, e.path + ": " + e.message());
  raise_value(e.message());
}

namespace {

using namespace velk::daemon;

// ---------------------------------------------------------------- interpreter exit

// Set by the atexit hook: from then on workers make no Python calls and leak the references
// they hold instead of releasing them.
std::atomic<bool> g_exiting{false};

bool python_unavailable() { return g_exiting.load(std::memory_order_acquire) || _Py_IsFinalizing(); }

// Weak references to the shared parts of every daemon created from Python, live or released.
struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<DaemonShared>> daemons;
};
Registry& registry() {
  static auto* r = new Registry();  // never destroyed: workers may outlive static destructors
  return *r;
}

void register_daemon_shared(const std::shared_ptr<DaemonShared>& sh) {
  Registry& r = registry();
  std::lock_guard lk(r.mu);
  std::erase_if(r.daemons, [](const auto& w) { return w.expired(); });
  r.daemons.push_back(sh);
}

// The atexit hook: stop every daemon still alive and give its worker up to five seconds in
// all to finish a callback in progress (the interpreter lock is released meanwhile).
PyObject* shutdown_all(PyObject*, PyObject*) {
  g_exiting.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<DaemonShared>> live;
  {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    for (auto& w : r.daemons)
      if (auto sh = w.lock()) live.push_back(std::move(sh));
    r.daemons.clear();
  }
  Py_BEGIN_ALLOW_THREADS;
  for (auto& sh : live) sh->queue.request_stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& sh : live) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = now < deadline ? deadline - now : std::chrono::steady_clock::duration::zero();
    sh->shutdown.wait_timeout(Duration::from_nanos(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())));
  }
  live.clear();
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef g_shutdown_def = {"_velk_daemon_shutdown", shutdown_all, METH_NOARGS,
                              "Stops every live SubconsciousDaemon at interpreter exit."};

void install_atexit_hook() {
  static bool installed = false;
  if (installed) return;
  pyb::object fn = pyb::reinterpret_steal<pyb::object>(PyCFunction_New(&g_shutdown_def, nullptr));
  if (!fn) raise_current();
  pyb::module_::import("atexit").attr("register")(fn);
  installed = true;
}

// ---------------------------------------------------------------- Python backend

// References let go of by threads that do not hold the interpreter lock. They wait in one list
// that a single pending call empties; the interpreter's pending-call queue is small (32 entries)
// and may be full, so when scheduling fails a helper thread retries until it succeeds, and every
// binding entry point that holds the lock empties the list too. Nothing in the list is abandoned
// while the interpreter lives; after the exit hook it is leaked.
struct ReleaseList {
  std::mutex mu;
  std::vector<PyObject*> refs;
  bool scheduled = false;  // a pending call that empties the list is queued
  bool retrying = false;   // the retry thread is running
};
ReleaseList& release_list() {
  static auto* r = new ReleaseList();  // never destroyed: workers may outlive static destructors
  return *r;
}

// Drops every reference in the list. Needs the interpreter lock; the list's lock is not held
// while a reference is dropped, since that may run arbitrary Python code.
void drain_releases() {
  std::vector<PyObject*> refs;
  {
    ReleaseList& r = release_list();
    std::lock_guard lk(r.mu);
    refs.swap(r.refs);
  }
  for (PyObject* o : refs) Py_DECREF(o);
}

int drain_pending(void*) {
  {
    ReleaseList& r = release_list();
    std::lock_guard lk(r.mu);
    r.scheduled = false;
  }
  drain_releases();
  return 0;
}

extern "C" void* release_retry_entry(void*) {
  pthread_setname_np(pthread_self(), "velk-python-rel");
  ReleaseList& r = release_list();
  for (unsigned wait_us = 100;; wait_us = std::min(wait_us * 2, 20000u)) {
    usleep(wait_us);
    std::lock_guard lk(r.mu);
    if (r.scheduled || r.refs.empty() || python_unavailable()) break;
    if (Py_AddPendingCall(drain_pending, nullptr) == 0) {
      r.scheduled = true;
      break;
    }
  }
  std::lock_guard lk(r.mu);
  r.retrying = false;
  return nullptr;
}

// Hands a reference over to be dropped under the interpreter lock. Safe on any thread.
void release_later(PyObject* o) {
  ReleaseList& r = release_list();
  std::lock_guard lk(r.mu);
  r.refs.push_back(o);
  if (r.scheduled || r.retrying) return;
  if (Py_AddPendingCall(drain_pending, nullptr) == 0) {
    r.scheduled = true;
    return;
  }
  pthread_t t;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  r.retrying = pthread_create(&t, &attr, release_retry_entry, nullptr) == 0;
  pthread_attr_destroy(&attr);
  // Without a retry thread the next binding call that holds the lock empties the list.
}

std::string type_qualname(PyObject* type) {
  if (PyObject* q = PyObject_GetAttrString(type, "__qualname__")) {
    const char* u = PyUnicode_Check(q) ? PyUnicode_AsUTF8(q) : nullptr;
    std::string out = u ? u : "";
    Py_DECREF(q);
    if (u) return out;
  }
  PyErr_Clear();
  return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "?";
}

// Fetches and clears the pending Python exception as the inference failure it causes.
DaemonError take_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  const std::string name = type ? type_qualname(type) : "?";
  std::optional<std::string> text;
  if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
    if (const char* u = PyUnicode_AsUTF8(s)) text = u;
    Py_DECREF(s);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return callback_raised(name, text);
}

// Checks the callback's result and copies its 8 values. Runs under the interpreter lock.
std::expected<ControlVector, DaemonError> read_result(PyObject* result) {
  auto h = pyb::handle(result);
  CallbackResult r;
  r.type_name = type_qualname(reinterpret_cast<PyObject*>(Py_TYPE(result)));
  std::optional<pyb::array> arr;
  if (pyb::isinstance<pyb::array>(h)) {
    arr = pyb::reinterpret_borrow<pyb::array>(h);
    r.is_f32_vector = arr->ndim() == 1 && arr->dtype().equal(pyb::dtype::of<float>());
  }
  if (r.is_f32_vector) {
    r.count = static_cast<std::uint64_t>(arr->shape(0));
    using api = pyb::detail::npy_api;
    const int flags = arr->flags();
    r.contiguous = (flags & api::NPY_ARRAY_ALIGNED_) &&
                   (flags & (api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_F_CONTIGUOUS_));
  }
  if (auto err = check_callback_result(r)) return std::unexpected(std::move(*err));
  ControlVector out;
  std::memcpy(out.data(), arr->data(), sizeof out);
  return out;
}

// The one strong reference to a daemon's callback, shared by the Python object (which shows it
// to the garbage collector and drops it when cleared) and the worker's backend (which calls it).
// `callable` is read and changed only under the interpreter lock; it is null once dropped. When
// the last holder lets go without the lock the reference goes to the release list, and at exit it
// is leaked.
struct CallbackCell {
  PyObject* callable;

  explicit CallbackCell(PyObject* c) : callable(c) { Py_INCREF(c); }
  CallbackCell(const CallbackCell&) = delete;
  CallbackCell& operator=(const CallbackCell&) = delete;
  ~CallbackCell() {
    PyObject* c = std::exchange(callable, nullptr);
    if (!c || python_unavailable()) return;
    if (PyGILState_Check()) {
      Py_DECREF(c);
      return;
    }
    release_later(c);
  }
};

// Calls the Python callable of a CallbackCell with the state vector.
class PythonInferenceBackend final : public InferenceBackend {
 public:
  explicit PythonInferenceBackend(std::shared_ptr<CallbackCell> cell) : cell_(std::move(cell)) {}
  PythonInferenceBackend(const PythonInferenceBackend&) = delete;
  PythonInferenceBackend& operator=(const PythonInferenceBackend&) = delete;

  // No owning wrappers live across the call into Python: if the interpreter ends this thread
  // while it waits for the lock, the unwind passes through here without touching Python.
  std::expected<ControlVector, DaemonError> infer(const StateVector& state) override {
    if (python_unavailable())
      return std::unexpected(DaemonError::inference("the Python interpreter is shutting down"));
    PyGILState_STATE gil = PyGILState_Ensure();
    std::expected<ControlVector, DaemonError> out = call(state);
    PyGILState_Release(gil);
    return out;
  }

 private:
  std::expected<ControlVector, DaemonError> call(const StateVector& state) {
    if (python_unavailable())
      return std::unexpected(DaemonError::inference("the Python interpreter is shutting down"));
    PyObject* arr = nullptr;
    try {
      arr = to_numpy(std::span<const float>(state)).release().ptr();
    } catch (const std::exception& e) {
      if (PyErr_Occurred()) return std::unexpected(take_exception());
      return std::unexpected(DaemonError::inference(e.what()));
    }
    // The call holds a reference of its own, so the callable stays alive and counts as reachable
    // to the collector while it runs, even if the daemon's Python object goes meanwhile.
    PyObject* callable = cell_->callable;
    if (!callable) {
      Py_DECREF(arr);
      return std::unexpected(DaemonError::inference("the callback has been released"));
    }
    Py_INCREF(callable);
    PyObject* result = PyObject_CallOneArg(callable, arr);
    Py_DECREF(callable);
    Py_DECREF(arr);
    if (!result) return std::unexpected(take_exception());
    std::expected<ControlVector, DaemonError> out;
    try {
      out = read_result(result);
    } catch (const std::exception& e) {
      out = std::unexpected(PyErr_Occurred() ? take_exception() : DaemonError::inference(e.what()));
    }
    Py_DECREF(result);
    return out;
  }

  std::shared_ptr<CallbackCell> cell_;
};

// ---------------------------------------------------------------- SubconsciousState

SubconsciousState state_new(Args& a) {
  SubconsciousState s;
  if (!a.is_none("r_per_band")) s.r_per_band = a.get<std::vector<double>>("r_per_band");
  s.r_global = a.get_or<double>("r_global", 0.0);
  s.loss_ema = a.get_or<double>("loss_ema", 0.0);
  s.loss_variance = a.get_or<double>("loss_variance", 0.0);
  s.grad_norm_ema = a.get_or<double>("grad_norm_ema", 0.0);
  s.lr_current = a.get_or<double>("lr_current", 1e-3);
  s.scalr_alpha = a.get_or<double>("scalr_alpha", 1.0);
  s.gpu_temp = a.get_or<double>("gpu_temp", 0.0);
  s.gpu_util = a.get_or<double>("gpu_util", 0.0);
  s.vram_pct = a.get_or<double>("vram_pct", 0.0);
  s.cpu_util = a.get_or<double>("cpu_util", 0.0);
  s.step_latency_p50 = a.get_or<double>("step_latency_p50", 0.0);
  s.step_latency_p95 = a.get_or<double>("step_latency_p95", 0.0);
  s.throughput = a.get_or<double>("throughput", 0.0);
  s.epoch = a.get_or<std::int64_t>("epoch", 0);
  s.regime = parse_regime(a.get_or<std::string>("regime", "mean_field"));
  s.timestamp = a.get_or<double>("timestamp", 0.0);
  return s;
}

template <double SubconsciousState::*F>
pyb::object get_f64(SubconsciousState& s) {
  return pyb::float_(s.*F);
}

// Setters name the property in conversion errors.
template <double SubconsciousState::*F>
struct F64Field;
#define VELK_STATE_FIELD(field)                                                        \
  template <>                                                                          \
  struct F64Field<&SubconsciousState::field> {                                         \
    static void set(SubconsciousState& s, pyb::handle v) { s.field = to_f64(v, #field); } \
  };
VELK_STATE_FIELD(r_global)
VELK_STATE_FIELD(loss_ema)
VELK_STATE_FIELD(loss_variance)
VELK_STATE_FIELD(grad_norm_ema)
VELK_STATE_FIELD(lr_current)
VELK_STATE_FIELD(scalr_alpha)
VELK_STATE_FIELD(gpu_temp)
VELK_STATE_FIELD(gpu_util)
VELK_STATE_FIELD(vram_pct)
VELK_STATE_FIELD(cpu_util)
VELK_STATE_FIELD(step_latency_p50)
VELK_STATE_FIELD(step_latency_p95)
VELK_STATE_FIELD(throughput)
VELK_STATE_FIELD(timestamp)
#undef VELK_STATE_FIELD

template <double SubconsciousState::*F>
void set_f64(SubconsciousState& s, pyb::handle v) {
  F64Field<F>::set(s, v);
}

pyb::object state_get_r_per_band(SubconsciousState& s) { return to_pylist(s.r_per_band); }
void state_set_r_per_band(SubconsciousState& s, pyb::handle v) { s.r_per_band = to_f64_seq(v, "r_per_band"); }
void state_set_epoch(SubconsciousState& s, pyb::handle v) { s.epoch = to_i64(v, "epoch"); }
pyb::object state_get_regime(SubconsciousState& s) { return pyb::str(regime_name(s.regime)); }
void state_set_regime(SubconsciousState& s, pyb::handle v) { s.regime = parse_regime(to_str(v, "regime")); }
pyb::object state_timestamp_fraction(SubconsciousState& s) { return pyb::float_(s.timestamp_fraction()); }

pyb::object state_to_tensor(SubconsciousState& s, Args&) {
  const StateVector v = unwrap(s.to_tensor());
  return to_numpy(std::span<const float>(v));
}
pyb::object state_clone(SubconsciousState& s, Args&) { return make(SubconsciousState(s)); }
std::string state_repr(SubconsciousState& s) {
  return "SubconsciousState(r_global=" + text::num(s.r_global) + ", epoch=" + std::to_string(s.epoch) +
         ", regime='" + regime_name(s.regime) + "', timestamp=" + text::num(s.timestamp) + ")";
}

// ---------------------------------------------------------------- ControlSignals

ControlSignals control_new(Args& a) {
  ControlSignals c;
  c.suggested_K_min = a.get_or<double>("suggested_K_min", 0.5);
  c.suggested_K_max = a.get_or<double>("suggested_K_max", 5.0);
  c.lr_multiplier = a.get_or<double>("lr_multiplier", 1.0);
  c.regime_mf_weight = a.get_or<double>("regime_mf_weight", 0.33);
  c.regime_sk_weight = a.get_or<double>("regime_sk_weight", 0.33);
  c.regime_full_weight = a.get_or<double>("regime_full_weight", 0.34);
  c.alert_level = a.get_or<double>("alert_level", 0.0);
  c.coupling_mode_suggestion = a.get_or<double>("coupling_mode_suggestion", 0.0);
  return c;
}

template <double ControlSignals::*F>
pyb::object control_get(ControlSignals& c) {
  return pyb::float_(c.*F);
}
pyb::object control_preferred_regime(ControlSignals& c) { return pyb::str(regime_name(c.preferred_regime())); }
pyb::object control_is_finite(ControlSignals& c, Args&) { return pyb::bool_(c.is_finite()); }
pyb::object control_to_tensor(ControlSignals& c, Args&) {
  const ControlVector v = c.to_tensor();
  return to_numpy(std::span<const float>(v));
}

pyb::object control_from_tensor(Args& a) {
  pyb::handle h = a["values"];
  check_array(h, a.name_of("values"), Dtype::F64);
  auto arr = pyb::reinterpret_borrow<pyb::array>(h);
  const auto n = static_cast<std::size_t>(arr.shape(0));
  if (n == 0) return make(unwrap(ControlSignals::from_tensor_f64(std::span<const double>())));
  using api = pyb::detail::npy_api;
  const int flags = arr.flags();
  if (!(flags & api::NPY_ARRAY_ALIGNED_) ||
      !(flags & (api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_F_CONTIGUOUS_)))
    raise_type("control tensor must be contiguous");
  std::vector<double> values(n);
  std::memcpy(values.data(), arr.data(), n * sizeof(double));
  return make(unwrap(ControlSignals::from_tensor_f64(values)));
}

std::string control_repr(ControlSignals& c) {
  return "ControlSignals(suggested_K_min=" + text::num(c.suggested_K_min) +
         ", suggested_K_max=" + text::num(c.suggested_K_max) + ", lr_multiplier=" + text::num(c.lr_multiplier) +
         ", alert_level=" + text::num(c.alert_level) + ")";
}

// ---------------------------------------------------------------- SubconsciousDaemon

extern "C" void* cleanup_entry(void* p) {
  pthread_setname_np(pthread_self(), "velk-python-dae");  // the kernel keeps 15 bytes
  delete static_cast<SubconsciousDaemon*>(p);
  return nullptr;
}

// The Python object's native value: the library daemon and its callback, or nothing once
// stopped.
struct PyDaemon {
  std::unique_ptr<SubconsciousDaemon> daemon;
  std::shared_ptr<CallbackCell> callback;  // shared with the worker's backend
  ControlSnapshot control;                 // read under the interpreter lock only

  PyDaemon() = default;
  PyDaemon(PyDaemon&&) = default;
  PyDaemon& operator=(PyDaemon&&) = delete;

  // Runs when the Python object is released (with the interpreter lock held): the releasing
  // thread never waits for the worker.
  ~PyDaemon() {
    drain_releases();
    if (!daemon) return;
    if (daemon->shared()->shutdown.is_done()) {
      daemon.reset();  // the worker has finished: the join returns at once
      return;
    }
    if (g_exiting.load(std::memory_order_acquire)) {
      // Past the exit hook: a worker still inside a callback is left to the process exit.
      (void)daemon.release();
      return;
    }
    SubconsciousDaemon* raw = daemon.release();
    pthread_t t;
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      started = pthread_create(&t, &attr, cleanup_entry, raw) == 0;
      pthread_attr_destroy(&attr);
    }
    if (!started) {
      // No thread to hand it to: drop it here, releasing the interpreter lock meanwhile, since
      // the worker may need the lock to finish its callback.
      Py_BEGIN_ALLOW_THREADS;
      delete raw;
      Py_END_ALLOW_THREADS;
      drain_releases();
    }
  }
};

[[noreturn]] void raise_stopped() { raise_value("daemon has already stopped"); }

PyDaemon daemon_new(Args& a) {
  pyb::handle callback = a["callback"];
  DaemonConfig cfg;
  cfg.interval = Duration::from_millis(a.get_or<std::uint64_t>("interval_ms", 15000));
  cfg.queue_size = a.get_or<std::uint64_t>("queue_size", 100);
  cfg.warmup = a.get_or<bool>("warmup", true);
  cfg.dlq_maxlen = a.get_or<std::uint64_t>("dlq_maxlen", 100);
  cfg.max_errors_before_escalation = a.get_or<std::uint64_t>("max_errors_before_escalation", 10);
  if (cfg.queue_size == 0) raise_value("queue_size must be positive");
  drain_releases();
  PyDaemon d;
  d.callback = std::make_shared<CallbackCell>(callback.ptr());
  auto backend = std::make_unique<PythonInferenceBackend>(d.callback);
  d.daemon = unwrap(SubconsciousDaemon::spawn(std::move(backend), cfg));
  register_daemon_shared(d.daemon->shared());
  return d;
}

pyb::object daemon_submit_state(PyDaemon& self, Args& a) {
  auto state = borrow<SubconsciousState>(a, "state");
  if (!self.daemon) raise_stopped();
  self.daemon->submit_state(*state);
  return pyb::none();
}

pyb::object daemon_get_control(PyDaemon& self, Args&) {
  if (!self.daemon) raise_stopped();
  return make(self.control.read(self.daemon->shared()->control));
}

// How long `stop` waits with the interpreter lock released before it takes the lock back to
// run the signal handlers.
constexpr Duration kStopSlice = Duration::from_millis(20);

pyb::object daemon_stop(PyDaemon& self, Args& a) {
  const Duration timeout = Duration::from_millis(a.get_or<std::uint64_t>("timeout_ms", 5000));
  if (!self.daemon) return pyb::bool_(true);
  SubconsciousDaemon* d = self.daemon.get();
  PyThreadState* released = PyEval_SaveThread();
  const std::optional<bool> finished = d->stop(timeout, kStopSlice, [&] {
    PyEval_RestoreThread(released);
    const bool stop = velk::interrupt_requested();
    released = PyEval_SaveThread();
    return stop;
  });
  PyEval_RestoreThread(released);
  // Interrupted: the daemon stays as a stop that timed out leaves it, and can be stopped later.
  if (!finished) raise_interrupted();
  if (!*finished) return pyb::bool_(false);
  self.daemon.reset();
  self.callback.reset();
  drain_releases();
  return pyb::bool_(true);
}

// The collector's view: the callback, while the object holds it.
int daemon_traverse(PyDaemon& self, visitproc visit, void* arg) {
  if (self.callback) Py_VISIT(self.callback->callable);
  return 0;
}

// Breaks a cycle through the callback: asks the worker to stop (without waiting for it) and
// drops the callback, which the worker no longer calls. Releasing the object then hands the
// daemon to the cleanup thread as usual.
void daemon_clear(PyDaemon& self) noexcept {
  if (self.daemon) self.daemon->shared()->queue.request_stop();
  if (!self.callback) return;
  PyObject* c = std::exchange(self.callback->callable, nullptr);
  self.callback.reset();
  Py_XDECREF(c);
}

pyb::object daemon_inference_count(PyDaemon& self) {
  return pyb::int_(self.daemon ? self.daemon->inference_count() : 0);
}
pyb::object daemon_error_count(PyDaemon& self) { return pyb::int_(self.daemon ? self.daemon->error_count() : 0); }
pyb::object daemon_pending_states(PyDaemon& self) {
  return pyb::int_(self.daemon ? self.daemon->pending_states() : 0);
}

// ---------------------------------------------------------------- TrainingHooks

TrainingHooks hooks_new(Args& a) {
  const double alpha = a.get_or<double>("loss_ema_alpha", 0.1);
  const auto window = a.get_or<std::uint64_t>("latency_window", 100);
  return unwrap(TrainingHooks::create(alpha, window));
}

pyb::object hooks_on_step_end(TrainingHooks& h, Args& a) {
  const double elapsed_ms = a.get<double>("elapsed_ms");
  const double loss = a.get<double>("loss");
  std::optional<std::vector<double>> norms;
  if (!a.is_none("grad_norms")) norms = a.get<std::vector<double>>("grad_norms");
  if (!std::isfinite(elapsed_ms) || elapsed_ms < 0) raise_value("elapsed_ms must be finite and non-negative");
  const auto elapsed = Elapsed::from_secs_f64(elapsed_ms / 1000.0);
  if (!elapsed) raise_value("elapsed_ms is too large: " + text::num(elapsed_ms));
  std::optional<std::span<const double>> span;
  if (norms) span = std::span<const double>(*norms);
  h.on_step_end_with_elapsed(*elapsed, loss, span);
  return pyb::none();
}

pyb::object hooks_on_epoch_end(TrainingHooks& h, Args& a) {
  const auto epoch = a.get<std::int64_t>("epoch");
  const auto loss = a.get_opt<double>("loss");
  std::vector<double> bands;
  if (!a.is_none("r_per_band")) bands = a.get<std::vector<double>>("r_per_band");
  const auto r_global = a.get_opt<double>("r_global");
  const double lr = a.get_or<double>("lr_current", 1e-3);
  const double alpha = a.get_or<double>("scalr_alpha", 1.0);
  const auto regime = parse_regime(a.get_or<std::string>("regime", "mean_field"));
  const double ts = a.get_or<double>("timestamp", 0.0);
  return make(h.on_epoch_end(epoch, loss, std::move(bands), r_global, lr, alpha, regime, ts));
}

pyb::object hooks_loss_ema(TrainingHooks& h) { return pyb::float_(h.loss_ema()); }
pyb::object hooks_grad_norm_ema(TrainingHooks& h) { return pyb::float_(h.grad_norm_ema()); }
pyb::object hooks_step_count(TrainingHooks& h) { return pyb::int_(h.step_count()); }

}  // namespace

void register_daemon(pyb::module_& m) {
  using S = SubconsciousState;
  Class<S>("SubconsciousState",
           "SubconsciousState(r_per_band=None, r_global=0.0, loss_ema=0.0, loss_variance=0.0, "
           "grad_norm_ema=0.0, lr_current=1e-3, scalr_alpha=1.0, gpu_temp=0.0, gpu_util=0.0, vram_pct=0.0, "
           "cpu_util=0.0, step_latency_p50=0.0, step_latency_p95=0.0, throughput=0.0, epoch=0, "
           "regime=\"mean_field\", timestamp=0.0)",
           "A telemetry snapshot of a training run, packed into the 32-value controller input.")
      .init<state_new>()
      .property<state_get_r_per_band, state_set_r_per_band>("r_per_band")
      .property<get_f64<&S::r_global>, set_f64<&S::r_global>>("r_global")
      .property<get_f64<&S::loss_ema>, set_f64<&S::loss_ema>>("loss_ema")
      .property<get_f64<&S::loss_variance>, set_f64<&S::loss_variance>>("loss_variance")
      .property<get_f64<&S::grad_norm_ema>, set_f64<&S::grad_norm_ema>>("grad_norm_ema")
      .property<get_f64<&S::lr_current>, set_f64<&S::lr_current>>("lr_current")
      .property<get_f64<&S::scalr_alpha>, set_f64<&S::scalr_alpha>>("scalr_alpha")
      .property<get_f64<&S::gpu_temp>, set_f64<&S::gpu_temp>>("gpu_temp")
      .property<get_f64<&S::gpu_util>, set_f64<&S::gpu_util>>("gpu_util")
      .property<get_f64<&S::vram_pct>, set_f64<&S::vram_pct>>("vram_pct")
      .property<get_f64<&S::cpu_util>, set_f64<&S::cpu_util>>("cpu_util")
      .property<get_f64<&S::step_latency_p50>, set_f64<&S::step_latency_p50>>("step_latency_p50")
      .property<get_f64<&S::step_latency_p95>, set_f64<&S::step_latency_p95>>("step_latency_p95")
      .property<get_f64<&S::throughput>, set_f64<&S::throughput>>("throughput")
      .property<field<&SubconsciousState::epoch>, state_set_epoch>("epoch")
      .property<get_f64<&S::timestamp>, set_f64<&S::timestamp>>("timestamp")
      .property<state_get_regime, state_set_regime>("regime")
      .getter<state_timestamp_fraction>("timestamp_fraction")
      .method<state_to_tensor>("to_tensor($self)")
      .method<state_clone>("clone_state($self)")
      .repr<state_repr>()
      .add_to(m);

  using C = ControlSignals;
  Class<C>("ControlSignals",
           "ControlSignals(suggested_K_min=0.5, suggested_K_max=5.0, lr_multiplier=1.0, regime_mf_weight=0.33, "
           "regime_sk_weight=0.33, regime_full_weight=0.34, alert_level=0.0, coupling_mode_suggestion=0.0)",
           "The eight control suggestions of a controller.")
      .init<control_new>()
      .getter<control_get<&C::suggested_K_min>>("suggested_K_min")
      .getter<control_get<&C::suggested_K_max>>("suggested_K_max")
      .getter<control_get<&C::lr_multiplier>>("lr_multiplier")
      .getter<control_get<&C::regime_mf_weight>>("regime_mf_weight")
      .getter<control_get<&C::regime_sk_weight>>("regime_sk_weight")
      .getter<control_get<&C::regime_full_weight>>("regime_full_weight")
      .getter<control_get<&C::alert_level>>("alert_level")
      .getter<control_get<&C::coupling_mode_suggestion>>("coupling_mode_suggestion")
      .getter<control_preferred_regime>("preferred_regime")
      .method<control_is_finite>("is_finite($self)")
      .method<control_to_tensor>("to_tensor($self)")
      .static_method<control_from_tensor>("from_tensor(values)")
      .repr<control_repr>()
      .add_to(m);

  Class<PyDaemon>("SubconsciousDaemon",
                  "SubconsciousDaemon(callback, interval_ms=15000, queue_size=100, warmup=True, dlq_maxlen=100, "
                  "max_errors_before_escalation=10)",
                  "A background controller that turns submitted telemetry into control signals through a "
                  "Python callback.")
      .init<daemon_new>()
      .gc<daemon_traverse, daemon_clear>()
      .method<daemon_submit_state>("submit_state($self, state)")
      .method<daemon_get_control>("get_control($self)")
      .method<daemon_stop, Borrow::Exclusive>("stop($self, timeout_ms=5000)")
      .getter<daemon_inference_count>("inference_count")
      .getter<daemon_error_count>("error_count")
      .getter<daemon_pending_states>("pending_states")
      .add_to(m);

  Class<TrainingHooks>("TrainingHooks", "TrainingHooks(loss_ema_alpha=0.1, latency_window=100)",
                       "Per-step training telemetry, packaged once per epoch into a SubconsciousState.")
      .init<hooks_new>()
      .method<hooks_on_step_end, Borrow::Exclusive>("on_step_end($self, elapsed_ms, loss, grad_norms=None)")
      .method<hooks_on_epoch_end, Borrow::Exclusive>(
          "on_epoch_end($self, epoch, loss=None, r_per_band=None, r_global=None, lr_current=1e-3, "
          "scalr_alpha=1.0, regime=\"mean_field\", timestamp=0.0)")
      .getter<hooks_loss_ema>("loss_ema")
      .getter<hooks_grad_norm_ema>("grad_norm_ema")
      .getter<hooks_step_count>("step_count")
      .add_to(m);

  add_backend_selection_class(m);
  add_model_functions(m);

  add(m, "STATE_DIM", pyb::int_(STATE_DIM));
  add(m, "CONTROL_DIM", pyb::int_(CONTROL_DIM));
  add(m, "CONTROLLER_INPUT_NAME", pyb::str(CONTROLLER_INPUT_NAME));
  add(m, "CONTROLLER_OUTPUT_NAME", pyb::str(CONTROLLER_OUTPUT_NAME));
  add(m, "MODEL_MANIFEST_FILE_NAME", pyb::str(MODEL_MANIFEST_FILE_NAME));
  add(m, "DEFAULT_NPU_TARGET", pyb::str(DEFAULT_NPU_TARGET));
  add(m, "DEFAULT_NPU_CACHE_KEY", pyb::str(DEFAULT_NPU_CACHE_KEY));
  add(m, "DEFAULT_NPU_XCLBIN", pyb::str(DEFAULT_NPU_XCLBIN));

  install_atexit_hook();
}

}  // namespace velk::py
