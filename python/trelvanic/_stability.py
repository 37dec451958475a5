"""Step-size stability of classic RK4 on dψ/dt = −i·H(t)·ψ.

RK4's stability region meets the imaginary axis at ±2√2: a step is stable for a Hermitian H
when dt·‖H‖₂ ≤ 2√2. ‖H(t)‖₂ is bracketed for every field sample without an eigenvalue solver:

- upper: ‖H0‖ + |Ex|·‖mux‖ + |Ey|·‖muy‖ (Weyl's inequality) with ‖A‖₂ ≤ √(‖A‖₁·‖A‖∞);
- lower: max over a few unit vectors v of ‖H(t)·v‖ ≤ ‖H(t)‖₂. The vectors are fixed when the
  Hamiltonian is built: a few power iterations towards the dominant eigenvectors of H0, mux,
  muy and mux ± muy (so that strong couplings along any polarisation are caught), and the
  unit vectors of the largest columns of H0, mux and muy. With a = H0·v, b = mux·v, c = muy·v,
  ‖a − Ex·b − Ey·c‖² is a quadratic form in (1, Ex, Ey) whose 3 × 3 Gram matrix is kept, so
  the bound costs a few flops per sample and vector. The rounding of the products and of
  the form is subtracted, so the lower bound holds for the exact matrices.

A step is refused only when it is unstable at every sample by the lower bound (then no sample
can be stepped stably), and a warning is given when the upper bound allows instability at some.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

RK4_STABILITY_LIMIT = 2.0 * np.sqrt(2.0)

# Power iterations per matrix towards its dominant eigenvector. For a Hermitian A the ratio
# ‖A^(k+1)x‖/‖A^k x‖ never decreases, so each one only tightens the bound. With a dozen the
# lower bound came within 12 % of ‖H(t)‖₂ on random sparse problems where H0 or the couplings
# dominate, and within a factor 1.7 where they are comparable, for about a dozen sparse
# products per matrix (0.1 s at N = 8192 with 2e5 stored values per matrix).
_POWER_ITERATIONS = 12
# Samples whose lower bound is evaluated at once (bounds the scratch memory to a few MB).
_CHUNK = 1 << 16
_EPS = float(np.finfo(np.float64).eps)


class StabilityWarning(RuntimeWarning):
    """The RK4 step may be unstable for this Hamiltonian and field."""


@dataclass(frozen=True)
class NormBracket:
    """Lower and upper bounds on the spectral norm ‖A‖₂ of a matrix."""

    lower: float
    upper: float

    @classmethod
    def with_largest_column(cls, csr: sp.csr_array) -> tuple[NormBracket, int]:
        """The bracket, and the index of the column of largest 2-norm (its lower bound)."""
        magnitude = abs(csr)
        if magnitude.nnz == 0:
            return cls(0.0, 0.0), 0
        one_norm = float(np.max(magnitude.sum(axis=0)))
        inf_norm = float(np.max(magnitude.sum(axis=1)))
        squares = np.asarray(magnitude.multiply(magnitude).sum(axis=0)).ravel()
        j = int(np.argmax(squares))
        return cls(float(np.sqrt(squares[j])), float(np.sqrt(one_norm * inf_norm))), j


# The matrices whose dominant eigenvectors are probed, as coefficients of (H0, mux, muy).
_PROBED = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 1, 1], [0, 1, -1]], dtype=float)


def _apply(matrices: tuple[sp.csr_array, ...], mix: np.ndarray, X: np.ndarray) -> np.ndarray:
    """Column k of the result is (Σ_i mix[k, i]·M_i)·X[:, k]; each matrix is read once."""
    Y = np.zeros_like(X)
    for i, M in enumerate(matrices):
        columns = np.flatnonzero(mix[:, i])
        if columns.size:
            Y[:, columns] += (M @ X[:, columns]) * mix[columns, i]
    return Y


def _normalised_columns(Y: np.ndarray, fallback: np.ndarray) -> np.ndarray:
    """The columns of Y scaled to norm 1; a zero (or overflowing) column becomes fallback."""
    norms = np.linalg.norm(Y, axis=0)
    usable = (norms > 0) & np.isfinite(norms)
    X = np.empty_like(Y)
    X[:, usable] = Y[:, usable] / norms[usable]
    X[:, ~usable] = fallback[:, None]
    return X


def _probe_vectors(matrices: tuple[sp.csr_array, ...], columns: list[int]) -> np.ndarray:
    """Unit vectors v, shape (N, K), along which ‖H(t)·v‖ is large for some fields: e_j of the
    largest column j of H0, mux and muy, and power iterates of H0, mux, muy, mux + muy and
    mux − muy (those that are not zero)."""
    n = matrices[0].shape[0]
    present = [M.nnz > 0 for M in matrices]
    mix = np.array(
        [row for row in _PROBED if all(present[i] for i in np.flatnonzero(row))]
    ).reshape(-1, 3)
    units = np.zeros((n, 3), dtype=np.complex128)
    units[columns, [0, 1, 2]] = 1.0
    units = units[:, present]
    if not len(mix):
        return units
    # Each iteration starts from the largest column of the probed matrix's first term, with a
    # fixed pseudo-random admixture that gives it a component along every eigenvector.
    rng = np.random.default_rng(0x7E1)
    noise = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    noise /= np.linalg.norm(noise)
    starts = np.zeros((n, len(mix)), dtype=np.complex128)
    starts[[columns[int(np.flatnonzero(row)[0])] for row in mix], range(len(mix))] = 1.0
    X = _normalised_columns(_apply(matrices, mix, starts), noise)
    X = _normalised_columns(X + 0.1 * noise[:, None], noise)
    for _ in range(_POWER_ITERATIONS):
        X = _normalised_columns(_apply(matrices, mix, X), noise)
    return np.concatenate([units, X], axis=1)


@dataclass(frozen=True, eq=False)
class StepGuard:
    """What the RK4 step check needs of a Hamiltonian, computed once from its matrices.

    Attributes
    ----------
    h0, mux, muy : NormBracket
        Bounds on the spectral norms of the three matrices.
    gram : ndarray, shape (K, 3, 3)
        For each probe vector v (‖v‖ = 1), Re⟨u_i, u_j⟩ of u = (H0·v, mux·v, muy·v), so that
        ‖H(t)·v‖² = wᵀ·gram·w with w = (1, −Ex, −Ey). Empty unless H is Hermitian.
    form_rounding, product_rounding : float
        Relative bounds on the rounding of the Gram entries (times S², with S the upper bound
        of ‖H(t)‖ at the sample) and of the products H0·v, mux·v, muy·v (times S).
    hermitian : bool
        Whether H(t) is Hermitian; only then does a norm bound decide stability.
    """

    h0: NormBracket
    mux: NormBracket
    muy: NormBracket
    gram: np.ndarray
    form_rounding: float
    product_rounding: float
    hermitian: bool

    @classmethod
    def of(cls, matrices: tuple[sp.csr_array, ...], hermitian: bool) -> StepGuard:
        """The guard of H0, mux and muy (canonical CSR, shape (N, N))."""
        (h0, j0), (mux, jx), (muy, jy) = (NormBracket.with_largest_column(M) for M in matrices)
        n = matrices[0].shape[0]
        gram = np.zeros((0, 3, 3))
        if hermitian:
            V = _probe_vectors(matrices, [j0, jx, jy])  # (N, K)
            U = np.stack([M @ V for M in matrices], axis=1)  # (N, 3, K)
            inner = np.einsum("nik,njk->kij", U.conj(), U).real
            gram = inner / np.sum(np.abs(V) ** 2, axis=0)[:, None, None]
        # Inner products of length N and a norm of length N err by at most about N·eps of
        # the product of the norms; a row of m stored values errs by at most about m·eps of
        # ‖|A|·|v|‖ ≤ ‖|A|‖₂, which the upper bracket bounds. Generous factors cover complex
        # arithmetic and the evaluation of the form.
        row_lengths = max(int(np.max(np.diff(M.indptr), initial=0)) for M in matrices)
        return cls(
            h0,
            mux,
            muy,
            gram=gram,
            form_rounding=8.0 * (n + 8) * _EPS,
            product_rounding=8.0 * (row_lengths + 4) * _EPS,
            hermitian=hermitian,
        )

    def upper_bounds(self, Ex: np.ndarray, Ey: np.ndarray) -> np.ndarray:
        """Upper bounds on ‖H(t)‖₂ at every sample (the shape of Ex and Ey)."""
        return self.h0.upper + np.abs(Ex) * self.mux.upper + np.abs(Ey) * self.muy.upper

    def lower_bounds(self, Ex: np.ndarray, Ey: np.ndarray) -> np.ndarray:
        """Lower bounds on ‖H(t)‖₂ at every sample (the shape of Ex and Ey; 0 where none is
        known, and everywhere for a non-Hermitian H)."""
        ex, ey = np.broadcast_arrays(np.asarray(Ex, dtype=float), np.asarray(Ey, dtype=float))
        if not len(self.gram):
            return np.zeros(ex.shape)
        g = self.gram
        q = (
            g[:, 0, 0, None]
            + ex.ravel() * (ex.ravel() * g[:, 1, 1, None] - 2 * g[:, 0, 1, None])
            + ey.ravel() * (ey.ravel() * g[:, 2, 2, None] - 2 * g[:, 0, 2, None])
            + 2 * ex.ravel() * ey.ravel() * g[:, 1, 2, None]
        )  # (K, samples)
        scale = self.upper_bounds(ex, ey).ravel()
        floor = np.sqrt(np.maximum(np.max(q, axis=0) - self.form_rounding * scale**2, 0.0))
        return np.maximum(floor - self.product_rounding * scale, 0.0).reshape(ex.shape)

    def check_rk4_step(self, dt: float, Ex: np.ndarray, Ey: np.ndarray) -> None:
        """Refuse a step that is unstable at every sample; warn when it may be unstable at some.

        Parameters
        ----------
        dt : float
            The step, > 0.
        Ex, Ey : ndarray, same shape
            The field samples (any shape; every sample is checked).

        Raises
        ------
        ValueError
            When dt·‖H(t)‖₂ > 2√2 at every sample for a Hermitian H(t).

        Warns
        -----
        StabilityWarning
            When dt times the upper bound exceeds 2√2 at some sample.
        """
        upper = self.upper_bounds(Ex, Ey).ravel()
        largest = float(np.max(upper)) if upper.size else self.h0.upper
        safe_dt = RK4_STABILITY_LIMIT / largest if largest > 0 else np.inf
        threshold = RK4_STABILITY_LIMIT / dt
        # The lower bound is worth computing only where even the upper one shows instability
        # everywhere; a chunk holding one sample that may be stable settles it.
        if self.hermitian and upper.size and np.all(upper > threshold):
            ex, ey = np.ravel(Ex), np.ravel(Ey)
            smallest = np.inf
            for start in range(0, ex.size, _CHUNK):
                lower = self.lower_bounds(ex[start : start + _CHUNK], ey[start : start + _CHUNK])
                smallest = min(smallest, float(np.min(lower)))
                if not smallest > threshold:
                    break
            if smallest > threshold:
                raise ValueError(
                    f"dt = {dt:g} is unstable for this Hamiltonian and field: RK4 needs "
                    f"dt·‖H(t)‖ ≤ 2√2 ≈ 2.83, but ‖H(t)‖ ≥ {smallest:.6g} at every sample, so "
                    f"dt·‖H(t)‖ ≥ {dt * smallest:.4g}; use dt ≤ {safe_dt:.6g} (stable at every "
                    "sample)"
                )
        if dt * largest > RK4_STABILITY_LIMIT:
            warnings.warn(
                f"dt = {dt:g} may be unstable: RK4 needs dt·‖H(t)‖ ≤ 2√2 ≈ 2.83 and ‖H(t)‖ may "
                f"reach {largest:.6g}; dt ≤ {safe_dt:.6g} is stable at every sample. The run "
                "stops with an error if the norm grows.",
                StabilityWarning,
                stacklevel=3,
            )
