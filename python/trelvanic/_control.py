"""H(t) = H0 + Σ_k u_k(t)·V_k with any number of named control terms: the prepared
Hamiltonian every propagation runs on (the dipole form :class:`Hamiltonian` is its subclass)."""

from __future__ import annotations

import hashlib
from collections.abc import Mapping
from typing import Any, Literal

import numpy as np
import scipy.sparse as sp

from trelvanic import _blocks, _engine, _gradient, _guards, _intake
from trelvanic._pattern import merge
from trelvanic._result import Result
from trelvanic._run import PreparedRun, Terms, stacked
from trelvanic._run_inputs import Ensemble, joined
from trelvanic._stability import StepGuard
from trelvanic.methods import Method


class ControlHamiltonian:
    """H(t) = H0 + Σ_k u_k(t)·V_k, validated and prepared once for many propagations.

    Any number K ≥ 1 of control terms, each a real control u_k(t) times an operator V_k: the
    components of a field times dipole operators, the intensity envelope E0(t)² times a
    polarizability term, a static field, several colours at once. Note the sign: the
    couplings enter with a plus, so the dipole coupling of a field component E is V = −μ
    (``Hamiltonian(H0, mux, muy)`` is ``ControlHamiltonian(H0, {"Ex": -mux, "Ey": -muy})``).

    Parameters
    ----------
    H0 : sparse matrix/array of any SciPy format, or 2-D array-like, shape (N, N)
        The field-free Hamiltonian, real or complex, in atomic units (or any consistent
        units: the engine integrates dψ/dt = −i·H(t)·ψ as given).
    couplings : mapping of str to (N, N) operator
        The operator V_k of each control, by the control's name; at least one. The terms
        are summed in the mapping's order (which the rounding of the last bits follows).
    hermitian : bool, keyword-only
        Whether the matrices are meant to be Hermitian (default True); as for
        :class:`Hamiltonian`.

    Notes
    -----
    The matrices are checked once (shape, finite values, sound sparse structure) and merged
    onto one sparsity pattern. A ControlHamiltonian is immutable, safe to share between
    threads, and picklable; two are equal when their names (in order) and matrices are.

    Attributes
    ----------
    controls : tuple of str
        The names of the controls, in the order of the couplings.
    dimension : int
        N, the number of basis states.
    nnz : int
        The stored positions of the merged pattern of H0 and the couplings.
    hermitian : bool
        Whether H0 and every coupling are Hermitian (then H(t) is, for real controls, and
        :meth:`propagate` refuses an RK4 step that is unstable at every sample and stops a
        run whose norm grows).

    Warns
    -----
    HermiticityWarning
        When ``hermitian=True`` (the default) and a matrix is not Hermitian to rounding,
        naming each (``H0``, ``couplings['name']``) with ‖A − A†‖_F / ‖A‖_F.

    Examples
    --------
    Nonresonant alignment by a linearly polarised pulse of envelope E0(t), cycle-averaged:
    H(t) = H0 − (Δα/4)·E0(t)²·cos²θ (with the isotropic part left out).

    >>> G = ControlHamiltonian(H0, {"E0^2": -(delta_alpha / 4) * cos2_theta})  # doctest: +SKIP
    >>> result = G.propagate(psi0, {"E0^2": envelope**2}, dt)  # doctest: +SKIP
    """

    __slots__ = ("_names", "_arrays", "_engine", "_blocks", "_guard", "_hermitian", "_digest")
    _names: tuple[str, ...]
    _arrays: tuple[np.ndarray, ...]
    _engine: _engine.PreparedHamiltonian
    _blocks: _blocks.SymmetryBlocks
    _guard: StepGuard
    _hermitian: bool
    _digest: str | None
    _COUPLING_SIGN = 1.0

    def __init__(self, H0: Any, couplings: Mapping[str, Any], *, hermitian: bool = True) -> None:
        expect_hermitian = _intake.flag("hermitian", hermitian)
        if not isinstance(couplings, Mapping):
            raise TypeError(
                "couplings must be a mapping of control names to (N, N) operators, e.g. "
                "{'E0^2': V}, not " + type(couplings).__name__
            )
        if not couplings:
            raise ValueError("couplings is empty; it must name at least one control term")
        for name in couplings:
            if not isinstance(name, str):
                raise TypeError(f"control names must be strings, not {type(name).__name__}")
        h0 = _intake.operator_to_csr("H0", H0)
        n = h0.shape[0]
        names = tuple(couplings)
        matrices = (
            h0,
            *(_intake.operator_to_csr(f"couplings[{k!r}]", couplings[k], n) for k in names),
        )
        if expect_hermitian:
            labels = ("H0", *(f"couplings[{k!r}]" for k in names))
            _guards.warn_non_hermitian(list(zip(labels, matrices, strict=True)))
        self._setup(names, merge(n, matrices))

    def _setup(
        self,
        names: tuple[str, ...],
        arrays: tuple[np.ndarray, ...],
        state: tuple[bool, StepGuard] | None = None,
    ) -> None:
        """Set the slots from the control names and the merged arrays, and the Hermiticity and
        step guard either from the matrices or, when unpickling, from ``state``."""
        for a in arrays:
            a.setflags(write=False)
        indptr, indices, h0, *values = arrays
        couplings = np.asarray(np.stack(values) * self._COUPLING_SIGN, dtype=np.complex128)
        set_slot = object.__setattr__
        set_slot(self, "_names", tuple(names))
        set_slot(self, "_arrays", arrays)
        set_slot(self, "_engine", _engine.PreparedHamiltonian(indptr, indices, h0, couplings))
        set_slot(self, "_blocks", _blocks.SymmetryBlocks(arrays, self._COUPLING_SIGN, self._engine))
        if state is None:
            n = len(indptr) - 1
            matrices = tuple(
                sp.csr_array((v, indices, indptr), shape=(n, n)) for v in (h0, *couplings)
            )
            hermitian = all(_intake.is_hermitian(M) for M in matrices)
            state = (hermitian, StepGuard.of(matrices, hermitian))
        set_slot(self, "_hermitian", state[0])
        set_slot(self, "_guard", state[1])
        set_slot(self, "_digest", None)

    @classmethod
    def _unpickle(
        cls,
        names: tuple[str, ...],
        arrays: tuple[np.ndarray, ...],
        hermitian: bool,
        guard: StepGuard,
    ) -> Any:
        """Rebuild from the merged arrays and what was derived from them once (the
        Hermiticity and the step guard), without repeating that work or its warnings."""
        self = cls.__new__(cls)
        self._setup(names, tuple(np.array(a) for a in arrays), (bool(hermitian), guard))
        return self

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self)._unpickle, (self._names, self._arrays, self._hermitian, self._guard))

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"a {type(self).__name__} is immutable; build a new one instead")

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        assert isinstance(other, ControlHamiltonian)
        return self._names == other._names and all(
            a.shape == b.shape and np.array_equal(a, b)
            for a, b in zip(self._arrays, other._arrays, strict=True)
        )

    def __hash__(self) -> int:
        return hash(self.digest)

    def _digest_prefix(self) -> bytes:
        """What the digest covers before the arrays: the kind and the control names."""
        return "\0".join(("control terms", *self._names)).encode() + b"\1"

    @property
    def digest(self) -> str:
        """A SHA-256 digest of the merged pattern and values (equal Hamiltonians, equal digest)."""
        if self._digest is None:
            h = hashlib.sha256(self._digest_prefix())
            for a in self._arrays:
                h.update(np.ascontiguousarray(a).view(np.uint8))
            object.__setattr__(self, "_digest", h.hexdigest())
        return str(self._digest)

    @property
    def dimension(self) -> int:
        """N, the number of basis states."""
        return int(self._engine.dimension)

    @property
    def nnz(self) -> int:
        """Stored positions of the merged pattern of all the matrices."""
        return int(self._engine.nnz)

    @property
    def hermitian(self) -> bool:
        """True when H0 and every coupling are Hermitian."""
        return self._hermitian

    @property
    def controls(self) -> tuple[str, ...]:
        """The names of the controls, in the order of the couplings."""
        return self._names

    def __repr__(self) -> str:
        return (
            f"<trelvanic.ControlHamiltonian: N={self.dimension}, nnz={self.nnz}, "
            f"controls={self._names!r}>"
        )

    def _controls(self, controls: Any) -> list[tuple[str, Any]]:
        """(argument name, samples) of every control, in the order of the couplings, from a
        mapping that holds exactly the controls' names."""
        if not isinstance(controls, Mapping):
            raise TypeError(
                "controls must be a mapping of the control names "
                f"({joined(list(map(repr, self._names)))}) to samples, not "
                + type(controls).__name__
            )
        missing = [repr(k) for k in self._names if k not in controls]
        extra = [repr(k) for k in controls if k not in self._names]
        if missing or extra:
            problems = []
            if missing:
                problems.append(f"lacks {joined(missing)}")
            if extra:
                problems.append(f"holds {joined(extra)}, which no coupling is named")
            raise ValueError(
                f"controls {' and '.join(problems)}: it must hold exactly the controls "
                f"{joined(list(map(repr, self._names)))} of this ControlHamiltonian"
            )
        return [(f"controls[{k!r}]", controls[k]) for k in self._names]

    def propagate(
        self,
        psi0: Any,
        controls: Mapping[str, Any],
        dt: float,
        *,
        save_every: int | None = None,
        save_times: Any = None,
        observables: Mapping[str, Any] | None = None,
        weights: Any = None,
        store_states: bool = False,
        threads: int | None = None,
        progress: bool = False,
        method: Literal["rk4", "dop853", "dop853_interaction"] | Method = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
    ) -> Result:
        """Propagate one state or a batch of members under the controls.

        Integrates dψ/dt = −i·H(t)·ψ with H(t) = H0 + Σ_k u_k(t)·V_k (ħ = 1; times in the
        units of 1/H, atomic units for a Hamiltonian in hartree). Everything but the controls
        is as for :meth:`Hamiltonian.propagate`: the half-step grid, every method, the save
        points, observables, weights, threads, progress, the RK4 step check, the norm guard,
        Ctrl-C, the Result and the errors and warnings.

        Parameters
        ----------
        psi0 : array_like, shape (N,) or (B, N)
            Initial state, or B initial states (complex, each nonzero).
        controls : mapping of str to array_like, shape (L,) or (B, L)
            The samples of every control u_k on the half-step grid t_j = j·dt/2,
            j = 0 … 2·steps (L = 2·steps + 1, odd), real, by the names of the couplings:
            exactly those names, each once. Each control is batched on its own: one that is
            (L,) is shared by every member, one that is (B, L) gives each member its own.
            The adaptive methods read each control between samples through its not-a-knot
            cubic spline.
        dt : float
            The step, > 0 (dt/2 a normal floating-point number).
        save_every, save_times, observables, weights, store_states, threads, progress
            As for :meth:`Hamiltonian.propagate`.
        method, rtol, atol, max_step
            As for :meth:`Hamiltonian.propagate`; rtol and atol bound each adaptive step's
            error, and the run's is larger (measured there: with "dop853_interaction" 5e-9
            to 4e-8 on final states at the default rtol = 1e-8 and 1e-7 to 3e-6 at 1e-6;
            with "dop853" 10 to 200 times rtol).

        Returns
        -------
        Result
            ``times`` (T,), ``norm``, ``final_state``, ``states``, ``expect`` and the run's
            counters; member arrays have a leading axis B when anything was batched.

        Raises
        ------
        TypeError, ValueError
            As for :meth:`Hamiltonian.propagate`, naming the argument (a control as
            ``controls['name']``); also when ``controls`` is not a mapping, or lacks a name
            of the couplings or holds another (the message names them).
        FloatingPointError
            When a member's norm grows during the run, or an RK4 step keeps less than a fifth
            of its square, or an adaptive method cannot meet the tolerance.

        Warns
        -----
        StabilityWarning
            As for :meth:`Hamiltonian.propagate`: for an RK4 step that may be unstable at
            some samples, and after an RK4 run whose damping cost a member more than 1 % of
            its norm (with the dt that keeps the loss below 1e-6).
        """
        return self._propagate(
            psi0,
            self._controls(controls),
            dt,
            save_every=save_every,
            save_times=save_times,
            observables=observables,
            weights=weights,
            store_states=store_states,
            threads=threads,
            progress=progress,
            method=method,
            rtol=rtol,
            atol=atol,
            max_step=max_step,
        )

    def gradient(
        self,
        psi0: Any,
        controls: Mapping[str, Any],
        dt: float,
        objective: Any,
        *,
        weights: Any = None,
        method: str | Method = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
        threads: int | None = None,
        progress: bool = False,
    ) -> tuple[float, dict[str, Any]]:
        """The objective of a run and its gradient with respect to every control sample.

        Parameters
        ----------
        psi0, controls, dt, weights, threads, progress
            As for :meth:`propagate`: the run is the one ``propagate`` makes with them. The
            objective reads the states at grid times k·dt (the final one, a window's).
        objective : trelvanic.objectives.Objective
            What to differentiate: :class:`~trelvanic.objectives.Expectation`,
            :class:`~trelvanic.objectives.Overlap`, :class:`~trelvanic.objectives.TimeAverage`,
            the penalties :class:`~trelvanic.objectives.Fluence` and
            :class:`~trelvanic.objectives.Bounds`, or a weighted sum of them. A batch's state
            quantities are its weighted mean (equal weights without ``weights``).
        method : "rk4", "dop853", "dop853_interaction" or Method
            "rk4": the exact discrete adjoint of the RK4 steps on the half-step grid, the
            gradient of the very numbers ``propagate`` returns, to rounding; it keeps about
            4·√steps states (checkpoints and one recomputed segment), never every step's
            stages. The adaptive methods: the continuous adjoint, propagated by the same
            method and integrated on every knot interval through the controls' cubic spline,
            accurate to the tolerance.
        rtol, atol, max_step
            As for :meth:`propagate` (the adaptive methods).

        Returns
        -------
        value : float
            The objective of the run.
        grad : dict of str to ndarray
            dJ/du for every control, of the control's own shape: (L,) for a control shared
            by the members (the weighted sum of their derivatives), (B, L) for a batched one.

        Raises
        ------
        TypeError, ValueError
            As for :meth:`propagate`; also for an objective that is not an Objective, one that
            reads outside the run, a non-Hermitian H(t), or another method.
        KeyboardInterrupt
            On Ctrl-C, within about 0.1 s.
        """
        return _gradient.gradient(
            self, psi0, self._controls(controls), dt, objective,
            weights=weights, method=method, rtol=rtol, atol=atol, max_step=max_step,
            threads=threads, progress=progress,
        )


    def _propagate(
        self,
        psi0: Any,
        controls: list[tuple[str, Any]],
        dt: float,
        *,
        weights: Any,
        progress: bool,
        **settings: Any,
    ) -> Result:
        """The propagation behind both public forms: ``controls`` holds (argument name,
        samples) of u_1 … u_K in the order of the couplings; ``settings`` are propagate's
        other keyword arguments. Warnings point at the caller of the public method."""
        n = self.dimension
        ensemble = Ensemble(n, psi0, controls)
        run = PreparedRun(self, self._terms(), dt, ensemble.steps, **settings)
        normalised_weights = ensemble.normalised_weights(weights)
        progress = _intake.flag("progress", progress)
        psi = ensemble.psi.reshape(-1, n)
        if normalised_weights is not None and run.observables:
            _guards.warn_unnormalised(psi, ensemble.states_batched, normalised_weights)
        members = ensemble.members
        final, norms, expect, states, counters = run.execute(
            psi, run.controls(stacked(ensemble.fields, members)), members, progress
        )
        expectations = run.expectations(expect, normalised_weights)
        initial = np.array(np.broadcast_to(ensemble.norms, (members,)))
        if not ensemble.batched:
            expectations = {name: values[0] for name, values in expectations.items()}
            final, norms, initial = final[0], norms[0], initial[0]
            states = None if states is None else states[0]
        return Result(
            times=run.times,
            save_steps=run.saves,
            norm=norms,
            initial_norm=initial,
            final_state=final,
            states=states,
            expect=expectations,
            weights=normalised_weights,
            dt=run.dt,
            method=run.method.name,
            steps=int(counters["steps"]),
            rejected_steps=int(counters["rejected_steps"]),
            h_applications=int(counters["h_applications"]),
        )

    def _terms(self) -> Terms:
        return Terms(self._engine, self._blocks, self._guard, self._hermitian, self._arrays[2])

    # What a sweep asks of the Hamiltonian it runs: how its controls are passed, and the
    # run prepared once for every batch.

    # sweep's positional arguments after psi0, as propagate takes them.
    _SWEEP_ARGUMENTS: tuple[str, ...] = ("controls", "dt")

    def _sweep_controls(self, given: dict[str, Any]) -> dict[str, Any]:
        """The controls by name from sweep's arguments named in ``_SWEEP_ARGUMENTS``."""
        controls = given["controls"]
        if not isinstance(controls, Mapping):
            raise TypeError(f"controls must be a mapping, not {type(controls).__name__}")
        return dict(controls)

    def _prepared_run(self, dt: Any, steps: int, settings: Mapping[str, Any]) -> PreparedRun:
        """The run of ``propagate``'s ``settings`` (save points, observables, store_states,
        threads, method and its tolerances) for controls of ``steps`` grid steps."""
        return PreparedRun(self, self._terms(), dt, steps, **settings)


__all__ = ["ControlHamiltonian"]
