// Support functions of the training library that work on plain values: shape checks, the
// seeded uniform draw and greedy identity matching.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <span>

#include "train/scalr.hpp"
#include "train/support.hpp"

namespace tr = velk::train;
using velk::Seed;

TEST(TrainSupport, CheckDims) {
  EXPECT_TRUE((tr::check_dims<2>("coupling", {4, 4}, {4, 4})).has_value());
  auto r = tr::check_dims<2>("coupling", {4, 3}, {4, 4});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "coupling expected shape [4, 4], got [4, 3]");
  auto r1 = tr::check_dims<1>("decay", {0}, {5});
  EXPECT_EQ(r1.error().message(), "decay expected shape [5], got [0]");
}

TEST(TrainSupport, SeededUniformDegenerateRangesDrawNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double lo, hi;
  };
  for (Case c : {Case{0.5, 0.5}, Case{1, 0}, Case{nan, 1}, Case{0, inf}, Case{-inf, 0}, Case{0, nan},
                 Case{1, 1 + 0x1p-53}, Case{-1e308, 1e308}}) {
    Seed s(5, 9);
    const Seed before = s;
    const auto v = tr::seeded_uniform_values(3, c.lo, c.hi, s);
    ASSERT_EQ(v.size(), 3u);
    for (double x : v) {
      if (std::isnan(c.lo))
        EXPECT_TRUE(std::isnan(x));
      else
        EXPECT_EQ(x, c.lo);
    }
    EXPECT_EQ(s, before) << c.lo << " " << c.hi;
  }
  Seed s;
  EXPECT_TRUE(tr::seeded_uniform_values(0, -1, 1, s).empty());
  EXPECT_EQ(s.counter(), 0u);
}

TEST(TrainSupport, SeededUniformMatchesManualDraws) {
  Seed s(3, 4), t(3, 4);
  const auto v = tr::seeded_uniform_values(6, -1, 1, s);
  EXPECT_EQ(s.counter(), t.counter() + 6);
  for (double x : v) {
    const double u = static_cast<double>(t.next_u64() >> 11) * 0x1p-53;
    EXPECT_EQ(x, -1 + u * 2);
    EXPECT_GE(x, -1);
    EXPECT_LT(x, 1);
  }
  EXPECT_EQ(s, t);
}

TEST(TrainSupport, SeededUniformStaysBelowHi) {
  // Ranges where lo + (hi - lo) * (1 - 2^-53) would round up to hi; the first needs a scale
  // 2^51 units in the last place below hi - lo, which must not take 2^51 steps to find.
  for (auto [lo, hi] : {std::pair{1.0, 1.0 + 0x1p-51}, std::pair{-0.1, 1e16}, std::pair{0.3, 0.7}}) {
    Seed s(0, 1);
    const auto v = tr::seeded_uniform_values(4000, lo, hi, s);
    for (double x : v) {
      EXPECT_GE(x, lo);
      EXPECT_LT(x, hi);
    }
    // The scale is the largest that keeps the top draw below hi.
    const double scale = Seed::range_scale(lo, hi);
    EXPECT_LT(lo + scale * (1 - 0x1p-53), hi);
    EXPECT_GE(lo + std::nextafter(scale, INFINITY) * (1 - 0x1p-53), hi);
  }
}

TEST(TrainSupport, LinearBound) {
  EXPECT_EQ(tr::linear_bound(4, 2), 1.0);
  EXPECT_EQ(tr::linear_bound(3, 5), std::sqrt(6.0 / 8.0));
}

