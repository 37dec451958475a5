"""Diagnostics: the two single-product test entries and the benchmark with its printed table."""

import math
import os
import re
import subprocess
import sys
import textwrap

import _trelvanic
import numpy as np
import pytest
import scipy.sparse as sp
from helpers.problems import random_problem

BLAS = "test_blas_sparse_multiply"
BASIC = "test_basic_sparse_multiply"


def csr(dense):
    return sp.csr_matrix(np.asarray(dense, dtype=complex))


def raw_csr(data, indices, indptr, shape):
    """A CSR matrix holding exactly the given arrays (no summing of repeated entries)."""
    return sp.csr_matrix((np.asarray(data, complex), indices, indptr), shape=shape)


IDENTITY = csr(np.eye(3))
UPPER = csr([[0, 1], [0, 0]])
WIDE = csr([[1, 2, 0], [0, 1j, 3]])


def fails(exception, message):
    return (exception, "^" + re.escape(message) + "$")


# id, H0, vector, expected from test_blas_sparse_multiply, expected from test_basic_sparse_multiply
MULTIPLY_CASES = [
    ("identity", IDENTITY, np.array([1, 2j, 3]), [-1j, 2, -3j], [1, 2j, 3]),
    ("orientation-follows-rows", UPPER, np.array([0, 1]), [-1j, 0], [1, 0]),
    ("repeated-entry-summed", raw_csr([1, 2], [0, 0], [0, 2, 2], (2, 2)), np.array([1j, 5]),
     [3, 0], [3j, 0]),
    ("explicit-zero-harmless", raw_csr([2, 0, 1], [0, 1, 1], [0, 2, 3], (2, 2)),
     np.array([1, 1j]), [-2j, 1], [2, 1j]),
    ("float64-vector-converted", IDENTITY, np.array([1.0, 2.0, 3.0]), [-1j, -2j, -3j],
     [1, 2, 3]),
    ("column-vector", IDENTITY, np.array([[1], [2j], [3]]),
     fails(RuntimeError, "psi0 must be a 1D array"), [1, 2j, 3]),
    ("csc-H0", sp.csc_matrix(np.eye(3, dtype=complex)), np.ones(3, complex),
     fails(TypeError, "matrix must be scipy.sparse.csr_matrix"),
     fails(TypeError, "matrix must be scipy.sparse.csr_matrix")),
    ("dense-H0", np.eye(3), np.ones(3, complex),
     fails(RuntimeError, "H0 must be a scipy.sparse.csr_matrix"),
     fails(RuntimeError, "H0 must be a scipy.sparse.csr_matrix")),
    ("non-square-H0-matching-columns", WIDE, np.array([1, 1, 1j]),
     fails(ValueError, "H0 must be square, but has shape (2, 3)"), [3, 4j]),
    ("non-square-H0-matching-rows", WIDE, np.array([1, 1]),
     fails(ValueError, "H0 must be square, but has shape (2, 3)"),
     fails(ValueError, "x has 2 elements, but H0 has 3 columns; "
                       "len(x) must equal the columns of H0")),
    ("vector-too-long", IDENTITY, np.ones(4, complex),
     fails(ValueError, "psi0 has 4 amplitudes, but H0 has 3 rows; "
                       "len(psi0) must equal the rows of H0"),
     fails(ValueError, "x has 4 elements, but H0 has 3 columns; "
                       "len(x) must equal the columns of H0")),
    ("vector-too-short", IDENTITY, np.ones(2, complex),
     fails(ValueError, "psi0 has 2 amplitudes, but H0 has 3 rows; "
                       "len(psi0) must equal the rows of H0"),
     fails(ValueError, "x has 2 elements, but H0 has 3 columns; "
                       "len(x) must equal the columns of H0")),
]


@pytest.mark.parametrize("entry", [BLAS, BASIC])
@pytest.mark.parametrize(
    "H0, vector, blas, basic", [case[1:] for case in MULTIPLY_CASES],
    ids=[case[0] for case in MULTIPLY_CASES],
)
def test_multiply_entries(entry, H0, vector, blas, basic):
    expected = blas if entry == BLAS else basic
    function = getattr(_trelvanic, entry)
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            function(H0, vector)
        return
    out = function(H0, vector)
    assert out.ndim == 1 and out.dtype == np.complex128
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=complex))


