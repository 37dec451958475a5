"""Pulse optimisation: known optima reached, bounds kept, the chain rule of a
parametrization."""

import math

import numpy as np
import pytest

import trelvanic
from trelvanic import objectives, pulses


@pytest.fixture
def rotor():
    """A rigid rotor |J, M = 0>, J <= 4, in a z field: H = J(J + 1) - E cos(theta)."""
    J = np.arange(5)
    c = (J[:-1] + 1) / np.sqrt((2 * J[:-1] + 1) * (2 * J[:-1] + 3))
    cos = np.diag(c, 1) + np.diag(c, -1)
    return trelvanic.ControlHamiltonian(np.diag(J * (J + 1.0)), {"E": -cos}), cos


def test_orientation_reaches_the_ceiling_of_the_truncated_rotor(rotor):
    # No field can orient beyond the largest eigenvalue of cos(theta) on J <= 4 (0.906).
    G, cos = rotor
    ceiling = np.linalg.eigvalsh(cos).max()
    steps, T = 200, 4.0
    dt = T / steps
    t = np.arange(2 * steps + 1) * dt / 2
    basis = np.sin(np.pi * np.outer(t / T, np.arange(1, 11)))
    smooth = trelvanic.Parametrization(np.full(10, 0.3), lambda x: {"E": basis @ x},
                                       lambda x: {"E": basis})
    psi0 = np.eye(5)[0]
    found = trelvanic.optimize_pulses(G, psi0, None, dt, objectives.Expectation(cos),
                                      parametrization=smooth, maxiter=200)
    reached = G.propagate(psi0, found.controls, dt, observables={"cos": cos}).expect["cos"][-1]
    assert reached == pytest.approx(found.value, rel=1e-12)
    assert 0.98 * ceiling < found.value <= ceiling
    assert found.history[0] < found.history[-1] and found.nit == len(found.history) - 1


@pytest.mark.parametrize("method", ["L-BFGS-B", "TNC"])
def test_bounds_hold_on_every_sample(rotor, method):
    G, cos = rotor
    steps = 100
    start = np.full(2 * steps + 1, 0.2)
    found = trelvanic.optimize_pulses(G, np.eye(5)[0], {"E": start}, 0.02,
                                      objectives.Expectation(cos), bounds={"E": (-1.5, 1.5)},
                                      method=method, maxiter=10)
    assert found.controls["E"].shape == start.shape
    assert np.all(np.abs(found.controls["E"]) <= 1.5)
    assert found.value > found.history[0] - 1e-12  # history[0]: the start, penalties included


def test_a_pulse_parameter_finds_the_pi_pulse(rotor):
    # A two-level atom at resonance: the excited population is sin^2(area / 2), area the
    # integral of the Rabi frequency mu E0 of the envelope, largest at area pi.
    omega, mu, fwhm = 1.0, 1.0, 40.0
    G = trelvanic.Hamiltonian(np.diag([0.0, omega]), mu * np.array([[0, 1], [1, 0]]),
                              np.zeros((2, 2)))
    dt = 0.05
    pulse = pulses.Pulse(amplitude=0.05, frequency=omega, envelope=pulses.Gaussian(fwhm=fwhm),
                         center=2 * fwhm)
    steps = pulse.steps(dt)
    sampled = trelvanic.Parametrization.of_pulse(
        pulse, ["amplitude"], lambda p: dict(zip(("Ex", "Ey"), p.sample(dt, steps))))
    found = trelvanic.optimize_pulses(G, [1, 0], None, dt, objectives.Overlap([0, 1]),
                                      parametrization=sampled, maxiter=50)
    # fwhm is that of the intensity: the field envelope is exp(-2 ln 2 t^2 / fwhm^2).
    area = mu * found.parameters[0] * fwhm * math.sqrt(math.pi / (2 * math.log(2)))
    assert found.value > 0.999
    assert area == pytest.approx(math.pi, rel=0.02)


def test_the_fluence_penalty_lowers_the_field(rotor):
    G, cos = rotor
    start = {"E": np.full(201, 0.5)}
    runs = [trelvanic.optimize_pulses(G, np.eye(5)[0], start, 0.02, objectives.Expectation(cos),
                                      fluence=weight, bounds={"E": (-2, 2)}, maxiter=15)
            for weight in (None, 1.0)]
    plain, penalised = (np.sum(r.controls["E"] ** 2) for r in runs)
    assert penalised < plain


def test_callback_stops_and_bad_arguments_are_named(rotor):
    G, cos = rotor
    seen = []
    found = trelvanic.optimize_pulses(G, np.eye(5)[0], {"E": np.full(101, 0.2)}, 0.02,
                                      objectives.Expectation(cos), maxiter=50,
                                      callback=lambda i, v, c: seen.append(v) or i >= 2)
    assert len(seen) == 2
    assert found.nit == 2
    with pytest.raises(ValueError, match="bounds names 'F'"):
        trelvanic.optimize_pulses(G, np.eye(5)[0], {"E": np.zeros(11)}, 0.02,
                                  objectives.Expectation(cos), bounds={"F": (0, 1)})
    with pytest.raises(TypeError, match="objective must be"):
        trelvanic.optimize_pulses(G, np.eye(5)[0], {"E": np.zeros(11)}, 0.02, cos)
