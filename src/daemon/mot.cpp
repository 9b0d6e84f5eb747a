#include "daemon/mot.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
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

namespace {

// Units of work of one id's staging: a probe of the hash table or two and an append, a cache
// miss or a few.
constexpr std::uint64_t kIdWork = 64;
// How many ids ahead the look-ups in a large id table fetch their slots.
constexpr std::size_t kAhead = 16;
// Of one object's pairs staged besides its entries: a row looked up, room made in it.
constexpr std::uint64_t kRowWork = 64;

// Lengthens v to `size` entries with `fill` (when shorter), in pieces between asks; false when
// stopped (v then part-lengthened).
template <class T>
bool extend_asking(std::vector<T>& v, std::size_t size, T fill, InterruptCounter& stop) {
  if (v.size() >= size) return true;
  if (!reserve_asking(v, size, stop)) return false;
  return sequence_asking(stop, size - v.size(), 1, [&](std::size_t lo, std::size_t hi) { v.insert(v.end(), hi - lo, fill); });
}

// Makes v's capacity at least `size`, at least doubling it when it grows: a short vector at once
// (its copy shorter than a piece between asks), a long one in pieces between asks
// (reserve_asking). false when stopped (v unchanged).
template <class T>
bool grow_room(std::vector<T>& v, std::size_t size, InterruptCounter& stop) {
  if (size <= v.capacity()) return true;
  if (v.size() >= 4096) return reserve_asking(v, size, stop);
  v.reserve(std::max(size, 2 * v.capacity()));
  return !stop.tick(v.size());
}

// v made `size` entries of `fill`, in pieces between asks; false when stopped.
template <class T>
bool assign_asking(std::vector<T>& v, std::size_t size, T fill, InterruptCounter& stop) {
  v.clear();
  return extend_asking(v, size, fill, stop);
}

// Thrown by a comparison of a sort that asks the probe as it compares, when it says stop.
struct SortStopped {};

// The hash tables' key, drawn once per process (from the clock and where the library lies when the
// system gives no random numbers); the second word odd, a multiplier.
std::array<std::uint64_t, 2> draw_hash_key() noexcept {
  std::array<std::uint64_t, 2> key{};
  try {
    std::random_device device;
    for (auto& k : key) k = (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
  }
  key[0] ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  key[1] ^= reinterpret_cast<std::uintptr_t>(&draw_hash_key);
  key[1] |= 1;
  return key;
}
const std::array<std::uint64_t, 2> kHashKey = draw_hash_key();

// The slot of `x` in a table of 2^(64 - shift) slots: the top bits of a keyed mix of it. A fixed
// mix (a multiply by the golden ratio, say) can be undone: a caller could give ids that all share
// a slot, and every look-up would walk all of them. With the key unknown (random per process, a
// random odd multiplier among the mixing steps) no ids chosen in advance crowd a slot more than
// random ones, whatever their pattern; ids in arithmetic progression, the common case, take about
// 1.5 probes a look-up at half load, as random ones do. (The slot is the top bits of the last
// product, every bit of the id mixed into them.)
[[gnu::always_inline]] inline std::size_t slot_of(std::uint64_t x, int shift) {
  x ^= kHashKey[0];
  x ^= x >> 32;
  x *= kHashKey[1];
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return static_cast<std::size_t>(x >> shift);
}

}  // namespace

std::size_t MotAccumulator::IdIndex::slot(std::uint64_t id) const { return slot_of(id, shift_); }

std::uint32_t MotAccumulator::IdIndex::find(std::uint64_t id) const {
  return used_ == 0 ? kNone : find_at(id, slot(id));
}

std::uint32_t MotAccumulator::IdIndex::find_at(std::uint64_t id, std::size_t from) const {
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t s = from;; s = (s + 1) & mask) {
    const std::uint32_t v = values_[s];
    if (v == kNone) return kNone;
    if (keys_[s] == id) return v < committed_ ? v : kNone;
  }
}

