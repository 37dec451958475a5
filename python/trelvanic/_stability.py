"""Step-size stability of classic RK4 on dψ/dt = −i·H(t)·ψ.

RK4's stability region meets the imaginary axis at ±2√2: a step is stable for a Hermitian H
when dt·‖H‖₂ ≤ 2√2. For H(t) = H0 + Σ_k u_k(t)·V_k, ‖H(t)‖₂ is bracketed for every sample of
the controls without an eigenvalue solver:

- upper: ‖H0‖ + Σ_k |u_k|·‖V_k‖ (Weyl's inequality) with ‖A‖₂ ≤ √(‖A‖₁·‖A‖∞);
- lower: max over a few unit vectors v of ‖H(t)·v‖ ≤ ‖H(t)‖₂. The vectors are fixed when the
  Hamiltonian is built: a few power iterations towards the dominant eigenvectors of H0, of
  each V_k and of pairs V_i ± V_j (so that strong couplings along any polarisation of a field
  are caught), and the unit vectors of the largest columns of H0 and of each V_k. With
  a_0 = H0·v and a_k = V_k·v, ‖a_0 + Σ_k u_k·a_k‖² is a quadratic form in (1, u_1, …, u_K)
  whose (1 + K) × (1 + K) Gram matrix is kept, so the bound costs a few flops per sample and
  vector. The rounding of the products and of the form is subtracted, so the lower bound
  holds for the exact matrices.

A step is refused only when it is unstable at every sample by the lower bound (then no sample
can be stepped stably), and a warning is given when the upper bound allows instability at some.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

from trelvanic._warnings import warn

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
        largest = float(np.max(magnitude.data, initial=0.0))
        if largest == 0:
            return cls(0.0, 0.0), 0
        # Sums and squares of the entries scaled by a power of two near the largest (exact),
        # so that they neither overflow nor underflow for entries anywhere in the range.
        exponent = int(np.frexp(largest)[1])
        magnitude = magnitude * np.ldexp(1.0, -exponent)
        one_norm = float(np.max(magnitude.sum(axis=0)))
        inf_norm = float(np.max(magnitude.sum(axis=1)))
        squares = np.asarray(magnitude.multiply(magnitude).sum(axis=0)).ravel()
        j = int(np.argmax(squares))
        lower, upper = np.sqrt(squares[j]), np.sqrt(one_norm * inf_norm)
        return cls(float(np.ldexp(lower, exponent)), float(np.ldexp(upper, exponent))), j


# Pairs V_i ± V_j are probed for up to this many couplings (all pairs), and only neighbouring
# pairs beyond, so that the probes stay few.
_ALL_PAIRS_UP_TO = 4


def _probed_mixes(terms: int) -> np.ndarray:
    """The matrices whose dominant eigenvectors are probed, as coefficients of (H0, V_1, …):
    H0, each V_k, then V_i + V_j and V_i − V_j for the pairs probed."""
    couplings = terms - 1
    rows = list(np.eye(terms))
    if couplings <= _ALL_PAIRS_UP_TO:
        pairs = [(i, j) for i in range(couplings) for j in range(i + 1, couplings)]
    else:
        pairs = [(i, i + 1) for i in range(couplings - 1)]
    for i, j in pairs:
        for sign in (1.0, -1.0):
            row = np.zeros(terms)
            row[1 + i], row[1 + j] = 1.0, sign
            rows.append(row)
    return np.array(rows)


def _apply(matrices: tuple[sp.csr_array, ...], mix: np.ndarray, X: np.ndarray) -> np.ndarray:
    """Column k of the result is (Σ_i mix[k, i]·M_i)·X[:, k]; each matrix is read once."""
    Y = np.zeros_like(X)
    for i, M in enumerate(matrices):
        columns = np.flatnonzero(mix[:, i])
        if columns.size:
            Y[:, columns] += (M @ X[:, columns]) * mix[columns, i]
    return Y


def _power_of_two_exponents(values: np.ndarray) -> np.ndarray:
    """e with 2**(e − 1) ≤ |v| < 2**e for each value (0 for zeros): dividing by 2**e scales
    exactly and brings |v| into [0.5, 1)."""
    return np.frexp(values)[1]


def _normalised_columns(Y: np.ndarray, fallback: np.ndarray) -> np.ndarray:
    """The columns of Y scaled to norm 1; a zero (or overflowing) column becomes fallback."""
    # The norms of the columns scaled by powers of two, so that no square overflows.
    exponents = _power_of_two_exponents(np.max(np.abs(Y), axis=0, initial=0.0))
    Y = np.ldexp(Y.real, -exponents) + 1j * np.ldexp(Y.imag, -exponents)
    norms = np.linalg.norm(Y, axis=0)
    usable = (norms > 0) & np.isfinite(norms)
    X = np.empty_like(Y)
    X[:, usable] = Y[:, usable] / norms[usable]
    X[:, ~usable] = fallback[:, None]
    return X


def _probe_vectors(matrices: tuple[sp.csr_array, ...], columns: list[int]) -> np.ndarray:
    """Unit vectors v, shape (N, M), along which ‖H(t)·v‖ is large for some controls: e_j of
    the largest column j of H0 and of each V_k, and power iterates of the probed matrices
    (those that are not zero)."""
    n, terms = matrices[0].shape[0], len(matrices)
    present = [M.nnz > 0 for M in matrices]
    mix = np.array(
        [row for row in _probed_mixes(terms) if all(present[i] for i in np.flatnonzero(row))]
    ).reshape(-1, terms)
    units = np.zeros((n, terms), dtype=np.complex128)
    units[columns, range(terms)] = 1.0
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
    """What the RK4 step check needs of H(t) = H0 + Σ_k u_k(t)·V_k, computed once from its
    matrices.

    Attributes
    ----------
    h0 : NormBracket
        Bounds on the spectral norm of H0.
    couplings : tuple of NormBracket
        Bounds on the spectral norm of each V_k.
    gram : ndarray, shape (M, 1 + K, 1 + K)
        For each probe vector v (‖v‖ = 1), Re⟨a_i, a_j⟩ of a_k = 2**−e_k·M_k·v with M =
        (H0, V_1, …, V_K), so that ‖H(t)·v‖² = wᵀ·gram·w with w = (2**e_0, u_1·2**e_1, …,
        u_K·2**e_K). Empty unless H is Hermitian.
    exponents : ndarray of int, shape (1 + K,)
        e_k, the power of two of each matrix's upper norm bound: the scaled products are of
        order 1, so that their Gram matrix neither overflows nor underflows.
    form_rounding, product_rounding : float
        Relative bounds on the rounding of the Gram entries (times S², with S the upper bound
        of ‖H(t)‖ at the sample) and of the products H0·v and V_k·v (times S).
    hermitian : bool
        Whether H(t) is Hermitian; only then does a norm bound decide stability.
    """

    h0: NormBracket
    couplings: tuple[NormBracket, ...]
    gram: np.ndarray
    exponents: np.ndarray
    form_rounding: float
    product_rounding: float
    hermitian: bool

    @classmethod
    def of(cls, matrices: tuple[sp.csr_array, ...], hermitian: bool) -> StepGuard:
        """The guard of H0, V_1, …, V_K (canonical CSR, shape (N, N))."""
        bracketed = [NormBracket.with_largest_column(M) for M in matrices]
        brackets, columns = zip(*bracketed, strict=True)
        n, terms = matrices[0].shape[0], len(matrices)
        gram = np.zeros((0, terms, terms))
        exponents = _power_of_two_exponents(np.array([b.upper for b in brackets]))
        if hermitian:
            V = _probe_vectors(matrices, list(columns))  # (N, M)
            U = np.stack([np.ldexp(1.0, -e) * (M @ V) for M, e in zip(matrices, exponents,
                                                                      strict=True)], axis=1)
            inner = np.einsum("nim,njm->mij", U.conj(), U).real  # (M, 1 + K, 1 + K)
            gram = inner / np.sum(np.abs(V) ** 2, axis=0)[:, None, None]
        # Inner products of length N and a norm of length N err by at most about N·eps of
        # the product of the norms; a row of m stored values errs by at most about m·eps of
        # ‖|A|·|v|‖ ≤ ‖|A|‖₂, which the upper bracket bounds. Generous factors cover complex
        # arithmetic and the evaluation of the form (8 for up to three terms, more beyond).
        factor = 8.0 * max(1.0, terms / 3)
        row_lengths = max(int(np.max(np.diff(M.indptr), initial=0)) for M in matrices)
        return cls(
            brackets[0],
            tuple(brackets[1:]),
            gram=gram,
            exponents=exponents,
            form_rounding=factor * (n + 8) * _EPS,
            product_rounding=factor * (row_lengths + 4) * _EPS,
            hermitian=hermitian,
        )

    def upper_bounds(self, controls: np.ndarray) -> np.ndarray:
        """Upper bounds on ‖H(t)‖₂ at every sample: controls has shape (K, ...), the result
        the shape of one control."""
        controls = np.asarray(controls, dtype=float)
        bound = np.full(controls.shape[1:], self.h0.upper)
        with np.errstate(over="ignore"):  # inf where ‖H(t)‖ may exceed the range
            for u, bracket in zip(controls, self.couplings, strict=True):
                bound += np.abs(u) * bracket.upper
        return bound

    def lower_bounds(self, controls: np.ndarray) -> np.ndarray:
        """Lower bounds on ‖H(t)‖₂ at every sample (controls of shape (K, ...); 0 where none
        is known, and everywhere for a non-Hermitian H)."""
        controls = np.asarray(controls, dtype=float)
        shape = controls.shape[1:]
        if not len(self.gram):
            return np.zeros(shape)
        u = np.concatenate([np.ones((1, int(np.prod(shape)))), controls.reshape(len(controls), -1)])
        # The weights w_k = u_k·2**e_k of the scaled products, divided by a power of two 2**f
        # per sample near the largest, exactly: the form is then of order 1, and the bound
        # 2**f times its root.
        mantissa, exponent = np.frexp(u)
        exponent = exponent + self.exponents[:, None]
        f = np.max(np.where(mantissa != 0, exponent, np.iinfo(np.int32).min), axis=0)
        w = np.ldexp(mantissa, exponent - f)
        q = np.einsum("mij,is,js->ms", self.gram, w, w, optimize=True)  # (M, samples)
        scale = np.ldexp(self.upper_bounds(controls).ravel(), -f)
        floor = np.sqrt(np.maximum(np.max(q, axis=0) - self.form_rounding * scale**2, 0.0))
        lower = np.ldexp(np.maximum(floor - self.product_rounding * scale, 0.0), f)
        # A bound that cannot be computed is no bound: 0, never NaN.
        return np.where(np.isnan(lower), 0.0, lower).reshape(shape)

    def check_rk4_step(self, dt: float, controls: np.ndarray) -> None:
        """Refuse a step that is unstable at every sample; warn when it may be unstable at some.

        Parameters
        ----------
        dt : float
            The step, > 0.
        controls : ndarray, shape (K, ...)
            The samples of each control (any shape after the first axis; every sample is
            checked).

        Raises
        ------
        ValueError
            When dt·‖H(t)‖₂ > 2√2 at every sample for a Hermitian H(t), or when the upper
            bound on ‖H(t)‖₂ overflows at some sample.

        Warns
        -----
        StabilityWarning
            When dt times the upper bound exceeds 2√2 at some sample.
        """
        controls = np.asarray(controls, dtype=float)
        upper = self.upper_bounds(controls).ravel()
        largest = float(np.max(upper)) if upper.size else self.h0.upper
        if not np.isfinite(largest):
            raise ValueError(
                f"H(t) may exceed the floating-point range: ‖H0‖ + Σ_k |u_k|·‖V_k‖ overflows "
                f"at sample {int(np.argmax(~np.isfinite(upper))) % controls.shape[-1]}, and no "
                "step of RK4 could be represented there; express the problem in other units "
                "(scale H0, the couplings or the controls)"
            )
        safe_dt = RK4_STABILITY_LIMIT / largest if largest > 0 else np.inf
        threshold = RK4_STABILITY_LIMIT / dt
        # The lower bound is worth computing only where even the upper one shows instability
        # everywhere; a chunk holding one sample that may be stable settles it.
        if self.hermitian and upper.size and np.all(upper > threshold):
            flat = controls.reshape(len(controls), -1)
            smallest = np.inf
            for start in range(0, flat.shape[1], _CHUNK):
                lower = self.lower_bounds(flat[:, start : start + _CHUNK])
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
            warn(
                f"dt = {dt:g} may be unstable: RK4 needs dt·‖H(t)‖ ≤ 2√2 ≈ 2.83 and ‖H(t)‖ may "
                f"reach {largest:.6g}; dt ≤ {safe_dt:.6g} is stable at every sample. The run "
                "stops with an error if the norm grows.",
                StabilityWarning,
            )
