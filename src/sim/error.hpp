// The simulation library's error type.
#pragma once
#include <cstdint>
#include <string>

namespace velk::sim {

struct SimError {
  enum class Kind {
    NeedsOscillators,   // "simulation requires n >= 1, got {}"
    DimensionMismatch,  // "dimension mismatch: `{}` expected {}, got {}"
    NonFinite,          // "non-finite value in `{}` at index {}: {}"
    InvalidThreshold,   // "invalid pruning threshold: {} (must be in [{}, {}])"
    PrunedAll,          // "pruning removed all {} oscillators; reduce the threshold"
    InvalidCoupling,    // "invalid coupling matrix: {}"
    InvalidInput,       // "invalid input: {}"
    Dynamics,           // "dynamics error: {}"
    Integration,        // "integration error: {}"
    Metric,             // "metric error: {}"
    SparseCoupling,     // "sparse coupling error: {}"
    MeanFieldKernel,    // "mean-field kernel error: {}"
    DiscreteStepKernel, // "discrete-step kernel error: {}"
    SparseKnnKernel,    // "sparse k-NN kernel error: {}"
    Interrupted,        // "interrupted": the interrupt probe stopped a long loop
  };
  Kind kind = Kind::InvalidInput;
  std::string name;  // field name, or the text / wrapped error's message
  std::uint64_t a = 0, b = 0;
  double x = 0, lo = 0, hi = 0;

  static SimError make(Kind kind, std::string name = {}, std::uint64_t a = 0, std::uint64_t b = 0, double x = 0,
                       double lo = 0, double hi = 0) {
    SimError e;
    e.kind = kind;
    e.name = std::move(name);
    e.a = a;
    e.b = b;
    e.x = x;
    e.lo = lo;
    e.hi = hi;
    return e;
  }
  static SimError needs_oscillators(std::uint64_t n) { return make(Kind::NeedsOscillators, {}, n); }
  static SimError dimension_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
    return make(Kind::DimensionMismatch, std::move(name), expected, got);
  }
  static SimError non_finite(std::string name, std::uint64_t index, double value) {
    return make(Kind::NonFinite, std::move(name), index, 0, value);
  }
  static SimError invalid_threshold(double value, double lo, double hi) {
    return make(Kind::InvalidThreshold, {}, 0, 0, value, lo, hi);
  }
  static SimError pruned_all(std::uint64_t count) { return make(Kind::PrunedAll, {}, count); }
  static SimError invalid_coupling(std::string text) { return make(Kind::InvalidCoupling, std::move(text)); }
  static SimError invalid_input(std::string text) { return make(Kind::InvalidInput, std::move(text)); }
  static SimError sparse_coupling(std::string text) { return make(Kind::SparseCoupling, std::move(text)); }
  static SimError interrupted() { return make(Kind::Interrupted); }
  bool is_interrupted() const { return kind == Kind::Interrupted; }
  // Wraps another library's error; it keeps its own text behind this case's prefix. An
  // interrupted run stays an interrupted run.
  template <class E>
  static SimError wrap(Kind kind, const E& inner) {
    if constexpr (requires { inner.is_interrupted(); })
      if (inner.is_interrupted()) return interrupted();
    return make(kind, inner.message());
  }
  std::string message() const;
};

}  // namespace velk::sim
