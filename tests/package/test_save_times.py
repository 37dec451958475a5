"""Save points: the adaptive methods' dense output, and save_times for every method."""

import numpy as np
import pytest
import scipy.sparse as sp
from helpers.problems import random_problem

import trelvanic

DT = 0.05
STEPS = 400


def smooth_pulse(steps, dt, amplitude=0.3):
    t = np.arange(2 * steps + 1) * dt / 2
    envelope = amplitude * np.exp(-(((t - t[-1] / 2) / (t[-1] / 6)) ** 2))
    return envelope * np.cos(1.3 * t), envelope * np.sin(1.3 * t)


@pytest.fixture
def problem(rng):
    H0, mux, muy, *_ = random_problem(rng, n=8)
    # A diagonal spread of levels, so that the interaction picture has phases to handle.
    H0 = H0 + np.diag(np.linspace(0.0, 6.0, 8))
    return trelvanic.Hamiltonian(H0, mux, muy)


def arguments(form):
    """psi0, Ex, Ey of an unbatched run, a batch of states, or a batch of fields."""
    Ex, Ey = smooth_pulse(STEPS, DT)
    psi = np.eye(8)[:3] + 0j
    if form == "fields":
        scales = np.array([[0.5], [1.0], [1.5]])
        return psi[0], Ex * scales, Ey * scales
    return (psi if form == "states" else psi[0]), Ex, Ey


SAVE_PATTERNS = {
    "every grid step": dict(save_every=1),
    "every 7 steps": dict(save_every=7),
    "times between grid points": dict(save_times=np.linspace(0.3, STEPS * DT - 0.3, 53)),
    "end only": dict(save_times=[STEPS * DT]),
}


@pytest.mark.parametrize("method", ["dop853", "dop853_interaction"])
@pytest.mark.parametrize("form", ["single", "states", "fields"])
@pytest.mark.parametrize("pattern", SAVE_PATTERNS)
def test_dense_output_is_as_accurate_as_the_final_state(problem, method, form, pattern):
    psi0, Ex, Ey = arguments(form)
    options = dict(method=method, rtol=1e-7, atol=1e-9, store_states=True)
    saved = problem.propagate(psi0, Ex, Ey, DT, **SAVE_PATTERNS[pattern], **options)
    final_only = problem.propagate(psi0, Ex, Ey, DT, **options)
    # The steps do not depend on where the save points are: same steps, same final state.
    assert (saved.steps, saved.rejected_steps) == (final_only.steps, final_only.rejected_steps)
    np.testing.assert_array_equal(saved.final_state, final_only.final_state)
    # At most three more products per accepted step, for the steps that hold save points.
    assert saved.h_applications <= final_only.h_applications + 3 * saved.steps

    # Every saved state is within the run's tolerance of a far tighter run saving at the
    # same times: no worse than a small multiple of the final state's own error.
    times = saved.times
    reference = problem.propagate(psi0, Ex, Ey, DT, save_times=times, method="dop853",
                                  rtol=1e-13, atol=1e-15, store_states=True)
    error = np.abs(saved.states - reference.states).max(axis=-1)
    final_error = np.abs(saved.final_state - reference.final_state).max()
    assert error.max() <= max(5 * final_error, 1e-8)
    assert error.max() < 1e-5
    np.testing.assert_allclose(saved.norm, np.linalg.norm(saved.states, axis=-1), rtol=1e-12)


def test_dense_output_observables_match_the_saved_states(problem):
    psi0, Ex, Ey = arguments("states")
    occupation = np.diag(np.arange(8.0))
    res = problem.propagate(psi0, Ex, Ey, DT, method="dop853_interaction", save_every=3,
                            observables={"n": occupation}, store_states=True)
    expected = np.einsum("btn,n,btn->bt", res.states.conj(), np.diag(occupation), res.states).real
    np.testing.assert_allclose(res.expect["n"], expected, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("method", ["rk4", "dop853", "dop853_interaction"])
def test_save_times_on_the_grid_equal_save_every(problem, method):
    psi0, Ex, Ey = arguments("single")
    every = problem.propagate(psi0, Ex, Ey, DT, method=method, save_every=40, store_states=True)
    times = problem.propagate(psi0, Ex, Ey, DT, method=method, save_times=np.arange(11) * 40 * DT,
                              store_states=True)
    assert times.save_steps.dtype == np.int64
    np.testing.assert_array_equal(times.save_steps, every.save_steps)
    np.testing.assert_array_equal(times.states, every.states)
    np.testing.assert_array_equal(times.times, every.times)


def test_save_times_need_not_hold_the_start_or_the_end(problem):
    psi0, Ex, Ey = arguments("single")
    full = problem.propagate(psi0, Ex, Ey, DT, save_every=1, store_states=True)
    some = problem.propagate(psi0, Ex, Ey, DT, save_times=[1.0, 2.5, 7.0], store_states=True)
    np.testing.assert_array_equal(some.save_steps, [20, 50, 140])
    np.testing.assert_array_equal(some.states, full.states[[20, 50, 140]])
    np.testing.assert_array_equal(some.final_state, full.final_state)

    adaptive = problem.propagate(psi0, Ex, Ey, DT, method="dop853", save_times=[0.123, 7.7])
    np.testing.assert_array_equal(adaptive.times, [0.123, 7.7])
    np.testing.assert_allclose(adaptive.save_steps, [0.123 / DT, 7.7 / DT])


def test_norm_drift_is_measured_from_the_initial_states(problem):
    """A run saved late drifts as far as the same run saved from t = 0: the drift of each
    member is measured from its own initial norm (1 and 2 here)."""
    psi0 = np.eye(8)[:2] * [[1.0], [2.0]] + 0j
    Ex, Ey = smooth_pulse(100, 0.1)
    full = problem.propagate(psi0, Ex, Ey, 0.1, save_every=1)
    late = problem.propagate(psi0, Ex, Ey, 0.1, save_times=[5.0, 10.0])
    np.testing.assert_array_equal(late.norm, full.norm[:, [50, 100]])
    from_start = np.abs(full.norm[:, [50, 100]] - [[1.0], [2.0]])
    assert late.norm_drift == np.max(from_start) > 1e-7


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (dict(save_times=[0.0, 1.01]), r"save_times\[1\] = 1\.01 is not on the RK4 grid of "
                                       r"dt = 0\.05: the nearest grid times are 1\.0 \(step 20\) "
                                       r"and 1\.05 \(step 21\)"),
        (dict(save_times=[0.0, 0.05, 0.05 + 1e-12]), "same RK4 step 1"),
        (dict(save_times=[1.0, 0.5], method="dop853"), "increase strictly"),
        (dict(save_times=[-0.1, 1.0], method="dop853"), r"within the run, \[0, 20\.0\]"),
        (dict(save_times=[1.0, 20.5], method="dop853"), r"within the run"),
        (dict(save_times=[], method="dop853"), "empty"),
        (dict(save_times=[[1.0]], method="dop853"), "1 dimension"),
        (dict(save_times=[1.0, np.nan], method="dop853"), "non-finite"),
        (dict(save_times=[1.0], save_every=2), "save_every or save_times, not both"),
    ],
)
def test_save_times_refused(problem, options, message):
    psi0, Ex, Ey = arguments("single")
    with pytest.raises(ValueError, match=message):
        problem.propagate(psi0, Ex, Ey, DT, **options)


