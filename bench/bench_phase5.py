"""Tracking evaluation and the oscillator-aware optimizers against the Python a user would write.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_phase5.py [--cores N] [CASE ...]
Without --cores the script runs itself pinned to 1 and to 4 cores (NumPy's BLAS, PyTorch's and
velk's pools sized alike). Each case alternates peer and velk in rounds and prints the median
times and the ratio peer time / velk time (above 1: velk is faster):
  - one optimizer step (Scalr, SyncGd) at n = 10^3 and 10^6; peer: the same rule in Python with the
    update as one torch.add(p, g, alpha=-rate) (tensors in, a new tensor out on both sides);
  - MotAccumulator.update of one n x n frame and then a second frame with the same ids, on a fresh
    accumulator, n = 100, 400, 1000; peer: a NumPy accumulator (ids as dense indices, counts in
    NumPy arrays) on scipy.optimize.linear_sum_assignment; distances given as a 2-D array to both;
  - MotAccumulator.update on gated tracking frames (n objects moving with jitter, 5 % missed, 5 %
    false positives, IoU distances NaN above 0.5), n = 100 and 400, hypothesis ids fresh each frame
    or continuing the objects' tracks; per update over a sequence of frames; peer: the NumPy
    accumulator above;
  - MotAccumulator.update on gated frames whose hypothesis ids continue the tracks (false detections
    from a small pool of ghost ids), or are the same list every frame, n = 100 and 400; peer: a NumPy
    accumulator written for such frames (finite entries found once, last matches continued by
    searchsorted, the rest solved by linear_sum_assignment on its submatrix);
  - MotAccumulator.summary after 50 such frames with continuing ids, n = 100 and 400; peer: the
    (P + Q)-square identity cost matrix built in NumPy from the NumPy accumulator's counts and
    solved by linear_sum_assignment (the same IDF1 checked);
  - MOT accumulation of 1000 frames of 20 x 20 against a Python accumulator on SciPy's solver;
  - the assignment solver at 100, 400 and 1000 against scipy.optimize.linear_sum_assignment
    (velk's side timed natively by the bench_assignment program, without the list conversion;
    the same total cost checked);
  - a bootstrap of 10^4 resamples of 100 values against vectorised NumPy.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _cores  # noqa: E402

if __name__ == "__main__" and "--cores" not in sys.argv:
    # PyTorch's OpenMP workers spin after each operation unless told otherwise, which on a shared
    # machine costs them more than it saves; passive waiting is the faster peer here.
    env = dict(os.environ)
    env.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    for cores in (1, 4):
        subprocess.run([sys.executable, os.path.abspath(__file__), "--cores", str(cores), *sys.argv[1:]], check=True,
                       env=env)
    sys.exit(0)

CORES = _cores.pin_from_argv()

import numpy as np  # noqa: E402
import torch  # noqa: E402
from scipy.optimize import linear_sum_assignment  # noqa: E402

import velk._velk_core as core  # noqa: E402

torch.set_num_threads(CORES)


def best(fn, budget=0.5):
    timer = timeit.Timer(fn)
    number, t = timer.autorange()
    number = max(1, int(number * 0.02 / max(t, 1e-9)))
    reps = max(3, min(20, int(budget / max(t, 1e-9))))
    return min(timer.repeat(repeat=reps, number=number)) / number


def report(name, peer, ours):
    print(f"{name:48s} peer {peer * 1e3:10.4f} ms   velk {ours * 1e3:10.4f} ms   ratio {peer / ours:7.2f}", flush=True)


def alternating(peer, ours, rounds=11, sample=0.02):
    """Median time per call of each, over `rounds` rounds that run a batch of peer calls and then a
    batch of velk calls (each batch lasting about `sample` seconds), so both see the same load."""
    def batch(fn, number):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - t) / number

    numbers = []
    for fn in (peer, ours):
        fn()
        t = batch(fn, 1)
        numbers.append(max(1, int(sample / max(t, 1e-9))))
    tp, to = [], []
    for _ in range(rounds):
        tp.append(batch(peer, numbers[0]))
        to.append(batch(ours, numbers[1]))
    return statistics.median(tp), statistics.median(to)


# ---------------------------------------------------------------- optimizers

class TorchScalr:
    """Scalr's rule in Python over torch tensors."""

    def __init__(self, lr=0.01, r_min=0.1, alpha=1.0, window=20, threshold=0.01, decay=0.95):
        self.lr, self.r_min, self.alpha, self.window, self.threshold, self.decay = lr, r_min, alpha, window, threshold, decay
        self.step_count, self.factor, self.orders, self.rates = 0, 1.0, [], []

    def step(self, p, g, r):
        self.step_count += 1
        self.orders.append(r)
        if len(self.orders) >= self.window:
            x = self.orders[-self.window:]
            m = sum(x) / self.window
            if sum((v - m) ** 2 for v in x) / self.window > self.threshold:
                self.factor *= self.decay
        c = min(max(r, 0.0), 1.0)
        rate = (self.r_min + (1 - self.r_min) * c ** self.alpha) * self.lr * self.factor
        self.rates.append(rate)
        return torch.add(p, g, alpha=-rate)


