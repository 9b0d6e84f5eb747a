// libFuzzer target: every checkpoint loader of the training library, and the optimizers' JSON
// state readers, on arbitrary bytes. The first input byte picks the receiver (see make_receivers);
// the rest is its checkpoint, or its JSON text.
//
// A checkpoint goes through train::load_checkpoint with the steps its bridge's load_state_dict
// hands it: the receiver's own decoder, the load into a copy, the receiver's check, then the
// commit. Every input must
//   - fail to decode with the one malformed-input error, at an offset inside the input, or
//   - be refused by the load or the check with a training error,
// and leave the receiver as it was; or
//   - commit; the committed receiver then runs one forward call on inputs of its shapes
//     (whatever its values), and its own checkpoint loads back through the same path into a
//     receiver that writes the same bytes.
// With the selector's high bit set, the bytes instead edit the receiver's own decoded item (see
// apply_edits) before the load. An optimizer's JSON either loads, and its state round-trips the
// same way, or is refused and leaves the optimizer's state as it was.
// Nothing may panic, read or write out of bounds, or allocate more than its input justifies.
//
// With VELK_FUZZ_SEEDS=DIR set, the target first writes seeds into DIR, selector byte first:
// each receiver's own checkpoint (or JSON state), those of other configurations, an edit run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "autodiff/record.hpp"
#include "autodiff/tensor.hpp"
#include "dynamics/seed.hpp"
#include "train/ablation.hpp"
#include "train/activations.hpp"
#include "train/allocation.hpp"
#include "train/attention.hpp"
#include "train/autoencoders.hpp"
#include "train/hierarchical_layers.hpp"
#include "train/hybrid.hpp"
#include "train/inhibition_layers.hpp"
#include "train/layers.hpp"
#include "train/model.hpp"
#include "train/phase_tracker.hpp"
#include "train/rip.hpp"
#include "train/scalr.hpp"
#include "train/slot_attention.hpp"
#include "train/support.hpp"
#include "train/sync_gd.hpp"

namespace {

namespace rec = velk::ad::record;
namespace train = velk::train;
namespace optim = velk::train::optim;
using velk::Seed;
using velk::ad::ModuleRecord;
using velk::ad::Tensor;
using Bytes = std::span<const std::uint8_t>;

[[noreturn]] void fail() { std::abort(); }

template <class T>
T must(std::expected<T, train::TrainError> r) {
  if (!r) fail();
  return std::move(*r);
}

// A [rows, cols] (or any shape) input of small varied values.
Tensor input(velk::ad::Shape shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) n *= d;
  std::vector<double> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = 0.37 * static_cast<double>(k % 7) - 0.9;
  return Tensor::from_vec(std::move(shape), std::move(v));
}

// The steps a bridge's load_state_dict hands to train::load_checkpoint.
template <class Check, class Read = decltype(train::read_record_step), class Load = decltype(train::load_record_step)>
struct Steps {
  Check check;
  Read read = train::read_record_step;
  Load load = train::load_record_step;
};

// train::load_checkpoint with `steps`; `edit`, when given, changes the decoded item before the
// load. Whether the load committed; a failure must be one of the two kinds above.
template <class M, class S, class Edit = std::nullptr_t>
bool load_into(M& live, Bytes bytes, const S& steps, Edit edit = nullptr) {
  auto read = [&](const M& m, rec::Reader& r) {
    auto item = steps.read(m, r);
    if constexpr (!std::is_same_v<Edit, std::nullptr_t>) {
      if (item) edit(*item);
    }
    return item;
  };
  auto done = train::load_checkpoint(live, bytes, steps.check, read, steps.load);
  if (done) return true;
  if (const train::TrainError* e = done.error().refusal()) {
    if (e->message().empty()) fail();
  } else {
    const auto& d = std::get<rec::DecodeError>(done.error().cause);
    if (d.message() != "malformed record bytes" || d.offset > bytes.size()) fail();
  }
  return false;
}

