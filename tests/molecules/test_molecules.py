"""The molecule builders against closed forms and Wigner 3j symbols (SymPy's exact ones)."""

import functools
import math
import re

import numpy as np
import pytest
from scipy import constants
from sympy import S
from sympy.physics.wigner import wigner_3j

import trelvanic
from trelvanic import molecules, pulses, units

KELVIN = constants.k / constants.physical_constants["Hartree energy"][0]


@functools.cache
def tensor_element(J1, K1, M1, J, K, M, rank, q):
    """<J1, K1, M1| C^rank_q |J, K, M> of the renormalised spherical harmonic of the axis
    direction (a linear rotor is K = 0), from 3j symbols."""
    value = (wigner_3j(J1, rank, J, -M1, q, M) * wigner_3j(J1, rank, J, -K1, 0, K)
             * S(-1) ** (M1 - K1) * math.sqrt((2 * J + 1) * (2 * J1 + 1)))
    return float(value)


def tensor_matrix(rotor, rank, q):
    """The matrix of C^rank_q on the rotor's basis; the 3j symbols vanish unless K1 = K,
    M1 = M + q and |J1 − J| <= rank."""
    K = getattr(rotor, "K", np.zeros_like(rotor.J))
    states = list(zip(rotor.J.tolist(), K.tolist(), rotor.M.tolist(), strict=True))
    matrix = np.zeros((len(states), len(states)))
    for a, (J1, K1, M1) in enumerate(states):
        for b, (J, K, M) in enumerate(states):
            if K1 == K and M1 == M + q and abs(J1 - J) <= rank:
                matrix[a, b] = tensor_element(J1, K1, M1, J, K, M, rank, q)
    return matrix


ROTORS = {
    "linear": lambda: molecules.LinearRotor(B=1e-5, jmax=3),
    "symmetric-top": lambda: molecules.SymmetricTop(A=3e-5, B=1e-5, jmax=3),
}


@pytest.fixture(scope="module", params=ROTORS.values(), ids=ROTORS.keys())
def rotor_and_tensors(request):
    rotor = request.param()
    tensors = {(k, q): tensor_matrix(rotor, k, q) for k in (1, 2, 3) for q in range(-k, k + 1)
               if k != 3 or q == 0}
    return rotor, tensors


def test_direction_cosines_against_3j_symbols(rotor_and_tensors):
    rotor, C = rotor_and_tensors
    nx, ny, nz = (rotor.sin_theta_cos_phi.toarray(), rotor.sin_theta_sin_phi.toarray(),
                  rotor.cos_theta.toarray())
    np.testing.assert_allclose(nz, C[1, 0], atol=1e-14)
    # C^1_{±1} = ∓(n_x ± i n_y)/√2 with the Condon–Shortley phase.
    np.testing.assert_allclose(-(nx + 1j * ny) / math.sqrt(2), C[1, 1], atol=1e-14)
    np.testing.assert_allclose((nx - 1j * ny) / math.sqrt(2), C[1, -1], atol=1e-14)


def test_products_against_3j_symbols_up_to_the_highest_J(rotor_and_tensors):
    # Exact for every element of the basis, the top J included, where products of the cut
    # matrices would miss the paths through J = jmax + 1.
    rotor, C = rotor_and_tensors
    identity = np.eye(rotor.dimension)
    np.testing.assert_allclose(rotor.cos2_theta.toarray(), (identity + 2 * C[2, 0]) / 3,
                               atol=1e-14)
    nx2, ny2 = rotor.sin2_theta_cos2_phi.toarray(), rotor.sin2_theta_sin2_phi.toarray()
    # sin²θ·e^{±2iφ} = √(8/3)·C^2_{±2}; n_x² + n_y² = sin²θ = 2/3·(1 − C^2_0).
    np.testing.assert_allclose(nx2 - ny2, math.sqrt(2 / 3) * (C[2, 2] + C[2, -2]), atol=1e-14)
    np.testing.assert_allclose(nx2 + ny2, 2 / 3 * (identity - C[2, 0]), atol=1e-14)
    np.testing.assert_allclose(rotor.sin2_theta_sin_2phi.toarray(),
                               -1j * math.sqrt(2 / 3) * (C[2, 2] - C[2, -2]), atol=1e-14)
    # cos³θ = (3 C^1_0 + 2 C^3_0) / 5.
    np.testing.assert_allclose(rotor.cos3_theta.toarray(), (3 * C[1, 0] + 2 * C[3, 0]) / 5,
                               atol=1e-14)


