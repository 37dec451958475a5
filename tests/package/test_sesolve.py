"""trelvanic.sesolve against qutip.sesolve on the same problems, the sampling of coefficients
onto the engine's grid, refusals, and QuTiP objects where the package takes matrices and
states."""

import math
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import trelvanic

qutip = pytest.importorskip("qutip")

N = 5
TIGHT = {"rtol": 1e-10, "atol": 1e-12}
# QuTiP's dop853 at the same tolerances, with no step limit.
QUTIP_TIGHT = {**TIGHT, "method": "dop853", "nsteps": 10**7, "store_final_state": True}
# At these tolerances QuTiP's dop853 is within 1e-12 of the exact dynamics, and the engine's
# methods within 1e-9 (dop853) to 4e-8 (dop853_interaction, on <X> with an array coefficient).
AGREE = 1e-7
CENTER, WIDTH, PEAK, OMEGA = 4.0, 1.2, 0.4, 1.0

a = qutip.destroy(N)
H0 = qutip.num(N) * OMEGA
X = a + a.dag()
E_OPS = [qutip.num(N), X, a]  # a is not Hermitian: complex expectation values


def pulse(t, peak=PEAK, center=CENTER):
    return peak * np.exp(-(((t - center) / WIDTH) ** 2)) * np.cos(OMEGA * t)


def pulse_args(t, peak, center):
    return pulse(t, peak, center)


def pulse_dict(t, args):
    return pulse(t, args["peak"], args["center"])


def pulse_of_floats(t):
    """Only for one float at a time (math, not NumPy): sampled time by time."""
    return PEAK * math.exp(-(((t - CENTER) / WIDTH) ** 2)) * math.cos(OMEGA * t)


TLIST = np.linspace(0.0, 10.0, 81)
# Uneven times, denser through the pulse.
UNEVEN = np.unique(np.concatenate([np.linspace(0, 10, 31), np.linspace(2.5, 5.5, 40)]))
ARGS = {"peak": PEAK, "center": CENTER}

CASES = {
    "constant Qobj": (H0 + 0.1 * X, TLIST, None),
    "array on uneven tlist": ([H0, [X, pulse(UNEVEN)]], UNEVEN, None),
    "function f(t)": ([H0, [X, pulse]], TLIST, None),
    "function f(t, **args)": ([H0, [X, pulse_args]], TLIST, ARGS),
    "function f(t, args)": ([H0, [X, pulse_dict]], TLIST, ARGS),
    "function of floats only": ([H0, [X, pulse_of_floats]], TLIST, None),
    "QobjEvo": (qutip.QobjEvo([H0, [X, pulse_args]], args=ARGS), TLIST, None),
    "QobjEvo with new args": (
        qutip.QobjEvo([H0, [X, pulse_args]], args={"peak": 0.1, "center": 1.0}), TLIST, ARGS),
    "Coefficient": ([H0, [X, qutip.coefficient(pulse_args, args=ARGS)]], TLIST, None),
    # A constant coefficient returns one number for the whole array of times.
    "no constant part": ([[X, pulse], [H0, lambda t: 1.0]], TLIST, None),
    "two terms, shifted start": (
        [H0, [X, pulse], [1j * (a - a.dag()), lambda t: 0.2 * pulse(t + 0.5)]],
        TLIST + 3.0, None),
}


@pytest.mark.parametrize("case", CASES)
# QuTiP deprecates the f(t, args) signature, and says so for both runs.
@pytest.mark.filterwarnings("ignore:The signature f\\(t, args\\):FutureWarning")
def test_agrees_with_qutip(case):
    H, tlist, args = CASES[case]
    psi0 = qutip.basis(N, 1)
    ours = trelvanic.sesolve(H, psi0, tlist, e_ops=E_OPS, args=args, options=TIGHT)
    theirs = qutip.sesolve(H, psi0, tlist, e_ops=E_OPS, args=args, options=QUTIP_TIGHT)
    assert ours.times == list(tlist)
    assert len(ours.expect) == 3 and list(ours.e_data) == [0, 1, 2]
    for mine, reference in zip(ours.expect, theirs.expect, strict=True):
        assert mine.dtype == reference.dtype
        np.testing.assert_allclose(mine, reference, rtol=0, atol=AGREE)
    # Something happened: the pulse moved population.
    assert np.ptp(ours.expect[0]) > 1e-3
    assert ours.states == []  # e_ops given: no states unless asked for
    assert ours.final_state.dims == psi0.dims
    assert abs(ours.final_state.overlap(theirs.final_state)) == pytest.approx(1, abs=AGREE)


