"""CSR intake: the argument checks, every structural validation, and what the conversion keeps."""

import os
import subprocess
import sys

import _trelvanic
import numpy as np
import pytest
import scipy.sparse as sp
from helpers import oracle


def csr(dense):
    return sp.csr_matrix(np.asarray(dense, dtype=complex))


def base(n=3):
    H0 = csr(np.diag(np.arange(1.0, n + 1)) + np.eye(n, k=1) + np.eye(n, k=-1))
    mux = csr(np.eye(n, k=1) + np.eye(n, k=-1))
    muy = csr(1j * np.eye(n, k=1) - 1j * np.eye(n, k=-1))
    psi0 = np.eye(n, dtype=complex)[0]
    return {"H0": H0, "mux": mux, "muy": muy, "Ex": np.linspace(0, 1, 9),
            "Ey": np.linspace(1, 0, 9), "psi0": psi0}


def run(args, dt=0.1, return_traj=False, stride=1, renorm=False):
    return _trelvanic.trelvane_eigen(
        args["H0"], args["mux"], args["muy"], args["Ex"], args["Ey"], args["psi0"],
        dt, return_traj, stride, renorm,
    )


def tamper(attr, fn):
    def apply(args):
        m = args["H0"].copy()
        setattr(m, attr, fn(getattr(m, attr)))
        args["H0"] = m
    return apply


def set_arg(name, value):
    def apply(args):
        args[name] = value(args) if callable(value) else value
    return apply


def chain(*changes):
    def apply(args):
        for change in changes:
            change(args)
    return apply


ERRORS = [
    ("H0-dense", set_arg("H0", np.eye(3)), RuntimeError,
     "H0 must be a scipy.sparse.csr_matrix"),
    ("mux-dense", set_arg("mux", np.eye(3)), RuntimeError,
     "mux must be a scipy.sparse.csr_matrix"),
    ("muy-None", set_arg("muy", None), RuntimeError, "muy must be a scipy.sparse.csr_matrix"),
    ("H0-and-mux-invalid", chain(set_arg("H0", 1), set_arg("mux", 2)), RuntimeError,
     "H0 must be a scipy.sparse.csr_matrix"),
    ("mux-invalid-before-psi0-2d",
     chain(set_arg("mux", np.eye(3)), set_arg("psi0", np.eye(3, dtype=complex))),
     RuntimeError, "mux must be a scipy.sparse.csr_matrix"),
    ("psi0-2d-before-csc-conversion",
     chain(set_arg("H0", lambda a: sp.csc_matrix(a["H0"])),
           set_arg("psi0", np.eye(3, dtype=complex))),
     RuntimeError, "psi0 must be a 1D array"),
    ("H0-csc", set_arg("H0", lambda a: sp.csc_matrix(a["H0"])), TypeError,
     "matrix must be scipy.sparse.csr_matrix"),
    ("muy-csr-array", set_arg("muy", lambda a: sp.csr_array(a["muy"])), TypeError,
     "matrix must be scipy.sparse.csr_matrix"),
    ("shape-0x4", set_arg("H0", sp.csr_matrix((0, 4), dtype=complex)), ValueError,
     "matrix dimensions must be positive"),
    ("indptr-short", tamper("indptr", lambda p: p[:-1]), ValueError,
     "indptr size must be rows + 1"),
    ("indptr-2d", tamper("indptr", lambda p: p.reshape(-1, 1)), IndexError,
     "index dimension mismatch: 1 (ndim = 2)"),
    ("last-pointer-low", tamper("indptr", lambda p: np.r_[p[:-1], p[-1] - 1]), ValueError,
     "inconsistent CSR structure: indptr[-1] != data.size"),
    ("indices-extra", tamper("indices", lambda i: np.r_[i, 0]), ValueError,
     "inconsistent CSR structure: indices.size != data.size"),
    ("indptr-decreasing", tamper("indptr", lambda p: np.array([0, 4, 3, 7])), ValueError,
     "invalid indptr values"),
    ("indptr-negative-first", tamper("indptr", lambda p: np.r_[-1, p[1:]]), ValueError,
     "invalid indptr values"),
    ("column-index-equals-cols", tamper("indices", lambda i: np.r_[i[:-1], 3]), ValueError,
     "invalid column index"),
    ("column-index-negative", tamper("indices", lambda i: np.r_[-1, i[1:]]), ValueError,
     "invalid column index"),
]


