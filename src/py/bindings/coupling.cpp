// Binding module "coupling": CouplingMode, Topology and PhaseAmplitudeCoupling.
#include <cstring>

#include "base/interrupt.hpp"
#include "dynamics/coupling.hpp"
#include "dynamics/pac.hpp"
#include "dynamics/seed.hpp"
#include "base/memory.hpp"
#include "py/copy_asking.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"

namespace velk::py {

namespace {

// ---- CouplingMode

pyb::object mode_mean_field(Args&) { return make(CouplingMode::mean_field()); }
// With matrix omitted or None the full mode is built without one; otherwise the argument is
// converted to a float64 array, with an InterruptCounter handed to the conversion so a long copy
// can be stopped.
pyb::object mode_full(Args& a) {
  if (a.is_none("matrix")) return make(CouplingMode::full());
  InterruptCounter stop;
  return make(CouplingMode::full(array_f64(a["matrix"], a.name_of("matrix"), stop)));
}
pyb::object mode_sparse_knn(Args& a) {
  std::optional<std::size_t> k;
  // When get_opt yields nothing, k stays empty and sparse_knn receives no neighbour count.
  if (auto v = a.get_opt<std::uint64_t>("k")) k = *v;
  return make(CouplingMode::sparse_knn(k));
}
pyb::object mode_variant(CouplingMode& m, Args&) { return pyb::str(m.variant()); }
std::string mode_repr(CouplingMode& m) { return m.repr(); }

// ---- Topology

pyb::object topo_all_to_all(Args&) { return make(Topology::all_to_all()); }
pyb::object topo_ring(Args& a) { return make(Topology::ring(a.get<std::uint64_t>("k_ring"))); }
pyb::object topo_small_world(Args& a) {
  const auto k_ring = a.get<std::uint64_t>("k_ring");
  const double rewire_prob = a.get<double>("rewire_prob");
  auto seed = borrow<Seed>(a, "seed");
  return make(Topology::small_world(k_ring, rewire_prob, *seed));
}
pyb::object topo_build_matrix(Topology& t, Args& a) {
  const auto n = a.get<std::uint64_t>("n");
  const double coupling_strength = a.get<double>("coupling_strength");
  // w is a flat row-major n×n matrix, and the loop copies n rows of n doubles, so it relies on w
  // holding n*n values; for n=3, row 1 goes from w[3..5] to dst[3..5].
  const std::vector<double> w = unwrap(t.build_matrix(n, coupling_strength, sizeof(double)));
  // The NumPy copy, row by row between asks of the interrupt probe.
  pyb::array_t<double> out(static_cast<pyb::ssize_t>(w.size()));
  double* dst = out.mutable_data();
  InterruptCounter stop;
  for (std::size_t i = 0; i < n; ++i) {
    // Each row reports n units of work to the counter; when it signals, the partly filled array is
    // dropped and the interrupt is raised.
    if (stop.tick(n)) raise_interrupted();
    std::memcpy(dst + i * n, w.data() + i * n, n * sizeof(double));
  }
  return out;
}
std::string topo_repr(Topology& t) { return t.repr(); }

// ---- PhaseAmplitudeCoupling

PhaseAmplitudeCoupling pac_new(Args& a) {
  // unwrap turns a failed make into a Python exception.
  return unwrap(PhaseAmplitudeCoupling::make(a.get<double>("modulation_depth")));
}
pyb::object pac_modulate(PhaseAmplitudeCoupling& p, Args& a) {
  // Both dtypes are checked before offset is converted, since converting offset may run Python
  // code that could change the arrays.
  check_array(a["slow_phase"], a.name_of("slow_phase"), Dtype::F64);
  check_array(a["fast_amplitude"], a.name_of("fast_amplitude"), Dtype::F64);
  const double offset = a.get<double>("offset");
  // Read where they lie, once `offset` is converted: from here nothing lets Python run but the
  // asks (see "arguments read in place" in core.hpp).
  const std::span<const double> slow = array_view_f64(a["slow_phase"], a.name_of("slow_phase"));
  const std::span<const double> fast = array_view_f64(a["fast_amplitude"], a.name_of("fast_amplitude"));
  // The result holds one double per fast amplitude, so memory for it is required before modulate
  // runs.
  require_memory(fast.size(), sizeof(double));  // the result
  auto out = p.modulate(slow, fast, offset);
  if (!out) raise_error(out.error());
  InterruptCounter stop;
  // The result is copied into a new NumPy array with its own interrupt counter.
  return to_numpy(*out, stop);
}
std::string pac_repr(PhaseAmplitudeCoupling& p) { return p.repr(); }

}  // namespace

// The signature strings give the Python argument names and defaults that the Args of each bound
// function reads.
void register_coupling(pyb::module_& m) {
  Class<CouplingMode>("CouplingMode", {}, "How the oscillators of a model are coupled.")
      .static_method<mode_mean_field>("mean_field()")
      .static_method<mode_full>("full(matrix=None)")
      .static_method<mode_sparse_knn>("sparse_knn(k=None)")
      .method<mode_variant>("variant($self)")
      .repr<mode_repr>()
      .add_to(m);

  Class<Topology>("Topology", {}, "A fixed coupling graph that builds its dense weight matrix.")
      .static_method<topo_all_to_all>("all_to_all()")
      .static_method<topo_ring>("ring(k_ring)")
      .static_method<topo_small_world>("small_world(k_ring, rewire_prob, seed)")
      .method<topo_build_matrix>("build_matrix($self, n, coupling_strength)")
      .repr<topo_repr>()
      .add_to(m);

  // modulation_depth is exposed through a getter only, so it is read-only from Python once
  // construction has set it.
  Class<PhaseAmplitudeCoupling>("PhaseAmplitudeCoupling", "PhaseAmplitudeCoupling(modulation_depth)",
                                "Slow phases setting a gain on fast amplitudes.")
      .init<pac_new>()
      .getter<field<&PhaseAmplitudeCoupling::modulation_depth>>("modulation_depth")
      .method<pac_modulate>("modulate($self, slow_phase, fast_amplitude, offset)")
      .repr<pac_repr>()
      .add_to(m);
}

}  // namespace velk::py