@pytest.mark.parametrize(
    "make",
    [lambda: molecules.LinearRotor(B=1e-5, jmax=9),
     lambda: molecules.SymmetricTop(A=2e-5, B=1e-5, jmax=6, kmax=3),
     lambda: molecules.VibratingRotor(omega=1e-2, B=1e-5, vmax=1, jmax=6)],
    ids=["linear", "symmetric-top", "vibrating"],
)
def test_products_of_the_cut_matrices_where_the_cut_does_not_reach(make):
    rotor = make()
    inner = np.ix_(rotor.J < rotor.jmax, rotor.J < rotor.jmax)
    nx, ny, nz = rotor.sin_theta_cos_phi, rotor.sin_theta_sin_phi, rotor.cos_theta
    cases = {
        "cos2": (nz @ nz, rotor.cos2_theta),
        "x2": (nx @ nx, rotor.sin2_theta_cos2_phi),
        "y2": (ny @ ny, rotor.sin2_theta_sin2_phi),
        "xy": (nx @ ny + ny @ nx, rotor.sin2_theta_sin_2phi),
        "cos3": (nz @ nz @ nz, rotor.cos3_theta),
    }
    for name, (product, operator) in cases.items():
        np.testing.assert_allclose(product.toarray()[inner], operator.toarray()[inner],
                                   atol=1e-14, err_msg=name)
    total = rotor.cos2_theta + rotor.sin2_theta_cos2_phi + rotor.sin2_theta_sin2_phi
    np.testing.assert_allclose(total.toarray(), np.eye(rotor.dimension), atol=1e-14)
    for operator in (*(c for c, _ in cases.values()), rotor.mux, rotor.muy, rotor.muz):
        assert abs(operator - operator.conj().T).max() < 1e-15


def test_levels_and_basis():
    B, D = 2e-5, 3e-10
    linear = molecules.LinearRotor(B=B, jmax=4, D=D)
    assert linear.dimension == 25 and linear.H0.shape == (25, 25)
    assert linear.mux.nnz == linear.muz.nnz == 0  # no dipole: nothing stored to stream
    j = linear.J
    np.testing.assert_array_equal(j, np.repeat(np.arange(5), 2 * np.arange(5) + 1))
    np.testing.assert_array_equal(linear.M[j == 2], [-2, -1, 0, 1, 2])
    assert linear.index(J=3, M=-1) == 9 + 3 - 1 and linear.M[linear.index(J=3, M=-1)] == -1
    np.testing.assert_allclose(linear.H0.diagonal(), B * j * (j + 1) - D * (j * (j + 1)) ** 2,
                               rtol=1e-15)

    A, DJK, DK = 5e-5, 2e-10, 1e-10
    top = molecules.SymmetricTop(A=A, B=B, jmax=4, D=D, DJK=DJK, DK=DK)
    j, k = top.J, top.K
    assert top.dimension == sum((2 * J + 1) ** 2 for J in range(5))
    expected = (B * j * (j + 1) + (A - B) * k**2 - D * (j * (j + 1)) ** 2
                - DJK * j * (j + 1) * k**2 - DK * k**4)
    np.testing.assert_allclose(top.energies, expected, rtol=1e-14)
    # A basis of |K| <= kmax: K is kept by every coupling, so nothing else changes.
    narrow = molecules.SymmetricTop(A=A, B=B, jmax=4, kmax=1)
    assert set(narrow.K.tolist()) == {-1, 0, 1}
    keep = np.abs(top.K) <= 1
    np.testing.assert_allclose(narrow.cos2_theta.toarray(),
                               top.cos2_theta.toarray()[np.ix_(keep, keep)], atol=1e-15)

    omega, x = 1e-2, 6e-5
    ladder = molecules.VibratingRotor(omega=omega, B=B, vmax=2, jmax=3, anharmonicity=x, D=D)
    v, j = ladder.v, ladder.J
    term = omega * (v + 0.5) - x * (v + 0.5) ** 2 + B * j * (j + 1) - D * (j * (j + 1)) ** 2
    np.testing.assert_allclose(ladder.energies, term - (omega / 2 - x / 4), rtol=0, atol=1e-17)
    assert ladder.index(v=2, J=0, M=0) == 32


