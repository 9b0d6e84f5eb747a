// The binding convention layer: every Python-facing class, method and function of the module
// goes through here. It owns argument matching against text signatures, argument conversion
// that names the offending argument, borrow flags, thread-bound objects, and the boundary that
// turns C++ errors into Python exceptions.
//
// A binding function is a plain function (or a captureless lambda with a leading `+`) of shape
//   pyb::object fn(Args& a)                       module functions and static methods
//   pyb::object fn(T& self, Args& a)              methods
//   T           fn(Args& a)                       constructors (`__new__`)
//   pyb::object fn(T& self)                       getters
//   void        fn(T& self, pyb::handle value)    setters
//   std::string fn(T& self)                       __repr__
// registered with `def<fn>(m, "name(a, b=0)")` or `Class<T>(...).method<fn, Borrow::Exclusive>(...)`.
// The text signature is the single source of argument names, defaults ("b=0" marks b optional;
// the binding supplies the value with `a.get_or`), the docstring's first line and
// `inspect.signature`.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <concepts>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/panic.hpp"

namespace velk::py {

namespace pyb = pybind11;
using u128 = unsigned __int128;

// ---------------------------------------------------------------- errors

// A Python exception to raise at the boundary: type and message.
struct PyError {
  PyObject* type;
  std::string message;
};

[[noreturn]] inline void raise(PyObject* type, std::string message) {
  throw PyError{type, std::move(message)};
}
[[noreturn]] inline void raise_value(std::string m) { raise(PyExc_ValueError, std::move(m)); }
[[noreturn]] inline void raise_type(std::string m) { raise(PyExc_TypeError, std::move(m)); }
[[noreturn]] inline void raise_overflow(std::string m) { raise(PyExc_OverflowError, std::move(m)); }
[[noreturn]] inline void raise_runtime(std::string m) { raise(PyExc_RuntimeError, std::move(m)); }
// A CPython call failed and left its exception set: carry it out unchanged.
[[noreturn]] inline void raise_current() { throw pyb::error_already_set(); }

// A library loop stopped because the interrupt probe said so: carries out the exception that the
// probe kept aside (KeyboardInterrupt for SIGINT), or KeyboardInterrupt when none is kept.
[[noreturn]] void raise_interrupted();

// The libraries' interrupt probe (see base/interrupt.hpp), installed when the module is
// imported: runs the interpreter's pending signal handlers and, when one raised (or an exception
// is already pending), takes the exception aside and says stop, and keeps saying stop while it
// is kept. A call that returns a result all the same hands it to the interpreter to raise once
// the call has returned (see boundary_impl in core.cpp). A thread that does not hold the
// interpreter lock hears false.
void install_interrupt_probe();

// The one way a library error reaches Python: every library error becomes ValueError with
// exactly its display text, except where an overload below says otherwise, and an interrupted
// run raises the probe's exception; `unwrap` returns the value of a result or raises its error
// that way.
template <class E>
[[noreturn, gnu::cold, gnu::noinline]] void raise_error(const E& e) {
  if constexpr (requires { e.is_interrupted(); })
    if (e.is_interrupted()) raise_interrupted();
  raise_value(e.message());
}
}  // namespace velk::py
namespace velk::daemon {
struct DaemonError;
}
namespace velk::py {
// File errors become OSError("<path>: <message>"), an interrupted run the probe's exception,
// every other kind ValueError(<message>).
[[noreturn]] void raise_error(const daemon::DaemonError& e);

template <class T, class E>
T unwrap(std::expected<T, E>&& r) {
  if (!r) raise_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The panic exception (a BaseException subclass) that a violated invariant becomes.
PyObject* panic_exception_type();

// The name of the call a boundary runs, for messages: "Class.method", "Class" or "function"
// (either part may be null). The strings live as long as the process.
struct CallName {
  const char* owner = nullptr;
  const char* name = nullptr;
};
// Gives a call's name when a message needs it (a call's path passes only this function's address:
// the names are set when the module registers its calls).
using CallNameOf = CallName (*)();

// Runs `f` at the C boundary: returns its result as a new reference, or nullptr with the
// Python error set. An exception the interrupt probe kept aside during the call is raised once
// the call has returned its result, or instead of the call's own error. No C++ exception escapes, except the forced unwinding of a cancelled thread.
// An allocation that fails without a memory check's refusal becomes MemoryError("<call>: cannot
// allocate N bytes (...): this machine has ..."), N being the size of the request that failed.
PyObject* boundary_impl(void* ctx, PyObject* (*call)(void*), CallNameOf who);
template <class F>
PyObject* boundary(F&& f, CallNameOf who) {
  auto call = [](void* c) -> PyObject* { return (*static_cast<F*>(c))().release().ptr(); };
  return boundary_impl(&f, call, who);
}
int boundary_int(void* ctx, int (*call)(void*), CallName who = {});

// Notes that an allocation of `bytes` failed on this thread, for the boundary's MemoryError when
// the failure is thrown on as std::bad_alloc. (The module's operator new notes its own.)
void note_failed_allocation(std::size_t bytes) noexcept;

// ---------------------------------------------------------------- signatures and arguments

struct Signature {
  std::string name;                 // function name (or class name for constructors)
  std::vector<std::string> params;  // without $self
  std::vector<bool> optional;       // has a default in the text signature
  std::string doc;                  // "name(a, b=0)\n--\n\n" + docstring
  static Signature parse(std::string_view text_signature, std::string_view docstring);
};

// Converts one Python value; `name` is the argument's name for messages.
double to_f64(pyb::handle h, const char* name);
float to_f32(pyb::handle h, const char* name);
std::uint64_t to_u64(pyb::handle h, const char* name);
std::uint32_t to_u32(pyb::handle h, const char* name);
std::int64_t to_i64(pyb::handle h, const char* name);
u128 to_u128(pyb::handle h, const char* name);
bool to_bool(pyb::handle h, const char* name);
std::string to_str(pyb::handle h, const char* name);
// Any sequence except str; items as new references.
std::vector<pyb::object> to_sequence(pyb::handle h, const char* name);
std::vector<double> to_f64_seq(pyb::handle h, const char* name);
std::vector<float> to_f32_seq(pyb::handle h, const char* name);
std::vector<std::uint64_t> to_u64_seq(pyb::handle h, const char* name);
// A sequence of sequences of floats, row by row as to_f64_seq reads each; a two-dimensional
// C-contiguous native float64 array is copied straight from its buffer (the same values).
std::vector<std::vector<double>> to_f64_rows(pyb::handle h, const char* name);
// A tuple of exactly n items.
std::vector<pyb::object> to_tuple(pyb::handle h, const char* name, std::size_t n);

// NumPy inputs: a 1-D array of exactly this dtype (TypeError otherwise, no casting); a
// non-empty array that is not aligned and contiguous raises `contig_error` with
// "<name> must be contiguous". The data are copied.
enum class Dtype { F64, F32, U32 };
// Only the type check (1-D array of exactly this dtype), for callers that must check the types
// of all arguments before the contiguity of any.
void check_array(pyb::handle h, const char* name, Dtype dtype);
std::vector<double> array_f64(pyb::handle h, const char* name, PyObject* contig_error = PyExc_ValueError);
// The same checks, the elements read in place: for large read-only inputs of a call that keeps the
// interpreter lock and holds the array throughout (nothing is kept after the call), taken after
// the call's last conversion (see "arguments read in place" below).
std::span<const double> array_view_f64(pyb::handle h, const char* name, PyObject* contig_error = PyExc_ValueError);
std::vector<float> array_f32(pyb::handle h, const char* name, PyObject* contig_error = PyExc_ValueError);
std::vector<std::uint32_t> array_u32(pyb::handle h, const char* name, PyObject* contig_error = PyExc_ValueError);
std::span<const std::uint32_t> array_view_u32(pyb::handle h, const char* name, PyObject* contig_error = PyExc_ValueError);

template <class T>
struct Convert;
template <> struct Convert<double> { static double from(pyb::handle h, const char* n) { return to_f64(h, n); } };
template <> struct Convert<float> { static float from(pyb::handle h, const char* n) { return to_f32(h, n); } };
template <> struct Convert<std::uint64_t> { static std::uint64_t from(pyb::handle h, const char* n) { return to_u64(h, n); } };
template <> struct Convert<std::uint32_t> { static std::uint32_t from(pyb::handle h, const char* n) { return to_u32(h, n); } };
template <> struct Convert<std::int64_t> { static std::int64_t from(pyb::handle h, const char* n) { return to_i64(h, n); } };
template <> struct Convert<u128> { static u128 from(pyb::handle h, const char* n) { return to_u128(h, n); } };
template <> struct Convert<bool> { static bool from(pyb::handle h, const char* n) { return to_bool(h, n); } };
template <> struct Convert<std::string> { static std::string from(pyb::handle h, const char* n) { return to_str(h, n); } };
template <> struct Convert<std::vector<double>> { static std::vector<double> from(pyb::handle h, const char* n) { return to_f64_seq(h, n); } };
template <> struct Convert<std::vector<float>> { static std::vector<float> from(pyb::handle h, const char* n) { return to_f32_seq(h, n); } };
template <> struct Convert<std::vector<std::uint64_t>> { static std::vector<std::uint64_t> from(pyb::handle h, const char* n) { return to_u64_seq(h, n); } };

// The arguments of one call, matched by position and keyword to the text signature.
inline constexpr std::size_t kMaxParams = 32;

class Args {
 public:
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  Args(const Signature& sig, PyObject* tuple, PyObject* dict);

  // The argument, or a null handle when it was not given (only possible for optional ones).
  pyb::handle operator[](std::string_view name) const { return values_[index(name)]; }
  bool has(std::string_view name) const { return values_[index(name)] != nullptr; }
  // True when absent or None.
  bool is_none(std::string_view name) const {
    PyObject* v = values_[index(name)];
    return v == nullptr || v == Py_None;
  }

  template <class T>
  T get(std::string_view name) const {
    std::size_t i = index(name);
    return Convert<T>::from(values_[i], sig_->params[i].c_str());
  }
  template <class T>
  T get_or(std::string_view name, T fallback) const {
    std::size_t i = index(name);
    if (!values_[i]) return fallback;
    return Convert<T>::from(values_[i], sig_->params[i].c_str());
  }
  // Optional value: absent or None gives nullopt.
  template <class T>
  std::optional<T> get_opt(std::string_view name) const {
    std::size_t i = index(name);
    if (!values_[i] || values_[i] == Py_None) return std::nullopt;
    return Convert<T>::from(values_[i], sig_->params[i].c_str());
  }
  const char* name_of(std::string_view name) const { return sig_->params[index(name)].c_str(); }
  // The argument and its name (for messages), found once.
  struct Named {
    pyb::handle value;
    const char* name;
  };
  Named named(std::string_view name) const {
    const std::size_t i = index(name);
    return {values_[i], sig_->params[i].c_str()};
  }

 private:
  std::size_t index(std::string_view name) const;
  void bind_keyword(PyObject* key, PyObject* value);
  void check_missing() const;

  const Signature* sig_;
  PyObject* values_[kMaxParams];  // borrowed for the call; the signature's first entries set
  // Where index() looks first: after the last name it found (bindings mostly read their
  // arguments in the signature's order, so each is then found at the first comparison).
  mutable std::size_t next_ = 0;
};

// ---------------------------------------------------------------- arguments read in place
//
// A call may read an array argument where it lies instead of copying it. Converting any other
// argument can run Python code (an item's __float__ or __index__, a sequence's __len__ or
// __getitem__, a tensor's __dlpack__), and that code can resize the array, which frees its
// buffer, or give it another shape. So such an argument is taken in two steps. Where it comes in
// the signature it is only looked at: an array of the form is set aside, anything else is
// converted then (its errors in their place among the others'). Once every other argument has been
// converted, `settle` reads the set-aside ones where they lie now, converting any that has lost the
// form meanwhile. From there to the values' last use the call runs no Python code: it converts
// nothing and makes no list, tuple, dict or other object that the garbage collector tracks (making
// one may run finalizers). NumPy arrays and floats are not tracked.
//
// Left outside that rule: the interrupt probe, which long loops ask, runs the interpreter's signal
// handlers, and a handler that resizes an argument frees what the loop reads (as it frees what
// any view of the array points to).

// The elements of a one-dimensional, aligned, C-contiguous NumPy array of exactly element type T in
// native byte order, where they lie; nothing for anything else (a list or a tuple found so inline).
// Runs no Python code.
template <class T>
[[gnu::always_inline]] inline std::optional<std::span<const T>> array_in_place(pyb::handle h) {
  PyObject* o = h.ptr();
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return std::nullopt;
  const auto& api = pyb::detail::npy_api::get();
  if (!api.PyArray_Check_(o)) return std::nullopt;
  const auto* arr = pyb::detail::array_proxy(o);
  using npy = pyb::detail::npy_api;
  constexpr int need = npy::NPY_ARRAY_C_CONTIGUOUS_ | npy::NPY_ARRAY_ALIGNED_;
  if (arr->nd != 1 || (arr->flags & need) != need) return std::nullopt;
  // The element type by its number (the sized one: int64 is NumPy's long or long long alike) and
  // byte order, as NumPy's equivalence of the two types decides it.
  const auto* d = pyb::detail::array_descriptor_proxy(arr->descr);
  if (d->type_num < 0 || d->type_num > npy::NPY_VOID_ ||
      pyb::detail::normalized_dtype_num[d->type_num] != pyb::dtype::num_of<T>() || d->byteorder == '>')
    return std::nullopt;
  return std::span<const T>(reinterpret_cast<const T*>(arr->data), static_cast<std::size_t>(arr->dimensions[0]));
}

// One argument read in place when `Read` finds it in the form (array_in_place, say), else
// converted by `Convert(handle, name)` into a vector of its own. `values()` is valid once `settle`
// has run, while the argument is held and no Python code runs.
template <class T, auto Read, auto Convert>
class InPlace {
 public:
  InPlace(pyb::handle h, const char* name) : h_(h), name_(name) {
    if (Read(h))
      deferred_ = true;
    else
      convert();
  }
  InPlace(Args::Named arg) : InPlace(arg.value, arg.name) {}  // NOLINT: an argument converts
  InPlace(InPlace&&) noexcept = default;  // the vector's block moves with it
  InPlace(const InPlace&) = delete;

  std::span<const T> values() const { return values_; }

  // One argument's part of `settle`: a set-aside one read where it lies now, or converted now when
  // it has lost the form (true then: Python code may have run).
  bool read_again() {
    if (!deferred_) return false;
    if (const auto v = Read(h_)) {
      values_ = *v;
      return false;
    }
    deferred_ = false;
    convert();
    return true;
  }

 private:
  void convert() {
    store_ = Convert(h_, name_);
    values_ = store_;
  }
  pyb::handle h_;
  const char* name_;
  bool deferred_ = false;
  std::vector<T> store_;
  std::span<const T> values_;
};

// After the call's last conversion: reads each set-aside argument where it lies (see above). A
// conversion made here, of an argument that lost its form, may run Python code, so the others are
// read again after it; the pass that converts nothing is the last, and what it read stays valid.
template <class... A>
void settle(A&... args) {
  while ((args.read_again() || ...)) {
  }
}

// A float64 sequence argument read in place when it is a one-dimensional C-contiguous native
// float64 NumPy array, else converted as to_f64_seq converts it.
using F64InPlace = InPlace<double, array_in_place<double>, to_f64_seq>;
// The same for float32 (to_f32_seq).
using F32InPlace = InPlace<float, array_in_place<float>, to_f32_seq>;

// The arguments `first` and `second`, two samples of numbers for a call that only reads them (a
// statistical test's groups), taken as two F64InPlace arguments and settled: `a` and `b` hold
// their values.
struct TwoSamples {
  std::vector<double> a_store, b_store;  // the converted ones
  std::span<const double> a, b;
};
TwoSamples two_samples(const Args& args, std::string_view first, std::string_view second);

// ---------------------------------------------------------------- objects

enum class Borrow { Shared, Exclusive };

class BorrowFlag {
 public:
  void acquire(Borrow b) {
    if (b == Borrow::Exclusive) {
      if (state_ != 0) raise_runtime("Already borrowed");
      state_ = -1;
    } else {
      if (state_ < 0) raise_runtime("Already mutably borrowed");
      ++state_;
    }
  }
  void release(Borrow b) {
    if (b == Borrow::Exclusive)
      state_ = 0;
    else
      --state_;
  }

 private:
  int state_ = 0;  // >0: shared borrows, -1: exclusive
};

struct BoxHeader {
  PyObject ob_base;
  BorrowFlag flag;
  std::uint64_t owner;  // thread_number() of the creating thread
  bool live;
};

template <class T>
struct Box : BoxHeader {
  alignas(T) unsigned char storage[sizeof(T)];
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
struct TypeInfo {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = "";
  static inline bool thread_bound = false;
};

[[noreturn]] void raise_unsendable(const char* class_name);

// A number for the calling thread, unique in the process and never reused. Thread ids and
// pthread_t values are handed out again once a thread has ended, so an object made on an ended
// thread would look like its own to a new thread that happens to get the same id.
std::uint64_t thread_number() noexcept;

// Objects of thread-bound classes may only be used from the thread that created them.
template <class T>
void check_thread(BoxHeader* box) {
  if (TypeInfo<T>::thread_bound && box->owner != thread_number())
    raise_unsendable(TypeInfo<T>::name);
}

class BorrowGuard {
 public:
  BorrowGuard(BorrowFlag& f, Borrow b) : f_(&f), b_(b) { f.acquire(b); }
  BorrowGuard(BorrowGuard&& o) noexcept : f_(std::exchange(o.f_, nullptr)), b_(o.b_) {}
  BorrowGuard(const BorrowGuard&) = delete;
  ~BorrowGuard() {
    if (f_) f_->release(b_);
  }

 private:
  BorrowFlag* f_;
  Borrow b_;
};

// A borrowed reference to the native value of one of our objects, holding its borrow flag.
template <class T>
class Ref {
 public:
  Ref(pyb::handle h, Borrow b)
      : obj_(pyb::reinterpret_borrow<pyb::object>(h)), guard_(box()->flag, b) {}
  T& operator*() const { return box()->value(); }
  T* operator->() const { return &box()->value(); }
  pyb::handle object() const { return obj_; }

 private:
  Box<T>* box() const { return reinterpret_cast<Box<T>*>(obj_.ptr()); }
  pyb::object obj_;
  BorrowGuard guard_;
};

template <class T>
bool is_instance(pyb::handle h) {
  return TypeInfo<T>::type && PyObject_TypeCheck(h.ptr(), TypeInfo<T>::type);
}

[[noreturn]] void raise_downcast(pyb::handle h, const char* arg, const char* class_name);

// Converts an argument to one of our classes and borrows it for the caller's scope.
template <class T>
Ref<T> borrow(pyb::handle h, const char* arg, Borrow b = Borrow::Shared) {
  if (!h || !is_instance<T>(h)) raise_downcast(h, arg, TypeInfo<T>::name);
  check_thread<T>(reinterpret_cast<BoxHeader*>(h.ptr()));
  return Ref<T>(h, b);
}
template <class T>
Ref<T> borrow(const Args& a, std::string_view name, Borrow b = Borrow::Shared) {
  return borrow<T>(a[name], a.name_of(name), b);
}

// A new Python object of `type` (a registered class or a subclass of it) owning `value`, bound
// to the calling thread.
template <class T>
pyb::object make_boxed(PyTypeObject* type, T value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) raise_current();
  auto* box = reinterpret_cast<Box<T>*>(o);
  new (&box->flag) BorrowFlag();
  box->owner = thread_number();
  box->live = false;
  pyb::object owned = pyb::reinterpret_steal<pyb::object>(o);
  new (box->storage) T(std::move(value));
  box->live = true;
  return owned;
}

// A new Python object of a registered class owning `value`.
template <class T>
pyb::object make(T value) {
  PyTypeObject* type = TypeInfo<T>::type;
  if (!type) velk::panic(std::string("class not registered: ") + TypeInfo<T>::name);
  return make_boxed<T>(type, std::move(value));
}

// ---------------------------------------------------------------- results

template <class T>
pyb::array_t<T> to_numpy(std::span<const T> xs) {
  pyb::array_t<T> out(static_cast<pyb::ssize_t>(xs.size()));
  if (!xs.empty()) std::memcpy(out.mutable_data(), xs.data(), xs.size() * sizeof(T));
  return out;
}
template <class T>
pyb::array_t<T> to_numpy(const std::vector<T>& xs) {
  return to_numpy(std::span<const T>(xs));
}
pyb::object to_pyint(u128 x);
// What one item of a list from to_pylist or int_list costs in memory: its slot and the float (or
// int beyond the interpreter's cached small ones) in its 32-byte block. For memory checks.
inline constexpr std::size_t kPyListItemBytes = 40;
// What a one-dimensional NumPy array in a list costs besides its values: the array object, its
// shape and strides, the allocation header of its data and the list's slot. For memory checks.
inline constexpr std::size_t kNumpyRowBytes = 176;
// A new list of Python floats. Each builder checks the list's memory first and stops at the
// first item it cannot make, with MemoryError; it asks the interrupt probe as it goes (a list of
// lists passes one counter to all its rows, so that short rows add up).
pyb::list to_pylist(std::span<const double> xs);
pyb::list to_pylist(std::span<const double> xs, InterruptCounter& stop);
pyb::list to_pylist(std::span<const float> xs);
// A CPython call making part of a result of `bytes` failed: a MemoryError goes on as the
// boundary's, naming the call and the bytes; any other error goes on unchanged.
[[noreturn]] void raise_result_failure(std::size_t bytes);
// A new list of Python ints.
pyb::list int_list(std::span<const std::int64_t> xs);
pyb::list int_list(std::span<const std::size_t> xs);

// ---------------------------------------------------------------- registration

// Adds `value` to the module under `name` and appends the name to `__all__`.
void add(pyb::module_& m, const char* name, pyb::handle value);

namespace detail {

std::deque<std::string>& strings();  // storage that lives as long as the process
const char* keep(std::string s);
PyMethodDef* new_method_def();

template <auto Fn>
inline Signature signature_of;
// The Python name of a getter, setter or property, for messages.
template <class T, auto Fn>
inline const char* attribute_name = nullptr;

// The names of the calls, for the boundary's messages.
template <auto Fn>
CallName function_name() { return {nullptr, signature_of<Fn>.name.c_str()}; }
template <class T, auto Fn>
CallName method_name() { return {TypeInfo<T>::name, signature_of<Fn>.name.c_str()}; }
template <class T>
CallName class_name() { return {TypeInfo<T>::name, nullptr}; }
template <class T, auto Fn>
CallName attribute_call_name() { return {TypeInfo<T>::name, attribute_name<T, Fn>}; }
template <class T>
CallName repr_name() { return {TypeInfo<T>::name, "__repr__"}; }

// (The bodies take the arguments by value: the boundary is handed them in one small block.)
template <auto Fn>
PyObject* function_tramp(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return boundary([=]() -> pyb::object {
    Args a(signature_of<Fn>, args, PyVectorcall_NARGS(nargsf), kwnames);
    return Fn(a);
  }, &function_name<Fn>);
}

// A static method's name with its class's.
template <class T, auto Fn>
PyObject* static_tramp(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return boundary([=]() -> pyb::object {
    Args a(signature_of<Fn>, args, PyVectorcall_NARGS(nargsf), kwnames);
    return Fn(a);
  }, &method_name<T, Fn>);
}

template <class T, auto Fn, Borrow B>
PyObject* method_tramp(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
  return boundary([=]() -> pyb::object {
    auto* box = reinterpret_cast<Box<T>*>(self);
    check_thread<T>(box);
    Args a(signature_of<Fn>, args, PyVectorcall_NARGS(nargsf), kwnames);
    pyb::object keep_alive = pyb::reinterpret_borrow<pyb::object>(self);
    BorrowGuard g(box->flag, B);
    return Fn(box->value(), a);
  }, &method_name<T, Fn>);
}

template <class T, auto Init>
PyObject* new_tramp(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([=]() -> pyb::object {
    Args a(signature_of<Init>, args, kwargs);
    return make_boxed<T>(type, Init(a));
  }, &class_name<T>);
}

template <class T, auto Get>
PyObject* getter_tramp(PyObject* self, void*) {
  return boundary([=]() -> pyb::object {
    auto* box = reinterpret_cast<Box<T>*>(self);
    check_thread<T>(box);
    BorrowGuard g(box->flag, Borrow::Shared);
    return Get(box->value());
  }, &attribute_call_name<T, Get>);
}

template <class T, auto Set>
int setter_tramp(PyObject* self, PyObject* value, void*) {
  struct Ctx {
    PyObject* self;
    PyObject* value;
  } ctx{self, value};
  return boundary_int(&ctx, [](void* c) -> int {
    auto* x = static_cast<Ctx*>(c);
    if (!x->value) raise_type("can't delete attribute");
    auto* box = reinterpret_cast<Box<T>*>(x->self);
    check_thread<T>(box);
    BorrowGuard g(box->flag, Borrow::Exclusive);
    Set(box->value(), pyb::handle(x->value));
    return 0;
  }, {TypeInfo<T>::name, attribute_name<T, Set>});
}

template <class T, auto Repr>
PyObject* repr_tramp(PyObject* self) {
  return boundary([=]() -> pyb::object {
    auto* box = reinterpret_cast<Box<T>*>(self);
    check_thread<T>(box);
    BorrowGuard g(box->flag, Borrow::Shared);
    return pyb::str(Repr(box->value()));
  }, &repr_name<T>);
}

// The garbage collector's view of an object whose class takes part in collection (Class::gc):
// `Traverse` visits the references the native value holds, `Clear` drops them. An object still
// being built or already torn down holds none.
template <class T, auto Traverse>
int traverse_tramp(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));  // instances of heap types hold their type
  auto* box = reinterpret_cast<Box<T>*>(self);
  return box->live ? Traverse(box->value(), visit, arg) : 0;
}

template <class T, auto Clear>
int clear_tramp(PyObject* self) {
  auto* box = reinterpret_cast<Box<T>*>(self);
  if (box->live) Clear(box->value());
  return 0;
}

template <class T>
void dealloc(PyObject* self) {
  auto* box = reinterpret_cast<Box<T>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  if (box->live) {
    box->live = false;
    box->value().~T();
  }
  type->tp_free(self);
  Py_DECREF(type);
}

PyTypeObject* create_type(const char* qualified_name, std::size_t basicsize, const char* doc,
                          std::vector<PyType_Slot> slots, bool constructible, bool gc = false);

}  // namespace detail

