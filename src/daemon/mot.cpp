#include "daemon/mot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velk::daemon {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Maximum and minimum that ignore a NaN operand.
double fmax_nan(double a, double b) { return std::fmax(a, b); }
double fmin_nan(double a, double b) { return std::fmin(a, b); }

double box_area(const Box& b) {
  return std::max((b[0] + b[2]) - b[0], 0.0) * std::max((b[1] + b[3]) - b[1], 0.0);
}

std::vector<std::uint64_t> distinct(std::span<const std::uint64_t> ids) {
  std::vector<std::uint64_t> d(ids.begin(), ids.end());
  std::sort(d.begin(), d.end());
  d.erase(std::unique(d.begin(), d.end()), d.end());
  return d;
}

}  // namespace

std::vector<std::vector<double>> iou_distance_matrix(std::span<const Box> objects,
                                                     std::span<const Box> hypotheses,
                                                     double max_iou_distance) {
  std::vector<std::vector<double>> out;
  if (objects.empty() || hypotheses.empty()) return out;
  out.reserve(objects.size());
  for (const Box& o : objects) {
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

void MotAccumulator::record_match(std::uint64_t object_id, std::uint64_t hypothesis_id,
                                  std::uint64_t frame_id, double distance) {
  bool is_switch = false;
  auto it = last_match_.find(object_id);
  if (it != last_match_.end() && it->second != hypothesis_id) {
    is_switch = true;
    if (max_switch_time_) {
      auto seen = last_seen_.find(object_id);
      if (seen != last_seen_.end()) {
        const std::uint64_t gap = frame_id > seen->second ? frame_id - seen->second : 0;
        if (gap > *max_switch_time_) is_switch = false;
      }
    }
  }
  if (is_switch)
    ++num_switches_;
  else
    ++num_matches_;
  total_distance_ += distance;
  last_match_[object_id] = hypothesis_id;
}

std::expected<void, DaemonError> MotAccumulator::update(
    std::uint64_t frame_id, std::span<const std::uint64_t> object_ids,
    std::span<const std::uint64_t> hypothesis_ids, const std::vector<std::vector<double>>& distances) {
  const std::size_t n = object_ids.size(), m = hypothesis_ids.size();
  bool shape_ok = distances.size() == n;
  for (const auto& row : distances) shape_ok = shape_ok && row.size() == m;
  if (!shape_ok)
    return std::unexpected(DaemonError::mot_shape(n, m, distances.size(),
                                                  distances.empty() ? 0 : distances[0].size()));

  // Matches are found first and the accumulator changes only after the assignment is solved,
  // so an interrupted update leaves it as it was. Continuing an object's last match records it
  // without changing its last match, so the frame's matches can all be recorded afterwards.
  std::vector<char> object_matched(n, 0), hypothesis_matched(m, 0);
  std::vector<std::pair<std::size_t, std::size_t>> continued;
  for (std::size_t i = 0; i < n; ++i) {
    auto it = last_match_.find(object_ids[i]);
    if (it == last_match_.end()) continue;
    const std::uint64_t h = it->second;
    for (std::size_t j = 0; j < m; ++j) {
      if (hypothesis_matched[j] || hypothesis_ids[j] != h) continue;
      if (std::isfinite(distances[i][j])) {
        continued.emplace_back(i, j);
        object_matched[i] = hypothesis_matched[j] = 1;
      }
      break;
    }
  }
  const bool any_matched = !continued.empty();
  CostMatrix rest(n, m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j)
      rest.at(i, j) = any_matched && (object_matched[i] || hypothesis_matched[j]) ? kNaN : distances[i][j];
  auto solved = solve_assignment(rest);
  if (!solved) return std::unexpected(std::move(solved.error()));

  const std::vector<std::uint64_t> objects = distinct(object_ids), hypotheses = distinct(hypothesis_ids);
  for (std::uint64_t id : objects) ++object_frame_counts_[id];
  for (std::uint64_t id : hypotheses) ++hypothesis_frame_counts_[id];

  // Each pair with a finite distance counts once per update; with no repeated id every (i, j)
  // is its own pair.
  const bool repeats = objects.size() != n || hypotheses.size() != m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j)
      if (std::isfinite(distances[i][j])) {
        if (repeats)
          pairs.emplace_back(object_ids[i], hypothesis_ids[j]);
        else
          ++pair_frame_counts_[{object_ids[i], hypothesis_ids[j]}];
      }
  if (repeats) {
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const auto& pr : pairs) ++pair_frame_counts_[pr];
  }

  for (const auto& [i, j] : continued) record_match(object_ids[i], hypothesis_ids[j], frame_id, distances[i][j]);
  for (const auto& [i, j] : *solved) {
    record_match(object_ids[i], hypothesis_ids[j], frame_id, distances[i][j]);
    object_matched[i] = hypothesis_matched[j] = 1;
  }

  for (char f : object_matched) num_misses_ += f ? 0 : 1;
  for (char f : hypothesis_matched) num_false_positives_ += f ? 0 : 1;
  for (std::uint64_t id : object_ids) last_seen_[id] = frame_id;
  return {};
}

