// Copies between NumPy arrays and native vectors in pieces between asks of the interrupt probe,
// for calls whose arrays can be gigabytes long: a copy of one element is one unit of work, so a
// copy asks about every 64 MiB. A stop raises KeyboardInterrupt, so these serve only calls that
// have changed nothing yet (reading arguments, making a result that nothing else holds).
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/interrupt.hpp"
#include "base/memory.hpp"
#include "py/core.hpp"

namespace velk::py {

// A vector holding the values of `v`.
template <class T>
std::vector<T> copy_asking(std::span<const T> v, InterruptCounter& stop) {
  require_memory(v.size(), sizeof(T));  // the copy
  std::vector<T> out;
  out.reserve(v.size());
  while (out.size() < v.size()) {
    const std::size_t at = out.size();
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(v.size() - at, stop.steps_before_ask(1)));
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (stop.tick(len)) raise_interrupted();
  }
  return out;
}

// array_f64 (a checked one-dimensional float64 array's values), copied in pieces.
inline std::vector<double> array_f64(pyb::handle h, const char* name, InterruptCounter& stop,
                                     PyObject* contig_error = PyExc_ValueError) {
  return copy_asking(array_view_f64(h, name, contig_error), stop);
}

// array_u32 (a checked one-dimensional uint32 array's values), copied in pieces.
inline std::vector<std::uint32_t> array_u32(pyb::handle h, const char* name, InterruptCounter& stop,
                                            PyObject* contig_error = PyExc_ValueError) {
  check_array(h, name, Dtype::U32);
  auto arr = pyb::reinterpret_borrow<pyb::array>(h);
  const auto n = static_cast<std::size_t>(arr.shape(0));
  if (n == 0) return {};
  using api = pyb::detail::npy_api;
  const int flags = arr.flags();
  if (!(flags & api::NPY_ARRAY_ALIGNED_) || !(flags & (api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_F_CONTIGUOUS_)))
    raise(contig_error, std::string(name) + " must be contiguous");
  return copy_asking(std::span<const std::uint32_t>(static_cast<const std::uint32_t*>(arr.data()), n), stop);
}

// to_numpy (a new one-dimensional array of the values), filled in pieces.
template <class T>
pyb::array_t<T> to_numpy(std::span<const T> xs, InterruptCounter& stop) {
  pyb::array_t<T> out(static_cast<pyb::ssize_t>(xs.size()));
  T* dst = xs.empty() ? nullptr : out.mutable_data();
  for (std::size_t at = 0; at < xs.size();) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(xs.size() - at, stop.steps_before_ask(1)));
    std::memcpy(dst + at, xs.data() + at, len * sizeof(T));
    at += len;
    if (stop.tick(len)) raise_interrupted();  // the part-filled array is dropped with `out`
  }
  return out;
}
template <class T>
pyb::array_t<T> to_numpy(const std::vector<T>& xs, InterruptCounter& stop) {
  return to_numpy(std::span<const T>(xs), stop);
}

}  // namespace velk::py