def test_symmetric_top_orientation_of_each_state():
    top = molecules.SymmetricTop(A=3e-5, B=1e-5, jmax=5)
    J, K, M = top.J, top.K, top.M
    expected = np.where(J > 0, K * M / np.maximum(J * (J + 1), 1), 0.0)
    np.testing.assert_allclose(top.cos_theta.diagonal(), expected, atol=1e-15)
    assert top.cos_theta.diagonal()[top.index(J=1, K=1, M=1)] == pytest.approx(0.5)


def test_vibrating_rotor_dipoles():
    mu0, mu01 = 0.04, 0.03
    ladder = molecules.VibratingRotor(omega=1e-2, B=1e-5, vmax=3, jmax=4, dipole=mu0,
                                      transition_dipole=mu01)
    rotor = molecules.LinearRotor(B=1e-5, jmax=4)
    n = rotor.dimension
    pairs = {"mux": rotor.sin_theta_cos_phi, "muy": rotor.sin_theta_sin_phi,
             "muz": rotor.cos_theta}
    for name, cosine in pairs.items():
        mu, cosine = getattr(ladder, name).toarray(), cosine.toarray()
        for v in range(4):
            for w in range(4):
                block = mu[w * n:(w + 1) * n, v * n:(v + 1) * n]
                # Permanent in Δv = 0, harmonic √(v + 1) in Δv = ±1, nothing beyond.
                scale = {0: mu0, 1: mu01 * math.sqrt(max(v, w))}.get(abs(v - w), 0.0)
                np.testing.assert_allclose(block, scale * cosine, atol=1e-16,
                                           err_msg=f"{name} <{w}|.|{v}>")
    # The angular operators act on the rotation alone.
    np.testing.assert_allclose(ladder.cos2_theta.toarray()[:n, :n], rotor.cos2_theta.toarray())
    assert ladder.cos2_theta[:n, n:].nnz == 0


THERMAL = {
    # name: builder, temperature (K), spin weights, cutoff
    "N2 5 K": (lambda: molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=20), 5.0, (2, 1), 1e-4),
    "CO2 2 K": (lambda: molecules.LinearRotor(B=0.39 * units.cm_inv, jmax=30), 2.0, (1, 0),
                1e-6),
    "H2 300 K": (lambda: molecules.LinearRotor(B=60.85 * units.cm_inv, jmax=10), 300.0, (1, 3),
                 1e-8),
    "N2 0 K": (lambda: molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=5), 0.0, (2, 1), 1e-4),
    "odd-only 0 K": (lambda: molecules.LinearRotor(B=1.4 * units.cm_inv, jmax=5), 0.0, (0, 1),
                     1e-4),
    "CH3F 4 K": (lambda: molecules.SymmetricTop(A=5.18 * units.cm_inv, B=0.85 * units.cm_inv,
                                                jmax=12, dipole=0.73),
                 4.0, lambda J, K: np.where(K % 3 == 0, 2.0, 1.0), 1e-4),
    # A soft vibration, so that v = 1 is populated.
    "vibrating 100 K": (lambda: molecules.VibratingRotor(omega=300 * units.cm_inv,
                                                         B=2 * units.cm_inv, vmax=2, jmax=20,
                                                         anharmonicity=units.cm_inv),
                        100.0, (1, 1), 1e-3),
}


@pytest.mark.parametrize(("make", "temperature", "spin", "cutoff"), THERMAL.values(),
                         ids=THERMAL.keys())
