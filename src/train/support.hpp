// Support functions of the training library: shape checks, seeded initialisers, read-back of
// rank-1 tensors, greedy identity matching, phase-coherence similarity, the SGD update and the
// checkpoint load path.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <optional>

#include "autodiff/graph.hpp"
#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"
#include "dynamics/seed.hpp"
#include "train/error.hpp"

namespace velk::train {

// ---------------------------------------------------------------- shape checks

// Success when `actual` equals `expected`, else ShapeMismatch{name, expected, actual}.
template <std::size_t D>
std::expected<void, TrainError> check_dims(std::string_view name, const std::array<std::size_t, D>& actual,
                                           const std::array<std::size_t, D>& expected) {
  if (actual == expected) return {};
  return std::unexpected(TrainError::shape_mismatch(name, Shape(expected.begin(), expected.end()),
                                                    Shape(actual.begin(), actual.end())));
}

// ---------------------------------------------------------------- seeded draws

// n values drawn uniformly from [lo, hi) in order, one 64-bit draw each:
// lo + ((d >> 11) * 2^-53) * scale, where scale is hi - lo lowered one unit in the last place
// at a time while lo + scale * (1 - 2^-53) >= hi. When |hi - lo| < 2^-52, or lo, hi or
// hi - lo is not finite, or hi <= lo, every value is lo and the seed is not advanced. Inside an
// ad::StoppableForward scope the draws ask the interrupt probe through it as they go; once the
// scope is stopped the values and the seed are unfinished and the caller drops both.
std::vector<double> seeded_uniform_values(std::size_t n, double lo, double hi, Seed& seed);
// The same values drawn into `out` (n = its length).
void seeded_uniform_fill(std::span<double> out, double lo, double hi, Seed& seed);
// `out` set to v, asking the interrupt probe as the draws do (inside an ad::StoppableForward scope;
// once it is stopped the values are unfinished and the caller drops them).
void constant_fill(std::span<double> out, double v);

// The bound sqrt(6 / (fan_in + fan_out)) of a seeded linear layer (sum formed in integers).
double linear_bound(std::size_t fan_in, std::size_t fan_out);

// ---------------------------------------------------------------- matching

// Greedy identity assignment over a row-major rows x cols similarity matrix: each row proposes
// its arg-max column (first of equal values; a NaN never replaces the best), rows are served
// by their maxima in descending IEEE-754 total order (ties by increasing row index), and a
// row takes its column when it is free and the maximum is strictly above `threshold`; every
// other row gets -1.
std::vector<std::int64_t> greedy_match(std::span<const double> similarity, std::size_t rows, std::size_t cols,
                                       double threshold);

// The divisor of the phase-coherence similarity for K oscillators: (sqrt(K) + 1e-6)^2.
double phase_coherence_divisor(std::size_t k);

// ---------------------------------------------------------------- tensors

// The D dimensions of a tensor of rank D (a different rank panics).
template <std::size_t D>
std::array<std::size_t, D> dims(const ad::Tensor& t) {
  velk::invariant(t.rank() == D, "tensor has the expected rank");
  std::array<std::size_t, D> out{};
  for (std::size_t k = 0; k < D; ++k) out[k] = t.shape()[k];
  return out;
}

// A constant tensor of the given shape (D = 1 or 2) filled by seeded_uniform_values in
// row-major order (inside a stopped StoppableForward scope, the scope's zeros).
// `finish(values)` may change the drawn values before they become the tensor.
template <std::size_t D, class Finish = void (*)(double*)>
ad::Tensor seeded_uniform(const std::array<std::size_t, D>& shape, double lo, double hi, Seed& seed,
                          Finish finish = [](double*) {}) {
  static_assert(D == 1 || D == 2);
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  ad::Shape s(shape.begin(), shape.end());
  // A stopped scope's result is dropped (and so is the seed): zeros that cost nothing, and no
  // draws once it has stopped.
  if (ad::forward_stopped()) return ad::StoppableForward::current()->skipped(std::move(s));
  std::shared_ptr<double[]> values = ad::alloc_values(n);
  seeded_uniform_fill(std::span<double>(values.get(), n), lo, hi, seed);
  if (ad::forward_stopped()) return ad::StoppableForward::current()->skipped(std::move(s));
  finish(values.get());
  return ad::Tensor(std::move(s), std::move(values));
}

// A linear layer with weight [n_in, n_out] then (if `bias`) bias [n_out], both drawn from
// [-b, b) with b = sqrt(6 / (n_in + n_out)); trainable parameters with fresh identities.
ad::Linear seeded_linear(std::size_t n_in, std::size_t n_out, bool bias, Seed& seed);

// A GRU whose six linear layers (all with bias) are drawn in the order update input, update
// hidden, reset input, reset hidden, candidate input, candidate hidden.
ad::Gru seeded_gru(std::size_t n_in, std::size_t n_hidden, Seed& seed);

// The values a module holds once its seeded parameters are drawn: every parameter (each is drawn
// into its tensor's own storage). Counts that overflow throw MemoryRefusal.
//   DrawnParameters p;
//   p.linear(d_in, d, true).gru(d, d).tensor(d);
//   p.require();  // MemoryRefusal unless it fits, before anything is drawn
class DrawnParameters {
 public:
  DrawnParameters& tensor(std::size_t values);  // a drawn tensor (or one made whole, counted the same)
  DrawnParameters& linear(std::size_t n_in, std::size_t n_out, bool bias);
  DrawnParameters& gru(std::size_t n_in, std::size_t n_hidden);  // seeded_gru: six linear layers with bias
  DrawnParameters& layer_norm(std::size_t d);                     // gamma and beta
  std::size_t peak_values() const;
  void require() const;

