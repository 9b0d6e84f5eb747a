// Test-only module: the maths layer's array forms on NumPy arrays, with the form forced, so the
// Python tests can hold them against SLEEF's scalar functions called through ctypes; and the
// float32 kernels' identity-form pair sums, which the tests hold against mpmath. Never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/maths.hpp"
#include "kernels/compat.hpp"

namespace pyb = pybind11;
namespace maths = velk::maths;

namespace {

using F64Array = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;
using F32Array = pyb::array_t<float, pyb::array::c_style | pyb::array::forcecast>;

// Matches the name against form_name of each of the three forms in turn. Any other name throws
// std::invalid_argument, which pybind11 turns into ValueError, so a test naming an unknown form
// fails loudly and nothing is forced.
maths::Form form_of(const std::string& name) {
  for (auto f : {maths::Form::scalar, maths::Form::avx2, maths::Form::avx512})
    if (name == maths::form_name(f)) return f;
  throw std::invalid_argument("unknown form " + name);
}

// The array types are c_style with forcecast, so the buffer is always one contiguous run of size()
// elements. Input of another dtype or memory order is converted to such a copy before the span is
// taken.
std::span<const double> in(const F64Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<double> out(F64Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

std::span<const float> in(const F32Array& a) { return {a.data(), static_cast<std::size_t>(a.size())}; }
std::span<float> out(F32Array& a) { return {a.mutable_data(), static_cast<std::size_t>(a.size())}; }

// The result is built from x.size() alone, so it is always one-dimensional. A 2x3 input comes back
// as a flat array of six values in C order.
template <void (*F)(std::span<const double>, std::span<double>)>
F64Array unary(const F64Array& x) {
  F64Array r(x.size());
  F(in(x), out(r));
  return r;
}

template <void (*F)(std::span<const float>, std::span<float>)>
F32Array unary_f(const F32Array& x) {
  F32Array r(x.size());
  F(in(x), out(r));
  return r;
}

}  // namespace

PYBIND11_MODULE(_velk_mathstest, m) {
  // Each form name passes through form_of first, so a misspelt name throws before the maths layer
  // is asked.
  m.def("supported", [](const std::string& f) { return maths::supported(form_of(f)); });
  m.def("force_form", [](const std::string& f) { return maths::force_form(form_of(f)); });
  m.def("reset_form", [] { maths::reset_form(); });
  m.def("active_form", [] { return std::string(maths::form_name(maths::active_form())); });
  m.def("sin", &unary<maths::sin>);
  m.def("cos", &unary<maths::cos>);
  m.def("exp", &unary<maths::exp>);
  m.def("log", &unary<maths::log>);
  m.def("tanh", &unary<maths::tanh>);
  m.def("logistic_f32", &unary<maths::logistic_f32>);
  m.def("erf", &unary<maths::erf>);
  m.def("sinf", &unary_f<maths::sinf>);
  m.def("cosf", &unary_f<maths::cosf>);
  m.def("expf", &unary_f<maths::expf>);
  m.def("logf", &unary_f<maths::logf>);
  // Both outputs are sized like the input and come back as the tuple (sin, cos).
  m.def("sincosf", [](const F32Array& x) {
    F32Array s(x.size()), c(x.size());
    maths::sincosf(in(x), out(s), out(c));
    return pyb::make_tuple(s, c);
  });
  m.def("all_pairs_sums", [](const F32Array& x) {
    F32Array s(x.size()), c(x.size());
    velk::kernels::all_pairs_sums(in(x), out(s), out(c));
    return pyb::make_tuple(s, c);
  });
  // One band of one row: S_i = sum_j w(i, j) sin(theta_j - theta_i).
  m.def("band_sine_sums", [](const F32Array& x, const F32Array& w) {
    // The weights are an n by n row-major grid. For three angles, w must hold nine values.
    const auto n = static_cast<std::size_t>(x.size());
    if (static_cast<std::size_t>(w.size()) != n * n) throw std::invalid_argument("band_sine_sums: weight size");
    // The angles are widened to double for the double sincos. sc holds the n sines followed by the
    // n cosines, and that buffer is passed to the kernel as is.
    std::vector<double> th(x.data(), x.data() + n), sc(2 * n);
    maths::sincos(th, std::span(sc.data(), n), std::span(sc.data() + n, n));
    F32Array r(x.size());
    velk::kernels::band_sine_sums(sc.data(), n, 1, in(w), n, r.mutable_data(), n);
    return r;
  });
  m.def("sincos", [](const F64Array& x) {
    F64Array s(x.size()), c(x.size());
    maths::sincos(in(x), out(s), out(c));
    return pyb::make_tuple(s, c);
  });
  // The scalar power, element by element.
  m.def("pow", [](const F64Array& x, const F64Array& y) {
    // Checked by hand because this loop indexes both arrays by x's size. The scalar pow is called
    // once per element rather than through an array form.
    if (y.size() != x.size()) throw std::invalid_argument("pow: sizes differ");
    F64Array r(x.size());
    for (pyb::ssize_t i = 0; i < x.size(); ++i) r.mutable_data()[i] = maths::pow(x.data()[i], y.data()[i]);
    return r;
  });
  m.def("atan2", [](const F64Array& y, const F64Array& x) {
    // Arguments come in atan2's own order, y first and then x.
    if (y.size() != x.size()) throw std::invalid_argument("atan2: sizes differ");
    F64Array r(x.size());
    maths::atan2(in(y), in(x), out(r));
    return r;
  });
}
