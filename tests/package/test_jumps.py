"""Quantum-jump trajectories: their average is the master equation's ρ, and a seed repeats them
bit for bit whatever the thread count."""

import numpy as np
import pytest

import trelvanic

STEPS, DT = 800, 0.01


def _problem():
    """Three levels driven by one control, decay down the ladder and dephasing."""
    H0 = np.diag([0.0, 1.0, 2.1])
    V = np.array([[0, 1, 0], [1, 0, 0.8], [0, 0.8, 0]], dtype=float)
    e = np.eye(3)
    jumps = [np.sqrt(0.15) * np.outer(e[0], e[1]), np.sqrt(0.1) * np.outer(e[1], e[2]),
             np.sqrt(0.05) * np.diag([1.0, -1.0, 0.0])]
    t = np.arange(2 * STEPS + 1) * DT / 2
    u = {"u": 0.6 * np.cos(1.05 * t) * np.exp(-(((t - 3) / 1.5) ** 2))}
    me = trelvanic.MasterEquation(trelvanic.ControlHamiltonian(H0, {"u": V}), jumps)
    observables = {"P0": np.diag([1.0, 0, 0]), "P2": np.diag([0, 0, 1.0]), "x": V}
    return me, u, observables


@pytest.mark.parametrize("integrator, mixed", [("rk4", True), ("dop853", False)])
def test_trajectories_average_to_the_master_equation(integrator, mixed):
    me, u, observables = _problem()
    psi = np.array([[1, 0, 0], [0.6, 0.8, 0]], dtype=complex)
    w = np.array([0.7, 0.3])
    rho0 = np.einsum("b,bi,bj->ij", w, psi, psi.conj())
    initial, weights = (rho0, None) if mixed else (psi, w)
    method = trelvanic.Jumps(trajectories=400, seed=11, integrator=integrator)
    res = me.propagate(initial, u, DT, weights=weights, method=method, observables=observables,
                       save_every=100)
    exact = me.propagate(rho0, u, DT, method="dop853", rtol=1e-10, observables=observables,
                         save_every=100)
    assert isinstance(res, trelvanic.JumpsResult) and res.trajectories == 400
    assert res.jumps.mean() > 0.3  # the decay and dephasing jumps did take place
    for name in observables:
        error = res.standard_error[name]
        assert np.all(error[1:] > 0)
        assert np.max(np.abs(res.expect[name] - exact.expect[name])[1:] / error[1:]) < 4.5
    assert np.allclose(np.trace(res.final_state), 1.0)


def test_a_seed_repeats_the_trajectories_bit_for_bit_on_any_thread_count():
    me, u, observables = _problem()
    rho0 = np.diag([0.5, 0.5, 0.0]).astype(complex)

    def run(seed, threads):
        return me.propagate(rho0, u, DT, method="jumps", trajectories=48, seed=seed,
                            threads=threads, observables=observables, save_every=200)

    first, again, threaded, other = run(5, 1), run(5, 1), run(5, 3), run(6, 1)
    for res in (again, threaded):
        assert np.array_equal(res.jumps, first.jumps)
        for name in observables:
            assert np.array_equal(res.expect[name], first.expect[name])
            assert np.array_equal(res.standard_error[name], first.standard_error[name])
    assert not np.array_equal(other.expect["P2"], first.expect["P2"])


@pytest.mark.parametrize(
    "options, error, words",
    [
        ({"trajectories": 0}, ValueError, "trajectories"),
        ({"seed": -1}, TypeError, "seed"),
        ({"store_states": True}, ValueError, "store_states"),
        ({"save_times": [0.0, 0.015]}, ValueError, "grid"),
    ],
)
def test_bad_trajectory_options_are_named(options, error, words):
    me, u, _ = _problem()
    with pytest.raises(error, match=words):
        me.propagate(np.diag([1.0, 0, 0]), u, DT, method="jumps", **options)