class TorchSyncGd:
    def __init__(self, lr=0.01, sync_penalty=0.1, critical_order=0.5):
        self.lr, self.sp, self.co = lr, sync_penalty, critical_order
        self.orders, self.penalties = [], []

    def step(self, p, g, r):
        self.orders.append(r)
        d = max(self.co - r, 0.0)
        self.penalties.append(self.sp * d * d)
        k = 2 * self.sp * d
        rate = (max(1 - k, 0.1) if k > 0 else 1.0) * self.lr
        return torch.add(p, g, alpha=-rate)


def bench_optimizers():
    for n in [1000, 1_000_000]:
        p = torch.randn(n, dtype=torch.float64)
        g = torch.randn(n, dtype=torch.float64)
        # Same results: one step of each pair of fresh optimizers (PyTorch may fuse the update's
        # product and sum, hence a tolerance of one rounding).
        for ours_opt, peer_opt in [(core.ScalrBridge(), TorchScalr()), (core.SyncGdBridge(), TorchSyncGd())]:
            a, b = torch.from_dlpack(ours_opt.step(p, g, 0.4)), peer_opt.step(p, g, 0.4)
            assert torch.allclose(a, b, rtol=1e-15, atol=1e-17)
        for name, ours_opt, peer_opt in [("Scalr", core.ScalrBridge(), TorchScalr()),
                                         ("SyncGd", core.SyncGdBridge(), TorchSyncGd())]:
            peer, ours = alternating(lambda: peer_opt.step(p, g, 0.4),
                                     lambda: torch.from_dlpack(ours_opt.step(p, g, 0.4)))
            report(f"{name} step, n = {n}", peer, ours)


# ---------------------------------------------------------------- MOT accumulation

class PyAccumulator:
    def __init__(self):
        self.last_match, self.last_seen = {}, {}
        self.oc, self.hc, self.pc = {}, {}, {}
        self.matches = self.switches = self.misses = self.fps = 0
        self.total = 0.0

    def record(self, o, h, f, d):
        if o in self.last_match and self.last_match[o] != h:
            self.switches += 1
        else:
            self.matches += 1
        self.total += d
        self.last_match[o] = h

    def update(self, f, objs, hyps, dist):
        d = np.asarray(dist, dtype=float)
        for o in set(objs):
            self.oc[o] = self.oc.get(o, 0) + 1
        for h in set(hyps):
            self.hc[h] = self.hc.get(h, 0) + 1
        fin = np.isfinite(d)
        for i, j in zip(*np.nonzero(fin)):
            pr = (objs[i], hyps[j])
            self.pc[pr] = self.pc.get(pr, 0) + 1
        om = np.zeros(len(objs), bool)
        hm = np.zeros(len(hyps), bool)
        hyp_index = {h: j for j, h in enumerate(hyps)}
        for i, o in enumerate(objs):
            h = self.last_match.get(o)
            j = hyp_index.get(h)
            if j is not None and not hm[j] and fin[i, j]:
                self.record(o, h, f, d[i, j])
                om[i] = hm[j] = True
        rest = d.copy()
        rest[om, :] = np.nan
        rest[:, hm] = np.nan
        ok = np.isfinite(rest)
        if ok.any():
            big = 2 * min(rest.shape) * (np.abs(rest[ok]).max() + 1) + 1
            r, c = linear_sum_assignment(np.where(ok, rest, big))
            for i, j in zip(r, c):
                if ok[i, j]:
                    self.record(objs[i], hyps[j], f, d[i, j])
                    om[i] = hm[j] = True
        self.misses += int((~om).sum())
        self.fps += int((~hm).sum())
        for o in objs:
            self.last_seen[o] = f


