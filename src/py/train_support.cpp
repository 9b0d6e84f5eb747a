/*
 * Moves float64 tensors between DLPack capsules and the tensor library for the training bridges,
 * and supplies the helpers their backward and checkpoint calls share. Imports copy the capsule
 * once into a library buffer and then check its rank or its exact shape. `vjp` runs
 * `gradients_of`, then `transposed` where asked, then `export_tensor`, so that a gradient no other
 * tensor shares leaves as its own storage rather than as a copy. The bytes helpers give checkpoint
 * code direct views of Python bytes objects.
 */
#include "py/train_support.hpp"

#include <memory>

#include "autodiff/graph.hpp"
#include "base/text.hpp"
#include "py/dlpack.hpp"

namespace velk::py {

namespace {

// The capsule's elements copied once, into a buffer of the tensor library.
struct ImportedValues {
  std::vector<std::int64_t> shape;
  std::shared_ptr<double[]> values;
};

ImportedValues import_values(pyb::handle obj) {
  ImportedValues out;
  // The callback allocates the library buffer and keeps it in `out.values`, so the buffer survives
  // once the reader has filled it through the returned pointer.
  out.shape = read_dlpack_f64_into(obj, [&](const std::vector<std::int64_t>&, std::size_t n) {
    out.values = ad::alloc_values(n);
    return out.values.get();
  });
  return out;
}

void check_rank(const std::vector<std::int64_t>& shape, std::size_t rank) {
  if (shape.size() != rank)
    raise_value("expected a " + std::to_string(rank) + "-D tensor, got shape " + text::list(shape));
}

void check_gradient_shape(const std::vector<std::int64_t>& shape, const ad::Shape& expected) {
  // A rank mismatch fails before any axis is read. Lengths are compared as unsigned 64-bit values
  // so that the signed imported dimensions and the shape's entries meet on one type.
  bool same = shape.size() == expected.size();
  for (std::size_t k = 0; same && k < expected.size(); ++k)
    same = static_cast<std::uint64_t>(shape[k]) == static_cast<std::uint64_t>(expected[k]);
  if (!same)
    raise_value("grad_output shape " + text::list(shape) + " does not match the forward output shape " +
                text::list(expected));
}

}  // namespace

ad::Tensor tensor_from_dlpack(pyb::handle obj, std::size_t rank) {
  ImportedValues t = import_values(obj);
  check_rank(t.shape, rank);
  return ad::Tensor(ad::Shape(t.shape.begin(), t.shape.end()), std::move(t.values));
}

HeldF64 held_from_dlpack(pyb::handle obj, std::size_t rank) {
  HeldF64 t = hold_dlpack_f64(obj);
  check_rank(t.shape, rank);
  return t;
}

ad::Tensor plain_tensor_from_dlpack(pyb::handle obj, const ad::Shape& expected) {
  ImportedValues t = import_values(obj);
  check_gradient_shape(t.shape, expected);
  // The check has just proven the imported shape equal to `expected`, so `expected` serves as the
  // tensor's shape.
  return ad::Tensor(expected, std::move(t.values));
}

HeldF64 held_gradient_from_dlpack(pyb::handle obj, const ad::Shape& expected) {
  HeldF64 t = hold_dlpack_f64(obj);
  check_gradient_shape(t.shape, expected);
  return t;
}

pyb::object export_tensor(ad::Tensor t) {
  std::vector<std::int64_t> shape(t.shape().begin(), t.shape().end());
  std::shared_ptr<const double[]> storage = t.storage();
  // Besides `storage`, only `t` holds it: no other tensor, context, gradient or cache reads it
  // once `t` is gone (a graph node might, hence plain values only).
  if (!t.requires_grad() && t.numel() > 0 && storage.use_count() == 2) {
    // Dropping `t` leaves the capsule as the storage's only holder.
    t = ad::Tensor();
    return export_dlpack_f64_owned(std::move(shape), std::move(storage));
  }
  return export_dlpack_f64_copy(std::move(shape), t.values());
}

pyb::object export_copy(const ad::Tensor& t) {
  // An empty tensor allocates nothing and exports an empty copy.
  if (t.numel() == 0) return export_dlpack_f64_copy(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()), {});
  std::shared_ptr<double[]> values = ad::alloc_values(t.numel());
  // If the probe stops the copy, the half-filled buffer is freed when `values` goes out of scope.
  if (!copy_values(t.data(), t.numel(), values.get())) raise_interrupted();
  return export_dlpack_f64_owned(std::vector<std::int64_t>(t.shape().begin(), t.shape().end()), std::move(values));
}

