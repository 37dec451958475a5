"""Prepared Hamiltonians H(t) = H0 + Σ_k u_k(t)·V_k and their propagation: the dipole form
:class:`Hamiltonian` (H0 − Ex·mux − Ey·muy) and its shared core."""

from __future__ import annotations

import hashlib
import os
from collections.abc import Callable, Mapping
from functools import reduce
from typing import Any, Literal

import numpy as np
import scipy.sparse as sp

from trelvanic import _blocks, _engine, _guards, _intake, units
from trelvanic._result import Result
from trelvanic._rk4_damping import warn_if_damped
from trelvanic._stability import StepGuard

# A Hermitian H(t) conserves the norm, and RK4 with a stable step changes it only by its
# truncation error (a little more for fields that jump between samples). A member whose norm
# grows by more than this fraction is taken to be unstable and stops the run, long before its
# norm could overflow. A stable RK4 step damps the norm instead (its error is a loss): a
# finished RK4 run that lost more than this fraction warns, with the dt that keeps the loss
# small. The drift of a finished run is on Result.norm_drift.
_NORM_GROWTH_LIMIT = 1e-2

_METHODS = ("rk4", "dop853", "dop853_interaction")

# More threads than the machine has logical CPUs could only compete for them (the engine's
# teams of up to one thread per member group or row chunk ran several times slower so), and
# results are the same for every thread count: larger requests are lowered to this.
_THREAD_CAP = os.cpu_count() or 1


def _row_major_keys(csr: sp.csr_array, n: int) -> np.ndarray:
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(csr.indptr))
    return rows * n + csr.indices.astype(np.int64)


