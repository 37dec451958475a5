"""The adaptive methods' steps against what a physicist trusts: a pulse after a long field-free
stretch acts as it does at the start, a double pulse as fine-step RK4 says, other units of time
give the same dynamics, and max_step bounds the steps without changing the result."""

import numpy as np
import pytest
import scipy.sparse as sp

import trelvanic
from helpers.problems import random_hermitian
from trelvanic import molecules, units

ADAPTIVE = ("dop853", "dop853_interaction")
# N2-like: B = 1.99 cm^-1, polarizability anisotropy 4.6 a.u., |J, M> up to J = 10 (N = 121).
ROTOR = molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=10)
ALIGNMENT = trelvanic.ControlHamiltonian(ROTOR.H0, {"E0^2": -(4.6 / 4) * ROTOR.cos2_theta})
DT = 2 * units.fs


def members(kind):
    """|J = 0, M = 0> alone, or the thermal ensemble at 5 K (eigenstates of H0, 16 members)."""
    if kind == "one":
        return np.eye(ROTOR.dimension)[ROTOR.index(J=0, M=0)], None
    return ROTOR.thermal(5.0, spin_weights=(2, 1))


def intensity(fwhm_fs, peak_w_cm2, centers_fs, steps, dt=DT):
    """E0(t)^2 of Gaussian pulses on the half-step grid of `steps` steps."""
    t = np.arange(2 * steps + 1) * dt / 2
    peak = units.intensity_to_field(peak_w_cm2) ** 2
    return sum(peak * np.exp(-4 * np.log(2) * ((t - c * units.fs) / (fwhm_fs * units.fs)) ** 2)
               for c in centers_fs)


def cos2_trace(psi0, weights, u, save_times, method, dt=DT, **options):
    res = ALIGNMENT.propagate(psi0, {"E0^2": u}, dt, weights=weights, save_times=save_times,
                              observables={"cos2": ROTOR.cos2_theta}, method=method, **options)
    return res.expect["cos2"], res


@pytest.mark.parametrize(
    ("method", "kind", "fwhm_fs", "peak_w_cm2", "delay_ps"),
    [
        ("dop853_interaction", "one", 50, 5e13, 20),
        ("dop853_interaction", "thermal", 5, 5e13, 20),
        ("dop853_interaction", "one", 5, 1.5e11, 10),  # a kick of about 1e-3 rad
        ("dop853", "thermal", 50, 5e13, 5),
        ("dop853", "one", 5, 5e13, 2),
    ],
)
def test_a_late_pulse_acts_as_an_early_one(method, kind, fwhm_fs, peak_w_cm2, delay_ps):
    # Members in eigenstates of a diagonal H0 only turn their phases until the pulse comes, so
    # a pulse later by whole steps gives the same trace, later by as much.
    psi0, weights = members(kind)
    early_steps = round((6 * fwhm_fs + 1500) * units.fs / DT)
    early = intensity(fwhm_fs, peak_w_cm2, [3 * fwhm_fs], early_steps)
    shift = round(delay_ps * units.ps / DT)
    late = np.concatenate([np.zeros(2 * shift), early])
    save_times = np.linspace(0, early_steps * DT, 151)
    before, res_early = cos2_trace(psi0, weights, early, save_times, method)
    after, res = cos2_trace(psi0, weights, late, save_times + shift * DT, method)
    # The pulse leaves a trace well above the tolerance to compare with.
    assert np.ptp(before) > 1e-4
    np.testing.assert_allclose(after, before, rtol=0, atol=1e-6)
    # The field-free stretch took long steps: fewer than its grid steps, also summed over the
    # engine calls of the symmetry blocks.
    assert res.steps - res_early.steps < shift


@pytest.mark.parametrize("seed", range(8))
def test_random_late_pulses_act_as_early_ones(seed):
    # Random levels and couplings (one to three terms), a pulse of random width (2 to 40
    # sample spacings, carrier or not) and strength (a kick of 1e-3 to 1 rad), delayed by a
    # random number of steps: the delayed run gives the shifted trace for members in
    # eigenstates of the levels.
    rng = np.random.default_rng(seed)
    n, K, B = rng.integers(4, 24), rng.integers(1, 4), rng.integers(1, 5)
    method = ADAPTIVE[seed % 2]
    H0 = sp.diags(rng.uniform(-1, 1, n))
    couplings = {f"u{k}": random_hermitian(rng, n, 0.3, 0.2) for k in range(K)}
    for V in couplings.values():
        V.setdiag(0)
    G = trelvanic.ControlHamiltonian(H0, couplings)
    dt = rng.uniform(0.05, 0.5)
    width = rng.uniform(2, 40) * dt / 2
    steps = round(12 * width / dt) + 40
    t = np.arange(2 * steps + 1) * dt / 2
    envelope = np.exp(-(((t - 4 * width) / width) ** 2))
    carrier = np.cos(rng.uniform(0, 2) * t) if seed % 4 < 2 else 1.0
    kick = 10 ** rng.uniform(-3, 0)
    norms = sum(np.abs(V).sum(axis=0).max() for V in couplings.values())
    early = {name: kick / (norms * width * np.sqrt(np.pi)) * envelope * carrier
             for name in couplings}
    shift = rng.integers(100, 20_000)
    late = {name: np.concatenate([np.zeros(2 * shift), u]) for name, u in early.items()}
    psi0 = np.eye(n)[rng.choice(n, B, replace=False)]
    # <V_0> changes in first order of the kick.
    observed = {"V": couplings["u0"]}
    save_times = np.linspace(0, steps * dt, 61)
    before = G.propagate(psi0, early, dt, save_times=save_times, observables=observed,
                         method=method).expect["V"]
    after = G.propagate(psi0, late, dt, save_times=save_times + shift * dt,
                        observables=observed, method=method).expect["V"]
    assert np.ptp(before, axis=1).max() > 1e-5 * kick
    np.testing.assert_allclose(after, before, rtol=0, atol=1e-6 * max(1.0, kick))