TEST(TrainSupport, GreedyMatching) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> sim;
    std::size_t rows, cols;
    double threshold;
    std::vector<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"best row served first", {0.9, 0.8, 0.95, 0.1}, 2, 2, 0.5, {-1, 0}},
      {"first of equal values", {0.6, 0.6}, 1, 2, 0.5, {0}},
      {"maximum equal to the threshold", {0.5, 0.2}, 1, 2, 0.5, {-1}},
      {"equal maxima: lower row wins", {0.7, 0.1, 0.7, 0.2}, 2, 2, 0.0, {0, -1}},
      {"no fallback to second best", {0.9, 0.85, 0.95, 0.0, 0.1, 0.2}, 3, 2, 0.0, {-1, 0, 1}},
      {"no rows", {}, 0, 5, 0.0, {}},
      {"no columns", {}, 3, 0, 0.0, {-1, -1, -1}},
      {"NaN never replaces the best", {0.7, nan, 0.9}, 1, 3, 0.0, {2}},
      {"NaN in column 0 stays the best and never passes", {nan, 0.9, 0.1, 0.8}, 2, 2, 0.0, {-1, 1}},
      // A NaN maximum sorts first but takes nothing; +inf beats finite values.
      {"infinite maximum", {0.3, inf, 0.0, 0.9}, 2, 2, 0.0, {1, -1}},
      {"negative values against a negative threshold", {-0.5, -0.9}, 1, 2, -0.6, {0}},
      {"-0 sorts after +0", {-0.0, 0.0}, 2, 1, -1.0, {-1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::greedy_match(c.sim, c.rows, c.cols, c.threshold), c.want) << c.what;

  // Many rows with equal maxima keep increasing row order.
  std::vector<double> flat(30 * 2, 0.5);
  auto m = tr::greedy_match(flat, 30, 2, 0.0);
  EXPECT_EQ(m[0], 0);
  for (std::size_t i = 1; i < 30; ++i) EXPECT_EQ(m[i], -1);
}

TEST(TrainSupport, PhaseCoherenceDivisor) {
  EXPECT_EQ(tr::phase_coherence_divisor(4), (2 + 1e-6) * (2 + 1e-6));
  EXPECT_NE(tr::phase_coherence_divisor(4), 4.0);
}

// ---------------------------------------------------------------- tensor helpers

#include "train/losses.hpp"

namespace ad = velk::ad;

TEST(TrainSupport, PhaseCoherenceSimilarity) {
  const ad::Tensor a = ad::Tensor::leaf({2, 4}, {0.1, 0.2, 0.3, 0.4, 1.0, 2.0, 3.0, 4.0});
  const ad::Tensor b = ad::Tensor::leaf({3, 4}, {0.1, 0.2, 0.3, 0.4, 0.0, 0.0, 0.0, 0.0, 4.0, 3.0, 2.0, 1.0});
  const ad::Tensor s = tr::phase_coherence_similarity(a, b, 4);
  ASSERT_EQ(s.shape(), (ad::Shape{2, 3}));
  const double div = (2 + 1e-6) * (2 + 1e-6);
  EXPECT_EQ(s.at({0, 0}), 4.0 / div);
  EXPECT_LT(s.at({0, 0}), 1.0);
  for (std::size_t n = 0; n < 2; ++n)
    for (std::size_t m = 0; m < 3; ++m) {
      double acc = 0.0;
      for (std::size_t k = 0; k < 4; ++k) acc += std::cos(a.at({n, k}) - b.at({m, k}));
      EXPECT_EQ(s.at({n, m}), acc / div);
    }
  // Differentiable in both phase sets: d/da[n,k] of sum = -sum_m sin(a - b) / div.
  const ad::Gradients g = ad::backward(ad::sum(s));
  ASSERT_TRUE(g.contains(a) && g.contains(b));
  double want = 0.0;
  for (std::size_t m = 0; m < 3; ++m) want += -std::sin(a.at({1, 2}) - b.at({m, 2}));
  EXPECT_NEAR(g.get(a)->at({1, 2}), want / div, 1e-15);
}

