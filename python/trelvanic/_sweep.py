"""Large ensembles as batches of ``propagate``, on this machine or on Dask.

See :func:`sweep`.
"""

from __future__ import annotations

from collections.abc import Generator
from typing import Any

import numpy as np

from trelvanic import _guards, _intake
from trelvanic._control import ControlHamiltonian
from trelvanic._progress import member_bar
from trelvanic._result import Result
from trelvanic._run import stacked
from trelvanic._run_inputs import Ensemble
from trelvanic._store_files import check_store_names
from trelvanic._store_layout import StoreLayout
from trelvanic._sweep_batch import BatchOutput, SweepRun
from trelvanic._sweep_cluster import run_on_client
from trelvanic._sweep_store import SweepStore, fingerprint

__all__ = ["sweep"]

# Members per batch when the caller gives none: enough for the engine to stream the matrix once
# for many members, few enough that a lost batch costs little. Independent of the cluster, so
# that a store written on one machine resumes on another.
DEFAULT_BATCH_SIZE = 32

# How long a sweep on a cluster waits for workers while there are none (seconds).
DEFAULT_WORKER_TIMEOUT = 600.0

_PROPAGATE_OPTIONS = ("save_every", "save_times", "observables", "weights", "store_states",
                      "threads", "progress", "method", "rtol", "atol",
                      "max_step")

# Batches sum w_b·⟨O⟩_b with the weights as given while their largest lies in this range,
# where the sums neither overflow nor turn subnormal for any plausible ⟨O⟩ (and a store's
# weighted sums stay those of the weights it was given); else with the weights scaled by a
# power of two (exactly) that brings the largest into [0.5, 1).
_UNSCALED_WEIGHTS = (2.0**-100, 2.0**100)


def _array_summary(value):
    """How the refusal of a store shows an array: by shape and dtype; the start of its digest
    is added there."""
    return f"array {value.shape} {value.dtype}"


