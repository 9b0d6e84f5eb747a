#include "dynamics/coupling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include <tbb/task_arena.h>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"

namespace velk {

namespace {

// Maps a double onto an unsigned key whose natural order is the IEEE 754 total order
// (-0.0 before +0.0; negative values reversed).
inline std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) ? ~bits : (bits | (std::uint64_t{1} << 63));
}

using Keyed = std::pair<std::uint64_t, std::size_t>;  // (phase key, oscillator index)

// Sorts `order` (entry i keyed for oscillator i) starting from the permutation `hint` of its
// indices: an insertion sort that stops and returns false after about 8 moves per entry. `arr`
// is working storage.
bool sort_from_hint(std::vector<Keyed>& order, const std::vector<std::size_t>& hint,
                    std::vector<Keyed>& arr) {
  const std::size_t n = order.size();
  arr.resize(n);
  for (std::size_t p = 0; p < n; ++p) arr[p] = order[hint[p]];
  std::size_t budget = 8 * n + 64;
  for (std::size_t p = 1; p < n; ++p) {
    const Keyed x = arr[p];
    std::size_t q = p;
    while (q > 0 && x < arr[q - 1]) {
      arr[q] = arr[q - 1];
      --q;
      if (--budget == 0) return false;
    }
    arr[q] = x;
  }
  order.swap(arr);
  return true;
}

// Runs body(lo, hi) over [0, n) in pieces that end where `stop` is next due to ask, one unit of
// work an entry; false when the probe said stop.
template <class Body>
bool in_pieces(InterruptCounter& stop, std::size_t n, Body&& body) {
  for (std::size_t done = 0; done < n;) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, stop.steps_before_ask(1)));
    body(done, done + len);
    done += len;
    if (stop.tick(len)) return false;
  }
  return true;
}

// Resizes `v` to `size`, growing it in pieces between asks (a fresh vector of many entries is a
// long write of zeros); a vector that already holds the size keeps its storage.
template <class T>
bool resize_asking(std::vector<T>& v, std::size_t size, InterruptCounter& stop) {
  if (v.size() > size) v.resize(size);
  if (v.size() < size) v.reserve(size);
  const std::size_t from = v.size();
  return in_pieces(stop, size - from, [&](std::size_t, std::size_t hi) { v.resize(from + hi); });
}

inline constexpr std::size_t kOneRunSort = 8192;

// Sorts `order` into ascending order in pieces that ask the interrupt probe between them, using
// `buffer` as working storage; false when the probe said stop (`order` then holds the same pairs
// in some order). Runs of fixed length are sorted on the worker pool, then merged pairwise, pass
// after pass; each pass cuts its output into slices that are merged independently (a slice's
// starts in the two runs are found by binary search). The pairs must be distinct, so the result
// is the one ascending order whatever the runs and slices.
bool sort_asking(std::vector<Keyed>& order, std::vector<Keyed>& buffer, InterruptCounter& stop) {
  const std::size_t n = order.size();
  // A population this small is sorted in one go, in well under a millisecond.
  if (n <= kOneRunSort) {
    std::sort(order.begin(), order.end());
    return true;
  }
  // Runs and merge slices small enough that one is a few milliseconds of work, and enough of
  // them to keep the workers busy.
  constexpr std::size_t kMinRun = 2048, kMaxRun = std::size_t{1} << 18, kMaxSlice = std::size_t{1} << 15;
  const auto workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t share = (n + 4 * workers - 1) / (4 * workers);
  // A run is sorted by one worker in one go, and a piece between two asks of the probe holds
  // runs worth kInterruptWork units in all: runs short enough that a piece still holds one for
  // every worker keep the whole pool busy.
  std::size_t max_run = kMaxRun;
  while (max_run > kMinRun && max_run * static_cast<std::size_t>(std::bit_width(max_run)) > kInterruptWork / workers)
    max_run /= 2;
  const std::size_t run = std::clamp<std::size_t>(share, kMinRun, max_run);
  const std::size_t slice = std::clamp<std::size_t>(share, kMinRun, kMaxSlice);
  const std::size_t runs = (n + run - 1) / run;
  const auto log_run = static_cast<std::size_t>(std::bit_width(run));
  if (!parallel_rows_asking(stop, runs, run * log_run, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t r = lo; r < hi; ++r)
          std::sort(order.begin() + static_cast<std::ptrdiff_t>(r * run),
                    order.begin() + static_cast<std::ptrdiff_t>(std::min(n, (r + 1) * run)));
      }, kParallelKnnSort))
    return false;
  if (runs == 1) return true;
  if (!resize_asking(buffer, n, stop)) return false;
  const std::size_t slices = (n + slice - 1) / slice;
  for (std::size_t width = run; width < n; width *= 2) {
    const Keyed* src = order.data();
    Keyed* dst = buffer.data();
    // Output positions [a, b) of the pass: within each pair of runs [lo, mid) and [mid, hi) they
    // take the pairs whose rank in the merged pair lies in [a - lo, b - lo).
    auto merge_slice = [&](std::size_t a, std::size_t b) {
      while (a < b) {
        const std::size_t lo = a / (2 * width) * (2 * width);
        const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
        const std::size_t end = std::min(b, hi);
        // How many pairs of the left run are among the first t of the merged pair.
        auto split = [&](std::size_t t) {
          const std::size_t left = mid - lo, right = hi - mid;
          std::size_t l = t > right ? t - right : 0, h = std::min(t, left);
          while (l < h) {
            const std::size_t i = l + (h - l + 1) / 2;
            if (t - i >= right || src[lo + i - 1] < src[mid + t - i]) l = i;
            else h = i - 1;
          }
          return l;
        };
        const std::size_t i0 = split(a - lo), i1 = split(end - lo);
        std::merge(src + lo + i0, src + lo + i1, src + mid + (a - lo - i0), src + mid + (end - lo - i1), dst + a);
        a = end;
      }
    };
    if (!parallel_rows_asking(stop, slices, slice, [&](std::size_t lo, std::size_t hi) {
          merge_slice(lo * slice, std::min(n, hi * slice));
        }, kParallelKnnSort))
      return false;
    order.swap(buffer);
  }
  return true;
}

}  // namespace