TEST(TrainSupport, HungarianSimilarityLoss) {
  // k = 0: a constant zero without gradient.
  for (auto shape : {ad::Shape{0, 3}, ad::Shape{3, 0}, ad::Shape{2, 2}}) {
    const ad::Tensor sim = ad::Tensor::leaf(shape, std::vector<double>(shape[0] * shape[1], 0.5));
    const ad::Tensor loss = tr::hungarian_similarity_loss(sim, shape[0] * shape[1] == 4 ? 0 : 10);
    EXPECT_EQ(loss.shape(), (ad::Shape{1}));
    EXPECT_EQ(loss.item(), 0.0);
    EXPECT_FALSE(loss.requires_grad());
  }
  // 3 x 5 with n = 10: only the top-left 3 x 3 block enters.
  std::vector<double> v(15);
  for (std::size_t i = 0; i < 15; ++i) v[i] = 0.1 * static_cast<double>((i * 7) % 11) - 0.4;
  const ad::Tensor sim = ad::Tensor::leaf({3, 5}, v);
  const ad::Tensor loss = tr::hungarian_similarity_loss(sim, 10);
  double want = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    double m = -INFINITY;
    for (std::size_t j = 0; j < 3; ++j) m = std::max(m, v[i * 5 + j] / 0.1);
    double se = 0.0;
    for (std::size_t j = 0; j < 3; ++j) se += std::exp(v[i * 5 + j] / 0.1 - m);
    want += (v[i * 5 + i] / 0.1 - m) - std::log(se);
  }
  EXPECT_NEAR(loss.item(), -want / 3.0, 1e-14);
  const ad::Gradients g = ad::backward(loss);
  const ad::Tensor gs = *g.get(sim);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 3; j < 5; ++j) EXPECT_EQ(gs.at({i, j}), 0.0);
  // Each row's gradient sums to zero (softmax minus one-hot, scaled).
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(gs.at({i, 0}) + gs.at({i, 1}) + gs.at({i, 2}), 0.0, 1e-12);
}

TEST(TrainSupport, SgdUpdate) {
  const ad::Tensor p = ad::Tensor::from_vec({2}, {1.0, -2.0});
  const ad::Tensor g = ad::Tensor::from_vec({2}, {0.5, 0.25});
  std::optional<ad::Tensor> v;
  // No momentum: the slot stays empty.
  EXPECT_EQ(tr::sgd_update(p, g, v, 0.0, 0.0, 0.0, 0.1).to_vec(), (std::vector<double>{1.0 - 0.1 * 0.5, -2.0 - 0.1 * 0.25}));
  EXPECT_FALSE(v.has_value());
  // Weight decay, then momentum 0.9 and dampening 0.5: first step stores g, second mixes.
  const std::vector<double> g1 = {0.5 + 0.01 * 1.0, 0.25 + 0.01 * -2.0};
  auto r1 = tr::sgd_update(p, g, v, 0.01, 0.9, 0.5, 0.1).to_vec();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->to_vec(), g1);
  EXPECT_EQ(r1, (std::vector<double>{1.0 - g1[0] * 0.1, -2.0 - g1[1] * 0.1}));
  auto r2 = tr::sgd_update(p, g, v, 0.01, 0.9, 0.5, 0.1).to_vec();
  const std::vector<double> v2 = {g1[0] * 0.9 + g1[0] * 0.5, g1[1] * 0.9 + g1[1] * 0.5};
  EXPECT_EQ(v->to_vec(), v2);
  EXPECT_EQ(r2, (std::vector<double>{1.0 - v2[0] * 0.1, -2.0 - v2[1] * 0.1}));
}

