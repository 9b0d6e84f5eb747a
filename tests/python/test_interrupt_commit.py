"""An interrupted call either changes nothing or completes.

Each case is a call that commits state (an object's parameters or bookkeeping, a seed) or returns
a result worth keeping. It runs in child processes, each on one core: one child times the call
uninterrupted and records the state and result it leaves, then children receive SIGINT at
fractions of that time through the call and once after it. In each, either the call raises
KeyboardInterrupt and the object and seed are exactly as before, or the call returns its result
with the new state (the same as uninterrupted) and KeyboardInterrupt follows, raised before the
next Python statement when the signal came during the call. The call is made from C
(`deque.extend` over `itertools.starmap`), so that a result the call returned is kept even though
the KeyboardInterrupt comes before the caller's next instruction. A SIGINT handler that does not
raise sees the call complete with the uninterrupted result.
"""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from build_modules import SANITIZED

# Each case defines `fn` and `args` (the call is fn(*args); keywords through functools.partial),
# `state()` (what the call may commit: compared before and after) and optionally `result(r)` (what
# of the result to compare; the result itself by default). Checkpoint bytes are compared without
# their parameter ids (drawn afresh for every object) by `params`.
CHECKPOINT = """
    b = core.{bridge}({args})
    source = core.{bridge}({args}, seed_counter=7)
    ck = source.state_dict()
    del source
    fn, args = b.load_state_dict, (ck,)
    state = lambda: params(b.state_dict())
"""

