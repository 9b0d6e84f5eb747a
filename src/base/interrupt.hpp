// Interruption of long loops (Ctrl-C). The libraries know nothing of the host that calls them: a
// host installs one probe, and every loop whose length a caller chooses asks it now and then and,
// when it says stop, returns its library's interrupted error ("interrupted") without committing
// anything. The Python module installs a probe that runs the interpreter's signal handlers, so a
// SIGINT arriving during a call ends it with KeyboardInterrupt.
//
//   InterruptCounter stop;
//   for (std::uint64_t s = 0; s < n_steps; ++s) {
//     if (stop.tick(work_per_step)) return std::unexpected(Error::interrupted());
//     ...one step...
//   }
//
// A loop ticks in units of work (see kInterruptWork), so the probe is asked at about the same
// wall-clock rate whatever a step costs, and asking costs nothing measurable. Where a unit costs
// far more than its estimate (strided reads, page faults on fresh memory, a solve's pivots), the
// clock bounds the stretch instead: every kInterruptCheckWork units the counter reads it and asks
// once the host's period has passed since its last ask. Only the thread that called into the
// library asks: a loop body running on the worker pool either never ticks or runs inside an
// InterruptGroup, whose counters on other threads only learn what the calling thread's asks
// decided.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace velk {

// Returns true when the call in progress should stop. It may keep a reason with the host (the
// Python module's probe keeps the signal handler's exception aside, for the call's end) and keeps
// saying true while that reason is pending, so every loop of the same call stops in turn. A call
// that goes on after the probe said stop (past its last point of stopping) must still complete.
using InterruptProbe = bool (*)();

// How long a counter goes at most without asking, where its units take longer than estimated.
inline constexpr std::chrono::nanoseconds kInterruptPeriod = std::chrono::milliseconds(10);

// Installs the probe (nullptr: none, nothing is ever interrupted) and the period after which a
// counter asks it whatever the work counted (zero: by work alone, so that a loop asks at the same
// points on any machine); returns the previous probe.
InterruptProbe set_interrupt_probe(InterruptProbe probe, std::chrono::nanoseconds period = kInterruptPeriod) noexcept;

// Asks the installed probe at once; false without one. For checks between large pieces of work
// (sequences, frame pairs); loops use InterruptCounter.
bool interrupt_requested();

// Thrown inside a call that has already stopped where it cannot even make the placeholder it would
// hand on instead of a result (the zeros of an operation skipped after a stop, when the system
// refuses their pages): the host ends the call as an interrupted one, as if its library had
// returned "interrupted".
struct InterruptedUnwind {};

// Units of work between two asks. A unit is one elementary update: one element of a step's
// element-wise work, one pair term of a coupling sum or one multiply-add of a product. Measured
// on the development machine over the library's loops, a unit takes 0.5–4 ns, so a loop asks
// about every 4–35 ms; asking costs tens of nanoseconds.
inline constexpr std::uint64_t kInterruptWork = std::uint64_t{1} << 23;

// Units of work between two readings of the clock (about 20 ns each, so a call of less work never
// reads it): a loop whose units cost a hundred times their estimate still checks every few tens
// of milliseconds.
inline constexpr std::uint64_t kInterruptCheckWork = std::uint64_t{1} << 18;

// The fixed cost of one step of a loop built from tensor operations (allocation and bookkeeping
// of a few dozen operations), in the same units; added to the element work of such a step.
inline constexpr std::uint64_t kInterruptStepWork = 2048;

// The product of the factors, saturating instead of wrapping: the work of a step from its sizes.
inline std::uint64_t interrupt_work(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t out = 1;
  for (std::uint64_t f : factors)
    if (__builtin_mul_overflow(out, f, &out)) return UINT64_MAX;
  return out;
}

class InterruptCounter;

