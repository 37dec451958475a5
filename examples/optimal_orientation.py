"""Optimal orientation of thermal OCS: a THz field and a laser pulse train shaped by gradient
optimisation, against the best single half-cycle pulse of the same peak field.

The THz field E(t) along z turns the permanent dipole (-mu cos theta E) and the polarisability
(-(d_alpha/2) cos^2 theta E^2, taken at every instant); the 800 nm laser acts through the
cycle-averaged polarisability, -(d_alpha/4) cos^2 theta E0^2, its intensity envelope E0^2 made
of a few Gaussian pulses. The THz field is a sum of sines over the first picoseconds, the
laser's pulses have intensities of their own: a few dozen parameters, optimised by L-BFGS-B
with the exact gradient of the RK4 run (trelvanic.optimize_pulses through a Parametrization),
to maximise the thermal ensemble's <cos theta> averaged over a window after the fields, a
quadratic penalty keeping the THz field within its peak. The reference: a unipolar
(half-cycle) Gaussian THz pulse of that peak, its width the best of a scan; the optimisation
starts from it.

The script prints both figures, checks that the optimum beats the half-cycle pulse and that
the gradient agrees with a finite difference, and plots the fields and the <cos theta> traces.

    python examples/optimal_orientation.py [--temperature 1] [--jmax 16] [--maxiter 40]
                                           [--plot examples/output/optimal_orientation.png]
"""

import argparse
import math
import os
import sys

import numpy as np

import trelvanic
from trelvanic import molecules, objectives, units

ROTATIONAL_CONSTANT_CM = 0.2029
DIPOLE_DEBYE = 0.715
POLARIZABILITY_ANISOTROPY = 27.7  # a.u.
FIELD_PS = 4.0  # the fields act within [0, FIELD_PS]
WINDOW_PS = (5.0, 6.0)  # the orientation is averaged over this window
SINES = 16
LASER_PULSES = 6
LASER_FWHM_FS = 300.0
THZ_PEAK_MV_CM = 1.0  # the THz field's peak, for both
LASER_LIMIT_W_CM2 = 3e12  # bound on each laser pulse's peak intensity
HALF_CYCLE_CENTER_PS = 1.5


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--temperature", type=float, default=1.0, help="rotational temperature, K")
    parser.add_argument("--jmax", type=int, default=16, help="highest J of the basis")
    parser.add_argument("--maxiter", type=int, default=40, help="optimiser iterations")
    parser.add_argument("--plot", default=os.path.join("examples", "output",
                                                       "optimal_orientation.png"))
    args = parser.parse_args()

    rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=args.jmax,
                                  dipole=DIPOLE_DEBYE * units.debye)
    psi0, weights = rotor.thermal(args.temperature)
    G = trelvanic.ControlHamiltonian(rotor.H0, {
        "THz E": -rotor.muz,
        "THz E^2": -POLARIZABILITY_ANISOTROPY / 2 * rotor.cos2_theta,
        "laser": -POLARIZABILITY_ANISOTROPY / 4 * rotor.cos2_theta,
    })
    dt = 10 * units.fs
    steps = math.ceil(WINDOW_PS[1] * units.ps / dt)
    t = np.arange(2 * steps + 1) * dt / 2
    window = objectives.TimeAverage(rotor.cos_theta, WINDOW_PS[0] * units.ps,
                                    WINDOW_PS[1] * units.ps)
    print(f"OCS: J <= {args.jmax}, N = {rotor.dimension}, {len(weights)} members at "
          f"{args.temperature:g} K; {steps} RK4 steps of {dt / units.fs:g} fs; <cos theta> "
          f"averaged over {WINDOW_PS[0]:g}-{WINDOW_PS[1]:g} ps")

    peak = THZ_PEAK_MV_CM * units.MV_per_cm
    widths_ps = np.linspace(0.2, 2.0, 10)
    scan = [G.gradient(psi0, half_cycle(t, width * units.ps, peak), dt, window,
                       weights=weights)[0] for width in widths_ps]
    width = widths_ps[int(np.argmax(scan))] * units.ps
    reference = max(scan)
    # A field 1 % above the peak for 1 ps costs 0.01 of <cos theta>.
    weight = 0.01 / ((0.01 * peak) ** 2 * units.ps)
    penalty = weight * objectives.Bounds({"THz E": (-peak, peak)})
    shaped = shaped_fields(t, half_cycle(t, width, peak)["THz E"])
    found = trelvanic.optimize_pulses(G, psi0, None, dt, window - penalty,
                                      parametrization=shaped, weights=weights,
                                      maxiter=args.maxiter)
    best = found.controls
    optimised, _ = G.gradient(psi0, best, dt, window, weights=weights)
    print(f"best half-cycle pulse of {THZ_PEAK_MV_CM:g} MV/cm (width {width / units.ps:.2f} "
          f"ps): <cos theta> = {reference:.4f}")
    print(f"optimised THz + laser ({found.nit} iterations, {found.message}): <cos theta> = "
          f"{optimised:.4f}")

    failures = []
    if optimised <= reference:
        failures.append("the optimised fields orient less than the half-cycle pulse")
    laser_peak = float(np.max(best["laser"])) / units.intensity_to_field(1.0) ** 2
    final = G.propagate(psi0, best, dt).final_state
    top = float((np.abs(final[:, rotor.J > args.jmax - 2]) ** 2).sum(axis=1).max())
    thz_peak = float(np.abs(best["THz E"]).max() / units.MV_per_cm)
    print(f"optimised THz peak {thz_peak:.3f} MV/cm; laser peak {laser_peak:.2g} W/cm^2; "
          f"P(J > {args.jmax - 2}) = {top:.1e}")
    if thz_peak > 1.02 * THZ_PEAK_MV_CM:
        failures.append(f"the optimised THz field peaks at {thz_peak:.3f} MV/cm")
    if top > 1e-3:
        failures.append(f"the basis is too small: P(J > {args.jmax - 2}) = {top:.1e}")
    if laser_peak > 1.05 * LASER_LIMIT_W_CM2:
        failures.append(f"the laser peaks at {laser_peak:.2g} W/cm^2")
    if gradient_error(G, psi0, weights, dt, window, best) > 1e-6:
        failures.append("the gradient disagrees with a finite difference")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, G, psi0, weights, dt, t, rotor.cos_theta,
         {"optimised THz + laser": best, "best half-cycle pulse": half_cycle(t, width, peak)})
    return 1 if failures else 0