def unsorted_csr_with_repeats(rng, n_rows, n_cols):
    """Row i holds i % 9 entries at random columns, repeats allowed: every remainder of the
    four-way unrolling, repeated positions and unsorted columns all occur."""
    counts = np.arange(n_rows) % 9
    indptr = np.concatenate([[0], np.cumsum(counts)])
    indices = rng.integers(0, n_cols, indptr[-1])
    data = rng.normal(size=indptr[-1]) + 1j * rng.normal(size=indptr[-1])
    return raw_csr(data, indices, indptr, (n_rows, n_cols))


def test_products_match_scipy(rng):
    H = unsorted_csr_with_repeats(rng, 40, 40)
    v = rng.normal(size=40) + 1j * rng.normal(size=40)
    expected = H @ v
    np.testing.assert_allclose(_trelvanic.test_blas_sparse_multiply(H, v), -1j * expected,
                               rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(_trelvanic.test_basic_sparse_multiply(H, v), expected,
                               rtol=1e-12, atol=1e-13)

    wide = unsorted_csr_with_repeats(rng, 17, 29)
    x = rng.normal(size=29) + 1j * rng.normal(size=29)
    np.testing.assert_allclose(_trelvanic.test_basic_sparse_multiply(wide, x), wide @ x,
                               rtol=1e-12, atol=1e-13)


def test_minus_i_is_an_exact_swap_of_parts():
    # -i (a + bi) = b - ai: an overflowed real part stays infinite where a complex product by
    # (0, -1) would give NaN.
    out = _trelvanic.test_blas_sparse_multiply(csr([[1, 1], [0, 1]]), np.array([1e308, 1e308]))
    np.testing.assert_array_equal(out.real, [0, 0])
    np.testing.assert_array_equal(out.imag, [-np.inf, -1e308])


HEADING = "\n=== ベンチマーク結果 ===\n"
HEADER = " " * 14 + "実装" + "平均時間(秒)" + " " * 7 + "Eigen比"
DASHES = "-" * 50


def benchmark(problem, num_steps, **changes):
    H0, mux, muy, Ex, Ey, psi0 = problem
    args = dict(H0=H0, mux=mux, muy=muy, Ex=Ex, Ey=Ey, psi0=psi0, dt=0.01,
                num_steps=num_steps, return_traj=False, stride=1, renorm=False)
    args.update(changes)
    return _trelvanic.benchmark_implementations(**args)


@pytest.fixture
def problem(rng):
    # Large enough that one propagation takes well over the microsecond the table resolves.
    return random_problem(rng, n=40, length=401)


def test_benchmark_prints_its_table_in_order_with_the_callers_prints(problem, capfd):
    print("before")
    results = benchmark(problem, num_steps=3)
    print("after")
    lines = capfd.readouterr().out.split("\n")

    assert len(results) == 1
    (record,) = results
    assert isinstance(record, _trelvanic.BenchmarkResult)
    assert record.implementation == "Eigen" and record.eigen_ratio == 1.0
    assert record.average_time > 0

    assert lines[:5] == ["before", "", "=== ベンチマーク結果 ===", HEADER, DASHES]
    assert lines[6:] == ["after", ""]
    row = re.fullmatch(r" {15}Eigen( +)(\d+\.\d{6})( +)1\.000x", lines[5])
    assert row, lines[5]
    assert len(row[1] + row[2]) == 15 and len(row[3]) == 10
    assert float(row[2]) > 0 and row[2] == f"{record.average_time:.6f}"


def test_benchmark_table_keeps_its_place_in_redirected_output(tmp_path):
    # With stdout redirected, Python and C each buffer whole blocks on their own (unless
    # PYTHONUNBUFFERED turns both buffers off, so it is cleared here).
    script = textwrap.dedent("""
        import numpy as np, scipy.sparse as sp, _trelvanic
        H0 = sp.csr_matrix(np.eye(2, dtype=complex))
        print("before")
        _trelvanic.benchmark_implementations(H0, H0, H0, np.zeros(5), np.zeros(5),
                                             np.ones(2, complex), 0.1, 1, False, 1, False)
        print("after")
    """)
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, check=True,
                         cwd=tmp_path, env=env)
    lines = run.stdout.decode().split("\n")
    assert lines[:3] == ["before", "", "=== ベンチマーク結果 ==="]
    assert lines[-3:] == [lines[-3], "after", ""] and lines[-3].endswith("1.000x")