ad::Tensor next_frame_tensor(pyb::object& item) {
  // Moving the item into a local releases the list's reference as soon as this frame has been
  // read.
  pyb::object held = std::move(item);
  return tensor_from_dlpack(held, 2);
}

std::vector<ad::Tensor> frame_tensors(pyb::handle frames, const char* arg) {
  return frame_tensors(frame_items(frames, arg));
}

std::vector<pyb::object> frame_items(pyb::handle frames, const char* arg) { return to_sequence(frames, arg); }

std::vector<ad::Tensor> frame_tensors(std::vector<pyb::object> items) {
  std::vector<ad::Tensor> out;
  out.reserve(items.size());
  for (pyb::object& item : items) out.push_back(next_frame_tensor(item));
  return out;
}

ad::Tensor transposed(const ad::Tensor& t) {
  // The tensor must be rank 2. For example, [2, 3] gives r=2, c=3, and element (1, 2) moves from
  // x[1*3+2]=x[5] to v[2*2+1]=v[5] in the [3, 2] result.
  const std::size_t r = t.dim(0), c = t.dim(1);
  // Written once, in place: neither zeroed first nor copied after.
  std::shared_ptr<double[]> v = ad::alloc_values(r * c);
  const double* x = t.data();
  InterruptCounter stop;
  for (std::size_t i = 0; i < r; ++i) {
    // Taking the max makes a row with zero columns still count as one unit of work.
    if (stop.tick(interrupt_work({std::max<std::size_t>(c, 1), 8}))) raise_interrupted();  // strided: a unit a byte
    for (std::size_t j = 0; j < c; ++j) v[j * r + i] = x[i * c + j];
  }
  return ad::Tensor({c, r}, std::move(v));
}

pyb::tuple vjp(const ad::Tensor& out, const ad::Tensor& grad, std::span<const Wrt> wrt) {
  // The gradients are taken out before the record of them goes, so that each export can hand
  // over the storage its gradient alone holds.
  std::vector<const ad::Tensor*> leaves;
  leaves.reserve(wrt.size());
  for (const Wrt& w : wrt) leaves.push_back(w.leaf);
  std::vector<std::optional<ad::Tensor>> gs = gradients_of(out, &grad, leaves);
  pyb::tuple result(wrt.size());
  for (std::size_t k = 0; k < wrt.size(); ++k) {
    // Zeros for a leaf the pass does not reach.
    ad::Tensor g = gs[k] ? std::move(*gs[k]) : ad::Tensor::zeros(wrt[k].leaf->shape());
    // Passing the gradient as an rvalue lets `export_tensor` take over its storage. A transposed
    // gradient is always a fresh tensor.
    result[k] = export_tensor(wrt[k].transpose ? transposed(g) : std::move(g));
  }
  return result;
}

std::vector<std::optional<ad::Tensor>> gradients_of(const ad::Tensor& root, const ad::Tensor* grad,
                                                    std::span<const ad::Tensor* const> leaves) {
  std::vector<std::optional<ad::Tensor>> out;
  out.reserve(leaves.size());
  // A null seed runs the pass with its default seed.
  const std::optional<ad::Gradients> grads = grad ? ad::backward_interruptible(root, *grad) : ad::backward_interruptible(root);
  // An empty result means the probe stopped the pass.
  if (!grads) raise_interrupted();
  for (const ad::Tensor* leaf : leaves) out.push_back(grads->get(*leaf));
  return out;
}

std::span<const std::uint8_t> checkpoint_view(pyb::handle obj, const char* arg) {
  // The null check runs before `PyBytes_Check` so that a missing argument also raises the
  // TypeError.
  if (!obj || !PyBytes_Check(obj.ptr())) raise_downcast(obj, arg, "bytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj.ptr(), &data, &len) != 0) raise_current();
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)};
}

pyb::bytes to_pybytes(const std::vector<std::uint8_t>& b) {
  return pyb::bytes(reinterpret_cast<const char*>(b.data()), static_cast<pyb::ssize_t>(b.size()));
}

pyb::bytes new_pybytes(std::size_t size) {
  // Sizes beyond `Py_ssize_t` are refused before the narrowing cast.
  if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) throw MemoryRefusal(size);
  // A null source leaves the contents unwritten for the caller to fill.
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (!b) raise_current();
  return pyb::reinterpret_steal<pyb::bytes>(b);
}

std::span<std::uint8_t> pybytes_buffer(pyb::bytes& b) {
  // The unchecked macros require `b` to be an actual bytes object.
  return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b.ptr())), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

}  // namespace velk::py
