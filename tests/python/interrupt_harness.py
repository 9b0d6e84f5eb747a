"""Ctrl-C in a child process: what the two Ctrl-C tables share (test_interrupt.py and
test_interrupt_commit.py).

A case is a setup text. It defines the call, either `call` (a function of no arguments) or `fn`
and `args`, and `state()`, what the call may change; optionally `result(r)` (what of a result to
compare), and `again()` (a short call that shows the objects still work after a
KeyboardInterrupt). The child (this file run as a script) pins itself to one core, runs the setup,
prints "ready" with the time its call starts, and makes the call from C (`deque.extend` over
`itertools.starmap`), so that a result the call returns is kept even when the KeyboardInterrupt
raised after it comes before the next Python statement; `call = lambda: f(...)` is taken apart so
that f itself is called so. The parent sends SIGINT at a set time after the call's start and
reads the child's report (its last line, JSON): how the call ended, whether it returned, whether
the handler ran inside it, fingerprints of the state before and after, times and the peak
resident memory.

A signalled run ends in one of the documented ways, or shows nothing, or shows a fault:
- stopped: KeyboardInterrupt, no result, the state exactly as before;
- completed: the call returned its result with the state an uninterrupted call leaves, and the
  KeyboardInterrupt came before the next statement;
- failed: the call failed with its own error after the signal came, before it asked again,
  changing nothing, and the KeyboardInterrupt followed;
- early: the call ended before the signal came (or the signal came before the call began), so
  the run says nothing about Ctrl-C: it is run again with the signal earlier (`signalled`);
- anything else is a fault.
"""
import ast
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

# The promise: a call stops (or completes) within BOUND seconds of the SIGINT on a core of its
# own. A child on a shared core is held to it less the time the core ran other programs while the
# child was ready to run (the scheduler's statistics tell).
BOUND = 0.5
# The most memory a child may hold at its peak (the interpreter and NumPy included).
MEMORY_CAP = 1 << 30
# A call of finite work is signalled this fraction of its measured length after its start; a
# call whose work is practically endless, SIGNAL_AT seconds after it.
FRACTION = 0.3
SIGNAL_AT = 0.5
# Signalled runs of one case before a call that keeps ending before its signal is given up.
TRIES = 3
# Only keeps a broken build from hanging the suite.
HANG_GUARD = 120.0
# The cores the children may use, the last ones first (the first tend to serve the system).
CORES = sorted(os.sched_getaffinity(0), reverse=True)
# Children that run side by side, each on a core of its own.
PARALLEL = max(1, min(3, len(CORES)))


# ---------------------------------------------------------------- both sides