namespace {

// The checks of the index (Empty, InvalidK, NonFinite), then the oscillators in circular phase
// order into s.sorted: s.sorted[p] is the oscillator at position p.
std::expected<void, StateError> knn_order(std::span<const double> phase, std::size_t k, bool parallel,
                                          KnnScratch& s) {
  const std::size_t n = phase.size();
  if (n == 0) return std::unexpected(StateError::empty());
  if (k >= n) return std::unexpected(StateError::invalid_k(k, n));
  // Every pass over the population goes in pieces between asks of the interrupt probe.
  InterruptCounter stop;
  std::size_t bad = n;
  if (!in_pieces(stop, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi && bad == n; ++i)
          if (!std::isfinite(phase[i])) bad = i;
      }))
    return std::unexpected(StateError::interrupted());
  if (bad < n) return std::unexpected(StateError::non_finite("phase", bad, phase[bad]));

  // Every (key, index) pair is distinct, so any sort gives the same order.
  std::vector<Keyed>& order = s.keyed;
  if (!resize_asking(order, n, stop) || !in_pieces(stop, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) order[i] = {total_order_key(phase[i]), i};
      }) || !resize_asking(s.sorted, n, stop))
    return std::unexpected(StateError::interrupted());
  if (parallel) {
    if (!sort_asking(order, s.moved, stop)) return std::unexpected(StateError::interrupted());
  } else {
    // The models sort the phases of successive, nearly equal states (the stages and steps of an
    // integration), so the order found last for the same population is usually almost right:
    // start from it and finish with an insertion sort, giving up for a plain sort when it has to
    // move too much. The hint is the scratch's own (one per population a caller evaluates again
    // and again) or, for a fresh scratch, the last order this thread found. It only decides how
    // fast the order is found, never which order it is.
    thread_local std::vector<std::size_t> last;
    std::vector<std::size_t>& hint = s.hint.size() == n ? s.hint : last;
    if (!(hint.size() == n && sort_from_hint(order, hint, s.moved))) std::sort(order.begin(), order.end());
    s.hint.resize(n);
    for (std::size_t p = 0; p < n; ++p) s.hint[p] = order[p].second;
    last = s.hint;
  }
  if (!in_pieces(stop, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) s.sorted[p] = order[p].second;
      }))
    return std::unexpected(StateError::interrupted());
  return {};
}

std::expected<void, StateError> knn_flat(std::span<const double> phase, std::size_t k, bool parallel,
                                         KnnScratch& s) {
  if (auto ok = knn_order(phase, k, parallel, s); !ok) return ok;
  const std::vector<std::size_t>& sorted = s.sorted;
  const std::size_t n = phase.size();

  // Offsets -1, -2, ..., -floor(k/2), then +1, ..., +(k - floor(k/2)), as positions mod n.
  const std::size_t before = k / 2;
  auto shift = [&](std::size_t q) { return q < before ? n - (q + 1) : q - before + 1; };

  InterruptCounter stop;
  if (!resize_asking(s.rank, n, stop) || !in_pieces(stop, n, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t p = lo; p < hi; ++p) s.rank[sorted[p]] = p;
      }) || !resize_asking(s.table, n * k, stop))
    return std::unexpected(StateError::interrupted());
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(k)) return std::unexpected(StateError::interrupted());
    const std::size_t p = s.rank[i];
    std::size_t* row = s.table.data() + i * k;
    for (std::size_t q = 0; q < k; ++q) {
      std::size_t pos = p + shift(q);
      if (pos >= n) pos -= n;
      row[q] = sorted[pos];
    }
  }
  return {};
}

