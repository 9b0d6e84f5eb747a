// The module's entry point: a multi-phase module definition with one execution slot, which
// adds the module-level functions and then runs the register step of every binding module in
// a fixed order.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <variant>

#include "base/interrupt.hpp"
#include "base/memory.hpp"

#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"

namespace velk::py {
namespace {

constexpr const char* kVersion = "1.0.0-rc1";

pyb::object core_version(Args&) { return pyb::str(kVersion); }

// A held tensor's values, each passed through f (bits to bits), into a new tensor of the same
// shape: in pieces between asks of the interrupt probe, for tensors of any length.
template <class T, class U, class F>
std::vector<T> map_bits(const HeldAny& t, InterruptCounter& stop, F f) {
  const auto* in = static_cast<const T*>(t.data);
  std::vector<T> out;
  out.reserve(t.n);
  for (std::size_t lo = 0; lo < t.n;) {
    const std::size_t hi = lo + static_cast<std::size_t>(std::min<std::uint64_t>(t.n - lo, stop.steps_before_ask(1)));
    out.resize(hi);
    for (std::size_t i = lo; i < hi; ++i) out[i] = std::bit_cast<T>(f(std::bit_cast<U>(in[i])));
    if (stop.tick(hi - lo)) raise_interrupted();
    lo = hi;
  }
  return out;
}

template <class F32, class F64>
pyb::object map_any(pyb::handle obj, InterruptCounter& stop, F32 f32, F64 f64) {
  HeldAny t = hold_dlpack_any(obj);
  require_memory(t.n, static_cast<std::size_t>(t.bits / 8));  // the result
  if (t.bits == 32) return export_dlpack_f32(std::move(t.shape), map_bits<float, std::uint32_t>(t, stop, f32));
  return export_dlpack_f64(std::move(t.shape), map_bits<double, std::uint64_t>(t, stop, f64));
}

// The sign bit flipped (NaNs keep their payload), as kernels::negate_f32 / negate_f64 do.
pyb::object negate_any(pyb::handle obj, InterruptCounter& stop) {
  return map_any(obj, stop, [](std::uint32_t b) { return b ^ 0x80000000u; },
                 [](std::uint64_t b) { return b ^ 0x8000000000000000ull; });
}

pyb::object dlpack_negate(Args& a) {
  InterruptCounter stop;
  return negate_any(a["obj"], stop);
}

pyb::object dlpack_negate_batched(Args& a) {
  std::vector<pyb::object> items = to_sequence(a["tensors"], a.name_of("tensors"));
  pyb::list out;
  InterruptCounter stop;
  for (auto& item : items) out.append(negate_any(item, stop));
  return out;
}

pyb::object dlpack_round_trip(Args& a) {
  InterruptCounter stop;
  return map_any(a["obj"], stop, [](std::uint32_t b) { return b; },
                 [](std::uint64_t b) { return b; });
}

// The register steps, in the order the module adds them (see registry.hpp).
using RegisterStep = void (*)(pyb::module_&);
#define VELK_STEP_ENTRY(name) &register_##name,
constexpr RegisterStep kRegisterSteps[] = {VELK_REGISTER_STEPS(VELK_STEP_ENTRY)};
#undef VELK_STEP_ENTRY

int exec_module(PyObject* module) {
  struct Ctx {
    PyObject* module;
  } ctx{module};
  return boundary_int(&ctx, [](void* c) -> int {
    PyObject* obj = static_cast<Ctx*>(c)->module;
    if (!PyModule_Check(obj))
      raise_type(std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to a module");
    auto m = pyb::reinterpret_borrow<pyb::module_>(obj);
    install_interrupt_probe();
    def<core_version>(m, "core_version()");
    def<dlpack_negate>(m, "dlpack_negate(obj)");
    def<dlpack_negate_batched>(m, "dlpack_negate_batched(tensors)");
    def<dlpack_round_trip>(m, "dlpack_round_trip(obj)");
    add(m, "__version__", pyb::str(kVersion));
    for (RegisterStep step : kRegisterSteps)
      if (step) step(m);
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_velk_core",
    "The `velk._velk_core` extension module.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velk::py

extern "C" PYBIND11_EXPORT PyObject* PyInit__velk_core() { return PyModuleDef_Init(&velk::py::module_def); }
