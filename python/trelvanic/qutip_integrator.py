"""``qutip.sesolve(..., options={"method": "trelvanic"})``: QuTiP's SESolver on the engine.

Importing this module imports QuTiP and registers the integrator with ``SESolver``:
``import trelvanic.qutip_integrator``. ``import trelvanic`` does so by itself when QuTiP is
loaded already, and so does the first call of :func:`trelvanic.sesolve`.
QuTiP asks an integrator for the states at all the times of a run through ``run(tlist)``,
which here is one engine call with those times as save points; QuTiP then computes the
expectation values from the states itself.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

import numpy as np
from qutip.core import data as _data
from qutip.solver.integrator import Integrator
from qutip.solver.sesolve import SESolver

from trelvanic import _intake
from trelvanic._qutip_system import System, coefficient_terms


class TrelvanicIntegrator(Integrator):
    """The engine's adaptive methods behind QuTiP's SESolver: "dop853_interaction" when the
    constant part of H is diagonal, else "dop853", at the options' rtol and atol. The
    coefficients are sampled as :func:`trelvanic.sesolve` samples them."""

    # nsteps, first_step and min_step are QuTiP's common settings, taken so that code written
    # for its integrators runs; the engine has no step limit and picks its first step itself.
    integrator_options = {"rtol": 1e-6, "atol": 1e-8, "max_step": 0, "nsteps": 2500,
                          "first_step": 0, "min_step": 0}
    support_time_dependant = True
    supports_blackbox = False
    rhs_format = "solver"
    name = "trelvanic"
    method = "trelvanic"

    def __init__(self, solver: Any, options: dict[str, Any]) -> None:
        self._is_set = False
        self._back = (np.inf, None)
        self._options = self.integrator_options.copy()
        self.options = options
        H = 1j * solver.rhs  # SESolver integrates -iH
        constants, terms = coefficient_terms(H, {}, np.zeros(0))
        self._system = System(constants, terms, [H.dims[1], [1]], False)
        self._t = 0.0
        self._state: Any = None

    @property
    def options(self) -> dict[str, Any]:
        """
        Options of the trelvanic integrator:

        rtol : float, default: 1e-6
            Relative tolerance of each adaptive step; also the relative accuracy to which the
            coefficients are sampled.

        atol : float, default: 1e-8
            Absolute tolerance of each adaptive step.

        max_step : float, default: 0
            The longest step (0: no bound).

        nsteps, first_step, min_step
            Accepted as QuTiP's integrators take them; they change nothing.
        """
        return self._options

    @options.setter
    def options(self, new_options: dict[str, Any]) -> None:
        Integrator.options.fset(self, new_options)

    def _prepare(self) -> None:
        """Everything is prepared once, in ``__init__``."""

    def set_state(self, t: float, state0: Any) -> None:
        self._t, self._state = float(t), _data.to(_data.Dense, state0)
        self._is_set = True

    def get_state(self, copy: bool = True) -> tuple[float, Any]:
        return self._t, self._state.copy() if copy else self._state

    def _states(self, tlist: Any) -> list[Any]:
        """The states at tlist, from the present state at tlist[0], as Dense data. Each
        column of the state (one for a ket, N for a propagator) is a member of one batch."""
        times = np.asarray(tlist, dtype=np.float64)
        rtol = _intake.positive_float("rtol", self.options["rtol"])
        dt, _, controls = self._system.controls(times, rtol)
        step = self.options["max_step"]
        result = self._system.G.propagate(
            self._state.to_array().T, controls, dt, save_times=times - times[0],
            store_states=True, method=self._system.default_method, rtol=rtol,
            atol=self.options["atol"], max_step=None if not step else step)
        assert result.states is not None
        # (members, times, N) to one (N, members) state per time.
        return [_data.Dense(np.ascontiguousarray(result.states[:, k].T))
                for k in range(len(times))]

    def run(self, tlist: Any) -> Iterator[tuple[float, Any]]:
        states = self._states(tlist)
        for t, state in zip(tlist[1:], states[1:], strict=True):
            self._t, self._state = float(t), state
            yield self._t, state

    def integrate(self, t: float, copy: bool = True) -> tuple[float, Any]:
        if t != self._t:
            self._t, self._state = float(t), self._states([self._t, t])[-1]
        return self.get_state(copy)


SESolver.add_integrator(TrelvanicIntegrator, "trelvanic")

__all__ = ["TrelvanicIntegrator"]