def queued(pid="self"):
    """Seconds the process's main thread has spent ready to run but waiting for a core (its
    scheduler statistics), or None where the system does not keep them."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            return int(f.read().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return None


# ---------------------------------------------------------------- the child's side


class Capsule:
    # A DLPack capsule handed to NumPy, which reads objects with __dlpack__.
    def __init__(self, capsule):
        self.capsule = capsule

    def __dlpack__(self, stream=None):
        return self.capsule

    def __dlpack_device__(self):
        return (1, 0)


# A parameter id in a checkpoint: drawn afresh in every process.
PARAMETER_ID = re.compile(rb"\r[0-9a-z]{13}")


def params(checkpoint):
    """A checkpoint without its parameter ids."""
    return PARAMETER_ID.sub(b"", checkpoint)


def fingerprint(x):
    """Digests of a state or result, in one pass (a DLPack capsule can be read once): arrays by
    dtype, shape and bytes, capsules as arrays, sequences item by item, anything else by repr.
    The first digest leaves out the parameter ids in bytes, so that two processes' checkpoints of
    equal parameters agree; the second is of those ids."""
    import hashlib

    import numpy as np

    h, ids = hashlib.sha256(), hashlib.sha256()

    def feed(v):
        if isinstance(v, np.ndarray):
            h.update(repr((v.dtype.str, v.shape)).encode())
            h.update(np.ascontiguousarray(v).tobytes())
        elif isinstance(v, (list, tuple)):
            if all(type(item) in (float, int, bool) for item in v):
                h.update(repr(list(v)).encode())
            else:
                h.update(b"[")
                for item in v:
                    feed(item)
                h.update(b"]")
        elif isinstance(v, (bytes, bytearray)):
            # The parts between ids, without a copy of the whole.
            view, at = memoryview(v), 0
            for m in PARAMETER_ID.finditer(v):
                h.update(view[at:m.start()])
                ids.update(view[m.start():m.end()])
                at = m.end()
            h.update(view[at:])
        elif isinstance(v, (type(None), bool, int, float, str)):
            h.update(repr(v).encode())
        else:
            feed(np.from_dlpack(Capsule(v)) if type(v).__name__ == "PyCapsule" else repr(v))
        h.update(b",")

    feed(x)
    return h.hexdigest(), ids.hexdigest()


def split_call(tree):
    """Adds `call_parts = lambda: (f, (a, ...), {k: v, ...})` after each top-level
    `call = lambda: f(a, ..., k=v, ...)` (starred arguments included), so that f can be called
    from C."""
    body = []
    for node in tree.body:
        body.append(node)
        if (isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name)
                and node.targets[0].id == "call" and isinstance(node.value, ast.Lambda)
                and isinstance(node.value.body, ast.Call)):
            c = node.value.body
            parts = ast.Tuple([c.func, ast.Tuple(c.args, ast.Load()),
                               ast.Dict([None if k.arg is None else ast.Constant(k.arg) for k in c.keywords],
                                        [k.value for k in c.keywords])], ast.Load())
            lam = ast.Lambda(node.value.args, parts)
            body.append(ast.copy_location(ast.Assign([ast.Name("call_parts", ast.Store())], lam), node))
    tree.body = body
    return ast.fix_missing_locations(tree)


def child(setup, mode, core):
    """Runs the call of `setup` once on `core` and prints its report; `mode` is "measure" (no
    signal comes), "raise" (SIGINT raises KeyboardInterrupt) or "quiet" (a handler that does not
    raise)."""
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {core if core in allowed else min(allowed)})
    # Before NumPy and the module start worker threads, which take the affinity they find.
    import collections
    import functools
    import itertools
    import resource

    import numpy as np

    import velk._velk_core as velk_core

    ns = {"core": velk_core, "np": np, "os": os, "json": json, "functools": functools, "Capsule": Capsule,
          "params": params, "result": None, "again": None}
    exec(compile(split_call(ast.parse(textwrap.dedent(setup))), "<case>", "exec"), ns)
    if "call_parts" in ns:
        fn, args, kw = ns["call_parts"]()
        fn = functools.partial(fn, **kw) if kw else fn
    elif "call" in ns:
        fn, args = ns["call"], ()
    else:
        fn, args = ns["fn"], ns["args"]
    state, result, again = ns["state"], ns["result"], ns["again"]

    box = collections.deque()
    # Where the child was at each run of the handler: "before" the call, "inside" it, after it
    # "returned" (before the next statement) or "after" it ended (in a statement after it); and
    # when.
    handled, handled_at = [], []
    where = "before"

    def handler(signum, frame):
        handled.append(where if where != "inside" else "returned" if box else "inside")
        handled_at.append(time.monotonic())
        if mode != "quiet":
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, handler)
    before = fingerprint(state())
    calls = itertools.starmap(fn, [args])
    report = {"outcome": "returned", "next_statement": False}
    error = None
    try:
        try:
            report["start"] = time.monotonic()
            print("ready", report["start"], flush=True)
            where = "inside"
            # Between this statement and the call's first instruction the interpreter runs no
            # handler.
            box.extend(calls)
            where = "after"
            report["next_statement"] = True
        except KeyboardInterrupt:
            raise
        except BaseException as e:
            where = "after"
            error = e
        report["end"], report["queued"] = time.monotonic(), queued()
        if mode != "measure":
            # The signal may come after the call: wait for it.
            deadline = time.monotonic() + HANG_GUARD / 2
            while not handled and time.monotonic() < deadline:
                time.sleep(0.002)
    except KeyboardInterrupt:
        if where != "after":
            report["outcome"] = "KeyboardInterrupt"
            report["stopped"], report["queued"] = time.monotonic(), queued()
        elif "end" not in report:
            # The handler ran as the statement after the call began.
            report["end"], report["queued"] = handled_at[0], queued()
    if error is not None:
        report["outcome"] = type(error).__name__ + ": " + str(error)[:200]
        del error
    report["returned"] = len(box) == 1
    report["handled"] = handled
    if box and result is not None:
        report["result"] = fingerprint(result(box[0]))[0]
    box.clear()
    after = fingerprint(state())
    report["unchanged"] = after == before
    report["state"] = after[0]
    if report["outcome"] == "KeyboardInterrupt" and again is not None:
        try:
            again()
        except BaseException as e:
            report["again"] = type(e).__name__ + ": " + str(e)[:200]
    report["peak_bytes"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps(report), flush=True)


# ---------------------------------------------------------------- the parent's side


def run_child(setup, mode, core, signal_at=None):
    """The report of a child that makes the call of `setup` on `core`, sent SIGINT `signal_at`
    seconds after the call's start (none when None); {"failure": text} when it gave none. The
    report's "sent" is when the signal was sent (time.monotonic, which children share)."""
    job = json.dumps({"setup": setup, "mode": mode, "core": core})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Unbuffered: reading the "ready" line must not take in what the child prints after it.
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), job], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, bufsize=0, env=env)
    sent = None
    try:
        ready = proc.stdout.readline().decode()
        if not ready.startswith("ready "):
            out, err = (b.decode() for b in proc.communicate(timeout=HANG_GUARD))
            return {"failure": f"the child never got ready (exit status {proc.returncode}):\n{ready}{out}{err}"}
        if signal_at is not None:
            time.sleep(max(0.0, float(ready.split()[1]) + signal_at - time.monotonic()))
            sent, queued_then = time.monotonic(), queued(proc.pid)
            proc.send_signal(signal.SIGINT)
        out, err = (b.decode() for b in proc.communicate(timeout=HANG_GUARD))
    except subprocess.TimeoutExpired:
        return {"failure": f"the child did not end within {HANG_GUARD:.0f} s"}
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines or not lines[-1].startswith("{"):
        return {"failure": f"the child gave no report (exit status {proc.returncode}):\n{out}{err}"}
    report = json.loads(lines[-1])
    report["sent"] = sent
    if sent is not None:
        # How long after the signal the call ended (when it ended after it), and how long of
        # that it spent on its core: on a busy core the difference is the time other programs
        # had the core.
        report["delay"] = report.get("stopped", report.get("end", sent)) - sent
        waited = report.get("queued") - queued_then if None not in (report.get("queued"), queued_then) else 0.0
        report["own_delay"] = report["delay"] - waited
    return report


