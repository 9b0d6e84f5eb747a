/*
 * Implements the array calls and the scalar sincos pairs declared in maths.hpp. Each array call
 * first checks its spans, then calls through a table of kernel function pointers picked by the
 * active form. The form lives in an atomic int that holds -1 until first use, when active() stores
 * the widest form the processor supports; force_form and reset_form overwrite it. The scalar table
 * built here runs the per-element scalar forms in plain loops, so its results match the scalar
 * calls bit for bit.
 */
#include "base/maths.hpp"

#include <atomic>

#include "base/arch/maths_kernels.hpp"
#include "base/panic.hpp"

// SLEEF's header declares its FMA-family functions only to code built with FMA instructions; this
// file is built for the baseline and calls them only where the processor has FMA.
extern "C" {
// Result of the double sincos call: x holds the sine and y the cosine, as sincos below reads them.
struct VelkSleefPair {
  double x, y;
};
struct VelkSleefPairF {
  float x, y;
};
VelkSleefPair Sleef_sincosd1_u10purecfma(double);
VelkSleefPairF Sleef_sincosf1_u10purecfma(float);
}

namespace velk::maths {
namespace arch {
namespace {

// Each generated loop applies canonical_nan per element, exactly as the inline scalar forms in
// maths.hpp do, so the array and scalar results agree.
#define VELK_UNARY(NAME)                                            \
  void NAME##_scalar(const double* x, double* out, std::size_t n) { \
    for (std::size_t i = 0; i < n; ++i) out[i] = canonical_nan(Sleef_##NAME##d1_u10purecfma(x[i])); \
  }
VELK_UNARY(sin)
VELK_UNARY(cos)
VELK_UNARY(exp)
VELK_UNARY(log)
VELK_UNARY(tanh)
VELK_UNARY(erf)
#undef VELK_UNARY

#define VELK_UNARY_F(NAME)                                            \
  void NAME##f_scalar(const float* x, float* out, std::size_t n) {    \
    for (std::size_t i = 0; i < n; ++i) out[i] = NAME##f(x[i]);       \
  }
VELK_UNARY_F(sin)
VELK_UNARY_F(cos)
VELK_UNARY_F(exp)
VELK_UNARY_F(log)
#undef VELK_UNARY_F

void sincos_scalar(const double* x, double* s, double* c, std::size_t n) {
  // Uses the pair call rather than separate sin and cos, because the two may differ in the last
  // bit; this keeps array sincos equal to scalar sincos.
  for (std::size_t i = 0; i < n; ++i) maths::sincos(x[i], &s[i], &c[i]);
}

void sincosf_scalar(const float* x, float* s, float* c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) maths::sincosf(x[i], &s[i], &c[i]);
}

// Calls the scalar logistic_f32(double) once per element, so each element gets the same float32
// rounding steps as a scalar call.
void logistic_f32_scalar(const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = logistic_f32(x[i]);
}

void atan2_scalar(const double* y, const double* x, double* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = canonical_nan(Sleef_atan2d1_u10purecfma(y[i], x[i]));
}

}  // namespace

// Aggregate initialisation fills the Kernels fields by position, so this order must follow the
// field order exactly; if two entries of the same signature were swapped, the code would still
// compile but would call the wrong function.
const Kernels kernels_scalar = {sin_scalar,  cos_scalar,  sincos_scalar,  atan2_scalar, exp_scalar,
                                log_scalar,  tanh_scalar, erf_scalar,     sinf_scalar,  cosf_scalar,
                                sincosf_scalar, expf_scalar, logf_scalar, logistic_f32_scalar};

}  // namespace arch

