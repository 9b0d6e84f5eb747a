// Times the dense matrix exponential on a matrix read from a file; driven by bench_adaptive.py.
//   bench_matfun IN OUT MIN_SECONDS
// IN holds a little-endian float64 square matrix row by row; OUT receives e^IN the same way.
// Prints the best time per call in seconds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "dynamics/matfun.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN OUT MIN_SECONDS\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const std::size_t count = bytes.size() / sizeof(double);
  const auto n = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(count))));
  if (n * n != count) {
    std::fprintf(stderr, "input is not a square matrix\n");
    return 2;
  }
  velk::Matrix a(n, n);
  std::copy_n(reinterpret_cast<const double*>(bytes.data()), count, a.data.data());
  const double min_seconds = std::atof(argv[3]);
  double best = 1e300, total = 0;
  velk::Matrix result;
  for (int rep = 0; rep < 3 || total < min_seconds; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = velk::matrix_exp(a);
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    result = std::move(*r);
    best = std::min(best, dt);
    total += dt;
  }
  std::ofstream(argv[2], std::ios::binary)
      .write(reinterpret_cast<const char*>(result.data.data()),
             static_cast<std::streamsize>(result.data.size() * sizeof(double)));
  std::printf("%.9g\n", best);
  return 0;
}