CASES = {
    "DERIroModelBridge.load_state_dict": CHECKPOINT.format(bridge="DERIroModelBridge", args="896, 896, 10, 4, 1"),
    "TemporalSlotAttentionMOTBridge.load_state_dict": CHECKPOINT.format(
        bridge="TemporalSlotAttentionMOTBridge", args="4, num_slots=8, slot_dim=768"),
    "HybridDERIroV2Bridge.load_state_dict": CHECKPOINT.format(
        bridge="HybridDERIroV2Bridge", args="1024, 10, d_model=256, n_heads=4, n_layers=2"),
    "OscillatoryAttentionBridge.load_state_dict": CHECKPOINT.format(
        bridge="OscillatoryAttentionBridge", args="2048, 4"),
    "DenseAutoencoderBridge.load_state_dict": CHECKPOINT.format(
        bridge="DenseAutoencoderBridge", args="4096, 64, hidden=2048, n_classes=10"),
    # Optimizer steps: the step's bookkeeping (the state dict) and the new parameter.
    "ScalrBridge.step": """
        g = np.random.default_rng(1)
        opt = core.ScalrBridge(lr=0.1, momentum=0.9, weight_decay=0.01, warmup_steps=3)
        p, dp = g.random(12 * 10**6), g.random(12 * 10**6)
        fn, args = functools.partial(opt.step, order_parameter=0.5), (p, dp)
        state = lambda: (opt.state_dict(), p.tobytes(), dp.tobytes())
        result = lambda r: np.from_dlpack(Capsule(r))
    """,
    "SyncGdBridge.step": """
        g = np.random.default_rng(1)
        opt = core.SyncGdBridge(lr=0.1, momentum=0.9, weight_decay=0.01)
        p, dp = g.random(12 * 10**6), g.random(12 * 10**6)
        fn, args = functools.partial(opt.step, order_parameter=0.5), (p, dp)
        state = lambda: (opt.state_dict(), p.tobytes(), dp.tobytes())
        result = lambda r: np.from_dlpack(Capsule(r))
    """,
    "RipBridge.step": """
        g = np.random.default_rng(1)
        n = 3000
        opt = core.RipBridge(n)
        k, dk = g.random((n, n)), g.random((n, n))
        ph, amp = g.random((64, n)), g.random((64, n))
        fn, args = opt.step, (k, dk, ph, amp)
        state = lambda: (opt.state_dict(), k.tobytes())
        result = lambda r: np.from_dlpack(Capsule(r))
    """,
    # Training and decompositions.
    "train_phase_tracker": """
        fn = functools.partial(core.train_phase_tracker, 4, train_seqs=40, val_seqs=8, n_frames=10, max_epochs=5,
                               patience=10)
        args = ()
        state = lambda: None
        result = lambda r: (params(r[0].state_dict()), r[1].total_epochs, r[1].train_losses, r[1].val_losses,
                             r[1].val_ips)
    """,
    "HolomorphicEpTrainer.coupling_gradient": """
        layer = core.ResonanceLayerBridge(256, 3)
        t = core.HolomorphicEpTrainer(256, free_steps=100, nudge_steps=100)
        fn, args = t.coupling_gradient, (layer, np.ones((64, 3)), np.full((64, 256), 0.1))
        state = lambda: params(layer.state_dict())
        result = lambda r: np.from_dlpack(Capsule(r))
    """,
    "CPDecompositionBridge.decompose": """
        b = core.CPDecompositionBridge([100, 100, 100], 4, max_iter=10**6, tol=1e-6)
        x = np.random.default_rng(1).random((100, 100, 100))
        fn, args = b.decompose, (x,)
        state = lambda: (b.is_decomposed, b.is_decomposed and b.factors())
    """,
    "PolyadicTensorBridge.decompose": """
        b = core.PolyadicTensorBridge([300, 300, 2], 300)
        x = np.random.default_rng(1).random((300, 300, 2))
        fn, args = b.decompose, (x,)
        state = lambda: (b.is_decomposed, b.is_decomposed and b.factors())
    """,
    "MotAccumulator.update": """
        acc = core.MotAccumulator()
        acc.update(0, [1, 2], [7, 8], [[0.1, 0.2], [0.3, 0.4]])
        d = np.random.default_rng(2).uniform(0, 1, (2500, 2500))
        fn, args = acc.update, (1, list(range(2500)), list(range(2500)), d)
        s = lambda x: (x.mota, x.motp, x.idf1, x.num_matches, x.num_switches, x.num_misses, x.num_false_positives,
                       x.num_objects)
        state = lambda: s(acc.summary())
    """,
    # A forward pass that stops through its products (its remaining operations return zeros): the
    # result is whole or there is none.
    "DenseAutoencoderBridge.forward": """
        b = core.DenseAutoencoderBridge(2000, 64, 3000, 10)
        x = np.random.default_rng(1).random((1000, 2000))
        fn, args = b.forward, (x,)
        state = lambda: params(b.state_dict())
        result = lambda r: r[:2]
    """,
    # Seeded calls: the seed moves on only with a result.
    "OscillatorState.create_random": """
        seed = core.Seed(5, 6)
        fn, args = core.OscillatorState.create_random, (15 * 10**6, (0.5, 2.0), seed)
        state = lambda: (seed.counter, seed.key)
        result = lambda r: np.asarray(r.phase)[::1000]
    """,
    "DynamicPhaseTrackerBridge.forward": """
        b = core.DynamicPhaseTrackerBridge(2, 8, 64, n_discrete_steps=100)
        seed = core.Seed(5, 6)
        det = np.random.default_rng(1).random((3000, 2))
        fn, args = b.forward, (det, det, seed)
        state = lambda: (seed.counter, seed.key)
    """,
    "TemporalSlotAttentionMOTBridge.match_frames": """
        b = core.TemporalSlotAttentionMOTBridge(4, num_slots=16, slot_dim=128, num_iterations=120)
        seed = core.Seed(5, 6)
        g = np.random.default_rng(1)
        fn, args = b.match_frames, (g.random((2000, 4)), g.random((2000, 4)), seed)
        state = lambda: (seed.counter, seed.key, params(b.state_dict()))
    """,
}

