// Shape operations of the tensor library: reshaping, transposition, tiling, slicing,
// concatenation, gathers and scatters, and sorting.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>

#include "autodiff/graph.hpp"
#include "autodiff/ops_common.hpp"
#include "autodiff/tensor.hpp"
#include "base/panic.hpp"

namespace velk::ad {

using namespace detail;

// ---- shape -------------------------------------------------------------------------------------

Tensor reshape(const Tensor& a, Shape shape) {
  // The element count must stay the same: shape [2,3] (6 elements) may become [3,2] or [6] but
  // never [4].
  if (shape_numel(shape) != a.numel())
    panic("reshape: cannot reshape shape " + shape_text(a.shape()) + " to " + shape_text(shape));
  // With no graph needed, the result is a new shape over a's own storage, so nothing is copied and
  // the row-major order of the elements is kept.
  if (!needs_graph({&a})) return Tensor(std::move(shape), a.storage());
  const std::size_t n = a.numel();
  std::vector<std::shared_ptr<Node>> in{a.node()};
  // The gradient is an identity in flat order: output element i is input element i, so each g[i]
  // is added straight onto gin[0][i].
  auto fn = [n](const double* g, double* const* gin) {
    // In pieces that ask the interrupt probe in an interruptible backward pass.
    auto add = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) gin[0][i] += g[i];
    };
    // backward_elements receives two forms of the same sum: one that runs in pieces that ask the
    // probe, and one plain loop over all n elements.
    backward_elements([&](InterruptCounter& stop) { return parallel_elements_asking(n, stop, add); },
                      [&] { add(0, n); });
  };
  // The node carries n gradient values and a's single node as input; the result still shares a's
  // storage, so this node is what sets it apart from a.
  auto node = std::make_shared<FnNode<decltype(fn)>>(n, std::move(in), fn);
  return Tensor(std::move(shape), a.storage(), std::move(node));
}

// A reshape to the same shape gives a new tensor over the same storage, with its own graph node
// when a graph is needed.
Tensor identity(const Tensor& a) { return reshape(a, a.shape()); }

Tensor unsqueeze(const Tensor& a, int axis) {
  const long r = static_cast<long>(a.rank()) + 1;
  // The axis counts against rank + 1 because the new axis may follow the last one: for rank 2,
  // axis -1 becomes 2 and appends the axis.
  const long ax = axis < 0 ? axis + r : axis;
  if (ax < 0 || ax >= r) panic("unsqueeze: axis " + std::to_string(axis) + " out of range for rank " + std::to_string(a.rank()));
  Shape s = a.shape();
  // Inserting a size-1 axis leaves numel unchanged, so the reshape check always passes.
  s.insert(s.begin() + ax, 1);
  return reshape(a, std::move(s));
}

Tensor squeeze(const Tensor& a, int axis) {
  const std::size_t ax = norm_axis(axis, a.rank(), "squeeze");
  // Only a size-1 axis can be dropped; squeezing axis 0 of [1,4] gives [4].
  if (a.shape()[ax] != 1) panic("squeeze: axis " + std::to_string(axis) + " of shape " + shape_text(a.shape()) + " is not 1");
  Shape s = a.shape();
  s.erase(s.begin() + static_cast<long>(ax));
  return reshape(a, std::move(s));
}

