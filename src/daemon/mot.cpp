#include "daemon/mot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"

namespace velk::daemon {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kUpdateBytesPerId = 192;

// Maximum and minimum that ignore a NaN operand.
double fmax_nan(double a, double b) { return std::fmax(a, b); }
double fmin_nan(double a, double b) { return std::fmin(a, b); }

double box_area(const Box& b) {
  return std::max((b[0] + b[2]) - b[0], 0.0) * std::max((b[1] + b[3]) - b[1], 0.0);
}

}  // namespace

std::expected<std::vector<std::vector<double>>, DaemonError> iou_distance_matrix(std::span<const Box> objects,
                                                                                 std::span<const Box> hypotheses,
                                                                                 double max_iou_distance) {
  std::vector<std::vector<double>> out;
  if (objects.empty() || hypotheses.empty()) return out;
  out.reserve(objects.size());
  InterruptCounter stop;
  for (const Box& o : objects) {
    if (stop.tick(hypotheses.size())) return std::unexpected(DaemonError::interrupted());
    const double area_o = box_area(o);
    std::vector<double> row;
    row.reserve(hypotheses.size());
    for (const Box& h : hypotheses) {
      const double left = fmax_nan(o[0], h[0]);
      const double right = fmin_nan(o[0] + o[2], h[0] + h[2]);
      const double top = fmax_nan(o[1], h[1]);
      const double bottom = fmin_nan(o[1] + o[3], h[1] + h[3]);
      const double inter = std::max(right - left, 0.0) * std::max(bottom - top, 0.0);
      double iou = 0.0;
      if (inter != 0.0) iou = inter / (area_o + box_area(h) - inter);
      const double d = 1.0 - iou;
      row.push_back(d > max_iou_distance ? kNaN : d);
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::uint32_t MotAccumulator::IdIndex::find(std::uint64_t id) const {
  if (count_ == 0) return kNone;
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t s = slot(id);; s = (s + 1) & mask) {
    if (values_[s] == kNone) return kNone;
    if (keys_[s] == id) return values_[s];
  }
}

std::uint32_t MotAccumulator::IdIndex::insert(std::uint64_t id, std::uint32_t index) {
  if (2 * (count_ + 1) > keys_.size()) {
    const std::size_t capacity = std::max<std::size_t>(16, 2 * keys_.size());
    std::vector<std::uint64_t> keys(capacity);
    std::vector<std::uint32_t> values(capacity, kNone);
    keys_.swap(keys);
    values_.swap(values);
    shift_ = 64 - std::countr_zero(capacity);
    const std::size_t mask = capacity - 1;
    for (std::size_t e = 0; e < keys.size(); ++e) {
      if (values[e] == kNone) continue;
      std::size_t s = slot(keys[e]);
      while (values_[s] != kNone) s = (s + 1) & mask;
      keys_[s] = keys[e];
      values_[s] = values[e];
    }
  }
  const std::size_t mask = keys_.size() - 1;
  std::size_t s = slot(id);
  for (; values_[s] != kNone; s = (s + 1) & mask)
    if (keys_[s] == id) return values_[s];
  keys_[s] = id;
  values_[s] = index;
  ++count_;
  return index;
}

std::uint32_t MotAccumulator::IdTable::add(std::uint64_t id) {
  if (ids.size() >= kNone) throw std::length_error("too many distinct MOT ids");
  const std::uint32_t at = index.insert(id, static_cast<std::uint32_t>(ids.size()));
  if (at == ids.size()) {
    ids.push_back(id);
    frames.push_back(0);
  }
  return at;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> MotAccumulator::IdTable::sorted(
    std::vector<std::size_t>& position) const {
  std::vector<std::size_t> order(ids.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out(order.size());
  position.resize(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) {
    out[r] = {ids[order[r]], frames[order[r]]};
    position[order[r]] = r;
  }
  return out;
}

void MotAccumulator::PairRow::add(std::span<const std::uint32_t> keys) {
  const std::size_t present = hyps.size();
  if (present == 0) {
    hyps.assign(keys.begin(), keys.end());
    counts.assign(keys.size(), 1);
    return;
  }
  // A row much longer than the frame: each key is looked up and counted, and only the new ones
  // are merged in below.
  if (present > 8 * keys.size()) {
    thread_local std::vector<std::uint32_t> fresh_keys;
    std::vector<std::uint32_t>& fresh = fresh_keys;
    fresh.clear();
    std::size_t a = 0;
    for (std::uint32_t key : keys) {
      a = static_cast<std::size_t>(std::lower_bound(hyps.begin() + a, hyps.end(), key) - hyps.begin());
      if (a < present && hyps[a] == key)
        ++counts[a++];
      else
        fresh.push_back(key);
    }
    if (!fresh.empty()) merge(fresh);
    return;
  }
  merge(keys);
}

void MotAccumulator::PairRow::merge(std::span<const std::uint32_t> keys) {
  // One walk along both lists into spare lists, which then trade places with the row's: a key
  // already present adds one to its count, a new one joins with 1.
  const std::size_t present = hyps.size();
  thread_local std::vector<std::uint32_t> merged_hyps;
  thread_local std::vector<std::uint64_t> merged_counts;
  std::vector<std::uint32_t>& mh = merged_hyps;
  std::vector<std::uint64_t>& mc = merged_counts;
  mh.resize(present + keys.size());
  mc.resize(present + keys.size());
  std::size_t a = 0, b = 0, w = 0;
  while (a < present && b < keys.size()) {
    const std::uint32_t x = hyps[a], y = keys[b];
    mh[w] = x < y ? x : y;
    mc[w] = (x <= y ? counts[a] : 0) + (y <= x ? 1 : 0);
    a += x <= y;
    b += y <= x;
    ++w;
  }
  for (; a < present; ++a, ++w) {
    mh[w] = hyps[a];
    mc[w] = counts[a];
  }
  for (; b < keys.size(); ++b, ++w) {
    mh[w] = keys[b];
    mc[w] = 1;
  }
  mh.resize(w);
  mc.resize(w);
  hyps.swap(mh);
  counts.swap(mc);
}

void MotAccumulator::count_frame(std::span<const double* const> rows, const SparseCostMatrix* finite) {
  Scratch& sc = scratch_;
  const std::size_t n = sc.objects.size(), m = sc.hypotheses.size();
  const std::uint32_t* oi = sc.objects.data();
  const std::uint32_t* hi = sc.hypotheses.data();
  sc.object_epoch.resize(objects_.ids.size(), 0);
  sc.hyp_epoch.resize(hypotheses_.ids.size(), 0);
  pairs_.resize(objects_.ids.size());
  // An id listed twice counts once.
  bool repeated_object = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (sc.object_epoch[oi[i]] == epoch_) {
      repeated_object = true;
      continue;
    }
    sc.object_epoch[oi[i]] = epoch_;
    ++objects_.frames[oi[i]];
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (sc.hyp_epoch[hi[j]] == epoch_) continue;
    sc.hyp_epoch[hi[j]] = epoch_;
    ++hypotheses_.frames[hi[j]];
  }
  // A dense frame's columns in ascending hypothesis order (each id in listed order), so that its
  // rows' finite pairs come out ascending; a sparse frame's few pairs per row are sorted instead.
  std::vector<std::uint32_t>& columns = sc.columns;
  if (!finite) {
    columns.resize(m);
    for (std::size_t j = 0; j < m; ++j) columns[j] = static_cast<std::uint32_t>(j);
    std::stable_sort(columns.begin(), columns.end(), [&](std::uint32_t a, std::uint32_t b) { return hi[a] < hi[b]; });
  }
  // Rows grouped by object (each in listed order) when an object is listed twice, so that the
  // pair is counted once.
  std::vector<std::uint32_t>& order = sc.order;
  order.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
  if (repeated_object)
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return oi[a] < oi[b]; });
  std::vector<std::uint32_t>& keys = sc.keys;
  for (std::size_t g = 0; g < n;) {
    const std::uint32_t object = oi[order[g]];
    keys.clear();
    std::size_t end = g;
    for (; end < n && oi[order[end]] == object; ++end) {
      const std::size_t i = order[end];
      if (finite) {
        for (std::size_t e = finite->start[i]; e < finite->start[i + 1]; ++e) keys.push_back(hi[finite->col[e]]);
      } else {
        const double* d = rows[i];
        for (std::uint32_t j : columns)
          if (std::isfinite(d[j])) keys.push_back(hi[j]);
      }
    }
    if (finite || end - g > 1) std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    pairs_[object].add(keys);
    g = end;
  }
}

void MotAccumulator::record_match(std::uint32_t object, std::uint32_t hypothesis, std::uint64_t frame_id,
                                  double distance) {
  bool is_switch = false;
  const std::uint32_t last = last_match_[object];
  if (last != kNone && last != hypothesis) {
    is_switch = true;
    // An object listed twice in its first update has a match but no last frame yet: a switch.
    if (max_switch_time_ && seen_before_[object]) {
      const std::uint64_t seen = last_seen_[object];
      const std::uint64_t gap = frame_id > seen ? frame_id - seen : 0;
      if (gap > *max_switch_time_) is_switch = false;
    }
  }
  if (is_switch)
    ++num_switches_;
  else
    ++num_matches_;
  total_distance_ += distance;
  last_match_[object] = hypothesis;
}

namespace {

// Appends the finite entries of rows [0, n) (m entries each) to `out` row by row (its `start`
// sized n + 1), while there are at most `most` of them; false, with `out` part-filled, as soon as
// there are more.
using FiniteRowsFn = bool (*)(const double* const* rows, std::size_t n, std::size_t m, std::size_t most,
                              SparseCostMatrix& out, InterruptCounter& stop, bool& interrupted);

// The finite entries of row[from, to) written at [w, most]: false when there is no room left.
[[gnu::always_inline]] inline bool put_finite(const double* row, std::size_t from, std::size_t to, std::uint32_t* col,
                                              double* value, std::size_t& w, std::size_t most) {
  for (std::size_t j = from; j < to; ++j)
    if (std::isfinite(row[j])) {
      if (w > most) return false;
      col[w] = static_cast<std::uint32_t>(j);
      value[w++] = row[j];
    }
  return true;
}

// The row loop around `block`, which puts the finite entries of row[0, m) and returns false when
// there is no room left.
template <class Block>
[[gnu::always_inline]] inline bool finite_rows_with(const double* const* rows, std::size_t n, std::size_t m,
                                                    std::size_t most, SparseCostMatrix& out, InterruptCounter& stop,
                                                    bool& interrupted, Block block) {
  out.col.resize(most + 1);
  out.value.resize(most + 1);
  std::size_t w = 0;
  bool room = true;
  for (std::size_t i = 0; i < n && room; ++i) {
    if (stop.tick(m)) return !(interrupted = true);
    room = block(rows[i], out.col.data(), out.value.data(), w);
    out.start[i + 1] = w;
  }
  out.col.resize(w);
  out.value.resize(w);
  return room;
}

bool finite_rows_scalar(const double* const* rows, std::size_t n, std::size_t m, std::size_t most,
                        SparseCostMatrix& out, InterruptCounter& stop, bool& interrupted) {
  return finite_rows_with(rows, n, m, most, out, stop, interrupted,
                          [&](const double* row, std::uint32_t* col, double* value, std::size_t& w) {
                            return put_finite(row, 0, m, col, value, w, most);
                          });
}

// Eight entries at a time: a finite one has an exponent below all ones.
[[gnu::target("avx512f")]] bool finite_rows_avx512(const double* const* rows, std::size_t n, std::size_t m,
                                                    std::size_t most, SparseCostMatrix& out, InterruptCounter& stop,
                                                    bool& interrupted) {
  const __m512i exponent = _mm512_set1_epi64(0x7FF0000000000000ll);
  return finite_rows_with(rows, n, m, most, out, stop, interrupted,
                          [&](const double* row, std::uint32_t* col, double* value, std::size_t& w)
                              __attribute__((target("avx512f"))) {
                                std::size_t j = 0;
                                for (; j + 8 <= m; j += 8) {
                                  const __m512i x = _mm512_and_si512(_mm512_loadu_si512(row + j), exponent);
                                  if (_mm512_cmpneq_epi64_mask(x, exponent) && !put_finite(row, j, j + 8, col, value, w, most))
                                    return false;
                                }
                                return put_finite(row, j, m, col, value, w, most);
                              });
}

[[gnu::target("avx2")]] bool finite_rows_avx2(const double* const* rows, std::size_t n, std::size_t m,
                                              std::size_t most, SparseCostMatrix& out, InterruptCounter& stop,
                                              bool& interrupted) {
  const __m256i exponent = _mm256_set1_epi64x(0x7FF0000000000000ll);
  return finite_rows_with(rows, n, m, most, out, stop, interrupted,
                          [&](const double* row, std::uint32_t* col, double* value, std::size_t& w)
                              __attribute__((target("avx2"))) {
                                std::size_t j = 0;
                                for (; j + 8 <= m; j += 8) {
                                  const __m256i a = _mm256_and_si256(
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j)), exponent);
                                  const __m256i b = _mm256_and_si256(
                                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j + 4)), exponent);
                                  const __m256i all =
                                      _mm256_and_si256(_mm256_cmpeq_epi64(a, exponent), _mm256_cmpeq_epi64(b, exponent));
                                  if (_mm256_movemask_pd(_mm256_castsi256_pd(all)) != 0xF &&
                                      !put_finite(row, j, j + 8, col, value, w, most))
                                    return false;
                                }
                                return put_finite(row, j, m, col, value, w, most);
                              });
}

