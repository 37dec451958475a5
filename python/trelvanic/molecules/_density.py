"""Any function of the axis direction as an operator, and the angular density of states.

A state |J, K, M> of a top, integrated over the angle χ about its axis, is the function
√((2J + 1)/2)·d^J_MK(θ)·e^{iMφ}/√(2π) of the axis direction (θ, φ) (Y_JM for K = 0), with
Wigner's small d^J(θ) = exp(−iθ·J_y) in the Condon–Shortley phase of the basis. The matrix of
f(θ, φ) then needs the Fourier components of f in φ and one integral in cosθ per pair of states:
a uniform φ grid (FFT) and Gauss–Legendre nodes in cosθ on each hemisphere, so that a jump
across the xy plane (the projection on the detector plane, an up/down split) costs no accuracy.
"""

from __future__ import annotations

from functools import cache, cached_property

import numpy as np
import scipy.sparse as sp
from scipy.special import eval_legendre, roots_legendre

# Quadrature points are doubled until the elements change by less than the accuracy asked for;
# past these counts (per hemisphere in cosθ, and in φ) f is taken as too rough to converge.
_MOST_THETA_POINTS = 1 << 12
_MOST_PHI_POINTS = 1 << 20
# Fourier components and elements below this share of max|f| are rounding and are dropped.
_ROUNDING = 1e-14
# Points of the angular density evaluated at once, times the basis size.
_DENSITY_CHUNK = 1 << 22


@cache
def _rotation_generator(J):
    """Eigenvectors and eigenvalues of J_y on |J, M>, M = −J … J: d^J is their exponential."""
    m = np.arange(-J, J, dtype=float)
    raising = np.diag(np.sqrt(J * (J + 1) - m * (m + 1)), -1)  # <M + 1| J₊ |M>, real > 0
    values, vectors = np.linalg.eigh((raising - raising.T) / 2j)
    return values, vectors


def wigner_small_d(J, theta, columns):
    """d^J_{M'M}(θ) = <J, M'| exp(−iθ·J_y) |J, M> for the M of ``columns``, as
    (len(theta), 2J + 1, len(columns)), [θ, M' + J, column]."""
    values, vectors = _rotation_generator(J)
    turned = vectors[None, :, :] * np.exp(-1j * np.asarray(theta)[:, None] * values)[:, None, :]
    return (turned @ vectors[np.asarray(columns) + J].conj().T).real


def axis_amplitudes(J, K, M, theta):
    """√((2J + 1)/2)·d^J_MK(θ) of each basis state (J, K, M) at each θ: (len(theta), N)."""
    theta = np.asarray(theta, dtype=float)
    out = np.empty((len(theta), len(J)))
    for j in np.unique(J):
        states = np.flatnonzero(J == j)
        columns, column_of = np.unique(K[states], return_inverse=True)
        d = wigner_small_d(int(j), theta, columns)
        out[:, states] = np.sqrt((2 * j + 1) / 2) * d[:, M[states] + j, column_of.ravel()]
    return out


def _hemisphere_nodes(count):
    """Gauss–Legendre nodes θ and weights in cosθ, ``count`` on each of [−1, 0] and [0, 1]."""
    x, w = roots_legendre(count)
    cosines = np.concatenate([(x - 1) / 2, (x + 1) / 2])
    return np.arccos(cosines), np.concatenate([w, w]) / 2


