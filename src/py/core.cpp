#include "py/core.hpp"

#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/interrupt.hpp"
#include "base/memory.hpp"

namespace velk::py {

// ---------------------------------------------------------------- boundary

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc("velk._velk_core.PanicException",
                                     "A violated internal invariant of the native core.",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {

thread_local bool reporting_panic = false;

void set_panic(const char* message) {
  if (reporting_panic) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  reporting_panic = true;
  PyObject* type = panic_exception_type();
  if (type)
    PyErr_SetString(type, message);
  else if (!PyErr_Occurred())
    PyErr_SetString(PyExc_SystemError, message);
  reporting_panic = false;
}

// A Python exception taken aside: type, value and traceback as PyErr_Fetch gives them.
struct Stash {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  bool full() const { return type != nullptr; }
  void fetch() { PyErr_Fetch(&type, &value, &traceback); }
  void restore() {
    PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr), std::exchange(traceback, nullptr));
  }
};

// What the boundary keeps for the calls on this thread, in one thread-local so that a call looks
// it up once.
struct CallState {
  // The size of the last allocation that failed, 0 when none since the boundary last looked.
  std::size_t failed_bytes = 0;
  // The exception a signal handler raised during the call in progress (see "interruption").
  Stash stash;
  // How many calls of the module are running on this thread (a callback of one may call another).
  unsigned depth = 0;
};
thread_local CallState t_call;

// This thread's CallState, its address kept for the rest of the caller: left to itself, GCC looks
// a thread-local up again after each call instead of keeping its address, and in a module loaded
// at run time each lookup calls __tls_get_addr.
CallState& call_state() {
  CallState* state = &t_call;
  asm("" : "+r"(state));
  return *state;
}

std::string call_text(CallName who) {
  std::string out = who.owner ? who.owner : "";
  if (who.name) out += (out.empty() ? "" : ".") + std::string(who.name);
  return out;
}

// MemoryError for an allocation that failed with no memory check to refuse it first: the call,
// then the size of the request when one was noted.
void set_allocation_failure(CallName who) {
  const std::size_t bytes = std::exchange(t_call.failed_bytes, 0);
  std::string text = call_text(who);
  if (!text.empty()) text += ": ";
  text += bytes ? MemoryRefusal(bytes).what() : "cannot allocate memory" + memory_situation();
  PyErr_SetString(PyExc_MemoryError, text.c_str());
}

// Whether the pending Python error is a MemoryError that says nothing (as CPython's and
// pybind11's object constructors leave one): the boundary then says what failed instead.
bool bare_memory_error_pending() {
  if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  bool bare = true;
  if (value) {
    PyObject* text = PyObject_Str(value);
    bare = text && PyUnicode_Check(text) && PyUnicode_GetLength(text) == 0;
    Py_XDECREF(text);
    PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
  return bare;
}

// Sets the error of a call that stopped: the probe's exception (see below).
void set_interrupted_error();

// Converts the exception in flight into a Python error. Must be called from a catch block.
// Thread cancellation (forced unwinding, as the interpreter does to threads that touch it
// during finalisation) is never swallowed: it continues through the caller's frames. (The
// forced unwind carries no object, so the sanitizer's null-reference check is off here.)
[[gnu::no_sanitize("null")]] void translate_current(CallName who) {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind
  } catch (PyError& e) {
    PyErr_SetString(e.type, e.message.c_str());
  } catch (pyb::error_already_set& e) {
    e.restore();
    if (bare_memory_error_pending()) {
      PyErr_Clear();
      set_allocation_failure(who);
    }
  } catch (pyb::builtin_exception& e) {
    e.set_error();
  } catch (InterruptedUnwind&) {
    set_interrupted_error();
  } catch (Panic& e) {
    set_panic(e.what());
  } catch (MemoryRefusal& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (std::bad_alloc&) {
    set_allocation_failure(who);
  } catch (std::length_error&) {
    // A size past size_t (the libraries' overflow-checked counts): refused as a memory check is.
    PyErr_SetString(PyExc_MemoryError, MemoryRefusal(std::nullopt).what());
  } catch (std::exception& e) {
    // pybind11's object constructors report CPython's failure to allocate that way, with the
    // MemoryError left pending.
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      set_allocation_failure(who);
    } else {
      set_panic(e.what());
    }
  } catch (...) {
    set_panic("unknown C++ exception");
  }
}

}  // namespace

void note_failed_allocation(std::size_t bytes) noexcept { t_call.failed_bytes = bytes; }

// ---------------------------------------------------------------- interruption
//
// The probe runs the interpreter's signal handlers. When one raises (KeyboardInterrupt for
// SIGINT), its exception is taken out of the interpreter into this thread's stash and the probe
// says stop; while the stash is full it keeps saying stop, so every loop of the call stops in
// turn, and the interpreter has no exception pending, so the CPython calls the rest of the call
// makes behave as usual. What becomes of the stashed exception depends on how the call ends:
//   - the library reports "interrupted" (nothing committed): raise_interrupted raises it;
//   - the call returns a result (the signal came after the last point where it could stop, and
//     it may have committed): the result is returned and the exception is raised by the
//     interpreter right after the call has returned, at its next check for signals on this (the
//     main) thread, as for a signal that arrives during any C function that does not check;
//   - the call fails with another error (nothing committed): the stashed exception is raised in
//     its place, with the call's own error as its __context__. (Left pending after an error, it
//     would be raised wherever the interpreter next checks: inside the caller's `except` clause,
//     or in the next line typed at the prompt.)

