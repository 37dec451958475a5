"""Throughput of trelvanic.sweep on a 2-worker LocalCluster against one process on one thread.

The workload is the |v, J, M> ladder of workloads.py at N = 2048 (v <= 1, J <= 31):
B members, each from its own |0, J, M>, through one circularly polarised pulse, cut into
batches. Each member, a basis state, runs on its own symmetry block (a quarter of the ladder:
the engine splits every batch into block calls, in both runs alike). Two runs of the same sweep
are timed in interleaved repeats and compared by their medians:

- local: no client, batches one after the other in this process, threads=1;
- cluster: a dask.distributed LocalCluster of 2 worker processes x 1 thread.

Every cluster result is checked against the local one before its time counts. Beside the wall
times, the CPU seconds of each part: the client process (which also runs the LocalCluster's
scheduler and nannies as threads) and the worker processes, summed over the repeats; on two
cores the client's share is what the workers cannot have. The scheduling overhead per batch is
the median time of a sweep of batches that take a single step, divided by their number, and the
pickled payload of one batch's task is compared with that of the Hamiltonian (which travels once
per worker).

A last part times the store with many small batches: a sweep of one-member batches of a small
ladder into a store (fresh), the same call again (resumed: every batch read back and verified),
against one propagate of all members; with the files, folders and bytes the store takes.

    python benchmarks/bench_sweep.py [--quick] [--repeats 3]
"""

import argparse
import os
import pickle
import statistics
import sys
import tempfile
import time

import numpy as np
from harness import machine, timed
from workloads import circular_pulse, ladder, r0_line

import trelvanic
from trelvanic import pulses


def workload(jmax, members, steps):
    rotor = ladder(jmax)
    H = trelvanic.Hamiltonian(rotor.H0, rotor.mux, rotor.muy)
    dt = 0.05
    t = pulses.half_step_times(dt, steps)
    Ex, Ey = circular_pulse(t, 0.06, r0_line(rotor), t[-1] / 2, 60.0)
    ground = np.flatnonzero(rotor.v == 0)[:members]
    psi0 = np.zeros((members, rotor.dimension), dtype=complex)
    psi0[np.arange(members), ground] = 1.0
    return H, psi0, Ex, Ey, dt, rotor.mux


def worker_cpu(client):
    """CPU seconds used so far by every worker process, summed."""
    return sum(client.run(time.process_time).values())


def store_size(path):
    """Files, folders and bytes on disk of a store."""
    files = folders = size = 0
    for root, names, entries in os.walk(path):
        folders += len(names)
        for name in entries:
            files += 1
            size += os.stat(os.path.join(root, name)).st_blocks * 512
    return files, folders, size


