// DLPack exchange: every tensor that enters or leaves the module passes through here.
// Imports copy the data while the producer's capsule is held and never rename or free it;
// exports hand a new capsule that owns its block until a consumer takes it over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "py/core.hpp"

namespace velk::py {

// Refusals of an incoming tensor.
struct BridgeError {
  enum class Kind { NotOnCpu, UnsupportedDtype, NonContiguous, NullData, NegativeNdim, NegativeDimension, NonZeroByteOffset };
  Kind kind;
  std::int64_t a = 0;  // device_type / code / element count / ndim / dimension / byte_offset
  std::int64_t b = 0;  // device_id / bits / axis index
  std::int64_t c = 0;  // lanes
  std::string message() const;
};

// The DLPack capsule behind `obj`: the capsule itself, or the result of `obj.__dlpack__()`.
pyb::object get_dlpack_capsule(pyb::handle obj);

struct TensorF64 {
  std::vector<std::int64_t> shape;
  std::vector<double> data;  // row-major
};
// A copy of a CPU float64 compact row-major tensor; Python errors are raised.
TensorF64 read_dlpack_f64(pyb::handle obj);
// The same checks, the elements copied straight into the buffer of n doubles that
// `place(shape, n)` returns; returns the shape.
std::vector<std::int64_t> read_dlpack_f64_into(
    pyb::handle obj, const std::function<double*(const std::vector<std::int64_t>&, std::size_t)>& place);

// A checked CPU float64 compact row-major tensor read where it lies: `values` stays valid while
// this object holds the producer's capsule and the interpreter lock is held. For a call that
// copies the values into buffers of its own (or computes its own buffer from them) before it
// returns; never kept past the call.
struct HeldF64 {
  pyb::object capsule;
  std::vector<std::int64_t> shape;
  std::span<const double> values;
};
HeldF64 hold_dlpack_f64(pyb::handle obj);
// The same for a float32 or float64 tensor: `bits` (32 or 64) says which `data` points to.
struct HeldAny {
  pyb::object capsule;
  std::vector<std::int64_t> shape;
  const void* data = nullptr;
  std::size_t n = 0;
  int bits = 64;
};
HeldAny hold_dlpack_any(pyb::handle obj);

// n doubles copied from `from` to `to`, a long run split over the worker pool and asking the
// interrupt probe between pieces; false when it said stop (the copy is then unfinished).
[[nodiscard]] bool copy_values(const double* from, std::size_t n, double* to);
// The same for n bytes.
[[nodiscard]] bool copy_bytes(const void* from, std::size_t n, void* to);

// The compact row-major strides of a shape (in elements); raises ValueError on overflow.
std::vector<std::int64_t> contiguous_strides(const std::vector<std::int64_t>& shape);
// Product of the dimensions, overflow-checked (1 for a 0-d shape).
std::int64_t element_count(const std::vector<std::int64_t>& shape);

struct OwnedDlpackTensor;

// The storage of a tensor about to be exported, made before its values: `size()` elements of
// float64 (bits 64) or float32 (bits 32), left unwritten (nothing zeroes them first), which the
// caller writes whole before `release()` hands them to a new capsule that owns them. Dropped
// unreleased (a refusal, an interrupt), it frees them. The storage is checked against the
// machine's memory first (require_memory).
class ExportBlock {
 public:
  ExportBlock(std::vector<std::int64_t> shape, int bits);
  ExportBlock(ExportBlock&&) = delete;
  ~ExportBlock();
  std::size_t size() const { return n_; }
  void* data() const { return data_; }
  double* f64() const { return static_cast<double*>(data_); }
  float* f32() const { return static_cast<float*>(data_); }
  pyb::object release();

 private:
  OwnedDlpackTensor* block_;
  void* data_;
  std::size_t n_;
};

// A new "dltensor" capsule owning `data` (whose length must be the product of `shape`).
pyb::object export_dlpack_f64(std::vector<std::int64_t> shape, std::vector<double> data);
// A new capsule owning one copy of `data`.
pyb::object export_dlpack_f64_copy(std::vector<std::int64_t> shape, std::span<const double> data);
// A new capsule taking over `data` (the product of `shape` doubles) without a copy: it keeps the
// storage alive until the consumer's deleter runs, and the consumer may write it. The caller
// hands over its only reference: nothing else reads or writes the storage afterwards.
pyb::object export_dlpack_f64_owned(std::vector<std::int64_t> shape, std::shared_ptr<const double[]> data);

}  // namespace velk::py
