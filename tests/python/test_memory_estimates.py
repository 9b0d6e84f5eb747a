"""Memory checks refuse only what cannot fit: every check reachable from Python asks for about
what its call really holds (within a factor of two of the measured peak, with ROOM for the
measurement), and a refusal says how much was asked for and how much memory the machine has.

Each case of memory_cases.py runs in a child interpreter with the test-only physical-memory
library preloaded, which reports the call's peak resident memory and the requests of its checks
(see that module)."""
import contextlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

import numpy as np
import pytest

import velk._velk_core as core
from build_modules import SANITIZED, find_test_library
from memory_cases import CASES

HERE = os.path.dirname(os.path.abspath(__file__))
SHIM = find_test_library("libvelk_physical_memory")
SIZE_MAX = 2**64 - 1
PHYSICAL = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

needs_shim = pytest.mark.skipif(
    SHIM is None or SANITIZED or not os.access("/proc/self/clear_refs", os.W_OK),
    reason="needs the test-only physical-memory library (-DVELK_BUILD_TESTS=ON), a build without the "
    "address sanitizer, and a resettable peak of resident memory")


def child(args, **kw):
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(core.__file__)))
    env = dict(os.environ, LD_PRELOAD=" ".join(filter(None, [os.environ.get("LD_PRELOAD"), SHIM])),
               PYTHONPATH=os.pathsep.join(filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    r = subprocess.run([sys.executable, *args], cwd=HERE, env=env, capture_output=True, text=True, timeout=300, **kw)
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


def measure(name):
    """A case's peak, then its requests on a pretended machine of 256 times the peak."""
    def part(*args):
        return json.loads(child(["memory_cases.py", *map(str, args)]).splitlines()[-1])
    peak = part("peak", name)["peak"]
    return {"peak": peak, **part("requests", name, 256 * max(peak, os.sysconf("SC_PAGE_SIZE")))}


class SetupProgress:
    """Progress of a long fixture set-up, written to pytest's terminal past its capture (pytest
    shows nothing while a fixture is set up): on a terminal one line rewritten in place, elsewhere
    a line every ten seconds; then a closing line."""

    def __init__(self, config, title, total):
        self.reporter = config.pluginmanager.get_plugin("terminalreporter")
        self.capture = config.pluginmanager.get_plugin("capturemanager")
        self.tty = self.reporter is not None and bool(self.reporter.isatty())
        self.total, self.done = total, 0
        self.start = self.last = time.monotonic()
        self.write(f"\n{title}\n")

    def write(self, text):
        if self.reporter is None:
            return
        with self.capture.global_and_fixture_disabled() if self.capture else contextlib.nullcontext():
            self.reporter.write(text, flush=True)

    def line(self, text):
        if self.tty:
            width = shutil.get_terminal_size().columns - 1
            return "\r" + text[:width].ljust(width)
        return text + "\n"

    def step(self, detail):
        self.done += 1
        now = time.monotonic()
        if self.tty or now - self.last >= 10.0:
            self.last = now
            self.write(self.line(f"  {self.done}/{self.total} done ({now - self.start:.0f} s): {detail}"))

    def close(self):
        self.write(self.line(f"  {self.done}/{self.total} done in {time.monotonic() - self.start:.0f} s") +
                   ("\n" if self.tty else ""))


@pytest.fixture(scope="module")
def measured(request):
    """The measurements of every case selected in this session, four cases at a time."""
    names = sorted({item.callspec.params["name"] for item in request.session.items
                    if getattr(item, "originalname", None) == "test_estimate_is_within_a_factor_of_two_of_the_peak"})
    progress = SetupProgress(request.config, f"{os.path.basename(__file__)}: measuring the peak memory and the memory "
                             f"checks' requests of {len(names)} calls, each in child processes, four at a time",
                             len(names))
    out = {}
    try:
        with ThreadPoolExecutor(4) as pool:
            futures = {pool.submit(measure, name): name for name in names}
            for f in as_completed(futures):
                out[futures[f]] = f.result()
                progress.step(futures[f])
    finally:
        progress.close()
    return out


# The measured peak is whole pages and moves by a few from run to run (pages a call's blocks share
# with memory already resident, pages of the interpreter's own), more on a busy machine: an
# estimate is held to a factor of two with ten percent to spare. One several times too high or
# too low still fails.
ROOM = 1.1


@needs_shim
@pytest.mark.parametrize("name", sorted(CASES))
def test_estimate_is_within_a_factor_of_two_of_the_peak(measured, name):
    m = measured[name]
    assert not m["bad_messages"], m["bad_messages"]
    assert m["requests"], f"{name}: no memory check refused with one page of memory available"
    estimate, peak = max(m["requests"]), m["peak"]
    assert 0.5 / ROOM <= estimate / peak <= 2 * ROOM, f"{name}: estimate {estimate} bytes against a peak of {peak} bytes"


def unit(n):
    """The readable part of a size in a refusal: n in the largest binary unit at least 1, to one
    decimal, shortest digits."""
    units = ["KiB", "MiB", "GiB", "TiB", "PiB", "EiB"]
    x, k = n / 1024, 0
    while x >= 1024 and k + 1 < len(units):
        x, k = x / 1024, k + 1
    v = round(x * 10) / 10
    return f"{int(v) if v == int(v) else v} {units[k]}"


def machine_text(text):
    """The available memory a refusal names, after checking the rest of its tail."""
    m = re.search(r": this machine has (\d+) bytes \(([^)]*)\) available of (\d+) bytes \(([^)]*)\) of physical memory$", text)
    assert m, text
    available, total = int(m.group(1)), int(m.group(3))
    assert (m.group(2), total, m.group(4)) == (unit(available), PHYSICAL, unit(PHYSICAL)), text
    assert 0 < available <= PHYSICAL, text
    return text[:m.start()]


def test_a_refusal_says_what_was_asked_and_what_the_machine_has():
    # The gate's weight and bias: 2 * 8 bytes per feature.
    with pytest.raises(MemoryError) as e:
        core.GatedPhaseActivationBridge(2**56)
    assert machine_text(str(e.value)) == "cannot allocate 1152921504606846976 bytes (1 EiB)"
    with pytest.raises(MemoryError) as e:
        core.GatedPhaseActivationBridge(2**62)
    assert machine_text(str(e.value)) == f"cannot allocate more than {SIZE_MAX} bytes"


@needs_shim
def test_a_refusal_reports_the_memory_the_machine_reports():
    memory = (10 << 20) // os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PAGE_SIZE")  # 10 MiB
    code = f"""if True:
        import os
        import velk._velk_core as core
        from memory_cases import set_memory
        set_memory({memory} // os.sysconf("SC_PAGE_SIZE"))
        for n in (10**6, {memory // 16}, {memory // 16 + 1}):  # 16 bytes a feature
            try:
                core.GatedPhaseActivationBridge(n)
                print("fits")
            except MemoryError as e:
                print(e)
    """
    machine = f"this machine has {memory} bytes ({unit(memory)}) available of {memory} bytes ({unit(memory)}) of physical memory"
    assert child(["-c", code]).splitlines() == [
        f"cannot allocate 16000000 bytes (15.3 MiB): {machine}",
        "fits",
        f"cannot allocate {memory + 16} bytes ({unit(memory + 16)}): {machine}",
    ]


# Sizes far beyond any machine, at checks that once raised a MemoryError with no message.
FAR_BEYOND = {
    "spectrum bins": lambda: core.power_spectral_density(np.ones(1), np.ones(1), 2**62),
    "coherence matrix": lambda: core.phase_coherence_matrix(np.zeros(300_000)),
    "ring matrix": lambda: core.Topology.ring(2).build_matrix(2**40, 1.0),
    "small-world matrix": lambda: core.Topology.small_world(2, 0.5, core.Seed(0, 0)).build_matrix(2**33, 1.0),
    "CP rank": lambda: core.CPDecompositionBridge([2, 2], 2**40).decompose(np.ones((2, 2))),
    "bootstrap count": lambda: core.y4q1_bootstrap_ci([1.0, 2.0], 2**64 - 1),
    "correlation lags": lambda: core.y4q1_spatial_correlation([1.0, 1.0], 2**64 - 1),
    "hybrid band sizes": lambda: core.HybridDERIroV2Bridge(4, 3, n_delta=2**64 - 1),
}


@pytest.mark.parametrize("name", sorted(FAR_BEYOND))
def test_a_refusal_far_beyond_memory_says_what_was_asked(name):
    with pytest.raises(MemoryError) as e:
        FAR_BEYOND[name]()
    assert re.match(r"cannot allocate (more than )?\d+ bytes.*: this machine has \d+ bytes", str(e.value)), str(e.value)