def test_default_method_follows_the_constant_part():
    psi0 = qutip.basis(N, 0)
    diagonal = trelvanic.sesolve([H0, [X, pulse]], psi0, TLIST, e_ops=E_OPS)
    mixed = trelvanic.sesolve([H0 + 0.1 * X, [X, pulse]], psi0, TLIST, e_ops=E_OPS)
    assert diagonal.stats["method"] == "dop853_interaction"
    assert mixed.stats["method"] == "dop853"
    # QuTiP's default tolerances (rtol 1e-6) give the dynamics to about that.
    theirs = qutip.sesolve([H0, [X, pulse]], psi0, TLIST, e_ops=E_OPS, options=QUTIP_TIGHT)
    np.testing.assert_allclose(diagonal.expect[0], theirs.expect[0], atol=1e-5)


def test_dict_e_ops_states_and_dims():
    """A tensor-product space: the states are Qobj with psi0's dims, as QuTiP's are."""
    sz, sx = qutip.sigmaz(), qutip.sigmax()
    I2, I3 = qutip.qeye(2), qutip.qeye(3)
    b = qutip.destroy(3)
    H = [qutip.tensor(sz, I3) + qutip.tensor(I2, b.dag() * b),
         [qutip.tensor(sx, b + b.dag()), lambda t: 0.3 * np.sin(t)]]
    psi0 = qutip.tensor(qutip.basis(2, 0), qutip.basis(3, 0))
    e_ops = {"sz": qutip.tensor(sz, I3), "n": qutip.tensor(I2, b.dag() * b)}
    tlist = np.linspace(0, 6, 25)
    options = {**TIGHT, "store_states": True}
    ours = trelvanic.sesolve(H, psi0, tlist, e_ops=e_ops, options=options)
    theirs = qutip.sesolve(H, psi0, tlist, e_ops=e_ops, options={**QUTIP_TIGHT, **options})
    assert list(ours.e_data) == ["sz", "n"]
    for key in e_ops:
        np.testing.assert_allclose(ours.e_data[key], theirs.e_data[key], atol=AGREE)
    assert [s.dims for s in ours.states] == [psi0.dims] * len(tlist)
    assert psi0.dims == [[2, 3], [1]]
    for mine, reference in zip(ours.states, theirs.states, strict=True):
        np.testing.assert_allclose(mine.full(), reference.full(), atol=AGREE)
    assert ours.states[-1] == ours.final_state


def test_states_stored_without_e_ops_and_normalised():
    """As QuTiP: no e_ops stores the states; normalize_output rescales to norm 1 (the engine's
    norm drifts by its tolerance), and False gives the engine's states as they are."""
    psi0 = qutip.basis(N, 0)
    loose = {"rtol": 1e-4, "atol": 1e-6}
    result = trelvanic.sesolve([H0, [X, pulse]], psi0, TLIST, options=loose)
    raw = trelvanic.sesolve([H0, [X, pulse]], psi0, TLIST,
                            options={**loose, "normalize_output": False})
    assert len(result.states) == len(TLIST)
    norms = np.array([s.norm() for s in result.states])
    raw_norms = np.array([s.norm() for s in raw.states])
    np.testing.assert_allclose(norms, 1, atol=1e-14)
    assert np.max(np.abs(raw_norms - 1)) > 1e-12
    np.testing.assert_allclose(result.states[-1].full(), raw.final_state.full() / raw_norms[-1])


def test_a_list_of_kets_runs_as_one_batch():
    kets = [qutip.basis(N, 0), (qutip.basis(N, 1) + 1j * qutip.basis(N, 2)).unit()]
    H = [H0, [X, pulse]]
    batch = trelvanic.sesolve(H, kets, TLIST, e_ops={"n": qutip.num(N)}, options=TIGHT)
    assert isinstance(batch, list) and len(batch) == 2
    for ket, member in zip(kets, batch, strict=True):
        alone = trelvanic.sesolve(H, ket, TLIST, e_ops={"n": qutip.num(N)}, options=TIGHT)
        theirs = qutip.sesolve(H, ket, TLIST, e_ops=[qutip.num(N)], options=QUTIP_TIGHT)
        np.testing.assert_allclose(member.e_data["n"], theirs.expect[0], atol=AGREE)
        # One batch shares one step sequence, so a member differs from its own run by the
        # tolerance only.
        np.testing.assert_allclose(member.e_data["n"], alone.e_data["n"], atol=AGREE)
    assert batch[0].stats["h_applications"] == batch[1].stats["h_applications"]


