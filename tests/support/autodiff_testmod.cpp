// Test-only module for the tensor library: runs a small program of named ops on NumPy inputs,
// then one backward pass, and returns the value and the gradients; also hosts the C++ side of
// bench/bench_autodiff.py. Never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <functional>
#include <map>
#include <sys/resource.h>
#include <variant>

#include "autodiff/module.hpp"
#include "autodiff/optim.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"

namespace pyb = pybind11;
using namespace velk::ad;

namespace {

using Reg = std::variant<Tensor, IntTensor, BoolTensor>;
using F64Array = pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast>;
using I64Array = pyb::array_t<std::int64_t, pyb::array::c_style | pyb::array::forcecast>;

// Builds a Shape from the array's extents in order; a zero-dimensional array gives an empty shape,
// which the tensor side treats as a scalar.
Shape shape_of(const pyb::array& a) {
  Shape s;
  for (pyb::ssize_t d = 0; d < a.ndim(); ++d) s.push_back(static_cast<std::size_t>(a.shape(d)));
  return s;
}

// Allocates a fresh NumPy array of the tensor's extents and copies numel() doubles from data()
// into it, so the returned array owns its memory and stays valid after the tensor is gone.
pyb::array to_numpy(const Tensor& t) {
  std::vector<pyb::ssize_t> shape(t.shape().begin(), t.shape().end());
  pyb::array_t<double> out(shape);
  std::copy_n(t.data(), t.numel(), out.mutable_data());
  return out;
}
pyb::array to_numpy(const IntTensor& t) {
  std::vector<pyb::ssize_t> shape(t.shape().begin(), t.shape().end());
  pyb::array_t<std::int64_t> out(shape);
  std::copy_n(t.data(), t.numel(), out.mutable_data());
  return out;
}
// Bool elements are copied one at a time, mapping any nonzero stored value to true, instead of
// copying raw memory like the float and int versions.
pyb::array to_numpy(const BoolTensor& t) {
  std::vector<pyb::ssize_t> shape(t.shape().begin(), t.shape().end());
  pyb::array_t<bool> out(shape);
  for (std::size_t i = 0; i < t.numel(); ++i) out.mutable_data()[i] = t.data()[i] != 0;
  return out;
}

// The operands of one program step: pointers to registers, then the float and int arguments. Every
// accessor goes through at() and std::get, so a register index past the list or a register of the
// wrong kind throws instead of reading past the end, and the error reaches Python as an exception.
struct Call {
  std::vector<Reg*> r;
  std::vector<double> f;
  std::vector<std::int64_t> i;
  const Tensor& t(std::size_t k) const { return std::get<Tensor>(*r.at(k)); }
  const IntTensor& it(std::size_t k) const { return std::get<IntTensor>(*r.at(k)); }
  const BoolTensor& bt(std::size_t k) const { return std::get<BoolTensor>(*r.at(k)); }
  // The int arguments double as axes, narrowed to int, and as a whole shape for expand and
  // reshape, where every int becomes one extent in order.
  int ax(std::size_t k) const { return static_cast<int>(i.at(k)); }
  Shape shape() const {
    Shape s;
    for (auto v : i) s.push_back(static_cast<std::size_t>(v));
    return s;
  }
};

// The weight and the optional bias become Params whose gradient tracking copies their tensor's own
// flag, so gradients reach exactly the registers that were built as tracked inputs.
Linear linear_of(const Tensor& w, const Tensor* b) {
  return Linear(Param(w, w.requires_grad()), b ? std::optional<Param>(Param(*b, b->requires_grad())) : std::nullopt);
}

// A function-local static, so the table is built once on first use. Each entry reads its operands
// from the Call and returns a Reg, so ops whose results are int or bool tensors land in the
// matching variant alternative and can feed later int or bool operands.
const std::map<std::string, std::function<Reg(const Call&)>>& op_table() {
  static const std::map<std::string, std::function<Reg(const Call&)>> table = {
      {"add", [](const Call& c) -> Reg { return c.t(0) + c.t(1); }},
      {"sub", [](const Call& c) -> Reg { return c.t(0) - c.t(1); }},
      {"mul", [](const Call& c) -> Reg { return c.t(0) * c.t(1); }},
      {"div", [](const Call& c) -> Reg { return c.t(0) / c.t(1); }},
      {"add_s", [](const Call& c) -> Reg { return c.t(0) + c.f.at(0); }},
      {"sub_s", [](const Call& c) -> Reg { return c.t(0) - c.f.at(0); }},
      {"rsub_s", [](const Call& c) -> Reg { return c.f.at(0) - c.t(0); }},
      {"mul_s", [](const Call& c) -> Reg { return c.t(0) * c.f.at(0); }},
      {"div_s", [](const Call& c) -> Reg { return c.t(0) / c.f.at(0); }},
      {"rdiv_s", [](const Call& c) -> Reg { return c.f.at(0) / c.t(0); }},
      {"neg", [](const Call& c) -> Reg { return -c.t(0); }},
      {"sin", [](const Call& c) -> Reg { return sin(c.t(0)); }},
      {"cos", [](const Call& c) -> Reg { return cos(c.t(0)); }},
      {"tanh", [](const Call& c) -> Reg { return tanh(c.t(0)); }},
      {"exp", [](const Call& c) -> Reg { return exp(c.t(0)); }},
      {"log", [](const Call& c) -> Reg { return log(c.t(0)); }},
      {"erf", [](const Call& c) -> Reg { return erf(c.t(0)); }},
      {"sqrt", [](const Call& c) -> Reg { return sqrt(c.t(0)); }},
      {"abs", [](const Call& c) -> Reg { return abs(c.t(0)); }},
      {"relu", [](const Call& c) -> Reg { return relu(c.t(0)); }},
      {"gelu", [](const Call& c) -> Reg { return gelu(c.t(0)); }},
      {"sigmoid", [](const Call& c) -> Reg { return sigmoid(c.t(0)); }},
      {"wrap_phase", [](const Call& c) -> Reg { return wrap_phase(c.t(0)); }},
      {"remainder", [](const Call& c) -> Reg { return remainder(c.t(0), c.f.at(0)); }},
      {"pow", [](const Call& c) -> Reg { return pow(c.t(0), c.f.at(0)); }},
      {"clamp", [](const Call& c) -> Reg { return clamp(c.t(0), c.f.at(0), c.f.at(1)); }},
      {"clamp_min", [](const Call& c) -> Reg { return clamp_min(c.t(0), c.f.at(0)); }},
      {"clamp_max", [](const Call& c) -> Reg { return clamp_max(c.t(0), c.f.at(0)); }},
      {"eq", [](const Call& c) -> Reg { return eq(c.t(0), c.f.at(0)); }},
      {"masked_fill", [](const Call& c) -> Reg { return masked_fill(c.t(0), c.bt(1), c.f.at(0)); }},
      {"expand", [](const Call& c) -> Reg { return expand(c.t(0), c.shape()); }},
      {"sum", [](const Call& c) -> Reg { return sum(c.t(0)); }},
      {"mean", [](const Call& c) -> Reg { return mean(c.t(0)); }},
      {"sum_dim", [](const Call& c) -> Reg { return sum_dim(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"mean_dim", [](const Call& c) -> Reg { return mean_dim(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"var_dim", [](const Call& c) -> Reg { return var_dim(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"max_dim", [](const Call& c) -> Reg { return max_dim(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"min_dim", [](const Call& c) -> Reg { return min_dim(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"argmax", [](const Call& c) -> Reg { return argmax(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"matmul", [](const Call& c) -> Reg { return matmul(c.t(0), c.t(1)); }},
      {"matmul_nt", [](const Call& c) -> Reg { return matmul_nt(c.t(0), c.t(1)); }},
      {"matmul_tn", [](const Call& c) -> Reg { return matmul_tn(c.t(0), c.t(1)); }},
      {"reshape", [](const Call& c) -> Reg { return reshape(c.t(0), c.shape()); }},
      {"unsqueeze", [](const Call& c) -> Reg { return unsqueeze(c.t(0), c.ax(0)); }},
      {"squeeze", [](const Call& c) -> Reg { return squeeze(c.t(0), c.ax(0)); }},
      {"transpose", [](const Call& c) -> Reg { return transpose(c.t(0), c.ax(0), c.ax(1)); }},
      {"repeat", [](const Call& c) -> Reg { return repeat(c.t(0), c.ax(0), static_cast<std::size_t>(c.i.at(1))); }},
      {"narrow",
       [](const Call& c) -> Reg {
         // The ints are the axis and then two size arguments, passed in that order.
         return narrow(c.t(0), c.ax(0), static_cast<std::size_t>(c.i.at(1)), static_cast<std::size_t>(c.i.at(2)));
       }},
      {"cat",
       [](const Call& c) -> Reg {
         // Every register of the call is an operand and must hold a float tensor; the first int is
         // the axis.
         std::vector<Tensor> parts;
         for (std::size_t k = 0; k < c.r.size(); ++k) parts.push_back(c.t(k));
         return cat(parts, c.ax(0));
       }},
      {"identity", [](const Call& c) -> Reg { return identity(c.t(0)); }},
      {"detach", [](const Call& c) -> Reg { return c.t(0).detach(); }},
      {"gather", [](const Call& c) -> Reg { return gather(c.t(0), c.ax(0), c.it(1)); }},
      {"gather_int", [](const Call& c) -> Reg { return gather(c.it(0), c.ax(0), c.it(1)); }},
      {"index_select", [](const Call& c) -> Reg { return index_select(c.t(0), c.ax(0), c.it(1)); }},
      {"scatter", [](const Call& c) -> Reg { return scatter(c.t(0), c.ax(0), c.it(1), c.t(2)); }},
      {"scatter_int", [](const Call& c) -> Reg { return scatter(c.it(0), c.ax(0), c.it(1), c.it(2)); }},
      {"argsort", [](const Call& c) -> Reg { return argsort(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"sort", [](const Call& c) -> Reg { return sort(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"topk_values", [](const Call& c) -> Reg { return topk(c.t(0), static_cast<std::size_t>(c.i.at(0)), c.ax(1)).first; }},
      {"topk_indices", [](const Call& c) -> Reg { return topk(c.t(0), static_cast<std::size_t>(c.i.at(0)), c.ax(1)).second; }},
      {"rsqrt", [](const Call& c) -> Reg { return rsqrt(c.t(0)); }},
      {"softplus", [](const Call& c) -> Reg { return softplus(c.t(0)); }},
      {"maximum", [](const Call& c) -> Reg { return maximum(c.t(0), c.t(1)); }},
      {"minimum", [](const Call& c) -> Reg { return minimum(c.t(0), c.t(1)); }},
      {"where", [](const Call& c) -> Reg { return where(c.bt(0), c.t(1), c.t(2)); }},
      {"eq_t", [](const Call& c) -> Reg { return eq(c.t(0), c.t(1)); }},
      {"ne", [](const Call& c) -> Reg { return ne(c.t(0), c.t(1)); }},
      {"lt", [](const Call& c) -> Reg { return lt(c.t(0), c.t(1)); }},
      {"le", [](const Call& c) -> Reg { return le(c.t(0), c.t(1)); }},
      {"gt", [](const Call& c) -> Reg { return gt(c.t(0), c.t(1)); }},
      {"ge", [](const Call& c) -> Reg { return ge(c.t(0), c.t(1)); }},
      {"stack",
       [](const Call& c) -> Reg {
         // As with cat: all registers are the parts, and the first int is the axis.
         std::vector<Tensor> parts;
         for (std::size_t k = 0; k < c.r.size(); ++k) parts.push_back(c.t(k));
         return stack(parts, c.ax(0));
       }},
      // ints: size, axis, piece
      {"split", [](const Call& c) -> Reg { return split(c.t(0), static_cast<std::size_t>(c.i.at(0)), c.ax(1)).at(c.i.at(2)); }},
      // ints: axis, piece, sizes...
      {"split_sizes",
       [](const Call& c) -> Reg {
         // Ints from the third on are the piece sizes. For example ints [1, 0, 2, 3] split axis 1
         // into pieces of 2 and 3 and return piece 0.
         std::vector<std::size_t> sizes(c.i.begin() + 2, c.i.end());
         return split(c.t(0), sizes, c.ax(0)).at(c.i.at(1));
       }},
      {"split_count", [](const Call& c) -> Reg {
         // Returns the number of pieces as a scalar float tensor, so the count can be compared
         // from Python like any other value.
         return Tensor::scalar(static_cast<double>(split(c.t(0), static_cast<std::size_t>(c.i.at(0)), c.ax(1)).size()));
       }},
      {"norm_dim", [](const Call& c) -> Reg { return norm_dim(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"logsumexp", [](const Call& c) -> Reg { return logsumexp(c.t(0), c.ax(0), c.i.at(1) != 0); }},
      {"softmax", [](const Call& c) -> Reg { return softmax(c.t(0), c.ax(0)); }},
      {"log_softmax", [](const Call& c) -> Reg { return log_softmax(c.t(0), c.ax(0)); }},
      {"linear", [](const Call& c) -> Reg { return linear_of(c.t(1), c.r.size() > 2 ? &c.t(2) : nullptr).forward(c.t(0)); }},
      {"layernorm",
       [](const Call& c) -> Reg {
         // Registers are x, gamma and beta; the first float is passed as the norm's third
         // constructor argument.
         LayerNorm ln(Param(c.t(1), c.t(1).requires_grad()), Param(c.t(2), c.t(2).requires_grad()), c.f.at(0));
         return ln.forward(c.t(0));
       }},
      {"gru",
       [](const Call& c) -> Reg {
         // x, h, then weight and bias of update input/hidden, reset input/hidden, new input/hidden
         auto lin = [&](std::size_t k) { return linear_of(c.t(k), &c.t(k + 1)); };
         // The hidden size is taken from the last extent of h, register 1; registers 2 to 13 are
         // consumed in weight-bias pairs.
         Gru g(lin(2), lin(4), lin(6), lin(8), lin(10), lin(12), c.t(1).dim(-1));
         return g.forward(c.t(0), c.t(1));
       }},
  };
  return table;
}

// program: list of (op, [registers], [floats], [ints]); registers start with the float inputs,
// then the int inputs, then the bool inputs. Returns (value, [gradient or None per float input]).
pyb::tuple run(const pyb::list& program, const std::vector<F64Array>& inputs, const std::vector<bool>& tracks,
               const std::vector<I64Array>& int_inputs, const std::optional<F64Array>& grad_output, int repeats) {
  // Reserving room for every input and every op result means no push_back below reallocates, so
  // the register pointers gathered into a Call keep pointing at live elements.
  std::vector<Reg> regs;
  regs.reserve(inputs.size() + int_inputs.size() + program.size());
  // Float inputs take registers 0 to F-1 in order; an input becomes a gradient leaf only where its
  // flag is set, and a flag list shorter than the inputs leaves the rest untracked.
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto& a = inputs[k];
    Tensor t = Tensor::from_span(shape_of(a), {a.data(), static_cast<std::size_t>(a.size())});
    regs.emplace_back(k < tracks.size() && tracks[k] ? t.require_grad() : t);
  }
  // Int inputs follow the float ones, and each op's result is appended after them, so a program
  // refers to earlier results by their position in this one list.
  for (const auto& a : int_inputs)
    regs.emplace_back(IntTensor::from_vec(shape_of(a), std::vector<std::int64_t>(a.data(), a.data() + a.size())));
  // Each item is (name, register indices, floats, ints); an unknown name throws
  // std::invalid_argument, which pybind11 turns into a Python ValueError.
  for (const auto& item : program) {
    auto tup = item.cast<pyb::tuple>();
    Call c;
    for (auto k : tup[1].cast<std::vector<std::size_t>>()) c.r.push_back(&regs.at(k));
    c.f = tup[2].cast<std::vector<double>>();
    c.i = tup[3].cast<std::vector<std::int64_t>>();
    const auto name = tup[0].cast<std::string>();
    auto it = op_table().find(name);
    if (it == op_table().end()) throw std::invalid_argument("unknown op " + name);
    regs.push_back(it->second(c));
  }
  // The last register is the program's value, so with an empty program it is the last input.
  const Reg& out = regs.back();
  pyb::list grads;
  pyb::object value;
  std::visit([&](const auto& v) { value = to_numpy(v); }, out);
  // Gradients are computed only when the value is a float tensor; an int or bool value returns an
  // empty gradient list.
  if (const Tensor* root = std::get_if<Tensor>(&out)) {
    std::optional<Gradients> g;
    // The backward pass runs max(repeats, 1) times on the same root, and only the last pass's
    // gradients are kept and reported.
    for (int rep = 0; rep < std::max(repeats, 1); ++rep) {
      if (grad_output) {
        Tensor go = Tensor::from_span(shape_of(*grad_output), {grad_output->data(), static_cast<std::size_t>(grad_output->size())});
        g = backward(*root, go);
      } else if (root->numel() == 1) {
        g = backward(*root);
      }
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      // Each float input's gradient is looked up by its register's tensor; an untracked input, or
      // one the root does not depend on, yields None.
      std::optional<Tensor> gk = g ? g->get(std::get<Tensor>(regs[k])) : std::nullopt;
      grads.append(gk ? to_numpy(*gk) : pyb::object(pyb::none()));
    }
  }
  return pyb::make_tuple(value, grads);
}

// Adam over `steps` rounds: params[k] is stepped with grads[step][k] (None: no gradient that
// round). Returns the final values and each parameter's step count.
pyb::tuple adam_run(const std::vector<F64Array>& params, const std::vector<std::vector<std::optional<F64Array>>>& grads,
                    double lr, double grad_clip) {
  // One optimizer over all rounds; a round whose entry for a parameter is None skips that
  // parameter, so step counts can differ between parameters.
  Adam opt(AdamConfig{.grad_clip = grad_clip});
  std::vector<Param> ps;
  for (const auto& a : params)
    ps.emplace_back(Tensor::from_span(shape_of(a), {a.data(), static_cast<std::size_t>(a.size())}));
  for (const auto& round : grads)
    for (std::size_t k = 0; k < ps.size(); ++k)
      if (const auto& g = round.at(k)) ps[k] = opt.step(ps[k], {g->data(), static_cast<std::size_t>(g->size())}, lr);
  pyb::list values, counts;
  for (const Param& p : ps) {
    values.append(to_numpy(p.val()));
    // A parameter that was never stepped has no optimizer state, so its count is reported as 0.
    const AdamState* st = opt.state(p.id());
    counts.append(st ? st->t : 0);
  }
  return pyb::make_tuple(values, counts);
}

// One Adam step of a module's parameters from a backward pass of sum(w * x) (x fixed): only the
// parameters that reach the loss are stepped.
pyb::list adam_module_step(const F64Array& w0, const F64Array& w1, bool use_second, double lr) {
  // The clip is set very high so the gradients of this small loss pass through the clipping step
  // unchanged.
  Adam opt(AdamConfig{.grad_clip = 1e9});
  Linear lin(Param(Tensor::from_span(shape_of(w0), {w0.data(), static_cast<std::size_t>(w0.size())})),
             Param(Tensor::from_span(shape_of(w1), {w1.data(), static_cast<std::size_t>(w1.size())})));
  // With use_second false the output is built from the weight alone, so the bias never enters the
  // graph and has no gradient from this backward pass.
  Tensor y = use_second ? lin.forward(Tensor::ones({1, lin.d_in()})) : matmul(Tensor::ones({1, lin.d_in()}), lin.weight.val());
  Gradients g = backward(sum(y));
  pyb::list stepped;
  // The list holds each parameter's step result in for_each_param order, then the final weight and
  // bias values.
  lin.for_each_param([&](Param& p) { stepped.append(opt.step(p, g, lr)); });
  stepped.append(to_numpy(lin.weight.val()));
  stepped.append(to_numpy(lin.bias->val()));
  return stepped;
}

// The shape and element count of a constant built from a shape and values (element-count checks).
pyb::tuple from_vec(const std::vector<std::size_t>& shape, const std::vector<double>& values) {
  // An element count that overflows size_t here surfaces as std::length_error, which the
  // translator registered in the module turns into MemoryError.
  const Tensor t = Tensor::from_vec(shape, values);
  return pyb::make_tuple(t.shape(), t.numel());
}

// Wraps x in a scalar tensor and reads the single result back with item().
double sigmoid_scalar(double x) { return sigmoid(Tensor::scalar(x)).item(); }

// ---- benchmarks (timed in C++, seconds per iteration) -----------------------------------------

template <class F>
double time_it(int reps, F&& f) {
  // One untimed call first, then reps timed calls; the total wall time is divided by reps to give
  // seconds per call.
  f();  // warm-up
  const auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; ++r) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count() / reps;
}

// Deterministic values, the same on every run: element i is scale * sin(0.37 i + 0.1), so element
// 0 is about 0.0998 * scale.
std::vector<double> det_values(std::size_t n, double scale) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.37 * static_cast<double>(i) + 0.1);
  return v;
}

// (a) 50 element-wise ops on [32, 64], forward + backward. cheap: only products and sums
// (per-op overhead); otherwise sin and tanh among them (libm time dominates).
double bench_chain(int reps, bool cheap) {
  // Only x is a leaf; c has shape [1, 64] and broadcasts over the 32 rows, and y * x in every
  // round makes the gradient of x accumulate over many paths.
  Tensor x = Tensor::leaf({32, 64}, det_values(32 * 64, 0.5));
  Tensor c = Tensor::from_vec({1, 64}, det_values(64, 0.3));
  return time_it(reps, [&] {
    Tensor y = x;
    for (int k = 0; k < 10; ++k) {
      y = cheap ? y * 1.01 : sin(y);
      y = y * 0.9;
      y = y + c;
      y = cheap ? y - 0.5 : tanh(y);
      y = y * x;
    }
    Gradients g = backward(sum(y));
    return g.size();
  });
}

// (b) resonance-layer-like loop: B = 32, N = 64, D = 256, 10 steps.
double resonance_step_loop(std::size_t B, std::size_t N, std::size_t D, int steps) {
  // x is a plain constant, so the gradients counted at the end belong only to the five leaf
  // tensors below.
  Tensor x = Tensor::from_vec({B, D}, det_values(B * D, 1.0));
  Tensor proj = Tensor::leaf({D, N}, det_values(D * N, 0.05));
  Tensor coupling = Tensor::leaf({N, N}, det_values(N * N, 0.1));
  Tensor modulation = Tensor::leaf({N, N}, det_values(N * N, 0.01));
  Tensor decay = Tensor::leaf({N}, std::vector<double>(N, 0.1));
  Tensor base = Tensor::leaf({N}, det_values(N, 1.0));
  const double dt = 0.01;
  // Ones everywhere except the diagonal, so no oscillator couples to itself.
  Tensor mask = Tensor::ones({N, N}) - Tensor::eye(N);
  Tensor drive = matmul(x, proj);
  Tensor phase = wrap_phase(drive);
  Tensor amp = clamp_min(abs(drive), 1e-6);
  // The base frequency is copied to every batch row, giving freq the shape [B, N].
  Tensor freq = repeat(unsqueeze(base, 0), 0, B);
  const double norm = 1.0 / std::sqrt(static_cast<double>(N));
  for (int s = 0; s < steps; ++s) {
    Tensor K = (coupling * mask) * norm;
    Tensor d = unsqueeze(phase, 1) - unsqueeze(phase, 2);  // [B, N, N]: theta_j - theta_i
    Tensor S = sin(d), C = cos(d);
    // Amplitudes unsqueezed on axis 1 weight each term by the amplitude of oscillator j, and
    // sum_dim over axis 2 sums over j, leaving [B, N].
    Tensor a = unsqueeze(amp, 1);
    Tensor sc = sum_dim((K * S) * a, 2, false);
    Tensor cc = sum_dim((K * C) * a, 2, false);
    Tensor mc = sum_dim((modulation * S) * a, 2, false);
    Tensor nphase = wrap_phase(phase + (freq + sc) * dt);
    // Amplitude is a decay term plus cosine coupling, integrated with step dt and kept within
    // [1e-6, 10].
    Tensor namp = clamp(amp + ((neg(unsqueeze(decay, 0)) * amp) + cc) * dt, 1e-6, 10.0);
    Tensor nfreq = freq + mc * (dt * 0.01);
    phase = nphase;
    amp = namp;
    freq = nfreq;
  }
  // One backward pass from the final amplitudes through all steps; the returned number is how many
  // gradients it produced.
  Gradients g = backward(sum(amp));
  return static_cast<double>(g.size());
}

double bench_resonance(int reps, std::size_t B, std::size_t N, std::size_t D, int steps) {
  return time_it(reps, [&] { return resonance_step_loop(B, N, D, steps); });
}

// (c) [n, n] x [n, n] product, forward + backward.
double bench_matmul(int reps, std::size_t n) {
  // Two leaves, so the backward pass of sum(a b) yields gradients for both operands.
  Tensor a = Tensor::leaf({n, n}, det_values(n * n, 1.0));
  Tensor b = Tensor::leaf({n, n}, det_values(n * n, 0.5));
  return time_it(reps, [&] {
    Gradients g = backward(sum(matmul(a, b)));
    return g.size();
  });
}

// Peak resident set size of this process; Linux reports ru_maxrss in kibibytes.
long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

PYBIND11_MODULE(_velk_adtest, m) {
  pyb::register_exception<velk::Panic>(m, "Panic");
  // The Python argument "requires" fills the per-input tracking flags; int inputs, output gradient
  // and repeats have defaults.
  m.def("run", &run, pyb::arg("program"), pyb::arg("inputs"), pyb::arg("requires"), pyb::arg("int_inputs") = std::vector<I64Array>{},
        pyb::arg("grad_output") = std::nullopt, pyb::arg("repeats") = 1);
  m.def("sigmoid_scalar", &sigmoid_scalar);
  m.def("adam_run", &adam_run);
  m.def("adam_module_step", &adam_module_step);
  m.def("from_vec", &from_vec);
  // As at the extension's boundary: an element count past size_t is a memory error.
  pyb::register_exception_translator([](std::exception_ptr p) {
    // Only std::length_error is translated here; any other exception escapes this translator and
    // goes on to pybind11's other translators.
    try {
      if (p) std::rethrow_exception(p);
    } catch (const std::length_error& e) {
      PyErr_SetString(PyExc_MemoryError, e.what());
    }
  });
  m.def("bench_chain", &bench_chain);
  m.def("bench_resonance", &bench_resonance);
  m.def("resonance_once", &resonance_step_loop);
  m.def("bench_matmul", &bench_matmul);
  m.def("max_rss_kib", &max_rss_kib);
  m.def("set_parallel", &set_parallel);
}
