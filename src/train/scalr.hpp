// The oscillator-aware optimizers' shared frame (step feedback, validation rules, state-load
// error, JSON helpers), and Scalr: stochastic gradient descent on one 1-D parameter whose
// learning rate is scaled by the Kuramoto order parameter r of the oscillator population, with
// an optional warm-up, an optional adaptive floor of the scale, and a damping of the rate
// whenever r oscillates.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "autodiff/tensor.hpp"
#include "train/error.hpp"
#include "base/json_record.hpp"
#include "base/interrupt.hpp"
#include "base/memory.hpp"

namespace velk::train::optim {

// The feedback of one step: the order parameter (Scalr, SyncGd), or phase and amplitude
// batches [batch, n] given together (Rip).
struct StepFeedback {
  std::optional<double> order_parameter;
  std::optional<ad::Tensor> phase;
  std::optional<ad::Tensor> amplitude;
};

// Finite and not below zero (both zeros and subnormals pass).
inline bool non_negative(double x) { return std::isfinite(x) && !(x < 0.0); }
// Finite and above zero.
inline bool positive(double x) { return std::isfinite(x) && x > 0.0; }
inline bool unit_interval(double x) { return std::isfinite(x) && x >= 0.0 && x <= 1.0; }

// A failed load_state_dict: the JSON text could not be read (the reader's description), or the
// values read failed the constructor's tests, or the interrupt probe said stop while it was read
// (`interrupted`).
struct StateError {
  std::variant<std::string, TrainError> cause;
  bool interrupted = false;
  std::string message() const {
    if (const auto* text = std::get_if<std::string>(&cause))
      return "optimizer state deserialization failed: " + *text;
    return std::get<TrainError>(cause).message();
  }
};

// A double of a state: any JSON number, null reading as NaN (the writer's form of a non-finite
// value), so that every written state reads back.
inline bool read_f64(json::RecordReader& r, double& out) {
  std::optional<double> v;
  if (!r.optional_f64(v)) return false;
  out = v.value_or(std::numeric_limits<double>::quiet_NaN());
  return true;
}
inline bool read_f64_list(json::RecordReader& r, std::vector<double>& out) {
  return r.list(out, [&](double& v) { return read_f64(r, v); });
}

// One field of a serialised state: its JSON key and its member. A state's fields are listed once,
// in field order, and that one list both writes and reads the state.
template <class S>
struct StateField {
  json::Field key;
  std::variant<double S::*, std::uint64_t S::*, bool S::*, std::optional<double> S::*, std::vector<double> S::*>
      member;
};

// The state as a JSON object, its fields in order; nullopt when the interrupt probe said stop
// while its lists were written. Before anything is written, the text (at most 25 bytes a double,
// the keys aside) and the caller's one copy of it must fit in memory (require_memory).
template <class S, std::size_t N>
std::optional<std::string> write_state(const StateField<S> (&fields)[N], const S& s) {
  std::size_t bound = 64;
  for (const StateField<S>& f : fields) {
    bound = size_sum({bound, std::string_view(f.key.name).size(), 32});
    if (const auto* m = std::get_if<std::vector<double> S::*>(&f.member))
      bound = size_sum({bound, size_product({(s.**m).size(), 25})});
  }
  require_memory(size_product({bound, 2}), 1);
  json::RecordWriter w;
  w.reserve(bound);
  w.begin_object();
  for (const StateField<S>& f : fields) {
    w.key(f.key.name);
    std::visit(
        [&](auto m) {
          using V = std::remove_cvref_t<decltype(s.*m)>;
          if constexpr (std::is_same_v<V, double>) w.f64(s.*m);
          else if constexpr (std::is_same_v<V, std::uint64_t>) w.u64(s.*m);
          else if constexpr (std::is_same_v<V, bool>) w.boolean(s.*m);
          else if constexpr (std::is_same_v<V, std::optional<double>>) w.optional_f64(s.*m);
          else w.f64_list(s.*m);
        },
        f.member);
  }
  w.end_object();
  if (w.stopped()) return std::nullopt;
  return std::move(w).take();
}

// Replaces `into` with the state in `text` (the record `name`) when it reads whole and passes
// `check`; else `into` stays as it was.
template <class S, std::size_t N, class Check>
std::expected<void, StateError> load_state(std::string_view text, const StateField<S> (&fields)[N],
                                           std::string_view name, Check check, S& into) {
  json::Field keys[N];
  for (std::size_t k = 0; k < N; ++k) keys[k] = fields[k].key;
  // The lists read (each value one JSON number and its comma, 16 bytes a value while its list
  // grows) must fit in memory; counting the commas asks the interrupt probe as it goes.
  std::size_t commas = 0;
  InterruptCounter stop;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (std::size_t i = 0; i < text.size(); i += kPiece) {
    const std::string_view piece = text.substr(i, kPiece);
    if (stop.tick(piece.size())) return std::unexpected(StateError{std::string("interrupted"), true});
    commas += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), ','));
  }
  require_memory(size_product({commas, 16}), 1);
  S value{};
  json::RecordReader reader(text);
  auto read_state = [&](json::RecordReader& r, S& s) {
    return r.record(keys, name, [&](std::size_t k) {
      return std::visit(
          [&](auto m) {
            using V = std::remove_cvref_t<decltype(s.*m)>;
            if constexpr (std::is_same_v<V, double>) return read_f64(r, s.*m);
            else if constexpr (std::is_same_v<V, std::uint64_t>) return r.u64(s.*m);
            else if constexpr (std::is_same_v<V, bool>) return r.boolean(s.*m);
            else if constexpr (std::is_same_v<V, std::optional<double>>) return r.optional_f64(s.*m);
            else return read_f64_list(r, s.*m);
          },
          fields[k].member);
    });
  };
  auto done = reader.whole([&](json::RecordReader& r) { return read_state(r, value); });
  if (!done) return std::unexpected(StateError{std::move(done.error()), reader.interrupted()});
  if (auto c = check(value); !c) return std::unexpected(StateError{c.error()});
  into = std::move(value);
  return {};
}

