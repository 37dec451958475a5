"""Orientation of OCS by a single-cycle THz pulse, alone and after a nonresonant laser kick.

The THz field E(t) along z turns the permanent dipole (-mu cos theta E) and, more weakly, the
polarisability (-(d_alpha/2) cos^2 theta E^2: the field is slow, so the coupling is taken at
every instant). An 800 nm pulse 3 ps before it acts through the cycle-averaged polarisability:
polarised along z, -(d_alpha/4) cos^2 theta E0^2; along x, -(d_alpha/4) sin^2 theta cos^2 phi
Sxx with Sxx = 2<Ex^2> from the pulse's intensity tensor. Four control terms of one
trelvanic.ControlHamiltonian, and four studies in one batch of members over the same thermal
ensemble at a few kelvin: THz alone, the laser along z then THz, the laser along x then THz,
and the laser along x alone. Each control is batched on its own: a study's members get its
samples, zero for the pulses it lacks.

The THz pulse orients the molecules, <cos theta> > 0 for a while after it; the pre-alignment
changes how far, by an amount that depends on the delay and the intensity (--lead, --laser).
The script prints and plots <cos theta> and <cos^2 theta> against time in ps and checks what
symmetry fixes: the isotropic start, that the laser alone cannot orient (<cos theta> stays 0)
but aligns across z, that reversing the THz field reverses the orientation and leaves the
alignment, and that the THz pulse orients at all.

    python examples/orientation.py [--temperature 2] [--thz 1.0] [--laser 2e12] [--lead 1]
                                   [--jmax 24] [--plot examples/output/orientation.png]
"""

import argparse
import math
import os
import sys

import numpy as np

import trelvanic
from trelvanic import molecules, pulses, units

