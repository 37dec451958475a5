"""A thermal ensemble of a CO-like diatomic driven by a circularly polarised infrared pulse.

The set-up shared by ``demo.py`` (one ``propagate`` call) and ``sweep_study.py`` (the same
study as a Dask sweep with a resumable store): the |v, J, M> basis of
``trelvanic.molecules.VibratingRotor`` with v <= 1, every thermally populated |0, J, M> with
its Boltzmann weight at the given temperature, a Gaussian pulse resonant with the R(0) line of
the fundamental band, and the vibrational and rotational populations as observables.
"""

from dataclasses import dataclass

import numpy as np

import trelvanic
from trelvanic import molecules, pulses, units

# Spectroscopic constants close to carbon monoxide.
VIBRATIONAL_QUANTUM_CM = 2170.0  # omega_e
ANHARMONICITY_CM = 13.3  # omega_e x_e
ROTATIONAL_CONSTANT_CM = 1.93  # B
TRANSITION_DIPOLE_DEBYE = 0.1  # <v=1| mu |v=0>
# Whole levels are left out of the ensemble while they hold less than this share of the
# population (at 30 K: J > 8).
LEFT_OUT = 1e-3


@dataclass(frozen=True)
class Study:
    H: trelvanic.Hamiltonian
    psi0: np.ndarray  # (B, N): one |v, J, M> per member, v = 0 below some 500 K
    weights: np.ndarray  # (B,) Boltzmann factors, summing to 1
    initial_J: np.ndarray  # (B,)
    observables: dict
    pulse: pulses.Pulse
    intensity: float  # W/cm^2
    fwhm_fs: float
    dt: float  # a.u.
    steps: int
    save_every: int
    temperature: float  # K
    jmax: int


def thermal_study(jmax=15, temperature=30.0, intensity=5e12, fwhm_fs=300.0, dt_fs=0.12,
                  save_points=400):
    molecule = molecules.VibratingRotor(
        omega=VIBRATIONAL_QUANTUM_CM * units.cm_inv, B=ROTATIONAL_CONSTANT_CM * units.cm_inv,
        vmax=1, jmax=jmax, anharmonicity=ANHARMONICITY_CM * units.cm_inv,
        transition_dipole=TRANSITION_DIPOLE_DEBYE * units.debye,
    )
    H = trelvanic.Hamiltonian(molecule.H0, molecule.mux, molecule.muy)
    psi0, weights = molecule.thermal(temperature, cutoff=LEFT_OUT)
    members = np.argmax(np.abs(psi0), axis=1)
    observables = {**molecule.projectors("v"),
                   **molecule.projectors("J", values=range(min(jmax, 6) + 1))}
    r0_line = (molecule.energies[molecule.index(v=1, J=1, M=1)]
               - molecule.energies[molecule.index(v=0, J=0, M=0)])

    fwhm = fwhm_fs * units.fs
    envelope = pulses.Gaussian(fwhm=fwhm)
    pulse = pulses.Pulse(
        amplitude=units.intensity_to_field(intensity, ellipticity=1.0),
        frequency=r0_line,
        envelope=envelope,
        center=envelope.extent,
        ellipticity=1.0,
    )
    dt = dt_fs * units.fs
    steps = pulse.steps(dt)
    return Study(H, psi0, weights, molecule.J[members], observables, pulse, intensity, fwhm_fs,
                 dt, steps, max(1, steps // save_points), temperature, jmax)


def describe(study):
    """The study's parameters in laboratory units, one line each."""
    pulse = study.pulse
    wavelength_um = units.frequency_to_wavelength(pulse.frequency) / 1000
    total = study.weights.sum()
    levels = sorted(set(study.initial_J.tolist()))
    ensemble = ", ".join(
        f"J={j}: {study.weights[study.initial_J == j].sum() / total:.3f}" for j in levels
    )
    return [
        f"molecule: v <= 1, J <= {study.jmax}, N = {study.H.dimension} states, "
        f"omega_e = {VIBRATIONAL_QUANTUM_CM:g} cm^-1, B = {ROTATIONAL_CONSTANT_CM:g} cm^-1, "
        f"<1|mu|0> = {TRANSITION_DIPOLE_DEBYE:g} D",
        f"ensemble: {len(study.weights)} initial |0, J, M> at {study.temperature:g} K "
        f"(share of each J: {ensemble})",
        f"pulse: circular, {wavelength_um:.3f} um ({pulse.frequency / units.cm_inv:.1f} cm^-1, "
        f"R(0) line), {study.intensity:.2g} W/cm^2 (peak field "
        f"{pulse.amplitude * units.atomic_field / 1e9:.3f} GV/m per component), "
        f"FWHM {study.fwhm_fs:g} fs, peak at {pulse.center / units.fs:.0f} fs",
        f"grid: dt = {study.dt / units.fs * 1000:.0f} as, {study.steps} steps to "
        f"{study.steps * study.dt / units.fs:.0f} fs, saved every {study.save_every} steps",
    ]


def propagate_options(study):
    return dict(save_every=study.save_every, observables=study.observables,
                weights=study.weights)
