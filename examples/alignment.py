"""Impulsive alignment of N2 at a few kelvin: <cos^2 theta> after a short nonresonant pulse.

A thermal ensemble of 14N2 (nuclear-spin weights even J : odd J = 2 : 1) is kicked by a
100 fs, 800 nm pulse polarised along z. Averaged over the optical cycle the pulse acts through
the polarisability anisotropy, V(t) = -(d_alpha/4) E0(t)^2 cos^2 theta, one control term of
trelvanic.ControlHamiltonian with the intensity envelope E0(t)^2 from trelvanic.pulses. After the
pulse the rotational wave packet dephases and rephases: the quarter, half and full revivals
at multiples of the revival period T_rev = 1/(2 B c) (8.38 ps for N2), which the plot marks.
The script checks the isotropic start (<cos^2 theta> = 1/3), the alignment, the full revival
(<cos^2 theta>(t + T_rev) = <cos^2 theta>(t) for a rigid rotor), the conservation of P(J) after
the pulse and that the basis holds the wave packet.

    python examples/alignment.py [--temperature 5] [--intensity 5e13] [--jmax 20]
                                 [--plot examples/output/alignment.png]
"""

import argparse
import math
import os
import sys

import numpy as np
import scipy.constants as constants

import trelvanic
from trelvanic import molecules, pulses, units