@pytest.mark.parametrize("method", ADAPTIVE)
def test_a_double_pulse_agrees_with_fine_rk4(method):
    # Two pulses 10 ps apart: the second finds the ensemble mid-revival.
    psi0, weights = members("thermal")
    dt = 1 * units.fs
    steps = round(11_500 * units.fs / dt)
    u = intensity(50, 5e13, [300, 10_300], steps, dt)
    save_times = np.arange(0, steps + 1, 250) * dt
    adaptive, _ = cos2_trace(psi0, weights, u, save_times, method, dt=dt)
    fine_dt = dt / 4
    fine = intensity(50, 5e13, [300, 10_300], 4 * steps, fine_dt)
    reference, _ = cos2_trace(psi0, weights, fine, save_times, "rk4", dt=fine_dt)
    assert np.ptp(reference[save_times > 10_000 * units.fs]) > 0.1
    np.testing.assert_allclose(adaptive, reference, rtol=0, atol=1e-6)


def two_levels():
    """A detuned two-level system under a pulse in the middle of a field-free run."""
    H = trelvanic.ControlHamiltonian(sp.diags([0.0, 1.0]), {"u": sp.csr_array([[0, 1], [1, 0]])})
    dt, steps = 0.05, 800
    t = np.arange(2 * steps + 1) * dt / 2
    u = 0.8 * np.exp(-(((t - 25.0) / 2.0) ** 2))
    return H, np.array([1.0, 0.0]), u, dt, steps


@pytest.mark.parametrize("method", ADAPTIVE)
@pytest.mark.parametrize("scale", [1e-15, 1e15])
def test_other_units_of_time_give_the_same_dynamics(method, scale):
    # H s and t / s: the same equation in other units. The first step and the smallest step
    # allowed follow the problem's own scales, so both run and agree with the unscaled run.
    H, psi0, u, dt, steps = two_levels()
    scaled = trelvanic.ControlHamiltonian(sp.diags([0.0, scale]),
                                          {"u": scale * sp.csr_array([[0, 1], [1, 0]])})
    times = np.linspace(0, steps * dt, 41)
    P1 = sp.diags([0.0, 1.0])
    one = H.propagate(psi0, {"u": u}, dt, save_times=times, observables={"P1": P1},
                      method=method)
    other = scaled.propagate(psi0, {"u": u}, dt / scale, save_times=times / scale,
                             observables={"P1": P1}, method=method)
    assert np.ptp(one.expect["P1"]) > 0.1
    np.testing.assert_allclose(other.expect["P1"], one.expect["P1"], rtol=0, atol=1e-8)
    np.testing.assert_allclose(other.final_state, one.final_state, rtol=0, atol=1e-7)


@pytest.mark.parametrize("atol", [1e-30, 1e-160])
def test_a_tiny_atol_starts_and_meets_the_default_tolerance(atol):
    # A zero amplitude measured against atol alone asks for a tiny first step; it must be
    # taken and grown, not refused at t = 0.
    H, psi0, u, dt, _ = two_levels()
    exact = H.propagate(psi0, {"u": u}, dt, method="dop853", rtol=1e-12, atol=1e-14)
    res = H.propagate(psi0, {"u": u}, dt, method="dop853", atol=atol)
    assert np.linalg.norm(res.final_state - exact.final_state) < 1e-6


@pytest.mark.parametrize("method", ADAPTIVE)
def test_max_step_bounds_every_step_and_keeps_the_result(method):
    H, psi0, u, dt, steps = two_levels()
    t_end = steps * dt
    free = H.propagate(psi0, {"u": u}, dt, method=method)
    bounded = H.propagate(psi0, {"u": u}, dt, method=method, max_step=0.1)
    assert free.steps < t_end / 0.1 <= bounded.steps
    np.testing.assert_allclose(bounded.final_state, free.final_state, rtol=0, atol=1e-7)


@pytest.mark.parametrize(
    ("max_step", "error", "match"),
    [(0.0, ValueError, "max_step must be > 0"), (-1.0, ValueError, "max_step must be > 0"),
     (np.nan, ValueError, "max_step must be > 0"), ("1", TypeError, "max_step must be a real")],
)
def test_max_step_is_checked(max_step, error, match):
    H, psi0, u, dt, _ = two_levels()
    with pytest.raises(error, match=match):
        H.propagate(psi0, {"u": u}, dt, method="dop853", max_step=max_step)


def test_max_step_warns_with_rk4():
    H, psi0, u, dt, _ = two_levels()
    with pytest.warns(UserWarning, match="^max_step has no effect with method='rk4'"):
        H.propagate(psi0, {"u": u}, dt, max_step=1.0)


@pytest.mark.parametrize("method", ADAPTIVE)
def test_steps_the_run_cannot_end_with_are_refused(method):
    # Steps of 1e-20 would need 1e21 of them: refused after a while, naming max_step.
    H, psi0, u, dt, _ = two_levels()
    with pytest.raises(FloatingPointError, match=r"max_step=1e-20 .* at t = "):
        H.propagate(psi0, {"u": u}, dt, method=method, max_step=1e-20)
