"""SubconsciousDaemon against a controller daemon written in Python.

The reference is what a user would otherwise write: a `collections.deque(maxlen)` queue, a
`threading.Condition` and one worker thread that packs the state, calls the same callback and
publishes the result. Measured:
  * submit_state latency and throughput from 1, 4 and 16 threads;
  * get_control latency (median and worst case) while the worker publishes as fast as it can;
  * the slowdown of a CPU-bound Python loop while the daemon serves 100 Hz and 1 kHz of states.

Run: PYTHONPATH=build/dev/python .venv/bin/python bench/bench_daemon.py
"""

import collections
import statistics
import threading
import time

import numpy as np

from velk._velk_core import SubconsciousDaemon, SubconsciousState

OUT = np.full(8, 0.5, np.float32)


def callback(v):
    return OUT.copy()


class ReferenceDaemon:
    """A controller daemon in plain Python."""

    def __init__(self, cb, interval_ms=15000, queue_size=100):
        self._cb = cb
        self._interval = interval_ms / 1000
        self._queue = collections.deque(maxlen=queue_size)
        self._cond = threading.Condition()
        self._stop = False
        self._control = (0.5, 5.0, 1.0, 0.33, 0.33, 0.34, 0.0, 0.0)
        self.inference_count = 0
        self.error_count = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def submit_state(self, state):
        with self._cond:
            self._queue.append(state.clone_state())
            self._cond.notify()

    def get_control(self):
        return self._control

    def _run(self):
        while True:
            with self._cond:
                if not self._queue and not self._stop:
                    self._cond.wait(self._interval)
                if self._stop:
                    return
                if not self._queue:
                    continue
                state = self._queue.popleft()
            try:
                out = self._cb(state.to_tensor())
                vals = [float(x) for x in out[:8]]
                vals[2] = min(max(vals[2], 0.1), 10.0)
                vals[6] = min(max(vals[6], 0.0), 1.0)
                self._control = tuple(vals)
                self.inference_count += 1
            except Exception:
                self.error_count += 1

    def stop(self, timeout_ms=5000):
        with self._cond:
            self._stop = True
            self._cond.notify_all()
        self._thread.join(timeout_ms / 1000)
        return not self._thread.is_alive()


def make(kind, **kw):
    return SubconsciousDaemon(callback, **kw) if kind == "velk" else ReferenceDaemon(callback, **kw)


def submit_throughput(kind, n_threads, total=400_000):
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
    return per * n_threads / elapsed


def submit_latency(kind, n=50_000):
    d = make(kind, interval_ms=1, queue_size=100)
    state = SubconsciousState()
    samples = []
    clock = time.perf_counter_ns
    for _ in range(n):
        t0 = clock()
        d.submit_state(state)
        samples.append(clock() - t0)
    d.stop()
    samples.sort()
    return samples[len(samples) // 2], samples[int(len(samples) * 0.99)]


def get_control_latency(kind, n=100_000):
    d = make(kind, interval_ms=0, queue_size=8)
    stop = threading.Event()
    state = SubconsciousState()

    def feed():  # keeps the worker publishing
        while not stop.is_set():
            d.submit_state(state)
            time.sleep(0)

    feeder = threading.Thread(target=feed)
    feeder.start()
    samples = []
    clock = time.perf_counter_ns
    for _ in range(n):
        t0 = clock()
        d.get_control()
        samples.append(clock() - t0)
    stop.set()
    feeder.join()
    d.stop()
    samples.sort()
    return samples[len(samples) // 2], samples[int(len(samples) * 0.999)], samples[-1]


def cpu_loop(n=3_000_000):
    t0 = time.perf_counter()
    acc = 0
    for i in range(n):
        acc += i * i % 7
    return time.perf_counter() - t0


def loop_slowdown(kind, hz, rounds=5):
    """Median over rounds of (loop time with the daemon serving `hz` states/s) / (loop time
    without), each round measuring both back to back."""
    ratios = []
    for _ in range(rounds):
        base = cpu_loop()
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
        loaded = cpu_loop()
        stop.set()
        feeder.join()
        d.stop()
        ratios.append(loaded / base)
    return statistics.median(ratios)


def median_ratio(fn, *args, rounds=5):
    """Runs velk and the reference alternately; medians of both and of the per-round ratio."""
    v, r = [], []
    for _ in range(rounds):
        v.append(fn("velk", *args))
        r.append(fn("reference", *args))
    return statistics.median(v), statistics.median(r), statistics.median(a / b for a, b in zip(v, r))


def main():
    print("submit_state throughput (states/s, median of 5 alternating rounds)")
    for n in (1, 4, 16):
        v, r, q = median_ratio(submit_throughput, n)
        print(f"  {n:2d} thread(s): velk {v:12,.0f}  reference {r:12,.0f}  ratio {q:6.1f}x")
    lat = [(submit_latency("velk"), submit_latency("reference")) for _ in range(3)]
    v50 = statistics.median(a[0][0] for a in lat)
    r50 = statistics.median(a[1][0] for a in lat)
    v99 = statistics.median(a[0][1] for a in lat)
    r99 = statistics.median(a[1][1] for a in lat)
    print(f"submit_state latency (ns): velk p50 {v50} p99 {v99}; reference p50 {r50} p99 {r99}; "
          f"p50 ratio {r50 / v50:.1f}x")
    v = get_control_latency("velk")
    r = get_control_latency("reference")
    print(f"get_control latency while the worker publishes (ns): velk p50 {v[0]} p99.9 {v[1]} max {v[2]}; "
          f"reference p50 {r[0]} p99.9 {r[1]} max {r[2]}")
    for hz in (100, 1000):
        sv = loop_slowdown("velk", hz)
        sr = loop_slowdown("reference", hz)
        print(f"CPU-bound loop slowdown at {hz:4d} Hz: velk {100 * (sv - 1):5.1f}%  "
              f"reference {100 * (sr - 1):5.1f}%")


if __name__ == "__main__":
    main()