bool MotAccumulator::IdIndex::reserve(std::size_t more, InterruptCounter& stop) {
  staged_.reserve(more);
  // At most half full, a quarter while small (a few thousand slots, in the fastest caches): a
  // look-up then mostly ends at its first probe, without a mispredicted second.
  auto roomy = [](std::size_t entries, std::size_t capacity) {
    return (capacity <= 4096 ? 4 : 2) * entries <= capacity;
  };
  if (roomy(used_ + more, keys_.size())) return true;
  // Nothing is staged yet: the committed entries move over, cleared ones are dropped.
  std::size_t capacity = 16;
  while (!roomy(committed_ + more, capacity)) capacity *= 2;
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> values;
  keys.reserve(capacity);
  values.reserve(capacity);
  if (!sequence_asking(stop, capacity, 1, [&](std::size_t lo, std::size_t hi) {
        keys.insert(keys.end(), hi - lo, 0);
        values.insert(values.end(), hi - lo, kNone);
      }))
    return false;
  const int shift = 64 - std::countr_zero(capacity);
  const std::size_t mask = capacity - 1;
  std::size_t used = 0;
  if (!sequence_asking(stop, keys_.size(), 8, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t e = lo; e < hi; ++e) {
          if (values_[e] >= committed_) continue;  // empty or cleared
          std::size_t s = slot_of(keys_[e], shift);
          while (values[s] != kNone) s = (s + 1) & mask;
          keys[s] = keys_[e];
          values[s] = values_[e];
          ++used;
        }
      }))
    return false;
  keys_.swap(keys);
  values_.swap(values);
  shift_ = shift;
  used_ = used;
  return true;
}

std::uint32_t MotAccumulator::IdIndex::stage_at(std::uint64_t id, std::size_t from, std::uint32_t next) {
  const std::size_t mask = keys_.size() - 1;
  std::size_t s = from;
  for (; values_[s] != kNone; s = (s + 1) & mask)
    if (keys_[s] == id) {
      if (values_[s] != kCleared) return values_[s];
      break;  // staged afresh where it was cleared
    }
  if (values_[s] == kNone) {
    keys_[s] = id;
    ++used_;
  }
  values_[s] = next;
  staged_.push_back(s);
  return next;
}

void MotAccumulator::IdIndex::commit(std::uint32_t count) {
  committed_ = count;
  staged_.clear();
}

bool MotAccumulator::IdIndex::tidy(InterruptCounter& stop) {
  // From the back, so that a stop leaves the rest listed.
  while (!staged_.empty()) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(staged_.size(), stop.steps_before_ask(kIdWork)));
    for (std::size_t k = staged_.size() - len; k < staged_.size(); ++k) values_[staged_[k]] = kCleared;
    staged_.resize(staged_.size() - len);
    if (stop.tick(interrupt_work({len, kIdWork}))) return false;
  }
  return true;
}

bool MotAccumulator::IdTable::stage(std::span<const std::uint64_t> listed, std::span<std::uint32_t> dense,
                                    std::size_t fresh, InterruptCounter& stop) {
  if (fresh == 0) return true;
  if (!index.reserve(fresh, stop) || !reserve_asking(ids, ids.size() + fresh, stop) ||
      !reserve_asking(frames, frames.size() + fresh, stop))
    return false;
  // In a large table the slots of the new ids kAhead places on are found and fetched ahead.
  const bool ahead = index.large();
  std::array<std::size_t, kAhead> slots{};
  auto fetch = [&](std::size_t j) {
    if (j < listed.size() && dense[j] == kNone) index.fetch(slots[j % kAhead] = index.slot(listed[j]));
  };
  if (ahead)
    for (std::size_t j = 0; j < kAhead; ++j) fetch(j);
  return sequence_asking(stop, listed.size(), kIdWork, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const bool listed_first = dense[i] == kNone;
      const std::size_t s = ahead && listed_first ? slots[i % kAhead] : 0;
      if (ahead) fetch(i + kAhead);
      if (!listed_first) continue;
      const auto next = static_cast<std::uint32_t>(ids.size());
      dense[i] = ahead ? index.stage_at(listed[i], s, next) : index.stage(listed[i], next);
      if (dense[i] == next) {
        ids.push_back(listed[i]);
        frames.push_back(0);
      }
    }
  });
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

bool MotAccumulator::PairRows::reserve(std::size_t rows, InterruptCounter& stop) {
  constexpr std::size_t block = std::size_t{1} << kBlockBits;
  while (blocks_.size() * block < rows) {
    blocks_.push_back(std::make_unique<PairRow[]>(block));
    if (stop.tick(4 * block)) return false;
  }
  return true;
}

namespace {

// A long pair row's positions by hypothesis: open addressing, linear probing, at most half full;
// a slot holds hypothesis << 32 | position, or kEmptySlot. Dense indices stay below 2^32 - 2, so no
// slot in use is all ones.
constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};
// Rows up to this long are looked up through the scratch's position table (a write per entry of
// the row), longer ones through their index when the frame pairs the object with far fewer
// hypotheses than the row holds.
constexpr std::size_t kIndexedRow = 64;

int index_shift(const std::vector<std::uint64_t>& index) { return 64 - std::countr_zero(index.size()); }

// The position of hypothesis `h` in the row of `index`, or kNone.
std::uint32_t index_find(const std::vector<std::uint64_t>& index, std::uint32_t h) {
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  const std::size_t mask = index.size() - 1;
  for (std::size_t s = slot_of(h, index_shift(index));; s = (s + 1) & mask) {
    const std::uint64_t e = index[s];
    if (e == kEmptySlot) return none;
    if (e >> 32 == h) return static_cast<std::uint32_t>(e);
  }
}

