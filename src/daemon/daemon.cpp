/*
 * Runs the controller worker on its own pthread, along with the queue, shutdown signal and error
 * paths around it. spawn creates the shared state and hands a heap-allocated WorkerArgs to the
 * thread. The thread warms the backend up, then loops: it pops states from the bounded StateQueue,
 * infers, and publishes control signals, sending failures to the dead-letter queue and the
 * escalation hook. Stopping sets the queue's flag. The worker's DoneGuard then fires
 * ShutdownSignal, which stop and the destructor wait on before joining or detaching.
 */
#include "daemon/daemon.hpp"

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/text.hpp"

namespace velk::daemon {

using Clock = std::chrono::steady_clock;

// Whole seconds print as an integer, e.g. {2, 0} gives "2s" and zero gives "0s". A span under a
// second made of whole milliseconds prints in ms, e.g. {0, 250000000} gives "250ms". Anything else
// prints as fractional seconds through text::num, e.g. {1, 500000000} gives 1.5 followed by "s".
std::string Duration::text() const {
  if (nanos == 0) return std::to_string(secs) + "s";
  if (secs == 0 && nanos % 1000000 == 0) return std::to_string(nanos / 1000000) + "ms";
  return text::num(static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) + "s";
}

std::optional<Clock::time_point> deadline_after(Clock::time_point now, Duration d) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A reading before the clock's epoch counts as 0. Room then spans the whole int64 range, and
  // adding that much to a negative count still cannot overflow.
  const std::int64_t now_ns = now.time_since_epoch().count() < 0
                                  ? 0
                                  : std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  const std::int64_t room = kMax - now_ns;
  // d in nanoseconds must be <= room.
  if (d.secs > static_cast<std::uint64_t>(room / 1000000000)) return std::nullopt;
  const std::int64_t ns = static_cast<std::int64_t>(d.secs) * 1000000000 + d.nanos;
  if (ns > room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(nanoseconds(ns));
}

namespace events {
namespace {
std::atomic<Receiver> g_receiver{nullptr};
}
void set_receiver(Receiver r) { g_receiver.store(r, std::memory_order_release); }
Receiver receiver() { return g_receiver.load(std::memory_order_acquire); }
}  // namespace events

DaemonError callback_raised(const std::string& type_name, const std::optional<std::string>& text) {
  return DaemonError::inference(type_name + (text ? ": " + *text : ": <exception str() failed>"));
}

// The order of the checks decides which text is reported. An empty result gives the count error
// even if it is also non-contiguous. A non-contiguous result of the wrong nonzero length reports
// contiguity, and only a contiguous one reports its count.
std::optional<DaemonError> check_callback_result(const CallbackResult& r) {
  if (!r.is_f32_vector)
    return DaemonError::inference("callback must return a contiguous float32 vector: '" + r.type_name +
                                  "' object is not an instance of 'ndarray'");
  auto count_error = [&] {
    return DaemonError::inference("callback must return exactly " + std::to_string(CONTROL_DIM) +
                                  " values, got " + std::to_string(r.count));
  };
  if (r.count == 0) return count_error();
  if (!r.contiguous)
    return DaemonError::inference(
        "callback result must be contiguous: The given array is not contiguous or is misaligned.");
  if (r.count != CONTROL_DIM) return count_error();
  return std::nullopt;
}

// ---- StateQueue -------------------------------------------------------------------------

StateQueue::StateQueue(std::uint64_t queue_size) : capacity_(queue_size == 0 ? 1 : queue_size) {}

void StateQueue::push(const SubconsciousState& s) {
  SubconsciousState copy = s;  // copied before taking the lock
  {
    std::lock_guard lk(mu_);
    // Capacity is at least 1, because the constructor turns 0 into 1, so each push into a full
    // queue drops exactly one oldest state. A queue of 100 always keeps the newest 100.
    if (q_.size() >= capacity_) q_.pop_front();
    q_.push_back(std::move(copy));
  }
  cv_.notify_one();
}

std::size_t StateQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

void StateQueue::request_stop() {
  {
    // Taking the mutex orders the flag against a worker that is about to wait.
    std::lock_guard lk(mu_);
    stop_.store(true, std::memory_order_seq_cst);
  }
  cv_.notify_all();
}

// A zero interval is a plain poll that never waits. An interval too large for deadline_after waits
// without limit for a state or a stop. The predicate makes spurious wake-ups harmless.
std::optional<SubconsciousState> StateQueue::wait_pop(Duration interval) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return !q_.empty() || stop_.load(std::memory_order_seq_cst); };
  if (!interval.is_zero()) {
    if (auto deadline = deadline_after(Clock::now(), interval))
      cv_.wait_until(lk, *deadline, ready);
    else
      cv_.wait(lk, ready);
  }
  // An empty queue is reached after a timeout or a stop. If stop is set while states remain, the
  // oldest state is still handed out.
  if (q_.empty()) return std::nullopt;
  std::optional<SubconsciousState> s(std::move(q_.front()));
  q_.pop_front();
  return s;
}

