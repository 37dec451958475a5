"""Large ensembles as batches of ``propagate``, on this machine or on Dask.

See :func:`sweep`.
"""

from __future__ import annotations

import numbers
import uuid
from collections.abc import Generator, Mapping
from typing import Any

import numpy as np

from trelvanic import _intake
from trelvanic._control import ControlHamiltonian
from trelvanic._hamiltonian import Hamiltonian, joined, save_points, weighted_sum
from trelvanic._result import Result
from trelvanic._sweep_store import BatchOutput, SweepStore, fingerprint

__all__ = ["sweep"]

# Members per batch when the caller gives none: enough for the engine to stream the matrix once
# for many members, few enough that a lost batch costs little. Independent of the cluster, so
# that a store written on one machine resumes on another.
DEFAULT_BATCH_SIZE = 32

_PROPAGATE_OPTIONS = ("save_every", "save_times", "observables", "weights", "store_states",
                      "threads", "progress", "method", "rtol", "atol")


# Options that change no number of the result, so they stay out of the store's fingerprint.
_NEUTRAL_OPTIONS = ("threads", "progress")

# Batches sum w_b·⟨O⟩_b with the weights as given while their largest lies in this range,
# where the sums neither overflow nor turn subnormal for any plausible ⟨O⟩ (and a store's
# weighted sums stay those of the weights it was given); else with the weights scaled by a
# power of two (exactly) that brings the largest into [0.5, 1).
_UNSCALED_WEIGHTS = (2.0**-100, 2.0**100)


def _propagate(H, psi0, fields, dt, **options):
    """H.propagate with the fields (name → samples) as its kind takes them."""
    if isinstance(H, ControlHamiltonian):
        return H.propagate(psi0, fields, dt, **options)
    return H.propagate(psi0, fields["Ex"], fields["Ey"], dt, **options)


def _run_batch(H, psi0, fields, dt, options, weights):
    """One batch on a worker: a batched propagate, with weighted sums instead of per-member
    observables when the sweep has weights (the client divides by the total weight)."""
    # Arrays unpickled from Dask's network frames are views at any byte offset; the engine
    # reads naturally aligned values, so misaligned ones are copied.
    psi0 = np.require(psi0, requirements="A")
    fields = {name: np.require(u, requirements="A") for name, u in fields.items()}
    res = _propagate(H, psi0, fields, dt, **options)
    expect = res.expect
    if weights is not None:
        expect = {name: weighted_sum(weights, values) for name, values in expect.items()}
    return BatchOutput(
        times=res.times,
        save_steps=res.save_steps,
        norm=res.norm,
        final_state=res.final_state,
        states=res.states,
        expect=expect,
        counters=np.array([res.steps, res.rejected_steps, res.h_applications], dtype=np.int64),
    )


