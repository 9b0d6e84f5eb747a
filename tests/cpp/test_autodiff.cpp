// Graph mechanics of the tensor library: repeated backward, accumulation, recording control,
// sharing, parameters and modules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include "autodiff/graph.hpp"
#include "autodiff/module.hpp"
#include "autodiff/optim.hpp"
#include "autodiff/tensor.hpp"
#include "base/gemm.hpp"
#include "base/maths.hpp"
#include "base/panic.hpp"

using namespace velk::ad;

namespace {

std::vector<double> vals(std::initializer_list<double> v) { return v; }

// Runs `run` (which returns values and gradients) on the calling thread only, then with the worker
// pool, and expects the same bits.
template <class Run>
void expect_threads_keep_bits(Run&& run) {
  // The same closure runs once on the calling thread and once on the worker pool, so any
  // difference in the returned bits comes from the threaded paths alone.
  set_parallel(false);
  const std::vector<std::vector<double>> seq = run();
  // Parallel execution is left switched on when the helper returns.
  set_parallel(true);
  const std::vector<std::vector<double>> par = run();
  ASSERT_EQ(seq.size(), par.size());
  // Comparing bit patterns instead of using == makes 0.0 against -0.0 a failure and lets two
  // identical NaNs pass. The inner loop takes its length from the sequential result.
  for (std::size_t i = 0; i < seq.size(); ++i)
    for (std::size_t j = 0; j < seq[i].size(); ++j)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(seq[i][j]), std::bit_cast<std::uint64_t>(par[i][j])) << i << " " << j;
}

}  // namespace

TEST(Autodiff, RepeatedBackwardGivesEqualResultsAndKeepsNoStateOnLeaves) {
  Tensor x = Tensor::leaf({2, 2}, vals({0.5, -1.0, 2.0, 0.25}));
  Tensor y = sum(sin(x) * x);
  // backward returns its results in a separate Gradients object and leaves nothing on x, so the
  // second call starts from the same state as the first. For x = 0.5 the expected entry is
  // cos(0.5)·0.5 + sin(0.5).
  Gradients g1 = backward(y);
  Gradients g2 = backward(y);
  ASSERT_TRUE(g1.get(x) && g2.get(x));
  EXPECT_EQ(g1.get(x)->to_vec(), g2.get(x)->to_vec());
  for (std::size_t i = 0; i < 4; ++i) {
    const double v = x.data()[i];
    EXPECT_DOUBLE_EQ(g1.get(x)->data()[i], std::cos(v) * v + std::sin(v));
  }
}

TEST(Autodiff, LeafUsedSeveralTimesAccumulates) {
  Tensor x = Tensor::leaf({3}, vals({1.0, 2.0, 3.0}));
  // The contributions to each entry are 1 + 3 + 0 + 1 = 5. The exp term still reaches x but is
  // multiplied by 0.0.
  Tensor y = sum(x + x * 3.0 + exp(x) * 0.0 + x);
  auto g = backward(y).get(x);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->to_vec(), vals({5.0, 5.0, 5.0}));
  // A root that is itself a leaf.
  Tensor s = Tensor::leaf({1}, vals({4.0}));
  // A one-element root that is itself a leaf gets the seed gradient 1 for itself.
  EXPECT_EQ(backward(s).get(s)->to_vec(), vals({1.0}));
}

TEST(Autodiff, ReachabilityDistinguishesZeroFromNothing) {
  Tensor a = Tensor::leaf({2}, vals({1.0, 2.0}));
  Tensor b = Tensor::leaf({2}, vals({3.0, 4.0}));
  Tensor c = Tensor::leaf({2}, vals({5.0, 6.0}));
  // a reaches the root through a multiplication by zero, so it gets a gradient of zeros. b is cut
  // off by detach, and c is never used.
  Tensor y = sum(a * 0.0 + b.detach() * 2.0);
  Gradients g = backward(y);
  ASSERT_TRUE(g.get(a));
  EXPECT_EQ(g.get(a)->to_vec(), vals({0.0, 0.0}));
  EXPECT_FALSE(g.get(b));
  EXPECT_FALSE(g.get(c));
  // get_or_zeros builds zeros in c's shape when no gradient reached it.
  EXPECT_EQ(g.get_or_zeros(c).to_vec(), vals({0.0, 0.0}));
  EXPECT_FALSE(g.get(Tensor::ones({2})));  // a constant never has a gradient
}