def test_a_pulse_shifted_in_time_gives_the_shifted_trace():
    """tlist and the pulse moved by 7: the same trace (the run starts at tlist[0])."""
    psi0 = qutip.basis(N, 0)
    here = trelvanic.sesolve([H0, [X, pulse]], psi0, TLIST, e_ops=E_OPS[:2], options=TIGHT)
    later = trelvanic.sesolve([H0, [X, lambda t: pulse(t - 7.0)]],
                              psi0, TLIST + 7.0, e_ops=E_OPS[:2], options=TIGHT)
    for mine, shifted in zip(here.expect, later.expect, strict=True):
        np.testing.assert_allclose(shifted, mine, atol=1e-9)


def test_coefficients_are_sampled_to_the_tolerance():
    """A narrow pulse in a long run refines the grid until the cubic spline of the samples
    meets the pulse to rtol; a tighter rtol asks for a finer grid."""
    psi0 = qutip.basis(N, 0)
    tlist = np.linspace(0, 40, 5)

    def narrow(t):
        return 0.5 * np.exp(-(((t - 20.0) / 0.3) ** 2))

    coarse = trelvanic.sesolve([H0, [X, narrow]], psi0, tlist, e_ops=E_OPS[:1],
                               options={"rtol": 1e-5})
    fine = trelvanic.sesolve([H0, [X, narrow]], psi0, tlist, e_ops=E_OPS[:1], options=TIGHT)
    assert fine.stats["grid_steps"] > coarse.stats["grid_steps"] >= 64
    # QuTiP's steps pass over the pulse unless they are bounded.
    theirs = qutip.sesolve([H0, [X, narrow]], psi0, tlist, e_ops=E_OPS[:1],
                           options={**QUTIP_TIGHT, "method": "vern9", "max_step": 0.05})
    np.testing.assert_allclose(fine.expect[0], theirs.expect[0], atol=AGREE)
    assert fine.expect[0][-1] > 1e-3


def test_a_coefficient_with_a_jump_warns():
    psi0 = qutip.basis(2, 0)
    with pytest.warns(UserWarning, match=r"coefficient\(s\) of H\[1\] are not smooth"):
        result = trelvanic.sesolve([qutip.sigmaz(), [qutip.sigmax(), lambda t: 0.1 * (t > 0.5)]],
                                   psi0, [0.0, 1.0], e_ops=[qutip.sigmaz()])
    assert result.stats["grid_steps"] == 2**20


def test_function_coefficients_are_called_on_arrays_when_they_can():
    calls = []

    def counted(t):
        calls.append(np.ndim(t))
        return pulse(t)

    trelvanic.sesolve([H0, [X, counted]], qutip.basis(N, 0), TLIST, e_ops=E_OPS[:1])
    # Every grid in one call, checked at three single times.
    assert calls.count(1) >= 1 and calls.count(0) <= 3 * calls.count(1)


def test_non_hermitian_h_with_hermitian_false():
    """A decaying level: -i·gamma/2 on |1>; the norm decays as QuTiP has it."""
    gamma = 0.3
    H = [H0 - 0.5j * gamma * qutip.basis(N, 1).proj(), [X, pulse]]
    psi0 = qutip.basis(N, 1)
    with pytest.raises(ValueError, match=r"H\[0\] is not Hermitian.*hermitian=False"):
        trelvanic.sesolve(H, psi0, TLIST)
    options = {**TIGHT, "normalize_output": False}
    ours = trelvanic.sesolve(H, psi0, TLIST, e_ops=[qutip.qeye(N)], options=options,
                             hermitian=False)
    theirs = qutip.sesolve(H, psi0, TLIST, e_ops=[qutip.qeye(N)],
                           options={**QUTIP_TIGHT, **options})
    np.testing.assert_allclose(ours.expect[0], theirs.expect[0], atol=AGREE)
    assert ours.expect[0][-1] < 0.5


