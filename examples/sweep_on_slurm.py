"""The user guide's SLURM recipe on a real SLURM cluster, checked end to end.

Run it on a submit node (``scripts/slurm-check.sh`` starts a single-node SLURM on this machine
and runs it there): needs ``pip install 'trelvanic[slurm]'`` and a partition whose time limit
is PARTITION_LIMIT or more.

1. A walltime over the partition's limit: the jobs stay PENDING (PartitionTimeLimit); the
   sweep says that it waits for workers and stops at its worker_timeout.
2. The recipe: ``adapt(minimum_jobs=2, maximum_jobs=2)`` with a one-minute walltime and a
   sweep of about 2 minutes of work per job, so that each job reaches its wall time and is
   replaced; the result equals one ``propagate`` bitwise.
"""

from __future__ import annotations

import argparse
import logging
import subprocess
import tempfile
import threading
import time

import numpy as np

import trelvanic


def problem(members, n=24, steps=100000, seed=9):
    """A random Hamiltonian, its x dipole, random states and one field."""
    rng = np.random.default_rng(seed)

    def hermitian(scale):
        a = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
        return scale * (a + a.conj().T) / 2

    mux = hermitian(0.5)
    H = trelvanic.Hamiltonian(hermitian(1.0), mux, hermitian(0.5))
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    dt = 0.02
    t = np.arange(2 * steps + 1) * dt / 2
    return H, psi0, np.sin(3 * t), np.cos(2 * t), dt, mux


def job_ids(seen, stop):
    """Collects the ids of the jobs in the queue until ``stop`` is set."""
    while not stop.is_set():
        listing = subprocess.run(["squeue", "-h", "-o", "%i %T %r"], capture_output=True,
                                 text=True).stdout
        for line in listing.splitlines():
            job, state, reason = line.split(maxsplit=2)
            seen.setdefault(job, set()).add(f"{state} ({reason})")
        time.sleep(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--partition", default=None, help="default: the cluster's default")
    parser.add_argument("--partition-limit", default="00:05:00",
                        help="the partition's time limit, as SLURM writes it")
    parser.add_argument("--members", type=int, default=12000)
    args = parser.parse_args()
    from dask.distributed import Client
    from dask_jobqueue import SLURMCluster

    logging.basicConfig(format="%(asctime)s %(name)s: %(message)s")
    logging.getLogger("distributed").setLevel(logging.ERROR)
    work = tempfile.TemporaryDirectory(prefix="trelvanic-slurm-")  # logs and the store
    logs = f"{work.name}/logs"
    # Every server on the loopback interface: the check runs on one node.
    common = dict(cores=1, processes=1, memory="1GB", log_directory=logs,
                  scheduler_options={"host": "127.0.0.1", "dashboard_address": "127.0.0.1:0"},
                  worker_extra_args=["--host", "127.0.0.1"],
                  job_extra_directives=[f"--partition={args.partition}"] if args.partition
                  else [])
    H, psi0, Ex, Ey, dt, mux = problem(args.members)
    options = dict(observables={"dipole x": mux}, save_every=10000)

    hours, minutes, seconds = (int(part) for part in args.partition_limit.split(":"))
    too_long = f"{hours:02d}:{minutes + 5:02d}:{seconds:02d}"
    print(f"1. walltime {too_long} on a partition limited to {args.partition_limit}")
    seen, stop = {}, threading.Event()
    watcher = threading.Thread(target=job_ids, args=(seen, stop))
    watcher.start()
    try:
        with SLURMCluster(walltime=too_long, **common) as cluster, Client(cluster) as client:
            cluster.adapt(minimum_jobs=1, maximum_jobs=1)
            start = time.monotonic()
            try:
                trelvanic.sweep(H, psi0[:8], Ex, Ey, dt, client=client, worker_timeout=40,
                                **options)
                raise SystemExit("the sweep ran, on a partition whose limit it exceeds")
            except TimeoutError as error:
                print(f"   TimeoutError after {time.monotonic() - start:.0f} s: "
                      f"{str(error)[:70]}...")
        print(f"   jobs: {seen}")
        assert any("PartitionTimeLimit" in s for states in seen.values() for s in states)

        print("2. walltime 00:01:00, adapt(minimum_jobs=2, maximum_jobs=2)")
        seen.clear()
        store = f"{work.name}/run.zarr"
        with SLURMCluster(walltime="00:01:00", **common) as cluster, Client(cluster) as client:
            cluster.adapt(minimum_jobs=2, maximum_jobs=2)
            start = time.monotonic()
            res = trelvanic.sweep(H, psi0, Ex, Ey, dt, client=client, store=store,
                                  batch_size=40, worker_timeout=600, **options)
            elapsed = time.monotonic() - start
    finally:
        stop.set()
        watcher.join()
        work.cleanup()
    print(f"   {args.members} members in {elapsed:.0f} s on {len(seen)} jobs in turn")
    reference = H.propagate(psi0, Ex, Ey, dt, **options)
    assert np.array_equal(res.final_state, reference.final_state)
    assert np.array_equal(res.expect["dipole x"], reference.expect["dipole x"])
    assert len(seen) > 2, "no job reached its wall time and was replaced"
    print("   equal to one propagate, bitwise; jobs at their wall time were replaced")
    print("checks passed")


if __name__ == "__main__":
    main()
