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

The bound is that of the algorithm each propagator's contract prescribes. The module's
merged-pattern propagators move less than theirs: a step starts from the Hamiltonian the previous
step ended with (formed from the same sample), and where kernels run serially the midpoint and
end values are formed inside the product that first uses them. Their time can therefore come
close to, or beat, the bound.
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

    - "merged": three value passes on the merged pattern, four products (the reference, the
      cached propagator and the SciPy loop);
    - "sum": one sparse sum of the three matrices (`stored` = their stored entries together)
      and four products on the sum (sparse-loop propagator);
    - "one-pass" / "four-pass": one or four value passes over H0's structure and four products.
    """
    products = 4 * product_bytes(N, nnz) + vector_bytes(N)
    if kind == "merged":
        return 3 * value_pass_bytes(nnz) + products
    if kind == "one-pass":
        return value_pass_bytes(nnz) + products
    if kind == "four-pass":
        return 4 * value_pass_bytes(nnz) + products
    if kind == "sum":
        return (COMPLEX + INDEX) * (stored + nnz) + 4 * INDEX * (N + 1) + products
    raise ValueError(kind)


# The batched engine's fused algorithms, per member and per application of H: the matrix
# records (values of H0 and the couplings, 48 bytes, and a column index) are read once per
# application for the whole batch; the state-sized vectors are read or written once per pass.
RECORD = 3 * COMPLEX + INDEX


def rk4_batch_bytes(N, nnz, B):
    """Bytes per member and application of batched RK4: a quarter of a step, whose four stages
    make 17 vector passes (stage 1 reads psi, writes acc and x; stages 2 and 3 read x, psi and
    acc and write acc and x; stage 4 reads x, psi and acc and writes psi)."""
    return RECORD * nnz / B + 17 * COMPLEX * N / 4


# Vector passes of one DOP853 attempt (eleven applications): each stage argument reads the
# state and the earlier stages it needs and writes the argument, where the passes of stages 6,
# 8 and 10 also write the next stage's sum over their stages, which the next argument reads
# with the one stage it adds (35 stage reads over the eleven rows, 14 writes); each product
# reads its argument and writes its stage; the end of the step reads the state and the eight
# stages of the solution and error estimates and writes the new state.
DOP853_ARGUMENT_READS = 35
DOP853_PASSES = (DOP853_ARGUMENT_READS + 11 + 14) + 2 * 11 + (1 + 8 + 1)


def dop853_batch_bytes(N, nnz, B):
    """Bytes per member and application of batched DOP853 (11 applications per attempt)."""
    return RECORD * nnz / B + DOP853_PASSES * COMPLEX * N / 11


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
