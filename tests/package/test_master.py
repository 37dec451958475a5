"""The Lindblad master equation on the density matrix: closed forms, an independent dense
integration, and the states-with-weights form."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.integrate import solve_ivp

import trelvanic

METHODS = ["rk4", "dop853", "dop853_interaction"]
SIGMA_MINUS = np.array([[0, 1], [0, 0]], dtype=complex)  # |g><e| with |g> = 0, |e> = 1
SIGMA_Z = np.diag([-1.0, 1.0])


def _still(steps, dt):
    return {"u": np.zeros(2 * steps + 1)}


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize(
    "jump, population, coherence",
    [
        # amplitude damping at rate γ: ρ_ee e^{−γt}, ρ_ge e^{−γt/2}
        (np.sqrt(0.3) * SIGMA_MINUS, lambda p, t: p * np.exp(-0.3 * t), 0.15),
        # pure dephasing with L = √(γ/2)·σz: populations kept, ρ_ge e^{−γt}
        (np.sqrt(0.2 / 2) * SIGMA_Z, lambda p, t: p, 0.2),
    ],
    ids=["amplitude damping", "pure dephasing"],
)
def test_two_level_closed_forms(method, jump, population, coherence):
    omega, steps, dt = 1.3, 400, 0.02
    G = trelvanic.ControlHamiltonian(np.diag([0.0, omega]), {"u": np.zeros((2, 2))})
    me = trelvanic.MasterEquation(G, [jump])
    psi = np.array([0.6, 0.8j])
    rho0 = np.outer(psi, psi.conj())
    res = me.propagate(rho0, _still(steps, dt), dt, method=method, save_every=100,
                       store_states=True, rtol=None if method == "rk4" else 1e-10)
    t = res.times
    assert np.allclose(res.states[:, 1, 1].real, population(0.64, t), atol=1e-9)
    # ρ_ge = <g|ρ|e> turns as e^{+iωt} (ρ_eg as e^{−iωt}) and decays at the closed-form rate.
    expected = rho0[0, 1] * np.exp(1j * omega * t - coherence * t)
    assert np.allclose(res.states[:, 0, 1], expected, atol=1e-9)
    assert np.allclose(res.norm, 1.0, atol=1e-12)
    assert np.allclose(res.final_state, res.states[-1])


def _driven_problem():
    """Three levels driven by one control, and a fourth that H(t) never reaches: only a jump
    from level 2 fills it (so the kept elements must follow the jumps across blocks)."""
    H0 = np.diag([0.0, 1.0, 2.3, 0.4])
    V = np.zeros((4, 4))
    V[0, 1] = V[1, 0] = 1.0
    V[1, 2] = V[2, 1] = 0.7
    jumps = [
        np.sqrt(0.1) * np.outer(np.eye(4)[0], np.eye(4)[1]),
        np.sqrt(0.05) * np.outer(np.eye(4)[3], np.eye(4)[2]),
        np.sqrt(0.02) * np.diag([1.0, -1.0, 0.5, 0.0]),
        sp.csr_array(np.sqrt(0.03) * np.outer(np.eye(4)[1], np.eye(4)[0])),
    ]

    def u(t):
        return 0.5 * np.cos(1.1 * t) * np.exp(-(((t - 5) / 2) ** 2))

    return H0, V, jumps, u


def _dense_reference(H0, V, jumps, u, rho0, times):
    dense = [np.asarray(L.todense() if sp.issparse(L) else L) for L in jumps]
    n = len(H0)

    def rhs(t, y):
        r = y.reshape(n, n)
        H = H0 + u(t) * V
        d = -1j * (H @ r - r @ H)
        for L in dense:
            d += L @ r @ L.conj().T - 0.5 * (L.conj().T @ L @ r + r @ L.conj().T @ L)
        return d.ravel()

    sol = solve_ivp(rhs, (0, times[-1]), rho0.ravel(), method="DOP853", t_eval=times,
                    rtol=1e-12, atol=1e-14)
    return sol.y.T.reshape(len(times), n, n)


@pytest.mark.parametrize("method", METHODS)
def test_driven_system_matches_a_dense_lindblad_integration(method):
    H0, V, jumps, u = _driven_problem()
    steps, dt = 1000, 0.01
    grid = np.arange(2 * steps + 1) * dt / 2
    me = trelvanic.MasterEquation(trelvanic.ControlHamiltonian(H0, {"u": V}), jumps)
    rho0 = np.diag([0.7, 0.3, 0, 0]).astype(complex)
    rho0[0, 1] = rho0[1, 0] = 0.2
    P = {"P3": np.diag([0, 0, 0, 1.0]), "x01": V}
    res = me.propagate(rho0, {"u": u(grid)}, dt, method=method, save_every=250,
                       observables=P, store_states=True)
    reference = _dense_reference(H0, V, jumps, u, rho0, res.times)
    assert np.max(np.abs(res.states - reference)) < 1e-8
    assert np.allclose(res.norm, 1.0, atol=1e-10)
    rho = res.states
    assert np.max(np.abs(rho - np.conj(np.swapaxes(rho, 1, 2)))) < 1e-12
    assert reference[-1, 3, 3].real > 0.01  # the jump filled the level H(t) never reaches
    for name, O in P.items():
        assert res.expect[name].dtype == np.float64
        assert np.allclose(res.expect[name], np.einsum("ij,tji->t", O, reference).real,
                           atol=1e-8)


@pytest.mark.parametrize("method", METHODS)
def test_states_with_weights_equal_their_density_matrix(method, rng):
    """Without jumps the states run as they are; with jumps as ρ. Either equals the run of the
    density matrix they make, and a dipole Hamiltonian takes Ex, Ey as its propagate does."""
    n, steps, dt = 5, 1200, 0.005
    H0 = np.diag(np.arange(n) * 0.8)
    mux = np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)
    H = trelvanic.Hamiltonian(H0, mux, np.zeros((n, n)))
    grid = np.arange(2 * steps + 1) * dt / 2
    Ex, Ey = 0.4 * np.sin(0.9 * grid), np.zeros_like(grid)
    psi = rng.normal(size=(3, n)) + 1j * rng.normal(size=(3, n))
    psi /= np.linalg.norm(psi, axis=1)[:, None]
    w = np.array([0.5, 0.3, 0.2])
    rho0 = np.einsum("b,bi,bj->ij", w, psi, psi.conj())
    O = {"n": np.diag(np.arange(n) * 1.0)}
    for jumps in ([], [0.2 * np.diag(np.ones(n - 1), 1)]):
        me = trelvanic.MasterEquation(H, jumps)
        kw = dict(method=method, observables=O, save_every=400, store_states=True)
        states = me.propagate(psi, Ex, Ey, dt, weights=10 * w, **kw)
        matrix = me.propagate(rho0, Ex, Ey, dt, **kw)
        assert np.max(np.abs(states.states - matrix.states)) < 1e-8
        assert np.allclose(states.expect["n"], matrix.expect["n"], atol=1e-8)
        assert np.allclose(states.norm, 1.0) and np.allclose(matrix.norm, 1.0)
        assert states.final_state.shape == (n, n)


def test_liouville_space_keeps_only_the_reached_elements():
    """A field along z keeps M: a rotor's thermal ρ runs on the diagonal M blocks only, and a
    pure state on one M block, not on the whole N² elements."""
    rotor = trelvanic.molecules.LinearRotor(B=1e-5, jmax=8, polarizability=(20.0, 10.0))
    G = trelvanic.ControlHamiltonian(rotor.H0, rotor.couplings("z"))
    me = trelvanic.MasterEquation(G, [1e-3 * sp.diags(rotor.J * 1.0)])
    psi0, weights = rotor.thermal(10.0)
    space, _ = me._space(sp.csr_array(np.einsum("b,bi,bj->ij", weights, psi0, psi0.conj())))
    level = np.argmax(np.abs(psi0), axis=1)
    occupied = {(rotor.M[i], rotor.J[i] % 2) for i in level}
    blocks = [np.sum((rotor.M == m) & (rotor.J % 2 == p)) for m, p in occupied]
    assert space.size == sum(b * b for b in blocks) < rotor.dimension**2 / 5


@pytest.mark.parametrize(
    "call, error, words",
    [
        (lambda me, u: trelvanic.MasterEquation("H", []), TypeError, "H must be"),
        (lambda me, u: trelvanic.MasterEquation(me.hamiltonian, np.eye(2)), TypeError, "jumps"),
        (lambda me, u: trelvanic.MasterEquation(me.hamiltonian, [np.eye(3)]), ValueError,
         r"jumps\[0\]"),
        (lambda me, u: me.propagate(np.array([[1, 1], [0, 0]]), u, 0.1), ValueError,
         "Hermitian"),
        (lambda me, u: me.propagate(np.ones((3, 2)), u, 0.1), ValueError, "weights"),
        (lambda me, u: me.propagate(np.eye(2) / 2, u, 0.1, 0.1), TypeError, "rho0, controls"),
        (lambda me, u: me.propagate(np.eye(2) / 2, {"u": np.zeros((2, 5))}, 0.1), ValueError,
         r"controls\['u'\]"),
        (lambda me, u: me.propagate(np.eye(2) / 2, u, 0.1, seed=1), ValueError, "jumps"),
        (lambda me, u: me.propagate(np.eye(2) / 2, u, 0.1, method="euler"), ValueError,
         "method"),
        (lambda me, u: me.propagate(np.eye(2) / 2, u, 0.1, method=trelvanic.DensityRk4(),
                                    rtol=1e-6), ValueError, "method object"),
    ],
)
def test_bad_arguments_are_named(call, error, words):
    G = trelvanic.ControlHamiltonian(np.diag([0.0, 1.0]), {"u": np.array([[0, 1], [1, 0]])})
    me = trelvanic.MasterEquation(G, [SIGMA_MINUS])
    with pytest.raises(error, match=words):
        call(me, {"u": np.zeros(5)})


@pytest.mark.parametrize("method, tolerance", [("rk4", 1e-13), ("dop853", 1e-8)])
def test_a_run_split_where_the_field_is_zero_equals_the_whole_run(method, tolerance):
    H0, V, jumps, _ = _driven_problem()
    me = trelvanic.MasterEquation(trelvanic.ControlHamiltonian(H0, {"u": V}), jumps)
    steps, dt, split = 1000, 0.01, 500
    t = np.arange(2 * steps + 1) * dt / 2
    bump = np.where(np.abs(t - 2) < 2, np.cos(np.pi * (t - 2) / 4) ** 2, 0.0)
    u = 0.8 * (bump + 0.5 * bump[::-1])  # two pulses, the field zero around t = 5
    rho0 = np.diag([0.6, 0.4, 0, 0]).astype(complex)
    whole = me.propagate(rho0, {"u": u}, dt, method=method, rtol=None if method == "rk4"
                         else 1e-11)
    first = me.propagate(rho0, {"u": u[: 2 * split + 1]}, dt, method=method,
                         rtol=None if method == "rk4" else 1e-11)
    second = me.propagate(first.final_state, {"u": u[2 * split:]}, dt, method=method,
                          rtol=None if method == "rk4" else 1e-11)
    assert np.max(np.abs(second.final_state - whole.final_state)) < tolerance
    assert np.max(np.abs(whole.final_state - rho0)) > 0.05  # the pulses did act


def test_density_matrix_runs_are_bitwise_the_same_on_any_thread_count():
    H0, V, jumps, u = _driven_problem()
    me = trelvanic.MasterEquation(trelvanic.ControlHamiltonian(H0, {"u": V}), jumps)
    grid = np.arange(801) * 0.005
    runs = [me.propagate(np.diag([1.0, 0, 0, 0]), {"u": u(grid)}, 0.01, method="dop853",
                         threads=threads, save_every=100) for threads in (1, 3)]
    assert np.array_equal(runs[0].final_state, runs[1].final_state)
    assert np.array_equal(runs[0].norm, runs[1].norm)
