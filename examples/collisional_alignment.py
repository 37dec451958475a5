"""Alignment revivals of CO2 in a gas cell at a few bar: collisions damp them within picoseconds.

A thermal ensemble of 12C16O2 (even J only) at room temperature is kicked by a 100 fs, 800 nm
pulse polarised along z, and its density matrix follows the Lindblad master equation of
trelvanic.MasterEquation with the jump operators of molecules.collisional_relaxation: state-to-
state rates of the exponential-gap law (detailed balance at the gas temperature, M kept) and
the coherences damped at the self-broadened line widths, HWHM p * gamma_J with gamma_J near
0.1 cm^-1/atm. The rate parameters are illustrative, the widths of HITRAN's order.

Without collisions <cos^2 theta> revives every T_rev/4, T_rev = 1/(2 B c) = 42.7 ps (with even
J only, the quarter revivals are whole ones, of alternating sign); with collisions each
coherence rho_ij decays at 2 pi c p (gamma_i + gamma_j)/2, so the revival amplitudes fall
roughly as exp(-2 pi c p gamma t). The script plots <cos^2 theta>(t) at each pressure and the
peak-to-peak amplitude of every revival against time, and checks the trace, the
isotropic start, that the amplitudes fall with time and pressure, and that their decay rate
lies near the thermally averaged width.

    python examples/collisional_alignment.py [--pressures 1 2 4] [--temperature 295]
        [--jmax 50] [--revivals 3] [--plot examples/output/collisional_alignment.png]
"""

import argparse
import math
import os
import sys

import numpy as np

import trelvanic
from trelvanic import molecules, pulses, units

ROTATIONAL_CONSTANT_CM = 0.3902  # 12C16O2, B_0
POLARIZABILITY = (27.3, 13.2)  # alpha_par, alpha_perp in a.u. (4.05 and 1.96 A^3)
SPIN_WEIGHTS = (1, 0)  # 16O nuclei are bosons of spin 0: odd J are missing
GAP_RATE, GAP_EXPONENT = 0.03, 1.2  # exponential-gap law: a in cm^-1/atm, beta
TEMPERATURE_EXPONENT = 0.7
SAVE_INTERVAL_FS = 25.0
WINDOW_PS = 1.5  # half the window around each revival that its amplitude is read from


