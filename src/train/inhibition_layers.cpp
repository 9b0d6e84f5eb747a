#include "train/inhibition_layers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <vector>

#include "autodiff/graph.hpp"
#include "base/interrupt.hpp"
#include "base/maths.hpp"
#include "base/memory.hpp"
#include "base/parallel.hpp"
#include "train/activations.hpp"


namespace velk::train {

using ad::Tensor;

namespace {

// exp((cos(d) - 1) / divisor) for the differences d = wrap(phase + shift) - phase, which take few
// distinct values (the shift, or the shift less a turn, give or take a few units in the last
// place): a small table keyed by the exact bits of d, so a hit returns the very same number.
class DecayFactors {
 public:
  explicit DecayFactors(double divisor) : divisor_(divisor) { keys_.fill(kEmpty); }
  double operator()(double d) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const std::size_t slot = (bits ^ (bits >> 17)) & (kSlots - 1);
    if (keys_[slot] == bits && bits != kEmpty) return values_[slot];
    double sd, cd;
    velk::maths::sincos(d, &sd, &cd);
    const double f = velk::maths::exp((cd - 1.0) / divisor_);
    keys_[slot] = bits;
    values_[slot] = f;
    return f;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::uint64_t kEmpty = 0x7ff8dead0000beefULL;  // a NaN pattern never produced here
  double divisor_;
  std::array<std::uint64_t, kSlots> keys_;
  std::array<double, kSlots> values_{};
};

// The gate as one operation of the tensor library. Its value is that of the composed steps,
// element by element with the same roundings: c = cos(phase), rate = amplitude * ((c + 1) / 2),
// delayed = wrap(phase + shift), factor = exp((cos(delayed - phase) - 1) / divisor),
// rate * factor (the factor through DecayFactors). The gradient is the chain rule through the same steps; delayed - phase passes
// none to the phase (its two paths cancel).
Tensor gate_op(const Tensor& phase, const Tensor& amplitude, double shift, double divisor) {
  const std::size_t n = phase.numel();
  auto out = ad::alloc_values(n);
  auto sines = ad::alloc_values(n);    // sin(phase), for the gradient
  auto halves = ad::alloc_values(n);   // (cos(phase) + 1) / 2
  auto factors = ad::alloc_values(n);  // the decay factor of every element
  const double* p = phase.data();
  const double* a = amplitude.data();
  // Pieces that ask the interrupt probe inside a stoppable forward scope (ad::rows_asking).
  const bool done = ad::rows_asking(n, 16, [&](std::size_t lo, std::size_t hi) {
    DecayFactors factor_of(divisor);
    double cosines[ad::kScratchBlock];
    for (std::size_t b = lo; b < hi; b += ad::kScratchBlock) {
      const std::size_t len = std::min(ad::kScratchBlock, hi - b);
      velk::maths::sincos(std::span<const double>(p + b, len), std::span<double>(sines.get() + b, len),
                          std::span<double>(cosines, len));
      for (std::size_t j = 0; j < len; ++j) {
        const std::size_t i = b + j;
        const double half = (cosines[j] + 1.0) / 2.0;
        const double f = factor_of(wrap_tau(p[i] + shift) - p[i]);
        halves[i] = half;
        factors[i] = f;
        out[i] = (a[i] * half) * f;
      }
    }
  });
  if (!done) return ad::skipped_result(phase.shape());
  if (!ad::needs_graph({&phase, &amplitude})) return Tensor(phase.shape(), std::shared_ptr<const double[]>(std::move(out)));
  return ad::make_result(
      phase.shape(), std::move(out), {&phase, &amplitude},
      [n, amp = amplitude.storage(), sv = std::shared_ptr<const double[]>(std::move(sines)),
       hv = std::shared_ptr<const double[]>(std::move(halves)),
       fv = std::shared_ptr<const double[]>(std::move(factors))](const double* g, double* const* gin) {
        const double* a = amp.get();
        (void)ad::rows_asking(n, 4, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) {
            const double g_rate = g[i] * fv[i];
            if (gin[1]) gin[1][i] += g_rate * hv[i];
            if (gin[0]) gin[0][i] += ((g_rate * a[i]) / 2.0) * -sv[i];
          }
        });
      });
}

}  // namespace

