"""Alignment of CO2 as a velocity-map-imaging experiment sees it: <cos^2 theta_2D>(t) averaged
over the focal volume, and the angular distribution P(theta, t).

A thermal ensemble of CO2 (only even J: the 16O nuclei are spinless bosons) is kicked by a
cycle-averaged 800 nm pump, V(t) = -(d_alpha/4) E0(t)^2 cos^2 theta. The probe samples the pump's
focus: pulses.focal_average gives the pump intensities across the probe's focus and their
weights, so that thermal states x intensities are one batch with a control per member. The
detector images the projection on its yz plane: cos^2 theta_2D = n_z^2 / (n_y^2 + n_z^2).
P(theta, t), averaged over phi, is rebuilt from the Legendre moments <P_k(cos theta)>(t).

The script checks the isotropic start (<cos^2 theta_2D> = 1/2), the full revival after
T_rev = 1/(2 B c), that the focal average aligns less than the peak intensity alone, that the
basis holds the wave packet, and that P(theta) from the Legendre moments equals the density of
the final states.

    python examples/vmi_alignment.py [--temperature 10] [--intensity 2e13] [--jmax 30]
                                     [--focal-points 4] [--plot examples/output/vmi_alignment.png]
"""

import argparse
import math
import os
import sys

import numpy as np
from scipy.special import eval_legendre

import trelvanic
from trelvanic import molecules, pulses, units

