// Passes over the oscillators that ask the interrupt probe, for the evaluations and steps whose
// length grows with the population (a mean-field step of 10⁸ oscillators takes many seconds).
//
// An entry point (a model evaluation, an integrator step) runs its body through `asking`: the
// passes under it go through `asking_rows` / `asking_sequence`, which tick the entry point's
// counter between pieces and, when the probe says stop, unwind to that entry point, which returns
// its library's interrupted error. The passes write only working storage and the entry point's
// output, so a stop commits nothing. Passes run outside any entry point never ask, nor do small
// ones (see kSmallPassWork).
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/parallel.hpp"

namespace velk::asking_detail {

// Thrown on the calling thread between pieces (never inside a worker's piece), caught by `asking`.
struct Stopped {};

inline thread_local InterruptCounter* current = nullptr;

// The slot of `current`, looked up once for the caller: left to itself, GCC looks a thread-local
// up again after each call, and in a module loaded at run time each lookup calls __tls_get_addr.
inline InterruptCounter*& current_slot() {
  InterruptCounter** slot = &current;
  asm("" : "+r"(slot));
  return *slot;
}

// A pass of less work than this runs whole, as outside an entry point: it neither looks up the
// entry point's counter nor counts. Such a pass could not bring the counter to a check on its own
// (a check falls every kInterruptCheckWork units), and an entry point makes a fixed number of
// passes (a loop of steps or of bands under it ticks a counter for each round), so what goes
// uncounted between two asks stays a few checks' worth (a few milliseconds), while the lookup and
// the pieces would cost an evaluation of a thousand oscillators about a percent of its time.
inline constexpr std::uint64_t kSmallPassWork = kInterruptCheckWork >> 2;

// The entry point's counter for a pass of n items of `work` units, nullptr for a small pass:
// n·work < kSmallPassWork, compared without forming the product (one comparison when `work` is a
// constant).
inline InterruptCounter* counter_for(std::size_t n, std::uint64_t work) {
  return work == 0 || n < (kSmallPassWork + work - 1) / work ? nullptr : current;
}

// The asking paths of the passes and storage helpers below. They take a copy of the body (a
// closure of references): a body whose address went to them would be built in memory before the
// choice of path, and a small pass would pay for it.
template <class Body>
[[gnu::noinline]] void rows_in_pieces(InterruptCounter& stop, std::size_t n, std::uint64_t work, Body body,
                                      std::size_t min_work, std::size_t grain) {
  for (std::size_t done = 0; done < n;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop.steps_before_ask(work)));
    parallel_rows(len, 1, [&](std::size_t lo, std::size_t hi) { body(done + lo, done + hi); }, min_work, grain);
    done += len;
    if (stop.tick(interrupt_work({len, work}))) throw Stopped{};
  }
}

template <class Body>
[[gnu::noinline]] void sequence_in_pieces(InterruptCounter& stop, std::size_t n, std::uint64_t work, std::size_t align,
                                          Body body) {
  for (std::size_t lo = 0; lo < n;) {
    std::uint64_t len = std::min<std::uint64_t>(n - lo, stop.steps_before_ask(work));
    if (lo + len < n) len = std::max<std::uint64_t>(align, len / align * align);
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(len, n - lo));
    body(lo, hi);
    if (stop.tick(interrupt_work({hi - lo, work}))) throw Stopped{};
    lo = hi;
  }
}

}  // namespace velk::asking_detail