// Adds a module-level function.
template <auto Fn>
void def(pyb::module_& m, std::string_view text_signature, std::string_view doc = {}) {
  detail::signature_of<Fn> = Signature::parse(text_signature, doc);
  const Signature& sig = detail::signature_of<Fn>;
  PyMethodDef* d = detail::new_method_def();
  d->ml_name = detail::keep(sig.name);
  d->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&detail::function_tramp<Fn>));
  d->ml_flags = METH_FASTCALL | METH_KEYWORDS;
  d->ml_doc = detail::keep(sig.doc);
  pyb::object fn = pyb::reinterpret_steal<pyb::object>(PyCFunction_NewEx(d, m.ptr(), m.attr("__name__").ptr()));
  if (!fn) raise_current();
  add(m, d->ml_name, fn);
}

// ---------------------------------------------------------------- one-line getters

template <class P>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};

inline pyb::object py_value(double v) { return pyb::float_(v); }
inline pyb::object py_value(bool v) { return pyb::bool_(v); }
template <std::integral I>
  requires(!std::is_same_v<I, bool>)
pyb::object py_value(I v) {
  return pyb::int_(v);
}

template <auto M, auto... Ms, class O>
const auto& member_path(const O& o) {
  if constexpr (sizeof...(Ms) == 0) return o.*M;
  else return member_path<Ms...>(o.*M);
}

