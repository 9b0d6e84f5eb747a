/*
 * Computes blocked phasor sums: the input is cut into kPhasorBlock-sized blocks, and each block
 * optionally takes differences, gets its sines and cosines from one maths::sincos call, optionally
 * applies weights and is lane-summed. The block results go into a vector indexed by block and are
 * added in block order, so the pool's scheduling never changes the result. The two phasor_sum
 * overloads share sum_blocks and add_parts and differ only in whether they ask an
 * InterruptCounter. sincos_values and mean_phasor_moduli are companion parallel loops for callers
 * that need per-value sines and cosines or per-row neighbour moduli.
 */
#include "metrics/phasors.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "base/maths.hpp"
#include "base/parallel.hpp"

namespace velk::metrics::detail {

double lane_sum(const double* v, std::size_t m) {
  double acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8)
    for (std::size_t l = 0; l < 8; ++l) acc[l] += v[i + l];
  // The tail of m mod 8 values goes into lanes 0, 1, …; with m = 11, lanes 0–2 also get v[8], v[9]
  // and v[10].
  for (std::size_t l = 0; i < m; ++i, ++l) acc[l] += v[i];
  // The combining tree is fixed (lanes 0+4, 2+6, 1+5, 3+7, then pairwise), so the result depends
  // only on v and m.
  return ((acc[0] + acc[4]) + (acc[2] + acc[6])) + ((acc[1] + acc[5]) + (acc[3] + acc[7]));
}

namespace {

// m must not exceed kPhasorBlock, because all three scratch arrays live on the stack at that size.
// d holds the differences first and is later reused for the squared moduli.
PhasorSum block_sum(const double* x, const double* y, const double* w, std::size_t m) {
  alignas(64) double d[kPhasorBlock], sn[kPhasorBlock], cs[kPhasorBlock];
  const double* arg = x;
  if (y) {
    for (std::size_t i = 0; i < m; ++i) d[i] = x[i] - y[i];
    arg = d;
  }
  maths::sincos(std::span<const double>(arg, m), std::span<double>(sn, m), std::span<double>(cs, m));
  if (w)
    for (std::size_t i = 0; i < m; ++i) {
      sn[i] = w[i] * sn[i];
      cs[i] = w[i] * cs[i];
    }
  // q squares the computed, possibly weighted, terms, so an unweighted term adds cos² + sin² as
  // rounded, not exactly 1.
  for (std::size_t i = 0; i < m; ++i) d[i] = cs[i] * cs[i] + sn[i] * sn[i];
  return {lane_sum(cs, m), lane_sum(sn, m), lane_sum(d, m)};
}


// Blocks [lo, hi) of a blocked phasor sum into their parts.
void sum_blocks(const double* x, const double* y, const double* w, std::size_t m, std::size_t lo, std::size_t hi,
                std::vector<PhasorSum>& part) {
  for (std::size_t b = lo; b < hi; ++b) {
    // The last block can be short; with m = 5000, blocks 0 and 1 hold 2048 values each and block 2
    // holds 904.
    const std::size_t p0 = b * kPhasorBlock, len = std::min(kPhasorBlock, m - p0);
    part[b] = block_sum(x + p0, y ? y + p0 : nullptr, w ? w + p0 : nullptr, len);
  }
}

// The parts added in block order.
PhasorSum add_parts(const std::vector<PhasorSum>& part) {
  PhasorSum total;
  for (const PhasorSum& p : part) {
    total.c += p.c;
    total.s += p.s;
    total.q += p.q;
  }
  return total;
}

}  // namespace

PhasorSum phasor_sum(const double* x, const double* y, const double* w, std::size_t m) {
  // A single block is summed inline, with no part vector and no pool; this is the same arithmetic
  // as a one-block blocked sum.
  if (m <= kPhasorBlock) return block_sum(x, y, w, m);
  // Rounds up, so a partial last block still gets its own part.
  const std::size_t blocks = (m + kPhasorBlock - 1) / kPhasorBlock;
  std::vector<PhasorSum> part(blocks);
  parallel_rows(blocks, kPhasorBlock * kSincosWork, [&](std::size_t lo, std::size_t hi) {
    sum_blocks(x, y, w, m, lo, hi, part);
  });
  return add_parts(part);
}

std::optional<PhasorSum> phasor_sum(const double* x, const double* y, const double* w, std::size_t m,
                                    InterruptCounter& stop) {
  if (m <= kPhasorBlock) {
    const PhasorSum z = block_sum(x, y, w, m);
    // The tick comes after the block is computed, so a stop discards a result that is already
    // finished.
    if (stop.tick(m * kSincosWork)) return std::nullopt;
    return z;
  }
  const std::size_t blocks = (m + kPhasorBlock - 1) / kPhasorBlock;
  std::vector<PhasorSum> part(blocks);
  // Pieces of blocks write into disjoint entries of `part`, so no locking is needed. An
  // interruption leaves some parts unset, and they are never added.
  const bool done = parallel_rows_asking(stop, blocks, kPhasorBlock * kSincosWork, [&](std::size_t lo, std::size_t hi) {
    sum_blocks(x, y, w, m, lo, hi, part);
  });
  if (!done) return std::nullopt;
  return add_parts(part);
}

bool sincos_values(const double* x, std::size_t m, double* s, double* c, InterruptCounter& stop) {
  return parallel_rows_asking(stop, (m + kPhasorBlock - 1) / kPhasorBlock, kPhasorBlock * kSincosWork,
                              [&](std::size_t lo, std::size_t hi) {
    // Block indices become value indices, with the last block's end clamped to m.
    const std::size_t p0 = lo * kPhasorBlock, p1 = std::min(m, hi * kPhasorBlock);
    maths::sincos(std::span<const double>(x + p0, p1 - p0), std::span<double>(s + p0, p1 - p0),
                  std::span<double>(c + p0, p1 - p0));
  });
}

bool mean_phasor_moduli(const std::size_t* rows, std::size_t n, std::size_t k, const double* s_of,
                        const double* c_of, double* out, InterruptCounter& stop) {
  const double kd = static_cast<double>(k);
  // kParallelWork, the threshold from phasors.hpp, is handed to the pool together with a per-row
  // weight of k gathered terms.
  return parallel_rows_asking(stop, n, k * kGatherWork, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      double c = 0.0, s = 0.0;
      // Every index in a row must be below the length of s_of and c_of; nothing here checks that.
      for (const std::size_t* j = rows + i * k; j != rows + (i + 1) * k; ++j) {
        c += c_of[*j];
        s += s_of[*j];
      }
      c /= kd;
      s /= kd;
      out[i] = std::sqrt(c * c + s * s);
    }
  }, kParallelWork);
}

}  // namespace velk::metrics::detail
