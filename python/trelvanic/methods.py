"""Integration methods as objects: what a scheme needs, checks and reports, in one class each.

``propagate(..., method=...)`` and ``sweep`` take a method by name, as before ("rk4",
"dop853", "dop853_interaction"), or as one of these objects, which carry their own options:

>>> from trelvanic.methods import Dop853
>>> method = Dop853(interaction_picture=True, rtol=1e-10)
>>> H.propagate(psi0, Ex, Ey, dt, method=method)  # doctest: +SKIP

A method owns its name (``Result.method``), the validation of its options, its rule for save
points, its engine call and counters, its part of a sweep store's fingerprint, and the checks
and warnings around a run (RK4's step check before it and damping warning after it).
"""

from __future__ import annotations

from collections.abc import Callable
from functools import partial
from typing import Any

import numpy as np

from trelvanic import _engine, _failures, _intake
from trelvanic._rk4_damping import warn_if_damped
from trelvanic._stability import StepGuard
from trelvanic._warnings import warn

__all__ = ["Dop853", "Method", "Rk4", "method_for"]

# The adaptive methods' tolerances when none are given.
DEFAULT_RTOL = 1e-8
DEFAULT_ATOL = 1e-10

# What an engine call returns: the final states (b, n), the norms (b, T), ⟨ψ|O|ψ⟩ (b, T) of
# each observable, the states (b, T, n) or None, and the counters.
Outputs = tuple[np.ndarray, np.ndarray, list[np.ndarray], np.ndarray | None, dict[str, int]]


def _outputs(record: _engine.RunRecord) -> Outputs:
    """(final state, norms, expect, states, counters) of an engine run."""
    counters = {"steps": record.steps, "rejected_steps": record.rejected_steps,
                "h_applications": record.h_applications}
    return record.final_state, record.norms, record.expect, record.states, counters

_OPTIONS = ("rtol", "atol", "max_step")


def _checked_options(rtol: Any, atol: Any, max_step: Any) -> tuple[float, float, float]:
    """rtol, atol and max_step checked, the defaults where None."""
    return (
        DEFAULT_RTOL if rtol is None else _intake.positive_float("rtol", rtol),
        DEFAULT_ATOL if atol is None else _intake.positive_float("atol", atol),
        np.inf if max_step is None else _intake.longest_step(max_step),
    )


def _listed(names: list[str]) -> str:
    """'a', 'a and b', 'a, b and c'."""
    return " and ".join([", ".join(names[:-1]), names[-1]] if len(names) > 1 else names)


class Method:
    """The base of the integration methods; use :class:`Rk4` or :class:`Dop853`.

    A method is immutable, compares equal to another of the same options, and pickles."""

    __slots__ = ()

    @property
    def name(self) -> str:
        """The method's name, as ``Result.method`` and ``propagate(method=...)`` spell it."""
        raise NotImplementedError

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"a {type(self).__name__} is immutable; build a new one instead")

    def _options(self) -> tuple[Any, ...]:
        return ()

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, Method)
        return self._options() == other._options()

    def __hash__(self) -> int:
        return hash((type(self), self._options()))

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self)._rebuilt, self._options())

    @classmethod
    def _rebuilt(cls, *options: Any) -> Method:
        return cls(*options)

    # What a run asks of its method (the package's own use; not part of the public API).

    def _given_options(self, given: list[str]) -> None:
        """Refuse or warn about tolerances passed beside this method."""
        raise NotImplementedError

    def _save_steps(self, times: np.ndarray, in_steps: np.ndarray, on_grid: np.ndarray,
                    dt: float) -> tuple[np.ndarray, np.ndarray]:
        """The save points (times, steps) for save times within the run: ``in_steps`` are
        the times in units of dt, ``on_grid`` whether each is a grid step to rounding. The
        steps are int64 where every time lies on the grid, else the times in units of dt."""
        nearest = np.rint(in_steps)
        if np.all(on_grid):
            return times, nearest.astype(np.int64)
        return times, in_steps

    def _driving(self, guard: StepGuard, dt: float, stacked: np.ndarray) -> np.ndarray:
        """The controls as the engine call reads them, from the samples (K, Bf, L), after
        what the method checks of the step and the controls before a run."""
        raise NotImplementedError

    def _run(self, prepared: _engine.PreparedHamiltonian, psi: np.ndarray,
             driving: np.ndarray, *, dt: float, steps: int, times: np.ndarray,
             saves: np.ndarray, operators: list[_engine.SparseOperator], store_states: bool,
             threads: int | None, monitor: Callable[[float], None],
             norm_bound: float) -> Outputs:
        """One engine call of the members of ``psi`` under ``driving`` (their rows of it)."""
        raise NotImplementedError

    def _after_run(self, guard: StepGuard, dt: float, steps: int, psi: np.ndarray,
                   final: np.ndarray, stacked: np.ndarray, limit: float) -> None:
        """What the method says about a finished run of a Hermitian H."""

    def _failure(self, error: _failures.EngineFailure, dt: float,
                 steps: int) -> FloatingPointError:
        """The engine's failure of a run in the words users read (an adaptive method names
        the time of a failure, a method on the grid its step)."""
        return _failures.worded(error, dt=None, steps=steps, max_step=np.inf)

    def _fingerprint(self) -> dict[str, tuple[list[Any], str]]:
        """The method's part of a sweep store's fingerprint: name -> (parts, readable)."""
        raise NotImplementedError


