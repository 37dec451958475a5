"""Alignment of thermal CO2 over a full revival: the basis split into symmetry blocks by the
engine against the same study split by hand, and the trace against the final state alone.

The rigid rotor 12C16O2, |J, M> with J <= 50 (N = 2601), B = 0.3902 cm^-1, kicked by a
linearly polarised (z) 800 nm pulse of 50 fs (intensity FWHM) at 5e13 W/cm^2 through its
polarisability anisotropy, cycle-averaged:

    H(t) = B J(J + 1) - (d_alpha / 4) E0(t)^2 cos^2 theta,   d_alpha = 13.5 a.u.

A z-polarised pulse keeps M and the parity of J, so the basis falls into (M, parity) blocks
of at most 26 levels. The ensemble: 50 K, nuclear-spin weights (even J, odd J) = (1, 0) (the
16O nuclei are spinless bosons: only even J exist), whole J levels until those left out hold
less than 1e-4 of the population (435 members, one |J, M> each). The observable: the
weighted <cos^2 theta> at 4601 times, every 10 fs from 0 to 46 ps (the full revival is at
1/(2Bc) = 42.7 ps), with dop853_interaction at rtol 1e-8 on one thread.

Rows (medians of interleaved repeats, wall clock, the whole propagate call):
- full basis: one propagate call on the whole basis, which the engine splits into its blocks
  (the first call on a new Hamiltonian also finds them and prepares their sub-Hamiltonians,
  which later calls reuse);
- hand-split: one ControlHamiltonian per (M, parity) block, built beforehand, one propagate
  call per block, the weighted average formed from the members' traces;
- full basis, final state: the same call without save points.
The traces of the first two are compared point by point.

    python benchmarks/bench_co2.py [--quick] [--repeats R]
"""

import os

# Before NumPy and the modules load their threading runtimes: one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import argparse  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import trelvanic  # noqa: E402
from trelvanic import molecules, pulses, units  # noqa: E402

ROTATIONAL_CONSTANT_CM = 0.3902
POLARIZABILITY_ANISOTROPY = 13.5  # a.u.
SPIN_WEIGHTS = (1.0, 0.0)  # even J, odd J
PEAK_INTENSITY = 5e13  # W/cm^2
FWHM_FS = 50.0
CENTER_FS = 150.0
WAVELENGTH_NM = 800.0
RTOL = 1e-8
# Samples every 1 fs (dt = 2 fs): the spline of E0^2 follows the 50 fs pulse to about 1e-7 of
# its peak, the same field for every row.
DT_FS = 2.0
# Traces of the automatic and the hand-split blocks agree to the tolerance's order.
AGREEMENT = 1e-6

FULL = {"jmax": 50, "temperature": 50.0, "save_interval_fs": 10.0, "saves": 4601}
QUICK = {"jmax": 20, "temperature": 20.0, "save_interval_fs": 10.0, "saves": 601}


