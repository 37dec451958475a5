"""The cost of traces: a thermal CO2 alignment study with thousands of save points, where the
interpolation, the rotation back to the Schrödinger picture and the observables at every save
time for every member are most of the work.

The rigid rotor |J, M> of 12C16O2 with J <= 50 (N = 2601), B = 0.3902 cm^-1, at 50 K. The 16O
nuclei are spinless bosons, so only even J exist (spin weights (1, 0)): 435 members. A
z-polarised 50 fs pulse of 5e13 W/cm^2 couples through the polarisability anisotropy
(13.5 a.u.), V = -(d_alpha / 4) E0(t)^2 cos^2 theta; the weighted <cos^2 theta> is saved every
10 fs from 0 to 46 ps (4601 save points), dop853_interaction at rtol 1e-8.

Cases (wall clock, medians of interleaved repeats, in this process):
- the final state alone against the trace, one thread (target: the trace at most 1.5x);
- the whole batch in one call against calls of 64 members, one thread, per member (target: one
  call no slower per member);
- threads 1, 2 and None on this trace and on the thermal N2 alignment trace of
  bench_alignment.py (target: at least 1.7x with two threads, None never slower than one);
- the same study split by hand into one ControlHamiltonian per (M, parity of J) block, the
  speed that propagating each member on its own block can reach.
Every thread count's trace is checked to be bitwise the same as one thread's (calls of fewer
members take steps of their own: their traces agree to the tolerance).

    python benchmarks/bench_traces.py [--quick] [--repeats R]
"""

import argparse
import math
import os
import platform
import statistics
import time

import bench_alignment
import numpy as np
import scipy.sparse as sp

import trelvanic
from trelvanic import molecules, pulses, units

ROTATIONAL_CONSTANT_CM = 0.3902
POLARIZABILITY_ANISOTROPY = 13.5  # a.u.
SPIN_WEIGHTS = (1, 0)  # 16O is a spinless boson: odd J do not exist
INTENSITY = 5e13  # W/cm^2
FWHM_FS = 50.0
SAVE_INTERVAL_FS = 10.0
RTOL = 1e-8
# The field is sampled every half step of DT_FS: its spline then follows E0^2 to 2.4e-9 of the
# peak.
DT_FS = 1.0
CALL_MEMBERS = 64


class Study:
    def __init__(self, jmax=50, temperature=50.0, trace_ps=46.0):
        self.rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=jmax)
        self.psi0, self.weights = self.rotor.thermal(temperature, spin_weights=SPIN_WEIGHTS)
        self.cos2 = self.rotor.cos2_theta
        self.coupling = -(POLARIZABILITY_ANISOTROPY / 4) * self.cos2
        self.G = trelvanic.ControlHamiltonian(self.rotor.H0, {"E0^2": self.coupling})
        envelope = pulses.Gaussian(fwhm=FWHM_FS * units.fs)
        pulse = pulses.Pulse(amplitude=units.intensity_to_field(INTENSITY), frequency=0.057,
                             envelope=envelope, center=envelope.extent)
        self.dt = DT_FS * units.fs
        self.steps = round(trace_ps * 1000 / DT_FS)
        self.controls = {"E0^2": pulse.sample_intensity(self.dt, self.steps)}
        interval = SAVE_INTERVAL_FS * units.fs
        self.save_times = interval * np.arange(round(trace_ps * 1000 / SAVE_INTERVAL_FS) + 1)
        self.jmax, self.temperature = jmax, temperature

    def run(self, trace=True, members=slice(None), threads=1, G=None, psi0=None, cos2=None):
        """The Result for the given members; the trace of <cos^2 theta> unless trace=False."""
        G = self.G if G is None else G
        psi0 = self.psi0[members] if psi0 is None else psi0
        cos2 = self.cos2 if cos2 is None else cos2
        saves = {"save_times": self.save_times} if trace else {}
        return G.propagate(psi0, self.controls, self.dt, observables={"cos2": cos2},
                           method="dop853_interaction", rtol=RTOL, threads=threads, **saves)

    def trace(self, **kwargs):
        return self.weights @ self.run(**kwargs).expect["cos2"].real

    def in_calls(self, size, threads=1):
        """Per-member traces from calls of `size` members, stacked."""
        parts = [self.run(members=slice(b, b + size), threads=threads).expect["cos2"]
                 for b in range(0, len(self.weights), size)]
        return np.concatenate(parts)

    def blocks(self):
        """One (ControlHamiltonian, psi0 rows, member indices, cos2) per (M, parity) block
        that holds members: z polarisation keeps M and the parity of J."""
        J, M = self.rotor.J, self.rotor.M
        home = np.argmax(np.abs(self.psi0), axis=1)
        H0, V, O = (sp.csr_array(m) for m in (self.rotor.H0, self.coupling, self.cos2))
        split = []
        for m in np.unique(M[home]):
            for parity in (0, 1):
                rows = np.flatnonzero((M == m) & (J % 2 == parity))
                members = np.flatnonzero((M[home] == m) & (J[home] % 2 == parity))
                if len(members) == 0:
                    continue
                cut = np.ix_(rows, rows)
                G = trelvanic.ControlHamiltonian(H0[cut], {"E0^2": V[cut]})
                split.append((G, self.psi0[np.ix_(members, rows)], members, O[cut]))
        return split

    def blocks_trace(self, split, trace=True):
        expect = np.zeros((len(self.weights), len(self.save_times) if trace else 2))
        for G, psi0, members, cos2 in split:
            expect[members] = self.run(trace=trace, G=G, psi0=psi0, cos2=cos2).expect["cos2"].real
        return self.weights @ expect

    def describe(self):
        return (f"12C16O2: J <= {self.jmax} (N = {self.rotor.dimension}), {self.temperature:g} K,"
                f" {len(self.weights)} members (spin weights {SPIN_WEIGHTS}), "
                f"{len(self.save_times)} save points every {SAVE_INTERVAL_FS:g} fs, "
                f"dop853_interaction at rtol {RTOL:g}")


