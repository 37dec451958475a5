"""Objectives of a propagation for gradients and pulse optimisation.

An objective is a real number computed from a run: quantities of the states at save points
(:class:`Expectation`, :class:`Overlap`, :class:`TimeAverage`) and penalties on the controls
themselves (:class:`Fluence`, :class:`Bounds`). Objectives add and scale by real numbers::

    J = Expectation(cos_theta) - 1e-3 * Fluence()

For a batch the state quantities are the weighted mean over the members (the normalised
``weights`` of the call, equal weights without them); penalties of a control that has a
member axis are the weighted mean of the members' penalties.
"""

from __future__ import annotations

from collections.abc import Mapping
from numbers import Real
from typing import Any

import numpy as np
import scipy.sparse as sp

from trelvanic import _intake

# Times within this many grid steps of a window's ends count as inside it.
_GRID_TOLERANCE = 1e-9


class Objective:
    """A real objective of a run: a sum of terms, each with a real coefficient.

    Build objectives from :class:`Expectation`, :class:`Overlap`, :class:`TimeAverage`,
    :class:`Fluence` and :class:`Bounds` with ``+``, ``-`` and multiplication by numbers.
    """

    __slots__ = ("_terms",)
    _terms: tuple[tuple[float, _Term], ...]

    def __add__(self, other: Any) -> Objective:
        if isinstance(other, Real) and other == 0:
            return self
        if not isinstance(other, Objective):
            return NotImplemented
        return _sum(self._terms + other._terms)

    __radd__ = __add__

    def __mul__(self, factor: Any) -> Objective:
        if not isinstance(factor, Real) or isinstance(factor, bool):
            return NotImplemented
        value = float(factor)
        if not np.isfinite(value):
            raise ValueError(f"an objective's factor must be finite, got {value!r}")
        return _sum(tuple((value * c, term) for c, term in self._terms))

    __rmul__ = __mul__

    def __truediv__(self, divisor: Any) -> Objective:
        if not isinstance(divisor, Real) or isinstance(divisor, bool):
            return NotImplemented
        return self * (1.0 / float(divisor))

    def __neg__(self) -> Objective:
        return self * -1.0

    def __sub__(self, other: Any) -> Objective:
        if not isinstance(other, Objective):
            return NotImplemented
        return self + (-other)

    def __repr__(self) -> str:
        parts = [f"{c!r} * {term._describe()}" for c, term in self._terms]
        return " + ".join(parts)

    def _state_terms(self) -> list[tuple[float, _StateTerm]]:
        return [(c, t) for c, t in self._terms if isinstance(t, _StateTerm)]

    def _control_terms(self) -> list[tuple[float, _ControlTerm]]:
        return [(c, t) for c, t in self._terms if isinstance(t, _ControlTerm)]


def _sum(terms: tuple[tuple[float, _Term], ...]) -> Objective:
    total = Objective.__new__(Objective)
    total._terms = terms
    return total


class _Term(Objective):
    """One term: an objective of coefficient 1 that is itself."""

    __slots__ = ()

    def _own(self) -> None:
        self._terms = ((1.0, self),)

    def _describe(self) -> str:
        return type(self).__name__ + "(...)"


class _StateTerm(_Term):
    """A quantity q_b of the states at some save points: J = Σ_i c_i Σ_b w_b q_b(ψ_b(t_i))."""

    __slots__ = ()

    def _points(self, dt: float, steps: int) -> tuple[np.ndarray, np.ndarray]:
        """The grid steps (int64, increasing) where the term reads the states, and the factor
        c_i of each: the final step alone by default."""
        return np.array([steps], dtype=np.int64), np.ones(1)

    def _prepare(self, dimension: int, members: int) -> _Measure:
        raise NotImplementedError