class NumpyAccumulator:
    """The accumulator a NumPy user writes: ids mapped to dense indices, frame and pair counts in
    NumPy arrays grown as ids appear, the unmatched rest solved by linear_sum_assignment."""

    def __init__(self):
        self.oidx, self.hidx = {}, {}
        self.oc, self.hc = np.zeros(0, np.int64), np.zeros(0, np.int64)
        self.pc = np.zeros((0, 0), np.int64)
        self.last_match, self.last_seen = {}, {}
        self.matches = self.switches = self.misses = self.fps = 0
        self.total = 0.0

    @staticmethod
    def _index(table, ids):
        return np.fromiter((table.setdefault(i, len(table)) for i in ids), np.int64, len(ids))

    def update(self, f, objs, hyps, d):
        oi, hi = self._index(self.oidx, objs), self._index(self.hidx, hyps)
        P, Q = len(self.oidx), len(self.hidx)
        if P > self.oc.size or Q > self.hc.size:
            self.oc = np.pad(self.oc, (0, P - self.oc.size))
            self.hc = np.pad(self.hc, (0, Q - self.hc.size))
            self.pc = np.pad(self.pc, ((0, P - self.pc.shape[0]), (0, Q - self.pc.shape[1])))
        uo, uh = np.unique(oi), np.unique(hi)
        self.oc[uo] += 1
        self.hc[uh] += 1
        fin = np.isfinite(d)
        if uo.size == oi.size and uh.size == hi.size:
            self.pc[np.ix_(oi, hi)] += fin
        else:
            self.pc.ravel()[np.unique((oi[:, None] * Q + hi[None, :])[fin])] += 1
        n, m = d.shape
        om, hm = np.zeros(n, bool), np.zeros(m, bool)
        first = {}
        for j, h in enumerate(hyps):
            first.setdefault(h, j)
        pairs = []
        for i, o in enumerate(objs):
            j = first.get(self.last_match.get(o, -1))
            if j is not None and not hm[j] and fin[i, j]:
                pairs.append((i, j))
                om[i] = hm[j] = True
        ok = fin & ~om[:, None] & ~hm[None, :]
        if ok.any():
            rest = np.where(ok, d, 2 * min(n, m) * (np.abs(d[ok]).max() + 1) + 1)
            r, c = linear_sum_assignment(rest)
            keep = ok[r, c]
            pairs += zip(r[keep].tolist(), c[keep].tolist())
            om[r[keep]] = hm[c[keep]] = True
        for i, j in pairs:
            o, h = objs[i], hyps[j]
            if self.last_match.get(o, h) != h:
                self.switches += 1
            else:
                self.matches += 1
            self.total += d[i, j]
            self.last_match[o] = h
        self.misses += int(n - om.sum())
        self.fps += int(m - hm.sum())
        self.last_seen.update(dict.fromkeys(objs, f))


def assert_same_counts(s, b):
    """The accumulator's summary counts the same events as the NumPy peer, at the same total distance."""
    assert (s.num_matches, s.num_switches, s.num_misses, s.num_false_positives) == (b.matches, b.switches, b.misses, b.fps)
    assert abs(s.motp * (s.num_matches + s.num_switches) - b.total) <= 1e-9 * b.total


