"""A linear molecule driven by a circularly polarised laser pulse: the |v, J, M> basis.

Scaled units: the vibrational quantum is 1, energies and times are measured in it (the time
unit is 1/omega). H0 is diagonal with anharmonic vibrational and rigid-rotor energies; the
dipole couples Delta v = +-1 (harmonic transition moments) and Delta J = +-1, Delta M = +-1
(direction cosines of the molecular axis in the laboratory x-y plane).
"""

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp


@dataclass(frozen=True)
class Molecule:
    """Matrices of the rovibrational problem and the quantum numbers of each basis state."""

    H0: sp.csr_matrix
    mux: sp.csr_matrix
    muy: sp.csr_matrix
    v: np.ndarray
    J: np.ndarray
    M: np.ndarray

    @property
    def dimension(self):
        return len(self.v)

    def index(self, v, J, M):
        return int(np.flatnonzero((self.v == v) & (self.J == J) & (self.M == M))[0])

    def transition_frequency(self):
        """Energy of |1, 1, 1> above |0, 0, 0>: the R(0) line of the fundamental band."""
        E = self.H0.diagonal().real
        return E[self.index(1, 1, 1)] - E[self.index(0, 0, 0)]


def linear_molecule(V=1, Jmax=15, anharmonicity=0.02, B=0.002, dipole_derivative=1.0):
    """Basis v = 0..V, J = 0..Jmax, M = -J..J; N = (V + 1) (Jmax + 1)**2 states."""
    v, J, M = np.array(
        [(vv, jj, mm) for vv in range(V + 1) for jj in range(Jmax + 1)
         for mm in range(-jj, jj + 1)]
    ).T
    n = len(v)
    energies = (v + 0.5) - anharmonicity * (v + 0.5) ** 2 + B * J * (J + 1)
    energies = energies - energies.min()
    H0 = sp.diags(energies.astype(complex)).tocsr()

    index = {(a, b, c): i for i, (a, b, c) in enumerate(zip(v, J, M, strict=True))}
    rows, cols, values = [], [], []
    for i, (vv, jj, mm) in enumerate(zip(v, J, M, strict=True)):
        # sin(theta) e^{i phi} raises M by one and moves J by one:
        # <J+1, M+1| . |J, M> and <J-1, M+1| . |J, M>.
        rotational = {
            jj + 1: -np.sqrt((jj + mm + 1) * (jj + mm + 2) / ((2 * jj + 1) * (2 * jj + 3))),
            jj - 1: np.sqrt((jj - mm) * (jj - mm - 1) / ((2 * jj - 1) * (2 * jj + 1)))
            if jj > 0 else 0.0,
        }
        # Harmonic transition moments <v+1| q |v> = sqrt((v + 1) / 2), and their transpose.
        vibrational = {vv + 1: np.sqrt((vv + 1) / 2.0), vv - 1: np.sqrt(vv / 2.0)}
        for v2, vib in vibrational.items():
            for J2, rot in rotational.items():
                target = index.get((v2, J2, mm + 1))
                if target is not None and vib * rot != 0.0:
                    rows.append(target)
                    cols.append(i)
                    values.append(dipole_derivative * vib * rot)
    raising = sp.csr_matrix((values, (rows, cols)), shape=(n, n), dtype=complex)
    lowering = raising.conj().T
    mux = sp.csr_matrix((raising + lowering) / 2)
    muy = sp.csr_matrix((raising - lowering) / 2j)
    return Molecule(H0, mux, muy, v, J, M)


def half_step_times(steps, dt):
    """The 2 * steps + 1 sample times of a half-step grid: 0, dt/2, dt, ..., steps * dt."""
    return np.arange(2 * steps + 1) * (dt / 2)


def circular_pulse(t, amplitude, frequency, center, width):
    """Ex, Ey of a circularly polarised pulse with a Gaussian envelope."""
    envelope = amplitude * np.exp(-(((t - center) / width) ** 2))
    return envelope * np.cos(frequency * t), envelope * np.sin(frequency * t)