std::expected<std::vector<std::vector<std::size_t>>, StateError> split_rows(const std::vector<std::size_t>& table,
                                                                            std::size_t n, std::size_t k) {
  std::vector<std::vector<std::size_t>> lists(n);
  InterruptCounter stop;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(k)) return std::unexpected(StateError::interrupted());
    lists[i].assign(table.begin() + static_cast<std::ptrdiff_t>(i * k),
                    table.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
  }
  return lists;
}

}  // namespace

std::expected<std::vector<std::size_t>, StateError> build_phase_knn_order(
    std::span<const double> phase, std::size_t k) {
  KnnScratch s;
  if (auto ok = knn_order(phase, k, phase.size() >= KNN_PARALLEL_MIN, s); !ok) return std::unexpected(ok.error());
  return std::move(s.sorted);
}

std::expected<void, StateError> build_phase_knn_table(std::span<const double> phase, std::size_t k,
                                                      KnnScratch& scratch) {
  return knn_flat(phase, k, phase.size() >= KNN_PARALLEL_MIN, scratch);
}

std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index_with(
    std::span<const double> phase, std::size_t k, bool parallel) {
  KnnScratch s;
  if (auto ok = knn_flat(phase, k, parallel, s); !ok) return std::unexpected(ok.error());
  return split_rows(s.table, phase.size(), k);
}

std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index(
    std::span<const double> phase, std::size_t k) {
  return build_phase_knn_index_with(phase, k, phase.size() >= KNN_PARALLEL_MIN);
}

std::string CouplingMode::variant() const {
  switch (kind) {
    case Kind::MeanField:
      return "mean_field";
    case Kind::Full:
      return "full";
    case Kind::SparseKnn:
      return "sparse_knn";
  }
  return {};
}

std::string CouplingMode::repr() const {
  switch (kind) {
    case Kind::MeanField:
      return "CouplingMode.mean_field()";
    case Kind::Full:
      return matrix ? "CouplingMode.full(matrix=...)" : "CouplingMode.full()";
    case Kind::SparseKnn:
      return "CouplingMode.sparse_knn(k=" +
             text::debug_opt_usize(k ? std::optional<std::uint64_t>(*k) : std::nullopt) + ")";
  }
  return {};
}

std::uint64_t coupling_work(const CouplingMode& mode, std::size_t n) {
  constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max() / 4;
  const std::uint64_t nn = n;
  std::uint64_t pairs = 0;
  if (mode.kind == CouplingMode::Kind::Full && mode.matrix) {
    if (__builtin_mul_overflow(nn, nn, &pairs)) return kSaturated;
  } else if (mode.kind == CouplingMode::Kind::SparseKnn) {
    const std::uint64_t k = mode.k.value_or(n >= 2 ? default_sparse_k(n) : 0);
    const std::uint64_t per = 4 * k + 2 * static_cast<std::uint64_t>(std::bit_width(nn));
    if (__builtin_mul_overflow(nn, per, &pairs)) return kSaturated;
  }
  std::uint64_t work = 0;
  if (__builtin_mul_overflow(nn, 16, &work) || __builtin_add_overflow(work, std::min(pairs, kSaturated), &work))
    return kSaturated;
  return std::min(work, kSaturated);
}

std::size_t default_sparse_k(std::size_t n) {
  const double l = std::ceil(std::log2(static_cast<double>(n)));
  const std::size_t c = l < 1.0 ? 1 : static_cast<std::size_t>(l);
  return std::min(c, n - 1);
}

std::string CouplingError::message() const {
  switch (kind) {
    case Kind::InvalidSize:
      return "coupling topology requires n >= 1, got " + std::to_string(n);
    case Kind::InvalidParameter:
      return "invalid topology parameter `" + parameter + "` = " + text::num(value) +
             " for n = " + std::to_string(n);
    case Kind::Interrupted:
      return "interrupted";
  }
  return {};
}

namespace {

// n*n entries, refused with MemoryRefusal when they cannot be held with the caller's copies.
std::size_t matrix_cells(std::size_t n, std::size_t value_copy_bytes) {
  const std::size_t cells = size_product({n, n});
  require_memory(cells, size_sum({sizeof(double), value_copy_bytes}));
  return cells;
}

}  // namespace