class _Plan:
    """The sweep's arguments checked and cut into batches of consecutive members."""

    def __init__(self, H, psi0, fields, dt, batch_size, options, keep_final_state, store):
        unknown = set(options) - set(_PROPAGATE_OPTIONS)
        if unknown:
            raise TypeError(
                f"sweep() got unexpected keyword argument(s) {', '.join(sorted(unknown))}; "
                "it takes batch_size, client, store, keep_final_state, worker_timeout, "
                "lock_timeout and propagate's " + ", ".join(_PROPAGATE_OPTIONS)
            )
        self.keep_final_state = _intake.flag("keep_final_state", keep_final_state)
        # psi0 and the fields as propagate converts and checks them, without copies where the
        # caller's arrays already fit; the checks of every member go a block of members at a
        # time.
        ensemble = Ensemble(H.dimension, psi0, H._controls(fields))
        psi = ensemble.psi
        # In the order of H's controls, so that the fingerprint follows no mapping's order.
        fields = dict(zip(H.controls, ensemble.fields, strict=True))
        weights = options.pop("weights", None)
        settings = {k: v for k, v in options.items() if k != "progress"}
        # Everything else propagate checks (dt, observables, the method and its tolerances,
        # threads, save points) is checked once, in the run every batch shares, before any
        # batch runs or any store is touched; so are the controls when every member shares
        # them (RK4's step check among them).
        run = H._prepared_run(dt, ensemble.steps, settings)
        self.given_times = settings.get("save_times") is not None
        self.save_times, self.save_steps = run.times, run.saves
        shared = None
        if not any(u.ndim == 2 for u in ensemble.fields):
            shared = run.controls(stacked(ensemble.fields, 1))
        self.prepared = run
        self.shared_run = SweepRun(run, shared, self.keep_final_state)
        self.batched = ensemble.batched
        members = ensemble.members
        self.initial_norms = np.array(np.broadcast_to(ensemble.norms, (members,)))
        self.weights = None
        normalised = ensemble.normalised_weights(weights)
        if normalised is not None:
            if run.observables:
                _guards.warn_unnormalised(psi.reshape(-1, psi.shape[-1]),
                                          ensemble.states_batched, normalised)
            self.weights = np.asarray(weights, dtype=float)
        if store is not None:
            check_store_names(store, self.observable_names)
        if batch_size is None:
            batch_size = DEFAULT_BATCH_SIZE
        batch_size = min(_intake.positive_int("batch_size", batch_size), members)
        self.H, self.psi, self.fields, self.dt = H, psi, fields, run.dt
        self.field_labels = dict(zip(fields, ensemble.names, strict=True))
        self.members, self.batch_size = members, batch_size
        self.weight_exponent = 0  # the batches sum with the weights times 2**-weight_exponent
        if self.weights is not None:
            largest = float(np.max(self.weights))
            if not _UNSCALED_WEIGHTS[0] <= largest <= _UNSCALED_WEIGHTS[1]:
                self.weight_exponent = int(np.frexp(largest)[1])
        self.batches = [
            (start, min(start + batch_size, members)) for start in range(0, members, batch_size)
        ]

    def scaled_weights(self):
        """The weights the batches sum with: exactly the given ones times a power of two."""
        return np.ldexp(self.weights, -self.weight_exponent)

    @property
    def method(self):
        return self.prepared.method

    @property
    def observable_names(self):
        return [o.name for o in self.prepared.observables]

    def arguments(self, index):
        """psi0 (1 or all of the batch's members), the fields (none where the run holds them),
        the member count and the weights of batch ``index``."""
        start, stop = self.batches[index]

        def members_of(a):
            return a[start:stop] if a.ndim == 2 else a

        psi = members_of(self.psi) if self.psi.ndim == 2 else self.psi[None]
        fields = [] if self.shared_run.shared is not None else [
            members_of(u) for u in self.fields.values()]
        weights = None if self.weights is None else self.scaled_weights()[start:stop]
        return psi, fields, stop - start, weights

    def record(self):
        """Every argument that changes a number of the result, normalised (defaults spelled
        out or not, tolerances that rk4 ignores, save_every=None or the run's length give the
        same values), as name -> (digest, readable value)."""
        n = self.H.dimension
        operators = {}
        self.observable_dtypes = {}  # as propagate returns the values: real if Hermitian
        for observable in self.prepared.observables:
            csr = observable.csr
            operators[observable.name] = fingerprint(
                [csr.indptr.astype(np.int64), csr.indices.astype(np.int64), csr.data])
            self.observable_dtypes[observable.name] = np.dtype(
                np.float64 if observable.hermitian else np.complex128)
        given_times = self.given_times
        weights = self.weights  # with the exponent: the store's sums are of the scaled weights
        values = {
            "H": ([self.H.digest], f"Hamiltonian N={n}, SHA-256 {self.H.digest[:12]}"),
            "psi0": ([self.psi], _array_summary(self.psi)),
            **{self.field_labels[k]: ([u], _array_summary(u)) for k, u in self.fields.items()},
            "dt": ([self.dt], repr(self.dt)),
            "batch_size": ([self.batch_size], repr(self.batch_size)),
            "weights": ([weights, self.weight_exponent],
                        "None" if weights is None else _array_summary(weights)),
            # The method's name, its tolerances and (adaptive methods) max_step.
            **self.method._fingerprint(),
            # The steps, and the times only when given: else they are the steps times dt.
            "save points": ([self.save_steps] + ([self.save_times] if given_times else []),
                            f"{len(self.save_steps)} save points, steps "
                            f"{self.save_steps[0].item()!r} to {self.save_steps[-1].item()!r}"),
            "store_states": ([self.prepared.store_states], repr(self.prepared.store_states)),
            "observables": ([sorted(operators.items())],
                            repr({k: v[:12] for k, v in operators.items()})),
            "keep_final_state": ([self.keep_final_state], repr(self.keep_final_state)),
        }
        record = {}
        for name, (parts, readable) in values.items():
            digest = fingerprint(parts)
            if readable.startswith("array"):
                readable += f", SHA-256 {digest[:12]}"
            record[name] = (digest, readable)
        return record

    def store_layout(self):
        """The arrays of the sweep's store (after :meth:`record`)."""
        return StoreLayout(
            self.batches, len(self.save_steps), self.H.dimension, self.save_steps.dtype,
            self.observable_dtypes, self.weights is not None, self.keep_final_state,
            self.prepared.store_states)


