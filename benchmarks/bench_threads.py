"""The default thread count against one thread and two, as users get them: wall time of whole
RK4 runs of the |v, J, M> ladder on an idle machine and while CPU-bound processes compete for
the cores. Every member is a superposition of one basis state from each of the ladder's four
symmetry blocks, so that each run propagates the whole basis at the B and N its case names (basis
states would run as four block calls of about B/4 members on N/4 states each).

Cases (wall clock, medians of interleaved repeats, each in a fresh process so that the OpenMP
runtime starts as a user's would):
- idle, B = 16 at N = 2048: threads=None must not be slower than threads=1;
- busy (four `while True` processes beside it), B = 8 at N = 2048, 1000 steps: the same;
- idle, B = 64 at N = 8192: threads=None should use both cores and gain.

    python benchmarks/bench_threads.py [--quick] [--repeats R]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

import harness

HERE = os.path.dirname(os.path.abspath(__file__))

# One run in a child process: the ladder, the pulse, B members across the blocks; prints the
# wall time.
RUN = """
import json, sys
import numpy as np
sys.path.insert(0, {benchmarks!r})
from harness import timed
from workloads import SymmetryBlocks, across_blocks, circular_pulse, ladder, r0_line
import trelvanic
from trelvanic import pulses
jmax, members, steps, threads, method = {jmax}, {members}, {steps}, {threads}, {method!r}
rotor = ladder(jmax)
H = trelvanic.Hamiltonian(rotor.H0, rotor.mux, rotor.muy)
dt = 0.05
t = pulses.half_step_times(dt, steps)
Ex, Ey = circular_pulse(t, 0.06, r0_line(rotor), steps * dt / 2, steps * dt / 6)
psi0 = across_blocks(SymmetryBlocks(rotor.H0, rotor.mux, rotor.muy), members)
seconds, _ = timed(lambda: H.propagate(psi0, Ex, Ey, dt, threads=threads, method=method,
                                      save_every=max(steps // 50, 1)))
print(json.dumps(seconds))
"""

CASES = {
    # name: (Jmax, members, steps, competing processes)
    "idle, N = 2048, B = 16": (31, 16, 1000, 0),
    "busy, N = 2048, B = 8": (31, 8, 1000, 4),
    "idle, N = 8192, B = 64": (63, 64, 200, 0),
}
QUICK = {
    "idle, N = 128, B = 16": (7, 16, 200, 0),
    "busy, N = 128, B = 8": (7, 8, 200, 2),
}


def run(jmax, members, steps, threads, method="rk4"):
    code = RUN.format(benchmarks=HERE, jmax=jmax, members=members,
                      steps=steps, threads=threads, method=method)
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "OMP_NUM_THREADS")}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         check=True)
    return json.loads(out.stdout)


def measure(case, repeats):
    jmax, members, steps, competing = case
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(competing)]
    times = {"None": [], "1": [], "2": []}
    try:
        for _ in range(repeats):
            for threads in times:
                times[threads].append(run(jmax, members, steps, threads))
    finally:
        for process in busy:
            process.kill()
            process.wait()
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small cases, one repeat")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    repeats = args.repeats or (1 if args.quick else 3)
    print(harness.machine())
    print("| case | threads=None | threads=1 | threads=2 | None / 1 | 1 / 2 |")
    print("|---|---|---|---|---|---|")
    for name, case in (QUICK if args.quick else CASES).items():
        t = measure(case, repeats)
        print(f"| {name} | {t['None']:.3f} s | {t['1']:.3f} s | {t['2']:.3f} s | "
              f"{t['None'] / t['1']:.2f} | {t['1'] / t['2']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
