"""The operators every rotor builder shares, and the rigid linear rotor and symmetric top."""

from __future__ import annotations

from functools import cached_property

import numpy as np
import scipy.sparse as sp

from trelvanic.molecules._angular import AngularOperators
from trelvanic.molecules._arguments import count, real
from trelvanic.molecules._thermal import thermal_ensemble

# The default share of the thermal population that ``thermal`` may leave out.
THERMAL_CUTOFF = 1e-4


class Rotor:
    """The surface shared by the builders: a basis, H0 and the functions of the axis direction.

    Subclasses set ``_angular`` (an ``AngularOperators``), ``_quantum_numbers`` (name → array
    per basis state, in basis order), ``energies`` and ``dipole``, and may lift the rotational
    operators onto a larger basis through ``_lift``.
    """

    _angular: AngularOperators
    _quantum_numbers: dict[str, np.ndarray]
    energies: np.ndarray
    dipole: float

    def _lift(self, operator):
        return operator

    @property
    def dimension(self):
        """N, the number of basis states."""
        return len(self.energies)

    @cached_property
    def H0(self):
        """The field-free Hamiltonian (N, N), diagonal, in hartree."""
        return sp.csr_array(sp.diags_array(self.energies))

    # Direction cosines of the molecular axis with the laboratory axes.
    @cached_property
    def cos_theta(self):
        """cosθ = n_z (N, N), real: the projection of the axis on the laboratory z axis."""
        return self._lift(self._angular.cosine("z"))

    @cached_property
    def sin_theta_cos_phi(self):
        """sinθ·cosφ = n_x (N, N), real."""
        return self._lift(self._angular.cosine("x"))

    @cached_property
    def sin_theta_sin_phi(self):
        """sinθ·sinφ = n_y (N, N), purely imaginary (complex dtype)."""
        return self._lift(self._angular.cosine("y"))

    # Their products, for the polarisability and hyperpolarisability couplings.
    @cached_property
    def cos2_theta(self):
        """cos²θ = n_z² (N, N), real: the alignment along z."""
        return self._lift(self._angular.product("z", "z"))

    @cached_property
    def sin2_theta_cos2_phi(self):
        """sin²θ·cos²φ = n_x² (N, N), real: the alignment along x."""
        return self._lift(self._angular.product("x", "x"))

    @cached_property
    def sin2_theta_sin2_phi(self):
        """sin²θ·sin²φ = n_y² (N, N), real: the alignment along y."""
        return self._lift(self._angular.product("y", "y"))

    @cached_property
    def sin2_theta_sin_2phi(self):
        """sin²θ·sin 2φ = 2·n_x·n_y (N, N), purely imaginary (complex dtype)."""
        return self._lift(2 * self._angular.product("x", "y"))

    @cached_property
    def cos3_theta(self):
        """cos³θ = n_z³ (N, N), real: with cosθ, the hyperpolarisability coupling along z."""
        return self._lift(self._angular.product("z", "z", "z"))

    # The permanent dipole along the axis.
    def _dipole_times(self, cosine):
        product = sp.csr_array(self.dipole * cosine)
        product.eliminate_zeros()  # none stored for a molecule without a dipole
        return product

    @property
    def mux(self):
        """μ_x = dipole·sinθ·cosφ (N, N), a.u.: ``Hamiltonian(H0, mux, muy)`` is −μ·E."""
        return self._dipole_times(self.sin_theta_cos_phi)

    @property
    def muy(self):
        """μ_y = dipole·sinθ·sinφ (N, N), a.u., purely imaginary."""
        return self._dipole_times(self.sin_theta_sin_phi)

    @property
    def muz(self):
        """μ_z = dipole·cosθ (N, N), a.u."""
        return self._dipole_times(self.cos_theta)

    def index(self, **quantum_numbers):
        """The basis index of the state with the given quantum numbers, all of them by name,
        e.g. ``rotor.index(J=2, M=-1)``."""
        names = tuple(self._quantum_numbers)
        if set(quantum_numbers) != set(names):
            raise TypeError(f"index takes the quantum numbers {', '.join(names)} by name, got "
                            f"{', '.join(sorted(quantum_numbers)) or 'none'}")
        match = np.ones(self.dimension, dtype=bool)
        for name, value in quantum_numbers.items():
            match &= self._quantum_numbers[name] == value
        found = np.flatnonzero(match)
        if len(found) == 0:
            state = ", ".join(f"{name}={quantum_numbers[name]!r}" for name in names)
            raise ValueError(f"no basis state has {state}")
        return int(found[0])

    def projectors(self, quantum_number="J", values=None):
        """Projectors on the states of each value of one quantum number, as ``observables=``:
        ``{"J=0": P0, "J=1": P1, ...}`` (diagonal (N, N)), whose expectation values are the
        populations P(J)(t). ``values`` selects some (default: every value in the basis)."""
        if quantum_number not in self._quantum_numbers:
            raise ValueError(f"quantum_number must be one of "
                             f"{', '.join(map(repr, self._quantum_numbers))}, "
                             f"got {quantum_number!r}")
        labels = self._quantum_numbers[quantum_number]
        present = np.unique(labels)
        values = present if values is None else np.atleast_1d(values)
        if values.dtype.kind not in "iu":
            raise TypeError(f"values must be integers (values of {quantum_number}), got "
                            f"{values.tolist()!r}")
        values = [int(v) for v in values]
        missing = sorted(set(values) - set(present.tolist()))
        if missing:
            raise ValueError(f"values {missing} of {quantum_number} are not in the basis "
                             f"({present.min()} to {present.max()})")
        return {f"{quantum_number}={v}": sp.csr_array(sp.diags_array((labels == v) * 1.0))
                for v in values}

    def _thermal(self, temperature_kelvin, level, spin, cutoff):
        return thermal_ensemble(self.energies, level, spin, temperature_kelvin, cutoff)


