"""Functions of the molecular orientation in the |J, K, M> basis of a symmetric top.

The axis is the unit vector n = (sinθ cosφ, sinθ sinφ, cosθ) in the laboratory frame; a linear
rotor is the top restricted to K = 0. Three closed forms carry everything:

    <J, K, M| cosθ |J, K, M>     = K·M / (J(J + 1))
    <J + 1, K, M| cosθ |J, K, M> = √(((J + 1)² − K²)((J + 1)² − M²)) / ((J + 1)·√((2J + 1)(2J + 3)))
    <J, K, M + 1| J₊ |J, K, M>    = √(J(J + 1) − M(M + 1))

n is a vector operator, so its other laboratory components follow from the commutator
[J₊, n_z] = −(n_x + i·n_y), which fixes their phases to those of J₊ (Condon–Shortley). Products
such as cos²θ are taken on a basis one J higher and then cut back to J <= jmax: each factor
moves J by at most one, so every element that survives the cut is exact.

The axis n is the body axis z' of the top; the direction cosines Φ_Fg of the body axes
x', y' follow in the same way from the body-frame angular momentum P (P_z' = K, the
anomalous [P_x', P_y'] = −i·P_z'), whose P₊ = P_x' + i·P_y' lowers K,

    <J, K − 1, M| P₊ |J, K, M> = √(J(J + 1) − K(K − 1))    (real and positive: the phase of K),

through [P_x', Φ_Fz'] = i·Φ_Fy' and [P_y', Φ_Fz'] = −i·Φ_Fx'. They need every K, so a basis
cut in |K| has only its z' axis.
"""

from __future__ import annotations

from functools import cached_property

import numpy as np
import scipy.sparse as sp


def top_basis(jmax, kmax):
    """J, K, M of every |J, K, M> with J <= jmax, |K| <= min(J, kmax), |M| <= J, in the order
    J, then K, then M, each ascending."""
    states = [(j, k, m) for j in range(jmax + 1) for k in range(-min(j, kmax), min(j, kmax) + 1)
              for m in range(-j, j + 1)]
    J, K, M = np.array(states, dtype=np.int64).reshape(-1, 3).T
    return J, K, M


