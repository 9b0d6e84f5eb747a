// Times solve_assignment on a matrix read from a raw float64 file (row-major, rows x cols as
// given on the command line): prints the best of `repeats` runs in seconds, the number of pairs
// and their total cost. Driven by bench_phase5.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "daemon/assignment.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_assignment FILE ROWS COLS [REPEATS]\n");
    return 2;
  }
  const std::size_t rows = std::strtoull(argv[2], nullptr, 10), cols = std::strtoull(argv[3], nullptr, 10);
  const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  velk::daemon::CostMatrix c(rows, cols);
  std::ifstream in(argv[1], std::ios::binary);
  in.read(reinterpret_cast<char*>(c.data.data()), static_cast<std::streamsize>(c.data.size() * sizeof(double)));
  if (!in) {
    std::fprintf(stderr, "short read\n");
    return 1;
  }
  double best = 1e300;
  velk::daemon::Assignment pairs;
  for (int k = 0; k < repeats; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    pairs = *velk::daemon::solve_assignment(c);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  double total = 0;
  for (const auto& [i, j] : pairs) total += c.at(i, j);
  std::printf("%.9f %zu %.17g\n", best, pairs.size(), total);
  return 0;
}
