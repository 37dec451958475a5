"""Guards against runs that would finish with wrong physics: the RK4 step check's bounds on
‖H(t)‖₂ and its refusal, non-Hermitian matrices, unnormalised members under weights, and
tolerances given to a method without error control."""

import pickle
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from helpers.problems import random_hermitian, random_problem

import trelvanic


def exact_norms(H0, mux, muy, Ex, Ey):
    A = [M.toarray() if sp.issparse(M) else np.asarray(M) for M in (H0, mux, muy)]
    H = A[0] - np.multiply.outer(Ex, A[1]) - np.multiply.outer(Ey, A[2])  # (samples, N, N)
    return np.linalg.norm(H, 2, axis=(1, 2))


def block_problem():
    """H0 whose largest column (norm 3) lies outside its dominant block (norm 6), so that a
    start from the largest column alone never finds the dominant eigenvector."""
    H0 = sp.block_diag([sp.coo_array(np.ones((6, 6))), sp.diags_array([3.0, -1.0])])
    mux = sp.diags([np.ones(7), np.ones(7)], [1, -1])
    return H0, mux, sp.csr_array((8, 8))


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("amplitude", [0.0, 0.3, 3.0, 300.0])
def test_bounds_bracket_the_exact_norm_at_every_sample(seed, amplitude):
    rng = np.random.default_rng(seed)
    H0, mux, muy, *_ = random_problem(rng, n=12, density=0.3)
    Ex, Ey = amplitude * rng.uniform(-1, 1, (2, 41))
    guard = trelvanic.Hamiltonian(H0, mux, muy)._guard
    exact = exact_norms(H0, mux, muy, Ex, Ey)
    lower, upper = guard.lower_bounds([Ex, Ey]), guard.upper_bounds([Ex, Ey])
    assert np.all(lower <= exact) and np.all(exact <= upper * (1 + 1e-14))
    # Probing along the dominant eigenvectors gets within a factor 2 even where H0 and the
    # couplings are comparable (closer where either dominates): a loose bound refuses nothing.
    assert np.all(lower >= 0.5 * exact)


def test_lower_bound_finds_a_dominant_block_away_from_the_largest_column():
    H0, mux, muy = block_problem()
    guard = trelvanic.Hamiltonian(H0, mux, muy)._guard
    zero = np.zeros(1)
    assert 5.9 <= guard.lower_bounds([zero, zero])[0] <= 6


def chain(n=40):
    """Couplings of a chain: mux real, muy imaginary; any direction of the field gives a
    coupling of norm ≈ 2 (cos θ·mux + sin θ·muy is a gauge transform of mux)."""
    off = np.ones(n - 1)
    H0 = sp.diags(np.linspace(0.0, 0.5, n))
    return H0, sp.diags([off, off], [1, -1]), sp.diags([1j * off, -1j * off], [1, -1])


def strong_field(kind, amplitude=20.0, samples=201):
    t = np.linspace(0, 6 * np.pi, samples)
    return {
        "circular": (amplitude * np.cos(t), amplitude * np.sin(t)),
        "x, never zero": (amplitude * (1.5 + np.cos(t)), np.zeros(samples)),
        "y only": (np.zeros(samples), -amplitude * np.ones(samples)),
        "passes through zero": (amplitude * np.cos(t / 3), np.zeros(samples)),
    }[kind]


@pytest.mark.parametrize("kind", ["circular", "x, never zero", "y only"])
def test_strong_coupling_unstable_at_every_sample_is_refused(kind):
    H = trelvanic.Hamiltonian(*chain())
    Ex, Ey = strong_field(kind)
    psi0 = np.eye(40)[0]
    with pytest.raises(ValueError, match="at every sample") as caught:
        H.propagate(psi0, Ex, Ey, 0.5)
    bound = float(re.search(r"‖H\(t\)‖ ≥ ([\d.e+-]+) at every", str(caught.value))[1])
    assert 0.8 * exact_norms(*chain(), Ex, Ey).min() <= bound
    # The dt it proposes is stable at every sample: no warning that it may be unstable, and
    # the norm cannot grow. RK4 damps at steps near its limit, which the run reports as a
    # loss of accuracy.
    safe = float(re.search(r"use dt ≤ ([\d.e+-]+)", str(caught.value))[1]) * (1 - 1e-5)
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        res = H.propagate(psi0, Ex, Ey, safe)
    assert all("is stable but coarse" in str(w.message) for w in warned)
    assert res.norm[-1] <= 1


def test_strong_coupling_stable_at_one_sample_only_warns_and_the_run_stops():
    H = trelvanic.Hamiltonian(*chain())
    Ex, Ey = strong_field("passes through zero")
    with pytest.warns(trelvanic.StabilityWarning, match="may be unstable"):
        with pytest.raises(FloatingPointError, match="at step"):
            H.propagate(np.eye(40)[0], Ex, Ey, 0.5)