// ---- ShutdownSignal ---------------------------------------------------------------------

void ShutdownSignal::signal() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool ShutdownSignal::is_done() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool ShutdownSignal::wait_timeout(Duration timeout) {
  std::unique_lock lk(mu_);
  if (done_) return true;
  auto deadline = deadline_after(Clock::now(), timeout);
  if (!deadline) {
    cv_.wait(lk, [&] { return done_; });
    return true;
  }
  cv_.wait_until(lk, *deadline, [&] { return done_; });
  return done_;
}

// ---- worker -----------------------------------------------------------------------------

namespace {

Duration since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now < start) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return Duration::from_nanos(static_cast<std::uint64_t>(ns));
}

void emit(events::Level level, const char* message, std::initializer_list<events::Field> fields) {
  if (auto r = events::receiver())
    r(level, events::kTarget, message, std::span<const events::Field>(fields.begin(), fields.size()));
}

// Allocated by spawn and owned by the worker thread. Its shared_ptr keeps DaemonShared alive for a
// detached worker after the daemon object is gone.
struct WorkerArgs {
  std::shared_ptr<DaemonShared> shared;
  std::unique_ptr<InferenceBackend> backend;
  EscalationHook hook;
  DaemonConfig config;
  Clock::time_point start;
};

// Sets the done flag however the worker leaves its loop, including a forced unwind of the
// thread; only then are the backend, the hook and the shared references released.
struct DoneGuard {
  WorkerArgs* args;
  ~DoneGuard() {
    args->shared->shutdown.signal();
    delete args;
  }
};

std::expected<ControlVector, DaemonError> run_infer(InferenceBackend& backend,
                                                    const StateVector& v) {
  // A backend that throws an ordinary exception fails this inference; anything else (such as
  // the forced unwind of an ending thread) passes through untouched.
  try {
    return backend.infer(v);
  } catch (const std::exception& e) {
    return std::unexpected(DaemonError::inference(e.what()));
  }
}

// n is the 1-based running count, including this failure. Each failure is logged if a receiver
// exists. It is also appended to the dead-letter queue when dlq_maxlen is above 0, trimmed
// oldest-first to at most dlq_maxlen entries. Once n reaches the threshold, the hook runs on every
// failure, not only the first: with threshold 10, failures 10, 11, 12 and so on each call it. A
// threshold of 0 turns escalation off.
void handle_failure(WorkerArgs& a, const DaemonError& err) {
  DaemonShared& sh = *a.shared;
  const std::uint64_t n = sh.error_count.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string message = err.message();
  if (events::receiver())
    emit(events::Level::Error, "inference error in SubconsciousDaemon",
         {{"error", message}, {"error_count", std::to_string(n)}});
  const Duration ts = since(a.start);
  if (a.config.dlq_maxlen > 0) {
    std::lock_guard lk(sh.dlq_mu);
    while (sh.dlq.size() >= a.config.dlq_maxlen) sh.dlq.pop_front();
    sh.dlq.push_back(DeadLetterEntry{message, ts, n});
  }
  const std::uint64_t threshold = a.config.max_errors_before_escalation;
  if (threshold > 0 && n >= threshold && a.hook) {
    try {
      a.hook(EscalationEvent{DeadLetterEntry{std::move(message), ts, n}, n});
    } catch (const std::exception&) {
      // A failing hook must not take the worker down; the failure is already recorded.
    }
  }
}

// A failure in packing, inference or decoding is counted and leaves both the published signals and
// inference_count unchanged. Non-finite outputs are not failures: they publish the default signals
// and still count as an inference.
void process(WorkerArgs& a, const SubconsciousState& state) {
  DaemonShared& sh = *a.shared;
  auto packed = state.to_tensor();
  if (!packed) {
    handle_failure(a, packed.error());
    return;
  }
  auto out = run_infer(*a.backend, *packed);
  if (!out) {
    handle_failure(a, out.error());
    return;
  }
  auto decoded = ControlSignals::from_tensor(std::span<const float>(out->data(), out->size()));
  if (!decoded) {  // cannot happen with 8 values; counted as a failure all the same
    handle_failure(a, decoded.error());
    return;
  }
  if (decoded->is_finite()) {
    sh.control.store(*decoded);
  } else {
    emit(events::Level::Warn, "non-finite control signals detected \xE2\x80\x94 using defaults", {});
    sh.control.store(ControlSignals{});
  }
  sh.inference_count.fetch_add(1, std::memory_order_relaxed);
}

