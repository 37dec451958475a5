"""trelvanic.sweep when its cluster fails: a worker that hangs, a batch that kills its
workers, a scheduler that dies; the servers the tests start listen on 127.0.0.1 only; a large
Hamiltonian reaches the workers without Dask warning of a large graph."""

import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import psutil
import pytest
import scipy.sparse as sp
import zarr
from test_sweep import DT, assert_results_equal, slow_ensemble, two_workers

import trelvanic

distributed = pytest.importorskip("dask.distributed")

LOOPBACK = "127.0.0.1"


def local_cluster(workers):
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    host=LOOPBACK, dashboard_address=f"{LOOPBACK}:0")


def wait_until(condition, what, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting until {what}"
        time.sleep(0.01)


def busy_workers(client):
    """The workers that run (or are about to run) a batch."""
    return [address for address, keys in client.processing().items()
            if any(key.startswith("trelvanic-batch") for key in keys)]


shared_client = pytest.fixture(two_workers, scope="module", name="shared_client")


# Worker "w" holds batches 0 and 1 and has handed back none for `quiet` seconds; "v" holds
# `v_holds`; heartbeats are seconds behind the newest; batches took `durations` so far.
WATCH_CASES = {
    # name: (quiet, v_holds, w_behind, durations, batches run again)
    "silent": (0.0, [2], 12.0, [], [0, 1]),
    "heartbeats a little late": (0.0, [2], 3.0, [], []),
    "straggler with an idle worker": (6.0, [], 0.0, [0.1, 0.2], [0, 1]),
    "straggler, no worker idle": (60.0, [2], 0.0, [0.1, 0.2], []),
    "straggler, no batch finished yet": (60.0, [], 0.0, [], []),
    "quiet less than the floor": (4.0, [], 0.0, [0.1], []),
    "quiet less than 4 median batches": (7.0, [], 0.0, [2.0], []),
}


@pytest.mark.parametrize("case", WATCH_CASES)
def test_hung_worker_criteria(case):
    from trelvanic._sweep_watch import HungWorkers

    quiet, v_holds, w_behind, durations, expected = WATCH_CASES[case]
    watch = HungWorkers()
    watch.durations = list(durations)
    holding = {"w": [0, 1], **({"v": v_holds} if v_holds else {})}
    watch.poll(holding, {"w": 100.0, "v": 100.0}, now=0.0)  # "w" got its batches at 0
    heartbeats = {"w": 100.0 + quiet - w_behind, "v": 100.0 + quiet}
    found = watch.poll(holding, heartbeats, now=quiet)
    assert [i for _, indices, _ in found for i in indices] == expected
    assert all(worker == "w" for worker, _, _ in found)
    if expected:
        # Each batch runs again once; a batch that then reaches the hung worker does too.
        assert watch.poll(holding, heartbeats, now=quiet + 1) == []
        holding["w"] = [0, 1, 3]
        assert [i for _, i, _ in watch.poll(holding, heartbeats, now=quiet + 2)] == [[3]]


def test_servers_listen_on_loopback_only(shared_client):
    # The scheduler (in this process), its dashboard, the nannies and the workers.
    client = shared_client
    pids = {os.getpid(), *client.run(os.getpid).values(), *client.run(os.getppid).values()}
    listening = [c.laddr for pid in pids for c in psutil.Process(pid).net_connections("inet")
                 if c.status == psutil.CONN_LISTEN]
    assert len(listening) >= 4
    assert {address.ip for address in listening} == {LOOPBACK}, listening


@pytest.mark.parametrize("holder", [False, True], ids=["busy worker",
                                                        "only holder of the Hamiltonian"])
def test_hung_worker_costs_its_batches_only(holder, tmp_path):
    # A worker stopped with SIGSTOP (as `scontrol suspend` does) answers nothing and Dask keeps
    # it for minutes. Its batches run again on the other worker, the results of that one are
    # collected meanwhile, and when the stopped worker held the only copy of the Hamiltonian
    # (it was alone when the sweep began) the Hamiltonian is sent again.
    H, psi0, Ex, Ey, options = slow_ensemble(steps=100000, members=24)
    store = None if holder else tmp_path / "sweep.zarr"
    stopped = []

    with local_cluster(1 if holder else 2) as cluster, distributed.Client(cluster) as client:
        def stop_a_busy_worker():
            busy = []
            wait_until(lambda: busy.extend(busy_workers(client)) or busy, "a batch runs")
            address = busy[0]
            pid = client.run(os.getpid, workers=[address])[address]
            os.kill(pid, signal.SIGSTOP)
            stopped.append((address, pid))
            if holder:
                cluster.scale(2)

        stopper = threading.Thread(target=stop_a_busy_worker)
        stopper.start()
        try:
            with pytest.warns(trelvanic.HungWorkerWarning) as caught:
                got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, client=client,
                                      store=store, **options)
        finally:
            stopper.join()
            for _, pid in stopped:
                os.kill(pid, signal.SIGCONT)
    assert stopped, "no worker was stopped during the sweep"
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=24)
    messages = [str(w.message) for w in caught]
    assert any(stopped[0][0] in m and "run again on other workers" in m for m in messages), \
        messages
    if holder:
        assert any("the Hamiltonian is sent again" in m for m in messages), messages
    if store is not None:
        # Each batch written once, by this run, whichever copy finished first.
        group = zarr.open_group(store, mode="r")
        assert np.all(group["complete"][:]) and np.all(group["computed_in_run"][:] == 1)


