// A test-only extension that exercises the binding layer's boundary rules: panics, foreign
// C++ exceptions, thread-bound objects and borrow flags.
#include <stdexcept>

#include "py/core.hpp"

namespace velk::py {
namespace {

struct Bound {
  int touches = 0;
};

pyb::object hook_panic(Args& a) { velk::panic(a.get<std::string>("message")); }
pyb::object hook_std_exception(Args&) { throw std::runtime_error("plain C++ exception"); }
pyb::object hook_bad_alloc(Args&) { throw std::bad_alloc(); }

Bound bound_new(Args&) { return Bound{}; }
pyb::object bound_touch(Bound& b, Args&) { return pyb::int_(++b.touches); }
pyb::object bound_call_exclusive(Bound&, Args& a) { return a["fn"](); }
pyb::object bound_call_shared(Bound&, Args& a) { return a["fn"](); }
pyb::object bound_touches(Bound& b) { return pyb::int_(b.touches); }

int exec_hooks(PyObject* module) {
  return boundary_int(module, [](void* p) -> int {
    auto m = pyb::reinterpret_borrow<pyb::module_>(static_cast<PyObject*>(p));
    def<hook_panic>(m, "panic(message)");
    def<hook_std_exception>(m, "std_exception()");
    def<hook_bad_alloc>(m, "bad_alloc()");
    Class<Bound>("Bound", "Bound()")
        .init<bound_new>()
        .method<bound_touch, Borrow::Exclusive>("touch($self)")
        .method<bound_call_exclusive, Borrow::Exclusive>("call_exclusive($self, fn)")
        .method<bound_call_shared, Borrow::Shared>("call_shared($self, fn)")
        .getter<bound_touches>("touches")
        .thread_bound()
        .add_to(m);
    return 0;
  });
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(&exec_hooks)}, {0, nullptr}};
PyModuleDef def_ = {PyModuleDef_HEAD_INIT, "_velk_testhooks", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velk::py

extern "C" PYBIND11_EXPORT PyObject* PyInit__velk_testhooks() { return PyModuleDef_Init(&velk::py::def_); }
