"""trelvanic.Hamiltonian.propagate: batching forms, save points, observables, weights, threads,
the interpreter lock, Ctrl-C and the stability guard."""

import os
import re
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp
from _trelvanic import trelvane_eigen
from helpers import oracle
from helpers.child_process import interrupt_child
from helpers.problems import random_hermitian, random_problem

import trelvanic
from trelvanic import molecules, pulses, units

DT = 0.05


@pytest.fixture
def problem(rng):
    return random_problem(rng, n=7, length=21)


def batch(rng, problem, members=3):
    """Per-member states and fields around a base problem."""
    H0, mux, muy, Ex, Ey, psi0 = problem
    states = rng.normal(size=(members, len(psi0))) + 1j * rng.normal(size=(members, len(psi0)))
    states /= np.linalg.norm(states, axis=1, keepdims=True)
    scales = np.linspace(0.5, 1.5, members)[:, None]
    return states, Ex * scales, Ey * scales[::-1]


FORMS = {
    # name: which of psi0, Ex, Ey carry the member axis
    "single": (False, False, False),
    "states": (True, False, False),
    "fields": (False, True, True),
    "Ex only": (False, True, False),
    "pairs": (True, True, True),
}


@pytest.mark.parametrize("form", FORMS, ids=list(FORMS))
def test_members_equal_single_runs_and_oracle(rng, problem, form):
    H0, mux, muy, Ex, Ey, psi0 = problem
    states, Exs, Eys = batch(rng, problem)
    flags = FORMS[form]
    args = [
        a if f else b for f, a, b in zip(flags, (states, Exs, Eys), (psi0, Ex, Ey), strict=True)
    ]
    res = trelvanic.Hamiltonian(H0, mux, muy).propagate(*args, DT, save_every=3, store_states=True)
    batched = any(flags)
    assert res.batched is batched
    members = 3 if batched else 1
    assert res.final_state.shape == ((members, 7) if batched else (7,))
    full = [np.broadcast_to(a, (members,) + np.shape(a)[-1:]) for a in args]
    expected = oracle.ensemble(H0, mux, muy, *full, DT, set(res.save_steps.tolist()))
    states_out = res.states if batched else res.states[None]
    np.testing.assert_allclose(states_out, expected, rtol=1e-12, atol=1e-13)
    for b in range(members):
        single = trelvane_eigen(
            H0, mux, muy, full[1][b], full[2][b], full[0][b], DT, False, 1, False
        )
        np.testing.assert_allclose(states_out[b, -1], single[0], rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(res.norm, np.linalg.norm(res.states, axis=-1), rtol=1e-13)


@pytest.mark.parametrize(
    "samples, save_every, steps",
    [
        (1, None, [0]),
        (21, None, [0, 10]),
        (21, 1, list(range(11))),
        (21, 3, [0, 3, 6, 9, 10]),
        (21, 10, [0, 10]),
        (21, 25, [0, 10]),
        (3, 2, [0, 1]),
    ],
    ids=["no steps", "ends", "every step", "every 3rd", "every 10th", "beyond the end", "one step"],
)
def test_save_points(problem, samples, save_every, steps):
    H0, mux, muy, Ex, Ey, psi0 = problem
    res = trelvanic.Hamiltonian(H0, mux, muy).propagate(
        psi0, Ex[:samples], Ey[:samples], DT, save_every=save_every, store_states=True
    )
    np.testing.assert_array_equal(res.save_steps, steps)
    np.testing.assert_array_equal(res.times, np.array(steps) * DT)
    assert res.times.dtype == np.float64
    assert res.states.shape == (len(steps), 7)
    np.testing.assert_array_equal(res.states[0], psi0)
    np.testing.assert_array_equal(res.states[-1], res.final_state)
    assert res.steps == steps[-1] and res.h_applications == 4 * steps[-1]


def test_states_only_when_asked(problem):
    H0, mux, muy, Ex, Ey, psi0 = problem
    assert trelvanic.Hamiltonian(H0, mux, muy).propagate(psi0, Ex, Ey, DT).states is None


def test_observables_and_weighted_average(rng, problem):
    H0, mux, muy, Ex, Ey, psi0 = problem
    states, Exs, _ = batch(rng, problem, members=4)
    population = sp.diags(np.arange(7.0))  # Hermitian
    ladder = sp.diags(np.ones(6), 1)  # not Hermitian
    dense_mux = mux.toarray()  # a dense operator
    H = trelvanic.Hamiltonian(H0, mux, muy)
    observables = {"n": population, "a": ladder, "mux": dense_mux}
    res = H.propagate(states, Exs, Ey, DT, save_every=2, observables=observables, store_states=True)
    for name, op in observables.items():
        op = op.toarray() if sp.issparse(op) else op
        expected = np.einsum("bti,ij,btj->bt", res.states.conj(), op, res.states)
        np.testing.assert_allclose(
            res.expect[name], expected if name == "a" else expected.real, rtol=1e-12, atol=1e-14
        )
    assert res.expect["n"].dtype == np.float64 and res.expect["a"].dtype == np.complex128
    weights = np.array([1.0, 2.0, 0.0, 5.0])
    averaged = H.propagate(
        states, Exs, Ey, DT, save_every=2, observables=observables, weights=weights
    )
    for name in observables:
        np.testing.assert_allclose(
            averaged.expect[name], weights @ res.expect[name] / weights.sum(), rtol=1e-12
        )
        assert averaged.expect[name].shape == res.times.shape
    np.testing.assert_allclose(averaged.weights, weights / 8)


@pytest.mark.parametrize(
    "scale", [1.5e308 / 4, 1e-300, 5e-324], ids=["sum overflows", "tiny", "subnormal"]
)
def test_weighted_average_of_extreme_weights(rng, problem, scale):
    H0, mux, muy, Ex, Ey, psi0 = problem
    states, Exs, _ = batch(rng, problem, members=4)
    H = trelvanic.Hamiltonian(H0, mux, muy)
    ratios = np.array([1.0, 2.0, 0.0, 4.0])  # powers of two: scale·ratios is exact
    run = dict(save_every=2, observables={"n": sp.diags(np.arange(7.0))})
    plain = H.propagate(states, Exs, Ey, DT, weights=ratios, **run)
    extreme = H.propagate(states, Exs, Ey, DT, weights=scale * ratios, **run)
    np.testing.assert_allclose(extreme.expect["n"], plain.expect["n"], rtol=1e-14)
    np.testing.assert_allclose(extreme.weights, ratios / 7, rtol=1e-15)


@pytest.mark.parametrize(("n", "members"), [(300, 17), (256, 129)])
def test_results_identical_for_every_thread_count(rng, n, members):
    # 129 members: one thread's member groups of 128 would leave a last member on its own,
    # with kernels of its own.
    H0, mux, muy, Ex, Ey, _ = random_problem(rng, n=n, length=41, density=0.05)
    psi = rng.normal(size=(members, n)) + 0j
    H = trelvanic.Hamiltonian(H0, mux, muy)
    runs = [
        H.propagate(psi, Ex, Ey, 0.01, save_every=4, observables={"H0": H0}, threads=t)
        for t in (1, 2, 3)
    ]
    for other in runs[1:]:
        np.testing.assert_array_equal(other.final_state, runs[0].final_state)
        np.testing.assert_array_equal(other.norm, runs[0].norm)
        np.testing.assert_array_equal(other.expect["H0"], runs[0].expect["H0"])


def test_a_huge_thread_count_is_lowered_to_the_cpus(rng):
    tasks = "/proc/self/task"
    if not os.path.isdir(tasks):
        pytest.skip("counts this process's threads in /proc")
    H0, mux, muy, Ex, Ey, psi0 = random_problem(rng, n=50, length=21)
    H = trelvanic.Hamiltonian(H0, mux, muy)
    psi = np.tile(psi0, (1000, 1))
    before = len(os.listdir(tasks))
    huge = H.propagate(psi, Ex, Ey, 0.01, threads=10**6)
    # Taken as asked, the engine would start a thread for each of its 26 member groups.
    assert len(os.listdir(tasks)) <= before + os.cpu_count()
    np.testing.assert_array_equal(huge.final_state, H.propagate(psi, Ex, Ey, 0.01).final_state)


def long_run(rng, n=400, steps=4000):
    H0 = random_hermitian(rng, n, density=0.05)
    mux = random_hermitian(rng, n, density=0.05, scale=0.1)
    t = np.arange(2 * steps + 1)
    Ex = 0.1 * np.cos(0.01 * t)
    return trelvanic.Hamiltonian(H0, mux, 0 * mux), np.eye(n)[:16] + 0j, Ex, 0 * Ex


def test_stepping_releases_the_interpreter_lock(rng):
    H, psi, Ex, Ey = long_run(rng)
    done = threading.Event()
    worker = threading.Thread(
        target=lambda: (H.propagate(psi, Ex, Ey, 0.01, threads=1), done.set())
    )
    wakeups = 0
    worker.start()
    while not done.is_set():
        time.sleep(0.005)
        wakeups += 1
    worker.join()
    # A lock held for the whole run would let this thread in only at the engine's progress
    # checks (about ten per second), not every few milliseconds.
    assert wakeups >= 40


CTRL_C_CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_propagate import long_run
    import trelvanic
    H, psi, Ex, Ey = long_run(np.random.default_rng(1), steps=400000)
    print("ready", flush=True)
    try:
        H.propagate(psi, Ex, Ey, 0.01, threads=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    small = H.propagate(psi[:2], Ex[:21], Ey[:21], 0.01)
    again = H.propagate(psi[:2], Ex[:21], Ey[:21], 0.01)
    print("usable", bool(np.array_equal(small.final_state, again.final_state)), flush=True)
    """
)


def test_ctrl_c_interrupts_a_long_run():
    code = CTRL_C_CHILD.format(tests=os.path.dirname(__file__))
    sent, out, err, _ = interrupt_child([sys.executable, "-c", code], "ready")
    lines = out.split("\n")
    word, caught = lines[0].split()
    assert word == "interrupted"
    assert float(caught) - sent < 1.0
    assert lines[1] == "usable True"


def test_unstable_step_refused_with_the_largest_stable_dt():
    H = trelvanic.Hamiltonian(
        sp.diags([0.0, 10.0]), sp.csr_array([[0, 0.1], [0.1, 0]]), sp.csr_array((2, 2))
    )
    field = np.zeros(201)
    with pytest.raises(ValueError, match=r"dt = 0\.5 is unstable.*use dt ≤ 0\.2828"):
        H.propagate([1, 0], field, field, 0.5)


def test_growing_norm_stops_the_run_naming_the_step():
    # An all-ones coupling (‖mux‖ = 8) makes every step unstable but the field is off at the
    # first sample, where H(t) = 0: stable there, so the guard can only warn.
    H = trelvanic.Hamiltonian(np.zeros((8, 8)), np.ones((8, 8)), np.zeros((8, 8)))
    field = np.ones(2 * 2000 + 1)
    field[0] = 0.0
    with pytest.warns(trelvanic.StabilityWarning, match="may be unstable"):
        with pytest.raises(FloatingPointError, match=r"at step \d+"):
            H.propagate(np.ones(8) / np.sqrt(8), field, 0 * field, 0.4)


@pytest.mark.parametrize("dt, steps", [(1.0, 2), (2.5, 10)])
def test_damping_inside_the_stability_region_warns_with_a_dt_that_keeps_the_norm(dt, steps):
    # dt·E = 1 and 2.5 lie inside RK4's stability bound 2√2, where a step keeps
    # |R|² = 1 − z⁶/72 + z⁸/576 of the upper level's squared norm: a stable run that is
    # inaccurate. It completes with that norm and a warning naming the member and dt, and
    # steps of the dt it proposes lose less than 1e-6 over the same time.
    H = trelvanic.Hamiltonian(sp.diags([0.0, 1.0]), sp.csr_array((2, 2)), sp.csr_array((2, 2)))
    psi0 = np.eye(2)
    field = np.zeros(2 * steps + 1)
    with pytest.warns(trelvanic.StabilityWarning, match=rf"of member 1 .*dt = {dt:g} is stable"):
        res = H.propagate(psi0, field, field, dt)
    with pytest.warns(trelvanic.StabilityWarning, match="norm over the run") as caught:
        H.propagate(psi0[1], field, field, dt)
    kept = (1 - dt**6 / 72 + dt**8 / 576) ** steps
    np.testing.assert_allclose(res.norm[:, -1], [1, np.sqrt(kept)], rtol=1e-12)
    proposed = float(re.search(r"dt ≤ ([\d.e+-]+)", str(caught[0].message))[1])
    finer = int(np.ceil(steps * dt / proposed))
    again = H.propagate(psi0, np.zeros(2 * finer + 1), np.zeros(2 * finer + 1), steps * dt / finer)
    assert np.all(1 - again.norm[:, -1] < 1e-6)


@pytest.mark.parametrize(("scale", "method"), [(1e-20, "rk4"), (1e-150, "dop853"),
                                               (1e-150, "dop853_interaction")])
def test_scale_invariance_without_threshold(rng, scale, method):
    """A problem in SI-like units (entries ~1e-20) gives the dynamics of the scaled problem,
    down to steps far below any physical time scale."""
    H0, mux, muy, Ex, Ey, psi0 = random_problem(rng, n=6)
    scaled = trelvanic.Hamiltonian(H0 / scale, mux / scale, muy / scale)
    res = scaled.propagate(psi0, Ex, Ey, DT * scale, method=method)
    plain = trelvanic.Hamiltonian(H0, mux, muy).propagate(psi0, Ex, Ey, DT, method=method)
    # RK4 takes the same steps; an adaptive method may choose others, within its tolerance.
    tolerance = 1e-12 if method == "rk4" else 1e-6
    np.testing.assert_allclose(res.final_state, plain.final_state, rtol=0, atol=tolerance)
    assert scaled.nnz == trelvanic.Hamiltonian(H0, mux, muy).nnz


@pytest.mark.parametrize("method", ["rk4", "dop853", "dop853_interaction"])
@pytest.mark.parametrize("blocks", [False, True])
def test_progress_bar_counts_simulated_time_in_fs(method, blocks, capsys):
    """From 0 to the run's length in fs, whichever steps the method takes, and with symmetry
    blocks (one engine call per block, each its share)."""
    rotor = molecules.LinearRotor(B=0.01, jmax=3, dipole=1.0)
    # Members of one M each (a block per M), or one superposition of every level (one call).
    psi0 = (np.eye(rotor.dimension)[rotor.J <= 1] if blocks
            else np.ones((1, rotor.dimension)) / np.sqrt(rotor.dimension))
    G = trelvanic.ControlHamiltonian(rotor.H0, {"Ez": rotor.cos_theta})
    steps, dt = 400, 2.0
    t = pulses.half_step_times(dt, steps)
    G.propagate(psi0, {"Ez": 0.2 * np.exp(-((t - 400) / 150) ** 2)}, dt, method=method,
                progress=True)
    assert round(steps * dt / units.fs, 2) == 19.35
    shown = capsys.readouterr().err.split("\r")
    assert "| 0.00/19.35 fs" in shown[1]
    assert "100%" in shown[-1] and "| 19.35/19.35 fs" in shown[-1]


def smooth_pulse(steps, dt, amplitude=0.3):
    t = np.arange(2 * steps + 1) * dt / 2
    envelope = amplitude * np.exp(-(((t - t[-1] / 2) / (t[-1] / 6)) ** 2))
    return envelope * np.cos(1.3 * t), envelope * np.sin(1.3 * t)


@pytest.mark.parametrize("method", ["dop853", "dop853_interaction"])
@pytest.mark.parametrize("form", ["single", "states", "fields"])
def test_adaptive_method_agrees_with_fine_rk4(rng, form, method):
    H0, mux, muy, *_ = random_problem(rng, n=8)
    H = trelvanic.Hamiltonian(H0, mux, muy)
    psi = np.eye(8)[:3] + 0j
    scales = np.array([[0.5], [1.0], [1.5]])

    def arguments(steps, dt):
        Ex, Ey = smooth_pulse(steps, dt)
        if form == "fields":
            return psi[0], Ex * scales, Ey * scales
        return (psi if form == "states" else psi[0]), Ex, Ey

    adaptive = H.propagate(*arguments(400, 0.05), 0.05, method=method, rtol=1e-10,
                           atol=1e-12, save_every=40, store_states=True)  # fmt: skip
    assert adaptive.method == method and adaptive.batched is (form != "single")
    assert adaptive.save_steps.tolist() == list(range(0, 401, 40))
    np.testing.assert_allclose(adaptive.times, adaptive.save_steps * 0.05)
    assert 0 < adaptive.steps < 400 and adaptive.h_applications >= 11 * adaptive.steps
    np.testing.assert_array_equal(adaptive.states[..., -1, :], adaptive.final_state)
    # The pulse sampled 8 times more finely, through RK4 with an 8 times smaller step.
    reference = H.propagate(*arguments(3200, 0.05 / 8), 0.05 / 8)
    np.testing.assert_allclose(adaptive.final_state, reference.final_state, atol=1e-6)
