"""The form of a QuTiP Hamiltonian that the engine runs: its constant part and its
coefficients' operators as a ControlHamiltonian, and the coefficients sampled on a half-step
grid fine enough for the run's tolerance (see :func:`trelvanic.sesolve` for the rule)."""

from __future__ import annotations

import inspect
import math
from collections.abc import Callable
from typing import Any, Literal

import numpy as np
import scipy.sparse as sp
from scipy.interpolate import make_interp_spline

from trelvanic import _engine, _intake, _qobj
from trelvanic._control import ControlHamiltonian
from trelvanic._warnings import warn

# The first grid has at least this many steps, and at least one per interval of tlist, so that
# the check of the samples (below) sees every feature the tlist resolves.
_FIRST_STEPS = 64
# Refining stops here (2·2**20 + 1 samples per control): a coefficient that still misses the
# tolerance is not smooth (a jump, a kink) and is run on this grid with a warning.
_MOST_STEPS = 2**20
# A sampler maps an array of times to the coefficient's values there.
Sampler = Callable[[np.ndarray], np.ndarray]


def _pointwise(coefficient: Callable[[float], Any]) -> Sampler:
    def sample(t: np.ndarray) -> np.ndarray:
        return np.array([coefficient(float(x)) for x in t])

    return sample


def _function_sampler(f: Callable[..., Any], args: dict[str, Any]) -> Sampler:
    """The samples of a Python function coefficient, called as QuTiP calls it (``f(t, args)``
    for exactly that signature, else ``f(t, **args)`` with the arguments it names): on the
    whole array of times when it returns one value per time (checked against single calls),
    else time by time."""
    from qutip.core.cy.coefficient import coefficient_function_parameters

    pythonic, parameters = coefficient_function_parameters(f)
    if pythonic:
        kwargs = args if parameters is None else {k: args[k] for k in parameters & args.keys()}

        def call(t: Any) -> Any:
            return f(t, **kwargs)
    else:
        def call(t: Any) -> Any:
            return f(t, args)

    pointwise = _pointwise(call)

    def sample(t: np.ndarray) -> np.ndarray:
        try:
            values = np.asarray(call(t))
        except Exception:  # noqa: BLE001 - a function of one float only
            return pointwise(t)
        if values.shape == () and values.dtype.kind in "biufc":
            values = np.broadcast_to(values, t.shape)
        probes = np.unique([0, len(t) // 2, len(t) - 1])
        if values.shape != t.shape or not np.allclose(
            values[probes], pointwise(t[probes]), rtol=1e-12, atol=0
        ):
            return pointwise(t)
        return values

    return sample


def _sampler(label: str, coefficient: Any, times: np.ndarray, args: dict[str, Any]) -> Sampler:
    import qutip  # imported already by whoever runs a QuTiP Hamiltonian
    if isinstance(coefficient, (np.ndarray, list, tuple)):
        values = np.asarray(coefficient)
        if values.shape != times.shape or values.dtype.kind not in "biufc":
            raise ValueError(
                f"{label} is an array of shape {values.shape} and dtype {values.dtype}; an "
                f"array coefficient holds one number per time of tlist, shape {times.shape}"
            )
        # QuTiP's interpolation of array coefficients: the not-a-knot cubic spline.
        spline = make_interp_spline(times, values, k=3)
        return lambda t: spline(t)
    if isinstance(coefficient, qutip.Coefficient):
        return _pointwise(coefficient.replace_arguments(args) if args else coefficient)
    if inspect.isfunction(coefficient) or inspect.ismethod(coefficient):
        return _function_sampler(coefficient, args)
    # Strings, SciPy splines and whatever else QuTiP turns into a coefficient.
    return _pointwise(qutip.coefficient(coefficient, tlist=times, args=args))


Term = tuple[str, Any, Sampler]


def coefficient_terms(H: Any, args: dict[str, Any],
                      times: np.ndarray) -> tuple[list[tuple[str, Any]], list[Term]]:
    """The constant parts of H as (label, Qobj) and its terms as (label, Qobj, sampler)."""
    import qutip  # imported already by whoever runs a QuTiP Hamiltonian
    if _qobj.is_qobj(H):
        return [("H", H)], []
    if isinstance(H, qutip.QobjEvo):
        parts, name = (qutip.QobjEvo(H, args=args) if args else H).to_list(), "H.to_list()"
        args = {}
    elif isinstance(H, list):
        parts, name = H, "H"
    else:
        raise TypeError(
            "H must be a Qobj, a QobjEvo or a list [H0, [H1, c1], ...], not " + type(H).__name__
        )
    constants, terms = [], []
    for i, part in enumerate(parts):
        label = f"{name}[{i}]"
        if _qobj.is_qobj(part):
            constants.append((label, part))
        elif isinstance(part, (list, tuple)) and len(part) == 2 and _qobj.is_qobj(part[0]):
            sampler = _sampler(f"{label}[1]", part[1], times, args)
            terms.append((label, part[0], sampler))
        else:
            raise TypeError(
                f"{label} must be a Qobj or a pair [Qobj, coefficient], not "
                f"{type(part).__name__}"
            )
    return constants, terms


def _spline_error(values: np.ndarray) -> float:
    """The largest difference between the samples at odd indices and the engine's spline (the
    not-a-knot cubic) through those at even indices."""
    # Each piece is c3·x³ + c2·x² + c1·x + c0 for x in [0, 1] between two samples.
    pieces = _engine.spline_pieces(np.ascontiguousarray(values[None, ::2], dtype=np.float64))[0]
    halfway = pieces @ np.array([1 / 8, 1 / 4, 1 / 2, 1])
    return float(np.max(np.abs(halfway - values[1::2])))


def _sample(terms: list[Term], start: float, span: float, first: int,
            rtol: float) -> tuple[int, list[np.ndarray]]:
    """The grid steps and each coefficient's samples on the half-step grid of the run: the
    first grid on which every coefficient, read as the engine reads it (the cubic spline of
    its samples), meets its values halfway between the samples to rtol · its largest
    magnitude."""
    steps = max(_FIRST_STEPS, first)
    while True:
        # The samples, at even indices, and the times halfway between them.
        t = start + span * (np.arange(4 * steps + 1) / (4 * steps))
        samples = [np.asarray(s(t)) for _, _, s in terms]
        for k, u in enumerate(samples):
            label = f"the coefficient of {terms[k][0]}"
            if u.dtype.kind not in "biufc":
                raise TypeError(f"{label} gave values of dtype {u.dtype}, not numbers")
            if u.shape != t.shape:
                raise ValueError(
                    f"{label} gave values of shape {u.shape} for {t.size} times; a "
                    "coefficient gives one number per time"
                )
            if u.dtype.kind == "c":
                if np.any(u.imag != 0):
                    raise ValueError(
                        f"{label} takes complex values, but the engine's controls are "
                        "real: write the terms with real coefficients, e.g. a·f + a.dag()·f* "
                        "as [[a + a.dag(), Re f], [1j*(a - a.dag()), Im f]]"
                    )
                samples[k] = u = u.real
            if not np.all(np.isfinite(u)):
                raise ValueError(f"{label} is not finite at every time of the run")
        worst = [_spline_error(u) / max(float(np.max(np.abs(u))), 1e-300) for u in samples]
        if all(e <= rtol for e in worst) or steps >= _MOST_STEPS:
            break
        # A smooth coefficient's spline error falls as steps^-4: go where that law puts the
        # tolerance, with a margin, at least twice and at most 64 times as fine.
        factor = math.ceil(1.25 * (max(worst) / rtol) ** 0.25)
        steps = min(steps * min(max(factor, 2), 64), _MOST_STEPS)
    rough = [terms[k][0] for k, e in enumerate(worst) if e > rtol]
    if rough:
        warn(
            f"the coefficient(s) of {', '.join(rough)} are not smooth enough for their "
            f"cubic spline on {steps} steps to meet rtol = {rtol:g} (relative error "
            f"{max(worst):.1g}); the run reads them so. Split the run where a coefficient jumps",
            UserWarning,
        )
    return steps, [np.array(u[::2], dtype=np.float64) for u in samples]


def _matrix(name: str, qobj: Any, dims: list[Any]) -> Any:
    """The matrix of an operator of H (SciPy sparse or dense), after checking its dims."""
    matrix = _qobj.operator(name, qobj)
    if qobj.dims[1] != dims[0]:
        raise ValueError(f"{name} acts on dims {qobj.dims[1]}, but psi0 has dims {dims[0]}")
    return matrix


def _is_diagonal(matrix: Any) -> bool:
    """Whether a SciPy sparse or dense matrix has no nonzero value off its diagonal."""
    if sp.issparse(matrix):
        coo = matrix.tocoo()
        return not np.any((coo.row != coo.col) & (coo.data != 0))
    dense = np.asarray(matrix)
    return bool(np.count_nonzero(dense) == np.count_nonzero(np.diagonal(dense)))


def _refuse_non_hermitian(operators: list[tuple[str, Any]]) -> None:
    """Name the first operator of H that is not Hermitian."""
    for name, matrix in operators:
        if not _intake.is_hermitian(_intake.operator_to_csr(name, matrix)):
            raise ValueError(
                f"{name} is not Hermitian, so H(t) is not; pass hermitian=False to sesolve "
                "when that is meant (an absorbing potential, a non-Hermitian model)"
            )


class System:
    """A QuTiP Hamiltonian as a ControlHamiltonian ``G`` with one control per term, and the
    samplers of the controls."""

    def __init__(self, constants: list[tuple[str, Any]], terms: list[Term], dims: list[Any],
                 hermitian: bool) -> None:
        """From the (label, Qobj) constants and the terms of :func:`coefficient_terms`, for
        kets of ``dims``; ``hermitian``: refuse an operator that is not Hermitian."""
        constant = [(label, _matrix(label, part, dims)) for label, part in constants]
        n = int(np.prod(dims[0]))
        h0 = constant[0][1] if len(constant) == 1 else sum(
            (_intake.operator_to_csr(label, matrix) for label, matrix in constant),
            sp.csr_array((n, n), dtype=np.complex128))
        labels = [f"{label}[0]" for label, _, _ in terms]
        couplings = {f"c{k}": _matrix(label, op, dims)
                     for k, (label, (_, op, _)) in enumerate(zip(labels, terms, strict=True))}
        if not terms:
            # A constant H: a zero control, which the adaptive steps do not see.
            couplings = {"c0": sp.csr_array((n, n))}
        # Checked here, to refuse rather than warn.
        self.G = ControlHamiltonian(h0, couplings, hermitian=False)
        if hermitian and not self.G.hermitian:
            _refuse_non_hermitian([*constant, *zip(labels, couplings.values(), strict=True)])
        self.terms = terms
        self.default_method: Literal["dop853", "dop853_interaction"] = (
            "dop853_interaction" if _is_diagonal(h0) else "dop853")

    def controls(self, times: np.ndarray, rtol: float) -> tuple[float, int, dict[str, Any]]:
        """dt, the grid steps and the samples of every control for a run over ``times``."""
        span = float(times[-1] - times[0])
        if self.terms:
            steps, samples = _sample(self.terms, float(times[0]), span, len(times) - 1, rtol)
        else:
            steps, samples = 1, [np.zeros(3)]
        return span / steps, steps, dict(zip(self.G.controls, samples, strict=True))
