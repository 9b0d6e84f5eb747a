// Two doubles in one vector register, for the element-wise loops of the models and integrators.
//
// The build targets the baseline instruction set (x86-64, so SSE2) at -O2, where loops of unknown
// length are not vectorised; written with `F2` (a GCC/Clang vector type of two doubles, the
// same as SSE2's __m128d) such a loop runs two lanes at a time. Every operation on F2 is the scalar operation on each lane (no contraction into
// fused multiply-adds), so a loop gives exactly the bits of its scalar form.
#pragma once
#include <cstddef>

#include <emmintrin.h>

#include "dynamics/state.hpp"

namespace velk::lanes {

using F2 = double __attribute__((vector_size(16)));
// The same type at any alignment, for loads and stores at an arbitrary index. Unlike memcpy or
// SSE2's own unaligned type it aliases only doubles, so the compiler may keep pointers and
// other values in registers across the stores of a loop.
using F2Unaligned = double __attribute__((vector_size(16), aligned(8)));

inline F2 load(const double* p) { return *reinterpret_cast<const F2Unaligned*>(p); }
inline void store(double* p, F2 v) { *reinterpret_cast<F2Unaligned*>(p) = v; }
inline F2 splat(double x) { return F2{x, x}; }

// guard_derivative on both lanes: max(x, −C) then min(·, C) keep x in range (and −0.0 as it is);
// a NaN lane, which the two would turn into −C, is zeroed.
inline F2 guard(F2 x) {
  const F2 clamped = _mm_min_pd(_mm_max_pd(x, splat(-DERIV_CLAMP)), splat(DERIV_CLAMP));
  return _mm_andnot_pd(_mm_cmpunord_pd(x, x), clamped);
}

// max(a, 1e-8), NaN giving 1e-8: the amplitude floor of the models' phase terms (maxpd returns
// its second operand for a NaN lane).
inline F2 amplitude_floor(F2 a) { return _mm_max_pd(a, splat(1e-8)); }
inline double amplitude_floor(double a) { return a != a ? 1e-8 : (a < 1e-8 ? 1e-8 : a); }

// sanitize_amplitude on both lanes: max(x, MIN) gives MIN for a NaN lane and anything below,
// then min(·, MAX) caps the rest.
inline F2 sanitize_amplitude(F2 x) {
  return _mm_min_pd(_mm_max_pd(x, splat(AMPLITUDE_MIN)), splat(AMPLITUDE_MAX));
}

// std::fabs on both lanes: the sign bit cleared.
inline F2 abs(F2 x) { return _mm_andnot_pd(splat(-0.0), x); }

// std::fmax on both lanes for operands of one sign (magnitudes): the larger of a and b, the other
// one where one is NaN. (maxpd gives its second operand where either is NaN.)
inline F2 fmax(F2 a, F2 b) {
  const F2 m = _mm_max_pd(b, a);  // a where either is NaN
  const F2 a_nan = _mm_cmpunord_pd(a, a);
  return _mm_or_pd(_mm_and_pd(a_nan, b), _mm_andnot_pd(a_nan, m));
}

// Access to two lanes at i, or to the last element alone (its second lane is 0 and dropped).
struct Both {
  static constexpr std::size_t width = 2;
  F2 get(const double* p) const { return load(p); }
  void put(double* p, F2 v) const { store(p, v); }
};
struct Last {
  static constexpr std::size_t width = 1;
  F2 get(const double* p) const { return F2{p[0], 0.0}; }
  void put(double* p, F2 v) const { p[0] = v[0]; }
};

// Runs body(i, Both{}) for i = lo, lo + 2, ... while two elements remain before hi, then
// body(i, Last{}) for the last one of an odd count: one body serves both, reading and writing
// through its second argument's get and put.
template <class Body>
inline void for_pairs(std::size_t lo, std::size_t hi, Body&& body) {
  std::size_t i = lo;
  for (; i + 2 <= hi; i += 2) body(i, Both{});
  if (i < hi) body(i, Last{});
}
template <class Body>
inline void for_pairs(std::size_t n, Body&& body) {
  for_pairs(0, n, body);
}

}  // namespace velk::lanes
