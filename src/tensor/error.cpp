/*
 * Turns a TensorError into text in two forms, using the fields its factory functions set for each
 * kind. message() gives a readable sentence that starts with the failed operation's name. debug()
 * gives a struct-like form that names the variant and lists its fields. Both functions switch on
 * kind and read only the fields that kind carries; the rest stay at their defaults.
 */
#include "tensor/error.hpp"

#include "base/text.hpp"

namespace velk::tensor {

std::string TensorError::message() const {
  using std::to_string;
  // Built once as the prefix for every variant except Interrupted. For example,
  // invalid_max_iter("cp_als", 0) yields "tensor operation `cp_als` requires max_iter >= 1, got
  // 0".
  const std::string head = "tensor operation `" + std::string(op) + "` ";
  switch (kind) {
    case Kind::EmptyInput:
      return head + "requires a non-empty input";
    case Kind::NonFiniteValue:
      return head + "encountered non-finite value at flat index " + to_string(a) + ": " + text::num(value);
    case Kind::ZeroDimension:
      return head + "requires dimension " + to_string(a) + " > 0, got " + to_string(b);
    case Kind::InvalidRank:
      // The text shows rank (b) before mode (a) and dimension (c), so the order of the words
      // differs from the order of the field letters.
      return head + "invalid rank " + to_string(b) + " for mode " + to_string(a) + " of dimension " + to_string(c);
    case Kind::InvalidComponents:
      return head + "requires at least 1 component, got " + to_string(a);
    case Kind::ShapeMismatch:
      return head + "shape mismatch: expected " + text1 + ", got " + text2;
    case Kind::NonConvergence:
      return head + "did not converge after " + to_string(a) + " iterations (final relative change " +
             text::sci(value) + ")";
    case Kind::InvalidTolerance:
      return head + "invalid tolerance `" + std::string(name) + "` = " + text::num(value);
    case Kind::InvalidMaxIter:
      return head + "requires max_iter >= 1, got " + to_string(a);
    case Kind::InvalidMode:
      return head + "mode " + to_string(a) + " is out of range for tensor with " + to_string(b) + " modes";
    case Kind::LinearAlgebraFailed:
      return head + "linear algebra failure: " + text1;
    case Kind::InsufficientModes:
      return head + "requires at least " + to_string(a) + " modes, got " + to_string(b);
    case Kind::ModeProductDimMismatch:
      // Here c holds the row count the matrix actually has and b the count that was expected, so
      // they appear in the reverse order of the letters.
      return head + "mode-" + to_string(a) + " product matrix has " + to_string(c) + " rows, expected " +
             to_string(b);
    case Kind::Interrupted:
      // The head is skipped, so the operation's name is dropped from the display text; debug()
      // still reports it.
      return "interrupted";
  }
  // Reached only for a kind value outside the listed enumerators; the caller then gets just the
  // head.
  return head;
}

std::string TensorError::debug() const {
  using std::to_string;
  // Built once with the quoted operation name and placed first inside the braces of every variant.
  const std::string o = "op: " + text::quoted(op);
  switch (kind) {
    case Kind::EmptyInput:
      return "EmptyInput { " + o + " }";
    case Kind::NonFiniteValue:
      return "NonFiniteValue { " + o + ", index: " + to_string(a) + ", value: " + text::debug(value) + " }";
    case Kind::ZeroDimension:
      return "ZeroDimension { " + o + ", mode: " + to_string(a) + ", size: " + to_string(b) + " }";
    case Kind::InvalidRank:
      return "InvalidRank { " + o + ", mode: " + to_string(a) + ", rank: " + to_string(b) + ", dim: " +
             to_string(c) + " }";
    case Kind::InvalidComponents:
      return "InvalidComponents { " + o + ", components: " + to_string(a) + " }";
    case Kind::ShapeMismatch:
      return "ShapeMismatch { " + o + ", expected: " + text::quoted(text1) + ", got: " + text::quoted(text2) + " }";
    case Kind::NonConvergence:
      return "NonConvergence { " + o + ", iterations: " + to_string(a) + ", final_change: " + text::debug(value) +
             " }";
    case Kind::InvalidTolerance:
      return "InvalidTolerance { " + o + ", name: " + text::quoted(name) + ", value: " + text::debug(value) + " }";
    case Kind::InvalidMaxIter:
      return "InvalidMaxIter { " + o + ", max_iter: " + to_string(a) + " }";
    case Kind::InvalidMode:
      return "InvalidMode { " + o + ", mode: " + to_string(a) + ", ndim: " + to_string(b) + " }";
    case Kind::LinearAlgebraFailed:
      return "LinearAlgebraFailed { " + o + ", message: " + text::quoted(text1) + " }";
    case Kind::InsufficientModes:
      return "InsufficientModes { " + o + ", required: " + to_string(a) + ", got: " + to_string(b) + " }";
    case Kind::ModeProductDimMismatch:
      return "ModeProductDimMismatch { " + o + ", mode: " + to_string(a) + ", expected: " + to_string(b) +
             ", got: " + to_string(c) + " }";
    case Kind::Interrupted:
      return "Interrupted { " + o + " }";
  }
  // Fallback for a kind value outside the enumerators, carrying no fields.
  return "TensorError";
}

}  // namespace velk::tensor
