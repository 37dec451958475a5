"""trelvane_eigen_cached: the reference propagation, with the pattern and the expanded values
reused only while the dimension and all three matrices stay the same."""

import numpy as np
import oracle
import pytest
import scipy.sparse as sp
from _trelvanic import trelvane_eigen, trelvane_eigen_cached
from problems import random_hermitian, random_problem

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