class _Measure:
    """A state term checked against a run: q_b of the members and its derivative."""

    def __call__(self, states: np.ndarray, first: int) -> tuple[np.ndarray, np.ndarray]:
        """(q (b,), dq/dRe ψ + i dq/dIm ψ (b, N)) of the states (b, N) of members
        [first, first + b)."""
        raise NotImplementedError


class _OperatorMeasure(_Measure):
    def __init__(self, csr: sp.csr_array) -> None:
        self._O = csr
        self._symmetric = csr + csr.conj().T

    def __call__(self, states: np.ndarray, first: int) -> tuple[np.ndarray, np.ndarray]:
        applied = (self._O @ states.T).T
        values = np.einsum("bn,bn->b", states.conj(), applied).real
        return values, (self._symmetric @ states.T).T


class Expectation(_StateTerm):
    """⟨ψ_b(T)|O|ψ_b(T)⟩ at the end of the run, averaged over the members with the weights
    (its real part, for an O that is not Hermitian).

    Parameters
    ----------
    operator : (N, N) operator
        O, in any form ``propagate``'s observables take.
    """

    __slots__ = ("operator",)

    def __init__(self, operator: Any) -> None:
        self.operator = operator
        self._own()

    def _prepare(self, dimension: int, members: int) -> _Measure:
        return _OperatorMeasure(
            _intake.operator_to_csr(f"{type(self).__name__}.operator", self.operator, dimension)
        )


class TimeAverage(Expectation):
    """The mean of ⟨ψ_b(t)|O|ψ_b(t)⟩ over a window [start, end] of the run, averaged over the
    members with the weights: the usual alignment or orientation figure after a pulse.

    The mean is the trapezoidal rule on the grid times k·dt within the window, normalised
    by their span (one grid time in the window: its value).

    Parameters
    ----------
    operator : (N, N) operator
        O.
    start, end : float
        The window, 0 ≤ start ≤ end ≤ the run's end, in the units of dt.
    """

    __slots__ = ("start", "end")

    def __init__(self, operator: Any, start: float, end: float) -> None:
        super().__init__(operator)
        self.start = _intake.real_array("TimeAverage start", start, (0,)).item()
        self.end = _intake.real_array("TimeAverage end", end, (0,)).item()
        if not 0 <= self.start <= self.end:
            raise ValueError(
                f"TimeAverage needs 0 <= start <= end, got start = {self.start!r}, "
                f"end = {self.end!r}"
            )

    def _points(self, dt: float, steps: int) -> tuple[np.ndarray, np.ndarray]:
        first = int(np.ceil(self.start / dt - _GRID_TOLERANCE))
        last = int(np.floor(self.end / dt + _GRID_TOLERANCE))
        if last > steps:
            raise ValueError(
                f"TimeAverage window [{self.start!r}, {self.end!r}] reaches beyond the run's "
                f"end {steps * dt!r}"
            )
        if last < first:
            raise ValueError(
                f"TimeAverage window [{self.start!r}, {self.end!r}] holds no grid time k·dt "
                f"(dt = {dt!r})"
            )
        points = np.arange(first, last + 1, dtype=np.int64)
        if len(points) == 1:
            return points, np.ones(1)
        factors = np.ones(len(points))
        factors[[0, -1]] = 0.5
        return points, factors / (len(points) - 1)


class _OverlapMeasure(_Measure):
    def __init__(self, targets: np.ndarray) -> None:
        self._targets = targets

    def __call__(self, states: np.ndarray, first: int) -> tuple[np.ndarray, np.ndarray]:
        targets = self._targets[first:first + len(states)]
        overlaps = np.einsum("bn,bn->b", targets.conj(), states)
        return np.abs(overlaps) ** 2, 2 * overlaps[:, None] * targets


