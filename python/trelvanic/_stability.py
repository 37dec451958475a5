"""Step-size stability of classic RK4 on dψ/dt = −i·H(t)·ψ.

RK4's stability region meets the imaginary axis at ±2√2: a step is stable for a Hermitian H
when dt·‖H‖₂ ≤ 2√2. ‖H(t)‖₂ is bracketed cheaply for every field sample from bounds on the
three matrices (Weyl's inequality), without an eigenvalue solver:

- upper: ‖H0‖ + |Ex|·‖mux‖ + |Ey|·‖muy‖ with ‖A‖₂ ≤ √(‖A‖₁·‖A‖∞);
- lower: ‖H0‖ − |Ex|·‖mux‖ − |Ey|·‖muy‖ with ‖A‖₂ ≥ the largest column 2-norm.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp

RK4_STABILITY_LIMIT = 2.0 * np.sqrt(2.0)


class StabilityWarning(RuntimeWarning):
    """The RK4 step may be unstable for this Hamiltonian and field."""


@dataclass(frozen=True)
class NormBracket:
    """Lower and upper bounds on the spectral norm ‖A‖₂ of a matrix."""

    lower: float
    upper: float

    @classmethod
    def of(cls, csr: sp.csr_array) -> NormBracket:
        magnitude = abs(csr)
        if magnitude.nnz == 0:
            return cls(0.0, 0.0)
        one_norm = float(np.max(magnitude.sum(axis=0)))
        inf_norm = float(np.max(magnitude.sum(axis=1)))
        column_norm = float(np.sqrt(np.max(magnitude.multiply(magnitude).sum(axis=0))))
        return cls(column_norm, float(np.sqrt(one_norm * inf_norm)))


def check_rk4_step(
    dt: float,
    Ex: np.ndarray,
    Ey: np.ndarray,
    h0: NormBracket,
    mux: NormBracket,
    muy: NormBracket,
    hermitian: bool,
) -> None:
    """Refuse a step that is unstable at every sample; warn when it may be unstable at some."""
    coupling = np.abs(Ex) * mux.upper + np.abs(Ey) * muy.upper
    largest_coupling = float(np.max(coupling)) if coupling.size else 0.0
    upper = h0.upper + largest_coupling
    safe_dt = RK4_STABILITY_LIMIT / upper if upper > 0 else np.inf
    lower = h0.lower - largest_coupling
    if hermitian and dt * lower > RK4_STABILITY_LIMIT:
        raise ValueError(
            f"dt = {dt:g} is unstable for this Hamiltonian and field: RK4 needs "
            f"dt·‖H(t)‖ ≤ 2√2 ≈ 2.83, but ‖H(t)‖ ≥ {lower:.6g} at every sample, so "
            f"dt·‖H(t)‖ ≥ {dt * lower:.4g}; use dt ≤ {safe_dt:.6g} (stable at every sample)"
        )
    if dt * upper > RK4_STABILITY_LIMIT:
        warnings.warn(
            f"dt = {dt:g} may be unstable: RK4 needs dt·‖H(t)‖ ≤ 2√2 ≈ 2.83 and ‖H(t)‖ may "
            f"reach {upper:.6g}; dt ≤ {safe_dt:.6g} is stable at every sample. The run stops "
            "with an error if the norm grows.",
            StabilityWarning,
            stacklevel=3,
        )