CHILD = """
import os
os.sched_setaffinity(0, {{{core}}})
import collections, functools, hashlib, itertools, json, re, resource, signal, time
import numpy as np
import velk._velk_core as core


class Capsule:
    # A DLPack capsule handed to NumPy, which reads objects with __dlpack__.
    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, stream=None):
        return self.capsule

    def __dlpack_device__(self):
        return (1, 0)


def params(checkpoint):
    # The checkpoint without the 13-character parameter ids, which differ from object to object.
    return re.sub(rb"\\r[0-9a-z]{{13}}", b"", checkpoint)


def fingerprint(x):
    h = hashlib.sha256()
    def feed(v):
        if isinstance(v, np.ndarray):
            h.update(repr((v.dtype.str, v.shape)).encode())
            h.update(np.ascontiguousarray(v).tobytes())
        elif isinstance(v, (list, tuple)):
            h.update(b"[")
            for item in v:
                feed(item)
            h.update(b"]")
        elif isinstance(v, (bytes, bytearray)):
            h.update(bytes(v))
        elif isinstance(v, (type(None), bool, int, float, str)):
            h.update(repr(v).encode())
        else:
            feed(np.from_dlpack(Capsule(v)) if type(v).__name__ == "PyCapsule" else repr(v))
        h.update(b",")
    feed(x)
    return h.hexdigest()


result = lambda r: r
{setup}
mode = {mode!r}
box = collections.deque()
handled = []  # per run of the handler: whether the call had returned


def handler(signum, frame):
    handled.append(len(box))
    if mode == "raise":
        raise KeyboardInterrupt


signal.signal(signal.SIGINT, handler)
before = fingerprint(state())
print("ready", flush=True)
start = time.monotonic()
report = {{"outcome": "returned", "next_statement": False}}
try:
    box.extend(itertools.starmap(fn, [args]))
    report["next_statement"] = True
    report["duration"] = time.monotonic() - start
    if mode != "measure":
        # The signal may come after the call: wait for it.
        deadline = time.monotonic() + 30
        while not handled and time.monotonic() < deadline:
            time.sleep(0.002)
except KeyboardInterrupt:
    report["outcome"] = "KeyboardInterrupt"
report["returned"] = len(box) == 1
report["handled"] = handled
report["state"] = fingerprint(state())
report["unchanged"] = report["state"] == before
if box:
    report["result"] = fingerprint(result(box[0]))
report["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps(report), flush=True)
"""

# Where the signal comes, as fractions of the call's uninterrupted length; AFTER is past its end.
FRACTIONS = (0.2, 0.5, 0.8, 0.95)
AFTER = 1.3
# The most memory a child may hold at its peak (the interpreter and NumPy included).
MEMORY_CAP = 1 << 30
# Only keeps a broken build from hanging the suite.
HANG_GUARD = 120.0
# Children run side by side, each on a core of its own (the last ones: other suites' children use
# the first).
CORES = sorted(os.sched_getaffinity(0), reverse=True)
PARALLEL = max(1, min(3, len(CORES)))


def run_child(setup, mode, core, signal_at=None):
    script = CHILD.format(setup=textwrap.dedent(setup), mode=mode, core=core)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        ready = child.stdout.readline()
        if ready != "ready\n":
            out, err = child.communicate(timeout=HANG_GUARD)
            return {"failure": f"the child never got ready (exit status {child.returncode}):\n{ready}{out}{err}"}
        if signal_at is not None:
            time.sleep(signal_at)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG_GUARD)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.strip().splitlines()
    if child.returncode != 0 or not lines or not lines[-1].startswith("{"):
        return {"failure": f"the child gave no report (exit status {child.returncode}):\n{out}{err}"}
    return json.loads(lines[-1])


def faults(report, expected, mode, when):
    """What is wrong with one interrupted run, as a list of texts."""
    if "failure" in report:
        return [f"{when}: {report['failure']}"]
    out = []
    if report["peak_bytes"] > MEMORY_CAP and not SANITIZED:  # shadow memory counts under the sanitizer
        out.append(f"{when}: peak {report['peak_bytes'] >> 20} MiB")
    if mode == "quiet":
        if not (report["outcome"] == "returned" and report["returned"]):
            out.append(f"{when}: with a handler that does not raise the call ended with {report['outcome']}")
        elif report["state"] != expected["state"] or report["result"] != expected["result"]:
            out.append(f"{when}: with a handler that does not raise the call returned another state or result")
        return out
    if report["outcome"] != "KeyboardInterrupt":
        out.append(f"{when}: no KeyboardInterrupt ({report['outcome']})")
    if report["returned"]:
        if report["state"] != expected["state"] or report["result"] != expected["result"]:
            out.append(f"{when}: returned a state or result other than the uninterrupted call's")
        if report["handled"][:1] == [0] and report["next_statement"]:
            out.append(f"{when}: the signal came during the call but the next statement ran")
    elif not report["unchanged"]:
        out.append(f"{when}: raised with the state changed")
    return out


def pytest_generate_tests(metafunc):
    if "commit_case" in metafunc.fixturenames:
        metafunc.parametrize("commit_case", sorted(CASES))


