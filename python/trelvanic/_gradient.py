"""Gradients of objectives of a run with respect to every control sample, by the adjoint of
the propagation: one forward and one backward pass through the engine, whatever the number of
samples."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np

from trelvanic import _engine, _intake, objectives
from trelvanic._hamiltonian import (
    _NORM_GROWTH_LIMIT,
    _THREAD_CAP,
    Ensemble,
    _default_threads,
    _progress_monitor,
)

if TYPE_CHECKING:
    from trelvanic._hamiltonian import ControlledTerms


class Rk4Adjoint:
    """The exact discrete adjoint of the RK4 propagation on the half-step grid: the gradient of
    the very numbers ``propagate(method="rk4")`` returns, to rounding.

    A forward pass keeps the state every ≈√(steps/4) steps; the backward pass recomputes one
    such segment's stage arguments at a time from its checkpoint and runs the adjoint steps
    back through it. Memory holds about 4·√steps states, the time is about four forward runs.
    """

    name = "rk4"

    def save_steps(self, points: np.ndarray) -> np.ndarray:
        return points

    def run(
        self,
        terms: ControlledTerms,
        psi: np.ndarray,
        stacked: np.ndarray,
        dt: float,
        save_steps: np.ndarray,
        source: Callable[[int, np.ndarray], np.ndarray],
        threads: int,
        monitor: Callable[[float], None],
    ) -> np.ndarray:
        terms._guard.check_rk4_step(dt, stacked)
        return _engine.rk4_gradient(  # type: ignore[no-any-return]
            terms._engine, psi, stacked, dt, save_steps, source, threads, monitor,
            _NORM_GROWTH_LIMIT,
        )


def _method(method: Any) -> Rk4Adjoint:
    if isinstance(method, Rk4Adjoint):
        return method
    if method == "rk4":
        return Rk4Adjoint()
    raise ValueError(
        f"gradient supports method 'rk4' (the exact discrete adjoint of its steps), got "
        f"{method!r}"
    )


def gradient(
    terms: ControlledTerms,
    psi0: Any,
    controls: list[tuple[str, Any]],
    dt: float,
    objective: objectives.Objective,
    *,
    weights: Any = None,
    method: Any = "rk4",
    threads: int | None = None,
    progress: bool = False,
) -> tuple[float, dict[str, np.ndarray]]:
    """(J, {name: dJ/du}) of the run ``propagate`` would make with the same arguments: the
    gradient of each control has the control's own shape."""
    if not isinstance(objective, objectives.Objective):
        raise TypeError(
            "objective must be a trelvanic.objectives.Objective (Expectation, Overlap, "
            f"TimeAverage, Fluence, Bounds or a sum of them), not {type(objective).__name__}"
        )
    if not terms.hermitian:
        raise ValueError(
            "gradient needs a Hermitian H(t): its adjoint is the propagation backwards under "
            "the same H(t)"
        )
    adjoint = _method(method)
    n = terms.dimension
    ensemble = Ensemble(n, psi0, controls)
    fields, samples, steps, members = (
        ensemble.fields, ensemble.samples, ensemble.steps, ensemble.members,
    )
    dt = _intake.time_step(dt)
    member_weights = ensemble.normalised_weights(weights)
    if member_weights is None:
        member_weights = np.full(members, 1.0 / members)
    progress = _intake.flag("progress", progress)
    if threads is not None:
        threads = _intake.thread_count(threads, _THREAD_CAP)
    names = terms._names
    control_terms = objective._control_terms()
    for _, term in control_terms:
        term._names(names)

    # Where the objective reads the states, and what it reads there.
    readings: dict[int, list[tuple[float, objectives._Measure]]] = {}
    for coefficient, term in objective._state_terms():
        measure = term._prepare(n, members)
        points, factors = term._points(dt, steps)
        for step, factor in zip(points.tolist(), factors.tolist(), strict=True):
            readings.setdefault(step, []).append((coefficient * factor, measure))
    save_steps = adjoint.save_steps(np.array(sorted(readings), dtype=np.int64))
    value = 0.0

    def source(save_index: int, states: np.ndarray) -> np.ndarray:
        nonlocal value
        total = np.zeros_like(states)
        for factor, measure in readings[int(save_steps[save_index])]:
            q, dq = measure(states)
            value += factor * float(member_weights @ q)
            total += (factor * member_weights)[:, None] * dq
        return total

    psi = ensemble.psi.reshape(-1, n)
    field_members = members if any(u.ndim == 2 for u in fields) else 1
    stacked = np.stack([np.broadcast_to(u, (field_members, samples)) for u in fields])
    team = threads or _intake.thread_count(
        _default_threads("rk4", members, n, terms.nnz), _THREAD_CAP
    )
    monitor, bar = _progress_monitor(progress, steps, dt)
    try:
        raw = adjoint.run(terms, psi, stacked, dt, save_steps, source, team, monitor)
        monitor(float(steps))
    finally:
        if bar is not None:
            bar.close()

    grads = {}
    for k, (name, u) in enumerate(zip(names, fields, strict=True)):
        g = raw[k] if u.ndim == 2 else np.einsum("bl->l", raw[k])
        grads[name] = g
    for coefficient, term in control_terms:
        for name in term._names(names):
            u = fields[names.index(name)]
            p, dp = term._penalty(name, u, dt)
            if u.ndim == 2:
                value += coefficient * float(member_weights @ p)
                grads[name] = grads[name] + coefficient * member_weights[:, None] * dp
            else:
                value += coefficient * float(p)
                grads[name] = grads[name] + coefficient * dp
    return value, grads