// Enters hypothesis `h` at `position` (a slot is free: the index is at most half full).
void index_insert(std::vector<std::uint64_t>& index, std::uint32_t h, std::uint32_t position) {
  const std::size_t mask = index.size() - 1;
  std::size_t s = slot_of(h, index_shift(index));
  while (index[s] != kEmptySlot) s = (s + 1) & mask;
  index[s] = std::uint64_t{h} << 32 | position;
}

}  // namespace

bool MotAccumulator::stage_frame(std::span<const std::uint64_t> object_ids,
                                 std::span<const std::uint64_t> hypothesis_ids, std::size_t fresh_objects,
                                 std::size_t fresh_hyps, std::span<const double* const> dense, const SparseCostMatrix* finite,
                                 InterruptCounter& stop) {
  Scratch& sc = *scratch_;
  // Dense indices stay below the two marks of the index; a frame that would pass them is refused
  // before anything is staged.
  constexpr std::size_t limit = kNone - 1;
  if (fresh_objects > limit - objects_.ids.size() || fresh_hyps > limit - hypotheses_.ids.size())
    throw std::length_error("too many distinct MOT ids");
  if (!objects_.stage(object_ids, sc.objects, fresh_objects, stop) ||
      !hypotheses_.stage(hypothesis_ids, sc.hypotheses, fresh_hyps, stop))
    return false;
  const std::size_t P = objects_.ids.size(), Q = hypotheses_.ids.size();
  return extend_asking(last_match_, P, kNone, stop) && extend_asking<std::uint64_t>(last_seen_, P, 0, stop) &&
         extend_asking(seen_before_, P, char{0}, stop) && pairs_.reserve(P, stop) &&
         extend_asking<std::uint64_t>(sc.object_epoch, P, 0, stop) &&
         extend_asking<std::uint64_t>(sc.hyp_epoch, Q, 0, stop) &&
         extend_asking<std::uint32_t>(sc.row_position, Q, 0, stop) && stage_pairs(dense, finite, stop);
}

