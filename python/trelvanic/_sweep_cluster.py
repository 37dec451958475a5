"""A sweep's batches on a Dask cluster: submitted as workers can take them, collected as they
finish, run again elsewhere when their worker hangs; and what to say when the cluster fails.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import logging
import queue
import time
import uuid
import warnings
from collections.abc import Generator

import numpy as np

from trelvanic._sweep_batch import BatchOutput, run_batch, shared
from trelvanic._sweep_watch import HungWorkers
from trelvanic._warnings import warn

log = logging.getLogger("trelvanic")

# How often the client looks up the cluster's workers while it waits for batches (seconds).
WORKER_POLL = 1.0

# How long the cluster may have no worker before the sweep says that it waits (seconds).
WAITING_NOTICE = 30.0

# The first batches wait for the Hamiltonian's copies to every worker until a worker's
# heartbeats lag this far behind (seconds): a worker that hangs would hold them up for good,
# and the copies only spare the workers a fetch each.
_REPLICATE_SILENCE = 3.0


class HungWorkerWarning(UserWarning):
    """A worker of a sweep's cluster stopped answering; its batches run again elsewhere."""


def _timed_batch(sweep_run, *arguments):
    """run_batch on a worker, with its compute time and the worker's address."""
    from distributed import get_worker

    start = time.perf_counter()
    output = run_batch(sweep_run, *arguments)
    return time.perf_counter() - start, get_worker().address, output


class _Workers:
    """The worker threads of a cluster, looked up at most once a second, and how long the
    cluster has been without any."""

    def __init__(self, client, timeout, on_wait):
        self.client, self.timeout, self.on_wait = client, timeout, on_wait
        self.threads = 0
        self.checked = -np.inf
        self.none_since = time.monotonic()
        self.ever_joined = False
        self.waiting = False  # told the user that the sweep waits

    def count(self):
        now = time.monotonic()
        if now - self.checked >= WORKER_POLL:
            self.threads = sum(self.client.nthreads().values())
            self.checked = now
            if self.threads:
                self.none_since = None
                self.ever_joined = True
                if self.waiting:
                    self.waiting = False
                    self.on_wait(None)
            elif self.none_since is None:
                self.none_since = now
        return self.threads

    def check(self, batches_left):
        """Say once that the sweep waits for workers, and raise TimeoutError once the
        cluster has had none for the timeout."""
        self.count()
        if self.none_since is None:
            return
        waited = time.monotonic() - self.none_since
        if waited > WAITING_NOTICE and not self.waiting:
            self.waiting = True
            if self.ever_joined:
                message = (f"waiting for workers: all were lost {waited:.0f} s ago "
                           f"({batches_left} batch(es) left)")
            else:
                message = (f"waiting for workers: none has joined after {waited:.0f} s (jobs "
                           "may be queued; see squeue)")
            log.warning("sweep: %s", message)
            self.on_wait(message)
        if self.timeout is not None and waited > self.timeout:
            raise TimeoutError(
                f"no Dask worker has been connected to the scheduler for {self.timeout:g} s, "
                f"with {batches_left} batch(es) still to run: sweep() waits up to "
                "worker_timeout seconds for workers when there are none yet or all were "
                "lost. Start workers (e.g. cluster.adapt(...)) or pass a larger "
                "worker_timeout (None waits indefinitely); with a store, running the same "
                "sweep again computes only the batches still missing"
            )