TEST(Autodiff, NoGradScopeRecordsNothing) {
  Tensor x = Tensor::leaf({2}, vals({1.0, 2.0}));
  Tensor y;
  {
    // NoGrad works as a scoped switch: recording is off from construction until destruction.
    NoGrad off;
    EXPECT_FALSE(grad_enabled());
    y = tanh(x) * 2.0;
    {
      NoGrad nested;
    }
    // Leaving the inner scope must not switch recording back on while the outer guard is still
    // alive.
    EXPECT_FALSE(grad_enabled());
  }
  EXPECT_TRUE(grad_enabled());
  // y was built with recording off, so it carries no graph even though x requires a gradient.
  EXPECT_FALSE(y.requires_grad());
  EXPECT_TRUE((tanh(x) * 2.0).requires_grad());
  // Since y carries no graph, backward through sum(y) cannot reach x.
  EXPECT_FALSE(backward(sum(y)).get(x));
}

TEST(Autodiff, ClonesShareStorageAndNodes) {
  Tensor x = Tensor::leaf({2, 3}, vals({1, 2, 3, 4, 5, 6}));
  // Copying a Tensor copies a handle: the copy points at the same storage and the same graph node.
  Tensor c = x;
  EXPECT_EQ(c.data(), x.data());
  EXPECT_EQ(c.node(), x.node());
  // detach keeps the storage but drops the node, so nothing computed from d records a path back to
  // x.
  Tensor d = x.detach();
  EXPECT_EQ(d.data(), x.data());
  EXPECT_FALSE(d.requires_grad());
  // reshape to a shape with the same element count, 6 here, is a view over x's storage.
  Tensor r = reshape(x, {3, 2});
  EXPECT_EQ(r.data(), x.data());
  // Gradients through a clone reach the original leaf.
  EXPECT_TRUE(backward(sum(c * 2.0)).get(x));
  // An op never writes into its operands.
  Tensor y = x + 1.0;
  EXPECT_EQ(x.to_vec(), vals({1, 2, 3, 4, 5, 6}));
  EXPECT_NE(y.data(), x.data());
}

TEST(Autodiff, BackwardWithOutputGradient) {
  Tensor x = Tensor::leaf({2, 2}, vals({1, 2, 3, 4}));
  Tensor y = x * x;
  Tensor go = Tensor::from_vec({2, 2}, vals({1, 0, -1, 0.5}));
  // For y = x·x the local derivative is 2x. Scaled by go this gives 2·1·1 = 2, 2·2·0 = 0, 2·3·(−1)
  // = −6 and 2·4·0.5 = 4.
  EXPECT_EQ(backward(y, go).get(x)->to_vec(), vals({2, 0, -6, 4}));
  // Without an explicit output gradient the root must hold exactly one element; y holds four.
  EXPECT_THROW(backward(y), velk::Panic);                      // not one element
  // An output gradient of shape [4] has the right element count but the wrong shape, and it is
  // still refused.
  EXPECT_THROW(backward(y, Tensor::ones({4})), velk::Panic);  // shape differs
}

TEST(Autodiff, ShapeViolationsPanicWithMessages) {
  Tensor a = Tensor::ones({2, 3});
  try {
    (void)(a + Tensor::ones({2}));
    FAIL();
  } catch (const velk::Panic& e) {
    // The message names the operation and both shapes in bracket form.
    EXPECT_STREQ(e.what(), "add: shapes [2, 3] and [2] do not broadcast");
  }
  // The inner dimensions differ: 3 columns against 2 rows.
  EXPECT_THROW(matmul(a, Tensor::ones({2, 2})), velk::Panic);
  // Six elements cannot be viewed as four.
  EXPECT_THROW(reshape(a, {4}), velk::Panic);
  // The shape asks for two values but only one is given.
  EXPECT_THROW(Tensor::from_vec({2}, {1.0}), velk::Panic);
  EXPECT_THROW(narrow(a, 1, 2, 2), velk::Panic);
  // Dimension 2 does not exist on a rank-2 tensor.
  EXPECT_THROW(sum_dim(a, 2), velk::Panic);
  // k = 4 exceeds the 3 entries along the last dimension.
  EXPECT_THROW(topk(a, 4, -1), velk::Panic);
}