namespace {

// The stashed exception of a call that returned its result, waiting for the interpreter to raise
// it (on the thread `g_deferred_owner`), and whether a pending call to raise it is queued.
// Touched only with the interpreter lock held.
Stash g_deferred;
unsigned long g_deferred_owner = 0;
bool g_deferred_queued = false;

// The pending call (run by the interpreter on its main thread between two instructions): raises
// the deferred exception, unless a later call's probe has taken it back meanwhile.
int raise_deferred(void*) {
  g_deferred_queued = false;
  if (!g_deferred.full()) return 0;
  g_deferred.restore();
  return -1;
}

// Hands the stashed exception to the interpreter, to be raised once the call has returned; false
// when it cannot (another one is still deferred, or the queue of pending calls is full).
bool defer_stash() {
  if (g_deferred.full()) return false;
  if (!g_deferred_queued) {
    if (Py_AddPendingCall(&raise_deferred, nullptr) != 0) return false;
    g_deferred_queued = true;
  }
  g_deferred = std::exchange(t_call.stash, Stash{});
  g_deferred_owner = PyThread_get_thread_ident();
  return true;
}

// Sets the stashed exception as the error, with the error already set (if any) as its context.
void raise_stash_over_current() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (PyErr_Occurred()) {
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
  }
  t_call.stash.restore();
  if (value) {
    PyObject *stype, *svalue, *stb;
    PyErr_Fetch(&stype, &svalue, &stb);
    PyErr_NormalizeException(&stype, &svalue, &stb);
    if (svalue)
      PyException_SetContext(svalue, value);  // steals the reference
    else
      Py_DECREF(value);
    PyErr_Restore(stype, svalue, stb);
  }
  Py_XDECREF(type);
  Py_XDECREF(traceback);
}

// How a call that found the stash empty at its start ends when the stash is full at its end:
// `out` is its result (a new reference) or null with its error set.
PyObject* settle_stash(PyObject* out) {
  if (out) {
    if (defer_stash()) return out;
    Py_DECREF(out);  // cannot defer (not reached in practice): the exception is raised now
  }
  raise_stash_over_current();
  return nullptr;
}

bool python_interrupt_probe() {
  if (!PyGILState_Check()) return false;
  Stash& stash = t_call.stash;
  if (stash.full()) return true;
  // An exception deferred by an earlier call on this thread that the interpreter has not raised
  // yet (the calls ran with no Python instruction between them): a call stops on it.
  const bool in_call = t_call.depth != 0;
  if (g_deferred.full() && g_deferred_owner == PyThread_get_thread_ident()) {
    if (in_call) stash = std::exchange(g_deferred, Stash{});
    return true;
  }
  if (!in_call) {
    // Outside any call (a teardown run by the deallocation of one of our objects): an exception
    // already set belongs to whoever is unwinding and is left alone; one a handler raises goes
    // to the interpreter, which raises it once it runs again, and the teardown stops (finishing
    // on a thread of its own). No later call finds it in its stash.
    if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() == 0) return false;
    stash.fetch();
    if (!defer_stash()) stash.restore();  // another one is still deferred: this one stays set
    return true;
  }
  // An exception some caller let pass is taken as one a handler raised.
  if (PyErr_Occurred() == nullptr && PyErr_CheckSignals() == 0) return false;
  stash.fetch();
  return true;
}

void set_interrupted_error() {
  if (Stash& stash = t_call.stash; stash.full()) {
    PyErr_Clear();
    stash.restore();
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_KeyboardInterrupt, "interrupted");
  }
}

}  // namespace

void install_interrupt_probe() { velk::set_interrupt_probe(&python_interrupt_probe); }

[[noreturn]] void raise_interrupted() {
  if (Stash& stash = t_call.stash; stash.full()) {
    stash.restore();
    raise_current();
  }
  if (PyErr_Occurred()) raise_current();
  raise(PyExc_KeyboardInterrupt, "interrupted");
}

namespace {

// The call between the boundary's checks, counted as a call in progress on this thread.
[[gnu::always_inline]] inline PyObject* run_counted(CallState& state, void* ctx, PyObject* (*call)(void*),
                                                    CallNameOf who) {
  ++state.depth;
  PyObject* out;
  try {
    out = call(ctx);
    if (out && PyErr_Occurred()) Py_CLEAR(out);  // a result with an error set is no result
  } catch (...) {
    translate_current(who());
    out = nullptr;
  }
  --state.depth;
  return out;
}

}  // namespace

// A boundary nested in another call (a callback of the outer call calling back into the module)
// leaves a stash it found full to the outer call.
PyObject* boundary_impl(void* ctx, PyObject* (*call)(void*), CallNameOf who) {
  CallState& state = call_state();
  state.failed_bytes = 0;
  if (state.stash.full()) [[unlikely]]
    return run_counted(state, ctx, call, who);
  PyObject* const out = run_counted(state, ctx, call, who);
  if (state.stash.full()) [[unlikely]]
    return settle_stash(out);
  return out;
}

int boundary_int(void* ctx, int (*call)(void*), CallName who) {
  CallState& state = call_state();
  state.failed_bytes = 0;
  const bool stash_was_full = state.stash.full();
  ++state.depth;
  int out;
  try {
    out = call(ctx);
  } catch (...) {
    translate_current(who);
    out = -1;
  }
  --state.depth;
  if (!stash_was_full && state.stash.full()) {
    PyObject* settled = settle_stash(out == 0 ? Py_NewRef(Py_None) : nullptr);
    if (!settled) return -1;
    Py_DECREF(settled);
  }
  return out;
}

// ---------------------------------------------------------------- signatures

