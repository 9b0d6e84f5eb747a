/*
 * Turns a SimError into its user-facing text. message switches on kind and splices in whichever of
 * the fields that kind carries: the name, the counts a and b, or the values x, lo and hi. The
 * result follows the template written beside each enumerator in error.hpp.
 */
#include "sim/error.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace velk::sim {

std::string SimError::message() const {
  using std::to_string;
  using text::num;
  switch (kind) {
    case Kind::NeedsOscillators: return "simulation requires n >= 1, got " + to_string(a);
    case Kind::DimensionMismatch: return "dimension mismatch: `" + name + "` expected " + to_string(a) + ", got " + to_string(b);
    case Kind::NonFinite: return "non-finite value in `" + name + "` at index " + to_string(a) + ": " + num(x);
    case Kind::InvalidThreshold: return "invalid pruning threshold: " + num(x) + " (must be in [" + num(lo) + ", " + num(hi) + "])";
    case Kind::PrunedAll: return "pruning removed all " + to_string(a) + " oscillators; reduce the threshold";
    case Kind::InvalidCoupling: return "invalid coupling matrix: " + name;
    case Kind::InvalidInput: return "invalid input: " + name;
    case Kind::Dynamics: return "dynamics error: " + name;
    case Kind::Integration: return "integration error: " + name;
    case Kind::Metric: return "metric error: " + name;
    case Kind::SparseCoupling: return "sparse coupling error: " + name;
    case Kind::MeanFieldKernel: return "mean-field kernel error: " + name;
    case Kind::DiscreteStepKernel: return "discrete-step kernel error: " + name;
    case Kind::SparseKnnKernel: return "sparse k-NN kernel error: " + name;
    case Kind::Interrupted: return "interrupted";
  }
  // Reached only for a kind outside the listed enumerators, such as one cast from an out-of-range
  // integer, and gives an empty string.
  return {};
}


}  // namespace velk::sim