def spin_weights_by_parity(spin_weights, J):
    """Each state's weight from ``(even J, odd J)`` weights."""
    if (not isinstance(spin_weights, tuple | list) or len(spin_weights) != 2):
        raise TypeError("spin_weights must be a pair (weight of even J, weight of odd J), got "
                        f"{spin_weights!r}")
    even, odd = (real("spin_weights", w, nonnegative=True) for w in spin_weights)
    return np.where(J % 2 == 0, even, odd)


class LinearRotor(Rotor):
    """A linear molecule as a rigid (or centrifugally distorted) rotor in the |J, M> basis.

    Parameters
    ----------
    B : float
        Rotational constant, hartree (``B_cm * units.cm_inv`` from cm⁻¹).
    jmax : int
        Highest J of the basis: N = (jmax + 1)² states, ordered by J, then M = −J … J.
    D : float, optional
        Centrifugal distortion constant, hartree: E(J) = B·J(J + 1) − D·[J(J + 1)]².
    dipole : float, optional
        Permanent dipole moment along the axis, a.u. (``units.debye`` per debye), for
        ``mux``, ``muy``, ``muz``.

    Attributes ``J``, ``M`` (N,) hold the quantum numbers of each state, ``energies`` (N,) the
    levels and ``H0`` their diagonal matrix. The operators (cos_theta, cos2_theta, …) and the
    couplings they enter are described in :mod:`trelvanic.molecules`.
    """

    def __init__(self, B, jmax, D=0.0, dipole=0.0):
        self.B = real("B", B, positive=True)
        self.D = real("D", D)
        self.jmax = count("jmax", jmax)
        self.dipole = real("dipole", dipole)
        self._angular = AngularOperators(self.jmax, 0)
        self.J, self.M = self._angular.J, self._angular.M
        self._quantum_numbers = {"J": self.J, "M": self.M}
        rotation = self.J * (self.J + 1.0)
        self.energies = self.B * rotation - self.D * rotation**2

    def thermal(self, temperature_kelvin, spin_weights=(1, 1), cutoff=THERMAL_CUTOFF):
        """A thermal ensemble as ``(psi0, weights)``: psi0 (B, N) holds one |J, M> per row,
        weights (B,) the Boltzmann factor exp(−E(J)/kT) times the nuclear-spin weight of J's
        parity, normalised to sum 1.

        ``spin_weights`` is (even J, odd J): (2, 1) for ¹⁴N₂, (1, 0) for ¹⁶O¹²C¹⁶O, (1, 3) for
        H₂. Every M of a J is taken with it, so the ensemble is isotropic; levels are taken
        heaviest per state first until those left out hold less than ``cutoff`` of the
        population. At 0 K only the lowest allowed level remains.
        """
        spin = spin_weights_by_parity(spin_weights, self.J)
        return self._thermal(temperature_kelvin, self.J, spin, cutoff)


