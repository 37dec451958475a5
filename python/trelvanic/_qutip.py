"""``trelvanic.sesolve``: QuTiP 5's ``sesolve`` run on the batched engine.

The QuTiP Hamiltonian H(t) = H0 + Σ_k c_k(t)·H_k becomes a :class:`ControlHamiltonian` with
one control per time-dependent term, and each coefficient c_k is sampled on the engine's
half-step grid (see :func:`sesolve` for the rule). QuTiP is imported when ``sesolve`` is
called, never with the package.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, Literal

import numpy as np

from trelvanic import _intake, _qobj
from trelvanic._qutip_system import System, coefficient_terms
from trelvanic._result import Result

# QuTiP's own defaults for sesolve, so that code written for it asks for the same accuracy.
_DEFAULTS: dict[str, Any] = {
    "method": None,
    "rtol": 1e-6,
    "atol": 1e-8,
    "store_states": None,
    "store_final_state": False,
    "normalize_output": True,
    "progress_bar": "",
    "max_step": 0,
}
# QuTiP integrator settings that have no counterpart here; accepted so that QuTiP code runs.
_NO_EFFECT = ("nsteps", "order", "first_step", "min_step", "progress_kwargs")
_METHODS = ("dop853_interaction", "dop853")

# An initial state whose norm is this close to 1 counts as normalised (QuTiP's
# normalize_output rescales the output of those only).
_NORMALISED = 1e-8


def _qutip() -> Any:
    try:
        import qutip
    except ImportError as error:
        raise ImportError(
            "trelvanic.sesolve needs QuTiP 5: pip install 'trelvanic[qutip]'"
        ) from error
    from trelvanic import qutip_integrator  # noqa: F401 - registers method="trelvanic"

    return qutip


class SESolveResult:
    """What :func:`trelvanic.sesolve` returns for one initial state, shaped as QuTiP 5's
    ``Result``.

    Attributes
    ----------
    times : list of float
        ``tlist``.
    expect : list of ndarray, shape (T,)
        ⟨ψ(t)|e|ψ(t)⟩ for every e_op in order (real for a Hermitian e_op, else complex).
    e_data : dict
        The same arrays by the keys of a dict ``e_ops``, or by index for a list.
    states : list of Qobj
        The state at every time of tlist (with ``store_states``; else empty), with the
        dims of psi0.
    final_state : Qobj
        The state at tlist[-1].
    stats : dict
        The method, the tolerances, the engine's grid (``dt``, ``grid_steps``) and its work
        (``steps``, ``rejected_steps``, ``h_applications``: of the whole batched run).
    """

    solver = "trelvanic.sesolve"

    def __init__(self, times: list[float], e_data: dict[Any, np.ndarray], states: list[Any],
                 final_state: Any, stats: dict[str, Any]) -> None:
        self.times = times
        self.e_data = e_data
        self.expect = list(e_data.values())
        self.states = states
        self.final_state = final_state
        self.stats = stats

    def __repr__(self) -> str:
        return (
            f"<trelvanic.SESolveResult: {len(self.times)} times, {len(self.expect)} e_ops, "
            f"{len(self.states)} states, method {self.stats['method']!r}>"
        )


def _options(options: Any) -> dict[str, Any]:
    if options is None:
        options = {}
    if not isinstance(options, Mapping):
        raise TypeError(f"options must be a dict, not {type(options).__name__}")
    unknown = [repr(k) for k in options if k not in _DEFAULTS and k not in _NO_EFFECT]
    if unknown:
        known = ", ".join(map(repr, [*_DEFAULTS, *_NO_EFFECT]))
        raise ValueError(f"options holds {', '.join(unknown)}, which sesolve does not know; "
                         f"it takes {known}")
    chosen = {**_DEFAULTS, **{k: v for k, v in options.items() if k in _DEFAULTS}}
    method = chosen["method"]
    if method is not None and method not in _METHODS:
        raise ValueError(
            f"options['method'] must be one of {', '.join(map(repr, _METHODS))} (or None for "
            f"the default), got {method!r}; sesolve runs trelvanic's adaptive methods, and "
            "fixed-step RK4 is ControlHamiltonian.propagate(method='rk4')"
        )
    chosen["rtol"] = _intake.positive_float("options['rtol']", chosen["rtol"])
    chosen["atol"] = _intake.positive_float("options['atol']", chosen["atol"])
    for key in ("store_final_state", "normalize_output"):
        _intake.flag(f"options[{key!r}]", chosen[key])
    if chosen["store_states"] is not None:
        _intake.flag("options['store_states']", chosen["store_states"])
    step = chosen["max_step"]
    chosen["max_step"] = None if step == 0 else _intake.longest_step(step)
    return chosen


def _times(tlist: Any) -> np.ndarray:
    times = _intake.real_array("tlist", tlist, (1,))
    if times.size < 2:
        raise ValueError(f"tlist must hold at least two times, got {times.size}")
    if np.any(np.diff(times) <= 0):
        i = int(np.argmin(np.diff(times) > 0))
        raise ValueError(
            f"tlist must increase strictly, but tlist[{i + 1}] = {float(times[i + 1])!r} "
            f"follows tlist[{i}] = {float(times[i])!r}"
        )
    return times


def _initial_states(psi0: Any) -> tuple[np.ndarray, list[Any], bool]:
    """(B, N) amplitudes, the dims of the kets, and whether psi0 was a single ket."""
    single = _qobj.is_qobj(psi0)
    kets = [psi0] if single else psi0
    if not isinstance(kets, (list, tuple)) or not kets or not all(map(_qobj.is_qobj, kets)):
        raise TypeError(
            "psi0 must be a QuTiP ket (a Qobj) or a non-empty list of kets, not "
            + type(psi0).__name__
        )
    names = ["psi0"] if single else [f"psi0[{i}]" for i in range(len(kets))]
    amplitudes = np.stack([_qobj.state(name, k) for name, k in zip(names, kets, strict=True)])
    dims = kets[0].dims
    for name, k in zip(names, kets, strict=True):
        if k.dims != dims:
            raise ValueError(f"{name} has dims {k.dims}, but {names[0]} has {dims}")
    return amplitudes, dims, single


def _observables(e_ops: Any) -> tuple[list[Any], list[Any]]:
    """The keys of e_data and the e_ops' operators."""
    if e_ops is None:
        return [], []
    if _qobj.is_qobj(e_ops):
        e_ops = [e_ops]
    items = list(e_ops.items()) if isinstance(e_ops, Mapping) else list(enumerate(e_ops))
    for key, op in items:
        if not _qobj.is_qobj(op):
            kind = "a function" if callable(op) else type(op).__name__
            raise TypeError(
                f"e_ops[{key!r}] is {kind}; sesolve takes Qobj operators as e_ops (for other "
                "functions of the state, pass store_states=True and apply them to "
                "result.states)"
            )
    return [k for k, _ in items], [op for _, op in items]