def bench_mot_update():
    """One n x n frame on a fresh accumulator (the accumulator made and dropped in the timing), and a
    second frame with the same ids, whose rest is solved with the continued pairs forbidden."""
    g = np.random.default_rng(3)
    for n in [100, 400, 1000]:
        objs = list(range(n))
        hyps = [int(h) for h in 100_000 + g.permutation(n)]
        frames = []
        for f in range(2):
            d = g.uniform(0, 1, (n, n))
            d[d > 0.9] = np.nan
            frames.append((f, objs, hyps, d))
        a, b = core.MotAccumulator(), NumpyAccumulator()
        for fr in frames:
            a.update(*fr)
            b.update(*fr)
        assert_same_counts(a.summary(), b)

        def first(make):
            return lambda: make().update(*frames[0])

        rounds = 7 if n >= 1000 else 11
        tp, to = alternating(first(NumpyAccumulator), first(core.MotAccumulator), rounds=rounds, sample=0.05)
        report(f"MotAccumulator.update, {n} x {n}, fresh", tp, to)
        # The second frame alone, on accumulators that saw the first frame before the timing.
        tp, to = alternating_prepared([lambda: NumpyAccumulator(), lambda: core.MotAccumulator()],
                                      lambda acc: acc.update(*frames[0]), lambda acc: acc.update(*frames[1]),
                                      rounds=rounds, sample=0.05)
        report(f"MotAccumulator.update, {n} x {n}, same ids again", tp, to)


def alternating_prepared(makers, prepare, step, rounds=11, sample=0.02):
    """Median time of `step(obj)` for the objects of each maker (peer first), in alternating rounds;
    each round makes and prepares its objects before timing the steps."""
    numbers = []
    for make in makers:
        obj = make()
        prepare(obj)
        t = time.perf_counter()
        step(obj)
        numbers.append(max(1, int(sample / max(time.perf_counter() - t, 1e-9))))
    times = [[] for _ in makers]
    for _ in range(rounds):
        for k, make in enumerate(makers):
            objs = [make() for _ in range(numbers[k])]
            for obj in objs:
                prepare(obj)
            t = time.perf_counter()
            for obj in objs:
                step(obj)
            times[k].append((time.perf_counter() - t) / numbers[k])
    return [statistics.median(t) for t in times]