namespace {

// Form::scalar and any value outside the enum both fall through to the scalar table.
const arch::Kernels& kernels_of(Form form) {
  switch (form) {
    case Form::avx512: return arch::kernels_avx512;
    case Form::avx2: return arch::kernels_avx2;
    case Form::scalar: break;
  }
  return arch::kernels_scalar;
}

Form widest_form() {
  if (supported(Form::avx512)) return Form::avx512;
  if (supported(Form::avx2)) return Form::avx2;
  return Form::scalar;
}

// -1 means no form has been chosen yet. Relaxed ordering is enough here because two threads that
// race at first use both compute the same widest form and store the same value.
std::atomic<int> g_form{-1};

const arch::Kernels& active() {
  int f = g_form.load(std::memory_order_relaxed);
  if (f < 0) {
    f = static_cast<int>(widest_form());
    g_form.store(f, std::memory_order_relaxed);
  }
  return kernels_of(static_cast<Form>(f));
}

// Also checks, as every array call must, that the output matches the input in size and does not
// overlap it except exactly (in place).
template <class T>
void check(std::span<const T> x, std::span<T> out) {
  invariant(x.size() == out.size(), "maths: output size differs from input size");
  const T* a = x.data();
  const T* b = out.data();
  invariant(a == b || a + x.size() <= b || b + out.size() <= a,
            "maths: output partly overlaps input");
}

}  // namespace

bool supported(Form form) {
  switch (form) {
    case Form::scalar: return true;
    // The avx2 form also needs FMA, so a processor with AVX2 but no FMA gets the scalar form.
    case Form::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Form::avx512: return __builtin_cpu_supports("avx512f");
  }
  return false;
}

Form active_form() {
  // Called only to fix the form on first use, so the load below never sees -1.
  active();
  return static_cast<Form>(g_form.load(std::memory_order_relaxed));
}

bool force_form(Form form) {
  if (!supported(form)) return false;
  g_form.store(static_cast<int>(form), std::memory_order_relaxed);
  return true;
}

void reset_form() { g_form.store(static_cast<int>(widest_form()), std::memory_order_relaxed); }

const char* form_name(Form form) {
  switch (form) {
    case Form::avx512: return "avx512";
    case Form::avx2: return "avx2";
    case Form::scalar: break;
  }
  return "scalar";
}

void sincos(double x, double* s, double* c) {
  const VelkSleefPair r = Sleef_sincosd1_u10purecfma(x);
  *s = canonical_nan(r.x);
  *c = canonical_nan(r.y);
}

void sincosf(float x, float* s, float* c) {
  const VelkSleefPairF r = Sleef_sincosf1_u10purecfma(x);
  *s = canonical_nan(r.x);
  *c = canonical_nan(r.y);
}

void sin(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().sin(x.data(), out.data(), x.size());
}
void cos(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().cos(x.data(), out.data(), x.size());
}
void exp(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().exp(x.data(), out.data(), x.size());
}
void log(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().log(x.data(), out.data(), x.size());
}
void tanh(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().tanh(x.data(), out.data(), x.size());
}
void erf(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().erf(x.data(), out.data(), x.size());
}
void sinf(std::span<const float> x, std::span<float> out) {
  check(x, out);
  active().sinf(x.data(), out.data(), x.size());
}
void cosf(std::span<const float> x, std::span<float> out) {
  check(x, out);
  active().cosf(x.data(), out.data(), x.size());
}
void expf(std::span<const float> x, std::span<float> out) {
  check(x, out);
  active().expf(x.data(), out.data(), x.size());
}
void logf(std::span<const float> x, std::span<float> out) {
  check(x, out);
  active().logf(x.data(), out.data(), x.size());
}
void logistic_f32(std::span<const double> x, std::span<double> out) {
  check(x, out);
  active().logistic_f32(x.data(), out.data(), x.size());
}
void sincosf(std::span<const float> x, std::span<float> s_out, std::span<float> c_out) {
  check(x, s_out);
  check(x, c_out);
  // The two outputs must be different arrays. Empty inputs are exempt because their data pointers
  // may be equal.
  invariant(s_out.data() != c_out.data() || x.empty(), "maths: sincos outputs coincide");
  active().sincosf(x.data(), s_out.data(), c_out.data(), x.size());
}
void sincos(std::span<const double> x, std::span<double> s_out, std::span<double> c_out) {
  check(x, s_out);
  check(x, c_out);
  invariant(s_out.data() != c_out.data() || x.empty(), "maths: sincos outputs coincide");
  active().sincos(x.data(), s_out.data(), c_out.data(), x.size());
}
void atan2(std::span<const double> y, std::span<const double> x, std::span<double> out) {
  check(y, out);
  check(x, out);
  // Checking y and x each against out forces all three sizes to be equal, which is why x.size()
  // can serve as the count for both inputs.
  active().atan2(y.data(), x.data(), out.data(), x.size());
}

}  // namespace velk::maths
