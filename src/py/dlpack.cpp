/*
 * Moves float tensors between Python objects and C++ buffers through DLPack. On import,
 * get_dlpack_capsule takes a capsule or calls `__dlpack__`. read_checked then checks the device,
 * dtype, shape, strides, offset and data pointer, and hands the shape, pointer, count and bit
 * width to a sink. The readers either copy the values out or keep the capsule beside a view of
 * them. On export, from_storage builds an OwnedDlpackTensor whose DLTensor points into its own
 * storage, and to_capsule wraps it in a capsule named kName. That capsule's destructor runs the
 * tensor's deleter.
 */
#include "py/dlpack.hpp"

#include <dlpack/dlpack.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "base/memory.hpp"
#include "base/parallel.hpp"

namespace velk::py {

// Builds the text from kind and the fields a, b and c; each case reads only the fields it fills.
std::string BridgeError::message() const {
  using std::to_string;
  switch (kind) {
    case Kind::NotOnCpu:
      return "the DLPack tensor is not on CPU (device_type=" + to_string(a) + ", device_id=" + to_string(b) + ")";
    case Kind::UnsupportedDtype:
      return "unsupported DLPack dtype: code=" + to_string(a) + ", bits=" + to_string(b) + ", lanes=" + to_string(c);
    case Kind::NonContiguous:
      return "non-contiguous DLPack tensors are not supported by this bridge";
    case Kind::NullData:
      return "DLPack data pointer is null but the tensor has " + to_string(a) + " elements";
    case Kind::NegativeNdim:
      return "negative ndim (" + to_string(a) + ") is not a valid DLPack tensor";
    case Kind::NegativeDimension:
      return "negative shape dimension " + to_string(a) + " at index " + to_string(b);
    case Kind::NonZeroByteOffset:
      return "non-zero byte_offset (" + to_string(static_cast<std::uint64_t>(a)) + ") is not supported by this bridge";
  }
  // Reached only for a kind outside the listed cases, and gives an empty string.
  return {};
}

namespace {

// The same name is required when a capsule is opened on import and when the capsule destructor
// decides whether to free.
constexpr const char* kName = "dltensor";

// A float64 buffer of the tensor library taken over whole: its storage and element count.
struct SharedF64 {
  std::shared_ptr<const double[]> data;
  std::size_t n = 0;
};
// Storage made for an export before its values (ExportBlock): null when it holds no element.
template <class T>
struct Fresh {
  std::unique_ptr<T[]> data;
};
using Storage = std::variant<std::vector<double>, SharedF64, Fresh<float>, Fresh<double>>;

}  // namespace

// The heap block behind every exported capsule: the managed tensor first, then its storage.
struct OwnedDlpackTensor {
  DLManagedTensor managed;
  // Owned here so that dl_tensor.shape can point into it for as long as the block lives.
  std::vector<std::int64_t> shape;
  Storage storage;
};

namespace {

alignas(16) std::int64_t empty_shape_slot[1] = {0};
alignas(16) double empty_data_slot[1] = {0};

// Installed as the deleter of every block; manager_ctx points back at the block, so this one
// delete frees the shape, the storage and the managed tensor together.
void dlpack_destructor(DLManagedTensor* self) {
  if (!self) return;
  delete static_cast<OwnedDlpackTensor*>(self->manager_ctx);
}

// Frees only while the capsule still carries kName; a capsule a consumer has renamed after taking
// the tensor, as DLPack consumers do, is left to that consumer.
void py_capsule_destructor(PyObject* capsule) {
  // Keep whatever exception is in flight: destructors run at arbitrary points.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  const char* name = PyCapsule_GetName(capsule);
  if (name && std::strcmp(name, kName) == 0) {
    auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, name));
    if (managed && managed->deleter) managed->deleter(managed);
  }
  // Drops any error raised by the name or pointer lookups, so the restored exception is the one
  // that was in flight.
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

// A new block holding `storage` (one of Storage's kinds, made in place).
template <class Kind>
OwnedDlpackTensor* from_storage(std::vector<std::int64_t> shape, Kind&& storage) {
  // The storage is built in place inside the block, and the data pointers below are taken from
  // block->storage, not from the argument, so they point at the moved-to buffer.
  auto* block = new OwnedDlpackTensor{DLManagedTensor{}, std::move(shape),
                                      Storage(std::in_place_type<std::decay_t<Kind>>, std::forward<Kind>(storage))};
  DLTensor& t = block->managed.dl_tensor;
  std::visit(
      [&](auto& v) {
        using S = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<S, SharedF64>) {
          // The block is the storage's only owner now, so the consumer may write it.
          t.data = v.n == 0 ? static_cast<void*>(empty_data_slot) : static_cast<void*>(const_cast<double*>(v.data.get()));
          t.dtype = DLDataType{kDLFloat, 64, 1};
        } else if constexpr (std::is_same_v<S, Fresh<float>> || std::is_same_v<S, Fresh<double>>) {
          using T = typename decltype(v.data)::element_type;
          t.data = v.data ? static_cast<void*>(v.data.get()) : static_cast<void*>(empty_data_slot);
          t.dtype = DLDataType{kDLFloat, static_cast<std::uint8_t>(sizeof(T) * 8), 1};
        } else {
          using T = typename std::decay_t<decltype(v)>::value_type;
          t.data = v.empty() ? static_cast<void*>(empty_data_slot) : static_cast<void*>(v.data());
          t.dtype = DLDataType{kDLFloat, static_cast<std::uint8_t>(sizeof(T) * 8), 1};
        }
      },
      block->storage);
  t.device = DLDevice{kDLCPU, 0};
  // The axis count is narrowed to DLPack's 32-bit field.
  t.ndim = static_cast<std::int32_t>(block->shape.size());
  t.shape = block->shape.empty() ? empty_shape_slot : block->shape.data();
  // Null strides tell the consumer the data is compact row-major.
  t.strides = nullptr;
  t.byte_offset = 0;
  // Lets the deleter find the whole block from the managed tensor alone.
  block->managed.manager_ctx = block;
  block->managed.deleter = dlpack_destructor;
  return block;
}