def gated_frames(n, frames, fresh, seed=0, ghosts=None, same=False, spacing=24.0):
    """Tracking frames: n boxes drifting with jitter over a field where neighbours overlap now and
    then; 5 % of the objects missed, 5 % false detections; IoU distances NaN above 0.5. Hypothesis
    ids are new every frame (fresh) or the objects' own track ids (continuing; false detections new,
    or drawn from a pool of `ghosts` ids). With `same`, every frame lists the same hypothesis ids in
    the same order: every track and every ghost id, a missed object's detection far from it."""
    g = np.random.default_rng(seed)
    side = spacing * np.sqrt(n)
    pos = g.uniform(0, side, (n, 2))
    vel = g.normal(0, 1.0, (n, 2))
    size = g.uniform(14, 22, (n, 1)) * np.ones((1, 2))
    out = []
    for f in range(frames):
        pos = pos + vel + g.normal(0, 0.5, (n, 2))
        seen = g.uniform(size=n) >= 0.05
        det = np.hstack([pos[seen] + g.normal(0, 1.5, (seen.sum(), 2)), size[seen] * g.uniform(0.9, 1.1, (seen.sum(), 2))])
        n_fp = int(round(0.05 * n))
        fp = np.hstack([g.uniform(0, side, (n_fp, 2)), g.uniform(14, 22, (n_fp, 2))])
        hyp_boxes = np.vstack([det, fp])
        ghost_ids = 10**8 + f * 10**4 + np.arange(n_fp)
        if ghosts is not None:
            ghost_ids = 10**8 + g.choice(ghosts, n_fp, replace=False)
        hyp_ids = np.concatenate([np.flatnonzero(seen) + 10**6, ghost_ids])
        if fresh:
            hyp_ids = 10**9 + f * 10**5 + np.arange(hyp_ids.size)
        if same:
            # Every track listed, a missed one far off; every ghost id listed, in a fixed order.
            far = np.hstack([g.uniform(0, side, ((~seen).sum(), 2)) + 4 * side, size[~seen]])
            det_all = np.empty((n, 4))
            det_all[seen], det_all[~seen] = det, far
            ghost_boxes = np.hstack([g.uniform(0, side, (ghosts, 2)), g.uniform(14, 22, (ghosts, 2))])
            hyp_boxes = np.vstack([det_all, ghost_boxes])[same_order(n, ghosts)]
            hyp_ids = np.concatenate([np.arange(n) + 10**6, 10**8 + np.arange(ghosts)])[same_order(n, ghosts)]
        else:
            order = g.permutation(hyp_ids.size)
            hyp_boxes, hyp_ids = hyp_boxes[order], hyp_ids[order]
        obj = np.hstack([pos, size])
        lo = np.maximum(obj[:, None, :2], hyp_boxes[None, :, :2])
        hi = np.minimum(obj[:, None, :2] + obj[:, None, 2:], hyp_boxes[None, :, :2] + hyp_boxes[None, :, 2:])
        inter = np.prod(np.clip(hi - lo, 0, None), axis=2)
        union = np.prod(obj[:, 2:], axis=1)[:, None] + np.prod(hyp_boxes[:, 2:], axis=1)[None, :] - inter
        d = 1.0 - inter / union
        d[d > 0.5] = np.nan
        out.append((f, list(range(n)), [int(h) for h in hyp_ids], d))
    return out


def same_order(n, ghosts):
    """One fixed shuffle of the n track ids and the ghost ids, the order of every frame in the same-ids
    regime."""
    return np.random.default_rng(12345 + n).permutation(n + ghosts)


def distinct(sorted_keys):
    """The distinct values of a sorted array."""
    return sorted_keys[np.r_[True, sorted_keys[1:] != sorted_keys[:-1]]] if sorted_keys.size else sorted_keys