@pytest.mark.parametrize("change, error, message", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_intake_errors(change, error, message):
    args = base()
    change(args)
    with pytest.raises(error) as info:
        run(args)
    assert str(info.value) == message


def test_conversion_error_propagates_unchanged():
    args = base()
    m = args["H0"].copy()
    m.data = np.array(["a"] * m.nnz, dtype=object)
    args["H0"] = m
    with pytest.raises(ValueError, match=r"complex\(\) arg is a malformed string"):
        run(args)


PRECONDITIONS = [
    ("H0-not-square", set_arg("H0", csr(np.ones((3, 4)))), "H0 has shape (3, 4)"),
    ("mux-larger", set_arg("mux", csr(np.eye(4))), "mux has shape (4, 4), but psi0 has 3"),
    ("psi0-short", set_arg("psi0", np.ones(2, complex)), "H0 has shape (3, 3), but psi0 has 2"),
    ("Ey-short", set_arg("Ey", np.zeros(8)), "Ey has 8 samples, but the 4 steps set by Ex read 9"),
    ("Ex-scalar", set_arg("Ex", 1.0), "Ex must be an array, not a scalar"),
]


@pytest.mark.parametrize("change, message", [p[1:] for p in PRECONDITIONS],
                         ids=[p[0] for p in PRECONDITIONS])
def test_size_mismatches_are_rejected_before_any_work(change, message):
    args = base()
    change(args)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        run(args)


def test_stride_below_one_with_trajectory_is_rejected_but_harmless_without():
    args = base()
    with pytest.raises(ValueError, match="stride must be at least 1 when return_traj is set"):
        run(args, return_traj=True, stride=0)
    np.testing.assert_allclose(run(args, stride=0), run(args, stride=1), rtol=0, atol=0)


def test_longer_Ey_is_accepted_and_ignored():
    args = base()
    longer = dict(args, Ey=np.r_[args["Ey"], 99.0, -99.0])
    np.testing.assert_array_equal(run(longer), run(args))


def test_dtype_conversions_give_the_same_matrix():
    args = base()
    converted = dict(args)
    for name in ("H0", "mux"):
        m = args[name]
        real = sp.csr_matrix((m.data.real, m.indices.astype(np.int64), m.indptr.astype(np.int64)),
                             shape=m.shape)
        converted[name] = real
    np.testing.assert_array_equal(run(converted), run(args))


def test_repeated_entries_are_summed_and_explicit_zeros_are_harmless():
    args = base()
    # (0, 1) stored twice: 0.25 + 0.75 means 1.0; an explicit zero at (2, 0).
    H0 = sp.csr_matrix(
        (np.array([1, 0.25, 0.75, 1, 2, 1, 0, 1, 3], dtype=complex),
         np.array([0, 1, 1, 0, 1, 2, 0, 1, 2]),
         np.array([0, 3, 6, 9])),
        shape=(3, 3),
    )
    assert H0.nnz == 9 and not H0.has_canonical_format
    args["H0"] = H0
    expected = oracle.reference(H0, args["mux"], args["muy"], args["Ex"], args["Ey"],
                                args["psi0"], 0.1, True, 1, False)
    np.testing.assert_allclose(run(args, return_traj=True), expected, rtol=1e-12, atol=1e-14)
    canonical = dict(args, H0=csr(oracle.dense(H0)))
    np.testing.assert_allclose(run(args), run(canonical), rtol=1e-14, atol=1e-15)


def test_entries_before_first_pointer_belong_to_no_row():
    args = base()
    m = args["H0"]
    shifted = m.copy()
    shifted.data = np.r_[1e3 + 0j, m.data]
    shifted.indices = np.r_[2, m.indices].astype(np.int32)
    shifted.indptr = (m.indptr + 1).astype(np.int32)
    # indptr[-1] must equal data.size, so the leading entry is stored but never part of a row.
    args["H0"] = shifted
    np.testing.assert_array_equal(run(args), run(dict(args, H0=m)))


# A 1 x (2**31 - 1) CSR matrix is valid as such, and costs nothing to make; its column-major
# form needs 2**31 column pointers (8 GiB, and as much again while it is built). The entries
# that propagate must reject the shape before building it: the child's address space could not
# hold it.
IMPOSSIBLE_SHAPE = """
import os
import resource
import sys
import numpy as np
import scipy.sparse as sp
import _trelvanic

resource.setrlimit(resource.RLIMIT_AS, (4 * 2**30, resource.RLIM_INFINITY))
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the benchmark's table
M = sp.csr_matrix((np.ones(1, complex), [0], [0, 1]), shape=(1, 2**31 - 1))
fields = np.zeros(3)
psi0 = np.ones(1, complex)
for name in ("trelvane_eigen", "trelvane_eigen_cached"):
    try:
        getattr(_trelvanic, name)(M, M, M, fields, fields, psi0, 0.1, False, 1, False)
    except ValueError as error:
        print(error, file=sys.stderr)
try:
    _trelvanic.benchmark_implementations(M, M, M, fields, fields, psi0, 0.1, 1, False, 1, False)
except ValueError as error:
    print(error, file=sys.stderr)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves more address space than the limit allows",
)
def test_impossible_shape_is_rejected_before_the_matrix_is_built():
    done = subprocess.run(
        [sys.executable, "-c", IMPOSSIBLE_SHAPE], capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 3, done.stderr
    assert all(line.startswith("H0 has shape (1, 2147483647), but psi0 has 1") for line in lines)