def test_non_hermitian_hamiltonian_is_never_refused():
    # An absorbing level: the norm bound says nothing about stability, so RK4 only warns.
    H0 = sp.diags([0.0, 10.0 - 0.1j])
    H = trelvanic.Hamiltonian(H0, sp.csr_array((2, 2)), sp.csr_array((2, 2)), hermitian=False)
    with pytest.warns(trelvanic.StabilityWarning):
        H.propagate([1.0, 1.0], np.zeros(5), np.zeros(5), 0.5)


def cancelling_terms(scale=1.0):
    """H(t) = H0 + a·A + b·(−A): at a = b the couplings cancel, so ‖H(t)‖ = ‖H0‖ while the
    upper bound grows with a + b, and only the lower bound can tell that a step is stable."""
    H0, A, _ = chain()
    return trelvanic.ControlHamiltonian(H0 * scale, {"a": A * scale, "b": -A * scale})


# 2**520: the squares of ‖H‖ overflow; 2**1000: ‖H0‖₁·‖H0‖∞ overflows too; 2**-600: the
# squares underflow.
@pytest.mark.parametrize("exponent", [520, 1000, -600])
def test_a_problem_scaled_by_a_power_of_two_is_guarded_and_run_alike(exponent):
    """H·2**e stepped with dt·2**−e is the same problem: the same bounds (scaled exactly),
    the same stable run, the same refusal."""
    s = 2.0**exponent
    base, scaled = cancelling_terms(), cancelling_terms(s)
    samples = 21
    cancelling = {"a": np.full(samples, 10.0), "b": np.full(samples, 10.0)}
    one_sided = {"a": np.full(samples, 40.0), "b": np.zeros(samples)}
    for u in (cancelling, one_sided):
        controls = np.stack([u["a"], u["b"]])
        np.testing.assert_array_equal(scaled._guard.lower_bounds(controls),
                                      base._guard.lower_bounds(controls) * s)
        np.testing.assert_array_equal(scaled._guard.upper_bounds(controls),
                                      base._guard.upper_bounds(controls) * s)

    dt, psi0 = 0.1, np.eye(40)[0]
    with pytest.warns(trelvanic.StabilityWarning):
        reference = base.propagate(psi0, cancelling, dt)
    with pytest.warns(trelvanic.StabilityWarning):
        result = scaled.propagate(psi0, cancelling, dt / s)
    np.testing.assert_array_equal(result.final_state, reference.final_state)

    def safe_dt(H, dt):
        with pytest.raises(ValueError, match="at every sample") as refusal:
            H.propagate(psi0, one_sided, dt)
        return float(re.search(r"use dt ≤ ([\d.e+-]+)", str(refusal.value))[1])

    assert safe_dt(scaled, dt / s) * s == pytest.approx(safe_dt(base, dt), rel=1e-5)


def test_a_hamiltonian_beyond_the_floating_point_range_is_refused():
    H = cancelling_terms(2.0**1000)
    huge = {"a": np.full(3, 2.0**30), "b": np.zeros(3)}
    with pytest.raises(ValueError, match="may exceed the floating-point range.*at sample 0"):
        H.propagate(np.eye(40)[0], huge, 2.0**-1000)


def test_pickling_keeps_the_guards_and_does_not_warn():
    H = trelvanic.Hamiltonian(*chain())
    Ex, Ey = strong_field("circular")
    with pytest.raises(ValueError, match="at every sample") as original:
        H.propagate(np.eye(40)[0], Ex, Ey, 0.5)
    clone = pickle.loads(pickle.dumps(H))
    with pytest.raises(ValueError, match="at every sample") as cloned:
        clone.propagate(np.eye(40)[0], Ex, Ey, 0.5)
    assert str(cloned.value) == str(original.value)

    V = random_hermitian(np.random.default_rng(3), 6)
    with pytest.warns(trelvanic.HermiticityWarning):
        leaky = trelvanic.Hamiltonian(V, sp.triu(V), V)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        clone = pickle.loads(pickle.dumps(leaky))
    assert clone == leaky and clone.digest == leaky.digest and clone.hermitian is False


def asymmetry(M):
    M = M.toarray() if sp.issparse(M) else M
    return np.linalg.norm(M - M.conj().T) / np.linalg.norm(M)


V = random_hermitian(np.random.default_rng(11), 6)
ABSORBING = V - 0.05j * sp.diags(np.linspace(0, 1, 6))
HERMITICITY = {
    # name: (H0, mux, muy, hermitian, expected message or None)
    "triangular coupling": (
        V,
        sp.triu(V),
        V,
        True,
        rf"^mux is not Hermitian: ‖mux − mux†‖_F / ‖mux‖_F = {asymmetry(sp.triu(V)):.3g} "
        r"\(Frobenius norms\).*hermitian=False",
    ),
    "two matrices, one warning": (
        ABSORBING,
        V,
        sp.tril(V),
        True,
        rf"^H0 and muy are not Hermitian: ‖A − A†‖_F / ‖A‖_F = {asymmetry(ABSORBING):.3g} "
        rf"for H0, {asymmetry(sp.tril(V)):.3g} for muy",
    ),
    "absorbing potential, intended": (ABSORBING, V, V, False, None),
    "rounding of a Hermitian matrix": (V, V + 1e-15 * sp.triu(V), V, True, None),
}