// The "grad" (or "param") length check of the step frame.
inline std::expected<void, TrainError> same_length(std::string_view name, std::size_t expected, std::size_t got) {
  if (expected == got) return {};
  return std::unexpected(TrainError::shape_mismatch(name, {expected}, {got}));
}

// The update of the rank-1 gradient optimizers once their bookkeeping has given the step's rate,
// from the parameter's and the gradient's values as given (read during the call only): a copy
// of the parameter without a gradient, else (lengths checked) one SGD step into a new tensor.
// The step is one pass over the elements in pieces between which `stop` asks the interrupt probe;
// the new momentum buffer (with momentum) comes back beside the parameter and nothing else is
// changed, so a caller commits it (and its own bookkeeping) after the step's last ask. Nothing
// (std::nullopt in the result's place) when the probe said stop.
struct SgdResult {
  ad::Tensor param;
  std::optional<ad::Tensor> momentum_buffer;  // the new buffer, when momentum is not 0
};
std::expected<std::optional<SgdResult>, TrainError> sgd_step(std::span<const double> param,
                                                             const std::span<const double>* grad,
                                                             const std::optional<ad::Tensor>& momentum_buffer,
                                                             double weight_decay, double momentum, double dampening,
                                                             double rate, InterruptCounter& stop);
// The same step over a 1-D parameter the caller hands over. When it is a plain value whose storage
// nothing else holds (a caller's own copy), the step writes the new parameter into it and returns
// it, and a step without a gradient returns it as it is; otherwise as above.
std::expected<std::optional<SgdResult>, TrainError> sgd_step(ad::Tensor param, const std::span<const double>* grad,
                                                             const std::optional<ad::Tensor>& momentum_buffer,
                                                             double weight_decay, double momentum, double dampening,
                                                             double rate, InterruptCounter& stop);