FiniteRowsFn finite_rows_for_this_processor() {
  switch (maths::active_form()) {
    case maths::Form::avx512: return finite_rows_avx512;
    case maths::Form::avx2: return finite_rows_avx2;
    case maths::Form::scalar: break;
  }
  return finite_rows_scalar;
}

}  // namespace

std::expected<void, DaemonError> MotAccumulator::update(
    std::uint64_t frame_id, std::span<const std::uint64_t> object_ids,
    std::span<const std::uint64_t> hypothesis_ids, const std::vector<std::vector<double>>& distances) {
  const std::size_t n = object_ids.size(), m = hypothesis_ids.size();
  bool shape_ok = distances.size() == n;
  for (const auto& row : distances) shape_ok = shape_ok && row.size() == m;
  if (!shape_ok)
    return std::unexpected(DaemonError::mot_shape(n, m, distances.size(),
                                                  distances.empty() ? 0 : distances[0].size()));
  std::vector<const double*> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = distances[i].data();
  return update(frame_id, object_ids, hypothesis_ids, rows, m);
}

std::expected<void, DaemonError> MotAccumulator::update(std::uint64_t frame_id,
                                                        std::span<const std::uint64_t> object_ids,
                                                        std::span<const std::uint64_t> hypothesis_ids,
                                                        std::span<const double* const> rows, std::size_t cols) {
  const std::size_t n = object_ids.size(), m = hypothesis_ids.size();
  if (rows.size() != n || (n > 0 && cols != m))
    return std::unexpected(DaemonError::mot_shape(n, m, rows.size(), rows.empty() ? 0 : cols));

  // Per id: the update's scratch (dense indices, marks, flags, the finite entries and the rest
  // while at most two per id, the blocks of the rest's solve) and what the accumulator keeps for
  // a new id (its table slot, counts and last match); a dense frame asks for its matrices below.
  require_memory(size_sum({n, m}), kUpdateBytesPerId);

  // Matches are found first and the accumulator changes only after the assignment is solved,
  // so an interrupted update leaves it as it was. Continuing an object's last match records it
  // without changing its last match, so the frame's matches can all be recorded afterwards.
  Scratch& sc = scratch_;
  ++epoch_;
  InterruptCounter stop;
  // The ids' dense indices (kNone for ids not seen before, which have no last match).
  sc.objects.resize(n);
  sc.hypotheses.resize(m);
  constexpr std::size_t kChunk = 4096;  // ids handled between two asks
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kChunk == 0 && stop.tick(kChunk)) return std::unexpected(DaemonError::interrupted());
    sc.objects[i] = objects_.find(object_ids[i]);
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (j % kChunk == 0 && stop.tick(kChunk)) return std::unexpected(DaemonError::interrupted());
    sc.hypotheses[j] = hypotheses_.find(hypothesis_ids[j]);
  }

  // The frame's finite entries, read once, while they are few (a gated frame has about one per
  // row); a frame with more is handled as a dense matrix.
  SparseCostMatrix& finite = sc.finite;
  finite.rows = n;
  finite.cols = m;
  finite.start.assign(n + 1, 0);
  bool interrupted = false;
  const bool sparse = finite_rows_for_this_processor()(rows.data(), n, m, 2 * (n + m) + 16, finite, stop, interrupted);
  if (interrupted) return std::unexpected(DaemonError::interrupted());

  // Continuation: each object's last hypothesis, at its first unmatched column in this frame.
  std::vector<char>& object_matched = sc.object_matched;
  std::vector<char>& hypothesis_matched = sc.hypothesis_matched;
  object_matched.assign(n, 0);
  hypothesis_matched.assign(m, 0);
  sc.head_epoch.resize(hypotheses_.ids.size(), 0);
  sc.head.resize(hypotheses_.ids.size());
  sc.next_same.resize(m);
  for (std::size_t j = m; j-- > 0;) {
    const std::uint32_t h = sc.hypotheses[j];
    if (h == kNone) continue;
    sc.next_same[j] = sc.head_epoch[h] == epoch_ ? sc.head[h] : kNone;
    sc.head[h] = static_cast<std::uint32_t>(j);
    sc.head_epoch[h] = epoch_;
  }
  auto& continued = sc.continued;
  continued.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kChunk == 0 && stop.tick(kChunk)) return std::unexpected(DaemonError::interrupted());
    const std::uint32_t o = sc.objects[i];
    if (o == kNone) continue;
    const std::uint32_t h = last_match_[o];
    if (h == kNone || sc.head_epoch[h] != epoch_) continue;
    std::uint32_t j = sc.head[h];
    while (j != kNone && hypothesis_matched[j]) j = sc.next_same[j];
    if (j == kNone) continue;
    if (std::isfinite(rows[i][j])) {
      continued.emplace_back(i, j);
      object_matched[i] = hypothesis_matched[j] = 1;
    }
  }

  // The rest: every entry of a matched object's row and of a matched hypothesis's column
  // forbidden.
  const bool any_matched = !continued.empty();
  std::expected<Assignment, DaemonError> solved;
  if (sparse) {
    SparseCostMatrix& rest = sc.rest;
    rest.rows = n;
    rest.cols = m;
    rest.start.assign(n + 1, 0);
    rest.col.clear();
    rest.value.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (i % kChunk == 0 && stop.tick(kChunk)) return std::unexpected(DaemonError::interrupted());
      if (!object_matched[i])
        for (std::size_t e = finite.start[i]; e < finite.start[i + 1]; ++e)
          if (!hypothesis_matched[finite.col[e]]) {
            rest.col.push_back(finite.col[e]);
            rest.value.push_back(finite.value[e]);
          }
      rest.start[i + 1] = rest.value.size();
    }
    solved = solve_assignment(rest, stop);
  } else {
    require_memory(size_product({n, m}), 2 * sizeof(double));  // the rest and the solver's working copy
    CostMatrix rest;
    if (!make_cost_rows(rest, n, m, 1, stop, [&](std::size_t i, std::size_t) {
          const double* d = rows[i];
          for (std::size_t j = 0; j < m; ++j)
            rest.at(i, j) = any_matched && (object_matched[i] || hypothesis_matched[j]) ? kNaN : d[j];
        }))
      return std::unexpected(DaemonError::interrupted());
    solved = solve_assignment(rest, stop);
  }
  if (!solved) return std::unexpected(std::move(solved.error()));

  // The frame is recorded: its ids join the tables, then counts, matches and last frames.
  for (std::size_t i = 0; i < n; ++i)
    if (sc.objects[i] == kNone) sc.objects[i] = objects_.add(object_ids[i]);
  for (std::size_t j = 0; j < m; ++j)
    if (sc.hypotheses[j] == kNone) sc.hypotheses[j] = hypotheses_.add(hypothesis_ids[j]);
  last_match_.resize(objects_.ids.size(), kNone);
  last_seen_.resize(objects_.ids.size(), 0);
  seen_before_.resize(objects_.ids.size(), 0);
  count_frame(rows, sparse ? &finite : nullptr);

  for (const auto& [i, j] : continued) record_match(sc.objects[i], sc.hypotheses[j], frame_id, rows[i][j]);
  for (const auto& [i, j] : *solved) {
    record_match(sc.objects[i], sc.hypotheses[j], frame_id, rows[i][j]);
    object_matched[i] = hypothesis_matched[j] = 1;
  }

  for (char f : object_matched) num_misses_ += f ? 0 : 1;
  for (char f : hypothesis_matched) num_false_positives_ += f ? 0 : 1;
  for (std::uint32_t o : sc.objects) {
    last_seen_[o] = frame_id;
    seen_before_[o] = 1;
  }
  return {};
}

