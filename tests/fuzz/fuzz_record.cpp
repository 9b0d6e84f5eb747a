// libFuzzer target: the checkpoint record decoder on arbitrary bytes. The first input byte picks
// the item layout (the resonance layer's five parameters and six constants; a linear layer, a
// layer normalisation and a GRU; the phase tracker's item; the slot-attention module's sixteen
// elements; the temporal slot-attention tracker's seven); the rest is the checkpoint. Every input
// must either decode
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
  template <class Sub> void module(std::string_view, const Sub& m) { Sub::fields(m, *this); }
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
  switch (data[0] % 5) {
    case 0: check<Resonance>(bytes, read_resonance, write_resonance); break;
    case 1: check<Modules>(bytes, read_modules, write_modules); break;
    case 2: check<ModuleRecord>(bytes, read_item<velk::train::PhaseTracker>, write_item<velk::train::PhaseTracker>); break;
    case 3:
      check<ModuleRecord>(bytes, read_item<velk::train::SlotAttentionModule>, write_item<velk::train::SlotAttentionModule>);
      break;
    default:
      check<ModuleRecord>(bytes, read_item<velk::train::TemporalSlotAttentionMOT>,
                          write_item<velk::train::TemporalSlotAttentionMOT>);
      break;
  }
  for (std::size_t n = 0; n <= 16 && n <= bytes.size(); ++n) {
    std::string_view t(reinterpret_cast<const char*>(bytes.data()), n);
    if (auto id = rec::decode_identity(t); id && n == 13 && rec::decode_identity(rec::encode_identity(*id)) != id)
      std::abort();
  }
  return 0;
}