class _Plan:
    """The sweep's arguments checked and cut into batches of consecutive members."""

    def __init__(self, H, psi0, fields, dt, batch_size, options):
        if not isinstance(H, (Hamiltonian, ControlHamiltonian)):
            raise TypeError(
                f"H must be a trelvanic.Hamiltonian or ControlHamiltonian, not {type(H).__name__}"
            )
        unknown = set(options) - set(_PROPAGATE_OPTIONS)
        if unknown:
            raise TypeError(
                f"sweep() got unexpected keyword argument(s) {', '.join(sorted(unknown))}; "
                "it takes batch_size, client, store and propagate's "
                + ", ".join(_PROPAGATE_OPTIONS)
            )
        psi = _intake.complex_array("psi0", psi0, (1, 2))
        label = (lambda k: f"controls[{k!r}]") if isinstance(H, ControlHamiltonian) else str
        fields = {k: _intake.real_array(label(k), u, (1, 2)) for k, u in fields.items()}
        sizes = {name: a.shape[0] for name, a in (("psi0", psi), *fields.items()) if a.ndim == 2}
        self.batched = bool(sizes)
        members = max(sizes.values()) if sizes else 1
        weights = options.pop("weights", None)
        self.options = {k: v for k, v in options.items() if k != "progress"}
        # Everything propagate checks (shapes, dt, observables, weights, method, ...) is checked
        # here on the first sample only, before any batch runs or any store is touched; the
        # save times, which need the whole run, are checked against it after that.
        save_times = self.options.pop("save_times", None)
        _propagate(H, psi, {k: u[..., :1] for k, u in fields.items()}, dt, weights=weights,
                   **self.options)
        self._settle_tolerances()
        samples = next(iter(fields.values())).shape[-1]
        if samples % 2 == 0:
            raise ValueError(
                f"{joined(list(map(label, fields)))} {'have' if len(fields) > 1 else 'has'} "
                f"{samples} samples, but the half-step grid (t_j = j·dt/2) of "
                "`steps` steps holds 2·steps + 1 samples: pass an odd number of samples"
            )
        if save_times is not None:
            save_times, _ = save_points(self.options.get("save_every"), save_times,
                                        (samples - 1) // 2, float(dt),
                                        self.options.get("method", "rk4"))
            self.options["save_times"] = save_times
        if batch_size is None:
            batch_size = DEFAULT_BATCH_SIZE
        batch_size = min(_intake.positive_int("batch_size", batch_size), members)
        # In the order of H's controls, so that the fingerprint follows no mapping's order.
        self.fields = {k: fields[k] for k in H._names}
        self.H, self.psi, self.dt = H, psi, float(dt)
        self.members, self.batch_size = members, batch_size
        self.weights = None if weights is None else np.asarray(weights, dtype=float)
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

    def _settle_tolerances(self):
        """Drop rtol and atol where they change nothing: with "rk4" (propagate warned once
        already; the batches would warn again) and at their default values (so that a
        store's fingerprint is the same whether they were given or not)."""
        method = self.options.get("method", "rk4")
        for name, default in (("rtol", _intake.DEFAULT_RTOL), ("atol", _intake.DEFAULT_ATOL)):
            value = self.options.get(name)
            if value is None or method == "rk4" or float(value) == default:
                self.options.pop(name, None)

    def arguments(self, index):
        """psi0, the fields and the weights of batch ``index``, always with a member axis."""
        start, stop = self.batches[index]

        def members_of(a):
            return a[start:stop] if a.ndim == 2 else a

        psi = members_of(self.psi) if self.batched else self.psi[None]
        weights = None if self.weights is None else self.scaled_weights()[start:stop]
        return psi, {k: members_of(u) for k, u in self.fields.items()}, weights

    def fingerprint(self):
        observables = self.options.get("observables") or {}
        n = self.H.dimension
        parts = [self.H.digest, self.psi, *self.fields.values(), self.dt, self.batch_size,
                 self.weights if self.weights is not None else "no weights"]
        if self.weight_exponent:  # the stored weighted sums are of the scaled weights
            parts.append(("weight exponent", self.weight_exponent))
        for name, value in sorted(self.options.items()):
            if name in _NEUTRAL_OPTIONS or name == "observables":
                continue
            if isinstance(value, np.ndarray):
                parts += [name, value]
                continue
            # 4 and np.int64(4), 1e-8 and np.float64(1e-8) are the same argument.
            if isinstance(value, numbers.Integral) and not isinstance(value, bool):
                value = int(value)
            elif isinstance(value, numbers.Real) and not isinstance(value, bool):
                value = float(value)
            parts.append((name, value))
        for name, operator in observables.items():
            csr = _intake.operator_to_csr(f"observables[{name!r}]", operator, n)
            parts += [name, csr.indptr.astype(np.int64), csr.indices.astype(np.int64), csr.data]
        return fingerprint(parts)

    def summary(self):
        return {
            "members": self.members,
            "dimension": self.H.dimension,
            "samples": int(next(iter(self.fields.values())).shape[-1]),
            "dt": self.dt,
            "batch_size": self.batch_size,
            "observables": list(self.options.get("observables") or {}),
            "weighted": self.weights is not None,
            "options": {k: repr(v) for k, v in sorted(self.options.items())
                        if k not in _NEUTRAL_OPTIONS and k != "observables"},
        }