TEST(Autodiff, DeepGraphDoesNotOverflowTheStack) {
  Tensor x = Tensor::leaf({1}, vals({0.5}));
  Tensor y = x;
  // This builds a chain 200000 nodes long that backward has to walk. Each factor is exactly 1.0,
  // so the gradient stays exactly 1.0.
  for (int i = 0; i < 200000; ++i) y = y * 1.0;
  EXPECT_EQ(backward(y).get(x)->item(), 1.0);
}

TEST(Autodiff, ParamIdentityFreezeAndLoad) {
  Param p(Tensor::from_vec({2}, vals({1.0, 2.0})));
  Param q(Tensor::from_vec({2}, vals({1.0, 2.0})));
  // Identities are issued per construction, so equal values still get different ids.
  EXPECT_NE(p.id(), q.id());
  EXPECT_TRUE(p.requires_grad());
  EXPECT_TRUE(p.val().is_leaf());
  // frozen keeps the identity but stops requiring a gradient, and its value is not a graph leaf
  // that records.
  Param f = p.frozen();
  EXPECT_EQ(f.id(), p.id());
  EXPECT_FALSE(f.requires_grad());
  EXPECT_FALSE(f.val().requires_grad());
  EXPECT_EQ(f.val().to_vec(), p.val().to_vec());
  Param l = p.loaded(Tensor::from_vec({3}, vals({7, 8, 9})), 42);
  EXPECT_EQ(l.id(), 42u);
  EXPECT_TRUE(l.requires_grad());
  EXPECT_EQ(l.shape(), (Shape{3}));
  EXPECT_FALSE(f.loaded(Tensor::ones({1}), 5).requires_grad());
  // Identities differ across threads too.
  std::uint64_t other = 0;
  // The id counter is shared across threads, so an id drawn on another thread does not repeat p's.
  std::thread([&] { other = new_param_id(); }).join();
  EXPECT_NE(other, p.id());
  // A leaf handed in is adopted: its gradients are the parameter's.
  Tensor leaf = Tensor::leaf({2}, vals({1, 1}));
  // The leaf passed in becomes the parameter's own node, so gradients taken with respect to the
  // leaf are the parameter's gradients.
  Param a(leaf);
  EXPECT_EQ(a.val().node(), leaf.node());
}

