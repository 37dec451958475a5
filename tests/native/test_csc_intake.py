"""The "csc matrix" arguments of the sparse-loop entries: conversion, validation before any
array is read, and canonical treatment of unsorted and repeated entries."""

import os
import pickle
import subprocess
import sys

import _trelvanic
import numpy as np
import pytest
import scipy.sparse as sp
from helpers.problems import common_pattern_problem, on_pattern

ENTRIES = {
    "sparse_loop": _trelvanic.trelvane_blas_optimized,
    "efficient": _trelvanic.trelvane_blas_optimized_efficient,
    "bounds_checked": _trelvanic.trelvane_blas_optimized_safe,
}
VALUE_ARRAY_ENTRIES = ("efficient", "bounds_checked")
N = 4


def base_call():
    """Arguments of a valid call on a common pattern: H0, mux, muy, Ex, Ey, psi0, dt and the
    keyword options."""
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(np.random.default_rng(7), n=N, length=9)
    return [H0, mux, muy, Ex, Ey, psi0, 0.1], {"return_traj": True, "stride": 2}


def replace(index, make):
    def corrupt(args, kwargs):
        args[index] = make(args[index])

    return corrupt


def set_attribute(index, name, make):
    def corrupt(args, kwargs):
        setattr(args[index], name, make(getattr(args[index], name)))

    return corrupt


def set_item(index, name, position, value):
    def corrupt(args, kwargs):
        getattr(args[index], name)[position] = value

    return corrupt


def read_only(index, name):
    def corrupt(args, kwargs):
        getattr(args[index], name).flags.writeable = False

    return corrupt


def options(**changes):
    def corrupt(args, kwargs):
        kwargs.update(changes)

    return corrupt


def stray_first_row(row):
    # All three matrices, so that mux and muy keep sharing H0's structure.
    def corrupt(args, kwargs):
        for M in args[:3]:
            M.indices[0] = row

    return corrupt


def zero_first_value(args, kwargs):
    for M in args[:3]:
        M.data[0] = 0


def unchanged(args, kwargs):
    pass


def other_structure(M):
    """M without its last stored entry."""
    return sp.csc_matrix(
        (M.data[:-1], M.indices[:-1], np.minimum(M.indptr, M.nnz - 1)), shape=M.shape
    )


def real_read_only(M):
    """M's real part with read-only float64 data, which the conversion copies to complex."""
    real = sp.csc_matrix((M.data.real.copy(), M.indices, M.indptr), shape=M.shape)
    real.data.flags.writeable = False
    return real


def foreign(form, change):
    """M in another SciPy format, its arrays damaged after construction."""

    def convert(M):
        M = M.asformat(form)
        change(M)
        return M

    return convert


def empty_csr_with_pointer_bump(shape):
    """A CSR matrix without entries whose pointers rise and fall back to 0: SciPy's full check
    passes it (it tests the order only with entries stored), its conversion does not."""
    M = sp.csr_matrix(shape, dtype=complex)
    M.indptr[1] = 3
    return M


def rejected(error, fragment, entries=tuple(ENTRIES)):
    return {name: (error, fragment) for name in entries}


def accepted(equivalent, entries=tuple(ENTRIES)):
    return {name: ("ok", equivalent) for name in entries}


# A stored entry with a stray row index contributes nothing, like a stored zero.
ROW_SKIPPED = {"sparse_loop": ("ValueError", "H0: row index")} | accepted(
    zero_first_value, VALUE_ARRAY_ENTRIES
)