class AngularDensity:
    """Functions of the direction of the molecular axis: their matrices and the angular density.

    Mixed into the rotor builders; uses ``_angular`` (the rotational basis), ``_lift``,
    ``_quantum_numbers``, ``J`` and ``M``.
    """

    def _axis(self, axis):
        """Functions of the axis that θ and φ describe (the one along the body z' of the
        angular operators); those of another axis would need the angle χ about it as well."""
        own = [name for name, body in getattr(self, "_axes", {}).items() if body == "z"]
        if axis is not None and axis not in own:
            accepted = " or ".join(["None", *map(repr, own)])
            raise ValueError(f"axis must be {accepted} for a {type(self).__name__}: the axis "
                             f"whose polar angles are θ and φ, got {axis!r}")

    def _values_of(self, f, theta, phi):
        try:
            values = np.asarray(f(theta, phi))
        except Exception as error:
            raise TypeError(f"f must be a function f(theta, phi) of NumPy arrays; calling it "
                            f"on arrays failed: {error}") from error
        if values.shape != np.broadcast_shapes(theta.shape, phi.shape) or (
                values.dtype.kind not in "biufc"):
            raise ValueError(f"f(theta, phi) must return numbers of the broadcast shape of its "
                             f"arguments {np.broadcast_shapes(theta.shape, phi.shape)}, got "
                             f"{values.dtype} of shape {values.shape}")
        if not np.all(np.isfinite(values)):
            raise ValueError("f(theta, phi) must be finite on the whole sphere (bounded); it "
                             "returned inf or nan")
        return values

    def _fourier(self, f, theta, accuracy):
        """F_m(θ) = (1/2π)∫ f·e^{−imφ} dφ for |m| <= 2·jmax, (len(theta), 4·jmax + 1) from
        m = −2·jmax, and max|f|. Each node doubles its uniform φ grid until its F_m change by
        less than ``accuracy``·max|f|: near the poles of a jump (±x for the projected angle)
        f varies fast in φ."""
        reach = 2 * self._angular.jmax
        count = 1 << int(np.ceil(np.log2(2 * reach + 8)))
        orders = np.arange(-reach, reach + 1)

        def components(nodes, count):
            phi = 2 * np.pi * np.arange(count) / count
            values = self._values_of(f, nodes[:, None], phi[None, :])
            return (np.fft.fft(values, axis=1) / count)[:, orders % count], np.abs(values).max()

        fourier, scale = components(theta, count)
        pending = np.arange(len(theta))
        while len(pending):
            count *= 2
            if count > _MOST_PHI_POINTS:
                raise ValueError(f"the matrix of f did not converge to accuracy={accuracy:g} "
                                 f"in φ with {_MOST_PHI_POINTS} points; f may be too rough")
            finer, largest = components(theta[pending], count)
            scale = max(scale, largest)
            change = np.abs(finer - fourier[pending]).max(axis=1)
            fourier[pending] = finer
            pending = pending[change > accuracy * scale]
        noise = _ROUNDING * scale
        fourier = np.where(np.abs(fourier.real) > noise, fourier.real, 0.0) + 1j * np.where(
            np.abs(fourier.imag) > noise, fourier.imag, 0.0)
        return fourier, scale

    def _matrix_on(self, f, theta_points, accuracy):
        """The matrix of f on the rotational basis from ``theta_points`` nodes per hemisphere,
        and max|f|."""
        theta, weights = _hemisphere_nodes(theta_points)
        # φ resolved well below the accuracy asked for, which is then θ's to spend.
        fourier, scale = self._fourier(f, theta, accuracy / 10)
        reach = 2 * self._angular.jmax
        J, K, M = self._angular.J, self._angular.K, self._angular.M
        amplitudes = axis_amplitudes(J, K, M, theta)
        n = len(J)
        rows, cols, data = [], [], []
        groups = {}
        for index, key in enumerate(zip(K.tolist(), M.tolist(), strict=True)):
            groups.setdefault(key, []).append(index)
        groups = {key: np.array(states) for key, states in groups.items()}
        # Only the changes of M that f's Fourier components allow, within one K.
        changes = [change for change in range(-reach, reach + 1)
                   if fourier[:, change + reach].any()]
        for (k, m), left in groups.items():
            for change in changes:
                right = groups.get((k, m - change))
                if right is None:
                    continue
                block = amplitudes[:, left].T @ ((weights * fourier[:, change + reach])[:, None]
                                                 * amplitudes[:, right])
                rows.append(np.repeat(left, len(right)))
                cols.append(np.tile(right, len(left)))
                data.append(block.ravel())
        if not data:
            return sp.csr_array((n, n)), scale
        data = np.concatenate(data)
        matrix = sp.csr_array((data, (np.concatenate(rows), np.concatenate(cols))), shape=(n, n))
        return matrix, scale

    def angular_operator(self, f, axis=None, accuracy=1e-6):
        """The matrix (N, N) of a function ``f(theta, phi)`` of the direction of the molecular
        axis (the polar angles of :mod:`trelvanic.molecules`), vectorised over NumPy arrays.

        The elements are integrals over the sphere by Gauss–Legendre nodes in cosθ on each
        hemisphere (a jump across the xy plane costs nothing) times a uniform φ grid at each
        node. Each node's φ grid is doubled until f's Fourier components change by less than
        a tenth of ``accuracy`` times max|f|; the nodes in cosθ are doubled, from jmax + 3 per
        hemisphere (exact for a polynomial f of the direction cosines up to degree 5), until
        no element changes by more than ``accuracy`` times max|f|, and the finer matrix is
        returned. A bounded f with a jump elsewhere converges more slowly: at the default
        1e-6 the projected angle of ``cos2_theta_2d`` comes out within 1e-13 of its exact
        integrals and a cone cosθ > 1/2 within 2e-7. One that does not converge within 4096
        nodes per hemisphere is refused with a ValueError; f must be finite everywhere. The
        matrix is real when f is real and even in φ, complex otherwise; Hermitian when f is
        real.

        ``axis`` is None or the name of the axis whose polar angles θ, φ are ("a" of a linear
        rotor, a prolate top or an asymmetric top, "c" of an oblate top); functions of the
        other axes would need the angle χ about it as well.
        """
        self._axis(axis)
        if not callable(f):
            raise TypeError(f"f must be a function f(theta, phi), got {type(f).__name__}")
        if not (isinstance(accuracy, (int, float)) and 0 < accuracy < 1):
            raise ValueError(f"accuracy must be a number in (0, 1), got {accuracy!r}")
        theta_points = self._angular.jmax + 3
        coarse, _ = self._matrix_on(f, theta_points, accuracy)
        while True:
            theta_points *= 2
            fine, scale = self._matrix_on(f, theta_points, accuracy)
            change = abs(fine - coarse).max() if fine.nnz or coarse.nnz else 0.0
            if change <= accuracy * scale:
                break
            if theta_points > _MOST_THETA_POINTS:
                raise ValueError(f"the matrix of f did not converge to accuracy={accuracy:g}: "
                                 f"its elements still changed by {change / scale:.1e} of "
                                 f"max|f| at {theta_points} nodes per hemisphere; f may be "
                                 "too rough for this basis")
            coarse = fine
        fine.data[np.abs(fine.data) <= _ROUNDING * max(scale, 1e-300)] = 0
        if not np.any(fine.data.imag):
            fine = sp.csr_array(fine.real)
        fine.eliminate_zeros()
        fine.sort_indices()
        return self._lift(fine)

    @cached_property
    def _density_basis(self):
        """(J, K, M, sets) of the basis the density is evaluated on, with the sets of basis
        states that add coherently, [(M, states), ...] per value of the other quantum numbers
        (K, v): states of one M and different J. A rotor given in the eigenbasis of its
        rotational Hamiltonian (``eigenvectors``, an asymmetric top) is taken back to the
        |J, K, M> basis of ``_angular``."""
        if hasattr(self, "eigenvectors"):
            J, K, M = self._angular.J, self._angular.K, self._angular.M
            others = [K]
        else:
            J, M = self.J, self.M
            K = getattr(self, "K", np.zeros_like(J))
            others = [q for name, q in self._quantum_numbers.items() if name not in ("J", "M")]
        labels = np.stack([*others, M], axis=1)
        sets = {}
        for index, label in enumerate(map(tuple, labels.tolist())):
            sets.setdefault(label[:-1], {}).setdefault(label[-1], []).append(index)
        sets = [[(m, np.array(states)) for m, states in by_m.items()] for by_m in sets.values()]
        return J, K, M, sets

    def _density_at(self, states, amplitudes, azimuths):
        """P at the points of ``amplitudes`` (P, N) for states (B, N): Σ over the incoherent
        sets of |Σ_M e^{iMφ}·Σ_J c·a|²/2π, or Σ_M |Σ_J c·a|²/2π averaged over φ (None)."""
        density = np.zeros((len(states), len(amplitudes)))
        for by_m in self._density_basis[3]:
            total = 0.0
            for m, members in by_m:
                amplitude = states[:, members] @ amplitudes[:, members].T
                if azimuths is None:
                    density += np.abs(amplitude) ** 2
                else:
                    total = total + amplitude * np.exp(1j * m * azimuths)
            if azimuths is not None:
                density += np.abs(total) ** 2
        return density / (2 * np.pi)

    @cached_property
    def cos2_theta_2d(self):
        """cos²θ_2D = n_z²/(n_y² + n_z²) (N, N), real: the alignment seen on a detector in the
        yz plane, viewed along x, the polarisation along z (velocity-map imaging). Its
        expectation is 1/2 for an isotropic ensemble. The function jumps at ±x; the matrix is
        within 1e-13 of the exact integrals (:meth:`angular_operator`, measured against a
        quadrature about the x axis, where the function is sin² of the azimuth)."""
        def projected(theta, phi):
            nz2 = np.cos(theta) ** 2
            plane = nz2 + (np.sin(theta) * np.sin(phi)) ** 2
            return np.divide(nz2, plane, out=np.full(np.broadcast(theta, phi).shape, 0.5),
                             where=plane > 0)

        return self.angular_operator(projected)

    def legendre_moments(self, orders=(2, 4)):
        """The operators P_k(cosθ) (N, N) of the Legendre polynomials of the given orders, as
        ``observables=``: ``{"P2": …, "P4": …}``; exact on the basis."""
        orders = [int(k) for k in np.atleast_1d(orders)]
        if not orders or any(k < 0 for k in orders):
            raise ValueError(f"orders must be integers >= 0, got {orders!r}")
        # The grid that angular_operator returns is exact for degree 4·jmax + 11 in cosθ, and
        # elements of P_k with k > 2·jmax vanish: every order is exact to rounding.
        return {f"P{k}": self.angular_operator(
                    lambda theta, phi, k=k: eval_legendre(k, np.cos(theta)) + 0 * phi)
                for k in orders}

    def angular_density(self, states, theta, phi=None, weights=None):
        """P(θ, φ), the probability density per solid angle of the axis direction, of states.

        ``states`` (..., N): one state or any stack of them (``result.states`` (B, T, N) or
        (T, N), ``psi0``); ``theta`` and ``phi`` broadcast together to the grid shape S. The
        result has shape ``(..., *S)``; with ``weights`` (B,) the leading axis is averaged
        with them (normalised to sum 1, as ``propagate`` takes them), giving ``(..., *S)``
        without it.
        ``phi=None`` gives the average over φ, (1/2π)∫P dφ, at each θ. A normalised state
        integrates to 1 over the sphere (its vibrational and K parts add incoherently: the
        density is that of the axis alone).
        """
        states = np.asarray(states)
        if states.dtype.kind not in "biufc" or states.ndim < 1 or (
                states.shape[-1] != self.dimension):
            raise ValueError(f"states must be an array of numbers (..., N) with N = "
                             f"{self.dimension}, got {states.dtype} of shape {states.shape}")
        theta = np.asarray(theta, dtype=float)
        phi_grid = np.zeros(()) if phi is None else np.asarray(phi, dtype=float)
        if not (np.all(np.isfinite(theta)) and np.all(np.isfinite(phi_grid))):
            raise ValueError("theta and phi must be finite angles in radians")
        try:
            shape = np.broadcast_shapes(theta.shape, phi_grid.shape)
        except ValueError:
            raise ValueError(f"theta {theta.shape} and phi {phi_grid.shape} must broadcast "
                             "together") from None
        if weights is not None:
            weights = np.asarray(weights, dtype=float)
            if states.ndim < 2 or weights.shape != states.shape[:1]:
                raise ValueError(f"weights must have shape ({states.shape[0]},), one per "
                                 f"member on the first axis of states {states.shape}, got "
                                 f"{weights.shape}")
            if not (np.all(np.isfinite(weights)) and np.all(weights >= 0) and weights.sum() > 0):
                raise ValueError("weights must be finite and >= 0 with a positive sum")
            weights = weights / weights.sum()
        angles = np.broadcast_to(theta, shape).ravel()
        azimuths = None if phi is None else np.broadcast_to(phi_grid, shape).ravel()
        flat = states.reshape(-1, self.dimension)
        if hasattr(self, "eigenvectors"):
            flat = (self.eigenvectors @ flat.T).T
        J, K, M, _ = self._density_basis
        density = np.empty((len(flat), len(angles)))
        points = max(1, _DENSITY_CHUNK // self.dimension)
        members = max(1, _DENSITY_CHUNK // min(points, max(len(angles), 1)))
        for start in range(0, len(angles), points):
            at = slice(start, start + points)
            amplitudes = axis_amplitudes(J, K, M, angles[at])
            for first in range(0, len(flat), members):
                rows = slice(first, first + members)
                density[rows, at] = self._density_at(
                    flat[rows], amplitudes, None if azimuths is None else azimuths[at])
        density = density.reshape(*states.shape[:-1], *shape)
        if weights is not None:
            density = np.tensordot(weights, density, axes=(0, 0))
        return density
