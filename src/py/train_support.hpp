// The bridge frame: what every trainable bridge is made of besides its forward and backward.
// A bridge with one differentiable output is its module's field list (autodiff/module.hpp),
// one apply function, its forward's argument checks and its registration
// (py/bindings/train.cpp, GatedPhaseActivationBridge, is the file to copy):
//
//   Tensor foo_apply(const Foo& m, const std::array<Tensor, 1>& in) { return unwrap(m.forward(in[0])); }
//   // The imported x and the output.
//   std::size_t foo_held(const Foo&, const std::array<Tensor, 1>& in) { return tensors_like(in[0], 2); }
//   pyb::object foo_forward(FooBridge& self, Args& a) {
//     return forward_call<Foo, 1, foo_apply, foo_held>(self.module, {tensor_from_dlpack(a["x"], 2)});
//   }
//   std::string foo_sizes(const Foo& m) { return "n_dims=" + std::to_string(m.n_dims); }
//   Class<FooBridge>(...).init<foo_new>().thread_bound()
//       .method<foo_forward>("forward($self, x)", ...)
//       .method<state_dict_method<&FooBridge::module>>("state_dict($self)", ...)
//       .method<load_state_dict_method<&FooBridge::module, foo_sizes>, Borrow::Exclusive>(...)
//       .getter<field<&FooBridge::module, &Foo::n_dims>>("n_dims", ...)
//       .add_to(m);
//   add_context<Foo, 1, foo_apply>(m, "FooCtx", "FooBridge", "Gradient with respect to x.");
// (add_direct_context instead when the input gradient has a direct form that gives the same bits.)
//
// A bridge with several outputs or extra gradients writes its context (detached tensors only)
// and its backward by hand: leaves over the kept values (`x.require_grad()`), the forward again,
// then `vjp(out, grad, {&x, &w, ...})` (see ResonanceLayerCtx).
//
// Every import copies the producer's memory (read_dlpack_f64 refuses foreign devices, dtypes,
// strides and offsets first). An export hands the tensor's own storage to the new capsule when
// nothing else holds it (pass the tensor as an rvalue), else a copy. A
// context keeps detached tensors (shared, immutable storage) and rebuilds gradient leaves over
// them in each `backward`, so it may be called any number of times. The forward call runs
// without a graph and no graph outlives a call: a live context holds its inputs and the module
// copy, never the intermediate values. A context that returns input gradients only keeps
// `frozen_copy(module)`, so its recomputation forms no parameter gradient.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autodiff/module.hpp"
#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "base/memory.hpp"
#include "py/core.hpp"
#include "py/dlpack.hpp"
#include "train/support.hpp"

