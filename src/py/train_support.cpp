#include "py/train_support.hpp"

#include "base/panic.hpp"
#include "base/text.hpp"
#include "py/dlpack.hpp"

namespace velk::py {

namespace {

Saved import_rank(pyb::handle obj, std::size_t rank) {
  TensorF64 t = read_dlpack_f64(obj);
  if (t.shape.size() != rank)
    raise_value("expected a " + std::to_string(rank) + "-D tensor, got shape " + text::list(t.shape));
  Saved s;
  s.shape.assign(t.shape.begin(), t.shape.end());
  s.values = std::move(t.data);
  return s;
}

}  // namespace

PyError train_err_to_py(const train::TrainError& e) { return PyError{PyExc_ValueError, e.message()}; }

ad::Tensor tensor_from_dlpack(pyb::handle obj, std::size_t rank) {
  Saved s = import_rank(obj, rank);
  return ad::Tensor::from_vec(std::move(s.shape), std::move(s.values));
}

std::pair<ad::Tensor, Saved> tensor_from_dlpack_with_data(pyb::handle obj, std::size_t rank) {
  Saved s = import_rank(obj, rank);
  ad::Tensor t = ad::Tensor::leaf(s.shape, s.values);
  return {std::move(t), std::move(s)};
}

ad::Tensor plain_tensor_from_dlpack(pyb::handle obj, const ad::Shape& expected) {
  TensorF64 t = read_dlpack_f64(obj);
  bool same = t.shape.size() == expected.size();
  for (std::size_t k = 0; same && k < expected.size(); ++k)
    same = static_cast<std::uint64_t>(t.shape[k]) == static_cast<std::uint64_t>(expected[k]);
  if (!same)
    raise_value("grad_output shape " + text::list(t.shape) + " does not match the forward output shape " +
                text::list(expected));
  return ad::Tensor::from_vec(expected, std::move(t.data));
}

pyb::object export_tensor(const ad::Tensor& t) {
  std::vector<std::int64_t> shape(t.shape().begin(), t.shape().end());
  return export_dlpack_f64(std::move(shape), t.to_vec());
}

ad::Tensor leaf_2d(const ad::Shape& shape, const std::vector<double>& values) {
  velk::invariant(shape.size() == 2 && shape[0] * shape[1] == values.size(),
                  "saved shape and values of a rank-2 input agree");
  return ad::Tensor::leaf(shape, values);
}

ad::Tensor leaf_2d(const Saved& s) { return leaf_2d(s.shape, s.values); }

std::vector<std::uint8_t> checkpoint_bytes(pyb::handle obj, const char* arg) {
  if (!obj || !PyBytes_Check(obj.ptr())) raise_downcast(obj, arg, "PyBytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj.ptr(), &data, &len) != 0) raise_current();
  return {reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len};
}

pyb::bytes to_pybytes(const std::vector<std::uint8_t>& b) {
  return pyb::bytes(reinterpret_cast<const char*>(b.data()), static_cast<pyb::ssize_t>(b.size()));
}

}  // namespace velk::py