Result<Tensor> FeedforwardInhibition::gate(const Tensor& phase, const Tensor& amplitude, double tau,
                                           double delay_fraction) {
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  const double divisor = std::fmax(tau, 1e-8);  // a NaN tau counts as absent
  return gate_op(phase, amplitude, delay_fraction * ad::kTwoPi, divisor);
}

Result<DentateGyrusConverterConfig> DentateGyrusConverterConfig::with_params(
    std::size_t n_oscillators, std::optional<std::size_t> k, double target_sparsity, std::size_t ffi_delay,
    double ffi_tau, std::size_t fbi_delay, double fbi_temperature, double integration_alpha) {
  if (n_oscillators == 0) return std::unexpected(TrainError::empty_band("oscillators"));
  if (!std::isfinite(ffi_tau)) return std::unexpected(TrainError::non_finite_parameter("tau", ffi_tau));
  if (ffi_tau <= 0.0) return std::unexpected(TrainError::invalid_positive_parameter("tau", ffi_tau));
  if (k && *k == 0) return std::unexpected(TrainError::invalid_top_k(0));
  if (!(target_sparsity > 0.0 && target_sparsity <= 1.0))
    return std::unexpected(TrainError::invalid_sparsity(target_sparsity));
  if (!std::isfinite(fbi_temperature))
    return std::unexpected(TrainError::non_finite_parameter("temperature", fbi_temperature));
  if (!std::isfinite(integration_alpha))
    return std::unexpected(TrainError::non_finite_parameter("integration_alpha", integration_alpha));
  if (integration_alpha < 0.0 || integration_alpha > 1.0)
    return std::unexpected(TrainError::invalid_ratio("integration_alpha", integration_alpha));
  return DentateGyrusConverterConfig{n_oscillators, k,         target_sparsity, ffi_delay,
                                     ffi_tau,       fbi_delay, fbi_temperature, integration_alpha};
}

namespace {

// The whole integration as one element-wise operation of the tensor library: ema = gate(phase);
// then steps - 1 times the phase advances a tenth of a turn (wrapped), is gated again, and
// ema = ema * alpha + g * (1 - alpha). Values are those of the composed steps with the same
// roundings, except the decay factor: for a phase in [0, 2π) (every advanced phase) the delayed
// phase less the phase is the shift, or the shift less a turn, to within a unit or two in the last
// place, and the factor is the one number exp((cos(shift) − 1) / divisor) (a phase outside takes
// its own). The backward pass keeps, per step, the factor times (cos + 1) / 2 and the factor times
// sin of every element. The steps run in pieces between two asks of the interrupt probe
// (Interrupted when it says stop), every element carrying its phase from one piece to the next.
// Whether every phase of the block lies in [0, 2π), where the block kernels below apply.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] bool within_a_turn(
    const double* __restrict p, std::size_t len) {
  std::size_t outside = 0;
  for (std::size_t j = 0; j < len; ++j) outside += static_cast<std::size_t>((p[j] < 0.0) | !(p[j] < kTau));
  return outside == 0;
}

// wrap_tau(φ + advance) of phases in [0, 2π), as selects: φ + advance lies in [0, 4π), so each
// remainder is the value or the value less a turn (0 at exactly 4π), the bits of the two calls.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void advance_block(
    double* __restrict p, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) {
    const double y = p[j] + kDgPhaseAdvance;
    const double z = (y < kTau ? y : y - kTau) + kTau;
    p[j] = z < 2.0 * kTau ? z - kTau : 0.0;
  }
}

// One gated step of a block of elements sharing the decay factor f: out = g (first step) or
// out · alpha + g · rest with g = (a · (cos + 1) / 2) · f; with qh, qs the backward's factors.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void gate_block(
    const double* __restrict a, const double* __restrict sn, const double* __restrict cs, double f, bool first,
    double alpha, double rest, double* __restrict out, double* __restrict qh, double* __restrict qs, std::size_t len) {
  if (first)
    for (std::size_t j = 0; j < len; ++j) out[j] = (a[j] * ((cs[j] + 1.0) / 2.0)) * f;
  else
    for (std::size_t j = 0; j < len; ++j) out[j] = out[j] * alpha + ((a[j] * ((cs[j] + 1.0) / 2.0)) * f) * rest;
  if (!qh) return;
  for (std::size_t j = 0; j < len; ++j) {
    qh[j] = f * ((cs[j] + 1.0) / 2.0);
    qs[j] = f * sn[j];
  }
}

