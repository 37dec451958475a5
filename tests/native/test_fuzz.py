"""Generated input for every entry that takes matrices or arrays.

Valid problems agree with the oracle of the entry's contract. Malformed input (corrupted sparse
arrays, wrong shapes, short fields, bad strides) raises a Python exception with a message, or,
where the damage leaves a consistent input, gives the result of what that input holds. Never a
crash: `scripts/sanitize-test.sh` runs these under AddressSanitizer too.

The default example counts keep the suite quick; `--hypothesis-profile=long` runs a long search.
"""

import numpy as np
import pytest
import scipy.sparse as sp
from helpers.entry_table import ENTRIES, MATRICES, VALUE_ARRAY_ENTRIES, small_problem
from hypothesis import event, given
from hypothesis import strategies as st

EXPECTED_ERRORS = (ValueError, TypeError, IndexError, RuntimeError)


@st.composite
def problems(draw, max_n=40, shared=False, formats=("csr",)):
    """Random dimension, sparsity, field length, stride and flags; matrices from a drawn seed.
    With `shared`, the three matrices store their entries at one set of positions, explicit
    zeros included."""
    n = draw(st.integers(1, max_n))
    density = draw(st.floats(0.0, 1.0))
    length = draw(st.integers(0, 30))
    extra_ey = draw(st.integers(0, 3))
    form = draw(st.sampled_from(formats))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    # About unit norm, so that a step of dt <= 0.1 stays stable and results stay comparable.
    scale = 1 / np.sqrt(max(1.0, n * density))
    pattern = sp.random(n, n, density=density, random_state=rng, format="csc")

    def matrix():
        if shared:
            values = rng.uniform(-1, 1, pattern.nnz) + 1j * rng.uniform(-1, 1, pattern.nnz)
            values[rng.random(pattern.nnz) < 0.2] = 0
            M = sp.csc_matrix((values, pattern.indices, pattern.indptr), shape=(n, n))
        else:
            M = sp.random(n, n, density=density, random_state=rng)
            M = M + 1j * sp.random(n, n, density=density, random_state=rng)
        M = sp.csc_matrix(M * scale, dtype=np.complex128)
        return M.toarray() if form == "dense" else M.asformat(form)

    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    return {
        "H0": matrix(), "mux": matrix(), "muy": matrix(),
        "Ex": rng.uniform(-1, 1, length), "Ey": rng.uniform(-1, 1, length + extra_ey),
        "psi0": psi0 / np.linalg.norm(psi0),
        "dt": draw(st.sampled_from([0.01, 0.05, 0.1])),
        "return_traj": draw(st.booleans()),
        "stride": draw(st.integers(1, 7)),
        "renorm": draw(st.booleans()),
    }  # fmt: skip


def entry_problems(entry, max_n=40):
    if not entry.csc:
        return problems(max_n)
    if entry.shared:
        return problems(max_n, shared=True, formats=("csc", "csr"))
    return problems(max_n, formats=("csc", "csr", "coo", "dense"))


def assert_agrees(out, want):
    want = np.asarray(want)
    scale = max(1.0, float(np.abs(want).max(initial=0.0)))
    np.testing.assert_allclose(out, want, rtol=1e-9, atol=1e-11 * scale)


def outcome(entry, p):
    """The entry's result, or None when it raised one of the expected errors with a message."""
    try:
        return entry.call(p)
    except EXPECTED_ERRORS as error:
        assert str(error), f"{type(error).__name__} without a message"
        return None


@pytest.mark.parametrize("name", ENTRIES)
@given(data=st.data())
def test_valid_problems_agree_with_oracle(name, data):
    entry = ENTRIES[name]
    p = data.draw(entry_problems(entry))
    assert_agrees(entry.call(p), entry.oracle(**p))


@pytest.mark.parametrize("name", VALUE_ARRAY_ENTRIES)
@given(p=problems(max_n=10, formats=("csc", "csr", "dense")))
def test_mux_and_muy_off_H0s_structure_are_rejected(name, p):
    entry = ENTRIES[name]
    H0, *couplings = (sp.csc_matrix(p[k]) for k in MATRICES)
    for M in (H0, *couplings):
        M.sort_indices()
    same = all(
        np.array_equal(H0.indptr, M.indptr) and np.array_equal(H0.indices, M.indices)
        for M in couplings
    )
    if same:
        assert_agrees(entry.call(p), entry.oracle(**p))
    else:
        with pytest.raises(ValueError, match="does not store its entries at the positions"):
            entry.call(p)


# Corruptions of a compressed (CSR or CSC) matrix after construction, as hand-built arrays
# might be: broken pointers and indices, short or long arrays, extra dimensions, another shape,
# and index arrays of other integer dtypes with the same values.
CORRUPTIONS = (
    "pointer-value", "index-value", "truncate-data", "truncate-indices", "truncate-indptr",
    "extend-data", "indptr-2d", "data-2d", "shape", "index-dtype",
)  # fmt: skip


