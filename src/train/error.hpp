// The one error type of the training library. Every validation failure of its constructors,
// layers and support functions is a TrainError returned as the error side of a result; the
// library never raises. Names are static texts chosen by the code that reports the error.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velk::train {

using Shape = std::vector<std::size_t>;

struct TrainError {
  // Declaration order is fixed; the comment lists the fields in message order.
  enum class Kind : std::uint8_t {
    EmptyBand,                  // name
    ShapeMismatch,              // name, expected, got
    NonFiniteParameter,         // name, value
    InvalidPositiveParameter,   // name, value
    InvalidTimestep,            // value
    NonFiniteState,             // name
    InvalidTopK,                // k (count a)
    InvalidSparsity,            // value
    InvalidBeta,                // value
    InvalidStepCount,           // name, value (count a)
    InvalidLearningRate,        // value
    InvalidMomentum,            // value
    InvalidWeightDecay,         // value
    InvalidSyncPenalty,         // value
    InvalidCriticalOrder,       // value
    InvalidTargetAmplitude,     // value
    InvalidRMin,                // value
    InvalidAlpha,               // value
    IndivisibleHeads,           // d_model (a), n_heads (b)
    InvalidDropout,             // value
    InvalidRatio,               // name, value
    InvalidAllocatorRange,      // min_total (a), max_total (b)
    InvalidMatchThreshold,      // value
    StrategyMismatch,           // module_strategy (name), checkpoint_strategy (name2)
    InsufficientSamples,        // name, min (a), got (b)
    InvalidSignificanceLevel,   // value
    InvalidBootstrapCount,      // value (count a)
    InvalidPerturbationBudget,  // name, value
    Interrupted,                // (no fields): the interrupt probe stopped a long loop
  };
  static constexpr std::size_t kVariantCount = 29;

  Kind kind = Kind::EmptyBand;
  std::string_view name;
  std::string_view name2;
  double value = 0;
  std::size_t a = 0, b = 0;
  Shape expected, got;  // ShapeMismatch only

  static TrainError empty_band(std::string_view name) { return make(Kind::EmptyBand, name); }
  static TrainError shape_mismatch(std::string_view name, Shape expected, Shape got) {
    TrainError e = make(Kind::ShapeMismatch, name);
    e.expected = std::move(expected);
    e.got = std::move(got);
    return e;
  }
  static TrainError non_finite_parameter(std::string_view name, double v) { return real(Kind::NonFiniteParameter, name, v); }
  static TrainError invalid_positive_parameter(std::string_view name, double v) {
    return real(Kind::InvalidPositiveParameter, name, v);
  }
  static TrainError invalid_timestep(double v) { return real(Kind::InvalidTimestep, {}, v); }
  static TrainError non_finite_state(std::string_view name) { return make(Kind::NonFiniteState, name); }
  static TrainError invalid_top_k(std::size_t k) { return count(Kind::InvalidTopK, {}, k); }
  static TrainError invalid_sparsity(double v) { return real(Kind::InvalidSparsity, {}, v); }
  static TrainError invalid_beta(double v) { return real(Kind::InvalidBeta, {}, v); }
  static TrainError invalid_step_count(std::string_view name, std::size_t v) { return count(Kind::InvalidStepCount, name, v); }
  static TrainError invalid_learning_rate(double v) { return real(Kind::InvalidLearningRate, {}, v); }
  static TrainError invalid_momentum(double v) { return real(Kind::InvalidMomentum, {}, v); }
  static TrainError invalid_weight_decay(double v) { return real(Kind::InvalidWeightDecay, {}, v); }
  static TrainError invalid_sync_penalty(double v) { return real(Kind::InvalidSyncPenalty, {}, v); }
  static TrainError invalid_critical_order(double v) { return real(Kind::InvalidCriticalOrder, {}, v); }
  static TrainError invalid_target_amplitude(double v) { return real(Kind::InvalidTargetAmplitude, {}, v); }
  static TrainError invalid_r_min(double v) { return real(Kind::InvalidRMin, {}, v); }
  static TrainError invalid_alpha(double v) { return real(Kind::InvalidAlpha, {}, v); }
  static TrainError indivisible_heads(std::size_t d_model, std::size_t n_heads) {
    TrainError e = count(Kind::IndivisibleHeads, {}, d_model);
    e.b = n_heads;
    return e;
  }
  static TrainError invalid_dropout(double v) { return real(Kind::InvalidDropout, {}, v); }
  static TrainError invalid_ratio(std::string_view name, double v) { return real(Kind::InvalidRatio, name, v); }
  static TrainError invalid_allocator_range(std::size_t min_total, std::size_t max_total) {
    TrainError e = count(Kind::InvalidAllocatorRange, {}, min_total);
    e.b = max_total;
    return e;
  }
  static TrainError invalid_match_threshold(double v) { return real(Kind::InvalidMatchThreshold, {}, v); }
  static TrainError strategy_mismatch(std::string_view module_strategy, std::string_view checkpoint_strategy) {
    TrainError e = make(Kind::StrategyMismatch, module_strategy);
    e.name2 = checkpoint_strategy;
    return e;
  }
  static TrainError insufficient_samples(std::string_view name, std::size_t min, std::size_t got) {
    TrainError e = count(Kind::InsufficientSamples, name, min);
    e.b = got;
    return e;
  }
  static TrainError invalid_significance_level(double v) { return real(Kind::InvalidSignificanceLevel, {}, v); }
  static TrainError invalid_bootstrap_count(std::size_t v) { return count(Kind::InvalidBootstrapCount, {}, v); }
  static TrainError invalid_perturbation_budget(std::string_view name, double v) {
    return real(Kind::InvalidPerturbationBudget, name, v);
  }
  static TrainError interrupted() { return make(Kind::Interrupted, {}); }
  bool is_interrupted() const { return kind == Kind::Interrupted; }

  // Display form: the fixed English message (the ValueError text at the Python boundary).
  std::string message() const;
  // Structural form: `ShapeMismatch { name: "coupling", expected: [4, 4], got: [4, 3] }`.
  std::string debug() const;
  // The variant's name, such as "ShapeMismatch".
  std::string_view variant_name() const;

  friend bool operator==(const TrainError&, const TrainError&) = default;

 private:
  static TrainError make(Kind k, std::string_view n) {
    TrainError e;
    e.kind = k;
    e.name = n;
    return e;
  }
  static TrainError real(Kind k, std::string_view n, double v) {
    TrainError e = make(k, n);
    e.value = v;
    return e;
  }
  static TrainError count(Kind k, std::string_view n, std::size_t v) {
    TrainError e = make(k, n);
    e.a = v;
    return e;
  }
};

// The result of every fallible operation of the training library.
template <class T>
using Result = std::expected<T, TrainError>;

// Unwraps a result of the training library that cannot fail; a failure is a violated invariant
// and panics with "<what>: <structural form of the error>".
[[noreturn]] void invariant_failed(std::string_view what, const TrainError& e);

}  // namespace velk::train
