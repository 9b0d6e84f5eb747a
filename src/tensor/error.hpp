// The one error type of the tensor-decomposition library. Every variant names the operation
// that failed (a static text) and carries the values its message shows.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::tensor {

struct TensorError {
  enum class Kind {
    EmptyInput,              // op
    NonFiniteValue,          // op, index (a), value
    ZeroDimension,           // op, mode (a), size (b)
    InvalidRank,             // op, mode (a), rank (b), dim (c)
    InvalidComponents,       // op, components (a)
    ShapeMismatch,           // op, expected (text1), got (text2)
    NonConvergence,          // op, iterations (a), final_change (value)
    InvalidTolerance,        // op, name, value
    InvalidMaxIter,          // op, max_iter (a)
    InvalidMode,             // op, mode (a), ndim (b)
    LinearAlgebraFailed,     // op, message (text1)
    InsufficientModes,       // op, required (a), got (b)
    ModeProductDimMismatch,  // op, mode (a), expected (b), got (c)
    Interrupted,             // op: the interrupt probe stopped its iterations
  };
  Kind kind = Kind::EmptyInput;
  std::string_view op;
  std::string_view name;  // InvalidTolerance only
  std::uint64_t a = 0, b = 0, c = 0;
  double value = 0;
  std::string text1, text2;

  static TensorError of(Kind kind, std::string_view op) {
    TensorError e;
    e.kind = kind;
    e.op = op;
    return e;
  }
  static TensorError empty_input(std::string_view op) { return of(Kind::EmptyInput, op); }
  static TensorError non_finite_value(std::string_view op, std::uint64_t index, double value) {
    TensorError e = of(Kind::NonFiniteValue, op);
    e.a = index;
    e.value = value;
    return e;
  }
  static TensorError zero_dimension(std::string_view op, std::uint64_t mode, std::uint64_t size) {
    TensorError e = of(Kind::ZeroDimension, op);
    e.a = mode;
    e.b = size;
    return e;
  }
  static TensorError invalid_rank(std::string_view op, std::uint64_t mode, std::uint64_t rank,
                                  std::uint64_t dim) {
    TensorError e = of(Kind::InvalidRank, op);
    e.a = mode;
    e.b = rank;
    e.c = dim;
    return e;
  }
  static TensorError invalid_components(std::string_view op, std::uint64_t components) {
    TensorError e = of(Kind::InvalidComponents, op);
    e.a = components;
    return e;
  }
  static TensorError shape_mismatch(std::string_view op, std::string expected, std::string got) {
    TensorError e = of(Kind::ShapeMismatch, op);
    e.text1 = std::move(expected);
    e.text2 = std::move(got);
    return e;
  }
  static TensorError non_convergence(std::string_view op, std::uint64_t iterations,
                                     double final_change) {
    TensorError e = of(Kind::NonConvergence, op);
    e.a = iterations;
    e.value = final_change;
    return e;
  }
  static TensorError invalid_tolerance(std::string_view op, std::string_view name, double value) {
    TensorError e = of(Kind::InvalidTolerance, op);
    e.name = name;
    e.value = value;
    return e;
  }
  static TensorError invalid_max_iter(std::string_view op, std::uint64_t max_iter) {
    TensorError e = of(Kind::InvalidMaxIter, op);
    e.a = max_iter;
    return e;
  }
  static TensorError invalid_mode(std::string_view op, std::uint64_t mode, std::uint64_t ndim) {
    TensorError e = of(Kind::InvalidMode, op);
    e.a = mode;
    e.b = ndim;
    return e;
  }
  static TensorError linear_algebra_failed(std::string_view op, std::string message) {
    TensorError e = of(Kind::LinearAlgebraFailed, op);
    e.text1 = std::move(message);
    return e;
  }
  static TensorError insufficient_modes(std::string_view op, std::uint64_t required,
                                        std::uint64_t got) {
    TensorError e = of(Kind::InsufficientModes, op);
    e.a = required;
    e.b = got;
    return e;
  }
  static TensorError mode_product_dim_mismatch(std::string_view op, std::uint64_t mode,
                                               std::uint64_t expected, std::uint64_t got) {
    TensorError e = of(Kind::ModeProductDimMismatch, op);
    e.a = mode;
    e.b = expected;
    e.c = got;
    return e;
  }

  static TensorError interrupted(std::string_view op) { return of(Kind::Interrupted, op); }
  bool is_interrupted() const { return kind == Kind::Interrupted; }

  // Display text: "tensor operation `{op}` " and the variant's text; "interrupted" alone.
  std::string message() const;
  // Debug form naming the variant and its fields: `InvalidMode { op: "mode_unfold", mode: 3, ndim: 3 }`.
  std::string debug() const;
};

}  // namespace velk::tensor