Tensor transpose(const Tensor& a, int axis0, int axis1) {
  const std::size_t i0 = norm_axis(axis0, a.rank(), "transpose"), i1 = norm_axis(axis1, a.rank(), "transpose");
  Shape out = a.shape();
  std::swap(out[i0], out[i1]);
  // st ends up as the input's strides in output axis order. An output step along axis i0 moves
  // through a at the stride of a's axis i1. For example, a of shape [2,3] has strides [3,1], so
  // the [3,2] output reads a with strides [1,3].
  Strides st = contiguous_strides(a.shape());
  std::swap(st[i0], st[i1]);
  // The stop check comes before any buffer is allocated, so a stopped forward scope gets
  // skipped_result of the output shape and does no copying.
  if (skipped_in_stopped_forward(0)) return skipped_result(std::move(out));
  auto buf = alloc_values(a.numel());
  const double* x = a.data();
  // The strided walk as a plan over the output (the input read at st), in runs that ask the
  // interrupt probe inside a stoppable forward scope or an interruptible backward pass; every
  // element is one read (a permutation), so the pieces change nothing.
  Plan p;
  p.out = out;
  p.rank = out.size();
  p.sa = st;
  coalesce(p);
  // Each run writes len contiguous output elements starting at i, reading from input offset ia and
  // stepping by sa; the two unnamed parameters are unused here.
  auto copy = [&](std::size_t i, std::size_t ia, std::size_t, std::size_t len, std::size_t sa, std::size_t) {
    for (std::size_t j = 0; j < len; ++j) buf[i + j] = x[ia + j * sa];
  };
  // A read at a stride counts as a cache miss.
  const std::uint64_t unit = p.csa[p.crank - 1] == 1 ? 1 : kStridedWork;
  // A false return means the forward was stopped partway, so the partly filled buffer is dropped
  // in favour of a skipped result.
  if (!forward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, copy, unit); },
                        [&] { plan_runs(p, copy); }))
    return skipped_result(std::move(out));
  // The backward captures the plan by value so it outlives this call. It walks the same runs,
  // adding each output gradient at the input offset that element was read from.
  return make_result(out, std::move(buf), {&a}, [p, unit](const double* g, double* const* gin) {
    auto add = [&](std::size_t i, std::size_t ia, std::size_t, std::size_t len, std::size_t sa, std::size_t) {
      for (std::size_t j = 0; j < len; ++j) gin[0][ia + j * sa] += g[i + j];
    };
    backward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, add, unit); },
                      [&] { plan_runs(p, add); });
  });
}

Tensor repeat(const Tensor& a, int axis_in, std::size_t times) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "repeat");
  // split_axis is used as outer × n × inner, with the element at index (o·n + k)·inner + j and n
  // the length of the axis.
  const AxisSplit sp = split_axis(a.shape(), axis);
  // block is one whole outer slice of a; for example, [2,3,4] on axis 1 gives outer 2 and block
  // 12.
  const std::size_t block = sp.n * sp.inner;
  Shape out = a.shape();
  // Whole slices are tiled, not single elements: a one-axis [x0,x1] repeated twice gives
  // [x0,x1,x0,x1].
  out[axis] *= times;
  auto buf = alloc_values(shape_numel(out));
  const double* x = a.data();
  // The copies and the gradient's sums go in order, in pieces that ask the interrupt probe inside
  // a stoppable forward scope or an interruptible backward pass (rows_asking, on this thread).
  const std::size_t per_outer = times * block;
  if (!rows_asking(sp.outer, per_outer, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t o = lo; o < hi; ++o)
          for (std::size_t t = 0; t < times; ++t)
            std::copy_n(x + o * block, block, buf.get() + (o * times + t) * block);
      }, SIZE_MAX))
    return skipped_result(std::move(out));
  // The backward sums the `times` copies of each block back onto the one input block they came
  // from.
  return make_result(std::move(out), std::move(buf), {&a}, [sp, block, times, per_outer](const double* g, double* const* gin) {
    (void)rows_asking(sp.outer, per_outer, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t o = lo; o < hi; ++o)
        for (std::size_t t = 0; t < times; ++t) {
          const double* src = g + (o * times + t) * block;
          double* dst = gin[0] + o * block;
          for (std::size_t j = 0; j < block; ++j) dst[j] += src[j];
        }
    }, SIZE_MAX);
  });
}

