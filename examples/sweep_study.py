"""The thermal-ensemble study of demo.py as a Dask sweep with a resumable Zarr store.

1. A sweep of the ensemble starts in a child process (no cluster: batches one after the other
   on this machine) and is killed with SIGKILL once some batches are on disk, as a job at its
   wall-time limit would be.
2. The same sweep runs again on a dask.distributed LocalCluster of two worker processes with
   the same store: it reads the finished batches back and computes only the missing ones.
3. The result is checked against one uninterrupted ``propagate`` call.

    python examples/sweep_study.py [--jmax 15] [--store examples/output/thermal_sweep.zarr]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from thermal_study import describe, propagate_options, thermal_study  # noqa: E402

import trelvanic  # noqa: E402


def run_sweep(args, client=None):
    study = thermal_study(jmax=args.jmax)
    Ex, Ey = study.pulse.sample(study.dt, study.steps)
    return study, trelvanic.sweep(study.H, study.psi0, Ex, Ey, study.dt,
                                  batch_size=args.batch_size, client=client, store=args.store,
                                  **propagate_options(study))


def completed(store):
    import zarr

    try:
        return int(np.sum(zarr.open_group(store, mode="r")["complete"][:]))
    except (FileNotFoundError, KeyError, ValueError):
        return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jmax", type=int, default=15, help="highest rotational level")
    parser.add_argument("--batch-size", type=int, default=4, help="members per batch")
    parser.add_argument("--store", default=os.path.join("examples", "output",
                                                        "thermal_sweep.zarr"))
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_sweep(args)
        return 0

    from dask.distributed import Client, LocalCluster

    study = thermal_study(jmax=args.jmax)
    for line in describe(study):
        print(line)
    batches = -(-len(study.weights) // args.batch_size)
    shutil.rmtree(args.store, ignore_errors=True)
    print(f"\n1. sweep of {len(study.weights)} members in {batches} batches of "
          f"{args.batch_size}, store {args.store}")
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child",
                              "--jmax", str(args.jmax), "--batch-size", str(args.batch_size),
                              "--store", args.store])
    try:
        while child.poll() is None and completed(args.store) < max(1, batches // 3):
            time.sleep(0.005)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    before = completed(args.store)
    print(f"   killed with SIGKILL after {before} of {batches} batches were written")
    if before == batches:
        print("   (the child finished before it was killed: nothing is left to resume)")

    print("2. the same sweep on a LocalCluster (2 worker processes x 1 thread), same store")
    # Every server (scheduler, dashboard, workers) on the loopback interface only.
    with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        start = time.perf_counter()
        _, res = run_sweep(args, client)
        elapsed = time.perf_counter() - start
    import zarr

    runs = zarr.open_group(args.store, mode="r")["computed_in_run"][:]
    print(f"   resumed in {elapsed:.1f} s: {np.sum(runs == 1)} batches read back from the "
          f"store, {np.sum(runs == 2)} computed")

    Ex, Ey = study.pulse.sample(study.dt, study.steps)
    reference = study.H.propagate(study.psi0, Ex, Ey, study.dt, **propagate_options(study))
    difference = max(np.abs(res.expect[name] - reference.expect[name]).max()
                     for name in reference.expect)
    print(f"3. largest difference of the ensemble averages from one propagate call: "
          f"{difference:.1e}; final P(v=1) = {res.expect['v=1'][-1]:.4f}")
    failures = []
    if np.sum(runs == 1) != before or np.sum(runs == 2) != batches - before:
        failures.append("the resumed sweep did not compute exactly the missing batches")
    if difference > 1e-12:
        failures.append("the sweep differs from the uninterrupted propagate call")
    for failure in failures:
        print(f"FAILED: {failure}")
    print("checks passed" if not failures else "CHECKS FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
