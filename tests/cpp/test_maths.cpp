#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <numbers>
#include <random>
#include <type_traits>
#include <vector>

#include "base/maths.hpp"
#include "base/panic.hpp"

using namespace velk;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Restores the widest form after each test that forces one.
struct FormGuard {
  ~FormGuard() { maths::reset_form(); }
};

// Around the points where the trigonometric functions change their argument reduction (four
// neighbours each way, both signs), then the multiples of pi/4 and their neighbours.
template <class T>
void push_reduction_points(std::vector<T>& v, std::initializer_list<T> edges) {
  constexpr T inf = std::numeric_limits<T>::infinity();
  for (T edge : edges) {
    T up = edge, down = edge;
    for (int k = 0; k < 4; ++k) {
      for (T s : {T(1), T(-1)}) {
        v.push_back(s * up);
        v.push_back(s * down);
      }
      up = std::nextafter(up, inf);
      down = std::nextafter(down, T(0));
    }
  }
  for (int k = -64; k <= 64; ++k) {
    const T q = static_cast<T>(k * std::numbers::pi / 4);
    v.push_back(q);
    v.push_back(std::nextafter(q, inf));
    v.push_back(std::nextafter(q, -inf));
  }
}

std::vector<double> special_values() {
  std::vector<double> v = {0.0, -0.0, kInf, -kInf, kNaN, -kNaN,
                           std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}),  // signalling
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(),
                           1e-300, 1e-20, 1e-8, 0.5, 1.0, -1.0, 2.0, 10.0, 20.0, 40.0, 700.0, 709.78,
                           710.0, -745.0, -746.0, 1e15, 1e22, 1e100, 1e300, -1e300};
  push_reduction_points(v, {15.0, 1e14, 1e9, 1e7, 2.0 * 1024});
  return v;
}

// Special values, random bit patterns and the ranges the models use.
std::vector<double> arguments(std::uint64_t seed, double lo, double hi, std::size_t n) {
  std::vector<double> v = special_values();
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> range(lo, hi);
  std::uniform_real_distribution<double> expo(-300.0, 300.0);
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::bit_cast<double>(rng()));
  for (std::size_t i = 0; i < n; ++i) v.push_back(range(rng));
  for (std::size_t i = 0; i < n / 4; ++i) v.push_back((rng() & 1 ? -1.0 : 1.0) * std::pow(10.0, expo(rng)));
  for (std::size_t i = 0; i < n / 4; ++i) v.push_back(range(rng) * 1e-6);
  // The same values again in random order, so vectors mix every kind of argument.
  std::vector<double> mixed = v;
  std::shuffle(mixed.begin(), mixed.end(), rng);
  v.insert(v.end(), mixed.begin(), mixed.end());
  return v;
}

std::vector<maths::Form> forms() {
  std::vector<maths::Form> out;
  for (auto f : {maths::Form::scalar, maths::Form::avx2, maths::Form::avx512})
    if (maths::supported(f)) out.push_back(f);
  return out;
}

template <class T, class A>
::testing::AssertionResult same_bits(const std::vector<T>& want, const std::vector<T>& got, const std::vector<A>& args) {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::bit_cast<Bits>(want[i]) != std::bit_cast<Bits>(got[i]))
      return ::testing::AssertionFailure()
             << "index " << i << " argument " << args[i] << ": " << want[i] << " vs " << got[i];
  return ::testing::AssertionSuccess();
}

// Every form the processor runs gives `want` (the scalar form's bits) for the array call over x,
// at every start offset and length (whole vectors and tails alike) and in place.
template <class T, class Array>
void expect_every_form_gives(const std::vector<T>& x, const std::vector<T>& want, Array array) {
  for (auto f : forms()) {
    SCOPED_TRACE(maths::form_name(f));
    ASSERT_TRUE(maths::force_form(f));
    std::vector<T> got(x.size());
    array(std::span<const T>(x), std::span<T>(got));
    EXPECT_TRUE(same_bits(want, got, x));
    for (std::size_t off = 0; off < 17; ++off) {
      const std::size_t len = 37 + off;
      std::vector<T> part(len);
      array(std::span<const T>(x).subspan(off, len), std::span<T>(part));
      EXPECT_TRUE(same_bits(std::vector(want.begin() + off, want.begin() + off + len), part,
                            std::vector(x.begin() + off, x.begin() + off + len)));
    }
    std::vector<T> inplace = x;
    array(std::span<const T>(inplace), std::span<T>(inplace));
    EXPECT_TRUE(same_bits(want, inplace, x));
  }
}

using Unary = void (*)(std::span<const double>, std::span<double>);
using Scalar = double (*)(double);

struct UnaryCase {
  const char* name;
  Unary array;
  Scalar scalar;
  double lo, hi;
};

