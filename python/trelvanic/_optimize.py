"""Pulse optimisation: the objective of a run and its adjoint gradient handed to SciPy's
optimisers, over the control samples themselves or a few parameters that make them."""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import scipy.optimize

from trelvanic import _gradient, _intake, objectives, pulses
from trelvanic._control import ControlHamiltonian
from trelvanic._hamiltonian import Hamiltonian

# SciPy's methods that take bounds on the variables, and the option that limits the
# iterations of those that name it otherwise.
_ITERATION_OPTION = {"TNC": "maxfun"}
_BOUNDED_METHODS = {"L-BFGS-B", "TNC", "SLSQP", "Powell", "trust-constr", "Nelder-Mead", "COBYLA",
                    "COBYQA"}


class Parametrization:
    """Controls made from a few parameters x: ``controls(x)`` gives the samples of every
    control, ``jacobian(x)`` their derivatives, of shape (L, P) or (B, L, P) each.

    Without ``jacobian`` the derivatives of ``controls`` are taken by central differences
    (they need no propagation, only P pairs of calls of ``controls``).

    Parameters
    ----------
    x0 : array_like, shape (P,)
        The starting parameters.
    controls : callable
        x -> mapping of every control's name to its samples (L,) or (B, L).
    jacobian : callable, optional
        x -> mapping of every control's name to d samples / dx, (L, P) or (B, L, P).
    bounds : sequence of (lo, hi), optional
        Bounds on each parameter (None: none), for the optimisers that take bounds.
    """

    def __init__(
        self,
        x0: Any,
        controls: Callable[[np.ndarray], Mapping[str, Any]],
        jacobian: Callable[[np.ndarray], Mapping[str, Any]] | None = None,
        bounds: Sequence[Any] | None = None,
    ) -> None:
        self.x0 = _intake.real_array("x0", x0, (1,)).copy()
        if not callable(controls) or (jacobian is not None and not callable(jacobian)):
            raise TypeError("controls and jacobian must be callables of the parameters")
        self.controls = controls
        self.jacobian = jacobian if jacobian is not None else self._differences
        if bounds is not None and len(bounds) != len(self.x0):
            raise ValueError(f"bounds has {len(bounds)} pairs for {len(self.x0)} parameters")
        self.bounds = None if bounds is None else [
            objectives.checked_bound(f"parameter {i}", b) for i, b in enumerate(bounds)
        ]

    def _differences(self, x: np.ndarray) -> dict[str, np.ndarray]:
        columns: dict[str, list[np.ndarray]] = {}
        for p in range(len(x)):
            h = 1e-6 * max(1.0, abs(float(x[p])))
            up, down = x.copy(), x.copy()
            up[p] += h
            down[p] -= h
            plus, minus = self.controls(up), self.controls(down)
            for name in plus:
                diff = (np.asarray(plus[name], float) - np.asarray(minus[name], float)) / (2 * h)
                columns.setdefault(name, []).append(diff)
        return {name: np.stack(c, axis=-1) for name, c in columns.items()}

    @classmethod
    def of_pulse(
        cls,
        pulse: pulses.Field,
        parameters: Sequence[str],
        samples: Callable[[pulses.Field], Mapping[str, Any]],
        bounds: Sequence[Any] | None = None,
    ) -> Parametrization:
        """The named parameters of a pulse of :mod:`trelvanic.pulses` (or of a sum of
        pulses), the controls being ``samples(pulse)``.

        ``parameters`` name fields of the pulse ("amplitude", "center", "chirp"), of its
        envelope ("envelope.fwhm"), and for a sum of pulses of its i-th pulse ("1.center").
        ``samples`` turns a pulse into the controls, e.g.
        ``lambda p: dict(zip(("Ex", "Ey"), p.sample(dt, steps)))`` or
        ``lambda p: p.controls(dt, steps)``.
        """
        names = list(parameters)
        x0 = [float(_pulse_value(pulse, name)) for name in names]

        def controls(x: np.ndarray) -> Mapping[str, Any]:
            made = pulse
            for name, value in zip(names, x, strict=True):
                made = _with_value(made, name, float(value))
            return samples(made)

        return cls(x0, controls, bounds=bounds)


def _split(pulse: Any, name: str) -> tuple[Any, list[str], int | None]:
    path = name.split(".")
    if isinstance(pulse, pulses.PulseSum):
        if not path[0].isdigit() or int(path[0]) >= len(pulse.pulses):
            raise ValueError(
                f"parameter {name!r} of a sum of {len(pulse.pulses)} pulses must start with "
                "the pulse's index, e.g. '0.amplitude'"
            )
        return pulse.pulses[int(path[0])], path[1:], int(path[0])
    return pulse, path, None


