// Sorts and selections that ask the interrupt probe as they go, on the calling thread, at the
// speed of the plain algorithm and with its result: sort_asking leaves a range exactly as
// std::sort(first, last) leaves it, select_asking exactly as std::nth_element(first, nth, last),
// elements that compare equal but differ (−0.0 beside +0.0) included. Both take libstdc++'s own
// steps in the same order: an introsort's (or introselect's) partitions around the median of three,
// the heap sort (or heap selection) where its depth runs out, the final insertion sort. A partition
// longer than the work between two asks, a heap's making and taking apart and the insertion sort
// go in pieces between asks; the shorter partitions are counted together.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"

namespace velk {

namespace ordering_detail {

inline constexpr std::ptrdiff_t kThreshold = 16;                       // libstdc++'s _S_threshold
inline constexpr std::ptrdiff_t kPiece = std::ptrdiff_t{1} << 16;     // elements between asks
// A part of a sort of less work than this (in units) is left to libstdc++'s own loop in one go.
inline constexpr std::uint64_t kSmallSort = kInterruptWork / 8;

// Counts comparisons of `per` units each, asking once a piece's worth has gone by.
struct Account {
  InterruptCounter& stop;
  std::uint64_t per;
  std::uint64_t pending = 0;
  [[nodiscard]] bool add(std::uint64_t elements) {
    pending += elements;
    if (pending < static_cast<std::uint64_t>(kPiece)) return false;
    return flush();
  }
  [[nodiscard]] bool flush() {
    const std::uint64_t n = std::exchange(pending, 0);
    return stop.tick(interrupt_work({n, per}));
  }
};

// std::__unguarded_partition_pivot(first, last): the median of three moved to *first, then the
// rest partitioned around it, in pieces between asks when the range holds more than the work
// between two asks (a shorter one is counted after it, as a loop counts a step). nullptr when
// stopped.
template <class T>
T* partition_pivot(T* first, T* last, Account& account) {
  const auto less = __gnu_cxx::__ops::__iter_less_iter();
  if (interrupt_work({static_cast<std::uint64_t>(last - first), account.per}) < kInterruptWork) {
    T* cut = std::__unguarded_partition_pivot(first, last, less);
    return account.add(static_cast<std::uint64_t>(last - first)) ? nullptr : cut;
  }
  std::__move_median_to_first(first, first + 1, first + (last - first) / 2, last - 1, less);
  const T* const pivot = first;
  T *f = first + 1, *l = last, *f_mark = f, *l_mark = l;
  for (unsigned countdown = 256;;) {
    while (*f < *pivot) ++f;
    --l;
    while (*pivot < *l) --l;
    if (!(f < l)) break;
    std::iter_swap(f, l);
    ++f;
    if (--countdown == 0) {
      countdown = 256;
      const std::ptrdiff_t moved = (f - f_mark) + (l_mark - l);
      if (moved >= kPiece) {
        if (account.add(static_cast<std::uint64_t>(moved))) return nullptr;
        f_mark = f;
        l_mark = l;
      }
    }
  }
  return account.add(static_cast<std::uint64_t>((f - f_mark) + (l_mark - l))) ? nullptr : f;
}

// std::make_heap(first, last): each parent sifted down, from the last one to the root, in pieces
// between asks.
template <class T>
bool make_heap(T* first, T* last, Account& account) {
  auto less = __gnu_cxx::__ops::__iter_less_iter();
  const std::ptrdiff_t len = last - first;
  if (len < 2) return true;
  for (std::ptrdiff_t parent = (len - 2) / 2, done = 0;; --parent) {
    T value = std::move(first[parent]);
    std::__adjust_heap(first, parent, len, std::move(value), less);
    if (parent == 0) return true;
    if (++done == kPiece / 16) {
      done = 0;
      if (account.add(static_cast<std::uint64_t>(kPiece))) return false;
    }
  }
}

// std::__partial_sort(first, last, last): a heap made, then taken apart from the back.
template <class T>
bool heap_sort(T* first, T* last, Account& account) {
  if (!make_heap(first, last, account)) return false;
  for (std::ptrdiff_t done = 0; last - first > 1; --last) {
    std::pop_heap(first, last);
    if (++done == kPiece / 16) {
      done = 0;
      if (account.add(static_cast<std::uint64_t>(kPiece))) return false;
    }
  }
  return true;
}

// std::__heap_select(first, middle, last): a heap of [first, middle), then every later element
// smaller than its top swapped in.
template <class T>
bool heap_select(T* first, T* middle, T* last, Account& account) {
  if (!make_heap(first, middle, account)) return false;
  auto less = __gnu_cxx::__ops::__iter_less_iter();
  std::ptrdiff_t done = 0;
  for (T* i = middle; i < last; ++i) {
    if (*i < *first) std::__pop_heap(first, middle, i, less);
    if (++done == kPiece / 16) {
      done = 0;
      if (account.add(static_cast<std::uint64_t>(kPiece))) return false;
    }
  }
  return true;
}

}  // namespace ordering_detail

// std::sort(v.begin(), v.end()) asking `stop` (`per` units a comparison); false when the probe
// said stop (v then holds its elements in some order). A sort of less than kInterruptWork units
// runs plain after one tick of its work.
template <class T>
[[nodiscard]] bool sort_asking(std::span<T> v, InterruptCounter& stop, std::uint64_t per) {
  using namespace ordering_detail;
  const std::size_t n = v.size();
  if (interrupt_work({n, static_cast<std::uint64_t>(std::bit_width(n)) + 1, per}) < kInterruptWork) {
    if (stop.tick(interrupt_work({n, static_cast<std::uint64_t>(std::bit_width(n)) + 1, per}))) return false;
    std::sort(v.begin(), v.end());
    return true;
  }
  Account account{stop, per};
  const auto less = __gnu_cxx::__ops::__iter_less_iter();
  T* const base = v.data();
  struct Range {
    T *first, *last;
    int depth;
  };
  std::vector<Range> todo{{base, base + n, static_cast<int>(std::bit_width(n) - 1) * 2}};
  while (!todo.empty()) {
    auto [first, last, depth] = todo.back();
    todo.pop_back();
    while (last - first > kThreshold) {
      const auto m = static_cast<std::uint64_t>(last - first);
      const std::uint64_t comparisons = interrupt_work({m, static_cast<std::uint64_t>(std::bit_width(m)) + 1});
      if (interrupt_work({comparisons, per}) < kSmallSort) {  // the rest of it as std::sort goes on
        std::__introsort_loop(first, last, depth, less);
        if (account.add(comparisons)) return false;
        break;
      }
      if (depth == 0) {
        if (!heap_sort(first, last, account)) return false;
        break;
      }
      --depth;
      T* cut = partition_pivot(first, last, account);
      if (!cut) return false;
      todo.push_back({cut, last, depth});
      last = cut;
    }
  }
  std::__insertion_sort(base, base + kThreshold, less);
  for (T* i = base + kThreshold; i < base + n;) {
    T* const end = base + n - i > kPiece ? i + kPiece : base + n;
    std::__unguarded_insertion_sort(i, end, less);
    if (account.add(static_cast<std::uint64_t>(end - i))) return false;
    i = end;
  }
  return !account.flush();
}

// std::nth_element(v.begin(), v.begin() + nth, v.end()) asking `stop` (`per` units a comparison);
// false when the probe said stop (v then holds its elements in some order). A selection of less
// than kInterruptWork units (about 3n comparisons) runs plain after one tick of its work.
template <class T>
[[nodiscard]] bool select_asking(std::span<T> v, std::size_t nth, InterruptCounter& stop, std::uint64_t per) {
  using namespace ordering_detail;
  const std::size_t n = v.size();
  if (n == 0 || nth >= n) return true;
  if (interrupt_work({n, 3, per}) < kInterruptWork) {
    if (stop.tick(interrupt_work({n, 3, per}))) return false;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(nth), v.end());
    return true;
  }
  Account account{stop, per};
  T *first = v.data(), *last = v.data() + n, *const at = v.data() + nth;
  const auto less = __gnu_cxx::__ops::__iter_less_iter();
  for (int depth = static_cast<int>(std::bit_width(n) - 1) * 2; last - first > 3;) {
    if (const auto m = static_cast<std::uint64_t>(last - first); interrupt_work({m, 3, per}) < kSmallSort) {
      std::__introselect(first, at, last, depth, less);  // the rest of it as std::nth_element goes on
      return !account.add(interrupt_work({m, 3})) && !account.flush();
    }
    if (depth == 0) {
      if (!heap_select(first, at + 1, last, account)) return false;
      std::iter_swap(first, at);
      return !account.flush();
    }
    --depth;
    T* cut = partition_pivot(first, last, account);
    if (!cut) return false;
    if (cut <= at) first = cut;
    else last = cut;
  }
  std::__insertion_sort(first, last, less);
  return !account.flush();
}

}  // namespace velk