class SparseNumpyAccumulator:
    """A NumPy accumulator written for gated frames: ids found by searchsorted in a sorted table of the
    ids seen so far, the frame's finite entries found once (np.nonzero), last matches continued
    vectorised (searchsorted of each object's last hypothesis into the frame's sorted hypothesis ids),
    and the rest solved by linear_sum_assignment on the submatrix of the rows and columns that still
    have a finite entry. Frame and pair counts in NumPy arrays by dense index (pairs found by
    searchsorted in a sorted table of the pairs seen)."""

    def __init__(self):
        self.okeys, self.opos = np.zeros(0, np.int64), np.zeros(0, np.int64)  # sorted ids, their dense index
        self.hkeys, self.hpos = np.zeros(0, np.int64), np.zeros(0, np.int64)
        self.oc, self.hc = np.zeros(0, np.int64), np.zeros(0, np.int64)
        self.last_h = np.zeros(0, np.int64)  # last matched hypothesis id by dense object, -1 for none
        self.last_seen = np.zeros(0, np.int64)
        self.pkeys, self.ppos = np.zeros(0, np.int64), np.zeros(0, np.int64)  # dense object * 2^32 + dense hypothesis
        self.pc = np.zeros(0, np.int64)
        self.matches = self.switches = self.misses = self.fps = 0
        self.total = 0.0

    @staticmethod
    def _dense(keys, pos, ids):
        """The dense indices of `ids` (new ones appended), and the table."""
        at = np.searchsorted(keys, ids)
        at_c = np.minimum(at, max(keys.size - 1, 0))
        known = (keys[at_c] == ids) if keys.size else np.zeros(ids.size, bool)
        if known.all():
            return pos[at_c], keys, pos
        new = np.unique(ids[~known])
        keys = np.concatenate([keys, new])
        pos = np.concatenate([pos, np.arange(pos.size, pos.size + new.size)])
        order = np.argsort(keys, kind="stable")
        keys, pos = keys[order], pos[order]
        return pos[np.searchsorted(keys, ids)], keys, pos

    def update(self, f, objs, hyps, d):
        o = np.asarray(objs, np.int64)
        h = np.asarray(hyps, np.int64)
        oi, self.okeys, self.opos = self._dense(self.okeys, self.opos, o)
        hi, self.hkeys, self.hpos = self._dense(self.hkeys, self.hpos, h)
        P, Q = self.okeys.size, self.hkeys.size
        if P > self.oc.size:
            grow = P - self.oc.size
            self.oc = np.pad(self.oc, (0, grow))
            self.last_h = np.pad(self.last_h, (0, grow), constant_values=-1)
            self.last_seen = np.pad(self.last_seen, (0, grow))
        if Q > self.hc.size:
            self.hc = np.pad(self.hc, (0, Q - self.hc.size))
        self.oc += np.bincount(oi, minlength=P) > 0
        self.hc += np.bincount(hi, minlength=Q) > 0
        n, m = d.shape
        r, c = np.divmod(np.flatnonzero(np.isfinite(d)), m)
        pi, self.pkeys, self.ppos = self._dense(self.pkeys, self.ppos, distinct(np.sort((oi[r] << 32) | hi[c])))
        if self.pkeys.size > self.pc.size:
            self.pc = np.pad(self.pc, (0, self.pkeys.size - self.pc.size))
        self.pc[pi] += 1
        # Continued matches: each object's last hypothesis, if listed, unmatched and finite; the first
        # object wins a column (hypothesis ids repeated within the frame are handled by a loop).
        om, hm = np.zeros(n, bool), np.zeros(m, bool)
        lh = self.last_h[oi]
        hord = np.argsort(h, kind="stable")
        hs = h[hord]
        if not (hs[1:] == hs[:-1]).any():
            at = np.minimum(np.searchsorted(hs, lh), m - 1) if m else np.zeros(n, np.int64)
            if m:
                cand = hord[at]
                ok = (lh >= 0) & (hs[at] == lh)
                rows = np.flatnonzero(ok)
                ok[rows] = np.isfinite(d[rows, cand[rows]])
                rows = np.flatnonzero(ok)
                # The first object of each candidate column (rows ascending, the sort stable).
                by_col = np.argsort(cand[rows], kind="stable")
                sc = cand[rows][by_col]
                first = np.sort(by_col[np.r_[True, sc[1:] != sc[:-1]]]) if sc.size else by_col
                ci, cj = rows[first], cand[rows[first]]
            else:
                ci = cj = np.zeros(0, np.int64)
        else:
            ci, cj = [], []
            for i in range(n):
                if lh[i] < 0:
                    continue
                for j in np.flatnonzero(h == lh[i]):
                    if not hm[j]:
                        if np.isfinite(d[i, j]):
                            ci.append(i)
                            cj.append(j)
                            om[i] = hm[j] = True
                        break
            ci, cj = np.array(ci, np.int64), np.array(cj, np.int64)
        om[ci] = True
        hm[cj] = True
        # The rest: the finite entries off the matched rows and columns, on their own submatrix.
        keep = ~om[r] & ~hm[c]
        rr, cc = r[keep], c[keep]
        ri = rj = np.zeros(0, np.int64)
        if rr.size:
            ur, rinv = np.unique(rr, return_inverse=True)
            uc, cinv = np.unique(cc, return_inverse=True)
            vals = d[rr, cc]
            sub = np.full((ur.size, uc.size), 2 * min(n, m) * (np.abs(vals).max() + 1) + 1)
            sub[rinv, cinv] = vals
            a, b = linear_sum_assignment(sub)
            fin = np.isfinite(d[ur[a], uc[b]])
            ri, rj = ur[a[fin]], uc[b[fin]]
            om[ri] = True
            hm[rj] = True
        # Events: continued pairs first, then the solved ones.
        pi = np.concatenate([ci, ri])
        pj = np.concatenate([cj, rj])
        if np.bincount(oi[pi], minlength=P).max(initial=0) <= 1:
            prev = self.last_h[oi[pi]]
            sw = (prev >= 0) & (prev != h[pj])
            self.switches += int(sw.sum())
            self.matches += int(pi.size - sw.sum())
            self.last_h[oi[pi]] = h[pj]
        else:
            for i, j in zip(pi.tolist(), pj.tolist()):
                prev = self.last_h[oi[i]]
                if prev >= 0 and prev != h[j]:
                    self.switches += 1
                else:
                    self.matches += 1
                self.last_h[oi[i]] = h[j]
        self.total += float(d[pi, pj].sum())
        self.misses += int(n - om.sum())
        self.fps += int(m - hm.sum())
        self.last_seen[oi] = f


