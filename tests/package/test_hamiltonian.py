"""trelvanic.Hamiltonian: intake of every matrix format, the merged pattern, immutability,
pickling, and the argument checks of propagate."""

import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from helpers.problems import random_problem

import trelvanic

DT = 0.05
FORMATS = ["csr", "csc", "coo", "lil", "dok", "bsr", "dia"]


@pytest.fixture
def problem(rng):
    return random_problem(rng, n=6, length=11)


@pytest.mark.parametrize("kind", [*FORMATS, "csr_array", "dense", "real dense", "list"])
def test_every_format_gives_the_same_hamiltonian(problem, kind):
    H0, mux, muy, Ex, Ey, psi0 = problem
    reference = trelvanic.Hamiltonian(H0, mux, muy)

    def convert(M):
        if kind in FORMATS:
            return sp.csr_matrix(M).asformat(kind)
        if kind == "csr_array":
            return sp.csr_array(M)
        if kind == "real dense":
            return M.toarray().real
        return M.toarray() if kind == "dense" else M.toarray().tolist()

    H = trelvanic.Hamiltonian(*(convert(M) for M in (H0, mux, muy)))
    if kind == "real dense":  # the real parts of the same matrices, zeros not stored
        real_parts = (sp.csr_matrix(M.toarray().real) for M in (H0, mux, muy))
        reference = trelvanic.Hamiltonian(*real_parts)
    assert H == reference
    assert H.dimension == 6 and H.nnz == reference.nnz


def test_merged_pattern_keeps_every_stored_value():
    tiny = sp.csr_array(([1e-30, 0.0], ([0, 1], [1, 0])), shape=(3, 3))  # explicit zero kept
    H = trelvanic.Hamiltonian(
        sp.diags([1.0, 2.0, 3.0]), tiny, sp.csr_array((3, 3)), hermitian=False
    )
    assert H.nnz == 5
    repeated = sp.coo_array(([1.0, 2.0], ([0, 0], [2, 2])), shape=(3, 3))  # summed, as SciPy means
    assert trelvanic.Hamiltonian(repeated, tiny, tiny, hermitian=False) == trelvanic.Hamiltonian(
        sp.csr_array(([3.0], ([0], [2])), shape=(3, 3)), tiny, tiny, hermitian=False
    )


def test_immutable_hashable_and_picklable(problem):
    H0, mux, muy, Ex, Ey, psi0 = problem
    H = trelvanic.Hamiltonian(H0, mux, muy)
    with pytest.raises(AttributeError, match="immutable"):
        H.dimension = 3
    clone = pickle.loads(pickle.dumps(H))
    assert clone == H and hash(clone) == hash(H) and clone.digest == H.digest
    np.testing.assert_array_equal(
        clone.propagate(psi0, Ex, Ey, DT).final_state, H.propagate(psi0, Ex, Ey, DT).final_state
    )
    assert trelvanic.Hamiltonian(H0 * 2, mux, muy) != H
    assert "N=6" in repr(H)


def corrupted(kind):
    """A 4 x 4 matrix of the given format whose arrays were damaged after it was built."""
    M = sp.csr_matrix(np.eye(4)).asformat(kind)
    if kind == "lil":
        M.rows[1] = [5]
    elif kind == "coo":
        M.col[2] = 10**8
    elif kind == "csr":
        M.indices[0] = 7
    elif kind == "csc":
        M.indptr[2] = 9
    elif kind == "dok":
        dict.__setitem__(M._dict if hasattr(M, "_dict") else M, (0, 9), 1.0)
    return M


@pytest.mark.parametrize("kind", ["lil", "coo", "csr", "csc", "dok"])
def test_corrupted_matrices_are_refused(kind):
    eye = sp.identity(4)
    with pytest.raises(ValueError, match="mux has a corrupted structure"):
        trelvanic.Hamiltonian(eye, corrupted(kind), eye)


HUGE_COO = sp.coo_array(([1.0], ([0], [0])), shape=(2**40, 2**40))
HUGE_DOK = sp.dok_array((2**40, 2**40))
HUGE_DOK[5, 7] = 1.0

