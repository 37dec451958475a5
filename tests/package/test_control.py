"""ControlHamiltonian: H(t) = H0 + Σ_k u_k(t)·V_k with any number of named controls, against a
NumPy RK4 and matrix exponentials; the dipole form as its two-control case; refusals."""

import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from helpers.oracle import control_rk4, dense
from helpers.problems import random_hermitian
from scipy.linalg import expm

import trelvanic

DT = 0.05
METHODS = ["rk4", "dop853", "dop853_interaction"]


def couplings_of(rng, n, K):
    """K couplings named u0, u1, ...: real, imaginary and complex Hermitian operators."""
    kinds = [1.0, 1j, 1.0 + 0.5j]
    out = {}
    for k in range(K):
        M = random_hermitian(rng, n, 0.3, 0.4)
        if kinds[k % 3] == 1j:  # a purely imaginary Hermitian operator: i (A - A^T)
            M = sp.csr_matrix(1j * (M.real - M.real.T))
        elif kinds[k % 3] == 1.0:
            M = sp.csr_matrix(M.real, dtype=complex)
        out[f"u{k}"] = M
    return out


def smooth_controls(rng, K, B, L, batched):
    """(K, B, L) smooth samples, different for every member of control `batched`; the others
    equal for every member (passed as (L,))."""
    t = np.linspace(0, 1, L)
    u = np.empty((K, B, L))
    for k in range(K):
        amp = rng.uniform(0.3, 1.2, (B, 1)) if k == batched else rng.uniform(0.3, 1.2)
        u[k] = amp * np.cos((3 + k) * t + k)
    return u


