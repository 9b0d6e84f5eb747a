/*
 * Keeps the process-wide probe and period in two atomics that counters and groups read, and
 * implements the slow path of InterruptCounter: it measures how many units fit in a period, then
 * either banks the work or asks, through its group when bound to one. A record that is never freed
 * holds the one step left running after a stop. abandon_step fills that record, step_finished
 * clears it and wakes waiters, and wait_for_abandoned_step polls it while ticking.
 */
#include "base/interrupt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace velk {

namespace {
std::atomic<InterruptProbe> installed{nullptr};
std::atomic<std::int64_t> period_ns{0};

std::int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

InterruptProbe set_interrupt_probe(InterruptProbe probe, std::chrono::nanoseconds period) noexcept {
  // Without a probe there is nothing to ask, and no clock to read.
  period_ns.store(probe ? std::max<std::int64_t>(0, period.count()) : 0, std::memory_order_relaxed);
  return installed.exchange(probe, std::memory_order_acq_rel);
}

bool interrupt_requested() {
  const InterruptProbe probe = installed.load(std::memory_order_acquire);
  return probe != nullptr && probe();
}

namespace detail {
namespace {
// The record of the abandoned step. Never destroyed: a step's thread may end after the exit
// handlers have run.
struct Abandoned {
  std::mutex m;
  std::condition_variable cleared;
  const ApartStep* step = nullptr;
  std::atomic<std::size_t> bytes{0};
};
Abandoned& abandoned() {
  static auto& a = *new Abandoned;
  return a;
}
}  // namespace

void abandon_step(ApartStep& step, std::size_t bytes, std::unique_lock<std::mutex>& step_lock) {
  Abandoned& a = abandoned();
  {
    const std::lock_guard<std::mutex> lock(a.m);
    if (a.step == nullptr) {
      step.abandoned = true;
      a.step = &step;
      a.bytes.store(bytes, std::memory_order_relaxed);
      return;
    }
  }
  // The wait releases step.m, which the step's thread must take to set done; holding it here would
  // deadlock both threads.
  step.done_cv.wait(step_lock, [&] { return step.done; });
}

void step_finished(const ApartStep& step) {
  Abandoned& a = abandoned();
  const std::lock_guard<std::mutex> lock(a.m);
  // Only the recorded step clears the record; a step that ended normally or waited in abandon_step
  // leaves it alone.
  if (a.step != &step) return;
  a.step = nullptr;
  a.bytes.store(0, std::memory_order_relaxed);
  a.cleared.notify_all();
}

}  // namespace detail

bool wait_for_abandoned_step(InterruptCounter& stop) {
  detail::Abandoned& a = detail::abandoned();
  std::unique_lock<std::mutex> lock(a.m);
  // The timed wait lets the caller's counter tick every 10 ms, and a.m is released around the tick
  // so the probe never runs while step_finished is shut out.
  while (!a.cleared.wait_for(lock, std::chrono::milliseconds(10), [&] { return a.step == nullptr; })) {
    lock.unlock();
    // A whole kInterruptWork never fits below next_ or below kInterruptWork - pending_, so each
    // poll reaches check() and asks.
    const bool stopped = stop.tick(kInterruptWork);
    lock.lock();
    if (stopped) return false;
  }
  return true;
}
std::size_t abandoned_step_bytes() noexcept { return detail::abandoned().bytes.load(std::memory_order_relaxed); }

bool InterruptCounter::check(std::uint64_t work) {
  if (!bound_) {
    group_ = InterruptGroup::current_;
    bound_ = true;
  }
  const std::int64_t period = period_ns.load(std::memory_order_relaxed);
  const std::int64_t now = period > 0 ? clock_ns() : 0;
  if (asked_at_ != 0 && now > asked_at_) {
    // The rate since the last ask: the units a period holds, within the bounds of a piece.
    const double units = static_cast<double>(pending_) + static_cast<double>(work);
    // Example: 2^18 units taking 5 ms against a 10 ms period give span = 262144 · 10e6 / 5e6 =
    // 524288, below kInterruptWork, so span_ = 524288.
    const double span = units * static_cast<double>(period) / static_cast<double>(now - asked_at_);
    span_ = span >= static_cast<double>(kInterruptWork) ? kInterruptWork : static_cast<std::uint64_t>(span);
  }
  // The work is banked unless it would reach kInterruptWork, or a period is set and has passed;
  // asked_at_ == 0 makes the first check ask.
  if (work < kInterruptWork - pending_ && (period == 0 || (asked_at_ != 0 && now - asked_at_ < period))) {
    pending_ += work;
    next_ = std::min(pending_ + kInterruptCheckWork, kInterruptWork);
    return false;
  }
  pending_ = 0;
  next_ = kInterruptCheckWork;
  asked_at_ = now;
  return group_ ? group_->ask() : interrupt_requested();
}

std::uint64_t InterruptCounter::steps_before_ask(std::uint64_t work) const {
  if (work == 0) return kInterruptWork;
  const std::uint64_t target =
      period_ns.load(std::memory_order_relaxed) > 0 ? std::clamp(span_, next_, kInterruptWork) : kInterruptWork;
  const std::uint64_t left = target - pending_;
  // Rounding up makes the last step reach the target rather than stop just short of it.
  return left / work + (left % work != 0 ? 1 : 0);
}

bool InterruptGroup::ask() const {
  if (stopped()) return true;
  // Threads other than the owner only learn of a stop through stopped_, set here after the owner's
  // ask.
  if (std::this_thread::get_id() != owner_ || !interrupt_requested()) return false;
  stopped_.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace velk
