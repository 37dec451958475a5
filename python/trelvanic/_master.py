"""The Lindblad master equation for a Hamiltonian H(t) = H0 + Σ_k u_k(t)·V_k and jump operators,
and the methods that integrate it on the density matrix."""

from __future__ import annotations

from collections import OrderedDict
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import scipy.sparse as sp

from trelvanic import _intake, _liouville
from trelvanic._control import ControlHamiltonian
from trelvanic._hamiltonian import Hamiltonian
from trelvanic._jump_operators import JumpOperators
from trelvanic._jumps import Jumps
from trelvanic._observables import weighted_sum
from trelvanic._result import Result
from trelvanic.methods import Dop853, Method, Rk4, method_for

# A density matrix whose ρ − ρ† exceeds this fraction of its largest element is refused.
_HERMITIAN_TOLERANCE = 1e-10
# Liouville-space operators kept for later runs, by the elements they act on (a study propagates
# the same kind of initial ρ many times).
_KEPT_SPACES = 4


class DensityRk4:
    """Classic fixed-step RK4 on the elements of ρ, on the grid of the samples (as "rk4")."""

    name = "rk4"

    def options(self) -> dict[str, Any]:
        """The method of ``trelvanic.methods`` that runs ρ's elements."""
        return {"method": Rk4()}


class DensityDop853:
    """Adaptive Dormand–Prince 8(5,3) on the elements of ρ, with error control (as "dop853").

    With ``interaction_picture=True`` each step is taken in the interaction picture of the Bohr
    frequencies E_i − E_j of H0's diagonal, so that the phases of the coherences are exact (as
    "dop853_interaction"); ``rtol``, ``atol`` (on every element of ρ) and ``max_step`` as for
    :meth:`Hamiltonian.propagate`.
    """

    def __init__(self, interaction_picture: bool = False, rtol: float | None = None,
                 atol: float | None = None, max_step: float | None = None) -> None:
        self._forward = Dop853(interaction_picture, rtol, atol, max_step)  # checks the values
        self.interaction_picture = self._forward.interaction_picture
        self.rtol, self.atol, self.max_step = rtol, atol, max_step

    @property
    def name(self) -> str:
        return "dop853_interaction" if self.interaction_picture else "dop853"

    def options(self) -> dict[str, Any]:
        """The method of ``trelvanic.methods`` that runs ρ's elements."""
        return {"method": self._forward}


DensityMethod = DensityRk4 | DensityDop853


def density_method(method: Any, rtol: Any, atol: Any, max_step: Any) -> Any:
    """The method object of a name ("rk4", "dop853", "dop853_interaction", "jumps") with the
    tolerances given, or a method object as it is."""
    if isinstance(method, (DensityRk4, DensityDop853, Jumps)):
        given = [k for k, v in (("rtol", rtol), ("atol", atol), ("max_step", max_step))
                 if v is not None]
        if given:
            raise ValueError(f"pass {', '.join(given)} to the method object, not beside it")
        return method
    if method == "jumps":
        return Jumps(rtol=rtol, atol=atol, max_step=max_step)
    if isinstance(method, Method) or (
        isinstance(method, str) and method in ("rk4", "dop853", "dop853_interaction")
    ):
        # The scheme of trelvanic.methods, its options checked (and RK4's warned about).
        forward = method_for(method, rtol, atol, max_step)
        if isinstance(forward, Rk4):
            return DensityRk4()
        if isinstance(forward, Dop853):
            return DensityDop853(forward.interaction_picture, forward.rtol, forward.atol,
                                 forward.max_step)
    raise ValueError(
        "method must be 'rk4', 'dop853', 'dop853_interaction', 'jumps' or a method object "
        "(trelvanic.methods.Rk4 or Dop853, DensityRk4, DensityDop853 or Jumps), "
        f"got {method!r}"
    )