Signature Signature::parse(std::string_view text, std::string_view docstring) {
  Signature s;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    velk::panic("malformed text signature: " + std::string(text));
  s.name = std::string(text.substr(0, open));
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (!inner.empty()) {
    auto comma = inner.find(',');
    std::string_view part = inner.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty() && part != "$self" && part != "/" && part != "*") {
      auto eq = part.find('=');
      s.params.emplace_back(part.substr(0, eq));
      s.optional.push_back(eq != std::string_view::npos);
    }
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  if (s.params.size() > kMaxParams) velk::panic("too many parameters: " + std::string(text));
  s.doc = std::string(text) + "\n--\n\n" + std::string(docstring);
  return s;
}

std::size_t Args::index(std::string_view name) const {
  const std::vector<std::string>& params = sig_->params;
  if (next_ < params.size() && params[next_] == name) return next_++;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] == name) {
      next_ = i + 1;
      return i;
    }
  }
  velk::panic("unknown argument name: " + std::string(name));
}

void Args::bind_keyword(PyObject* key, PyObject* value) {
  const char* k = PyUnicode_AsUTF8(key);
  if (!k) raise_current();
  for (std::size_t i = 0; i < sig_->params.size(); ++i) {
    if (sig_->params[i] == k) {
      if (values_[i])
        raise_type(sig_->name + "() got multiple values for argument '" + k + "'");
      values_[i] = value;
      return;
    }
  }
  raise_type(sig_->name + "() got an unexpected keyword argument '" + k + "'");
}

// Out of line, so that a call given its arguments does not pay for building the message.
[[noreturn, gnu::cold, gnu::noinline]] static void missing(const Signature& sig, std::size_t i) {
  raise_type(sig.name + "() missing required argument '" + sig.params[i] + "' (pos " + std::to_string(i + 1) + ")");
}

void Args::check_missing() const {
  for (std::size_t i = 0; i < sig_->params.size(); ++i)
    if (!values_[i] && !sig_->optional[i]) missing(*sig_, i);
}

static void too_many(const Signature& sig, Py_ssize_t given) {
  raise_type(sig.name + "() takes " + std::to_string(sig.params.size()) +
             " positional arguments but " + std::to_string(given) + " were given");
}

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(&sig) {
  if (static_cast<std::size_t>(nargs) > sig.params.size()) too_many(sig, nargs);
  std::fill_n(values_ + nargs, sig.params.size() - static_cast<std::size_t>(nargs), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) bind_keyword(PyTuple_GET_ITEM(kwnames, j), args[nargs + j]);
  }
  check_missing();
}

Args::Args(const Signature& sig, PyObject* tuple, PyObject* dict) : sig_(&sig) {
  const Py_ssize_t nargs = tuple ? PyTuple_GET_SIZE(tuple) : 0;
  if (static_cast<std::size_t>(nargs) > sig.params.size()) too_many(sig, nargs);
  std::fill_n(values_ + nargs, sig.params.size() - static_cast<std::size_t>(nargs), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) values_[i] = PyTuple_GET_ITEM(tuple, i);
  if (dict) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) bind_keyword(key, value);
  }
  check_missing();
}

// ---------------------------------------------------------------- conversions

namespace {

std::string type_name(pyb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

// `wanted` says what to pass in Python's words ("a tuple", "a one-dimensional float64 NumPy array").
[[noreturn]] void wrong_type(pyb::handle h, const char* name, const char* wanted) {
  raise_type(std::string("argument '") + name + "': '" + type_name(h) + "' object cannot be converted to " + wanted);
}

// Re-raises a conversion TypeError/OverflowError with the argument's name in front.
[[noreturn]] void rename_error(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (type && (PyErr_GivenExceptionMatches(type, PyExc_TypeError) ||
               PyErr_GivenExceptionMatches(type, PyExc_OverflowError))) {
    std::string msg;
    if (value) {
      PyObject* s = PyObject_Str(value);
      if (s) {
        const char* u = PyUnicode_AsUTF8(s);
        if (u) msg = u;
        Py_DECREF(s);
      }
      PyErr_Clear();
    }
    PyObject* t = type;
    Py_XDECREF(value);
    Py_XDECREF(tb);
    std::string out = std::string("argument '") + name + "': " + msg;
    PyErr_SetString(t, out.c_str());
    Py_DECREF(t);
    raise_current();
  }
  PyErr_Restore(type, value, tb);
  raise_current();
}

// An exact Python int for an integer argument (objects with __index__ count; floats do not).
pyb::object as_index(pyb::handle h, const char* name) {
  if (PyLong_Check(h.ptr())) return pyb::reinterpret_borrow<pyb::object>(h);
  PyObject* v = PyNumber_Index(h.ptr());
  if (!v) rename_error(name);
  return pyb::reinterpret_steal<pyb::object>(v);
}

}  // namespace

namespace {

// NumPy's abstract complex scalar type (numpy.complexfloating), looked up once; null if NumPy cannot
// be imported. Set under the interpreter lock (no guard: a static's guard would be waited for with
// the lock held while the import may let another thread run).
PyTypeObject* numpy_complex_scalar_type() {
  static PyObject* type = nullptr;
  if (!type) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    PyObject* t = numpy ? PyObject_GetAttrString(numpy, "complexfloating") : nullptr;
    Py_XDECREF(numpy);
    if (t && PyType_Check(t))
      type = t;  // kept for the life of the process
    else
      Py_XDECREF(t);
    PyErr_Clear();
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// A complex value where a real one is wanted: the interpreter refuses a Python complex so, and
// NumPy's complex scalars and arrays are refused alike (their own conversion would drop the
// imaginary part). `type` is the value's type name ("complex", "numpy.complex64").
[[noreturn, gnu::cold]] void refuse_complex(const char* name, const char* type) {
  raise_type(std::string("argument '") + name + "': must be real number, not " + type);
}

// The type name of the complex number `o` is (a complex scalar of Python or NumPy, or a complex
// NumPy array: its element type), or null for anything else.
const char* complex_type_name(PyObject* o) {
  if (PyComplex_Check(o)) return Py_TYPE(o)->tp_name;
  if (PyTypeObject* t = numpy_complex_scalar_type(); t && PyObject_TypeCheck(o, t)) return Py_TYPE(o)->tp_name;
  if (pyb::detail::npy_api::get().PyArray_Check_(o)) {
    const auto* d = pyb::detail::array_descriptor_proxy(pyb::detail::array_proxy(o)->descr);
    if (d->kind == 'c') return reinterpret_cast<PyTypeObject*>(d->typeobj)->tp_name;
  }
  return nullptr;
}

}  // namespace

namespace {
// to_f64 of anything but an exact float (out of line: the float's path keeps no registers).
[[gnu::noinline]] double f64_of_object(PyObject* o, const char* name) {
  // The last type found real whose instances are all real (a static type, such as NumPy's
  // scalars, and not an array, whose dtype decides): its next values skip the lookups. Read and
  // set under the interpreter lock; static types live as long as the process.
  static PyTypeObject* last_real = nullptr;
  PyTypeObject* type = Py_TYPE(o);
  if (type != last_real && !PyLong_Check(o) && !PyFloat_Check(o)) {
    if (const char* complex = complex_type_name(o)) refuse_complex(name, complex);
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && !pyb::detail::npy_api::get().PyArray_Check_(o)) last_real = type;
  }
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) rename_error(name);
  return v;
}
}  // namespace