ROTATIONAL_CONSTANT_CM = 0.39021  # CO2, B_0
POLARIZABILITY_ANISOTROPY = 2.0 * units.angstrom3  # alpha_par - alpha_perp
PUMP_WAIST, PROBE_WAIST = 60.0, 30.0  # 1/e^2 radii, micrometres
RTOL = 1e-8


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--temperature", type=float, default=10.0, help="rotational temperature, K")
    parser.add_argument("--intensity", type=float, default=2e13, help="peak intensity, W/cm^2")
    parser.add_argument("--jmax", type=int, default=30, help="highest J of the basis")
    parser.add_argument("--focal-points", type=int, default=4, help="pump intensities sampled")
    parser.add_argument("--plot", default=os.path.join("examples", "output", "vmi_alignment.png"))
    args = parser.parse_args()

    rotor = molecules.LinearRotor(B=ROTATIONAL_CONSTANT_CM * units.cm_inv, jmax=args.jmax)
    thermal_states, thermal_weights = rotor.thermal(args.temperature, spin_weights=(1, 0))
    factors, focal_weights = pulses.focal_average(args.focal_points, PUMP_WAIST, PROBE_WAIST)
    # Members: every thermal state at every intensity; their weights multiply.
    psi0 = np.repeat(thermal_states, len(factors), axis=0)
    weights = np.outer(thermal_weights, focal_weights).ravel()
    intensity_factor = np.tile(factors, len(thermal_weights))

    envelope = pulses.Gaussian(fwhm=100 * units.fs)
    pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(args.intensity)),
                         frequency=float(units.wavelength_to_frequency(800.0)),
                         envelope=envelope, center=envelope.extent)
    revival = math.pi / rotor.B
    print(f"CO2 at {args.temperature:g} K: {len(thermal_weights)} states x "
          f"{len(factors)} intensities ({np.round(factors, 3).tolist()} of the peak) = "
          f"{len(weights)} members, J <= {args.jmax}; T_rev = {revival / units.ps:.2f} ps")

    dt = 4 * units.fs
    interval = 0.1 * units.ps
    save_times = interval * np.arange(math.ceil((pulse.end + revival) / interval) + 1)
    steps = math.ceil(save_times[-1] / dt)
    E0_squared = pulse.sample_intensity(dt, steps)
    H = trelvanic.ControlHamiltonian(
        rotor.H0, {"E0^2": -POLARIZABILITY_ANISOTROPY / 4 * rotor.cos2_theta})
    orders = range(0, 2 * args.jmax + 1, 2)  # odd moments vanish: no orientation
    top = sum(rotor.projectors("J", [args.jmax - 1, args.jmax]).values())
    observables = {"cos2_2d": rotor.cos2_theta_2d, "cos2": rotor.cos2_theta, "top": top,
                   **rotor.legendre_moments(orders)}
    options = dict(method="dop853_interaction", rtol=RTOL, atol=RTOL * 1e-2,
                   save_times=save_times, observables=observables)
    result = H.propagate(psi0, {"E0^2": intensity_factor[:, None] * E0_squared}, dt,
                         weights=weights, **options)
    peak_only = H.propagate(thermal_states, {"E0^2": E0_squared}, dt, weights=thermal_weights,
                            **options)
    cos2_2d = result.expect["cos2_2d"]

    # P(theta, t) per steradian, averaged over phi: sum_k (2k + 1)/(4 pi) <P_k> P_k(cos theta).
    theta = np.linspace(0, np.pi, 91)
    density = sum((2 * k + 1) / (4 * np.pi) * np.outer(result.expect[f"P{k}"],
                                                       eval_legendre(k, np.cos(theta)))
                  for k in orders)
    final = rotor.angular_density(result.final_state, theta, weights=weights)

    after = save_times > pulse.end
    peak = np.argmax(np.where(after, cos2_2d, 0.0))
    later = np.searchsorted(save_times, save_times[after] + revival)
    inside = later < len(save_times)
    revival_error = np.max(np.abs(cos2_2d[later[inside]] - cos2_2d[after][inside]),
                           initial=0.0)
    print(f"<cos^2 theta_2D>: {cos2_2d[0]:.6f} at t = 0, largest {cos2_2d[peak]:.4f} at "
          f"{save_times[peak] / units.ps:.2f} ps (peak intensity alone: "
          f"{peak_only.expect['cos2_2d'].max():.4f})")

    failures = []
    if abs(cos2_2d[0] - 0.5) > 1e-6 or abs(result.expect["cos2"][0] - 1 / 3) > 1e-10:
        failures.append("the thermal start is not isotropic")
    if not 0.5 < cos2_2d[peak] < peak_only.expect["cos2_2d"].max():
        failures.append("the focal average does not align less than the peak intensity")
    if revival_error > 1e-4:
        failures.append(f"no full revival after T_rev: difference {revival_error:.1e}")
    held = result.expect["top"][-1]
    if held > 1e-6:
        failures.append(f"the basis is too small: P(J >= {args.jmax - 1}) = {held:.1e}")
    density_error = np.max(np.abs(density[-1] - final))
    print(f"P(theta) from the Legendre moments against the final states: {density_error:.1e}")
    if density_error > 1e-6:
        failures.append("P(theta) from the moments differs from the final states' density")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    plot(args.plot, save_times, cos2_2d, peak_only.expect["cos2_2d"], theta, density,
         [save_times[0], save_times[peak]])
    return 1 if failures else 0


def plot(path, times, cos2_2d, peak_only, theta, density, moments):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install 'trelvanic[plot]')")
        return
    from trelvanic.plotting import plot_angular_distribution, plot_polar_density

    fig = plt.figure(figsize=(11, 6.5), layout="constrained")
    grid = fig.add_gridspec(2, 2, width_ratios=(2.6, 1))
    trace = fig.add_subplot(grid[0, 0])
    trace.plot(times / units.ps, cos2_2d, label="focal average")
    trace.plot(times / units.ps, peak_only, lw=0.8, ls="--", label="peak intensity")
    trace.set_ylabel(r"$\langle\cos^2\theta_\mathrm{2D}\rangle$")
    trace.legend(fontsize="small")
    plot_angular_distribution(times, theta, density, time_unit="ps",
                              ax=fig.add_subplot(grid[1, 0], sharex=trace))
    plot_polar_density(times, theta, density, [t / units.ps for t in moments], time_unit="ps",
                       ax=fig.add_subplot(grid[:, 1], projection="polar"))
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    sys.exit(main())
