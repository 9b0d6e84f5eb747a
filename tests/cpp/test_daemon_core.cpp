/*
 * Exercises SubconsciousDaemon end to end through a FakeBackend whose infer records each state
 * vector and can be parked on a condition variable, so a test decides exactly when the worker is
 * busy. Harness spawns a daemon around that backend and keeps its own handle on the Shared block,
 * so the test can still read what was seen, how many calls entered, and whether the backend was
 * destroyed after the daemon released it. eventually polls a predicate until kWait runs out. quick
 * gives a one-hour interval, so only submitted states (plus the warm-up call) reach the backend
 * during a test.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "daemon/daemon.hpp"

using namespace velk::daemon;
using namespace std::chrono_literals;

namespace {

// How long a wait for what the daemon does within milliseconds may last on a loaded machine before
// it counts as never (only a failing test waits so long), and a prompt stop or drop with room for
// a loaded machine, far below the intervals and limits it must not wait for.
constexpr auto kWait = 60s;
constexpr auto kPrompt = 5s;
// The same sixty seconds as kWait, but as a daemon Duration, for stop calls that are expected to
// succeed.
const Duration kStopLimit = Duration::from_millis(60000);

// A backend driven by a plain function; it can be held inside `infer` until released.
struct FakeBackend : InferenceBackend {
  using Fn = std::function<std::expected<ControlVector, DaemonError>(const StateVector&)>;
  // Owned jointly by the backend and the Harness through shared_ptr, so it outlives the backend
  // the daemon destroys. hold, entered and seen are guarded by mu; calls and destroyed are atomics
  // read without the lock.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    // While true, infer parks after recording its input, which keeps the worker busy for as long
    // as the test needs.
    bool hold = false;
    // Counts calls that reached infer, including one still parked; calls counts only those that
    // got past the hold.
    int entered = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::vector<StateVector> seen;
  };
  Fn fn;
  std::shared_ptr<Shared> sh;
  FakeBackend(Fn f, std::shared_ptr<Shared> s) : fn(std::move(f)), sh(std::move(s)) {}
  ~FakeBackend() override { sh->destroyed = true; }
  // Records the input and wakes wait_entered before parking, so a test can tell that the worker
  // has taken a state even while the call has not returned. Only after the hold clears are calls
  // bumped and fn run.
  std::expected<ControlVector, DaemonError> infer(const StateVector& v) override {
    {
      std::unique_lock lk(sh->mu);
      sh->entered++;
      sh->seen.push_back(v);
      sh->cv.notify_all();
      sh->cv.wait(lk, [&] { return !sh->hold; });
    }
    sh->calls++;
    return fn(v);
  }
};

// Every element of the control vector is set to x.
ControlVector fill(float x) {
  ControlVector c;
  c.fill(x);
  return c;
}

struct Harness {
  std::shared_ptr<FakeBackend::Shared> sh = std::make_shared<FakeBackend::Shared>();
  std::unique_ptr<SubconsciousDaemon> d;
  // The Shared block is created first, as a member initializer, so the backend handed to spawn and
  // the test share it.
  Harness(FakeBackend::Fn fn, DaemonConfig cfg, EscalationHook hook = {}) {
    auto r = SubconsciousDaemon::spawn(std::make_unique<FakeBackend>(std::move(fn), sh), cfg,
                                       std::move(hook));
    EXPECT_TRUE(r);
    d = std::move(*r);
  }
  // Notifies under the lock so a parked infer re-checks hold and cannot miss the change.
  void hold(bool h) {
    std::lock_guard lk(sh->mu);
    sh->hold = h;
    sh->cv.notify_all();
  }
  // Returns once n calls have entered infer, whether or not they are still held; fails the test
  // after kWait.
  void wait_entered(int n) {
    std::unique_lock lk(sh->mu);
    ASSERT_TRUE(sh->cv.wait_for(lk, kWait, [&] { return sh->entered >= n; }));
  }
};

// Checks every 2 ms; one last check after the deadline means a predicate that turns true at the
// very end still passes.
bool eventually(const std::function<bool()>& pred) {
  for (const auto end = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

DaemonConfig quick(std::uint64_t interval_ms = 3600000) {
  DaemonConfig c;
  c.interval = Duration::from_millis(interval_ms);
  return c;
}

SubconsciousState with_epoch(std::int64_t e) {
  SubconsciousState s;
  s.epoch = e;
  return s;
}

// Filled by record as "target: message"; read by NonFiniteOutputPublishesDefaults under event_mu.
std::vector<std::string> event_log;
std::mutex event_mu;
void record(events::Level, const char* target, const char* message, std::span<const events::Field>) {
  std::lock_guard lk(event_mu);
  event_log.push_back(std::string(target) + ": " + message);
}

}  // namespace

// Epoch 20000 packs into element 16 as 20000 / 10000 = 2.0, and an all-0.5 control vector decodes
// to 0.5 in every field.
TEST(DaemonCoreTest, PublishesDecodedSignals) {
  Harness h([](const StateVector&) { return fill(0.5f); }, quick());
  EXPECT_EQ(h.d->control().lr_multiplier, 1.0);
  EXPECT_EQ(h.d->inference_count(), 0u);
  // The warm-up call does not count as an inference and publishes nothing, so the defaults
  // (lr_multiplier 1.0, suggested_K_max 5.0) stay in place.
  h.wait_entered(1);  // warm-up
  EXPECT_EQ(h.d->inference_count(), 0u);
  EXPECT_EQ(h.d->control().suggested_K_max, 5.0);  // warm-up publishes nothing
  h.d->submit_state(with_epoch(20000));
  ASSERT_TRUE(eventually([&] { return h.d->inference_count() == 1; }));
  for (double f : h.d->control().fields()) EXPECT_EQ(f, 0.5);
  EXPECT_EQ(h.sh->seen.back()[16], 2.0f);
  EXPECT_TRUE(h.d->stop(kStopLimit));
  EXPECT_TRUE(h.sh->destroyed);  // the worker released its backend
  EXPECT_TRUE(h.d->stop(Duration{}));  // a second stop returns at once
}

// An infinite raw learning-rate element is clamped to 10.0 and published. A NaN element makes the
// whole set non-finite: the defaults are published instead, with no error counted and an event
// logged.
TEST(DaemonCoreTest, NonFiniteOutputPublishesDefaults) {
  std::atomic<int> mode{0};
  Harness h(
      [&](const StateVector&) {
        auto c = fill(0.5f);
        if (mode == 1) c[2] = INFINITY;
        if (mode == 2) c[5] = NAN;
        return c;
      },
      quick());
  mode = 1;
  h.d->submit_state({});
  ASSERT_TRUE(eventually([&] { return h.d->inference_count() == 1; }));
  EXPECT_EQ(h.d->control().lr_multiplier, 10.0);
  mode = 2;
  // The receiver is installed only around the NaN submission, so the last logged line is the one
  // from that inference.
  events::set_receiver(record);
  h.d->submit_state({});
  ASSERT_TRUE(eventually([&] { return h.d->inference_count() == 2; }));
  events::set_receiver(nullptr);
  const ControlSignals defaults;
  EXPECT_EQ(h.d->control().fields(), defaults.fields());
  EXPECT_EQ(h.d->error_count(), 0u);
  std::lock_guard lk(event_mu);
  ASSERT_FALSE(event_log.empty());
  EXPECT_EQ(event_log.back(),
            "velk_daemon::daemon: non-finite control signals detected \xE2\x80\x94 using defaults");
}

// Traced: call 1 is the warm-up, and its failure is not counted. Calls 2 to 6 are errors 1 to 5,
// with call 2 thrown and calls k ≥ 3 failing as "bad #k". The two-slot dead-letter queue keeps
// errors 4 and 5 (calls 5 and 6). A threshold of 3 escalates at errors 3, 4 and 5, and the first
// escalation carries call 4's message.
TEST(DaemonCoreTest, FailuresReachDeadLettersAndEscalation) {
  std::vector<EscalationEvent> escalations;
  std::mutex mu;
  DaemonConfig cfg = quick();
  cfg.dlq_maxlen = 2;
  cfg.max_errors_before_escalation = 3;
  int n = 0;
  Harness h(
      [&](const StateVector&) -> std::expected<ControlVector, DaemonError> {
        if (++n == 1) return std::unexpected(DaemonError::inference("warm-up"));  // not counted
        if (n == 2) throw std::runtime_error("thrown");
        return std::unexpected(DaemonError::inference("bad #" + std::to_string(n)));
      },
      cfg, [&](EscalationEvent e) {
        std::lock_guard lk(mu);
        escalations.push_back(std::move(e));
      });
  h.wait_entered(1);
  EXPECT_EQ(h.d->error_count(), 0u);
  for (int i = 0; i < 5; ++i) {
    h.d->submit_state({});
    ASSERT_TRUE(eventually([&] { return h.d->error_count() == std::uint64_t(i + 1); }));
  }
  // No call succeeded, so nothing was published and the count of inferences is still 0.
  EXPECT_EQ(h.d->inference_count(), 0u);
  EXPECT_EQ(h.d->control().lr_multiplier, 1.0);
  auto dlq = h.d->dead_letters();
  ASSERT_EQ(dlq.size(), 2u);
  EXPECT_EQ(dlq[0].message, "controller inference failed: bad #5");
  EXPECT_EQ(dlq[0].error_count, 4u);
  EXPECT_EQ(dlq[1].error_count, 5u);
  std::lock_guard lk(mu);
  ASSERT_EQ(escalations.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(escalations[i].error_count, i + 3);
    EXPECT_EQ(escalations[i].entry.error_count, i + 3);
  }
  EXPECT_EQ(escalations[0].entry.message, "controller inference failed: bad #4");

  // The first failure was a thrown exception, recorded like any other failure.
  DaemonConfig none = quick();
  // A zero-length dead-letter queue keeps nothing, and a threshold of 0 turns escalation off.
  none.dlq_maxlen = 0;
  none.max_errors_before_escalation = 0;
  // Without warm-up the first submitted state is the first backend call.
  none.warmup = false;
  int calls = 0;
  Harness z([&](const StateVector&) -> std::expected<ControlVector, DaemonError> {
    ++calls;
    throw std::runtime_error("thrown");
  }, none, [&](EscalationEvent) { ADD_FAILURE() << "threshold 0 never escalates"; });
  z.d->submit_state({});
  ASSERT_TRUE(eventually([&] { return z.d->error_count() == 1; }));
  EXPECT_TRUE(z.d->dead_letters().empty());
}

TEST(DaemonCoreTest, FullQueueDropsOldest) {
  DaemonConfig cfg = quick();
  cfg.queue_size = 2;
  cfg.warmup = false;
  Harness h([](const StateVector&) { return fill(0.5f); }, cfg);
  h.hold(true);
  h.d->submit_state(with_epoch(10000));
  h.wait_entered(1);  // the worker is busy with the first state
  for (int e = 2; e <= 6; ++e) h.d->submit_state(with_epoch(e * 10000));
  EXPECT_EQ(h.d->pending_states(), 2u);
  h.hold(false);
  ASSERT_TRUE(eventually([&] { return h.d->inference_count() == 3; }));
  std::lock_guard lk(h.sh->mu);
  ASSERT_EQ(h.sh->seen.size(), 3u);
  EXPECT_EQ(h.sh->seen[1][16], 5.0f);
  EXPECT_EQ(h.sh->seen[2][16], 6.0f);
}

TEST(DaemonCoreTest, IdleIntervalAndPromptStop) {
  {
    // With a 5 ms interval, idle cycles pass without calling the backend again: after the warm-up,
    // calls stays at 1.
    Harness h([](const StateVector&) { return fill(0.5f); }, quick(5));
    ASSERT_TRUE(eventually([&] { return h.sh->calls == 1; }));  // the warm-up
    std::this_thread::sleep_for(60ms);                             // twelve idle intervals
    EXPECT_EQ(h.d->inference_count(), 0u);
    EXPECT_EQ(h.sh->calls, 1);
  }
  {
    // An interval of 0 still processes the queue and still stops.
    DaemonConfig zero = quick(0);  // cycles without sleeping
    Harness h([](const StateVector&) { return fill(0.5f); }, zero);
    h.d->submit_state({});
    ASSERT_TRUE(eventually([&] { return h.d->inference_count() == 1; }));
    EXPECT_TRUE(h.d->stop(kStopLimit));
  }
  // A one-hour interval: stop is ended by the wake-up, not by the interval. The largest
  // interval and timeout saturate instead of wrapping into the past.
  for (Duration interval : {Duration::from_millis(3600000), Duration{UINT64_MAX, 999999999}}) {
    DaemonConfig cfg;
    cfg.interval = interval;
    Harness h([](const StateVector&) { return fill(0.5f); }, cfg);
    h.wait_entered(1);
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.d->stop(Duration::from_millis(UINT64_MAX)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
    EXPECT_EQ(h.d->inference_count(), 0u);
  }
}

// The second state waits in the queue while the first is held. A zero-timeout stop cannot join the
// busy worker and returns false, leaving the thread in place.
TEST(DaemonCoreTest, StopTimesOutWhileBusyThenSucceeds) {
  DaemonConfig cfg = quick();
  cfg.warmup = false;
  Harness h([](const StateVector&) { return fill(0.5f); }, cfg);
  h.hold(true);
  h.d->submit_state({});
  h.wait_entered(1);
  h.d->submit_state({});
  EXPECT_FALSE(h.d->stop(Duration{}));
  EXPECT_TRUE(h.d->has_thread());
  h.hold(false);
  EXPECT_TRUE(h.d->stop(kStopLimit));
  EXPECT_FALSE(h.d->has_thread());
  EXPECT_EQ(h.d->inference_count(), 1u);  // the queued state is never processed after stop
  EXPECT_EQ(h.d->pending_states(), 1u);
}

TEST(DaemonCoreTest, SlicedStopAsksBetweenSlicesAndCanBeInterrupted) {
  DaemonConfig cfg = quick();
  cfg.warmup = false;
  Harness h([](const StateVector&) { return fill(0.5f); }, cfg);
  h.hold(true);
  h.d->submit_state({});
  h.wait_entered(1);
  // The third ask says stop: the wait ends there, as a stop that timed out leaves the daemon.
  int asks = 0;
  // The ask runs once per 1 ms slice while the worker is held. Its third call returns true, so
  // stop gives up with an empty optional.
  const std::optional<bool> r =
      h.d->stop(Duration::from_millis(UINT64_MAX), Duration::from_millis(1), [&] { return ++asks == 3; });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(asks, 3);
  EXPECT_TRUE(h.d->has_thread());
  // A limit shorter than the slices still ends the wait with false, never asking.
  asks = 0;
  EXPECT_EQ(h.d->stop(Duration{}, Duration::from_millis(1000), [&] { return ++asks > 0; }), std::optional(false));
  EXPECT_EQ(asks, 0);
  h.hold(false);
  // Once the hold is released, an ask that never says stop lets the worker finish, and the result
  // is true.
  EXPECT_EQ(h.d->stop(kStopLimit, Duration::from_millis(1), [] { return false; }),
            std::optional(true));
  EXPECT_FALSE(h.d->has_thread());
  EXPECT_EQ(h.d->inference_count(), 1u);
}

// drop_wait bounds how long destroying the daemon waits for a busy worker. After 30 ms it
// detaches, and the held worker keeps the backend and the DaemonShared object alive until its call
// returns. The weak_ptr observes that lifetime without extending it.
TEST(DaemonCoreTest, DropDetachesABusyWorker) {
  DaemonConfig cfg = quick();
  cfg.warmup = false;
  cfg.drop_wait = Duration::from_millis(30);
  auto h = std::make_unique<Harness>([](const StateVector&) { return fill(0.5f); }, cfg);
  auto sh = h->sh;
  std::weak_ptr<DaemonShared> shared = h->d->shared();
  h->hold(true);
  h->d->submit_state({});
  h->wait_entered(1);
  const auto t0 = std::chrono::steady_clock::now();
  h->d.reset();  // waits 30 ms, then detaches
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kPrompt);
  EXPECT_FALSE(sh->destroyed);
  EXPECT_FALSE(shared.expired());  // the worker still holds the shared parts
  h->hold(false);
  ASSERT_TRUE(eventually([&] { return sh->destroyed.load() && shared.expired(); }));
}

TEST(DaemonCoreTest, WorkerThreadName) {
  Harness h([](const StateVector&) { return fill(0.5f); }, quick());
  h.wait_entered(1);
  bool found = false;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (f && std::getline(f, name) && name == "velk-subconscio") found = true;
    }
    closedir(dir);
  }
  EXPECT_TRUE(found);
}

// Epochs 5000 to 9999 pack into element 16 as 0.5 to 0.9999, and the backend copies that value
// into every control element. Each published snapshot therefore has all fields equal, and a
// snapshot mixing two publications would show unequal fields.
TEST(DaemonCoreTest, SnapshotsAreNeverTorn) {
  DaemonConfig cfg = quick(0);
  cfg.warmup = false;
  cfg.queue_size = 4;
  Harness h([](const StateVector& v) { return fill(v[16]); }, cfg);
  std::atomic<bool> done{false};
  std::atomic<long> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      const auto f = h.d->control().fields();
      // The defaults do not have all fields equal, so they are skipped rather than counted as
      // torn.
      if (f == ControlSignals{}.fields()) continue;  // nothing published yet
      for (double x : f)
        if (x != f[0]) torn++;
      reads++;
    }
  });
  // With a queue of 4 and an interval of 0, most of these 20000 states are dropped, and the rest
  // are published as fast as the worker runs.
  for (int k = 0; k < 20000; ++k) h.d->submit_state(with_epoch(5000 + (k % 5000)));
  ASSERT_TRUE(eventually([&] { return h.d->pending_states() == 0; }));
  // On a busy machine the reader may not have run yet: the last snapshot stays published, so
  // give it the chance to see one before stopping it.
  EXPECT_TRUE(eventually([&] { return reads.load() > 0; }));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(h.d->inference_count(), 0u);
}

// deadline_after returns no deadline when now plus the duration would overflow, rather than
// wrapping. A representable 1500 ms is added exactly.
TEST(DaemonCoreTest, SaturatingDeadlines) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(deadline_after(now, Duration{UINT64_MAX, 999999999}));
  EXPECT_FALSE(deadline_after(now, Duration::from_millis(UINT64_MAX)));
  auto d = deadline_after(now, Duration::from_millis(1500));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d - now, std::chrono::milliseconds(1500));
  ShutdownSignal s;
  // wait_timeout returns false when the time runs out unsignalled, true once signal is called, and
  // stays true afterwards even with a zero wait.
  EXPECT_FALSE(s.wait_timeout(Duration::from_millis(1)));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    s.signal();
  });
  EXPECT_TRUE(s.wait_timeout(Duration{UINT64_MAX, 999999999}));
  t.join();
  EXPECT_TRUE(s.wait_timeout(Duration{}));
}

// Each CallbackResult here is a flag for whether the value is an ndarray, its type name, its count
// and a contiguity flag. The first flag alone decides the type check, even when the name reads
// "ndarray". A count of 0 is reported as a length error before contiguity. A non-contiguous result
// with any other count is reported as a contiguity error before its length is checked. Only 8
// values that are contiguous pass.
TEST(DaemonCoreTest, CallbackFailureTexts) {
  EXPECT_EQ(callback_raised("ValueError", "bad").message(), "controller inference failed: ValueError: bad");
  EXPECT_EQ(callback_raised("Weird", std::nullopt).message(),
            "controller inference failed: Weird: <exception str() failed>");
  struct Case {
    CallbackResult r;
    const char* want;  // nullptr: usable
  } cases[] = {
      {{false, "list", 0, false},
       "callback must return a contiguous float32 vector: 'list' object is not an instance of 'ndarray'"},
      {{false, "ndarray", 8, true},
       "callback must return a contiguous float32 vector: 'ndarray' object is not an instance of 'ndarray'"},
      {{true, "ndarray", 0, true}, "callback must return exactly 8 values, got 0"},
      {{true, "ndarray", 0, false}, "callback must return exactly 8 values, got 0"},
      {{true, "ndarray", 8, false},
       "callback result must be contiguous: The given array is not contiguous or is misaligned."},
      {{true, "ndarray", 4, false},
       "callback result must be contiguous: The given array is not contiguous or is misaligned."},
      {{true, "ndarray", 7, true}, "callback must return exactly 8 values, got 7"},
      {{true, "ndarray", 9, true}, "callback must return exactly 8 values, got 9"},
      {{true, "ndarray", 8, true}, nullptr},
  };
  for (const auto& c : cases) {
    auto e = check_callback_result(c.r);
    if (!c.want) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e) << c.want;
    EXPECT_EQ(e->message(), std::string("controller inference failed: ") + c.want);
  }
}

namespace {
struct EventRecord {
  events::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};
std::mutex all_mu;
std::vector<EventRecord> all_events;
// Keeps level, message and every name/value field, so DiagnosticEvents can check field positions.
void record_all(events::Level level, const char*, const char* message, std::span<const events::Field> fields) {
  std::lock_guard lk(all_mu);
  EventRecord r{level, message, {}};
  for (const auto& f : fields) r.fields.emplace_back(f.name, f.value);
  all_events.push_back(std::move(r));
}
}  // namespace

// Expected events, in order: the failing warm-up (call 1) at Debug; the failing submitted state
// (call 2) at Error, with error_count "1" as its second field; and the stop that times out while
// call 3 is held, at Warn, with its timeout written as "1ms". The successful call and the final
// stop add nothing, so exactly three are recorded.
TEST(DaemonCoreTest, DiagnosticEvents) {
  events::set_receiver(record_all);
  {
    DaemonConfig cfg = quick();
    int n = 0;
    Harness h([&](const StateVector&) -> std::expected<ControlVector, DaemonError> {
      if (++n <= 2) return std::unexpected(DaemonError::inference("no"));
      return fill(0.5f);
    }, cfg);
    h.d->submit_state({});
    ASSERT_TRUE(eventually([&] { return h.d->error_count() == 1; }));
    h.hold(true);
    h.d->submit_state({});
    h.wait_entered(3);
    EXPECT_FALSE(h.d->stop(Duration::from_millis(1)));
    h.hold(false);
    EXPECT_TRUE(h.d->stop(kStopLimit));
  }
  events::set_receiver(nullptr);
  std::lock_guard lk(all_mu);
  ASSERT_EQ(all_events.size(), 3u);
  EXPECT_EQ(all_events[0].level, events::Level::Debug);
  EXPECT_EQ(all_events[0].message, "warm-up inference raised (may be expected)");
  EXPECT_EQ(all_events[0].fields.at(0).second, "controller inference failed: no");
  EXPECT_EQ(all_events[1].level, events::Level::Error);
  EXPECT_EQ(all_events[1].message, "inference error in SubconsciousDaemon");
  EXPECT_EQ(all_events[1].fields.at(1), (std::pair<std::string, std::string>{"error_count", "1"}));
  EXPECT_EQ(all_events[2].level, events::Level::Warn);
  EXPECT_EQ(all_events[2].message, "SubconsciousDaemon did not stop within timeout");
  EXPECT_EQ(all_events[2].fields.at(0).second, "1ms");
}

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// With no room for a thread stack the spawn fails with the operating system's error, and the
// backend is released at once (nothing is left running). Checked in a child process whose
// address space is capped just above its current size.
TEST(DaemonCoreTest, SpawnFailureReleasesEverything) {
  // The address-space cap is set only in the child, so the test process itself keeps its limits.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::ifstream status("/proc/self/status");
    std::string line;
    long vm_kb = 0;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stol(line.substr(7));
    // Room is capped at the current VmSize plus 2048 KiB, which is too little to keep mapping new
    // thread stacks.
    rlimit lim{static_cast<rlim_t>(vm_kb + 2048) * 1024, static_cast<rlim_t>(vm_kb + 2048) * 1024};
    // Distinct exit codes (10 to 13) tell the parent which check failed.
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    // Stacks cached from earlier threads may still be reused: spawn until the room runs out.
    std::vector<std::unique_ptr<SubconsciousDaemon>> alive;
    std::shared_ptr<FakeBackend::Shared> sh;
    std::expected<std::unique_ptr<SubconsciousDaemon>, DaemonError> r;
    DaemonConfig cfg;
    cfg.warmup = false;
    // Up to 256 daemons are kept alive so their stacks stay mapped until a spawn fails.
    for (int i = 0; i < 256; ++i) {
      sh = std::make_shared<FakeBackend::Shared>();
      r = SubconsciousDaemon::spawn(
          std::make_unique<FakeBackend>([](const StateVector&) { return fill(0.5f); }, sh), cfg);
      if (!r) break;
      alive.push_back(std::move(*r));
    }
    if (r) _exit(11);
    const std::string want = "failed to spawn the subconscious-daemon thread: ";
    const std::string msg = r.error().message();
    if (msg.rfind(want, 0) != 0 || msg.find("(os error ") == std::string::npos) _exit(12);
    // The backend handed to the failing spawn must already be destroyed when spawn returns.
    if (!sh->destroyed) _exit(13);
    _exit(0);
  }
  // The parent passes only if the child exited normally with code 0.
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