const UnaryCase kUnary[] = {
    {"sin", maths::sin, maths::sin, -200.0, 200.0},
    {"cos", maths::cos, maths::cos, -200.0, 200.0},
    {"exp", maths::exp, maths::exp, -60.0, 60.0},
    {"log", maths::log, maths::log, 0.0, 1e4},
    {"tanh", maths::tanh, maths::tanh, -25.0, 25.0},
    {"erf", maths::erf, maths::erf, -8.0, 8.0},
};

}  // namespace

// Every form the processor runs gives the scalar form's bits, at every start offset and length
// (whole vectors and tails alike).
TEST(MathsLayer, EveryFormGivesTheSameBits) {
  FormGuard guard;
  ASSERT_TRUE(maths::supported(maths::Form::scalar));
  std::uint64_t seed = 1;
  for (const auto& c : kUnary) {
    SCOPED_TRACE(c.name);
    const auto x = arguments(seed++, c.lo, c.hi, 1'000'000);
    std::vector<double> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) want[i] = c.scalar(x[i]);
    expect_every_form_gives(x, want, c.array);
  }
}

namespace {
// The array sincos of every form against the scalar one.
template <class T>
void expect_sincos_forms_agree(const std::vector<T>& x, void (*scalar)(T, T*, T*),
                               void (*array)(std::span<const T>, std::span<T>, std::span<T>)) {
  std::vector<T> ws(x.size()), wc(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) scalar(x[i], &ws[i], &wc[i]);
  for (auto f : forms()) {
    SCOPED_TRACE(maths::form_name(f));
    ASSERT_TRUE(maths::force_form(f));
    std::vector<T> s(x.size()), c(x.size());
    array(x, s, c);
    EXPECT_TRUE(same_bits(ws, s, x));
    EXPECT_TRUE(same_bits(wc, c, x));
  }
}
}  // namespace

TEST(MathsLayer, SincosFormsAgree) {
  FormGuard guard;
  expect_sincos_forms_agree(arguments(11, -200.0, 200.0, 1'000'000), maths::sincos, maths::sincos);
}

