/*
 * Gives the eighteen float32 scratch vectors of MeanFieldRk4Buffers their storage and empties
 * them, both through one helper that visits every vector in a fixed list.
 */
#include "kernels/buffers.hpp"

namespace velk::kernels {

namespace {
template <class F>
void each_vector(MeanFieldRk4Buffers& b, F&& f) {
  // The list must name every vector member, or that vector would be skipped by both reserve and
  // clear.
  for (auto* v : {&b.k1_phase, &b.k1_amplitude, &b.k1_frequency, &b.k2_phase, &b.k2_amplitude,
                  &b.k2_frequency, &b.k3_phase, &b.k3_amplitude, &b.k3_frequency, &b.k4_phase,
                  &b.k4_amplitude, &b.k4_frequency, &b.stage_phase, &b.stage_amplitude,
                  &b.stage_frequency, &b.result_phase, &b.result_amplitude, &b.result_frequency})
    f(*v);
}
}  // namespace

MeanFieldRk4Buffers::MeanFieldRk4Buffers(std::size_t n) : capacity(n) {
  // Each vector is reserved to n and stays empty; capacity records n.
  each_vector(*this, [n](std::vector<float>& v) { v.reserve(n); });
}

void MeanFieldRk4Buffers::clear() {
  each_vector(*this, [](std::vector<float>& v) { v.clear(); });
}

}  // namespace velk::kernels
