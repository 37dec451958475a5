"""Gradients of objectives of a run by the RK4 adjoint, against finite differences of the
numbers propagate returns, and the laws a gradient must obey."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp
from helpers.child_process import interrupt_child
from helpers.problems import random_hermitian

import trelvanic
from trelvanic import objectives

DT = 0.05
N = 6
STEPS = 30
L = 2 * STEPS + 1


def smooth_controls(rng, members=None, count=1):
    """Smooth random controls (a few sines): a field that jumps between samples makes RK4's
    norm drift, which a test of gradients does not need."""
    t = np.linspace(0, 1, L)
    shape = (count,) if members is None else (count, members)
    amplitudes = rng.uniform(-1, 1, shape + (3,))
    return np.einsum("...m,ml->...l", amplitudes, np.sin(np.pi * np.outer([1, 2, 3], t)))


@pytest.fixture
def system(rng):
    H0 = random_hermitian(rng, N, 0.5)
    couplings = {name: random_hermitian(rng, N, 0.5, 0.4) for name in ("a", "b", "c")}
    O = random_hermitian(rng, N, 0.5)
    target = rng.normal(size=N) + 1j * rng.normal(size=N)
    return H0, couplings, O, target / np.linalg.norm(target)


def states(rng, members):
    psi = rng.normal(size=(members, N)) + 1j * rng.normal(size=(members, N))
    return psi / np.linalg.norm(psi, axis=1, keepdims=True)


def measured(G, psi0, controls, O, target, weights, window):
    """The objective of the case from propagate's own results."""
    res = G.propagate(psi0, controls, DT, observables={"O": O}, save_every=1, weights=weights,
                      store_states=True)
    final = res.final_state.reshape(-1, N)
    members = final.shape[0]
    w = np.full(members, 1 / members) if weights is None else np.asarray(weights) / np.sum(weights)
    expect = res.expect["O"]
    if weights is None and expect.ndim == 2:
        expect = expect.mean(axis=0)
    overlap = w @ np.abs(final @ target.conj()) ** 2
    first, last = window
    average = np.trapezoid(expect[first:last + 1], dx=1.0) / (last - first)
    a = controls["a"]
    fluence = (w @ np.sum(a**2, axis=1) if a.ndim == 2 else np.sum(a**2)) * DT / 2
    return expect[-1] + 0.7 * overlap - 0.3 * average + 0.05 * fluence


CASES = {
    # name: controls, which are batched, members, whether psi0 is batched, weights
    "one shared control": (("a",), (), 1, False, None),
    "two batched controls, weights": (("a", "b"), ("a", "b"), 3, True, [1.0, 2.0, 0.5]),
    "three controls, one batched, shared state": (("a", "b", "c"), ("a",), 4, False, None),
    "shared controls, batched states, weights": (("a", "b"), (), 3, True, [0.2, 0.3, 0.5]),
}


