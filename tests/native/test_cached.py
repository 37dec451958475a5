"""trelvane_eigen_cached: the reference propagation, with the pattern and the expanded values
reused only while the dimension and all three matrices stay the same."""

import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp
from _trelvanic import trelvane_eigen, trelvane_eigen_cached
from helpers import oracle
from helpers.problems import random_hermitian, random_problem

DT = 0.05


def cached(problem, **kwargs):
    H0, mux, muy, Ex, Ey, psi0 = problem
    return trelvane_eigen_cached(H0, mux, muy, Ex, Ey, psi0, DT, True, 2, **kwargs)


def expected(problem, renorm=False):
    H0, mux, muy, Ex, Ey, psi0 = problem
    return oracle.reference(H0, mux, muy, Ex, Ey, psi0, DT, True, 2, renorm)


def assert_propagates(problem, **kwargs):
    np.testing.assert_allclose(cached(problem, **kwargs), expected(problem, **kwargs), atol=1e-12)


def test_docstring_and_default_renorm(rng):
    assert trelvane_eigen_cached.__doc__.rstrip().endswith(
        "パターン構築・データ展開のキャッシュ化を行う高速版RK4実装"
    )
    problem = random_problem(rng, n=5)
    np.testing.assert_array_equal(cached(problem), cached(problem, renorm=False))
    with pytest.raises(TypeError):
        trelvane_eigen_cached(*problem, DT, True)


def test_first_and_repeated_calls_equal_trelvane_eigen(rng):
    problem = random_problem(rng, n=7)
    H0, mux, muy, Ex, Ey, psi0 = problem
    want = trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, DT, True, 2, True)
    np.testing.assert_allclose(cached(problem, renorm=True), want, rtol=1e-14, atol=1e-15)
    np.testing.assert_allclose(cached(problem, renorm=True), want, rtol=1e-14, atol=1e-15)
    # The cache holds matrices only: new fields on the same matrices take effect.
    refielded = (H0, mux, muy, -Ey, Ex, psi0)
    assert_propagates(refielded)


def _scale_h0_entry(H0, mux, muy):
    H0 = H0.copy()
    H0.data[0] *= 1.5
    return H0, mux, muy


def _change_muy_value(H0, mux, muy):
    muy = muy.copy()
    muy.data[-1] += 0.25j
    return H0, mux, muy


def _move_mux_entry(H0, mux, muy):
    # Same number of entries and values, different structure.
    mux = mux.tocoo()
    mux = sp.csr_matrix((mux.data, (mux.row, (mux.col + 1) % mux.shape[1])), shape=mux.shape)
    return H0, mux, muy


def _add_explicit_zero(H0, mux, muy):
    # The matrix it means is the same, its stored entries are not: a rebuild, same result.
    coo = H0.tocoo()
    row, col = np.argwhere(H0.toarray() == 0)[0]
    H0 = sp.csr_matrix(
        (np.append(coo.data, 0), (np.append(coo.row, row), np.append(coo.col, col))),
        shape=H0.shape,
    )
    assert H0.nnz == coo.nnz + 1
    return H0, mux, muy


@pytest.mark.parametrize(
    "change",
    [_scale_h0_entry, _change_muy_value, _move_mux_entry, _add_explicit_zero],
    ids=["H0-value", "muy-value", "mux-structure", "H0-explicit-zero"],
)
def test_same_dimension_different_matrices_rebuilds(rng, change):
    first = random_problem(rng, n=6)
    assert_propagates(first)
    H0, mux, muy, Ex, Ey, psi0 = first
    second = (*change(H0, mux, muy), Ex, Ey, psi0)
    assert_propagates(second)
    assert_propagates(first)


def test_alternating_dimensions(rng):
    small, large = random_problem(rng, n=5), random_problem(rng, n=9)
    for problem in (small, large, small, large):
        assert_propagates(problem)
    H0, mux, muy, Ex, Ey, psi0 = small
    other = (random_hermitian(rng, 5), mux, muy, Ex, Ey, psi0)
    assert_propagates(other)