template <class M>
std::vector<std::uint8_t> checkpoint(const M& m) {
  return rec::encode(m, [](rec::Writer& w, const M& x) { x.write_record(w); });
}

// ---------------------------------------------------------------- item edits
//
// Byte mutations rarely change a stored shape consistently (extents and value count together),
// so most of them stop in the decoder. An edit run instead takes the receiver's own decoded item
// and changes it as the input bytes say, into an item the decoder could have produced: every
// parameter keeps its rank and holds as many values as its shape, and only an optional one may
// be absent. The load, the check, the forward call and the round trip then run as usual.
//
// The bytes are a list of edits, each: the parameter's index (two bytes, modulo the count, in
// item order), an action (new extents 0 to 5; one extent one more or one less; new values only;
// drop an optional parameter), the action's bytes, then a byte choosing the new values.

// Every parameter of an item in order; `optional` set where the decoder may leave it absent.
struct Slot {
  rec::ParamRecord* param;
  std::optional<rec::ParamRecord>* optional;
};
using Slots = std::vector<Slot>;

void collect(Slots& s, rec::ParamRecord& p) { s.push_back({&p, nullptr}); }
void collect(Slots& s, std::optional<rec::ParamRecord>& p) {
  if (p) s.push_back({&*p, &p});
}
// A module's item inside a larger item: which entries are optional is the sub-module's to say,
// so none is dropped.
void collect(Slots& s, ModuleRecord& m) {
  for (auto& p : m.params)
    if (p) collect(s, *p);
}
void collect(Slots& s, rec::LinearRecord& l) {
  collect(s, l.weight);
  collect(s, l.bias);
}
void collect(Slots& s, rec::LayerNormRecord& l) {
  collect(s, l.gamma);
  collect(s, l.beta);
}
void collect(Slots& s, train::LinearItem& l) {
  collect(s, l.weight);
  collect(s, l.bias);
}
template <class T>
void collect(Slots& s, std::vector<T>& v) {
  for (T& x : v) collect(s, x);
}
template <class T, std::size_t N>
void collect(Slots& s, std::array<T, N>& v) {
  for (T& x : v) collect(s, x);
}
template <class T>
void collect(Slots& s, std::optional<T>& v) {
  if (v) collect(s, *v);
}
void collect(Slots& s, train::DERIroModelRecordItem& i) {
  collect(s, i.input_layer);
  collect(s, i.stacked_layers);
  collect(s, i.layer_norms);
  collect(s, i.concept_proj);
}
void collect(Slots& s, train::HybridDERIroV2Record& i) {
  collect(s, i.input_proj);
  collect(s, i.phase_init);
  collect(s, i.band_network);
  collect(s, i.attention_layers);
  collect(s, i.ffn_layers);
  collect(s, i.attention_norms);
  collect(s, i.ffn_norms);
  collect(s, i.final_norm);
  collect(s, i.classifier);
}
void collect(Slots& s, train::AdaptiveOscillatorAllocatorRecordItem& i) { collect(s, i.mlp); }
void collect(Slots& s, train::DenseAutoencoderRecordItem& i) { collect(s, i.layers); }
void collect(Slots& s, train::PhaseToRateAutoencoderRecordItem& i) {
  collect(s, i.layers);
  collect(s, i.temperature);
}

// Which entries of a module's own item are optional parameters, from its field list.
struct OptionalFields {
  std::vector<bool> is_optional;
  template <class P, class S> void param(std::string_view, const P&, const S&) { is_optional.push_back(false); }
  template <class O> void optional(std::string_view, const O&, velk::ad::Rank) { is_optional.push_back(true); }
  template <class Sub> void module(std::string_view, const Sub& m) { velk::ad::frame::visit(m, *this); }
  void constant() {}
};
template <class M>
Slots slots_of(const M& module, ModuleRecord& item) {
  OptionalFields v;
  velk::ad::frame::visit(module, v);
  if (v.is_optional.size() != item.params.size()) fail();
  Slots s;
  for (std::size_t k = 0; k < item.params.size(); ++k) {
    if (v.is_optional[k]) collect(s, item.params[k]);
    else collect(s, *item.params[k]);
  }
  return s;
}
template <class M, class Item>
Slots slots_of(const M&, Item& item) {
  Slots s;
  collect(s, item);
  return s;
}