Blocks MotAccumulator::pair_blocks() const {
  const std::size_t P = objects_.ids.size(), Q = hypotheses_.ids.size();
  DisjointSets sets(P + Q);
  std::vector<char> touched(P + Q, 0);
  for (std::size_t o = 0; o < pairs_.size(); ++o)
    for (std::uint32_t h : pairs_[o].hyps) {
      sets.join(static_cast<std::uint32_t>(o), static_cast<std::uint32_t>(P + h));
      touched[o] = touched[P + h] = 1;
    }
  return bipartite_blocks(sets, P, Q, touched);
}

bool MotAccumulator::identity_costs_exact() const {
  // The identity matrix's costs lie in [0, L] with L = largest object count + largest hypothesis
  // count; the solver's forbidden cost F = 2S(L + 1) + 1, its potentials and reduced costs stay
  // within 4(F + L), and the totals within the frame counts' sum.
  constexpr double exact = 0x1p52;
  const std::size_t P = objects_.ids.size(), Q = hypotheses_.ids.size();
  std::uint64_t top_o = 0, top_h = 0, sum = 0;
  for (std::uint64_t c : objects_.frames) top_o = std::max(top_o, c), sum += c;
  for (std::uint64_t c : hypotheses_.frames) top_h = std::max(top_h, c), sum += c;
  const double L = static_cast<double>(top_o) + static_cast<double>(top_h);
  const double F = 2.0 * static_cast<double>(P + Q) * (L + 1.0) + 1.0;
  return 4.0 * (F + L) < exact && static_cast<double>(sum) < exact;
}