BAD_MATRICES = [
    ((np.ones((3, 4)), None, None), ValueError, "H0 must be square"),
    ((np.ones((0, 0)), None, None), ValueError, "H0 is empty"),
    (
        (np.eye(3), np.eye(4), None),
        ValueError,
        r"mux has shape \(4, 4\), but the Hamiltonian has dimension 3",
    ),
    ((np.eye(3), None, np.eye(3)[0]), ValueError, "muy must be a 2-D matrix"),
    (
        (np.eye(3), np.array([[np.nan, 0, 0], [0, 0, 0], [0, 0, 0]]), None),
        ValueError,
        "mux holds 1 non-finite",
    ),
    ((sp.diags([np.inf, 1, 1]), None, None), ValueError, "H0 holds 1 non-finite"),
    ((np.array([["a"] * 3] * 3), None, None), TypeError, "H0 must hold numbers"),
    (("H0", None, None), TypeError, "H0 must hold numbers"),
    (
        (np.eye(3), object(), None),
        TypeError,
        "mux must be a SciPy sparse matrix or a 2-D numeric array",
    ),
    ((np.ma.masked_array(np.eye(3)), None, None), TypeError, "H0 is a numpy.ma.MaskedArray"),
    # Shapes whose CSR row pointers alone would take 8 TiB: refused from the shape.
    ((HUGE_COO, None, None), ValueError, "H0 has dimension 1099511627776; at most 2147483647"),
    ((HUGE_DOK, None, None), ValueError, "H0 has dimension 1099511627776"),
    ((np.eye(3), HUGE_COO, None), ValueError, "mux has dimension 1099511627776"),
]


@pytest.mark.parametrize(
    "matrices, error, message", BAD_MATRICES, ids=[m for *_, m in BAD_MATRICES]
)
def test_bad_matrices(matrices, error, message):
    H0, mux, muy = (np.zeros((3, 3)) if M is None else M for M in matrices)
    with pytest.raises(error, match=message):
        trelvanic.Hamiltonian(H0, mux, muy)