// The backward rule of the integration for elements [0, len) of a block (strided rows of the
// per-step factors, `stride` apart) over steps [first, last), the last first: carries each
// element's running weight w and its gradients of amplitude and phase (ga, gp) from the steps
// after `last` to those from `first` on, in the order of one element at a time.
[[gnu::optimize("tree-vectorize"), gnu::target_clones("avx512f", "avx2", "default")]] void integrate_back_block(
    const double* __restrict a, const double* __restrict qh, const double* __restrict qs, std::size_t stride,
    std::size_t first, std::size_t last, double alpha, double rest, double* __restrict w, double* __restrict ga,
    double* __restrict gp, std::size_t len) {
  for (std::size_t st = last; st-- > first;) {
    const double* h = qh + st * stride;
    const double* s = qs + st * stride;
    for (std::size_t j = 0; j < len; ++j) {
      const double gg = st == 0 ? w[j] : w[j] * rest;
      ga[j] += gg * h[j];
      gp[j] -= ((gg * a[j]) / 2.0) * s[j];
      w[j] *= alpha;
    }
  }
}

Result<Tensor> integrate(const Tensor& phase, const Tensor& amplitude, std::size_t steps, double tau,
                         double delay_fraction, double alpha) {
  const std::size_t n = phase.numel();
  const double shift = delay_fraction * ad::kTwoPi;
  const double divisor = std::fmax(tau, 1e-8);  // a NaN tau counts as absent
  const double rest = 1.0 - alpha;
  double shift_sin, shift_cos;
  velk::maths::sincos(shift, &shift_sin, &shift_cos);
  const double constant = velk::maths::exp((shift_cos - 1.0) / divisor);
  const bool graph = ad::needs_graph({&phase, &amplitude});
  const std::size_t kept = graph ? velk::size_product({n, steps}) : 0;
  auto out = ad::alloc_values(n);
  std::shared_ptr<double[]> q_half, q_sin;  // [steps, n]
  if (graph) {
    q_half = ad::alloc_values(kept);
    q_sin = ad::alloc_values(kept);
  }
  const double* a = amplitude.data();
  double* const o = out.get();
  double* const qh = graph ? q_half.get() : nullptr;
  double* const qs = graph ? q_sin.get() : nullptr;
  // Steps [first, last) of the elements [lo, hi), a block at a time; the blocks' phases are
  // carried in `phases` from piece to piece, or, for all the steps at once, start from the
  // given ones in scratch.
  const auto run = [&](std::size_t lo, std::size_t hi, std::size_t first, std::size_t last, double* phases) {
    DecayFactors factor_of(divisor);
    double sn[ad::kScratchBlock], cs[ad::kScratchBlock], own[ad::kScratchBlock];
    for (std::size_t b = lo; b < hi; b += ad::kScratchBlock) {
      const std::size_t len = std::min(ad::kScratchBlock, hi - b);
      double* cur = phases ? phases + b : std::copy_n(phase.data() + b, len, own) - len;
      for (std::size_t st = first; st < last; ++st) {
        // Phases once advanced are wrapped: only the given ones need looking at.
        const bool inside = st >= 2 || within_a_turn(cur, len);
        if (st > 0 && inside) advance_block(cur, len);
        else if (st > 0)
          for (std::size_t j = 0; j < len; ++j) cur[j] = wrap_tau(cur[j] + kDgPhaseAdvance);
        velk::maths::sincos(std::span<const double>(cur, len), std::span<double>(sn, len), std::span<double>(cs, len));
        // Advanced phases always lie within a turn: one factor for the block.
        if (st > 0 || inside) {
          gate_block(a + b, sn, cs, constant, st == 0, alpha, rest, o + b, qh ? qh + st * n + b : nullptr,
                     qs ? qs + st * n + b : nullptr, len);
          continue;
        }
        for (std::size_t j = 0; j < len; ++j) {
          const std::size_t i = b + j;
          const double half = (cs[j] + 1.0) / 2.0;
          const double f =
              cur[j] >= 0.0 && cur[j] < ad::kTwoPi ? constant : factor_of(wrap_tau(cur[j] + shift) - cur[j]);
          const double g = (a[i] * half) * f;
          o[i] = st == 0 ? g : o[i] * alpha + g * rest;
          if (graph) {
            qh[st * n + i] = f * half;
            qs[st * n + i] = f * sn[j];
          }
        }
      }
    }
  };
  velk::InterruptCounter stop;
  // Few steps: every block of elements through all of them, in pieces of blocks between asks.
  const std::uint64_t per_block = velk::interrupt_work({ad::kScratchBlock, std::max<std::size_t>(steps, 1), 24});
  if (per_block <= velk::kInterruptCheckWork) {
    const std::size_t blocks = (n + ad::kScratchBlock - 1) / ad::kScratchBlock;
    if (!velk::parallel_rows_asking(stop, blocks, per_block, [&](std::size_t lo, std::size_t hi) {
          run(lo * ad::kScratchBlock, std::min(n, hi * ad::kScratchBlock), 0, steps, nullptr);
        }))
      return std::unexpected(TrainError::interrupted());
  } else {
    // Many steps: pieces of the steps over every element between asks.
    std::vector<double> phases(phase.data(), phase.data() + n);  // every element's phase between pieces
    const std::uint64_t per_step = velk::interrupt_work({std::max<std::size_t>(n, 1), 24});
    for (std::size_t first = 0; first < steps;) {
      const std::size_t last =
          first + static_cast<std::size_t>(std::min<std::uint64_t>(steps - first, stop.steps_before_ask(per_step)));
      velk::parallel_rows(n, 16 * (last - first),
                          [&](std::size_t lo, std::size_t hi) { run(lo, hi, first, last, phases.data()); });
      if (last < steps && stop.tick(velk::interrupt_work({last - first, per_step})))
        return std::unexpected(TrainError::interrupted());
      first = last;
    }
  }
  if (!graph) return Tensor(phase.shape(), std::shared_ptr<const double[]>(std::move(out)));
  return ad::make_result(
      phase.shape(), std::move(out), {&phase, &amplitude},
      [n, steps, alpha, rest, amp = amplitude.storage(), qh = std::shared_ptr<const double[]>(std::move(q_half)),
       qs = std::shared_ptr<const double[]>(std::move(q_sin))](const double* g, double* const* gin) {
        const double* a = amp.get();
        // Blocks of elements, each through all its steps with its running weights and gradients in
        // scratch, where a block's steps are cheap next to an ask's period.
        const auto rows = [&](std::size_t lo, std::size_t hi) {
          double w[ad::kScratchBlock], ga[ad::kScratchBlock], gp[ad::kScratchBlock];
          for (std::size_t b = lo; b < hi; b += ad::kScratchBlock) {
            const std::size_t len = std::min(ad::kScratchBlock, hi - b);
            std::copy_n(g + b, len, w);
            std::fill_n(ga, len, 0.0);
            std::fill_n(gp, len, 0.0);
            integrate_back_block(a + b, qh.get() + b, qs.get() + b, n, 0, steps, alpha, rest, w, ga, gp, len);
            for (std::size_t j = 0; j < len; ++j) {
              if (gin[1]) gin[1][b + j] += ga[j];
              if (gin[0]) gin[0][b + j] += gp[j];
            }
          }
        };
        const std::uint64_t per_block = velk::interrupt_work({ad::kScratchBlock, std::max<std::size_t>(steps, 1), 4});
        if (per_block <= velk::kInterruptCheckWork) {
          const std::size_t blocks = (n + ad::kScratchBlock - 1) / ad::kScratchBlock;
          (void)ad::rows_asking(blocks, per_block, [&](std::size_t lo, std::size_t hi) {
            rows(lo * ad::kScratchBlock, std::min(n, hi * ad::kScratchBlock));
          });
          return;
        }
        // Many steps: in an interruptible pass they go in pieces between asks, the last first,
        // every element's running weight and gradients carried from piece to piece.
        std::vector<double> w(g, g + n), ga(n, 0.0), gp(n, 0.0);
        const auto back = [&](std::size_t first, std::size_t last) {
          velk::parallel_rows(n, 4 * std::max<std::size_t>(last - first, 1), [&](std::size_t lo, std::size_t hi) {
            for (std::size_t b = lo; b < hi; b += ad::kScratchBlock)
              integrate_back_block(a + b, qh.get() + b, qs.get() + b, n, first, last, alpha, rest, w.data() + b,
                                   ga.data() + b, gp.data() + b, std::min(ad::kScratchBlock, hi - b));
          });
        };
        const std::uint64_t per_step = velk::interrupt_work({std::max<std::size_t>(n, 1), 4});
        bool done = true;
        ad::backward_elements(
            [&](velk::InterruptCounter& stop) {
              for (std::size_t last = steps; last > 0;) {
                const std::size_t first =
                    last - static_cast<std::size_t>(std::min<std::uint64_t>(last, stop.steps_before_ask(per_step)));
                back(first, last);
                if (first > 0 && stop.tick(velk::interrupt_work({last - first, per_step}))) return done = false;
                last = first;
              }
              return true;
            },
            [&] { back(0, steps); });
        if (!done) return;
        for (std::size_t i = 0; i < n; ++i) {
          if (gin[1]) gin[1][i] += ga[i];
          if (gin[0]) gin[0][i] += gp[i];
        }
      });
}

