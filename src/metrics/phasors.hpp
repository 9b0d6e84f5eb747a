// Phasor sums shared by the order parameters, coherences and energies.
//
// Values are taken in fixed blocks of kPhasorBlock; a block's sines and cosines come from one
// array call of the maths layer and are summed in eight interleaved lanes, and the blocks' sums
// are added in block order. Blocks may run on the worker pool: the blocking never depends on the
// number of workers, so neither do the bits. The error of a sum of m terms stays below
// m·eps·Σ|terms|, the bound of the plain index-order loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/interrupt.hpp"

namespace velk::metrics::detail {

inline constexpr std::size_t kPhasorBlock = 2048;

// Below this many terms a loop is not worth handing to the worker pool.
inline constexpr std::size_t kParallelWork = std::size_t{1} << 15;

// The work of one value's sine and cosine, and of one gathered neighbour term, in interrupt units.
inline constexpr std::uint64_t kSincosWork = 4;
inline constexpr std::uint64_t kGatherWork = 2;

// Scratch of n doubles left unset, for values that are all written before any is read: a large
// one costs no zeroing pass of its own (a pass no check could interrupt).
class Scratch {
 public:
  explicit Scratch(std::size_t n) : p_(std::make_unique_for_overwrite<double[]>(n)) {}
  double* data() { return p_.get(); }
  const double* data() const { return p_.get(); }
  double& operator[](std::size_t i) { return p_[i]; }
  double operator[](std::size_t i) const { return p_[i]; }

 private:
  std::unique_ptr<double[]> p_;
};

struct PhasorSum {
  double c = 0.0;  // Σ w_i cos x_i
  double s = 0.0;  // Σ w_i sin x_i
  double q = 0.0;  // Σ |w_i e^{i x_i}|², the squared moduli of the computed terms
};

// Sums over x[0..m) (x_i = x[i] - y[i] when y is given), with weights w (1 when null).
PhasorSum phasor_sum(const double* x, const double* y, const double* w, std::size_t m);
// The same sum asking `stop` between pieces of blocks (the same blocks, so the same bits); empty
// when it said stop.
std::optional<PhasorSum> phasor_sum(const double* x, const double* y, const double* w, std::size_t m,
                                    InterruptCounter& stop);

// Eight-lane sum of v[0..m): lane l adds v[l], v[l + 8], ... in order; the lanes are then added
// pairwise in a fixed tree.
double lane_sum(const double* v, std::size_t m);

// sin and cos of every x[i], into s and c (the maths layer's sincos, on the pool for long inputs).
// False when `stop` said stop between two pieces of blocks.
[[nodiscard]] bool sincos_values(const double* x, std::size_t m, double* s, double* c, InterruptCounter& stop);

// For each of n rows of k indices (rows[i·k .. i·k + k)): the modulus of the mean phasor of the
// row, out[i] = sqrt(c² + s²) with c = (Σ_j cos_j)/k and s = (Σ_j sin_j)/k summed in the row's
// order from the sines s_of and cosines c_of. Rows are independent, so the pool changes no bits.
// False when `stop` said stop between two pieces of rows.
[[nodiscard]] bool mean_phasor_moduli(const std::size_t* rows, std::size_t n, std::size_t k, const double* s_of,
                                      const double* c_of, double* out, InterruptCounter& stop);

}  // namespace velk::metrics::detail