class Rk4(Method):
    """Classic fixed-step RK4 on the grid of samples: step s of length dt reads the samples
    2s, 2s+1 and 2s+2 (its start, midpoint and end).

    Before a run of a Hermitian H it refuses a step that is unstable at every sample and
    warns where it may be unstable at some; after the run it warns when RK4's damping cost a
    member more than 1 % of its norm. Save times must lie on the grid."""

    __slots__ = ()

    @property
    def name(self) -> str:
        return "rk4"

    def __repr__(self) -> str:
        return "Rk4()"

    @classmethod
    def _named(cls, rtol: Any, atol: Any, max_step: Any) -> Rk4:
        """Rk4 by its name, with whatever tolerances were given beside the name."""
        _checked_options(rtol, atol, max_step)
        given = [name for name, value in zip(_OPTIONS, (rtol, atol, max_step), strict=True)
                 if value is not None]
        method = cls()
        if given:
            method._given_options(given)
        return method

    def _given_options(self, given: list[str]) -> None:
        names = _listed(given)
        warn(
            f"{names} {'has' if len(given) == 1 else 'have'} no effect with method='rk4', "
            "which steps the fixed grid without error control; they set the adaptive steps of "
            "method='dop853' and 'dop853_interaction'",
            UserWarning,
        )

    def _save_steps(self, times: np.ndarray, in_steps: np.ndarray, on_grid: np.ndarray,
                    dt: float) -> tuple[np.ndarray, np.ndarray]:
        if not np.all(on_grid):
            i = int(np.argmin(on_grid))
            below = int(np.floor(in_steps[i]))
            raise ValueError(
                f"save_times[{i}] = {float(times[i])!r} is not on the RK4 grid of dt = {dt!r}: the "
                f"nearest grid times are {below * dt!r} (step {below}) and "
                f"{(below + 1) * dt!r} (step {below + 1}); RK4 saves at whole steps only (an "
                "adaptive method saves at any time)"
            )
        saves = np.rint(in_steps).astype(np.int64)
        if np.any(np.diff(saves) <= 0):
            i = int(np.argmin(np.diff(saves) > 0))
            raise ValueError(
                f"save_times[{i}] and save_times[{i + 1}] fall on the same RK4 step {saves[i]}"
            )
        return saves * dt, saves

    def _driving(self, guard: StepGuard, dt: float, stacked: np.ndarray) -> np.ndarray:
        guard.check_rk4_step(dt, stacked)
        return stacked

    def _run(self, prepared: _engine.PreparedHamiltonian, psi: np.ndarray,
             driving: np.ndarray, *, dt: float, steps: int, times: np.ndarray,
             saves: np.ndarray, operators: list[_engine.SparseOperator], store_states: bool,
             threads: int | None, monitor: Callable[[float], None],
             norm_bound: float) -> Outputs:
        record = _engine.propagate_rk4(
            prepared, psi, driving, dt=dt, save_steps=saves, observables=operators,
            store_states=store_states, threads=threads, monitor=monitor, norm_bound=norm_bound,
        )
        return _outputs(record)

    def _after_run(self, guard: StepGuard, dt: float, steps: int, psi: np.ndarray,
                   final: np.ndarray, stacked: np.ndarray, limit: float) -> None:
        def largest_norm() -> float:
            return float(np.max(guard.upper_bounds(stacked)))

        warn_if_damped(dt, steps, psi, final, limit, largest_norm)

    def _failure(self, error: _failures.EngineFailure, dt: float,
                 steps: int) -> FloatingPointError:
        return _failures.worded(error, dt=dt, steps=steps, max_step=np.inf)

    def _fingerprint(self) -> dict[str, tuple[list[Any], str]]:
        # No max_step entry: the fingerprints of RK4 sweeps stay those of the stores they
        # wrote before the adaptive methods had one.
        return {"method": (["rk4"], repr("rk4")), "rtol, atol": ([None], "None")}