Tensor narrow(const Tensor& a, int axis_in, std::size_t start, std::size_t length) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "narrow");
  const AxisSplit sp = split_axis(a.shape(), axis);
  // The test is written as length > n − start so that start + length is never formed; start == n
  // is allowed only with length 0.
  if (start > sp.n || length > sp.n - start)
    panic("narrow: range [" + std::to_string(start) + ", " + std::to_string(start + length) + ") out of bounds for axis " +
          std::to_string(axis) + " of shape " + shape_text(a.shape()));
  Shape out = a.shape();
  out[axis] = length;
  // chunk is the contiguous run kept in each outer row: length rows of inner elements, starting at
  // (o·n + start)·inner.
  const std::size_t chunk = length * sp.inner;
  auto buf = alloc_values(sp.outer * chunk);
  if (!rows_asking(sp.outer, chunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t o = lo; o < hi; ++o)
          std::copy_n(a.data() + (o * sp.n + start) * sp.inner, chunk, buf.get() + o * chunk);
      }, SIZE_MAX))
    return skipped_result(std::move(out));
  // The backward adds each output chunk back at the offset the forward read it from; input
  // positions outside the range get no gradient.
  return make_result(std::move(out), std::move(buf), {&a}, [sp, start, chunk](const double* g, double* const* gin) {
    (void)rows_asking(sp.outer, chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t o = lo; o < hi; ++o) {
        double* dst = gin[0] + (o * sp.n + start) * sp.inner;
        const double* src = g + o * chunk;
        for (std::size_t j = 0; j < chunk; ++j) dst[j] += src[j];
      }
    }, SIZE_MAX);
  });
}

Tensor cat(const std::vector<Tensor>& parts, int axis_in) {
  if (parts.empty()) panic("cat: no tensors given");
  const Shape& s0 = parts[0].shape();
  // The axis is normalized against the first part's rank, and every part must have that rank.
  const std::size_t axis = norm_axis(axis_in, s0.size(), "cat");
  Shape out = s0;
  // The output length along the axis starts at 0 and grows by each part's length.
  out[axis] = 0;
  for (const Tensor& t : parts) {
    bool ok = t.rank() == s0.size();
    // Every axis except the concatenation axis must equal the first part's size on that axis.
    for (std::size_t d = 0; ok && d < s0.size(); ++d) ok = d == axis || t.shape()[d] == s0[d];
    if (!ok) panic("cat: shape " + shape_text(t.shape()) + " does not match " + shape_text(s0) + " outside axis " + std::to_string(axis));
    out[axis] += t.shape()[axis];
  }
  const AxisSplit sp = split_axis(out, axis);
  // row is one outer slice of the output, and each part fills chunk elements of it at its own
  // offset. For example, parts [2,3] and [2,5] on axis 1 give row 8, chunks 3 and 5, and offsets 0
  // and 3.
  const std::size_t row = sp.n * sp.inner;
  if (skipped_in_stopped_forward(0)) return skipped_result(std::move(out));
  auto buf = alloc_values(shape_numel(out));
  std::vector<std::size_t> chunks, offsets;
  std::size_t off = 0;
  // Each part's rows are copied (and their gradients summed) in order, in pieces that ask the
  // interrupt probe inside a stoppable forward scope or an interruptible backward pass.
  for (const Tensor& t : parts) {
    const std::size_t chunk = t.shape()[axis] * sp.inner;
    // A part of length 0 along the axis has chunk 0, so it copies nothing but still records its
    // offset.
    if (!rows_asking(sp.outer, chunk, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t o = lo; o < hi; ++o) std::copy_n(t.data() + o * chunk, chunk, buf.get() + o * row + off);
        }, SIZE_MAX))
      return skipped_result(std::move(out));
    // chunks and offsets are indexed like parts, which lets the backward map gin[p] to part p.
    chunks.push_back(chunk);
    offsets.push_back(off);
    off += chunk;
  }
  return make_result_n(std::move(out), std::move(buf), parts,
                       [sp, row, chunks = std::move(chunks), offsets = std::move(offsets)](const double* g, double* const* gin) {
                         for (std::size_t p = 0; p < chunks.size(); ++p) {
                           // A null gin[p] is skipped, so that part has no gradient written.
                           if (!gin[p]) continue;
                           // A stop reported by rows_asking ends the whole backward, and later
                           // parts are not visited.
                           if (!rows_asking(sp.outer, chunks[p], [&](std::size_t lo, std::size_t hi) {
                                 for (std::size_t o = lo; o < hi; ++o) {
                                   const double* src = g + o * row + offsets[p];
                                   double* dst = gin[p] + o * chunks[p];
                                   for (std::size_t j = 0; j < chunks[p]; ++j) dst[j] += src[j];
                                 }
                               }, SIZE_MAX))
                             return;
                         }
                       });
}