def corrupt(draw, M):
    M = M.copy()  # arrays included
    kind = draw(st.sampled_from(CORRUPTIONS))
    inner = M.shape[1] if M.format == "csr" else M.shape[0]
    if kind == "pointer-value":
        M.indptr[draw(st.integers(0, len(M.indptr) - 1))] = draw(st.integers(-3, M.nnz + 3))
    elif kind == "index-value" and M.nnz:
        M.indices[draw(st.integers(0, M.nnz - 1))] = draw(st.integers(-3, inner + 3))
    elif kind == "truncate-data":
        M.data = M.data[: draw(st.integers(0, M.nnz))]
    elif kind == "truncate-indices":
        M.indices = M.indices[: draw(st.integers(0, M.nnz))]
    elif kind == "truncate-indptr":
        M.indptr = M.indptr[: draw(st.integers(0, len(M.indptr) - 1))]
    elif kind == "extend-data":
        M.data = np.append(M.data, np.ones(draw(st.integers(1, 3)), dtype=M.data.dtype))
    elif kind == "indptr-2d":
        M.indptr = M.indptr.reshape(-1, 1)
    elif kind == "data-2d":
        M.data = M.data.reshape(-1, 1)
    elif kind == "shape":
        M._shape = (M.shape[0] + draw(st.integers(-M.shape[0], 3)), M.shape[1])
    elif kind == "index-dtype":
        dtype = draw(st.sampled_from([np.int64, np.uint64, np.int16, np.uint32]))
        attribute = draw(st.sampled_from(["indices", "indptr"]))
        setattr(M, attribute, getattr(M, attribute).astype(dtype))
    return M


def meaning(M):
    """What the arrays of a compressed matrix describe, read the way the intakes read them:
    flattened; only the entries between the first and the last pointer; one row (CSR) or column
    (CSC) per pointer interval; entries with an index outside the other dimension dropped (the
    CSC value-array intakes skip them; every other intake rejects them)."""
    data, indices, indptr = (np.ravel(a) for a in (M.data, M.indices, M.indptr))
    indptr = indptr.astype(np.int64)
    csr = M.format == "csr"
    outer = len(indptr) - 1
    inner = M.shape[1] if csr else M.shape[0]
    major = np.repeat(np.arange(outer), np.diff(indptr))
    minor = indices[indptr[0] : indptr[-1]].astype(np.int64)
    keep = (minor >= 0) & (minor < inner)
    values = data[indptr[0] : indptr[-1]][keep]
    major, minor = major[keep], minor[keep]
    if csr:
        return sp.coo_matrix((values, (major, minor)), shape=(outer, inner))
    return sp.coo_matrix((values, (minor, major)), shape=(inner, outer))


@pytest.mark.parametrize("name", ENTRIES)
@given(data=st.data())
def test_corrupted_matrices_raise_or_mean_what_they_hold(name, data):
    entry = ENTRIES[name]
    formats = ("csc", "csr") if entry.csc else ("csr",)
    p = data.draw(problems(max_n=12, shared=entry.shared, formats=formats))
    target = data.draw(st.sampled_from(entry.reads))
    drawn = []

    def draw(strategy):
        drawn.append(data.draw(strategy))
        return drawn[-1]

    p[target] = corrupt(draw, p[target])
    if entry.shared and data.draw(st.booleans()):
        # All three corrupted alike stay on one structure, which reaches past its comparison.
        for other in (k for k in MATRICES if k != target):
            replay = iter(drawn)
            p[other] = corrupt(lambda strategy, replay=replay: next(replay), p[other])
    out = outcome(entry, p)
    event(f"{drawn[0]}: {'rejected' if out is None else 'accepted'}")
    if out is not None:
        assert_agrees(out, entry.oracle(**{**p, **{k: meaning(p[k]) for k in entry.reads}}))


# Damage to the other arguments: short, long or extra-dimensional fields and states, a stride
# below 1 with a trajectory, a coupling matrix of another dimension.
ARGUMENT_FAULTS = (
    "cut-Ex", "cut-Ey", "cut-psi0", "long-psi0", "column-psi0", "column-field", "rows-field",
    "scalar-field", "stride", "small-mux",
)  # fmt: skip


def damage(draw, p):
    kind = draw(st.sampled_from(ARGUMENT_FAULTS))
    field = draw(st.sampled_from(["Ex", "Ey"]))
    if kind.startswith("cut-"):
        name = kind[4:]
        p[name] = p[name][: max(len(p[name]) - draw(st.integers(1, 5)), 0)]
    elif kind == "long-psi0":
        p["psi0"] = np.append(p["psi0"], 0.5)
    elif kind == "column-psi0":
        p["psi0"] = p["psi0"].reshape(-1, 1)
    elif kind == "column-field":
        p[field] = p[field].reshape(-1, 1)
    elif kind == "rows-field":
        p[field] = np.stack([p[field], p[field]])
    elif kind == "scalar-field":
        p[field] = np.float64(0.5)
    elif kind == "stride":
        p["return_traj"], p["stride"] = True, draw(st.integers(-3, 0))
    elif kind == "small-mux" and p["mux"].shape[0] > 1:
        n = p["mux"].shape[0] - 1
        p["mux"] = sp.csr_matrix(p["mux"])[:n, :n].asformat(p["mux"].format)
    return kind


