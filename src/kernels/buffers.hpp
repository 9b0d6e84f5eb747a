// Float32 vectors of the compatibility kernels: the result records shared by every kernel and
// the reusable scratch set of the mean-field RK4 step.
#pragma once
#include <cstddef>
#include <vector>

namespace velk::kernels {

// A population after a step: phase, amplitude and natural frequency, one length.
struct Oscillators32 {
  std::vector<float> phase, amplitude, frequency;
};

// One derivative per oscillator and variable.
struct Derivatives32 {
  std::vector<float> dphase, damplitude, dfrequency;
};

// The scratch set of one mean-field RK4 step for a fixed population size. A step clears all
// eighteen vectors before it fills them, so the set can be handed to any number of steps of
// the same size; after a step it holds that step's stages.
struct MeanFieldRk4Buffers {
  std::vector<float> k1_phase, k1_amplitude, k1_frequency;
  std::vector<float> k2_phase, k2_amplitude, k2_frequency;
  std::vector<float> k3_phase, k3_amplitude, k3_frequency;
  std::vector<float> k4_phase, k4_amplitude, k4_frequency;
  std::vector<float> stage_phase, stage_amplitude, stage_frequency;
  std::vector<float> result_phase, result_amplitude, result_frequency;
  std::size_t capacity = 0;

  // Every vector empty, with room for n values.
  explicit MeanFieldRk4Buffers(std::size_t n);
  static MeanFieldRk4Buffers make(std::size_t n) { return MeanFieldRk4Buffers(n); }

  // Sets every vector to length 0 (capacity is kept).
  void clear();
};

}  // namespace velk::kernels
