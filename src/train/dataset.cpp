/*
 * Builds synthetic object-tracking sequences and packs each frame as one detection row per object.
 * generate_temporal_clevr_n takes every draw from one Seed in a fixed order: start positions,
 * velocities, appearance vectors, reversal frames, visibility, swap frames, then per-frame noise
 * and swap partners. In each frame it may reverse all velocities, then moves and bounces every
 * object, records clean positions and velocities, and writes the rows. It then adds noise,
 * exchanges two objects' appearances and zeroes hidden rows. generate_dataset checks the
 * configuration and the memory for the whole set first, and gives each sequence its own seed.
 */
#include "train/dataset.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numbers>
#include <set>

#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/panic.hpp"

namespace velk::train {

namespace {

// Side of the square arena; objects start in [0, kArena) and are clamped into [0, kArena] every
// frame.
constexpr double kArena = 10.0;
// Each step moves a position by kFrameDt times its velocity, so speed 2 covers 0.2 per frame.
constexpr double kFrameDt = 0.1;
constexpr double kAppearanceScale = 0.5;

// lo + u·s in [lo, hi), s lowered one ulp at a time from hi − lo (Seed::range_scale).
double uniform(Seed& seed, double lo, double hi) { return seed.next_scaled(lo, Seed::range_scale(lo, hi)); }

// √(−2 ln max(u1, 2^−1022)) · cos(2π u2); the sine branch of the pair is not used.
double normal(Seed& seed) {
  // The floor is the smallest normal double; it keeps the logarithm finite when the draw is 0 and
  // caps the result near 37.6 in magnitude.
  const double u1 = std::max(seed.next_f64(), 0x1p-1022);
  const double u2 = seed.next_f64();
  return std::sqrt(-2.0 * maths::log(u1)) * maths::cos(2.0 * std::numbers::pi * u2);
}

// ⌊value⌋ clamped to at most `top`; the value is non-negative and finite.
std::size_t floor_index(double value, std::size_t top) {
  const double f = std::floor(value);
  // Clamping catches values at or above top, so 3.7 with top 3 gives 3.
  return f >= static_cast<double>(top) ? top : static_cast<std::size_t>(f);
}

// The frames of `count` uniform draws in [1, hi), each clamped to at most `top`.
std::set<std::size_t> draw_frames(Seed& seed, std::size_t count, std::size_t hi, std::size_t top) {
  std::set<std::size_t> frames;
  const double scale = Seed::range_scale(1.0, static_cast<double>(hi));
  // Equal draws collapse in the set, so fewer than count frames may come back; with hi 9 and top
  // 8, every frame lies in 1…8.
  for (std::size_t k = 0; k < count; ++k) frames.insert(floor_index(seed.next_scaled(1.0, scale), top));
  return frames;
}

// Bytes one sequence holds per frame: its detections, positions, velocities and flags (five values
// an object, the flag counted as one), and the frame's four vectors with their heap blocks.
std::size_t frame_bytes(const TemporalClevrNConfig& c) {
  // For N 4 and D 4, the detection part is (4 + 5) · 4 · 8 = 288 bytes per frame.
  return size_sum({size_product({size_sum({c.det_dim, 5}), c.n_objects, sizeof(double)}),
                   4 * (sizeof(std::vector<double>) + 16)});
}

// Points the velocity back inside when x has left [0, kArena], then clamps x to the wall without
// mirroring it, so x 10.3 with v 1.5 becomes x 10 with v −1.5.
void bounce(double& x, double& v) {
  if (x < 0.0)
    v = std::fabs(v);
  else if (x > kArena)
    v = -std::fabs(v);
  x = std::clamp(x, 0.0, kArena);
}

}  // namespace

Result<TemporalClevrNConfig> TemporalClevrNConfig::with_params(std::size_t n_objects, std::size_t n_frames,
                                                               std::size_t det_dim) {
  if (n_objects == 0) return std::unexpected(TrainError::empty_band("n_objects"));
  if (n_frames == 0) return std::unexpected(TrainError::empty_band("n_frames"));
  // Columns 0 and 1 hold x and y, so det_dim 2 leaves an empty appearance vector.
  if (det_dim < 2) return std::unexpected(TrainError::invalid_step_count("det_dim", det_dim));
  TemporalClevrNConfig config;
  config.n_objects = n_objects;
  config.n_frames = n_frames;
  config.det_dim = det_dim;
  return config;
}

Result<void> TemporalClevrNConfig::check() const {
  if (auto c = with_params(n_objects, n_frames, det_dim); !c) return std::unexpected(c.error());
  if (!Seed::valid_range(speed_min, speed_max))
    return std::unexpected(TrainError::invalid_positive_parameter("speed_max", speed_max));
  // Written as a range test that passes only inside [0, 1], so a NaN probability fails it.
  if (!(occlusion_prob >= 0.0 && occlusion_prob <= 1.0))
    return std::unexpected(TrainError::invalid_ratio("occlusion_prob", occlusion_prob));
  if (!std::isfinite(swap_rate) || swap_rate < 0.0) return std::unexpected(TrainError::non_finite_parameter("swap_rate", swap_rate));
  if (!std::isfinite(noise_std) || noise_std < 0.0) return std::unexpected(TrainError::non_finite_parameter("noise_std", noise_std));
  // Swap draws are taken per frame: max(1, ⌊swap_rate·T⌋) must be a count that can be drawn.
  if (swap_rate * static_cast<double>(n_frames) > static_cast<double>(std::numeric_limits<std::size_t>::max() / 2))
    return std::unexpected(TrainError::non_finite_parameter("swap_rate", swap_rate));
  return {};
}

std::vector<ad::Tensor> SequenceData::frame_tensors() const {
  std::vector<ad::Tensor> out;
  out.reserve(frames.size());
  // frames keeps object i at offset i·D, which is the row-major layout of an [N, D] tensor.
  for (const auto& f : frames) out.push_back(ad::Tensor::from_vec({n_objects, det_dim}, f));
  return out;
}

SequenceData generate_temporal_clevr_n(const TemporalClevrNConfig& config, Seed& seed) {
  // check returns an error value, so a configuration that fails it panics here before any draw is
  // taken.
  if (!config.check()) panic("generate_temporal_clevr_n: configuration outside the data model");
  const std::size_t N = config.n_objects, T = config.n_frames, D = config.det_dim;
  // Memory for all T frames is checked before the per-object state and the frames are built.
  require_memory(T, frame_bytes(config));  // the sequence's frames

  std::vector<std::array<double, 2>> pos(N), vel(N);
  for (auto& p : pos) {
    p[0] = kArena * seed.next_f64();
    p[1] = kArena * seed.next_f64();
  }
  for (auto& v : vel) {
    // Speed comes from [speed_min, speed_max) and the heading from a full turn, so each velocity's
    // magnitude lies in that speed range.
    const double speed = uniform(seed, config.speed_min, config.speed_max);
    const double theta = 2.0 * std::numbers::pi * seed.next_f64();
    v = {speed * maths::cos(theta), speed * maths::sin(theta)};
  }
  // Object i's fixed appearance lives at offset i·(D − 2) and is copied into every frame.
  std::vector<double> appearance(N * (D - 2));
  for (auto& a : appearance) a = kAppearanceScale * normal(seed);

  std::set<std::size_t> reversals;
  // Reversals need T ≥ 3 and fall in 1…T − 2, never on the first or last frame; with T 3, only
  // frame 1 can reverse.
  if (T >= 3 && config.reversal_count > 0) reversals = draw_frames(seed, config.reversal_count, T - 1, T - 2);

  SequenceData out;
  out.n_objects = N;
  out.n_frames = T;
  out.det_dim = D;
  out.visible.assign(T, std::vector<bool>(N, true));
  if (config.occlusion_prob > 0.0) {
    for (std::size_t t = 0; t < T; ++t)
      for (std::size_t i = 0; i < N; ++i) out.visible[t][i] = seed.next_f64() > config.occlusion_prob;
    // Frame 0 is forced fully visible after its draws are taken, so the number of draws stays N·T
    // whatever the outcome.
    out.visible[0].assign(N, true);
  }

  std::set<std::size_t> swaps;
  if (T >= 2 && N >= 2 && config.swap_rate > 0.0) {
    const double wanted = std::floor(config.swap_rate * static_cast<double>(T));
    // The count is max(1, ⌊swap_rate·T⌋): rate 0.1 with T 20 asks for 2 frames, and rate 0.01
    // gives 0.2, which still becomes 1.
    const std::size_t count = wanted < 1.0 ? 1 : static_cast<std::size_t>(wanted);
    swaps = draw_frames(seed, count, T, T - 1);
  }

  out.frames.reserve(T);
  out.positions.reserve(T);
  out.velocities.reserve(T);
  // One buffer is reused across frames; every frame overwrites all N·D entries before the buffer
  // is copied out.
  std::vector<double> frame(N * D);
  for (std::size_t t = 0; t < T; ++t) {
    // The reversal takes effect before the move, so frame t already steps with the negated
    // velocity.
    if (reversals.contains(t))
      for (auto& v : vel) v = {-v[0], -v[1]};
    for (std::size_t i = 0; i < N; ++i) {
      if (t > 0) {
        pos[i][0] = pos[i][0] + kFrameDt * vel[i][0];
        pos[i][1] = pos[i][1] + kFrameDt * vel[i][1];
      }
      bounce(pos[i][0], vel[i][0]);
      bounce(pos[i][1], vel[i][1]);
    }
    // Positions and velocities are stored after bouncing and before noise, so they stay clean
    // ground truth.
    out.positions.push_back(pos);
    out.velocities.push_back(vel);
    for (std::size_t i = 0; i < N; ++i) {
      double* row = frame.data() + i * D;
      row[0] = pos[i][0];
      row[1] = pos[i][1];
      std::copy_n(appearance.data() + i * (D - 2), D - 2, row + 2);
    }
    if (config.noise_std > 0.0)
      for (double& x : frame) x += config.noise_std * normal(seed);
    if (swaps.contains(t)) {
      std::size_t a = 0, b = 1;
      if (N > 2) {
        std::vector<std::size_t> perm(N);
        for (std::size_t k = 0; k < N; ++k) perm[k] = k;
        // A partial shuffle: j picks from all N slots and j2 from the N − 1 slots after slot 0, so
        // a and b differ; with N 4, j 2 and j2 3 give a 2 and b 3.
        const std::size_t j = floor_index(uniform(seed, 0.0, static_cast<double>(N)), N - 1);
        std::swap(perm[0], perm[j]);
        const std::size_t j2 = 1 + floor_index(uniform(seed, 0.0, static_cast<double>(N - 1)), N - 2);
        std::swap(perm[1], perm[j2]);
        a = perm[0];
        b = perm[1];
      }
      // Only appearance columns trade rows, after noise, while positions stay with their objects;
      // with D 2 nothing moves, but the draws are still taken.
      for (std::size_t k = 2; k < D; ++k) std::swap(frame[a * D + k], frame[b * D + k]);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!out.visible[t][i]) std::fill_n(frame.data() + i * D, D, 0.0);
    out.frames.push_back(frame);
  }
  out.object_ids.resize(N);
  // Identifiers are row indices; they do not follow a swapped appearance.
  for (std::size_t i = 0; i < N; ++i) out.object_ids[i] = i;
  return out;
}

void require_dataset_memory(std::size_t count, const TemporalClevrNConfig& config) {
  // Sizes count sequences of n_frames frames each, with the same per-frame bytes that
  // generate_temporal_clevr_n checks.
  require_memory(count, size_product({config.n_frames, frame_bytes(config)}));
}

std::vector<SequenceData> generate_dataset(std::size_t count, const TemporalClevrNConfig& config, u128 base) {
  if (!config.check()) panic("generate_dataset: configuration outside the data model");
  require_dataset_memory(count, config);
  std::vector<SequenceData> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The seed depends only on base and i, so sequence i is the same whatever count is.
    Seed seed(base + static_cast<u128>(i), 0);
    out.push_back(generate_temporal_clevr_n(config, seed));
  }
  return out;
}

}  // namespace velk::train