def test_interrupted_call_changes_nothing_or_completes(commit_case):
    setup = CASES[commit_case]
    expected = run_child(setup, "measure", CORES[0])
    assert "failure" not in expected, expected["failure"]
    assert expected["returned"] and (SANITIZED or expected["peak_bytes"] <= MEMORY_CAP), expected
    length = expected["duration"]
    runs = [("raise", f * length, f"SIGINT at {f:.2f} of {length:.2f} s") for f in FRACTIONS]
    runs.append(("raise", AFTER * length + 0.05, f"SIGINT {AFTER - 1:.1f} of its length after the call"))
    runs.append(("quiet", 0.5 * length, "SIGINT to a handler that does not raise"))
    with ThreadPoolExecutor(PARALLEL) as pool:
        reports = list(pool.map(lambda i_run: run_child(setup, i_run[1][0], CORES[i_run[0] % PARALLEL], i_run[1][1]),
                                enumerate(runs)))
    problems = [p for (mode, _, when), report in zip(runs, reports) for p in faults(report, expected, mode, when)]
    raised = [r for (mode, _, _), r in zip(runs, reports) if mode == "raise" and "failure" not in r]
    completed = sum(1 for r in raised if r["returned"])
    deferred = sum(1 for r in raised if r["returned"] and r["handled"][:1] == [0])
    print(f"{commit_case}: {length:.2f} s uninterrupted; of {len(raised)} signalled runs {completed} completed, "
          f"{deferred} of them with the handler run inside the call")
    assert not problems, "\n".join(problems)


def run_script(script, core):
    """Runs a child on one core; its last line of output, a JSON report."""
    script = f"import os\nos.sched_setaffinity(0, {{{core}}})\n" + textwrap.dedent(script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                           timeout=HANG_GUARD)
    lines = child.stdout.strip().splitlines()
    assert child.returncode == 0 and lines and lines[-1].startswith("{"), \
        f"the child gave no report (exit status {child.returncode}):\n{child.stdout}{child.stderr}"
    return json.loads(lines[-1])


# A long transform runs on a thread of its own while the call asks for Ctrl-C, and after a stop
# it finishes there. Rounds of interrupting it and trying again leave at most one such transform
# running: a retry waits for the earlier one (and stops at once when interrupted meanwhile).
def test_interrupt_and_retry_leave_at_most_one_transform_running():
    report = run_script("""
        import json, resource, signal, time
        import numpy as np
        import velk._velk_core as core

        def alarm(signum, frame):
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, alarm)
        tasks = lambda: len(os.listdir("/proc/self/task"))
        # 10⁵ oscillators, 8·10⁶ bins: the transform takes about a second on one core.
        n, bins = 10**5, 8 * 10**6
        a, p = np.ones(n), np.random.default_rng(1).random(n) * 6.0
        core.power_spectral_density(a[:64], p[:64])
        baseline = tasks()
        rounds = []
        for _ in range(6):
            start = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, 0.15)
            try:
                core.power_spectral_density(a, p, n_freq_bins=bins)
                outcome = "finished"
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            delay = time.monotonic() - start - 0.15
            signal.setitimer(signal.ITIMER_REAL, 0)
            rounds.append({"outcome": outcome, "delay": delay, "extra_threads": tasks() - baseline})
        # Not interrupted, a call waits for the transform still running and then runs its own.
        whole = core.power_spectral_density(a, p, n_freq_bins=bins)
        after = tasks() - baseline
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps({"rounds": rounds, "bins": len(whole), "after": after, "peak_bytes": peak}))
    """, CORES[0])
    print(report)
    assert all(r["outcome"] == "KeyboardInterrupt" for r in report["rounds"]), report
    assert max(r["extra_threads"] for r in report["rounds"]) <= 1, report
    assert SANITIZED or max(r["delay"] for r in report["rounds"]) <= 0.25, report
    assert report["bins"] == 8 * 10**6 and report["after"] == 0, report
    assert SANITIZED or report["peak_bytes"] <= MEMORY_CAP, report