class InitialState:
    """ρ(0) as given: states ψ_b with weights w_b (ρ = Σ_b w_b·|ψ_b⟩⟨ψ_b|, weights summing
    to 1) or a density matrix.

    Attributes
    ----------
    states : ndarray (B, N) or None
    weights : ndarray (B,) or None
    matrix : ndarray (N, N) or None
    """

    def __init__(self, rho0: Any, weights: Any, n: int) -> None:
        self.states = self.weights = self.matrix = None
        if weights is not None:
            psi = _intake.state_array("rho0", rho0, n)
            if psi.ndim != 2 or psi.shape[1] != n:
                raise ValueError(
                    f"rho0 with weights must be states of shape (B, N) with N = {n}, not "
                    f"{psi.shape}"
                )
            self.weights = _intake.normalised_weights("weights", weights, psi.shape[0])
            self.states = psi
            return
        array = _intake.complex_array("rho0", rho0, (1, 2))
        if array.shape[-1] != n:
            raise ValueError(f"rho0 has shape {array.shape}; the system has dimension N = {n}")
        if array.ndim == 1:
            self.states, self.weights = array[None, :], np.ones(1)
            return
        if array.shape[0] != n:
            raise ValueError(
                f"rho0 has shape {array.shape}: pass a density matrix (N, N), or states "
                "(B, N) with weights="
            )
        scale = float(np.max(np.abs(array)))
        if np.max(np.abs(array - array.conj().T)) > _HERMITIAN_TOLERANCE * scale:
            raise ValueError("rho0 must be a Hermitian density matrix (ρ = ρ†)")
        if not np.trace(array).real > 0:
            raise ValueError("rho0 must have a positive trace")
        self.matrix = array

    def density_matrix(self) -> sp.csr_array:
        """ρ(0) as a sparse (N, N) matrix (its stored entries are the support)."""
        if self.matrix is not None:
            return sp.csr_array(self.matrix)
        assert self.states is not None and self.weights is not None
        S = sp.csr_array(self.states)
        return sp.csr_array(S.T @ sp.diags_array(self.weights) @ S.conj())