bool MotAccumulator::stage_pairs(std::span<const double* const> dense, const SparseCostMatrix* finite,
                                 InterruptCounter& stop) {
  Scratch& sc = *scratch_;
  const std::size_t n = sc.objects.size(), m = sc.hypotheses.size();
  const std::uint32_t* oi = sc.objects.data();
  const std::uint32_t* hi = sc.hypotheses.data();
  // The distinct ids listed: an id listed twice counts once.
  bool repeated_object = false;
  sc.listed_objects.clear();
  sc.listed_objects.reserve(n);
  sc.listed_hyps.clear();
  sc.listed_hyps.reserve(m);
  if (!sequence_asking(stop, n, 4, [&](std::size_t lo, std::size_t end) {
        for (std::size_t i = lo; i < end; ++i) {
          if (sc.object_epoch[oi[i]] == sc.epoch) {
            repeated_object = true;
            continue;
          }
          sc.object_epoch[oi[i]] = sc.epoch;
          sc.listed_objects.push_back(oi[i]);
        }
      }) ||
      !sequence_asking(stop, m, 4, [&](std::size_t lo, std::size_t end) {
        for (std::size_t j = lo; j < end; ++j) {
          if (sc.hyp_epoch[hi[j]] == sc.epoch) continue;
          sc.hyp_epoch[hi[j]] = sc.epoch;
          sc.listed_hyps.push_back(hi[j]);
        }
      }))
    return false;
  // The sorts ask the probe as they compare.
  auto ascending = [&stop](auto key) {
    return [&stop, key](std::uint32_t a, std::uint32_t b) {
      if (stop.tick(4)) throw SortStopped{};
      return key(a) < key(b);
    };
  };
  auto indices = [&stop](std::vector<std::uint32_t>& v, std::size_t count) {
    v.clear();
    v.reserve(count);
    return sequence_asking(stop, count, 1, [&](std::size_t lo, std::size_t end) {
      for (std::size_t k = lo; k < end; ++k) v.push_back(static_cast<std::uint32_t>(k));
    });
  };
  std::vector<std::uint32_t>& columns = sc.columns;
  std::vector<std::uint32_t>& order = sc.order;
  std::vector<std::uint32_t>& keys = sc.keys;
  std::vector<std::uint32_t>& sorted_hyps = sc.sorted_hyps;
  sc.bumps.clear();
  sc.appended.clear();
  sc.append_runs.clear();
  sc.append_runs.reserve(n);
  // The rarer steps of an object's pairs, kept out of the loop's way. Through the index of a long
  // row looked up for few keys: the keys found are listed to be counted again, the others moved to
  // the front of `keys` (`fresh` of them); false when stopped.
  auto look_up_by_index = [&](PairRow& row, std::uint32_t object, std::size_t present, std::uint64_t& work,
                              std::size_t& fresh) __attribute__((noinline)) {
    if (row_index_.size() <= object) row_index_.resize(object + 1);
    std::vector<std::uint64_t>& index = row_index_[object];
    if (index.empty()) {
      // Made once, for this and every later look-up (a write per entry, as one table fill).
      if (!index_rows(row, index, present + keys.size(), stop)) return false;
      work += present;
    }
    for (std::uint32_t key : keys) {
      const std::uint32_t at = index_find(index, key);
      if (at != kNone)
        sc.bumps.emplace_back(object, at);
      else
        keys[fresh++] = key;
    }
    return true;
  };
  // When not all keys are in the row: the bumps listed from `bumps` on kept for those that are, the
  // others moved to the front of `keys`; their count.
  auto split_new = [&](const PairRow& row, std::uint32_t object, std::size_t present,
                       std::size_t bumps) __attribute__((noinline)) {
    const std::uint32_t* position = sc.row_position.data();
    std::size_t w = bumps, fresh = 0;
    for (std::uint32_t key : keys) {
      const std::uint32_t at = position[key];
      if (at < present && row.hyps[at] == key)
        sc.bumps[w++] = {object, at};
      else
        keys[fresh++] = key;
    }
    sc.bumps.resize(w);
    return fresh;
  };
  // Room for the `fresh` new pairs at the front of `keys` (a row that grows at least doubles, so
  // that a pair's share of the copies stays bounded) and in the row's index if it has one: the
  // commit appends them without allocating. Room made for an update that then stops stays, empty.
  // false when stopped.
  auto stage_new = [&](PairRow& row, std::uint32_t object, std::size_t present, std::size_t fresh,
                       std::uint64_t& work) __attribute__((noinline)) {
    const std::size_t size = present + fresh;
    if (!grow_room(sc.appended, sc.appended.size() + fresh, stop) || !grow_room(row.hyps, size, stop) ||
        !grow_room(row.counts, size, stop))
      return false;
    if (object < row_index_.size() && !row_index_[object].empty() && 2 * size > row_index_[object].size() &&
        !index_rows(row, row_index_[object], size, stop))
      return false;
    sc.appended.insert(sc.appended.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(fresh));
    sc.append_runs.emplace_back(object, static_cast<std::uint32_t>(fresh));
    work += fresh;
    return true;
  };
  try {
    // A dense frame's columns in ascending hypothesis order (each id in listed order), so that
    // its rows' finite pairs come out ascending; a sparse frame's few pairs per row are sorted
    // instead.
    if (!finite) {
      if (!indices(columns, m)) return false;
      std::stable_sort(columns.begin(), columns.end(), ascending([hi](std::uint32_t j) { return hi[j]; }));
      sorted_hyps.clear();
      sorted_hyps.reserve(m);
      for (std::uint32_t j : columns) sorted_hyps.push_back(hi[j]);
    }
    // Rows grouped by object (each in listed order) when an object is listed twice, so that the
    // pair is counted once.
    if (!indices(order, n)) return false;
    if (repeated_object)
      std::stable_sort(order.begin(), order.end(), ascending([oi](std::uint32_t i) { return oi[i]; }));
    for (std::size_t g = 0; g < n;) {
      const std::uint32_t object = oi[order[g]];
      keys.clear();
      std::size_t end = g;
      std::uint64_t work = kRowWork;
      for (; end < n && oi[order[end]] == object; ++end) {
        const std::size_t i = order[end];
        if (finite) {
          for (std::size_t e = finite->start[i]; e < finite->start[i + 1]; ++e) keys.push_back(hi[finite->col[e]]);
          work += finite->start[i + 1] - finite->start[i];
        } else {
          // Every column written, the next write moved past a finite one only.
          const double* d = dense[i];
          std::size_t w = keys.size();
          keys.resize(w + m);
          for (std::size_t c = 0; c < m; ++c) {
            keys[w] = sorted_hyps[c];
            w += std::isfinite(d[columns[c]]) ? 1 : 0;
          }
          keys.resize(w);
          work += m;
        }
      }
      if (finite || end - g > 1) std::sort(keys.begin(), keys.end(), ascending([](std::uint32_t k) { return k; }));
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      g = end;
      if (keys.empty()) {
        if (stop.tick(work)) return false;
        continue;
      }
      // Each key's position in the object's row: a key present is counted again at the commit,
      // a new one (moved to the front of `keys`) appended. The positions are found through a
      // table of the row's (filled afresh per row; an entry left by another row is told by the
      // row's hypothesis there), or, in a row much longer than the keys, through its index.
      PairRow& row = pairs_[object];
      const std::size_t present = row.hyps.size();
      const std::size_t bumps = sc.bumps.size();
      if (!reserve_asking(sc.bumps, bumps + keys.size(), stop)) return false;
      std::size_t fresh = 0;
      if (present > kIndexedRow && present > 8 * keys.size()) {
        work += keys.size() * 8;
        if (!look_up_by_index(row, object, present, work, fresh)) return false;
      } else if (present == 0) {
        fresh = keys.size();
      } else {
        // Without a branch on the keys while all are present (a frame of known pairs).
        work += present;
        std::uint32_t* position = sc.row_position.data();
        const std::uint32_t* hyps = row.hyps.data();
        for (std::size_t a = 0; a < present; ++a) position[hyps[a]] = static_cast<std::uint32_t>(a);
        sc.bumps.resize(bumps + keys.size());
        std::pair<std::uint32_t, std::uint32_t>* out = sc.bumps.data() + bumps;
        unsigned missing = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
          const std::uint32_t at = position[keys[k]];
          const bool inside = at < present;
          missing |= static_cast<unsigned>(!inside) | static_cast<unsigned>(hyps[inside ? at : 0] != keys[k]);
          out[k] = {object, at};
        }
        if (missing) fresh = split_new(row, object, present, bumps);
      }
      if (fresh > 0 && !stage_new(row, object, present, fresh, work)) return false;
      if (stop.tick(work)) return false;
    }
  } catch (const SortStopped&) {
    return false;
  }
  return true;
}

