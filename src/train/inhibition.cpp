#include "train/inhibition.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <vector>

#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "base/maths.hpp"
#include "base/parallel.hpp"

namespace velk::train {

using ad::Shape;
using ad::Tensor;

namespace {

// Below this many winners a row is scanned once, keeping its best so far; above, selected.
constexpr std::size_t kFewWinners = 32;

}  // namespace

std::size_t hard_winners(double sparsity, std::size_t n) {
  const double product = sparsity * static_cast<double>(n);
  if (!(product >= 1.0)) return std::min<std::size_t>(n, 1);
  // Truncation toward zero; a product at or past n (up to 2^64 and beyond) is n.
  return product >= static_cast<double>(n) ? n : static_cast<std::size_t>(product);
}

namespace {

// winner_mask into mask [b, n] (every value written, row by row); false when a stoppable forward
// scope stopped it (the mask is then incomplete).
bool winner_mask_into(const Tensor& x, std::size_t k, double* mask) {
  const std::size_t b = x.dim(0), n = x.dim(1);
  const double* v = x.data();
  // Larger keys first, equal keys by index: a total order whose k first elements are those of a
  // stable descending sort.
  return ad::rows_asking(b, 8 * n, [&](std::size_t lo, std::size_t hi) {
    std::fill(mask + lo * n, mask + hi * n, 0.0);
    if (k == 0) return;
    std::vector<std::int64_t> keys(k < kFewWinners ? k : n);
    std::vector<std::uint32_t> order(k < kFewWinners ? k : n);
    for (std::size_t r = lo; r < hi; ++r) {
      const double* row = v + r * n;
      if (k < kFewWinners) {
        // The best k so far, in order; a later element enters only above an equal key's place.
        std::size_t held = 0;
        for (std::size_t j = 0; j < n; ++j) {
          const std::int64_t key = ad::detail::total_key(row[j]);
          if (held == k && key <= keys[k - 1]) continue;
          std::size_t at = held < k ? held++ : k - 1;
          for (; at > 0 && keys[at - 1] < key; --at) {
            keys[at] = keys[at - 1];
            order[at] = order[at - 1];
          }
          keys[at] = key;
          order[at] = static_cast<std::uint32_t>(j);
        }
      } else {
        for (std::size_t j = 0; j < n; ++j) {
          keys[j] = ad::detail::total_key(row[j]);
          order[j] = static_cast<std::uint32_t>(j);
        }
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(),
                         [&](std::uint32_t i, std::uint32_t j) { return keys[i] > keys[j] || (keys[i] == keys[j] && i < j); });
      }
      for (std::size_t j = 0; j < k; ++j) mask[r * n + order[j]] = 1.0;
    }
  });
}

}  // namespace

std::vector<double> winner_mask(const Tensor& x, std::size_t k) {
  std::vector<double> mask(x.dim(0) * x.dim(1));
  (void)winner_mask_into(x, k, mask.data());
  return mask;
}

std::size_t effective_k(std::size_t n, std::optional<std::size_t> k, double sparsity) {
  return k ? std::min(*k, n) : hard_winners(sparsity, n);
}