def _rejections(problem):
    H0, mux, muy, Ex, Ey, psi0 = problem
    return {
        "H0-not-csr": ((np.eye(len(psi0)), mux, muy, Ex, Ey, psi0), RuntimeError),
        "psi0-2d": ((H0, mux, muy, Ex, Ey, psi0[:, None]), RuntimeError),
        "mux-csc": ((H0, sp.csc_matrix(mux), muy, Ex, Ey, psi0), TypeError),
        "psi0-other-length": ((H0, mux, muy, Ex, Ey, psi0[:-1]), ValueError),
        "Ey-short": ((H0, mux, muy, Ex, Ey[:3], psi0), ValueError),
    }


@pytest.mark.parametrize("rejection", list(_rejections(random_problem(np.random.default_rng(0)))))
def test_rejected_call_between_valid_calls_keeps_cache_usable(rng, rejection):
    problem = random_problem(rng, n=6)
    assert_propagates(problem)
    arguments, error = _rejections(problem)[rejection]
    with pytest.raises(error):
        trelvane_eigen_cached(*arguments, DT, True, 2)
    assert_propagates(problem)
    H0, mux, muy, Ex, Ey, psi0 = problem
    assert_propagates((random_hermitian(rng, 6), mux, muy, Ex, Ey, psi0))


def _edit_h0_value(H0, mux, muy):
    H0.data[0] *= 1.5


def _edit_mux_column(H0, mux, muy):
    # An entry moves to a column its row does not use yet: another valid structure.
    counts = np.diff(mux.indptr)
    row = np.flatnonzero((counts > 0) & (counts < mux.shape[1]))[0]
    begin, end = mux.indptr[row], mux.indptr[row + 1]
    mux.indices[begin] = np.setdiff1d(np.arange(mux.shape[1]), mux.indices[begin:end])[0]


def _edit_muy_row_pointer(H0, mux, muy):
    # The first entry of row 1 moves into row 0 (every row stores its diagonal entry).
    muy.indptr[1] += 1


@pytest.mark.parametrize(
    "edit",
    [_edit_h0_value, _edit_mux_column, _edit_muy_row_pointer],
    ids=["H0-data", "mux-indices", "muy-indptr"],
)
def test_arrays_edited_in_place_between_calls_on_the_same_objects(rng, edit):
    problem = random_problem(rng, n=6)
    assert_propagates(problem)
    edit(*problem[:3])
    assert_propagates(problem)


def test_arrays_made_invalid_in_place_are_rejected(rng):
    problem = random_problem(rng, n=6)
    assert_propagates(problem)
    H0 = problem[0]
    H0.indices[0] = H0.shape[1]
    with pytest.raises(ValueError, match="invalid column index"):
        cached(problem)


# Bytes the allocator holds for the process (in use on the heap plus mapped chunks) around a
# cached call on a large problem and a rebuild for a small one.
MEMORY_CHECK = """
import ctypes
import numpy as np
import scipy.sparse as sp
from _trelvanic import trelvane_eigen_cached

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = Mallinfo2

def held():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

def call(matrix, n):
    no_steps = np.zeros(1)
    psi0 = np.full(n, n**-0.5, dtype=complex)
    trelvane_eigen_cached(matrix, 0.5 * matrix, 0.25 * matrix, no_steps, no_steps, psi0, 0.1,
                          False, 1, False)

n = 100_000
band = sp.diags([np.full(n - abs(k), 1.0 + k) for k in range(-2, 3)], range(-2, 3),
                format="csr", dtype=complex)
small = sp.csr_matrix(np.eye(3, dtype=complex))
before = held()
call(band, n)
large = held()
call(small, 3)
print(before, large, held())
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer replaces the allocator whose figures this reads",
)
def test_rebuild_for_a_small_problem_releases_the_large_cache():
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_CHECK], capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    before, large, after = map(int, done.stdout.split())
    assert large - before > 50 * 2**20  # the large cache: tens of MiB
    assert after - before < (large - before) / 10