class _Assembly:
    """The Result's arrays, filled batch by batch as outputs arrive in any order."""

    def __init__(self, plan):
        self.plan = plan
        self.arrays = None
        self.counters = np.zeros((len(plan.batches), 3), dtype=np.int64)
        # Weighted sums are added in batch order whatever order the batches finish in, so
        # that the result's bits do not depend on the cluster: a batch that finishes early
        # waits here (its (T,) sums only) for those before it.
        self._next_sum = 0
        self._waiting_sums = {}

    def add(self, index, out):
        start, stop = self.plan.batches[index]
        if self.arrays is None:
            self.times, self.save_steps = out.times, out.save_steps
            B = self.plan.members
            self.arrays = {"norm": np.empty((B, *out.norm.shape[1:]))}
            if out.final_state is not None:
                self.arrays["final_state"] = np.empty((B, *out.final_state.shape[1:]), complex)
            if out.states is not None:
                self.arrays["states"] = np.empty((B, *out.states.shape[1:]), complex)
            self.expect = {
                name: np.zeros(v.shape, v.dtype) if self.plan.weights is not None
                else np.empty((B, *v.shape[1:]), v.dtype)
                for name, v in out.expect.items()
            }
        self.arrays["norm"][start:stop] = out.norm
        if out.final_state is not None:
            self.arrays["final_state"][start:stop] = out.final_state
        if out.states is not None:
            self.arrays["states"][start:stop] = out.states
        if self.plan.weights is not None:
            self._waiting_sums[index] = out.expect
            while self._next_sum in self._waiting_sums:
                for name, values in self._waiting_sums.pop(self._next_sum).items():
                    self.expect[name] += values
                self._next_sum += 1
        else:
            for name, values in out.expect.items():
                self.expect[name][start:stop] = values
        self.counters[index] = out.counters

    def result(self):
        plan = self.plan
        weights = None
        expect = self.expect
        if plan.weights is not None:
            total = plan.scaled_weights().sum()
            weights = _intake.normalised_weights("weights", plan.weights, plan.members)
            expect = {name: values / total for name, values in expect.items()}
        arrays = self.arrays
        initial_norms = plan.initial_norms
        if not plan.batched:
            arrays = {k: v[0] for k, v in arrays.items()}
            expect = {k: v[0] for k, v in expect.items()}
            initial_norms = initial_norms[0]
        return Result(
            times=self.times,
            save_steps=self.save_steps,
            norm=arrays["norm"],
            initial_norm=initial_norms,
            final_state=arrays.get("final_state"),
            states=arrays.get("states"),
            expect=expect,
            weights=weights,
            dt=plan.dt,
            method=plan.method.name,
            # The work of the whole sweep: each counter adds up over the batches (whether
            # computed in this run or read back from a store, which keeps each batch's own).
            steps=int(self.counters[:, 0].sum()),
            rejected_steps=int(self.counters[:, 1].sum()),
            h_applications=int(self.counters[:, 2].sum()),
        )


def _run_locally(plan, todo) -> Generator[tuple[int, BatchOutput], None, None]:
    # One batch at a time in this process: propagate already spreads a batch's members over
    # the cores where that pays (bitwise the same for any thread count), so concurrent batches
    # would only compete for the cores and hold more memory.
    for index in todo:
        yield index, plan.shared_run.batch(*plan.arguments(index))