Result<void> check_pair(const Tensor& phase, const Tensor& amplitude, std::size_t n) {
  const std::size_t b = phase.dim(0);
  if (phase.dim(1) != n) return std::unexpected(TrainError::shape_mismatch("phase", {b, n}, phase.shape()));
  if (amplitude.shape() != phase.shape())
    return std::unexpected(TrainError::shape_mismatch("amplitude", phase.shape(), amplitude.shape()));
  return {};
}

}  // namespace

DentateGyrusConverter::DentateGyrusConverter(const DentateGyrusConverterConfig& c)
    : n_oscillators(c.n_oscillators),
      ffi{c.ffi_delay, c.ffi_tau, 0.1},
      fbi{c.n_oscillators, effective_k(c.n_oscillators, c.k, c.target_sparsity), std::fmax(c.fbi_temperature, 1e-8)},
      fbi_delay(c.fbi_delay),
      integration_alpha(c.integration_alpha) {}

Result<Tensor> DentateGyrusConverter::convert(const Tensor& phase, const Tensor& amplitude,
                                              std::size_t n_integration_steps) const {
  if (n_integration_steps == 0) return std::unexpected(TrainError::invalid_step_count("n_integration_steps", 0));
  if (auto ok = check_pair(phase, amplitude, n_oscillators); !ok) return std::unexpected(ok.error());
  auto ema = integrate(phase, amplitude, n_integration_steps, ffi.tau, ffi.delay_fraction, integration_alpha);
  if (!ema) return ema;
  return fbi.compete(*ema);
}