namespace velk::py {

// ---------------------------------------------------------------- tensors

// A constant tensor of exactly `rank` axes; else ValueError
// "expected a {rank}-D tensor, got shape [..]". Zero-sized axes are accepted.
ad::Tensor tensor_from_dlpack(pyb::handle obj, std::size_t rank);
// The gradient of a forward output: a constant of exactly `expected`; else ValueError
// "grad_output shape [..] does not match the forward output shape [..]".
ad::Tensor plain_tensor_from_dlpack(pyb::handle obj, const ad::Shape& expected);
// A new "dltensor" capsule with the tensor's values (no gradient history): its storage itself
// when `t` is a plain value and its only holder (a tensor passed as an rvalue that shares its
// storage with nothing), else a copy.
pyb::object export_tensor(ad::Tensor t);
// A new capsule with a copy of the tensor's values, the copy asking the interrupt probe
// (KeyboardInterrupt when it says stop): for calls that export what their object keeps.
pyb::object export_copy(const ad::Tensor& t);
// A tensor of exactly `rank` axes read where it lies, for a call that combines its values into
// buffers of its own (HeldF64); else the ValueError of tensor_from_dlpack.
//
// Only for the last tensor a call converts. The tensors of a call are imported in argument order
// and each is copied (tensor_from_dlpack, plain_tensor_from_dlpack) before the next argument is
// converted: a later argument's `__dlpack__` may run any code, including code that writes a
// tensor given earlier. After the last import no Python code runs, so that one may be read in
// place.
HeldF64 held_from_dlpack(pyb::handle obj, std::size_t rank);
// The gradient of a forward output read where it lies, likewise (only as a call's last tensor);
// else the ValueError of plain_tensor_from_dlpack.
HeldF64 held_gradient_from_dlpack(pyb::handle obj, const ad::Shape& expected);
// One frame of a frame list: the item imported as a constant rank-2 tensor; the reference to
// the item is released once it is read.
ad::Tensor next_frame_tensor(pyb::object& item);
// A list of frames (any sequence but str, else the binding layer's TypeError naming `arg`),
// converted in order by next_frame_tensor; the first item that fails raises its error and no
// later item is read. Shared by every tracker bridge.
std::vector<ad::Tensor> frame_tensors(pyb::handle frames, const char* arg);
// The same in two steps, for a caller that borrows its Seed between them: the frame list taken
// as a list of items, then the items converted in order.
std::vector<pyb::object> frame_items(pyb::handle frames, const char* arg);
std::vector<ad::Tensor> frame_tensors(std::vector<pyb::object> items);
// The [a, b] -> [b, a] transpose of a rank-2 tensor as a new constant (PyTorch's weight layout),
// asking the interrupt probe between rows (KeyboardInterrupt when it says stop).
ad::Tensor transposed(const ad::Tensor& t);

// One input of a vector-Jacobian product: a gradient leaf of the recomputed graph, exported as
// it is or in transposed layout.
struct Wrt {
  const ad::Tensor* leaf;
  bool transpose = false;
  Wrt(const ad::Tensor* t) : leaf(t) {}  // NOLINT: a leaf converts implicitly
  Wrt(const ad::Tensor* t, bool tr) : leaf(t), transpose(tr) {}
};
inline Wrt transposed(const ad::Tensor* t) { return {t, true}; }

// The gradients of `out` (seeded with `grad`, of out's shape) with respect to each leaf, as new
// capsules in the order given; zeros of the leaf's shape where the graph does not reach it.
pyb::tuple vjp(const ad::Tensor& out, const ad::Tensor& grad, std::span<const Wrt> wrt);

// The value of a forward pass recomputed in a context's `backward`: its inputs passed the same
// checks when the context was made, so the only error it may meet is an interruption, which
// raises the probe's exception (KeyboardInterrupt); any other is a violated invariant that panics
// with "<what>: <structural form of the error>".
template <class T>
T unwrap_recomputed(velk::train::Result<T>&& r, std::string_view what) {
  if (!r) {
    if (r.error().is_interrupted()) raise_interrupted();
    velk::train::invariant_failed(what, r.error());
  }
  return std::move(*r);
}
inline pyb::tuple vjp(const ad::Tensor& out, const ad::Tensor& grad, std::initializer_list<Wrt> wrt) {
  return vjp(out, grad, std::span<const Wrt>(wrt.begin(), wrt.size()));
}

// The gradients of `root` (seeded with `grad`, of root's shape, or with 1 for a one-element root
// when `grad` is null) with respect to each leaf, nullopt where the graph does not reach it. The
// record of the pass is gone on return, so that exporting a gradient as an rvalue hands over its
// storage. The pass asks the interrupt probe and raises its exception when it says stop.
std::vector<std::optional<ad::Tensor>> gradients_of(const ad::Tensor& root, const ad::Tensor* grad,
                                                    std::span<const ad::Tensor* const> leaves);
inline std::vector<std::optional<ad::Tensor>> gradients_of(const ad::Tensor& root, const ad::Tensor* grad,
                                                           std::initializer_list<const ad::Tensor*> leaves) {
  return gradients_of(root, grad, std::span<const ad::Tensor* const>(leaves.begin(), leaves.size()));
}

// Σ out ⊙ grad over all elements as a one-element tensor: with a seed of 1, the one loss that
// carries the gradients of several outputs into `vjp` (the same values as seeding each output).
inline ad::Tensor dot(const ad::Tensor& out, const ad::Tensor& grad) { return ad::sum(ad::mul(out, grad)); }

// ---------------------------------------------------------------- recomputing contexts

// The module as it is now with every parameter a constant: same values (shared storage) and
// identities, no gradient leaf. What a context keeps when its backward returns the gradients of
// its inputs only: the recomputation then records no edge into a parameter, so no parameter
// gradient is formed, and the input gradients are those of the trainable module. A module
// without parameters is copied as it is.
template <class M>
M frozen_copy(const M& module) {
  if constexpr (requires { module.inner(); }) return module.inner();
  else return module;
}

// ---------------------------------------------------------------- one-output bridges

// The context of a bridge whose output is one differentiable function of N input tensors,
// `Apply(module, inputs) -> ad::Tensor`: the module as it was at the forward call (frozen), the
// inputs (detached) and the output's shape.
template <class M, std::size_t N, auto Apply>
struct Context {
  M module;
  std::array<ad::Tensor, N> inputs;
  ad::Shape out_shape;
};

// The values of `count` tensors of t's shape (overflow throws MemoryRefusal): the usual term of
// a pass's memory count.
inline std::size_t tensors_like(const ad::Tensor& t, std::size_t count) { return size_product({t.numel(), count}); }

// f() without a graph, its products asking the interrupt probe (ad::StoppableForward): what f
// returns, or the probe's exception (KeyboardInterrupt) when it said stop, all f made dropped. For
// forward calls that change nothing until f has returned.
template <class F>
auto stoppable_forward(F&& f) {
  ad::NoGrad off;
  ad::StoppableForward stop;
  auto r = std::forward<F>(f)();
  if (stop.stopped()) raise_interrupted();
  return r;
}

// f() with the graph as it is (a backward call's recomputation of its pass), its products and
// element-wise operations asking the interrupt probe (ad::StoppableForward): what f returns, or
// KeyboardInterrupt when the probe said stop.
template <class F>
auto recorded_stoppable(F&& f) {
  ad::StoppableForward stop;
  auto r = std::forward<F>(f)();
  if (stop.stopped()) raise_interrupted();
  return r;
}

// forward: Apply without a graph, its products asking the interrupt probe (KeyboardInterrupt when
// it says stop); returns (output, context). Held(module, inputs) counts the
// values the call holds at its peak, the imported inputs included; they must fit in memory
// (require_memory) before Apply runs. A shape that Apply refuses is refused by it, unless the
// call could not be held anyway.
template <class M, std::size_t N, auto Apply, auto Held = nullptr>
pyb::object forward_call(const M& module, std::array<ad::Tensor, N> inputs) {
  if constexpr (Held != nullptr) require_memory(Held(module, inputs), sizeof(double));
  ad::Tensor out = stoppable_forward([&] { return Apply(module, inputs); });
  const ad::Shape shape = out.shape();
  pyb::object capsule = export_tensor(std::move(out));
  return pyb::make_tuple(capsule, make(Context<M, N, Apply>{frozen_copy(module), std::move(inputs), shape}));
}

// backward(grad_output): Apply again over gradient leaves; the gradient of the one input, or the
// tuple of the gradients of all of them in order.
template <class M, std::size_t N, auto Apply>
pyb::object backward_call(Context<M, N, Apply>& self, Args& a) {
  const ad::Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  std::array<ad::Tensor, N> leaves;
  std::vector<Wrt> wrt;
  for (std::size_t k = 0; k < N; ++k) {
    leaves[k] = self.inputs[k].require_grad();
    wrt.emplace_back(&leaves[k]);
  }
  // The pass again, its operations asking the interrupt probe as the forward call's did.
  const ad::Tensor out = recorded_stoppable([&] { return Apply(self.module, leaves); });
  pyb::tuple grads = vjp(out, g, std::span<const Wrt>(wrt));
  if constexpr (N == 1) return grads[0];
  else return grads;
}

// Registers a context class `name` of the bridge class `bridge` with its backward method (the
// second form: the one-output context with backward(grad_output)).
template <class Ctx, auto Backward>
void add_context(pyb::module_& m, const char* name, const char* bridge, std::string_view backward_signature,
                 std::string_view backward_doc) {
  Class<Ctx>(detail::keep(name), {},
             detail::keep(std::string("Backward context of one ") + bridge + ".forward call."))
      .thread_bound()
      .template method<Backward>(backward_signature, backward_doc)
      .add_to(m);
}
template <class M, std::size_t N, auto Apply>
void add_context(pyb::module_& m, const char* name, const char* bridge, std::string_view backward_doc) {
  add_context<Context<M, N, Apply>, backward_call<M, N, Apply>>(m, name, bridge, "backward($self, grad_output)",
                                                                backward_doc);
}

// backward(grad_output) of a one-input bridge through InputGrad(module, input, grad_output): the
// gradient that back-propagating through Apply gives, to the bit, without forming the output
// again (for bridges that return only the input gradient).
template <class M, auto Apply, auto InputGrad>
pyb::object backward_direct(Context<M, 1, Apply>& self, Args& a) {
  const ad::Tensor g = plain_tensor_from_dlpack(a["grad_output"], self.out_shape);
  return export_tensor(stoppable_forward([&] { return InputGrad(self.module, self.inputs[0], g); }));
}
template <class M, auto Apply, auto InputGrad>
void add_direct_context(pyb::module_& m, const char* name, const char* bridge, std::string_view backward_doc) {
  add_context<Context<M, 1, Apply>, backward_direct<M, Apply, InputGrad>>(m, name, bridge, "backward($self, grad_output)",
                                                                           backward_doc);
}

// ---------------------------------------------------------------- checkpoints

inline constexpr const char* kMalformedCheckpoint = "checkpoint deserialization failed: malformed record bytes";

// The bytes of a `bytes` argument (subclasses accepted) where they lie, for as long as the
// argument is held (a bytes object never changes); anything else is the binding layer's TypeError
// naming the argument.
std::span<const std::uint8_t> checkpoint_view(pyb::handle obj, const char* arg = "bytes");
pyb::bytes to_pybytes(const std::vector<std::uint8_t>& b);
// A new bytes object of `size` bytes whose contents the caller writes before anyone else sees it.
pyb::bytes new_pybytes(std::size_t size);
std::span<std::uint8_t> pybytes_buffer(pyb::bytes& b);

// The record of a module with `write(writer)` (the header and then its item) as a new bytes
// object: a counting pass gives its exact length, which must fit in memory (require_memory: the
// record is written straight into the bytes object, its only copy), then the record is written;
// both passes ask the interrupt probe as they go (the probe's exception, KeyboardInterrupt, when
// it says stop; the unfinished bytes are dropped).
template <class Write>
pyb::bytes record_bytes(Write&& write) {
  ad::record::Writer counting = ad::record::Writer::counting();
  write(counting);
  if (counting.stopped()) raise_interrupted();
  const std::size_t size = counting.size();
  require_memory(size, 1);
  pyb::bytes out = new_pybytes(size);
  ad::record::Writer w(pybytes_buffer(out));
  write(w);
  if (w.stopped()) raise_interrupted();
  velk::invariant(w.size() == size, "a record has the length its counting pass gave");
  return out;
}

// state_dict: the header and then the module's record item.
template <class Module>
pyb::bytes state_dict(const Module& module) {
  return record_bytes([&](ad::record::Writer& w) {
    w.header();
    module.write_record(w);
  });
}

// How a refused checkpoint load reads: "checkpoint shape mismatch: {configured} ({error})", or
// "checkpoint shape mismatch: {error}" when `configured` is empty, or, for `LoadRefusal::plain()`,
// the error's own text.
class LoadRefusal {
 public:
  LoadRefusal(std::string configured) : configured_(std::move(configured)) {}  // NOLINT: a text converts
  LoadRefusal(const char* configured) : configured_(configured) {}              // NOLINT: a text converts
  static LoadRefusal plain() {
    LoadRefusal r("");
    r.plain_ = true;
    return r;
  }
  std::string text(const train::TrainError& e) const {
    if (plain_) return e.message();
    return "checkpoint shape mismatch: " + (configured_.empty() ? e.message() : configured_ + " (" + e.message() + ")");
  }