def shaped_fields(t, start_field):
    """The parameters: SINES amplitudes (MV/cm) of the THz field's sines over [0, FIELD_PS] and
    the square roots of LASER_PULSES peak intensities (in 1e12 W/cm^2); E0^2 stays positive,
    the bounds keep each amplitude and intensity within its limit. Parameters of order one
    keep the optimiser's steps well scaled. The THz field starts as the least-squares fit of
    start_field, the laser weak."""
    span = FIELD_PS * units.ps
    inside = t <= span
    sines = np.sin(np.pi * np.outer(t / span, np.arange(1, SINES + 1))) * inside[:, None]
    centers = np.linspace(0.4, FIELD_PS - 0.4, LASER_PULSES) * units.ps
    fwhm = LASER_FWHM_FS * units.fs
    sines *= units.MV_per_cm
    gaussians = np.exp(-4 * math.log(2) * ((t[:, None] - centers) / fwhm) ** 2)
    gaussians *= float(units.intensity_to_field(1e12)) ** 2

    def controls(x):
        E = sines @ x[:SINES]
        return {"THz E": E, "THz E^2": E**2, "laser": gaussians @ x[SINES:] ** 2}

    def jacobian(x):
        E = sines @ x[:SINES]
        zeros_thz = np.zeros((len(t), SINES))
        zeros_laser = np.zeros((len(t), LASER_PULSES))
        return {"THz E": np.hstack([sines, zeros_laser]),
                "THz E^2": np.hstack([2 * E[:, None] * sines, zeros_laser]),
                "laser": np.hstack([zeros_thz, gaussians * 2 * x[SINES:]])}

    laser = math.sqrt(LASER_LIMIT_W_CM2 / 1e12)
    fit = np.linalg.lstsq(sines, start_field, rcond=None)[0]
    start = np.r_[fit, np.full(LASER_PULSES, 0.1 * laser)]
    bounds = [(None, None)] * SINES + [(0.0, laser)] * LASER_PULSES
    return trelvanic.Parametrization(start, controls, jacobian, bounds=bounds)


def half_cycle(t, width, peak):
    """A unipolar Gaussian THz pulse of the given peak, no laser."""
    E = peak * np.exp(-(((t - HALF_CYCLE_CENTER_PS * units.ps) / width) ** 2))
    return {"THz E": E, "THz E^2": E**2, "laser": np.zeros_like(t)}


def gradient_error(G, psi0, weights, dt, objective, controls):
    """The relative difference between the gradient along a random direction and the central
    difference of the objective."""
    rng = np.random.default_rng(0)
    _, grad = G.gradient(psi0, controls, dt, objective, weights=weights)
    direction = {name: rng.normal(size=u.shape) * (np.abs(u).max() + 1e-12) * 1e-3
                 for name, u in controls.items()}
    along = sum(float(np.sum(grad[name] * direction[name])) for name in controls)
    values = [G.gradient(psi0, {k: u + s * direction[k] for k, u in controls.items()}, dt,
                         objective, weights=weights)[0] for s in (1.0, -1.0)]
    return abs(along - (values[0] - values[1]) / 2) / abs(along)


def plot(path, G, psi0, weights, dt, t, cos_theta, runs):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    fig, (thz, laser, orientation) = plt.subplots(3, 1, figsize=(9, 7), sharex=True,
                                                  layout="constrained")
    times = t[::2]
    for name, controls in runs.items():
        result = G.propagate(psi0, controls, dt, save_every=1, weights=weights,
                             observables={"cos": cos_theta})
        thz.plot(t / units.ps, controls["THz E"] / units.MV_per_cm, lw=1.0, label=name)
        laser.plot(t / units.ps, controls["laser"] / units.intensity_to_field(1e12) ** 2,
                   lw=1.0, label=name)
        orientation.plot(times / units.ps, result.expect["cos"], lw=1.0, label=name)
    thz.set_ylabel("THz field (MV/cm)")
    laser.set_ylabel("laser (10$^{12}$ W/cm$^2$)")
    orientation.axvspan(*WINDOW_PS, color="0.9")
    orientation.set_ylabel(r"$\langle\cos\theta\rangle$")
    orientation.set_xlabel("time (ps)")
    orientation.legend(loc="upper left", fontsize="small")
    fig.suptitle("OCS oriented by optimised fields and by a half-cycle pulse")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
