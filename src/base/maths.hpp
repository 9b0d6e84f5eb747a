// The one maths layer: in float64 sin, cos, sincos, atan2, exp, log, tanh, erf and pow, in float32
// sinf, cosf, sincosf, expf and logf, each with at most 1 ULP of error, the same bits on every
// x86-64 processor and for any split of an array; and the float32 logistic function built on them.
//
// Scalar calls use the portable FMA-family form. Array calls use the widest form the processor
// offers (AVX-512F, else AVX2 with FMA, else the scalar form), chosen once at first use; loop
// tails go through the scalar form. All three forms return identical bits for every argument, so
// a result never depends on the processor, on where an array starts or on how it was split among
// workers (tests check this over millions of arguments).
//
// sincos (sincosf) and separate sin/cos (sinf/cosf) calls may differ in the last bit for some
// arguments. Each quantity uses one of the two everywhere it is computed, and keeps it: a value
// and its derivative, or a forward pass and its backward pass, must not mix them.
//
// Every NaN result is the default quiet NaN (positive, no payload), whatever the form.
//
// The forms need FMA instructions (every x86-64 processor with AVX2 has them).
//
// Array forms: `out` has the size of the input(s); it may be the input itself (in place), but
// must not otherwise overlap it.
#pragma once
#include <cstddef>
#include <span>

extern "C" {
double Sleef_sind1_u10purecfma(double);
double Sleef_cosd1_u10purecfma(double);
double Sleef_atan2d1_u10purecfma(double, double);
double Sleef_expd1_u10purecfma(double);
double Sleef_logd1_u10purecfma(double);
double Sleef_tanhd1_u10purecfma(double);
double Sleef_erfd1_u10purecfma(double);
double Sleef_powd1_u10purecfma(double, double);
float Sleef_sinf1_u10purecfma(float);
float Sleef_cosf1_u10purecfma(float);
float Sleef_expf1_u10purecfma(float);
float Sleef_logf1_u10purecfma(float);
}

namespace velk::maths {

inline double canonical_nan(double r) { return r != r ? __builtin_nan("") : r; }
inline float canonical_nan(float r) { return r != r ? __builtin_nanf("") : r; }

// ---- Scalar forms -----------------------------------------------------------------------------
inline double sin(double x) { return canonical_nan(Sleef_sind1_u10purecfma(x)); }
inline double cos(double x) { return canonical_nan(Sleef_cosd1_u10purecfma(x)); }
void sincos(double x, double* s, double* c);
inline double atan2(double y, double x) { return canonical_nan(Sleef_atan2d1_u10purecfma(y, x)); }
inline double exp(double x) { return canonical_nan(Sleef_expd1_u10purecfma(x)); }
inline double log(double x) { return canonical_nan(Sleef_logd1_u10purecfma(x)); }
inline double tanh(double x) { return canonical_nan(Sleef_tanhd1_u10purecfma(x)); }
inline double erf(double x) { return canonical_nan(Sleef_erfd1_u10purecfma(x)); }
// x^y (scalar form only).
inline double pow(double x, double y) { return canonical_nan(Sleef_powd1_u10purecfma(x, y)); }

// float32 (SLEEF's single-precision functions; arithmetic and result in float32).
inline float sinf(float x) { return canonical_nan(Sleef_sinf1_u10purecfma(x)); }
inline float cosf(float x) { return canonical_nan(Sleef_cosf1_u10purecfma(x)); }
void sincosf(float x, float* s, float* c);
inline float expf(float x) { return canonical_nan(Sleef_expf1_u10purecfma(x)); }
inline float logf(float x) { return canonical_nan(Sleef_logf1_u10purecfma(x)); }
// The float32 logistic function of a float64 value: x rounded to float32, then
// expf(−logf(expf(−x) + 1)) in float32 (each step as above), widened back.
inline double logistic_f32(double x) {
  return static_cast<double>(expf(-logf(expf(-static_cast<float>(x)) + 1.0f)));
}

// ---- Array forms ------------------------------------------------------------------------------
void sin(std::span<const double> x, std::span<double> out);
void cos(std::span<const double> x, std::span<double> out);
void sincos(std::span<const double> x, std::span<double> s_out, std::span<double> c_out);
void atan2(std::span<const double> y, std::span<const double> x, std::span<double> out);
void exp(std::span<const double> x, std::span<double> out);
void log(std::span<const double> x, std::span<double> out);
void tanh(std::span<const double> x, std::span<double> out);
void erf(std::span<const double> x, std::span<double> out);
void sinf(std::span<const float> x, std::span<float> out);
void cosf(std::span<const float> x, std::span<float> out);
void sincosf(std::span<const float> x, std::span<float> s_out, std::span<float> c_out);
void expf(std::span<const float> x, std::span<float> out);
void logf(std::span<const float> x, std::span<float> out);
void logistic_f32(std::span<const double> x, std::span<double> out);

// ---- Forms ------------------------------------------------------------------------------------
enum class Form { scalar, avx2, avx512 };

// Whether this processor (and its operating system) runs the form.
bool supported(Form form);
// The form the array calls use now.
Form active_form();
// Makes the array calls use `form` (tests compare the forms); false, changing nothing, when the
// processor cannot run it. Not for use while other threads call the layer.
bool force_form(Form form);
// Back to the widest supported form.
void reset_form();
const char* form_name(Form form);

}  // namespace velk::maths