# How the members are laid out: one control batched (a field per member), only psi0 batched
# (one field for all), and a single member (the batch-of-one kernels).
LAYOUTS = ["one control batched", "psi0 batched", "single member"]


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("K", [1, 3, 4, 6])
def test_controls_match_a_numpy_rk4_per_member(rng, K, layout):
    n, L, B = 7, 25, 19
    H0 = random_hermitian(rng, n, 0.4)
    couplings = couplings_of(rng, n, K)
    batched = K - 1 if layout == "one control batched" else None
    members = 1 if layout == "single member" else B
    u = smooth_controls(rng, K, members, L, batched)
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    controls = {f"u{k}": u[k] if k == batched else u[k, 0] for k in range(K)}
    psi_arg = psi0[0] if layout != "psi0 batched" else psi0
    G = trelvanic.ControlHamiltonian(H0, couplings)
    res = G.propagate(psi_arg, controls, DT, save_every=1, store_states=True)
    states = res.states.reshape(-1, (L - 1) // 2 + 1, n)
    for b in sorted({0, states.shape[0] // 2, states.shape[0] - 1}):
        psi = psi0[b] if layout == "psi0 batched" else psi0[0]
        member = 0 if batched is None else b
        expected = control_rk4(H0, list(couplings.values()), u[:, member], psi, DT)
        np.testing.assert_allclose(states[b], expected, rtol=0, atol=1e-12)
    # Every thread count gives the same bits.
    again = G.propagate(psi_arg, controls, DT, save_every=1, store_states=True, threads=3)
    np.testing.assert_array_equal(again.states, res.states)


@pytest.mark.parametrize("method", ["dop853", "dop853_interaction"])
def test_constant_controls_match_the_matrix_exponential(rng, method):
    n, K, B, steps = 6, 3, 10, 20
    H0 = sp.diags(np.linspace(-1.0, 2.0, n)) + random_hermitian(rng, n, 0.3, 0.1)
    couplings = couplings_of(rng, n, K)
    values = np.array([0.7, -0.4, 0.0])
    scan = np.linspace(-1.0, 1.0, B)  # control u1 takes another constant in every member
    L = 2 * steps + 1
    controls = {"u0": np.full(L, values[0]), "u1": np.repeat(scan[:, None], L, axis=1),
                "u2": np.full(L, values[2])}
    psi0 = np.eye(n)[0].astype(complex)
    G = trelvanic.ControlHamiltonian(H0, couplings)
    res = G.propagate(psi0, controls, DT, method=method, rtol=1e-11, atol=1e-13,
                      save_times=[0.3, 0.55, steps * DT], store_states=True)
    V = [dense(M) for M in couplings.values()]
    for b, s in enumerate(scan):
        H = dense(H0) + values[0] * V[0] + s * V[1] + values[2] * V[2]
        for t, state in zip(res.times, res.states[b], strict=True):
            np.testing.assert_allclose(state, expm(-1j * H * t) @ psi0, rtol=0, atol=1e-9)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("method", METHODS)
def test_the_dipole_form_is_the_two_control_form_bit_for_bit(rng, method, layout):
    n, L, B = 9, 41, 11
    H0 = random_hermitian(rng, n, 0.4)
    mux, muy = random_hermitian(rng, n, 0.4, 0.5), random_hermitian(rng, n, 0.4, 0.5)
    t = np.linspace(0, 1, L)
    members = 1 if layout == "single member" else B
    Ex = np.cos(6 * t) * rng.uniform(0.5, 1.5, (members, 1))
    if layout != "one control batched":
        Ex = Ex[0]
    Ey = np.sin(4 * t)
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    psi = psi0 if layout == "psi0 batched" else psi0[0]
    options = dict(method=method, observables={"x": mux}, store_states=True)
    options |= dict(save_every=4) if method == "rk4" else dict(save_times=[0.2, 0.45, 1.0])
    dipole = trelvanic.Hamiltonian(H0, mux, muy).propagate(psi, Ex, Ey, DT, **options)
    G = trelvanic.ControlHamiltonian(H0, {"Ex": -mux, "Ey": -muy})
    control = G.propagate(psi, {"Ey": Ey, "Ex": Ex}, DT, **options)  # any order of the names
    for name in ("times", "norm", "final_state", "states"):
        np.testing.assert_array_equal(getattr(control, name), getattr(dipole, name))
    np.testing.assert_array_equal(control.expect["x"], dipole.expect["x"])
    assert (control.steps, control.h_applications) == (dipole.steps, dipole.h_applications)


def two_terms():
    H0 = sp.diags([0.0, 1.0, 2.5])
    V = sp.csr_matrix(np.array([[0, 1, 0], [1, 0, 1], [0, 1, 0]], dtype=float))
    return H0, {"a": V, "b": 0.5 * V}


F = np.zeros(11)
BAD_CONTROLS = [
    ({"a": F}, ValueError, r"controls lacks 'b': it must hold exactly the controls 'a' and 'b'"),
    ({"a": F, "b": F, "c": F}, ValueError, r"controls holds 'c', which no coupling is named"),
    ({"a": F, "x": F}, ValueError, r"lacks 'b' and holds 'x'"),
    ([F, F], TypeError, r"controls must be a mapping of the control names \('a' and 'b'\)"),
    ({"a": F, "b": np.zeros(13)}, ValueError, r"controls\['a'\] has 11 samples but "
                                              r"controls\['b'\] has 13"),
    ({"a": np.zeros(10), "b": np.zeros(10)}, ValueError,
     r"controls\['a'\] and controls\['b'\] have 10 samples.*pass 9 samples"),
    ({"a": F + 1j, "b": F}, TypeError, r"controls\['a'\] must be real"),
    ({"a": F, "b": np.full(11, np.nan)}, ValueError, r"controls\['b'\] holds 11 non-finite"),
    ({"a": np.zeros((2, 11)), "b": np.zeros((3, 11))}, ValueError,
     r"batch sizes differ \(controls\['a'\] has 2, controls\['b'\] has 3 members\)"),
]


@pytest.mark.parametrize(("controls", "error", "match"), BAD_CONTROLS)
def test_bad_controls_are_refused_by_name(controls, error, match):
    G = trelvanic.ControlHamiltonian(*two_terms())
    with pytest.raises(error, match=match):
        G.propagate(np.eye(3)[0], controls, DT)


def test_weights_need_a_batch_named_among_the_controls():
    G = trelvanic.ControlHamiltonian(*two_terms())
    with pytest.raises(ValueError, match=r"pass psi0, controls\['a'\] or controls\['b'\] with"):
        G.propagate(np.eye(3)[0], {"a": F, "b": F}, DT, weights=[1.0])


BAD_COUPLINGS = [
    ([np.eye(3)], TypeError, "couplings must be a mapping of control names"),
    ({}, ValueError, "couplings is empty"),
    ({1: np.eye(3)}, TypeError, "control names must be strings, not int"),
    ({"a": np.eye(4)}, ValueError, r"couplings\['a'\] has shape \(4, 4\), but the Hamiltonian"),
    ({"a": np.full((3, 3), np.inf)}, ValueError, r"couplings\['a'\] holds 9 non-finite"),
]


@pytest.mark.parametrize(("couplings", "error", "match"), BAD_COUPLINGS)
def test_bad_couplings_are_refused_by_name(couplings, error, match):
    with pytest.raises(error, match=match):
        trelvanic.ControlHamiltonian(np.eye(3), couplings)


def test_non_hermitian_couplings_are_named():
    with pytest.warns(trelvanic.HermiticityWarning, match=r"couplings\['b'\] is not Hermitian"):
        G = trelvanic.ControlHamiltonian(np.eye(2), {"a": np.eye(2), "b": [[0, 1], [0, 0]]})
    assert not G.hermitian


def test_pickles_equality_and_digests_follow_names_and_matrices(rng):
    H0, couplings = two_terms()
    G = trelvanic.ControlHamiltonian(H0, couplings)
    copy = pickle.loads(pickle.dumps(G))
    assert copy == G and copy.digest == G.digest and copy.controls == ("a", "b")
    controls = {"a": np.linspace(0, 1, 21), "b": np.ones(21)}
    np.testing.assert_array_equal(copy.propagate(np.eye(3)[0], controls, DT).final_state,
                                  G.propagate(np.eye(3)[0], controls, DT).final_state)
    renamed = trelvanic.ControlHamiltonian(H0, {"a": couplings["a"], "c": couplings["b"]})
    reordered = trelvanic.ControlHamiltonian(H0, {"b": couplings["b"], "a": couplings["a"]})
    dipole = trelvanic.Hamiltonian(H0, couplings["a"], couplings["b"])
    for other in (renamed, reordered):
        assert other != G and other.digest != G.digest
    assert G != dipole and G.digest != dipole.digest
    assert "controls=('a', 'b')" in repr(G)
    with pytest.raises(AttributeError, match="immutable"):
        G.controls = ("x",)


def test_step_bounds_bracket_the_exact_norm_for_several_terms(rng):
    n, K = 10, 4
    H0 = random_hermitian(rng, n, 0.3)
    couplings = couplings_of(rng, n, K)
    u = rng.uniform(-3, 3, (K, 30))
    guard = trelvanic.ControlHamiltonian(H0, couplings)._guard
    V = [dense(M) for M in couplings.values()]
    exact = [np.linalg.norm(dense(H0) + sum(u[k, j] * V[k] for k in range(K)), 2)
             for j in range(u.shape[1])]
    lower, upper = guard.lower_bounds(u), guard.upper_bounds(u)
    assert np.all(lower <= exact) and np.all(exact <= upper * (1 + 1e-14))
    assert np.all(lower >= 0.4 * np.asarray(exact))
    with pytest.raises(ValueError, match="is unstable for this Hamiltonian and field"):
        trelvanic.ControlHamiltonian(H0, couplings).propagate(
            np.eye(n)[0], {name: np.full(21, 1e4) for name in couplings}, DT)


def test_sweep_takes_a_control_hamiltonian(rng, tmp_path):
    H0, couplings = two_terms()
    G = trelvanic.ControlHamiltonian(H0, couplings)
    t = np.linspace(0, 1, 21)
    controls = {"a": np.cos(t) * np.linspace(0.5, 1.5, 5)[:, None], "b": np.sin(t)}
    expected = G.propagate(np.eye(3)[0], controls, DT, save_every=2)
    for got in (trelvanic.sweep(G, np.eye(3)[0], controls, DT, batch_size=2, save_every=2),
                trelvanic.sweep(G, psi0=np.eye(3)[0], controls=controls, dt=DT, batch_size=2,
                                save_every=2, store=tmp_path / "s.zarr")):
        # Batches of other sizes take other kernels: equal to rounding.
        np.testing.assert_allclose(got.final_state, expected.final_state, rtol=0, atol=1e-14)
        np.testing.assert_allclose(got.norm, expected.norm, rtol=1e-14)
    with pytest.raises(ValueError, match="controls lacks 'b'"):
        trelvanic.sweep(G, np.eye(3)[0], {"a": t}, DT)