// Takes ownership of block: if the capsule cannot be made, the block is freed before the Python
// error is raised.
pyb::object to_capsule(OwnedDlpackTensor* block) {
  PyObject* capsule = PyCapsule_New(&block->managed, kName, py_capsule_destructor);
  if (!capsule) {
    dlpack_destructor(&block->managed);
    raise_current();
  }
  return pyb::reinterpret_steal<pyb::object>(capsule);
}

// Raises through raise_value with the error's message and never returns.
[[noreturn]] void refuse(BridgeError e) { raise_value(e.message()); }

// True when a*b does not fit in int64; the product is written to out either way.
bool mul_overflows(std::int64_t a, std::int64_t b, std::int64_t* out) { return __builtin_mul_overflow(a, b, out); }

// Reads and checks one tensor; `want64`/`want32` say which widths are accepted.
template <class Sink>
void read_checked(pyb::handle obj, bool accept32, Sink&& sink) {
  // Held in a local object, so the tensor stays alive until the sink returns.
  pyb::object capsule = get_dlpack_capsule(obj);
  // Fails with a Python error when the capsule's name is not kName, for example one already
  // consumed.
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), kName));
  if (!managed) raise_current();
  const DLTensor& t = managed->dl_tensor;
  // The producer may write any 32-bit value here; it is read as an integer, never as the enum,
  // until it is known to be the CPU's.
  static_assert(sizeof(DLDeviceType) == sizeof(std::int32_t));
  std::int32_t device_type;
  std::memcpy(&device_type, &t.device.device_type, sizeof device_type);
  if (device_type != static_cast<std::int32_t>(kDLCPU))
    refuse({BridgeError::Kind::NotOnCpu, device_type, t.device.device_id});
  // Only scalar floats are accepted: 64-bit always, 32-bit only when accept32 is set.
  const bool ok_dtype = t.dtype.code == kDLFloat && t.dtype.lanes == 1 &&
                        (t.dtype.bits == 64 || (accept32 && t.dtype.bits == 32));
  if (!ok_dtype) refuse({BridgeError::Kind::UnsupportedDtype, t.dtype.code, t.dtype.bits, t.dtype.lanes});
  if (t.ndim < 0) refuse({BridgeError::Kind::NegativeNdim, t.ndim});
  // With zero axes the shape pointer may be null, and the copied shape is then empty.
  if (t.ndim > 0 && !t.shape) raise_value("DLPack tensor has " + std::to_string(t.ndim) + " axes but a null shape pointer");
  std::vector<std::int64_t> shape(t.shape, t.shape + t.ndim);
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] < 0) refuse({BridgeError::Kind::NegativeDimension, shape[i], static_cast<std::int64_t>(i)});
  // Computing the compact strides also raises when the running product overflows, before any
  // stride is compared.
  const std::vector<std::int64_t> compact = contiguous_strides(shape);
  // Strides must equal the compact ones exactly; shape [2,3] needs [3,1], and [2,1] with strides
  // [1,1] is refused too.
  if (t.strides) {
    for (std::size_t i = 0; i < shape.size(); ++i)
      if (t.strides[i] != compact[i]) refuse({BridgeError::Kind::NonContiguous});
  }
  if (t.byte_offset != 0) refuse({BridgeError::Kind::NonZeroByteOffset, static_cast<std::int64_t>(t.byte_offset)});
  // For example [2,3] gives 6, while [0,5] gives 0, so a null data pointer is then allowed.
  const std::int64_t n = element_count(shape);
  if (!t.data && n > 0) refuse({BridgeError::Kind::NullData, n});
  // The data pointer still belongs to the producer and is valid only while the capsule lives.
  sink(std::move(shape), t.data, static_cast<std::size_t>(n), t.dtype.bits);
}

}  // namespace

