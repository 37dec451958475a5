"""What every benchmark shares: interleaved timing, the machine it ran on, which peers are
installed, and where its output goes (figures on standard output, progress on standard error).

Benchmarks reach trelvanic through its public API only (the package and the native module
`_trelvanic`), so that their figures are what a user's run costs.
"""

import importlib.metadata
import os
import platform
import statistics
import sys
import time
from dataclasses import dataclass
from typing import Any


def one_thread():
    """One thread for NumPy's BLAS and the OpenMP runtime unless the environment says
    otherwise: to be called before NumPy or trelvanic is imported."""
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, "1")


def pin_to_one_core():
    """Keeps this process, and the threads it starts from now on, on the core it runs on."""
    if hasattr(os, "sched_setaffinity"):
        with open("/proc/self/stat") as stat:
            core = int(stat.read().rsplit(")", 1)[1].split()[36])  # field 39, "processor"
        os.sched_setaffinity(0, {core})


@dataclass
class Times:
    """Median seconds of a call by each clock, and the result of its last call."""

    wall: float
    cpu: float  # the process's CPU time: what a run costs, whatever else runs beside it
    thread: float  # the calling thread's CPU time
    result: Any


def median_times(calls, repeats, before=None):
    """{name: Times} of each call, over `repeats` rounds that call every one in turn, so that
    a change of the machine's load falls on all alike. `before` (name -> callable) runs
    untimed before each timed call of that name: a warm-up, or the state a call should meet."""
    before = before or {}
    samples = {name: [] for name in calls}
    results = {}
    for _ in range(repeats):
        for name, call in calls.items():
            if name in before:
                before[name]()
            cpu, thread = time.process_time(), time.thread_time()
            wall = time.perf_counter()
            results[name] = call()
            wall = time.perf_counter() - wall
            samples[name].append((wall, time.process_time() - cpu, time.thread_time() - thread))
    return {name: Times(*(statistics.median(s[i] for s in taken) for i in range(3)),
                        results[name])
            for name, taken in samples.items()}


def timed(call):
    """(wall seconds, result) of one call."""
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def machine():
    """The processor, its cores, the load when the benchmark started and Python's version."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next((line.split(":", 1)[1].strip() for line in info
                        if line.startswith("model name")), cpu)
    except OSError:
        pass
    load = f", load {os.getloadavg()[0]:.1f}" if hasattr(os, "getloadavg") else ""
    return f"{cpu}, {os.cpu_count()} cores{load}, Python {platform.python_version()}"


def peer_version(distribution):
    """The version of an installed peer ("qutip", "dynamiqs"), or None; without importing it
    (JAX, under dynamiqs, takes seconds to load)."""
    try:
        return importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None


def log(*message):
    """Progress, on standard error, so that standard output holds the figures alone."""
    print(*message, file=sys.stderr, flush=True)