def test_batch_that_kills_its_workers_names_batch_size(tmp_path):
    # Every worker that runs a batch dies (as at a job's wall time): Dask gives up after
    # allowed-failures + 1 deaths, and the sweep says what may help.
    H, psi0, Ex, Ey, options = slow_ensemble(steps=100000, members=2)
    dask = pytest.importorskip("dask")
    with dask.config.set({"distributed.scheduler.allowed-failures": 1}), \
            local_cluster(1) as cluster, distributed.Client(cluster) as client:
        done = threading.Event()

        def kill_every_busy_worker():
            while not done.is_set():
                for address in busy_workers(client):
                    try:
                        pid = client.run(os.getpid, workers=[address])[address]
                    except Exception:  # gone meanwhile
                        continue
                    os.kill(pid, signal.SIGKILL)
                time.sleep(0.05)

        killer = threading.Thread(target=kill_every_busy_worker)
        killer.start()
        try:
            with pytest.raises(RuntimeError, match=r"batch (\d) \(members \1 to \1\) killed every "
                               r"worker that ran it, 2 times.*smaller batch_size \(now 1\)"
                               r".*safe in the store") as raised:
                trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, client=client,
                                store=tmp_path / "s.zarr", **options)
        finally:
            done.set()
            killer.join()
    # Code written for Dask still catches it as the KilledWorker it stands for.
    assert isinstance(raised.value, distributed.KilledWorker)
    assert isinstance(raised.value.__cause__, distributed.KilledWorker)


def test_lost_scheduler_says_the_store_is_safe_and_resumes(tmp_path):
    # A scheduler and a worker of their own processes, as from the command line; the
    # scheduler is killed once a batch is in the store.
    H, psi0, Ex, Ey, options = slow_ensemble(steps=100000, members=16)
    scheduler_file = tmp_path / "scheduler.json"
    store = tmp_path / "sweep.zarr"
    cli = [sys.executable, "-m"]
    scheduler = subprocess.Popen(
        [*cli, "distributed.cli.dask_scheduler", "--host", LOOPBACK, "--port", "0",
         "--dashboard-address", f"{LOOPBACK}:0", "--scheduler-file", str(scheduler_file)],
        stderr=subprocess.DEVNULL)
    worker = subprocess.Popen(
        [*cli, "distributed.cli.dask_worker", "--nthreads", "1", "--host", LOOPBACK,
         "--dashboard-address", f"{LOOPBACK}:0", "--scheduler-file", str(scheduler_file)],
        stderr=subprocess.DEVNULL)
    try:
        wait_until(scheduler_file.exists, "the scheduler starts")
        with distributed.Client(scheduler_file=str(scheduler_file), timeout=30) as client:
            def kill_the_scheduler():
                wait_until(lambda: (store / "complete").exists() and np.any(
                    zarr.open_group(store, mode="r")["complete"][:]), "a batch is stored")
                scheduler.kill()

            killer = threading.Thread(target=kill_the_scheduler)
            killer.start()
            try:
                with pytest.raises(ConnectionError, match="(?s)lost its Dask scheduler.*safe in "
                                   "the store.*run the same sweep again") as raised:
                    trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, client=client,
                                    store=store, **options)
            finally:
                killer.join()
    finally:
        for process in (worker, scheduler):
            process.kill()
            process.wait()
    assert raised.value.__cause__ is not None
    computed = zarr.open_group(store, mode="r")["complete"][:]
    assert 0 < computed.sum() < 16
    got = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=1, store=store, **options)
    assert_results_equal(got, H.propagate(psi0, Ex, Ey, DT, **options), runs=16)


def test_a_large_hamiltonian_travels_without_a_warning(shared_client, caplog):
    """The Hamiltonian goes once, as one task the scheduler keeps: Dask's warning of a large
    graph, meant for data repeated in many tasks, is not the user's to act on."""
    import dask

    n = 20000
    levels = sp.diags_array(np.linspace(0.0, 1.0, n)).tocsr()
    coupling = sp.diags_array([np.full(n - 1, 0.01)], offsets=[1], shape=(n, n)).tocsr()
    H = trelvanic.Hamiltonian(levels, coupling + coupling.T, sp.csr_array((n, n)))
    psi0 = np.zeros((4, n), dtype=complex)
    psi0[np.arange(4), np.arange(4)] = 1.0
    Ex = Ey = np.zeros(2 * 3 + 1)
    threshold = 2_000_000
    # The Hamiltonian is above the threshold, a batch's states well below it.
    assert len(pickle.dumps(H)) > threshold > 5 * psi0[:1].nbytes
    with dask.config.set({"distributed.admin.large-graph-warning-threshold": threshold}):
        with warnings.catch_warnings(record=True) as caught, caplog.at_level("WARNING"):
            warnings.simplefilter("always")
            res = trelvanic.sweep(H, psi0, Ex, Ey, 0.1, batch_size=1, client=shared_client)
    np.testing.assert_array_equal(res.final_state, H.propagate(psi0, Ex, Ey, 0.1).final_state)
    assert [str(w.message) for w in caught] == []
    assert [r.getMessage() for r in caplog.records] == []
