"""A vibrating rotor: the |v, J, M> ladder of a diatomic with a vibrational transition dipole."""

from __future__ import annotations

from functools import cached_property

import numpy as np
import scipy.sparse as sp

from trelvanic.molecules._angular import AngularOperators
from trelvanic.molecules._arguments import count, real, rotational_constant
from trelvanic.molecules._rotor import (
    THERMAL_CUTOFF,
    Rotor,
    linear_rotor_terms,
    rotational_energy,
    set_axis_moments,
    spin_pair,
)
from trelvanic.molecules._thermal import Beyond, smallest_cut, terms_beyond


class VibratingRotor(Rotor):
    """A diatomic in the |v, J, M> basis: an anharmonic oscillator times a linear rotor.

    Parameters
    ----------
    omega : float
        Harmonic vibrational quantum ω_e, hartree (``omega_cm * units.cm_inv``).
    B : float
        Rotational constant, hartree (the same in every v).
    vmax, jmax : int
        Highest v and J of the basis: N = (vmax + 1)·(jmax + 1)² states, ordered by v, then J,
        then M = −J … J.
    anharmonicity : float, optional
        ω_e·x_e, hartree:
        E(v, J) = ω_e·(v + ½) − ω_e·x_e·(v + ½)² + B·J(J + 1) − D·[J(J + 1)]², measured from
        the ground level |0, 0, 0>. The ladder must stay bound: ω_e − 2·ω_e·x_e·vmax > 0.
    D : float, optional
        Centrifugal distortion constant, hartree.
    dipole : float, optional
        Permanent dipole moment along the axis (the same in every v), a.u.
    transition_dipole : float, optional
        <v = 1| μ |v = 0> along the axis, a.u.; higher bands scale as for a harmonic
        oscillator, <v + 1| μ |v> = transition_dipole·√(v + 1), and Δv = ±2 … vanish.
    polarizability : (float, float), optional
        (α∥, α⊥) along and across the axis (the same in every v), a.u. (a₀³), for
        ``couplings``, whose dipole terms carry both dipoles.

    Notes
    -----
    ``mux``, ``muy``, ``muz`` hold both dipoles times the direction cosines, so
    ``Hamiltonian(rotor.H0, rotor.mux, rotor.muy)`` is the molecule in a field in the xy plane
    (ΔJ = ±1, ΔM = ±1, Δv = 0, ±1). The angular operators (cos_theta, cos2_theta, …) act on the
    rotation alone, the identity in v; :mod:`trelvanic.molecules` gives their couplings.
    """

    def __init__(self, omega, B, vmax, jmax, anharmonicity=0.0, D=0.0, dipole=0.0,
                 transition_dipole=0.0, polarizability=(0.0, 0.0)):
        self.omega = real("omega", omega, positive=True)
        self.B = rotational_constant("B", B)
        self.vmax = count("vmax", vmax)
        self.jmax = count("jmax", jmax)
        self.anharmonicity = real("anharmonicity", anharmonicity, nonnegative=True)
        if self.omega - 2 * self.anharmonicity * self.vmax <= 0:
            highest = int(np.ceil(self.omega / (2 * self.anharmonicity))) - 1
            raise ValueError(f"the vibrational spacing closes below vmax = {self.vmax}: with "
                             f"omega = {self.omega!r} and anharmonicity = "
                             f"{self.anharmonicity!r}, levels rise only up to v = {highest}")
        self.D = real("D", D)
        set_axis_moments(self, "a", dipole, polarizability)
        self.transition_dipole = real("transition_dipole", transition_dipole)

        self._angular = AngularOperators(self.jmax, 0)
        rotational = len(self._angular.J)
        self.v = np.repeat(np.arange(self.vmax + 1), rotational)
        self.J = np.tile(self._angular.J, self.vmax + 1)
        self.M = np.tile(self._angular.M, self.vmax + 1)
        self._quantum_numbers = {"v": self.v, "J": self.J, "M": self.M}
        self.energies = (self._vibrational_energy(self.v)
                         + rotational_energy(self.B, self.D, self.J))

    def _vibrational_energy(self, v):
        """ω_e·(v + ½) − ω_e·x_e·(v + ½)², measured from v = 0."""
        vibration = v + 0.5
        return (self.omega * (vibration - 0.5)
                - self.anharmonicity * (vibration**2 - 0.25))

    def _lift(self, operator):
        return sp.csr_array(sp.kron(sp.eye_array(self.vmax + 1), operator, format="csr"))

    @cached_property
    def _dipole_in_v(self):
        """The dipole function's matrix in v: permanent on the diagonal, transition beside it."""
        raising = np.sqrt(np.arange(1.0, self.vmax + 1))
        ladder = sp.diags_array([raising, raising], offsets=[-1, 1],
                                shape=(self.vmax + 1, self.vmax + 1))
        return sp.csr_array(self.dipole * sp.eye_array(self.vmax + 1)
                            + self.transition_dipole * ladder)

    def _dipole_along(self, axis):
        product = sp.kron(self._dipole_in_v, self._angular.cosine(axis), format="csr")
        product = sp.csr_array(product)
        product.eliminate_zeros()
        return product

    @cached_property
    def mux(self):
        """μ_x (N, N), a.u.: the permanent and transition dipoles times sinθ·cosφ."""
        return self._dipole_along("x")

    @cached_property
    def muy(self):
        """μ_y (N, N), a.u., purely imaginary: the dipoles times sinθ·sinφ."""
        return self._dipole_along("y")

    @cached_property
    def muz(self):
        """μ_z (N, N), a.u.: the dipoles times cosθ."""
        return self._dipole_along("z")

    def thermal(self, temperature_kelvin, spin_weights=(1, 1), cutoff=THERMAL_CUTOFF):
        """A thermal ensemble over the (v, J) levels as ``(psi0, weights)``: one |v, J, M> per
        row of psi0 (B, N), weights (B,) the Boltzmann factor exp(−E(v, J)/kT) times the
        nuclear-spin weight of J's parity (``spin_weights`` = (even J, odd J)), normalised to
        sum 1. Every M of a level is taken with it; levels are taken heaviest per state first
        until those left out hold less than ``cutoff`` of the population, counting the levels
        above jmax and vmax (summed from E(v, J) until negligible, up to the top of the bound
        ladder). A basis whose levels above hold ``cutoff`` or more is refused with the
        smallest vmax and jmax that would hold the ensemble, as for
        :meth:`LinearRotor.thermal`."""
        pair = spin_pair(spin_weights)
        spin = np.where(self.J % 2 == 0, *pair)
        level = self.v * (self.jmax + 1) + self.J

        def beyond(kT, lowest, scale, inside):
            # E(v, J) = E_v(v) + E_J(J): the population factorises into the vibrational and
            # the rotational sums, each summed beyond its cut.
            rotation = linear_rotor_terms(self.B, self.D, pair, kT, lowest, scale)
            rotation_in = float(np.sum(rotation(np.arange(self.jmax + 1))[0]))
            rotation_out = terms_beyond(rotation, self.jmax + 1, rotation_in, "J")

            def vibration(v):
                energy = self._vibrational_energy(v)
                return np.exp(-energy / kT), energy > self._vibrational_energy(v - 1)

            vibration_in = float(np.sum(vibration(np.arange(self.vmax + 1))[0]))
            vibration_out = terms_beyond(vibration, self.vmax + 1, vibration_in, "v")
            rotation_all = rotation_in + rotation_out.sum()
            vibration_all = vibration_in + vibration_out.sum()
            weight = vibration_in * rotation_out.sum() + vibration_out.sum() * rotation_all

            def larger_basis(allowed):
                # The smallest basis (v' + 1)(j' + 1)² that leaves out less than ``allowed``:
                # shares a beyond v' and b beyond j' leave out a + b − a·b.
                share = allowed / (vibration_all * rotation_all)
                best = None
                vibration_beyond = np.append(np.cumsum(vibration_out[::-1])[::-1], 0.0)
                for i, left in enumerate(vibration_beyond):
                    a = left / vibration_all
                    if a >= share:
                        continue
                    j = smallest_cut(rotation_out, self.jmax + 1,
                                     rotation_all * (share - a) / (1 - a))
                    v = self.vmax + i
                    if best is None or (v + 1) * (j + 1) ** 2 < (best[0] + 1) * (best[1] + 1) ** 2:
                        best = (v, j)
                return f"vmax >= {best[0]} and jmax >= {best[1]}"

            return Beyond(float(weight), larger_basis)

        return self._thermal(temperature_kelvin, level, spin, cutoff, beyond,
                             f"vmax = {self.vmax}, jmax = {self.jmax}")