def test_thermal_ensemble(make, temperature, spin, cutoff):
    rotor = make()
    psi0, weights = rotor.thermal(temperature, spin_weights=spin, cutoff=cutoff)
    assert psi0.shape == (len(weights), rotor.dimension)
    members = np.argmax(np.abs(psi0), axis=1)
    np.testing.assert_array_equal(np.abs(psi0).sum(axis=1), 1.0)
    assert np.all(np.diff(members) > 0) and weights.sum() == pytest.approx(1.0, rel=1e-14)

    # Each state's spin weight, and its level (all M, and both signs of K, together).
    K = np.abs(getattr(rotor, "K", np.zeros_like(rotor.J)))
    v = getattr(rotor, "v", np.zeros_like(rotor.J))
    g = (spin(rotor.J, K) if callable(spin) else np.where(rotor.J % 2 == 0, *spin)) * 1.0
    level = np.stack([v, rotor.J, K], axis=1)
    chosen = {tuple(row) for row in level[members]}
    whole = np.array([tuple(row) in chosen for row in level])
    np.testing.assert_array_equal(np.flatnonzero(whole), members)

    # The weight ratios are the Boltzmann factors times the spin weights.
    E = rotor.energies[members]
    if temperature > 0:
        ratio = g[members] / g[members[0]] * np.exp(-(E - E[0]) / (KELVIN * temperature))
        np.testing.assert_allclose(weights / weights[0], ratio, rtol=1e-12)
        # The levels left out hold less than the cutoff, and the lightest level taken more.
        boltzmann = g * np.exp(-(rotor.energies - rotor.energies[g > 0].min())
                               / (KELVIN * temperature))
        left_out = boltzmann[~whole].sum() / boltzmann.sum()
        lightest = boltzmann[members].min()
        assert left_out < cutoff <= (left_out + boltzmann[boltzmann == lightest].sum()
                                     / boltzmann.sum())
    else:
        lowest = rotor.energies[g > 0].min()
        np.testing.assert_array_equal(rotor.energies[members], lowest)

    # Isotropic: the ensemble has no preferred direction.
    def average(operator):
        return weights @ np.sum(psi0.conj() * (operator @ psi0.T).T, axis=1)

    for operator in (rotor.cos2_theta, rotor.sin2_theta_cos2_phi, rotor.sin2_theta_sin2_phi):
        assert average(operator).real == pytest.approx(1 / 3, abs=1e-14)
    for operator in (rotor.cos_theta, rotor.cos3_theta, rotor.sin2_theta_sin_2phi):
        assert abs(average(operator)) < 1e-14


def boltzmann_population(rotor, temperature, spin):
    """Each state's Boltzmann × spin weight on the rotor's own basis, normalised over it."""
    K = np.abs(getattr(rotor, "K", np.zeros_like(rotor.J)))
    g = (spin(rotor.J, K) if callable(spin) else np.where(rotor.J % 2 == 0, *spin)) * 1.0
    weight = g * np.exp(-(rotor.energies - rotor.energies[g > 0].min()) / (KELVIN * temperature))
    return weight / weight.sum()


def quantum_numbers(rotor):
    """The quantum numbers of every basis state, as tuples."""
    names = [n for n in ("v", "J", "K", "M") if hasattr(rotor, n)]
    return list(zip(*(getattr(rotor, n).tolist() for n in names), strict=True))


TOO_SMALL = {
    # name: builder of (vmax, jmax), temperature (K), spin weights
    "N2 300 K": (lambda v, j: molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=j), 300.0,
                 (2, 1)),
    "CH3F 30 K": (lambda v, j: molecules.SymmetricTop(A=5.18 * units.cm_inv,
                                                      B=0.85 * units.cm_inv, jmax=j), 30.0,
                  lambda J, K: np.where(K % 3 == 0, 2.0, 1.0)),
    "vibrating 150 K": (lambda v, j: molecules.VibratingRotor(
        omega=300 * units.cm_inv, B=2 * units.cm_inv, vmax=v, jmax=j,
        anharmonicity=units.cm_inv), 150.0, (1, 1)),
}


@pytest.mark.parametrize(("make", "temperature", "spin"), TOO_SMALL.values(), ids=TOO_SMALL.keys())
def test_a_basis_too_small_for_the_temperature_is_refused_with_one_that_holds_it(
        make, temperature, spin):
    """The refusal names the smallest basis that holds the ensemble to the cutoff, measured
    here on a far larger basis."""
    with pytest.raises(ValueError, match="is refused rather than renormalised") as refusal:
        make(1, 5).thermal(temperature, spin_weights=spin)
    found = re.search(r"use (?:vmax >= (\d+) and )?jmax >= (\d+)", str(refusal.value))
    vmax, jmax = int(found[1] or 0), int(found[2])
    big = make(vmax + 4, 2 * jmax + 5)
    population = boltzmann_population(big, temperature, spin)
    v = getattr(big, "v", np.zeros_like(big.J))

    def left_out(v_cut, j_cut):
        return population[(v > v_cut) | (big.J > j_cut)].sum()

    assert left_out(vmax, jmax) < 1e-4 <= left_out(vmax, jmax - 1)
    if found[1] is not None:
        # The smallest basis: one v fewer needs a jmax so large that the basis is no smaller.
        assert left_out(vmax - 1, big.jmax) >= 1e-4 or vmax == 1
    assert str(refusal.value).startswith(
        f"the basis ({'vmax = 1, ' if found[1] else ''}jmax = 5) holds "
        f"{100 * (1 - left_out(1 if found[1] else 0, 5)):.3g} % of the thermal population")

    # The ensemble of that basis holds all but the cutoff of the full thermal population,
    # with the full population's weights.
    held = make(vmax, jmax)
    psi0, weights = held.thermal(temperature, spin_weights=spin)
    position = {state: i for i, state in enumerate(quantum_numbers(big))}
    members = quantum_numbers(held)
    in_big = [position[members[i]] for i in np.argmax(np.abs(psi0), axis=1)]
    assert population[in_big].sum() > 1 - 1e-4
    np.testing.assert_allclose(weights, population[in_big] / population[in_big].sum(),
                               rtol=1e-12)