// Row-major strides in elements, last axis fastest: [2,3,4] gives [12,4,1].
std::vector<std::int64_t> contiguous_strides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t acc = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = acc;
    // The shape text is built only on the overflow path.
    if (mul_overflows(acc, shape[i], &acc)) raise_value("DLPack tensor shape " + [&] {
        std::string s = "[";
        for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
        return s + "]";
      }() + " has too many elements");
  }
  return strides;
}

// An empty shape gives 1, a single scalar element.
std::int64_t element_count(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (std::int64_t d : shape)
    if (mul_overflows(n, d, &n)) raise_value("DLPack tensor element count overflows");
  // Reading n doubles must itself be addressable.
  std::int64_t bytes;
  // n times 8 must fit in int64 as well, so a byte count of the values is representable.
  if (mul_overflows(n, 8, &bytes)) raise_value("DLPack tensor element count overflows");
  return n;
}

pyb::object get_dlpack_capsule(pyb::handle obj) {
  // Only an exact capsule is returned as is, as a new reference.
  if (PyCapsule_CheckExact(obj.ptr())) return pyb::reinterpret_borrow<pyb::object>(obj);
  // Interned once; if interning failed, every call falls back to looking the method up by its C
  // string.
  static PyObject* const method = PyUnicode_InternFromString("__dlpack__");  // lives as long as the process
  PyObject* r = method ? PyObject_CallMethodNoArgs(obj.ptr(), method) : PyObject_CallMethod(obj.ptr(), "__dlpack__", nullptr);
  if (!r) raise_current();
  pyb::object result = pyb::reinterpret_steal<pyb::object>(r);
  // result already owns r, so raise_type leaves no leaked reference.
  if (!PyCapsule_CheckExact(r))
    raise_type(std::string("'") + Py_TYPE(r)->tp_name + "' object cannot be converted to a DLPack capsule");
  return result;
}

namespace {

// n elements of `size` bytes copied, in pieces of whole elements.
template <std::size_t kSize>
bool copy_elements(const void* from, std::size_t n, void* to) {
  const auto* f = static_cast<const std::byte*>(from);
  auto* t = static_cast<std::byte*>(to);
  // A copy too short for a fresh counter ever to ask (and for the pool) is made at once.
  if (n < velk::kInterruptCheckWork / kSize) {
    if (n) std::memcpy(t, f, n * kSize);
    return true;
  }
  // Pieces of at least 128 KiB: below that a copy is not worth handing to the pool.
  constexpr std::size_t kPiece = (std::size_t{1} << 17) / kSize;
  velk::InterruptCounter stop;
  return velk::parallel_rows_asking(  // a unit a byte: the copy runs at the speed of fresh pages
      stop, n, kSize, [&](std::size_t b, std::size_t e) { std::memcpy(t + b * kSize, f + b * kSize, (e - b) * kSize); },
      4 * kPiece, kPiece);
}

}  // namespace

bool copy_values(const double* from, std::size_t n, double* to) { return copy_elements<sizeof(double)>(from, n, to); }

// A length of 24 copies 3 doubles; a length of 25 copies byte by byte.
bool copy_bytes(const void* from, std::size_t n, void* to) {
  // Whole doubles where the length allows, so that the pieces stay aligned as the ends are.
  if (n % sizeof(double) == 0) return copy_elements<sizeof(double)>(from, n / sizeof(double), to);
  return copy_elements<1>(from, n, to);
}

