"""Thermal ensemble of a CO-like molecule driven by a circularly polarised infrared pulse.

Every initial rotational state |v=0, J, M> with its Boltzmann weight is propagated at once by
trelvanic.Hamiltonian.propagate with the adaptive interaction-picture method, with the
vibrational and rotational populations computed in the engine as weighted ensemble averages.
The script prints the study's parameters in laboratory units and the populations against
time in fs, checks the norm drift, the excitation of v = 1 and the conservation of
population, and plots the pulse above the populations.

    python examples/demo.py [--jmax 15] [--temperature 30] [--threads N]
                            [--plot examples/output/demo.png]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from thermal_study import describe, propagate_options, thermal_study  # noqa: E402

from trelvanic import pulses, units  # noqa: E402

# The adaptive method holds each step's local error to about RTOL of the amplitudes; the
# norm, which the exact dynamics conserves, drifts by a small multiple of that over the run.
# More drift than this means the tolerance was not met.
RTOL = 1e-6
NORM_DRIFT_BOUND = 1e-5
# Save points: the adaptive method reads them from each step's interpolant, so they do not
# change its steps; a few hundred give smooth curves.
SAVE_POINTS = 200


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jmax", type=int, default=15, help="highest rotational level")
    parser.add_argument("--temperature", type=float, default=30.0, help="temperature in K")
    parser.add_argument("--intensity", type=float, default=5e12, help="peak intensity, W/cm^2")
    parser.add_argument("--fwhm", type=float, default=300.0, help="pulse FWHM in fs")
    parser.add_argument("--plot", default=os.path.join("examples", "output", "demo.png"))
    parser.add_argument("--threads", type=int, default=None,
                        help="engine threads (default: chosen from the work)")
    args = parser.parse_args()

    study = thermal_study(jmax=args.jmax, temperature=args.temperature,
                          intensity=args.intensity, fwhm_fs=args.fwhm,
                          save_points=SAVE_POINTS)
    for line in describe(study):
        print(line)
    Ex, Ey = study.pulse.sample(study.dt, study.steps)
    print(f"method: dop853_interaction, rtol = {RTOL:g}")
    start = time.perf_counter()
    res = study.H.propagate(study.psi0, Ex, Ey, study.dt, method="dop853_interaction",
                            rtol=RTOL, threads=args.threads, progress=True,
                            **propagate_options(study))
    elapsed = time.perf_counter() - start
    print(f"propagated {res.members} members in {elapsed:.2f} s: {res.steps} adaptive steps "
          f"({res.rejected_steps} rejected), {res.h_applications} applications of H")

    rotational = [name for name in res.expect if name.startswith("J=")]
    print("\n  time (fs)   P(v=0)   P(v=1)  " + "  ".join(f"P({n})" for n in rotational))
    for k in np.linspace(0, len(res.times) - 1, 13).round().astype(int):
        row = [res.expect["v=0"][k], res.expect["v=1"][k]] + [res.expect[n][k]
                                                             for n in rotational]
        print(f"{res.times[k] / units.fs:11.1f} " + " ".join(f"{p:8.5f}" for p in row))
    total = res.expect["v=0"] + res.expect["v=1"]
    excited = res.expect["v=1"][-1]
    print(f"\nfinal population of v = 1: {excited:.4f}; largest norm drift: "
          f"{res.norm_drift:.1e}")

    failures = []
    if res.norm_drift > NORM_DRIFT_BOUND:
        failures.append(f"norm drift {res.norm_drift:.1e} above {NORM_DRIFT_BOUND:.0e}")
    if np.abs(total - res.norm.mean(axis=0) ** 2).max() > 1e-6:
        failures.append("the populations of v = 0 and v = 1 do not add up to the norm")
    if excited < 0.02:
        failures.append(f"the resonant pulse left only {excited:.4f} in v = 1")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, study, res)
    return 1 if failures else 0


def plot(path, study, res):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    fig, (field, vibrational, rotational) = plt.subplots(
        3, 1, figsize=(9, 8), sharex=True, layout="constrained",
        gridspec_kw={"height_ratios": [1, 1, 1.3]})
    # The field on a fine grid of its own, so the carrier shows as more than aliasing.
    t = pulses.half_step_times(study.dt, study.steps)[::8]
    Ex, Ey = study.pulse.field(t)
    gv_per_m = units.atomic_field / 1e9
    field.plot(t / units.fs, Ex * gv_per_m, lw=0.3, color="tab:blue", label="Ex")
    field.plot(t / units.fs, Ey * gv_per_m, lw=0.3, color="tab:orange", label="Ey")
    field.plot(t / units.fs, study.pulse.envelope_at(t) * gv_per_m, color="k",
               label="envelope |E|")
    field.set_ylabel("field (GV/m)")
    field.legend(loc="upper left", bbox_to_anchor=(1.02, 1.0), borderaxespad=0.0,
                 fontsize="small")
    res.plot(["v=0", "v=1"], norm=False, axes=[vibrational])
    vibrational.set_ylabel("vibrational population")
    vibrational.set_xlabel("")
    res.plot([n for n in res.expect if n.startswith("J=")], norm=False, axes=[rotational])
    rotational.set_ylabel("rotational population")
    fig.suptitle(f"thermal ensemble at {study.temperature:g} K, {len(study.weights)} members")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