double to_f64(pyb::handle h, const char* name) {
  if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  return f64_of_object(h.ptr(), name);
}

float to_f32(pyb::handle h, const char* name) { return static_cast<float>(to_f64(h, name)); }

std::uint64_t to_u64(pyb::handle h, const char* name) {
  pyb::object i = as_index(h, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rename_error(name);
  return v;
}

std::uint32_t to_u32(pyb::handle h, const char* name) {
  pyb::object i = as_index(h, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) rename_error(name);
  if (v > 0xFFFFFFFFull)
    raise_overflow(std::string("argument '") + name + "': out of range integral type conversion attempted");
  return static_cast<std::uint32_t>(v);
}

std::int64_t to_i64(pyb::handle h, const char* name) {
  pyb::object i = as_index(h, name);
  long long v = PyLong_AsLongLong(i.ptr());
  if (v == -1 && PyErr_Occurred()) rename_error(name);
  return v;
}

u128 to_u128(pyb::handle h, const char* name) {
  pyb::object i = as_index(h, name);
  unsigned char buf[16];
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(i.ptr()), buf, 16, 1, 0) < 0) rename_error(name);
  u128 v = 0;
  for (int k = 15; k >= 0; --k) v = (v << 8) | buf[k];
  return v;
}

bool to_bool(pyb::handle h, const char* name) {
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  const std::string t = type_name(h);
  if (t == "numpy.bool_" || t == "numpy.bool") {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) raise_current();
    return r != 0;
  }
  wrong_type(h, name, "a bool");
}

std::string to_str(pyb::handle h, const char* name) {
  if (!PyUnicode_Check(h.ptr())) wrong_type(h, name, "a str");
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!s) raise_current();
  return std::string(s, static_cast<std::size_t>(n));
}

namespace {
// The work of reading one item of a Python sequence (its object fetched, checked and converted), in
// interrupt units (about 10 ns): a list of tens of millions of values asks every 20 ms or so.
constexpr std::uint64_t kSequenceItemWork = 4;
// The work of copying one element of an array (strided, converted), in interrupt units.
constexpr std::uint64_t kArrayItemWork = 1;
// The elements a copy grows by between two looks at the counter.
constexpr std::size_t kCopyPiece = std::size_t{1} << 16;
}  // namespace

std::vector<pyb::object> to_sequence(pyb::handle h, const char* name) {
  if (PyUnicode_Check(h.ptr()))
    raise_type(std::string("argument '") + name + "': a str is not taken as a sequence of values");
  if (!PySequence_Check(h.ptr())) wrong_type(h, name, "a sequence");
  PyObject* o = h.ptr();
  const auto& npy = pyb::detail::npy_api::get();
  const bool array = !PyList_CheckExact(o) && !PyTuple_CheckExact(o) && npy.PyArray_Check_(o);
  if (array && pyb::detail::array_proxy(o)->nd == 0)
    raise_type(std::string("argument '") + name + "': a zero-dimensional '" + type_name(h) +
               "' object cannot be converted to a sequence");
  // The items of an object array of two or more axes are views of it, read after the items before
  // them have been converted, which may run Python code that resizes the array: such rows are
  // copied as they are taken.
  const bool copy_rows = array && pyb::detail::array_proxy(o)->nd > 1 &&
                         pyb::detail::array_descriptor_proxy(pyb::detail::array_proxy(o)->descr)->type_num ==
                             pyb::detail::npy_api::NPY_OBJECT_;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) raise_current();
  require_memory(static_cast<std::size_t>(n), sizeof(pyb::object));
  std::vector<pyb::object> items;
  items.reserve(static_cast<std::size_t>(n));
  // In pieces between asks. A list's or tuple's items are taken where they lie (that runs no Python
  // code; an ask may run a signal handler that changes the list, so it is read afresh after each);
  // any other sequence's are asked for one by one.
  const bool direct = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  InterruptCounter stop;
  for (Py_ssize_t lo = 0, hi; lo < n; lo = hi) {
    hi = lo + std::min(static_cast<Py_ssize_t>(kCopyPiece), n - lo);
    if (stop.tick(interrupt_work({static_cast<std::size_t>(hi - lo), kSequenceItemWork}))) raise_interrupted();
    if (direct && PySequence_Fast_GET_SIZE(o) >= hi) {
      PyObject** at = PySequence_Fast_ITEMS(o);
      for (Py_ssize_t i = lo; i < hi; ++i) items.push_back(pyb::reinterpret_borrow<pyb::object>(at[i]));
      continue;
    }
    for (Py_ssize_t i = lo; i < hi; ++i) {
      PyObject* item = PySequence_GetItem(o, i);
      if (!item) raise_current();
      items.push_back(pyb::reinterpret_steal<pyb::object>(item));
      if (copy_rows && npy.PyArray_Check_(item)) {
        PyObject* row = npy.PyArray_NewCopy_(item, -1 /* NPY_ANYORDER */);
        if (!row) raise_current();
        items.back() = pyb::reinterpret_steal<pyb::object>(row);
      }
    }
  }
  return items;
}

