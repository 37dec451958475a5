"""The save points of a run: the grid steps (or times) at which its outputs are kept."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from trelvanic import _intake

if TYPE_CHECKING:
    from trelvanic.methods import Method


def _save_steps(steps: int, save_every: int | None) -> np.ndarray:
    if save_every is None:
        return np.unique(np.array([0, steps], dtype=np.int64))
    return np.unique(np.append(np.arange(0, steps + 1, save_every, dtype=np.int64), steps))


# Times within this many grid steps of a grid point count as on it (RK4 save times written as
# k * dt, or from np.linspace, differ from the grid by rounding only).
_GRID_TOLERANCE = 1e-9


def save_points(
    save_every: Any, save_times: Any, steps: int, dt: float, method: Method
) -> tuple[np.ndarray, np.ndarray]:
    """The save points of a run as (times, grid steps): the steps are int64 where every time
    lies on the grid, else the times in units of dt (float64). Which times a method can save
    at is the method's rule."""
    t_end = _intake.run_end(dt, steps)
    if save_times is None:
        every = None if save_every is None else _intake.positive_int("save_every", save_every)
        saves = _save_steps(steps, every)
        return saves * dt, saves
    if save_every is not None:
        raise ValueError("pass save_every or save_times, not both")
    times = _intake.real_array("save_times", save_times, (1,))
    if times.size == 0:
        raise ValueError("save_times is empty; it must hold at least one time")
    if np.any(np.diff(times) <= 0):
        raise ValueError("save_times must increase strictly")
    # The end of the run may come out an ulp above steps * dt when computed another way.
    if times[0] < 0 or times[-1] > t_end * (1 + 8 * np.finfo(float).eps):
        raise ValueError(
            f"save_times must lie within the run, [0, {t_end!r}] (steps · dt); they span "
            f"[{float(times[0])!r}, {float(times[-1])!r}]"
        )
    times = np.minimum(times, t_end)
    in_steps = times / dt
    nearest = np.rint(in_steps)
    on_grid = np.abs(in_steps - nearest) <= _GRID_TOLERANCE * np.maximum(1.0, nearest)
    return method._save_steps(times, in_steps, on_grid, dt)