def sparse_members_study(rng, n, members):
    """A basis of n levels in two blocks that no term couples (even and odd rows) and two
    levels nothing reaches, members started on either block (so that each state is exactly
    zero on rows of the other), a pulse early in the run and a long field-free stretch with
    many save points per step; observables that couple the blocks, complex and Hermitian."""
    even, odd = np.arange(0, n - 2, 2), np.arange(1, n - 2, 2)
    V = sp.csr_array((n, n), dtype=complex)
    for block in (even, odd):
        size = len(block)
        coupling = sp.random(size, size, density=min(0.3, 4 / size), random_state=rng).tocoo()
        values = coupling.data * (1 + 0.5j * rng.normal(size=coupling.nnz))
        part = sp.csr_array((values, (block[coupling.row], block[coupling.col])), shape=(n, n))
        V = V + 0.2 * (part + part.conj().T)
    H = trelvanic.ControlHamiltonian(sp.diags(np.linspace(0.0, 2.0, n)), {"u": V})
    steps, dt = 800, 0.05
    t = np.arange(2 * steps + 1) * dt / 2
    controls = {"u": np.exp(-(((t - 3.0) / 0.8) ** 2)) * np.cos(2.0 * t)}
    starts = np.concatenate([even, odd])[rng.permutation(n - 2)[:members]]
    psi0 = np.eye(n, dtype=complex)[starts] * np.exp(1j * np.arange(members))[:, None]
    density = min(1.0, 8 / n)
    real = sp.random(n, n, density=density, random_state=rng)
    imaginary = sp.random(n, n, density=density, random_state=rng)
    observables = {"random": (real + 1j * imaginary).tocsr(), "hermitian": (real + real.T).tocsr()}
    return H, psi0, controls, dt, steps, observables


@pytest.mark.parametrize("method", ["rk4", "dop853", "dop853_interaction"])
# 1200 levels and 8 members: a single group whose rows the threads share.
@pytest.mark.parametrize(("levels", "members"), [(40, 1), (40, 5), (40, 37), (1200, 8)])
def test_save_points_of_members_on_parts_of_the_basis_keep_their_bits(rng, method, levels,
                                                                      members):
    H, psi0, controls, dt, steps, observables = sparse_members_study(rng, levels, members)
    if method == "rk4":
        saves = dict(save_every=3)
    else:
        saves = dict(save_times=np.linspace(0.0, steps * dt, 397), rtol=1e-8)

    def run(threads, store_states):
        return H.propagate(psi0, controls, dt, method=method, observables=observables,
                           threads=threads, store_states=store_states, **saves)

    alone = run(1, False)
    if method == "dop853_interaction":
        assert alone.steps < 100  # many save points inside each step
    # The states are kept on every row; without them the sums skip the rows where every member
    # of a group is zero, which must not change a bit, whatever the team.
    kept = run(1, True)
    for other in (kept, run(3, False), run(3, True)):
        np.testing.assert_array_equal(other.norm, alone.norm)
        for name in observables:
            np.testing.assert_array_equal(other.expect[name], alone.expect[name])
    states = kept.states
    np.testing.assert_allclose(alone.norm, np.linalg.norm(states, axis=-1), rtol=1e-13)
    for name, O in observables.items():
        applied = (O @ states.reshape(-1, levels).T).T.reshape(states.shape)
        expected = np.sum(states.conj() * applied, axis=-1)
        np.testing.assert_allclose(alone.expect[name], expected, rtol=1e-12, atol=1e-13)