def numpy_idf1(acc):
    """IDF1 of the NumPy accumulator the way a NumPy user writes it: the (P + Q)-square identity
    cost matrix over the sorted ids, solved by linear_sum_assignment."""
    oo = np.argsort(np.fromiter(acc.oidx.keys(), np.int64))
    ho = np.argsort(np.fromiter(acc.hidx.keys(), np.int64))
    oc, hc = acc.oc[oo].astype(float), acc.hc[ho].astype(float)
    pc = acc.pc[np.ix_(oo, ho)].astype(float)
    P, Q = oc.size, hc.size
    big = 2 * (P + Q) * (oc.max(initial=0) + hc.max(initial=0) + 1) + 1
    fp = np.zeros((P + Q, P + Q))
    fn = np.zeros((P + Q, P + Q))
    fp[P:, :Q] = np.nan
    fp[:P, :Q] = hc[None, :] - pc
    fp[P + np.arange(Q), np.arange(Q)] = hc
    fn[:P, Q:] = np.nan
    fn[:P, :Q] = oc[:, None] - pc
    fn[np.arange(P), Q + np.arange(P)] = oc
    cost = fp + fn
    ok = np.isfinite(cost)
    r, c = linear_sum_assignment(np.where(ok, cost, big))
    keep = ok[r, c]
    idfn = fn[r[keep], c[keep]].sum()
    n_obj, n_pred = oc.sum(), hc.sum()
    return 2 * (n_obj - idfn) / (n_obj + n_pred)


def bench_mot_gated():
    """Gated frames: per-update time over a sequence (a fresh accumulator each round), and the
    summary of 50 continuing frames."""
    for n in [100, 400]:
        for fresh in (True, False):
            frames = gated_frames(n, 20, fresh, seed=n)
            a, b = core.MotAccumulator(), NumpyAccumulator()
            for fr in frames:
                a.update(*fr)
                b.update(*fr)
            assert_same_counts(a.summary(), b)

            def run(make):
                def go():
                    acc = make()
                    for fr in frames:
                        acc.update(*fr)
                return go

            tp, to = alternating(run(NumpyAccumulator), run(core.MotAccumulator), rounds=11, sample=0.1)
            kind = "fresh ids" if fresh else "continuing ids"
            report(f"MotAccumulator.update, gated {n}, {kind}", tp / len(frames), to / len(frames))
    for n in [100, 400]:
        frames = gated_frames(n, 50, False, seed=7 + n)
        a, b = core.MotAccumulator(), NumpyAccumulator()
        for fr in frames:
            a.update(*fr)
            b.update(*fr)
        assert abs(a.summary().idf1 - numpy_idf1(b)) <= 1e-12
        tp, to = alternating(lambda: numpy_idf1(b), a.summary, rounds=11, sample=0.1)
        report(f"MotAccumulator.summary, 50 gated frames of {n}", tp, to)


SPACING = 20.0