def test_only_the_ratios_of_spin_weights_count():
    rotor = molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=20)
    psi0, weights = rotor.thermal(5.0, spin_weights=(2, 1))
    for huge in [(1.7e308, 0.85e308), (2 * 5e-324, 5e-324)]:
        psi_huge, weights_huge = rotor.thermal(5.0, spin_weights=huge)
        np.testing.assert_array_equal(psi_huge, psi0)
        np.testing.assert_allclose(weights_huge, weights, rtol=1e-15)


def test_projectors_as_observables_and_the_revival():
    """A kick by a short nonresonant pulse, then field-free: P(J) stays put, sums to one, and
    <cos²θ>(t + π/B) = <cos²θ>(t) (every cos²θ coherence has an even J(J + 1) difference)."""
    rotor = molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=14)
    psi0, weights = rotor.thermal(3.0, spin_weights=(2, 1))
    anisotropy = 4.6
    envelope = pulses.Gaussian(fwhm=80 * units.fs)
    pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(4e13)), frequency=0.057,
                         envelope=envelope, center=envelope.extent)
    G = trelvanic.ControlHamiltonian(rotor.H0, {"E0^2": -anisotropy / 4 * rotor.cos2_theta})
    revival = math.pi / rotor.B
    after = 2 * pulse.end
    probes = after + np.array([0.0, 0.13, 0.41]) * revival
    save_times = np.sort(np.concatenate([[0.0], probes, probes + revival]))
    dt = 2 * units.fs
    steps = math.ceil(save_times[-1] / dt)
    E0_squared = pulse.sample_intensity(dt, steps)
    observables = {"cos2": rotor.cos2_theta, **rotor.projectors("J")}
    result = G.propagate(psi0, {"E0^2": E0_squared}, dt, method="dop853_interaction",
                         rtol=1e-11, atol=1e-13, save_times=save_times, observables=observables,
                         weights=weights)
    cos2 = result.expect["cos2"]
    assert cos2[0] == pytest.approx(1 / 3, abs=1e-13)
    later = np.searchsorted(save_times, probes + revival)
    first = np.searchsorted(save_times, probes)
    np.testing.assert_allclose(cos2[later], cos2[first], atol=1e-8)
    assert np.ptp(cos2[first]) > 0.05  # the trace moves: the equality is not trivial
    populations = np.array([result.expect[f"J={j}"] for j in range(rotor.jmax + 1)])
    np.testing.assert_allclose(populations[:, 1:], populations[:, [1]].repeat(
        len(save_times) - 1, axis=1), atol=1e-9)
    np.testing.assert_allclose(populations.sum(axis=0), 1.0, atol=1e-9)
    assert populations[2, -1] - populations[2, 0] > 0.05  # the kick moved population up