// Accepts only float64 and copies the values out.
TensorF64 read_dlpack_f64(pyb::handle obj) {
  TensorF64 out;
  bool copied = true;
  read_checked(obj, false, [&](std::vector<std::int64_t> shape, const void* data, std::size_t n, int) {
    // Checked before reserve, so a copy too large fails before any allocation.
    require_memory(n, sizeof(double));  // the copy
    out.shape = std::move(shape);
    // Appended to reserved room, never zeroed first: one pass over the new pages.
    const auto* from = static_cast<const double*>(data);
    out.data.reserve(n);
    velk::InterruptCounter stop;
    // The copy runs in ranges so an interrupt can stop it between them; raise_interrupted is
    // called only after read_checked has returned.
    copied = velk::sequence_asking(stop, n, sizeof(double), [&](std::size_t lo, std::size_t hi) {  // a unit a byte
      out.data.insert(out.data.end(), from + lo, from + hi);
    });
  });
  if (!copied) raise_interrupted();
  return out;
}

std::vector<std::int64_t> read_dlpack_f64_into(
    pyb::handle obj, const std::function<double*(const std::vector<std::int64_t>&, std::size_t)>& place) {
  std::vector<std::int64_t> out;
  bool copied = true;
  read_checked(obj, false, [&](std::vector<std::int64_t> shape, const void* data, std::size_t n, int) {
    require_memory(n, sizeof(double));  // the copy, wherever it is placed
    // place gets the shape and count after the memory check and must return room for n doubles.
    double* dst = place(shape, n);
    copied = copy_values(static_cast<const double*>(data), n, dst);
    out = std::move(shape);
  });
  if (!copied) raise_interrupted();
  return out;
}

// The capsule is stored in out before reading, so the view in values stays valid as long as out
// lives.
HeldF64 hold_dlpack_f64(pyb::handle obj) {
  HeldF64 out;
  out.capsule = get_dlpack_capsule(obj);
  read_checked(out.capsule, false, [&](std::vector<std::int64_t> shape, const void* data, std::size_t n, int) {
    out.shape = std::move(shape);
    out.values = {n ? static_cast<const double*>(data) : static_cast<const double*>(empty_data_slot), n};
  });
  return out;
}

HeldAny hold_dlpack_any(pyb::handle obj) {
  HeldAny out;
  out.capsule = get_dlpack_capsule(obj);
  // Accepts float32 as well; bits tells the caller which width data holds.
  read_checked(out.capsule, true, [&](std::vector<std::int64_t> shape, const void* data, std::size_t n, int bits) {
    out.shape = std::move(shape);
    out.data = n ? data : static_cast<const void*>(empty_data_slot);
    out.n = n;
    out.bits = bits;
  });
  return out;
}

// Storage is allocated without zeroing; bits 32 gives float, any other value double, and callers
// write through data_ before release.
ExportBlock::ExportBlock(std::vector<std::int64_t> shape, int bits) {
  n_ = static_cast<std::size_t>(element_count(shape));
  // bits / 8 bytes per element.
  require_memory(n_, static_cast<std::size_t>(bits / 8));
  if (bits == 32)
    block_ = from_storage(std::move(shape), Fresh<float>{n_ ? std::make_unique_for_overwrite<float[]>(n_) : nullptr});
  else
    block_ = from_storage(std::move(shape), Fresh<double>{n_ ? std::make_unique_for_overwrite<double[]>(n_) : nullptr});
  // Points at the static slot when n_ is 0.
  data_ = block_->managed.dl_tensor.data;
}

// Frees a block that was never released.
ExportBlock::~ExportBlock() {
  if (block_) dlpack_destructor(&block_->managed);
}

// block_ is cleared before to_capsule runs, and to_capsule frees the block itself on failure, so
// the destructor never frees it a second time.
pyb::object ExportBlock::release() { return to_capsule(std::exchange(block_, nullptr)); }

// The vector is moved into the block, so its buffer becomes the exported data without a copy.
pyb::object export_dlpack_f64(std::vector<std::int64_t> shape, std::vector<double> data) {
  if (static_cast<std::int64_t>(data.size()) != element_count(shape))
    velk::panic("exported buffer length does not match its shape");
  return to_capsule(from_storage(std::move(shape), std::move(data)));
}

pyb::object export_dlpack_f64_copy(std::vector<std::int64_t> shape, std::span<const double> data) {
  if (static_cast<std::int64_t>(data.size()) != element_count(shape))
    velk::panic("exported buffer length does not match its shape");
  // The span's values are copied into a vector the block owns.
  return to_capsule(from_storage(std::move(shape), std::vector<double>(data.begin(), data.end())));
}

pyb::object export_dlpack_f64_owned(std::vector<std::int64_t> shape, std::shared_ptr<const double[]> data) {
  // The element count comes from the shape alone.
  const auto n = static_cast<std::size_t>(element_count(shape));
  return to_capsule(from_storage(std::move(shape), SharedF64{std::move(data), n}));
}

}  // namespace velk::py