TEST(TrainSupport, OptimizerStepFromValuesHasTheUpdateBits) {
  // The step's one pass over the given values (on the pool for long inputs, in pieces that ask)
  // and the step through sgd_update give the same bits, with and without weight decay and
  // momentum; the new momentum buffer comes back beside the parameter, the old one untouched.
  // Without a gradient the values come back as a copy.
  namespace op = velk::train::optim;
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  velk::InterruptCounter stop;
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{100'003}}) {
    std::vector<double> p(n), g(n), v0(n);
    for (std::size_t i = 0; i < n; ++i) {
      p[i] = u(gen);
      g[i] = u(gen);
      v0[i] = u(gen);
    }
    const std::span<const double> gs(g);
    std::optional<ad::Tensor> none;
    struct Setting {
      double weight_decay, momentum, dampening;
      bool velocity;
    };
    for (const Setting& k : {Setting{0, 0, 0, false}, Setting{0.01, 0, 0, false}, Setting{0, 0.9, 0.2, false},
                             Setting{0.02, 0.8, 0.3, true}}) {
      std::optional<ad::Tensor> v_ref, v_in;
      if (k.velocity) {
        v_ref = ad::Tensor::from_vec({n}, v0);
        v_in = ad::Tensor::from_vec({n}, v0);
      }
      const auto want = tr::sgd_update(ad::Tensor::from_vec({n}, p), ad::Tensor::from_vec({n}, g), v_ref,
                                       k.weight_decay, k.momentum, k.dampening, 0.37);
      const auto got = op::sgd_step(p, &gs, v_in, k.weight_decay, k.momentum, k.dampening, 0.37, stop);
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ((*got)->param.to_vec(), want.to_vec());
      ASSERT_EQ((*got)->momentum_buffer.has_value(), k.momentum != 0.0);
      if (k.momentum != 0.0) {
        EXPECT_EQ((*got)->momentum_buffer->to_vec(), v_ref->to_vec());
      }
      if (k.velocity) {
        EXPECT_EQ(v_in->to_vec(), v0);
      }
      // A parameter handed over: updated in its own storage when nothing else holds it.
      ad::Tensor mine = ad::Tensor::from_vec({n}, p);
      const double* storage = mine.data();
      const auto in_place = op::sgd_step(std::move(mine), &gs, v_in, k.weight_decay, k.momentum, k.dampening, 0.37, stop);
      ASSERT_TRUE(in_place.has_value() && in_place->has_value());
      EXPECT_EQ((*in_place)->param.data(), storage);
      EXPECT_EQ((*in_place)->param.to_vec(), want.to_vec());
    }
    const auto same = op::sgd_step(p, nullptr, none, 0.0, 0.0, 0.0, 0.37, stop);
    EXPECT_EQ((*same)->param.to_vec(), p);
    EXPECT_NE((*same)->param.data(), p.data());
    const ad::Tensor shared = ad::Tensor::from_vec({n}, p);
    const auto beside = op::sgd_step(shared, &gs, none, 0.0, 0.0, 0.0, 0.37, stop);
    EXPECT_EQ((*beside)->param.to_vec(), (tr::sgd_update(shared, ad::Tensor::from_vec({n}, g), none, 0, 0, 0, 0.37).to_vec()));
    EXPECT_EQ(shared.to_vec(), p);
  }
  const std::vector<double> p{1.0, -2.0}, g3{1.0, 2.0, 3.0};
  const std::span<const double> gs(g3);
  std::optional<ad::Tensor> v;
  const auto bad = op::sgd_step(p, &gs, v, 0.0, 0.0, 0.0, 0.1, stop);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "grad expected shape [2], got [3]");
  const auto bad_owned = op::sgd_step(ad::Tensor::from_vec({2}, p), &gs, v, 0.0, 0.0, 0.0, 0.1, stop);
  ASSERT_FALSE(bad_owned.has_value());
  EXPECT_EQ(bad_owned.error().message(), "grad expected shape [2], got [3]");
}