def many_small_batches(batches, steps):
    """A store of `batches` one-member batches, made and then resumed, against one propagate."""
    H, psi0, Ex, Ey, dt, dipole = workload(3, 1, steps)
    psi0 = np.repeat(psi0, batches, axis=0)
    Ex = np.linspace(0.5, 1.5, batches)[:, None] * Ex
    options = dict(save_every=max(1, steps // 4), observables={"dipole x": dipole}, threads=1)
    whole, reference = timed(lambda: H.propagate(psi0, Ex, Ey, dt, **options))
    with tempfile.TemporaryDirectory() as folder:
        store = os.path.join(folder, "sweep.zarr")

        def run():
            return trelvanic.sweep(H, psi0, Ex, Ey, dt, batch_size=1, store=store, **options)

        fresh, result = timed(run)
        files, folders, size = store_size(store)
        resumed, again = timed(run)
    for got in (result, again):
        difference = np.abs(got.final_state - reference.final_state).max()
        if difference > 1e-12:
            sys.exit(f"the store's result differs from one propagate by {difference}")
    print(f"\n{batches} batches of one member (N = {H.dimension}, {steps} steps) into a store:")
    print(f"{'one propagate of all members':<34}{whole:>9.3f} s")
    for name, seconds in (("sweep into a new store", fresh), ("the same sweep, resumed", resumed)):
        print(f"{name:<34}{seconds:>9.3f} s ({seconds / batches * 1e3:.2f} ms a batch)")
    print(f"store: {files} files in {folders} folders, {size / 2**20:.2f} MiB on disk for "
          f"{result.final_state.nbytes / 2**20:.2f} MiB of final states")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small run that only checks")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    from dask.distributed import Client, LocalCluster

    if args.quick:
        jmax, batches, batch_size, steps, repeats = 7, 8, 2, 20, 1
    else:
        jmax, batches, batch_size, steps, repeats = 31, 8, 8, 1000, args.repeats
    H, psi0, Ex, Ey, dt, dipole = workload(jmax, batches * batch_size, steps)
    options = dict(save_every=max(1, steps // 10), observables={"dipole x": dipole})
    print(f"N = {H.dimension}, nnz = {H.nnz}, {batches} batches x {batch_size} members, "
          f"{steps} steps; {repeats} interleaved repeats; {machine()}")

    # Every server (scheduler, dashboard, workers) on the loopback interface only.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        def local():
            return trelvanic.sweep(H, psi0, Ex, Ey, dt, batch_size=batch_size, threads=1,
                                   **options)

        def on_cluster():
            return trelvanic.sweep(H, psi0, Ex, Ey, dt, batch_size=batch_size, client=client,
                                   **options)

        on_cluster()  # start-up: workers import trelvanic
        times = {"local": [], "cluster": []}
        cpu = {"local": 0.0, "client": 0.0, "workers": 0.0}
        for _ in range(repeats):
            for name, run in (("local", local), ("cluster", on_cluster)):
                client_start = time.process_time()
                workers_start = worker_cpu(client) if name == "cluster" else 0.0
                elapsed, result = timed(run)
                if name == "cluster":
                    cpu["client"] += time.process_time() - client_start
                    cpu["workers"] += worker_cpu(client) - workers_start
                else:
                    cpu["local"] += time.process_time() - client_start
                if name == "local":
                    reference = result
                else:
                    difference = np.abs(result.final_state - reference.final_state).max()
                    if difference > 1e-12:
                        sys.exit(f"cluster result differs from the local one by {difference}")
                times[name].append(elapsed)

        # Scheduling overhead: batches of one member that take one step each.
        tiny_batches = 32
        psi_tiny = psi0[:1].repeat(tiny_batches, axis=0)
        overhead = []
        for _ in range(repeats):
            elapsed, _ = timed(lambda: trelvanic.sweep(H, psi_tiny, Ex[:3], Ey[:3], dt,
                                                       batch_size=1, client=client))
            overhead.append(elapsed / tiny_batches)

    local_s, cluster_s = (statistics.median(times[k]) for k in ("local", "cluster"))
    member_steps = batches * batch_size * steps
    task = pickle.dumps((psi0[:batch_size], Ex, Ey))
    print(f"{'run':<28}{'median s':>10}{'us/member-step':>16}")
    print(f"{'one process, 1 thread':<28}{local_s:>10.3f}{local_s / member_steps * 1e6:>16.2f}")
    print(f"{'LocalCluster 2 x 1 thread':<28}{cluster_s:>10.3f}"
          f"{cluster_s / member_steps * 1e6:>16.2f}")
    print(f"throughput ratio cluster / one process: {local_s / cluster_s:.2f}x")
    print(f"CPU s over {repeats} repeat(s): one process {cpu['local']:.2f}; cluster: workers "
          f"{cpu['workers']:.2f}, client with scheduler and nannies {cpu['client']:.2f}")
    print(f"scheduling overhead per batch: {statistics.median(overhead) * 1e3:.1f} ms")
    print(f"pickled payload per batch: {len(task) / 1024:.1f} KiB (states and fields); "
          f"Hamiltonian, sent once per worker: {len(pickle.dumps(H)) / 1024:.1f} KiB")
    many_small_batches(200 if args.quick else 10_000, 4 if args.quick else 20)
    print("checks passed")


if __name__ == "__main__":
    main()