TEST(Autodiff, LinearCloneSharesAndInnerDetaches) {
  Linear lin(Param(Tensor::from_vec({2, 3}, vals({1, 2, 3, 4, 5, 6}))), Param(Tensor::from_vec({3}, vals({0.5, 0, -0.5}))));
  Tensor x = Tensor::from_vec({2, 1, 2}, vals({1, 0, 0, 1}));
  Tensor y = lin.forward(x);
  EXPECT_EQ(y.shape(), (Shape{2, 1, 3}));
  // y = x·W + b with W of shape [2, 3]. Row [1, 0] picks W's first row, 1 2 3, and adding b gives
  // 1.5 2 2.5. Leading dimensions of x are kept, so [2, 1, 2] becomes [2, 1, 3].
  EXPECT_EQ(y.to_vec(), vals({1.5, 2, 2.5, 4.5, 5, 5.5}));
  Linear c = lin.clone();
  EXPECT_EQ(c.weight.id(), lin.weight.id());
  EXPECT_EQ(c.weight.val().data(), lin.weight.val().data());
  // The clone shares parameter nodes, so gradients taken through c land on lin's tensors.
  Gradients g = backward(sum(c.forward(x)));
  ASSERT_TRUE(g.get(lin.weight.val()));
  // Each W entry collects the input column over both rows: 1 + 0 = 1 and 0 + 1 = 1. Each bias
  // entry counts the two rows, which gives 2.
  EXPECT_EQ(g.get(lin.weight.val())->to_vec(), vals({1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(g.get(lin.bias->val())->to_vec(), vals({2, 2, 2}));
  // inner keeps the identities but produces no graph.
  Linear in = lin.inner();
  EXPECT_EQ(in.weight.id(), lin.weight.id());
  EXPECT_FALSE(in.forward(x).requires_grad());
  int n = 0;
  lin.for_each_param([&](const Param&) { ++n; });
  EXPECT_EQ(n, 2);
}

TEST(Autodiff, LayerNormAndDropout) {
  LayerNorm ln = LayerNorm::init(4);
  Tensor x = Tensor::from_vec({2, 4}, vals({1, 2, 3, 4, -1, -1, -1, -1}));
  Tensor y = ln.forward(x);
  const double m = 2.5, v = 1.25;
  // Row 0 has mean 2.5 and variance 1.25, dividing by the width 4 and not 3. The expectation
  // assumes unit gain, zero shift and epsilon 1e-5 for this column.
  EXPECT_DOUBLE_EQ(y.at({0, 0}), (1 - m) / std::sqrt(v + 1e-5));
  // A constant row has zero deviation, so its output is exactly 0.
  EXPECT_EQ(y.at({1, 2}), 0.0);
  Dropout d{0.0};
  Tensor same = d.forward(x);
  // With probability 0 the layer hands back the input itself, storage included.
  EXPECT_EQ(same.data(), x.data());
  Tensor big = Tensor::ones({1000});
  Tensor dropped = dropout(big, 0.5);
  int zeros = 0;
  for (double e : dropped.values()) {
    // Survivors are scaled by 1/(1 − 0.5) = 2, so every entry is either 0 or 2.
    EXPECT_TRUE(e == 0.0 || e == 2.0);
    zeros += e == 0.0;
  }
  // The drops are random, so the bounds around the expected 500 zeros are loose.
  EXPECT_GT(zeros, 350);
  EXPECT_LT(zeros, 650);
}

// Without a graph the layer normalisation runs in one pass per group of rows; its values keep the
// bits of the recorded operations, for row counts around the group size, rows far from zero and
// constant rows (a zero variance), on one thread or many.
TEST(Autodiff, LayerNormWithoutAGraphKeepsTheRecordedBits) {
  // The shapes give 1, 9 and 390 rows, of widths 3, 5 and 64.
  for (const Shape& shape : {Shape{1, 3}, Shape{9, 5}, Shape{3, 130, 64}}) {
    const std::size_t d = shape.back();
    std::vector<double> g(d), b(d), x(shape_numel(shape));
    for (std::size_t j = 0; j < d; ++j) {
      g[j] = 0.5 + std::sin(1.3 * static_cast<double>(j));
      b[j] = std::cos(0.7 * static_cast<double>(j));
    }
    for (std::size_t e = 0; e < x.size(); ++e) {
      const std::size_t row = e / d;
      // Every third row starting at row 1 is the constant −2.5, which gives zero variance. Rows
      // with row % 5 == 2 are shifted by 1e8, far from zero.
      x[e] = row % 3 == 1 ? -2.5 : std::sin(0.37 * static_cast<double>(e)) * (1.0 + static_cast<double>(row % 7)) + (row % 5 == 2 ? 1e8 : 0.0);
    }
    LayerNorm ln(Param(Tensor::from_vec({d}, g)), Param(Tensor::from_vec({d}, b)), 1e-5);
    const Tensor in = Tensor::from_vec(shape, x);
    // Requiring a gradient on the input forces the recorded path. The NoGrad scope below takes the
    // path that builds no graph.
    const Tensor recorded = ln.forward(in.require_grad());
    ASSERT_TRUE(recorded.requires_grad());
    Tensor fused;
    {
      NoGrad off;
      fused = ln.forward(in);
    }
    EXPECT_FALSE(fused.requires_grad());
    ASSERT_EQ(fused.shape(), recorded.shape());
    // The two paths must agree bit for bit, which memcmp checks.
    EXPECT_EQ(0, std::memcmp(fused.data(), recorded.data(), fused.numel() * sizeof(double))) << shape_text(shape);
  }
}

TEST(Autodiff, GruStepMatchesItsEquations) {
  auto lin = [](double w, double b) {
    return Linear(Param(Tensor::full({1, 1}, w)), Param(Tensor::full({1}, b)));
  };
  // The expected values below show the order of the six layers: input and hidden for the update
  // gate z, then for the reset gate r, then for the candidate n.
  Gru g(lin(0.5, 0.1), lin(-0.3, 0.2), lin(0.7, -0.1), lin(0.4, 0.3), lin(-0.6, 0.05), lin(0.9, -0.2), 1);
  const double x = 0.8, h = -0.4;
  auto sig = [](double v) {
    // The sigmoid is computed in single precision as exp(−log(1 + exp(−v))), using the library's
    // own expf and logf. The exact EXPECT_EQ at out.item() relies on the gates being computed the
    // same way.
    const float e = velk::maths::expf(-static_cast<float>(v));
    return static_cast<double>(velk::maths::expf(-velk::maths::logf(e + 1.0f)));
  };
  // For example, z = sig(0.8·0.5 + 0.1 + (−0.4)·(−0.3) + 0.2) = sig(0.82).
  const double z = sig((x * 0.5 + 0.1) + (h * -0.3 + 0.2));
  const double r = sig((x * 0.7 + -0.1) + (h * 0.4 + 0.3));
  const double n = std::tanh((x * -0.6 + 0.05) + ((r * h) * 0.9 + -0.2));
  // The new state mixes the candidate and the old state: (1 − z)·n + z·h.
  const double expect = n * (1.0 - z) + z * h;
  Tensor out = g.forward(Tensor::full({1, 1, 1}, x), Tensor::full({1, 1, 1}, h));
  EXPECT_EQ(out.shape(), (Shape{1, 1, 1}));
  EXPECT_EQ(out.item(), expect);
  int params = 0;
  g.for_each_param([&](const Param&) { ++params; });
  // Six Linear layers with a weight and a bias each make 12 parameters.
  EXPECT_EQ(params, 12);
  EXPECT_FALSE(g.inner().forward(Tensor::full({1, 1}, x), Tensor::full({1, 1}, h)).requires_grad());
}

TEST(Autodiff, GraphsOnSeveralThreadsShareParameters) {
  Param w(Tensor::from_vec({3}, vals({1, 2, 3})));
  std::vector<std::vector<double>> out(4);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      // Each thread builds and differentiates its own graph 200 times over the one shared
      // parameter, and keeps the last result.
      for (int k = 0; k < 200; ++k) out[t] = backward(sum(sin(w.val()) * static_cast<double>(t + 1))).get(w.val())->to_vec();
    });
  for (auto& t : ts) t.join();
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 3; ++i) {
      double sv, cv;
      velk::maths::sincos(static_cast<double>(i + 1), &sv, &cv);  // sin's derivative from the pair
      // The derivative of sum(sin(w)·(t + 1)) is cos(w)·(t + 1), with w = i + 1.
      EXPECT_EQ(out[t][i], cv * (t + 1));
    }
}