// Warm-up runs once on an all-zero state and its result is discarded. A warm-up failure is only
// reported at Debug level and is never counted or dead-lettered.
void worker_main(WorkerArgs* args) {
  DoneGuard guard{args};
  WorkerArgs& a = *args;
  if (a.config.warmup) {
    const StateVector zeros{};
    auto r = run_infer(*a.backend, zeros);
    if (!r && events::receiver())
      emit(events::Level::Debug, "warm-up inference raised (may be expected)",
           {{"error", r.error().message()}});
  }
  StateQueue& q = a.shared->queue;
  if (q.stop_requested()) return;
  for (;;) {
    if (auto s = q.wait_pop(a.config.interval)) process(a, *s);
    // Stop is checked after processing, so a state popped while stop was already set is still
    // processed once. States left in the queue after that are never processed.
    if (q.stop_requested()) return;
  }
}

extern "C" void* worker_entry(void* p) {
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), "velk-subconscio");
  worker_main(static_cast<WorkerArgs*>(p));
  return nullptr;
}

}  // namespace

// ---- SubconsciousDaemon -----------------------------------------------------------------

std::expected<std::unique_ptr<SubconsciousDaemon>, DaemonError> SubconsciousDaemon::spawn(
    std::unique_ptr<InferenceBackend> backend, DaemonConfig config, EscalationHook hook) {
  // The constructor is private, so spawn is the only builder. Until pthread_create succeeds, the
  // unique_ptrs own both objects. On failure the arguments are freed, and the destructor finds
  // joinable_ false and only sets the stop flag.
  std::unique_ptr<SubconsciousDaemon> d(new SubconsciousDaemon());
  d->shared_ = std::make_shared<DaemonShared>(config.queue_size);
  d->start_ = Clock::now();
  d->drop_wait_ = config.drop_wait;
  auto args = std::make_unique<WorkerArgs>(
      WorkerArgs{d->shared_, std::move(backend), std::move(hook), config, d->start_});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(DaemonError::spawn(OsError::from_errno(rc)));
  const int rc = pthread_create(&d->thread_, &attr, worker_entry, args.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(DaemonError::spawn(OsError::from_errno(rc)));
  args.release();  // owned by the worker now
  d->joinable_ = true;
  return d;
}

// The whole timeout is one slice and there is no interrupt check, so the other overload never
// returns nullopt here.
bool SubconsciousDaemon::stop(Duration timeout) { return stop(timeout, timeout, {}).value_or(false); }

std::optional<bool> SubconsciousDaemon::stop(Duration timeout, Duration slice,
                                             const std::function<bool()>& interrupted) {
  shared_->queue.request_stop();
  // Called from inside the worker (a backend stopping its own daemon): the worker cannot
  // finish while it waits for itself, so report "not yet" at once; it exits after this step.
  if (joinable_ && pthread_equal(pthread_self(), thread_)) return false;
  const auto deadline = deadline_after(Clock::now(), timeout);  // none: no limit
  for (;;) {
    Duration wait = slice;
    if (deadline) {
      const auto now = Clock::now();
      const auto left = now < *deadline ? *deadline - now : Clock::duration::zero();
      const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const Duration rest = Duration::from_nanos(static_cast<std::uint64_t>(left_ns));
      // Each wait is the smaller of slice and the time left. For example, timeout 2.5s with slice
      // 1s waits 1s, 1s, then 0.5s. A zero timeout waits zero, then reports the timeout unless the
      // worker has already finished.
      if (rest.secs < slice.secs || (rest.secs == slice.secs && rest.nanos < slice.nanos)) wait = rest;
    }
    if (shared_->shutdown.wait_timeout(wait)) break;
    // The deadline is checked before interrupted, so a wait that runs out returns false with the
    // warning even when interrupted would have said true.
    if (deadline && Clock::now() >= *deadline) {
      emit(events::Level::Warn, "SubconsciousDaemon did not stop within timeout",
           {{"timeout", timeout.text()}});
      return false;
    }
    if (interrupted && interrupted()) return std::nullopt;
  }
  if (joinable_) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  return true;
}

// shared_ is null only if spawn failed while creating it. Otherwise the destructor waits up to
// drop_wait for the worker. A worker still running is then detached and keeps its own reference to
// the shared state.
SubconsciousDaemon::~SubconsciousDaemon() {
  if (!shared_) return;
  shared_->queue.request_stop();
  if (!joinable_) return;
  if (pthread_equal(pthread_self(), thread_)) {
    pthread_detach(thread_);  // dropped from inside its own worker: it exits after this step
  } else if (shared_->shutdown.wait_timeout(drop_wait_))
    pthread_join(thread_, nullptr);
  else
    pthread_detach(thread_);  // it exits on its own after its current inference
  joinable_ = false;
}

std::vector<DeadLetterEntry> SubconsciousDaemon::dead_letters() const {
  std::lock_guard lk(shared_->dlq_mu);
  return {shared_->dlq.begin(), shared_->dlq.end()};
}

}  // namespace velk::daemon
