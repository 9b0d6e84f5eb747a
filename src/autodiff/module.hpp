// Parameters, the module frame and the standard modules of the tensor library: Linear,
// LayerNorm, Dropout, Gru.
//
// A Param is an immutable value: a tensor (a gradient leaf when trainable, a plain value when
// frozen or inner), a 64-bit identity and the trainable flag. Replacing a parameter means building
// a new Param (`with_value`, `loaded`) and assigning it to the module's public field.
// Modules are plain values with public fields in record order; copying a module is `clone`
// (parameters keep identities and share storage and leaves). `inner` gives a copy whose parameters
// are plain values (no graph), for evaluation and export.
//
// A module lists its fields once, in a static `fields` visitor over itself (const or mutable):
//
//   struct Gate : ad::Module<Gate> {
//     ad::Param weight, bias;
//     std::size_t n = 0;
//     template <class Self, class V> static void fields(Self& m, V& v) {
//       v.param("weight", m.weight, ad::Shape{m.n});   // a shape the configuration fixes
//       v.param("bias", m.bias, ad::Shape{m.n});
//       v.constant();                                  // one record constant
//     }
//   };
//
// and `Module<M>` derives from that list, in declaration order: `for_each_param` (read-only and
// mutable), `clone`, `shape_mismatch` (the first tensor whose shape differs from what the
// configuration fixes), `write_record`, and the checkpoint steps `read_record` (decode, using
// the module for the ranks) and `load_record` (into a copy). The field kinds are
//   v.param(name, Param&, Shape)          shape fixed by the configuration (checked)
//   v.param(name, Param&, Rank{r})        rank fixed, extents free
//   v.optional(name, std::optional<Param>&, Rank{r})
//   v.module(name, Sub&)                  a nested module (its own fields, in place)
//   v.constant()                          a record constant
//
// A load refuses an optional parameter present on one side only (ShapeMismatch, the missing side
// given as []), unless the module being loaded declares
//   static constexpr bool kKeepsCommonOptionals = true;
// in which case the loaded copy has each optional parameter (a linear layer's bias, say) only
// where both the module and the record have one, throughout its nested modules (and wherever such
// a module is nested itself).
//
//   Linear lin(Param(Tensor::from_vec({3, 2}, w)), Param(Tensor::from_vec({2}, b)));
//   Tensor y = lin.forward(x);                  // x [..., 3] -> [..., 2]
//   lin.for_each_param([](const Param& p) { ... p.id(), p.val(), p.shape() ... });
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"

namespace velk::ad {

// A fresh parameter identity from this thread's OS-seeded generator (never from a Seed).
std::uint64_t new_param_id();

class Param {
 public:
  Param() = default;
  // A new parameter with a fresh identity. Trainable unless `trainable` is false: a gradient leaf
  // passed in is adopted as the parameter's leaf (its gradients are the parameter's); any other
  // tensor becomes a new leaf sharing its storage. Not trainable: the value as a plain tensor.
  explicit Param(const Tensor& value, bool trainable = true);
  // Explicit identity (record loading).
  Param(const Tensor& value, std::uint64_t id, bool trainable);

  const Tensor& val() const { return value_; }
  std::uint64_t id() const { return id_; }
  const Shape& shape() const { return value_.shape(); }
  bool requires_grad() const { return trainable_; }

  // Same identity and value, no gradient (the value becomes a plain tensor).
  Param frozen() const;
  // Same identity, plain value, not trainable: for evaluation copies.
  Param inner() const { return frozen(); }
  // Same identity and trainable setting, new value (a fresh leaf when trainable).
  Param with_value(const Tensor& value) const;
  // Value and identity taken over (from a record), keeping this parameter's trainable setting.
  Param loaded(const Tensor& value, std::uint64_t id) const;