namespace {

// Direct reads of the common inputs, giving exactly what the item-by-item conversion gives:
// lists and tuples of exact floats and ints (converting them runs no Python code, so the
// sequence cannot change under us), and 1-D NumPy arrays of native-order float or integer
// dtypes. Returns false for anything else, including values the generic path must report.
template <class T>
bool read_direct(pyb::handle h, const char* name, std::vector<T>& out) {
  PyObject* o = h.ptr();
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o));
    require_memory(n, sizeof(T));  // the copy
    // Converting runs no Python code, so the list changes only at an ask (a signal handler may
    // run): it is read afresh after each, and one whose length changed takes the item-by-item path.
    // After a stop nothing is kept. The copy grows a piece at a time, so that its pages are first
    // touched between two asks too.
    auto read = [&](std::size_t lo, std::size_t hi) {
      PyObject** items = PySequence_Fast_ITEMS(o);
      out.resize(hi);
      T* dst = out.data();  // read once: the calls below would have it read again for every item
      for (std::size_t i = lo; i < hi; ++i) {
        PyObject* it = items[i];
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          if (!PyLong_CheckExact(it)) return false;
          const unsigned long long v = PyLong_AsUnsignedLongLong(it);
          if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
          }
          dst[i] = v;
        } else {
          double v;
          if (PyFloat_CheckExact(it)) {
            v = PyFloat_AS_DOUBLE(it);
          } else if (PyLong_CheckExact(it)) {
            v = PyLong_AsDouble(it);
            if (v == -1.0 && PyErr_Occurred()) {
              PyErr_Clear();
              return false;
            }
          } else {
            return false;
          }
          dst[i] = static_cast<T>(v);
        }
      }
      return true;
    };
    // A list too short for a fresh counter ever to ask is read at once, without one.
    if (interrupt_work({n, kSequenceItemWork}) < kInterruptCheckWork) return read(0, n);
    if (n > kCopyPiece) out.reserve(n);
    InterruptCounter stop;
    for (std::size_t lo = 0, hi; lo < n; lo = hi) {
      hi = lo + std::min(kCopyPiece, n - lo);
      if (stop.tick(interrupt_work({hi - lo, kSequenceItemWork}))) raise_interrupted();
      if (static_cast<std::size_t>(PySequence_Fast_GET_SIZE(o)) != n || !read(lo, hi)) return false;
    }
    return true;
  }
  if (!pyb::isinstance<pyb::array>(h)) return false;
  auto arr = pyb::reinterpret_borrow<pyb::array>(h);
  if (arr.ndim() != 1) return false;
  const auto dt = arr.dtype();
  const char kind = dt.kind();
  if constexpr (!std::is_same_v<T, std::uint64_t>)
    if (kind == 'c') refuse_complex(name, reinterpret_cast<PyTypeObject*>(pyb::detail::array_descriptor_proxy(dt.ptr())->typeobj)->tp_name);
  const auto size = dt.itemsize();
  if (dt.byteorder() == '>' || !(size == 4 || size == 8)) return false;
  const auto n = static_cast<std::size_t>(arr.shape(0));
  require_memory(n, sizeof(T));  // the copy
  if (n > kCopyPiece) out.reserve(n);
  // One loop per element type (the dtype is decided once, not per element). The copy grows a piece
  // at a time between two asks. An ask may run a signal handler that resizes or reshapes the array
  // (freeing what `base` points to): the array is looked at again after each, and one that changed
  // takes the item-by-item path.
  const auto* proxy = pyb::detail::array_proxy(h.ptr());
  const char* base = static_cast<const char*>(arr.data());
  const pyb::ssize_t stride = arr.strides(0);
  const PyObject* descr = proxy->descr;
  auto unchanged = [&] {
    return proxy->data == base && proxy->nd == 1 && static_cast<std::size_t>(proxy->dimensions[0]) == n &&
           proxy->strides[0] == stride && proxy->descr == descr;
  };
  InterruptCounter stop;
  auto each = [&]<class S>(S, auto convert) {
    auto read = [&](std::size_t lo, std::size_t hi) {
      out.resize(hi);
      for (std::size_t i = lo; i < hi; ++i) {
        S v;
        std::memcpy(&v, base + static_cast<pyb::ssize_t>(i) * stride, sizeof v);
        if (!convert(v, out[i])) return false;
      }
      return true;
    };
    // An array too short for a fresh counter ever to ask is read at once, without one.
    if (interrupt_work({n, kArrayItemWork}) < kInterruptCheckWork) return read(0, n);
    for (std::size_t lo = 0, hi; lo < n; lo = hi) {
      hi = lo + std::min(kCopyPiece, n - lo);
      if (stop.tick(interrupt_work({hi - lo, kArrayItemWork}))) raise_interrupted();
      if (!unchanged() || !read(lo, hi)) return false;
    }
    return true;
  };
  auto as_value = [](auto v, T& dst) {
    dst = static_cast<T>(v);
    return true;
  };
  auto signed_value = [](std::int64_t v, T& dst) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (v < 0) return false;  // the generic path raises OverflowError
    }
    dst = static_cast<T>(v);
    return true;
  };
  if (kind == 'f') {
    if constexpr (std::is_same_v<T, std::uint64_t>) return false;
    else if (size == 8) return each(double{}, as_value);
    else return each(float{}, [](float v, T& dst) { dst = static_cast<T>(static_cast<double>(v)); return true; });
  }
  if (kind == 'u') return size == 8 ? each(std::uint64_t{}, as_value) : each(std::uint32_t{}, as_value);
  if (kind == 'i')
    return size == 8 ? each(std::int64_t{}, signed_value) : each(std::int32_t{}, signed_value);
  return false;
}