# After a stop, a forward pass's remaining operations return views of one zero block instead of
# computing. Under an address-space limit (`ulimit -v`) the system may refuse even that block:
# the call still ends in KeyboardInterrupt, not MemoryError.
# The address sanitizer reserves far more address space than any limit here leaves it.
@pytest.mark.skipif(SANITIZED, reason="the address sanitizer cannot run under an address-space limit")
def test_stopped_forward_under_an_address_space_limit_ends_in_keyboard_interrupt():
    report = run_script("""
        import json, resource, signal, time
        import numpy as np
        import velk._velk_core as core

        signal.signal(signal.SIGALRM, signal.default_int_handler)
        b = core.DenseAutoencoderBridge(3000, 64, 6000, 10)
        x = np.random.default_rng(1).random((3000, 3000))
        b.forward(x[:2])
        # Room for the input's copy and the first product's output [3000, 6000], and little more:
        # not for the next operation's result, nor for a zero block of its size once stopped.
        with open("/proc/self/status") as f:
            vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (vm + (3000 * 3000 + 3000 * 6000) * 8 + (64 << 20),
                                                resource.RLIM_INFINITY))

        def forward(alarm):
            start = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, alarm)
            try:
                b.forward(x)
                outcome = "finished"
            except BaseException as e:
                outcome = type(e).__name__ + ": " + str(e)[:200]
            signal.setitimer(signal.ITIMER_REAL, 0)
            return outcome, time.monotonic() - start

        stopped, seconds = forward(0.3)
        uninterrupted, _ = forward(600)
        print(json.dumps({"stopped": stopped, "seconds": seconds, "uninterrupted": uninterrupted}))
    """, CORES[0])
    assert report["stopped"] == "KeyboardInterrupt: ", report
    assert report["seconds"] < 1.3, report
    # The limit binds: the whole pass is refused memory.
    assert report["uninterrupted"].startswith("MemoryError: DenseAutoencoderBridge.forward: cannot allocate"), report


# The rule itself, on a test call that asks the probe and goes on past what it hears (as a call
# does after its last point of stopping): its result is returned and the KeyboardInterrupt is
# raised before the next Python statement, exactly once; a call that fails instead raises the
# KeyboardInterrupt with its own error as context; a later call made with no Python instruction
# between stops on the same signal without raising it twice.
def test_a_signal_after_the_last_stop_follows_the_result():
    report = run_script("""
        import collections, itertools, json, signal, time
        from build_modules import load_test_module

        hooks = load_test_module("_velk_testhooks", needs="ask_and_go_on")
        box, handled = collections.deque(), []

        def handler(signum, frame):
            handled.append(len(box))
            raise KeyboardInterrupt

        signal.signal(signal.SIGALRM, handler)

        def run(calls):
            box.clear()
            handled.clear()
            out = {"next_statement": False, "raised": None}
            start = time.monotonic()
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            try:
                box.extend(itertools.starmap(hooks.ask_and_go_on, calls))
                out["next_statement"] = True
            except BaseException as e:
                out["raised"] = type(e).__name__
                out["context"] = repr(e.__context__)
            out["seconds"] = time.monotonic() - start
            # Nothing more is raised afterwards.
            try:
                for _ in range(20):
                    time.sleep(0.005)
                out["later"] = None
            except BaseException as e:
                out["later"] = type(e).__name__
            out["box"] = [list(item) for item in box]
            out["handled"] = list(handled)
            return out

        print(json.dumps({
            "completes": run([(0.4, "a")]),
            "then_stops": run([(0.4, "a"), (5.0, "b", True)]),
            "fails": run([(0.4, "a", False, True)]),
        }))
    """, CORES[0])
    completes, then_stops, fails = report["completes"], report["then_stops"], report["fails"]
    # The handler ran inside the call, which heard stop and went on: its result is kept.
    assert completes["handled"] == [0] and completes["box"][0][0] == "a" and completes["box"][0][1] >= 1, completes
    assert completes["raised"] == "KeyboardInterrupt" and not completes["next_statement"], completes
    assert completes["later"] is None, completes
    # The next call hears the same signal at its first ask and stops: one KeyboardInterrupt.
    assert then_stops["box"] == [["a", then_stops["box"][0][1]]] and then_stops["handled"] == [0], then_stops
    assert then_stops["raised"] == "KeyboardInterrupt" and then_stops["later"] is None, then_stops
    assert then_stops["seconds"] < 1.0, then_stops
    # A call that fails: the KeyboardInterrupt, with the call's own error as its context.
    assert fails["raised"] == "KeyboardInterrupt" and fails["box"] == [], fails
    assert fails["context"] == "ValueError('failed')" and fails["later"] is None, fails