@pytest.mark.parametrize("case", HERMITICITY)
def test_hermiticity_warning_at_construction(case):
    H0, mux, muy, expected, message = HERMITICITY[case]
    if message is None:
        H = trelvanic.Hamiltonian(H0, mux, muy, hermitian=expected)
    else:
        with pytest.warns(trelvanic.HermiticityWarning, match=message) as caught:
            H = trelvanic.Hamiltonian(H0, mux, muy, hermitian=expected)
        assert len(caught) == 1
    # The property keeps meaning "all three are Hermitian", whatever the caller expected.
    assert H.hermitian is all(asymmetry(M) <= 1e-13 for M in (H0, mux, muy))


def test_hermitian_flag_must_be_a_bool():
    with pytest.raises(TypeError, match="hermitian must be True or False"):
        trelvanic.Hamiltonian(np.eye(2), np.eye(2), np.eye(2), hermitian="no")


def members(norms, n=6):
    """States of the given norms."""
    rng = np.random.default_rng(5)
    psi = rng.normal(size=(len(norms), n)) + 1j * rng.normal(size=(len(norms), n))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True) * np.array(norms)[:, None]


NORMALISATION = {
    # name: (psi0 norms (one number: unbatched psi0), weights, expected message or None)
    "one member of norm 2": (
        [1, 2, 1],
        [1, 1, 1],
        r"^psi0 member 1 has norm 2; the weighted average .* assumes normalised states: ⟨O⟩ "
        r"of a member with norm 2 counts 4×",
    ),
    "many members": (
        [0.5] * 7 + [1],
        np.ones(8),
        r"^psi0 members 0, 1, 2, 3, 4 and 2 more \(7 of 8\) have norms that differ from 1 by "
        r"more than 1e-08 \(up to 0\.5\).*counts 0\.25×",
    ),
    "unbatched psi0": (
        3.0,
        [1, 2, 3],
        r"^psi0 has norm 3, and every member starts from it.*counts 9×",
    ),
    "within 1e-8": ([1 + 5e-9, 1 - 5e-9], [1, 1], None),
    "unnormalised member of weight 0": ([1, 2], [1, 0], None),
}


@pytest.mark.parametrize("case", NORMALISATION)
def test_normalisation_warning_under_weights(case):
    H0, mux, muy, Ex, Ey, _ = random_problem(np.random.default_rng(2), n=6, length=11)
    H = trelvanic.Hamiltonian(H0, mux, muy)
    norms, weights, message = NORMALISATION[case]
    if np.ndim(norms):
        psi0, fields = members(norms), (Ex, Ey)
    else:
        psi0, fields = members([norms])[0], (np.outer([1, 2, 3], Ex), Ey)
    run = dict(observables={"H0": H0}, weights=weights)
    if message is None:
        H.propagate(psi0, *fields, 0.05, **run)
        return
    with pytest.warns(trelvanic.NormalisationWarning, match=message) as caught:
        res = H.propagate(psi0, *fields, 0.05, **run)
    assert len(caught) == 1
    # Without observables there is no average, and the warning would only be noise.
    quiet = H.propagate(psi0, *fields, 0.05, weights=weights)
    np.testing.assert_array_equal(quiet.final_state, res.final_state)


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(rtol=1e-6), r"^rtol has no effect with method='rk4'"),
        (dict(atol=1e-9, rtol=1e-6), r"^rtol and atol have no effect with method='rk4'"),
        (dict(method="rk4", atol=1e-9), r"^atol has no effect"),
    ],
)
def test_tolerances_given_to_rk4_warn(options, message):
    H0, mux, muy, Ex, Ey, psi0 = random_problem(np.random.default_rng(4), n=5, length=11)
    H = trelvanic.Hamiltonian(H0, mux, muy)
    with pytest.warns(UserWarning, match=message) as caught:
        res = H.propagate(psi0, Ex, Ey, 0.05, **options)
    assert caught[0].filename == __file__
    np.testing.assert_array_equal(res.final_state, H.propagate(psi0, Ex, Ey, 0.05).final_state)


@pytest.mark.parametrize("method", ["dop853", "dop853_interaction"])
def test_default_tolerances_are_the_documented_values(method):
    H0, mux, muy, Ex, Ey, psi0 = random_problem(np.random.default_rng(4), n=5, length=11)
    H = trelvanic.Hamiltonian(H0, mux, muy)
    default = H.propagate(psi0, Ex, Ey, 0.05, method=method)
    explicit = H.propagate(psi0, Ex, Ey, 0.05, method=method, rtol=1e-8, atol=1e-10)
    looser = H.propagate(psi0, Ex, Ey, 0.05, method=method, rtol=1e-4, atol=1e-6)
    np.testing.assert_array_equal(default.final_state, explicit.final_state)
    assert looser.h_applications < default.h_applications