# OCS: B_0, the dipole moment and the polarisability anisotropy (4.1 A^3).
ROTATIONAL_CONSTANT_CM = 0.2029
DIPOLE_DEBYE = 0.715
POLARIZABILITY_ANISOTROPY = 27.7  # a.u.
THZ_FREQUENCY = 0.5  # THz, the centre of the single-cycle pulse's spectrum
THZ_FWHM_PS = 1.0
LASER_FWHM_FS = 200.0
TRACE_PS = 25.0  # after the THz peak
RTOL = 1e-8


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--temperature", type=float, default=2.0, help="rotational temperature, K")
    parser.add_argument("--thz", type=float, default=1.0, help="THz peak field, MV/cm")
    parser.add_argument("--laser", type=float, default=2e12, help="laser peak intensity, W/cm^2")
    parser.add_argument("--lead", type=float, default=1.0,
                        help="the laser's peak before the THz's, ps")
    parser.add_argument("--jmax", type=int, default=24, help="highest J of the basis")
    parser.add_argument("--plot", default=os.path.join("examples", "output", "orientation.png"))
    args = parser.parse_args()

    rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=args.jmax,
                                  dipole=DIPOLE_DEBYE * units.debye)
    psi0, weights = rotor.thermal(args.temperature)
    G = trelvanic.ControlHamiltonian(rotor.H0, {
        "THz E": -rotor.muz,
        "THz E^2": -POLARIZABILITY_ANISOTROPY / 2 * rotor.cos2_theta,
        "laser z": -POLARIZABILITY_ANISOTROPY / 4 * rotor.cos2_theta,
        "laser x": -POLARIZABILITY_ANISOTROPY / 4 * rotor.sin2_theta_cos2_phi,
    })

    thz_envelope = pulses.Gaussian(fwhm=THZ_FWHM_PS * units.ps)
    thz = pulses.Pulse(amplitude=args.thz * units.MV_per_cm,
                       frequency=2 * math.pi * THZ_FREQUENCY * 1e12 * units.atomic_time,
                       envelope=thz_envelope,
                       center=thz_envelope.extent + max(args.lead, 0.0) * units.ps)
    laser_envelope = pulses.Gaussian(fwhm=LASER_FWHM_FS * units.fs)
    laser = pulses.Pulse(amplitude=float(units.intensity_to_field(args.laser)),
                         frequency=float(units.wavelength_to_frequency(800.0)),
                         envelope=laser_envelope, center=thz.center - args.lead * units.ps)
    print(f"OCS: B = {ROTATIONAL_CONSTANT_CM} cm^-1, mu = {DIPOLE_DEBYE} D, d_alpha = "
          f"{POLARIZABILITY_ANISOTROPY} a.u.; J <= {args.jmax}, N = {rotor.dimension}; "
          f"{len(weights)} members at {args.temperature:g} K")
    print(f"THz: single cycle at {THZ_FREQUENCY} THz, {args.thz:g} MV/cm, peak at "
          f"{thz.center / units.ps:.2f} ps; laser: 800 nm, {args.laser:.2g} W/cm^2, FWHM "
          f"{LASER_FWHM_FS:g} fs, {args.lead:g} ps before")

    dt = 5 * units.fs  # the spacing of the control samples, fine against both envelopes
    steps = math.ceil((thz.center + TRACE_PS * units.ps) / dt)
    E = thz.sample(dt, steps)[0]
    # The laser pulse lies along x (angle 0): Sxx is its E0^2, and the same E0^2 drives the
    # laser along z.
    Sxx, _, _ = laser.sample_intensity_tensor(dt, steps)
    samples = {"THz E": E, "THz E^2": E**2, "laser z": Sxx, "laser x": Sxx}
    studies = {  # the factor on each control's samples, 0 for the pulses a study lacks
        "THz alone": {"THz E": 1, "THz E^2": 1},
        "THz reversed": {"THz E": -1, "THz E^2": 1},
        "laser along z, then THz": {"THz E": 1, "THz E^2": 1, "laser z": 1},
        "laser along x, then THz": {"THz E": 1, "THz E^2": 1, "laser x": 1},
        "laser along x alone": {"laser x": 1},
    }
    members = len(weights)
    # One batch: a copy of the ensemble per study, each with its own samples of every control.
    batch = np.concatenate([psi0] * len(studies))
    controls = {name: np.concatenate([np.tile(on.get(name, 0) * u, (members, 1))
                                      for on in studies.values()])
                for name, u in samples.items()}
    save_times = np.arange(0.0, steps * dt, 20 * units.fs)
    result = G.propagate(batch, controls, dt, method="dop853_interaction", rtol=RTOL,
                         atol=RTOL * 1e-2, save_times=save_times,
                         observables={"cos": rotor.cos_theta, "cos2": rotor.cos2_theta})
    print(f"{len(batch)} members propagated in {result.steps} adaptive steps; largest norm "
          f"drift {result.norm_drift:.1e}")

    traces = {}
    for k, name in enumerate(studies):
        rows = slice(k * members, (k + 1) * members)
        traces[name] = {o: weights @ result.expect[o][rows] for o in ("cos", "cos2")}
    top = (np.abs(result.final_state[:, rotor.J > args.jmax - 3]) ** 2).sum(axis=1).max()
    after = save_times > thz.center
    print(f"\n  {'study':25} largest |<cos theta>| after the THz   <cos^2 theta> from to")
    largest = {}
    for name, trace in traces.items():
        largest[name] = np.abs(trace["cos"][after]).max()
        print(f"  {name:25} {largest[name]:12.4f}{'':24}{trace['cos2'].min():.4f} "
              f"{trace['cos2'].max():.4f}")

    failures = []
    starts = [trace[o][0] - value for trace in traces.values()
              for o, value in (("cos", 0.0), ("cos2", 1 / 3))]
    if max(map(abs, starts)) > 1e-12:
        failures.append("the thermal start is not isotropic")
    across = traces["laser along x alone"]
    if np.abs(across["cos"]).max() > 1e-10:
        failures.append("the laser alone oriented the molecules")
    if across["cos2"].min() > 1 / 3 - 0.02:
        failures.append("the laser along x did not align the molecules across z")
    forward, reversed_ = traces["THz alone"], traces["THz reversed"]
    if (np.abs(forward["cos"] + reversed_["cos"]).max() > 1e-6
            or np.abs(forward["cos2"] - reversed_["cos2"]).max() > 1e-6):
        failures.append("reversing the THz field did not just reverse the orientation")
    if largest["THz alone"] < 0.02:
        failures.append(f"the THz pulse did not orient: {largest['THz alone']:.4f}")
    if top > 1e-6:
        failures.append(f"the basis is too small: P(J > {args.jmax - 3}) = {top:.1e}")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, save_times, traces, thz, laser)
    return 1 if failures else 0


def plot(path, times, traces, thz, laser):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    fig, (fields, orientation, alignment) = plt.subplots(
        3, 1, figsize=(9, 7), sharex=True, layout="constrained",
        gridspec_kw={"height_ratios": [0.8, 1, 1]})
    t = times / units.ps
    fields.plot(t, thz.field(times)[0] / units.MV_per_cm, color="tab:purple",
                label="THz field (MV/cm)")
    twin = fields.twinx()
    twin.plot(t, laser.intensity_envelope(times) / laser.amplitude**2, color="tab:orange",
              label="laser $E_0^2$ (peak 1)")
    fields.set_ylabel("THz (MV/cm)")
    twin.set_ylabel("laser $E_0^2$ / peak")
    fields.legend(loc="upper right", fontsize="small")
    twin.legend(loc="lower right", fontsize="small")
    for name, trace in traces.items():
        orientation.plot(t, trace["cos"], lw=1.0, label=name)
        alignment.plot(t, trace["cos2"], lw=1.0, label=name)
    orientation.set_ylabel(r"$\langle\cos\theta\rangle$")
    orientation.legend(loc="upper right", fontsize="small")
    alignment.axhline(1 / 3, color="0.5", lw=0.8, ls=":")
    alignment.set_ylabel(r"$\langle\cos^2\theta\rangle$")
    alignment.set_xlabel("time (ps)")
    fig.suptitle("OCS oriented by a THz pulse, with and without laser pre-alignment")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
