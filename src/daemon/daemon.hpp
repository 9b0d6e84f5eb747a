// The controller daemon: one background worker that turns queued telemetry snapshots into
// published control signals through an inference backend, without ever blocking the training
// loop that feeds it.
#pragma once
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/error.hpp"
#include "daemon/state.hpp"

namespace velk::daemon {

// A non-negative span of time of up to 2^64 - 1 seconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1000000)};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
  }
  bool is_zero() const { return secs == 0 && nanos == 0; }
  std::string text() const;  // "1.5s", "250ms"
  friend bool operator==(const Duration&, const Duration&) = default;
};

// now + d on the monotonic clock, or nullopt when that instant is not representable (the
// caller then waits without limit instead of wrapping around to an instant in the past).
std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::chrono::steady_clock::time_point now, Duration d);

// Diagnostic events. The library installs no receiver, so nothing reaches any output unless
// an embedding application installs one.
namespace events {
inline constexpr const char* kTarget = "velk_daemon::daemon";
enum class Level { Debug, Warn, Error };
struct Field {
  const char* name;
  std::string value;
};
using Receiver = void (*)(Level level, const char* target, const char* message,
                          std::span<const Field> fields);
void set_receiver(Receiver r);  // nullptr removes it
Receiver receiver();
}  // namespace events

struct DaemonConfig {
  Duration interval = Duration::from_millis(15000);
  std::uint64_t queue_size = 100;
  std::uint64_t dlq_maxlen = 100;
  std::uint64_t max_errors_before_escalation = 10;
  bool warmup = true;
  // How long dropping a running daemon waits for its worker before detaching it.
  Duration drop_wait = Duration::from_millis(5000);
};

// The interface the worker calls: 32 state values in, 8 control values out.
class InferenceBackend {
 public:
  virtual ~InferenceBackend() = default;
  virtual std::expected<ControlVector, DaemonError> infer(const StateVector& state) = 0;
};

// The texts of a callback-based backend's failures, kept here so that they are fixed in one
// place. A callback that raised: "<type>: <text>", or "<type>: <exception str() failed>" when
// the exception's text could not be produced.
DaemonError callback_raised(const std::string& type_name, const std::optional<std::string>& text);
// What a callback returned: whether it is a one-dimensional native float32 array, the name of
// its type, its element count and whether it is aligned and contiguous. nullopt when usable.
struct CallbackResult {
  bool is_f32_vector = false;
  std::string type_name;
  std::uint64_t count = 0;
  bool contiguous = false;
};
std::optional<DaemonError> check_callback_result(const CallbackResult& r);

struct DeadLetterEntry {
  std::string message;
  Duration timestamp;  // since the daemon's start
  std::uint64_t error_count = 0;
};

struct EscalationEvent {
  DeadLetterEntry entry;
  std::uint64_t error_count = 0;
};
using EscalationHook = std::function<void(EscalationEvent)>;

class StateQueue {
 public:
  explicit StateQueue(std::uint64_t queue_size);
  // Appends a copy; a full queue first drops its oldest state. Wakes one waiter.
  void push(const SubconsciousState& s);
  std::size_t size() const;
  std::uint64_t capacity() const { return capacity_; }
  void request_stop();
  bool stop_requested() const { return stop_.load(std::memory_order_seq_cst); }
  // Waits up to `interval` for a state or a stop request; pops the oldest state if any.
  std::optional<SubconsciousState> wait_pop(Duration interval);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SubconsciousState> q_;
  std::atomic<bool> stop_{false};
  std::uint64_t capacity_;
};

class ShutdownSignal {
 public:
  void signal();
  bool is_done() const;
  // Waits until done or until the timeout, measured from the call, has passed; returns done.
  bool wait_timeout(Duration timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The current control signals behind an atomically swappable pointer: readers take a snapshot
// without any lock the worker could hold.
class ControlSignalBuffer {
 public:
  ControlSignalBuffer() : ptr_(std::make_shared<const ControlSignals>()) {}
  std::shared_ptr<const ControlSignals> load() const { return ptr_.load(std::memory_order_acquire); }
  void store(ControlSignals c) {
    ptr_.store(std::make_shared<const ControlSignals>(c), std::memory_order_release);
    version_.fetch_add(1, std::memory_order_release);
  }
  // The number of stores so far, counted after each new value is in place.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::shared_ptr<const ControlSignals>> ptr_;
  alignas(64) std::atomic<std::uint64_t> version_{0};
};

// One reader's copy of the latest control signals. While the buffer's version is the one seen
// when the copy was taken, no newer value has been completely stored, so the copy is still the
// latest and a read touches only the version counter, not the shared pointer the worker swaps.
// Not for several threads at once: each reader keeps its own.
class ControlSnapshot {
 public:
  const ControlSignals& read(const ControlSignalBuffer& buffer) {
    const std::uint64_t v = buffer.version();
    if (v != version_) {
      value_ = *buffer.load();
      version_ = v;
    }
    return value_;
  }

 private:
  std::uint64_t version_ = 0;  // a new buffer holds the default signals at version 0
  ControlSignals value_{};
};

// Everything the owner and the worker share; lives as long as either holds it.
struct DaemonShared {
  explicit DaemonShared(std::uint64_t queue_size) : queue(queue_size) {}
  StateQueue queue;
  ControlSignalBuffer control;
  std::atomic<std::uint64_t> inference_count{0};
  std::atomic<std::uint64_t> error_count{0};
  mutable std::mutex dlq_mu;
  std::deque<DeadLetterEntry> dlq;
  ShutdownSignal shutdown;
};

class SubconsciousDaemon {
 public:
  static std::expected<std::unique_ptr<SubconsciousDaemon>, DaemonError> spawn(
      std::unique_ptr<InferenceBackend> backend, DaemonConfig config, EscalationHook hook = {});
  ~SubconsciousDaemon();
  SubconsciousDaemon(const SubconsciousDaemon&) = delete;
  SubconsciousDaemon& operator=(const SubconsciousDaemon&) = delete;

  void submit_state(const SubconsciousState& s) { shared_->queue.push(s); }
  // Requests the stop and waits up to `timeout` for the worker; true when it has finished.
  bool stop(Duration timeout);
  // The same wait cut into slices of at most `slice`, asking `interrupted` after each slice that
  // ends with the worker still running. When it says true the wait ends there and the result is
  // nullopt: the daemon is left as a stop that timed out leaves it (the stop flag set, the
  // worker finishing its current step on its own), without the warning.
  std::optional<bool> stop(Duration timeout, Duration slice, const std::function<bool()>& interrupted);
  ControlSignals control() const { return *shared_->control.load(); }
  std::uint64_t inference_count() const {
    return shared_->inference_count.load(std::memory_order_relaxed);
  }
  std::uint64_t error_count() const { return shared_->error_count.load(std::memory_order_relaxed); }
  std::size_t pending_states() const { return shared_->queue.size(); }
  std::vector<DeadLetterEntry> dead_letters() const;
  const std::shared_ptr<DaemonShared>& shared() const { return shared_; }
  bool has_thread() const { return joinable_; }

 private:
  SubconsciousDaemon() = default;

  std::shared_ptr<DaemonShared> shared_;
  pthread_t thread_{};
  bool joinable_ = false;
  Duration drop_wait_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace velk::daemon
