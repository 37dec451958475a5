"""Gradients of objectives of a run with respect to every control sample, by the adjoint of
the propagation: one forward and one backward pass through the engine, whatever the number of
samples."""

from __future__ import annotations

from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import numpy as np
import scipy.sparse as sp

from trelvanic import _engine, _failures, _intake, _spline, objectives
from trelvanic._progress import time_monitor
from trelvanic._run import NORM_GROWTH_LIMIT, THREAD_CAP
from trelvanic._run_inputs import Ensemble
from trelvanic.methods import Dop853, Method, Rk4, method_for

if TYPE_CHECKING:
    from trelvanic._control import ControlHamiltonian


class Rk4Adjoint:
    """The exact discrete adjoint of the RK4 propagation on the half-step grid: the gradient of
    the very numbers ``propagate(method="rk4")`` returns, to rounding.

    A forward pass keeps the state every ≈√(steps/4) steps; the backward pass recomputes one
    such segment's stage arguments at a time from its checkpoint and runs the adjoint steps
    back through it. Memory holds about 4·√steps states, the time is about four forward runs.
    """

    name = "rk4"

    def failure(self, error: _failures.EngineFailure, dt: float,
                steps: int) -> FloatingPointError:
        """The engine's failure in the words of the forward run's."""
        return _failures.worded(error, dt=dt, steps=steps, max_step=np.inf)

    def run(
        self,
        terms: ControlHamiltonian,
        psi: np.ndarray,
        stacked: np.ndarray,
        dt: float,
        save_steps: np.ndarray,
        source: Callable[[int, int, np.ndarray], np.ndarray],
        threads: int | None,
        monitor: Callable[[float], None],
    ) -> np.ndarray:
        terms._guard.check_rk4_step(dt, stacked)
        return _engine.rk4_gradient(  # type: ignore[no-any-return]
            terms._engine, psi, stacked, dt=dt, save_steps=save_steps, source=source,
            threads=threads, monitor=monitor, norm_bound=NORM_GROWTH_LIMIT,
        )