Tensor stack(const std::vector<Tensor>& parts, int axis_in) {
  if (parts.empty()) panic("stack: no tensors given");
  const Shape& s0 = parts[0].shape();
  const long r = static_cast<long>(s0.size()) + 1;
  // As in unsqueeze, the axis counts against rank + 1 because stacking adds an axis.
  const long ax = axis_in < 0 ? axis_in + r : axis_in;
  if (ax < 0 || ax >= r) panic("stack: axis " + std::to_string(axis_in) + " out of range for rank " + std::to_string(s0.size()));
  std::vector<Tensor> lifted;
  lifted.reserve(parts.size());
  for (const Tensor& t : parts) {
    if (t.shape() != s0) panic("stack: shape " + shape_text(t.shape()) + " does not match " + shape_text(s0));
    // Each part gets a size-1 axis at ax, so concatenating along that axis gives it parts.size()
    // entries in the order given.
    lifted.push_back(unsqueeze(t, static_cast<int>(ax)));
  }
  return cat(lifted, static_cast<int>(ax));
}

std::vector<Tensor> split(const Tensor& a, std::size_t size, int axis_in) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "split");
  const std::size_t n = a.shape()[axis];
  // An empty axis yields one empty piece rather than none, and size is not checked in this case.
  if (n == 0) return {narrow(a, static_cast<int>(axis), 0, 0)};
  if (size == 0) panic("split: piece size 0 for axis " + std::to_string(axis) + " of shape " + shape_text(a.shape()));
  std::vector<Tensor> pieces;
  // The last piece is shorter when size does not divide n: n = 7 with size 3 gives pieces of 3, 3
  // and 1.
  for (std::size_t start = 0; start < n; start += std::min(size, n - start))
    pieces.push_back(narrow(a, static_cast<int>(axis), start, std::min(size, n - start)));
  return pieces;
}

std::vector<Tensor> split(const Tensor& a, const std::vector<std::size_t>& sizes, int axis_in) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "split");
  const std::size_t n = a.shape()[axis];
  std::size_t total = 0;
  for (std::size_t s : sizes)
    if (__builtin_add_overflow(total, s, &total)) total = static_cast<std::size_t>(-1);
  if (total != n)
    panic("split: sizes add up to " + std::to_string(total) + ", axis " + std::to_string(axis) + " of shape " +
          shape_text(a.shape()) + " has " + std::to_string(n));
  std::vector<Tensor> pieces;
  std::size_t start = 0;
  // A zero entry in sizes produces an empty piece at its place in the list.
  for (std::size_t s : sizes) {
    pieces.push_back(narrow(a, static_cast<int>(axis), start, s));
    start += s;
  }
  return pieces;
}