TEST(Autodiff, ThreadedPathsGiveTheSequentialBits) {
  const std::size_t B = 8, N = 96;
  std::vector<double> ph(B * N), am(B * N), kk(N * N);
  for (std::size_t i = 0; i < ph.size(); ++i) ph[i] = std::sin(0.37 * i) * 3.0, am[i] = 1.0 + 0.5 * std::cos(0.11 * i);
  for (std::size_t i = 0; i < kk.size(); ++i) kk[i] = std::sin(0.05 * i);
  auto run = [&] {
    Tensor p = Tensor::leaf({B, N}, ph), a = Tensor::leaf({B, N}, am), k = Tensor::leaf({N, N}, kk);
    // The two unsqueezes broadcast [B, 1, N] against [B, N, 1], so d[b][i][j] = p[b][j] − p[b][i],
    // of shape [8, 96, 96].
    Tensor d = unsqueeze(p, 1) - unsqueeze(p, 2);
    Tensor s = sum_dim((k * sin(d)) * unsqueeze(a, 1), 2, false);
    Tensor c = sum_dim(softmax(cos(d) * k, -1) * tanh(d), 1, true);
    // The value and all three gradients are compared between the two runs.
    Tensor y = sum(s * s) + sum(c) + sum(clamp(d, -0.5, 0.5));
    Gradients g = backward(y);
    return std::vector<std::vector<double>>{y.to_vec(), g.get(p)->to_vec(), g.get(a)->to_vec(), g.get(k)->to_vec()};
  };
  expect_threads_keep_bits(run);
}