template <class T, class Item>
std::vector<T> read_sequence(pyb::handle h, const char* name, Item item) {
  std::vector<T> out;
  if (read_direct(h, name, out)) return out;
  out.clear();
  std::vector<pyb::object> items = to_sequence(h, name);
  out.reserve(items.size());
  InterruptCounter stop;
  for (auto& x : items) {
    if (stop.tick(kSequenceItemWork)) raise_interrupted();
    out.push_back(item(x, name));
  }
  return out;
}

}  // namespace

std::vector<double> to_f64_seq(pyb::handle h, const char* name) { return read_sequence<double>(h, name, to_f64); }
std::vector<float> to_f32_seq(pyb::handle h, const char* name) { return read_sequence<float>(h, name, to_f32); }

std::vector<std::vector<double>> to_f64_rows(pyb::handle h, const char* name) {
  std::vector<std::vector<double>> rows;
  if (pyb::isinstance<pyb::array>(h)) {
    auto arr = pyb::reinterpret_borrow<pyb::array>(h);
    using api = pyb::detail::npy_api;
    const int need = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_;
    if (arr.ndim() == 2 && (arr.flags() & need) == need && arr.dtype().equal(pyb::dtype::of<double>())) {
      const auto r = static_cast<std::size_t>(arr.shape(0)), c = static_cast<std::size_t>(arr.shape(1));
      const double* x = static_cast<const double*>(arr.data());
      require_memory(r, size_sum({sizeof(std::vector<double>), size_product({c, sizeof(double)})}));
      rows.reserve(r);
      // An ask may run a signal handler that resizes or reshapes the array: it is looked at again
      // after each, and one that changed is read row by row below instead.
      const auto* proxy = pyb::detail::array_proxy(h.ptr());
      const PyObject* descr = proxy->descr;
      InterruptCounter stop;
      bool unchanged = true;
      for (std::size_t i = 0; i < r && unchanged; ++i) {
        if (stop.tick(interrupt_work({c + 1, kArrayItemWork}))) raise_interrupted();
        unchanged = proxy->data == reinterpret_cast<const char*>(x) && proxy->nd == 2 &&
                    static_cast<std::size_t>(proxy->dimensions[0]) == r &&
                    static_cast<std::size_t>(proxy->dimensions[1]) == c && proxy->descr == descr &&
                    (proxy->flags & need) == need;
        if (unchanged) rows.emplace_back(x + i * c, x + (i + 1) * c);
      }
      if (unchanged) return rows;
      rows.clear();
    }
  }
  std::vector<pyb::object> items = to_sequence(h, name);
  rows.reserve(items.size());
  for (auto& row : items) rows.push_back(to_f64_seq(row, name));  // each row asks as it is read
  return rows;
}
std::vector<std::uint64_t> to_u64_seq(pyb::handle h, const char* name) {
  return read_sequence<std::uint64_t>(h, name, to_u64);
}

// F64InPlace and settle written out for the two (the calls are small and called often): the
// converted ones are made in place in the result, and the loop that reads the others runs only when
// there are some.
TwoSamples two_samples(const Args& args, std::string_view first, std::string_view second) {
  const Args::Named a = args.named(first), b = args.named(second);
  bool keep_a = false, keep_b = false;
  auto converted = [](const Args::Named& x, bool& keep) {
    keep = array_in_place<double>(x.value).has_value();
    return keep ? std::vector<double>() : to_f64_seq(x.value, x.name);
  };
  TwoSamples out{converted(a, keep_a), converted(b, keep_b), {}, {}};  // in order: a, then b
  out.a = out.a_store;
  out.b = out.b_store;
  // Read where they lie now; one that lost its form is converted, and then both are read again.
  while (keep_a || keep_b) {
    if (keep_a) {
      if (const auto v = array_in_place<double>(a.value)) {
        out.a = *v;
      } else {
        keep_a = false;
        out.a = out.a_store = to_f64_seq(a.value, a.name);
        continue;
      }
    }
    if (keep_b) {
      if (const auto v = array_in_place<double>(b.value)) {
        out.b = *v;
      } else {
        keep_b = false;
        out.b = out.b_store = to_f64_seq(b.value, b.name);
        continue;
      }
    }
    break;
  }
  return out;
}

