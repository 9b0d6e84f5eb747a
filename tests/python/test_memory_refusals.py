"""Memory checks measure a request against the memory available now, and every MemoryError says
how many bytes were asked for.

Each case runs in a child interpreter with the test-only memory library preloaded (see
memory_cases.set_physical and physical_memory_shim.cpp), which fakes how much memory the process
sees: the machine's total, /proc/meminfo and the cgroup files. A child that would allocate for
real also limits its own address space, so that a missed check cannot exhaust the machine."""
import json
import os
import re

import pytest

from test_memory_estimates import SHIM, child, needs_shim, unit

GIB = 1 << 30
PAGE = os.sysconf("SC_PAGE_SIZE")

# The child's side: fakes files, pretends a machine of 64 GiB (from the start: the memory checks
# read the physical memory once) with some of it available (no cgroup), and caps the address
# space at what the interpreter holds plus `headroom` bytes.
PRELUDE = """if True:
    import ctypes, json, os, resource
    import numpy as np
    import velk._velk_core as core
    from memory_cases import set_physical
    shim = ctypes.CDLL(None)
    set_physical((64 << 30) // os.sysconf("SC_PAGE_SIZE"))

    def fake(path, text):
        shim.velk_fake_file(path.encode(), None if text is None else text.encode())

    def room(available):
        fake("/proc/self/cgroup", None)
        fake("/proc/meminfo", f"MemTotal: {64 << 20} kB\\nMemAvailable: {available // 1024} kB\\n")

    def cap_address_space(headroom):
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom, size + headroom))

    def refusal(call):
        try:
            call()
        except MemoryError as e:
            return str(e)
        return "accepted"
"""

SIZE = r"(\d+) bytes(?: \(([\d.]+ [KMGTPE]iB)\))?"
REFUSAL = re.compile(rf"^cannot allocate {SIZE}: this machine has {SIZE} available of {SIZE} of physical memory$")


def sized(n):
    return f"{n} bytes ({unit(n)})" if n >= 1024 else f"{n} bytes"


