// Tensor exchange for the trainable bridges of the train and train_layers binding modules:
// DLPack capsules in, tensors of the tensor library inside, new capsules out, and the
// checkpoint decoding step of every load_state_dict.
//
// LOCAL ADAPTER: these helpers stand in for the shared training exchange (py/train_support.hpp)
// until it lands; the names and behaviour follow it so that the bodies can be swapped for
// calls into it without touching the bridges.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/text.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "train/error.hpp"

namespace velk::py::train_io {

namespace ad = velk::ad;

// A backward context's copy of one input: its shape and its values in row-major order.
struct Saved {
  ad::Shape shape;
  std::vector<double> values;
};

inline std::string shape_list(const std::vector<std::int64_t>& s) { return velk::text::list(s); }
inline std::string shape_list(const ad::Shape& s) { return velk::text::list(s); }

[[noreturn]] inline void train_err_to_py(const velk::train::TrainError& e) { raise_value(e.message()); }

template <class T>
T ok(std::expected<T, velk::train::TrainError>&& r) {
  if (!r) train_err_to_py(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline Saved import_rank(pyb::handle obj, std::size_t rank) {
  TensorF64 t = read_dlpack_f64(obj);
  if (t.shape.size() != rank)
    raise_value("expected a " + std::to_string(rank) + "-D tensor, got shape " + shape_list(t.shape));
  Saved s;
  s.shape.assign(t.shape.begin(), t.shape.end());
  s.values = std::move(t.data);
  return s;
}

// A constant tensor of the given rank.
inline ad::Tensor tensor_from_dlpack(pyb::handle obj, std::size_t rank) {
  Saved s = import_rank(obj, rank);
  return ad::Tensor::from_vec(std::move(s.shape), std::move(s.values));
}

// A gradient leaf of the given rank, with the copy a backward context keeps.
inline std::pair<ad::Tensor, Saved> tensor_from_dlpack_with_data(pyb::handle obj, std::size_t rank) {
  Saved s = import_rank(obj, rank);
  ad::Tensor t = ad::Tensor::leaf(s.shape, s.values);
  return {std::move(t), std::move(s)};
}

// The gradient of a forward output: a constant of exactly the saved output shape.
inline ad::Tensor plain_tensor_from_dlpack(pyb::handle obj, const ad::Shape& expected) {
  TensorF64 t = read_dlpack_f64(obj);
  const bool same = t.shape.size() == expected.size() &&
                    std::equal(t.shape.begin(), t.shape.end(), expected.begin(),
                               [](std::int64_t a, std::size_t b) { return a >= 0 && static_cast<std::size_t>(a) == b; });
  if (!same)
    raise_value("grad_output shape " + shape_list(t.shape) + " does not match the forward output shape " +
                shape_list(expected));
  return ad::Tensor::from_vec(expected, std::move(t.data));
}

// A new capsule holding a copy of the tensor's values (no gradient history leaves).
inline pyb::object export_tensor(const ad::Tensor& t) {
  std::vector<std::int64_t> shape(t.shape().begin(), t.shape().end());
  return export_dlpack_f64(std::move(shape), t.to_vec());
}

// A fresh gradient leaf rebuilt from a saved copy.
inline ad::Tensor leaf_2d(const Saved& s) { return ad::Tensor::leaf(s.shape, s.values); }
inline ad::Tensor constant_of(const Saved& s) { return ad::Tensor::from_vec(s.shape, s.values); }

// The [a, b] -> [b, a] transpose of a rank-2 tensor as a new constant.
inline ad::Tensor transposed(const ad::Tensor& t) {
  const std::size_t r = t.dim(0), c = t.dim(1);
  std::vector<double> v(r * c);
  const double* x = t.data();
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) v[j * r + i] = x[i * c + j];
  return ad::Tensor::from_vec({c, r}, std::move(v));
}

// The checkpoint bytes of one module item: the metadata header, then the item.
template <class Item>
pyb::bytes encode_checkpoint(const Item& item) {
  std::vector<std::uint8_t> buf =
      velk::ad::record::encode(item, [](velk::ad::record::Writer& w, const Item& it) { it.write(w); });
  return pyb::bytes(reinterpret_cast<const char*>(buf.data()), static_cast<pyb::ssize_t>(buf.size()));
}

// The shared decoding step of load_state_dict: the argument must be a bytes object; any
// malformed input is one ValueError, and nothing of the caller's module is touched here.
template <class Item>
Item load_checkpoint_record(pyb::handle obj) {
  if (!obj || !PyBytes_Check(obj.ptr())) raise_downcast(obj, "bytes", "PyBytes");
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj.ptr(), &data, &len) != 0) raise_current();
  const std::vector<std::uint8_t> copy(reinterpret_cast<const std::uint8_t*>(data),
                                       reinterpret_cast<const std::uint8_t*>(data) + len);
  velk::ad::record::Decoded<Item> item = std::unexpected(velk::ad::record::DecodeError{});
  try {
    item = velk::ad::record::decode(std::span<const std::uint8_t>(copy),
                                          [](velk::ad::record::Reader& r) { return Item::read(r); });
  } catch (const velk::Panic&) {
    raise_value("checkpoint deserialization failed: malformed record bytes");
  }
  if (!item) raise_value("checkpoint deserialization failed: malformed record bytes");
  return std::move(*item);
}

}  // namespace velk::py::train_io
