// The module's entry point: a multi-phase module definition with one execution slot, which
// adds the module-level functions and then runs the register step of every binding module in
// a fixed order.
#include <cstddef>
#include <span>

#include "base/interrupt.hpp"
#include "kernels/ops.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"

namespace velk::py {
namespace {

constexpr const char* kVersion = "1.0.0-rc1";

pyb::object core_version(Args&) { return pyb::str(kVersion); }

// A held tensor's values with every sign bit flipped (NaNs keep their payload), into a new tensor
// of the same shape written in pieces between asks of the interrupt probe, for tensors of any
// length.
template <class T>
void negate_pieces(const HeldAny& t, T* out, InterruptCounter& stop) {
  const auto* in = static_cast<const T*>(t.data);
  if (!sequence_asking(stop, t.n, 1, [&](std::size_t lo, std::size_t hi) {
        kernels::negate_into(std::span<const T>(in + lo, hi - lo), std::span<T>(out + lo, hi - lo));
      }))
    raise_interrupted();  // the part-written block is dropped unexported
}

pyb::object negate_any(pyb::handle obj, InterruptCounter& stop) {
  HeldAny t = hold_dlpack_any(obj);
  ExportBlock out(std::move(t.shape), t.bits);
  if (t.bits == 32) negate_pieces(t, out.f32(), stop);
  else negate_pieces(t, out.f64(), stop);
  return out.release();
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

// A copy of the tensor, its bytes copied into the new capsule's own storage.
pyb::object dlpack_round_trip(Args& a) {
  HeldAny t = hold_dlpack_any(a["obj"]);
  ExportBlock out(std::move(t.shape), t.bits);
  if (!copy_bytes(t.data, t.n * static_cast<std::size_t>(t.bits / 8), out.data())) raise_interrupted();
  return out.release();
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
