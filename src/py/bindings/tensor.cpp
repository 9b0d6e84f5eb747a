// Binding module "tensor": PolyadicTensorBridge (Tucker/HOSVD) and CPDecompositionBridge
// (CP/PARAFAC by ALS), stateful objects over float64 CPU DLPack tensors of any order.
//
// Every method runs under the interpreter lock; `decompose` borrows its object exclusively and
// the read-outs share it, so a tensor whose `__dlpack__` calls back into the same object is
// refused by the borrow flag.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dynamics/seed.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "base/text.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"
#include "tensor/cp.hpp"
#include "tensor/error.hpp"
#include "tensor/tucker.hpp"
#include "tensor/utils.hpp"

namespace velk::py {

// A copy of a float64 CPU tensor of any order.
tensor::ArrayD arrayd_from_dlpack(pyb::handle obj) {
  TensorF64 t = read_dlpack_f64(obj);
  tensor::Shape shape(t.shape.begin(), t.shape.end());  // sizes are non-negative after the import
  // `from_vec` reports a refusal as error text, and that text is carried into the raised message.
  // The imported values are moved in, so the import is the only copy.
  auto a = tensor::ArrayD::from_vec(std::move(shape), std::move(t.data));
  if (!a) raise_value("could not build a tensor of that shape: " + a.error());
  return std::move(*a);
}

namespace {

// Converts the size_t sizes to the signed 64-bit sizes DLPack carries. Any size above INT64_MAX is
// refused rather than cast, because the cast would wrap it to a negative dimension.
std::vector<std::int64_t> dl_shape(std::span<const std::size_t> shape) {
  std::vector<std::int64_t> out;
  out.reserve(shape.size());
  for (std::size_t d : shape) {
    if (d > static_cast<std::size_t>(INT64_MAX)) raise_value("tensor dimension does not fit a DLPack shape");
    out.push_back(static_cast<std::int64_t>(d));
  }
  return out;
}

}  // namespace

namespace {

// A new capsule with a copy of a model's values, of any size: written straight into the capsule's
// storage in pieces that ask the interrupt probe (nothing is exported when it says stop).
[[gnu::noinline]] pyb::object export_long_copy(std::vector<std::int64_t> shape, std::span<const double> data) {
  // The block is sized from the shape, and the invariant ties that size to `data`. If
  // `copy_values` is stopped, `out` is dropped before `release`, so no half-filled capsule reaches
  // Python.
  ExportBlock out(std::move(shape), 64);
  velk::invariant(out.size() == data.size(), "an exported copy has its shape's length");
  if (!copy_values(data.data(), data.size(), out.f64())) raise_interrupted();
  // `release` hands ownership of the filled capsule to the returned Python object.
  return out.release();
}

// Picks the export path by length. The threshold is a byte budget divided by eight bytes per
// double, which turns it into a count of values. Below it, a plain vector copy is exported. At or
// above it, the values go straight into the capsule's storage in interruptible pieces, with no
// intermediate vector.
[[gnu::always_inline]] inline pyb::object export_copy(std::vector<std::int64_t> shape, std::span<const double> data) {
  // A copy too short for a fresh counter ever to ask is made at once.
  if (data.size() < kInterruptCheckWork / sizeof(double))
    return export_dlpack_f64(std::move(shape), std::vector<double>(data.begin(), data.end()));
  return export_long_copy(std::move(shape), data);
}

}  // namespace

// The const overload leaves `a` untouched and copies through `export_copy`, so a long copy can be
// interrupted. The rvalue overload below moves the values instead.
pyb::object export_arrayd(const tensor::ArrayD& a) { return export_copy(dl_shape(a.shape), a.data); }

// A result made for the capsule: its values are handed over, not copied.
pyb::object export_arrayd(tensor::ArrayD&& a) { return export_dlpack_f64(dl_shape(a.shape), std::move(a.data)); }

// Exported as a two-dimensional [rows, cols] capsule. Like the array overload, this copies and can
// be interrupted.
pyb::object export_matrix(const tensor::Matrix& m) {
  const std::size_t shape[2] = {m.rows, m.cols};
  return export_copy(dl_shape(shape), m.data);
}

// A result made for the capsule: its values are handed over, not copied.
pyb::object export_matrix(tensor::Matrix&& m) {
  const std::size_t shape[2] = {m.rows, m.cols};
  return export_dlpack_f64(dl_shape(shape), std::move(m.data));
}

namespace {

// Unwraps a tensor-library result. An error is raised through `raise_error`, and otherwise the
// value is moved out to the caller.
template <class T>
T ok(std::expected<T, tensor::TensorError>&& r) {
  if (!r) raise_error(r.error());
  return std::move(*r);
}

struct PolyadicTensorBridge {
  std::vector<std::uint64_t> shape;
  std::uint64_t rank = 0;
  // Empty until a `decompose` succeeds. A failed or interrupted fit leaves the previous model and
  // `core_largest` in place, because both are assigned only after every step has passed.
  std::optional<tensor::PolyadicTensor> model;
  double core_largest = 0.0;  // the model's largest core magnitude, found once per fit
};

// Keeps the seed's counter and key rather than a generator, so each `decompose` can start a fresh
// one.
struct CPDecompositionBridge {
  std::vector<std::uint64_t> shape;
  std::uint64_t rank = 0;
  std::uint64_t max_iter = 100;
  double tol = 1e-6;
  // Together these rebuild the same `Seed` on every `decompose` call.
  std::uint64_t seed_counter = 0, seed_key = 0;
  std::optional<tensor::CPDecomposition> model;
};

// ---- shared checks

void check_rank_and_shape(std::uint64_t rank, const std::vector<std::uint64_t>& shape) {
  // A rank of zero is refused, and so is any zero dimension. An empty shape passes, because the
  // loop then has nothing to check.
  if (rank == 0) raise_value("rank must be a positive integer, got " + std::to_string(rank));
  for (std::uint64_t d : shape)
    if (d == 0) raise_value("all shape dimensions must be positive, got " + text::list(shape));
}

// The imported tensor must have exactly the configured shape.
void check_configured_shape(const tensor::ArrayD& x, const std::vector<std::uint64_t>& shape) {
  // The lengths are compared first, and `&&` short-circuits. So `std::equal` never reads past the
  // end of `shape`.
  const bool same = x.shape.size() == shape.size() && std::equal(x.shape.begin(), x.shape.end(), shape.begin());
  if (!same)
    raise_value("tensor shape " + text::list(x.shape) + " does not match the configured shape " + text::list(shape));
}

// `[[noreturn]]` lets `tucker_model` and `cp_model` dereference the optional right after this call
// without needing another return path.
[[noreturn]] void raise_no_model() { raise_value("no decomposition performed yet; call decompose() first"); }

pyb::object shape_list(const std::vector<std::uint64_t>& shape) {
  pyb::list out;
  for (std::uint64_t d : shape) out.append(pyb::int_(d));
  return out;
}

// Each factor becomes its own capsule holding a copy, so later fits do not change matrices already
// handed out.
pyb::object factor_list(const std::vector<tensor::Matrix>& factors) {
  pyb::list out;
  for (const tensor::Matrix& f : factors) out.append(export_matrix(f));
  return out;
}

// ---- PolyadicTensorBridge

PolyadicTensorBridge tucker_new(Args& a) {
  PolyadicTensorBridge b;
  b.shape = a.get<std::vector<std::uint64_t>>("shape");
  b.rank = a.get<std::uint64_t>("rank");
  check_rank_and_shape(b.rank, b.shape);
  return b;
}

pyb::object tucker_shape(PolyadicTensorBridge& self) { return shape_list(self.shape); }
pyb::object tucker_is_decomposed(PolyadicTensorBridge& self) { return pyb::bool_(self.model.has_value()); }

pyb::object tucker_decompose(PolyadicTensorBridge& self, Args& a) {
  // The shape must match the configured one exactly. Combined with the constructor's checks, every
  // dimension is therefore positive, so the division below cannot divide by zero.
  const tensor::ArrayD x = arrayd_from_dlpack(a["tensor"]);
  check_configured_shape(x, self.shape);
  // One rank per mode: the configured rank within the bounds of the mode's unfolding.
  std::vector<std::size_t> ranks(x.ndim());
  for (std::size_t j = 0; j < x.ndim(); ++j) {
    const std::size_t others = x.size() / x.shape[j];
    // Example: shape [4, 5, 6] with rank 10 gives others = 30, 24, 20 and ranks 4, 5, 6. With rank
    // 3, every mode gets 3.
    ranks[j] = std::max<std::size_t>(1, std::min<std::size_t>({self.rank, x.shape[j], others}));
  }
  // Any `hosvd` error is raised here, before the object is touched.
  tensor::PolyadicTensor model = ok(tensor::hosvd(x, std::span<const std::size_t>(ranks)));
  InterruptCounter stop;
  // The largest core magnitude is found once per fit and reused by every reconstruction. An empty
  // result means the interrupt counter asked to stop.
  const std::optional<tensor::Magnitudes> m = tensor::magnitudes(model.core.data, &stop);
  if (!m) raise_interrupted();
  self.model = std::move(model);
  self.core_largest = m->largest;
  return pyb::none();
}

const tensor::PolyadicTensor& tucker_model(const PolyadicTensorBridge& self) {
  if (!self.model) raise_no_model();
  return *self.model;
}

pyb::object tucker_reconstruct(PolyadicTensorBridge& self, Args&) {
  // The reconstruction is a fresh result, so it goes to the moving overload and its values are
  // handed over, not copied.
  return export_arrayd(ok(tucker_model(self).reconstruct(self.core_largest)));
}

// The core is exported through the const overload, so the model keeps its own core.
pyb::object tucker_core(PolyadicTensorBridge& self, Args&) { return export_arrayd(tucker_model(self).core); }

pyb::object tucker_factors(PolyadicTensorBridge& self, Args&) {
  return factor_list(tucker_model(self).factors);
}

pyb::object tucker_reconstruction_error(PolyadicTensorBridge& self, Args& a) {
  // The model is fetched before the tensor is imported, so an object with no fit raises without
  // importing `original` first.
  const tensor::PolyadicTensor& model = tucker_model(self);
  tensor::ArrayD original = arrayd_from_dlpack(a["original"]);
  check_configured_shape(original, self.shape);
  const tensor::ArrayD recon = ok(model.reconstruct(self.core_largest));
  // Any error from `relative_error` is raised as a tensor error.
  return pyb::float_(ok(tensor::relative_error(original, recon)));
}

// Static, so it does not use the configured shape. Any refusal of `mode` by `mode_unfold` is
// raised as a tensor error.
pyb::object tucker_mode_n_unfold(Args& a) {
  const std::uint64_t mode = a.get<std::uint64_t>("mode");
  const tensor::ArrayD x = arrayd_from_dlpack(a["tensor"]);
  return export_matrix(ok(tensor::mode_unfold(x, mode)));
}

// ---- CPDecompositionBridge

CPDecompositionBridge cp_new(Args& a) {
  CPDecompositionBridge b;
  b.shape = a.get<std::vector<std::uint64_t>>("shape");
  b.rank = a.get<std::uint64_t>("rank");
  // The fallbacks here match the defaults in the registered signature.
  b.max_iter = a.get_or<std::uint64_t>("max_iter", 100);
  b.tol = a.get_or<double>("tol", 1e-6);
  b.seed_counter = a.get_or<std::uint64_t>("seed_counter", 0);
  b.seed_key = a.get_or<std::uint64_t>("seed_key", 0);
  check_rank_and_shape(b.rank, b.shape);
  // Zero iterations are refused. Any positive count is accepted.
  if (b.max_iter == 0) raise_value("max_iter must be >= 1, got " + std::to_string(b.max_iter));
  // Written as `!(tol >= 0.0)` so that NaN fails too, since every comparison with NaN is false.
  // With `isinf`, this refuses -1, NaN and +inf but accepts 0.
  if (!(b.tol >= 0.0) || std::isinf(b.tol)) raise_value("tol must be finite and non-negative, got " + text::num(b.tol));
  return b;
}

pyb::object cp_shape(CPDecompositionBridge& self) { return shape_list(self.shape); }
pyb::object cp_is_decomposed(CPDecompositionBridge& self) { return pyb::bool_(self.model.has_value()); }

pyb::object cp_decompose(CPDecompositionBridge& self, Args& a) {
  const tensor::ArrayD x = arrayd_from_dlpack(a["tensor"]);
  check_configured_shape(x, self.shape);
  // A fresh generator every call: the same tensor always gives the same model.
  Seed seed(self.seed_counter, self.seed_key);
  // Only the model is kept from the `cp_als` result. If `cp_als` fails, `ok` raises before the
  // assignment, so the previous model survives.
  self.model = ok(tensor::cp_als(x, self.rank, seed, self.max_iter, self.tol)).model;
  return pyb::none();
}

const tensor::CPDecomposition& cp_model(const CPDecompositionBridge& self) {
  if (!self.model) raise_no_model();
  return *self.model;
}

pyb::object cp_reconstruct(CPDecompositionBridge& self, Args&) {
  const tensor::CPDecomposition& model = cp_model(self);
  // Uses the configured shape. `decompose` checked that the fitted tensor had exactly this shape.
  tensor::Shape shape(self.shape.begin(), self.shape.end());
  return export_arrayd(ok(tensor::reconstruct_weighted(model.weights, model.factors, shape)));
}

pyb::object cp_weights(CPDecompositionBridge& self, Args&) {
  const tensor::CPDecomposition& model = cp_model(self);
  // The weights are exported as a one-dimensional capsule of length `weights.size()`, copied so
  // the model keeps them.
  const std::size_t shape[1] = {model.weights.size()};
  return export_copy(dl_shape(shape), model.weights);
}

pyb::object cp_factors(CPDecompositionBridge& self, Args&) {
  return factor_list(cp_model(self).factors);
}

// ---- docstrings

constexpr const char* kTuckerDoc =
    "Stateful Tucker/HOSVD decomposition bridge over [`velk_tensor::hosvd`].\n\n"
    "Configure it with a target `shape` and a per-mode `rank`, fit it with `decompose(x)` and\n"
    "rebuild the tensor with `reconstruct()`.";
constexpr const char* kCpDoc =
    "Stateful CP/PARAFAC decomposition bridge over [`velk_tensor::cp_als`].\n\n"
    "Configure it with a target `shape` and a number of rank-1 components, fit it with\n"
    "`decompose(x)` and rebuild the tensor with `reconstruct()`.";
// Shared by both classes' `is_decomposed` getters.
constexpr const char* kIsDecomposedDoc = "Whether [`Self::decompose`] has been called successfully.";
constexpr const char* kShapeDoc = "Configured target tensor shape.";
constexpr const char* kTuckerDecomposeDoc =
    "Run the HOSVD on `tensor` (a `float64` CPU contiguous DLPack tensor\n"
    "shaped exactly like the configured `shape`).\n\n# Errors\n\n"
    "Raises `ValueError` on a dtype/device/shape mismatch or any\n"
    "[`velk_tensor::TensorError`] from [`velk_tensor::hosvd`].";
constexpr const char* kReconstructionErrorDoc =
    "Compute relative Frobenius reconstruction error against an input tensor.";
constexpr const char* kTuckerReconstructDoc =
    "Reconstruct `G ×₁ U⁰ ×₂ U¹ …` as a new `float64` DLPack capsule.\n\n# Errors\n\n"
    "Raises `ValueError` if called before [`Self::decompose`].";
constexpr const char* kCoreDoc =
    "The core tensor `G` as a new `float64` DLPack capsule.\n\n# Errors\n\n"
    "Raises `ValueError` if called before [`Self::decompose`].";
constexpr const char* kTuckerFactorsDoc =
    "The orthogonal factor matrices `U⁰, U¹, …`, one `float64` DLPack\n"
    "capsule per mode.\n\n# Errors\n\n"
    "Raises `ValueError` if called before [`Self::decompose`].";
constexpr const char* kUnfoldDoc =
    "Unfold `tensor` along `mode` into the matrix [I_mode, product of the other sizes] whose\n"
    "columns run over the other indices in row-major order.";
constexpr const char* kCpDecomposeDoc =
    "Fit the CP decomposition via ALS on `tensor` (a `float64` CPU\n"
    "contiguous DLPack tensor shaped exactly like the configured `shape`).\n\n# Errors\n\n"
    "Raises `ValueError` on a dtype/device/shape mismatch or any\n"
    "[`velk_tensor::TensorError`] from [`velk_tensor::cp_als`] (including\n"
    "non-convergence within `max_iter`).";
constexpr const char* kCpReconstructDoc =
    "Reconstruct `Σ_r λ_r · a_r ∘ b_r ∘ …` as a new `float64` DLPack\n"
    "capsule.\n\n# Errors\n\n"
    "Raises `ValueError` if called before [`Self::decompose`].";
constexpr const char* kWeightsDoc =
    "The component weights `λ` (length `rank`) as a new `float64` DLPack\n"
    "capsule.\n\n# Errors\n\n"
    "Raises `ValueError` if called before [`Self::decompose`].";
constexpr const char* kCpFactorsDoc =
    "The factor matrices `A⁰, A¹, …` (each `[I_n, rank]`), one `float64`\n"
    "DLPack capsule per mode.\n\n# Errors\n\n"
    "Raises `ValueError` if called before [`Self::decompose`].";

}  // namespace

// Only `decompose` is registered with an exclusive borrow. The getters and read-outs are
// registered without a borrow mode, so they share the object.
void register_tensor(pyb::module_& m) {
  Class<PolyadicTensorBridge>("PolyadicTensorBridge", "PolyadicTensorBridge(shape, rank)", kTuckerDoc)
      .init<tucker_new>()
      .getter<field<&PolyadicTensorBridge::rank>>("rank", "Configured per-mode rank.")
      .getter<tucker_shape>("shape", kShapeDoc)
      .getter<tucker_is_decomposed>("is_decomposed", kIsDecomposedDoc)
      .method<tucker_decompose, Borrow::Exclusive>("decompose($self, tensor)", kTuckerDecomposeDoc)
      .method<tucker_reconstruct>("reconstruct($self)", kTuckerReconstructDoc)
      .method<tucker_core>("core($self)", kCoreDoc)
      .method<tucker_factors>("factors($self)", kTuckerFactorsDoc)
      .method<tucker_reconstruction_error>("reconstruction_error($self, original)", kReconstructionErrorDoc)
      .static_method<tucker_mode_n_unfold>("mode_n_unfold(tensor, mode)", kUnfoldDoc)
      .add_to(m);

  // The defaults in this signature are the ones `cp_new` falls back to when an argument is
  // omitted.
  Class<CPDecompositionBridge>("CPDecompositionBridge",
                               "CPDecompositionBridge(shape, rank, max_iter=100, tol=1e-6, seed_counter=0, seed_key=0)",
                               kCpDoc)
      .init<cp_new>()
      .getter<field<&CPDecompositionBridge::rank>>("rank", "Configured number of rank-1 components.")
      .getter<cp_shape>("shape", kShapeDoc)
      .getter<cp_is_decomposed>("is_decomposed", kIsDecomposedDoc)
      .method<cp_decompose, Borrow::Exclusive>("decompose($self, tensor)", kCpDecomposeDoc)
      .method<cp_reconstruct>("reconstruct($self)", kCpReconstructDoc)
      .method<cp_weights>("weights($self)", kWeightsDoc)
      .method<cp_factors>("factors($self)", kCpFactorsDoc)
      .add_to(m);
}

}  // namespace velk::py