TEST(TrainSupport, ReadBackAndMatchingOnTensors) {
  EXPECT_EQ(tr::to_f64_vec(ad::Tensor::from_vec({3}, {1, 2, 3})), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(tr::to_i64_vec(ad::IntTensor::from_vec({3}, {-1, 0, 7})), (std::vector<std::int64_t>{-1, 0, 7}));
  EXPECT_THROW(tr::to_f64_vec(ad::Tensor::from_vec({1, 3}, {1, 2, 3})), velk::Panic);
  const ad::Tensor sim = ad::Tensor::leaf({2, 2}, {0.9, 0.8, 0.95, 0.1});
  EXPECT_EQ(tr::greedy_match_by_similarity(sim, 0.5), (std::vector<std::int64_t>{-1, 0}));
  EXPECT_EQ(tr::greedy_match_by_similarity(ad::Tensor::from_vec({0, 5}, {}), 0.0), (std::vector<std::int64_t>{}));
}

TEST(TrainSupport, SeededModulesAndTheirRecords) {
  Seed s(0, 3), t(0, 3);
  const ad::Linear l = tr::seeded_linear(4, 2, true, s);
  EXPECT_EQ(s.counter(), 10u);
  EXPECT_EQ(l.weight.shape(), (ad::Shape{4, 2}));
  EXPECT_TRUE(l.weight.requires_grad() && l.bias->requires_grad());
  EXPECT_EQ(l.weight.val().to_vec(), tr::seeded_uniform_values(8, -1, 1, t));
  EXPECT_EQ(l.bias->val().to_vec(), tr::seeded_uniform_values(2, -1, 1, t));
  Seed s2(0, 3);
  const ad::Linear l2 = tr::seeded_linear(4, 2, true, s2);
  EXPECT_NE(l2.weight.id(), l.weight.id());

  Seed sg(0, 0);
  const ad::Gru gru = tr::seeded_gru(3, 5, sg);
  EXPECT_EQ(sg.counter(), 150u);
  EXPECT_EQ(gru.d_hidden, 5u);
  EXPECT_EQ(gru.reset_hidden.weight.shape(), (ad::Shape{5, 5}));

  // Records round-trip through bytes and load into modules of the same configuration.
  ad::LayerNorm ln = ad::LayerNorm::init(4);
  namespace rec = ad::record;
  rec::Writer w;
  w.header();
  l.write_record(w);
  ln.write_record(w);
  gru.write_record(w);
  // The module frame writes the record format's composite items byte for byte.
  rec::Writer composite;
  composite.header();
  composite.linear({ad::param_record(l.weight), ad::param_record(*l.bias)});
  composite.layer_norm({ad::param_record(ln.gamma), ad::param_record(ln.beta)});
  rec::GruRecord gates;
  std::size_t k = 0;
  for (const ad::Linear* g : {&gru.update_input, &gru.update_hidden, &gru.reset_input, &gru.reset_hidden,
                              &gru.new_input, &gru.new_hidden})
    gates.gates[k++] = {ad::param_record(g->weight), ad::param_record(*g->bias)};
  composite.gru(gates);
  EXPECT_EQ(w.bytes(), composite.bytes());
  Seed s3(1, 1);
  const ad::Linear other = tr::seeded_linear(4, 2, true, s3);
  Seed s4(2, 2);
  const ad::Gru other_gru = tr::seeded_gru(3, 5, s4);
  rec::Reader r(w.bytes());
  ASSERT_TRUE(r.header().has_value());
  auto lr = other.read_record(r);
  auto lnr = ln.read_record(r);
  auto gr = other_gru.read_record(r);
  ASSERT_TRUE(lr && lnr && gr);
  EXPECT_EQ(r.remaining(), 0u);
  auto loaded = tr::load_record(other, *lr);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->weight.id(), l.weight.id());
  EXPECT_EQ(loaded->weight.val().to_vec(), l.weight.val().to_vec());
  EXPECT_TRUE(loaded->weight.requires_grad());
  EXPECT_EQ(loaded->record(), l.record());
  EXPECT_EQ(tr::load_record(ad::LayerNorm::init(4), *lnr)->record(), ln.record());
  auto gl = tr::load_record(other_gru, *gr);
  ASSERT_TRUE(gl.has_value());
  EXPECT_EQ(gl->record(), gru.record());
  // A record without a bias never silently removes the module's bias.
  Seed s5(0, 0);
  const ad::Linear no_bias = tr::seeded_linear(4, 2, false, s5);
  rec::Writer nb;
  no_bias.write_record(nb);
  rec::Reader nbr(nb.bytes());
  auto no_bias_item = l.read_record(nbr);
  ASSERT_TRUE(no_bias_item.has_value());
  auto refused = tr::load_record(l, *no_bias_item);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bias expected shape [2], got []");
}

// A module with every field kind: a configured shape, a free rank, an optional parameter, a
// nested module and constants.
struct FrameProbe : ad::Module<FrameProbe> {
  std::size_t n = 2;
  ad::Param scale;                 // [n]
  ad::Param free;                  // rank 2, any extents
  std::optional<ad::Param> shift;  // rank 1
  ad::Linear head;
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("scale", m.scale, ad::Shape{m.n});
    v.constant();
    v.param("free", m.free, ad::Rank{2});
    v.optional("shift", m.shift, ad::Rank{1});
    v.module("head", m.head);
    v.constant();
  }
};

FrameProbe frame_probe(Seed& s, bool shift) {
  FrameProbe p;
  p.scale = ad::Param(tr::seeded_uniform<1>({2}, -1, 1, s));
  p.free = ad::Param(tr::seeded_uniform<2>({3, 1}, -1, 1, s));
  if (shift) p.shift = ad::Param(tr::seeded_uniform<1>({4}, -1, 1, s));
  p.head = tr::seeded_linear(2, 2, true, s);
  return p;
}