TEST(MathsLayer, Atan2FormsAgree) {
  FormGuard guard;
  auto a = arguments(21, -3.0, 3.0, 500'000);
  auto b = arguments(22, -3.0, 3.0, 500'000);
  // Every pair of special values, then the two random lists side by side.
  const auto sp = special_values();
  std::vector<double> y, x;
  for (double p : sp)
    for (double q : sp) {
      y.push_back(p);
      x.push_back(q);
    }
  y.insert(y.end(), a.begin(), a.end());
  x.insert(x.end(), b.begin(), b.end());
  std::vector<double> want(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) want[i] = maths::atan2(y[i], x[i]);
  for (auto f : forms()) {
    SCOPED_TRACE(maths::form_name(f));
    ASSERT_TRUE(maths::force_form(f));
    std::vector<double> got(x.size());
    maths::atan2(y, x, got);
    EXPECT_TRUE(same_bits(want, got, y));
  }
}

// Spot values against the C library (both within 1 ULP of the true value), the symmetries the
// models rely on, and the special cases.
TEST(MathsLayer, ValuesAndSymmetries) {
  const auto x = arguments(31, -50.0, 50.0, 200'000);
  for (double v : x) {
    if (!std::isfinite(v)) continue;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(maths::sin(-v)), std::bit_cast<std::uint64_t>(-maths::sin(v)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(maths::cos(-v)), std::bit_cast<std::uint64_t>(maths::cos(v)));
    if (std::fabs(v) < 1e5) {
      EXPECT_NEAR(maths::sin(v), std::sin(v), 4e-16 * std::max(1.0, std::fabs(std::sin(v))));
      EXPECT_NEAR(maths::cos(v), std::cos(v), 4e-16 * std::max(1.0, std::fabs(std::cos(v))));
    }
    if (std::fabs(v) < 700) {
      EXPECT_LE(std::fabs(maths::exp(v) - std::exp(v)), 4.5e-16 * std::exp(v));
    }
    EXPECT_NEAR(maths::tanh(v), std::tanh(v), 3e-16);
    EXPECT_NEAR(maths::erf(v), std::erf(v), 3e-16);
  }
  EXPECT_EQ(maths::exp(0.0), 1.0);
  EXPECT_EQ(maths::log(1.0), 0.0);
  EXPECT_EQ(maths::log(0.0), -kInf);
  EXPECT_TRUE(std::isnan(maths::log(-1.0)));
  // Every NaN result is the default quiet NaN, in every form.
  const std::uint64_t default_nan = std::bit_cast<std::uint64_t>(kNaN);
  for (double v : {-1.0, -kInf, -kNaN, kNaN}) EXPECT_EQ(std::bit_cast<std::uint64_t>(maths::log(v)), default_nan);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(maths::sin(-kInf)), default_nan);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(maths::exp(-kNaN)), default_nan);
  EXPECT_TRUE(std::isnan(maths::sin(kInf)));
  EXPECT_EQ(maths::exp(-kInf), 0.0);
  EXPECT_EQ(maths::tanh(kInf), 1.0);
  EXPECT_EQ(maths::erf(-kInf), -1.0);
  EXPECT_EQ(maths::atan2(0.0, -1.0), std::numbers::pi);
  EXPECT_EQ(maths::atan2(-0.0, -1.0), -std::numbers::pi);
  double s, c;
  maths::sincos(0.0, &s, &c);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(c, 1.0);
}

// ---- float32 --------------------------------------------------------------------------------

namespace {

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// Special values, the edges where SLEEF's float32 sine and cosine change their argument reduction
// (125), random bit patterns and model ranges, then all of it again shuffled so that vectors mix
// every kind of argument (small lanes beside large ones, NaN beside finite ones).
std::vector<float> arguments_f(std::uint64_t seed, float lo, float hi, std::size_t n) {
  std::vector<float> v = {0.0f, -0.0f, kInfF, -kInfF, kNaNF, -kNaNF,
                          std::bit_cast<float>(std::uint32_t{0x7f800001}),  // signalling
                          std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                          1e-30f, 1e-7f, 0.5f, 1.0f, -1.0f, 2.0f, 10.0f, 88.0f, 88.8f, 89.0f, -87.0f,
                          -103.0f, -104.0f, 1e10f, 1e30f};
  push_reduction_points(v, {125.0f, 39000.0f, 1e5f});
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> range(lo, hi);
  std::uniform_real_distribution<float> expo(-38.0f, 38.0f);
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  for (std::size_t i = 0; i < n; ++i) v.push_back(range(rng));
  for (std::size_t i = 0; i < n / 4; ++i) v.push_back((rng() & 1 ? -1.0f : 1.0f) * std::pow(10.0f, expo(rng)));
  std::vector<float> mixed = v;
  std::shuffle(mixed.begin(), mixed.end(), rng);
  v.insert(v.end(), mixed.begin(), mixed.end());
  return v;
}

struct UnaryCaseF {
  const char* name;
  void (*array)(std::span<const float>, std::span<float>);
  float (*scalar)(float);
  float lo, hi;
};

const UnaryCaseF kUnaryF[] = {
    {"sinf", maths::sinf, maths::sinf, -300.0f, 300.0f},
    {"cosf", maths::cosf, maths::cosf, -300.0f, 300.0f},
    {"expf", maths::expf, maths::expf, -110.0f, 90.0f},
    {"logf", maths::logf, maths::logf, 0.0f, 1e4f},
};

}  // namespace

// The float32 functions: every form gives the scalar form's bits, at every start and length,
// in place too; sincosf likewise.
TEST(MathsLayer, Float32FormsGiveTheSameBits) {
  FormGuard guard;
  std::uint64_t seed = 41;
  for (const auto& c : kUnaryF) {
    SCOPED_TRACE(c.name);
    const auto x = arguments_f(seed++, c.lo, c.hi, 1'000'000);
    std::vector<float> want(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) want[i] = c.scalar(x[i]);
    expect_every_form_gives(x, want, c.array);
  }
  expect_sincos_forms_agree(arguments_f(51, -300.0f, 300.0f, 1'000'000), maths::sincosf, maths::sincosf);
}

// The float32 logistic function: every form gives the scalar form's bits (float64 arguments of every
// kind, including those that round to float32 infinities, subnormals and NaN), at every start and
// length; the scalar form is the step-by-step formula.
TEST(MathsLayer, LogisticF32FormsGiveTheSameBits) {
  FormGuard guard;
  auto x = arguments(71, -120.0, 120.0, 500'000);
  for (double v : {16.63, 16.64, 16.65, 17.0, -88.72, -88.73, -103.0, -104.0, 3.4e38, 3.5e38, -3.5e38, 1e-46})
    x.push_back(v);
  std::vector<double> want(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    want[i] = maths::logistic_f32(x[i]);
    const float e = maths::expf(-static_cast<float>(x[i]));
    const float step = maths::expf(-maths::logf(e + 1.0f));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(want[i]), std::bit_cast<std::uint64_t>(static_cast<double>(step)));
  }
  expect_every_form_gives(x, want, [](std::span<const double> in, std::span<double> out) { maths::logistic_f32(in, out); });
  EXPECT_EQ(maths::logistic_f32(0.0), 0.5);
  EXPECT_EQ(maths::logistic_f32(20.0), 1.0);
  EXPECT_EQ(maths::logistic_f32(-200.0), 0.0);
}

// Against the float64 functions rounded to float32 (both within about 1 ULP of the true value),
// the symmetries the kernels rely on, and the special cases.
TEST(MathsLayer, Float32ValuesAndSymmetries) {
  const auto x = arguments_f(61, -200.0f, 200.0f, 200'000);
  auto ulp = [](float v) { return std::nextafter(std::fabs(v), kInfF) - std::fabs(v); };
  for (float v : x) {
    if (!std::isfinite(v)) continue;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(maths::sinf(-v)), std::bit_cast<std::uint32_t>(-maths::sinf(v)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(maths::cosf(-v)), std::bit_cast<std::uint32_t>(maths::cosf(v)));
    float s, c;
    maths::sincosf(v, &s, &c);
    float s2, c2;
    maths::sincosf(-v, &s2, &c2);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s2), std::bit_cast<std::uint32_t>(-s));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(c2), std::bit_cast<std::uint32_t>(c));
    if (std::fabs(v) < 1e5f) {
      const float ws = static_cast<float>(std::sin(static_cast<double>(v)));
      const float wc = static_cast<float>(std::cos(static_cast<double>(v)));
      EXPECT_LE(std::fabs(maths::sinf(v) - ws), 1.01f * ulp(ws) + 1e-38f);
      EXPECT_LE(std::fabs(maths::cosf(v) - wc), 1.01f * ulp(wc) + 1e-38f);
      EXPECT_LE(std::fabs(s - ws), 1.01f * ulp(ws) + 1e-38f);
      EXPECT_LE(std::fabs(c - wc), 1.01f * ulp(wc) + 1e-38f);
    }
    if (std::fabs(v) < 80.0f) {
      const float we = static_cast<float>(std::exp(static_cast<double>(v)));
      EXPECT_LE(std::fabs(maths::expf(v) - we), 1.01f * ulp(we));
    }
    if (v > 0.0f) {
      const float wl = static_cast<float>(std::log(static_cast<double>(v)));
      EXPECT_LE(std::fabs(maths::logf(v) - wl), 1.01f * ulp(wl) + 1e-38f);
    }
  }
  EXPECT_EQ(maths::expf(0.0f), 1.0f);
  EXPECT_EQ(maths::expf(-kInfF), 0.0f);
  EXPECT_EQ(maths::expf(200.0f), kInfF);
  EXPECT_EQ(maths::logf(1.0f), 0.0f);
  EXPECT_EQ(maths::logf(0.0f), -kInfF);
  const std::uint32_t default_nan = std::bit_cast<std::uint32_t>(kNaNF);
  for (float v : {-1.0f, -kInfF, -kNaNF, kNaNF}) EXPECT_EQ(std::bit_cast<std::uint32_t>(maths::logf(v)), default_nan);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(maths::sinf(-kInfF)), default_nan);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(maths::cosf(-kNaNF)), default_nan);
  float s, c;
  maths::sincosf(kInfF, &s, &c);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s), default_nan);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c), default_nan);
  maths::sincosf(0.0f, &s, &c);
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(c, 1.0f);
}