DgLayer DgLayer::make(std::size_t n_input, std::size_t top_k, std::size_t ffi_delay, std::size_t fbi_delay,
                      std::size_t n_integration_steps) {
  DgLayer l;
  l.ffi_scale = ad::Param(Tensor::ones({1}));
  l.fbi_temperature = ad::Param(Tensor::ones({1}));
  l.n_input = n_input;
  l.top_k = std::min(n_input, top_k);
  l.ffi_delay = ffi_delay;
  l.fbi_delay = fbi_delay;
  l.n_integration_steps = n_integration_steps;
  return l;
}

Result<Tensor> DgLayer::forward(const Tensor& phase, const Tensor& amplitude) const {
  if (auto ok = check_pair(phase, amplitude, n_input); !ok) return std::unexpected(ok.error());
  const std::size_t k = std::min(n_input, top_k);
  const Tensor scale = ad::reshape(ad::clamp_min(ffi_scale.val(), 0.01), {1, 1});
  const Tensor scaled = ad::mul(amplitude, scale);
  auto ema = integrate(phase, scaled, n_integration_steps, 0.05, 0.1, integration);
  if (!ema) return ema;
  const Tensor temperature = ad::clamp_min(fbi_temperature.val(), 1e-8);
  const FeedbackInhibition fbi{n_input, k, 1.0};
  return fbi.compete_with_temperature(*ema, temperature);
}

Result<void> DgLayer::check_loaded() const {
  if (ffi_scale.val().numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("ffi_scale", {1}, {ffi_scale.val().numel()}));
  if (fbi_temperature.val().numel() != 1)
    return std::unexpected(TrainError::shape_mismatch("fbi_temperature", {1}, {fbi_temperature.val().numel()}));
  return {};
}

}  // namespace velk::train