def _merge(n: int, matrices: tuple[sp.csr_array, ...]) -> tuple[np.ndarray, ...]:
    """The union of the matrices' stored positions (CSR row pointers and column indices) and
    each matrix's values on it, zero where it stores nothing. Every stored value counts."""
    keys = [_row_major_keys(M, n) for M in matrices]
    union = reduce(np.union1d, keys)
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(union // n, minlength=n), out=indptr[1:])
    indices = (union % n).astype(np.int32)
    values = []
    for M, k in zip(matrices, keys, strict=True):
        v = np.zeros(len(union), dtype=np.complex128)
        v[np.searchsorted(union, k)] = M.data
        values.append(v)
    return (indptr, indices, *values)


def _engine_operator(csr: sp.csr_array) -> _engine.SparseOperator:
    return _engine.SparseOperator(
        csr.indptr.astype(np.int64), csr.indices.astype(np.int32), csr.data
    )


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


# How the engine shares a run among threads, and when that pays. Threads that carry member
# groups of their own meet once per ~20 ms of RK4 steps or once per adaptive attempt; threads
# that share the rows of one group meet at every stage. Waiting threads sleep, so a meeting on
# a machine whose cores are busy with other work waits until the sleeper is scheduled again:
# only enough work between meetings keeps two threads at least as fast as one there.
_MEMBERS_PER_THREAD = 8  # the engine gives each thread a member group of its own from here
_ADAPTIVE_GROUP_BYTES = 2 << 20  # the engine's cache budget for a group's 15 stage vectors
_ADAPTIVE_WIDE_GROUP_BYTES = 16 << 20  # groups as wide as the kernels' lanes up to this much
# Stored entries × members per thread and product of H: RK4's threads meet every ~20 ms
# whatever the size, an adaptive method's once per attempt, so it needs more work per attempt.
_RK4_WORK_PER_THREAD = 50_000
_ADAPTIVE_WORK_PER_THREAD = 100_000
# Stored entries × members per product and thread worth a meeting per stage.
_ROW_SHARING_WORK_PER_THREAD = 2_000_000


def _adaptive_group_width(dimension: int) -> int:
    """The size of an adaptive method's member groups when there are enough members: as many
    as the kernels' lanes take (16 with AVX-512, 8 with AVX2) where their stage vectors fit in
    the engine's budget for wide groups, else 8."""
    lane = _engine.lane_members()
    return lane if lane * 15 * 16 * dimension <= _ADAPTIVE_WIDE_GROUP_BYTES else 8


def _adaptive_group_count(members: int, dimension: int, threads: int) -> int:
    """The member groups an adaptive method forms for this many threads, as the engine does."""
    lane = _engine.lane_members()
    per_member = 15 * 16 * dimension
    width = _adaptive_group_width(dimension)
    size = min(members, max(width, _ADAPTIVE_GROUP_BYTES // per_member // lane * lane))
    if threads > 1 and members >= _MEMBERS_PER_THREAD * threads:
        size = min(size, -(-members // threads))
        return -(-members // size)
    count = -(-members // size)
    # A last group of a single member joins the one before.
    return count - 1 if count > 1 and members - (count - 1) * size == 1 else count


def _default_threads(method: str, members: int, dimension: int, nnz: int) -> int:
    """The thread count for ``threads=None``: as many threads as carry enough work of their own
    to pay for meeting, at most one per core, and one thread where fewer than two would (never
    slower than one thread)."""
    cores = _available_cores()
    work = nnz * members
    sharing = work // _ROW_SHARING_WORK_PER_THREAD
    # Each thread carries a group at least as wide as one thread's groups would be: narrower
    # groups take more passes of the kernels per member (with AVX-512, two threads with 8 of
    # 16 members each ran 0.4-1.0 times as fast as one thread beside a busy process on each
    # core). Beyond two threads each carries 16 members at least: with 8 each, eight threads
    # ran slower than four on a large problem, idle and beside other work (the slowest thread
    # sets the pace of every meeting, and their state vectors share the memory bandwidth).
    if method == "rk4":
        width = max(_MEMBERS_PER_THREAD, _engine.lane_members())
        own = min(members // width, work // _RK4_WORK_PER_THREAD)
        if own > 2:
            own = max(2, min(own, members // max(2 * _MEMBERS_PER_THREAD, width)))
    else:
        width = _adaptive_group_width(dimension)
        own = min(cores, work // _ADAPTIVE_WORK_PER_THREAD)
        while own >= 2 and (
            _adaptive_group_count(members, dimension, own) < own
            or members < own * (width if own == 2 else max(2 * _MEMBERS_PER_THREAD, width))
        ):
            own -= 1
    threads = min(cores, max(sharing, own))
    return threads if threads >= 2 else 1


def weighted_sum(weights: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Σ_b weights[b]·values[b] over the member axis, without BLAS: a matrix-vector product
    this small would wake BLAS's thread pool, whose threads then spin for a while and take CPU
    time from the engine."""
    return np.einsum("b,b...->...", weights, values)


def _save_steps(steps: int, save_every: int | None) -> np.ndarray:
    if save_every is None:
        return np.unique(np.array([0, steps], dtype=np.int64))
    return np.unique(np.append(np.arange(0, steps + 1, save_every, dtype=np.int64), steps))


# Times within this many grid steps of a grid point count as on it (RK4 save times written as
# k * dt, or from np.linspace, differ from the grid by rounding only).
_GRID_TOLERANCE = 1e-9


def save_points(
    save_every: Any, save_times: Any, steps: int, dt: float, method: str
) -> tuple[np.ndarray, np.ndarray]:
    """The save points of a run as (times, grid steps): the steps are int64 where every time
    lies on the grid, else the times in units of dt (float64)."""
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
    if method == "rk4":
        if not np.all(on_grid):
            i = int(np.argmin(on_grid))
            below = int(np.floor(in_steps[i]))
            raise ValueError(
                f"save_times[{i}] = {float(times[i])!r} is not on the RK4 grid of dt = {dt!r}: the "
                f"nearest grid times are {below * dt!r} (step {below}) and "
                f"{(below + 1) * dt!r} (step {below + 1}); RK4 saves at whole steps only (an "
                "adaptive method saves at any time)"
            )
        saves = nearest.astype(np.int64)
        if np.any(np.diff(saves) <= 0):
            i = int(np.argmin(np.diff(saves) > 0))
            raise ValueError(
                f"save_times[{i}] and save_times[{i + 1}] fall on the same RK4 step {saves[i]}"
            )
        return saves * dt, saves
    if np.all(on_grid):
        return times, nearest.astype(np.int64)
    return times, in_steps


def _progress_monitor(
    progress: bool, steps: int, dt: float
) -> tuple[Callable[[float], None], Any]:
    """The callable the engine reports progress to, and the bar to close.

    The engine reports the simulated time reached in units of dt (RK4 its steps done, the
    adaptive methods t / dt, whatever steps they take); the bar counts that time in fs, the
    same for every method."""
    if not progress:
        return (lambda done: None), None
    try:
        from tqdm.auto import tqdm
    except ImportError as error:
        raise ImportError(
            "progress=True needs tqdm: pip install tqdm (or trelvanic[progress])"
        ) from error
    in_fs = dt / units.fs
    total = steps * in_fs
    # Four significant digits of the run's length, as many decimals for the time reached.
    digits = max(0, 3 - int(np.floor(np.log10(total))))
    bar = tqdm(total=total, unit="fs", desc="propagate",
               bar_format=f"{{l_bar}}{{bar}}| {{n:.{digits}f}}/{{total:.{digits}f}} fs "
                          "[{elapsed}<{remaining}]")

    def report(done: float) -> None:
        bar.update(done * in_fs - bar.n)

    return report, bar


def joined(names: list[str], conjunction: str = "and") -> str:
    """'a', 'a and b', 'a, b and c'."""
    if len(names) <= 1:
        return "".join(names)
    return f"{', '.join(names[:-1])} {conjunction} {names[-1]}"


class Ensemble:
    """psi0 and the controls of a run, converted and checked against each other: the members,
    their number and the grid. The arrays are the caller's where they already have the dtype
    and layout the engine reads, so that a check of a large ensemble copies nothing.

    Attributes
    ----------
    psi : ndarray of complex128, shape (N,) or (B, N)
        The initial states, with the caller's shape.
    fields : list of ndarray of float64, shape (L,) or (B, L)
        The samples of every control, in the order of the couplings.
    names : list of str
        The controls' argument names ("Ex", "controls['a']"), for messages.
    sizes : dict of str to int
        The member count of every batched argument, by argument name.
    norms : ndarray of float64, shape (B,) or (1,)
        ‖ψ(0)‖ of every row of psi (one row when psi0 is not batched).
    """

    __slots__ = ("psi", "fields", "names", "sizes", "norms")

    def __init__(self, dimension: int, psi0: Any, controls: list[tuple[str, Any]]) -> None:
        """psi0 for a Hamiltonian of ``dimension`` N, and ``controls``: (argument name,
        samples) of u_1 … u_K in the order of the couplings."""
        psi = _intake.state_array("psi0", psi0, dimension)
        if psi.shape[-1] != dimension:
            raise ValueError(
                f"psi0 has shape {psi.shape}, but the Hamiltonian has dimension {dimension}; "
                f"psi0 must be (N,) or (B, N) with N = {dimension}"
            )
        names = [name for name, _ in controls]
        fields = [_intake.real_array(name, value, (1, 2)) for name, value in controls]
        samples = fields[0].shape[-1]
        for name, u in zip(names[1:], fields[1:], strict=True):
            if u.shape[-1] != samples:
                raise ValueError(
                    f"{names[0]} has {samples} samples but {name} has {u.shape[-1]}; all of "
                    "them must be sampled on the same grid"
                )
        if samples % 2 == 0:
            options = f"{samples + 1} samples for {samples // 2} steps"
            if samples >= 2:
                options = f"{samples - 1} samples for {samples // 2 - 1} steps or " + options
            raise ValueError(
                f"{joined(names)} {'have' if len(names) > 1 else 'has'} {samples} samples, but "
                "the half-step grid (t_j = j·dt/2) of `steps` steps holds 2·steps + 1 samples: "
                f"pass {options}"
            )
        sizes = {
            name: a.shape[0]
            for name, a in zip(["psi0", *names], [psi, *fields], strict=True)
            if a.ndim == 2
        }
        if len(set(sizes.values())) > 1:
            detail = ", ".join(f"{k} has {v}" for k, v in sizes.items())
            raise ValueError(f"the batch sizes differ ({detail} members); they must be equal")
        if 0 in sizes.values():
            raise ValueError("the batch is empty: a batched argument has 0 members")
        self.norms = _guards.initial_norms(psi.reshape(-1, dimension), "psi0" in sizes)
        self.psi, self.fields, self.names, self.sizes = psi, fields, names, sizes

    @property
    def batched(self) -> bool:
        """True when any argument has a member axis."""
        return bool(self.sizes)

    @property
    def states_batched(self) -> bool:
        """True when psi0 has a member axis (one state per member)."""
        return "psi0" in self.sizes

    @property
    def members(self) -> int:
        """B, or 1 when nothing is batched."""
        return next(iter(self.sizes.values()), 1)

    @property
    def samples(self) -> int:
        """L, the samples of every control."""
        return int(self.fields[0].shape[-1])

    @property
    def steps(self) -> int:
        """The grid steps the samples span."""
        return (self.samples - 1) // 2

    def normalised_weights(self, weights: Any) -> np.ndarray | None:
        """The ensemble weights scaled to sum 1 (None for none): they need a batch, one
        weight per member."""
        if weights is None:
            return None
        if not self.batched:
            raise ValueError(
                f"weights need a batch: pass {joined(['psi0', *self.names], 'or')} with a "
                "leading axis B"
            )
        return _intake.normalised_weights("weights", weights, self.members)


class ControlledTerms:
    """H(t) = H0 + Σ_k u_k(t)·V_k on one merged pattern, prepared for the engine: what
    :class:`Hamiltonian` and :class:`ControlHamiltonian` share.

    A subclass keeps its matrices in its own form (``_arrays``: the merged indptr, indices, H0
    and its matrices' values, which its equality, digest and pickles use) and says how they
    become couplings V_k (``_COUPLING_SIGN``: the dipole form's V_k are −mux and −muy).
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
        assert isinstance(other, ControlledTerms)
        return self._names == other._names and all(
            a.shape == b.shape and np.array_equal(a, b)
            for a, b in zip(self._arrays, other._arrays, strict=True)
        )

    def __hash__(self) -> int:
        return hash(self.digest)

    def _digest_prefix(self) -> bytes:
        """What the digest covers before the arrays (the names, where they are the user's)."""
        return b""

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

    def _propagate(
        self,
        psi0: Any,
        controls: list[tuple[str, Any]],
        dt: float,
        *,
        save_every: int | None,
        save_times: Any,
        observables: Mapping[str, Any] | None,
        weights: Any,
        store_states: bool,
        threads: int | None,
        progress: bool,
        method: str,
        rtol: float | None,
        atol: float | None,
        max_step: float | None,
    ) -> Result:
        """The propagation behind both public forms: ``controls`` holds (argument name,
        samples) of u_1 … u_K in the order of the couplings. Warnings point at the caller of
        the public method."""
        n = self.dimension
        ensemble = Ensemble(n, psi0, controls)
        fields, samples, steps = ensemble.fields, ensemble.samples, ensemble.steps
        batched, members = ensemble.batched, ensemble.members
        psi = ensemble.psi.reshape(-1, n)
        field_members = members if any(u.ndim == 2 for u in fields) else 1
        # (K, Bf, L): each control broadcast to the members that have fields of their own.
        stacked = np.stack([np.broadcast_to(u, (field_members, samples)) for u in fields])
        dt = _intake.time_step(dt)
        _intake.warn_short_run(dt, steps, self._arrays[2])
        named_operators = self._observables(observables)
        normalised_weights = ensemble.normalised_weights(weights)
        store_states = _intake.flag("store_states", store_states)
        progress = _intake.flag("progress", progress)
        if method not in _METHODS:
            choices = ", ".join(map(repr, _METHODS))
            raise ValueError(f"method must be one of {choices}, got {method!r}")
        if threads is not None:
            threads = _intake.thread_count(threads, _THREAD_CAP)
        times, saves = save_points(save_every, save_times, steps, dt, method)
        rtol, atol, max_step = _intake.adaptive_settings(method, rtol, atol, max_step)
        if normalised_weights is not None and named_operators:
            _guards.warn_unnormalised(psi, ensemble.states_batched, normalised_weights)
        growth_limit = _NORM_GROWTH_LIMIT if self._hermitian else np.inf
        operators = [op for _, op, _, _ in named_operators]

        def run(
            prepared: _engine.PreparedHamiltonian,
            psi: np.ndarray,
            group: np.ndarray | None,
            operators: list[_engine.SparseOperator],
            monitor: Callable[[float], None],
        ) -> _blocks.Outputs:
            """One engine call of the members ``group`` (None: all) on ``prepared``."""
            count = members if group is None else len(group)
            own = driving if group is None or field_members == 1 else driving[:, group]
            team = threads or _intake.thread_count(
                _default_threads(method, count, prepared.dimension, prepared.nnz), _THREAD_CAP
            )
            if method == "rk4":
                final, norms, expect, states = _engine.propagate_rk4(
                    prepared,
                    psi,
                    own,
                    dt,
                    saves,
                    operators,
                    store_states,
                    team,
                    monitor,
                    growth_limit,
                )
                return final, norms, expect, states, {
                    "steps": steps, "rejected_steps": 0, "h_applications": 4 * steps
                }
            return _engine.propagate_dop853(  # type: ignore[no-any-return]
                prepared,
                psi,
                own,
                dt / 2,
                times,
                steps * dt,
                operators,
                store_states,
                team,
                monitor,
                growth_limit,
                rtol,
                atol,
                method == "dop853_interaction",
                max_step,
            )

        monitor, bar = _progress_monitor(progress, steps, dt)
        try:
            if method == "rk4":
                self._guard.check_rk4_step(dt, stacked)
                driving = stacked
            else:
                K = len(fields)
                pieces = _engine.spline_pieces(stacked.reshape(K * field_members, samples))
                driving = pieces.reshape(K, field_members, samples - 1, 4)
            groups = self._blocks.groups(psi)
            if groups is None:
                final, norms, expect, states, counters = run(
                    self._engine, psi, None, operators, monitor
                )
            else:
                final, norms, expect, states, counters = _blocks.propagate_groups(
                    groups,
                    run,
                    psi,
                    members,
                    [csr for _, _, _, csr in named_operators],
                    len(times),
                    store_states,
                    monitor,
                    steps,
                )
            monitor(float(steps))
        finally:
            if bar is not None:
                bar.close()
        if method == "rk4" and self._hermitian:

            def largest_norm() -> float:
                return float(np.max(self._guard.upper_bounds(stacked)))

            warn_if_damped(dt, steps, psi, final, _NORM_GROWTH_LIMIT, largest_norm)

        expectations = {}
        for (name, _, hermitian, _), raw in zip(named_operators, expect, strict=True):
            values: np.ndarray = raw.real.copy() if hermitian else raw
            if normalised_weights is not None:
                values = weighted_sum(normalised_weights, values)
            elif not batched:
                values = values[0]
            expectations[name] = values
        initial = np.array(np.broadcast_to(ensemble.norms, (members,)))
        if not batched:
            final, norms, initial = final[0], norms[0], initial[0]
            states = None if states is None else states[0]
        return Result(
            times=times,
            save_steps=saves,
            norm=norms,
            initial_norm=initial,
            final_state=final,
            states=states,
            expect=expectations,
            weights=normalised_weights,
            dt=dt,
            method=method,
            steps=int(counters["steps"]),
            rejected_steps=int(counters["rejected_steps"]),
            h_applications=int(counters["h_applications"]),
        )

    def _observables(
        self, observables: Mapping[str, Any] | None
    ) -> list[tuple[str, Any, bool, sp.csr_array]]:
        """(name, engine operator, Hermitian, CSR) of every observable."""
        if observables is None:
            return []
        if not isinstance(observables, Mapping):
            raise TypeError(
                "observables must be a mapping of names to (N, N) operators, e.g. "
                "{'population': P}, not " + type(observables).__name__
            )
        prepared = []
        for name, operator in observables.items():
            if not isinstance(name, str):
                raise TypeError(f"observable names must be strings, not {type(name).__name__}")
            csr = _intake.operator_to_csr(f"observables[{name!r}]", operator, self.dimension)
            prepared.append((name, _engine_operator(csr), _intake.is_hermitian(csr), csr))
        return prepared


class Hamiltonian(ControlledTerms):
    """H(t) = H0 − Ex(t)·mux − Ey(t)·muy, validated and prepared once for many propagations.

    The dipole form of :class:`ControlHamiltonian`: it propagates exactly as
    ``ControlHamiltonian(H0, {"Ex": -mux, "Ey": -muy})`` with controls ``{"Ex": Ex, "Ey": Ey}``
    (bit for bit, every method).

    Parameters
    ----------
    H0, mux, muy : sparse matrix/array of any SciPy format, or 2-D array-like, shape (N, N)
        The field-free Hamiltonian and the x and y dipole operators, real or complex, in atomic
        units (or any consistent units: the engine integrates dψ/dt = −i·H(t)·ψ as given).
        Every stored value counts, however small: a problem in SI units gives the same
        dynamics as the same problem scaled.
    hermitian : bool, keyword-only
        Whether the three matrices are meant to be Hermitian (default True). Then a matrix A
        that is not Hermitian to rounding (an entry of A − A† above 1e-13 of A's largest)
        gives a :class:`HermiticityWarning`; pass False when that is intended (absorbing
        potentials, complex dipoles of a non-Hermitian model). Either way the norm guards
        apply only when all three are Hermitian (see ``hermitian`` below).

    Notes
    -----
    The three matrices are checked once (shape, finite values, sound sparse structure) and
    merged onto one sparsity pattern; :meth:`propagate` then does no per-call conversion.
    A Hamiltonian is immutable, safe to share between threads, and picklable (unpickling
    neither repeats the checks nor warns).

    Attributes
    ----------
    dimension : int
        N, the number of basis states.
    nnz : int
        The stored positions of the merged pattern of H0, mux and muy.
    hermitian : bool
        Whether all three matrices are Hermitian (then H(t) is, for real fields, and
        :meth:`propagate` refuses an RK4 step that is unstable at every sample and stops a
        run whose norm grows).

    Warns
    -----
    HermiticityWarning
        When ``hermitian=True`` (the default) and H0, mux or muy is not Hermitian to rounding,
        naming each with ‖A − A†‖_F / ‖A‖_F (Frobenius norms).
    """

    __slots__ = ()
    # The couplings of the field components Ex and Ey are −mux and −muy.
    _COUPLING_SIGN = -1.0

    def __init__(self, H0: Any, mux: Any, muy: Any, *, hermitian: bool = True) -> None:
        expect_hermitian = _intake.flag("hermitian", hermitian)
        h0 = _intake.operator_to_csr("H0", H0)
        n = h0.shape[0]
        matrices = (
            h0,
            _intake.operator_to_csr("mux", mux, n),
            _intake.operator_to_csr("muy", muy, n),
        )
        if expect_hermitian:
            _guards.warn_non_hermitian(list(zip(("H0", "mux", "muy"), matrices, strict=True)))
        self._setup(("Ex", "Ey"), _merge(n, matrices))

    def __repr__(self) -> str:
        return f"<trelvanic.Hamiltonian: N={self.dimension}, nnz={self.nnz}>"

    def _controls(self, controls: Mapping[str, Any]) -> list[tuple[str, Any]]:
        """(argument name, samples) of Ex and Ey from a mapping of the two."""
        return [("Ex", controls["Ex"]), ("Ey", controls["Ey"])]

    def propagate(
        self,
        psi0: Any,
        Ex: Any,
        Ey: Any,
        dt: float,
        *,
        save_every: int | None = None,
        save_times: Any = None,
        observables: Mapping[str, Any] | None = None,
        weights: Any = None,
        store_states: bool = False,
        threads: int | None = None,
        progress: bool = False,
        method: Literal["rk4", "dop853", "dop853_interaction"] = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
    ) -> Result:
        """Propagate one state or a batch of members through the field.

        Integrates dψ/dt = −i·H(t)·ψ with H(t) = H0 − Ex(t)·mux − Ey(t)·muy (ħ = 1; times in
        the units of 1/H, atomic units for a Hamiltonian in hartree).

        The grid: the field is sampled on the half-step grid t_j = j·dt/2, j = 0 … 2·steps, so
        a field of L = 2·steps + 1 samples gives ``steps`` steps of length dt, and step s reads
        samples 2s, 2s+1, 2s+2 (its start, midpoint and end). An even L is refused.

        Symmetry blocks: where no term of H(t) couples some sets of basis states to the rest
        (the connected components of the merged pattern of H0 and the couplings: a z-polarised
        field keeps M, a polarisability term the parity of J too), each member is propagated
        on the blocks its initial state occupies alone, one engine call for the members on the
        same blocks. Everything comes back in the whole basis, zero outside a member's blocks
        as on the whole basis: equal to the whole-basis run to rounding with "rk4"; with the
        adaptive methods the members of each set of blocks take their own steps, so results
        agree to the tolerance. The counters are then totals over these calls, and
        ``threads=None`` chooses for each. One block, or members that occupy every block, run
        on the whole basis as one call.

        Parameters
        ----------
        psi0 : array_like, shape (N,) or (B, N)
            Initial state, or B initial states (complex, each nonzero). A state need not be
            normalised to be propagated (the equation is linear, and ``norm`` reports its
            norm), but a weighted average over members assumes normalised states (see
            ``weights``).
        Ex, Ey : array_like, shape (L,) or (B, L)
            Field components on the half-step grid, real; one field for every member or one
            per member. Each may be batched on its own (the other is broadcast).
        dt : float
            The step, > 0, whose half (the spacing of the field samples) is a normal
            floating-point number: dt ≥ 4.45e-308.
        save_every : int, optional
            Save every k-th grid step in addition to step 0 and the last step (default: only
            those two).
        save_times : array_like, shape (T,), optional
            Instead of ``save_every``: the times to save at, strictly increasing within the
            run [0, steps·dt], in the units of ``dt`` (like QuTiP's ``tlist``; the run itself
            always covers the whole field). The adaptive methods save at any time, reading
            the state from the step's continuous extension; "rk4" saves at grid steps only
            (times k·dt, to rounding), and any other time is refused with the nearest grid
            times in the message.
        observables : mapping of str to (N, N) operator, optional
            ⟨ψ|O|ψ⟩ of each operator at every save point, computed in the engine without
            storing states: float64 for a Hermitian O, complex128 otherwise.
        weights : array_like, shape (B,), optional
            Ensemble weights (finite, ≥ 0, positive sum), e.g. Boltzmann factors; only their
            ratios count, and any finite magnitudes, huge or subnormal, are scaled safely.
            Then ``expect[name]`` is the weighted average Σ w_b ⟨O⟩_b / Σ w_b, shape (T,),
            which is the ensemble average only for normalised states: ⟨O⟩ of a member with
            norm 2 counts 4×, and a :class:`NormalisationWarning` says so.
        store_states : bool
            Keep the state at every save point in ``states``.
        threads : int, optional
            Threads to use; results are bitwise identical for every thread count. The default
            chooses from the work so that it is never slower than one thread, also on a
            machine whose cores are busy with other work: as many threads, at most one per
            core of this process, as each carry members of their own (a lane group of the
            kernels each: 16 members with AVX-512, 8 with AVX2, and 8 for the adaptive
            methods above about 4400 levels; 16 members each beyond two threads) with enough
            work between meetings (stored entries × members per thread: 5e4 for RK4, 1e5 for
            the adaptive methods), or as share one large product (2e6 per thread), and one
            thread where fewer than two would. A number overrides it (at most 2**31 − 1;
            values above the machine's logical CPUs, ``os.cpu_count()``, are lowered to that
            number): with fewer members than that, threads share the rows of each stage and
            meet at every stage, which pays only for large problems. Waiting threads sleep
            rather than spin (``trelvanic`` sets ``OMP_WAIT_POLICY`` to ``PASSIVE`` on import
            unless it is already set).
        progress : bool
            Show a progress bar (tqdm) of the simulated time reached, in fs, for every
            method (with symmetry blocks, each block's run advances it by its share).
        method : {"rk4", "dop853", "dop853_interaction"}
            "rk4" (default): classic fixed-step RK4 on the grid above. "dop853": the adaptive
            Dormand–Prince 8(5,3) method with error control (``rtol``, ``atol``); it reads the
            field between samples through the not-a-knot cubic spline of the samples, one
            spline per member. The two methods therefore solve slightly different problems when
            the samples are coarse; refining the samples converges both to the smooth-field
            answer. The whole batch (the members on one set of symmetry blocks, see above)
            shares one step-size sequence set by its worst member.
            "dop853_interaction": the same method and error control, each step taken in the
            interaction picture of D, the real part of H0's diagonal: the stages carry
            exp(iDτ)·ψ(t + τ), so the fast phases exp(−iDτ) of the levels are exact instead of
            integrated, and only the couplings (H − D) are left to the integrator. When H0 is
            diagonal or nearly so (levels in their eigenbasis), this reaches the same final
            error with far looser tolerances: 2–11× fewer H applications than "dop853" on the
            rovibrational ladders of the benchmarks, more the wider the levels spread. Results
            are in the Schrödinger picture, as for the other methods.
            The adaptive methods read save points from their continuous extension (DOP853's
            dense output, order 7): the steps are the same whatever the save points, and a
            step that holds save points costs three more products of H (751 save points over
            a pulse cost 1.25× the products of the final-state run in the benchmarks).
            Which to use: "dop853_interaction" for final states and traces of levels in their
            eigenbasis (20–156× faster than RK4 at final-state error 1e-7 in the benchmarks),
            "dop853" when H0 has large off-diagonal parts, "rk4" for results exactly on the
            grid of samples given, fields that are not smooth between samples, or comparisons
            with other fixed-step codes.
        rtol, atol : float, optional
            Relative and absolute tolerances of the adaptive methods (default 1e-8 and
            1e-10); each member's local error is measured against atol + rtol·|ψ| amplitude
            by amplitude. They bound each step's error, not the run's, which is larger.
            Measured against fine-step RK4 on the smooth pulse, for the user guide's thermal CO
            ensemble (121 members, 9736 grid steps), ``examples/demo.py`` (81 members, 15785
            grid steps) and the user guide's N₂ alignment kick: "dop853_interaction" ends within
            5e-9 to 4e-8 of the exact final states at the default rtol and within 1e-7 to
            3e-6 at rtol = 1e-6, its observables as close; "dop853" ends within 1e-7 to 2e-6
            at the default and 2e-6 to 2e-4 at rtol = 1e-6 (observables 4e-6 to 5e-5). A
            run at a lower rtol shows how close a study is. They have no effect with "rk4",
            which warns when one is given.
            Whatever the error says, the adaptive steps never pass over the controls unseen:
            the whole of every control is known before the run, and a step over which
            c(t) = Σ_k |u_k(t)|·‖V_k‖ integrates to more than a tenth of the tolerance
            (rtol, or atol·√N/‖ψ0‖ where that is smaller) is shortened until its stage nodes
            see at least half of that integral (the step times the largest c at a node) and
            the step times that c is at most 1 (‖V_k‖: a bound of the 2-norm,
            √(‖V_k‖₁‖V_k‖∞)). A pulse after a field-free stretch, however short or weak, is
            then sampled like one at the start, and in field-free stretches the steps are
            as long as the error allows.
        max_step : float, optional
            The longest step the adaptive methods may take, > 0, in the units of ``dt``
            (default: no bound, as in SciPy's ``solve_ivp`` and QuTiP's options). It has no
            effect with "rk4", which warns when it is given.

        Returns
        -------
        Result
            ``times`` (T,), ``norm``, ``final_state``, ``states``, ``expect`` and the run's
            counters; member arrays have a leading axis B when anything was batched.

        Raises
        ------
        TypeError, ValueError
            For arguments of the wrong type, shape or value, named in the message: among them
            a psi0 member of norm 0 or whose squared norm overflows (the message names the
            members), a dt below 4.45e-308 or so large that steps·dt overflows, an array
            given as a ``numpy.ma.MaskedArray`` (whose mask would be ignored) and threads
            above 2**31 − 1. For an RK4 step that is unstable at every sample:
            when H is Hermitian and dt times a lower bound on ‖H(t)‖₂ (from ‖H(t)·v‖ for a
            few vectors v fixed when the Hamiltonian was built) exceeds 2√2 at every sample;
            the message gives the largest dt that is stable at every sample. For RK4 also
            when the bound ‖H0‖ + Σ|u_k|·‖V_k‖ exceeds the floating-point range.
        FloatingPointError
            When a member's norm grows during the run (an unstable step), or an RK4 step
            keeps less than a fifth of its square (a stable step keeps a quarter at least),
            naming the step; or when an adaptive method cannot meet the tolerance (step-size
            underflow), or its steps (by max_step or the controls' strength) fall below what
            the time axis resolves.

        Warns
        -----
        StabilityWarning
            When the RK4 step may be unstable at some samples (dt times an upper bound on
            ‖H(t)‖₂ exceeds 2√2 there). After an RK4 run of a Hermitian H, when a member's
            norm fell by more than 1 %: RK4 damps inside its stability region, so the step
            is stable but too coarse for accurate results; the message gives the dt that
            keeps the loss below 1e-6.
        NormalisationWarning
            When ``weights`` and ``observables`` are given and the norm of some member of
            nonzero weight differs from 1 by more than 1e-8 (one warning, naming the
            members): the weighted average assumes normalised states.
        UserWarning
            When ``rtol``, ``atol`` or ``max_step`` is given with method "rk4", where it has
            no effect.
        """
        return self._propagate(
            psi0,
            self._controls({"Ex": Ex, "Ey": Ey}),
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
        Ex: Any,
        Ey: Any,
        dt: float,
        objective: Any,
        *,
        weights: Any = None,
        method: str = "rk4",
        rtol: float | None = None,
        atol: float | None = None,
        max_step: float | None = None,
        threads: int | None = None,
        progress: bool = False,
    ) -> tuple[float, dict[str, np.ndarray]]:
        """The objective of the run :meth:`propagate` makes with these arguments and its
        gradient with respect to every field sample, as :meth:`ControlHamiltonian.gradient`
        of the two controls "Ex" and "Ey"; the gradients are named "Ex" and "Ey"."""
        from trelvanic import _gradient

        return _gradient.gradient(
            self, psi0, self._controls({"Ex": Ex, "Ey": Ey}), dt, objective,
            weights=weights, method=method, rtol=rtol, atol=atol, max_step=max_step,
            threads=threads, progress=progress,
        )