class Overlap(_StateTerm):
    """|⟨target_b|ψ_b(T)⟩|² at the end of the run, averaged over the members with the weights.

    Parameters
    ----------
    targets : array_like, shape (N,) or (B, N)
        One target for every member, or one per member.
    """

    __slots__ = ("targets",)

    def __init__(self, targets: Any) -> None:
        self.targets = targets
        self._own()

    def _prepare(self, dimension: int, members: int) -> _Measure:
        targets = _intake.state_array("Overlap targets", self.targets, dimension)
        if targets.shape[-1] != dimension or (targets.ndim == 2 and targets.shape[0] != members):
            raise ValueError(
                f"Overlap targets have shape {targets.shape}; they must be (N,) or (B, N) with "
                f"N = {dimension} and B = {members}"
            )
        return _OverlapMeasure(np.broadcast_to(targets, (members, dimension)))


class _ControlTerm(_Term):
    """A penalty P(u) of the control samples alone, summed over the controls it names."""

    __slots__ = ("controls",)
    controls: tuple[str, ...] | None

    def _names(self, names: tuple[str, ...]) -> tuple[str, ...]:
        if self.controls is None:
            return names
        unknown = [repr(k) for k in self.controls if k not in names]
        if unknown:
            raise ValueError(
                f"{type(self).__name__} names {', '.join(unknown)}, which no control is "
                f"named (the controls are {', '.join(map(repr, names))})"
            )
        return tuple(self.controls)

    def _penalty(self, name: str, u: np.ndarray, dt: float) -> tuple[np.ndarray, np.ndarray]:
        """(P per row of u, dP/du) of samples u (..., L) on the half-step grid dt/2."""
        raise NotImplementedError


class Fluence(_ControlTerm):
    """Σ_j u_j²·dt/2 over the samples of the controls (all, or those named): the fluence of a
    field up to its constant factor, on the half-step grid.

    Parameters
    ----------
    controls : sequence of str, optional
        The controls it sums over (default all).
    """

    __slots__ = ()

    def __init__(self, controls: Any = None) -> None:
        self.controls = None if controls is None else tuple(controls)
        self._own()

    def _penalty(self, name: str, u: np.ndarray, dt: float) -> tuple[np.ndarray, np.ndarray]:
        return np.sum(u * u, axis=-1) * (dt / 2), u * dt


class Bounds(_ControlTerm):
    """Σ_j [(u_j − hi)₊² + (lo − u_j)₊²]·dt/2: a quadratic penalty on every sample outside
    its control's bounds.

    Parameters
    ----------
    bounds : mapping of str to (lo, hi)
        The bounds of each control it penalises (either may be None or ±inf: no bound).
    """

    __slots__ = ("bounds",)

    def __init__(self, bounds: Mapping[str, Any]) -> None:
        if not isinstance(bounds, Mapping):
            raise TypeError("bounds must be a mapping of control names to (lo, hi)")
        self.bounds = {name: checked_bound(name, b) for name, b in bounds.items()}
        self.controls = tuple(self.bounds)
        self._own()

    def _penalty(self, name: str, u: np.ndarray, dt: float) -> tuple[np.ndarray, np.ndarray]:
        lo, hi = self.bounds[name]
        excess = np.maximum(u - hi, 0.0) - np.maximum(lo - u, 0.0)
        return np.sum(excess * excess, axis=-1) * (dt / 2), excess * dt


def checked_bound(name: str, bound: Any) -> tuple[float, float]:
    """(lo, hi) with None as no bound; lo <= hi."""
    try:
        lo, hi = bound
    except (TypeError, ValueError):
        raise TypeError(f"bounds[{name!r}] must be a pair (lo, hi), got {bound!r}") from None
    lo = -np.inf if lo is None else float(lo)
    hi = np.inf if hi is None else float(hi)
    if np.isnan(lo) or np.isnan(hi) or lo > hi:
        raise ValueError(f"bounds[{name!r}] must satisfy lo <= hi, got ({lo!r}, {hi!r})")
    return lo, hi


__all__ = ["Bounds", "Expectation", "Fluence", "Objective", "Overlap", "TimeAverage"]