# The calls that once allocated before any check (or never checked), at sizes that a check of the
# machine's total alone would admit on the pretended 64 GiB machine but its 256 MiB available
# cannot hold. Each is a Python expression evaluated in the child after the setup lines.
AVAILABLE = 256 << 20
SETUP = """
    state8 = core.OscillatorState.create_random(8, (0.5, 1.5), core.Seed(0, 1))
    kuramoto8 = core.KuramotoOscillator(8, 1.0, 0.1, 0.0, core.CouplingMode.mean_field())
    state20k = core.OscillatorState.create_random(20000, (0.5, 1.5), core.Seed(0, 1))
    from test_dlpack import capsule
    huge = capsule([1 << 32], data=[1.0])  # claims 32 GiB over one value
    seed = core.Seed(0, 1)
    band_network = core.BandNetwork([2**27], [core.BandParams(1.0, 0.1)], [])
    boxes = [(0.0, 0.0, 1.0, 1.0)] * 6000
    frame = np.ones(10**7)  # 80 MB: each copy fits what is available, the call's whole count does not
    rates = core.PhaseToRateConverterBridge(10000)
    propagator = core.TemporalPropagator(0.5)
    wide = np.ones(2 * 10**7).reshape(2000, 10000)  # 160 MB: for calls that hold two or three copies
    pair = frame.reshape(1000, 10000)
"""
REPRODUCERS = {
    "create_random": "core.OscillatorState.create_random(2**31, (0.5, 1.5), seed)",
    "create_synchronized": "core.OscillatorState.create_synchronized(2**31, 1.0)",
    "Euler trajectory": "core.EulerIntegrator().integrate_fixed(kuramoto8, state8, 6 * 10**7, 0.01, True)",
    "RK4 trajectory": "core.RK4Integrator().integrate_fixed(kuramoto8, state8, 6 * 10**7, 0.01, True)",
    "multi-rate trajectory": "core.MultiRateIntegrator().integrate(kuramoto8, state8, 6 * 10**7, 0.01, True)",
    "exponential trajectory": "core.ExponentialIntegrator(24).integrate(kuramoto8, state8, 6 * 10**7, 0.01, True)",
    "build_phase_knn": "core.build_phase_knn(np.linspace(0, 6, 20000), 19999)",
    "phase_knn_index": "state20k.phase_knn_index(19999)",
    "DLPack import": "core.dlpack_round_trip(huge)",
    "DLPack import (f64 reader)": "core.clamp_finite_dlpack(huge)",
    "sparse_coupling_matrix": "core.sparse_coupling_matrix(20000, 0.9)",
    "create_band_state_py": "core.create_band_state_py(band_network, [(1.0, 2.0)], seed)",
    "iou_distance_matrix": "core.iou_distance_matrix(boxes, boxes)",
    "PhaseToRateConverterBridge.forward": "rates.forward(pair, pair)",
    "ComplexPhasorBlender.blend": "core.ComplexPhasorBlender(0.5).blend(frame, frame)",
    "EmaAmplitudeBlender.blend": "core.EmaAmplitudeBlender(0.5).blend(frame, frame)",
    "TemporalPropagator.propagate_init": "propagator.propagate_init(frame, frame)",
    "TemporalPropagator.propagate": "propagator.propagate(frame, frame)",
    "FeedforwardInhibitionBridge.forward": "core.FeedforwardInhibitionBridge().forward(pair, pair)",
    "DentateGyrusConverterBridge.forward": "core.DentateGyrusConverterBridge(10000).forward(pair, pair, 3)",
    "DGLayerBridge.forward": "core.DGLayerBridge(10000).forward(pair, pair)",
    "FeedbackInhibitionBridge.forward": "core.FeedbackInhibitionBridge(10000).forward(pair)",
    "PhaseAmplitudeCouplingLayerBridge.forward": "core.PhaseAmplitudeCouplingLayerBridge().forward(pair, pair)",
    "HolomorphicActivationBridge.forward": "core.HolomorphicActivationBridge().forward(pair, pair)",
    "GatedPhaseActivationBridge.forward": "core.GatedPhaseActivationBridge(10000).forward(wide)",
    "DSiLUBridge.forward": "core.DSiLUBridge().forward(wide)",
    "PhaseActivationBridge.forward": "core.PhaseActivationBridge().forward(wide)",
    "SparsityRegularizationLossBridge.forward": "core.SparsityRegularizationLossBridge().forward(wide)",
    "DenseAutoencoderBridge.forward": "core.DenseAutoencoderBridge(100, 16, hidden=4000).forward(frame.reshape(-1, 100))",
    "DenseAutoencoderBridge.classify": "core.DenseAutoencoderBridge(100, 16, hidden=4000).classify(frame.reshape(-1, 100))",
    "PhaseToRateAutoencoderBridge.forward":
        "core.PhaseToRateAutoencoderBridge(100, 16, hidden=4000).forward(frame.reshape(-1, 100))",
    "PhaseToRateAutoencoderBridge.classify":
        "core.PhaseToRateAutoencoderBridge(100, 16, hidden=4000).classify(frame.reshape(-1, 100))",
}


@needs_shim
def test_the_reproducers_are_refused_against_the_memory_available():
    code = PRELUDE + SETUP + f"""
    room({AVAILABLE})
    cap_address_space(1 << 30)
    out = {{}}
    for name, expr in {REPRODUCERS!r}.items():
        out[name] = refusal(lambda: eval(expr))
    out["seed"] = [seed.counter, seed.key]
    print(json.dumps(out))
"""
    out = json.loads(child(["-c", code]).splitlines()[-1])
    assert out.pop("seed") == [0, 1]  # refused before any draw
    for name, text in out.items():
        m = REFUSAL.match(text)
        assert m, f"{name}: {text}"
        asked = int(m.group(1))
        assert AVAILABLE < asked, f"{name}: {text}"
        assert (m.group(3), m.group(5)) == (str(AVAILABLE), str(64 * GIB)), f"{name}: {text}"