def _pulse_value(pulse: Any, name: str) -> Any:
    target, path, _ = _split(pulse, name)
    for part in path:
        if not dataclasses.is_dataclass(target) or part not in {
            f.name for f in dataclasses.fields(target)
        }:
            raise ValueError(f"parameter {name!r}: {type(target).__name__} has no field {part!r}")
        target = getattr(target, part)
    return target


def _replaced(obj: Any, path: list[str], value: float) -> Any:
    if len(path) == 1:
        return dataclasses.replace(obj, **{path[0]: value})
    return dataclasses.replace(obj, **{path[0]: _replaced(getattr(obj, path[0]), path[1:], value)})


def _with_value(pulse: Any, name: str, value: float) -> Any:
    target, path, index = _split(pulse, name)
    changed = _replaced(target, path, value)
    if index is None:
        return changed
    parts = list(pulse.pulses)
    parts[index] = changed
    return pulses.PulseSum(tuple(parts))


@dataclass
class PulseOptimization:
    """What :func:`optimize_pulses` found.

    Attributes
    ----------
    controls : dict of str to ndarray
        The best controls.
    value : float
        The objective there (without the fluence and bound penalties the call added).
    success : bool
        Whether the optimiser reports convergence.
    message : str
        The optimiser's message.
    nit : int
        Its iterations.
    history : list of float
        What was optimised (the objective less the fluence and bound penalties) at the start
        and after every iteration.
    parameters : ndarray or None
        The best parameters, with a parametrization.
    """

    controls: dict[str, np.ndarray]
    value: float
    success: bool
    message: str
    nit: int
    history: list[float] = field(default_factory=list)
    parameters: np.ndarray | None = None