# id: (corruption, expected outcome per entry). An accepted call names the change to the valid
# base call whose result it must equal (None: nothing to compare with).
CASES = {
    "H0_not_square": (
        replace(0, lambda M: sp.csc_matrix((N, N + 1), dtype=complex)),
        rejected("ValueError", "H0 has shape (4, 5), but H0 has 4 rows"),
    ),
    "mux_smaller": (
        replace(1, lambda M: sp.csc_matrix(M.toarray()[:3, :3])),
        rejected("ValueError", "mux has shape (3, 3)"),
    ),
    "psi0_short": (
        replace(5, lambda psi: psi[:3]),
        rejected("ValueError", "psi0 has 3 amplitudes, but H0 is (4, 4)"),
    ),
    "Ey_short_for_every_grid": (
        replace(4, lambda Ey: Ey[:8]),
        rejected("ValueError", "Ey has 8 samples"),
    ),
    "Ey_one_short_of_even_Ex": (
        lambda args, kwargs: args.__setitem__(3, np.append(args[3], 0.5)),
        rejected("ValueError", "Ey must be at least as long as Ex", ("sparse_loop", "efficient"))
        | accepted(unchanged, ("bounds_checked",)),
    ),
    "stride_zero": (options(stride=0), rejected("ValueError", "stride must be at least 1")),
    "stride_negative": (options(stride=-2), rejected("ValueError", "(got -2)")),
    "stride_zero_without_traj": (
        options(stride=0, return_traj=False),
        accepted(options(stride=1, return_traj=False)),
    ),
    "indptr_decreasing": (
        set_item(0, "indptr", 2, 100),
        rejected("ValueError", "H0: indptr decreases from 100"),
    ),
    "indptr_negative_start": (
        set_item(0, "indptr", 0, -1),
        rejected("ValueError", "H0: indptr[0] = -1 is negative"),
    ),
    "indptr_short": (
        set_attribute(1, "indptr", lambda p: p[:-1]),
        rejected("ValueError", "mux: indptr has 4 entries, but a matrix with 4 columns needs 5"),
    ),
    "indptr_end_beyond_indices": (
        set_item(2, "indptr", -1, 1000),
        rejected("ValueError", "muy: indices has"),
    ),
    "data_short": (
        set_attribute(0, "data", lambda d: d[:-1].copy()),
        rejected("ValueError", "H0: data has"),
    ),
    "row_index_large": (stray_first_row(99), ROW_SKIPPED),
    "row_index_negative": (stray_first_row(-1), ROW_SKIPPED),
    "mux_row_index_large": (
        set_item(1, "indices", 0, 99),
        {"sparse_loop": ("ValueError", "mux: row index 99 lies outside [0, 4)")}
        | rejected("ValueError", "mux does not store its entries", VALUE_ARRAY_ENTRIES),
    ),
    "mux_other_structure": (
        replace(1, other_structure),
        accepted(None, ("sparse_loop",))
        | rejected("ValueError", "one common pattern", VALUE_ARRAY_ENTRIES),
    ),
    "muy_other_structure": (
        replace(2, other_structure),
        accepted(None, ("sparse_loop",))
        | rejected("ValueError", "muy does not store its entries", VALUE_ARRAY_ENTRIES),
    ),
    "data_read_only": (read_only(0, "data"), rejected("ValueError", "array is not writeable")),
    "indices_read_only": (
        read_only(2, "indices"),
        rejected("ValueError", "array is not writeable"),
    ),
    "read_only_data_of_other_dtype": (
        replace(0, real_read_only),
        accepted(replace(0, lambda M: on_pattern(M, M.data.real))),
    ),
    # SciPy's own conversion to CSC trusts the arrays of other formats.
    "csr_input_column_large": (
        replace(0, foreign("csr", lambda M: M.indices.__setitem__(0, 99))),
        rejected("ValueError", "csr format with an inconsistent structure: indices must be < 4"),
    ),
    "csr_input_indptr_decreasing": (
        replace(1, foreign("csr", lambda M: M.indptr.__setitem__(1, 100))),
        rejected("ValueError", "csr format with an inconsistent structure"),
    ),
    "empty_csr_input_indptr_bump": (
        replace(0, lambda M: empty_csr_with_pointer_bump(M.shape)),
        rejected("ValueError", "csr format with an inconsistent structure: indptr must be a non-"),
    ),
    "csr_input_data_short": (
        replace(2, foreign("csr", lambda M: setattr(M, "data", M.data[:-1]))),
        rejected("ValueError", "csr format with an inconsistent structure"),
    ),
    "coo_input_row_large": (
        replace(0, foreign("coo", lambda M: M.row.__setitem__(0, 99))),
        rejected("ValueError", "coo format with an inconsistent structure"),
    ),
    # LIL has no structural check of its own, and SciPy's conversion writes its row lists into
    # arrays sized from other fields: damaged lists must be rejected, never converted.
    "lil_input": (replace(0, foreign("lil", lambda M: None)), accepted(unchanged)),
    "lil_input_column_at_shape": (
        replace(0, foreign("lil", lambda M: M.rows[1].__setitem__(0, N))),
        rejected("ValueError", "lil format with an inconsistent structure"),
    ),
    "lil_input_column_huge": (
        replace(1, foreign("lil", lambda M: M.rows[1].__setitem__(0, 10**8))),
        rejected("ValueError", "lil format with an inconsistent structure"),
    ),
    "lil_input_more_values_than_columns": (
        replace(2, foreign("lil", lambda M: M.data[1].append(1.0))),
        rejected("ValueError", "lil format with an inconsistent structure: row 1 holds"),
    ),
    "lil_input_extra_row_list": (
        replace(0, foreign("lil", lambda M: setattr(M, "rows", np.append(M.rows, None)))),
        rejected("ValueError", "lil format with an inconsistent structure: rows and data hold"),
    ),
    "dok_input_column_large": (
        replace(0, foreign("dok", lambda M: M._dict.__setitem__((1, N + 1), 1.0))),
        rejected("ValueError", "dok format with an inconsistent structure"),
    ),
    "not_a_matrix": (
        replace(1, lambda M: "mux"),
        rejected("TypeError", "incompatible function arguments"),
    ),
}


