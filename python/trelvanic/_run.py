"""A propagation split in two: what is prepared once (the method, the save points, the
observables, the controls every member shares) and its execution for members.

``propagate`` prepares a run and executes it once; ``sweep`` prepares one run for all its
batches and executes it per batch.
"""

from __future__ import annotations

import copy
import os
from collections.abc import Callable, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from trelvanic import _blocks, _failures, _intake, _observables
from trelvanic._progress import time_monitor
from trelvanic._save_points import save_points
from trelvanic._stability import StepGuard
from trelvanic.methods import Method, Outputs, method_for

if TYPE_CHECKING:
    from trelvanic import _engine

# A Hermitian H(t) conserves the norm, and RK4 with a stable step changes it only by its
# truncation error (a little more for fields that jump between samples). A member whose norm
# grows by more than this fraction is taken to be unstable and stops the run, long before its
# norm could overflow. A stable RK4 step damps the norm instead (its error is a loss): a
# finished RK4 run that lost more than this fraction warns, with the dt that keeps the loss
# small. The drift of a finished run is on Result.norm_drift.
NORM_GROWTH_LIMIT = 1e-2

# More threads than the machine has logical CPUs could only compete for them (the engine's
# teams of up to one thread per member group or row chunk ran several times slower so), and
# results are the same for every thread count: larger requests are lowered to this.
THREAD_CAP = os.cpu_count() or 1


class Terms(NamedTuple):
    """What a run needs of its Hamiltonian: the engine's form, its symmetry blocks, the RK4
    step guard, whether it is Hermitian, and H0's values on the merged pattern."""

    engine: _engine.PreparedHamiltonian
    blocks: _blocks.SymmetryBlocks
    guard: StepGuard
    hermitian: bool
    h0: np.ndarray


class Controls(NamedTuple):
    """The samples (K, Bf, L) of a run's controls, and the form the method's engine call reads
    (checked as the method checks them before a run)."""

    samples: np.ndarray
    driving: np.ndarray


def stacked(fields: list[np.ndarray], members: int) -> np.ndarray:
    """(K, Bf, L): each control broadcast to the members that have fields of their own (Bf =
    ``members`` when any control is batched, else 1)."""
    field_members = members if any(u.ndim == 2 for u in fields) else 1
    samples = fields[0].shape[-1]
    return np.stack([np.broadcast_to(u, (field_members, samples)) for u in fields])


class PreparedRun:
    """The settings of a propagation, checked and converted once for any members.

    ``hamiltonian`` is the ControlHamiltonian the run belongs to (which rebuilds the run when
    it is unpickled, on a cluster's worker); ``steps`` the grid steps of the controls."""

    def __init__(
        self,
        hamiltonian: Any,
        terms: Terms,
        dt: Any,
        steps: int,
        *,
        save_every: int | None = None,
        save_times: Any = None,
        observables: Mapping[str, Any] | None = None,
        store_states: bool = False,
        threads: int | None = None,
        method: str | Method = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
    ) -> None:
        self.hamiltonian, self.terms, self.steps = hamiltonian, terms, steps
        self.dt = dt = _intake.time_step(dt)
        _intake.warn_short_run(dt, steps, terms.h0)
        self.observables = _observables.prepared(observables, terms.engine.dimension)
        self.store_states = _intake.flag("store_states", store_states)
        self.method = method_for(method, rtol, atol, max_step)
        if threads is not None:
            threads = _intake.thread_count(threads, THREAD_CAP)
        self.threads = threads
        self.times, self.saves = save_points(save_every, save_times, steps, dt, self.method)
        self._settings = {"save_every": save_every, "save_times": save_times,
                          "observables": observables, "store_states": self.store_states,
                          "threads": threads, "method": self.method}

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuilt, (self.hamiltonian, self.dt, self.steps, self._settings))

    def with_default_threads(self, threads: int) -> PreparedRun:
        """The same run on ``threads`` threads where none were chosen."""
        if self.threads is not None:
            return self
        run = copy.copy(self)
        run.threads = threads
        run._settings = {**self._settings, "threads": threads}
        return run

    def controls(self, samples: np.ndarray) -> Controls:
        """The controls (K, Bf, L) as the method reads them, after its checks of the step
        and the controls (RK4's stability scan)."""
        return Controls(samples, self.method._driving(self.terms.guard, self.dt, samples))

    def execute(self, psi: np.ndarray, controls: Controls, members: int,
                progress: bool = False) -> Outputs:
        """Run the ``members`` from psi (Bs, N), Bs = 1 or ``members``, under ``controls``:
        on the whole basis in one engine call, or on the symmetry blocks the members occupy,
        one call per set of blocks."""
        terms, method, dt, steps = self.terms, self.method, self.dt, self.steps
        samples, driving = controls
        field_members = samples.shape[1]
        operators = [o.operator for o in self.observables]

        def run(
            prepared: _engine.PreparedHamiltonian,
            psi: np.ndarray,
            group: np.ndarray | None,
            operators: list[_engine.SparseOperator],
            monitor: Callable[[float], None],
        ) -> Outputs:
            """One engine call of the members ``group`` (None: all) on ``prepared``."""
            own = driving if group is None or field_members == 1 else driving[:, group]
            return method._run(
                prepared, psi, own, dt=dt, steps=steps, times=self.times, saves=self.saves,
                operators=operators, store_states=self.store_states, threads=self.threads,
                monitor=monitor, norm_bound=NORM_GROWTH_LIMIT if terms.hermitian else np.inf,
            )

        monitor, bar = time_monitor(progress, steps, dt)
        try:
            groups = terms.blocks.groups(psi)
            if groups is None:
                outputs = run(terms.engine, psi, None, operators, monitor)
            else:
                outputs = _blocks.propagate_groups(
                    groups, run, psi, members, [o.csr for o in self.observables],
                    len(self.times), self.store_states, monitor, steps,
                )
            monitor(float(steps))
        except _failures.ENGINE_FAILURES as error:
            raise method._failure(error, dt, steps) from None
        finally:
            if bar is not None:
                bar.close()
        if terms.hermitian:
            method._after_run(terms.guard, dt, steps, psi, outputs[0], samples,
                              NORM_GROWTH_LIMIT)
        return outputs

    def expectations(self, raw: list[np.ndarray],
                     weights: np.ndarray | None) -> dict[str, np.ndarray]:
        """⟨O⟩ by the observables' names from the engine's (B, T) values: real for a
        Hermitian O, and Σ_b weights[b]·⟨O⟩_b where there are weights."""
        expectations = {}
        for observable, values in zip(self.observables, raw, strict=True):
            if observable.hermitian:
                values = values.real.copy()
            if weights is not None:
                values = _observables.weighted_sum(weights, values)
            expectations[observable.name] = values
        return expectations


def _rebuilt(hamiltonian: Any, dt: float, steps: int, settings: dict[str, Any]) -> PreparedRun:
    """A PreparedRun prepared again from its settings (the engine's objects do not pickle)."""
    return hamiltonian._prepared_run(dt, steps, settings)
