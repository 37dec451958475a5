"""The rotor's collisional relaxation model: detailed balance, the line widths it gives each
coherence, and the decay of alignment revivals it implies."""

import numpy as np
import pytest

import trelvanic
from trelvanic import molecules, units


def _field_free(rotor, jumps, rho0, dt, steps, **options):
    G = trelvanic.ControlHamiltonian(rotor.H0, {"u": rotor.cos2_theta})
    me = trelvanic.MasterEquation(G, jumps)
    return me.propagate(rho0, {"u": np.zeros(2 * steps + 1)}, dt, **options)


@pytest.mark.parametrize(
    "m_law, delta_j, reached",
    [
        ("conserved", "even", lambda J, M: (M == 0) & (J % 2 == 0)),
        ("randomised", "even", lambda J, M: J % 2 == 0),
        ("conserved", "any", lambda J, M: M == 0),
    ],
)
def test_rates_relax_to_the_boltzmann_populations(m_law, delta_j, reached):
    rotor = molecules.LinearRotor(B=1.0 * units.cm_inv, jmax=5)
    T = 12.0
    jumps = molecules.collisional_relaxation(rotor, T, 5.0, gap_rate=0.4, gap_exponent=0.7,
                                             delta_j=delta_j, m_law=m_law)
    rho0 = np.zeros((rotor.dimension, rotor.dimension))
    rho0[rotor.index(J=0, M=0), rotor.index(J=0, M=0)] = 1.0
    res = _field_free(rotor, jumps, rho0, 2e5, 100, method="dop853")
    populations = np.diag(res.final_state).real
    mask = reached(rotor.J, rotor.M)
    boltzmann = np.where(mask, np.exp(-rotor.energies / (units.kelvin * T)), 0.0)
    assert np.allclose(populations, boltzmann / boltzmann.sum(), atol=1e-7)
    assert abs(res.norm[-1] - 1) < 1e-9


def test_each_coherence_decays_at_its_line_width(rng):
    """With rates and broadening, ρ_ij decays at p·(γ_Ji + γ_Jj)/2 in total, the rates taking
    their share from the pure dephasing."""
    rotor = molecules.LinearRotor(B=1.0 * units.cm_inv, jmax=4)
    T, p = 50.0, 3.0
    gamma = np.array([0.12, 0.1, 0.09, 0.08, 0.07])
    jumps = molecules.collisional_relaxation(rotor, T, p, gap_rate=0.05, broadening=gamma,
                                             temperature_exponent=0.75)
    n = rotor.dimension
    A = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    rho0 = A @ A.conj().T
    rho0 /= np.trace(rho0).real
    dt, steps = 2e4, 50
    res = _field_free(rotor, jumps, rho0, dt, steps, method="dop853_interaction", rtol=1e-10)
    width = p / 1.01325 * gamma * (296 / T) ** 0.75 * units.cm_inv
    i, j = np.nonzero(~np.eye(n, dtype=bool))
    i, j = i[rotor.J[i] != rotor.J[j]], j[rotor.J[i] != rotor.J[j]]
    decay = np.abs(res.final_state[i, j]) / np.abs(rho0[i, j])
    expected = np.exp(-(width[rotor.J[i]] + width[rotor.J[j]]) / 2 * dt * steps)
    assert np.allclose(decay, expected, rtol=1e-6)
    assert np.min(expected) < 0.5  # the widths did act


def test_alignment_revivals_decay_at_the_dephasing_rate():
    """Every coherence dephasing at γ: after the kick ⟨cos²θ⟩ − its permanent part falls by
    e^{−γT} from one full revival (T = π/B for a rigid rotor) to the next."""
    B = 2.0 * units.cm_inv
    rotor = molecules.LinearRotor(B=B, jmax=12, polarizability=(30.0, 15.0))
    psi0, weights = rotor.thermal(6.0)
    rho0 = np.einsum("b,bi,bj->ij", weights, psi0, psi0.conj())
    T_rev = np.pi / B
    p, gamma = 2.0, 0.05
    rate = p / 1.01325 * gamma * units.cm_inv
    jumps = molecules.collisional_relaxation(rotor, 6.0, p, broadening=gamma)
    G = trelvanic.ControlHamiltonian(rotor.H0, rotor.couplings("z"))
    me = trelvanic.MasterEquation(G, jumps)
    steps = 1200
    dt = 2.5 * T_rev / steps
    pulse = trelvanic.pulses.Pulse(amplitude=units.intensity_to_field(3e13), frequency=0.057,
                                   envelope=trelvanic.pulses.Gaussian(fwhm=0.02 * T_rev),
                                   center=0.06 * T_rev)
    controls = pulse.controls(dt, steps, "z")
    start = 0.2 * T_rev
    first = start + np.linspace(0, 0.9, 10) * T_rev
    times = np.concatenate([first, first + T_rev])
    res = me.propagate(rho0, controls, dt, method="dop853_interaction", rtol=1e-10,
                       save_times=times, observables={"cos2": rotor.cos2_theta})
    permanent = np.real(np.diag(res.final_state) @ rotor.cos2_theta.diagonal())
    c1, c2 = res.expect["cos2"][:10] - permanent, res.expect["cos2"][10:] - permanent
    assert np.ptp(c1) > 0.02  # a revival worth measuring
    assert np.allclose(c2, np.exp(-rate * T_rev) * c1, atol=1e-7)
    assert np.exp(-rate * T_rev) < 0.9


@pytest.mark.parametrize(
    "options, error, words",
    [
        ({"m_law": "isotropic"}, ValueError, "m_law"),
        ({"delta_j": "odd"}, ValueError, "delta_j"),
        ({"gap_rate": -1.0}, ValueError, "gap_rate"),
        ({"broadening": [0.1, -0.1, 0.1]}, ValueError, "broadening"),
    ],
)
def test_bad_model_parameters_are_named(options, error, words):
    rotor = molecules.LinearRotor(B=1.0 * units.cm_inv, jmax=2)
    with pytest.raises(error, match=words):
        molecules.collisional_relaxation(rotor, 10.0, 1.0, **options)
    with pytest.raises(TypeError, match="rotor"):
        molecules.collisional_relaxation(object(), 10.0, 1.0)
