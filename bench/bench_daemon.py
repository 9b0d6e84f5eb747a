"""SubconsciousDaemon against the controller daemon a competent user writes in Python.

Peer: one Python worker thread over a `collections.deque(maxlen)` (appended without a lock, the
oldest state dropped when full) and a `threading.Condition` notified only while the worker waits;
the worker packs each state with `to_tensor`, calls the same callback, checks and decodes its
output with NumPy as the daemon does (float32, the two clamps, the defaults for a non-finite
output) and publishes an immutable tuple that `get_control` returns.

Both daemons are first fed the same callback outputs (clamps, infinities, NaN, malformed results)
and must publish the same values and count the same inferences and errors. Then, at 1 and at 4
cores (a child process pinned to that many cores each), velk and the peer alternate in rounds and
each figure is the median of the rounds:
  * submit_state throughput from 1, 4 and 16 threads while the worker publishes;
  * get_control time per call (batches of calls) while a feeder thread keeps both workers publishing
    (each submitted state wakes the worker; with a zero interval velk's worker would cycle without
    sleeping outside the interpreter lock and take the core from the caller, the peer's only while
    it holds the lock);
  * a CPU-bound Python loop while the daemon serves 100 Hz and 1 kHz of states (loop time).
Every ratio is peer time / velk time (above 1: velk is faster).

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_daemon.py [--rounds 5] [--cores-list 1,4]
"""
import collections
import statistics
import sys
import threading
import time

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from _cores import pin_from_argv, rounds_main  # noqa: E402

CORES = pin_from_argv()

import numpy as np  # noqa: E402

from velk._velk_core import ControlSignals, SubconsciousDaemon, SubconsciousState  # noqa: E402

F32 = np.float32
DEFAULTS = (0.5, 5.0, 1.0, 0.33, 0.33, 0.34, 0.0, 0.0)
OUT = np.full(8, 0.5, F32)


def callback(v):
    return OUT.copy()


class PeerDaemon:
    """The controller daemon in plain Python."""

    def __init__(self, cb, interval_ms=15000, queue_size=100):
        self._cb = cb
        self._interval = interval_ms / 1000
        self._queue = collections.deque(maxlen=queue_size)
        self._cond = threading.Condition()
        self._waiting = False
        self._stop = False
        self._control = DEFAULTS
        self.inference_count = 0
        self.error_count = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def submit_state(self, state):
        self._queue.append(state.clone_state())  # atomic under the interpreter lock
        if self._waiting:
            with self._cond:
                self._cond.notify()

    def get_control(self):
        return self._control

    def _next(self):
        with self._cond:
            if not self._queue and not self._stop:
                self._waiting = True
                deadline = time.monotonic() + self._interval
                while not self._queue and not self._stop:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self._cond.wait(left)
                self._waiting = False
            return self._queue.popleft() if self._queue else None

    def _run(self):
        while not self._stop:
            state = self._next()
            if state is None:
                continue
            try:
                out = self._cb(state.to_tensor())
                if not (isinstance(out, np.ndarray) and out.ndim == 1 and out.dtype == F32
                        and out.flags.c_contiguous and out.size == 8):
                    raise ValueError("callback must return 8 contiguous float32 values")
                v = out.copy()
                if v[2] < F32(0.1):
                    v[2] = F32(0.1)
                elif v[2] > 10:
                    v[2] = 10
                if v[6] < 0:
                    v[6] = 0
                elif v[6] > 1:
                    v[6] = 1
                self._control = tuple(v.tolist()) if np.isfinite(v).all() else DEFAULTS
                self.inference_count += 1
            except Exception:
                self.error_count += 1

    def stop(self, timeout_ms=5000):
        with self._cond:
            self._stop = True
            self._cond.notify_all()
        self._thread.join(timeout_ms / 1000)
        return not self._thread.is_alive()


def make(kind, cb=callback, **kw):
    return SubconsciousDaemon(cb, **kw) if kind == "velk" else PeerDaemon(cb, **kw)


def fields(c):
    if isinstance(c, ControlSignals):
        return (c.suggested_K_min, c.suggested_K_max, c.lr_multiplier, c.regime_mf_weight, c.regime_sk_weight,
                c.regime_full_weight, c.alert_level, c.coupling_mode_suggestion)
    return c


