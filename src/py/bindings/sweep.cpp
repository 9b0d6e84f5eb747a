// Binding module "sweep": k-NN tables, random coupling matrices, one-shot coupling steps, the
// coupling-parameter sweep, phase-to-rate conversion and oscillation detection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/memory.hpp"
#include "base/text.hpp"
#include "dynamics/seed.hpp"
#include "py/core.hpp"
#include "py/registry.hpp"
#include "sim/compat.hpp"

namespace velk::py {
namespace {

// A sweep point as Python sees it: a five-key dict (a 208-byte block with its key table), its
// five floats and its list slot.
constexpr std::size_t kResultDictBytes = 208 + 5 * 32 + 8;

std::vector<double> f64_seq(pyb::handle h, const char* name) { return to_f64_seq(h, name); }

std::vector<std::size_t> usize_seq(pyb::handle h, const char* name) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  auto xs = to_u64_seq(h, name);
  // The values as they are where the two types are one (no second copy of a long sequence).
  if constexpr (std::is_same_v<std::size_t, std::uint64_t>)
    return xs;
  else
    return std::vector<std::size_t>(xs.begin(), xs.end());
}

// An index argument: a one-dimensional aligned C-contiguous uint64 array read in place, and so is
// one of NumPy's default int64 (with no negative entry its bits are the unsigned values; its signs
// are looked at only when something fails, see csr_coupling_step); anything else is converted as
// usize_seq converts it.
std::optional<std::span<const std::size_t>> index_array_in_place(pyb::handle h) {
  static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
  auto as_size = [](auto v) {
    return std::span<const std::size_t>(reinterpret_cast<const std::size_t*>(v.data()), v.size());
  };
  if (const auto u = array_in_place<std::uint64_t>(h)) return as_size(*u);
  if (const auto s = array_in_place<std::int64_t>(h)) return as_size(*s);
  return std::nullopt;
}
using IndexInPlace = InPlace<std::size_t, index_array_in_place, usize_seq>;

// Whether the argument is now an int64 array read in place that holds a negative entry (read where
// it lies now: Python code may have run since the call settled its arguments).
bool negative_entry(pyb::handle h) {
  const auto s = array_in_place<std::int64_t>(h);
  if (!s) return false;
  std::uint64_t sign = 0;
  for (std::int64_t x : *s) sign |= static_cast<std::uint64_t>(x);
  return sign >> 63;
}

std::vector<double> f64_arg(const Args& a, std::string_view name) { return f64_seq(a[name], a.name_of(name)); }
std::vector<std::size_t> usize_arg(const Args& a, std::string_view name) { return usize_seq(a[name], a.name_of(name)); }

Seed seed_of(const Args& a) {
  return Seed(a.get_or<std::uint64_t>("seed_counter", 0), a.get_or<std::uint64_t>("seed_key", 0));
}

pyb::object build_knn_neighbors(Args& a) {
  const auto n_oscillators = a.get<std::uint64_t>("n_oscillators");
  const auto k = a.get_or<std::uint64_t>("k", 8);
  Seed seed = seed_of(a);
  std::uint64_t entries;
  if (n_oscillators > 1 && k != 0 && k < n_oscillators &&
      !__builtin_mul_overflow(n_oscillators, k, &entries))
    velk::require_memory(entries, sizeof(std::size_t) + kPyListItemBytes);  // the table and its list
  const sim::KnnNeighbors table = unwrap(sim::build_knn_neighbors(n_oscillators, k, seed));
  return int_list(table.table());
}

// The seeded random matrix shared by the dense and CSR variants.
sim::SparseCoupling random_coupling(const Args& a, double default_sparsity) {
  const auto n_oscillators = a.get<std::uint64_t>("n_oscillators");
  const double sparsity = a.get_or<double>("sparsity", default_sparsity);
  const double coupling_strength = a.get_or<double>("coupling_strength", 1.0);
  const bool symmetric = a.get_or<bool>("symmetric", true);
  Seed seed = seed_of(a);
  return unwrap(
      sim::sparse_coupling_matrix(n_oscillators, symmetric, seed, sparsity, coupling_strength));
}

// The whole footprint of a random coupling matrix and its Python form, checked before anything
// is drawn: the builder's peak, or the sparse copy with the Python lists made from it, whichever
// is larger. The lists hold n rows of n floats (dense) or the CSR triple's n + 1 index pointers
// and an index and a value per entry, each item with its native copy. Refusals of the arguments
// (the builder's, an n·n beyond size_t included) come first.
void require_coupling_memory(const Args& a, double default_sparsity, bool dense) {
  const auto n = a.get<std::uint64_t>("n_oscillators");
  const double sparsity = a.get_or<double>("sparsity", default_sparsity);
  const double coupling_strength = a.get_or<double>("coupling_strength", 1.0);
  std::uint64_t nn;
  if (n == 0 || !std::isfinite(sparsity) || sparsity < 0 || sparsity >= 1 || !std::isfinite(coupling_strength) ||
      __builtin_mul_overflow(n, n, &nn))
    return;
  const sim::CouplingFootprint f = sim::sparse_coupling_footprint(n, sparsity);
  const std::size_t items =
      dense ? velk::size_product({n, n}) : velk::size_sum({velk::size_product({f.entries, 2}), n, 1});
  const std::size_t lists =
      velk::size_sum({f.sparse_bytes, velk::size_product({items, sizeof(double) + kPyListItemBytes})});
  velk::require_memory(std::max(f.peak_bytes, lists), 1);
}

pyb::object sparse_coupling_matrix(Args& a) {
  require_coupling_memory(a, 0.9, true);
  const sim::SparseCoupling w = random_coupling(a, 0.9);
  return to_pylist(unwrap(sim::coupling_to_dense(w)));
}

pyb::object sparse_coupling_matrix_csr(Args& a) {
  require_coupling_memory(a, 0.95, false);
  const sim::SparseCoupling w = random_coupling(a, 0.95);
  const sim::CsrMatrix& csr = w.matrix();
  return pyb::make_tuple(int_list(csr.indptr), int_list(csr.indices), to_pylist(csr.data));
}

pyb::object csr_coupling_step(Args& a) {
  // The arrays are only read, before this call returns, once every argument has been converted
  // (see InPlace). Index arrays in NumPy's default int64 are read in place and their signs checked
  // only when something fails: a negative entry is then reported as the conversion error it is,
  // ahead of any later error, exactly as a check while converting would have done. A structure
  // that passes validation cannot hold one (it would read as a column or offset >= 2^63).
  F64InPlace phase(a.named("phase"));
  IndexInPlace indptr(a.named("crow_indices"));
  std::optional<IndexInPlace> indices;
  std::optional<F64InPlace> values;
  // Raises the conversion error of the first of `names` found holding a negative entry: all of them
  // are looked at before any is converted (converting may run Python code).
  auto confirm = [&](std::initializer_list<const char*> names) {
    bool negative[2] = {};
    std::size_t k = 0;
    for (const char* n : names) negative[k++] = negative_entry(a[n]);
    k = 0;
    for (const char* n : names)
      if (negative[k++]) usize_seq(a[n], a.name_of(n));  // refuses the negative entry
  };
  try {
    indices.emplace(a.named("col_indices"));
  } catch (...) {
    confirm({"crow_indices"});
    throw;
  }
  try {
    values.emplace(a.named("values"));
    settle(phase, indptr, *indices, *values);
  } catch (...) {
    confirm({"crow_indices", "col_indices"});
    throw;
  }
  if (indptr.values().empty()) {
    confirm({"crow_indices", "col_indices"});
    raise_value("crow_indices must be non-empty");
  }
  // The arrays are validated exactly as a copied matrix would be, while they are read in place
  // by the product: the call holds the interpreter lock and keeps nothing once it returns.
  auto out = sim::csr_coupling_step(phase.values(), indptr.values(), indices->values(), values->values());
  if (!out) confirm({"crow_indices", "col_indices"});
  return to_pylist(unwrap(std::move(out)));
}

pyb::object sparse_knn_coupling_step(Args& a) {
  const auto phase = f64_arg(a, "phase");
  const auto amplitude = f64_arg(a, "amplitude");
  auto table = usize_arg(a, "neighbors");
  const double coupling_strength = a.get_or<double>("coupling_strength", 2.0);
  const std::size_t n = phase.size(), m = table.size();
  if (n == 0 || m == 0 || m % n != 0) raise_value("neighbors must be a non-empty flattened (n, k) table");
  const sim::KnnNeighbors neighbors = unwrap(sim::KnnNeighbors::from_indices(n, m / n, std::move(table)));
  return to_pylist(unwrap(sim::sparse_knn_coupling_step(phase, amplitude, neighbors, coupling_strength)));
}

pyb::object sweep_coupling_params(Args& a) {
  const auto n_oscillators = a.get_or<std::uint64_t>("n_oscillators", 64);
  const std::vector<double> k_values =
      a.is_none("k_values") ? std::vector<double>{0.5, 1.0, 2.0, 4.0} : f64_arg(a, "k_values");
  const std::vector<double> m_values =
      a.is_none("m_values") ? std::vector<double>{0.1, 0.3, 0.5, 0.7} : f64_arg(a, "m_values");
  const auto n_steps = a.get_or<std::uint64_t>("n_steps", 100);
  const double dt = a.get_or<double>("dt", 0.01);
  const Seed seed = seed_of(a);
  const auto results =
      unwrap(sim::sweep_coupling_params(n_oscillators, k_values, m_values, n_steps, dt, seed));
  velk::require_memory(results.size(), kResultDictBytes);
  pyb::list out(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    pyb::dict d;
    d["K"] = pyb::float_(r.K);
    d["m"] = pyb::float_(r.m);
    d["r_delta"] = pyb::float_(r.r_delta);
    d["r_theta"] = pyb::float_(r.r_theta);
    d["r_gamma"] = pyb::float_(r.r_gamma);
    out[i] = std::move(d);
  }
  return out;
}

// The sums of detect_oscillation over one piece, carried on from `s`, in index order. Apart from the
// asking around them: inlined there, the sum would live in memory (an ask's call clobbers every
// floating-point register), a store and a load an entry.
[[gnu::noinline]] double sum_from(double s, std::span<const double> xs) {
  for (double x : xs) s += x;
  return s;
}
[[gnu::noinline]] double squared_deviations_from(double s, std::span<const double> xs, double mean) {
  for (double x : xs) s += (x - mean) * (x - mean);
  return s;
}

pyb::object detect_oscillation(Args& a) {
  // Read in place when it is a float64 array (once the numbers are converted): the call reads the
  // history once, asking as it goes.
  F64InPlace history_arg(a.named("r_history"));
  const auto window = a.get_or<std::uint64_t>("window", 20);
  const double threshold = a.get_or<double>("threshold", 0.01);
  settle(history_arg);
  const std::span<const double> history = history_arg.values();
  // Each pass runs in pieces between asks, a unit an entry: body(acc, at, piece) gives the value
  // carried to the next piece, so that the sums carry from piece to piece in order (their bits are
  // those of one loop).
  // A history too short for a fresh counter ever to ask in the three passes runs each pass whole.
  InterruptCounter stop;
  const bool whole = interrupt_work({history.size(), 3}) < kInterruptCheckWork;
  auto pieces = [&stop, whole](std::span<const double> xs, double acc, auto&& body) {
    if (whole) return body(acc, 0, xs);
    for (std::size_t lo = 0; lo < xs.size();) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(xs.size() - lo, stop.steps_before_ask(1)));
      acc = body(acc, lo, xs.subspan(lo, len));
      lo += len;
      if (stop.tick(len)) raise_interrupted();
    }
    return acc;
  };
  pieces(history, 0.0, [](double, std::size_t at, std::span<const double> xs) {
    for (std::size_t i = 0; i < xs.size(); ++i)
      if (!std::isfinite(xs[i]))
        raise_value("non-finite value in r_history at index " + std::to_string(at + i) + ": " + text::num(xs[i]));
    return 0.0;
  });
  if (window == 0) raise_value("window must be positive");
  if (!std::isfinite(threshold) || threshold < 0)
    raise_value("threshold must be finite and non-negative, got " + text::num(threshold));
  if (window > history.size()) return pyb::bool_(false);
  const std::span<const double> tail = history.last(window);
  const double w = static_cast<double>(window);
  const double sum = pieces(tail, 0.0, [](double s, std::size_t, std::span<const double> xs) { return sum_from(s, xs); });
  const double mean = sum / w;
  const double sq = pieces(tail, 0.0, [mean](double s, std::size_t, std::span<const double> xs) {
    return squared_deviations_from(s, xs, mean);
  });
  return pyb::bool_(sq / w > threshold);
}

