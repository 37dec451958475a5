"""The adaptive DOP853 driver of trelvanic._engine, driven directly: accuracy against closed
forms, matrix exponentials and fine RK4; shared step sizes across a batch; save points;
errors and interruption."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.integrate
import scipy.linalg
import scipy.sparse as sp
from helpers.child_process import interrupt_child
from helpers.problems import random_hermitian
from hypothesis import given
from hypothesis import strategies as st
from scipy.interpolate import CubicSpline

from trelvanic import _engine

SIGMA_X = np.array([[0, 1], [1, 0]], dtype=complex)
SIGMA_Z = np.array([[1, 0], [0, -1]], dtype=complex)
NO_GROWTH_LIMIT = 1e-2  # the package's bound on a Hermitian run's norm drift


def prepare(H0, mux, muy):
    """H0 - Ex mux - Ey muy on the merged, sorted CSR pattern of the three matrices (the
    engine's H0 + sum_k u_k V_k with couplings -mux and -muy)."""
    mats = [sp.csr_matrix(M, dtype=np.complex128) for M in (H0, mux, muy)]
    pattern = sp.csr_matrix(sum(abs(M) for M in mats) + sp.identity(mats[0].shape[0]))
    pattern.sort_indices()
    rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.indptr))
    h0, mx, my = (np.asarray(M[rows, pattern.indices]).ravel() for M in mats)
    return _engine.PreparedHamiltonian(
        pattern.indptr.astype(np.int64), pattern.indices.astype(np.int32), h0,
        -np.stack([mx, my]),
    )


def sparse_operator(M):
    """An observable for the engine from any SciPy sparse matrix."""
    M = sp.csr_matrix(M, dtype=np.complex128)
    return _engine.SparseOperator(M.indptr.astype(np.int64), M.indices.astype(np.int32), M.data)


def spline_coefficients(samples, spacing):
    """(Bf, K, 4) not-a-knot cubic coefficients of (Bf, L) samples on the grid i * spacing, in
    the local coordinate u = (t - i * spacing) / spacing that the engine reads."""
    samples = np.atleast_2d(samples)
    if samples.shape[1] == 1:
        return np.zeros((samples.shape[0], 0, 4))
    t = spacing * np.arange(samples.shape[1])
    c = CubicSpline(t, samples, axis=1, bc_type="not-a-knot").c  # (4, K, Bf)
    c = c * (spacing ** np.arange(3, -1, -1))[:, None, None]
    return np.ascontiguousarray(c.transpose(2, 1, 0))


def run(H, psi0, Ex, Ey, dt, *, save_every=None, rtol=1e-8, atol=1e-10, store_states=False,
        observables=(), threads=1, monitor=None, norm_bound=NO_GROWTH_LIMIT,
        interaction=False):
    """propagate_dop853 on half-step samples (Bf, 2 steps + 1) with RK4's save-point rule:
    its outputs by name, and the save times."""
    Ex, Ey = np.atleast_2d(Ex), np.atleast_2d(Ey)
    steps = (Ex.shape[1] - 1) // 2
    saves = np.arange(0, steps + 1, save_every or max(steps, 1))
    if saves[-1] != steps:
        saves = np.append(saves, steps)
    r = _engine.propagate_dop853(
        H, np.atleast_2d(psi0).astype(np.complex128), np.stack([Ex, Ey]), sample_spacing=dt / 2,
        save_times=saves * dt, t_end=steps * dt, observables=list(observables),
        store_states=store_states, threads=threads, monitor=monitor,
        norm_bound=norm_bound, rtol=rtol, atol=atol, interaction_picture=interaction,
    )
    stats = {"steps": r.steps, "rejected_steps": r.rejected_steps,
             "h_applications": r.h_applications}
    return SimpleNamespace(final=r.final_state, norms=r.norms, expect=r.expect, states=r.states,
                           stats=stats, times=saves * dt)


def expm_state(H0, mux, muy, ex, ey, psi0, t):
    H = (H0 - ex * mux - ey * muy).toarray() if sp.issparse(H0) else H0 - ex * mux - ey * muy
    return scipy.linalg.expm(-1j * t * H) @ psi0