@pytest.mark.parametrize("num_steps", [0, -2], ids=["zero", "negative"])
def test_benchmark_without_runs_reports_nan(problem, capfd, num_steps):
    (record,) = benchmark(problem, num_steps)
    assert math.isnan(record.average_time) and math.copysign(1, record.average_time) == 1
    assert record.eigen_ratio == 1.0
    assert repr(record) == (
        "BenchmarkResult(implementation='Eigen', average_time=nan, eigen_ratio=1.0)")
    lines = capfd.readouterr().out.split("\n")
    assert lines[1:] == ["=== ベンチマーク結果 ===", HEADER, DASHES,
                         " " * 15 + "Eigen" + " " * 12 + "nan" + " " * 10 + "1.000x", ""]


def test_benchmark_record_is_read_only_without_constructor(problem, capfd):
    (record,) = benchmark(problem, 0)
    for name in ("implementation", "average_time", "eigen_ratio"):
        with pytest.raises(AttributeError):
            setattr(record, name, 1)
    with pytest.raises(TypeError, match="No constructor defined!$"):
        _trelvanic.BenchmarkResult()


BENCHMARK_ERRORS = [
    ("psi0-2d", {"psi0": lambda p: p[5][:, None]}, RuntimeError, "psi0 must be a 1D array"),
    ("mux-dense-before-psi0", {"mux": lambda p: p[1].toarray(), "psi0": lambda p: p[5][:, None]},
     RuntimeError, "mux must be a scipy.sparse.csr_matrix"),
    ("H0-csc", {"H0": lambda p: sp.csc_matrix(p[0])}, TypeError,
     "matrix must be scipy.sparse.csr_matrix"),
    ("muy-bad-column", {"muy": lambda p: raw_csr([1], [99], [0] + [1] * 40, (40, 40))},
     ValueError, "invalid column index"),
    ("psi0-too-short", {"psi0": lambda p: p[5][:-1]}, ValueError, "psi0 has 39 amplitudes"),
    ("Ey-too-short", {"Ey": lambda p: p[4][:-1]}, ValueError, "Ey has 400 samples"),
    ("stride-zero", {"return_traj": lambda p: True, "stride": lambda p: 0}, ValueError,
     "stride must be at least 1"),
]


@pytest.mark.parametrize(
    "changes, exception, message", [case[1:] for case in BENCHMARK_ERRORS],
    ids=[case[0] for case in BENCHMARK_ERRORS],
)
def test_benchmark_errors_come_before_any_output(problem, capfd, changes, exception, message):
    names = ["H0", "mux", "muy", "Ex", "Ey", "psi0"]
    args = {name: problem[i] for i, name in enumerate(names)}
    args.update({name: make(problem) for name, make in changes.items()})
    with pytest.raises(exception, match=re.escape(message)):
        benchmark([args.pop(name) for name in names], num_steps=2, **args)
    assert capfd.readouterr().out == ""


DOCSTRINGS = [
    (BLAS, "BLAS最適化版のスパース行列-ベクトル積テスト関数"),
    ("benchmark_implementations", None),
    (BASIC, "基本的なスパース行列-ベクトル積のテスト"),
]


@pytest.mark.parametrize("name, docstring", DOCSTRINGS, ids=[d[0] for d in DOCSTRINGS])
def test_docstrings(name, docstring):
    lines = getattr(_trelvanic, name).__doc__.strip().split("\n")
    assert lines[0].startswith(name + "(")
    assert lines[1:] == ([] if docstring is None else ["", docstring])


def test_diagnostics_follow_the_thread_query_and_the_record_class_comes_last():
    names = [name for name in vars(_trelvanic) if not name.startswith("_")]
    start = names.index("get_omp_max_threads")
    assert names[start:] == ["get_omp_max_threads", BLAS, "benchmark_implementations", BASIC,
                             "BenchmarkResult"]
