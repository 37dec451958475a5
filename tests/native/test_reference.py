"""The reference propagator against the NumPy oracle of its contract, and against physics."""

import _trelvanic
import numpy as np
import pytest
import scipy.linalg
import scipy.sparse as sp
from helpers import oracle
from helpers.problems import random_problem

CASES = [
    # (field length, return_traj, stride, renorm)
    (0, False, 1, False),
    (1, True, 1, False),
    (2, True, 5, False),
    (3, True, 1, False),
    (8, False, 1, True),
    (21, True, 3, False),
    (21, True, 4, True),
    (21, True, 11, False),
    (21, False, 0, False),
    (41, True, 1, True),
]


@pytest.mark.parametrize("length, return_traj, stride, renorm", CASES,
                         ids=[f"L{c[0]}-traj{int(c[1])}-s{c[2]}-renorm{int(c[3])}" for c in CASES])
def test_agrees_with_oracle(rng, length, return_traj, stride, renorm):
    H0, mux, muy, Ex, Ey, psi0 = random_problem(rng, n=7, length=length)
    args = (H0, mux, muy, Ex, Ey, psi0, 0.05, return_traj, stride, renorm)
    out = _trelvanic.trelvane_eigen(*args)
    expected = oracle.reference(*args)
    assert out.shape == expected.shape
    np.testing.assert_allclose(out, expected, rtol=1e-10, atol=1e-12)


def test_trajectory_rows_steps_10_stride_3(rng):
    H0, mux, muy, Ex, Ey, psi0 = random_problem(rng, n=4, length=21)
    traj = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.05, True, 3, False)
    assert traj.shape == (4, 4)
    np.testing.assert_array_equal(traj[0], psi0)
    for row, steps in zip(traj[1:], (3, 6, 9), strict=True):
        # The state after `steps` steps is the final state of a field cut to 2 * steps + 1.
        final = _trelvanic.trelvane_eigen(H0, mux, muy, Ex[: 2 * steps + 1], Ey, psi0, 0.05,
                                          False, 1, False)
        np.testing.assert_array_equal(row, final[0])


def test_renorm_leaves_zero_state_and_keeps_row_zero_unnormalised(rng):
    H0, mux, muy, Ex, Ey, _ = random_problem(rng, n=4, length=9)
    zero = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, np.zeros(4), 0.1, True, 1, True)
    assert np.all(zero == 0) and zero.shape == (5, 4)
    psi0 = np.array([2.0, 0, 0, 0])
    traj = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.1, True, 1, True)
    np.testing.assert_array_equal(traj[0], psi0)
    np.testing.assert_allclose(np.linalg.norm(traj[1:], axis=1), 1.0, rtol=1e-14)


@pytest.mark.parametrize("modulus, coupled", [(1e-12, False), (1.0000001e-12, True)],
                         ids=["at-threshold-dropped", "above-threshold-kept"])
def test_pattern_threshold(modulus, coupled):
    # Two uncoupled levels, except for an entry of the given modulus at (0, 1) and (1, 0) in all
    # three matrices: at the threshold the position leaves the pattern and level 1 stays empty.
    def matrix(diagonal):
        dense = np.diag(diagonal).astype(complex)
        dense[0, 1] = dense[1, 0] = modulus
        return sp.csr_matrix(dense)

    H0, mux, muy = matrix([0.0, 1.0]), matrix([0.0, 0.0]), matrix([0.0, 0.0])
    Ex = Ey = np.zeros(41)
    out = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, np.array([1.0, 0]), 0.1, False, 1,
                                    False)
    assert (out[0, 1] != 0) == coupled


def test_small_value_below_threshold_is_kept_when_another_matrix_opens_the_position():
    # H0 stores 1e-13 at (0, 0); mux stores 1 there, so the position is in the pattern and H0's
    # tiny value takes part: with zero fields the phase of level 0 is exp(-i 1e-13 t).
    H0 = sp.csr_matrix(np.array([[1e-13, 0], [0, 0]], dtype=complex))
    mux = sp.csr_matrix(np.array([[1, 0], [0, 0]], dtype=complex))
    muy = sp.csr_matrix((2, 2), dtype=complex)
    steps, dt = 100, 0.5
    zeros = np.zeros(2 * steps + 1)
    out = _trelvanic.trelvane_eigen(H0, mux, muy, zeros, zeros, np.array([1.0, 0]), dt, False, 1,
                                    False)
    assert out[0, 0].imag == pytest.approx(-1e-13 * steps * dt, rel=1e-6)


def test_zero_fields_match_exact_exponential(rng):
    H0, mux, muy, _, _, psi0 = random_problem(rng, n=6)
    steps, dt = 400, 0.01
    zeros = np.zeros(2 * steps + 1)
    out = _trelvanic.trelvane_eigen(H0, mux, muy, zeros, zeros, psi0, dt, False, 1, False)
    exact = scipy.linalg.expm(-1j * H0.toarray() * steps * dt) @ psi0
    np.testing.assert_allclose(out[0], exact, atol=1e-9)


def driven_two_level(dt, T=4.0):
    """Two levels driven by a smooth pulse sampled on the half-step grid of step dt."""
    H0 = sp.csr_matrix(np.diag([0.0, 1.0]).astype(complex))
    mux = sp.csr_matrix(np.array([[0, 1], [1, 0]], dtype=complex))
    muy = sp.csr_matrix(np.array([[0, -1j], [1j, 0]], dtype=complex))
    steps = round(T / dt)
    t = np.arange(2 * steps + 1) * dt / 2
    Ex = 0.8 * np.exp(-((t - T / 2) ** 2)) * np.cos(t)
    Ey = 0.3 * np.exp(-((t - T / 2) ** 2)) * np.sin(t)
    return H0, mux, muy, Ex, Ey, np.array([1.0, 0j])


def test_fourth_order_convergence():
    finest = _trelvanic.trelvane_eigen(*driven_two_level(0.005), 0.005, False, 1, False)[0]
    errors = []
    for dt in (0.2, 0.1, 0.05):
        out = _trelvanic.trelvane_eigen(*driven_two_level(dt), dt, False, 1, False)[0]
        errors.append(np.linalg.norm(out - finest))
    ratios = np.array(errors[:-1]) / np.array(errors[1:])
    assert np.all((ratios > 12) & (ratios < 20)), ratios


def test_norm_is_conserved_to_integration_error(rng):
    H0, mux, muy, _, _, psi0 = random_problem(rng, n=8)
    t = np.arange(2001) * 0.001
    Ex, Ey = 0.5 * np.sin(3 * t), 0.5 * np.cos(2 * t)
    traj = _trelvanic.trelvane_eigen(H0, mux, muy, Ex, Ey, psi0, 0.002, True, 100, False)
    np.testing.assert_allclose(np.linalg.norm(traj, axis=1), 1.0, atol=1e-11)