// What one step's bookkeeping changes in a state, worked out first and written (commit) only once
// the step's pass has ended: the values appended to the histories and the scalars' new values.
struct StepRecord {
  std::optional<double> order;  // appended to the order history
  double appended = 0;          // appended to the second history (rates, penalties)
  bool appends = false;         // whether `appended` is
  double rate = 0;              // the step's learning rate
};

// Room for one more value in each history, made before a step's pass so that its commit
// allocates nothing (changes nothing a caller sees).
inline void reserve_one(std::vector<double>& a, std::vector<double>& b) {
  for (std::vector<double>* h : {&a, &b})
    if (h->size() == h->capacity()) h->reserve(h->size() < 8 ? 8 : h->size() * 2);
}

// The end of an optimizer's step: a stopped step changes nothing; a whole one commits the
// bookkeeping (`commit`) and the new momentum buffer, and hands the parameter on. A step refused
// for its lengths (found before any pass) keeps its bookkeeping, as a step that ran.
template <class Commit>
std::expected<std::optional<ad::Tensor>, TrainError> finish_step(std::expected<std::optional<SgdResult>, TrainError> done,
                                                                 std::optional<ad::Tensor>& momentum_buffer,
                                                                 Commit commit) {
  if (!done) {
    commit();
    return std::unexpected(std::move(done.error()));
  }
  if (!*done) return std::optional<ad::Tensor>();
  commit();
  if ((*done)->momentum_buffer) momentum_buffer = std::move((*done)->momentum_buffer);
  return std::optional<ad::Tensor>(std::move((*done)->param));
}

// ---------------------------------------------------------------- Scalr


// The serialised state, in field order.
struct ScalrState {
  double lr = 0.01, momentum = 0.0, weight_decay = 0.0, alpha = 1.0;
  std::uint64_t warmup_steps = 0, oscillation_window = 20;
  double oscillation_threshold = 0.01, oscillation_decay = 0.95;
  bool adaptive_r_min = false;
  double r_min_ema_alpha = 0.1, r_min = 0.1;
  std::uint64_t step_count = 0;
  double lr_decay_factor = 1.0;
  std::optional<double> r_ema;
  std::vector<double> order_history, lr_history;
};

class Scalr {
 public:
  // The hyperparameters of `s` (its counters and histories as given) after the constructor's
  // tests, in the constructor's order.
  static std::expected<Scalr, TrainError> make(ScalrState s);

  // One step over the values of a 1-D parameter and gradient: the bookkeeping (always), then,
  // with a gradient of the parameter's length, the update. Without a gradient the parameter's
  // values come back unchanged. The update asks `stop` as it goes; the bookkeeping and the
  // momentum buffer are written after its last ask, and not at all when it said stop (nothing
  // in the result's place); a gradient of another length keeps the bookkeeping and fails.
  std::expected<std::optional<ad::Tensor>, TrainError> step(std::span<const double> param,
                                                             const std::span<const double>* grad,
                                                             const StepFeedback& feedback, InterruptCounter& stop);
  // The same over a 1-D parameter handed over, updated in place where sgd_step allows.
  std::expected<std::optional<ad::Tensor>, TrainError> step(ad::Tensor param, const std::span<const double>* grad,
                                                            const StepFeedback& feedback, InterruptCounter& stop);

  const ScalrState& state() const { return s_; }
  std::optional<std::string> state_dict() const;
  // Replaces the serialised fields at once; the momentum buffer stays.
  std::expected<void, StateError> load_state_dict(std::string_view json);

 private:
  explicit Scalr(ScalrState s) : s_(std::move(s)) {}
  // The step's bookkeeping as it would change the state (nothing is written), and its commit.
  struct Pending {
    StepRecord record;
    double r_ema = 0, r_min = 0, lr_decay_factor = 0;
    bool sets_ema = false;
  };
  Pending bookkeeping(std::optional<double> r) const;
  void commit(const Pending& p);

  ScalrState s_;
  std::optional<ad::Tensor> momentum_buffer_;
};

}  // namespace velk::train::optim
