"""Calls in processes forked after the module ran parallel kernels.

Run as a module (with OMP_NUM_THREADS=2, so that the kernels open parallel regions):
`python -m helpers.fork_check` calls every entry with parallel kernels on problems large enough
for them, then calls them again in a child made by os.fork() and in the workers of a
multiprocessing pool with the fork start method, each under a timeout. It prints a JSON record
per way of forking: "hung" when the child did not finish in time, else whether its results
matched the parent's.
"""

import json
import multiprocessing
import os
import pickle
import signal
import tempfile
import time
import warnings

import numpy as np
import scipy.sparse as sp
from helpers.entry_table import ENTRIES, ORDER, small_problem

# Entries whose kernels go parallel: the merged-pattern ones and the allocation-minimised one.
PARALLEL = [
    "trelvane_eigen",
    "trelvane_eigen_cached",
    "trelvane_eigen_direct_csr",
    "benchmark_implementations",
    "trelvane_blas_optimized_efficient",
]
TIMEOUT = 30.0


def tridiagonal_problem(n, rng):
    """N = n in the band where the product runs in parallel."""
    diagonals = [rng.normal(size=n - 1), rng.normal(size=n), rng.normal(size=n - 1)]
    H0, mux, muy = (
        sp.csr_matrix(scale * sp.diags(diagonals, [-1, 0, 1], dtype=complex))
        for scale in (1.0, 0.2, 0.3)
    )
    psi0 = np.full(n, 1 / np.sqrt(n), dtype=complex)
    field = np.linspace(-1, 1, 7)
    return dict(
        zip(
            ORDER,
            (H0, mux, muy, field, field[::-1].copy(), psi0, 0.05, False, 1, False),
            strict=True,
        )
    )


def problems():
    """(entry name, problem): a dense random problem (the value pass and the expansion go
    parallel) for each entry, and a large tridiagonal one (the product goes parallel) for the
    merged-pattern entries."""
    rng = np.random.default_rng(11)
    cases = []
    for name in PARALLEL:
        entry = ENTRIES[name]
        cases.append((name, small_problem(entry, rng, n=300, length=7) | {"dt": 0.01}))
        if not entry.csc:
            cases.append((name, tridiagonal_problem(5000, rng)))
    return cases


CASES = problems()


def run(index):
    name, p = CASES[index]
    return ENTRIES[name].call(p)


def forked_results(count, scratch):
    """Results of the cases from a child made by os.fork(), or None when it hangs."""
    pid = os.fork()
    if pid == 0:
        with open(scratch, "wb") as out:
            pickle.dump([run(i) for i in range(count)], out)
        os._exit(0)
    deadline = time.monotonic() + TIMEOUT
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            return None
        time.sleep(0.05)
    with open(scratch, "rb") as source:
        return pickle.load(source)


def pool_results(count):
    """Results of the cases from the workers of a fork pool, or None when they hang."""
    pool = multiprocessing.get_context("fork").Pool(2)
    try:
        return pool.map_async(run, range(count)).get(timeout=TIMEOUT)
    except multiprocessing.TimeoutError:
        return None
    finally:
        pool.terminate()
        pool.join()


def outcome(expected, got):
    if got is None:
        return "hung"
    # The parallel product sums its partial vectors in another order than the serial one.
    pairs = zip(got, expected, strict=True)
    same = all(np.allclose(g, e, rtol=1e-12, atol=1e-14) for g, e in pairs)
    return "same" if same else "different"


def main():
    # Python warns that forking a process with threads (OpenMP's) may deadlock: the point here.
    warnings.simplefilter("ignore", DeprecationWarning)
    # The benchmark prints a table per call; the record goes to the saved descriptor.
    report = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    expected = [run(i) for i in range(len(CASES))]
    with tempfile.TemporaryDirectory() as scratch:
        forked = forked_results(len(CASES), os.path.join(scratch, "results.pickle"))
    record = {
        "fork": outcome(expected, forked),
        "pool": outcome(expected, pool_results(len(CASES))),
    }
    print(json.dumps(record), file=report)


if __name__ == "__main__":
    main()