 private:
  Tensor value_;
  std::uint64_t id_ = 0;
  bool trainable_ = false;
};

// ---- the module frame ----------------------------------------------------------------------

// A parameter whose rank is fixed but whose extents are free.
struct Rank {
  std::size_t rank;
};

// A tensor whose shape differs from the one the configuration fixes (or a bias present on one
// side of a load only, the missing side given as []).
struct ShapeMismatch {
  std::string_view name;
  Shape expected, actual;
};

// A module's record item: its parameters in field order, an absent optional as nullopt.
struct ModuleRecord {
  std::vector<std::optional<record::ParamRecord>> params;
  friend bool operator==(const ModuleRecord&, const ModuleRecord&) = default;
};

// One parameter as a record (identity, shape, float64 values) and back: the loaded parameter
// takes the record's values and identity and keeps its own trainable setting. Inside a
// StoppableForward scope the load counts the values it copies on the scope's counter; once the
// scope is stopped it copies nothing more and returns `p` as it is (the caller drops the module).
record::ParamRecord param_record(const Param& p);
Param load_param_record(const Param& p, const record::ParamRecord& r);

namespace frame {

inline std::size_t rank_of(const Shape& s) { return s.size(); }
inline std::size_t rank_of(Rank r) { return r.rank; }

template <class Sub, class V>
void visit(Sub& m, V& v) {
  std::remove_const_t<Sub>::fields(m, v);
}

template <class F>
struct EachParam {
  F& f;
  template <class P, class S> void param(std::string_view, P& p, const S&) { f(p); }
  template <class O> void optional(std::string_view, O& p, Rank) {
    if (p) f(*p);
  }
  template <class Sub> void module(std::string_view, Sub& m) { visit(m, *this); }
  void constant() {}
};

struct CheckShapes {
  std::optional<ShapeMismatch> found;
  void param(std::string_view name, const Param& p, const Shape& expected) {
    if (!found && p.shape() != expected) found = ShapeMismatch{name, expected, p.shape()};
  }
  void param(std::string_view, const Param&, Rank) {}
  void optional(std::string_view, const std::optional<Param>&, Rank) {}
  template <class Sub> void module(std::string_view, Sub& m) { visit(m, *this); }
  void constant() {}
};

struct Write {
  record::Writer& w;
  template <class S> void param(std::string_view, const Param& p, const S&) { w.param(p.id(), p.val().values(), p.shape()); }
  void optional(std::string_view, const std::optional<Param>& p, Rank) {
    w.option_tag(p.has_value());
    if (p) w.param(p->id(), p->val().values(), p->shape());
  }
  template <class Sub> void module(std::string_view, Sub& m) { visit(m, *this); }
  void constant() { w.constant(); }
};

struct Read {
  record::Reader& r;
  ModuleRecord& out;
  std::optional<record::DecodeError> error;
  template <class S> void param(std::string_view, const Param&, const S& spec) {
    if (error) return;
    auto p = r.param(rank_of(spec));
    if (!p) error = std::move(p.error());
    else out.params.emplace_back(std::move(*p));
  }
  void optional(std::string_view, const std::optional<Param>&, Rank spec) {
    if (error) return;
    auto p = r.optional_param(spec.rank);
    if (!p) error = std::move(p.error());
    else out.params.push_back(std::move(*p));
  }
  template <class Sub> void module(std::string_view, Sub& m) { visit(m, *this); }
  void constant() {
    if (!error) r.constant();
  }
};

struct Records {
  ModuleRecord& out;
  template <class S> void param(std::string_view, const Param& p, const S&) { out.params.emplace_back(param_record(p)); }
  void optional(std::string_view, const std::optional<Param>& p, Rank) {
    if (p) out.params.emplace_back(param_record(*p));
    else out.params.emplace_back(std::nullopt);
  }
  template <class Sub> void module(std::string_view, Sub& m) { visit(m, *this); }
  void constant() {}
};

template <class M>
constexpr bool keeps_common_optionals() {
  if constexpr (requires { M::kKeepsCommonOptionals; }) return M::kKeepsCommonOptionals;
  else return false;
}

struct Load {
  const ModuleRecord& in;
  bool keep_common = false;  // an optional present on one side only is dropped, not refused
  std::size_t next = 0;
  std::optional<ShapeMismatch> error;
  template <class S> void param(std::string_view, Param& p, const S&) {
    if (!error) p = load_param_record(p, *in.params.at(next++));
  }
  void optional(std::string_view name, std::optional<Param>& p, Rank) {
    if (error) return;
    const std::optional<record::ParamRecord>& r = in.params.at(next++);
    if (p.has_value() != r.has_value()) {
      if (keep_common) p.reset();
      else error = ShapeMismatch{name, p ? p->shape() : Shape{}, r ? r->shape : Shape{}};
      return;
    }
    if (p) p = load_param_record(*p, *r);
  }
  // A nested module that keeps common optionals does so wherever it stands.
  template <class Sub> void module(std::string_view, Sub& m) {
    const bool outer = keep_common;
    keep_common = outer || keeps_common_optionals<Sub>();
    visit(m, *this);
    keep_common = outer;
  }
  void constant() {}
};

}  // namespace frame

// The operations every module derives from its field list (see the top of this file).
template <class M>
struct Module {
  template <class F> void for_each_param(F&& f) const {
    frame::EachParam<F> v{f};
    frame::visit(self(), v);
  }
  template <class F> void for_each_param(F&& f) {
    frame::EachParam<F> v{f};
    frame::visit(static_cast<M&>(*this), v);
  }
  // Parameters keep identities and share values and leaves; constants are copied.
  M clone() const { return self(); }
  // A copy whose parameters are plain values (no graph), for evaluation and export.
  M inner() const {
    M out = self();
    out.for_each_param([](Param& p) { p = p.inner(); });
    return out;
  }
  // The first tensor, in field order, whose shape is not the one the configuration fixes.
  std::optional<ShapeMismatch> shape_mismatch() const {
    frame::CheckShapes v;
    frame::visit(self(), v);
    return v.found;
  }
  void write_record(record::Writer& w) const {
    frame::Write v{w};
    frame::visit(self(), v);
  }
  // The record item in memory: one entry per parameter field, an absent optional as nullopt (the
  // layout read_record produces and load_record takes).
  ModuleRecord record() const {
    ModuleRecord out;
    frame::Records v{out};
    frame::visit(self(), v);
    return out;
  }
  // Decodes this module's record item (the ranks come from the fields).
  record::Decoded<ModuleRecord> read_record(record::Reader& r) const {
    ModuleRecord out;
    frame::Read v{r, out, std::nullopt};
    frame::visit(self(), v);
    if (v.error) return std::unexpected(std::move(*v.error));
    return out;
  }
  // A copy with every parameter loaded from the item (values and identities, trainable settings
  // kept) and constants kept. No shape check beyond the presence of optional parameters (see the
  // top of this file).
  std::expected<M, ShapeMismatch> load_record(const ModuleRecord& item) const {
    M out = self();
    frame::Load v{item, frame::keeps_common_optionals<M>(), 0, std::nullopt};
    frame::visit(out, v);
    if (v.error) return std::unexpected(std::move(*v.error));
    invariant(v.next == item.params.size(), "a record item read for this module holds one entry per field");
    return out;
  }

