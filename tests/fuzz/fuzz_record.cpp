// libFuzzer target: the checkpoint record decoder on arbitrary bytes. The first input byte picks
// the item layout (the resonance layer's five parameters and six constants; a linear layer, a
// layer normalisation and a GRU; the dentate-gyrus layer's two scalars and six constants; the
// full model's input layer, stacked-layer list, normalisation list, readout and four constants,
// whose list counts are untrusted; the phase tracker's item; the slot-attention module's sixteen
// elements; the temporal slot-attention tracker's seven; the phase-to-rate converter's
// temperature and three constants; the dense autoencoder's five linear layers and four
// constants; the phase-to-rate autoencoder's seven linear layers, converter and four constants);
// the rest is the checkpoint. Every input must either decode
// or fail with the one malformed-input error; a decoded item re-encodes to bytes that decode to
// the same item and re-encode identically.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "autodiff/record.hpp"
#include "train/phase_tracker.hpp"
#include "train/slot_attention.hpp"

namespace rec = velk::ad::record;

namespace {

struct Resonance {
  std::array<rec::ParamRecord, 5> params;
  friend bool operator==(const Resonance&, const Resonance&) = default;
};

rec::Decoded<Resonance> read_resonance(rec::Reader& r) {
  constexpr std::array<std::size_t, 5> ranks = {2, 1, 2, 2, 1};
  Resonance out;
  for (std::size_t k = 0; k < 5; ++k) {
    auto p = r.param(ranks[k]);
    if (!p) return std::unexpected(p.error());
    out.params[k] = std::move(*p);
  }
  for (int k = 0; k < 6; ++k) r.constant();
  return out;
}
void write_resonance(rec::Writer& w, const Resonance& item) {
  for (const auto& p : item.params) w.param(p);
  for (int k = 0; k < 6; ++k) w.constant();
}

struct Modules {
  rec::LinearRecord linear;
  rec::LayerNormRecord norm;
  rec::GruRecord gru;
  friend bool operator==(const Modules&, const Modules&) = default;
};

rec::Decoded<Modules> read_modules(rec::Reader& r) {
  auto l = r.linear();
  if (!l) return std::unexpected(l.error());
  auto n = r.layer_norm();
  if (!n) return std::unexpected(n.error());
  auto g = r.gru();
  if (!g) return std::unexpected(g.error());
  return Modules{std::move(*l), std::move(*n), std::move(*g)};
}
void write_modules(rec::Writer& w, const Modules& m) {
  w.linear(m.linear);
  w.layer_norm(m.norm);
  w.gru(m.gru);
}

// A module's item, read and written through its field list (only ranks matter, so a default
// module serves): the phase tracker, the slot-attention module and the temporal slot-attention
// tracker.
struct WriteItem {
  rec::Writer& w;
  const velk::ad::ModuleRecord& item;
  std::size_t k = 0;
  template <class P, class S> void param(std::string_view, const P&, const S&) { w.param(*item.params.at(k++)); }
  template <class O> void optional(std::string_view, const O&, velk::ad::Rank) {
    const auto& p = item.params.at(k++);
    w.option_tag(p.has_value());
    if (p) w.param(*p);
  }
  template <class Sub> void module(std::string_view, Sub& m) { velk::ad::frame::visit(m, *this); }
  void constant() { w.constant(); }
};
template <class M>
rec::Decoded<velk::ad::ModuleRecord> read_item(rec::Reader& r) {
  return M{}.read_record(r);
}
template <class M>
void write_item(rec::Writer& w, const velk::ad::ModuleRecord& item) {
  const M m{};
  WriteItem v{w, item};
  M::fields(m, v);
}

struct DgLayer {
  std::array<rec::ParamRecord, 2> params;
  friend bool operator==(const DgLayer&, const DgLayer&) = default;
};

rec::Decoded<DgLayer> read_dg_layer(rec::Reader& r) {
  DgLayer out;
  for (auto& p : out.params) {
    auto q = r.param(1);
    if (!q) return std::unexpected(q.error());
    p = std::move(*q);
  }
  for (int k = 0; k < 6; ++k) r.constant();
  return out;
}
void write_dg_layer(rec::Writer& w, const DgLayer& item) {
  for (const auto& p : item.params) w.param(p);
  for (int k = 0; k < 6; ++k) w.constant();
}

struct FullModel {
  Resonance input;
  std::vector<Resonance> stacked;
  std::vector<rec::LayerNormRecord> norms;
  rec::LinearRecord readout;
  friend bool operator==(const FullModel&, const FullModel&) = default;
};

// Entry by entry: a count is never used to reserve.
rec::Decoded<FullModel> read_full_model(rec::Reader& r) {
  FullModel out;
  auto in = read_resonance(r);
  if (!in) return std::unexpected(in.error());
  out.input = std::move(*in);
  auto count = r.list_count();
  if (!count) return std::unexpected(count.error());
  for (std::uint64_t k = 0; k < *count; ++k) {
    auto l = read_resonance(r);
    if (!l) return std::unexpected(l.error());
    out.stacked.push_back(std::move(*l));
  }
  count = r.list_count();
  if (!count) return std::unexpected(count.error());
  for (std::uint64_t k = 0; k < *count; ++k) {
    auto n = r.layer_norm();
    if (!n) return std::unexpected(n.error());
    out.norms.push_back(std::move(*n));
  }
  auto l = r.linear();
  if (!l) return std::unexpected(l.error());
  out.readout = std::move(*l);
  for (int k = 0; k < 4; ++k) r.constant();
  return out;
}
void write_full_model(rec::Writer& w, const FullModel& m) {
  write_resonance(w, m.input);
  w.uint(m.stacked.size());
  for (const auto& l : m.stacked) write_resonance(w, l);
  w.uint(m.norms.size());
  for (const auto& n : m.norms) w.layer_norm(n);
  w.linear(m.readout);
  for (int k = 0; k < 4; ++k) w.constant();
}

struct Converter {
  rec::ParamRecord temperature;
  friend bool operator==(const Converter&, const Converter&) = default;
};

rec::Decoded<Converter> read_converter(rec::Reader& r) {
  auto t = r.param(1);
  if (!t) return std::unexpected(t.error());
  for (int k = 0; k < 3; ++k) r.constant();
  return Converter{std::move(*t)};
}
void write_converter(rec::Writer& w, const Converter& c) {
  w.param(c.temperature);
  for (int k = 0; k < 3; ++k) w.constant();
}

template <std::size_t L, bool WithConverter>
struct Autoencoder {
  std::array<rec::LinearRecord, L> layers;
  Converter converter;
  friend bool operator==(const Autoencoder&, const Autoencoder&) = default;
};

template <std::size_t L, bool WithConverter>
rec::Decoded<Autoencoder<L, WithConverter>> read_autoencoder(rec::Reader& r) {
  Autoencoder<L, WithConverter> out;
  for (auto& layer : out.layers) {
    auto l = r.linear();
    if (!l) return std::unexpected(l.error());
    layer = std::move(*l);
  }
  if constexpr (WithConverter) {
    auto c = read_converter(r);
    if (!c) return std::unexpected(c.error());
    out.converter = std::move(*c);
  }
  for (int k = 0; k < 4; ++k) r.constant();
  return out;
}
template <std::size_t L, bool WithConverter>
void write_autoencoder(rec::Writer& w, const Autoencoder<L, WithConverter>& m) {
  for (const auto& l : m.layers) w.linear(l);
  if constexpr (WithConverter) write_converter(w, m.converter);
  for (int k = 0; k < 4; ++k) w.constant();
}
using DenseAutoencoder = Autoencoder<5, false>;
using PhaseToRateAutoencoder = Autoencoder<7, true>;

// NaN payloads compare unequal; compare items by their encodings instead.
template <class Item, class Read, class Write>
void check(std::span<const std::uint8_t> bytes, Read read, Write write) {
  auto item = rec::decode(bytes, read);
  if (!item) {
    if (item.error().message() != "malformed record bytes" || item.error().offset > bytes.size()) std::abort();
    return;
  }
  const std::vector<std::uint8_t> once = rec::encode(*item, write);
  auto again = rec::decode(std::span<const std::uint8_t>(once), read);
  if (!again) std::abort();
  if (rec::encode(*again, write) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  using velk::ad::ModuleRecord;
  switch (data[0] % 10) {
    case 0: check<Resonance>(bytes, read_resonance, write_resonance); break;
    case 1: check<Modules>(bytes, read_modules, write_modules); break;
    case 2: check<DgLayer>(bytes, read_dg_layer, write_dg_layer); break;
    case 3: check<FullModel>(bytes, read_full_model, write_full_model); break;
    case 4: check<ModuleRecord>(bytes, read_item<velk::train::PhaseTracker>, write_item<velk::train::PhaseTracker>); break;
    case 5:
      check<ModuleRecord>(bytes, read_item<velk::train::SlotAttentionModule>, write_item<velk::train::SlotAttentionModule>);
      break;
    case 6:
      check<ModuleRecord>(bytes, read_item<velk::train::TemporalSlotAttentionMOT>,
                          write_item<velk::train::TemporalSlotAttentionMOT>);
      break;
    case 7: check<Converter>(bytes, read_converter, write_converter); break;
    case 8: check<DenseAutoencoder>(bytes, read_autoencoder<5, false>, write_autoencoder<5, false>); break;
    default:
      check<PhaseToRateAutoencoder>(bytes, read_autoencoder<7, true>, write_autoencoder<7, true>);
      break;
  }
  for (std::size_t n = 0; n <= 16 && n <= bytes.size(); ++n) {
    std::string_view t(reinterpret_cast<const char*>(bytes.data()), n);
    if (auto id = rec::decode_identity(t); id && n == 13 && rec::decode_identity(rec::encode_identity(*id)) != id)
      std::abort();
  }
  return 0;
}
