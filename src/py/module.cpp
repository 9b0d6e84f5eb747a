// The module's entry point: a multi-phase module definition with one execution slot, which
// adds the module-level functions and then runs the register step of every binding module in
// a fixed order.
#include <variant>

#include "kernels/ops.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"

namespace velk::py {
namespace {

constexpr const char* kVersion = "1.0.0-rc1";

pyb::object core_version(Args&) { return pyb::str(kVersion); }

pyb::object negate_any(pyb::handle obj) {
  TensorAny t = read_dlpack_any(obj);
  if (auto* f = std::get_if<std::vector<float>>(&t.data))
    return export_dlpack_f32(std::move(t.shape), kernels::negate_f32(*f));
  return export_dlpack_f64(std::move(t.shape), kernels::negate_f64(std::get<std::vector<double>>(t.data)));
}

pyb::object dlpack_negate(Args& a) { return negate_any(a["obj"]); }

pyb::object dlpack_negate_batched(Args& a) {
  std::vector<pyb::object> items = to_sequence(a["tensors"], a.name_of("tensors"));
  pyb::list out;
  for (auto& item : items) out.append(negate_any(item));
  return out;
}

pyb::object dlpack_round_trip(Args& a) {
  TensorAny t = read_dlpack_any(a["obj"]);
  if (auto* f = std::get_if<std::vector<float>>(&t.data)) return export_dlpack_f32(std::move(t.shape), std::move(*f));
  return export_dlpack_f64(std::move(t.shape), std::move(std::get<std::vector<double>>(t.data)));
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
