"""Generated problems and generated damage for trelvanic.Hamiltonian and its propagate.

Valid problems (random dimension, sparsity, formats, batching form, steps and save points)
agree member by member with the NumPy oracle. Damaged arguments raise TypeError or ValueError,
never anything else and never a crash; `scripts/sanitize-test.sh` runs these under
AddressSanitizer too.
"""

import numpy as np
import pytest
import scipy.sparse as sp
from helpers import oracle
from hypothesis import given
from hypothesis import strategies as st

import trelvanic

FORMATS = ["csr", "csc", "coo", "lil", "dok", "bsr", "dia", "dense"]


@st.composite
def ensembles(draw):
    n = draw(st.integers(1, 24))
    density = draw(st.floats(0.0, 1.0))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    form = draw(st.sampled_from(FORMATS))
    hermitian = draw(st.booleans())
    scale = 1 / np.sqrt(max(1.0, n * density))  # about unit norm: dt <= 0.1 is stable

    def matrix():
        M = sp.random(n, n, density=density, random_state=rng) * (1 + 1j)
        if hermitian:
            M = (M + M.conj().T) / 2
        M = sp.csr_matrix(M * scale, dtype=np.complex128)
        return M.toarray() if form == "dense" else M.asformat(form)

    members = draw(st.integers(1, 4))
    batched = draw(st.tuples(st.booleans(), st.booleans(), st.booleans()))
    length = 2 * draw(st.integers(0, 8)) + 1
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    fields = rng.uniform(-1, 1, (2, members, length))
    args = [a if flag else a[0] for a, flag in zip((psi0, *fields), batched, strict=True)]
    if not any(batched):
        members = 1
    return {
        "matrices": (matrix(), matrix(), matrix()),
        "hermitian": hermitian,
        "args": args,
        "members": members,
        "dt": draw(st.sampled_from([0.01, 0.05, 0.1])),
        "save_every": draw(st.none() | st.integers(1, 9)),
        "threads": draw(st.integers(1, 3)),
    }


@given(ensembles())
def test_generated_problems_agree_with_the_oracle(case):
    H = trelvanic.Hamiltonian(*case["matrices"], hermitian=case["hermitian"])
    res = H.propagate(
        *case["args"], case["dt"], save_every=case["save_every"], store_states=True,
        threads=case["threads"],
    )  # fmt: skip
    members = case["members"]
    full = [np.broadcast_to(a, (members, a.shape[-1])) for a in case["args"]]
    expected = oracle.ensemble(*case["matrices"], *full, case["dt"], set(res.save_steps.tolist()))
    got = res.states if res.batched else res.states[None]
    np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)


def damaged(draw, value):
    """The value, or a version of it with a wrong shape, dtype or content."""
    if isinstance(value, dict):
        return {name: damaged(draw, operator) for name, operator in value.items()}
    change = draw(st.sampled_from(["keep", "shape", "dtype", "nan", "empty", "scalar", "object"]))
    if change == "shape":
        return np.resize(value, draw(st.lists(st.integers(0, 5), min_size=1, max_size=3)))
    if change == "dtype":
        target = draw(st.sampled_from(["U3", "bool", "int8", "c8"]))
        return np.real_if_close(np.asarray(value)).real.astype(target)
    if change == "nan":
        v = np.array(value, dtype=complex if np.iscomplexobj(value) else float)
        v.flat[0] = np.nan
        return v
    if change == "empty":
        return np.zeros((0,))
    if change == "scalar":
        return 1.0
    if change == "object":
        return [object()]
    return value


@given(st.data())
def test_damaged_arguments_raise_clear_errors(data):
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    n = 5
    H = trelvanic.Hamiltonian(np.diag(np.arange(n, dtype=float)), np.eye(n, k=1) + np.eye(n, k=-1),
                              np.zeros((n, n)))  # fmt: skip
    psi0 = rng.normal(size=(3, n)) + 0j
    args = {
        "psi0": psi0 / np.linalg.norm(psi0, axis=1, keepdims=True),
        "Ex": rng.uniform(-1, 1, (3, 9)),
        "Ey": rng.uniform(-1, 1, 9),
        "dt": 0.05,
        "weights": np.ones(3),
        "observables": {"P": np.eye(n)},
    }
    for name in data.draw(st.sets(st.sampled_from(list(args)), min_size=1)):
        args[name] = damaged(data.draw, args[name])
    try:
        H.propagate(**args)
    except (TypeError, ValueError) as error:
        assert str(error)
    except trelvanic.StabilityWarning:  # a damaged field may be large
        pass
    except trelvanic.NormalisationWarning:  # so may a damaged psi0
        pass


@pytest.mark.parametrize("kind", ["csr", "csc", "coo", "lil"])
@given(seed=st.integers(0, 2**32 - 1), position=st.integers(0, 3), value=st.integers(-10, 10**9))
def test_corrupted_index_arrays_are_refused_or_consistent(kind, seed, position, value):
    M = sp.random(4, 4, density=0.8, random_state=np.random.default_rng(seed), format=kind)
    index_arrays = {"csr": "indices", "csc": "indices", "coo": "col", "lil": None}
    if kind == "lil":
        M.rows[position] = [value]
    elif M.nnz:
        getattr(M, index_arrays[kind])[position % M.nnz] = value
    try:
        H = trelvanic.Hamiltonian(np.eye(4), M, np.zeros((4, 4)), hermitian=False)
    except ValueError as error:
        assert "corrupted structure" in str(error)
    else:
        assert H.dimension == 4