ROTATIONAL_CONSTANT_CM = 1.989581  # 14N2, B_0
POLARIZABILITY_ANISOTROPY = 4.6  # alpha_par - alpha_perp, a.u. (0.68 A^3)
SPIN_WEIGHTS = (2, 1)  # 14N2: ortho (even J) 6, para (odd J) 3
WAVELENGTH_NM = 800.0
SAVE_INTERVAL_FS = 10.0
RTOL = 1e-9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--temperature", type=float, default=5.0, help="rotational temperature, K")
    parser.add_argument("--intensity", type=float, default=5e13, help="peak intensity, W/cm^2")
    parser.add_argument("--fwhm", type=float, default=100.0, help="pulse FWHM in fs")
    parser.add_argument("--jmax", type=int, default=20, help="highest J of the basis")
    parser.add_argument("--plot", default=os.path.join("examples", "output", "alignment.png"))
    args = parser.parse_args()

    rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=args.jmax)
    psi0, weights = rotor.thermal(args.temperature, spin_weights=SPIN_WEIGHTS)
    initial_J = rotor.J[np.argmax(np.abs(psi0), axis=1)]
    G = trelvanic.ControlHamiltonian(
        rotor.H0, {"E0^2": -POLARIZABILITY_ANISOTROPY / 4 * rotor.cos2_theta})

    envelope = pulses.Gaussian(fwhm=args.fwhm * units.fs)
    pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(args.intensity)),
                         frequency=float(units.wavelength_to_frequency(WAVELENGTH_NM)),
                         envelope=envelope, center=envelope.extent)
    # The revival period: 1/(2 B c) with B in cm^-1, which is pi/B in atomic units.
    revival_ps = 1 / (2 * ROTATIONAL_CONSTANT_CM * constants.c / constants.centi) / constants.pico
    revival = math.pi / rotor.B
    print(f"N2: B = {ROTATIONAL_CONSTANT_CM} cm^-1, J <= {args.jmax} (N = {rotor.dimension}), "
          f"revival period 1/(2Bc) = {revival_ps:.3f} ps (pi/B = {revival / units.ps:.3f} ps)")
    print(f"ensemble at {args.temperature:g} K: {len(weights)} members |J, M>, J in "
          f"{sorted(set(initial_J.tolist()))}")
    print(f"pulse: {args.intensity:.2g} W/cm^2, {WAVELENGTH_NM:g} nm, FWHM {args.fwhm:g} fs, "
          f"peak at {pulse.center / units.fs:.0f} fs")

    # Save points every SAVE_INTERVAL_FS over 1.3 revivals after the pulse, and one revival
    # after each of those past the pulse; the field samples (the spline's knots) every 2 fs,
    # fine against the envelope.
    interval = SAVE_INTERVAL_FS * units.fs
    grid = interval * np.arange(math.ceil((pulse.end + 1.3 * revival) / interval) + 1)
    probes = grid[(grid > pulse.end) & (grid + revival <= grid[-1])]
    save_times = np.union1d(grid, probes + revival)
    dt = 2 * units.fs
    steps = math.ceil(save_times[-1] / dt)
    observables = {"cos2": rotor.cos2_theta, **rotor.projectors("J")}
    result = G.propagate(psi0, {"E0^2": pulse.sample_intensity(dt, steps)}, dt,
                         method="dop853_interaction", rtol=RTOL, atol=RTOL * 1e-2,
                         save_times=save_times, observables=observables, weights=weights)
    cos2 = result.expect["cos2"]
    populations = np.array([result.expect[f"J={j}"] for j in range(args.jmax + 1)])
    print(f"propagated in {result.steps} adaptive steps; largest norm drift "
          f"{result.norm_drift:.1e}")

    after = save_times > pulse.end
    peak = np.argmax(np.where(after, cos2, 0.0))
    revived = cos2[np.searchsorted(save_times, probes + revival)]
    revival_error = np.max(np.abs(revived - cos2[np.searchsorted(save_times, probes)]))
    top = populations[args.jmax - 2:, -1].sum()
    print(f"<cos^2 theta>: {cos2[0]:.6f} at t = 0, largest {cos2[peak]:.4f} at "
          f"{save_times[peak] / units.ps:.3f} ps; P(J >= {args.jmax - 2}) = {top:.1e}")

    failures = []
    if abs(cos2[0] - 1 / 3) > 1e-12:
        failures.append(f"the thermal start is not isotropic: {cos2[0]}")
    if cos2[peak] < 0.4:
        failures.append(f"the pulse did not align: largest <cos^2 theta> {cos2[peak]:.3f}")
    if np.ptp(populations[:, after], axis=1).max() > 1e-6:
        failures.append("P(J) changed after the pulse")
    if top > 1e-6:
        failures.append(f"the basis is too small: P(J >= {args.jmax - 2}) = {top:.1e}")
    print(f"revival: |<cos^2 theta>(t + T_rev) - <cos^2 theta>(t)| <= {revival_error:.1e}")
    if revival_error > 1e-4:
        failures.append(f"no full revival after T_rev: difference {revival_error:.1e}")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, save_times, cos2, pulse, revival, args.temperature)
    return 1 if failures else 0


def plot(path, times, cos2, pulse, revival, temperature):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    fig, ax = plt.subplots(figsize=(9, 4), layout="constrained")
    ax.plot(times / units.ps, cos2, lw=1.0, color="tab:blue", label=r"$\langle\cos^2\theta\rangle$")
    ax.axhline(1 / 3, color="0.5", lw=0.8, ls=":", label="isotropic 1/3")
    for k, label in ((0.25, "¼"), (0.5, "½"), (0.75, "¾"), (1.0, r"$T_\mathrm{rev}$")):
        t = (pulse.center + k * revival) / units.ps
        ax.axvline(t, color="tab:red" if k == 1 else "0.7", lw=0.8, ls="--")
        ax.text(t, 1.0, label, transform=ax.get_xaxis_transform(), ha="center", va="bottom")
    ax.set_xlabel("time (ps)")
    ax.set_ylabel(r"$\langle\cos^2\theta\rangle$")
    ax.set_xlim(0, times[-1] / units.ps)
    ax.legend(loc="upper right", fontsize="small")
    ax.set_title(f"N$_2$ at {temperature:g} K: revivals every 1/(2Bc) = "
                 f"{revival / units.ps:.2f} ps after the pulse", pad=18)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