// A getter returning a (nested) member as a Python number:
//   .getter<field<&Bridge::module, &Module::n_dims>>("n_dims", "...")
template <auto M, auto... Ms>
pyb::object field(typename MemberOf<decltype(M)>::Class& self) {
  return py_value(member_path<M, Ms...>(self));
}

// Builds one Python class over the native type T, whose objects live inside the Python object.
template <class T>
class Class {
 public:
  // `name` is the Python class name; `text_signature` the constructor's ("Seed(counter, key)"),
  // or empty for classes that Python cannot construct.
  Class(const char* name, std::string_view text_signature = {}, std::string_view doc = {})
      : name_(name) {
    TypeInfo<T>::name = name;
    if (!text_signature.empty())
      doc_ = Signature::parse(text_signature, doc).doc;
    else
      doc_ = std::string(doc);
  }

  template <auto Init>
  Class& init(std::string_view text_signature = {}) {
    // The constructor's arguments come from the class's own text signature.
    detail::signature_of<Init> = Signature::parse(text_signature.empty() ? first_line() : text_signature, {});
    slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::new_tramp<T, Init>)});
    has_init_ = true;
    return *this;
  }

  template <auto Fn, Borrow B = Borrow::Shared>
  Class& method(std::string_view text_signature, std::string_view doc = {}) {
    detail::signature_of<Fn> = Signature::parse(text_signature, doc);
    push_method(detail::signature_of<Fn>,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&detail::method_tramp<T, Fn, B>)),
                METH_FASTCALL | METH_KEYWORDS);
    return *this;
  }

  template <auto Fn>
  Class& static_method(std::string_view text_signature, std::string_view doc = {}) {
    detail::signature_of<Fn> = Signature::parse(text_signature, doc);
    push_method(detail::signature_of<Fn>,
                reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&detail::static_tramp<T, Fn>)),
                METH_FASTCALL | METH_KEYWORDS | METH_STATIC);
    return *this;
  }

  template <auto Get>
  Class& getter(const char* name, const char* doc = nullptr) {
    detail::attribute_name<T, Get> = detail::keep(name);
    getsets_.push_back({detail::keep(name), &detail::getter_tramp<T, Get>, nullptr,
                        doc ? detail::keep(doc) : nullptr, nullptr});
    return *this;
  }

  template <auto Get, auto Set>
  Class& property(const char* name, const char* doc = nullptr) {
    detail::attribute_name<T, Get> = detail::attribute_name<T, Set> = detail::keep(name);
    getsets_.push_back({detail::keep(name), &detail::getter_tramp<T, Get>, &detail::setter_tramp<T, Set>,
                        doc ? detail::keep(doc) : nullptr, nullptr});
    return *this;
  }

  template <auto Repr>
  Class& repr() {
    slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&detail::repr_tramp<T, Repr>)});
    return *this;
  }

  // The objects take part in garbage collection, for a native value that holds Python objects
  // which may refer back to it: `int Traverse(T&, visitproc visit, void* arg)` visits each held
  // reference (Py_VISIT), `void Clear(T&) noexcept` drops them, which breaks such a cycle. Both
  // run with the interpreter lock held, at any point where Python may allocate.
  template <auto Traverse, auto Clear>
  Class& gc() {
    static_assert(noexcept(Clear(std::declval<T&>())), "Clear must not throw");
    slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_tramp<T, Traverse>)});
    slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(&detail::clear_tramp<T, Clear>)});
    gc_ = true;
    return *this;
  }

  // Objects may only be used from the thread that created them.
  Class& thread_bound() {
    TypeInfo<T>::thread_bound = true;
    return *this;
  }

  // Creates the type on first use and adds it to the module (and its `__all__`).
  void add_to(pyb::module_& m) {
    if (!TypeInfo<T>::type) {
      auto* methods = new std::vector<PyMethodDef>(methods_);
      methods->push_back({nullptr, nullptr, 0, nullptr});
      auto* getsets = new std::vector<PyGetSetDef>(getsets_);
      getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
      std::vector<PyType_Slot> slots = slots_;
      const bool constructible = has_init_;
      slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<T>)});
      slots.push_back({Py_tp_methods, methods->data()});
      slots.push_back({Py_tp_getset, getsets->data()});
      const std::string module_name = pyb::str(m.attr("__name__"));
      TypeInfo<T>::type = detail::create_type(detail::keep(module_name + "." + name_), sizeof(Box<T>),
                                              detail::keep(doc_), std::move(slots), constructible, gc_);
    }
    add(m, name_, reinterpret_cast<PyObject*>(TypeInfo<T>::type));
  }

 private:
  std::string first_line() const { return doc_.substr(0, doc_.find('\n')); }
  void push_method(const Signature& sig, PyCFunction fn, int flags) {
    methods_.push_back({detail::keep(sig.name), fn, flags, detail::keep(sig.doc)});
  }

  const char* name_;
  std::string doc_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getsets_;
  std::vector<PyType_Slot> slots_;
  bool has_init_ = false;
  bool gc_ = false;
};

}  // namespace velk::py