 private:
  std::string configured_;
  bool plain_ = false;
};

// The steps and checks of train::load_checkpoint, under the names the bindings use.
using train::checked_shapes;
using train::load_record_step;
using train::no_further_check;
using train::read_record_step;
using train::validated_shapes;

// load_state_dict, the one load path (train::loaded_checkpoint): decode with `read(module, reader)`
// (any malformed input is ValueError "checkpoint deserialization failed: malformed record bytes";
// bytes after the item are ignored), load the item into a copy with `load(module, item)` (a
// training result of the module) and check the copy with `check(copy)` (a training result). A load
// or check error is ValueError in the words of `refusal`. Returns the loaded copy; `module` is
// never changed.
//
// Memory: the bytes are read where they lie; the parsed values and the new parameters each take
// the values' bytes (counted by a walk over the record that converts nothing), plus `extra_bytes`
// (what the caller builds from the copy before it commits); all of it must fit (require_memory)
// before the decode allocates. The decode and the load ask the interrupt probe as they go (the
// probe's exception, KeyboardInterrupt, when it says stop), so a caller commits the copy only
// after the last ask.
template <class Module, class Check, class Read = decltype(read_record_step),
          class Load = decltype(load_record_step)>
Module loaded_checkpoint(const Module& module, pyb::handle obj, const LoadRefusal& refusal, Check check,
                         Read read = read_record_step, Load load = load_record_step, std::size_t extra_bytes = 0) {
  const std::span<const std::uint8_t> bytes = checkpoint_view(obj);
  const std::size_t values = train::checkpoint_value_bytes(module, bytes, read);
  require_memory(size_sum({size_product({values, 2}), extra_bytes}), 1);
  auto done = [&] {
    ad::StoppableForward stop;  // the load's copies count on it
    return train::loaded_checkpoint(module, bytes, check, read, load);
  }();
  if (done) return std::move(*done);
  if (done.error().interrupted()) raise_interrupted();
  if (const train::TrainError* e = done.error().refusal()) raise_value(refusal.text(*e));
  raise_value(kMalformedCheckpoint);
}

// The same, then `module` replaced by the loaded copy: on any failure it is untouched.
template <class Module, class Check, class Read = decltype(read_record_step),
          class Load = decltype(load_record_step)>
void load_checkpoint(Module& module, pyb::handle obj, const LoadRefusal& refusal, Check check,
                     Read read = read_record_step, Load load = load_record_step) {
  module = loaded_checkpoint(std::as_const(module), obj, refusal, check, read, load);
}

// The frame's layers: checked_shapes, the error named "this layer is configured for {configured_for}".
template <class Module>
void load_checkpoint(Module& module, pyb::handle obj, const std::string& configured_for) {
  load_checkpoint(module, obj, "this layer is configured for " + configured_for, checked_shapes);
}

// The two checkpoint methods of a bridge whose module is the member `Module`, for
//   .method<state_dict_method<&Bridge::module>>("state_dict($self)", ...)
//   .method<load_state_dict_method<&Bridge::module, configured_for>, Borrow::Exclusive>(...)
// with `configured_for(const M&) -> std::string` naming the sizes the bridge is configured for.
template <auto Module>
pyb::object state_dict_method(typename MemberOf<decltype(Module)>::Class& self, Args&) {
  return state_dict(self.*Module);
}
template <auto Module, auto ConfiguredFor>
pyb::object load_state_dict_method(typename MemberOf<decltype(Module)>::Class& self, Args& a) {
  load_checkpoint(self.*Module, a["bytes"], ConfiguredFor(self.*Module));
  return pyb::none();
}

}  // namespace velk::py