class SymmetricTop(Rotor):
    """A symmetric top in the |J, K, M> basis, its dipole along the symmetry axis.

    Parameters
    ----------
    A : float
        Rotational constant about the symmetry axis, hartree (A of a prolate top, C of an oblate
        one).
    B : float
        Rotational constant about the perpendicular axes, hartree.
    jmax : int
        Highest J of the basis.
    kmax : int, optional
        Highest |K| (default jmax). The couplings to the axis direction keep K, so a basis of
        one |K| loses nothing for states of that |K|.
    D, DJK, DK : float, optional
        Centrifugal distortion, hartree:
        E(J, K) = B·J(J + 1) + (A − B)·K² − D·[J(J + 1)]² − DJK·J(J + 1)·K² − DK·K⁴.
    dipole : float, optional
        Permanent dipole moment along the symmetry axis, a.u.

    The states are ordered by J, then K, then M, each ascending; ``J``, ``K``, ``M`` (N,) hold
    them. θ and φ are the polar angles of the symmetry axis in the laboratory frame;
    <J, K, M| cosθ |J, K, M> = K·M / (J(J + 1)). See :mod:`trelvanic.molecules` for the
    operators and couplings.
    """

    def __init__(self, A, B, jmax, kmax=None, D=0.0, DJK=0.0, DK=0.0, dipole=0.0):
        self.A = real("A", A, positive=True)
        self.B = real("B", B, positive=True)
        self.jmax = count("jmax", jmax)
        self.kmax = self.jmax if kmax is None else min(count("kmax", kmax), self.jmax)
        self.D, self.DJK, self.DK = real("D", D), real("DJK", DJK), real("DK", DK)
        self.dipole = real("dipole", dipole)
        self._angular = AngularOperators(self.jmax, self.kmax)
        self.J, self.K, self.M = self._angular.J, self._angular.K, self._angular.M
        self._quantum_numbers = {"J": self.J, "K": self.K, "M": self.M}
        rotation, k2 = self.J * (self.J + 1.0), self.K**2.0
        self.energies = (self.B * rotation + (self.A - self.B) * k2 - self.D * rotation**2
                         - self.DJK * rotation * k2 - self.DK * k2**2)

    def thermal(self, temperature_kelvin, spin_weights=None, cutoff=THERMAL_CUTOFF):
        """A thermal ensemble as ``(psi0, weights)``, one |J, K, M> per row, with Boltzmann ×
        nuclear-spin weights normalised to sum 1.

        ``spin_weights`` is None (all 1) or a function ``f(J, K)`` of integer arrays, K
        holding |K|, returning each state's nuclear-spin weight: for a C₃ᵥ top with three
        spin-½ nuclei (CH₃F), ``lambda J, K: np.where(K % 3 == 0, 2.0, 1.0)``. Every M and
        both signs of K of a level are taken together; levels are taken heaviest per state
        first until those left out hold less than ``cutoff`` of the population.
        """
        absolute_k = np.abs(self.K)
        if spin_weights is None:
            spin = np.ones(self.dimension)
        elif callable(spin_weights):
            spin = np.broadcast_to(np.asarray(spin_weights(self.J, absolute_k), dtype=float),
                                   (self.dimension,))
            if not np.all(np.isfinite(spin) & (spin >= 0)):
                raise ValueError("spin_weights(J, K) must return finite weights >= 0")
        else:
            raise TypeError("spin_weights must be None or a function of (J, |K|), got "
                            f"{type(spin_weights).__name__}")
        # One level per (J, |K|): the ±K pair is degenerate.
        level = self.J * (2 * self.jmax + 1) + absolute_k
        return self._thermal(temperature_kelvin, level, spin, cutoff)