REFUSALS = [
    ("density matrix", lambda: (H0, qutip.ket2dm(qutip.basis(N, 0)), TLIST),
     {}, TypeError, r"psi0 is a QuTiP oper.*eigenstates"),
    ("bra", lambda: (H0, qutip.basis(N, 0).dag(), TLIST), {}, TypeError, r"psi0\.dag\(\)"),
    ("array psi0", lambda: (H0, np.eye(N)[0], TLIST), {}, TypeError, "psi0 must be a QuTiP ket"),
    ("decreasing tlist", lambda: (H0, qutip.basis(N, 0), [0, 2, 1]), {}, ValueError,
     r"tlist must increase strictly, but tlist\[2\] = 1"),
    ("single time", lambda: (H0, qutip.basis(N, 0), [0.0]), {}, ValueError, "at least two"),
    ("complex coefficient", lambda: ([H0, [a, lambda t: np.exp(1j * t)]], qutip.basis(N, 0),
                                     TLIST), {"hermitian": False}, ValueError,
     r"H\[1\] takes complex values.*1j\*\(a - a\.dag\(\)\)"),
    ("array of the wrong length", lambda: ([H0, [X, np.ones(3)]], qutip.basis(N, 0), TLIST),
     {}, ValueError, r"H\[1\]\[1\] is an array of shape \(3,\)"),
    ("bad term", lambda: ([H0, [X]], qutip.basis(N, 0), TLIST), {}, TypeError,
     r"H\[1\] must be a Qobj or a pair"),
    ("dims", lambda: (H0, qutip.basis(N + 1, 0), TLIST), {}, ValueError,
     r"H acts on dims \[5\], but psi0 has dims \[6\]"),
    ("QuTiP method", lambda: (H0, qutip.basis(N, 0), TLIST), {"options": {"method": "adams"}},
     ValueError, r"options\['method'\] must be one of 'dop853_interaction', 'dop853'"),
    ("unknown option", lambda: (H0, qutip.basis(N, 0), TLIST), {"options": {"rtl": 1e-6}},
     ValueError, r"options holds 'rtl'"),
    ("function e_op", lambda: (H0, qutip.basis(N, 0), TLIST),
     {"e_ops": [lambda t, psi: 1.0]}, TypeError, r"e_ops\[0\] is a function"),
    ("e_op dims", lambda: (H0, qutip.basis(N, 0), TLIST), {"e_ops": {"p": qutip.qeye(3)}},
     ValueError, r"e_ops\['p'\] has dims"),
    ("ket as H", lambda: (qutip.basis(N, 0), qutip.basis(N, 0), TLIST), {}, TypeError,
     "H is a QuTiP ket"),
]


