"""The memory lower bound of one RK4 step: bytes each propagator must move, and the machine's
bandwidth at the algorithm's working-set size.

Counted per step, for N amplitudes and nnz stored values (16 bytes per complex value, 4 per
index), each array moved once per pass that the propagator's algorithm prescribes:

- a Hamiltonian value pass reads three value arrays and writes one: 64 nnz;
- a product y = -i H x reads the values and row indices (20 nnz), the column starts (4 N),
  its input vector (16 N) and writes its output vector (16 N);
- a stage combination psi + c k reads two vectors and writes one (48 N); the state update
  reads psi and k1..k4 and writes psi (96 N);
- the sparse-loop propagator's per-step sparse sum reads the three matrices' values and
  indices and writes the new matrix (20 bytes per stored entry, plus the column starts).

Scratch copies, zero fills and cache misses beyond the first touch are not counted: they are
what a propagator loses against the bound.
"""

import time

import numpy as np
from scipy.linalg.blas import daxpy

COMPLEX, INDEX = 16, 4


def product_bytes(N, nnz):
    return (COMPLEX + INDEX) * nnz + INDEX * (N + 1) + 2 * COMPLEX * N


def vector_bytes(N):
    return 3 * 3 * COMPLEX * N + 6 * COMPLEX * N


def value_pass_bytes(nnz):
    return 4 * COMPLEX * nnz


def bytes_per_step(kind, N, nnz, stored=None):
    """Bytes one step must move. `kind` is the propagator's algorithm:

    - "merged": two value passes on the merged pattern (midpoint and end; a step starts from
      the Hamiltonian the previous step ended with) and four products (the reference and the
      cached propagator);
    - "merged-three": three value passes and four products (the SciPy loops, which form the
      start Hamiltonian of every step anew);
    - "sum": one sparse sum of the three matrices (`stored` = their stored entries together)
      and four products on the sum (sparse-loop propagator);
    - "one-pass" / "four-pass": one or four value passes over H0's structure and four products.
    """
    products = 4 * product_bytes(N, nnz) + vector_bytes(N)
    if kind == "merged":
        return 2 * value_pass_bytes(nnz) + products
    if kind == "merged-three":
        return 3 * value_pass_bytes(nnz) + products
    if kind == "one-pass":
        return value_pass_bytes(nnz) + products
    if kind == "four-pass":
        return 4 * value_pass_bytes(nnz) + products
    if kind == "sum":
        return (COMPLEX + INDEX) * (stored + nnz) + 4 * INDEX * (N + 1) + products
    raise ValueError(kind)


def working_set_bytes(N, nnz):
    """Distinct bytes one step of the merged-pattern algorithm touches: four value arrays, the
    pattern's indices and six state-sized vectors."""
    return 4 * COMPLEX * nnz + INDEX * (nnz + N + 1) + 6 * COMPLEX * N


def triad_bandwidth(working_set, seconds=0.05):
    """Bytes per second of the in-place triad y <- y + a x (BLAS daxpy: two loads and one store
    per element) over two arrays that together span `working_set` bytes.

    The cost of a call on a tiny array is subtracted from each timing, so that small working
    sets measure the cache rather than the call.
    """

    def best_time(n):
        x = np.full(n, 1.0)
        y = np.full(n, 1.0)
        daxpy(x, y, a=1e-12)
        calls = max(1, int(seconds / 20 / max(n * 1e-9, 1e-7)))
        timings = []
        for _ in range(20):
            start = time.perf_counter()
            for _ in range(calls):
                daxpy(x, y, a=1e-12)
            timings.append((time.perf_counter() - start) / calls)
        return min(timings)

    n = max(working_set // (2 * 8), 64)
    elapsed = best_time(n) - best_time(16)
    return 3 * 8 * n / max(elapsed, 1e-12)