std::vector<pyb::object> to_tuple(pyb::handle h, const char* name, std::size_t n) {
  if (!PyTuple_Check(h.ptr())) wrong_type(h, name, "a tuple");
  if (static_cast<std::size_t>(PyTuple_GET_SIZE(h.ptr())) != n)
    raise_type(std::string("argument '") + name + "': expected tuple of length " + std::to_string(n) +
               ", but got tuple of length " + std::to_string(PyTuple_GET_SIZE(h.ptr())));
  std::vector<pyb::object> items;
  for (std::size_t i = 0; i < n; ++i)
    items.push_back(pyb::reinterpret_borrow<pyb::object>(PyTuple_GET_ITEM(h.ptr(), static_cast<Py_ssize_t>(i))));
  return items;
}

namespace {

// `dtype_name` is NumPy's name of the element type ("float64").
template <class T>
void check_array_of(pyb::handle h, const char* name, const char* dtype_name) {
  if (pyb::isinstance<pyb::array>(h)) {
    auto arr = pyb::reinterpret_borrow<pyb::array>(h);
    if (arr.ndim() == 1 && arr.dtype().equal(pyb::dtype::of<T>())) return;
  }
  wrong_type(h, name, (std::string("a one-dimensional ") + dtype_name + " NumPy array").c_str());
}

// The elements of a checked 1-D array, read where they lie (valid while the array is held and
// the interpreter lock is kept).
template <class T>
std::span<const T> view_array(pyb::handle h, const char* name, PyObject* contig_error, const char* dtype_name) {
  check_array_of<T>(h, name, dtype_name);
  auto arr = pyb::reinterpret_borrow<pyb::array>(h);
  const auto n = static_cast<std::size_t>(arr.shape(0));
  if (n == 0) return {};
  const int flags = arr.flags();
  using api = pyb::detail::npy_api;
  const bool aligned = flags & api::NPY_ARRAY_ALIGNED_;
  const bool contiguous = flags & (api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_F_CONTIGUOUS_);
  if (!aligned || !contiguous) raise(contig_error, std::string(name) + " must be contiguous");
  return {static_cast<const T*>(arr.data()), n};
}

template <class T>
std::vector<T> read_array(pyb::handle h, const char* name, PyObject* contig_error, const char* dtype_name) {
  std::span<const T> v = view_array<T>(h, name, contig_error, dtype_name);
  require_memory(v.size(), sizeof(T));  // the copy
  std::vector<T> out;
  out.reserve(v.size());
  // In pieces between which the probe is asked: a copy of a large array takes seconds. An ask may
  // run a signal handler that resizes or reshapes the array (freeing what `v` points to): the
  // array is looked at again after each, and the copy starts over where its values now lie (or
  // the checks refuse it).
  InterruptCounter stop;
  while (out.size() < v.size()) {
    const std::size_t len = std::min<std::size_t>(kCopyPiece, v.size() - out.size());
    out.insert(out.end(), v.begin() + static_cast<std::ptrdiff_t>(out.size()),
               v.begin() + static_cast<std::ptrdiff_t>(out.size() + len));
    if (stop.tick(interrupt_work({len, kArrayItemWork}))) raise_interrupted();
    if (out.size() == v.size()) break;
    if (const std::span<const T> now = view_array<T>(h, name, contig_error, dtype_name);
        now.data() != v.data() || now.size() != v.size()) {
      v = now;
      require_memory(v.size(), sizeof(T));
      out.clear();
      out.reserve(v.size());
    }
  }
  return out;
}

}  // namespace

void check_array(pyb::handle h, const char* name, Dtype dtype) {
  switch (dtype) {
    case Dtype::F64: return check_array_of<double>(h, name, "float64");
    case Dtype::F32: return check_array_of<float>(h, name, "float32");
    case Dtype::U32: return check_array_of<std::uint32_t>(h, name, "uint32");
  }
}

std::vector<double> array_f64(pyb::handle h, const char* name, PyObject* contig_error) {
  return read_array<double>(h, name, contig_error, "float64");
}
std::span<const double> array_view_f64(pyb::handle h, const char* name, PyObject* contig_error) {
  return view_array<double>(h, name, contig_error, "float64");
}
std::vector<float> array_f32(pyb::handle h, const char* name, PyObject* contig_error) {
  return read_array<float>(h, name, contig_error, "float32");
}
std::vector<std::uint32_t> array_u32(pyb::handle h, const char* name, PyObject* contig_error) {
  return read_array<std::uint32_t>(h, name, contig_error, "uint32");
}
std::span<const std::uint32_t> array_view_u32(pyb::handle h, const char* name, PyObject* contig_error) {
  return view_array<std::uint32_t>(h, name, contig_error, "uint32");
}

// ---------------------------------------------------------------- objects

std::uint64_t thread_number() noexcept {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

[[noreturn]] void raise_unsendable(const char* class_name) {
  velk::panic(std::string(class_name) + " is unsendable, but sent to another thread");
}

[[noreturn]] void raise_downcast(pyb::handle h, const char* arg, const char* class_name) {
  if (!h) raise_type(std::string("missing argument '") + arg + "'");
  raise_type(std::string("argument '") + arg + "': '" + type_name(h) + "' object cannot be converted to '" +
             class_name + "'");
}

pyb::object to_pyint(u128 x) {
  unsigned char buf[16];
  for (int k = 0; k < 16; ++k) buf[k] = static_cast<unsigned char>(x >> (8 * k));
  PyObject* v = _PyLong_FromByteArray(buf, 16, 1, 0);
  if (!v) raise_current();
  return pyb::reinterpret_steal<pyb::object>(v);
}

[[noreturn]] void raise_result_failure(std::size_t bytes) {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) note_failed_allocation(bytes);
  raise_current();
}