class _Collector:
    """The outcomes of submitted batches, fetched concurrently in the client's event loop, so
    that a result held by a worker that hangs does not hold up those of the others."""

    def __init__(self, client):
        self.client = client
        self.outcomes = queue.SimpleQueue()  # (future, result or None, error or None)

    def track(self, future):
        async def fetch():
            try:
                result = await self.client.gather(future, asynchronous=True)
            except BaseException as error:  # noqa: BLE001 - handed to the sweep's thread
                self.outcomes.put((future, None, error))
            else:
                self.outcomes.put((future, result, None))

        asyncio.run_coroutine_threadsafe(fetch(), self.client.loop.asyncio_loop)

    def get(self, timeout):
        """The outcomes that arrive within ``timeout`` seconds (all that are there, or the
        first one to come)."""
        try:
            outcomes = [self.outcomes.get(timeout=timeout)]
        except queue.Empty:
            return []
        while True:
            try:
                outcomes.append(self.outcomes.get_nowait())
            except queue.Empty:
                return outcomes


def _lost_scheduler(client, error):
    """Whether ``error`` is how the loss of the scheduler shows in the client."""
    gone = isinstance(error, (asyncio.CancelledError, concurrent.futures.CancelledError,
                              OSError))
    return gone and client.status != "running"