def held(a):
    """The values an accepted array argument stands for: its first-dimension length of its
    elements in C order (the array kinds), which for the shapes above is also what a vector
    argument takes."""
    return np.ravel(a)[: np.shape(a)[0]] if np.ndim(a) else np.ravel(a)


@pytest.mark.parametrize("name", ENTRIES)
@given(data=st.data())
def test_damaged_arguments_raise_or_mean_what_they_hold(name, data):
    entry = ENTRIES[name]
    formats = ("csc",) if entry.csc else ("csr",)
    p = data.draw(problems(max_n=12, shared=entry.shared, formats=formats))
    kind = damage(data.draw, p)
    out = outcome(entry, p)
    event(f"{kind}: {'rejected' if out is None else 'accepted'}")
    if out is not None:
        assert_agrees(out, entry.oracle(**{**p, **{k: held(p[k]) for k in ("Ex", "Ey", "psi0")}}))


ARRAY_ARGUMENTS = [
    (name, argument)
    for name, entry in ENTRIES.items()
    for argument in (("Ex", "Ey", "psi0") if entry.reads == MATRICES else ("psi0",))
]


@pytest.mark.parametrize(("name", "argument"), ARRAY_ARGUMENTS)
def test_array_with_an_empty_further_axis_is_rejected(rng, name, argument):
    # Shape (k, 0): a first dimension of k, but no values at all to read.
    entry = ENTRIES[name]
    p = small_problem(entry, rng)
    p[argument] = np.zeros((len(p[argument]), 0), dtype=p[argument].dtype)
    with pytest.raises(EXPECTED_ERRORS, match="."):
        entry.call(p)


@st.composite
def engine_structures(draw):
    """CSR arrays for the batched engine, most of them damaged: indptr and indices drawn
    freely (duplicates, disorder, negative and too large values), values of the right length or
    not."""
    n = draw(st.integers(1, 8))
    nnz = draw(st.integers(0, 20))
    indptr = draw(st.lists(st.integers(-2, nnz + 2), min_size=n + 1, max_size=n + 1))
    indices = draw(st.lists(st.integers(-2, n + 1), min_size=nnz, max_size=nnz))
    values = draw(st.integers(max(nnz - 1, 0), nnz + 1))
    # Half of the cases repair the pointers, the indices or the length of the values, so that
    # every later check is reached and accepted structures are common.
    if draw(st.booleans()):
        indptr = sorted(min(max(p, 0), nnz) for p in indptr)
        indptr[0], indptr[-1] = 0, nnz
        if draw(st.booleans()):
            indices = [i % n for i in indices]
        if draw(st.booleans()):
            values = nnz
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    data = [(rng.normal(size=values) + 1j * rng.normal(size=values)) * 0.3 for _ in range(3)]
    return n, np.array(indptr, np.int64), np.array(indices, np.int32), data


def engine_matrix(n, indptr, indices, data):
    """The matrix accepted CSR arrays mean: every stored value counts, repeats summed."""
    rows = np.repeat(np.arange(n), np.diff(indptr))
    M = np.zeros((n, n), dtype=np.complex128)
    np.add.at(M, (rows, indices), data)
    return M


@given(structure=engine_structures(), seed=st.integers(0, 2**32 - 1))
def test_engine_structures_raise_or_mean_what_they_hold(structure, seed):
    from helpers.oracle import rk4_step

    from trelvanic import _engine

    n, indptr, indices, (h0, mx, my) = structure
    try:
        H = _engine.PreparedHamiltonian(indptr, indices, h0, np.stack([mx, my]))
        op = _engine.SparseOperator(indptr, indices, h0)
    except ValueError as error:
        event("rejected")
        assert str(error)
        return
    event("accepted")
    rng = np.random.default_rng(seed)
    psi0 = rng.normal(size=(3, n)) + 1j * rng.normal(size=(3, n))
    ex, ey = rng.uniform(-1, 1, (2, 3, 7))
    # The engine's H0 + ex mx + ey my.
    record = _engine.propagate_rk4(H, psi0, np.stack([ex, ey]), dt=0.05,
                                   save_steps=np.array([0, 3], np.int64), observables=[op],
                                   threads=2)
    final, (expect,) = record.final_state, record.expect
    M0, Mx, My = (engine_matrix(n, indptr, indices, v) for v in (h0, mx, my))
    for b in range(3):
        psi = psi0[b]
        for s in range(3):
            H1, H2, H3 = (M0 + ex[b, j] * Mx + ey[b, j] * My for j in (2 * s, 2 * s + 1, 2 * s + 2))
            psi = rk4_step(psi, 0.05, H1, H2, H2, H3)
        np.testing.assert_allclose(final[b], psi, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(expect[b, -1], np.vdot(psi, M0 @ psi), rtol=1e-11, atol=1e-11)