namespace {

// Offsets into `a` (of shape `ashape`) addressed by `index` along `axis` (gather layout): for
// every index element in row-major order, the offset of a[..., index[...], ...].
std::optional<std::vector<std::size_t>> gather_offsets(const Shape& ashape, std::size_t axis, const IntTensor& index, const char* name) {
  if (index.rank() != ashape.size())
    panic(std::string(name) + ": index of shape " + shape_text(index.shape()) + " for a tensor of shape " + shape_text(ashape));
  for (std::size_t d = 0; d < ashape.size(); ++d)
    if (d != axis && index.shape()[d] > ashape[d])
      panic(std::string(name) + ": index of shape " + shape_text(index.shape()) + " exceeds shape " + shape_text(ashape) +
            " outside axis " + std::to_string(axis));
  // Strides come from ashape, not from index, because index may be smaller than a on the other
  // axes. The gather axis's stride is set aside and zeroed: the plan walk adds the offsets of the
  // other coordinates, and each index value supplies the coordinate on the axis.
  Strides st = contiguous_strides(ashape);
  const std::size_t astride = st[axis];
  st[axis] = 0;
  std::vector<std::size_t> offs(index.numel());
  const std::int64_t* ix = index.data();
  // Each index value must lie in [0, ashape[axis]); a negative value panics rather than counting
  // from the end.
  const auto lim = static_cast<std::int64_t>(ashape[axis]);
  Plan p;
  p.out = index.shape();
  p.rank = p.out.size();
  p.sa = st;
  coalesce(p);
  auto run = [&](std::size_t i0, std::size_t base, std::size_t, std::size_t len, std::size_t sa, std::size_t) {
    for (std::size_t j = 0; j < len; ++j) {
      const std::size_t i = i0 + j;
      const std::int64_t v = ix[i];
      if (v < 0 || v >= lim)
        panic(std::string(name) + ": index " + std::to_string(v) + " out of range for axis " + std::to_string(axis) +
              " of size " + std::to_string(lim));
      // For example, take a of shape [3,4] on axis 1, where strides [4,1] become [4,0]. An index
      // [[2,0]] gives offsets 2 and 0, and an index [[2],[1]] gives offsets 2 and 5.
      offs[i] = base + j * sa + static_cast<std::size_t>(v) * astride;
    }
  };
  // In runs that ask the interrupt probe inside a stoppable forward scope (stopped: no offsets).
  if (!forward_elements([&](InterruptCounter& stop) { return plan_runs_asking(p, false, stop, run); },
                        [&] { plan_runs(p, run); }))
    return std::nullopt;
  return offs;
}

// Element loops of the gathers and scatters: body(lo, hi) over [0, n) in order on this thread, in
// pieces that ask the interrupt probe inside a stoppable forward scope or an interruptible
// backward pass; false when it said stop.
template <class Body>
bool in_order_asking(std::size_t n, std::size_t work_per_item, Body&& body) {
  // A thin wrapper over rows_asking that treats each item as one row.
  return rows_asking(n, work_per_item, body, SIZE_MAX);
}

}  // namespace

Tensor gather(const Tensor& a, int axis_in, const IntTensor& index) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "gather");
  // The stop check comes before the offsets are built, so in a stopped scope the index values are
  // not range-checked either.
  if (skipped_in_stopped_forward(0)) return skipped_result(index.shape());
  auto found = gather_offsets(a.shape(), axis, index, "gather");
  if (!found) return skipped_result(index.shape());
  std::vector<std::size_t> offs = std::move(*found);
  auto buf = alloc_values(offs.size());
  // Each gathered element is counted as 4 units of work for the pieces.
  if (!in_order_asking(offs.size(), 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) buf[i] = a.data()[offs[i]];
      }))
    return skipped_result(index.shape());
  // The backward scatters with +=, so an input position gathered more than once gets the sum of
  // those gradients.
  return make_result(index.shape(), std::move(buf), {&a}, [offs = std::move(offs)](const double* g, double* const* gin) {
    (void)in_order_asking(offs.size(), 4, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) gin[0][offs[i]] += g[i];
    });
  });
}

IntTensor gather(const IntTensor& a, int axis_in, const IntTensor& index) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "gather");
  auto found = gather_offsets(a.shape(), axis, index, "gather");
  // When no offsets are produced, a zero-filled tensor of the index's shape is returned.
  if (!found) return IntTensor::from_vec(index.shape(), std::vector<std::int64_t>(index.numel(), 0));
  const std::vector<std::size_t>& offs = *found;
  std::vector<std::int64_t> v(offs.size());
  // A plain loop, with no probe pieces and no graph node.
  for (std::size_t i = 0; i < offs.size(); ++i) v[i] = a.data()[offs[i]];
  return IntTensor::from_vec(index.shape(), std::move(v));
}