@pytest.mark.parametrize("case", CASES)
def test_gradient_matches_finite_differences_of_propagate(rng, system, case):
    H0, couplings, O, target = system
    names, batched, members, states_batched, weights = CASES[case]
    G = trelvanic.ControlHamiltonian(H0, {k: couplings[k] for k in names})
    controls = {k: smooth_controls(rng, members if k in batched else None)[0] for k in names}
    psi0 = states(rng, members) if states_batched else states(rng, 1)[0]
    window = (10, 25)
    objective = (objectives.Expectation(O) + 0.7 * objectives.Overlap(target)
                 - 0.3 * objectives.TimeAverage(O, window[0] * DT, window[1] * DT)
                 + 0.05 * objectives.Fluence(["a"]))
    value, grad = G.gradient(psi0, controls, DT, objective, weights=weights)
    assert value == pytest.approx(measured(G, psi0, controls, O, target, weights, window),
                                  rel=1e-12)
    h = 1e-3
    for name in names:
        assert grad[name].shape == controls[name].shape
        flat = grad[name].reshape(-1, L)
        for row in range(flat.shape[0]):
            for j in (0, 1, L // 2, L - 2, L - 1, int(rng.integers(L))):
                up = {k: v.copy() for k, v in controls.items()}
                down = {k: v.copy() for k, v in controls.items()}
                up[name].reshape(-1, L)[row, j] += h
                down[name].reshape(-1, L)[row, j] -= h
                difference = (measured(G, psi0, up, O, target, weights, window)
                              - measured(G, psi0, down, O, target, weights, window)) / (2 * h)
                assert flat[row, j] == pytest.approx(difference, rel=1e-6, abs=1e-9)


def test_ensemble_gradient_is_the_weighted_sum_of_its_members(rng, system):
    H0, couplings, O, _ = system
    G = trelvanic.ControlHamiltonian(H0, {"a": couplings["a"]})
    psi0 = states(rng, 3)
    shared = smooth_controls(rng)[0]
    weights = np.array([0.5, 0.3, 0.2])
    objective = objectives.Expectation(O)
    value, grad = G.gradient(psi0, {"a": shared}, DT, objective, weights=weights)
    alone = [G.gradient(p, {"a": shared}, DT, objective) for p in psi0]
    assert value == pytest.approx(sum(w * v for w, (v, _) in zip(weights, alone)), rel=1e-13)
    np.testing.assert_allclose(grad["a"], sum(w * g["a"] for w, (_, g) in zip(weights, alone)),
                               rtol=1e-12, atol=1e-15)
    # A batched control's row is its member's gradient, times the member's weight.
    own = smooth_controls(rng, 3)[0]
    _, batched = G.gradient(psi0, {"a": own}, DT, objective, weights=weights)
    for b in range(3):
        _, single = G.gradient(psi0[b], {"a": own[b]}, DT, objective)
        np.testing.assert_allclose(batched["a"][b], weights[b] * single["a"], rtol=1e-12,
                                   atol=1e-15)


def test_hamiltonian_gradient_is_the_control_form_of_its_dipoles(rng, system):
    H0, couplings, O, target = system
    mux, muy = couplings["a"], couplings["b"]
    Ex, Ey = smooth_controls(rng, 2, count=2)
    psi0 = states(rng, 2)
    objective = objectives.Expectation(O) + objectives.Overlap(target)
    value, grad = trelvanic.Hamiltonian(H0, mux, muy).gradient(psi0, Ex, Ey, DT, objective)
    G = trelvanic.ControlHamiltonian(H0, {"Ex": -mux, "Ey": -muy})
    same_value, same = G.gradient(psi0, {"Ex": Ex, "Ey": Ey}, DT, objective)
    assert value == same_value
    assert set(grad) == {"Ex", "Ey"}
    for name in grad:
        np.testing.assert_array_equal(grad[name], same[name])


@pytest.mark.parametrize("method", ["rk4", "dop853"])
def test_gradient_bits_do_not_depend_on_the_thread_count(rng, method):
    n, members = 96, 24
    H0 = random_hermitian(rng, n, 0.05)
    G = trelvanic.ControlHamiltonian(H0, {"a": random_hermitian(rng, n, 0.05, 0.3)})
    psi0 = rng.normal(size=(members, n)) + 0j
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    for controls in ({"a": smooth_controls(rng)[0]}, {"a": smooth_controls(rng, members)[0]}):
        runs = [G.gradient(psi0, controls, DT, objectives.Expectation(H0), threads=t,
                           method=method) for t in (1, 2, 4)]
        for value, grad in runs[1:]:
            assert value == runs[0][0]
            np.testing.assert_array_equal(grad["a"], runs[0][1]["a"])


def test_members_in_groups_of_their_own_give_each_member_its_gradient(rng):
    # 40 members of 1024 amplitudes go through the adjoint in several groups: each batched
    # row is the member's own gradient, the shared field's the weighted sum, for any threads.
    n, members = 1024, 40
    band = sp.diags([np.ones(n - 1), np.ones(n - 1)], [-1, 1])
    G = trelvanic.ControlHamiltonian(sp.diags(np.linspace(0, 2, n)), {"a": 0.3 * band})
    psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    objective = objectives.Expectation(sp.diags(np.linspace(-1, 1, n)))
    own = smooth_controls(rng, members)[0]
    weights = rng.uniform(0.5, 1.5, members)
    w = weights / weights.sum()
    runs = [G.gradient(psi0, {"a": own}, DT, objective, weights=weights, threads=t)
            for t in (1, 3)]
    np.testing.assert_array_equal(runs[0][1]["a"], runs[1][1]["a"])
    for b in (0, 17, 39):
        _, alone = G.gradient(psi0[b], {"a": own[b]}, DT, objective)
        np.testing.assert_allclose(runs[0][1]["a"][b], w[b] * alone["a"], rtol=1e-10,
                                   atol=1e-16)
    shared = own[0]
    _, together = G.gradient(psi0, {"a": shared}, DT, objective, weights=weights)
    alone = [G.gradient(p, {"a": shared}, DT, objective)[1]["a"] for p in psi0]
    np.testing.assert_allclose(together["a"], np.einsum("b,bl->l", w, alone), rtol=1e-10,
                               atol=1e-15)


def test_time_average_is_the_trapezoidal_mean_over_the_window(rng, system):
    H0, couplings, O, _ = system
    G = trelvanic.ControlHamiltonian(H0, {"a": couplings["a"]})
    psi0 = states(rng, 1)[0]
    controls = {"a": smooth_controls(rng)[0]}
    expect = G.propagate(psi0, controls, DT, observables={"O": O}, save_every=1).expect["O"]
    # The window's ends between grid times: the grid times inside it count.
    value, _ = G.gradient(psi0, controls, DT, objectives.TimeAverage(O, 4.5 * DT, 12.2 * DT))
    assert value == pytest.approx(np.trapezoid(expect[5:13]) / 7, rel=1e-12)
    single, _ = G.gradient(psi0, controls, DT, objectives.TimeAverage(O, 3 * DT, 3.4 * DT))
    assert single == pytest.approx(expect[3], rel=1e-12)


def test_objectives_add_and_scale(rng, system):
    H0, couplings, O, target = system
    G = trelvanic.ControlHamiltonian(H0, {"a": couplings["a"]})
    psi0, controls = states(rng, 1)[0], {"a": smooth_controls(rng)[0]}
    e, ge = G.gradient(psi0, controls, DT, objectives.Expectation(O))
    o, go = G.gradient(psi0, controls, DT, objectives.Overlap(target))
    total = sum([2 * objectives.Expectation(O), -objectives.Overlap(target) / 4])
    t, gt = G.gradient(psi0, controls, DT, total)
    assert t == pytest.approx(2 * e - o / 4, rel=1e-13)
    np.testing.assert_allclose(gt["a"], 2 * ge["a"] - go["a"] / 4, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    ("u", "lo", "hi", "penalty"),
    [
        (np.array([0.0, 2.0, -3.0]), -1.0, 1.0, (1.0 + 4.0) * DT / 2),
        (np.array([0.5, -0.5, 0.0]), -1.0, 1.0, 0.0),
        (np.array([5.0, -5.0, 0.0]), None, 4.0, 1.0 * DT / 2),
    ],
)
def test_bounds_penalise_only_samples_outside(u, lo, hi, penalty):
    G = trelvanic.ControlHamiltonian(np.diag([0.0, 1.0]), {"a": np.array([[0, 1], [1, 0]])})
    value, grad = G.gradient([1, 0], {"a": u}, DT, objectives.Bounds({"a": (lo, hi)}))
    assert value == pytest.approx(penalty)
    outside = (u > hi) | (u < (-np.inf if lo is None else lo))
    assert np.all(grad["a"][~outside] == 0) and np.all(grad["a"][outside] * u[outside] > 0)


def test_bad_input_names_what_is_wrong(rng, system):
    H0, couplings, O, target = system
    G = trelvanic.ControlHamiltonian(H0, {"a": couplings["a"]})
    psi0, controls = states(rng, 1)[0], {"a": smooth_controls(rng)[0]}
    with pytest.raises(TypeError, match="objective must be"):
        G.gradient(psi0, controls, DT, O)
    with pytest.raises(ValueError, match="beyond the run's end"):
        G.gradient(psi0, controls, DT, objectives.TimeAverage(O, 0, 2 * STEPS * DT))
    with pytest.raises(ValueError, match="holds no grid time"):
        G.gradient(psi0, controls, DT, objectives.TimeAverage(O, 1.1 * DT, 1.2 * DT))
    with pytest.raises(ValueError, match="Overlap targets"):
        G.gradient(psi0, controls, DT, objectives.Overlap(np.ones(N + 1)))
    with pytest.raises(ValueError, match="names 'z'"):
        G.gradient(psi0, controls, DT, objectives.Fluence(["z"]))
    with pytest.raises(ValueError, match="controls lacks 'a'"):
        G.gradient(psi0, {"b": controls["a"]}, DT, objectives.Expectation(O))
    with pytest.raises(ValueError, match="method"):
        G.gradient(psi0, controls, DT, objectives.Expectation(O), method="euler")
    with pytest.raises(ValueError, match="Hermitian"):
        trelvanic.ControlHamiltonian(H0 * 1j, {"a": couplings["a"]}, hermitian=False).gradient(
            psi0, controls, DT, objectives.Expectation(O))


def test_a_growing_norm_stops_the_gradient_as_it_stops_propagate():
    G = trelvanic.ControlHamiltonian(np.zeros((8, 8)), {"a": np.ones((8, 8))})
    field = np.ones(2 * 2000 + 1)
    field[0] = 0.0
    with pytest.warns(trelvanic.StabilityWarning):
        with pytest.raises(FloatingPointError, match=r"at step \d+"):
            G.gradient(np.ones(8) / np.sqrt(8), {"a": field}, 0.4,
                       objectives.Expectation(np.eye(8)))


CTRL_C_CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    from test_propagate import long_run
    from trelvanic import objectives
    H, psi, Ex, Ey = long_run(np.random.default_rng(1), steps=400000)
    objective = objectives.Expectation(np.eye(psi.shape[1]))
    print("ready", flush=True)
    try:
        H.gradient(psi, Ex, Ey, 0.01, objective, method={method!r}, threads=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    small = H.gradient(psi[:2], Ex[:21], Ey[:21], 0.01, objective)
    again = H.gradient(psi[:2], Ex[:21], Ey[:21], 0.01, objective)
    print("usable", bool(np.array_equal(small[1]["Ex"], again[1]["Ex"])), flush=True)
    """
)


@pytest.mark.parametrize("method", ["rk4", "dop853"])
def test_ctrl_c_interrupts_a_long_gradient(method):
    code = CTRL_C_CHILD.format(tests=os.path.dirname(__file__), method=method)
    sent, out, err, _ = interrupt_child([sys.executable, "-c", code], "ready")
    lines = out.split("\n")
    word, caught = lines[0].split()
    assert word == "interrupted", out + err
    assert float(caught) - sent < 1.0
    assert lines[1] == "usable True"


MEMORY_CHILD = textwrap.dedent(
    """
    import numpy as np
    import scipy.sparse as sp
    import trelvanic
    from trelvanic import objectives
    n, members, samples = 512, 8, 200_001
    band = sp.diags([np.ones(n - 1), np.ones(n - 1)], [-1, 1])
    G = trelvanic.ControlHamiltonian(sp.diags(np.linspace(0, 1, n)), {"u": 0.1 * band})
    psi0 = np.zeros((members, n), complex)
    psi0[np.arange(members), np.arange(members)] = 1
    u = 0.1 * np.sin(np.linspace(0, 20, samples))
    def peak_mib():
        # This process's own peak (getrusage's survives exec and reports the parent's).
        with open("/proc/self/status") as status:
            line = next(l for l in status if l.startswith("VmHWM:"))
        return int(line.split()[1]) // 1024
    before = peak_mib()
    value, grad = G.gradient(psi0, {"u": u}, 0.01, objectives.Expectation(sp.diags(np.arange(n))))
    print(before, peak_mib(), np.isfinite(grad["u"]).all())
    """
)


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the peak from /proc")
def test_a_long_gradient_run_keeps_checkpoints_not_every_state():
    # 100,000 steps of 8 members of 512 amplitudes: every step's state would take 6.5 GB,
    # every stage's four times that.
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD], capture_output=True, text=True,
                         timeout=600, env={**os.environ, "OMP_NUM_THREADS": "2"}, check=True)
    before, after, finite = out.stdout.split()
    assert finite == "True"
    # The growth of the peak, not the peak: a sanitizer build starts several hundred MiB
    # higher (the run itself added 83 MiB in the release build, 94 MiB in the sanitizer's).
    grown = int(after) - int(before)
    assert grown < 256, f"the run raised the peak RSS by {grown} MiB (from {before} MiB)"


@pytest.mark.parametrize("method", ["dop853", "dop853_interaction"])
def test_adaptive_gradient_matches_finite_differences_to_the_tolerance(rng, system, method):
    # Through the spline: a shared and a batched control, a save point inside the run.
    H0, couplings, O, target = system
    G = trelvanic.ControlHamiltonian(H0, {"a": couplings["a"], "b": couplings["b"]})
    psi0 = states(rng, 3)
    controls = {"a": smooth_controls(rng)[0], "b": smooth_controls(rng, 3)[0]}
    weights = [1.0, 2.0, 3.0]
    tight = {"method": method, "rtol": 1e-13, "atol": 1e-15}

    def measured(controls):
        res = G.propagate(psi0, controls, DT, observables={"O": O}, weights=weights,
                          save_times=[12 * DT, STEPS * DT], **tight)
        overlap = np.abs(res.final_state @ target.conj()) ** 2 @ np.array(weights) / 6
        return res.expect["O"][0] + res.expect["O"][-1] + overlap

    objective = (objectives.TimeAverage(O, 12 * DT, 12 * DT) + objectives.Expectation(O)
                 + objectives.Overlap(target))
    value, grad = G.gradient(psi0, controls, DT, objective, weights=weights, method=method,
                             rtol=1e-12, atol=1e-14)
    assert value == pytest.approx(measured(controls), rel=1e-9)
    # The other adaptive method's gradient: the same to the tolerance, far closer than the
    # finite differences can tell.
    other = "dop853" if method == "dop853_interaction" else "dop853_interaction"
    _, same = G.gradient(psi0, controls, DT, objective, weights=weights, method=other,
                         rtol=1e-12, atol=1e-14)
    for name in grad:
        np.testing.assert_allclose(same[name], grad[name], rtol=1e-8, atol=1e-12)
    h = 1e-3
    for name, index in [("a", 0), ("a", L // 2), ("a", L - 1), ("b", (1, 7)), ("b", (2, L - 1))]:
        up = {k: v.copy() for k, v in controls.items()}
        down = {k: v.copy() for k, v in controls.items()}
        up[name][index] += h
        down[name][index] -= h
        difference = (measured(up) - measured(down)) / (2 * h)
        # The finite differences of adaptive runs carry noise of about 1e-10 in the value.
        assert grad[name][index] == pytest.approx(difference, rel=5e-5, abs=1e-8)
