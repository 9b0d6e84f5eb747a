// Rectangular minimum-cost assignment with forbidden pairs: the Hungarian algorithm over row
// and column potentials (shortest augmenting paths), with fixed tie rules so that equal inputs
// always give the same pairs.
#pragma once
#include <cstddef>
#include <expected>
#include <utility>
#include <vector>

#include "daemon/error.hpp"

namespace velk::daemon {

// A dense row-major float64 matrix; a non-finite entry marks a forbidden pair.
struct CostMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<double> data;  // rows * cols entries

  CostMatrix() = default;
  CostMatrix(std::size_t r, std::size_t c, double fill = 0.0) : rows(r), cols(c), data(r * c, fill) {}
  double& at(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  double at(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

using Assignment = std::vector<std::pair<std::size_t, std::size_t>>;

// Assigns every one of the n rows of `cost` (n <= m = cost.cols) to a column, minimising the
// total; pairs in ascending column order. Among equal minima the lowest column wins. A row whose
// search finds no usable column (only possible with non-finite or overflowing costs) stays
// unassigned. Interrupted when the interrupt probe stops the search.
std::expected<Assignment, DaemonError> hungarian(const CostMatrix& cost);

// The minimum-cost assignment of a rectangular matrix without its forbidden pairs: ordered by
// column when rows <= cols, by row otherwise. Non-finite entries are replaced by a cost larger
// than any finite total before solving and dropped from the result. Interrupted as `hungarian`.
std::expected<Assignment, DaemonError> solve_assignment(const CostMatrix& cost);

}  // namespace velk::daemon
