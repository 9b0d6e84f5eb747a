// The training library's error texts: every variant's display and structural form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "base/panic.hpp"
#include "train/error.hpp"

using velk::train::TrainError;

namespace {

// Case pairs one constructed error with the exact display text from message() and the exact
// structural text from debug(), and the loop below compares both verbatim.
struct Case {
  // The error comes from its variant's factory; the loop also collects its kind field to check
  // that the table covers every variant.
  TrainError error;
  const char* message;
  // The structural form is "Variant { field: value }", and its reals differ from the display: -0.0
  // displays as "-0" but stays "-0.0" here, and 1e21 displays with all its digits but stays "1e21"
  // here.
  const char* debug;
};

// NaN and the infinities check that non-finite values print as "NaN", "inf" and "-inf" in both
// forms.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Each call builds a fresh table with one row per variant, so the distinct kinds it yields must
// reach TrainError::kVariantCount.
std::vector<Case> cases() {
  // In the display form, whole reals lose their fraction (0.0 prints "0", 2.0 prints "2"), and
  // -1e-7 is written out in decimal as "-0.0000001".
  return {
      {TrainError::empty_band("theta"), "theta requires at least one oscillator, got 0", "EmptyBand { name: \"theta\" }"},
      {TrainError::shape_mismatch("coupling", {4, 4}, {4, 3}), "coupling expected shape [4, 4], got [4, 3]",
       "ShapeMismatch { name: \"coupling\", expected: [4, 4], got: [4, 3] }"},
      {TrainError::shape_mismatch("phase", {3}, {}), "phase expected shape [3], got []",
       "ShapeMismatch { name: \"phase\", expected: [3], got: [] }"},
      {TrainError::non_finite_parameter("dt", kNaN), "non-finite parameter `dt`: NaN",
       "NonFiniteParameter { name: \"dt\", value: NaN }"},
      {TrainError::invalid_positive_parameter("tau", -0.0), "tau must be finite and > 0, got -0",
       "InvalidPositiveParameter { name: \"tau\", value: -0.0 }"},
      {TrainError::invalid_timestep(0.0), "invalid timestep dt = 0, must be finite and > 0",
       "InvalidTimestep { value: 0.0 }"},
      {TrainError::non_finite_state("amplitude"), "non-finite value in `amplitude`",
       "NonFiniteState { name: \"amplitude\" }"},
      {TrainError::invalid_top_k(0), "k must be >= 1, got 0", "InvalidTopK { k: 0 }"},
      {TrainError::invalid_sparsity(kNaN), "sparsity must be in (0, 1], got NaN", "InvalidSparsity { value: NaN }"},
      {TrainError::invalid_beta(kInf), "beta must be finite and > 0, got inf", "InvalidBeta { value: inf }"},
      {TrainError::invalid_step_count("n_steps", 0), "n_steps must be >= 1, got 0",
       "InvalidStepCount { name: \"n_steps\", value: 0 }"},
      {TrainError::invalid_learning_rate(-1e-7), "Invalid learning rate: -0.0000001",
       "InvalidLearningRate { value: -1e-7 }"},
      {TrainError::invalid_momentum(1.5), "Invalid momentum value: 1.5", "InvalidMomentum { value: 1.5 }"},
      {TrainError::invalid_weight_decay(-kInf), "Invalid weight_decay value: -inf",
       "InvalidWeightDecay { value: -inf }"},
      {TrainError::invalid_sync_penalty(-2.0), "Invalid sync_penalty value: -2", "InvalidSyncPenalty { value: -2.0 }"},
      {TrainError::invalid_critical_order(1.25), "critical_order must be in [0, 1], got 1.25",
       "InvalidCriticalOrder { value: 1.25 }"},
      {TrainError::invalid_target_amplitude(0.0), "target_amplitude must be positive, got 0",
       "InvalidTargetAmplitude { value: 0.0 }"},
      {TrainError::invalid_r_min(-0.5), "r_min must be in [0, 1], got -0.5", "InvalidRMin { value: -0.5 }"},
      {TrainError::invalid_alpha(1e21), "alpha must be positive, got 1000000000000000000000",
       "InvalidAlpha { value: 1e21 }"},
      {TrainError::indivisible_heads(10, 3), "d_model (10) must be divisible by n_heads (3)",
       "IndivisibleHeads { d_model: 10, n_heads: 3 }"},
      {TrainError::invalid_dropout(1.0), "dropout must be in [0, 1), got 1", "InvalidDropout { value: 1.0 }"},
      {TrainError::invalid_ratio("overlap", 2.0), "overlap must be finite and in [0, 1], got 2",
       "InvalidRatio { name: \"overlap\", value: 2.0 }"},
      {TrainError::invalid_allocator_range(2, 1),
       "invalid allocator range: min_total=2 (must be >= 3), max_total=1 (must be >= min_total)",
       "InvalidAllocatorRange { min_total: 2, max_total: 1 }"},
      {TrainError::invalid_match_threshold(kNaN), "match_threshold must be finite, got NaN",
       "InvalidMatchThreshold { value: NaN }"},
      {TrainError::strategy_mismatch("uniform", "adaptive"),
       "allocator strategy mismatch: module is uniform but checkpoint is adaptive",
       "StrategyMismatch { module_strategy: \"uniform\", checkpoint_strategy: \"adaptive\" }"},
      {TrainError::insufficient_samples("bootstrap", 2, 1), "bootstrap requires at least 2 samples, got 1",
       "InsufficientSamples { name: \"bootstrap\", min: 2, got: 1 }"},
      {TrainError::invalid_significance_level(1.0), "alpha must be finite and in (0, 1), got 1",
       "InvalidSignificanceLevel { value: 1.0 }"},
      {TrainError::invalid_bootstrap_count(0), "n_bootstrap must be >= 1, got 0", "InvalidBootstrapCount { value: 0 }"},
      {TrainError::invalid_perturbation_budget("epsilon", 0.5), "epsilon must be finite and > 0, got 0.5",
       "InvalidPerturbationBudget { name: \"epsilon\", value: 0.5 }"},
      {TrainError::interrupted(), "interrupted", "Interrupted"},
  };
}

}  // namespace