# What is available: the smaller of MemAvailable and, for each cgroup on the process's path that
# sets a limit, that limit less the usage (the inactive file cache not counted as used). Each
# case: faked files (None: missing) and the available bytes a refusal must name.
V2_MOUNT = "30 23 0:26 / /fake/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
V1_MOUNTS = ("36 32 0:33 / /fake/memory rw,relatime - cgroup cgroup rw,memory\n"
             "37 32 0:34 / /fake/cpu rw,relatime - cgroup cgroup rw,cpu\n"
             "42 32 0:39 / /fake/unified rw,relatime - cgroup2 cgroup2 rw\n")
MIB = 1 << 20
MEMINFO_AVAILABLE = 256 * MIB
AVAILABLE_CASES = {
    "meminfo alone": ({"/proc/self/cgroup": None}, MEMINFO_AVAILABLE),
    "v2 limit on the parent": ({
        "/proc/self/cgroup": "0::/box/job\n", "/proc/self/mountinfo": V2_MOUNT,
        "/fake/cgroup/box/job/memory.max": "max\n", "/fake/cgroup/box/job/memory.current": "4096\n",
        "/fake/cgroup/box/memory.max": f"{96 * MIB}\n", "/fake/cgroup/box/memory.current": f"{40 * MIB}\n",
        "/fake/cgroup/box/memory.stat": f"anon 12\nfile 99\ninactive_file {8 * MIB}\nactive_file 5\n",
    }, 64 * MIB),
    "v2 tighter limit below a looser one": ({
        "/proc/self/cgroup": "0::/box/job\n", "/proc/self/mountinfo": V2_MOUNT,
        "/fake/cgroup/box/job/memory.max": f"{80 * MIB}\n", "/fake/cgroup/box/job/memory.current": f"{30 * MIB}\n",
        "/fake/cgroup/box/memory.max": f"{512 * MIB}\n", "/fake/cgroup/box/memory.current": f"{40 * MIB}\n",
    }, 50 * MIB),
    "v2 mount of a subtree": ({
        "/proc/self/cgroup": "0::/box/job\n",
        "/proc/self/mountinfo": "30 23 0:26 /box /fake/cgroup rw - cgroup2 cgroup2 rw\n",
        "/fake/cgroup/job/memory.max": f"{70 * MIB}\n", "/fake/cgroup/job/memory.current": f"{6 * MIB}\n",
    }, 64 * MIB),
    "v2 limit above what the machine has available": ({
        "/proc/self/cgroup": "0::/box\n", "/proc/self/mountinfo": V2_MOUNT,
        "/fake/cgroup/box/memory.max": f"{8 * GIB}\n", "/fake/cgroup/box/memory.current": f"{1 * GIB}\n",
    }, MEMINFO_AVAILABLE),
    "v2 usage beyond its limit": ({
        "/proc/self/cgroup": "0::/box\n", "/proc/self/mountinfo": V2_MOUNT,
        "/fake/cgroup/box/memory.max": f"{64 * MIB}\n", "/fake/cgroup/box/memory.current": f"{65 * MIB}\n",
    }, 0),
    "v1 memory controller beside an empty v2 tree": ({
        "/proc/self/cgroup": "9:cpu,cpuacct:/elsewhere\n4:memory:/process/x\n0::/\n",
        "/proc/self/mountinfo": V1_MOUNTS,
        "/fake/memory/process/x/memory.limit_in_bytes": "9223372036854771712\n",
        "/fake/memory/process/x/memory.usage_in_bytes": "1000\n",
        "/fake/memory/process/memory.limit_in_bytes": f"{200 * MIB}\n",
        "/fake/memory/process/memory.usage_in_bytes": f"{120 * MIB}\n",
        "/fake/memory/process/memory.stat": f"cache 5\ninactive_file 1\ntotal_inactive_file {20 * MIB}\n",
        "/fake/cpu/elsewhere/memory.limit_in_bytes": "1\n",
    }, 100 * MIB),
    # Of several mounts of the hierarchy, only one whose root holds the process's cgroup shows it.
    "v2 mount of another subtree listed first": ({
        "/proc/self/cgroup": "0::/box\n",
        "/proc/self/mountinfo": "29 23 0:26 /other /fake/other rw - cgroup2 cgroup2 rw\n" + V2_MOUNT,
        "/fake/other/box/memory.max": f"{1 * MIB}\n", "/fake/other/box/memory.current": "0\n",
        "/fake/cgroup/box/memory.max": f"{64 * MIB}\n", "/fake/cgroup/box/memory.current": "0\n",
    }, 64 * MIB),
    # A root is matched by whole path components: "/box" does not hold "/boxer/job".
    "v2 root that is a prefix of the path's name": ({
        "/proc/self/cgroup": "0::/boxer/job\n",
        "/proc/self/mountinfo": "29 23 0:26 /box /fake/box rw - cgroup2 cgroup2 rw\n" + V2_MOUNT,
        "/fake/box/er/job/memory.max": f"{1 * MIB}\n", "/fake/box/er/job/memory.current": "0\n",
        "/fake/cgroup/boxer/job/memory.max": f"{48 * MIB}\n", "/fake/cgroup/boxer/job/memory.current": "0\n",
    }, 48 * MIB),
    "v1 memory mount of another subtree listed first": ({
        "/proc/self/cgroup": "4:memory:/process/x\n0::/\n",
        "/proc/self/mountinfo": "35 32 0:32 /elsewhere /fake/m1 rw - cgroup cgroup rw,memory\n" + V1_MOUNTS,
        "/fake/m1/process/x/memory.limit_in_bytes": f"{1 * MIB}\n", "/fake/m1/process/x/memory.usage_in_bytes": "0\n",
        "/fake/memory/process/x/memory.limit_in_bytes": f"{80 * MIB}\n",
        "/fake/memory/process/x/memory.usage_in_bytes": f"{16 * MIB}\n",
    }, 64 * MIB),
    "v1 root that is a prefix of the path's name": ({
        "/proc/self/cgroup": "4:memory:/processes/x\n0::/\n",
        "/proc/self/mountinfo": "35 32 0:32 /process /fake/m1 rw - cgroup cgroup rw,memory\n" + V1_MOUNTS,
        "/fake/m1/es/x/memory.limit_in_bytes": f"{1 * MIB}\n", "/fake/m1/es/x/memory.usage_in_bytes": "0\n",
        "/fake/memory/processes/x/memory.limit_in_bytes": f"{40 * MIB}\n",
        "/fake/memory/processes/x/memory.usage_in_bytes": "0\n",
    }, 40 * MIB),
    "cgroup without a readable mount table": ({"/proc/self/cgroup": "0::/box\n", "/proc/self/mountinfo": None}, MEMINFO_AVAILABLE),
}