// One interruption shared by the pieces of a parallel loop. Counters made and used inside `run`
// belong to the group, and so does a counter made for it (InterruptCounter(group)) wherever it is
// used: on the thread that made the group they ask the probe (and a stop stops the group), on any
// other thread they only see whether the group has stopped.
//
//   InterruptGroup group;
//   tbb::parallel_for(0, points, [&](std::size_t p) { group.run([&] { results[p] = run_point(p); }); });
//   if (group.stopped()) return std::unexpected(Error::interrupted());
class InterruptGroup {
 public:
  InterruptGroup() : owner_(std::this_thread::get_id()) {}
  InterruptGroup(const InterruptGroup&) = delete;
  InterruptGroup& operator=(const InterruptGroup&) = delete;

  template <class F>
  decltype(auto) run(F&& f) const {
    struct Bind {
      const InterruptGroup* previous;
      explicit Bind(const InterruptGroup* g) : previous(std::exchange(current_, g)) {}
      ~Bind() { current_ = previous; }
    } bind(this);
    return std::forward<F>(f)();
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  friend class InterruptCounter;
  bool ask() const;

  static inline thread_local const InterruptGroup* current_ = nullptr;
  std::thread::id owner_;
  mutable std::atomic<bool> stopped_{false};
};

// Counts the work of one loop and asks the probe each time kInterruptWork units have gone by, and
// besides, checking every kInterruptCheckWork units, at its first check and whenever the host's
// period has passed since its last ask. Asking only decides whether the loop goes on: a loop's
// results are the same whenever it asks.
class InterruptCounter {
 public:
  // A counter of the group whose `run` it is first checked in, if any: made and used inside the
  // same `run`, it belongs to that group.
  InterruptCounter() = default;
  // A counter of `group` wherever it is made and used.
  explicit InterruptCounter(const InterruptGroup& group) : group_(&group), bound_(true) {}

  // Adds `work` units (saturating); true when the probe was asked and said stop.
  [[nodiscard]] bool tick(std::uint64_t work = 1) {
    if (work < next_ - pending_) {
      pending_ += work;
      return false;
    }
    return check(work);
  }

  // How many steps of `work` units each make the next ask due (at least 1): the length of the
  // next piece of a loop that hands whole ranges of steps to the worker pool and ticks after each
  // piece with steps·work units. By work alone (no period), the steps up to the next ask by work;
  // with a period, up to the first check by which the period will have passed at the rate the
  // counter last measured (the first check, before it has measured one), so that a piece takes
  // about a period of wall-clock time whatever its units cost and however many threads share it.
  std::uint64_t steps_before_ask(std::uint64_t work) const;

 private:
  // The slow path of tick: a check, due every kInterruptCheckWork units (and at any larger tick).
  bool check(std::uint64_t work);

  std::uint64_t pending_ = 0;                  // units since the last ask, below next_
  std::uint64_t next_ = kInterruptCheckWork;   // the count of the next check, at most kInterruptWork
  std::int64_t asked_at_ = 0;                  // the clock at the last ask (ns), 0 before the first
  std::uint64_t span_ = 0;                     // units in a period at the measured rate (0: none yet)
  const InterruptGroup* group_ = nullptr;
  bool bound_ = false;                         // group_ settled (at the first check, or made so)
};

// body(lo, hi) over [0, n) in order on the calling thread, in pieces that end where `stop` is
// next due to ask (`work` units an item), ticking after each; false when the probe said stop (the
// items after that piece not run). For loops whose items depend on the ones before them.
template <class Body>
[[nodiscard]] bool sequence_asking(InterruptCounter& stop, std::size_t n, std::uint64_t work, Body&& body) {
  for (std::size_t done = 0; done < n;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop.steps_before_ask(work)));
    body(done, done + len);
    done += len;
    if (stop.tick(interrupt_work({len, work}))) return false;
  }
  return true;
}