 private:
  std::size_t values_ = 0;
};

// The values of a rank-1 tensor, in order (any other rank panics).
std::vector<double> to_f64_vec(const ad::Tensor& t);
std::vector<std::int64_t> to_i64_vec(const ad::IntTensor& t);

// greedy_match over a rank-2 similarity tensor [N, M] (tracking or plain).
std::vector<std::int64_t> greedy_match_by_similarity(const ad::Tensor& similarity, double threshold);

// [N, M]: sum over k of cos(a[n, k] - b[m, k]), divided by (sqrt(K) + 1e-6)^2 with K as passed;
// differentiable in both phase sets a [N, K] and b [M, K].
ad::Tensor phase_coherence_similarity(const ad::Tensor& a, const ad::Tensor& b, std::size_t k);

// The last operation of an SGD step, element by element: param − g·lr, the product rounded and
// then the difference.
inline double sgd_value(double param, double g, double lr) { return param - g * lr; }

// One SGD step: g = grad (+ weight_decay * param); with momentum, the velocity becomes g on the
// first step and momentum * v + (1 - dampening) * g afterwards, and g = velocity; returns
// param - lr * g. The velocity slot is left alone when momentum is 0.
ad::Tensor sgd_update(const ad::Tensor& param, const ad::Tensor& grad, std::optional<ad::Tensor>& velocity,
                      double weight_decay, double momentum, double dampening, double lr);

// ---------------------------------------------------------------- the module frame

// The training library's error of a shape the configuration does not allow.
inline TrainError shape_error(const ad::ShapeMismatch& m) {
  return TrainError::shape_mismatch(m.name, m.expected, m.actual);
}

// Success when every tensor of the module has the shape its configuration fixes, else
// ShapeMismatch for the first one in field order.
template <class M>
std::expected<void, TrainError> check_shapes(const M& m) {
  if (auto e = m.shape_mismatch()) return std::unexpected(shape_error(*e));
  return {};
}

// A copy of the module loaded from a record item by its `load_record` (see ad::Module::load_record):
// an optional parameter present on one side only is ShapeMismatch named after it, and a module
// whose own load reports a TrainError passes it on. Shapes are not checked.
template <class M, class Item>
std::expected<M, TrainError> load_record(const M& m, const Item& item) {
  auto out = m.load_record(item);
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(out.error())>, TrainError>) {
    return out;
  } else {
    if (!out) return std::unexpected(shape_error(out.error()));
    return std::move(*out);
  }
}

