"""Methods as objects: Rk4() and Dop853(...) run exactly as their names, carry and check their
own options, and count by value in a sweep's store."""

import pickle

import numpy as np
import pytest
from helpers.problems import random_problem

import trelvanic
from trelvanic.methods import Dop853, Method, Rk4, method_for

DT = 0.05
STEPS = 60


@pytest.fixture
def problem(rng):
    H0, mux, muy, *_ = random_problem(rng, n=8)
    H0 = H0 + np.diag(np.linspace(0.0, 4.0, 8))
    t = np.arange(2 * STEPS + 1) * DT / 2
    Ex = 0.3 * np.exp(-(((t - t[-1] / 2) / (t[-1] / 6)) ** 2)) * np.cos(1.3 * t)
    psi0 = np.eye(8, dtype=complex)[:3]
    return trelvanic.Hamiltonian(H0, mux, muy), psi0, Ex, 0.5 * Ex, {"mux": mux}


@pytest.mark.parametrize(
    ("method", "by_name"),
    [
        (Rk4(), dict(method="rk4")),
        (Dop853(), dict(method="dop853")),
        (Dop853(interaction_picture=True, rtol=1e-10, max_step=0.7),
         dict(method="dop853_interaction", rtol=1e-10, max_step=0.7)),
    ],
)
def test_an_object_runs_bit_for_bit_as_its_name(problem, method, by_name):
    H, psi0, Ex, Ey, observables = problem
    got = H.propagate(psi0, Ex, Ey, DT, save_every=7, observables=observables, method=method)
    expected = H.propagate(psi0, Ex, Ey, DT, save_every=7, observables=observables, **by_name)
    assert got.method == by_name["method"] == method.name
    for name in ("times", "norm", "final_state"):
        assert getattr(got, name).tobytes() == getattr(expected, name).tobytes(), name
    assert got.expect["mux"].tobytes() == expected.expect["mux"].tobytes()
    assert (got.steps, got.rejected_steps, got.h_applications) == (
        expected.steps, expected.rejected_steps, expected.h_applications)


def test_tolerances_beside_an_object_are_refused_or_warned(problem):
    H, psi0, Ex, Ey, _ = problem
    with pytest.raises(TypeError, match=r"^rtol and max_step given both in method=Dop853\("):
        H.propagate(psi0, Ex, Ey, DT, method=Dop853(rtol=1e-6), rtol=1e-6, max_step=1.0)
    # RK4 has none to give twice: as with its name, they are said to have no effect.
    with pytest.warns(UserWarning, match=r"^atol has no effect with method='rk4'"):
        H.propagate(psi0, Ex, Ey, DT, method=Rk4(), atol=1e-9)


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda: Dop853(rtol=-1.0), ValueError, "rtol must be finite and > 0"),
        (lambda: Dop853(atol=np.nan), ValueError, "atol must be finite and > 0"),
        (lambda: Dop853(max_step=0.0), ValueError, "max_step must be > 0"),
        (lambda: Dop853(interaction_picture="yes"), TypeError, "interaction_picture must be"),
        (lambda: method_for("euler"), ValueError, "method must be one of 'rk4', 'dop853'"),
        (lambda: method_for(Dop853), ValueError, "or a trelvanic.methods.Method"),
        # Checked with the name "rk4" too, though they have no effect there.
        (lambda: method_for("rk4", rtol=0.0), ValueError, "rtol must be finite and > 0"),
    ],
)
def test_bad_options_are_refused_by_name(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_methods_are_values():
    method = Dop853(interaction_picture=True, rtol=1e-9)
    assert method == Dop853(True, 1e-9, 1e-10, None) and hash(method) == hash(Dop853(True, 1e-9))
    assert method != Dop853(rtol=1e-9) and Rk4() == Rk4() and Rk4() != Dop853()
    assert pickle.loads(pickle.dumps(method)) == method
    assert (method.rtol, method.atol, method.max_step) == (1e-9, 1e-10, np.inf)
    assert isinstance(method, Method) and method_for(method) is method
    with pytest.raises(AttributeError, match="immutable"):
        method.rtol = 1e-3


def test_a_store_resumes_under_the_method_object_of_its_name(problem, tmp_path):
    H, psi0, Ex, Ey, observables = problem
    store = tmp_path / "store"
    first = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=2, store=store,
                            observables=observables, method="dop853", rtol=1e-6)
    again = trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=2, store=store,
                            observables=observables, method=Dop853(rtol=1e-6))
    assert again.final_state.tobytes() == first.final_state.tobytes()
    assert again.method == "dop853"
    with pytest.raises(ValueError, match="rtol, atol"):
        trelvanic.sweep(H, psi0, Ex, Ey, DT, batch_size=2, store=store,
                        observables=observables, method=Dop853(rtol=1e-7))