// Makes v's capacity at least `size` without moving its elements in one stretch: a larger copy
// (twice as large at least) is made in pieces between asks and takes v's place. false when
// stopped (v unchanged). For element types copied as plain bytes.
template <class T>
[[nodiscard]] bool reserve_asking(std::vector<T>& v, std::size_t size, InterruptCounter& stop) {
  if (size <= v.capacity()) return true;
  std::vector<T> grown;
  grown.reserve(std::max(size, 2 * v.capacity()));
  if (!sequence_asking(stop, v.size(), 1, [&](std::size_t lo, std::size_t hi) {
        grown.insert(grown.end(), v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi));
      }))
    return false;
  v.swap(grown);
  return true;
}

// The step that run_apart left running after a stop, if any: at most one at a time. The memory
// checks (base/memory.hpp) count the bytes it may still hold.
namespace detail {
struct ApartStep {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;       // the step has ended (its result, if wanted, is in place)
  bool abandoned = false;  // its call stopped without it: the result is dropped on the thread
};
// Records `step` (of `bytes`) as the abandoned step; called with step.m held (step_lock) while the
// step has not ended. When another step is still recorded (calls from several threads at once),
// waits for this one to end instead, so that never two are left running.
void abandon_step(ApartStep& step, std::size_t bytes, std::unique_lock<std::mutex>& step_lock);
// Called by a step's thread once its step has ended and dropped everything it held: clears the
// record if the step was abandoned.
void step_finished(const ApartStep& step);
}  // namespace detail

// Waits until no step left running by an interrupted call runs, asking `stop` about every 10 ms;
// false when it said stop. run_apart waits so before it starts a thread; a call may wait earlier,
// before work of its own that would compete with that step.
bool wait_for_abandoned_step(InterruptCounter& stop);

// The bytes the step left running by an interrupted call may still hold (0 when none runs).
std::size_t abandoned_step_bytes() noexcept;

// Runs fn() to its end on a thread of its own while the calling thread keeps asking the interrupt
// probe, for one long step of a platform library that cannot ask itself (a dense decomposition, a
// transform). fn must own everything it reads and writes (it is moved onto the thread), and so must
// anything it reaches outside (a lock, a memo: objects never destroyed): after a stop the call
// returns at once without a result, and the thread finishes alone and drops its own. Once the
// probe has said stop the result is never used, even if the step ended meanwhile.
//
// `bytes` is what the step holds and allocates at its peak, its moved-in data included. At most
// one step is left running at a time: a call that needs a thread while an earlier call's step
// still runs first waits for it, asking the probe (a stop then returns at once, nothing started),
// and while a step runs abandoned the memory checks count its bytes as taken. Small steps (below
// 16 · kInterruptWork units) run here.
template <class R, class F>
std::optional<R> run_apart(std::uint64_t work, std::size_t bytes, InterruptCounter& stop, F fn) {
  if (work < 16 * kInterruptWork) return fn();
  if (!wait_for_abandoned_step(stop)) return std::nullopt;
  struct State : detail::ApartStep {
    std::optional<R> out;
    std::exception_ptr failure;
  };
  auto state = std::make_shared<State>();
  std::thread([state, fn = std::move(fn)]() mutable {
    std::optional<R> out;
    std::exception_ptr failure;
    try {
      F step = std::move(fn);  // what the step owns goes with it
      out.emplace(step());
    } catch (...) {
      failure = std::current_exception();
    }
    {
      const std::lock_guard<std::mutex> lock(state->m);
      if (!state->abandoned) {
        state->out = std::move(out);
        state->failure = failure;
      }
      state->done = true;
      state->done_cv.notify_all();
    }
    out.reset();
    failure = nullptr;
    detail::step_finished(*state);
  }).detach();
  std::unique_lock<std::mutex> lock(state->m);
  while (!state->done_cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return state->done; })) {
    lock.unlock();
    const bool stopped = stop.tick(kInterruptWork);
    lock.lock();
    if (!stopped) continue;
    // A step that ended meanwhile has its result dropped with `state`.
    if (!state->done) detail::abandon_step(*state, bytes, lock);
    return std::nullopt;
  }
  if (state->failure) std::rethrow_exception(state->failure);
  return std::move(state->out);
}

}  // namespace velk
