"""The rigid asymmetric top, diagonalised in the |J, K, M> basis of a symmetric top and given in
its eigenbasis |J, Ka, Kc, M>."""

from __future__ import annotations

from functools import cached_property

import numpy as np
import scipy.linalg
import scipy.sparse as sp

from trelvanic.molecules._angular import AngularOperators
from trelvanic.molecules._arguments import count, real, rotational_constant
from trelvanic.molecules._couplings import polarizability_tensor
from trelvanic.molecules._rotor import THERMAL_CUTOFF, Rotor
from trelvanic.molecules._thermal import Beyond, smallest_cut, terms_beyond

# The representation I^r: the molecular axes a, b, c are the body axes z', x', y'.
_BODY = {"a": "z", "b": "x", "c": "y"}

# Elements of an operator carried onto the eigenbasis below this share of its largest are the
# rounding of the change of basis (exact zeros between levels of different symmetry), dropped
# so that the symmetry shows in the sparsity pattern.
_ROUNDING = 1e-14


class AsymmetricTop(Rotor):
    """A rigid asymmetric top in its eigenbasis |J, Ka, Kc, M>: ``H0`` is diagonal.

    Parameters
    ----------
    A, B, C : float
        Rotational constants about the principal axes a, b, c, hartree, A >= B >= C
        (``A_cm * units.cm_inv`` from cm⁻¹). B = C is the prolate symmetric top, A = B the
        oblate one.
    jmax : int
        Highest J of the basis: N = Σ_J (2J + 1)² states.
    D : float, optional
        Centrifugal distortion, hartree: −D·[J(J + 1)]² is added to every level of J.
    dipole : (float, float, float), optional
        (μa, μb, μc), the permanent dipole along a, b, c, a.u. (``units.debye`` per debye).
    polarizability : (float, float, float) or 3×3, optional
        (αaa, αbb, αcc) or the whole symmetric tensor in the a, b, c frame, a.u. (a₀³).
        ``couplings`` leaves out −½·αcc·|E|², which shifts every level alike.

    Notes
    -----
    Conventions: H_rot = A·P_a² + B·P_b² + C·P_c² with P the angular momentum in the molecular frame, in the
    representation I^r: a, b, c are the body axes z', x', y' of the symmetric-top basis
    |J, K, M>, K the projection on a. The Euler angles (φ, θ, χ) are zyz, θ and φ the polar
    angles of the a axis in the laboratory frame, so ``cos_theta`` is Φ_za and the
    ``cos2_theta`` family are the products of Φ_Fa. M has the Condon–Shortley phase of the
    linear rotor; the phase of K is fixed by <J, K − 1| P₊ |J, K> > 0 with
    P₊ = P_b + i·P_c (which lowers K: the body components obey [P_b, P_c] = −i·P_a). The
    Hamiltonian is then real, each J is diagonalised on its four Wang blocks (K even or odd,
    symmetric or antisymmetric under K → −K), and the states of each J are ordered by
    energy: τ = Ka − Kc runs from −J to J, the lowest level J_{0J}. The eigenvectors are real
    with arbitrary signs.

    Attributes ``J``, ``Ka``, ``Kc``, ``M`` (N,) hold the quantum numbers (ordered by J, then
    energy, then M), ``energies`` the levels, ``eigenvectors`` (N, N) the real orthogonal
    change of basis from |J, K, M> (columns: the eigenstates). ``direction_cosine(F, g)`` and
    ``direction_cosine_product`` give Φ_Fg and its products for g in "abc".
    """

    def __init__(self, A, B, C, jmax, D=0.0, dipole=(0.0, 0.0, 0.0),
                 polarizability=(0.0, 0.0, 0.0)):
        self.A = rotational_constant("A", A)
        self.B = rotational_constant("B", B)
        self.C = rotational_constant("C", C)
        if not self.A >= self.B >= self.C:
            raise ValueError(f"the rotational constants must satisfy A >= B >= C, got A = "
                             f"{self.A!r}, B = {self.B!r}, C = {self.C!r}")
        self.jmax = count("jmax", jmax)
        self.D = real("D", D)
        if not isinstance(dipole, tuple | list) or len(dipole) != 3:
            raise TypeError(f"dipole must be (μa, μb, μc) in a.u., got {dipole!r}")
        self.dipole = tuple(real("dipole", moment) for moment in dipole)
        self.polarizability = polarizability_tensor(polarizability)

        self._axes = _BODY
        self._dipole_vector = dict(zip("zxy", self.dipole, strict=True))
        body = [_BODY[g] for g in "abc"]
        anisotropy = self.polarizability - self.polarizability[2, 2] * np.eye(3)
        self._anisotropy = {(body[i], body[j]): float(anisotropy[i, j])
                            for i in range(3) for j in range(3) if anisotropy[i, j] != 0}

        self._angular = AngularOperators(self.jmax, self.jmax)
        self._diagonalise()
        self._quantum_numbers = {"J": self.J, "Ka": self.Ka, "Kc": self.Kc, "M": self.M}

    def _diagonalise(self):
        px, py, pz = self._angular.body_momentum
        keep = self._angular._extended[2]
        hamiltonian = (self.A * (pz @ pz) + self.B * (px @ px) + self.C * (py @ py)).real
        hamiltonian = sp.csr_array(hamiltonian[keep][:, keep])
        J, M = self._angular.J, self._angular.M

        blocks, energies, Ka, Kc = [], [], [], []
        for j in range(self.jmax + 1):
            # The K block of one J is the same for every M: take M = 0.
            rows = np.flatnonzero((J == j) & (M == 0))
            level_energies, vectors = _levels(hamiltonian[rows][:, rows].toarray(), j)
            blocks.append(sp.kron(vectors, sp.eye_array(2 * j + 1), format="csr"))
            k = np.arange(2 * j + 1)
            ka = (k + 1) // 2
            distortion = self.D * (j * (j + 1.0)) ** 2
            energies.append(np.repeat(level_energies - distortion, 2 * j + 1))
            Ka.append(np.repeat(ka, 2 * j + 1))
            Kc.append(np.repeat(ka + j - k, 2 * j + 1))
        self.eigenvectors = sp.csr_array(sp.block_diag(blocks, format="csr"))
        self.J = J
        self.M = M
        self.Ka = np.concatenate(Ka)
        self.Kc = np.concatenate(Kc)
        self.energies = np.concatenate(energies)

    def _lift(self, operator):
        U = self.eigenvectors
        result = sp.csr_array(U.T @ operator @ U)
        result = sp.csr_array((result + result.conj().T) / 2)
        if result.nnz:
            data = result.data
            data[np.abs(data) < _ROUNDING * np.abs(data).max()] = 0
            result.eliminate_zeros()
            if np.iscomplexobj(data) and not data.real.any():
                result = sp.csr_array(1j * result.imag)
            elif np.iscomplexobj(data) and not data.imag.any():
                result = sp.csr_array(result.real)
        result.sort_indices()
        return result

    @cached_property
    def H0(self):
        """The field-free Hamiltonian (N, N), diagonal in the eigenbasis, in hartree."""
        return sp.csr_array(sp.diags_array(self.energies))

    def _energy_bound(self, J, Ka):
        """A lower bound on E(J, Ka, Kc): H_rot >= C·P² + (A − C)·P_a², the prolate top of
        constants A and C, whose n-th level of J bounds the asymmetric top's n-th."""
        rotation = J * (J + 1.0)
        return self.C * rotation + (self.A - self.C) * Ka**2 - self.D * rotation**2

    def thermal(self, temperature_kelvin, spin_weights=None, cutoff=THERMAL_CUTOFF):
        """A thermal ensemble as ``(psi0, weights)``, one |J, Ka, Kc, M> per row, with
        Boltzmann × nuclear-spin weights normalised to sum 1.

        ``spin_weights`` is None (all 1) or a function ``f(J, Ka, Kc)`` of integer arrays
        returning each level's nuclear-spin weight: for ³²S¹⁶O₂ (bosons of spin 0 exchanged
        by the C₂ rotation about b), ``lambda J, Ka, Kc: np.where((Ka + Kc) % 2 == 0, 1.0,
        0.0)``. Every M of a level is taken with it, so the ensemble is isotropic; levels are
        taken heaviest per state first until those left out hold less than ``cutoff`` of the
        population, counting the levels above jmax. Those are not diagonalised: their
        population is bounded from above with E(J, Ka, Kc) >= C·J(J + 1) + (A − C)·Ka²
        (the prolate top of constants A and C lies below), so a basis is refused, with the
        jmax that would hold the ensemble by this bound, when its levels above may hold
        ``cutoff`` or more of the population.
        """
        spin_of = _spin_function(spin_weights)
        spin = spin_of(self.J, self.Ka, self.Kc)
        level = self.J * (2 * self.jmax + 1) + (self.Ka - self.Kc + self.J)

        def beyond(kT, lowest, scale, inside):
            def term(J):
                weights = np.empty(len(J))
                # Rows of J a few million levels at a time.
                rows = max(1, (1 << 22) // (2 * int(J.max()) + 1))
                for start in range(0, len(J), rows):
                    j = J[start:start + rows, None]
                    k = np.arange(2 * int(j.max()) + 1)[None, :]
                    present = k <= 2 * j
                    ka = (k + 1) // 2
                    kc = np.where(present, ka + j - k, 0)
                    energy = self._energy_bound(j, ka)
                    g = spin_of(j, ka, kc) / scale
                    boltzmann = np.exp(-(np.where(present, energy, lowest) - lowest) / kT)
                    weights[start:start + rows] = np.sum(
                        np.where(present, g * (2 * j + 1) * boltzmann, 0.0), axis=1)
                rising = self._energy_bound(J, 0) > self._energy_bound(J - 1, 0)
                return weights, rising

            terms = terms_beyond(term, self.jmax + 1, inside, "J")
            return Beyond(float(terms.sum()),
                          lambda allowed: f"jmax >= {smallest_cut(terms, self.jmax + 1, allowed)}")

        return self._thermal(temperature_kelvin, level, spin, cutoff, beyond,
                             f"jmax = {self.jmax}")


def _levels(block, j):
    """The energies (ascending) and eigenvectors (columns, in the K = −j … j basis) of the
    rigid-rotor block of one J, diagonalised on its Wang blocks: states of definite symmetry
    even where levels of different symmetry are degenerate (the symmetric limits)."""
    size = 2 * j + 1
    wang, labels = [], []
    for k in range(j + 1):
        for sign in (1, -1) if k else (1,):
            column = np.zeros(size)
            column[j + k] += 1.0
            column[j - k] += sign * 1.0
            wang.append(column / np.linalg.norm(column))
            labels.append((k % 2, sign))
    wang = np.array(wang).T
    labels = np.array(labels)
    rotated = wang.T @ block @ wang
    energies, vectors = [], []
    for label in np.unique(labels, axis=0):
        members = np.flatnonzero(np.all(labels == label, axis=1))
        values, states = scipy.linalg.eigh(rotated[np.ix_(members, members)])
        energies.append(values)
        vectors.append(wang[:, members] @ states)
    energies, vectors = np.concatenate(energies), np.hstack(vectors)
    order = np.argsort(energies, kind="stable")
    return energies[order], vectors[:, order]


def _spin_function(spin_weights):
    """``spin_weights`` as a checked function of (J, Ka, Kc) arrays."""
    if spin_weights is None:
        def spin_of(J, Ka, Kc):
            return np.ones(np.broadcast_shapes(np.shape(J), np.shape(Ka), np.shape(Kc)))
    elif callable(spin_weights):
        def spin_of(J, Ka, Kc):
            shape = np.broadcast_shapes(np.shape(J), np.shape(Ka), np.shape(Kc))
            spin = np.broadcast_to(np.asarray(spin_weights(J, Ka, Kc), dtype=float), shape)
            if not np.all(np.isfinite(spin) & (spin >= 0)):
                raise ValueError("spin_weights(J, Ka, Kc) must return finite weights >= 0")
            return spin
    else:
        raise TypeError("spin_weights must be None or a function of (J, Ka, Kc), got "
                        f"{type(spin_weights).__name__}")
    return spin_of