TEST(Autodiff, ThreadedProductsGiveTheSequentialBits) {
  auto values = [](std::size_t n, double f) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(f * static_cast<double>(i)) + 1e-3 * static_cast<double>(i % 17);
    return v;
  };
  struct Case {
    Shape a, b;
    int kind;  // 0 matmul, 1 matmul_nt, 2 matmul_tn
  };
  // The cases cover plain, broadcast-batched and fully batched products, 4-D inputs, sizes such as
  // 437, 129 and 71 that are not round, a very thin inner dimension (7) and a very long one
  // (2000). For kind 1, b is read as [n, k]; for kind 2, a is read as [k, m].
  const std::vector<Case> cases = {{{300, 200}, {200, 150}, 0}, {{4, 100, 80}, {80, 90}, 0},
                                   {{4, 100, 80}, {4, 80, 90}, 0}, {{2, 2, 70, 300}, {2, 2, 300, 65}, 0},
                                   {{300, 200}, {150, 200}, 1}, {{4, 100, 80}, {90, 80}, 1},
                                   {{200, 300}, {200, 150}, 2}, {{3, 120, 100}, {3, 120, 90}, 2},
                                   {{437, 129}, {129, 71}, 0}, {{437, 129}, {73, 129}, 1}, {{129, 437}, {129, 75}, 2},
                                   {{5, 97, 301}, {301, 67}, 0}, {{1001, 7}, {7, 333}, 0}, {{97, 2000}, {2000, 61}, 0}};
  for (const Case& c : cases) {
    auto run = [&] {
      Tensor a = Tensor::leaf(c.a, values(shape_numel(c.a), 0.37));
      Tensor b = Tensor::leaf(c.b, values(shape_numel(c.b), 0.11));
      Tensor y = c.kind == 0 ? matmul(a, b) : c.kind == 1 ? matmul_nt(a, b) : matmul_tn(a, b);
      Tensor go = Tensor::from_vec(y.shape(), values(y.numel(), 0.05));
      Gradients g = backward(y, go);
      return std::vector<std::vector<double>>{y.to_vec(), g.get(a)->to_vec(), g.get(b)->to_vec()};
    };
    set_parallel(false);
    auto seq = run();
    set_parallel(true);
    auto par = run();
    // This compares the same three parts as expect_threads_keep_bits, with memcmp and a message
    // naming the case.
    for (std::size_t i = 0; i < seq.size(); ++i)
      ASSERT_EQ(0, std::memcmp(seq[i].data(), par[i].data(), seq[i].size() * sizeof(double)))
          << shape_text(c.a) << " x " << shape_text(c.b) << " kind " << c.kind << " part " << i;
  }
}

