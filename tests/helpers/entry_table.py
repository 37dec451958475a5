"""Every entry that takes matrices or arrays, called uniformly on a problem: a dict of the ten
propagation arguments (H0, mux, muy, Ex, Ey, psi0, dt, return_traj, stride, renorm), with the
oracle each entry's result must match."""

from collections.abc import Callable
from dataclasses import dataclass

import _trelvanic
import numpy as np
import scipy.sparse as sp
from helpers import oracle
from helpers.problems import common_pattern_problem, random_problem

ORDER = ("H0", "mux", "muy", "Ex", "Ey", "psi0", "dt", "return_traj", "stride", "renorm")
MATRICES = ("H0", "mux", "muy")


def propagation(entry):
    return lambda p: entry(*(p[k] for k in ORDER))


def direct_csr(p):
    arrays = [a for name in MATRICES for a in (p[name].data, p[name].indices, p[name].indptr)]
    return _trelvanic.trelvane_eigen_direct_csr(*arrays, *(p[k] for k in ORDER[3:]))


def benchmark(p):
    args = [p[k] for k in ORDER]
    return len(_trelvanic.benchmark_implementations(*args[:7], 1, *args[7:]))


@dataclass(frozen=True)
class Entry:
    call: Callable  # the entry on a problem dict
    oracle: Callable  # the expected result, from the problem's arguments as keywords
    csc: bool = False  # matrices taken in any SciPy form and converted to CSC
    shared: bool = False  # mux and muy must store their entries at H0's positions
    reads: tuple = MATRICES  # the matrix arguments it takes


def multiply(entry, factor):
    return Entry(
        lambda p: entry(p["H0"], p["psi0"]),
        lambda H0, psi0, **_: factor * (oracle.dense(H0) @ np.ravel(psi0)),
        reads=("H0",),
    )


ENTRIES = {
    "trelvane_eigen": Entry(propagation(_trelvanic.trelvane_eigen), oracle.reference),
    "trelvane_eigen_cached": Entry(propagation(_trelvanic.trelvane_eigen_cached), oracle.reference),
    "trelvane_eigen_direct_csr": Entry(direct_csr, oracle.reference),
    "benchmark_implementations": Entry(benchmark, lambda **_: 1),
    "test_blas_sparse_multiply": multiply(_trelvanic.test_blas_sparse_multiply, -1j),
    "test_basic_sparse_multiply": multiply(_trelvanic.test_basic_sparse_multiply, 1),
    "trelvane_blas_optimized": Entry(
        propagation(_trelvanic.trelvane_blas_optimized), oracle.sparse_loop, csc=True
    ),
    "trelvane_blas_optimized_efficient": Entry(
        propagation(_trelvanic.trelvane_blas_optimized_efficient),
        oracle.sparse_loop_efficient,
        csc=True,
        shared=True,
    ),
    "trelvane_blas_optimized_safe": Entry(
        propagation(_trelvanic.trelvane_blas_optimized_safe),
        oracle.bounds_checked,
        csc=True,
        shared=True,
    ),
}
VALUE_ARRAY_ENTRIES = [name for name, entry in ENTRIES.items() if entry.shared]


def small_problem(entry, rng, n=5, length=9):
    """A valid problem for the entry, its matrices in the form the entry reads: CSR, or CSC
    (on a common pattern for the value-array entries)."""
    make = common_pattern_problem if entry.shared else random_problem
    H0, mux, muy, Ex, Ey, psi0 = make(rng, n=n, length=length)
    if entry.csc:
        H0, mux, muy = (sp.csc_matrix(M) for M in (H0, mux, muy))
    return dict(zip(ORDER, (H0, mux, muy, Ex, Ey, psi0, 0.05, True, 2, False), strict=True))