class Dop853Adjoint:
    """The continuous adjoint of an adaptive run: accurate to the tolerance, through the
    not-a-knot cubic spline of the samples.

    The adjoint state λ obeys the same equation as ψ backwards in time (H Hermitian), with a
    jump by the objective's derivative at each of its save points; conj(λ) is propagated
    forwards under conj(H) of the reversed spline by the adaptive method itself. The
    derivative with respect to the spline, Im⟨λ(t)|V_k|ψ(t)⟩, is integrated on every knot
    interval by Gauss-Legendre quadrature (six nodes), with ψ and λ from the method's dense
    output, and carried to the samples through the spline's linear map (its transpose).
    Memory: a checkpoint of ψ every ≈√(L/6) intervals and the states at the nodes of one such
    stretch, recomputed from its checkpoint.
    """

    _NODES = 6

    def __init__(self, interaction_picture: bool, rtol: float, atol: float,
                 max_step: float) -> None:
        self.name = "dop853_interaction" if interaction_picture else "dop853"
        self.interaction_picture = interaction_picture
        self.rtol, self.atol, self.max_step = rtol, atol, max_step

    def failure(self, error: _failures.EngineFailure, dt: float,
                steps: int) -> FloatingPointError:
        """The engine's failure in the words of the forward run's."""
        return _failures.worded(error, dt=None, steps=steps, max_step=self.max_step)

    def run(
        self,
        terms: ControlHamiltonian,
        psi: np.ndarray,
        stacked: np.ndarray,
        dt: float,
        save_steps: np.ndarray,
        source: Callable[[int, int, np.ndarray], np.ndarray],
        threads: int | None,
        monitor: Callable[[float], None],
    ) -> np.ndarray:
        K, field_members, L = stacked.shape
        h = dt / 2
        intervals = L - 1
        members = max(psi.shape[0], field_members)
        n = psi.shape[1]
        pieces = _engine.spline_pieces(stacked.reshape(K * field_members, L)).reshape(
            K, field_members, intervals, 4)
        # conj(λ) runs forwards in s = T − t: under conj(H), the spline reversed in time.
        c0, c1, c2, c3 = np.moveaxis(pieces[:, :, ::-1], -1, 0)
        reversed_pieces = np.ascontiguousarray(
            np.stack([-c0, 3 * c0 + c1, -3 * c0 - 2 * c1 - c2, c0 + c1 + c2 + c3], axis=-1))
        indptr, indices, h0, *values = terms._arrays
        couplings = [terms._COUPLING_SIGN * v for v in values]
        conjugate = _engine.PreparedHamiltonian(
            indptr, indices, np.conj(h0), np.conj(np.stack(couplings)).astype(np.complex128))
        V = [sp.csr_array((v, indices, indptr), shape=(n, n)) for v in couplings]
        nodes, node_weights = np.polynomial.legendre.leggauss(self._NODES)
        nodes, node_weights = (nodes + 1) / 2, node_weights / 2
        basis = _spline.hermite_basis(nodes) * node_weights * h  # (4, nodes)

        def propagate(prepared: Any, start: np.ndarray, coefficients: np.ndarray,
                      times: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            """(final state, states at times) of a run over the given intervals."""
            span = coefficients.shape[2] * h
            out = _engine.propagate_dop853_pieces(
                prepared, start, np.ascontiguousarray(coefficients), sample_spacing=h,
                save_times=np.minimum(times, span), t_end=span, store_states=True,
                threads=threads, norm_bound=NORM_GROWTH_LIMIT, rtol=self.rtol, atol=self.atol,
                interaction_picture=self.interaction_picture, max_step=self.max_step)
            states = out.states
            assert states is not None
            return out.final_state, states

        # Breakpoints on the knots: every checkpoint stretch's ends and the save points.
        stretch = max(1, int(np.ceil(np.sqrt(intervals / self._NODES))))
        starts = np.arange(0, intervals, stretch)
        checkpoints = propagate(terms._engine, psi, pieces, starts * h)[1]
        save_knots = 2 * np.asarray(save_steps, dtype=np.int64)
        next_save = len(save_knots) - 1
        lam = np.zeros((members, n), dtype=np.complex128)
        dvalues = np.zeros((K, field_members, L))
        dslopes = np.zeros((K, field_members, L))
        for first in starts[::-1]:
            last = min(intervals, first + stretch)
            count = last - first
            # ψ at the nodes of every interval of the stretch and at its knots.
            node_times = ((np.arange(count)[:, None] + nodes) * h).ravel()
            knot_times = np.arange(1, count + 1) * h
            times = np.sort(np.concatenate([node_times, knot_times]))
            _, states = propagate(terms._engine, checkpoints[:, first // stretch],
                                  pieces[:, :, first:last], times)
            order = np.argsort(np.concatenate([node_times, knot_times]), kind="stable")
            placed = np.empty_like(states)
            placed[:, order] = states
            psi_nodes = placed[:, :node_times.size].reshape(members, count, self._NODES, n)
            psi_knots = placed[:, node_times.size:]
            # Back through the stretch between the save points inside it, λ jumping at them.
            inside = save_knots[(save_knots > first) & (save_knots < last)]
            ends = np.concatenate([[last], inside[::-1], [first]])
            for b, a in zip(ends[:-1], ends[1:], strict=True):
                if next_save >= 0 and save_knots[next_save] == b:
                    lam = lam + source(next_save, 0, psi_knots[:, b - first - 1])
                    next_save -= 1
                # The nodes of intervals b − 1, …, a in the reversed time from knot b.
                j = np.arange(b - 1, a - 1, -1)
                reverse_times = ((b - j)[:, None] - nodes[::-1]).ravel() * h
                final, back = propagate(conjugate, np.conj(lam),
                                        reversed_pieces[:, :, intervals - b:intervals - a],
                                        reverse_times)
                lam = np.conj(final)
                # λ at the nodes of intervals a … b − 1, in time order.
                lam_nodes = np.conj(back).reshape(members, b - a, self._NODES, n)[:, ::-1, ::-1]
                psi_here = psi_nodes[:, a - first:b - first]
                for k in range(K):
                    applied = (V[k] @ psi_here.reshape(-1, n).T).T.reshape(psi_here.shape)
                    g = np.einsum("bpqn,bpqn->bpq", lam_nodes.conj(), applied).imag
                    moments = g @ basis.T  # (B, intervals, 4): h00, h10, h01, h11
                    if field_members == 1:
                        moments = np.einsum("bpc->pc", moments)[None]
                    dvalues[k, :, a:b] += moments[..., 0]
                    dslopes[k, :, a:b] += moments[..., 1]
                    dvalues[k, :, a + 1:b + 1] += moments[..., 2]
                    dslopes[k, :, a + 1:b + 1] += moments[..., 3]
            monitor(float(intervals - first) / 2)
        if next_save >= 0 and save_knots[next_save] == 0:
            source(next_save, 0, checkpoints[:, 0])
        return _spline.samples_transpose(dvalues, dslopes)


def _adjoint_of(method: Method) -> Rk4Adjoint | Dop853Adjoint:
    """The adjoint of a method of ``trelvanic.methods``, with the method's options."""
    if isinstance(method, Rk4):
        return Rk4Adjoint()
    if isinstance(method, Dop853):
        return Dop853Adjoint(method.interaction_picture, method.rtol, method.atol,
                             method.max_step)
    raise ValueError(f"method {method!r} has no adjoint; gradients take Rk4 and Dop853")


def _method(method: Any, rtol: Any, atol: Any, max_step: Any) -> Rk4Adjoint | Dop853Adjoint:
    if isinstance(method, (Rk4Adjoint, Dop853Adjoint)):
        return method
    return _adjoint_of(method_for(method, rtol, atol, max_step))


def gradient(
    terms: ControlHamiltonian,
    psi0: Any,
    controls: list[tuple[str, Any]],
    dt: float,
    objective: objectives.Objective,
    *,
    weights: Any = None,
    method: Any = "rk4",
    rtol: float | None = None,
    atol: float | None = None,
    max_step: float | None = None,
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
    adjoint = _method(method, rtol, atol, max_step)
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
        threads = _intake.thread_count(threads, THREAD_CAP)
    names = terms._names
    control_terms = objective._control_terms()
    for _, penalty in control_terms:
        penalty._names(names)

    # Where the objective reads the states, and what it reads there.
    readings: dict[int, list[tuple[float, objectives._Measure]]] = {}
    for coefficient, term in objective._state_terms():
        measure = term._prepare(n, members)
        points, factors = term._points(dt, steps)
        for step, factor in zip(points.tolist(), factors.tolist(), strict=True):
            readings.setdefault(step, []).append((coefficient * factor, measure))
    save_steps = np.array(sorted(readings), dtype=np.int64)
    value = 0.0

    def source(save_index: int, first: int, states: np.ndarray) -> np.ndarray:
        """The objective's derivative at a save point for members [first, first + b)."""
        nonlocal value
        total = np.zeros_like(states)
        w = member_weights[first:first + len(states)]
        for factor, measure in readings[int(save_steps[save_index])]:
            q, dq = measure(states, first)
            value += factor * float(w @ q)
            total += (factor * w)[:, None] * dq
        return total

    psi = ensemble.psi.reshape(-1, n)
    field_members = members if any(u.ndim == 2 for u in fields) else 1
    stacked = np.stack([np.broadcast_to(u, (field_members, samples)) for u in fields])
    monitor, bar = time_monitor(progress, steps, dt)
    try:
        if readings:
            raw = adjoint.run(terms, psi, stacked, dt, save_steps, source, threads, monitor)
        else:  # penalties alone: nothing to propagate
            raw = np.zeros_like(stacked)
        monitor(float(steps))
    except _failures.ENGINE_FAILURES as error:
        raise adjoint.failure(error, dt, steps) from None
    finally:
        if bar is not None:
            bar.close()

    grads = {}
    for k, (name, u) in enumerate(zip(names, fields, strict=True)):
        g = raw[k] if u.ndim == 2 else np.einsum("bl->l", raw[k])
        grads[name] = g
    for coefficient, penalty in control_terms:
        for name in penalty._names(names):
            u = fields[names.index(name)]
            p, dp = penalty._penalty(name, u, dt)
            if u.ndim == 2:
                value += coefficient * float(member_weights @ p)
                grads[name] = grads[name] + coefficient * member_weights[:, None] * dp
            else:
                value += coefficient * float(p)
                grads[name] = grads[name] + coefficient * dp
    return value, grads