@needs_shim
@pytest.mark.parametrize("name", sorted(AVAILABLE_CASES))
def test_the_memory_available_is_read_from_meminfo_and_the_cgroups(name):
    files, available = AVAILABLE_CASES[name]
    # The gate's weight and bias: 16 bytes a feature. 2**40 features exceed the whole machine;
    # one feature more than what is available (at least 32 MiB, beyond the requests small enough
    # to be measured against the total alone) is refused; what is available is accepted.
    over = max(available // 16 + 1, (32 * MIB) // 16 + 1)
    code = PRELUDE + f"""
    room({MEMINFO_AVAILABLE})
    for path, text in {files!r}.items():
        fake(path, text)
    print(json.dumps([refusal(lambda: core.GatedPhaseActivationBridge(2**40)),
                      refusal(lambda: core.GatedPhaseActivationBridge({over})),
                      refusal(lambda: core.GatedPhaseActivationBridge({available // 16})) if {available} else None]))
"""
    beyond, just_over, within = json.loads(child(["-c", code]).splitlines()[-1])
    tail = f": this machine has {sized(available)} available of {sized(64 * GIB)} of physical memory"
    assert beyond == f"cannot allocate {sized(16 << 40)}{tail}"
    assert just_over == f"cannot allocate {sized(16 * over)}{tail}"
    assert within == ("accepted" if available else None)


@needs_shim
def test_without_a_reading_of_what_is_available_the_total_decides():
    code = PRELUDE + """
    fake("/proc/meminfo", None)
    fake("/proc/self/cgroup", None)
    print(json.dumps([refusal(lambda: core.GatedPhaseActivationBridge(2**40)),
                      refusal(lambda: core.GatedPhaseActivationBridge(2**22))]))
"""
    beyond, within = json.loads(child(["-c", code]).splitlines()[-1])
    assert beyond == f"cannot allocate {sized(16 << 40)}: this machine has {sized(64 * GIB)} of physical memory"
    assert within == "accepted"


# Allocations that pass every check (the pretended machine has room) but fail for real under the
# child's address-space cap: the MemoryError names the call and the bytes of the request that
# failed. Each case: the call, its name, the bytes of the failing request and the cap's headroom.
# create_synchronized makes two arrays of 512 MiB: the first fits the cap, the second does not.
# chimera_initial_condition builds a list of 3 * 2**23 floats: its values and the list's slots
# (192 MiB each) fit the cap, its floats (576 MiB more) do not, and the list stops at the first
# float it cannot make, naming the whole list (40 bytes an item).
UNFORESEEN = {
    "a state's second array": ("core.OscillatorState.create_synchronized(2**26, 1.0)",
                               "OscillatorState.create_synchronized", 8 << 26, 3 << 28),
    "a float of a long list": ("core.chimera_initial_condition(3 * 2**23, seed=0)", "chimera_initial_condition",
                               120 << 23, 3 << 28),
}


@needs_shim
@pytest.mark.parametrize("name", sorted(UNFORESEEN))
def test_an_allocation_no_check_foresaw_names_the_call_and_the_bytes(name):
    expr, call, bytes_, headroom = UNFORESEEN[name]
    code = PRELUDE + f"""
    room(64 << 30)
    cap_address_space({headroom})
    print(json.dumps(refusal(lambda: {expr})))
"""
    text = json.loads(child(["-c", code]).splitlines()[-1])
    assert text == f"{call}: cannot allocate {sized(bytes_)}: this machine has {sized(64 * GIB)} available of {sized(64 * GIB)} of physical memory"


# A checkpoint written or read: the record's exact length (written straight into the bytes
# object), or the parsed values and the new parameters (twice the values' bytes), is checked
# against what is available before anything is allocated; a refused load leaves the bridge as it
# was. The bridge's parameters take 64 MB (weight and bias of 4 * 10**6 features), so the save
# fits 100 MiB and the load does not; 48 MiB holds neither. The optimizer's state of 8 * 10**6
# history values (16 bytes each while its list grows) is refused likewise.
@needs_shim
def test_checkpoints_are_refused_before_they_allocate():
    code = PRELUDE + """
    b = core.GatedPhaseActivationBridge(4 * 10**6)
    data = b.state_dict()
    other = core.GatedPhaseActivationBridge(4 * 10**6)
    before = other.state_dict()
    opt = core.ScalrBridge()
    state = json.loads(opt.state_dict())
    state["lr_history"] = [0.5] * 8 * 10**6
    text = json.dumps(state)
    out = {"record": len(data)}
    for available in (48 << 20, 100 << 20):
        room(available)
        out[available] = [refusal(b.state_dict), refusal(lambda: other.load_state_dict(data)),
                          refusal(lambda: opt.load_state_dict(text))]
    room(64 << 30)
    out["unchanged"] = other.state_dict() == before
    print(json.dumps(out))
"""
    out = json.loads(child(["-c", code]).splitlines()[-1])
    record, values = out["record"], 2 * 8 * 4 * 10**6
    for available, (save, load, optimizer) in ((48 * MIB, out[str(48 * MIB)]), (100 * MIB, out[str(100 * MIB)])):
        tail = f": this machine has {sized(available)} available of {sized(64 * GIB)} of physical memory"
        assert save == ("accepted" if available >= record else f"cannot allocate {sized(record)}{tail}")
        assert load == f"cannot allocate {sized(2 * values)}{tail}"
        assert optimizer.startswith("cannot allocate") and optimizer.endswith(tail), optimizer
    assert out["unchanged"]