Tensor index_select(const Tensor& a, int axis_in, const IntTensor& index) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "index_select");
  if (index.rank() != 1) panic("index_select: index must be rank 1, got shape " + shape_text(index.shape()));
  const AxisSplit sp = split_axis(a.shape(), axis);
  // The indices are checked and converted up front, so the copy and backward loops need no checks.
  std::vector<std::size_t> rows(index.numel());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t v = index.data()[i];
    if (v < 0 || static_cast<std::size_t>(v) >= sp.n)
      panic("index_select: index " + std::to_string(v) + " out of range for axis " + std::to_string(axis) + " of size " + std::to_string(sp.n));
    rows[i] = static_cast<std::size_t>(v);
  }
  Shape out = a.shape();
  out[axis] = rows.size();
  const std::size_t m = rows.size();
  if (skipped_in_stopped_forward(0)) return skipped_result(std::move(out));
  auto buf = alloc_values(shape_numel(out));
  // Row copies (and the gradient's sums) in order, over (outer, selected row) pairs, in pieces
  // that ask the interrupt probe inside a stoppable forward scope or an interruptible backward pass.
  const std::size_t pairs = sp.outer * m, work = sp.inner + 4;
  if (!in_order_asking(pairs, work, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t q = lo; q < hi; ++q) {
          // For example, with m = 2, q = 5 gives outer row 2 and selected row 1.
          const std::size_t o = q / m, r = q % m;
          std::copy_n(a.data() + (o * sp.n + rows[r]) * sp.inner, sp.inner, buf.get() + q * sp.inner);
        }
      }))
    return skipped_result(std::move(out));
  // Duplicate entries in rows add their gradients into the same input row.
  return make_result(std::move(out), std::move(buf), {&a}, [sp, pairs, work, rows = std::move(rows)](const double* g, double* const* gin) {
    const std::size_t m = rows.size();
    (void)in_order_asking(pairs, work, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t q = lo; q < hi; ++q) {
        const std::size_t o = q / m, r = q % m;
        const double* src = g + q * sp.inner;
        double* dst = gin[0] + (o * sp.n + rows[r]) * sp.inner;
        for (std::size_t j = 0; j < sp.inner; ++j) dst[j] += src[j];
      }
    });
  });
}

Tensor scatter(const Tensor& base, int axis_in, const IntTensor& index, const Tensor& src) {
  const std::size_t axis = norm_axis(axis_in, base.rank(), "scatter");
  if (src.shape() != index.shape())
    panic("scatter: source of shape " + shape_text(src.shape()) + " for an index of shape " + shape_text(index.shape()));
  if (skipped_in_stopped_forward(0)) return skipped_result(base.shape());
  auto found = gather_offsets(base.shape(), axis, index, "scatter");
  if (!found) return skipped_result(base.shape());
  std::vector<std::size_t> offs = std::move(*found);
  const std::size_t n = base.numel();
  auto buf = alloc_values(n);
  // Later writes win; `winner[off]` remembers which source element landed at a place. Every loop
  // goes in order, in pieces that ask the interrupt probe inside a stoppable forward scope or an
  // interruptible backward pass.
  std::vector<std::int64_t> winner;
  // The output starts as a copy of base, so every position no index addresses keeps base's value.
  if (!in_order_asking(n, 2, [&](std::size_t lo, std::size_t hi) { std::copy(base.data() + lo, base.data() + hi, buf.get() + lo); }))
    return skipped_result(base.shape());
  // A winner of -1 marks a position that kept its base value.
  winner.assign(n, -1);
  // Writes go in index order, so among duplicate offsets the highest source index wins: sources 0
  // and 3 both landing on offset 7 leave src[3] there and winner[7] = 3.
  if (!in_order_asking(offs.size(), 4, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          buf[offs[i]] = src.data()[i];
          winner[offs[i]] = static_cast<std::int64_t>(i);
        }
      }))
    return skipped_result(base.shape());
  return make_result(base.shape(), std::move(buf), {&base, &src},
                     [offs = std::move(offs), winner = std::move(winner), n](const double* g, double* const* gin) {
                       // base gets gradient only where no source element landed; overwritten
                       // positions pass nothing back to base.
                       if (gin[0] && !in_order_asking(n, 2, [&](std::size_t lo, std::size_t hi) {
                             for (std::size_t j = lo; j < hi; ++j)
                               if (winner[j] < 0) gin[0][j] += g[j];
                           }))
                         return;
                       // Only the winning source element at each offset gets its gradient; the
                       // losers of duplicate writes get none.
                       if (gin[1])
                         (void)in_order_asking(offs.size(), 4, [&](std::size_t lo, std::size_t hi) {
                           for (std::size_t i = lo; i < hi; ++i)
                             if (winner[offs[i]] == static_cast<std::int64_t>(i)) gin[1][i] += g[offs[i]];
                         });
                     });
}

