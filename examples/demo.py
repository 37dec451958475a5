"""Laser-driven rovibrational excitation of a linear molecule with _trelvanic.trelvane_eigen.

A circularly polarised Gaussian pulse, resonant with the R(0) line of the fundamental band,
drives the molecule out of |v=0, J=0, M=0>. The script prints the vibrational and rotational
populations along the trajectory and the drift of the norm, and saves a plot when matplotlib
is installed. It checks that the norm drift stays small, that the dipole selection rules hold
(every transition changes v, J and M by one each, so states with v + J or J - M odd stay
empty) and that the resonant pulse does excite the molecule.

    python examples/demo.py [--jmax 15] [--plot populations.png]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _trelvanic  # noqa: E402
from molecule import circular_pulse, half_step_times, linear_molecule  # noqa: E402

# RK4 is not unitary: per step it shrinks the norm of a state of energy E by about
# (dt * E)^6 / 144. At the default dt the drift over the whole pulse stays below 1e-6; more
# than the bound means dt is too coarse for the energies involved.
NORM_DRIFT_BOUND = 1e-5


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jmax", type=int, default=15, help="highest rotational level")
    parser.add_argument("--dt", type=float, default=0.05, help="time step (1/omega units)")
    parser.add_argument("--plot", default=os.path.join("examples", "output", "populations.png"))
    args = parser.parse_args()

    molecule = linear_molecule(V=1, Jmax=args.jmax)
    width, amplitude = 60.0, 0.06
    duration = 8 * width
    steps = round(duration / args.dt)
    t = half_step_times(steps, args.dt)
    Ex, Ey = circular_pulse(t, amplitude, molecule.transition_frequency(), duration / 2, width)
    psi0 = np.zeros(molecule.dimension, dtype=complex)
    psi0[molecule.index(0, 0, 0)] = 1.0
    stride = steps // 16

    start = time.perf_counter()
    traj = _trelvanic.trelvane_eigen(molecule.H0, molecule.mux, molecule.muy, Ex, Ey, psi0,
                                     args.dt, True, stride, False)
    elapsed = time.perf_counter() - start

    population = np.abs(traj) ** 2
    times = np.arange(traj.shape[0]) * stride * args.dt
    jmax_shown = min(args.jmax, 4)
    print(f"N = {molecule.dimension} states (v <= 1, J <= {args.jmax}), nnz(mux) = "
          f"{molecule.mux.nnz}, {steps} RK4 steps of dt = {args.dt} in {elapsed:.3f} s "
          f"({_trelvanic.get_omp_max_threads()} OpenMP threads)")
    header = "   time   P(v=0)   P(v=1) " + "".join(f"  P(J={j})" for j in range(jmax_shown + 1))
    print(header)
    for time_point, p in zip(times, population, strict=True):
        by_v = [p[molecule.v == v].sum() for v in (0, 1)]
        by_j = [p[molecule.J == j].sum() for j in range(jmax_shown + 1)]
        print(f"{time_point:7.1f} " + " ".join(f"{x:8.5f}" for x in by_v + by_j))
    drift = np.abs(np.linalg.norm(traj, axis=1) - 1).max()
    print(f"largest norm drift along the trajectory: {drift:.2e}")
    forbidden = ((molecule.v + molecule.J) % 2 == 1) | ((molecule.J - molecule.M) % 2 == 1)
    leaked = population[:, forbidden].sum(axis=1).max()
    print(f"largest population of dipole-forbidden states: {leaked:.1e}")
    excited = population[-1, molecule.v == 1].sum()

    failures = []
    if drift > NORM_DRIFT_BOUND:
        failures.append(f"norm drift {drift:.1e} above {NORM_DRIFT_BOUND:.0e} (dt too large?)")
    if leaked > 1e-20:
        failures.append("population reached dipole-forbidden states")
    if excited < 0.1:
        failures.append(f"the resonant pulse left only {excited:.3f} in v = 1")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, molecule, times, population, jmax_shown)
    return 1 if failures else 0


def plot(path, molecule, times, population, jmax_shown):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install '.[examples]')")
        return
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(7, 6), sharex=True)
    for v in (0, 1):
        top.plot(times, population[:, molecule.v == v].sum(axis=1), label=f"v = {v}")
    top.set_ylabel("vibrational population")
    top.legend()
    for j in range(jmax_shown + 1):
        bottom.plot(times, population[:, molecule.J == j].sum(axis=1), label=f"J = {j}")
    bottom.set_xlabel("time (1/omega)")
    bottom.set_ylabel("rotational population")
    bottom.legend(ncol=3)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=100)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