class Dop853(Method):
    """The adaptive Dormand–Prince 8(5,3) method with error control; it reads each control
    between samples through the not-a-knot cubic spline of its samples.

    Parameters
    ----------
    interaction_picture : bool
        Take each step in the interaction picture of D, the real part of H0's diagonal
        ("dop853_interaction"): the fast phases of the levels are then exact, and only the
        couplings are left to the integrator. Default False ("dop853").
    rtol, atol : float, optional
        The relative and absolute tolerance of each step (default 1e-8 and 1e-10).
    max_step : float, optional
        The longest step, > 0, in the units of dt (default: no bound).

    Notes
    -----
    See :meth:`trelvanic.Hamiltonian.propagate` for what the tolerances bound and which
    method suits which problem.
    """

    __slots__ = ("interaction_picture", "rtol", "atol", "max_step")
    interaction_picture: bool
    rtol: float
    atol: float
    max_step: float

    def __init__(self, interaction_picture: bool = False, rtol: float | None = None,
                 atol: float | None = None, max_step: float | None = None) -> None:
        set_slot = object.__setattr__
        set_slot(self, "interaction_picture",
                 _intake.flag("interaction_picture", interaction_picture))
        for name, value in zip(_OPTIONS, _checked_options(rtol, atol, max_step), strict=True):
            set_slot(self, name, value)

    @property
    def name(self) -> str:
        return "dop853_interaction" if self.interaction_picture else "dop853"

    def _options(self) -> tuple[Any, ...]:
        return (self.interaction_picture, self.rtol, self.atol, self.max_step)

    def __repr__(self) -> str:
        return (f"Dop853(interaction_picture={self.interaction_picture!r}, rtol={self.rtol!r}, "
                f"atol={self.atol!r}, max_step={self.max_step!r})")

    def _given_options(self, given: list[str]) -> None:
        names = _listed(given)
        raise TypeError(
            f"{names} given both in method={self!r} and as argument{'s' if len(given) > 1 else ''}"
            f"; pass {'them' if len(given) > 1 else 'it'} in the method only, e.g. "
            f"Dop853({given[0]}=...)"
        )

    def _driving(self, guard: StepGuard, dt: float, stacked: np.ndarray) -> np.ndarray:
        # The engine builds the spline of the samples itself.
        return stacked

    def _run(self, prepared: _engine.PreparedHamiltonian, psi: np.ndarray,
             driving: np.ndarray, *, dt: float, steps: int, times: np.ndarray,
             saves: np.ndarray, operators: list[_engine.SparseOperator], store_states: bool,
             threads: int | None, monitor: Callable[[float], None],
             norm_bound: float) -> Outputs:
        record = _engine.propagate_dop853(
            prepared, psi, driving, sample_spacing=dt / 2, save_times=times, t_end=steps * dt,
            observables=operators, store_states=store_states, threads=threads, monitor=monitor,
            norm_bound=norm_bound, rtol=self.rtol, atol=self.atol,
            interaction_picture=self.interaction_picture, max_step=self.max_step,
        )
        return _outputs(record)

    def _failure(self, error: _failures.EngineFailure, dt: float,
                 steps: int) -> FloatingPointError:
        return _failures.worded(error, dt=None, steps=steps, max_step=self.max_step)

    def _fingerprint(self) -> dict[str, tuple[list[Any], str]]:
        tolerances = (self.rtol, self.atol)
        return {
            "method": ([self.name], repr(self.name)),
            "rtol, atol": ([tolerances], repr(tolerances)),
            "max_step": ([self.max_step], repr(self.max_step)),
        }


_BY_NAME: dict[str, Callable[..., Method]] = {
    "rk4": Rk4._named,
    "dop853": partial(Dop853, False),
    "dop853_interaction": partial(Dop853, True),
}


def method_for(method: str | Method, rtol: Any = None, atol: Any = None,
               max_step: Any = None) -> Method:
    """The Method of ``propagate``'s arguments: a name ("rk4", "dop853",
    "dop853_interaction") with the tolerances given beside it, or a Method, which carries its
    own (tolerances given beside a :class:`Dop853` too are refused; beside RK4, which has
    none, they warn that they have no effect)."""
    if isinstance(method, Method):
        given = [name for name, value in zip(_OPTIONS, (rtol, atol, max_step), strict=True)
                 if value is not None]
        if given:
            method._given_options(given)
        return method
    if not isinstance(method, str) or method not in _BY_NAME:
        choices = ", ".join(map(repr, _BY_NAME))
        raise ValueError(
            f"method must be one of {choices}, got {method!r} (or a trelvanic.methods.Method: "
            "Rk4() or Dop853(...))"
        )
    return _BY_NAME[method](rtol, atol, max_step)