class _Run:
    """One sweep's batches on a client: which copies of each batch are out, and the
    Hamiltonian they read."""

    def __init__(self, plan, client, worker_timeout, resume_hint, on_wait):
        self.plan, self.client, self.resume_hint = plan, client, resume_hint
        # A Dask worker runs one task per thread it has: each batch takes one thread unless
        # the caller says otherwise.
        self.sweep_run = plan.shared_run.with_default_threads(1)
        self.tag = uuid.uuid4().hex[:12]
        self.workers = _Workers(client, worker_timeout, on_wait)
        self.watch = HungWorkers()
        self.collector = _Collector(client)
        self.copies = {}  # batch index -> its futures out, for every batch not yet handed back
        self.index_of = {}  # future key -> batch index
        self.hamiltonians = []
        self.H = self.send_hamiltonian()
        self.healthy = None  # once a worker was taken for hung: where new batches go

    def replicate_hamiltonian(self):
        """Copy the Hamiltonian to every worker present, but stop waiting for the copies once
        a worker's heartbeats lag (a hung worker would hold them up for good)."""
        client = self.client
        replicated = asyncio.run_coroutine_threadsafe(
            client.replicate([self.H], asynchronous=True), client.loop.asyncio_loop)
        while True:
            try:
                replicated.result(timeout=WORKER_POLL)
                return
            except concurrent.futures.TimeoutError:
                if self.watch.silent(self.heartbeats(), _REPLICATE_SILENCE):
                    replicated.cancel()
                    return
            except Exception:
                # When workers are lost meanwhile, the scheduler's replicate fails (no copy
                # left, or fewer workers than asked for); the batches then fetch the
                # Hamiltonian or have it built again themselves.
                return

    def heartbeats(self):
        """worker -> its last heartbeat, on the scheduler's clock."""
        workers = self.client.scheduler_info(n_workers=-1)["workers"]
        return {address: info["last_seen"] for address, info in workers.items()}

    def send_hamiltonian(self, workers=None):
        """The Hamiltonian, in the run every batch shares, as a task's result. The
        scheduler keeps that task, so when every
        worker that held it is gone it is computed again on a new one (scattered data would be
        lost for good, and every batch waiting on it cancelled). A worker fetches it once
        from a peer and keeps it while batches need it; a batch's task carries only its
        states and fields. ``workers``: where it should go (sent again, when its holders
        hang)."""
        key = f"trelvanic-hamiltonian-{self.tag}-{len(self.hamiltonians)}"
        # This one task is how Dask's warning of a large graph advises to send large data
        # ("futures ... to embed the data into the graph without repetition"), so its warning
        # about this graph tells the user nothing to do.
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="Sending large graph")
            future = self.client.submit(shared, self.sweep_run, key=key, workers=workers,
                                        allow_other_workers=workers is not None)
        self.hamiltonians.append(future)
        return future

    def submit(self, index, workers=None):
        """A copy of batch ``index`` (the first, or one to run on ``workers``). Once a
        worker was taken for hung, batches go to the others: the scheduler, which keeps the
        hung worker for minutes, would give it more."""
        workers = workers or self.healthy
        copies = self.copies.setdefault(index, [])
        key = f"trelvanic-batch-{self.tag}-{index}" + (f"-again-{len(copies)}" if copies else "")
        future = self.client.submit(
            _timed_batch, self.H, *self.plan.arguments(index), key=key, workers=workers,
            allow_other_workers=workers is not None)
        copies.append(future)
        self.index_of[future.key] = index
        self.collector.track(future)

    def holding(self, processing):
        """worker -> the batches it holds: running or waiting there (``processing``: the
        scheduler's keys by worker), or finished there and not yet handed back."""
        holding = {}
        for worker, keys in processing.items():
            indices = [self.index_of[key] for key in keys if key in self.index_of]
            if indices:
                holding[worker] = indices
        finished = [f for copies in self.copies.values() for f in copies if f.done()]
        if finished:
            for key, workers in self.client.who_has(finished).items():
                for worker in workers:
                    holding.setdefault(worker, []).append(self.index_of[key])
        return holding

    def resend_stuck_hamiltonian(self, processing, healthy):
        """Send the Hamiltonian again to the ``healthy`` workers when it is built or held
        only on others (hung ones); True if sent."""
        where = {worker for worker, keys in processing.items() if self.H.key in keys}
        where.update(self.client.who_has([self.H]).get(self.H.key, ()))
        if not healthy or not where or where & set(healthy):
            return False
        self.H = self.send_hamiltonian(healthy)
        warn(f"sweep: the Hamiltonian is sent again: only hung workers hold it "
             f"({', '.join(sorted(where))})", HungWorkerWarning)
        return True

    def watch_hamiltonian(self):
        """While the first batches wait for the Hamiltonian: send it again when the worker
        that builds or holds it hangs."""
        heartbeats = self.heartbeats()
        healthy = sorted(set(heartbeats) - self.watch.silent(heartbeats))
        self.resend_stuck_hamiltonian(self.client.processing(), healthy)

    def rerun_hung(self):
        """Run the batches of hung workers again on the others, with a warning."""
        heartbeats = self.heartbeats()
        processing = self.client.processing()
        found = self.watch.poll(self.holding(processing), heartbeats, time.monotonic())
        if self.watch.suspects:
            self.healthy = sorted(self.watch.healthy(heartbeats)) or None
        if not found:
            return
        healthy = self.healthy
        if self.resend_stuck_hamiltonian(processing, healthy):
            # Every batch still out runs again with the new copy: the old ones would fetch it
            # from a hung worker.
            again = set(self.copies) - {i for _, indices, _ in found for i in indices}
            if again:
                found.append(("", sorted(again), "read the Hamiltonian from a hung worker"))
                self.watch.rerun.update(again)
        for worker, indices, why in found:
            for index in indices:
                self.submit(index, healthy)
            plan = self.plan
            named = ", ".join(f"{i} (members {plan.batches[i][0]} to {plan.batches[i][1] - 1})"
                              for i in indices)
            where = f"worker {worker} {why}" if worker else f"they {why}"
            warn(f"sweep: batch(es) {named} run again on other workers: {where}; the first "
                 "copy of each batch to finish is used", HungWorkerWarning)

    def hand_back(self, future, result, error):
        """The batch (index, output) that ``future`` completes, or None; raises when it
        failed and no other copy of it is out."""
        index = self.index_of.pop(future.key, None)
        if index is None or future not in self.copies.get(index, ()):
            return None  # a copy dropped earlier
        if error is not None:
            self.copies[index].remove(future)
            if self.copies[index]:
                return None  # another copy may still finish
            from distributed import KilledWorker

            if isinstance(error, KilledWorker):
                raise _killed_workers(self.plan, index, error, self.resume_hint) from error
            raise error
        seconds, worker, output = result
        self.watch.finished(worker, seconds, time.monotonic())
        for other in self.copies.pop(index):
            if other is not future:
                self.index_of.pop(other.key, None)
                other.cancel()
        future.release()
        return index, output

    def close(self):
        """Stop the batches still out (on an error or Ctrl-C in the client)."""
        if self.client.status == "running":
            out = [f for copies in self.copies.values() for f in copies]
            if out:
                self.client.cancel(out)
        for H in self.hamiltonians:
            H.release()