def length(report):
    """How long the call of a report ran uninterrupted, or None."""
    return report["end"] - report["start"] if "end" in report else None


def judge(report, complete, quiet=False):
    """(kind, text) of one signalled run: kind is "stopped", "completed", "failed" (the call
    failed with its own error, changing nothing, and KeyboardInterrupt followed), "early" or
    "fault". `complete()` gives the report of an uninterrupted run (asked for only when needed);
    a quiet run's handler does not raise, and its call must complete as if no signal had come."""
    if "failure" in report:
        return "fault", report["failure"]
    if not report["handled"]:
        return "fault", "the child never handled the signal"
    if report["handled"][0] == "before":
        return "early", "the signal came before the call began"
    if "end" in report and report["end"] <= report["sent"]:
        return "early", f"the call ended {length(report):.3f} s after its start, before the signal"
    if "again" in report:
        return "fault", f"after the KeyboardInterrupt the objects do not work: {report['again']}"

    def completed(how):
        expected = complete()
        if "failure" in expected:
            return "fault", f"{how}, and the uninterrupted call failed: {expected['failure']}"
        if report["state"] != expected["state"]:
            return "fault", f"{how} with a state other than the uninterrupted call's"
        if "result" in report and report["result"] != expected.get("result"):
            return "fault", f"{how} with a result other than the uninterrupted call's"
        return "completed", ""

    if quiet:
        if report["outcome"] != "returned" or not report["returned"]:
            return "fault", f"with a handler that does not raise the call ended with {report['outcome']}"
        return completed("with a handler that does not raise the call returned")
    if report["returned"]:
        if report["next_statement"] and report["handled"][0] == "inside":
            return "fault", "the signal came during the call, which returned, but the next statement ran"
        return completed("the call returned")
    if report["outcome"] not in ("KeyboardInterrupt", "returned") and report["handled"][0] == "after":
        if not report["unchanged"]:
            return "fault", f"the call failed with {report['outcome']} and changed the state"
        return "failed", ""
    if report["outcome"] != "KeyboardInterrupt":
        return "fault", f"the call ended with {report['outcome']}, not KeyboardInterrupt"
    if report["unchanged"]:
        return "stopped", ""
    # A call made through a Python frame loses its result to the KeyboardInterrupt: what it
    # committed must then be the whole of it.
    return completed("KeyboardInterrupt came with the state changed")


def signalled(setup, mode, core, signal_at, complete, tries=TRIES):
    """Signalled runs of `setup` until one shows something: a run whose call ended before its
    signal is run again, signalled FRACTION of the length it showed after its start (or at the
    same time, when the signal came before the call began). Returns the kind and text of the
    last run, the reports of all runs and the last run's signal time."""
    reports = []
    while True:
        reports.append(run_child(setup, mode, core, signal_at))
        kind, text = judge(reports[-1], complete, quiet=mode == "quiet")
        if kind != "early" or len(reports) == tries:
            return kind, text, reports, signal_at
        if length(reports[-1]) is not None:
            signal_at = FRACTION * length(reports[-1])


if __name__ == "__main__":
    child(**json.loads(sys.argv[1]))