def optimize_pulses(
    G: Any,
    psi0: Any,
    controls: Mapping[str, Any] | None,
    dt: float,
    objective: objectives.Objective,
    *,
    maximize: bool = True,
    bounds: Mapping[str, Any] | None = None,
    fluence: float | None = None,
    maxiter: int = 100,
    method: str = "L-BFGS-B",
    parametrization: Parametrization | None = None,
    callback: Callable[[int, float, dict[str, np.ndarray]], Any] | None = None,
    progress: bool = False,
    weights: Any = None,
    threads: int | None = None,
    options: Mapping[str, Any] | None = None,
) -> PulseOptimization:
    """Optimise the controls of a run for an objective, with its exact RK4 gradient.

    Parameters
    ----------
    G : Hamiltonian or ControlHamiltonian
        The system (controls "Ex" and "Ey" for a Hamiltonian).
    psi0 : array_like, shape (N,) or (B, N)
        The initial state or members, as for ``propagate``.
    controls : mapping of str to array_like, shape (L,) or (B, L)
        The starting samples of every control (None with a parametrization).
    dt : float
        The RK4 step.
    objective : trelvanic.objectives.Objective
        What to maximise (``maximize=True``) or minimise.
    bounds : mapping of str to (lo, hi), optional
        Bounds on the samples of the named controls: the optimiser's own bounds for the
        methods that take them (L-BFGS-B, TNC, SLSQP, ...) on the samples, a quadratic
        :class:`~trelvanic.objectives.Bounds` penalty otherwise and with a parametrization.
    fluence : float, optional
        The weight λ of a :class:`~trelvanic.objectives.Fluence` penalty: J − λ·Σu²dt/2 is
        maximised (J + λ·… minimised).
    maxiter : int
        The optimiser's iteration limit.
    method : str
        Any gradient method of ``scipy.optimize.minimize`` (default L-BFGS-B).
    parametrization : Parametrization, optional
        Optimise its parameters instead of the samples; the chain rule through its Jacobian
        is done here.
    callback : callable, optional
        callback(iteration, value, controls) after every iteration; returning True stops.
    progress : bool
        A tqdm bar over the iterations.
    weights, threads
        As for ``propagate``.
    options : mapping, optional
        More options for the optimiser.

    Returns
    -------
    PulseOptimization
    """
    maximize = _intake.flag("maximize", maximize)
    maxiter = _intake.positive_int("maxiter", maxiter)
    if not isinstance(objective, objectives.Objective):
        raise TypeError(f"objective must be an Objective, not {type(objective).__name__}")
    if not isinstance(G, (Hamiltonian, ControlHamiltonian)):
        raise TypeError(f"G must be a Hamiltonian or a ControlHamiltonian, not {type(G).__name__}")
    names = G._names
    checked_bounds = {}
    for name, bound in (bounds or {}).items():
        if name not in names:
            raise ValueError(f"bounds names {name!r}, which is not a control of G "
                             f"({', '.join(map(repr, names))})")
        checked_bounds[name] = objectives.checked_bound(name, bound)
    penalties: objectives.Objective | int = 0
    if fluence is not None:
        penalties = _intake.positive_float("fluence", fluence) * objectives.Fluence()
    on_samples = parametrization is None and method in _BOUNDED_METHODS
    if checked_bounds and not on_samples:
        penalties = penalties + objectives.Bounds(checked_bounds) * 1e3 / dt
    sign = 1.0 if maximize else -1.0
    total = sign * objective - sign * penalties if penalties else sign * objective

    if parametrization is None:
        if controls is None or not isinstance(controls, Mapping):
            raise TypeError("controls must be a mapping of the control names to samples")
        start = {name: _intake.real_array(f"controls[{name!r}]", controls[name], (1, 2))
                 for name in names if name in controls}
        shapes = {name: start[name].shape for name in start}
        x0 = np.concatenate([start[name].ravel() for name in names if name in start])

        def unpack(x: np.ndarray) -> dict[str, np.ndarray]:
            out, i = {}, 0
            for name in shapes:
                size = int(np.prod(shapes[name]))
                out[name] = x[i:i + size].reshape(shapes[name])
                i += size
            return out

        def chain(x: np.ndarray, grads: dict[str, np.ndarray]) -> np.ndarray:
            return np.concatenate([grads[name].ravel() for name in shapes])

        scipy_bounds: list[tuple[float, float]] | None = None
        if on_samples and checked_bounds:
            scipy_bounds = []
            for name in shapes:
                lo, hi = checked_bounds.get(name, (-np.inf, np.inf))
                scipy_bounds += [(lo, hi)] * int(np.prod(shapes[name]))
    else:
        if not isinstance(parametrization, Parametrization):
            raise TypeError("parametrization must be a trelvanic.Parametrization")
        x0 = parametrization.x0.copy()

        def unpack(x: np.ndarray) -> dict[str, np.ndarray]:
            return {k: np.asarray(v, float) for k, v in parametrization.controls(x).items()}

        def chain(x: np.ndarray, grads: dict[str, np.ndarray]) -> np.ndarray:
            jac = parametrization.jacobian(x)
            total = np.zeros(len(x))
            for name in grads:
                total += np.tensordot(grads[name], np.asarray(jac[name], float),
                                      axes=grads[name].ndim)
            return total

        scipy_bounds = parametrization.bounds if method in _BOUNDED_METHODS else None

    def run(x: np.ndarray, objective: objectives.Objective) -> tuple[float, dict[str, Any]]:
        return _gradient.gradient(G, psi0, G._controls(unpack(x)), dt, objective,
                                  weights=weights, threads=threads)

    memo: dict[bytes, tuple[float, np.ndarray]] = {}

    def fun(x: np.ndarray) -> tuple[float, np.ndarray]:
        key = x.tobytes()
        if key not in memo:
            memo.clear()
            value, grads = run(x, total)
            memo[key] = (-value, -chain(x, grads))
        return memo[key]

    def plain_value(x: np.ndarray) -> float:
        return run(x, objective)[0]

    history = [sign * -fun(x0)[0]]
    bar = _bar(progress, maxiter)
    stop = False

    def after_iteration(intermediate: Any) -> None:
        nonlocal stop
        x = np.asarray(getattr(intermediate, "x", intermediate))
        history.append(sign * -fun(x)[0])
        if bar is not None:
            bar.update(1)
        if callback is not None and callback(len(history) - 1, history[-1], unpack(x)):
            raise StopIteration

    try:
        found = scipy.optimize.minimize(
            fun, x0, jac=True, method=method, bounds=scipy_bounds,
            callback=after_iteration,
            options={_ITERATION_OPTION.get(method, "maxiter"): maxiter, **(options or {})},
        )
    finally:
        if bar is not None:
            bar.close()
    best = np.asarray(found.x)
    return PulseOptimization(
        controls={k: np.array(v) for k, v in unpack(best).items()},
        value=float(plain_value(best)),
        success=bool(found.success),
        message=str(found.message),
        nit=int(getattr(found, "nit", len(history) - 1)),
        history=history,
        parameters=None if parametrization is None else best,
    )


def _bar(progress: bool, total: int) -> Any:
    if not _intake.flag("progress", progress):
        return None
    from tqdm.auto import tqdm

    return tqdm(total=total, desc="optimize_pulses", unit="it")
