"""Guards against arguments that run without error but give silently wrong physics: matrices
meant to be Hermitian that are not, initial states of norm zero, and weighted ensemble averages
over states that are not normalised."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import scipy.sparse as sp

from trelvanic import _intake
from trelvanic._warnings import warn

# How far a member's norm may differ from 1 before a weighted average warns: far above the
# rounding of a state normalised in double precision, far below any physical population.
NORM_TOLERANCE = 1e-8

# Members named in a message before the rest are only counted.
_NAMED_MEMBERS = 5


class HermiticityWarning(UserWarning):
    """A matrix expected to be Hermitian is not Hermitian to rounding.

    Pass ``hermitian=False`` to :class:`trelvanic.Hamiltonian` when that is intended
    (absorbing potentials, complex dipoles of a non-Hermitian model).
    """


class NormalisationWarning(UserWarning):
    """A weighted ensemble average over members whose initial states are not normalised."""


# Rows per block when a guard scans every member: its temporaries stay near 1 MiB whatever the
# batch, instead of a multiple of psi0.
_BLOCK_BYTES = 1 << 20


def _row_blocks(psi: np.ndarray) -> list[slice]:
    rows = max(1, _BLOCK_BYTES // max(1, psi.shape[1] * psi.itemsize))
    return [slice(start, start + rows) for start in range(0, psi.shape[0], rows)]


def member_list(indices: Sequence[int]) -> str:
    """'3', '0, 3 and 5', or '0, 1, 2, 3, 4 and 7 more' for a list of member indices."""
    shown = [str(i) for i in indices[:_NAMED_MEMBERS]]
    rest = len(indices) - len(shown)
    if rest:
        return ", ".join(shown) + f" and {rest} more"
    return shown[0] if len(shown) == 1 else ", ".join(shown[:-1]) + " and " + shown[-1]


def initial_norms(psi: np.ndarray, batched: bool) -> np.ndarray:
    """‖ψ_b‖ of every initial state, after refusing states whose amplitudes are all zero and
    states whose squared norm overflows (the engine's norm checks could not work with it).

    Parameters
    ----------
    psi : ndarray of complex128, shape (B, N)
        The initial states, one row per member (one row when psi0 was not batched).
    batched : bool
        Whether psi0 had a member axis (the messages then name the members).

    Returns
    -------
    ndarray of float64, shape (B,)

    Raises
    ------
    ValueError
        Naming the members of norm 0, or those whose norm overflows.
    """
    nonzero, norms = [], []
    with np.errstate(over="ignore"):
        for rows in _row_blocks(psi):
            nonzero.append(np.any(psi[rows] != 0, axis=1))
            norms.append(np.linalg.norm(psi[rows], axis=1))
    zero = np.flatnonzero(~np.concatenate(nonzero))
    if zero.size:
        if not batched:
            raise ValueError("psi0 has norm 0; the initial state must be nonzero")
        if zero.size == 1:
            raise ValueError(
                f"psi0 member {zero[0]} has norm 0; every member needs a nonzero state"
            )
        raise ValueError(
            f"psi0 members {member_list(zero.tolist())} ({zero.size} of {len(psi)}) have "
            "norm 0; every member needs a nonzero state"
        )
    result = np.concatenate(norms)
    huge = np.flatnonzero(~np.isfinite(result))
    if huge.size:
        largest = max(float(np.max(np.abs(psi[i]))) for i in huge[:_NAMED_MEMBERS])
        who = "psi0" if not batched else (
            f"psi0 member {huge[0]}" if huge.size == 1 else
            f"psi0 members {member_list(huge.tolist())} ({huge.size} of {len(psi)})"
        )  # fmt: skip
        raise ValueError(
            f"{who}: the squared norm Σ|ψ_i|² overflows (amplitudes up to {largest:.3g}); it "
            "must be a finite number (below 1.8e308): normalise psi0"
        )
    return result


def warn_unnormalised(psi: np.ndarray, batched: bool, weights: np.ndarray) -> None:
    """Warn once when a weighted average would weigh members by their squared norms.

    Σ w_b ⟨ψ_b|O|ψ_b⟩ / Σ w_b is the ensemble average only for normalised ψ_b: ⟨O⟩ of a member
    with norm r counts r² times. Members of weight 0 do not enter the average and are skipped.

    Parameters
    ----------
    psi : ndarray of complex128, shape (B, N) or (1, N)
        The initial states (one row for all members when psi0 was not batched).
    batched : bool
        Whether psi0 had a member axis.
    weights : ndarray of float64, shape (B,)
        The normalised ensemble weights.

    Warns
    -----
    NormalisationWarning
        When some member's norm differs from 1 by more than 1e-8.
    """
    norms = np.concatenate([np.linalg.norm(psi[rows], axis=1) for rows in _row_blocks(psi)])
    off = np.abs(norms - 1) > NORM_TOLERANCE
    if batched:
        off &= weights > 0
    bad = np.flatnonzero(off)
    if not bad.size:
        return
    worst = float(norms[bad[np.argmax(np.abs(np.log(norms[bad])))]])
    if batched:
        who = (
            f"psi0 member {bad[0]} has norm {worst:.10g}" if bad.size == 1 else
            f"psi0 members {member_list(bad.tolist())} ({bad.size} of {len(psi)}) have norms "
            f"that differ from 1 by more than {NORM_TOLERANCE:g} (up to {worst:.10g})"
        )  # fmt: skip
    else:
        who = f"psi0 has norm {worst:.10g}, and every member starts from it"
    warn(
        f"{who}; the weighted average Σ w_b ⟨O⟩_b / Σ w_b assumes normalised states: ⟨O⟩ of "
        f"a member with norm {worst:.4g} counts {worst * worst:.4g}×. Normalise psi0 and let "
        "the weights carry the populations",
        NormalisationWarning,
    )


def warn_non_hermitian(named: Sequence[tuple[str, sp.csr_array]]) -> None:
    """Warn once, naming every matrix that is not Hermitian to rounding.

    Parameters
    ----------
    named : sequence of (str, csr_array)
        The matrices and their argument names.

    Warns
    -----
    HermiticityWarning
        With ‖A − A†‖_F / ‖A‖_F (Frobenius norms) of each matrix that is not Hermitian.
    """
    ratios = {
        name: sp.linalg.norm(M - M.conj().T) / sp.linalg.norm(M)
        for name, M in named
        if not _intake.is_hermitian(M)
    }
    if not ratios:
        return
    if len(ratios) == 1:
        [(name, ratio)] = ratios.items()
        what = f"{name} is not Hermitian: ‖{name} − {name}†‖_F / ‖{name}‖_F = {ratio:.3g}"
    else:
        names = list(ratios)
        each = ", ".join(f"{ratio:.3g} for {name}" for name, ratio in ratios.items())
        what = (
            f"{', '.join(names[:-1])} and {names[-1]} are not Hermitian: "
            f"‖A − A†‖_F / ‖A‖_F = {each}"
        )
    warn(
        f"{what} (Frobenius norms). H(t) then does not conserve the norm, and neither the "
        "refusal of an unstable RK4 step nor the stop on a growing norm applies. Pass "
        "hermitian=False if this is intended (absorbing potentials, a non-Hermitian model)",
        HermiticityWarning,
    )