@pytest.mark.parametrize(("given", "error", "message"),
                         [(r[1:3], r[3], r[4]) for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_name_the_argument(given, error, message):
    arguments, keywords = given
    with pytest.raises(error, match=message):
        trelvanic.sesolve(*arguments(), **keywords)


def test_qutip_objects_everywhere_else():
    """Qobj operators and kets (and ket.full() columns) where propagate takes matrices and
    states: the same run as with the arrays."""
    n = 4
    b = qutip.destroy(n)
    H0q, Vq = qutip.num(n) * 1.0, b + b.dag()
    kets = [qutip.basis(n, 0), qutip.basis(n, 2)]
    G = trelvanic.ControlHamiltonian(H0q, {"u": Vq})
    G_arrays = trelvanic.ControlHamiltonian(sp.csr_array(H0q.full()), {"u": Vq.full()})
    assert G == G_arrays
    u = 0.2 * np.sin(np.linspace(0, 3, 61))
    observables = {"n": qutip.num(n)}
    reference = G_arrays.propagate(np.stack([k.full().ravel() for k in kets]), {"u": u}, 0.1,
                                   observables={"n": np.diag(np.arange(n))})
    for psi0 in (kets, np.stack([k.full() for k in kets])):  # a list of kets, (B, N, 1)
        batch = G.propagate(psi0, {"u": u}, 0.1, observables=observables)
        np.testing.assert_array_equal(batch.expect["n"], reference.expect["n"])
    for psi0 in (kets[1], kets[1].full()):  # a ket, (N, 1)
        one = G.propagate(psi0, {"u": u}, 0.1, observables=observables)
        np.testing.assert_array_equal(one.final_state, reference.final_state[1])
    H = trelvanic.Hamiltonian(H0q, -Vq, qutip.qzero(n))
    np.testing.assert_array_equal(
        H.propagate(kets[1], u, np.zeros_like(u), 0.1).final_state, reference.final_state[1])


@pytest.mark.parametrize(("where", "call", "message"), [
    ("state", lambda G: G.propagate(qutip.basis(3, 0).dag(), {"u": np.zeros(3)}, 0.1),
     r"psi0 is a QuTiP bra.*psi0\.dag\(\)"),
    ("density matrix", lambda G: G.propagate(qutip.ket2dm(qutip.basis(3, 0)),
                                             {"u": np.zeros(3)}, 0.1),
     r"psi0 is a QuTiP oper.*psi0\.eigenstates\(\)"),
    ("operator", lambda G: G.propagate(np.eye(3)[0], {"u": np.zeros(3)}, 0.1,
                                       observables={"p": qutip.basis(3, 0)}),
     r"observables\['p'\] is a QuTiP ket.*isoper"),
])
def test_qutip_objects_of_the_wrong_kind_are_refused(where, call, message):
    G = trelvanic.ControlHamiltonian(qutip.num(3), {"u": qutip.destroy(3) + qutip.create(3)})
    with pytest.raises(TypeError, match=message):
        call(G)


@pytest.mark.parametrize("code", [
    "import sys, trelvanic; assert 'qutip' not in sys.modules",
    # QuTiP loaded first: import trelvanic registers the integrator with it.
    "import qutip, trelvanic; assert 'trelvanic' in qutip.SESolver.avail_integrators()",
])
def test_import_never_loads_qutip_and_registers_with_a_loaded_one(code):
    out = subprocess.run([sys.executable, "-c", code + "; print('ok')"], capture_output=True,
                         text=True, check=True)
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("case", ["function f(t)", "array on uneven tlist", "constant Qobj"])
def test_qutip_sesolve_runs_on_the_engine(case):
    """qutip.sesolve with method="trelvanic": QuTiP's own solver and results, the engine's
    steps (one engine call for the whole tlist)."""
    import trelvanic.qutip_integrator  # noqa: F401

    H, tlist, args = CASES[case]
    psi0 = qutip.basis(N, 1)
    ours = qutip.sesolve(H, psi0, tlist, e_ops=E_OPS, args=args,
                         options={**TIGHT, "method": "trelvanic"})
    theirs = qutip.sesolve(H, psi0, tlist, e_ops=E_OPS, args=args, options=QUTIP_TIGHT)
    assert ours.stats["method"] == "trelvanic"
    for mine, reference in zip(ours.expect, theirs.expect, strict=True):
        np.testing.assert_allclose(mine, reference, atol=AGREE)


def test_qutip_propagator_runs_as_one_batch():
    """An operator as the initial state (the propagator): its columns are the members."""
    import trelvanic.qutip_integrator  # noqa: F401

    H = [H0, [X, pulse]]
    ours = qutip.sesolve(H, qutip.qeye(N), TLIST, options={**TIGHT, "method": "trelvanic"})
    theirs = qutip.sesolve(H, qutip.qeye(N), TLIST, options=QUTIP_TIGHT)
    assert ours.final_state.dims == theirs.final_state.dims
    np.testing.assert_allclose(ours.final_state.full(), theirs.final_state.full(), atol=AGREE)


def test_qutip_solver_steps_on_the_engine():
    """SESolver.step, one time at a time, as a run over the whole tlist."""
    import trelvanic.qutip_integrator  # noqa: F401

    solver = qutip.SESolver(qutip.QobjEvo([H0, [X, pulse]]),
                            options={**TIGHT, "method": "trelvanic"})
    solver.start(qutip.basis(N, 1), TLIST[0])
    stepped = [solver.step(t) for t in TLIST[1:]]
    whole = qutip.sesolve([H0, [X, pulse]], qutip.basis(N, 1), TLIST,
                          options={**QUTIP_TIGHT, "store_states": True}).states[1:]
    assert [abs(s.overlap(w)) for s, w in zip(stepped, whole, strict=True)] == pytest.approx(
        np.ones(len(whole)), abs=AGREE)