void apply_edits(Slots& slots, Bytes in) {
  static constexpr double kValues[] = {0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 1e-300, 5e-324, 1e300, -1e300, 710.0,
                                       -710.0, std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(), 3.0};
  std::size_t pos = 0;
  auto next = [&]() -> std::uint8_t { return pos < in.size() ? in[pos++] : 0; };
  while (pos < in.size() && !slots.empty()) {
    const std::size_t index = next() | (std::size_t{next()} << 8);
    Slot& slot = slots[index % slots.size()];
    if (!slot.param) continue;  // dropped already
    rec::ParamRecord& p = *slot.param;
    switch (next() % 4) {
      case 0:
        for (std::size_t& d : p.shape) d = next() % 6;
        break;
      case 1: {
        const std::uint8_t b = next();
        if (p.shape.empty()) break;
        std::size_t& d = p.shape[(b >> 1) % p.shape.size()];
        d = (b & 1) && d > 0 ? d - 1 : d + 1;
        break;
      }
      case 2: break;
      default:
        if (slot.optional) {
          slot.optional->reset();
          slot.param = nullptr;
          continue;
        }
        break;
    }
    const std::uint8_t pattern = next();
    std::size_t n = 1;
    for (std::size_t d : p.shape) n *= d;
    p.values.assign(n, 0.0);
    for (std::size_t k = 0; k < n; ++k) p.values[k] = kValues[(pattern + k * ((pattern >> 4) | 1)) % 16];
  }
}

// ---------------------------------------------------------------- receivers

struct Receiver {
  const char* name;
  // The input after the selector byte; `edited`: the bytes edit the receiver's own item.
  std::function<void(Bytes, bool edited)> run;
  // The receiver's own checkpoint first, then those of other configurations of its type.
  std::function<std::vector<std::vector<std::uint8_t>>()> seeds;
};

// A checkpoint receiver: a configured module, its load path, and a forward call on the
// committed module. `others` (other configurations) give seeds the check refuses, or, where the
// configuration leaves a width free, seeds that load with another width.
template <class M, class S, class Forward>
Receiver checkpoint_receiver(const char* name, M configured, std::vector<M> others, S steps, Forward forward) {
  auto proto = std::make_shared<const M>(std::move(configured));
  auto own = std::make_shared<const std::vector<std::uint8_t>>(checkpoint(*proto));
  auto other = std::make_shared<const std::vector<M>>(std::move(others));
  return {name,
          [=](Bytes bytes, bool edited) {
            M live = *proto;
            auto edit = [&](auto& item) {
              Slots slots = slots_of(*proto, item);
              apply_edits(slots, bytes);
            };
            const bool committed = edited ? load_into(live, Bytes(*own), steps, edit) : load_into(live, bytes, steps);
            if (!committed) {
              if (checkpoint(live) != *own) fail();
              return;
            }
            {
              velk::ad::NoGrad off;
              forward(std::as_const(live));
            }
            const std::vector<std::uint8_t> once = checkpoint(live);
            M again = *proto;
            if (!load_into(again, Bytes(once), steps)) fail();
            if (checkpoint(again) != once) fail();
          },
          [=] {
            std::vector<std::vector<std::uint8_t>> out{*own};
            for (const M& m : *other) out.push_back(checkpoint(m));
            return out;
          }};
}

// A forward call whose result may be an error (the values are the checkpoint's) but must not panic.
constexpr auto ignore = [](auto&&) {};

