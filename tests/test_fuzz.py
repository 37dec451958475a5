"""Generated problems: valid ones agree with the oracle, malformed ones raise clear errors.

The default example counts keep the suite quick; `--hypothesis-profile=long` runs a long search.
"""

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import given
from hypothesis import strategies as st

import _trelvanic
import oracle

EXPECTED_ERRORS = (ValueError, TypeError, IndexError, RuntimeError)


@st.composite
def problems(draw, max_n=40):
    """Random dimension, sparsity, field length, stride and flags; matrices from a drawn seed."""
    n = draw(st.integers(1, max_n))
    density = draw(st.floats(0.0, 1.0))
    length = draw(st.integers(0, 30))
    extra_ey = draw(st.integers(0, 3))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)

    def matrix():
        M = sp.random(n, n, density=density, random_state=rng, dtype=np.float64)
        M = M + 1j * sp.random(n, n, density=density, random_state=rng, dtype=np.float64)
        return sp.csr_matrix(M, dtype=np.complex128)

    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    return {
        "H0": matrix(), "mux": matrix(), "muy": matrix(),
        "Ex": rng.uniform(-1, 1, length), "Ey": rng.uniform(-1, 1, length + extra_ey),
        "psi0": psi0 / np.linalg.norm(psi0),
        "dt": draw(st.sampled_from([0.01, 0.05, 0.1])),
        "return_traj": draw(st.booleans()),
        "stride": draw(st.integers(1, 7)),
        "renorm": draw(st.booleans()),
    }


ORDER = ("H0", "mux", "muy", "Ex", "Ey", "psi0", "dt", "return_traj", "stride", "renorm")


def call(entry, p):
    return entry(*(p[k] for k in ORDER))


@given(problems())
def test_reference_agrees_with_oracle(p):
    out = call(_trelvanic.trelvane_eigen, p)
    np.testing.assert_allclose(out, call(oracle.reference, p), rtol=1e-9, atol=1e-11)


def corrupt_csr(draw, M):
    """A copy of M with one attribute broken after construction, as a hand-built array might be."""
    M = M.copy()
    kind = draw(st.sampled_from(["indptr-value", "indices-value", "truncate-data",
                                 "truncate-indices", "truncate-indptr", "indptr-2d", "shape"]))
    n = M.shape[0]
    if kind == "indptr-value":
        i = draw(st.integers(0, len(M.indptr) - 1))
        M.indptr = M.indptr.copy()
        M.indptr[i] = draw(st.integers(-3, M.nnz + 3))
    elif kind == "indices-value" and M.nnz:
        k = draw(st.integers(0, M.nnz - 1))
        M.indices = M.indices.copy()
        M.indices[k] = draw(st.integers(-3, n + 3))
    elif kind == "truncate-data":
        M.data = M.data[: draw(st.integers(0, M.nnz))]
    elif kind == "truncate-indices":
        M.indices = M.indices[: draw(st.integers(0, M.nnz))]
    elif kind == "truncate-indptr":
        M.indptr = M.indptr[: draw(st.integers(0, n))]
    elif kind == "indptr-2d":
        M.indptr = M.indptr.reshape(-1, 1)
    elif kind == "shape":
        M._shape = (n + draw(st.integers(-n, 3)), n)
    return M


@given(problems(max_n=12), st.data())
def test_malformed_csr_raises_or_agrees(p, data):
    name = data.draw(st.sampled_from(["H0", "mux", "muy"]))
    p[name] = corrupt_csr(data.draw, p[name])
    try:
        out = call(_trelvanic.trelvane_eigen, p)
    except EXPECTED_ERRORS as error:
        assert str(error)
        return
    # Accepted: the corruption left a consistent structure, so the result must be right. Entries
    # before indptr[0] belong to no row, which SciPy itself does not model: drop them first.
    M = p[name]
    start = M.indptr[0]
    p[name] = sp.csr_matrix((M.data[start:], M.indices[start:], M.indptr - start), shape=M.shape)
    np.testing.assert_allclose(out, call(oracle.reference, p), rtol=1e-9, atol=1e-11)


@pytest.mark.parametrize("field", ["Ex", "Ey", "psi0"])
@given(p=problems(max_n=8), cut=st.integers(1, 5))
def test_short_or_mismatched_arrays_raise(field, p, cut):
    p[field] = p[field][:-cut] if len(p[field]) >= cut else p[field]
    try:
        out = call(_trelvanic.trelvane_eigen, p)
    except ValueError as error:
        assert str(error)
        return
    np.testing.assert_allclose(out, call(oracle.reference, p), rtol=1e-9, atol=1e-11)