TEST(MathsLayer, FormsCanBeForcedAndReset) {
  FormGuard guard;
  for (auto f : forms()) {
    EXPECT_TRUE(maths::force_form(f));
    EXPECT_EQ(maths::active_form(), f);
  }
  maths::reset_form();
  EXPECT_EQ(maths::active_form(), forms().back());
  // A form the processor lacks is refused and changes nothing.
  for (auto f : {maths::Form::avx2, maths::Form::avx512}) {
    if (maths::supported(f)) continue;
    const auto before = maths::active_form();
    EXPECT_FALSE(maths::force_form(f));
    EXPECT_EQ(maths::active_form(), before);
  }
}

TEST(MathsLayer, MisuseIsAnInternalFault) {
  std::vector<double> x(10, 1.0), out(9);
  EXPECT_THROW(maths::sin(x, out), Panic);
  EXPECT_THROW(maths::sin(std::span<const double>(x).subspan(0, 8), std::span(x).subspan(1, 8)), Panic);
  std::vector<double> s(10);
  EXPECT_THROW(maths::sincos(x, s, s), Panic);
  std::vector<double> empty;
  maths::sin(empty, empty);
  std::vector<float> xf(10, 1.0f), outf(9), sf(10);
  EXPECT_THROW(maths::expf(xf, outf), Panic);
  EXPECT_THROW(maths::sincosf(xf, sf, sf), Panic);
  EXPECT_THROW(maths::cosf(std::span<const float>(xf).subspan(0, 8), std::span(xf).subspan(2, 8)), Panic);
}
