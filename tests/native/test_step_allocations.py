"""The allocation-free step loops, checked by a small native program that counts every heap
allocation of whole propagations with few and with many steps."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PROGRAM = ROOT / "tests" / "native" / "count_step_allocations.cpp"
# The counter replaces malloc itself; a sanitizer runtime preloaded into the test run (and so
# inherited by child processes) would mix its own allocator in, so it stays out.
NATIVE_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def eigen_flags():
    if shutil.which("pkg-config"):
        done = subprocess.run(
            ["pkg-config", "--cflags", "eigen3"], capture_output=True, text=True, check=False
        )
        if done.returncode == 0:
            return done.stdout.split()
    return ["-I/usr/include/eigen3"]


@pytest.fixture(scope="module")
def allocation_counts(tmp_path_factory):
    compiler = os.environ.get("CXX", "g++")
    if not shutil.which(compiler):
        pytest.skip(f"no C++ compiler ({compiler}) to build the allocation counter")
    binary = tmp_path_factory.mktemp("native") / "count_step_allocations"
    sources = sorted(str(p) for p in (ROOT / "src" / "native" / "propagation").glob("*.cpp"))
    subprocess.run(
        [
            compiler,
            "-std=c++17",
            "-O2",
            "-fopenmp",
            # The native module includes from its folder, and from src for the shared pieces.
            f"-I{ROOT / 'src' / 'native'}",
            f"-I{ROOT / 'src'}",
            *eigen_flags(),
            str(PROGRAM),
            *sources,
            "-o",
            str(binary),
        ],
        check=True,
        env=NATIVE_ENV,
    )
    lines = subprocess.run(
        [str(binary)], capture_output=True, text=True, check=True, env=NATIVE_ENV
    ).stdout
    counts = {}
    for line in lines.splitlines():
        name, renorm, few, many = line.split()
        counts[(name, renorm)] = (int(few), int(many))
    return counts


@pytest.mark.parametrize("renorm", ["renorm=0", "renorm=1"])
@pytest.mark.parametrize("name", ["sparse_loop_efficient", "bounds_checked"])
def test_step_loop_allocates_nothing(allocation_counts, name, renorm):
    few, many = allocation_counts[(name, renorm)]
    assert few > 0
    assert many == few


def test_counter_sees_per_step_allocations(allocation_counts):
    # The plain sparse-loop propagator assembles H and a product buffer every step.
    few, many = allocation_counts[("sparse_loop", "renorm=0")]
    assert many > few + 38