def median_times(calls, repeats):
    times = {name: [] for name in calls}
    results = {}
    for _ in range(repeats):
        for name, call in calls.items():
            start = time.perf_counter()
            results[name] = call()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}, results


def alignment_trace(threads):
    study = bench_alignment.Study()
    dt = study.interval / bench_alignment.SAMPLES
    steps = study.intervals * bench_alignment.SAMPLES
    Ex = study.intensity_profile(pulses.half_step_times(dt, steps))
    rtol = 1e-6

    def run(t):
        return study.hamiltonian.propagate(
            study.psi0, Ex, np.zeros_like(Ex), dt, save_times=study.save_times,
            observables={"cos2": study.cos2}, weights=study.weights, threads=t,
            method="dop853_interaction", rtol=rtol, atol=rtol * 1e-2).expect["cos2"]

    return {t: (lambda t=t: run(t)) for t in threads}, len(study.weights), len(study.save_times)


def report_threads(label, times, results):
    one = times[1]
    figures = ", ".join(f"threads={t}: {times[t]:.3f} s ({one / times[t]:.2f}x)" for t in times)
    same = all(np.array_equal(results[t], results[1]) for t in results)
    print(f"{label}: {figures}; bitwise equal to one thread: {same}")
    assert same, f"{label}: the result depends on the thread count"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="J <= 16 at 20 K over 3 ps: a few seconds, checks only")
    parser.add_argument("--repeats", type=int, default=3, help="interleaved repeats")
    args = parser.parse_args()
    study = Study(jmax=16, temperature=20.0, trace_ps=3.0) if args.quick else Study()
    repeats = 1 if args.quick else args.repeats
    print(study.describe())
    print(f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores, "
          f"{repeats} interleaved repeats (medians)")

    split = study.blocks()
    times, results = median_times({
        "final state": lambda: study.trace(trace=False),
        "trace": lambda: study.trace(),
        "blocks, final state": lambda: study.blocks_trace(split, trace=False),
        "blocks, trace": lambda: study.blocks_trace(split),
    }, repeats)
    trace = results["trace"]
    assert abs(trace[0] - 1 / 3) < 1e-9, trace[0]
    assert np.max(np.abs(results["blocks, trace"] - trace)) < 1e-6
    print(f"peak <cos^2 theta> {trace.max():.4f}; blocks against the full basis: "
          f"{np.max(np.abs(results['blocks, trace'] - trace)):.1e}")
    for kind in ("", "blocks, "):
        ratio = times[kind + "trace"] / times[kind + "final state"]
        print(f"{kind or 'full basis, '}one thread: final state {times[kind + 'final state']:.3f}"
              f" s, trace {times[kind + 'trace']:.3f} s ({ratio:.2f}x; target <= 1.5x)")

    B = len(study.weights)
    calls = math.ceil(B / CALL_MEMBERS)
    batch_times, batch = median_times({
        "one call": lambda: study.run().expect["cos2"],
        "calls": lambda: study.in_calls(CALL_MEMBERS),
    }, repeats)
    print(f"one call of {B} members {batch_times['one call']:.3f} s "
          f"({batch_times['one call'] / B * 1e3:.2f} ms per member), {calls} calls of up to "
          f"{CALL_MEMBERS} {batch_times['calls']:.3f} s "
          f"({batch_times['calls'] / B * 1e3:.2f} ms per member); one call / calls "
          f"{batch_times['one call'] / batch_times['calls']:.2f} (target <= 1)")
    # The members of a call share its steps: other calls, other steps, within the tolerance.
    assert np.max(np.abs(batch["one call"] - batch["calls"])) < 1e-6

    report_threads("CO2 trace", *median_times(
        {t: (lambda t=t: study.run(threads=t).expect["cos2"]) for t in (1, 2, None)}, repeats))
    if not args.quick:
        runs, members, saves = alignment_trace((1, 2, None))
        report_threads(f"N2 alignment trace ({members} members, {saves} save points)",
                       *median_times(runs, repeats))
    if args.quick:
        print("checks passed")


if __name__ == "__main__":
    main()