namespace {

// n rows of n copies of `value`, appended row by row between asks of the interrupt probe.
bool dense_rows(std::vector<double>& w, std::size_t n, double value, InterruptCounter& stop) {
  w.reserve(w.size() + n * n);
  for (std::size_t i = 0; i < n; ++i) {
    w.insert(w.end(), n, value);
    if (stop.tick(n)) return false;
  }
  return true;
}

std::expected<std::vector<double>, CouplingError> all_to_all_rows(std::size_t n, double coupling_strength,
                                                             std::size_t value_copy_bytes, InterruptCounter& stop) {
  std::vector<double> w;
  matrix_cells(n, value_copy_bytes);
  if (!dense_rows(w, n, coupling_strength / static_cast<double>(n), stop))
    return std::unexpected(CouplingError::interrupted());
  for (std::size_t i = 0; i < n; ++i) w[i * n + i] = 0.0;
  return w;
}

std::expected<std::vector<double>, CouplingError> ring_rows(std::size_t n, std::size_t k_ring, double coupling_strength,
                                                       std::size_t value_copy_bytes, InterruptCounter& stop) {
  if (k_ring < 2 || k_ring % 2 != 0)
    return std::unexpected(
        CouplingError::invalid_parameter("k_ring", static_cast<double>(k_ring), n));
  const std::size_t k = std::min(k_ring, n - 1);
  if (k < 2) return all_to_all_rows(n, coupling_strength, value_copy_bytes, stop);
  std::vector<double> w;
  matrix_cells(n, value_copy_bytes);
  if (!dense_rows(w, n, 0.0, stop)) return std::unexpected(CouplingError::interrupted());
  const double weight = coupling_strength / static_cast<double>(k & ~std::size_t{1});
  const std::size_t h = k / 2;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop.tick(h)) return std::unexpected(CouplingError::interrupted());
    for (std::size_t j = 1; j <= h; ++j) {
      w[i * n + (i + n - j) % n] = weight;
      w[i * n + (i + j) % n] = weight;
    }
  }
  return w;
}

}  // namespace

std::expected<std::vector<double>, CouplingError> build_all_to_all(std::size_t n, double coupling_strength,
                                                                   std::size_t value_copy_bytes) {
  InterruptCounter stop;
  return all_to_all_rows(n, coupling_strength, value_copy_bytes, stop);
}

std::expected<std::vector<double>, CouplingError> build_ring(std::size_t n, std::size_t k_ring,
                                                             double coupling_strength, std::size_t value_copy_bytes) {
  InterruptCounter stop;
  return ring_rows(n, k_ring, coupling_strength, value_copy_bytes, stop);
}

std::expected<std::vector<double>, CouplingError> Topology::build_matrix(std::size_t n, double coupling_strength,
                                                                           std::size_t value_copy_bytes) const {
  if (n == 0) return std::unexpected(CouplingError::invalid_size(n));
  if (!std::isfinite(coupling_strength))
    return std::unexpected(
        CouplingError::invalid_parameter("coupling_strength", coupling_strength, n));
  InterruptCounter stop;
  switch (kind) {
    case Kind::AllToAll:
      return all_to_all_rows(n, coupling_strength, value_copy_bytes, stop);
    case Kind::Ring:
      return ring_rows(n, k_ring, coupling_strength, value_copy_bytes, stop);
    case Kind::SmallWorld:
      break;
  }
  if (!(std::isfinite(rewire_prob) && rewire_prob >= 0.0 && rewire_prob <= 1.0))
    return std::unexpected(CouplingError::invalid_parameter("rewire_prob", rewire_prob, n));
  auto built = ring_rows(n, k_ring, coupling_strength, value_copy_bytes, stop);
  if (!built) return built;
  std::vector<double> w = std::move(*built);
  const std::size_t k = std::min(k_ring, n - 1);
  if (k < 2) return w;
  const double weight = coupling_strength / static_cast<double>(k & ~std::size_t{1});
  const std::size_t h = k / 2;
  Seed rng = seed;  // private copy: the stored seed never advances
  const double dn = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = w.data() + i * n;
    for (std::size_t j = 1; j <= h; ++j) {
      if (stop.tick()) return std::unexpected(CouplingError::interrupted());
      if (rng.next_f64() >= rewire_prob) continue;
      for (std::size_t attempt = 0; attempt < n; ++attempt) {
        if (stop.tick()) return std::unexpected(CouplingError::interrupted());
        const auto c = static_cast<std::size_t>(rng.next_f64() * dn);
        if (c == i || row[c] != 0.0) continue;
        row[(i + j) % n] = 0.0;
        row[c] = weight;
        break;
      }
    }
  }
  return w;
}

std::string Topology::repr() const {
  switch (kind) {
    case Kind::AllToAll:
      return "Topology.all_to_all()";
    case Kind::Ring:
      return "Topology.ring(k_ring=" + std::to_string(k_ring) + ")";
    case Kind::SmallWorld:
      return "Topology.small_world(k_ring=" + std::to_string(k_ring) +
             ", rewire_prob=" + text::num(rewire_prob) + ")";
  }
  return {};
}

}  // namespace velk