def _results(qutip: Any, run: Result, times: list[float], keys: list[Any], dims: list[Any],
             normalize: bool, stats: dict[str, Any]) -> list[SESolveResult]:
    """One SESolveResult per member of the batched run; with ``normalize``, the states of the
    members that started normalised are rescaled to norm 1 and their expectation values
    with them."""
    assert run.final_state is not None and run.initial_norm is not None
    scale = np.ones_like(run.norm)
    if normalize:
        normalised = np.abs(run.initial_norm - 1) <= _NORMALISED
        scale[normalised] = 1 / run.norm[normalised]

    ket_dims = qutip.dimensions.Dimensions(dims)

    def ket(vector: np.ndarray) -> Any:
        return qutip.Qobj(qutip.data.Dense(vector.reshape(-1, 1), copy=False), dims=ket_dims,
                          copy=False)

    results = []
    for b, final in enumerate(run.final_state):
        e_data = {key: run.expect[f"e{i}"][b] * scale[b] ** 2 for i, key in enumerate(keys)}
        states = [] if run.states is None else [
            ket(state * f) for state, f in zip(run.states[b], scale[b], strict=True)]
        results.append(SESolveResult(times, e_data, states,
                                     ket(final * scale[b, -1]), dict(stats)))
    return results


def sesolve(H: Any, psi0: Any, tlist: Any, e_ops: Any = None, args: Any = None,
            options: Any = None, *, hermitian: bool = True) -> Any:
    """QuTiP 5's ``sesolve`` on trelvanic's engine: dψ/dt = −i·H(t)·ψ for one ket or a batch.

    Takes what ``qutip.sesolve`` takes and returns what it returns, for kets; every initial
    state of a list runs in one batched engine call. Needs QuTiP 5 (``'trelvanic[qutip]'``).

    Parameters
    ----------
    H : Qobj, QobjEvo, or list ``[H0, [H1, c1], [H2, c2], ...]``
        The Hamiltonian; constant parts are summed into H0. A coefficient c_k is an array of
        one real value per time of ``tlist`` (read through its not-a-knot cubic spline, as
        QuTiP reads it), a function ``f(t, **args)`` or ``f(t, args)`` (QuTiP's rule for which
        one), a QuTiP ``Coefficient``, or anything ``qutip.coefficient`` accepts. Coefficients
        must be real: H(t) = H0 + Σ_k c_k(t)·H_k with Hermitian H0 and H_k.
    psi0 : Qobj ket, or list of kets
        One initial state (one result) or several of the same dims (a list of results).
    tlist : array_like
        Strictly increasing times (any spacing); the run starts at tlist[0].
    e_ops : Qobj, list or dict of Qobj, optional
        Operators whose expectation values are recorded at every time of tlist.
    args : dict, optional
        The arguments of function coefficients (and of a QobjEvo's, which they replace).
    options : dict, optional
        ``method``: "dop853_interaction" (the default when the constant part of H is
        diagonal: the level phases exactly, only the couplings integrated) or "dop853" (the
        default otherwise); ``rtol`` (1e-6) and ``atol`` (1e-8), QuTiP's defaults;
        ``store_states`` (default: when there are no e_ops); ``normalize_output`` (True:
        states and expectation values of normalised initial states are rescaled to norm 1,
        as QuTiP does); ``progress_bar`` (any true value: a tqdm bar); ``max_step`` (0: no
        bound). ``store_final_state`` and QuTiP's ``nsteps``, ``order``, ``first_step``,
        ``min_step`` and ``progress_kwargs`` are accepted and change nothing (the final
        state is always kept, and the engine has no step limit).
    hermitian : bool, keyword-only
        Whether H0 and every H_k are meant to be Hermitian (default True); a term that is not
        is then refused.

    Returns
    -------
    SESolveResult, or list of SESolveResult for a list of kets
        ``times``, ``expect`` (a list), ``e_data`` (a dict), ``states`` and ``final_state``
        (Qobj with psi0's dims), ``stats``.

    Notes
    -----
    The engine reads each coefficient from samples on its half-step grid, t_j = tlist[0] +
    j·dt/2 with dt = (tlist[-1] − tlist[0]) / steps, through their not-a-knot cubic spline.
    The first grid has max(64, len(tlist) − 1) steps; while that spline misses a coefficient
    halfway between its samples by more than rtol times the coefficient's largest magnitude (a
    relative error of the Hamiltonian as small as the one each adaptive step is allowed), the
    grid is refined by the factor that the spline's error law (∝ dt⁴) predicts for the
    tolerance, 2 to 64 at a time, and checked again. Functions are called on the whole array
    of times when they return one value per time, else time by time. A coefficient that is
    not smooth (a jump) stops the refinement at 2^20 steps with a warning. A feature narrower
    than both tlist's spacing and 1/128 of the run can pass unseen between the first samples:
    give tlist times that resolve it.

    Raises
    ------
    TypeError, ValueError
        For a density matrix, bra or non-Qobj psi0, a tlist that does not increase, an
        H term that is not Hermitian (without ``hermitian=False``), a complex coefficient,
        an unknown option or method, dims that do not match, naming what was given.
    ImportError
        When QuTiP is not installed.
    """
    qutip = _qutip()
    hermitian = _intake.flag("hermitian", hermitian)
    chosen = _options(options)
    times = _times(tlist)
    if args is not None and not isinstance(args, Mapping):
        raise TypeError(f"args must be a dict, not {type(args).__name__}")
    args = dict(args or {})
    amplitudes, dims, single = _initial_states(psi0)
    constants, terms = coefficient_terms(H, args, times)
    keys, operators = _observables(e_ops)

    for key, op in zip(keys, operators, strict=True):
        if op.dims != [dims[0], dims[0]]:
            raise ValueError(f"e_ops[{key!r}] has dims {op.dims}, but psi0 has dims {dims[0]}")
    system = System(constants, terms, dims, hermitian)
    dt, steps, controls = system.controls(times, chosen["rtol"])
    method = chosen["method"] or system.default_method
    store_states = chosen["store_states"]
    if store_states is None:
        store_states = not operators
    run = system.G.propagate(
        amplitudes,
        controls,
        dt,
        save_times=times - times[0],
        observables={f"e{i}": _qobj.operator(f"e_ops[{k!r}]", op)
                     for i, (k, op) in enumerate(zip(keys, operators, strict=True))},
        store_states=store_states,
        progress=bool(chosen["progress_bar"]),
        method=method,
        rtol=chosen["rtol"],
        atol=chosen["atol"],
        max_step=chosen["max_step"],
    )

    stats = {"method": method, "rtol": chosen["rtol"], "atol": chosen["atol"],
             "dt": dt, "grid_steps": steps, "steps": run.steps,
             "rejected_steps": run.rejected_steps, "h_applications": run.h_applications}
    results = _results(qutip, run, times.tolist(), keys, dims, chosen["normalize_output"], stats)
    return results[0] if single else results


__all__ = ["SESolveResult", "sesolve"]
