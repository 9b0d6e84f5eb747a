"""An interrupted call either changes nothing or completes.

Each case is a call that commits state (an object's parameters or bookkeeping, a seed) or returns
a result worth keeping. It runs in child processes, each on one core (see interrupt_harness.py):
one child times the call uninterrupted and records the state and result it leaves, then children
receive SIGINT at fractions of that time through the call and once after it. In each, either the
call raises KeyboardInterrupt and the object and seed are exactly as before, or the call returns
its result with the new state (the same as uninterrupted) and KeyboardInterrupt follows, raised
before the next Python statement when the signal came during the call; either within BOUND
seconds of the signal. The call is made from C (`deque.extend` over `itertools.starmap`), so that
a result the call returned is kept even though the KeyboardInterrupt comes before the caller's
next instruction. A SIGINT handler that does not raise sees the call complete with the
uninterrupted result. A run whose call ended before its signal shows nothing: it is signalled
again, earlier.
"""
import json
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from build_modules import SANITIZED
from interrupt_harness import BOUND, CORES, HANG_GUARD, MEMORY_CAP, PARALLEL, length, run_child, signalled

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
    # A model of many tiny layers: bookkeeping per layer, and the commit replaces them all.
    "DERIroModelBridge.load_state_dict(many layers)": CHECKPOINT.format(bridge="DERIroModelBridge",
                                                                        args="2, 2, 2, 60000, 1"),
    "TemporalSlotAttentionMOTBridge.load_state_dict": CHECKPOINT.format(
        bridge="TemporalSlotAttentionMOTBridge", args="4, num_slots=8, slot_dim=768"),
    "HybridDERIroV2Bridge.load_state_dict": CHECKPOINT.format(
        bridge="HybridDERIroV2Bridge", args="1024, 10, d_model=256, n_heads=4, n_layers=2"),
    "HybridDERIroV2Bridge.load_state_dict(many layers)": CHECKPOINT.format(
        bridge="HybridDERIroV2Bridge", args="6, 4, d_model=8, n_heads=2, n_layers=12000, n_delta=2, n_theta=2, n_gamma=2"),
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

# Where the signal comes, as fractions of the call's uninterrupted length; AFTER is past its end.
FRACTIONS = (0.2, 0.5, 0.8, 0.9)
AFTER = 1.3


def run(setup, expected, mode, fraction, core):
    """The kind, text and reports of the runs of one signal time (see interrupt_harness.signalled);
    a run signalled after the call is run once and must leave what the uninterrupted call leaves."""
    if fraction == AFTER:
        kind, text, reports, _ = signalled(setup, mode, core, AFTER * length(expected) + 0.05, lambda: expected, 1)
        r = reports[-1]
        if kind == "early" and (r["state"] != expected["state"] or r.get("result") != expected["result"]):
            kind, text = "fault", "returned a state or result other than the uninterrupted call's"
        return kind, text, reports
    kind, text, reports, _ = signalled(setup, mode, core, fraction * length(expected), lambda: expected)
    return kind, text, reports


def pytest_generate_tests(metafunc):
    if "commit_case" in metafunc.fixturenames:
        metafunc.parametrize("commit_case", sorted(CASES))