def broadening(jmax):
    """Self-broadening HWHM coefficients at 296 K, cm^-1/atm: falling from 0.125 with J."""
    return np.maximum(0.125 - 0.0008 * np.arange(jmax + 1), 0.06)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pressures", type=float, nargs="+", default=[1.0, 2.0, 4.0],
                        help="gas pressures, bar")
    parser.add_argument("--temperature", type=float, default=295.0, help="gas temperature, K")
    parser.add_argument("--intensity", type=float, default=3e13, help="peak intensity, W/cm^2")
    parser.add_argument("--jmax", type=int, default=50, help="highest J of the basis")
    parser.add_argument("--revivals", type=float, default=3.0, help="periods T_rev to follow")
    parser.add_argument("--plot",
                        default=os.path.join("examples", "output", "collisional_alignment.png"))
    args = parser.parse_args()

    rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=args.jmax,
                                  polarizability=POLARIZABILITY)
    # The levels above the basis hold up to 1 % of the population at room temperature.
    psi0, weights = rotor.thermal(args.temperature, spin_weights=SPIN_WEIGHTS, cutoff=1e-2)
    G = trelvanic.ControlHamiltonian(rotor.H0, rotor.couplings("z"))
    envelope = pulses.Gaussian(fwhm=100 * units.fs)
    pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(args.intensity)),
                         frequency=float(units.wavelength_to_frequency(800.0)),
                         envelope=envelope, center=envelope.extent)
    revival = math.pi / rotor.B
    dt = 2 * units.fs
    interval = SAVE_INTERVAL_FS * units.fs
    times = interval * np.arange(math.ceil((pulse.center + args.revivals * revival + 2 * WINDOW_PS
                                            * units.ps) / interval) + 1)
    steps = math.ceil(times[-1] / dt)
    controls = pulse.controls(dt, steps, "z")
    gamma = broadening(args.jmax)
    print(f"CO2: B = {ROTATIONAL_CONSTANT_CM} cm^-1, J <= {args.jmax}, {len(weights)} thermal "
          f"states at {args.temperature:g} K, T_rev = {revival / units.ps:.2f} ps")

    traces, amplitudes, failures = {}, {}, []
    centres = pulse.center + revival / 4 * np.arange(1, int(4 * args.revivals) + 1)
    for p in args.pressures:
        jumps = molecules.collisional_relaxation(
            rotor, args.temperature, p, gap_rate=GAP_RATE, gap_exponent=GAP_EXPONENT,
            broadening=gamma, temperature_exponent=TEMPERATURE_EXPONENT)
        me = trelvanic.MasterEquation(G, jumps)
        res = me.propagate(psi0, controls, dt, weights=weights, method="dop853_interaction",
                           rtol=1e-7, save_times=times, observables={"cos2": rotor.cos2_theta})
        cos2 = res.expect["cos2"]
        traces[p] = cos2
        windows = [np.abs(times - c) <= WINDOW_PS * units.ps for c in centres]
        amplitudes[p] = np.array([np.ptp(cos2[w]) for w in windows])
        # The thermally averaged width of the J, J + 2 coherences the pulse makes, as a rate.
        J = rotor.J[np.argmax(np.abs(psi0), axis=1)]
        width = gamma * (296 / args.temperature) ** TEMPERATURE_EXPONENT
        mean_width = np.sum(weights * (width[J] + width[np.minimum(J + 2, args.jmax)]) / 2)
        expected = p / 1.01325 * mean_width * units.cm_inv
        fitted = -np.polyfit(centres, np.log(amplitudes[p]), 1)[0]
        print(f"{p:g} bar: {res.steps} steps, trace drift {res.norm_drift:.1e}; revival "
              f"amplitudes {np.array2string(amplitudes[p], precision=4)}; decay "
              f"{fitted * units.ps:.4f}/ps, 2 pi c p gamma = {expected * units.ps:.4f}/ps")
        if abs(cos2[0] - 1 / 3) > 1e-8:
            failures.append(f"{p:g} bar: the thermal start is not isotropic: {cos2[0]}")
        if res.norm_drift > 1e-6:
            failures.append(f"{p:g} bar: the trace drifted by {res.norm_drift:.1e}")
        if np.any(np.diff(amplitudes[p]) >= 0):
            failures.append(f"{p:g} bar: the revivals do not fall with time")
        if not 0.7 < fitted / expected < 1.3:
            failures.append(f"{p:g} bar: decay {fitted:.3g} far from the widths' {expected:.3g}")
    ordered = np.array([amplitudes[p][-1] for p in sorted(args.pressures)])
    if np.any(np.diff(ordered) >= 0):
        failures.append("the last revival does not fall with pressure")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, times, traces, centres, amplitudes, args.temperature)
    return 1 if failures else 0


def plot(path, times, traces, centres, amplitudes, temperature):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(9, 6.5), layout="constrained")
    for p, cos2 in traces.items():
        line, = top.plot(times / units.ps, cos2, lw=0.8, label=f"{p:g} bar")
        bottom.semilogy(centres / units.ps, amplitudes[p], "o-", color=line.get_color(),
                        label=f"{p:g} bar")
    top.axhline(1 / 3, color="0.5", lw=0.8, ls=":")
    top.set_ylabel(r"$\langle\cos^2\theta\rangle$")
    top.set_title(f"CO$_2$ at {temperature:g} K: alignment revivals damped by collisions")
    top.legend(loc="upper right", fontsize="small")
    bottom.set_xlabel("time (ps)")
    bottom.set_ylabel("revival amplitude (peak to peak)")
    bottom.legend(loc="upper right", fontsize="small")
    for ax in (top, bottom):
        ax.set_xlim(0, times[-1] / units.ps)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