IntTensor scatter(const IntTensor& base, int axis_in, const IntTensor& index, const IntTensor& src) {
  const std::size_t axis = norm_axis(axis_in, base.rank(), "scatter");
  if (src.shape() != index.shape())
    panic("scatter: source of shape " + shape_text(src.shape()) + " for an index of shape " + shape_text(index.shape()));
  auto found = gather_offsets(base.shape(), axis, index, "scatter");
  // When no offsets are produced, base is returned unchanged.
  if (!found) return base;
  const std::vector<std::size_t>& offs = *found;
  std::vector<std::int64_t> v = base.to_vec();
  // The same later-write-wins rule as the floating-point scatter.
  for (std::size_t i = 0; i < offs.size(); ++i) v[offs[i]] = src.data()[i];
  return IntTensor::from_vec(base.shape(), std::move(v));
}

// ---- sorting -----------------------------------------------------------------------------------

IntTensor argsort(const Tensor& a, int axis_in, bool descending) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "argsort");
  const AxisSplit sp = split_axis(a.shape(), axis);
  std::vector<std::int64_t> out(a.numel());
  // keys and order are sized to the axis length and reused for every (outer, inner) lane.
  std::vector<std::int64_t> keys(sp.n);
  std::vector<std::int64_t> order(sp.n);
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t j = 0; j < sp.inner; ++j) {
      for (std::size_t k = 0; k < sp.n; ++k) {
        // Each value is mapped by total_key to an integer key, and the sorts compare those keys
        // rather than the doubles.
        keys[k] = total_key(a.data()[(o * sp.n + k) * sp.inner + j]);
        order[k] = static_cast<std::int64_t>(k);
      }
      // stable_sort keeps equal keys in their original order in both directions, so ties list the
      // smaller index first even when descending.
      if (descending)
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return keys[x] > keys[y]; });
      else
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) { return keys[x] < keys[y]; });
      // Position k along the axis gets the original index of the k-th ranked element; values
      // [3,1,2] in ascending order give [1,2,0].
      for (std::size_t k = 0; k < sp.n; ++k) out[(o * sp.n + k) * sp.inner + j] = order[k];
    }
  return IntTensor::from_vec(a.shape(), std::move(out));
}

// The values come from a gather with the permutation, so gradients flow back through gather to
// their original positions.
Tensor sort(const Tensor& a, int axis, bool descending) { return gather(a, axis, argsort(a, axis, descending)); }

std::pair<Tensor, IntTensor> topk(const Tensor& a, std::size_t k, int axis_in) {
  const std::size_t axis = norm_axis(axis_in, a.rank(), "topk");
  // k equal to the axis length is allowed and gives a full descending sort; k = 0 gives an empty
  // axis.
  if (k > a.shape()[axis])
    panic("topk: k = " + std::to_string(k) + " exceeds axis " + std::to_string(axis) + " of shape " + shape_text(a.shape()));
  const AxisSplit sp = split_axis(a.shape(), axis);
  // A full descending argsort is computed, and only its first k ranks along the axis are kept.
  IntTensor full = argsort(a, static_cast<int>(axis), true);
  std::vector<std::int64_t> idx(sp.outer * k * sp.inner);
  // In each outer row, ranks 0 to k−1 are contiguous runs of inner indices, copied into the
  // smaller layout.
  for (std::size_t o = 0; o < sp.outer; ++o)
    for (std::size_t r = 0; r < k; ++r)
      std::copy_n(full.data() + (o * sp.n + r) * sp.inner, sp.inner, idx.data() + (o * k + r) * sp.inner);
  Shape s = a.shape();
  s[axis] = k;
  IntTensor index = IntTensor::from_vec(std::move(s), std::move(idx));
  // The same index tensor that selects the values is returned alongside them.
  return {gather(a, static_cast<int>(axis), index), index};
}


}  // namespace velk::ad