def test_interrupted_call_changes_nothing_or_completes(commit_case):
    setup = "result = lambda r: r\n" + textwrap.dedent(CASES[commit_case])
    expected = run_child(setup, "measure", CORES[0])
    assert "failure" not in expected, expected["failure"]
    assert expected["returned"] and (SANITIZED or expected["peak_bytes"] <= MEMORY_CAP), expected
    runs = [("raise", f, f"SIGINT at {f:.2f} of its length") for f in FRACTIONS]
    runs.append(("raise", AFTER, f"SIGINT {AFTER - 1:.1f} of its length after the call"))
    runs.append(("quiet", 0.5, "SIGINT to a handler that does not raise"))
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda i_run: run(setup, expected, i_run[1][0], i_run[1][1], CORES[i_run[0] % PARALLEL]),
                                enumerate(runs)))
    problems, unlanded = [], []
    for (mode, fraction, when), (kind, text, reports) in zip(runs, results):
        r = reports[-1]
        if kind == "fault":
            problems.append(f"{when}: {text}")
        elif kind == "early" and fraction != AFTER:
            unlanded.append(f"{when}: {text}")
        elif kind in ("stopped", "completed", "failed") and mode == "raise" and r["own_delay"] > BOUND and not SANITIZED:
            problems.append(f"{when}: {kind} {r['delay']:.3f} s after SIGINT, {r['own_delay']:.3f} s of them on its core")
        # Shadow memory counts under the sanitizer.
        problems += [f"{when}: peak {x['peak_bytes'] >> 20} MiB" for x in reports
                     if x.get("peak_bytes", 0) > MEMORY_CAP and not SANITIZED]
    signalled_inside = [(kind, reports[-1]) for (mode, fraction, _), (kind, _, reports) in zip(runs, results)
                        if mode == "raise" and kind in ("stopped", "completed", "failed")]
    completed = [r for kind, r in signalled_inside if kind == "completed"]
    deferred = sum(1 for r in completed if r["handled"][0] == "inside")
    print(f"{commit_case}: {length(expected):.2f} s uninterrupted; of {len(signalled_inside)} runs signalled inside "
          f"the call {len(completed)} completed, {deferred} of them with the handler run inside the call; "
          f"the latest stop {max((r['own_delay'] for _, r in signalled_inside), default=0) * 1000:.0f} ms after SIGINT "
          f"on its core")
    assert not problems, "\n".join(problems)
    if unlanded:
        pytest.skip(f"{commit_case}: {len(unlanded)} runs never saw the signal inside a call of "
                    f"{length(expected):.3f} s: " + "; ".join(unlanded))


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
        from interrupt_harness import queued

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
            start, waited = time.monotonic(), queued() or 0.0
            signal.setitimer(signal.ITIMER_REAL, 0.15)
            try:
                core.power_spectral_density(a, p, n_freq_bins=bins)
                outcome = "finished"
            except KeyboardInterrupt:
                outcome = "KeyboardInterrupt"
            # Less the time the core ran other programs (the round's whole: a bound never too strict).
            delay = time.monotonic() - start - 0.15 - ((queued() or 0.0) - waited)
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
    assert SANITIZED or max(r["delay"] for r in report["rounds"]) <= BOUND, report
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
        from interrupt_harness import queued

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
            start, waited = time.monotonic(), queued() or 0.0
            signal.setitimer(signal.ITIMER_REAL, alarm)
            try:
                b.forward(x)
                outcome = "finished"
            except BaseException as e:
                outcome = type(e).__name__ + ": " + str(e)[:200]
            signal.setitimer(signal.ITIMER_REAL, 0)
            # Less the time the core ran other programs.
            return outcome, time.monotonic() - start - ((queued() or 0.0) - waited)

        stopped, seconds = forward(0.3)
        uninterrupted, _ = forward(600)
        print(json.dumps({"stopped": stopped, "seconds": seconds, "uninterrupted": uninterrupted}))
    """, CORES[0])
    assert report["stopped"] == "KeyboardInterrupt: ", report
    assert report["seconds"] < 0.3 + BOUND, report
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
        from interrupt_harness import queued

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
            start, waited = time.monotonic(), queued() or 0.0
            signal.setitimer(signal.ITIMER_REAL, 0.1)
            try:
                box.extend(itertools.starmap(hooks.ask_and_go_on, calls))
                out["next_statement"] = True
            except BaseException as e:
                out["raised"] = type(e).__name__
                out["context"] = repr(e.__context__)
            # Less the time the core ran other programs.
            out["seconds"] = time.monotonic() - start - ((queued() or 0.0) - waited)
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
    assert then_stops["seconds"] < 0.4 + BOUND, then_stops
    # A call that fails: the KeyboardInterrupt, with the call's own error as its context.
    assert fails["raised"] == "KeyboardInterrupt" and fails["box"] == [], fails
    assert fails["context"] == "ValueError('failed')" and fails["later"] is None, fails


# A signal during a long teardown that runs outside any call (Python dropping one of our objects):
# the teardown stops, the interpreter raises the KeyboardInterrupt where it next checks for
# signals after the statement that dropped the object (as for a signal during any C function that
# does not check), and no later call hears the signal again.
def test_a_signal_during_a_teardown_outside_calls_is_raised_where_the_object_was_dropped():
    report = run_script("""
        import json, signal, time
        from build_modules import load_test_module
        from interrupt_harness import queued

        hooks = load_test_module("_velk_testhooks", needs="teardown_stops")
        out = {"raised": None, "next_statement": False}
        obj = hooks.SlowTeardown(5.0)
        start, waited = time.monotonic(), queued() or 0.0
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        try:
            del obj
            time.sleep(0)
            out["next_statement"] = True
        except BaseException as e:
            out["raised"] = type(e).__name__
        out["seconds"] = time.monotonic() - start - ((queued() or 0.0) - waited)
        out["stops"] = hooks.teardown_stops()
        # A later call that asks goes on undisturbed.
        out["later"] = list(hooks.ask_and_go_on(0.05, "b"))
        print(json.dumps(out))
    """, CORES[0])
    assert report["raised"] == "KeyboardInterrupt" and not report["next_statement"], report
    assert report["stops"] == 1 and report["seconds"] < 0.1 + BOUND, report
    assert report["later"] == ["b", 0], report