class MasterEquation:
    """dρ/dt = −i[H(t), ρ] + Σ_k (L_k·ρ·L_k† − ½{L_k†L_k, ρ}), prepared once for many runs.

    Parameters
    ----------
    H : Hamiltonian or ControlHamiltonian
        H(t); its controls are passed to :meth:`propagate` as to ``H.propagate``.
    jumps : sequence of (N, N) operators, or JumpOperators
        The jump operators L_k with their rates inside (√γ·σ₋ for a decay at rate γ; QuTiP's
        ``c_ops``), any SciPy sparse format or dense, or a :class:`JumpOperators` table (as
        ``molecules.collisional_relaxation`` gives); may be empty (then ρ evolves unitarily).

    Notes
    -----
    The density-matrix methods integrate the elements of ρ as one vector on the engine's
    drivers (see :meth:`propagate`): the Lindblad operator is kept sparse on the elements
    that can become nonzero from ρ(0), and is never a dense N² × N² matrix; it stores about
    2·N·nnz(H) entries for the commutator and nnz(L_k)² for each jump operator (one per
    state-to-state rate, N per dephasing operator).
    """

    def __init__(self, H: Hamiltonian | ControlHamiltonian, jumps: Sequence[Any]) -> None:
        if not isinstance(H, ControlHamiltonian):
            raise TypeError(
                f"H must be a trelvanic.Hamiltonian or ControlHamiltonian, not {type(H).__name__}"
            )
        if isinstance(jumps, (str, bytes, Mapping)) or not isinstance(jumps, Sequence):
            raise TypeError(
                "jumps must be a sequence of (N, N) operators, not " + type(jumps).__name__
            )
        n = H.dimension
        self._H = H
        self._jumps = JumpOperators.of(jumps, n)
        indptr, indices, h0, *values = H._arrays
        self._h0 = sp.csr_array((h0, indices, indptr), shape=(n, n))
        self._couplings = [
            sp.csr_array((v * H._COUPLING_SIGN, indices, indptr), shape=(n, n)) for v in values
        ]
        self._G = self._jumps.decay_operator()
        self._blocks = _liouville.system_blocks(n, [self._h0, *self._couplings, self._G])
        self._spaces: OrderedDict[bytes, tuple[_liouville.ElementSpace, ControlHamiltonian]] = (
            OrderedDict()
        )
        self._effective: ControlHamiltonian | None = None

    def _effective_hamiltonian(self) -> ControlHamiltonian:
        """H_eff(t) = H(t) − (i/2)·Σ_k L_k†L_k, the trajectories' non-Hermitian Hamiltonian."""
        if self._effective is None:
            couplings = dict(zip(self._H._names, self._couplings, strict=True))
            self._effective = ControlHamiltonian(self._h0 - 0.5j * self._G, couplings,
                                                 hermitian=False)
        return self._effective

    @property
    def hamiltonian(self) -> Hamiltonian | ControlHamiltonian:
        """H(t)."""
        return self._H

    @property
    def jumps(self) -> JumpOperators:
        """The jump operators L_k (a sequence of CSR arrays)."""
        return self._jumps

    @property
    def dimension(self) -> int:
        """N."""
        return self._H.dimension

    def __repr__(self) -> str:
        return f"<trelvanic.MasterEquation: N={self.dimension}, jumps={len(self._jumps)}>"

    def _controls(self, args: tuple[Any, ...]) -> tuple[list[tuple[str, Any]], Any]:
        """(argument name, samples) of every control and dt, from the positional arguments
        after rho0: (Ex, Ey, dt) for a Hamiltonian, (controls, dt) for a ControlHamiltonian.
        Every control is one sequence of samples (L,): ρ is one system."""
        if isinstance(self._H, Hamiltonian):
            if len(args) != 3:
                raise TypeError("propagate takes rho0, Ex, Ey and dt for a Hamiltonian")
            controls, dt = self._H._controls({"Ex": args[0], "Ey": args[1]}), args[2]
        else:
            if len(args) != 2:
                raise TypeError("propagate takes rho0, controls and dt for a ControlHamiltonian")
            controls, dt = self._H._controls(args[0]), args[1]
        return [(name, _intake.real_array(name, u, (1,))) for name, u in controls], dt

    def _space(self, rho: sp.csr_array) -> tuple[_liouville.ElementSpace, ControlHamiltonian]:
        """The elements reached from ρ(0) and the Lindblad operator on them."""
        n = self.dimension
        count, labels = self._blocks
        keys = _liouville.reached_elements(n, count, labels, self._jumps, rho)
        key = keys.tobytes()
        if key in self._spaces:
            self._spaces.move_to_end(key)
            return self._spaces[key]
        space = _liouville.ElementSpace(n, keys)
        dissipator = space.commutator(self._G, anti=True) * (-0.5j) + 1j * space.sandwich(
            self._jumps
        )
        generator = space.commutator(self._h0) + dissipator
        couplings = {
            name: space.commutator(V)
            for name, V in zip(self._H._names, self._couplings, strict=True)
        }
        terms = ControlHamiltonian(generator, couplings, hermitian=False)
        self._spaces[key] = (space, terms)
        while len(self._spaces) > _KEPT_SPACES:
            self._spaces.popitem(last=False)
        return space, terms

    def _observables(self, observables: Any) -> list[tuple[str, sp.csr_array]]:
        if observables is None:
            return []
        if not isinstance(observables, Mapping):
            raise TypeError(
                "observables must be a mapping of names to (N, N) operators, not "
                + type(observables).__name__
            )
        return [
            (name, _intake.operator_to_csr(f"observables[{name!r}]", O, self.dimension))
            for name, O in observables.items()
        ]

    def propagate(
        self,
        rho0: Any,
        *controls_and_dt: Any,
        weights: Any = None,
        observables: Mapping[str, Any] | None = None,
        save_every: int | None = None,
        save_times: Any = None,
        store_states: bool = False,
        threads: int | None = None,
        progress: bool = False,
        method: Any = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
        trajectories: int | None = None,
        seed: int | None = None,
    ) -> Result:
        """Propagate ρ(0) through the controls.

        Called as ``me.propagate(rho0, Ex, Ey, dt, ...)`` for a :class:`Hamiltonian` and
        ``me.propagate(rho0, controls, dt, ...)`` for a :class:`ControlHamiltonian`, with the
        controls, grid, save points, threads and progress of ``H.propagate``.

        Parameters
        ----------
        rho0 : array_like
            A density matrix (N, N) (Hermitian, positive trace), a pure state (N,), or states
            (B, N) with ``weights``: ρ(0) = Σ_b w_b·|ψ_b⟩⟨ψ_b| with the weights scaled to
            sum 1 (a thermal ensemble: ``rotor.thermal(T)`` gives both).
        weights : array_like, shape (B,), optional
            The weights of the states in ``rho0``.
        observables : mapping of str to (N, N) operator, optional
            Tr(O·ρ(t)) of each at every save point: float64 for a Hermitian O, else complex.
        method : str or method object
            "rk4" (:class:`DensityRk4`), "dop853" or "dop853_interaction"
            (:class:`DensityDop853`) integrate ρ; "jumps" (:class:`Jumps`) averages
            quantum-jump trajectories (``trajectories``, ``seed``).
        rtol, atol, max_step
            Of the adaptive methods, as for ``H.propagate``; atol bounds each element of ρ.
        trajectories, seed : int, optional
            For "jumps" only: the number of trajectories (default 500) and the seed of their
            random numbers.

        Returns
        -------
        Result
            ``expect`` the traces Tr(O·ρ(t)); ``norm`` the trace Tr ρ(t) (1 to the method's
            error) and ``norm_drift`` its largest change; ``final_state`` ρ at the end (N, N),
            ``states`` ρ at every save point (T, N, N) with ``store_states=True``. From
            "jumps" a :class:`JumpsResult`, which adds the standard errors.

        Notes
        -----
        ρ's elements are propagated as one vector on the engine; the blocks of states that
        neither H(t) nor Σ L_k†L_k couples (a linearly polarised field keeps M) and the
        elements that stay zero are left out. Without jump operators, states with weights
        are propagated as they are instead (``H.propagate`` with the weights, the same ρ(t))
        where their amplitudes on the blocks they occupy are fewer than those elements.
        """
        controls, dt = self._controls(controls_and_dt)
        chosen = density_method(method, rtol, atol, max_step)
        initial = InitialState(rho0, weights, self.dimension)
        named = self._observables(observables)
        common = {"save_every": save_every, "save_times": save_times, "threads": threads,
                  "progress": progress}
        store_states = _intake.flag("store_states", store_states)
        if isinstance(chosen, Jumps):
            if trajectories is not None or seed is not None:
                chosen = chosen.with_sampling(trajectories, seed)
            if store_states:
                raise ValueError("store_states is not available with method='jumps'")
            return chosen.run(self, initial, controls, dt, named, **common)
        if trajectories is not None or seed is not None:
            raise ValueError("trajectories and seed apply to method='jumps' only")
        if len(self._jumps) == 0 and initial.states is not None and self._states_pay(initial):
            return self._states_run(initial, controls, dt, named, chosen, store_states, common)
        return self._density_run(initial, controls, dt, named, chosen, store_states, common)

    def _states_pay(self, initial: InitialState) -> bool:
        """Whether the states' amplitudes on the blocks they occupy are fewer than the
        elements of ρ kept (a thermal rotor under a field along z: as many, at about the same
        cost)."""
        assert initial.states is not None
        count, labels = self._blocks
        members, states = np.nonzero(initial.states)
        occupied = np.unique(members * count + labels[states]) % count
        amplitudes = int(np.bincount(labels, minlength=count)[occupied].sum())
        kept = _liouville.reached_elements(self.dimension, count, labels, self._jumps,
                                           initial.density_matrix())
        return amplitudes < len(kept)

    def _states_run(self, initial: InitialState, controls: list[tuple[str, Any]], dt: Any,
                    named: list[tuple[str, sp.csr_array]], chosen: DensityMethod,
                    store_states: bool, common: dict[str, Any]) -> Result:
        """ρ = Σ w_b |ψ_b⟩⟨ψ_b| without jumps: the states propagated as they are."""
        w = initial.weights
        assert initial.states is not None and w is not None
        run = self._H._propagate(initial.states, controls, dt, weights=w,
                                 observables=dict(named) or None, store_states=store_states,
                                 **common, **chosen.options())
        assert run.final_state is not None
        psi = run.final_state.reshape(len(w), -1)
        norms = np.reshape(run.norm, (len(w), -1))
        states = None
        if run.states is not None:
            weighted = run.states * w[:, None, None]
            states = np.matmul(weighted.transpose(1, 2, 0), run.states.conj().transpose(1, 0, 2))
        return Result(
            times=run.times, save_steps=run.save_steps,
            norm=weighted_sum(w, norms**2),
            initial_norm=float(weighted_sum(w, np.linalg.norm(initial.states, axis=1) ** 2)),
            final_state=(psi.T * w) @ psi.conj(), states=states,
            expect=dict(run.expect), weights=w, dt=run.dt, method=run.method,
            steps=run.steps, rejected_steps=run.rejected_steps,
            h_applications=run.h_applications,
        )

    def _density_run(self, initial: InitialState, controls: list[tuple[str, Any]], dt: Any,
                     named: list[tuple[str, sp.csr_array]], chosen: DensityMethod,
                     store_states: bool, common: dict[str, Any]) -> Result:
        """ρ's elements as one vector under the Lindblad operator."""
        rho = initial.density_matrix()
        space, terms = self._space(rho)
        functionals = {"trace": space.trace_functional(sp.eye_array(self.dimension, format="csr"))}
        for index, (_, O) in enumerate(named):
            functionals[f"observable {index}"] = space.trace_functional(O)
        run = terms._propagate(space.vector(rho), controls, dt, observables=functionals,
                               weights=None, store_states=store_states, **common,
                               **chosen.options())
        assert run.final_state is not None
        expect = {}
        for index, (name, O) in enumerate(named):
            values = run.expect[f"observable {index}"]
            expect[name] = values.real.copy() if _intake.is_hermitian(O) else values
        return Result(
            times=run.times, save_steps=run.save_steps,
            norm=run.expect["trace"].real.copy(), initial_norm=float(rho.diagonal().sum().real),
            final_state=space.matrix_of(run.final_state),
            states=None if run.states is None else space.matrix_of(run.states),
            expect=expect, weights=None, dt=run.dt, method=run.method, steps=run.steps,
            rejected_steps=run.rejected_steps, h_applications=run.h_applications,
        )


__all__ = ["DensityDop853", "DensityRk4", "MasterEquation"]
