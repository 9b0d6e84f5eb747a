// The conversions every trainable bridge uses: DLPack capsules to and from the tensor library's
// tensors, gradient leaves rebuilt from saved copies, TrainError to Python, and the checkpoint
// steps of state_dict / load_state_dict.
//
//   auto [x, saved] = tensor_from_dlpack_with_data(a["x"], 2);   // leaf + copy for the context
//   ad::Tensor g = plain_tensor_from_dlpack(a["grad_output"], saved_output_shape);
//   return export_tensor(y.detach());
//   if (!r) throw train_err_to_py(r.error());      // or: train_ok(std::move(r))
//
// Every import copies the producer's memory (read_dlpack_f64 refuses foreign devices, dtypes,
// strides and offsets first); every export copies into storage owned by the new capsule.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "py/core.hpp"
#include "train/error.hpp"

namespace velk::py {

// A backward context's copy of one input: its shape and its values in row-major order.
struct Saved {
  ad::Shape shape;
  std::vector<double> values;
};

// The ValueError (raised lazily at the boundary) carrying the error's message.
PyError train_err_to_py(const train::TrainError& e);
[[noreturn]] inline void raise_train(const train::TrainError& e) { throw train_err_to_py(e); }
template <class T>
T train_ok(std::expected<T, train::TrainError>&& r) {
  if (!r) raise_train(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A constant tensor of exactly `rank` axes; else ValueError
// "expected a {rank}-D tensor, got shape [..]". Zero-sized axes are accepted.
ad::Tensor tensor_from_dlpack(pyb::handle obj, std::size_t rank);
// Same checks; a gradient leaf together with the copy a backward context keeps.
std::pair<ad::Tensor, Saved> tensor_from_dlpack_with_data(pyb::handle obj, std::size_t rank);
// The gradient of a forward output: a constant of exactly `expected`; else ValueError
// "grad_output shape [..] does not match the forward output shape [..]".
ad::Tensor plain_tensor_from_dlpack(pyb::handle obj, const ad::Shape& expected);
// A new "dltensor" capsule owning a copy of the tensor's values (no gradient history).
pyb::object export_tensor(const ad::Tensor& t);
// A fresh rank-2 gradient leaf from a saved copy (a disagreement of shape and values panics).
ad::Tensor leaf_2d(const Saved& s);
ad::Tensor leaf_2d(const ad::Shape& shape, const std::vector<double>& values);

// ---------------------------------------------------------------- checkpoints

inline constexpr const char* kMalformedCheckpoint = "checkpoint deserialization failed: malformed record bytes";

// The bytes of a `bytes` argument (subclasses accepted); anything else is the binding layer's
// TypeError naming the argument.
std::vector<std::uint8_t> checkpoint_bytes(pyb::handle obj, const char* arg = "bytes");
pyb::bytes to_pybytes(const std::vector<std::uint8_t>& b);

// state_dict: the header and then the item (Item::write(record::Writer&) const).
template <class Item>
pyb::bytes encode_checkpoint(const Item& item) {
  return to_pybytes(ad::record::encode(item, [](ad::record::Writer& w, const Item& it) { it.write(w); }));
}

// The shared decoding step of load_state_dict: the header, then Item::read(record::Reader&)
// (returning record::Decoded<Item>). Any malformed input is ValueError
// "checkpoint deserialization failed: malformed record bytes"; bytes after the item are ignored.
template <class Item>
Item load_checkpoint_record(std::span<const std::uint8_t> bytes) {
  auto item = ad::record::decode(bytes, [](ad::record::Reader& r) { return Item::read(r); });
  if (!item) raise_value(kMalformedCheckpoint);
  return std::move(*item);
}
template <class Item>
Item load_checkpoint_record(pyb::handle obj) {
  const std::vector<std::uint8_t> copy = checkpoint_bytes(obj);
  return load_checkpoint_record<Item>(std::span<const std::uint8_t>(copy));
}

// The whole load contract: decode, load the record into a copy of `module`
// (load(const Module&, const Item&) -> Module or std::expected<Module, TrainError>), check the
// copy's shapes (check(const Module&) -> std::expected<void, TrainError>), and only then replace
// `module`. A shape error is raised as ValueError mismatch_text(error). On any failure `module`
// is untouched.
template <class Item, class Module, class Load, class Check, class MismatchText>
void load_checkpoint(Module& module, pyb::handle obj, Load&& load, Check&& check, MismatchText&& mismatch_text) {
  const Item item = load_checkpoint_record<Item>(obj);
  auto loaded = load(static_cast<const Module&>(module), item);
  Module copy = [&] {
    if constexpr (std::is_same_v<std::decay_t<decltype(loaded)>, Module>) {
      return std::move(loaded);
    } else {
      if (!loaded) raise_value(mismatch_text(loaded.error()));
      return std::move(*loaded);
    }
  }();
  if (auto c = check(static_cast<const Module&>(copy)); !c) raise_value(mismatch_text(c.error()));
  module = std::move(copy);
}

}  // namespace velk::py