pyb::object phase_to_rate(Args& a) {
  const auto phase = f64_arg(a, "phase");
  const auto amplitude = f64_arg(a, "amplitude");
  const std::string mode_text = a.get_or<std::string>("mode", "soft");
  const double sparsity = a.get_or<double>("sparsity", 0.1);
  const double temperature = a.get_or<double>("temperature", 1.0);
  sim::RateMode mode;
  if (mode_text == "soft")
    mode = sim::RateMode::Soft;
  else if (mode_text == "hard")
    mode = sim::RateMode::Hard;
  else if (mode_text == "annealed")
    mode = sim::RateMode::Annealed;
  else
    raise_value("Unknown phase_to_rate mode '" + mode_text + "'. Use 'soft', 'hard', or 'annealed'.");
  return to_pylist(unwrap(sim::phase_to_rate(phase, amplitude, mode, sparsity, temperature)));
}

}  // namespace

void register_sweep(pyb::module_& m) {
  def<build_knn_neighbors>(m, "build_knn_neighbors(n_oscillators, k=8, seed_counter=0, seed_key=0)");
  def<sparse_coupling_matrix>(m,
                              "sparse_coupling_matrix(n_oscillators, sparsity=0.9, coupling_strength=1.0, "
                              "symmetric=True, seed_counter=0, seed_key=0)");
  def<sparse_coupling_matrix_csr>(m,
                                  "sparse_coupling_matrix_csr(n_oscillators, sparsity=0.95, coupling_strength=1.0, "
                                  "symmetric=True, seed_counter=0, seed_key=0)");
  def<csr_coupling_step>(m, "csr_coupling_step(phase, crow_indices, col_indices, values)");
  def<sparse_knn_coupling_step>(m, "sparse_knn_coupling_step(phase, amplitude, neighbors, coupling_strength=2.0)");
  def<sweep_coupling_params>(m,
                             "sweep_coupling_params(n_oscillators=64, k_values=None, m_values=None, n_steps=100, "
                             "dt=0.01, seed_counter=0, seed_key=0)");
  def<detect_oscillation>(m, "detect_oscillation(r_history, window=20, threshold=0.01)");
  def<phase_to_rate>(m, "phase_to_rate(phase, amplitude, mode=\"soft\", sparsity=0.1, temperature=1.0)");
}

}  // namespace velk::py