bool MotAccumulator::index_rows(const PairRow& row, std::vector<std::uint64_t>& row_index, std::size_t entries,
                                InterruptCounter& stop) {
  // A new index, filled in pieces between asks, takes the old one's place (a stop leaves the row
  // as it was).
  std::size_t capacity = 16;
  while (capacity < 2 * entries) capacity *= 2;
  std::vector<std::uint64_t> index;
  index.reserve(capacity);
  if (!sequence_asking(stop, capacity, 1, [&](std::size_t lo, std::size_t hi) { index.insert(index.end(), hi - lo, kEmptySlot); }) ||
      !sequence_asking(stop, row.hyps.size(), 8, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t a = lo; a < hi; ++a) index_insert(index, row.hyps[a], static_cast<std::uint32_t>(a));
      }))
    return false;
  row_index.swap(index);
  return true;
}

bool MotAccumulator::tidy(InterruptCounter& stop) {
  return objects_.index.tidy(stop) && hypotheses_.index.tidy(stop);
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

// The entries of the caller's rows read between two checks that they are still where they were
// (and two ticks of the interrupt counter).
constexpr std::size_t kRowsPiece = 4096;

// The caller's rows of a frame, and the check that they are still where they were, made before
// each piece of them is read.
struct HeldRows {
  const double* const* rows;
  MotAccumulator::RowsHeld held;
  const void* context;
  void check() const {
    if (held) held(context);
  }
};

// Appends the finite entries of rows [0, n) (m entries each) to `out` row by row (its `start`
// sized n + 1), while there are at most `most` of them; false, with `out` part-filled, as soon as
// there are more.
using FiniteRowsFn = bool (*)(const HeldRows& rows, std::size_t n, std::size_t m, std::size_t most,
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
[[gnu::always_inline]] inline bool finite_rows_with(const HeldRows& held, std::size_t n, std::size_t m,
                                                    std::size_t most, SparseCostMatrix& out, InterruptCounter& stop,
                                                    bool& interrupted, Block block) {
  // Room for them all, made between asks (the entries are then written in place).
  out.col.clear();
  out.value.clear();
  if (!extend_asking<std::uint32_t>(out.col, most + 1, 0, stop) || !extend_asking(out.value, most + 1, 0.0, stop))
    return !(interrupted = true);
  std::size_t w = 0;
  bool room = true;
  // The rows in pieces of about kRowsPiece entries, each read after a check, the probe ticked
  // between them.
  const std::size_t row_work = std::max<std::size_t>(m, 1), piece = std::max<std::size_t>(1, kRowsPiece / row_work);
  for (std::size_t i = 0; i < n && room;) {
    const std::size_t start = i, end = std::min(n, i + piece);
    held.check();
    for (; i < end && room; ++i) {
      room = block(held.rows[i], out.col.data(), out.value.data(), w);
      out.start[i + 1] = w;
    }
    if (stop.tick((i - start) * row_work)) return !(interrupted = true);
  }
  out.col.resize(w);
  out.value.resize(w);
  return room;
}

bool finite_rows_scalar(const HeldRows& rows, std::size_t n, std::size_t m, std::size_t most,
                        SparseCostMatrix& out, InterruptCounter& stop, bool& interrupted) {
  return finite_rows_with(rows, n, m, most, out, stop, interrupted,
                          [&](const double* row, std::uint32_t* col, double* value, std::size_t& w) {
                            return put_finite(row, 0, m, col, value, w, most);
                          });
}

// Eight entries at a time: a finite one has an exponent below all ones.
[[gnu::target("avx512f")]] bool finite_rows_avx512(const HeldRows& rows, std::size_t n, std::size_t m,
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

[[gnu::target("avx2")]] bool finite_rows_avx2(const HeldRows& rows, std::size_t n, std::size_t m,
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

std::optional<DaemonError> mot_shape_error(std::size_t objects, std::size_t hypotheses,
                                           std::span<const std::size_t> row_lengths) {
  const std::size_t first = row_lengths.empty() ? 0 : row_lengths[0];
  if (row_lengths.size() != objects) return DaemonError::mot_shape(objects, hypotheses, row_lengths.size(), first);
  const auto other = std::find_if(row_lengths.begin(), row_lengths.end(), [&](std::size_t l) { return l != hypotheses; });
  if (other == row_lengths.end()) return std::nullopt;
  // Rows that share a length are a matrix of another shape; in a ragged one, the row named is
  // the first that does not fit.
  if (std::all_of(row_lengths.begin(), row_lengths.end(), [&](std::size_t l) { return l == first; }))
    return DaemonError::mot_shape(objects, hypotheses, objects, first);
  return DaemonError::mot_row_length(objects, hypotheses, static_cast<std::size_t>(other - row_lengths.begin()), *other);
}

std::expected<void, DaemonError> MotAccumulator::update(
    std::uint64_t frame_id, std::span<const std::uint64_t> object_ids,
    std::span<const std::uint64_t> hypothesis_ids, const std::vector<std::vector<double>>& distances) {
  const std::size_t n = object_ids.size(), m = hypothesis_ids.size();
  bool shape_ok = distances.size() == n;
  for (const auto& row : distances) shape_ok = shape_ok && row.size() == m;
  if (!shape_ok) {
    std::vector<std::size_t> lengths;
    lengths.reserve(distances.size());
    for (const auto& row : distances) lengths.push_back(row.size());
    return std::unexpected(*mot_shape_error(n, m, lengths));
  }
  std::vector<const double*> rows;
  rows.reserve(n);
  InterruptCounter stop;
  if (!sequence_asking(stop, n, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) rows.push_back(distances[i].data());
      }))
    return std::unexpected(DaemonError::interrupted());
  return update(frame_id, object_ids, hypothesis_ids, rows, m);
}

std::expected<void, DaemonError> MotAccumulator::update(std::uint64_t frame_id,
                                                        std::span<const std::uint64_t> object_ids,
                                                        std::span<const std::uint64_t> hypothesis_ids,
                                                        std::span<const double* const> rows, std::size_t cols,
                                                        RowsHeld rows_held, const void* context) {
  const std::size_t n = object_ids.size(), m = hypothesis_ids.size();
  if (rows.size() != n || (n > 0 && cols != m))
    return std::unexpected(DaemonError::mot_shape(n, m, rows.size(), rows.empty() ? 0 : cols));

  // Per id: the update's scratch (dense indices, marks, flags, the finite entries and the rest
  // while at most two per id, the blocks of the rest's solve) and what the accumulator keeps for
  // a new id (its table slot, counts and last match); a dense frame asks for its matrices below.
  require_memory(size_sum({n, m}), kUpdateBytesPerId);

  // Matches are found first and the accumulator changes only after the assignment is solved and
  // the frame is staged, so an interrupted update leaves it as it was. Continuing an object's last
  // match records it without changing its last match, so the frame's matches can all be recorded
  // afterwards.
  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  Scratch& sc = *scratch_;
  ++sc.epoch;
  InterruptCounter stop;
  // What an earlier update left first (see tidy).
  if (!tidy(stop)) return std::unexpected(DaemonError::interrupted());
  // The ids' dense indices (kNone for ids not seen before, which have no last match). The
  // scratch's arrays of a frame's length are written between asks too: a frame of millions of
  // ids takes them from fresh pages.
  constexpr std::size_t kChunk = 4096;  // ids handled between two asks
  std::size_t fresh_objects = 0, fresh_hyps = 0;
  auto look_up = [&](const IdTable& table, std::span<const std::uint64_t> ids, std::vector<std::uint32_t>& dense,
                     std::size_t& fresh) {
    dense.clear();
    dense.reserve(ids.size());
    const IdIndex& index = table.index;
    if (!index.large()) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i % kChunk == 0 && stop.tick(kChunk)) return false;
        dense.push_back(index.find(ids[i]));
        fresh += dense.back() == kNone ? 1 : 0;
      }
      return true;
    }
    // A large table: each id's slot found and fetched kAhead ids ahead.
    std::array<std::size_t, kAhead> slots{};
    auto fetch = [&](std::size_t j) {
      if (j < ids.size()) index.fetch(slots[j % kAhead] = index.slot(ids[j]));
    };
    for (std::size_t j = 0; j < kAhead; ++j) fetch(j);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % kChunk == 0 && stop.tick(kChunk)) return false;
      const std::size_t s = slots[i % kAhead];
      fetch(i + kAhead);
      dense.push_back(index.find_at(ids[i], s));
      fresh += dense.back() == kNone ? 1 : 0;
    }
    return true;
  };
  if (!look_up(objects_, object_ids, sc.objects, fresh_objects) ||
      !look_up(hypotheses_, hypothesis_ids, sc.hypotheses, fresh_hyps))
    return std::unexpected(DaemonError::interrupted());

  // The frame is read here, and only here: its finite entries while they are few (a gated frame
  // has about one per row), else a copy of it, a dense matrix. Each piece of the rows is read
  // after the caller's check that they are still where they were (an ask may have run the
  // caller's code); from the end of this read on, the update reads only what it made.
  const HeldRows held{rows.data(), rows_held, context};
  SparseCostMatrix& finite = sc.finite;
  finite.rows = n;
  finite.cols = m;
  if (!assign_asking<std::size_t>(finite.start, n + 1, 0, stop)) return std::unexpected(DaemonError::interrupted());
  bool interrupted = false;
  const bool sparse = finite_rows_for_this_processor()(held, n, m, 2 * (n + m) + 16, finite, stop, interrupted);
  if (interrupted) return std::unexpected(DaemonError::interrupted());
  CostMatrix frame;
  if (!sparse) {
    require_memory(size_product({n, m}), sizeof(double));
    frame.rows = n;
    frame.cols = m;
    frame.data.reserve(n * m);
    // Bands of about kRowsPiece entries, each read after a check (and its fresh pages taken between
    // asks).
    const std::size_t band = std::max<std::size_t>(1, kRowsPiece / m);
    for (std::size_t i0 = 0; i0 < n; i0 += band) {
      const std::size_t i1 = std::min(n, i0 + band);
      if (stop.tick((i1 - i0) * m)) return std::unexpected(DaemonError::interrupted());
      held.check();
      for (std::size_t i = i0; i < i1; ++i) frame.data.insert(frame.data.end(), rows[i], rows[i] + m);
    }
  }
  // The copy's rows, for the staging of its pairs.
  std::vector<const double*>& frame_rows = sc.frame_rows;
  frame_rows.clear();
  if (!sparse && !sequence_asking(stop, n, 1, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) frame_rows.push_back(frame.data.data() + i * m);
      }))
    return std::unexpected(DaemonError::interrupted());
  // The frame's distance of object i and hypothesis j (NaN for a pair a sparse frame does not list).
  // Each object's row is looked up twice at most (its continuation, its match), so a sparse frame's
  // rows are walked: as much work as its finite entries.
  auto distance = [&](std::size_t i, std::size_t j) __attribute__((always_inline)) {
    if (!sparse) return frame.at(i, j);
    const std::size_t first = finite.start[i], end = finite.start[i + 1];
    if (first < end && finite.col[first] == j) return finite.value[first];  // a gated row's one entry
    for (std::size_t e = first + 1; e < end; ++e)
      if (finite.col[e] == j) return finite.value[e];
    return kNaN;
  };

  // Continuation: each object's last hypothesis, at its first unmatched column in this frame.
  std::vector<char>& object_matched = sc.object_matched;
  std::vector<char>& hypothesis_matched = sc.hypothesis_matched;
  if (!assign_asking(object_matched, n, char{0}, stop) || !assign_asking(hypothesis_matched, m, char{0}, stop) ||
      !extend_asking<std::uint64_t>(sc.head_epoch, hypotheses_.ids.size(), 0, stop) ||
      !extend_asking<std::uint32_t>(sc.head, hypotheses_.ids.size(), 0, stop) ||
      !assign_asking<std::uint32_t>(sc.next_same, m, 0, stop))
    return std::unexpected(DaemonError::interrupted());
  for (std::size_t j = m; j-- > 0;) {
    if (j % kChunk == 0 && stop.tick(kChunk)) return std::unexpected(DaemonError::interrupted());
    const std::uint32_t h = sc.hypotheses[j];
    if (h == kNone) continue;
    sc.next_same[j] = sc.head_epoch[h] == sc.epoch ? sc.head[h] : kNone;
    sc.head[h] = static_cast<std::uint32_t>(j);
    sc.head_epoch[h] = sc.epoch;
  }
  auto& continued = sc.continued;
  continued.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kChunk == 0 && stop.tick(kChunk)) return std::unexpected(DaemonError::interrupted());
    const std::uint32_t o = sc.objects[i];
    if (o == kNone) continue;
    const std::uint32_t h = last_match_[o];
    if (h == kNone || sc.head_epoch[h] != sc.epoch) continue;
    std::uint32_t j = sc.head[h];
    while (j != kNone && hypothesis_matched[j]) j = sc.next_same[j];
    if (j == kNone) continue;
    if (const double d = distance(i, j); std::isfinite(d)) {
      continued.push_back({i, j, d});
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
    if (!assign_asking<std::size_t>(rest.start, n + 1, 0, stop)) return std::unexpected(DaemonError::interrupted());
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
  } else if (any_matched) {
    require_memory(size_product({n, m}), 2 * sizeof(double));  // the rest and the solver's working copy
    // The frame's rows, a matched object's all NaN, then NaN at the matched hypotheses' columns.
    std::vector<std::uint32_t>& matched_columns = sc.keys;
    matched_columns.clear();
    for (const auto& c : continued) matched_columns.push_back(static_cast<std::uint32_t>(c.hypothesis));
    CostMatrix rest;
    rest.rows = n;
    rest.cols = m;
    rest.data.reserve(n * m);
    for (std::size_t i = 0; i < n; ++i) {
      if (stop.tick(m)) return std::unexpected(DaemonError::interrupted());
      if (object_matched[i]) {
        rest.data.insert(rest.data.end(), m, kNaN);
        continue;
      }
      const double* d = &frame.at(i, 0);
      rest.data.insert(rest.data.end(), d, d + m);
      double* row = &rest.data[i * m];
      for (std::uint32_t j : matched_columns) row[j] = kNaN;
    }
    solved = solve_assignment(rest, stop);
  } else {
    require_memory(size_product({n, m}), sizeof(double));  // the solver's working copy
    solved = solve_assignment(frame, stop);
  }
  if (!solved) return std::unexpected(std::move(solved.error()));
  // A stop, or an allocation the system refuses while staging, leaves the tables as they were.
  bool staged = false;
  try {
    staged = stage_frame(object_ids, hypothesis_ids, fresh_objects, fresh_hyps, frame_rows, sparse ? &finite : nullptr,
                         stop);
  } catch (...) {
    objects_.unstage();
    hypotheses_.unstage();
    throw;
  }
  if (!staged) {
    objects_.unstage();
    hypotheses_.unstage();
    return std::unexpected(DaemonError::interrupted());
  }

  // The frame is recorded, with a write per listed id and per pair: its ids join the tables, then
  // counts, matches and last frames.
  objects_.commit();
  hypotheses_.commit();
  for (std::uint32_t o : sc.listed_objects) ++objects_.frames[o];
  for (std::uint32_t h : sc.listed_hyps) ++hypotheses_.frames[h];
  for (const auto& [o, at] : sc.bumps) ++pairs_[o].counts[at];
  const std::uint32_t* appended = sc.appended.data();
  for (const auto& [o, count] : sc.append_runs) {
    PairRow& row = pairs_[o];
    const auto at = static_cast<std::uint32_t>(row.hyps.size());
    row.hyps.insert(row.hyps.end(), appended, appended + count);  // within the room made while staging
    row.counts.insert(row.counts.end(), count, 1);
    if (o < row_index_.size() && !row_index_[o].empty())
      for (std::uint32_t k = 0; k < count; ++k) index_insert(row_index_[o], appended[k], at + k);
    appended += count;
  }

  for (const auto& c : continued) record_match(sc.objects[c.object], sc.hypotheses[c.hypothesis], frame_id, c.distance);
  for (const auto& [i, j] : *solved) {
    record_match(sc.objects[i], sc.hypotheses[j], frame_id, distance(i, j));
    object_matched[i] = hypothesis_matched[j] = 1;
  }

  for (char f : object_matched) num_misses_ += f ? 0 : 1;
  for (char f : hypothesis_matched) num_false_positives_ += f ? 0 : 1;
  for (std::uint32_t o : sc.listed_objects) {
    last_seen_[o] = frame_id;
    seen_before_[o] = 1;
  }
  return {};
}

Blocks MotAccumulator::pair_blocks() const {
  const std::size_t P = objects_.ids.size(), Q = hypotheses_.ids.size();
  DisjointSets sets(P + Q);
  std::vector<char> touched(P + Q, 0);
  for (std::size_t o = 0; o < P; ++o)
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
  for (std::size_t o = 0; o < P; ++o) {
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