TEST(TrainError, MessagesAndStructuralForms) {
  // A set collapses repeated kinds, so a duplicated row or a missing variant leaves its size below
  // kVariantCount.
  std::set<int> kinds;
  for (const Case& c : cases()) {
    // The kind is cast to int so the set can order it.
    kinds.insert(static_cast<int>(c.error.kind));
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The table covers every variant.
  EXPECT_EQ(kinds.size(), TrainError::kVariantCount);
}

// A perturbation budget uses the same display wording as a positive parameter but is a separate
// kind, checked here for zero, a negative value, NaN and infinity.
TEST(TrainError, PerturbationBudgetReadsLikePositiveParameter) {
  for (double v : {0.0, -3.5, kNaN, kInf}) {
    const auto a = TrainError::invalid_perturbation_budget("epsilon", v);
    const auto b = TrainError::invalid_positive_parameter("epsilon", v);
    EXPECT_EQ(a.message(), b.message());
    // The kinds must differ so callers can still tell the two failures apart when the texts match.
    EXPECT_NE(a.kind, b.kind);
  }
}

// invariant_failed throws velk::Panic, and its what() is the given reason, then ": ", then the
// error's structural form.
TEST(TrainError, InvariantFailurePanicsWithStructuralForm) {
  try {
    velk::train::invariant_failed("seeded-init parameter shapes are constructed from `self` and always valid",
                                  TrainError::shape_mismatch("coupling", {2, 2}, {2, 3}));
    // FAIL() runs only if invariant_failed returns instead of throwing.
    FAIL();
  } catch (const velk::Panic& p) {
    EXPECT_STREQ(p.what(),
                 "seeded-init parameter shapes are constructed from `self` and always valid: "
                 "ShapeMismatch { name: \"coupling\", expected: [2, 2], got: [2, 3] }");
  }
}

// Structural reals keep ".0" on whole values up to 1e15 and switch to exponent form at 1e16. Small
// magnitudes like 1e-7 and -2.5e-5 use exponents, 0.0001 and 0.1 stay decimal, and -0.0 keeps its
// sign.
TEST(TrainError, StructuralRealForms) {
  struct Case {
    double v;
    const char* text;
  };
  // This local Case hides the namespace-level one inside the test.
  for (Case c : {Case{1.0, "1.0"}, Case{1e-7, "1e-7"}, Case{0.0001, "0.0001"}, Case{1e15, "1000000000000000.0"},
                 Case{1e16, "1e16"}, Case{-2.5e-5, "-2.5e-5"}, Case{0.1, "0.1"}, Case{-0.0, "-0.0"}})
    EXPECT_EQ(TrainError::invalid_beta(c.v).debug(), std::string("InvalidBeta { value: ") + c.text + " }");
}
