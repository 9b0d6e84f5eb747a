// Rectangular minimum-cost assignment with forbidden pairs: the Hungarian algorithm over row
// and column potentials (shortest augmenting paths), with fixed tie rules so that equal inputs
// always give the same pairs.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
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

// Makes `out` an r × c matrix in bands of `band` rows, fill(i0, i1) writing the entries of rows
// [i0, i1) (through out.at), ticking `stop` with each band's entries before it, so that a large
// matrix takes its fresh pages between asks. False, with `out` part-made, when the probe said stop.
template <class Fill>
[[nodiscard]] bool make_cost_rows(CostMatrix& out, std::size_t r, std::size_t c, std::size_t band, InterruptCounter& stop,
                                  Fill&& fill) {
  out.rows = r;
  out.cols = c;
  out.data.clear();
  out.data.reserve(r * c);
  for (std::size_t i0 = 0; i0 < r; i0 += band) {
    const std::size_t i1 = std::min(r, i0 + band);
    if (stop.tick((i1 - i0) * c)) return false;
    out.data.resize(i1 * c);
    fill(i0, i1);
  }
  return true;
}

// A matrix given by its finite entries: row i's are col[e], value[e] for e in [start[i],
// start[i + 1]), columns ascending; every other entry is a forbidden pair.
struct SparseCostMatrix {
  std::size_t rows = 0, cols = 0;
  std::vector<std::size_t> start;  // rows + 1 offsets
  std::vector<std::uint32_t> col;
  std::vector<double> value;
};

using Assignment = std::vector<std::pair<std::size_t, std::size_t>>;

// Assigns every one of the n rows of `cost` (n <= m = cost.cols) to a column, minimising the
// total; pairs in ascending column order. Among equal minima the lowest column wins. A row whose
// search finds no usable column (only possible with non-finite or overflowing costs) stays
// unassigned. Interrupted when the interrupt probe stops the search; asks through `stop` when
// given one (the counter of a larger call), else through a counter of its own.
std::expected<Assignment, DaemonError> hungarian(const CostMatrix& cost);
std::expected<Assignment, DaemonError> hungarian(const CostMatrix& cost, InterruptCounter& stop);

// The minimum-cost assignment of a rectangular matrix without its forbidden pairs: ordered by
// column when rows <= cols, by row otherwise. Non-finite entries are replaced by a cost larger
// than any finite total before solving and dropped from the result. The costs are solved as they
// are; only where that leaves a row without a column (costs near overflow, where a search finds
// no finite step) are they solved again divided by a power of two. Interrupted as `hungarian`.
// A matrix whose finite entries fall into small separate blocks, each with one clearly cheapest
// way to pair the most of its rows, is solved block by block where the blocks' solves and checks
// take less work than the whole (see solve_by_blocks in the source for when that gives the same
// pairs as the whole matrix); any other is solved whole.
std::expected<Assignment, DaemonError> solve_assignment(const CostMatrix& cost);
std::expected<Assignment, DaemonError> solve_assignment(const CostMatrix& cost, InterruptCounter& stop);
// The same pairs for the dense matrix with NaN at every pair `cost` does not list, found without
// making that matrix unless the matrix has to be solved whole.
std::expected<Assignment, DaemonError> solve_assignment(const SparseCostMatrix& cost);
std::expected<Assignment, DaemonError> solve_assignment(const SparseCostMatrix& cost, InterruptCounter& stop);

// Disjoint sets over 0..n-1 with path halving and union by size: the connected blocks of a graph
// given edge by edge.
class DisjointSets {
 public:
  explicit DisjointSets(std::size_t n);
  std::uint32_t find(std::uint32_t x);
  // Joins the sets of a and b; returns the size of the joined set.
  std::uint32_t join(std::uint32_t a, std::uint32_t b);

 private:
  std::vector<std::uint32_t> parent_, size_;
};

// The blocks of a bipartite graph on `rows` + `cols` vertices (row r is vertex r, column c vertex
// rows + c) whose edges were joined into `sets`: for each block that has an edge, its rows and
// its columns in ascending order; blocks ordered by their lowest row. Vertices without an edge
// (`touched` false) belong to no block.
struct Blocks {
  std::vector<std::uint32_t> rows, cols;                 // all blocks' members, block after block
  std::vector<std::size_t> row_start, col_start;         // block b: [start[b], start[b + 1])
  std::size_t count() const { return row_start.size() - 1; }
};
Blocks bipartite_blocks(DisjointSets& sets, std::size_t rows, std::size_t cols, const std::vector<char>& touched);

}  // namespace velk::daemon