std::expected<std::uint64_t, DaemonError> MotAccumulator::best_identity_total() const {
  const Blocks blocks = pair_blocks();
  std::vector<std::uint32_t> column_of(hypotheses_.ids.size());
  std::uint64_t total = 0;
  CostMatrix w;
  InterruptCounter stop;
  for (std::size_t b = 0; b < blocks.count(); ++b) {
    const std::uint32_t* objs = &blocks.rows[blocks.row_start[b]];
    const std::uint32_t* hyps = &blocks.cols[blocks.col_start[b]];
    const std::size_t r = blocks.row_start[b + 1] - blocks.row_start[b], c = blocks.col_start[b + 1] - blocks.col_start[b];
    if (stop.tick(r * c)) return std::unexpected(DaemonError::interrupted());
    if (r == 1 && c == 1) {
      total += pairs_[objs[0]].counts[0];
      continue;
    }
    // The block's pair counts, negated, on its smaller side's rows (0 where a pair never had a
    // finite distance: pairing them adds nothing, as leaving both unpaired). Integer costs: the
    // solve is exact.
    const bool tall = r > c;
    w = CostMatrix(tall ? c : r, tall ? r : c);
    for (std::size_t q = 0; q < c; ++q) column_of[hyps[q]] = static_cast<std::uint32_t>(q);
    for (std::size_t i = 0; i < r; ++i) {
      const PairRow& pr = pairs_[objs[i]];
      for (std::size_t e = 0; e < pr.hyps.size(); ++e) {
        const std::size_t q = column_of[pr.hyps[e]];
        (tall ? w.at(q, i) : w.at(i, q)) = -static_cast<double>(pr.counts[e]);
      }
    }
    auto solved = hungarian(w, stop);
    if (!solved) return std::unexpected(std::move(solved.error()));
    for (const auto& [i, j] : *solved) total += static_cast<std::uint64_t>(-w.at(i, j));
  }
  return total;
}