class AngularOperators:
    """cosθ, the other direction cosines and their products on the basis of ``top_basis``."""

    def __init__(self, jmax, kmax):
        self.jmax, self.kmax = jmax, kmax
        self.J, self.K, self.M = top_basis(jmax, kmax)

    @property
    def _extended_kmax(self):
        # A full basis is extended with the |K| = jmax + 1 of its new J, which products of
        # the body x', y' cosines pass through; a basis cut in |K| keeps its cut.
        return self.kmax + 1 if self.kmax >= self.jmax else self.kmax

    @cached_property
    def _extended(self):
        """n_z and n₊ = n_x + i·n_y on the basis one J higher, and the rows of J <= jmax."""
        J, K, M = top_basis(self.jmax + 1, self._extended_kmax)
        locate = _Locator(J, K, M)
        Jf, Kf, Mf = (q.astype(float) for q in (J, K, M))

        diagonal = np.divide(Kf * Mf, Jf * (Jf + 1), out=np.zeros_like(Jf), where=J > 0)
        # |J, K, M> -> |J + 1, K, M>; K stays within the K range of the higher J.
        up = locate(J + 1, K, M)
        has_up = up >= 0
        j, k, m = Jf[has_up], Kf[has_up], Mf[has_up]
        values = np.sqrt(((j + 1) ** 2 - k**2) * ((j + 1) ** 2 - m**2)) / (
            (j + 1) * np.sqrt((2 * j + 1) * (2 * j + 3)))
        n = len(J)
        off = sp.csr_array((values, (up[has_up], np.flatnonzero(has_up))), shape=(n, n))
        nz = sp.csr_array(sp.diags_array(diagonal) + off + off.T)

        raised = locate(J, K, M + 1)
        has_raised = raised >= 0
        ladder = np.sqrt(Jf * (Jf + 1) - Mf * (Mf + 1))[has_raised]
        j_plus = sp.csr_array((ladder, (raised[has_raised], np.flatnonzero(has_raised))),
                              shape=(n, n))
        n_plus = sp.csr_array(nz @ j_plus - j_plus @ nz)
        return nz, n_plus, np.flatnonzero(J <= self.jmax)

    def _cut(self, operator):
        keep = self._extended[2]
        result = sp.csr_array(operator[keep][:, keep])
        result.eliminate_zeros()
        result.sort_indices()
        return result

    @cached_property
    def _components(self):
        """n_x (real), n_y (imaginary), n_z (real) on the extended basis."""
        nz, n_plus, _ = self._extended
        nx = sp.csr_array((n_plus + n_plus.T) / 2)
        ny = sp.csr_array((n_plus - n_plus.T) / 2j)
        return nx, ny, nz

    @cached_property
    def body_momentum(self):
        """P_x' (real), P_y' (imaginary), P_z' = K on the extended basis, as the rigid-rotor
        Hamiltonian and the body direction cosines use them."""
        J, K, M = top_basis(self.jmax + 1, self._extended_kmax)
        lowered = _Locator(J, K, M)(J, K - 1, M)
        has_lowered = lowered >= 0
        Jf, Kf = J.astype(float), K.astype(float)
        ladder = np.sqrt(Jf * (Jf + 1) - Kf * (Kf - 1))[has_lowered]
        p_plus = sp.csr_array((ladder, (lowered[has_lowered], np.flatnonzero(has_lowered))),
                              shape=(len(J), len(J)))
        px = sp.csr_array((p_plus + p_plus.T) / 2)
        py = sp.csr_array((p_plus - p_plus.T) / 2j)
        return px, py, sp.csr_array(sp.diags_array(Kf))

    @cached_property
    def _body_components(self):
        """Φ_Fg on the extended basis by (F, g), lab F and body g in "xyz"."""
        px, py, _ = self.body_momentum
        components = {}
        for F, n in zip("xyz", self._components, strict=True):
            components[F, "z"] = n
            components[F, "y"] = sp.csr_array(-1j * (px @ n - n @ px))
            components[F, "x"] = sp.csr_array(1j * (py @ n - n @ py))
        for key, value in components.items():
            # Each is real or purely imaginary: keep only the part that is there.
            data = np.asarray(value.data)
            if np.iscomplexobj(data) and not data.imag.any():
                value = sp.csr_array(value.real)
            elif np.iscomplexobj(data) and not data.real.any():
                value = sp.csr_array(1j * value.imag)
            value.eliminate_zeros()
            components[key] = value
        return components

    def _factor(self, axes):
        """Φ_Fg on the extended basis for ``axes`` = "F" (the axis z') or "Fg"."""
        if len(axes) == 1:
            return self._components["xyz".index(axes)]
        return self._body_components[axes[0], axes[1]]

    def cosine(self, axis, body="z"):
        """The direction cosine of the body axis ``body`` (z' by default) with the laboratory
        ``axis``."""
        return self._cut(self._factor(axis + body))

    def product(self, *axes):
        """The product of two or three direction cosines, each "F" (the axis z' with the
        laboratory F) or "Fg" (body g with laboratory F); exact on the cut basis since one
        extra J carries every path of up to three steps."""
        factors = [self._factor(axis) for axis in axes]
        result = factors[0]
        for factor in factors[1:]:
            result = result @ factor
        # The factors commute on the cut basis, so the product is Hermitian; averaging with its
        # adjoint makes it so to the last bit.
        return self._cut((result + result.conj().T) / 2)


class _Locator:
    """Basis index of (J, K, M) triples, −1 for those outside the basis."""

    def __init__(self, J, K, M):
        self._width = 2 * int(J.max()) + 3
        self._keys = self._key(J, K, M)  # ascending, as the basis is ordered

    def _key(self, J, K, M):
        offset = self._width // 2
        return (J * self._width + (K + offset)) * self._width + (M + offset)

    def __call__(self, J, K, M):
        keys = self._key(J, K, M)
        position = np.minimum(np.searchsorted(self._keys, keys), len(self._keys) - 1)
        found = self._keys[position] == keys
        return np.where(found, position, -1)
