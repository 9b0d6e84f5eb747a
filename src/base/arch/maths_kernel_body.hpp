// The body of the maths layer's array kernels, shared by every instruction-set form. Included once
// by each form's file (maths_avx2.cpp, maths_avx512.cpp), which first defines, in the anonymous
// namespace of velk::maths::arch:
//   Vec, Vec2          SLEEF's vector of doubles and its pair
//   kWidth             the lanes in a Vec
//   load(p), store(p, v), canonical(v), one_reduction(v)
// and the macro VELK_SLEEF_VEC(NAME), the form's 1-ULP vector function of that name. Everything
// here lands in that file's anonymous namespace and is built with that file's flags only.
//
// Whole vectors go through the vector functions, the tail through the scalar FMA-family
// functions, which return the same bits lane by lane. SLEEF's vector sin and cos pick one argument
// reduction for the whole vector from its largest lane; a vector whose lanes would take different
// reductions goes lane by lane through the scalar form instead, so no result depends on its
// neighbours.

constexpr double kDefaultNaN = __builtin_nan("");

// Every NaN result becomes the default quiet NaN, whatever its sign or payload.
inline double canonical(double r) { return r != r ? kDefaultNaN : r; }

template <auto VecFn, auto ScalarFn>
void unary(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) store(out + i, canonical(VecFn(load(x + i))));
  for (; i < n; ++i) out[i] = canonical(ScalarFn(x[i]));
}

template <auto VecFn, auto ScalarFn>
void trig(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    const Vec v = load(x + i);
    if (one_reduction(v)) {
      store(out + i, canonical(VecFn(v)));
    } else {
      for (std::size_t k = i; k < i + kWidth; ++k) out[k] = canonical(ScalarFn(x[k]));
    }
  }
  for (; i < n; ++i) out[i] = canonical(ScalarFn(x[i]));
}

void sincos_kernel(const double* x, double* s, double* c, std::size_t n) {
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    const Vec v = load(x + i);
    if (one_reduction(v)) {
      const Vec2 r = VELK_SLEEF_VEC(sincos)(v);
      store(s + i, canonical(r.x));
      store(c + i, canonical(r.y));
      continue;
    }
    for (std::size_t k = i; k < i + kWidth; ++k) {
      const Sleef_double_2 r = Sleef_sincosd1_u10purecfma(x[k]);
      s[k] = canonical(r.x);
      c[k] = canonical(r.y);
    }
  }
  for (; i < n; ++i) {
    const Sleef_double_2 r = Sleef_sincosd1_u10purecfma(x[i]);
    s[i] = canonical(r.x);
    c[i] = canonical(r.y);
  }
}

void atan2_kernel(const double* y, const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth)
    store(out + i, canonical(VELK_SLEEF_VEC(atan2)(load(y + i), load(x + i))));
  for (; i < n; ++i) out[i] = canonical(Sleef_atan2d1_u10purecfma(y[i], x[i]));
}

constexpr Kernels kFormKernels = {
    trig<VELK_SLEEF_VEC(sin), Sleef_sind1_u10purecfma>,
    trig<VELK_SLEEF_VEC(cos), Sleef_cosd1_u10purecfma>,
    sincos_kernel,
    atan2_kernel,
    unary<VELK_SLEEF_VEC(exp), Sleef_expd1_u10purecfma>,
    unary<VELK_SLEEF_VEC(log), Sleef_logd1_u10purecfma>,
    unary<VELK_SLEEF_VEC(tanh), Sleef_tanhd1_u10purecfma>,
    unary<VELK_SLEEF_VEC(erf), Sleef_erfd1_u10purecfma>,
};
