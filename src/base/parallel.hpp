// The shared worker pool's one entry point for data-parallel loops, and the sizes above which
// each kind of loop leaves the calling thread.
//
// Every body writes its own part of a pre-sized output, or reduces in a fixed order the pieces
// it was given, so results never depend on how the range was split or on the number of workers.
//
// The pool is oneTBB's. After a loop its workers spin only for a few pause bursts, then yield the
// core (sched_yield) while they look for more work, and sleep soon after; they never hold a core
// the way OpenMP's default (active) wait policy does. oneTBB 2021 has no setting that shortens
// this further. A process that mixes velk with PyTorch should run PyTorch's OpenMP workers with
// OMP_WAIT_POLICY=PASSIVE, or they spin on the cores this pool is about to use.
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/interrupt.hpp"

namespace velk {

// Work (roughly: element operations) below which a loop stays on the calling thread.
inline constexpr std::size_t kParallelElements = std::size_t{1} << 15;   // element-wise maps
inline constexpr std::size_t kParallelPhasors = 4096;                   // phase sums per series
inline constexpr std::size_t kParallelPairs = 8192;                     // all-pairs layer sums
inline constexpr std::size_t kParallelFullCoupling = 16384;             // N*N coupling matrices
inline constexpr std::size_t kParallelKnnSort = 4096;                   // phase-order sort
inline constexpr std::size_t kParallelPairWork = std::size_t{1} << 15;  // coherence/energy pairs
inline constexpr std::size_t kParallelProductWork = std::size_t{1} << 16;  // tensor products
inline constexpr std::size_t kParallelUnfoldWork = std::size_t{1} << 20;   // tensor unfoldings

// Runs body(begin, end) over the rows [0, n). On the calling thread when n * work_per_row is below
// min_work (or n < 2), or in one piece when the pool has one thread; otherwise in pieces of at
// least `grain` rows on the worker pool, each piece about a quarter of min_work.
template <class Body>
void parallel_rows(std::size_t n, std::size_t work_per_row, Body&& body,
                   std::size_t min_work = kParallelElements, std::size_t grain = 1) {
  const std::size_t per = std::max<std::size_t>(1, work_per_row);
  if (n < 2 || n * per < min_work || n > static_cast<std::size_t>(-1) / per ||
      tbb::this_task_arena::max_concurrency() == 1) {
    if (n) body(std::size_t{0}, n);
    return;
  }
  const std::size_t g = std::max<std::size_t>(grain, min_work / 4 / per);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(1, g)),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// parallel_rows for a loop that asks the interrupt probe: the rows go in pieces that end where
// `stop` is next due to ask (each piece shared among the workers as parallel_rows shares it), and
// the calling thread ticks after each piece. False when the probe said stop; the rows after that
// piece are not run. For bodies whose rows are independent of each other, so that the pieces
// change no result.
template <class Body>
[[nodiscard]] bool parallel_rows_asking(InterruptCounter& stop, std::size_t n, std::size_t work_per_row, Body&& body,
                                        std::size_t min_work = kParallelElements, std::size_t grain = 1) {
  const std::uint64_t per = std::max<std::size_t>(1, work_per_row);
  for (std::size_t done = 0; done < n;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop.steps_before_ask(per)));
    parallel_rows(len, work_per_row, [&](std::size_t lo, std::size_t hi) { body(done + lo, done + hi); }, min_work,
                  grain);
    done += len;
    if (stop.tick(interrupt_work({len, per}))) return false;
  }
  return true;
}

}  // namespace velk