Result<FeedbackInhibition> FeedbackInhibition::make(std::size_t n, std::optional<std::size_t> k, double sparsity,
                                                    double temperature) {
  if (n == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (k && *k == 0) return std::unexpected(TrainError::invalid_top_k(0));
  if (!(sparsity > 0.0 && sparsity <= 1.0)) return std::unexpected(TrainError::invalid_sparsity(sparsity));
  if (!std::isfinite(temperature)) return std::unexpected(TrainError::non_finite_parameter("temperature", temperature));
  return FeedbackInhibition{n, effective_k(n, k, sparsity), std::max(temperature, 1e-8)};
}

Result<Tensor> FeedbackInhibition::compete(const Tensor& rates) const {
  return compete_with_temperature(rates, Tensor::scalar(temperature));
}

Result<Tensor> FeedbackInhibition::compete_with_temperature(const Tensor& rates, const Tensor& temperature) const {
  const std::size_t b = rates.dim(0), n = rates.dim(1);
  if (n != n_oscillators) return std::unexpected(TrainError::shape_mismatch("rates", {b, n_oscillators}, {b, n}));
  if (temperature.numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("temperature", {1}, {temperature.numel()}));
  // One operation of the tensor library. Its value is that of the composed operations, element by
  // element with the same roundings: s = softmax(rates / T) (the library's softmax of the
  // library's quotient), hard = rates · mask, soft = rates · s, hard + (soft − soft). Its gradient
  // is the chain rule through the same steps (the detached soft passes none): with u = g · rates,
  // rates gets g · mask + g · s + (s · (u − Σ u s)) / T per row, T gets −Σ (s · (u − Σ u s)) · rates / T².
  // The mask, the output and the softmax: fresh buffers that each loop fills row by row.
  std::shared_ptr<double[]> mask = ad::alloc_values(b * n);
  if (!winner_mask_into(rates, std::min(k, n), mask.get())) return ad::skipped_result(Shape{b, n});
  auto out = ad::alloc_values(b * n);
  auto s = ad::alloc_values(b * n);
  const double* x = rates.data();
  const double t = temperature.data()[0];
  const bool done = ad::rows_asking(b, 8 * n, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      // The library's softmax of x / T: the row maximum (a NaN once met is the maximum),
      // exp(z − max), their sum in order, each exponential over the sum.
      double* e = s.get() + r * n;
      const double* xr = x + r * n;
      double m = n > 0 ? xr[0] / t : 0.0;
      for (std::size_t j = 1; j < n; ++j) {
        const double z = xr[j] / t;
        if (std::isnan(m)) break;
        if (std::isnan(z) || z > m) m = z;
      }
      for (std::size_t j = 0; j < n; ++j) e[j] = xr[j] / t - m;
      maths::exp({e, n}, {e, n});
      double sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) sum += e[j];
      for (std::size_t j = 0; j < n; ++j) {
        e[j] = e[j] / sum;
        const double hard = xr[j] * mask[r * n + j], soft = xr[j] * e[j];
        out[r * n + j] = hard + (soft - soft);
      }
    }
  });
  if (!done) return ad::skipped_result(Shape{b, n});
  return ad::make_result(
      Shape{b, n}, std::move(out), {&rates, &temperature},
      [b, n, xs = rates.storage(), ss = std::shared_ptr<const double[]>(std::move(s)),
       ms = std::shared_ptr<const double[]>(std::move(mask)), t](const double* g, double* const* gin) {
        const double* x = xs.get();
        const double* s = ss.get();
        const double* m = ms.get();
        std::vector<double> t_rows(gin[1] ? b : 0, 0.0);
        const bool done = ad::rows_asking(b, 8 * n, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t r = lo; r < hi; ++r) {
            const std::size_t base = r * n;
            double acc = 0.0;
            for (std::size_t k = 0; k < n; ++k) acc += (g[base + k] * x[base + k]) * s[base + k];
            double t_sum = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
              const std::size_t i = base + k;
              const double gz = ((g[i] * x[i]) - acc) * s[i];
              if (gin[0]) gin[0][i] += (g[i] * m[i] + g[i] * s[i]) + gz / t;
              t_sum += gz * x[i];
            }
            if (gin[1]) t_rows[r] = t_sum;
          }
        });
        if (done && gin[1]) {
          double total = 0.0;
          for (double v : t_rows) total += v;
          gin[1][0] += -total / (t * t);
        }
      });
}

Tensor SparsityRegularizationLoss::forward(const Tensor& activations) const {
  const Tensor m = ad::mean(ad::sigmoid(ad::div(activations, temperature)));
  const Tensor d = ad::sub(ad::add(ad::neg(m), 1.0), target_sparsity);
  return ad::mul(d, d);
}

}  // namespace velk::train