std::optional<std::size_t> MotAccumulator::summary_bytes() const {
  const std::size_t side = object_frame_counts_.size() + hypothesis_frame_counts_.size();
  std::size_t cells;
  if (__builtin_mul_overflow(side, side, &cells)) return std::nullopt;
  std::size_t bytes;
  // FP, FN and the cost matrix (with the solver's copy).
  if (__builtin_mul_overflow(cells, 4 * sizeof(double), &bytes)) return std::nullopt;
  return bytes;
}

std::expected<MotSummary, DaemonError> MotAccumulator::summary() const {
  MotSummary s;
  std::uint64_t num_objects = 0, num_predictions = 0;
  for (const auto& [id, c] : object_frame_counts_) num_objects += c;
  for (const auto& [id, c] : hypothesis_frame_counts_) num_predictions += c;
  const double errors = static_cast<double>(num_misses_ + num_switches_ + num_false_positives_);
  s.mota = 1.0 - errors / static_cast<double>(num_objects);
  s.motp = total_distance_ / static_cast<double>(num_matches_ + num_switches_);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> objs(object_frame_counts_.begin(),
                                                            object_frame_counts_.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> hyps(hypothesis_frame_counts_.begin(),
                                                            hypothesis_frame_counts_.end());
  std::sort(objs.begin(), objs.end());
  std::sort(hyps.begin(), hyps.end());
  const std::size_t P = objs.size(), Q = hyps.size(), S = P + Q;
  CostMatrix fp(S, S), fn(S, S);
  for (std::size_t c = 0; c < Q; ++c)
    for (std::size_t j = 0; j < Q; ++j) fp.at(P + c, j) = kNaN;
  for (std::size_t r = 0; r < P; ++r)
    for (std::size_t c = 0; c < Q; ++c) fp.at(r, c) = static_cast<double>(hyps[c].second);
  for (std::size_t c = 0; c < Q; ++c) fp.at(P + c, c) = static_cast<double>(hyps[c].second);
  for (std::size_t r = 0; r < P; ++r)
    for (std::size_t j = 0; j < P; ++j) fn.at(r, Q + j) = kNaN;
  for (std::size_t r = 0; r < P; ++r) {
    const double oc = static_cast<double>(objs[r].second);
    for (std::size_t c = 0; c < Q; ++c) fn.at(r, c) = oc;
    fn.at(r, Q + r) = oc;
  }
  auto find = [](const auto& v, std::uint64_t id) -> std::optional<std::size_t> {
    auto it = std::lower_bound(v.begin(), v.end(), id,
                               [](const auto& e, std::uint64_t x) { return e.first < x; });
    if (it == v.end() || it->first != id) return std::nullopt;
    return static_cast<std::size_t>(it - v.begin());
  };
  for (const auto& [pr, k] : pair_frame_counts_) {
    const auto r = find(objs, pr.first);
    const auto c = find(hyps, pr.second);
    if (!r || !c) continue;
    fp.at(*r, *c) -= static_cast<double>(k);
    fn.at(*r, *c) -= static_cast<double>(k);
  }
  CostMatrix cost(S, S);
  for (std::size_t e = 0; e < cost.data.size(); ++e) cost.data[e] = fp.data[e] + fn.data[e];
  auto solved = solve_assignment(cost);
  if (!solved) return std::unexpected(std::move(solved.error()));
  double idfn = 0.0;
  for (const auto& [r, c] : *solved) idfn += fn.at(r, c);
  s.idf1 = 2.0 * (static_cast<double>(num_objects) - idfn) /
           static_cast<double>(num_objects + num_predictions);

  s.num_matches = num_matches_;
  s.num_switches = num_switches_;
  s.num_misses = num_misses_;
  s.num_false_positives = num_false_positives_;
  s.num_objects = num_objects;
  return s;
}

}  // namespace velk::daemon
