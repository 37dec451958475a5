"""Quantum-jump trajectories of a master equation, run as one batch on the engine.

Between jumps a trajectory follows dψ/dt = −i·H_eff(t)·ψ with the non-Hermitian
H_eff = H(t) − (i/2)·Σ_k L_k†L_k, whose norm falls; when ‖ψ‖² reaches a threshold r drawn
uniformly from (0, 1], jump k takes place with probability ‖L_k ψ‖² / Σ_j ‖L_j ψ‖², ψ becomes
L_k ψ normalised and a new threshold is drawn. The average of ⟨O⟩ over trajectories converges to
Tr(O·ρ(t)) of the master equation, with a standard error falling as 1/√trajectories.

The trajectories run together in windows of grid steps: every trajectory starts a window at the
grid step it has reached, with the samples of the controls from there (each member its own), and
its norm is read at every grid step of the window (for the adaptive methods from their
continuous extension). A jump is placed at the first grid step whose ‖ψ‖² lies at or below the
threshold, so jump times are located to within one grid step dt: the trajectories' average
differs from the master equation by O(Γ·dt) for jump rates Γ, besides the statistical error.
A trajectory that stops inside a window runs again to that step for its state there, so that no
state is kept at every step (with the adaptive methods that run takes its own steps, and its
state agrees with the first to the tolerance).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import scipy.sparse as sp

from trelvanic import _intake
from trelvanic._progress import time_monitor
from trelvanic._save_points import save_points
from trelvanic._result import Result
from trelvanic.methods import Rk4, method_for

if TYPE_CHECKING:
    from trelvanic._master import InitialState, MasterEquation

_DEFAULT_TRAJECTORIES = 500
# The states saved to find where trajectories stop inside a window are kept within this many
# bytes.
_WINDOW_BYTES = 1 << 27
# A window spans about this fraction of the shortest mean time between jumps, so that most
# trajectories cross it without a jump (a jump ends the window's useful part for its trajectory).
_WINDOW_JUMP_FRACTION = 0.5
_INTEGRATORS = ("rk4", "dop853", "dop853_interaction")


@dataclass(frozen=True, eq=False)
class JumpsResult(Result):
    """A :class:`Result` of quantum-jump trajectories: ``expect`` holds their means,
    ``final_state`` the mean of the final |ψ⟩⟨ψ| (N, N) and ``norm`` the trace, 1 (every
    trajectory is normalised after its jumps).

    Attributes
    ----------
    standard_error : dict of str to ndarray, shape (T,)
        The standard error of each mean in ``expect`` (the trajectories' standard deviation
        over √trajectories).
    trajectories : int
        The number of trajectories.
    jumps : ndarray of int64, shape (trajectories,)
        The jumps each trajectory took.
    """

    standard_error: dict[str, np.ndarray] = field(default_factory=dict)
    trajectories: int = 0
    jumps: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))


class Jumps:
    """Quantum-jump trajectories of a :class:`MasterEquation` (``method="jumps"``).

    Parameters
    ----------
    trajectories : int
        How many (default 500).
    seed : int, optional
        The seed of the random numbers: trajectory b draws from the b-th stream of
        ``numpy.random.SeedSequence(seed).spawn(trajectories)``, so that a run repeats bit for
        bit for a seed and the same number of trajectories, whatever the thread count.
    integrator : {"rk4", "dop853", "dop853_interaction"}
        The method that propagates the batch between jumps (default "dop853"); with the
        adaptive ones the batch shares one step-size sequence.
    rtol, atol, max_step : float, optional
        Of the adaptive integrators, as for ``Hamiltonian.propagate``.
    """

    name = "jumps"

    def __init__(self, trajectories: int = _DEFAULT_TRAJECTORIES, seed: int | None = None,
                 integrator: str = "dop853", rtol: float | None = None,
                 atol: float | None = None, max_step: float | None = None) -> None:
        self.trajectories = _intake.positive_int("trajectories", trajectories)
        if seed is not None and (isinstance(seed, bool) or not isinstance(seed, (int, np.integer))
                                 or seed < 0):
            raise TypeError(f"seed must be a non-negative integer or None, not {seed!r}")
        if integrator not in _INTEGRATORS:
            raise ValueError(f"integrator must be one of {_INTEGRATORS}, got {integrator!r}")
        # The method that runs the trajectories between jumps, its options checked here.
        self._forward = method_for(integrator, rtol, atol, max_step)
        self.seed, self.integrator = seed, integrator
        self.rtol, self.atol, self.max_step = rtol, atol, max_step

    def with_sampling(self, trajectories: int | None, seed: int | None) -> Jumps:
        """A copy with another number of trajectories or seed (None keeps this one's)."""
        return Jumps(self.trajectories if trajectories is None else trajectories,
                     self.seed if seed is None else seed, self.integrator,
                     self.rtol, self.atol, self.max_step)

    def _starts(self, initial: InitialState, streams: list[np.random.Generator]) -> np.ndarray:
        """The normalised initial state of every trajectory, drawn from ρ(0) = Σ w_b |ψ_b⟩⟨ψ_b|
        (the eigenvectors of a density matrix)."""
        if initial.matrix is not None:
            values, vectors = np.linalg.eigh(initial.matrix)
            if values.min() < -1e-10 * values.max():
                raise ValueError("rho0 must be positive semidefinite for method='jumps'")
            states, weights = vectors.T, np.clip(values, 0, None)
        else:
            assert initial.states is not None and initial.weights is not None
            states = initial.states
            weights = initial.weights * np.linalg.norm(states, axis=1) ** 2
        states = states / np.linalg.norm(states, axis=1)[:, None]
        cumulative = np.cumsum(weights / weights.sum())
        picks = [min(int(np.searchsorted(cumulative, g.random(), side="right")), len(states) - 1)
                 for g in streams]
        return np.array(states[picks], dtype=np.complex128)

    def run(self, me: MasterEquation, initial: InitialState, controls: list[tuple[str, Any]],
            dt: Any, named: list[tuple[str, sp.csr_array]], *, save_every: Any,
            save_times: Any, threads: Any, progress: Any) -> JumpsResult:
        """The trajectories' averages at the save points (grid steps only, as for "rk4")."""
        dt = _intake.time_step(dt)
        steps = (len(controls[0][1]) - 1) // 2
        times, saves = save_points(save_every, save_times, steps, dt, Rk4())
        n, count = me.dimension, self.trajectories
        streams = [np.random.default_rng(s)
                   for s in np.random.SeedSequence(self.seed).spawn(count)]
        psi = self._starts(initial, streams)
        threshold = np.array([1.0 - g.random() for g in streams])
        effective = me._effective_hamiltonian()
        window = self._window(me, dt, steps)
        operators = {f"observable {i}": O for i, (_, O) in enumerate(named)}
        hermitian = [_intake.is_hermitian(O) for _, O in named]
        values = [np.zeros((count, len(saves)), dtype=complex) for _ in named]
        for i, (_, O) in enumerate(named):
            values[i][:, 0] = np.einsum("bi,bi->b", psi.conj(), (O @ psi.T).T)
        position = np.zeros(count, dtype=np.int64)
        jumps = np.zeros(count, dtype=np.int64)
        counters = np.zeros(3, dtype=np.int64)
        monitor, bar = time_monitor(_intake.flag("progress", progress), steps, dt)
        options: dict[str, Any] = {"threads": threads, "method": self._forward, "weights": None,
                   "progress": False}
        try:
            while np.any(position < steps):
                active = np.flatnonzero(position < steps)
                span = min(window, int(np.max(steps - position[active])))
                out = effective._propagate(
                    psi[active], _window_controls(controls, position[active], span), dt,
                    save_every=1, save_times=None, observables=operators or None,
                    store_states=False, **options)
                counters += (out.steps, out.rejected_steps, out.h_applications)
                reach, jumped = self._record(active, out, span, steps, threshold, position,
                                             saves, values)
                assert out.final_state is not None
                ends = out.final_state.reshape(len(active), n)
                # Trajectories that stop inside the window (at a jump, or at the end of the
                # run) run again to that grid step, which gives their state there.
                short = np.flatnonzero(reach < span)
                if short.size:
                    ends[short], more = _states_at(effective, psi[active[short]],
                                                   position[active[short]], reach[short],
                                                   controls, dt, options)
                    counters += more
                position[active] += reach
                psi[active] = ends
                for b in active[jumped]:
                    jumps[b] += self._jump(b, psi, me, streams)
                    threshold[b] = 1.0 - streams[b].random()
                monitor(float(position.min()))
        finally:
            if bar is not None:
                bar.close()
        expect, errors = {}, {}
        for (name, _), h, v in zip(named, hermitian, values, strict=True):
            v = v.real if h else v
            expect[name] = v.mean(axis=0)
            errors[name] = v.std(axis=0, ddof=1) / np.sqrt(count) if count > 1 else 0 * v[0]
        unit = psi / np.linalg.norm(psi, axis=1)[:, None]
        return JumpsResult(
            times=times, save_steps=saves, norm=np.ones(len(saves)), initial_norm=1.0,
            final_state=unit.T @ unit.conj() / count, states=None, expect=expect, weights=None,
            dt=dt, method="jumps", steps=int(counters[0]), rejected_steps=int(counters[1]),
            h_applications=int(counters[2]), standard_error=errors, trajectories=count,
            jumps=jumps,
        )

    def _window(self, me: MasterEquation, dt: float, steps: int) -> int:
        """The grid steps of a window: a fraction of the shortest mean time between jumps,
        1/‖Σ L_k†L_k‖₂ (bounded by √(‖·‖₁‖·‖∞))."""
        G = abs(me._G)
        rate = float(np.sqrt(np.max(G.sum(axis=0), initial=0) * np.max(G.sum(axis=1), initial=0)))
        by_rate = steps if rate == 0 else int(_WINDOW_JUMP_FRACTION / (rate * dt))
        return max(1, min(steps, by_rate))

    @staticmethod
    def _record(active: np.ndarray, out: Result, span: int, steps: int, threshold: np.ndarray,
                position: np.ndarray, saves: np.ndarray,
                values: list[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
        """The grid steps each trajectory of the window advances (to its first jump or the
        window's end) and whether it jumps there; its save points on the way recorded."""
        norm2 = np.reshape(out.norm, (len(active), span + 1)) ** 2
        expects = [np.reshape(out.expect[f"observable {i}"], (len(active), span + 1))
                   for i in range(len(values))]
        limit = np.minimum(span, steps - position[active])
        k = np.arange(span + 1)
        crossed = (norm2 <= threshold[active, None]) & (k >= 1) & (k <= limit[:, None])
        jumped = crossed.any(axis=1)
        reach = np.where(jumped, np.argmax(crossed, axis=1), limit)
        for row, b in enumerate(active):
            start = position[b]
            first, last = np.searchsorted(saves, [start + 1, start + reach[row] + 1])
            at = saves[first:last] - start
            for v, e in zip(values, expects, strict=True):
                v[b, first:last] = e[row, at] / norm2[row, at]
        return reach, jumped

    @staticmethod
    def _jump(b: int, psi: np.ndarray, me: MasterEquation,
              streams: list[np.random.Generator]) -> int:
        """Trajectory b's jump: L_k with probability ‖L_k ψ‖² / Σ_j ‖L_j ψ‖², then ψ
        normalised; 1 if a jump took place (none where every ‖L_k ψ‖ is 0)."""
        weight = me.jumps.rates(psi[b])
        total = np.cumsum(weight)
        draw = streams[b].random()
        jumped = 0
        if total.size and total[-1] > 0:
            chosen = min(int(np.searchsorted(total, draw * total[-1], side="right")),
                         len(weight) - 1)
            psi[b] = me.jumps[chosen] @ psi[b]
            jumped = 1
        psi[b] /= np.linalg.norm(psi[b])
        return jumped


def _window_controls(controls: list[tuple[str, np.ndarray]], start: np.ndarray,
                     span: int) -> list[tuple[str, np.ndarray]]:
    """Each member's own samples of every control from its grid step ``start`` over ``span``
    steps (the last sample repeated past the end of the run)."""
    length = len(controls[0][1])
    local = np.minimum(2 * start[:, None] + np.arange(2 * span + 1), length - 1)
    return [(name, np.ascontiguousarray(u[local])) for name, u in controls]


def _states_at(effective: Any, psi: np.ndarray, start: np.ndarray, reach: np.ndarray,
               controls: list[tuple[str, np.ndarray]], dt: float,
               options: dict[str, Any]) -> tuple[np.ndarray, np.ndarray]:
    """The state of each member ``reach`` grid steps after its ``start`` (and the counters),
    from a run that saves states at those steps only, in chunks of members whose saved
    states stay within the memory budget."""
    targets = np.unique(reach)
    n = psi.shape[1]
    chunk = max(1, _WINDOW_BYTES // (16 * len(targets) * n))
    states = np.empty_like(psi)
    counters = np.zeros(3, dtype=np.int64)
    for begin in range(0, len(psi), chunk):
        part = slice(begin, begin + chunk)
        span = int(reach[part].max())
        own = targets[targets <= span]
        out = effective._propagate(psi[part], _window_controls(controls, start[part], span), dt,
                                   save_every=None, save_times=own * dt, observables=None,
                                   store_states=True, **options)
        assert out.states is not None
        saved = out.states.reshape(len(psi[part]), len(own), n)
        states[part] = saved[np.arange(len(saved)), np.searchsorted(own, reach[part])]
        counters += (out.steps, out.rejected_steps, out.h_applications)
    return states, counters