F = np.zeros(11)
PSI = np.array([1, 0, 0, 0, 0, 0], dtype=complex)
BAD_CALLS = [
    (dict(psi0=PSI[:5]), ValueError, r"psi0 has shape \(5,\), but the Hamiltonian has dimension 6"),
    (dict(psi0=np.ones((2, 2, 6))), ValueError, "psi0 must have 1 or 2 dimension"),
    (dict(psi0=[np.nan] + [0] * 5), ValueError, "psi0 holds 1 non-finite"),
    (dict(psi0=["x"] * 6), TypeError, "psi0 must be an array of numbers"),
    (
        dict(Ex=np.zeros(10), Ey=np.zeros(10)),
        ValueError,
        "pass 9 samples for 4 steps or 11 samples for 5 steps",
    ),
    (dict(Ex=np.zeros(0), Ey=np.zeros(0)), ValueError, "pass 1 samples for 0 steps"),
    (dict(Ey=np.zeros(13)), ValueError, "Ex has 11 samples but Ey has 13"),
    (dict(Ex=F + 1j), TypeError, "Ex must be real"),
    (dict(Ey=np.full(11, np.inf)), ValueError, "Ey holds 11 non-finite"),
    (dict(Ex=np.zeros((2, 2, 11))), ValueError, "Ex must have 1 or 2 dimension"),
    (
        dict(psi0=np.ones((2, 6)), Ex=np.zeros((3, 11))),
        ValueError,
        "batch sizes differ.*psi0 has 2.*Ex has 3",
    ),
    (dict(psi0=np.ones((0, 6))), ValueError, "the batch is empty"),
    (dict(psi0=np.zeros(6)), ValueError, "psi0 has norm 0; the initial state must be nonzero"),
    (
        dict(psi0=np.eye(6)[[0, 1, 2, 0]] * [[1], [1], [1], [0]]),
        ValueError,
        "psi0 member 3 has norm 0; every member needs a nonzero state",
    ),
    (
        dict(psi0=np.eye(4, 6) * [[1], [0], [1], [0]]),
        ValueError,
        r"psi0 members 1 and 3 \(2 of 4\) have norm 0",
    ),
    (
        dict(psi0=np.zeros((8, 6))),
        ValueError,
        r"psi0 members 0, 1, 2, 3, 4 and 3 more \(8 of 8\) have norm 0",
    ),
    (dict(dt=0.0), ValueError, "dt must be finite and > 0"),
    (dict(dt=np.nan), ValueError, "dt must be finite and > 0"),
    (dict(dt="0.1"), TypeError, "dt must be a real number"),
    (dict(dt=5e-324), ValueError, r"dt must be at least 4\.45015e-308, got 4\.94066e-324"),
    (dict(dt=4e-308), ValueError, "dt/2, the spacing of the field samples, must be a normal"),
    (dict(save_every=0), ValueError, "save_every must be at least 1"),
    (dict(save_every=1.5), TypeError, "save_every must be an integer"),
    (dict(threads=0), ValueError, "threads must be at least 1"),
    (dict(threads=True), TypeError, "threads must be an integer"),
    (dict(threads=2**31), ValueError, "threads must be at most 2147483647, got 2147483648"),
    (dict(store_states="yes"), TypeError, "store_states must be True or False"),
    (dict(observables=[np.eye(6)]), TypeError, "observables must be a mapping"),
    (dict(observables={"P": np.eye(5)}), ValueError, r"observables\['P'\] has shape \(5, 5\)"),
    (dict(observables={1: np.eye(6)}), TypeError, "observable names must be strings"),
    (dict(weights=[1.0]), ValueError, "weights need a batch"),
    (
        dict(psi0=np.ones((2, 6)), weights=[1.0, 2.0, 3.0]),
        ValueError,
        r"weights has shape \(3,\), but the batch has 2",
    ),
    (
        dict(psi0=np.ones((2, 6)), weights=[1.0, -2.0]),
        ValueError,
        "non-negative with a positive sum",
    ),
    (
        dict(psi0=np.ones((2, 6)), weights=[0.0, 0.0]),
        ValueError,
        "non-negative with a positive sum",
    ),
    (dict(psi0=np.ones((2, 6)), weights=[np.nan, 1.0]), ValueError, "weights holds 1 non-finite"),
    (
        dict(method="euler"),
        ValueError,
        "method must be one of 'rk4', 'dop853', 'dop853_interaction', got 'euler'",
    ),
    (dict(method="dop853", rtol=0.0), ValueError, "rtol must be finite and > 0"),
    (dict(method="dop853", atol=-1.0), ValueError, "atol must be finite and > 0"),
    (dict(psi0=np.ones((2, 6)), weights=[1j, 1.0]), TypeError, "weights must be real, not complex"),
    (dict(save_times=[0.1j]), TypeError, "save_times must be real, not complex"),
    (
        dict(dt=1e308, method="dop853"),
        ValueError,
        r"dt = 1e\+308 is too large for 5 steps: the run's end, steps·dt, exceeds",
    ),
    (dict(psi0=PSI * 1e300), ValueError, r"psi0: the squared norm Σ\|ψ_i\|² overflows"),
    (
        dict(psi0=np.eye(6)[:3] * [[1.0], [1e200], [1.0]]),
        ValueError,
        r"psi0 member 1: the squared norm .* \(amplitudes up to 1e\+200\)",
    ),
    (dict(psi0=np.ma.masked_array(PSI, mask=PSI == 0)), TypeError, "psi0 is a numpy.ma.Mask"),
    (dict(Ex=np.ma.masked_array(F)), TypeError, r"Ex is a numpy.ma.MaskedArray.*Ex.filled\(0\)"),
    (
        dict(psi0=np.ones((2, 6)), weights=np.ma.masked_array([1.0, 1.0], mask=[0, 1])),
        TypeError,
        "weights is a numpy.ma.MaskedArray",
    ),
    (
        dict(observables={"P": np.ma.masked_array(np.eye(6))}),
        TypeError,
        r"observables\['P'\] is a numpy.ma.MaskedArray",
    ),
    (
        dict(observables={"P": HUGE_COO}),
        ValueError,
        r"observables\['P'\] has dimension 1099511627776",
    ),
]


@pytest.mark.parametrize("change, error, message", BAD_CALLS, ids=[m for *_, m in BAD_CALLS])
def test_bad_propagate_arguments(problem, change, error, message):
    H0, mux, muy, *_ = problem
    kwargs = dict(psi0=PSI, Ex=F, Ey=F, dt=DT) | change
    with pytest.raises(error, match=message):
        trelvanic.Hamiltonian(H0, mux, muy).propagate(**kwargs)


def test_wrong_keyword_gives_a_short_python_error(problem):
    H0, mux, muy, *_ = problem
    with pytest.raises(TypeError) as caught:
        trelvanic.Hamiltonian(H0, mux, muy).propagate(PSI, F, F, DT, saveevery=2)
    assert len(str(caught.value)) < 200
