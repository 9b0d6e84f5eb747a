/*
 * Formats TrainError in two ways. message builds a fixed English sentence from the fields its kind
 * uses. debug builds the structural form: the variant name from kNames, followed by those fields
 * in braces. variant_name indexes kNames by the kind's numeric value, so the table must list names
 * in enum declaration order. invariant_failed turns an error into a panic that carries the
 * structural form.
 */
#include "train/error.hpp"

#include <cmath>

#include "base/panic.hpp"
#include "base/text.hpp"

namespace velk::train {

namespace {

std::string shape_text(const Shape& s) { return text::list(s); }
std::string n(std::size_t x) { return std::to_string(x); }
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// A real in the structural form: positional with a fraction part for magnitudes in
// [1e-4, 1e16), the short scientific form outside it ("1e-7", "1e21").
std::string real_debug(double x) {
  const double m = std::fabs(x);
  // Magnitudes below 1e-4 or from 1e16 upward take the short scientific form, such as 1e-7; zero,
  // NaN and infinities go through text::debug, like magnitudes inside the range.
  if (std::isfinite(x) && m != 0 && (m < 1e-4 || m >= 1e16)) return text::sci(x);
  return text::debug(x);
}

// Indexed by Kind, so each entry must sit at its enumerator's position; the 29 entries fill
// kVariantCount.
constexpr std::string_view kNames[TrainError::kVariantCount] = {
    "EmptyBand",          "ShapeMismatch",          "NonFiniteParameter",      "InvalidPositiveParameter",
    "InvalidTimestep",    "NonFiniteState",         "InvalidTopK",             "InvalidSparsity",
    "InvalidBeta",        "InvalidStepCount",       "InvalidLearningRate",     "InvalidMomentum",
    "InvalidWeightDecay", "InvalidSyncPenalty",     "InvalidCriticalOrder",    "InvalidTargetAmplitude",
    "InvalidRMin",        "InvalidAlpha",           "IndivisibleHeads",        "InvalidDropout",
    "InvalidRatio",       "InvalidAllocatorRange",  "InvalidMatchThreshold",   "StrategyMismatch",
    "InsufficientSamples", "InvalidSignificanceLevel", "InvalidBootstrapCount", "InvalidPerturbationBudget",
    "Interrupted",
};

}  // namespace

std::string_view TrainError::variant_name() const { return kNames[static_cast<std::size_t>(kind)]; }

std::string TrainError::message() const {
  const std::string nm(name);
  // The value is formatted for every kind, including those whose text does not use it.
  const std::string v = text::num(value);
  switch (kind) {
    case Kind::EmptyBand: return nm + " requires at least one oscillator, got 0";
    case Kind::ShapeMismatch: return nm + " expected shape " + shape_text(expected) + ", got " + shape_text(got);
    case Kind::NonFiniteParameter: return "non-finite parameter `" + nm + "`: " + v;
    case Kind::InvalidPositiveParameter:
    case Kind::InvalidPerturbationBudget: return nm + " must be finite and > 0, got " + v;
    case Kind::InvalidTimestep: return "invalid timestep dt = " + v + ", must be finite and > 0";
    case Kind::NonFiniteState: return "non-finite value in `" + nm + "`";
    case Kind::InvalidTopK: return "k must be >= 1, got " + n(a);
    case Kind::InvalidSparsity: return "sparsity must be in (0, 1], got " + v;
    case Kind::InvalidBeta: return "beta must be finite and > 0, got " + v;
    case Kind::InvalidStepCount: return nm + " must be >= 1, got " + n(a);
    case Kind::InvalidLearningRate: return "Invalid learning rate: " + v;
    case Kind::InvalidMomentum: return "Invalid momentum value: " + v;
    case Kind::InvalidWeightDecay: return "Invalid weight_decay value: " + v;
    case Kind::InvalidSyncPenalty: return "Invalid sync_penalty value: " + v;
    case Kind::InvalidCriticalOrder: return "critical_order must be in [0, 1], got " + v;
    case Kind::InvalidTargetAmplitude: return "target_amplitude must be positive, got " + v;
    case Kind::InvalidRMin: return "r_min must be in [0, 1], got " + v;
    case Kind::InvalidAlpha: return "alpha must be positive, got " + v;
    case Kind::IndivisibleHeads: return "d_model (" + n(a) + ") must be divisible by n_heads (" + n(b) + ")";
    case Kind::InvalidDropout: return "dropout must be in [0, 1), got " + v;
    case Kind::InvalidRatio: return nm + " must be finite and in [0, 1], got " + v;
    case Kind::InvalidAllocatorRange:
      return "invalid allocator range: min_total=" + n(a) + " (must be >= 3), max_total=" + n(b) +
             " (must be >= min_total)";
    case Kind::InvalidMatchThreshold: return "match_threshold must be finite, got " + v;
    case Kind::StrategyMismatch:
      return "allocator strategy mismatch: module is " + nm + " but checkpoint is " + std::string(name2);
    case Kind::InsufficientSamples: return nm + " requires at least " + n(a) + " samples, got " + n(b);
    case Kind::InvalidSignificanceLevel: return "alpha must be finite and in (0, 1), got " + v;
    case Kind::InvalidBootstrapCount: return "n_bootstrap must be >= 1, got " + n(a);
    case Kind::Interrupted: return "interrupted";
  }
  // Reached only for a kind value outside the enumerators, which yields empty text.
  return {};
}

std::string TrainError::debug() const {
  const std::string d = real_debug(value);
  std::string fields;
  switch (kind) {
    case Kind::EmptyBand:
    // Kinds that carry only a name print it quoted, as in EmptyBand { name: "n_objects" }.
    case Kind::NonFiniteState: fields = "name: " + quoted(name); break;
    case Kind::ShapeMismatch:
      fields = "name: " + quoted(name) + ", expected: " + shape_text(expected) + ", got: " + shape_text(got);
      break;
    case Kind::NonFiniteParameter:
    case Kind::InvalidPositiveParameter:
    case Kind::InvalidRatio:
    // Real-valued fields go through real_debug, so a value of 1e-7 prints as value: 1e-7.
    case Kind::InvalidPerturbationBudget: fields = "name: " + quoted(name) + ", value: " + d; break;
    case Kind::InvalidTopK: fields = "k: " + n(a); break;
    // InvalidStepCount keeps its count in a, so the value printed here is that integer, not the
    // real field.
    case Kind::InvalidStepCount: fields = "name: " + quoted(name) + ", value: " + n(a); break;
    case Kind::IndivisibleHeads: fields = "d_model: " + n(a) + ", n_heads: " + n(b); break;
    case Kind::InvalidAllocatorRange: fields = "min_total: " + n(a) + ", max_total: " + n(b); break;
    case Kind::StrategyMismatch:
      fields = "module_strategy: " + quoted(name) + ", checkpoint_strategy: " + quoted(name2);
      break;
    case Kind::InsufficientSamples: fields = "name: " + quoted(name) + ", min: " + n(a) + ", got: " + n(b); break;
    case Kind::InvalidBootstrapCount: fields = "value: " + n(a); break;
    // Interrupted has no fields and prints its bare name without braces.
    case Kind::Interrupted: return std::string(variant_name());
    // Every kind that carries only a real value lands here, such as InvalidBeta, InvalidDropout or
    // InvalidTimestep.
    default: fields = "value: " + d; break;
  }
  return std::string(variant_name()) + " { " + fields + " }";
}

void invariant_failed(std::string_view what, const TrainError& e) {
  // The panic text joins what and the structural form, as in "what: ShapeMismatch { name:
  // "coupling", expected: [4, 4], got: [4, 3] }".
  velk::panic(std::string(what) + ": " + e.debug());
}

}  // namespace velk::train
