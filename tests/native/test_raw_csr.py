"""trelvane_eigen_direct_csr: the reference propagation fed with nine raw CSR arrays."""

import numpy as np
import pytest
import scipy.sparse as sp
from _trelvanic import trelvane_eigen, trelvane_eigen_direct_csr
from helpers.problems import random_problem

DT = 0.05


def csr_arrays(*matrices):
    return [array for M in matrices for array in (M.data, M.indices, M.indptr)]


def direct(arrays, Ex, Ey, psi0, return_traj=True, stride=2, renorm=False):
    return trelvane_eigen_direct_csr(*arrays, Ex, Ey, psi0, DT, return_traj, stride, renorm)


def through_scipy(H0, mux, muy, Ex, Ey, psi0, return_traj=True, stride=2, renorm=False):
    return trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, DT, return_traj, stride, renorm)


@pytest.fixture
def problem(rng):
    return random_problem(rng, n=6)


def test_docstring_and_no_defaults(problem):
    assert trelvane_eigen_direct_csr.__doc__.rstrip().endswith(
        "Optimized RK4 implementation with direct CSR format processing"
    )
    H0, mux, muy, Ex, Ey, psi0 = problem
    with pytest.raises(TypeError):
        trelvane_eigen_direct_csr(*csr_arrays(H0, mux, muy), Ex, Ey, psi0, DT, True, 2)


@pytest.mark.parametrize(
    "convert",
    [lambda a: a, lambda a: a.astype(np.int64) if a.dtype == np.int32 else a, list],
    ids=["int32", "int64-indices", "lists"],
)
@pytest.mark.parametrize("renorm", [False, True], ids=["plain", "renorm"])
def test_equals_trelvane_eigen(problem, convert, renorm):
    H0, mux, muy, Ex, Ey, psi0 = problem
    arrays = [convert(a) for a in csr_arrays(H0, mux, muy)]
    np.testing.assert_allclose(
        direct(arrays, Ex, Ey, psi0, renorm=renorm),
        through_scipy(H0, mux, muy, Ex, Ey, psi0, renorm=renorm),
        rtol=1e-14,
        atol=1e-15,
    )


def test_repeated_pairs_empty_rows_and_explicit_zeros(problem):
    # Row 1 is empty, (0, 2) is given twice and (3, 3) holds an explicit zero.
    _, mux, muy, Ex, Ey, psi0 = problem
    data = np.array([1.0, 0.5j, 0.25, 2.0, 0.0, 1.0, 3.0 - 1j, 0.5])
    indices = np.array([0, 2, 2, 3, 3, 4, 5, 1], dtype=np.int32)
    indptr = np.array([0, 3, 3, 4, 5, 6, 8], dtype=np.int32)
    H0 = sp.csr_matrix((data, indices, indptr), shape=(6, 6))
    assert H0.nnz == len(data)
    np.testing.assert_allclose(
        direct(csr_arrays(H0, mux, muy), Ex, Ey, psi0),
        through_scipy(H0, mux, muy, Ex, Ey, psi0),
        rtol=1e-14,
        atol=1e-15,
    )


def test_unused_tails_are_ignored(problem):
    # Pointers past row N and values past the last pointer lie within what the entry reads.
    H0, mux, muy, Ex, Ey, psi0 = problem
    arrays = csr_arrays(H0, mux, muy)
    arrays[3] = np.append(mux.data, [9.0, 9.0])
    arrays[4] = np.append(mux.indices, [0, 0]).astype(np.int32)
    arrays[5] = np.append(mux.indptr, [mux.nnz + 1, mux.nnz + 2]).astype(np.int32)
    np.testing.assert_allclose(
        direct(arrays, Ex, Ey, psi0), through_scipy(H0, mux, muy, Ex, Ey, psi0), atol=1e-15
    )


def test_zero_dimension():
    empty = [np.zeros(0, complex), np.zeros(0, np.int32), np.zeros(1, np.int32)] * 3
    result = direct(empty, np.zeros(5), np.zeros(5), np.zeros(0, complex), return_traj=False)
    assert result.shape == (1, 0)