def pulse(dt, span=20.0):
    """A smooth two-colour pulse on the half-step grid of dt over [0, span]."""
    t = np.arange(2 * int(round(span / dt)) + 1) * dt / 2
    envelope = np.exp(-(((t - span / 2) / 3.0) ** 2))
    return envelope * np.cos(2.1 * t), envelope * np.sin(1.3 * t + 0.4)


# Both ways of stepping: in the Schroedinger picture, and in the interaction picture of H0's
# real diagonal.
both_pictures = pytest.mark.parametrize("interaction", [False, True],
                                        ids=["schroedinger", "interaction"])


@pytest.fixture
def pulse_problem(rng):
    """Six levels through the pulse sampled every dt / 2."""
    n, dt = 6, 0.05
    H0, mux, muy = (random_hermitian(rng, n, 0.5, s) for s in (1.0, 0.5, 0.5))
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    return H0, mux, muy, *pulse(dt), psi0 / np.linalg.norm(psi0), dt


@pytest.mark.parametrize("L", [1, 2, 3, 4, 5, 61])
def test_spline_pieces_match_scipy(rng, L):
    samples = rng.normal(size=(3, L))
    pieces = _engine.spline_pieces(samples)
    assert pieces.shape == (3, L - 1, 4)
    if L > 1:
        expected = spline_coefficients(samples, 0.3)
        assert np.allclose(pieces, expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())


def test_error_falls_with_rtol(rng):
    # Cubic fields: the spline of their samples is the field itself, smooth to every order, so
    # the error measured is the integrator's alone. The reference is SciPy's integrator on the
    # cubics themselves, so that a fault that lowers the order shows in the step counts.
    n, steps, dt = 6, 200, 0.1
    H0, mux, muy = (random_hermitian(rng, n, 0.5, s) for s in (1.0, 0.5, 0.5))
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    psi0 /= np.linalg.norm(psi0)
    x = np.linspace(-1, 1, 2 * steps + 1)
    Ex, Ey = 1.5 * x**3 - x, 0.8 - 0.5 * x**2
    H = prepare(H0, mux, muy)
    H0, mux, muy = (M.toarray() if sp.issparse(M) else np.asarray(M) for M in (H0, mux, muy))

    def derivative(t, psi):
        x = 2 * t / (steps * dt) - 1
        return -1j * ((H0 - (1.5 * x**3 - x) * mux - (0.8 - 0.5 * x**2) * muy) @ psi)

    reference = scipy.integrate.solve_ivp(derivative, (0, steps * dt), psi0, method="DOP853",
                                          rtol=1e-13, atol=1e-15).y[:, -1]
    table = []
    for rtol in [1e-4, 1e-6, 1e-8, 1e-10, 1e-12]:
        result = run(H, psi0, Ex, Ey, dt, rtol=rtol, atol=rtol * 1e-2)
        table.append((rtol, np.linalg.norm(result.final[0] - reference), result.stats["steps"]))
    for rtol, error, _ in table:
        assert error < 10 * rtol, table
    for (_, error, steps), (_, finer_error, more_steps) in zip(table, table[1:], strict=False):
        # 100 x less tolerance: about 100 x less error, for 100^(1/8) = 1.8 x the steps.
        assert 20 < error / finer_error < 500, table
        assert 1.4 < more_steps / steps < 2.5, table


@both_pictures
@pytest.mark.parametrize("rtol", [1e-6, 1e-10])
def test_constant_field_matches_expm(rng, rtol, interaction):
    n, steps, dt, ex, ey = 8, 50, 0.2, 0.7, -0.3
    H0, mux, muy = (random_hermitian(rng, n, 0.4, s) for s in (1.0, 0.5, 0.5))
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    psi0 /= np.linalg.norm(psi0)
    result = run(prepare(H0, mux, muy), psi0, np.full(2 * steps + 1, ex),
                 np.full(2 * steps + 1, ey), dt, rtol=rtol, atol=rtol * 1e-2,
                 interaction=interaction)
    exact = expm_state(H0, mux, muy, ex, ey, psi0, steps * dt)
    assert np.linalg.norm(result.final[0] - exact) < 10 * rtol
    assert abs(result.norms[0, -1] - 1) < 10 * rtol