TEST(ModuleFrame, FieldOrderDrivesParamsShapesAndRecords) {
  Seed s(4, 4);
  FrameProbe p = frame_probe(s, true);
  std::vector<std::uint64_t> ids;
  p.for_each_param([&](const ad::Param& q) { ids.push_back(q.id()); });
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{p.scale.id(), p.free.id(), p.shift->id(), p.head.weight.id(),
                                             p.head.bias->id()}));
  // The mutable visit reaches the module's own fields, nested ones included.
  p.for_each_param([](ad::Param& q) { q = q.frozen(); });
  EXPECT_FALSE(p.head.bias->requires_grad());
  EXPECT_FALSE(p.shape_mismatch().has_value());
  FrameProbe wrong = p;
  wrong.n = 5;
  ASSERT_TRUE(wrong.shape_mismatch().has_value());
  EXPECT_EQ(tr::check_shapes(wrong).error().message(), "scale expected shape [5], got [2]");

  // Bytes: the header, then the fields in order with the constants where they are declared.
  namespace rec = ad::record;
  rec::Writer w;
  p.write_record(w);
  rec::Writer by_hand;
  by_hand.param(ad::param_record(p.scale));
  by_hand.constant();
  by_hand.param(ad::param_record(p.free));
  by_hand.option_tag(true);
  by_hand.param(ad::param_record(*p.shift));
  by_hand.linear({ad::param_record(p.head.weight), ad::param_record(*p.head.bias)});
  by_hand.constant();
  EXPECT_EQ(w.bytes(), by_hand.bytes());

  // Decoding stops at the first malformed field; a truncated item is an error, never a partial load.
  Seed s2(5, 5);
  const FrameProbe other = frame_probe(s2, true);
  for (std::size_t cut : {std::size_t{0}, std::size_t{20}, w.bytes().size() - 30}) {
    std::vector<std::uint8_t> part(w.bytes().begin(), w.bytes().begin() + static_cast<std::ptrdiff_t>(cut));
    rec::Reader r(part);
    EXPECT_FALSE(other.read_record(r).has_value()) << cut;
  }
  rec::Reader r(w.bytes());
  auto item = other.read_record(r);
  ASSERT_TRUE(item.has_value());
  const FrameProbe loaded = *tr::load_record(other, *item);
  EXPECT_EQ(loaded.record(), p.record());
  EXPECT_TRUE(loaded.scale.requires_grad());  // the target's trainable setting stays
  EXPECT_EQ(loaded.head.weight.id(), p.head.weight.id());

  // An optional parameter present on one side only is refused, either way round.
  Seed s3(6, 6);
  const FrameProbe without = frame_probe(s3, false);
  rec::Reader r2(w.bytes());
  auto with_item = without.read_record(r2);
  ASSERT_TRUE(with_item.has_value());
  auto refused = tr::load_record(without, *with_item);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "shift expected shape [], got [4]");
}

// The checkpoint load path: decode, load into a copy, check, and only then commit. Every failure
// names its kind (bytes that do not decode; a refusal by the load or the check) and leaves the
// target as it was.
TEST(ModuleFrame, CheckpointLoadCommitsOnlyWhatPassesEveryStep) {
  namespace rec = ad::record;
  Seed s(7, 7);
  const FrameProbe source = frame_probe(s, true);
  const std::vector<std::uint8_t> bytes =
      rec::encode(source, [](rec::Writer& w, const FrameProbe& m) { m.write_record(w); });
  const auto refuse_all = [](const FrameProbe&) -> tr::Result<void> {
    return std::unexpected(tr::TrainError::empty_band("all"));
  };
  struct Case {
    const char* what;
    bool shift;           // the target has the optional parameter
    std::size_t n;        // the target's configured width of `scale`
    std::size_t cut;      // the bytes given
    bool refuse;          // the check refuses every copy
    const char* refusal;  // nullptr: the bytes do not decode
  };
  const Case cases[] = {
      {"truncated", true, 2, bytes.size() - 30, false, nullptr},
      {"header only", true, 2, rec::kHeaderSize, false, nullptr},
      {"optional on one side", false, 2, bytes.size(), false, "shift expected shape [], got [4]"},
      {"configured shape", true, 5, bytes.size(), false, "scale expected shape [5], got [2]"},
      {"check", true, 2, bytes.size(), true, "all requires at least one oscillator, got 0"},
  };
  for (const Case& c : cases) {
    Seed t(8, 8);
    FrameProbe target = frame_probe(t, c.shift);
    target.n = c.n;
    const ad::ModuleRecord before = target.record();
    const std::span<const std::uint8_t> in(bytes.data(), c.cut);
    auto done =
        c.refuse ? tr::load_checkpoint(target, in, refuse_all) : tr::load_checkpoint(target, in, tr::checked_shapes);
    ASSERT_FALSE(done.has_value()) << c.what;
    if (c.refusal) {
      ASSERT_NE(done.error().refusal(), nullptr) << c.what;
      EXPECT_EQ(done.error().refusal()->message(), c.refusal) << c.what;
    } else {
      EXPECT_EQ(done.error().refusal(), nullptr) << c.what;
    }
    EXPECT_EQ(target.record(), before) << c.what;
  }
  Seed t(8, 8);
  FrameProbe target = frame_probe(t, true);
  ASSERT_TRUE(tr::load_checkpoint(target, bytes, tr::checked_shapes).has_value());
  EXPECT_EQ(target.record(), source.record());
}

