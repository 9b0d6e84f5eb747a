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

// The values of an array argument where `view()` finds them (array_view_f64, say), copied in
// pieces between asks. An ask may run a signal handler that resizes or reshapes the array, freeing
// what was found: the array is looked at again after each ask that leaves values to copy, and the
// copy starts over where they now lie (or the view's checks refuse the array).
template <class View>
auto copy_array_asking(View view, InterruptCounter& stop) {
  using T = typename decltype(view())::value_type;
  std::span<const T> v = view();
  require_memory(v.size(), sizeof(T));  // the copy
  std::vector<T> out;
  out.reserve(v.size());
  while (out.size() < v.size()) {
    const std::size_t at = out.size();
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(v.size() - at, stop.steps_before_ask(1)));
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + len));
    if (stop.tick(len)) raise_interrupted();
    if (out.size() == v.size()) break;
    if (const std::span<const T> now = view(); now.data() != v.data() || now.size() != v.size()) {
      v = now;
      require_memory(v.size(), sizeof(T));
      out.clear();
      out.reserve(v.size());
    }
  }
  return out;
}

// A vector holding the values of `v`, copied in pieces between asks.
template <class T>
std::vector<T> copy_asking(std::span<const T> v, InterruptCounter& stop) {
  return copy_array_asking([v] { return v; }, stop);
}

// array_f64 (a checked one-dimensional float64 array's values), copied in pieces.
inline std::vector<double> array_f64(pyb::handle h, const char* name, InterruptCounter& stop,
                                     PyObject* contig_error = PyExc_ValueError) {
  return copy_array_asking([&] { return array_view_f64(h, name, contig_error); }, stop);
}

// array_u32 (a checked one-dimensional uint32 array's values), copied in pieces.
inline std::vector<std::uint32_t> array_u32(pyb::handle h, const char* name, InterruptCounter& stop,
                                            PyObject* contig_error = PyExc_ValueError) {
  return copy_array_asking([&] { return array_view_u32(h, name, contig_error); }, stop);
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
