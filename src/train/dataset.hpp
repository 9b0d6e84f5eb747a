// Synthetic temporal CLEVR-N sequences: N objects moving at constant speed inside the square
// [0, 10] × [0, 10], bouncing off its walls, each carrying a fixed random appearance vector.
// Every frame lists one detection row per object, [x, y, appearance…].
//
//   TemporalClevrNConfig config = *TemporalClevrNConfig::with_params(4, 20, 4);
//   std::vector<SequenceData> train = generate_dataset(50, config, dataset_seed);
//   std::vector<ad::Tensor> frames = train[0].frame_tensors();   // 20 × [4, 4]
//
// Generation is a pure function of the configuration and the seed; the draw order is fixed
// (positions, velocities, appearance, then the optional perturbations) so sequences can be
// reproduced outside the library from the same PCG-64 stream.
#pragma once
#include <array>
#include <cstddef>
#include <vector>

#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

struct TemporalClevrNConfig {
  double speed_min = 0.5;
  double speed_max = 2.0;
  std::size_t n_objects = 0;
  std::size_t n_frames = 0;
  std::size_t det_dim = 0;
  double occlusion_prob = 0.0;
  double swap_rate = 0.0;
  std::size_t reversal_count = 0;
  double noise_std = 0.0;

  // EmptyBand "n_objects", EmptyBand "n_frames", then InvalidStepCount "det_dim" for det_dim < 2.
  static Result<TemporalClevrNConfig> with_params(std::size_t n_objects, std::size_t n_frames, std::size_t det_dim);
  // Whether generation can run on this configuration: the checks of with_params, a finite
  // non-empty speed range and finite perturbation settings.
  Result<void> check() const;
};

struct SequenceData {
  std::vector<std::vector<double>> frames;                   // T × (N·D), object i at i·D
  std::vector<std::vector<std::array<double, 2>>> positions;   // T × N
  std::vector<std::vector<std::array<double, 2>>> velocities;  // T × N
  std::vector<std::size_t> object_ids;                       // 0 … N − 1
  std::vector<std::vector<bool>> visible;                    // T × N
  std::size_t n_objects = 0;
  std::size_t n_frames = 0;
  std::size_t det_dim = 0;

  // One constant tensor [n_objects, det_dim] per frame, in frame order.
  std::vector<ad::Tensor> frame_tensors() const;
};

// One sequence from `seed`, which is advanced by exactly the draws made. The configuration must
// pass `check()` (a violated precondition panics).
SequenceData generate_temporal_clevr_n(const TemporalClevrNConfig& config, Seed& seed);

// Throws MemoryRefusal (a std::bad_alloc) unless `count` sequences of the configuration can be
// held.
void require_dataset_memory(std::size_t count, const TemporalClevrNConfig& config);

// `count` sequences; sequence i from the seed (base + i, key 0), the counter added modulo 2^128.
std::vector<SequenceData> generate_dataset(std::size_t count, const TemporalClevrNConfig& config, u128 base);

}  // namespace velk::train