def _fields_and_step(H, arguments, options):
    """The fields (name → samples) and dt from sweep's arguments after psi0, positional or
    by name, as H.propagate takes them."""
    names = H._SWEEP_ARGUMENTS
    if len(arguments) > len(names):
        raise TypeError(f"sweep() takes H, psi0, {', '.join(names)} and keyword arguments")
    given = dict(zip(names, arguments, strict=False))
    for name in names[len(arguments):]:
        if name not in options:
            raise TypeError(f"sweep() is missing the argument {name!r}")
        given[name] = options.pop(name)
    return H._sweep_controls(given), given["dt"]


def sweep(
    H: ControlHamiltonian,
    psi0: Any,
    *arguments: Any,
    batch_size: int | None = None,
    client: Any = None,
    store: Any = None,
    keep_final_state: bool = True,
    worker_timeout: float | None = DEFAULT_WORKER_TIMEOUT,
    lock_timeout: float | None = 0.0,
    **options: Any,
) -> Result:
    """Propagate a large ensemble as batches, locally or on a Dask cluster, resumably.

    ``sweep(H, psi0, Ex, Ey, dt, ...)`` for a :class:`Hamiltonian` and
    ``sweep(G, psi0, controls, dt, ...)`` for a :class:`ControlHamiltonian`. The result
    equals ``H.propagate`` with the same arguments member by member and for weighted averages
    (to rounding), while only the batches in flight and the result's own arrays are held in
    memory (the arguments are checked without copies of psi0 where it is already a
    C-contiguous complex128 array).

    Parameters
    ----------
    H : Hamiltonian or ControlHamiltonian
        The prepared Hamiltonian.
    psi0, *arguments
        As for ``H.propagate`` (positional or by name): psi0 (N,) or (B, N), then Ex, Ey
        (L,) or (B, L) and dt for a Hamiltonian, or controls (a mapping of its control names
        to (L,) or (B, L) samples) and dt for a ControlHamiltonian; samples on the half-step
        grid, L = 2·steps + 1; dt in a.u.
    batch_size : int, optional
        Members per batch (default 32). Each batch runs as one ``propagate`` call of its
        members would, but what every batch shares (the method, the save points, the
        observables, and the fields when no member has its own) is checked and prepared
        once per sweep; with a store, consecutive batches share a chunk on disk (about
        1 MiB).
    client : dask.distributed.Client, optional
        Run the batches on this client's workers. The Hamiltonian travels once to each
        worker, with what every batch shares, and is sent again when every worker holding it is gone; each task carries only
        its batch's states and fields; a worker that dies costs a rerun of the batches it
        held, and the sweep carries on when workers are replaced or join late (two batches
        are in flight per worker thread present). A worker that hangs (its heartbeats stop,
        or it hands back no batch for far longer than batches take while others are idle)
        has its batches run again elsewhere, with a :class:`HungWorkerWarning`; the first copy
        to finish is used. A batch whose workers all die raises a RuntimeError, a lost
        scheduler a ConnectionError, each saying what may help and how to resume. Each batch
        uses one thread unless ``threads`` is given. Without a client the batches run one
        after the other in this process, each with propagate's thread count (by default
        chosen from the work; no scheduler or server is started).
    store : str or os.PathLike, optional
        A directory for a Zarr store that receives every batch as it completes (the batches
        finished meanwhile are written together, at least once a second), with a checksum
        of each. Rerunning with the same arguments resumes: batches already complete are
        read back and verified, only the missing ones are computed; a finished batch whose
        data is missing or damaged is computed again, with a :class:`StoreDamagedWarning`
        naming it. A store written for other arguments is refused, naming the arguments that
        differ; threads, progress, and the spelling of defaults (method="rk4",
        save_every=None, rtol, atol and max_step at their defaults or with "rk4") do not
        count. The sweep holds an exclusive lock on the store while it runs; a finished
        store on a location this process cannot write is read without one.
    keep_final_state : bool
        False keeps no final states, in the result (``final_state`` is None) or the store:
        for observables-only studies, whose final states would dominate the memory.
    worker_timeout : float or None
        Seconds to wait for Dask workers while the cluster has none, at the start (jobs still
        queued) or after all were lost (default 600); then a TimeoutError. None waits
        indefinitely. After 30 s without workers the sweep says once that it waits, on the
        ``trelvanic`` logger and in the progress bar.
    lock_timeout : float or None
        Seconds to wait for another sweep's lock on the store (default 0: refuse at once
        with a RuntimeError); None waits indefinitely.
    **options
        ``propagate``'s keyword arguments (save_every, save_times, observables, weights,
        store_states, threads, method, rtol, atol, max_step); ``progress=True`` shows one bar
        for the sweep, counted in members. With a store, observable names name arrays in it:
        each a non-empty name without '/' that the store's file system can hold.

    Returns
    -------
    Result
        As from ``propagate``, but its counters ``steps``, ``rejected_steps`` and
        ``h_applications`` are totals over the batches (each batch runs as one
        ``propagate`` call): the work of the whole sweep, the same whether batches were computed or read
        from a store. An "rk4" sweep of k batches reports k times the grid's steps; the
        grid's own step count is ``(L - 1) // 2`` for L field samples.

    Notes
    -----
    With an adaptive method a batch shares one step-size sequence, so members agree with a
    single ``propagate`` call within the tolerances rather than to rounding, and a store is
    only resumed by the same batching (the batch size is part of its fingerprint).
    """
    if not isinstance(H, ControlHamiltonian):
        raise TypeError(
            f"H must be a trelvanic.Hamiltonian or ControlHamiltonian, not {type(H).__name__}"
        )
    options = dict(options)
    fields, dt = _fields_and_step(H, arguments, options)
    plan = _Plan(H, psi0, fields, dt, batch_size, options, keep_final_state, store)
    if worker_timeout is not None:
        worker_timeout = _intake.positive_float("worker_timeout", worker_timeout)
    if lock_timeout is not None and lock_timeout != 0:
        lock_timeout = _intake.positive_float("lock_timeout", lock_timeout)
    assembly = _Assembly(plan)
    todo = list(range(len(plan.batches)))
    sweep_store = None
    if store is not None:
        record = plan.record()
        key = fingerprint([(name, digest) for name, (digest, _) in record.items()])
        sweep_store = SweepStore(store, key, record, plan.store_layout(), lock_timeout)
    try:
        if sweep_store is not None:
            done = set()
            for finished, output in sweep_store.finished():
                assembly.add(finished, output)
                done.add(finished)
            # The damaged ones, with a warning, are computed again.
            todo = [i for i in todo if i not in done]
            sweep_store.begin(todo)
        _compute(plan, todo, client, worker_timeout, sweep_store, assembly,
                 bool(options.get("progress", False)))
    finally:
        if sweep_store is not None:
            sweep_store.close()
    return assembly.result()