namespace velk {

// Runs body() (returning R = std::expected<T, E>) with a counter of its own for the passes under
// it; a stop that one of them heard becomes E::interrupted(), made only then. What a step calls
// at every stage (a model's derivatives_into) runs under the step's entry point and counter; an
// entry point inside another (a worker that runs an unrelated entry point while it waits inside a
// pass) counts apart and returns its interrupted error to the outer one, like any other failure.
template <class Body, class R = std::invoke_result_t<Body&>>
R asking(Body&& body) {
  InterruptCounter stop;
  struct Bind {
    InterruptCounter*& slot;
    InterruptCounter* previous;
    explicit Bind(InterruptCounter* c) : slot(asking_detail::current_slot()), previous(std::exchange(slot, c)) {}
    ~Bind() { slot = previous; }
  } bind(&stop);
  try {
    return body();
  } catch (const asking_detail::Stopped&) {
    return std::unexpected(R::error_type::interrupted());
  }
}

// The storage helpers below and the passes after them are inlined into their callers up to their
// choice of path: a small one then costs what its plain loop or allocation costs.

// v resized to n, its fresh entries zeroed in pieces between asks (so that its fresh pages are
// first touched there): working storage of a step. A small growth is one resize.
[[gnu::always_inline]] inline void asking_resize(std::vector<double>& v, std::size_t n) {
  InterruptCounter* stop = n <= v.size() ? nullptr : asking_detail::counter_for(n - v.size(), 1);
  if (!stop) {
    v.resize(n);
    return;
  }
  v.reserve(n);
  const std::size_t from = v.size();
  auto piece = [&](std::size_t, std::size_t hi) { v.resize(from + hi); };
  asking_detail::sequence_in_pieces(*stop, n - from, 1, 1, piece);
}

// n zeros, written in pieces between asks (so that their pages are first touched there). A small
// vector is made at once.
[[gnu::always_inline]] inline std::vector<double> asking_zeros(std::size_t n) {
  InterruptCounter* stop = asking_detail::counter_for(n, 1);
  if (!stop) return std::vector<double>(n);
  std::vector<double> v;
  v.reserve(n);
  auto piece = [&](std::size_t, std::size_t hi) { v.resize(hi); };
  asking_detail::sequence_in_pieces(*stop, n, 1, 1, piece);
  return v;
}

// A copy of `from`, made in pieces between asks. A small copy is made at once.
[[gnu::always_inline]] inline std::vector<double> asking_copy(const std::vector<double>& from) {
  const std::size_t n = from.size();
  InterruptCounter* stop = asking_detail::counter_for(n, 1);
  if (!stop) return from;
  std::vector<double> to;
  to.reserve(n);
  auto piece = [&](std::size_t lo, std::size_t hi) {
    to.insert(to.end(), from.begin() + static_cast<std::ptrdiff_t>(lo), from.begin() + static_cast<std::ptrdiff_t>(hi));
  };
  asking_detail::sequence_in_pieces(*stop, n, 1, 1, piece);
  return to;
}

// The counter of the entry point under way on this thread (nullptr outside one), for a loop that
// asks through a counter of its own kind and returns its own interrupted error.
inline InterruptCounter* asking_counter() { return asking_detail::current; }

// The same for a pass of n items of `work` units each that asks through it: nullptr for a small
// pass (kSmallPassWork), which then runs whole, as the passes below do.
inline InterruptCounter* asking_counter(std::size_t n, std::uint64_t work) { return asking_detail::counter_for(n, work); }

// parallel_rows(n, 1, body, min_work, grain), in pieces between asks of the current entry point's
// counter (`work` units a row). For bodies whose rows are independent, so that the pieces change
// no result.
template <class Body>
[[gnu::always_inline]] inline void asking_rows(std::size_t n, std::uint64_t work, Body&& body, std::size_t min_work,
                                               std::size_t grain) {
  InterruptCounter* stop = asking_detail::counter_for(n, work);
  if (!stop) {
    if (n < 2 || n < min_work) {  // as parallel_rows runs it, the body inlined here
      if (n) body(std::size_t{0}, n);
      return;
    }
    parallel_rows(n, 1, body, min_work, grain);
    return;
  }
  asking_detail::rows_in_pieces(*stop, n, work, body, min_work, grain);
}

// body(lo, hi) over [0, n) in order on the calling thread, in pieces of a multiple of `align`
// entries (but the last) between asks: for sequential sums that carry their state from piece to
// piece.
template <class Body>
[[gnu::always_inline]] inline void asking_sequence(std::size_t n, std::uint64_t work, std::size_t align, Body&& body) {
  InterruptCounter* stop = asking_detail::counter_for(n, work);
  if (!stop) {
    if (n) body(std::size_t{0}, n);
    return;
  }
  asking_detail::sequence_in_pieces(*stop, n, work, align, body);
}

}  // namespace velk
