// The body of the maths layer's array kernels, shared by every instruction-set form. Included once
// by each form's file (maths_avx2.cpp, maths_avx512.cpp), which first defines, in the anonymous
// namespace of velk::maths::arch, for T = double and T = float a specialisation of
//   template <class T> struct Lanes
// with
//   Vec, Vec2          SLEEF's vector of T and its pair
//   kWidth             the lanes in a Vec
//   load(p), store(p, v), canonical(v), one_reduction(v)
// and, for float, widen(p) and narrow(p, v): kWidth doubles from p rounded to a Vec of floats, and
// a Vec of floats widened to kWidth doubles at p; and the macros VELK_SLEEF_VEC(NAME) and VELK_SLEEF_VECF(NAME), the form's 1-ULP float64 and
// float32 vector functions of that name. Everything here lands in that file's anonymous
// namespace and is built with that file's flags only.
//
// Whole vectors go through the vector functions, the tail through the scalar FMA-family
// functions, which return the same bits lane by lane. SLEEF's vector sin and cos pick one argument
// reduction for the whole vector from its largest lane; a vector whose lanes would take different
// reductions goes lane by lane through the scalar form instead, so no result depends on its
// neighbours.

// Every NaN result becomes the default quiet NaN, whatever its sign or payload.
inline double canonical(double r) { return r != r ? __builtin_nan("") : r; }
inline float canonical(float r) { return r != r ? __builtin_nanf("") : r; }

template <class T, auto VecFn, auto ScalarFn>
void unary(const T* x, T* out, std::size_t n) {
  using L = Lanes<T>;
  std::size_t i = 0;
  for (; i + L::kWidth <= n; i += L::kWidth) L::store(out + i, L::canonical(VecFn(L::load(x + i))));
  for (; i < n; ++i) out[i] = canonical(ScalarFn(x[i]));
}

template <class T, auto VecFn, auto ScalarFn>
void trig(const T* x, T* out, std::size_t n) {
  using L = Lanes<T>;
  std::size_t i = 0;
  for (; i + L::kWidth <= n; i += L::kWidth) {
    const typename L::Vec v = L::load(x + i);
    if (L::one_reduction(v)) {
      L::store(out + i, L::canonical(VecFn(v)));
    } else {
      for (std::size_t k = i; k < i + L::kWidth; ++k) out[k] = canonical(ScalarFn(x[k]));
    }
  }
  for (; i < n; ++i) out[i] = canonical(ScalarFn(x[i]));
}

template <class T, auto VecFn, auto ScalarFn>
void sincos_kernel(const T* x, T* s, T* c, std::size_t n) {
  using L = Lanes<T>;
  auto scalar = [&](std::size_t k) {
    const auto r = ScalarFn(x[k]);
    s[k] = canonical(r.x);
    c[k] = canonical(r.y);
  };
  std::size_t i = 0;
  for (; i + L::kWidth <= n; i += L::kWidth) {
    const typename L::Vec v = L::load(x + i);
    if (L::one_reduction(v)) {
      const typename L::Vec2 r = VecFn(v);
      L::store(s + i, L::canonical(r.x));
      L::store(c + i, L::canonical(r.y));
      continue;
    }
    for (std::size_t k = i; k < i + L::kWidth; ++k) scalar(k);
  }
  for (; i < n; ++i) scalar(i);
}

void atan2_kernel(const double* y, const double* x, double* out, std::size_t n) {
  using L = Lanes<double>;
  std::size_t i = 0;
  for (; i + L::kWidth <= n; i += L::kWidth)
    L::store(out + i, L::canonical(VELK_SLEEF_VEC(atan2)(L::load(y + i), L::load(x + i))));
  for (; i < n; ++i) out[i] = canonical(Sleef_atan2d1_u10purecfma(y[i], x[i]));
}

// The float32 logistic function of float64 values: exp(−log(exp(−x) + 1)) in float32, each step
// rounded as the scalar form rounds it.
void logistic_f32_kernel(const double* x, double* out, std::size_t n) {
  using L = Lanes<float>;
  const L::Vec one = L::set1(1.0f);
  std::size_t i = 0;
  for (; i + L::kWidth <= n; i += L::kWidth) {
    const L::Vec e = L::canonical(VELK_SLEEF_VECF(exp)(-L::widen(x + i)));
    const L::Vec l = L::canonical(VELK_SLEEF_VECF(log)(e + one));
    L::narrow(out + i, L::canonical(VELK_SLEEF_VECF(exp)(-l)));
  }
  for (; i < n; ++i) {
    const float e = canonical(Sleef_expf1_u10purecfma(-static_cast<float>(x[i])));
    const float l = canonical(Sleef_logf1_u10purecfma(e + 1.0f));
    out[i] = static_cast<double>(canonical(Sleef_expf1_u10purecfma(-l)));
  }
}

constexpr Kernels kFormKernels = {
    trig<double, VELK_SLEEF_VEC(sin), Sleef_sind1_u10purecfma>,
    trig<double, VELK_SLEEF_VEC(cos), Sleef_cosd1_u10purecfma>,
    sincos_kernel<double, VELK_SLEEF_VEC(sincos), Sleef_sincosd1_u10purecfma>,
    atan2_kernel,
    unary<double, VELK_SLEEF_VEC(exp), Sleef_expd1_u10purecfma>,
    unary<double, VELK_SLEEF_VEC(log), Sleef_logd1_u10purecfma>,
    unary<double, VELK_SLEEF_VEC(tanh), Sleef_tanhd1_u10purecfma>,
    unary<double, VELK_SLEEF_VEC(erf), Sleef_erfd1_u10purecfma>,
    trig<float, VELK_SLEEF_VECF(sin), Sleef_sinf1_u10purecfma>,
    trig<float, VELK_SLEEF_VECF(cos), Sleef_cosf1_u10purecfma>,
    sincos_kernel<float, VELK_SLEEF_VECF(sincos), Sleef_sincosf1_u10purecfma>,
    unary<float, VELK_SLEEF_VECF(exp), Sleef_expf1_u10purecfma>,
    unary<float, VELK_SLEEF_VECF(log), Sleef_logf1_u10purecfma>,
    logistic_f32_kernel,
};