def bench_mot_tracks():
    """Gated frames (about 1.1 finite distances per object) whose hypothesis ids continue the tracks
    (false detections from a pool of n / 10 ghost ids), or list the same ids every frame (n / 20 ghost
    ids): per update over 40 frames on a fresh accumulator; peer: the NumPy accumulator written for
    gated frames (SparseNumpyAccumulator)."""
    for n in [100, 400]:
        for same in (False, True):
            frames = gated_frames(n, 40, False, seed=11 + n, ghosts=n // 20 if same else n // 10, same=same,
                                  spacing=SPACING)
            a, b = core.MotAccumulator(), SparseNumpyAccumulator()
            for fr in frames:
                a.update(*fr)
                b.update(*fr)
            assert_same_counts(a.summary(), b)

            def run(make):
                def go():
                    acc = make()
                    for fr in frames:
                        acc.update(*fr)
                return go

            tp, to = alternating(run(SparseNumpyAccumulator), run(core.MotAccumulator), rounds=11, sample=0.1)
            kind = "same ids" if same else "continuing ids, ghost pool"
            report(f"MotAccumulator.update, gated {n}, {kind}", tp / len(frames), to / len(frames))


def mot_frames(frames=1000, k=20, seed=0):
    g = np.random.default_rng(seed)
    out = []
    for f in range(frames):
        objs = list(range(k))
        hyps = [int(h) for h in 100 + g.permutation(k + 5)[:k]]
        d = g.uniform(0, 1, (k, k))
        d[d > 0.6] = np.nan
        out.append((f, objs, hyps, d.tolist()))
    return out


def bench_mot():
    frames = mot_frames()

    def ours():
        acc = core.MotAccumulator()
        for f in frames:
            acc.update(*f)
        return acc.summary()

    def peer():
        acc = PyAccumulator()
        for f in frames:
            acc.update(*f)
        return acc

    report("MOT accumulation, 1000 frames of 20 x 20", best(peer, 2.0), best(ours, 2.0))


# ---------------------------------------------------------------- solver

def bench_solver(rounds=7):
    """The native helper (best of 5 solves in its own process) and SciPy (best of 5) alternate
    round by round; both must find the same total cost."""
    exe = _cores.native_helper("bench_assignment")
    if exe is None:
        print("solver: bench_assignment not built (make bench, or cmake --build <tree> --target bench_tools); skipped")
        return
    g = np.random.default_rng(1)
    for n in [100, 400, 1000]:
        c = g.uniform(0, 1, (n, n))
        r, k = linear_sum_assignment(c)
        want = c[r, k].sum()
        ours, peer = [], []
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            c.tofile(f.name)
            for _ in range(rounds):
                out = subprocess.run([exe, f.name, str(n), str(n), "5"], capture_output=True, text=True,
                                     check=True).stdout.split()
                assert int(out[1]) == n and abs(float(out[2]) - want) <= 1e-9 * want, (out, want)
                ours.append(float(out[0]))
                peer.append(min(timeit.repeat(lambda: linear_sum_assignment(c), number=1, repeat=5)))
        report(f"assignment solver, {n} x {n}", statistics.median(peer), statistics.median(ours))


# ---------------------------------------------------------------- bootstrap

def bench_bootstrap():
    values = np.random.default_rng(2).normal(size=100)
    vl = values.tolist()

    def peer():
        rng = np.random.default_rng(0)
        idx = rng.integers(0, len(values), (10_000, len(values)))
        means = values[idx].mean(axis=1)
        lo, hi = np.percentile(means, [2.5, 97.5])
        return values.mean(), lo, hi, hi - lo, means.std()

    report("bootstrap, 10^4 resamples of 100", best(peer), best(lambda: core.py_bootstrap_ci(vl, 10_000)))


if __name__ == "__main__":
    print(f"cores: {CORES}, OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(default)')}")
    only = sys.argv[1:]  # case names (optimizers, mot_update, mot_gated, mot_tracks, mot, solver, bootstrap); all when none
    for name in ["optimizers", "mot_update", "mot_gated", "mot_tracks", "mot", "solver", "bootstrap"]:
        if not only or name in only:
            globals()["bench_" + name]()