class _Assembly:
    """The Result's arrays, filled batch by batch as outputs arrive in any order."""

    def __init__(self, plan):
        self.plan = plan
        self.arrays = None
        self.counters = np.zeros((len(plan.batches), 3), dtype=np.int64)

    def add(self, index, out):
        start, stop = self.plan.batches[index]
        if self.arrays is None:
            self.times, self.save_steps = out.times, out.save_steps
            B = self.plan.members
            self.arrays = {"norm": np.empty((B, *out.norm.shape[1:])),
                           "final_state": np.empty((B, *out.final_state.shape[1:]), complex)}
            if out.states is not None:
                self.arrays["states"] = np.empty((B, *out.states.shape[1:]), complex)
            self.expect = {
                name: np.zeros(v.shape, v.dtype) if self.plan.weights is not None
                else np.empty((B, *v.shape[1:]), v.dtype)
                for name, v in out.expect.items()
            }
        self.arrays["norm"][start:stop] = out.norm
        self.arrays["final_state"][start:stop] = out.final_state
        if out.states is not None:
            self.arrays["states"][start:stop] = out.states
        for name, values in out.expect.items():
            if self.plan.weights is not None:
                self.expect[name] += values
            else:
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
        if not plan.batched:
            arrays = {k: v[0] for k, v in arrays.items()}
            expect = {k: v[0] for k, v in expect.items()}
        return Result(
            times=self.times,
            save_steps=self.save_steps,
            norm=arrays["norm"],
            final_state=arrays["final_state"],
            states=arrays.get("states"),
            expect=expect,
            weights=weights,
            dt=plan.dt,
            method=plan.options.get("method", "rk4"),
            # Every batch walks the same grid: its steps are the sweep's (the most any batch
            # took, for an adaptive method); rejections and H applications add up over batches.
            steps=int(self.counters[:, 0].max()),
            rejected_steps=int(self.counters[:, 1].sum()),
            h_applications=int(self.counters[:, 2].sum()),
        )


def _progress_bar(enabled, total, initial):
    if not enabled:
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError as error:
        raise ImportError("progress=True needs tqdm: pip install 'trelvanic[sweep]'") from error
    return tqdm(total=total, initial=initial, unit="member", desc="sweep")


def _run_locally(plan, todo) -> Generator[tuple[int, BatchOutput], None, None]:
    # One batch at a time in this process: propagate already spreads a batch's members over
    # the cores where that pays (bitwise the same for any thread count), so concurrent batches
    # would only compete for the cores and hold more memory.
    for index in todo:
        psi, fields, weights = plan.arguments(index)
        yield index, _run_batch(plan.H, psi, fields, plan.dt, plan.options, weights)


def _run_on_client(plan, todo, client) -> Generator[tuple[int, BatchOutput], None, None]:
    from dask.distributed import as_completed

    options = dict(plan.options)
    # A Dask worker runs one task per thread it has: each batch takes one thread unless the
    # caller says otherwise.
    options.setdefault("threads", 1)
    # The prepared Hamiltonian travels once to every worker; a batch's task carries only its
    # states and fields (and a reference to the Hamiltonian).
    [H] = client.scatter([plan.H], broadcast=True, hash=False)
    in_flight = max(2, 2 * sum(client.nthreads().values()))
    queue = iter(todo)
    running = as_completed()
    submitted = {}  # key -> (batch index, future) of every batch not yet handed back
    tag = uuid.uuid4().hex[:12]

    def submit_next():
        index = next(queue, None)
        if index is None:
            return
        psi, fields, weights = plan.arguments(index)
        future = client.submit(_run_batch, H, psi, fields, plan.dt, options, weights,
                               key=f"trelvanic-batch-{tag}-{index}")
        submitted[future.key] = index, future
        running.add(future)

    try:
        for _ in range(in_flight):
            submit_next()
        for future in running:
            output = future.result()
            index, _ = submitted.pop(future.key)
            future.release()
            yield index, output
            submit_next()
    finally:
        # On an error or Ctrl-C in the client, stop the batches still queued or running.
        if submitted:
            client.cancel([future for _, future in submitted.values()])
        H.release()


def _fields_and_step(H, arguments, options):
    """The fields (name → samples) and dt from sweep's arguments after psi0, positional or
    by name, as H.propagate takes them."""
    names = ("controls", "dt") if isinstance(H, ControlHamiltonian) else ("Ex", "Ey", "dt")
    if len(arguments) > len(names):
        raise TypeError(f"sweep() takes H, psi0, {', '.join(names)} and keyword arguments")
    given = dict(zip(names, arguments, strict=False))
    for name in names[len(arguments):]:
        if name not in options:
            raise TypeError(f"sweep() is missing the argument {name!r}")
        given[name] = options.pop(name)
    if "controls" not in given:
        return {"Ex": given["Ex"], "Ey": given["Ey"]}, given["dt"]
    if not isinstance(given["controls"], Mapping):
        raise TypeError(f"controls must be a mapping, not {type(given['controls']).__name__}")
    return dict(given["controls"]), given["dt"]


