"""3D alignment of SO2 by an elliptically polarised pulse: <cos^2> of two molecular axes.

SO2 is an asymmetric top (A > B > C) whose polarisability is largest along a (parallel to the
O-O line) and next along b (the C2 axis). An elliptically polarised pulse, its major axis along
x and its minor axis along y, pulls a towards x and b towards y: the molecule is held in all
three directions. The cycle-averaged couplings and controls come from the molecule and the
pulse under the same names: ControlHamiltonian(rotor.H0, rotor.couplings("xy")) with
pulse.controls(dt, steps, "xy"). The ensemble is thermal; the 16O nuclei are spinless bosons,
so only levels with Ka + Kc even exist.

The script checks the isotropic start (<Phi_xa^2> = <Phi_yb^2> = 1/3), the alignment of both
axes, that the same pulse turned by 90 degrees about z aligns a along y exactly as the first
aligned it along x, and that the basis holds the wave packet.

    python examples/three_d_alignment.py [--temperature 1] [--intensity 5e12] [--jmax 14]
                                         [--plot examples/output/three_d_alignment.png]
"""

import argparse
import dataclasses
import math
import os
import sys

import numpy as np

import trelvanic
from trelvanic import molecules, pulses, units

ROTATIONAL_CONSTANTS_CM = (2.02736, 0.34417, 0.29353)  # 32S16O2, A, B, C
POLARIZABILITY_A3 = (5.5, 3.6, 2.9)  # alpha_aa, alpha_bb, alpha_cc (approximate)
ELLIPTICITY = 0.6
RTOL = 1e-7


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--temperature", type=float, default=1.0, help="rotational temperature, K")
    parser.add_argument("--intensity", type=float, default=5e12, help="peak intensity, W/cm^2")
    parser.add_argument("--fwhm", type=float, default=300.0, help="pulse FWHM in fs")
    parser.add_argument("--jmax", type=int, default=14, help="highest J of the basis")
    parser.add_argument("--plot",
                        default=os.path.join("examples", "output", "three_d_alignment.png"))
    args = parser.parse_args()

    A, B, C = (value * units.cm_inv for value in ROTATIONAL_CONSTANTS_CM)
    rotor = molecules.AsymmetricTop(
        A, B, C, jmax=args.jmax,
        polarizability=tuple(alpha * units.angstrom3 for alpha in POLARIZABILITY_A3))
    psi0, weights = rotor.thermal(args.temperature,
                                  spin_weights=lambda J, Ka, Kc: (Ka + Kc + 1) % 2)
    print(f"SO2: J <= {args.jmax} (N = {rotor.dimension}), {len(weights)} thermal members at "
          f"{args.temperature:g} K")

    envelope = pulses.Gaussian(fwhm=args.fwhm * units.fs)
    pulse = pulses.Pulse(
        amplitude=float(units.intensity_to_field(args.intensity, ellipticity=ELLIPTICITY)),
        frequency=float(units.wavelength_to_frequency(800.0)), envelope=envelope,
        center=envelope.extent, ellipticity=ELLIPTICITY)
    turned = dataclasses.replace(pulse, angle=math.pi / 2)
    H = trelvanic.ControlHamiltonian(rotor.H0, rotor.couplings("xy"))

    dt = 4 * units.fs
    steps = math.ceil((pulse.end + 6 * units.ps) / dt)
    top = sum(rotor.projectors("J", [args.jmax - 1, args.jmax]).values())
    observables = {"xa": rotor.direction_cosine_product("xa", "xa"),
                   "yb": rotor.direction_cosine_product("yb", "yb"),
                   "ya": rotor.direction_cosine_product("ya", "ya"), "top": top}
    options = dict(method="dop853_interaction", rtol=RTOL, atol=RTOL * 1e-2, save_every=10,
                   observables=observables, weights=weights)
    result = H.propagate(psi0, pulse.controls(dt, steps, "xy"), dt, **options)
    rotated = H.propagate(psi0, turned.controls(dt, steps, "xy"), dt, **options)
    xa, yb = result.expect["xa"], result.expect["yb"]
    print(f"largest <Phi_xa^2> = {xa.max():.4f}, <Phi_yb^2> = {yb.max():.4f} "
          f"(isotropic 1/3)")

    failures = []
    if max(abs(xa[0] - 1 / 3), abs(yb[0] - 1 / 3)) > 1e-10:
        failures.append("the thermal start is not isotropic")
    if xa.max() < 0.45 or yb.max() < 0.36:
        failures.append("the pulse did not align both axes")
    turn_error = np.max(np.abs(rotated.expect["ya"] - xa))
    print(f"pulse turned by 90 degrees: |<Phi_ya^2> - <Phi_xa^2>| <= {turn_error:.1e}")
    if turn_error > 1e-6:
        failures.append("the turned pulse does not align a along y as the first along x")
    held = result.expect["top"].max()
    if held > 1e-4:
        failures.append(f"the basis is too small: P(J >= {args.jmax - 1}) = {held:.1e}")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, result.times, xa, yb)
    return 1 if failures else 0


def plot(path, times, xa, yb):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    fig, ax = plt.subplots(figsize=(8, 3.6), layout="constrained")
    ax.plot(times / units.ps, xa, label=r"$\langle\Phi_{xa}^2\rangle$ (a along the major axis)")
    ax.plot(times / units.ps, yb, label=r"$\langle\Phi_{yb}^2\rangle$ (b along the minor axis)")
    ax.axhline(1 / 3, color="0.5", lw=0.8, ls=":", label="isotropic 1/3")
    ax.set_xlabel("time (ps)")
    ax.set_ylabel(r"$\langle\cos^2\rangle$")
    ax.legend(fontsize="small")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