@pytest.mark.parametrize(
    ("two_dimensional", "message"),
    [
        ([0], "Matrix data must be 1D arrays"),
        ([0, 1, 4, 5, 7, 8], "Matrix data must be 1D arrays"),
        ([7], "Matrix indices must be 1D arrays"),
        ([5], "Matrix indptr must be 1D arrays"),
        ([8, 4], "Matrix indices must be 1D arrays"),
    ],
    ids=["H0_data", "data-and-more", "muy_indices", "mux_indptr", "muy_indptr-and-mux_indices"],
)
def test_dimensionality_errors_in_order(problem, two_dimensional, message):
    H0, mux, muy, Ex, Ey, psi0 = problem
    arrays = csr_arrays(H0, mux, muy)
    for i in two_dimensional:
        arrays[i] = arrays[i][None, :]
    # An empty H0_indptr fails the structural checks, which come after these.
    arrays[2] = arrays[2][:0]
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        direct(arrays, Ex, Ey, psi0)


def _edit(index, value):
    def apply(arrays, psi0):
        arrays[index] = np.array(value(arrays[index]))
        return arrays, psi0

    return apply


def _other_psi0_length(arrays, psi0):
    return arrays, psi0[:-1]


def _shorter_indices(arrays, psi0):
    arrays[1] = arrays[1][:-1]
    return arrays, psi0


def _decreasing(indptr):
    indptr = indptr.copy()
    indptr[2] = indptr[3] + 1
    return indptr


def _set(position, value):
    def change(a):
        a = a.copy()
        a[position] = value
        return a

    return change


# Index of each array in the nine: H0 (0, 1, 2), mux (3, 4, 5), muy (6, 7, 8).
INVALID = {
    "H0_indptr-empty": (_edit(2, lambda a: a[:0]), "H0_indptr is empty"),
    "psi0-length": (_other_psi0_length, "H0_indptr describes 6 rows, but psi0 has 5"),
    "mux_indptr-short": (_edit(5, lambda a: a[:-1]), "mux_indptr has 6 elements"),
    "muy_indptr-empty": (_edit(8, lambda a: a[:0]), "muy_indptr has 0 elements"),
    "negative-pointer": (_edit(2, _set(0, -1)), "invalid indptr values in H0_indptr: row 0"),
    "decreasing-pointer": (_edit(5, _decreasing), "invalid indptr values in mux_indptr: row 2"),
    "pointer-far-beyond": (
        _edit(8, _set(-1, 10**9)),
        "invalid indptr values in muy_indptr: row 5",
    ),
    "pointer-beyond-indices": (
        _shorter_indices,
        "invalid indptr values in H0_indptr: row 5 .* H0_indices",
    ),
    "column-equal-to-dim": (_edit(4, _set(0, 6)), "invalid column index in mux_indices: 6 "),
    "column-negative": (_edit(7, _set(-1, -1)), "invalid column index in muy_indices: -1 "),
    "column-far-beyond": (_edit(1, _set(0, 2**31 - 1)), "invalid column index in H0_indices"),
}


@pytest.mark.parametrize("case", list(INVALID))
def test_invalid_structure_raises_value_error(problem, case):
    H0, mux, muy, Ex, Ey, psi0 = problem
    change, message = INVALID[case]
    arrays, psi0 = change(csr_arrays(H0, mux, muy), psi0)
    with pytest.raises(ValueError, match=message):
        direct(arrays, Ex, Ey, psi0)


@pytest.mark.parametrize(
    ("Ey_length", "stride", "message"),
    [(3, 2, "Ey has 3 samples"), (21, 0, "stride must be at least 1")],
    ids=["Ey-short", "stride-0"],
)
def test_propagation_preconditions(problem, Ey_length, stride, message):
    H0, mux, muy, Ex, Ey, psi0 = problem
    with pytest.raises(ValueError, match=message):
        direct(csr_arrays(H0, mux, muy), Ex, Ey[:Ey_length], psi0, stride=stride)