@both_pictures
def test_smooth_pulse_matches_fine_rk4(pulse_problem, interaction):
    H0, mux, muy, _, _, psi0, dt = pulse_problem
    H = prepare(H0, mux, muy)
    fine = dt / 32  # RK4's error here is ~1e-9
    Ex, Ey = pulse(fine)
    final = run(H, psi0, Ex, Ey, fine, rtol=1e-11, atol=1e-13,
                interaction=interaction).final[0]
    rk4 = _engine.propagate_rk4(H, psi0[None], np.stack([Ex, Ey])[:, None], dt=fine,
                                save_steps=np.array([0, (len(Ex) - 1) // 2]), threads=1,
                                norm_bound=NO_GROWTH_LIMIT).final_state
    assert np.linalg.norm(final - rk4[0]) < 3e-9


def test_field_is_read_through_the_not_a_knot_spline(rng):
    # With H = -Ex(t) diag(1, -1) the relative phase of (1, 1) / sqrt 2 is 2 * the integral of
    # the field: coarse, rough samples make the spline's integral differ from any other rule's.
    steps, dt = 10, 0.5
    Ex = rng.uniform(-1, 1, (3, 2 * steps + 1))
    H = prepare(sp.csr_matrix((2, 2)), sp.csr_matrix(SIGMA_Z), sp.csr_matrix((2, 2)))
    psi0 = np.array([1, 1]) / np.sqrt(2)
    final = run(H, psi0, Ex, np.zeros_like(Ex), dt, rtol=1e-12, atol=1e-14).final
    t = np.arange(2 * steps + 1) * dt / 2
    integral = CubicSpline(t, Ex, axis=1, bc_type="not-a-knot").integrate(0, t[-1])
    phase = np.angle(final[:, 0] / final[:, 1])
    assert np.allclose(phase, np.angle(np.exp(2j * integral)), atol=1e-9)
    trapezoid = np.sum((Ex[:, 1:] + Ex[:, :-1]) / 2, axis=1) * dt / 2
    assert np.all(np.abs(integral - trapezoid) > 1e-4)


@both_pictures
def test_rabi_oscillation_at_every_save_point(interaction):
    # H = (delta / 2) sigma_z - E mu sigma_x: P_excited = W^2 / (W^2 + delta^2) sin^2(R t / 2),
    # W = 2 E mu, R = sqrt(W^2 + delta^2).
    delta, mu, E, steps, dt = 0.3, 0.5, 0.8, 300, 0.1
    H = prepare(sp.csr_matrix(delta / 2 * SIGMA_Z), sp.csr_matrix(mu * SIGMA_X),
                sp.csr_matrix((2, 2)))
    result = run(H, np.array([1, 0]), np.full(2 * steps + 1, E), np.zeros(2 * steps + 1), dt,
                 save_every=7, store_states=True, observables=[sparse_operator(SIGMA_Z)],
                 rtol=1e-10, atol=1e-12, interaction=interaction)
    W = 2 * E * mu
    R = np.hypot(W, delta)
    excited = W**2 / R**2 * np.sin(R * result.times / 2) ** 2
    assert len(result.times) == 44  # steps 0, 7, ..., 294 and 300
    assert np.allclose(np.abs(result.states[0, :, 1]) ** 2, excited, atol=1e-9, rtol=0)
    assert np.allclose(result.expect[0][0], 1 - 2 * excited, atol=2e-9, rtol=0)
    assert np.allclose(result.norms, 1, atol=1e-9)


def test_landau_zener_survival_for_a_batch_of_sweep_rates():
    # H(t) = (v t / 2) sigma_z + (gap / 2) sigma_x swept from -T to T: starting in |0>, the
    # system stays diabatic with probability exp(-pi gap^2 / (2 v)) (up to ~gap / (v T)).
    gap, T, steps = 1.0, 40.0, 800
    rates = np.array([0.5, 1.0, 2.0, 4.0])
    dt = 2 * T / steps
    t = np.arange(2 * steps + 1) * dt / 2 - T
    Ex = rates[:, None] * t[None, :]  # -Ex mux with mux = -sigma_z / 2 gives v t sigma_z / 2
    H = prepare(sp.csr_matrix(gap / 2 * SIGMA_X), sp.csr_matrix(-SIGMA_Z / 2),
                sp.csr_matrix((2, 2)))
    final = run(H, np.array([1, 0]), Ex, np.zeros_like(Ex), dt, rtol=1e-10, atol=1e-12).final
    survival = np.abs(final[:, 0]) ** 2
    assert np.allclose(survival, np.exp(-np.pi * gap**2 / (2 * rates)), atol=0.02)


@both_pictures
def test_batch_members_match_their_single_runs(pulse_problem, rng, interaction):
    H0, mux, muy, Ex, Ey, psi0, dt = pulse_problem
    H = prepare(H0, mux, muy)
    scales = np.array([0.5, 1.0, 2.0])
    states = rng.normal(size=(3, len(psi0))) + 1j * rng.normal(size=(3, len(psi0)))
    states /= np.linalg.norm(states, axis=1, keepdims=True)
    rtol, atol = 1e-8, 1e-10
    batch = run(H, states, scales[:, None] * Ex, scales[:, None] * Ey, dt, rtol=rtol,
                atol=atol, interaction=interaction)
    stats = batch.stats
    single_steps = []
    for b in range(3):
        single = run(H, states[b], scales[b] * Ex, scales[b] * Ey, dt, rtol=rtol, atol=atol,
                     interaction=interaction)
        assert np.linalg.norm(batch.final[b] - single.final[0]) < 30 * rtol
        single_steps.append(single.stats["steps"])
    # One step sequence for the whole batch, as fine as its most demanding member needs.
    assert max(single_steps) <= stats["steps"] <= sum(single_steps)
    # Initial derivative, one probe of the initial-step guess, 11 new stages per attempt, and
    # the first stage of every accepted step but the last.
    attempts = stats["steps"] + stats["rejected_steps"]
    assert stats["h_applications"] == 2 + 11 * attempts + stats["steps"] - 1


@both_pictures
def test_results_do_not_depend_on_the_thread_count(rng, interaction):
    # Large enough for several chunks in every combination and reduction.
    n, dt, B = 300, 0.1, 5
    H0, mux, muy = (random_hermitian(rng, n, 0.01, s) for s in (1.0, 0.3, 0.3))
    psi0 = rng.normal(size=(B, n)) + 1j * rng.normal(size=(B, n))
    Ex, Ey = pulse(dt, span=4.0)
    scales = np.linspace(0.5, 1.5, B)[:, None]
    operator = sparse_operator(random_hermitian(rng, n, 0.01))
    H = prepare(H0, mux, muy)
    results = [run(H, psi0, scales * Ex, scales * Ey, dt, save_every=9, store_states=True,
                   threads=t, observables=[operator], interaction=interaction)
               for t in (1, 2)]
    one, two = results
    for name in ("final", "norms", "states", "times"):
        assert np.array_equal(getattr(one, name), getattr(two, name)), name
    assert np.array_equal(one.expect[0], two.expect[0])
    assert one.stats == two.stats


def chain_with_basis_members(rng, n, B):
    """A random chain of n levels driven along x, and B members in distinct basis states."""
    off = sp.diags(rng.uniform(0.1, 0.3, n - 1), 1)
    H0 = sp.diags(rng.uniform(-1, 1, n)) + off + off.T
    mux = sp.diags(np.full(n - 1, 0.4), 1) + sp.diags(np.full(n - 1, 0.4), -1)
    psi0 = np.zeros((B, n), dtype=complex)
    psi0[np.arange(B), rng.choice(n, B, replace=False)] = 1.0
    return prepare(H0, mux, sp.csr_matrix((n, n))), psi0


@pytest.mark.parametrize(
    ("n", "B", "fields", "interaction"),
    [(128, 20, "own", True), (128, 33, "shared", False), (1024, 20, "shared", True),
     (1024, 20, "own", False), (1024, 17, "shared", True)],
)
def test_members_stepped_in_groups_match_their_single_runs(rng, n, B, fields, interaction):
    # At 128 levels 20 members make one group on one thread and two groups of 10 on two, and
    # 33 members two groups either way (never a group of one, whose product is another
    # kernel); at 1024 levels the members go in groups of 8, shared out among the threads, and
    # of 17 members the last one joins the group before (8 + 9) on one thread. Every grouping
    # gives the same bits.
    dt, rtol = 0.1, 1e-8
    H, psi0 = chain_with_basis_members(rng, n, B)
    Ex, Ey = pulse(dt, span=4.0)
    scales = np.linspace(0.5, 2.0, B)[:, None] if fields == "own" else np.ones((1, 1))
    one, two = (run(H, psi0, scales * Ex, scales * Ey, dt, save_every=7, store_states=True,
                    threads=t, rtol=rtol, interaction=interaction) for t in (1, 2))
    for name in ("final", "norms", "states"):
        assert np.array_equal(getattr(one, name), getattr(two, name)), name
    assert one.stats == two.stats
    # Each member as accurate as a run of its own (the error norm is a mean over the
    # amplitudes, so the state's error is a few times 10 rtol either way).
    for b in (0, 9, 10, B - 1):
        scale = scales[b % len(scales)]
        exact = run(H, psi0[b], scale * Ex, scale * Ey, dt, rtol=1e-12, atol=1e-14).final[0]
        assert np.linalg.norm(one.final[b] - exact) < 100 * rtol


@both_pictures
def test_a_last_group_of_one_reads_its_own_field(rng, interaction):
    # Above ~4400 levels the members go in groups of 8: 57 members on two threads in groups
    # of 7 and 8, whose last group with a field per member must read its own members'
    # values, as a member run alone does.
    n, B, dt, rtol = 4500, 57, 0.1, 1e-8
    H, psi0 = chain_with_basis_members(rng, n, B)
    Ex, Ey = pulse(dt, span=2.0)
    scales = np.linspace(0.5, 2.0, B)[:, None]
    batch = run(H, psi0, scales * Ex, scales * Ey, dt, threads=2, rtol=rtol,
                interaction=interaction)
    for b in (0, B - 2, B - 1):
        exact = run(H, psi0[b], scales[b] * Ex, scales[b] * Ey, dt, rtol=1e-12, atol=1e-14,
                    interaction=interaction).final[0]
        assert np.linalg.norm(batch.final[b] - exact) < 100 * rtol, b


SPLINE_CHILD = textwrap.dedent(
    """
    import json, time
    import numpy as np
    from trelvanic import _engine
    small = np.sin(np.arange(40.0)).reshape(2, 20)
    before = _engine.spline_pieces(small)
    # 16 members of a million samples each: about a second of work in a fresh process.
    samples = np.cos(1e-3 * np.arange(1_000_001)) * np.linspace(0.5, 1.5, 16)[:, None]
    print("ready", flush=True)
    try:
        _engine.spline_pieces(samples)
        interrupted_at = None
    except KeyboardInterrupt:
        interrupted_at = time.monotonic()
    usable = bool(np.array_equal(_engine.spline_pieces(small), before))
    print(json.dumps({"interrupted_at": interrupted_at, "usable": usable}), flush=True)
    """
)


def test_ctrl_c_ends_the_spline_of_long_fields():
    # The spline of a per-member field of millions of samples is formed before the first step:
    # Ctrl-C must end that too, not wait for it.
    sent, out, err, code = interrupt_child([sys.executable, "-c", SPLINE_CHILD], "ready",
                                           delay=0.2)
    assert code == 0, err
    record = json.loads(out.strip().splitlines()[-1])
    assert record["interrupted_at"] is not None, "the spline was formed to its end"
    # Pending signals are looked at about every 0.1 s; the rest is slack for a loaded machine.
    assert record["interrupted_at"] - sent < 0.5
    assert record["usable"]


def test_interaction_picture_phases_are_exact():
    # Levels alone, no coupling: the interaction picture has nothing left to integrate, and
    # each amplitude only turns by exp(-i E t). Energies from -60 to 60 put the arguments of
    # the phases in every quadrant, up to a few thousand radians.
    E = np.linspace(-60.0, 60.0, 1001)
    n, steps, dt = len(E), 400, 0.1
    H = prepare(sp.diags(E), sp.csr_matrix((n, n)), sp.csr_matrix((n, n)))
    psi0 = np.exp(1j * np.linspace(0, 6, n)) / np.sqrt(n)
    result = run(H, psi0, np.zeros(2 * steps + 1), np.zeros(2 * steps + 1), dt,
                 save_every=100, store_states=True, interaction=True)
    expected = psi0 * np.exp(-1j * np.outer(result.times, E))
    # Rounding of E t itself is 1e-16 of a few thousand; the phases add a few ulps.
    assert np.abs(result.states[0] - expected).max() < 1e-12 / np.sqrt(n)
    # The error estimate vanishes: the steps grow as fast as allowed, and none is rejected.
    assert result.stats["rejected_steps"] == 0 and result.stats["steps"] < 20
    # Arguments beyond 2^50, where the fast argument reduction no longer holds, still turn the
    # amplitudes without changing their moduli.
    huge = prepare(sp.diags([1e13, -3e13]), sp.csr_matrix((2, 2)), sp.csr_matrix((2, 2)))
    final = run(huge, np.array([0.6, 0.8j]), np.zeros(2001), np.zeros(2001), 1.0,
                interaction=True).final[0]
    assert np.allclose(np.abs(final), [0.6, 0.8], rtol=1e-14, atol=0)


def test_interaction_picture_takes_fewer_steps_for_widely_spread_levels(rng):
    # Levels spread over 0 .. 40 with weak, slow couplings: integrated, the fast phases force
    # small steps; in the interaction picture only the couplings set the step.
    n, dt = 40, 0.1
    off = sp.diags(rng.uniform(0.05, 0.1, n - 1), 1)
    H = prepare(sp.diags(np.linspace(0, 40, n)) + 0.1 * (off + off.T), off + off.T,
                sp.csr_matrix((n, n)))
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    psi0 /= np.linalg.norm(psi0)
    Ex, Ey = pulse(dt)
    reference = run(H, psi0, Ex, Ey, dt, rtol=1e-13, atol=1e-15).final[0]
    plain, rotating = (run(H, psi0, Ex, Ey, dt, rtol=1e-8, atol=1e-10, interaction=ip)
                       for ip in (False, True))
    for result in (plain, rotating):
        assert np.linalg.norm(result.final[0] - reference) < 1e-6
    assert rotating.stats["steps"] * 4 < plain.stats["steps"], (plain.stats, rotating.stats)


@pytest.mark.parametrize("limit", [np.inf, 1e-2])
def test_a_zero_member_runs_under_any_norm_bound(limit):
    # Without a bound (a non-Hermitian H) the growth check must not turn 0 * inf into NaN.
    psi0 = np.array([[0.0, 0.0], [0.6, 0.8j]])
    H = prepare(sp.csr_matrix(SIGMA_Z), sp.csr_matrix(SIGMA_X), sp.csr_matrix((2, 2)))
    result = run(H, psi0, np.full(41, 0.3), np.zeros(41), 0.1, norm_bound=limit)
    assert np.array_equal(result.final[0], [0, 0])
    assert np.isclose(np.linalg.norm(result.final[1]), 1)


def test_no_steps_returns_the_initial_state(rng):
    psi0 = np.array([[0.6, 0.8j]])
    H = prepare(sp.csr_matrix(SIGMA_Z), sp.csr_matrix(SIGMA_X), sp.csr_matrix((2, 2)))
    result = run(H, psi0, np.zeros(1), np.zeros(1), 0.1, store_states=True)
    assert np.array_equal(result.final, psi0)
    assert np.array_equal(result.states, psi0[:, None])
    assert np.allclose(result.norms, 1)
    assert result.stats == {"steps": 0, "rejected_steps": 0, "h_applications": 0}


@given(
    members=st.tuples(st.integers(0, 3), st.integers(0, 3), st.integers(0, 3)),
    pieces=st.tuples(st.integers(-1, 4), st.integers(-1, 4)),
    times=st.sampled_from(["valid", "late start", "unordered", "infinite", "empty", "2-D"]),
)
def test_mismatched_arguments_raise_or_run(members, pieces, times):
    # Argument arrays of every shape: the call raises ValueError or returns arrays of the batch.
    n, h = 3, 0.1
    H = prepare(sp.diags([1.0, 0.0, -1.0]), sp.eye(n, k=1) + sp.eye(n, k=-1),
                sp.csr_matrix((n, n)))
    Bs, Bx, By = members
    psi0 = np.ones((Bs, n), dtype=complex)
    # Samples of the two controls that differ in shape stand for a wrong number of controls.
    matching = (Bx, pieces[0]) == (By, pieces[1])
    samples = np.zeros((2 if matching else 3, Bx, pieces[0] + 1))
    end = max(pieces[0], 0) * h
    save_times = {
        "valid": np.array([0.0, end / 2, end])[: 1 + 2 * (pieces[0] > 0)],
        "late start": np.array([h, end + h]),
        "unordered": np.array([0.0, end, end / 2]),
        "infinite": np.array([0.0, np.inf]),
        "empty": np.zeros(0),
        "2-D": np.zeros((1, 1)),
    }[times]
    try:
        r = _engine.propagate_dop853(H, psi0, samples, sample_spacing=h, save_times=save_times,
                                     t_end=end, threads=1, norm_bound=1e-6, rtol=1e-8,
                                     atol=1e-10)
        final, norms = r.final_state, r.norms
    except ValueError as error:
        assert str(error)
        return
    B = max(Bs, Bx)
    assert final.shape == (B, n) and norms.shape == (B, len(save_times))
    assert np.allclose(norms, np.sqrt(n))


@pytest.mark.parametrize(
    ("scale", "rtol", "atol"),
    [(1e17, 1e-8, 1e-10), (1.0, 1e-300, 1e-300)],
    ids=["too-fast-dynamics", "tolerance-below-rounding"],
)
def test_unreachable_tolerance_raises(scale, rtol, atol):
    H = prepare(sp.csr_matrix(scale * SIGMA_Z), sp.csr_matrix(SIGMA_X), sp.csr_matrix((2, 2)))
    with pytest.raises(_engine.StepSizeUnderflow) as error:
        run(H, np.array([0.6, 0.8]), np.full(21, 0.5), np.zeros(21), 0.1, rtol=rtol,
            atol=atol)
    facts = error.value
    assert (facts.rtol, facts.atol, facts.step_limited) == (rtol, atol, False)
    assert 0 <= facts.time < 1.0 and not facts.step >= 1e-10  # also a NaN step


def test_norm_growth_raises():
    # A non-Hermitian H0 with gain: the norm grows by exp(t), well past the limit.
    H = prepare(sp.csr_matrix(np.diag([0.5j, 1.0])), sp.csr_matrix(SIGMA_X),
                sp.csr_matrix((2, 2)))
    with pytest.raises(_engine.NormOutOfBounds) as error:
        run(H, np.array([1.0, 0.0]), np.zeros(41), np.zeros(41), 0.1)
    facts = error.value
    assert facts.member == 0 and facts.initial_norm == 1.0 and 0 < facts.time <= 2.0
    assert facts.bound == pytest.approx(1 + NO_GROWTH_LIMIT) and facts.norm > facts.bound


def test_sigint_interrupts_a_long_run_in_a_child():
    child = textwrap.dedent(
        """
        import signal, sys, time
        import numpy as np, scipy.sparse as sp
        # A process started in the background inherits SIGINT ignored; take Python's handler.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        sys.path.insert(0, sys.argv[1])
        from test_adaptive_native import prepare, run
        n, steps = 2000, 200000
        H0 = sp.diags(np.linspace(-1, 1, n)) + sp.eye(n, k=1) + sp.eye(n, k=-1)
        H = prepare(H0, sp.eye(n, k=1) + sp.eye(n, k=-1), sp.csr_matrix((n, n)))
        field = np.sin(0.3 * np.arange(2 * steps + 1))
        print("ready", flush=True)
        start = time.monotonic()
        try:
            run(H, np.ones(n) / np.sqrt(n), field, field, 0.1, rtol=1e-12, atol=1e-14)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start, flush=True)
        final = run(H, np.ones(n) / np.sqrt(n), field[:21], field[:21], 0.1).final
        print("usable", np.isfinite(final).all(), flush=True)
        """
    )
    with subprocess.Popen([sys.executable, "-c", child, os.path.dirname(__file__)],
                          stdout=subprocess.PIPE, text=True) as proc:
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(1.5)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            line = proc.stdout.readline().split()
            latency = time.monotonic() - sent
            assert line[0] == "interrupted", line
            assert latency < 1.0
            assert proc.stdout.readline().split() == ["usable", "True"]
        finally:
            proc.kill()