// Products of few rows keep the packed form of a weight between calls (read in place or
// transposed): every call gives the dense product's bits, and a weight freed and replaced by
// another (at the same address, when the allocator hands it back) is never read through the
// packed form of the old one.
TEST(Autodiff, PackedWeightsFollowTheirStorage) {
  auto values = [](std::size_t n, double f) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(f * static_cast<double>(i)) + 1e-3 * static_cast<double>(i % 13);
    return v;
  };
  // Eight rows sits in the few-rows case, whose products keep a packed copy of the weight.
  const std::size_t rows = 8, k = 300, n = 200;
  const std::vector<double> xv = values(rows * k, 0.3), gv = values(rows * n, 0.7);
  // The input gradient of x·W and the value of x·Wᵀ, against the dense product called directly.
  auto check = [&](const std::vector<double>& wv, int round) {
    Tensor x = Tensor::leaf({rows, k}, xv);
    Tensor w = Tensor::from_vec({k, n}, wv);
    Tensor y0 = matmul(x, w);
    std::vector<double> want0(rows * n);
    // The reference is velk::gemm called directly on row views of the raw vectors, giving the
    // 8×200 result of x·W.
    velk::gemm(rows, n, k, velk::rows_of(xv.data(), k), velk::rows_of(wv.data(), n), want0.data(), n);
    EXPECT_EQ(0, std::memcmp(y0.to_vec().data(), want0.data(), want0.size() * sizeof(double))) << "value of x·W, round " << round;
    Gradients g = backward(y0, Tensor::from_vec({rows, n}, gv));
    std::vector<double> want(rows * k, 0.0);
    // The reference input gradient is go·Wᵀ. It reads W through a transposed view of the same
    // [300, 200] values into a zeroed buffer.
    velk::gemm(rows, k, n, velk::rows_of(gv.data(), n), velk::transposed(wv.data(), n), want.data(), k, true);
    const std::vector<double> got = g.get(x)->to_vec();
    EXPECT_EQ(0, std::memcmp(got.data(), want.data(), want.size() * sizeof(double))) << "input gradient, round " << round;
    // The same values read as [200, 300] make wt, so that matmul_nt(x, wt) = x·wtᵀ can be checked
    // against the transposed reference.
    Tensor wt = Tensor::from_vec({n, k}, wv);
    const std::vector<double> y = matmul_nt(Tensor::from_vec({rows, k}, xv), wt).to_vec();
    std::vector<double> want_y(rows * n);
    velk::gemm(rows, n, k, velk::rows_of(xv.data(), k), velk::transposed(wv.data(), k), want_y.data(), n);
    EXPECT_EQ(0, std::memcmp(y.data(), want_y.data(), y.size() * sizeof(double))) << "value, round " << round;
    // This returns the address of w's storage, which is released once check returns. Here the
    // pointer is only used as a key in a set.
    return w.data();
  };
  for (int par : {0, 1}) {
    set_parallel(par == 1);
    std::set<const double*> addresses;
    // Each round uses different weight values, so a round that reused a stale packed form would
    // differ from its dense reference.
    for (int round = 0; round < 6; ++round) addresses.insert(check(values(k * n, 0.11 + 0.01 * round), round));
    // Fewer than six distinct addresses means at least one round received storage at an address
    // used before.
    EXPECT_LT(addresses.size(), 6u) << "no weight storage was reused: the test does not reach stale entries";
  }
  set_parallel(true);
}

TEST(Autodiff, ThreadedNewOpsGiveTheSequentialBits) {
  const std::size_t B = 64, N = 1024;  // above the element threshold, several rows per task
  std::vector<double> xa(B * N), xb(N);
  for (std::size_t i = 0; i < xa.size(); ++i) xa[i] = std::sin(0.37 * static_cast<double>(i)) * 4.0;
  for (std::size_t i = 0; i < xb.size(); ++i) xb[i] = std::cos(0.13 * static_cast<double>(i)) * 4.0;
  auto run = [&] {
    Tensor a = Tensor::leaf({B, N}, xa), b = Tensor::leaf({N}, xb);
    // b of shape [N] broadcasts against every row of a. The sum exercises the newer element-wise
    // operations and reductions along both axes.
    Tensor y = sum(maximum(a, b) * minimum(a, b)) + sum(where(gt(a, b), softplus(a), rsqrt(abs(b) + 1.0))) +
               sum(norm_dim(a, 1) * logsumexp(a, 1)) + sum(norm_dim(a, 0, false) * logsumexp(a, 0, false)) +
               sum(gelu(a) * erf(b)) + sum(log_softmax(a, 0) * exp(b * 0.1)) + sum(log(abs(a) + 1.0));
    Gradients g = backward(y);
    return std::vector<std::vector<double>>{y.to_vec(), g.get(a)->to_vec(), g.get(b)->to_vec()};
  };
  expect_threads_keep_bits(run);
}