// An optimizer receiver: load_state_dict on the JSON text.
template <class Opt>
Receiver optimizer_receiver(const char* name, Opt configured, Opt other) {
  auto proto = std::make_shared<const Opt>(std::move(configured));
  auto second = std::make_shared<const Opt>(std::move(other));
  return {name,
          [=](Bytes bytes, bool) {
            const std::string_view json(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            Opt live = *proto;
            // No interrupt probe is installed here, so every state_dict has its text.
            const std::string before = live.state_dict().value();
            if (auto ok = live.load_state_dict(json); !ok) {
              if (ok.error().message().empty() || live.state_dict().value() != before) fail();
              return;
            }
            const std::string once = live.state_dict().value();
            Opt again = *proto;
            if (!again.load_state_dict(once) || again.state_dict().value() != once) fail();
          },
          [=] {
            std::vector<std::vector<std::uint8_t>> out;
            for (const std::string& s : {proto->state_dict().value(), second->state_dict().value()})
              out.emplace_back(s.begin(), s.end());
            return out;
          }};
}

// The steps of the bindings: the frame's decode and load with a check of the loaded copy.
constexpr Steps checked{train::checked_shapes};
constexpr Steps validated{train::validated_shapes};

train::ResonanceLayer resonance(std::size_t n, std::size_t d, Seed& seed) {
  train::ResonanceLayerConfig c;
  c.n_oscillators = n;
  c.n_dims = d;
  c.n_steps = 2;
  return c.init(seed);
}

train::DiscreteDeltaThetaGammaLayer band_layer(std::size_t nd, std::size_t nt, std::size_t ng, std::size_t d,
                                               Seed& seed) {
  train::DiscreteDeltaThetaGammaLayerConfig c;
  c.bands.n_delta = nd;
  c.bands.n_theta = nt;
  c.bands.n_gamma = ng;
  c.n_dims = d;
  c.n_steps = 2;
  return c.init(seed);
}

train::HierarchicalResonanceLayer hierarchical(std::size_t nd, std::size_t nt, std::size_t ng, std::size_t d,
                                               std::optional<std::size_t> k, Seed& seed) {
  return must(train::HierarchicalResonanceLayerConfig::with_params(nd, nt, ng, d, 2, 0.01, 2.0, 0.3, k)).init(seed);
}

train::AdaptiveOscillatorAllocator allocator(train::AllocatorStrategy strategy, std::size_t complexity_dim,
                                             Seed& seed) {
  train::AdaptiveOscillatorAllocatorConfig c;
  c.min_total = 8;
  c.max_total = 32;
  c.complexity_dim = complexity_dim;
  c.strategy = strategy;
  return c.init(seed);
}

train::PhaseTrackerConfig tracker(std::size_t detection_dim, std::size_t nd, std::size_t nt, std::size_t ng) {
  return must(train::PhaseTrackerConfig::with_params(detection_dim, nd, nt, ng, 2, 0.3));
}

train::TemporalSlotAttentionMOTConfig slots(std::size_t detection_dim, std::size_t num_slots, std::size_t slot_dim) {
  return must(train::TemporalSlotAttentionMOTConfig::with_params(detection_dim, num_slots, slot_dim, 1, 0.3));
}

std::vector<Receiver> make_receivers() {
  std::vector<Receiver> out;
  Seed seed(3, 7);
  using train::AllocatorStrategy;
  using train::PhaseToRateMode;

  out.push_back(checkpoint_receiver("resonance", resonance(3, 2, seed), {resonance(2, 3, seed)}, checked,
                                    [](const train::ResonanceLayer& l) { ignore(l.forward(input({2, 2}))); }));
  out.push_back(checkpoint_receiver("gated", must(train::GatedPhaseActivation::make(3)),
                                    {must(train::GatedPhaseActivation::make(2))}, checked,
                                    [](const train::GatedPhaseActivation& g) { ignore(g.forward(input({2, 3}))); }));
  out.push_back(checkpoint_receiver(
      "attention", train::OscillatoryAttentionConfig{4, 2, 0.0}.init(seed),
      {train::OscillatoryAttentionConfig{6, 3, 0.0}.init(seed), train::OscillatoryAttentionConfig{4, 4, 0.0}.init(seed)},
      checked,
      [](const train::OscillatoryAttention& a) { ignore(a.forward_masked(input({1, 3, 4}), std::nullopt, std::nullopt)); }));
  out.push_back(checkpoint_receiver(
      "model", must(train::DERIroModelConfig::make(3, 2, 2, 2, 2, 0.01)).init(seed),
      {must(train::DERIroModelConfig::make(2, 3, 3, 3, 2, 0.01)).init(seed),
       must(train::DERIroModelConfig::make(3, 2, 2, 1, 2, 0.01)).init(seed)},
      Steps{[](const train::DERIroModel& m) { return m.validate_loaded(); }},
      [](const train::DERIroModel& m) { ignore(m.forward(input({2, 2}))); }));
  auto hybrid = [&](std::size_t n_in, std::size_t n_classes, std::size_t d, std::size_t h, std::size_t layers,
                    std::size_t nd, std::size_t nt, std::size_t ng) {
    return must(train::HybridDERIroV2Config::with_params(n_in, n_classes, d, h, layers, 0.0, nd, nt, ng, 2.0, 0.3, 2))
        .init(seed);
  };
  out.push_back(checkpoint_receiver(
      "hybrid", hybrid(3, 2, 4, 2, 2, 1, 2, 3), {hybrid(2, 3, 4, 2, 1, 2, 1, 1), hybrid(3, 2, 6, 3, 2, 1, 2, 3)},
      checked,
      [](const train::HybridDERIroV2& m) { ignore(m.forward(input({2, 3}))); }));

  // The band layers.
  out.push_back(checkpoint_receiver("band_layer", band_layer(1, 2, 3, 2, seed), {band_layer(2, 1, 2, 3, seed)},
                                    checked, [](const train::DiscreteDeltaThetaGammaLayer& l) {
                                      ignore(l.forward(input({2, 2})));
                                    }));
  for (std::optional<std::size_t> k : {std::optional<std::size_t>(), std::optional<std::size_t>(1)}) {
    out.push_back(checkpoint_receiver(k ? "hierarchical_sparse" : "hierarchical", hierarchical(1, 2, 3, 2, k, seed),
                                      {hierarchical(2, 1, 2, 3, k, seed), hierarchical(1, 2, 3, 3, k, seed)},
                                      checked, [](const train::HierarchicalResonanceLayer& l) {
                                        ignore(l.forward(input({2, 2})));
                                      }));
  }
  out.push_back(checkpoint_receiver("pac", must(train::PhaseAmplitudeCouplingLayer::make(0.3)),
                                    {must(train::PhaseAmplitudeCouplingLayer::make(1.0))}, checked,
                                    [](const train::PhaseAmplitudeCouplingLayer& l) {
                                      ignore(l.forward(input({2, 3}), input({2, 3})));
                                    }));

  auto allocate = [](const train::AdaptiveOscillatorAllocator& a) {
    ignore(a.allocate(0.4, input({1, a.config.complexity_dim})));
    ignore(a.allocate(0.9, std::nullopt));
  };
  // The load checks the strategy and every shape itself.
  constexpr Steps allocator_steps{train::no_further_check};
  out.push_back(checkpoint_receiver("allocator_rule", allocator(AllocatorStrategy::Rule, 2, seed),
                                    {allocator(AllocatorStrategy::Learned, 2, seed)}, allocator_steps, allocate));
  out.push_back(checkpoint_receiver(
      "allocator_learned", allocator(AllocatorStrategy::Learned, 2, seed),
      {allocator(AllocatorStrategy::Rule, 2, seed), allocator(AllocatorStrategy::Learned, 3, seed)}, allocator_steps,
      allocate));

  // The phase trackers: the detection width is free (another width loads), the band sizes are not.
  auto frames = [](std::size_t width) { return std::pair{input({2, width}), input({3, width})}; };
  auto match = [=](const auto& t) {
    auto [a, b] = frames(t.detection_dim());
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(t)>, train::PhaseTracker>) ignore(t.forward(a, b));
    else ignore(t.match_frames(a, b));
  };
  const auto pt = tracker(3, 1, 2, 3);
  const std::vector<train::PhaseTrackerConfig> pt_others = {tracker(5, 1, 2, 3), tracker(3, 2, 2, 3)};
  auto all_of = [&](auto make) {
    std::vector<decltype(make(pt))> v;
    for (const auto& c : pt_others) v.push_back(make(c));
    return v;
  };
  auto make_tracker = [&](const train::PhaseTrackerConfig& c) { return c.init(seed); };
  auto make_frozen = [&](const train::PhaseTrackerConfig& c) { return train::init_frozen_phase_tracker(c, seed); };
  auto make_static = [&](const train::PhaseTrackerConfig& c) { return train::PhaseTrackerStatic::init(c, seed); };
  out.push_back(checkpoint_receiver("phase_tracker", make_tracker(pt), all_of(make_tracker), validated, match));
  out.push_back(checkpoint_receiver("phase_tracker_frozen", make_frozen(pt), all_of(make_frozen), validated, match));
  out.push_back(checkpoint_receiver("phase_tracker_static", make_static(pt), all_of(make_static), validated, match));

  // The slot-attention module and trackers.
  out.push_back(checkpoint_receiver(
      "slot_attention", train::SlotAttentionModuleConfig{2, 3, 4, 1, 5, 1e-8}.init(seed),
      {train::SlotAttentionModuleConfig{3, 4, 2, 1, 6, 1e-8}.init(seed),
       train::SlotAttentionModuleConfig{2, 3, 4, 1, 2, 1e-8}.init(seed)},
      validated, [](const train::SlotAttentionModule& m) {
        Seed s(1, 2);
        ignore(m.forward(input({1, 3, m.input_dim}), s));
      }));
  auto temporal = [](const train::TemporalSlotAttentionMOT& t) {
    Seed s(1, 2);
    auto first = t.process_frame(input({2, t.detection_dim()}), std::nullopt, s);
    if (first) ignore(t.process_frame(input({3, t.detection_dim()}), *first, s));
  };
  const auto st = slots(3, 2, 4);
  const auto st_wide = slots(5, 2, 4), st_other = slots(3, 3, 2);
  out.push_back(checkpoint_receiver("temporal_slot", st.init(seed), {st_wide.init(seed), st_other.init(seed)},
                                    validated, temporal));
  out.push_back(checkpoint_receiver("temporal_slot_frozen", train::freeze_all(st.init(seed)),
                                    {train::freeze_all(st_wide.init(seed)), train::freeze_all(st_other.init(seed))},
                                    validated, temporal));
  out.push_back(checkpoint_receiver(
      "slot_no_gru", train::SlotAttentionNoGRU::init(st, seed),
      {train::SlotAttentionNoGRU::init(st_wide, seed), train::SlotAttentionNoGRU::init(st_other, seed)}, validated,
      [](const train::SlotAttentionNoGRU& t) {
        Seed s(1, 2);
        ignore(t.match_frames(input({2, t.detection_dim()}), input({3, t.detection_dim()}), s));
      }));

  // The converter and the autoencoders.
  auto converter = [](std::size_t n, double t) {
    return must(train::PhaseToRateConverterConfig::make(n, 0.5, t, PhaseToRateMode::Soft)).init();
  };
  out.push_back(checkpoint_receiver("converter", converter(4, 1.0), {converter(6, 0.25)}, validated,
                                    [](const train::PhaseToRateConverter& c) {
                                      ignore(c.forward(input({2, 4}), input({2, 4})));
                                    }));
  // An autoencoder's own item reader and a load that checks every shape itself.
  constexpr Steps autoencoder_steps{train::no_further_check, [](const auto& m, rec::Reader& r) { return m.read_item(r); },
                                    [](const auto& m, const auto& item) { return m.load_item(item); }};
  auto dense = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
    return must(train::DenseAutoencoderConfig::make(a, b, c, d)).init(seed);
  };
  out.push_back(checkpoint_receiver("dense_autoencoder", dense(4, 2, 3, 2), {dense(3, 3, 2, 3)}, autoencoder_steps,
                                    [](const train::DenseAutoencoder& m) { ignore(m.forward(input({2, 4}))); }));
  for (auto mode : {PhaseToRateMode::Soft, PhaseToRateMode::Hard, PhaseToRateMode::Annealed}) {
    auto ptr = [&](std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
      return must(train::PhaseToRateAutoencoderConfig::make(a, b, c, d, 0.5, mode)).init(seed);
    };
    const char* name = mode == PhaseToRateMode::Soft   ? "ptr_autoencoder"
                       : mode == PhaseToRateMode::Hard ? "ptr_autoencoder_hard"
                                                       : "ptr_autoencoder_annealed";
    out.push_back(checkpoint_receiver(name, ptr(4, 3, 5, 2), {ptr(3, 2, 4, 3)}, autoencoder_steps,
                                      [](const train::PhaseToRateAutoencoder& m) { ignore(m.forward(input({2, 4}))); }));
  }
  out.push_back(checkpoint_receiver("dg_layer", train::DgLayer::make(4, 2, 1, 1, 2), {train::DgLayer::make(6, 3, 2, 2, 1)},
                                    Steps{[](const train::DgLayer& l) { return l.check_loaded(); }},
                                    [](const train::DgLayer& l) {
                                      ignore(l.forward(input({2, 4}), input({2, 4})));
                                    }));

  // The optimizers' JSON states.
  optim::SyncGdState s;
  s.order_history = {0.25, 0.5};
  s.penalty_history = {0.125, 0.0625};
  out.push_back(optimizer_receiver("sync_gd", must(optim::SyncGd::make(s)), must(optim::SyncGd::make({}))));
  optim::ScalrState r;
  r.adaptive_r_min = true;
  r.step_count = 2;
  r.r_ema = 0.5;
  r.order_history = {0.25, 0.75};
  r.lr_history = {0.01, 0.02};
  out.push_back(optimizer_receiver("scalr", must(optim::Scalr::make(r)), must(optim::Scalr::make({}))));
  out.push_back(optimizer_receiver("rip", must(optim::Rip::make(optim::RipState{3, 0.01, 1.0})),
                                   must(optim::Rip::make(optim::RipState{5, 0.5, 2.0}))));
  return out;
}