def run_case(case_id, entry):
    args, kwargs = base_call()
    CASES[case_id][0](args, kwargs)
    try:
        return "ok", ENTRIES[entry](*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error).__name__, str(error)


def dump_outcomes():
    outcomes = {(c, e): run_case(c, e) for c in CASES for e in ENTRIES}
    sys.stdout.buffer.write(pickle.dumps(outcomes))


@pytest.fixture(scope="module")
def outcomes():
    # Corrupted arrays could crash an unguarded conversion; run them all in one child process.
    code = "import test_csc_intake as t; t.dump_outcomes()"
    done = subprocess.run(
        [sys.executable, "-c", code],
        cwd=os.path.dirname(__file__),
        capture_output=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr.decode()
    return pickle.loads(done.stdout)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("case_id", CASES)
def test_validation(outcomes, case_id, entry):
    kind, detail = outcomes[(case_id, entry)]
    want_kind, want = CASES[case_id][1][entry]
    assert kind == want_kind, detail
    if kind != "ok":
        assert want in detail
    elif want is not None:
        args, kwargs = base_call()
        want(args, kwargs)
        np.testing.assert_allclose(detail, ENTRIES[entry](*args, **kwargs), rtol=1e-13)


def scrambled(M, rng):
    """M with each column's entries in shuffled order and every entry split into two halves
    stored at the same position (has_sorted_indices false, repeated positions)."""
    M = sp.csc_matrix(M)
    data, indices, indptr = [], [], [0]
    for c in range(M.shape[1]):
        begin, end = M.indptr[c], M.indptr[c + 1]
        order = rng.permutation(2 * (end - begin))
        rows = np.concatenate([M.indices[begin:end]] * 2)[order]
        values = np.concatenate([M.data[begin:end] * 0.25, M.data[begin:end] * 0.75])[order]
        data.extend(values)
        indices.extend(rows)
        indptr.append(len(data))
    return sp.csc_matrix((np.array(data), np.array(indices), np.array(indptr)), shape=M.shape)


@pytest.mark.parametrize("entry", ENTRIES)
def test_unsorted_and_repeated_entries_mean_their_canonical_form(rng, entry):
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=6, length=9)
    # A shuffle of its own for each: the three share a structure once their columns are sorted.
    messy = [scrambled(M, rng) for M in (H0, mux, muy)]
    assert not np.array_equal(messy[0].indices, messy[1].indices)
    assert not messy[0].has_sorted_indices
    assert messy[0].nnz == 2 * H0.nnz
    got = ENTRIES[entry](*messy, Ex, Ey, psi0, 0.1, True, 1)
    np.testing.assert_allclose(
        got, ENTRIES[entry](H0, mux, muy, Ex, Ey, psi0, 0.1, True, 1), rtol=1e-12
    )


# A 1 x (2**31 - 1) matrix: its 2**31 column pointers take 8 GiB of address space but no memory
# until read. The entries must reject the shape before converting anything; converting would
# read all pointers and allocate as much again, beyond the child's address space limit.
IMPOSSIBLE_SHAPE = """
import resource
import numpy as np
import scipy.sparse as sp
import _trelvanic

resource.setrlimit(resource.RLIMIT_AS, (12 * 2**30, resource.RLIM_INFINITY))
M = sp.csc_matrix((1, 2**31 - 1), dtype=complex)
no_field = np.zeros(1)
for name in ("trelvane_blas_optimized", "trelvane_blas_optimized_efficient",
             "trelvane_blas_optimized_safe"):
    try:
        getattr(_trelvanic, name)(M, M, M, no_field, no_field, np.ones(1, complex), 0.1)
    except ValueError as error:
        print(error)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves more address space than the limit allows",
)
def test_impossible_shape_is_rejected_before_conversion():
    done = subprocess.run(
        [sys.executable, "-c", IMPOSSIBLE_SHAPE], capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 3
    assert all(line.startswith("H0 has shape (1, 2147483647), but H0 has 1 rows") for line in lines)
