// Coupling: the phase k-nearest-neighbour index, coupling modes and fixed topologies.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dynamics/seed.hpp"
#include "dynamics/state.hpp"

namespace velk {

// Oscillators in circular phase order (IEEE total order, ties by smaller index); oscillator i
// takes floor(k/2) predecessors (-1, -2, ...) then k - floor(k/2) successors (+1, +2, ...).
// List i belongs to oscillator i. Errors: Empty, InvalidK (k >= N), NonFinite for `phase`.
std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index(
    std::span<const double> phase, std::size_t k);

// Below this size the phase sort runs on the calling thread.
inline constexpr std::size_t KNN_PARALLEL_MIN = 4096;

// The same index with the sort forced onto one path (tests compare the two).
std::expected<std::vector<std::vector<std::size_t>>, StateError> build_phase_knn_index_with(
    std::span<const double> phase, std::size_t k, bool parallel);

}  // namespace velk