// The same fields, loaded by the policy that keeps an optional only where both sides have one.
struct CommonFrameProbe : ad::Module<CommonFrameProbe> {
  static constexpr bool kKeepsCommonOptionals = true;
  FrameProbe inner;
  template <class Self, class V> static void fields(Self& m, V& v) { v.module("inner", m.inner); }
};

// The policy's module nested beside a plain layer in a module without the policy.
struct CommonFrameOuter : ad::Module<CommonFrameOuter> {
  CommonFrameProbe common;
  ad::Linear plain;
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.module("common", m.common);
    v.module("plain", m.plain);
  }
};

TEST(ModuleFrame, KeepCommonOptionalsDropsOneSidedOnes) {
  namespace rec = ad::record;
  Seed s(8, 8), s2(9, 9);
  const FrameProbe with = frame_probe(s, true), without = frame_probe(s2, false);
  auto record_of = [](const FrameProbe& p) {
    rec::Writer w;
    p.write_record(w);
    rec::Reader r(w.bytes());
    return *CommonFrameProbe{{}, p}.read_record(r);
  };
  struct Case {
    const FrameProbe& target;
    const FrameProbe& source;
    bool shift_kept;
  };
  for (const Case& c : {Case{with, without, false}, Case{without, with, false}, Case{with, with, true}}) {
    auto loaded = tr::load_record(CommonFrameProbe{{}, c.target}, record_of(c.source));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->inner.shift.has_value(), c.shift_kept);
    if (c.shift_kept) {
      EXPECT_EQ(loaded->inner.shift->id(), c.source.shift->id());
    }
    EXPECT_EQ(loaded->inner.free.id(), c.source.free.id());
    EXPECT_EQ(loaded->inner.head.bias->id(), c.source.head.bias->id());
  }
  // Nested in a module without the policy, the policy still holds inside it and only there.
  Seed s3(10, 10);
  const ad::Linear biased = tr::seeded_linear(2, 3, true, s3), unbiased = tr::seeded_linear(2, 3, false, s3);
  auto outer_item = [](const CommonFrameOuter& o) {
    rec::Writer w;
    o.write_record(w);
    rec::Reader r(w.bytes());
    return *o.read_record(r);
  };
  const CommonFrameOuter target{{}, {{}, with}, biased};
  auto kept = tr::load_record(target, outer_item(CommonFrameOuter{{}, {{}, without}, biased}));
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->common.inner.shift.has_value());
  auto refused = tr::load_record(target, outer_item(CommonFrameOuter{{}, {{}, with}, unbiased}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bias expected shape [3], got []");
}

TEST(ModuleFrame, InnerAndCloneKeepIdentities) {
  Seed s(7, 7);
  const FrameProbe p = frame_probe(s, true);
  const FrameProbe in = p.inner();
  in.for_each_param([](const ad::Param& q) { EXPECT_FALSE(q.val().requires_grad()); });
  EXPECT_EQ(in.record(), p.record());
  const FrameProbe c = p.clone();
  EXPECT_EQ(c.free.val().storage(), p.free.val().storage());
  EXPECT_TRUE(c.free.val().requires_grad());
}