@pytest.mark.parametrize("angle", [0.0, math.pi / 2, math.pi / 4], ids=["x", "y", "diagonal"])
def test_alignment_along_an_axis_in_the_xy_plane_as_along_z(angle):
    """An isotropic ensemble aligned by a pulse polarised along e = (cos a, sin a, 0) through
    the xy-plane couplings and the intensity tensor behaves as one aligned along z:
    <(n·e)²>(t) = <cos²θ>(t), rotation invariance that every phase of n_x, n_y must respect."""
    rotor = molecules.LinearRotor(B=1.99 * units.cm_inv, jmax=12)
    psi0, weights = rotor.thermal(3.0, spin_weights=(2, 1))
    envelope = pulses.Gaussian(fwhm=80 * units.fs)
    pulse = pulses.Pulse(amplitude=float(units.intensity_to_field(3e13)), frequency=0.057,
                         envelope=envelope, center=envelope.extent, angle=angle)
    dt = 2 * units.fs
    steps = math.ceil((pulse.end + 2 * units.ps) / dt)
    quarter = -4.6 / 4
    options = dict(dt=dt, method="dop853_interaction", rtol=1e-10, atol=1e-12, save_every=20,
                   weights=weights)
    along_z = trelvanic.ControlHamiltonian(rotor.H0, {"E0^2": quarter * rotor.cos2_theta})
    reference = along_z.propagate(psi0, {"E0^2": pulse.sample_intensity(dt, steps)},
                                  observables={"aligned": rotor.cos2_theta}, **options)
    in_plane = trelvanic.ControlHamiltonian(rotor.H0, {
        "Sxx": quarter * rotor.sin2_theta_cos2_phi, "Syy": quarter * rotor.sin2_theta_sin2_phi,
        "Sxy": quarter * rotor.sin2_theta_sin_2phi})
    Sxx, Syy, Sxy = pulse.sample_intensity_tensor(dt, steps)
    c, s = math.cos(angle), math.sin(angle)
    along_e = (c**2 * rotor.sin2_theta_cos2_phi + s**2 * rotor.sin2_theta_sin2_phi
               + c * s * rotor.sin2_theta_sin_2phi)
    result = in_plane.propagate(psi0, {"Sxx": Sxx, "Syy": Syy, "Sxy": Sxy},
                                observables={"aligned": along_e}, **options)
    assert reference.expect["aligned"].max() > 0.45
    np.testing.assert_allclose(result.expect["aligned"], reference.expect["aligned"], atol=1e-8)


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda: molecules.LinearRotor(B=0.0, jmax=3), ValueError, "B must be > 0"),
        (lambda: molecules.LinearRotor(B="1", jmax=3), TypeError, "B must be a real number"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=-1), ValueError, "jmax must be >= 0"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=2.5), TypeError, "jmax must be an integer"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3, D=math.inf), ValueError,
         "D must be finite"),
        (lambda: molecules.SymmetricTop(A=1e-5, B=1e-5, jmax=3, kmax=-2), ValueError,
         "kmax must be >= 0"),
        (lambda: molecules.VibratingRotor(omega=1.0, B=0.01, vmax=30, jmax=2,
                                          anharmonicity=0.02), ValueError,
         "vibrational spacing closes below vmax = 30.*up to v = 24"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).thermal(-1.0), ValueError,
         "temperature_kelvin must be >= 0"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).thermal(5.0, cutoff=1.0), ValueError,
         "cutoff must be < 1"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3, D=1e-7).thermal(300.0), ValueError,
         "levels turn down at J = 8 while the thermal population there is not negligible"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).thermal(5.0, spin_weights=(1,)),
         TypeError, r"spin_weights must be a pair \(weight of even J"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).thermal(5.0, spin_weights=(0, 0)),
         ValueError, "leave every state of the basis with weight 0"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).thermal(5.0, spin_weights=(1, -1)),
         ValueError, "spin_weights must be >= 0"),
        (lambda: molecules.SymmetricTop(A=2e-5, B=1e-5, jmax=3).thermal(
            5.0, spin_weights=lambda J, K: -J), ValueError, "must return finite weights >= 0"),
        (lambda: molecules.SymmetricTop(A=2e-5, B=1e-5, jmax=3).thermal(
            5.0, spin_weights=(1, 1)), TypeError, "spin_weights must be None or a function"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).index(J=1), TypeError,
         "index takes the quantum numbers J, M by name, got J"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).index(J=1, M=2), ValueError,
         "no basis state has J=1, M=2"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).projectors("K"), ValueError,
         "quantum_number must be one of 'J', 'M', got 'K'"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).projectors("J", values=[2, 5]),
         ValueError, r"values \[5\] of J are not in the basis \(0 to 3\)"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=3).projectors("J", values=[1.5]),
         TypeError, r"values must be integers \(values of J\), got \[1.5\]"),
    ],
    ids=["B", "B-type", "jmax", "jmax-type", "D", "kmax", "unbound", "temperature", "cutoff",
         "distortion-turns-down",
         "spin-pair", "spin-zero", "spin-negative", "spin-function", "spin-top-type",
         "index-names", "index-missing", "projector-name", "projector-values",
         "projector-type"],
)
def test_bad_arguments(make, error, match):
    with pytest.raises(error, match=match):
        make()