// ---------------------------------------------------------------- checkpoints

// Why a checkpoint was not loaded: its bytes are not a record of the module (the decoder's
// error), the interrupt probe said stop while it was read (a decoder's error marked
// `interrupted`), or the loaded copy was refused by the load or the check (a training error).
struct CheckpointError {
  std::variant<ad::record::DecodeError, TrainError> cause;
  // The refusal, or null for bytes that did not decode.
  const TrainError* refusal() const { return std::get_if<TrainError>(&cause); }
  bool interrupted() const {
    const auto* e = std::get_if<ad::record::DecodeError>(&cause);
    return e && e->interrupted;
  }
  static CheckpointError stopped() {
    ad::record::DecodeError e{0, "interrupted"};
    e.interrupted = true;
    return {std::move(e)};
  }
};

// The decode and load steps of a module with the frame's record: its own `read_record`, and
// `load_record` into a copy.
inline constexpr auto read_record_step = [](const auto& m, ad::record::Reader& r) { return m.read_record(r); };
inline constexpr auto load_record_step = [](const auto& m, const auto& item) { return load_record(m, item); };
// Checks of a loaded copy: none (for a load step that checks the shapes itself), the module's
// own ordered checks (`validate_shapes`), or every tensor against its configured shape.
inline constexpr auto no_further_check = [](const auto&) -> Result<void> { return {}; };
inline constexpr auto validated_shapes = [](const auto& m) { return m.validate_shapes(); };
inline constexpr auto checked_shapes = [](const auto& m) { return check_shapes(m); };

// The bytes the values of a checkpoint's parameters take once read (float64), from a walk over its
// layout that converts nothing; a record that does not decode counts what it holds before the
// fault (its decode then fails the same way).
template <class Module, class Read = decltype(read_record_step)>
std::size_t checkpoint_value_bytes(const Module& module, std::span<const std::uint8_t> bytes,
                                   Read read = read_record_step) {
  ad::record::Reader r(bytes, ad::record::Reader::Sizing{});
  if (r.header()) (void)read(module, r);
  return r.value_bytes();
}

// The one checkpoint load path, up to its commit: decode `bytes` with `read(module, reader)` (bytes
// after the item are ignored), load the item into a copy with `load(module, item)` (a training
// result of the module) and check the copy with `check(copy)` (a training result). Returns the
// loaded copy; `module` itself is never changed. Inside a StoppableForward scope the load (and a
// check that asks) counts its work on the scope, and a stopped scope makes the result the
// interruption.
template <class Module, class Check, class Read = decltype(read_record_step), class Load = decltype(load_record_step)>
std::expected<Module, CheckpointError> loaded_checkpoint(const Module& module, std::span<const std::uint8_t> bytes,
                                                         Check check, Read read = read_record_step,
                                                         Load load = load_record_step) {
  auto item = ad::record::decode(bytes, [&](ad::record::Reader& r) { return read(module, r); });
  if (!item) return std::unexpected(CheckpointError{std::move(item.error())});
  auto loaded = load(module, *item);
  if (ad::forward_stopped()) return std::unexpected(CheckpointError::stopped());
  if (!loaded) return std::unexpected(CheckpointError{std::move(loaded.error())});
  if (auto c = check(std::as_const(*loaded)); !c) return std::unexpected(CheckpointError{std::move(c.error())});
  if (ad::forward_stopped()) return std::unexpected(CheckpointError::stopped());
  return std::move(*loaded);
}

// The same, then `module` replaced by the loaded copy. On any failure `module` is untouched.
template <class Module, class Check, class Read = decltype(read_record_step), class Load = decltype(load_record_step)>
std::expected<void, CheckpointError> load_checkpoint(Module& module, std::span<const std::uint8_t> bytes, Check check,
                                                     Read read = read_record_step, Load load = load_record_step) {
  auto loaded = loaded_checkpoint(std::as_const(module), bytes, check, read, load);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  module = std::move(*loaded);
  return {};
}

}  // namespace velk::train
