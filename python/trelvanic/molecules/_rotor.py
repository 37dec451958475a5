"""The operators every rotor builder shares, and the rigid linear rotor and symmetric top."""

from __future__ import annotations

from functools import cached_property

import numpy as np
import scipy.sparse as sp

from trelvanic.molecules._angular import AngularOperators
from trelvanic.molecules._arguments import count, real, rotational_constant
from trelvanic.molecules._couplings import field_couplings, polarizability_pair
from trelvanic.molecules._density import AngularDensity
from trelvanic.molecules._thermal import Beyond, smallest_cut, terms_beyond, thermal_ensemble

# The default share of the thermal population that ``thermal`` may leave out.
THERMAL_CUTOFF = 1e-4


class Rotor(AngularDensity):
    """The surface shared by the builders: a basis, H0 and the functions of the axis direction.

    Subclasses set ``_angular`` (an ``AngularOperators``), ``_quantum_numbers`` (name → array
    per basis state, in basis order), ``energies``, ``_axes`` (each molecular axis "a", "b",
    "c" they have → its body axis x', y', z' of ``_angular``), ``_dipole_vector`` (body axis →
    dipole) and ``_anisotropy`` ((body g, body h) → the polarisability α_gh less the isotropic
    part left out), and may carry the rotational operators onto another basis through
    ``_lift``.
    """

    _angular: AngularOperators
    _quantum_numbers: dict[str, np.ndarray]
    energies: np.ndarray
    _axes: dict[str, str]
    _dipole_vector: dict[str, float]
    _anisotropy: dict[tuple[str, str], float]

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

    # The direction cosines of every body axis the builder has, and the field couplings.
    def _body_axis(self, axis):
        """The body axis (x', y', z' of the angular operators) of the molecule's ``axis``."""
        if axis not in self._axes:
            raise ValueError(f"{type(self).__name__} has the molecular axis "
                             f"{' or '.join(map(repr, self._axes))}, got {axis!r}")
        return self._axes[axis]

    def direction_cosine(self, F, g):
        """Φ_Fg (N, N): the cosine of the angle between the laboratory axis ``F`` ("x", "y",
        "z") and the molecular axis ``g`` ("a", "b", "c"; a linear rotor and a symmetric
        top have only their one axis). In the phases of :mod:`trelvanic.molecules` it is real
        where y and c occur together an even number of times in F, g (Φ_xa, Φ_zb, Φ_yc) and
        purely imaginary otherwise (Φ_ya, Φ_zc)."""
        if F not in ("x", "y", "z"):
            raise ValueError(f"F must be a laboratory axis 'x', 'y' or 'z', got {F!r}")
        return self._lift(self._angular.cosine(F, self._body_axis(g)))

    def direction_cosine_product(self, *pairs):
        """The product of two or three direction cosines, each given as "Fg" (``"za"`` for
        Φ_za): ``direction_cosine_product("za", "za")`` is Φ_za², the alignment of the a axis
        along z. Exact for every element of the basis, J = jmax included, where the product
        of the cut matrices would miss the paths through J = jmax + 1."""
        if not 2 <= len(pairs) <= 3:
            raise TypeError(f"direction_cosine_product takes two or three factors, got "
                            f"{len(pairs)}")
        factors = []
        for pair in pairs:
            if not isinstance(pair, str) or len(pair) != 2 or pair[0] not in "xyz":
                raise ValueError(f"each factor must be 'Fg', F in 'xyz' and g a molecular "
                                 f"axis (e.g. 'za'), got {pair!r}")
            factors.append(pair[0] + self._body_axis(pair[1]))
        return self._lift(self._angular.product(*factors))

    def _dipole_along(self, axis):
        """μ_F = Σ_g μ_g·Φ_Fg along the laboratory ``axis``; nothing stored without a dipole."""
        product = sp.csr_array((self.dimension, self.dimension), dtype=float)
        for body, moment in self._dipole_vector.items():
            if moment != 0:
                product = product + moment * self._lift(self._angular.cosine(axis, body))
        product = sp.csr_array(product)
        product.eliminate_zeros()
        return product

    def _polarizability_along(self, F, G):
        """α_FG = Σ_gh α_gh·Φ_Fg·Φ_Gh with the isotropic part this builder leaves out."""
        tensor = sp.csr_array((self.dimension, self.dimension), dtype=float)
        for (g, h), value in self._anisotropy.items():
            if value != 0:
                tensor = tensor + value * self._lift(self._angular.product(F + g, G + h))
        tensor = sp.csr_array(tensor)
        tensor.eliminate_zeros()
        return tensor

    def couplings(self, polarization="z", averaged=True):
        """The couplings to a laser field as ``{name: V}`` for ``ControlHamiltonian(H0, …)``,
        from the dipole and polarisability given at construction, with the controls of
        ``pulse.controls(dt, steps, polarization=…, averaged=…)`` under the same names:

        - "z", averaged: {"E0^2": −¼·α_zz}, the field linear along z and averaged over its
          cycle (the dipole term averages out);
        - "z", instantaneous: {"Ez": −μ_z, "Ez^2": −½·α_zz};
        - "xy", averaged: {"Sxx": −¼·α_xx, "Syy": −¼·α_yy, "Sxy": −½·α_xy} with
          S_ij = 2·<E_i·E_j> over a cycle, any ellipticity in the xy plane;
        - "xy", instantaneous: {"Ex": −μ_x, "Ey": −μ_y, "Ex^2": −½·α_xx, "Ey^2": −½·α_yy,
          "ExEy": −α_xy}.

        α_FG = Σ_gh α_gh·Φ_Fg·Φ_Gh is the laboratory polarisability less the multiple of the
        identity that shifts every level alike (−½·α⊥·|E|², or −½·α_cc·|E|² for an asymmetric
        top), which is left out. Every name is present even where its operator is zero (no
        dipole), so the controls always match.
        """
        return field_couplings(self._dipole_along, self._polarizability_along, polarization,
                               averaged)

    @property
    def mux(self):
        """μ_x (N, N), a.u.: ``Hamiltonian(H0, mux, muy)`` is −μ·E."""
        return self._dipole_along("x")

    @property
    def muy(self):
        """μ_y (N, N), a.u., purely imaginary for a dipole along the axis θ, φ describe."""
        return self._dipole_along("y")

    @property
    def muz(self):
        """μ_z (N, N), a.u."""
        return self._dipole_along("z")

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

    def _thermal(self, temperature_kelvin, level, spin, cutoff, beyond, basis):
        return thermal_ensemble(self.energies, level, spin, temperature_kelvin, cutoff, beyond,
                                basis)