def sweep(
    H: Hamiltonian | ControlHamiltonian,
    psi0: Any,
    *arguments: Any,
    batch_size: int | None = None,
    client: Any = None,
    store: Any = None,
    **options: Any,
) -> Result:
    """Propagate a large ensemble as batches, locally or on a Dask cluster, resumably.

    ``sweep(H, psi0, Ex, Ey, dt, ...)`` for a :class:`Hamiltonian` and
    ``sweep(G, psi0, controls, dt, ...)`` for a :class:`ControlHamiltonian`. The result
    equals ``H.propagate`` with the same arguments member by member and for weighted averages
    (to rounding), while only the batches in flight and the result's own arrays are held in
    memory.

    Parameters
    ----------
    H : Hamiltonian or ControlHamiltonian
        The prepared Hamiltonian.
    psi0, *arguments
        As for ``H.propagate`` (positional or by name): psi0 (N,) or (B, N), then Ex, Ey
        (L,) or (B, L) and dt for a Hamiltonian, or controls (a mapping of its control names
        to (L,) or (B, L) samples) and dt for a ControlHamiltonian; samples on the half-step
        grid, L = 2·steps + 1.
    batch_size : int, optional
        Members per batch (default 32). Each batch is one ``propagate`` call and, with a
        store, one chunk on disk.
    client : dask.distributed.Client, optional
        Run the batches on this client's workers: the Hamiltonian is broadcast once to every
        worker, each task carries only its batch's states and fields, and a worker that dies
        costs a rerun of the batches it held (Dask reschedules them). Each batch uses one
        thread unless ``threads`` is given. Without a client the batches run one after the
        other in this process, each with propagate's thread count (by default chosen from the
        work; no scheduler or server is started).
    store : str or os.PathLike, optional
        A directory for a Zarr store that receives every batch as it completes. Rerunning
        with the same arguments resumes: batches already complete are read back, only the
        missing ones are computed. A store written for other arguments is refused; threads,
        progress, and rtol and atol at their defaults or with "rk4" change no number and do
        not count.
    **options
        ``propagate``'s keyword arguments (save_every, observables, weights, store_states,
        threads, method, rtol, atol); ``progress=True`` shows one bar for the sweep, counted
        in members.

    Returns
    -------
    Result
        As from ``propagate``. ``steps`` is the grid's step count; ``rejected_steps`` and
        ``h_applications`` add up over the batches.

    Notes
    -----
    With an adaptive method a batch shares one step-size sequence, so members agree with a
    single ``propagate`` call within the tolerances rather than to rounding, and a store is
    only resumed by the same batching (the batch size is part of its fingerprint).
    """
    options = dict(options)
    fields, dt = _fields_and_step(H, arguments, options)
    plan = _Plan(H, psi0, fields, dt, batch_size, options)
    assembly = _Assembly(plan)
    todo = list(range(len(plan.batches)))
    sweep_store = None
    if store is not None:
        sweep_store = SweepStore(store, plan.fingerprint(), plan.members, plan.batches,
                                 plan.summary())
        complete = sweep_store.complete()
        names = list(plan.options.get("observables") or {})
        for finished in np.flatnonzero(complete).tolist():
            assembly.add(finished, sweep_store.read(
                finished, names, plan.weights is not None,
                bool(plan.options.get("store_states", False))))
        todo = [i for i in todo if not complete[i]]
    remaining = sum(plan.batches[i][1] - plan.batches[i][0] for i in todo)
    done = plan.members - remaining
    bar = _progress_bar(bool(options.get("progress", False)), plan.members, done)
    outputs = _run_locally(plan, todo) if client is None else _run_on_client(plan, todo, client)
    try:
        for index, output in outputs:
            if sweep_store is not None:
                sweep_store.write(index, output, plan.weights is not None)
            assembly.add(index, output)
            if bar is not None:
                start, stop = plan.batches[index]
                bar.update(stop - start)
    finally:
        outputs.close()
        if bar is not None:
            bar.close()
    return assembly.result()