namespace {
// The work of making one item of a list (a float or int object and its slot), in interrupt units:
// about 15 ns, so that a list of tens of millions of items asks the probe every 15 ms or so.
constexpr std::uint64_t kListItemWork = 8;

template <class T, class Make>
pyb::list list_of(std::span<const T> xs, Make make, InterruptCounter& stop) {
  require_memory(xs.size(), kPyListItemBytes);  // the list's slots and its items
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(xs.size()));
  if (!list) raise_result_failure(xs.size() * kPyListItemBytes);
  pyb::list out = pyb::reinterpret_steal<pyb::list>(list);
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (stop.tick(kListItemWork)) raise_interrupted();  // the part-built list is dropped with `out`
    PyObject* v = make(xs[i]);
    if (!v) raise_result_failure(xs.size() * kPyListItemBytes);  // stops at the first failure
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return out;
}
}  // namespace

pyb::list to_pylist(std::span<const double> xs, InterruptCounter& stop) { return list_of(xs, PyFloat_FromDouble, stop); }
pyb::list to_pylist(std::span<const double> xs) {
  InterruptCounter stop;
  return to_pylist(xs, stop);
}
pyb::list to_pylist(std::span<const float> xs) {
  InterruptCounter stop;
  return list_of(xs, [](float x) { return PyFloat_FromDouble(static_cast<double>(x)); }, stop);
}
pyb::list int_list(std::span<const std::int64_t> xs) {
  InterruptCounter stop;
  return list_of(xs, [](std::int64_t x) { return PyLong_FromLongLong(x); }, stop);
}
pyb::list int_list(std::span<const std::size_t> xs) {
  InterruptCounter stop;
  return list_of(xs, [](std::size_t x) { return PyLong_FromSize_t(x); }, stop);
}

void add(pyb::module_& m, const char* name, pyb::handle value) {
  PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) raise_current();
    if (PyObject_SetAttrString(m.ptr(), "__all__", all) < 0) {
      Py_DECREF(all);
      raise_current();
    }
  }
  pyb::object all_obj = pyb::reinterpret_steal<pyb::object>(all);
  pyb::str n(name);
  if (PyList_Append(all, n.ptr()) < 0) raise_current();
  if (PyObject_SetAttr(m.ptr(), n.ptr(), value.ptr()) < 0) raise_current();
}

namespace detail {

std::deque<std::string>& strings() {
  static auto* s = new std::deque<std::string>();
  return *s;
}

const char* keep(std::string s) {
  strings().push_back(std::move(s));
  return strings().back().c_str();
}

PyMethodDef* new_method_def() {
  static auto* defs = new std::deque<PyMethodDef>();
  defs->push_back({});
  return &defs->back();
}

PyTypeObject* create_type(const char* qualified_name, std::size_t basicsize, const char* doc,
                          std::vector<PyType_Slot> slots, bool constructible, bool gc) {
  if (doc && *doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  auto* kept_slots = new std::vector<PyType_Slot>(std::move(slots));
  auto* spec = new PyType_Spec{qualified_name, static_cast<int>(basicsize), 0,
                               static_cast<unsigned>(Py_TPFLAGS_DEFAULT | (constructible ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION) |
                                                     (gc ? Py_TPFLAGS_HAVE_GC : 0)),
                               kept_slots->data()};
  PyObject* type = PyType_FromSpec(spec);
  if (!type) raise_current();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace detail

}  // namespace velk::py

// ---------------------------------------------------------------- failed allocations

// The module's throwing operator new (single and array, plain and aligned) is the process's own,
// reached through the dynamic linker, with one addition: a request that fails is noted for the
// boundary's MemoryError before std::bad_alloc goes on. The replacements are local to the module
// (hidden symbols), so only the module's own allocations pass through them, and what they
// allocate is freed by the process's operator delete as before (under a sanitizer, its
// interceptors are the process's own).
__asm__(".hidden _Znwm");
__asm__(".hidden _Znam");
__asm__(".hidden _ZnwmSt11align_val_t");
__asm__(".hidden _ZnamSt11align_val_t");

namespace {

template <class Fn>
Fn process_new(const char* symbol) {
  void* f = dlsym(RTLD_DEFAULT, symbol);
  if (!f) {
    std::fprintf(stderr, "velk: the process has no %s\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Fn>(f);
}

template <class Fn, class... Extra>
void* noted_new(Fn next, std::size_t bytes, Extra... extra) {
  try {
    return next(bytes, extra...);
  } catch (const std::bad_alloc&) {
    velk::py::note_failed_allocation(bytes);
    throw;
  }
}

using New = void* (*)(std::size_t);
using AlignedNew = void* (*)(std::size_t, std::align_val_t);

}  // namespace

void* operator new(std::size_t bytes) {
  static const New next = process_new<New>("_Znwm");
  return noted_new(next, bytes);
}
void* operator new[](std::size_t bytes) {
  static const New next = process_new<New>("_Znam");
  return noted_new(next, bytes);
}
void* operator new(std::size_t bytes, std::align_val_t align) {
  static const AlignedNew next = process_new<AlignedNew>("_ZnwmSt11align_val_t");
  return noted_new(next, bytes, align);
}
void* operator new[](std::size_t bytes, std::align_val_t align) {
  static const AlignedNew next = process_new<AlignedNew>("_ZnamSt11align_val_t");
  return noted_new(next, bytes, align);
}