def set_axis_moments(rotor, axis, dipole, polarizability):
    """The dipole and (α∥, α⊥) of a rotor with one axis, the z' of its angular operators and
    the molecular ``axis``; −½·α⊥·|E|² is the part of the coupling left out."""
    rotor.dipole = real("dipole", dipole)
    rotor.polarizability = polarizability_pair(polarizability)
    rotor._axes = {axis: "z"}
    rotor._dipole_vector = {"z": rotor.dipole}
    parallel, perpendicular = rotor.polarizability
    rotor._anisotropy = {("z", "z"): parallel - perpendicular}


def spin_pair(spin_weights):
    """``(even J, odd J)`` spin weights, checked."""
    if (not isinstance(spin_weights, tuple | list) or len(spin_weights) != 2):
        raise TypeError("spin_weights must be a pair (weight of even J, weight of odd J), got "
                        f"{spin_weights!r}")
    even, odd = (real("spin_weights", w, nonnegative=True) for w in spin_weights)
    return even, odd


def rotational_energy(B, D, J):
    """E(J) = B·J(J + 1) − D·[J(J + 1)]² of a linear rotor."""
    rotation = J * (J + 1.0)
    return B * rotation - D * rotation**2


def linear_rotor_terms(B, D, pair, kT, lowest, scale):
    """The weight of every level J of a linear rotor, all M together, as the function of J
    arrays that :func:`terms_beyond` sums: g(J)·(2J + 1)·exp(−(E(J) − lowest)/kT)."""

    def term(J):
        energy = rotational_energy(B, D, J)
        g = np.where(J % 2 == 0, pair[0], pair[1]) / scale
        weight = g * (2 * J + 1) * np.exp(-(energy - lowest) / kT)
        return weight, energy > rotational_energy(B, D, J - 1)

    return term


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
        ``mux``, ``muy``, ``muz`` and ``couplings``.
    polarizability : (float, float), optional
        (α∥, α⊥) along and across the axis, a.u. (a₀³), for ``couplings``.

    The axis is the molecular axis "a" of ``direction_cosine``.

    Notes
    -----
    Attributes ``J``, ``M`` (N,) hold the quantum numbers of each state, ``energies`` (N,) the
    levels and ``H0`` their diagonal matrix. The operators (cos_theta, cos2_theta, …) and the
    couplings they enter are described in :mod:`trelvanic.molecules`.
    """

    def __init__(self, B, jmax, D=0.0, dipole=0.0, polarizability=(0.0, 0.0)):
        self.B = rotational_constant("B", B)
        self.D = real("D", D)
        self.jmax = count("jmax", jmax)
        set_axis_moments(self, "a", dipole, polarizability)
        self._angular = AngularOperators(self.jmax, 0)
        self.J, self.M = self._angular.J, self._angular.M
        self._quantum_numbers = {"J": self.J, "M": self.M}
        self.energies = rotational_energy(self.B, self.D, self.J)

    def thermal(self, temperature_kelvin, spin_weights=(1, 1), cutoff=THERMAL_CUTOFF):
        """A thermal ensemble as ``(psi0, weights)``: psi0 (B, N) holds one |J, M> per row,
        weights (B,) the Boltzmann factor exp(−E(J)/kT) times the nuclear-spin weight of J's
        parity, normalised to sum 1.

        ``spin_weights`` is (even J, odd J): (2, 1) for ¹⁴N₂, (1, 0) for ¹⁶O¹²C¹⁶O, (1, 3) for
        H₂. Every M of a J is taken with it, so the ensemble is isotropic; levels are taken
        heaviest per state first until those left out hold less than ``cutoff`` of the
        population. At 0 K only the lowest allowed level remains.

        The population left out counts the levels above jmax too (summed from E(J) until
        negligible): a basis whose levels above jmax hold ``cutoff`` or more of the
        population at this temperature is refused with a ValueError that gives the jmax that
        would hold it, rather than renormalised.

        The levels left out bound the accuracy of every ensemble average: observables are
        off by up to about ``cutoff`` times their range. With the default 1e-4, ⟨cos²θ⟩ of a
        ¹⁴N₂ ensemble kicked by a 5e13 W/cm², 100 fs pulse is off by up to 1.9e-5 at 5 K
        (16 members) and 3.7e-5 at 30 K (100 members); ``cutoff=1e-6`` brings both below
        5e-8 (25 and 169 members). Lower it for traces finer than that.
        """
        pair = spin_pair(spin_weights)
        spin = np.where(self.J % 2 == 0, *pair)

        def beyond(kT, lowest, scale, inside):
            term = linear_rotor_terms(self.B, self.D, pair, kT, lowest, scale)
            terms = terms_beyond(term, self.jmax + 1, inside, "J")
            return Beyond(float(terms.sum()),
                          lambda allowed: f"jmax >= {smallest_cut(terms, self.jmax + 1, allowed)}")

        return self._thermal(temperature_kelvin, self.J, spin, cutoff, beyond,
                             f"jmax = {self.jmax}")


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
    polarizability : (float, float), optional
        (α∥, α⊥) along and across the symmetry axis, a.u. (a₀³), for ``couplings``.

    Notes
    -----
    The states are ordered by J, then K, then M, each ascending; ``J``, ``K``, ``M`` (N,) hold
    them. θ and φ are the polar angles of the symmetry axis in the laboratory frame;
    <J, K, M| cosθ |J, K, M> = K·M / (J(J + 1)). That axis is the molecular axis "a" of
    ``direction_cosine`` for a prolate top (A >= B), "c" for an oblate one (A < B). See
    :mod:`trelvanic.molecules` for the operators and couplings.
    """

    def __init__(self, A, B, jmax, kmax=None, D=0.0, DJK=0.0, DK=0.0, dipole=0.0,
                 polarizability=(0.0, 0.0)):
        self.A = rotational_constant("A", A)
        self.B = rotational_constant("B", B)
        self.jmax = count("jmax", jmax)
        # The |K| a larger basis would hold: every K ≤ J unless kmax was given.
        self._k_limit = None if kmax is None else count("kmax", kmax)
        self.kmax = self.jmax if kmax is None else min(self._k_limit, self.jmax)
        self.D, self.DJK, self.DK = real("D", D), real("DJK", DJK), real("DK", DK)
        set_axis_moments(self, "a" if self.A >= self.B else "c", dipole, polarizability)
        self._angular = AngularOperators(self.jmax, self.kmax)
        self.J, self.K, self.M = self._angular.J, self._angular.K, self._angular.M
        self._quantum_numbers = {"J": self.J, "K": self.K, "M": self.M}
        self.energies = self._energy(self.J, self.K)

    def _energy(self, J, K):
        rotation, k2 = J * (J + 1.0), K**2.0
        return (self.B * rotation + (self.A - self.B) * k2 - self.D * rotation**2
                - self.DJK * rotation * k2 - self.DK * k2**2)

    def _level_terms(self, spin_of, kT, lowest, scale):
        """The weight of every J above the basis, all its M and ±K (|K| up to J, or to the
        kmax given) together, as the function :func:`terms_beyond` sums."""
        def term(J):
            weights, rising = np.empty(len(J)), np.empty(len(J), dtype=bool)
            top = int(J.max()) if self._k_limit is None else min(self._k_limit, int(J.max()))
            # Rows of J a few million (J, K) pairs at a time.
            rows = max(1, (1 << 22) // (top + 1))
            for start in range(0, len(J), rows):
                j = J[start:start + rows, None]
                k = np.arange(top + 1)[None, :]
                present = k <= j
                energy = self._energy(j, k)
                g = spin_of(j, k) / scale
                degeneracy = (2 * j + 1) * np.where(k == 0, 1, 2)
                boltzmann = np.exp(-(np.where(present, energy, lowest) - lowest) / kT)
                weights[start:start + rows] = np.sum(
                    np.where(present, g * degeneracy * boltzmann, 0.0), axis=1)
                below = k <= j - 1
                rising[start:start + rows] = np.all(
                    ~below | (energy > self._energy(j - 1, k)), axis=1)
            return weights, rising

        return term

    def thermal(self, temperature_kelvin, spin_weights=None, cutoff=THERMAL_CUTOFF):
        """A thermal ensemble as ``(psi0, weights)``, one |J, K, M> per row, with Boltzmann ×
        nuclear-spin weights normalised to sum 1.

        ``spin_weights`` is None (all 1) or a function ``f(J, K)`` of integer arrays, K
        holding |K|, returning each state's nuclear-spin weight: for a C₃ᵥ top with three
        spin-½ nuclei (CH₃F), ``lambda J, K: np.where(K % 3 == 0, 2.0, 1.0)``. Every M and
        both signs of K of a level are taken together; levels are taken heaviest per state
        first until those left out hold less than ``cutoff`` of the population, counting the
        levels above jmax (with |K| up to J, or up to the kmax given: a basis cut in |K|
        gives the ensemble of those |K|). A basis whose levels above jmax hold ``cutoff`` or
        more is refused with the jmax that would hold the ensemble, as for
        :meth:`LinearRotor.thermal`.
        """
        if spin_weights is None:
            def spin_of(J, K):
                return np.ones(np.broadcast_shapes(np.shape(J), np.shape(K)))
        elif callable(spin_weights):
            def spin_of(J, K):
                shape = np.broadcast_shapes(np.shape(J), np.shape(K))
                spin = np.broadcast_to(np.asarray(spin_weights(J, K), dtype=float), shape)
                if not np.all(np.isfinite(spin) & (spin >= 0)):
                    raise ValueError("spin_weights(J, K) must return finite weights >= 0")
                return spin
        else:
            raise TypeError("spin_weights must be None or a function of (J, |K|), got "
                            f"{type(spin_weights).__name__}")
        absolute_k = np.abs(self.K)
        spin = spin_of(self.J, absolute_k)
        # One level per (J, |K|): the ±K pair is degenerate.
        level = self.J * (2 * self.jmax + 1) + absolute_k

        def beyond(kT, lowest, scale, inside):
            term = self._level_terms(spin_of, kT, lowest, scale)
            terms = terms_beyond(term, self.jmax + 1, inside, "J")
            return Beyond(float(terms.sum()),
                          lambda allowed: f"jmax >= {smallest_cut(terms, self.jmax + 1, allowed)}")

        basis = f"jmax = {self.jmax}" + ("" if self._k_limit is None else f", kmax = {self.kmax}")
        return self._thermal(temperature_kelvin, level, spin, cutoff, beyond, basis)