 private:
  const M& self() const { return static_cast<const M&>(*this); }
};

// y = x . W + b over the last axis; weight held input-major [d_in, d_out], optional bias [d_out].
struct Linear : Module<Linear> {
  Param weight;
  std::optional<Param> bias;

  Linear() = default;
  Linear(Param weight, std::optional<Param> bias);

  std::size_t d_in() const { return weight.shape().at(0); }
  std::size_t d_out() const { return weight.shape().at(1); }
  Tensor forward(const Tensor& x) const;  // x [..., d_in] -> [..., d_out]
  Linear frozen() const { return inner(); }

  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("weight", m.weight, Rank{2});
    v.optional("bias", m.bias, Rank{1});
  }
};

// Rows [r0, r1) of a layer normalisation (x, out: rows of n) with LayerNorm's formula and order:
// mean = sum / n, c = x - mean, var = sum(c * c) / n, z = c / sqrt(var + eps), out = z * gamma +
// beta, each sum a chain in order along its row (the chains of a few rows run side by side). z and
// 1 / sqrt(var + eps) are kept per row when xhat and inv are given, the mean and sqrt(var + eps)
// when mean_out and sd_out are (for a fused backward pass).
void layer_norm_rows(const double* x, std::size_t r0, std::size_t r1, std::size_t n, double eps, const double* gamma,
                     const double* beta, double* out, double* xhat, double* inv, double* mean_out = nullptr,
                     double* sd_out = nullptr);

// Layer normalisation over the last axis: ((x - mean) / sqrt(var + eps)) * gamma + beta, with
// mean = mean_dim(x), var = population variance (sum of squared deviations / n).
struct LayerNorm : Module<LayerNorm> {
  Param gamma;
  Param beta;
  double eps = 1e-5;

  LayerNorm() = default;
  LayerNorm(Param gamma, Param beta, double eps);
  static LayerNorm init(std::size_t d, double eps = 1e-5);  // gamma ones, beta zeros, trainable

  // Without a graph to record, the same values in one pass over each group of rows.
  Tensor forward(const Tensor& x) const;

  // Scale, shift, then one constant (epsilon).
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.param("gamma", m.gamma, Rank{1});
    v.param("beta", m.beta, Rank{1});
    v.constant();
  }
};

// Dropout with probability p (constant): identity at p == 0, drawing nothing.
struct Dropout {
  double p = 0.0;
  Tensor forward(const Tensor& x, bool training = true) const { return dropout(x, p, training); }
};

// Gated recurrent unit, one step per call. Gates in record order: update, reset, new; each with an
// input transform Linear(n_in, n_hidden) and a hidden transform Linear(n_hidden, n_hidden).
//   z = sigmoid(in_z(x) + hid_z(h)); r = sigmoid(in_r(x) + hid_r(h));
//   n = tanh(in_n(x) + hid_n(r * h));   (the hidden bias of the new gate is not scaled by r)
//   h' = n * (1 - z) + z * h
struct Gru : Module<Gru> {
  Linear update_input, update_hidden;
  Linear reset_input, reset_hidden;
  Linear new_input, new_hidden;
  std::size_t d_hidden = 0;

  Gru() = default;
  Gru(Linear update_input, Linear update_hidden, Linear reset_input, Linear reset_hidden,
      Linear new_input, Linear new_hidden, std::size_t d_hidden);

  // x [..., n_in], h [..., n_hidden] (same leading shape) -> [..., n_hidden].
  Tensor forward(const Tensor& x, const Tensor& h) const;

  // The six linear layers in record order, then one constant (the hidden width).
  template <class Self, class V> static void fields(Self& m, V& v) {
    v.module("update_input", m.update_input);
    v.module("update_hidden", m.update_hidden);
    v.module("reset_input", m.reset_input);
    v.module("reset_hidden", m.reset_hidden);
    v.module("new_input", m.new_input);
    v.module("new_hidden", m.new_hidden);
    v.constant();
  }
};

}  // namespace velk::ad