def _compute(plan, todo, client, worker_timeout, sweep_store, assembly, progress):
    """Run the batches ``todo``, writing each to the store (if any) and the assembly."""
    remaining = sum(plan.batches[i][1] - plan.batches[i][0] for i in todo)
    bar = member_bar(progress, plan.members, plan.members - remaining)
    if client is None:
        outputs = _run_locally(plan, todo)
    else:
        if sweep_store is not None:
            resume_hint = (
                f"Every batch finished so far is safe in the store {sweep_store.path!r}: run "
                "the same sweep again (with a client of a running scheduler) to compute only "
                "the batches still missing")
        else:
            resume_hint = ("The batches finished so far are lost with it: with store=, "
                           "running the same sweep again computes only the missing ones")

        def on_wait(message):
            if bar is not None:
                bar.set_description("sweep" if message is None else f"sweep ({message})")

        outputs = run_on_client(plan, todo, client, worker_timeout, resume_hint, on_wait)
    try:
        for index, output in outputs:
            assembly.add(index, output)
            if sweep_store is not None:
                sweep_store.add(index, output, assembly.arrays, assembly.expect)
            if bar is not None:
                start, stop = plan.batches[index]
                bar.update(stop - start)
    finally:
        outputs.close()
        if bar is not None:
            bar.close()