class Study:
    def __init__(self, jmax, temperature, save_interval_fs, saves):
        self.rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=jmax)
        self.psi0, self.weights = self.rotor.thermal(temperature, spin_weights=SPIN_WEIGHTS)
        self.coupling = -(POLARIZABILITY_ANISOTROPY / 4) * self.rotor.cos2_theta
        self.save_times = np.arange(saves) * save_interval_fs * units.fs
        self.dt = DT_FS * units.fs
        self.steps = int(np.ceil(self.save_times[-1] / self.dt))
        pulse = pulses.Pulse(
            amplitude=units.intensity_to_field(PEAK_INTENSITY),
            frequency=units.wavelength_to_frequency(WAVELENGTH_NM),
            envelope=pulses.Gaussian(fwhm=FWHM_FS * units.fs),
            center=CENTER_FS * units.fs,
        )
        self.intensity = pulse.sample_intensity(self.dt, self.steps)
        self.jmax, self.temperature = jmax, temperature

    def hamiltonian(self):
        return trelvanic.ControlHamiltonian(self.rotor.H0, {"E0^2": self.coupling})

    def propagate(self, G, psi0, weights, save_times, observable):
        return G.propagate(
            psi0, {"E0^2": self.intensity}, self.dt, weights=weights,
            observables={"cos2": observable}, save_times=save_times,
            method="dop853_interaction", rtol=RTOL, threads=1,
        )

    def blocks(self):
        """(H, psi0, member indices, cos^2 theta) of each (M, parity) block that holds members."""
        J, M = self.rotor.J, self.rotor.M
        occupied = np.argmax(np.abs(self.psi0), axis=1)
        H0 = self.rotor.H0.tocsr()
        V, cos2 = self.coupling.tocsr(), self.rotor.cos2_theta.tocsr()
        split = []
        for m in np.unique(M[occupied]):
            for parity in (0, 1):
                states = np.flatnonzero((M == m) & (J % 2 == parity))
                members = np.flatnonzero(np.isin(occupied, states))
                if not members.size:
                    continue
                G = trelvanic.ControlHamiltonian(
                    H0[states][:, states], {"E0^2": V[states][:, states]}
                )
                split.append((G, self.psi0[members][:, states], members,
                              cos2[states][:, states]))
        return split

    def describe(self):
        return (f"CO2 rotor, J <= {self.jmax} (N = {self.rotor.dimension}), "
                f"{len(self.psi0)} members at {self.temperature:g} K, "
                f"{len(self.save_times)} save times over {self.save_times[-1] / units.fs / 1000:g} "
                f"ps, {self.steps} grid steps of {DT_FS:g} fs, dop853_interaction, rtol {RTOL:g}, "
                "one thread")


def hand_split_trace(study, split):
    traces = np.empty((len(study.psi0), len(study.save_times)))
    for G, psi0, members, cos2 in split:
        traces[members] = study.propagate(G, psi0, None, study.save_times, cos2).expect["cos2"]
    return np.einsum("b,bt->t", study.weights, traces)


def median_times(calls, repeats):
    """Median wall-clock seconds of each call, the calls interleaved."""
    seconds = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            seconds[name].append(time.perf_counter() - start)
    return {name: statistics.median(s) for name, s in seconds.items()}


def log(*message):
    print(*message, file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small rotor, a few seconds")
    parser.add_argument("--repeats", type=int, default=None)
    args = parser.parse_args()
    study = Study(**(QUICK if args.quick else FULL))
    repeats = args.repeats or (1 if args.quick else 3)
    print(study.describe())

    split = study.blocks()
    log(f"{len(split)} blocks hold members")
    hand = hand_split_trace(study, split)  # also warms the engine up
    G = study.hamiltonian()
    cos2 = study.rotor.cos2_theta
    start = time.perf_counter()
    full = study.propagate(G, study.psi0, study.weights, study.save_times, cos2)
    first = time.perf_counter() - start
    difference = float(np.max(np.abs(full.expect["cos2"] - hand)))
    peak = float(np.max(full.expect["cos2"]))

    times = median_times({
        "full basis, trace": lambda: study.propagate(
            G, study.psi0, study.weights, study.save_times, cos2),
        "hand-split blocks, trace": lambda: hand_split_trace(study, split),
        "full basis, final state": lambda: study.propagate(
            G, study.psi0, study.weights, None, cos2),
    }, repeats)

    print(f"{platform.processor() or platform.machine()}, Python {platform.python_version()}, "
          f"trelvanic kernels for {trelvanic._engine.lane_members()} members per lane group")
    print(f"peak <cos^2 theta> {peak:.4f}; automatic against hand-split blocks: max "
          f"|difference| {difference:.1e}; {full.steps} steps, {full.h_applications} H "
          "applications in all")
    print("\n| run | wall s |\n|---|---|")
    print(f"| full basis, trace, first call on a new Hamiltonian (prepares its blocks) | "
          f"{first:.3f} |")
    for name, seconds in times.items():
        print(f"| {name} | {seconds:.3f} |")
    hand_ratio = times["full basis, trace"] / times["hand-split blocks, trace"]
    trace_ratio = times["full basis, trace"] / times["full basis, final state"]
    print(f"\nfull basis / hand-split: {hand_ratio:.2f}x; trace / final state: {trace_ratio:.2f}x")
    if not difference <= AGREEMENT:
        log(f"FAILED: the traces differ by {difference:.1e} > {AGREEMENT:g}")
        sys.exit(1)


if __name__ == "__main__":
    main()