std::optional<std::size_t> MotAccumulator::summary_bytes() const {
  std::size_t bytes;
  if (identity_costs_exact()) {
    // The pair graph's blocks and one block's matrix (with the solver's scratch) at a time.
    const Blocks blocks = pair_blocks();
    std::size_t largest = 0;
    for (std::size_t b = 0; b < blocks.count(); ++b) {
      std::size_t cells;
      if (__builtin_mul_overflow(blocks.row_start[b + 1] - blocks.row_start[b],
                                 blocks.col_start[b + 1] - blocks.col_start[b], &cells))
        return std::nullopt;
      largest = std::max(largest, cells);
    }
    const std::size_t ids = objects_.ids.size() + hypotheses_.ids.size();
    if (__builtin_mul_overflow(largest + 8 * ids, sizeof(double), &bytes)) return std::nullopt;
    return bytes;
  }
  const std::size_t side = objects_.ids.size() + hypotheses_.ids.size();
  std::size_t cells;
  if (__builtin_mul_overflow(side, side, &cells)) return std::nullopt;
  // FP, FN and the cost matrix (with the solver's copy).
  if (__builtin_mul_overflow(cells, 4 * sizeof(double), &bytes)) return std::nullopt;
  return bytes;
}

std::expected<MotSummary, DaemonError> MotAccumulator::summary() const {
  MotSummary s;
  std::uint64_t num_objects = 0, num_predictions = 0;
  for (std::uint64_t c : objects_.frames) num_objects += c;
  for (std::uint64_t c : hypotheses_.frames) num_predictions += c;
  const double errors = static_cast<double>(num_misses_ + num_switches_ + num_false_positives_);
  s.mota = 1.0 - errors / static_cast<double>(num_objects);
  s.motp = total_distance_ / static_cast<double>(num_matches_ + num_switches_);
  s.num_matches = num_matches_;
  s.num_switches = num_switches_;
  s.num_misses = num_misses_;
  s.num_false_positives = num_false_positives_;
  s.num_objects = num_objects;

  // IDF1's assignment pairs the sorted objects and hypotheses, each also with a virtual partner
  // of its own (FP + FN below). Every full pairing of that matrix without forbidden pairs costs
  // (sum of object counts) + (sum of hypothesis counts) − 2·(pair counts of the real pairs), and
  // its IDFN is num_objects − (those pair counts); a full pairing without forbidden pairs exists
  // (each id with its virtual partner) and beats any with one. So IDFN is num_objects less the
  // largest pair-count total of a one-to-one pairing, whichever optimum the solver picks, and when
  // the whole solve is exact in float64 that is what it returns, to the bit.
  if (identity_costs_exact()) {
    auto idtp = best_identity_total();
    if (!idtp) return std::unexpected(std::move(idtp.error()));
    const double idfn = static_cast<double>(num_objects - *idtp);
    s.idf1 = 2.0 * (static_cast<double>(num_objects) - idfn) / static_cast<double>(num_objects + num_predictions);
    return s;
  }

  std::vector<std::size_t> object_row, hypothesis_column;
  const auto objs = objects_.sorted(object_row), hyps = hypotheses_.sorted(hypothesis_column);
  const std::size_t P = objs.size(), Q = hyps.size(), S = P + Q;
  InterruptCounter stop;
  CostMatrix fp(S, S), fn(S, S);
  for (std::size_t c = 0; c < Q; ++c) {
    if (stop.tick(Q)) return std::unexpected(DaemonError::interrupted());
    for (std::size_t j = 0; j < Q; ++j) fp.at(P + c, j) = kNaN;
  }
  for (std::size_t r = 0; r < P; ++r) {
    if (stop.tick(Q)) return std::unexpected(DaemonError::interrupted());
    for (std::size_t c = 0; c < Q; ++c) fp.at(r, c) = static_cast<double>(hyps[c].second);
  }
  for (std::size_t c = 0; c < Q; ++c) fp.at(P + c, c) = static_cast<double>(hyps[c].second);
  for (std::size_t r = 0; r < P; ++r) {
    if (stop.tick(P)) return std::unexpected(DaemonError::interrupted());
    for (std::size_t j = 0; j < P; ++j) fn.at(r, Q + j) = kNaN;
  }
  for (std::size_t r = 0; r < P; ++r) {
    if (stop.tick(Q)) return std::unexpected(DaemonError::interrupted());
    const double oc = static_cast<double>(objs[r].second);
    for (std::size_t c = 0; c < Q; ++c) fn.at(r, c) = oc;
    fn.at(r, Q + r) = oc;
  }
  for (std::size_t o = 0; o < pairs_.size(); ++o) {
    const PairRow& pr = pairs_[o];
    const std::size_t r = object_row[o];
    for (std::size_t e = 0; e < pr.hyps.size(); ++e) {
      const std::size_t c = hypothesis_column[pr.hyps[e]];
      fp.at(r, c) -= static_cast<double>(pr.counts[e]);
      fn.at(r, c) -= static_cast<double>(pr.counts[e]);
    }
  }
  CostMatrix cost(S, S);
  for (std::size_t r = 0; r < S; ++r) {
    if (stop.tick(S)) return std::unexpected(DaemonError::interrupted());
    for (std::size_t e = r * S; e < (r + 1) * S; ++e) cost.data[e] = fp.data[e] + fn.data[e];
  }
  auto solved = solve_assignment(cost, stop);
  if (!solved) return std::unexpected(std::move(solved.error()));
  double idfn = 0.0;
  for (const auto& [r, c] : *solved) idfn += fn.at(r, c);
  s.idf1 = 2.0 * (static_cast<double>(num_objects) - idfn) /
           static_cast<double>(num_objects + num_predictions);
  return s;
}

}  // namespace velk::daemon