def check_same_results():
    """Feeds both daemons the same outputs one state at a time; they must publish the same values."""
    nan, inf = float("nan"), float("inf")
    outputs = [[0.5] * 8, [1, 2, 50, 0.2, 0.3, 0.5, 2, -1], [1, 2, -inf, 0.2, 0.3, 0.5, -3, 0.25],
               [1, 2, inf, 0.2, 0.3, 0.5, 0.7, 0.0], [1, 2, 0.05, 0.2, 0.3, 0.5, 0.1, 0.0],
               [1, 2, 3, nan, 0.3, 0.5, 0.1, 0.0], [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8],
               np.zeros(7, F32), np.zeros(8, np.float64), [0.125] * 9, np.zeros(16, F32)[::2], "bad"]
    seen = {}
    published = {}
    for kind in ("velk", "peer"):
        box = {}

        def cb(v, box=box):
            if v.any():  # velk's warm-up call packs zeros; its result is not published
                box.setdefault("inputs", []).append(v.copy())
            out = box.get("out", [0.0] * 8)
            return np.array(out, F32) if isinstance(out, list) else out

        d = make(kind, cb, interval_ms=1000, queue_size=4)
        state = SubconsciousState(r_per_band=[0.1, 0.2, 0.3], loss_ema=0.5, epoch=1234, regime="full",
                                  timestamp=1e9 + 0.25)
        got = []
        for out in outputs:
            box["out"] = out
            before = d.inference_count + d.error_count
            d.submit_state(state)
            while d.inference_count + d.error_count == before:
                time.sleep(1e-4)
            got.append(fields(d.get_control()))
        published[kind] = got
        seen[kind] = (d.inference_count, d.error_count, np.array(box["inputs"]))
        assert d.stop()
    for a, b in zip(published["velk"], published["peer"]):
        assert np.array_equal(np.array(a), np.array(b), equal_nan=True), (a, b)
    assert seen["velk"][:2] == seen["peer"][:2] == (7, 5), (seen["velk"][:2], seen["peer"][:2])
    assert np.array_equal(seen["velk"][2], seen["peer"][2], equal_nan=True)


def submit_throughput(kind, n_threads, total=200_000):
    """States per second submitted from n_threads threads while the worker publishes."""
    d = make(kind, interval_ms=1, queue_size=100)
    state = SubconsciousState(r_per_band=[0.1, 0.2, 0.3])
    per = total // n_threads
    barrier = threading.Barrier(n_threads + 1)

    def run():
        barrier.wait()
        for _ in range(per):
            d.submit_state(state)

    threads = [threading.Thread(target=run) for _ in range(n_threads)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - t0
    d.stop()
    return elapsed / (per * n_threads)


def get_control_time(kind, calls=100_000):
    """Time per get_control call (one timed batch) while a feeder keeps the worker publishing; the
    worker waits for states (default interval) rather than cycling."""
    d = make(kind, queue_size=8)
    stop = threading.Event()
    state = SubconsciousState()

    def feed():
        while not stop.is_set():
            d.submit_state(state)
            time.sleep(0)

    feeder = threading.Thread(target=feed)
    feeder.start()
    get = d.get_control
    while d.inference_count < 10:
        time.sleep(1e-4)
    t0 = time.perf_counter()
    for _ in range(calls):
        get()
    elapsed = time.perf_counter() - t0
    stop.set()
    feeder.join()
    d.stop()
    return elapsed / calls


def cpu_loop(n=2_000_000):
    t0 = time.perf_counter()
    acc = 0
    for i in range(n):
        acc += i * i % 7
    return time.perf_counter() - t0


def loaded_loop(kind, hz):
    """The CPU-bound loop's time while the daemon serves `hz` states per second."""
    d = make(kind, interval_ms=1000, queue_size=100)
    stop = threading.Event()
    state = SubconsciousState()

    def feed():
        period = 1.0 / hz
        nxt = time.perf_counter()
        while not stop.is_set():
            d.submit_state(state)
            nxt += period
            delay = nxt - time.perf_counter()
            if delay > 0:
                time.sleep(delay)

    feeder = threading.Thread(target=feed)
    feeder.start()
    t = cpu_loop()
    stop.set()
    feeder.join()
    d.stop()
    return t


def alternated(fn, *args, rounds):
    """Median times of velk and the peer, run alternately."""
    v, p = [], []
    for _ in range(rounds):
        v.append(fn("velk", *args))
        p.append(fn("peer", *args))
    return statistics.median(v), statistics.median(p)


def line(case, tv, tp, unit, scale):
    print(f"{case:<34s}{CORES:>6d}{tv * scale:>12.1f}{tp * scale:>12.1f} {unit:<6s}{tp / tv:>8.2f}", flush=True)


def child(rounds):
    for n in (1, 4, 16):
        line(f"submit_state, {n} thread(s)", *alternated(submit_throughput, n, rounds=rounds), "ns", 1e9)
    line("get_control while publishing", *alternated(get_control_time, rounds=rounds), "ns", 1e9)
    base = statistics.median(cpu_loop() for _ in range(3))
    for hz in (100, 1000):
        tv, tp = alternated(loaded_loop, hz, rounds=rounds)
        line(f"CPU loop at {hz} Hz (alone {base * 1e3:.0f} ms)", tv, tp, "ms", 1e3)


def header(rounds):
    check_same_results()
    print("peer: a Python worker thread over deque(maxlen) and a Condition, NumPy decoding as the daemon's, "
          "a published tuple; same published values checked; time per call or per loop, medians of "
          f"{rounds} alternating rounds; ratio = peer time / velk time")
    print(f"{'case':<34s}{'cores':>6s}{'velk':>12s}{'peer':>12s} {'unit':<6s}{'ratio':>8s}")


if __name__ == "__main__":
    rounds_main(child, header, rounds=5)