def run_on_client(plan, todo, client, worker_timeout, resume_hint, on_wait) -> Generator[
        tuple[int, BatchOutput], None, None]:
    """The batches ``todo`` on ``client``'s workers, as (index, output) in any order.

    ``resume_hint`` says what becomes of the finished batches if the sweep fails;
    ``on_wait(message)`` is called when the sweep starts to wait for workers (and with None
    when they have come)."""
    from distributed import wait

    if not todo:  # every batch came from the store: no need for workers
        return
    run = _Run(plan, client, worker_timeout, resume_hint, on_wait)
    waiting = iter(todo)
    left = len(todo)
    polled = time.monotonic()
    try:
        # Batches go out once the Hamiltonian is on every worker present: the scheduler
        # places tasks near their data, and would otherwise crowd the first batches onto the
        # one worker that built it (workers that join later fetch it from a peer).
        while True:
            try:
                wait([run.H], timeout=WORKER_POLL)
                break
            except TimeoutError:
                run.workers.check(left)
                run.watch_hamiltonian()
        if run.H.status == "error":
            run.H.result()  # raises the error that building it met
        run.replicate_hamiltonian()
        while left:
            # Two batches per worker thread present, so that each has the next one at hand;
            # workers that join later raise the limit and get work too.
            limit = max(2, 2 * run.workers.count())
            while len(run.copies) < limit:
                index = next(waiting, None)
                if index is None:
                    break
                run.submit(index)
            for future, result, error in run.collector.get(WORKER_POLL):
                batch = run.hand_back(future, result, error)
                if batch is not None:
                    left -= 1
                    yield batch
            if time.monotonic() - polled >= WORKER_POLL and left:
                polled = time.monotonic()
                run.workers.check(left)
                run.rerun_hung()
    # A lost scheduler shows as the batches' cancellation (an asyncio.CancelledError is no
    # Exception) or as a closed connection.
    except (Exception, asyncio.CancelledError) as error:
        if _lost_scheduler(client, error):
            first_line = str(error).partition("\n")[0] or "its batches were cancelled"
            raise ConnectionError(
                f"the sweep lost its Dask scheduler ({type(error).__name__}: {first_line}), "
                f"with {left} batch(es) not yet computed. {resume_hint}"
            ) from error
        raise
    finally:
        run.close()


@functools.cache
def _batch_killed_workers() -> type:
    """The error of a batch that killed its workers: a ``KilledWorker`` (what code written for
    Dask catches) and a ``RuntimeError``, with a message that says what to change."""
    from distributed import KilledWorker

    class BatchKilledWorkers(KilledWorker, RuntimeError):
        def __init__(self, killed, message):
            super().__init__(killed.task, killed.last_worker, killed.allowed_failures)
            self.message = message

        def __str__(self):
            return self.message

    return BatchKilledWorkers


def _killed_workers(plan, index, killed, resume_hint):
    start, stop = plan.batches[index]
    attempts = killed.allowed_failures + 1
    return _batch_killed_workers()(
        killed,
        f"batch {index} (members {start} to {stop - 1}) killed every worker that ran it, "
        f"{attempts} times (Dask's distributed.scheduler.allowed-failures is "
        f"{killed.allowed_failures}); the last was {killed.last_worker.address}. A worker dies "
        "like this when a batch outlasts its job's wall time or exceeds its memory: a "
        f"smaller batch_size (now {plan.batch_size}), a longer walltime or more memory per "
        f"worker may help. {resume_hint}",
    )