const std::vector<Receiver>& receivers() {
  static const std::vector<Receiver> all = make_receivers();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto& all = receivers();
  if (all.size() > 0x80) fail();
  if (const char* dir = std::getenv("VELK_FUZZ_SEEDS")) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      std::size_t n = 0;
      auto write = [&](std::vector<std::uint8_t> bytes, std::uint8_t selector) {
        bytes.insert(bytes.begin(), selector);
        std::ofstream(std::string(dir) + "/" + all[k].name + "_" + std::to_string(n++) + ".bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      };
      for (std::vector<std::uint8_t> bytes : all[k].seeds()) write(std::move(bytes), static_cast<std::uint8_t>(k));
      write({0, 0, 1, 1, 0x27, 1, 0, 2, 0x31}, static_cast<std::uint8_t>(0x80 | k));  // an edit run
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& all = receivers();
  const Bytes bytes(data + 1, size - 1);
  all[(data[0] & 0x7f) % all.size()].run(bytes, (data[0] & 0x80) != 0);
  for (std::size_t n = 0; n <= 16 && n <= bytes.size(); ++n) {
    std::string_view t(reinterpret_cast<const char*>(bytes.data()), n);
    if (auto id = rec::decode_identity(t); id && n == 13 && rec::decode_identity(rec::encode_identity(*id)) != id)
      fail();
  }
  return 0;
}