TEST(Autodiff, ElementCountOverflowIsALengthError) {
  const std::size_t big = std::size_t{1} << 32;
  // 2^32 · 2^32 = 2^64 does not fit in a 64-bit size_t, so constructing the tensor throws
  // std::length_error.
  EXPECT_THROW(Tensor::from_vec({big, big}, {}), std::length_error);
  EXPECT_THROW(Tensor::zeros({big, big, 2}), std::length_error);
  EXPECT_THROW(IntTensor::from_vec({big, big}, {}), std::length_error);
  // A zero extent gives a count of 0 and no error.
  EXPECT_EQ(shape_numel({0, big, big}), 0u);
  // 2^32 · (2^32 − 1) = 2^64 − 2^32 still fits, so it is returned as is.
  EXPECT_EQ(shape_numel({big, big - 1}) , 0u + big * (big - 1));
  // The empty shape is a scalar with one element.
  EXPECT_EQ(shape_numel({}), 1u);
  // a count that fits size_t but not as bytes is refused before allocating
  EXPECT_THROW(alloc_values(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
}

TEST(Autodiff, StackAndSplitAreInverse) {
  Tensor a = Tensor::leaf({2, 3}, vals({1, 2, 3, 4, 5, 6}));
  Tensor b = Tensor::leaf({2, 3}, vals({7, 8, 9, 10, 11, 12}));
  // Stacking on the last axis pairs the entries: s[1][2] holds a's 6 and b's 12.
  Tensor s = stack({a, b}, -1);  // [2, 3, 2]
  ASSERT_EQ(s.shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(s.at({1, 2, 0}), 6.0);
  EXPECT_EQ(s.at({1, 2, 1}), 12.0);
  // Splitting dimension 2 into pieces of size 1 gives two [2, 3, 1] parts, the second of which is
  // b again.
  std::vector<Tensor> parts = split(s, 1, 2);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(squeeze(parts[1], 2).to_vec(), b.to_vec());
  Gradients g = backward(sum(parts[1] * 3.0));
  // a takes part in the stack but not in the chosen part, so its gradient is zeros and not absent.
  EXPECT_EQ(g.get(a)->to_vec(), std::vector<double>(6, 0.0));
  EXPECT_EQ(g.get(b)->to_vec(), std::vector<double>(6, 3.0));
  // Sizes 1 + 2 = 3 do not cover dimension 0, which has extent 2.
  EXPECT_THROW(split(s, std::vector<std::size_t>{1, 2}, 0), velk::Panic);
}

TEST(Autodiff, AdamKeepsStateByIdentityAndRefusesBadInput) {
  Adam opt(AdamConfig{.grad_clip = 1.0});
  Param p(Tensor::from_vec({2}, vals({1.0, -1.0})));
  const std::uint64_t id = p.id();
  EXPECT_EQ(opt.state(id), nullptr);
  Param q = opt.step(p, std::vector<double>{3.0, 4.0}, 0.1);  // norm 5 > 1: clipped to (0.6, 0.8)
  EXPECT_EQ(q.id(), id);
  EXPECT_TRUE(q.requires_grad());
  ASSERT_NE(opt.state(id), nullptr);
  EXPECT_EQ(opt.state(id)->t, 1u);
  // After one step the first moment is (1 − 0.9f)·g·s, where the clip factor s = 1/5 is formed in
  // float as the expectation writes it.
  EXPECT_EQ(opt.state(id)->m[0], static_cast<double>(1.0f - 0.9f) * (3.0 * static_cast<double>(1.0f / 5.0f)));
  // a gradient of the wrong size panics and leaves the state as it was
  EXPECT_THROW(opt.step(q, std::vector<double>{1.0}, 0.1), velk::Panic);
  EXPECT_EQ(opt.state(id)->t, 1u);
  // the same identity with another size is a violated invariant
  EXPECT_THROW(opt.step(q.with_value(Tensor::zeros({3})), std::vector<double>(3, 1.0), 0.1), velk::Panic);
  // Neither failed step advanced the step count.
  EXPECT_EQ(opt.state(id)->t, 1u);
  // A clip of 0 and a NaN clip are both refused when the optimizer is constructed.
  EXPECT_THROW(Adam(AdamConfig{.grad_clip = 0.0}), velk::Panic);
  EXPECT_THROW(Adam(AdamConfig{.grad_clip = std::nan("")}), velk::Panic);
}
