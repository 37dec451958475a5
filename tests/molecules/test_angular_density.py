"""Functions of the axis direction as operators, and angular densities, against the closed-form
operators, Wigner 3j symbols and SciPy's spherical harmonics."""

import math

import numpy as np
import pytest
from scipy.special import roots_legendre, sph_harm_y
from test_molecules import tensor_matrix

from trelvanic import molecules

ROTORS = {
    "linear": lambda: molecules.LinearRotor(B=1e-5, jmax=4),
    "symmetric-top": lambda: molecules.SymmetricTop(A=3e-5, B=1e-5, jmax=3),
    "vibrating": lambda: molecules.VibratingRotor(omega=0.01, B=1e-5, vmax=1, jmax=3),
    "asymmetric-top": lambda: molecules.AsymmetricTop(A=3e-5, B=1.5e-5, C=1e-5, jmax=3),
}

POLYNOMIALS = {
    "cos_theta": lambda t, p: np.cos(t) + 0 * p,
    "sin_theta_cos_phi": lambda t, p: np.sin(t) * np.cos(p),
    "sin_theta_sin_phi": lambda t, p: np.sin(t) * np.sin(p),
    "cos2_theta": lambda t, p: np.cos(t) ** 2 + 0 * p,
    "sin2_theta_sin_2phi": lambda t, p: np.sin(t) ** 2 * np.sin(2 * p),
    "cos3_theta": lambda t, p: np.cos(t) ** 3 + 0 * p,
}


@pytest.fixture(scope="module", params=ROTORS.values(), ids=ROTORS.keys())
def rotor(request):
    return request.param()


def sphere_grid(points=24):
    """Gauss–Legendre in cosθ × uniform φ, exact for the low-J products used here."""
    x, w = roots_legendre(points)
    phi = 2 * np.pi * np.arange(2 * points) / (2 * points)
    return np.arccos(x)[:, None], phi[None, :], w[:, None] * (2 * np.pi / (2 * points))


def random_states(rng, members, dimension):
    psi = rng.normal(size=(members, dimension)) + 1j * rng.normal(size=(members, dimension))
    return psi / np.linalg.norm(psi, axis=1)[:, None]


def expectation(psi, operator):
    return np.einsum("bi,ij,bj->b", psi.conj(), operator.toarray(), psi)


@pytest.mark.parametrize("name", POLYNOMIALS)
def test_polynomials_of_the_direction_equal_the_closed_form_operators(rotor, name):
    built = rotor.angular_operator(POLYNOMIALS[name])
    closed = getattr(rotor, name)
    assert built.shape == closed.shape and built.dtype.kind == closed.dtype.kind
    np.testing.assert_allclose(built.toarray(), closed.toarray(), atol=1e-13)


@pytest.mark.parametrize(("make", "axis"), [
    (lambda: molecules.LinearRotor(B=1e-5, jmax=2), "a"),
    (lambda: molecules.SymmetricTop(A=1e-5, B=2e-5, jmax=2), "c"),  # oblate: along c
], ids=["linear", "oblate"])
def test_the_axis_may_be_named(make, axis):
    rotor = make()
    named = rotor.angular_operator(POLYNOMIALS["cos2_theta"], axis=axis)
    np.testing.assert_allclose(named.toarray(), rotor.cos2_theta.toarray(), atol=1e-13)
    with pytest.raises(ValueError, match=f"axis must be None or '{axis}'"):
        rotor.angular_operator(POLYNOMIALS["cos2_theta"], axis="b")


def test_legendre_moments_are_the_rank_k_tensors_from_3j_symbols():
    top = molecules.SymmetricTop(A=3e-5, B=1e-5, jmax=3)
    moments = top.legendre_moments([1, 2, 4, 7])
    assert list(moments) == ["P1", "P2", "P4", "P7"]
    for k in (1, 2, 4):
        np.testing.assert_allclose(moments[f"P{k}"].toarray(), tensor_matrix(top, k, 0),
                                   atol=1e-13)
    # Rank 7 > 2·jmax connects no two states of the basis.
    assert abs(moments["P7"]).max() < 1e-13


def spherical_harmonics(rotor, theta, phi):
    """Y_JM(θ, φ) of each basis state of a linear rotor, (N, *grid), from SciPy."""
    return np.array([sph_harm_y(j, m, theta, phi) for j, m in zip(rotor.J, rotor.M, strict=True)])


def test_jumps_within_the_stated_accuracy_against_spherical_harmonics():
    """The projected angle cos²θ_2D = n_z²/(n_y² + n_z²) is sin²γ about the x axis
    (n_x = cos β, n_y = sin β cos γ, n_z = sin β sin γ): a quadrature in (cos β, γ) is exact
    for it. A cone cosθ > 1/2 is exact by Gauss–Legendre on [1/2, 1]."""
    rotor = molecules.LinearRotor(B=1e-5, jmax=6)
    beta, gamma, w = sphere_grid(32)
    n = np.broadcast_arrays(np.cos(beta), np.sin(beta) * np.cos(gamma),
                            np.sin(beta) * np.sin(gamma))
    theta, phi = np.arccos(n[2]), np.arctan2(n[1], n[0])
    Y = spherical_harmonics(rotor, theta, phi)
    projected = np.einsum("iab,ab,jab->ij", Y.conj(), w * np.sin(gamma) ** 2, Y)
    np.testing.assert_allclose(rotor.cos2_theta_2d.toarray(), projected, atol=1e-12)
    assert rotor.cos2_theta_2d.dtype == np.float64

    x, wx = roots_legendre(32)
    theta, phi, wphi = np.arccos((x + 3) / 4)[:, None], sphere_grid(32)[1], wx[:, None] / 4
    Y = spherical_harmonics(rotor, theta, phi)
    cone = np.einsum("iab,ab,jab->ij", Y.conj(), np.broadcast_to(
        wphi * (2 * np.pi / phi.size), (theta.size, phi.size)), Y)
    built = rotor.angular_operator(lambda t, p: (np.cos(t) > 0.5) + 0.0 * p)
    np.testing.assert_allclose(built.toarray(), cone, atol=1e-6)


@pytest.mark.parametrize("make", [ROTORS["linear"], ROTORS["symmetric-top"]],
                         ids=["linear", "symmetric-top"])
def test_projected_alignment_of_isotropic_levels_and_of_J1_M0(make):
    rotor = make()
    diagonal = rotor.cos2_theta_2d.diagonal()
    K = getattr(rotor, "K", np.zeros_like(rotor.J))
    for level in {(j, abs(k)) for j, k in zip(rotor.J.tolist(), K.tolist(), strict=True)}:
        in_level = (rotor.J == level[0]) & (np.abs(K) == level[1])
        assert diagonal[in_level].mean() == pytest.approx(0.5, abs=1e-12)
    if not hasattr(rotor, "K"):
        assert diagonal[rotor.index(J=1, M=0)] == pytest.approx(0.75, abs=1e-12)
        # An isotropic thermal ensemble sees 1/2 on the detector.
        psi0, weights = molecules.LinearRotor(B=1e-5, jmax=10).thermal(2.0)
        C = molecules.LinearRotor(B=1e-5, jmax=10).cos2_theta_2d
        assert weights @ expectation(psi0, C).real == pytest.approx(0.5, abs=1e-12)


def test_density_of_basis_states_is_the_squared_spherical_harmonic():
    rotor = molecules.LinearRotor(B=1e-5, jmax=3)
    theta, phi, _ = sphere_grid(6)
    density = rotor.angular_density(np.eye(rotor.dimension), theta, phi)
    expected = np.abs(spherical_harmonics(rotor, *np.broadcast_arrays(theta, phi))) ** 2
    np.testing.assert_allclose(density, expected, atol=1e-14)


def test_density_integrates_to_one_and_to_every_expectation(rotor, rng):
    """∫P dΩ = 1 and ∫f·P dΩ = <ψ|f|ψ> for states spread over J, K, M (and v)."""
    psi = random_states(rng, 3, rotor.dimension)
    theta, phi, w = sphere_grid()
    density = rotor.angular_density(psi, theta, phi)
    assert density.shape == (3, *np.broadcast_shapes(theta.shape, phi.shape))
    np.testing.assert_allclose(np.sum(density * w, axis=(1, 2)), 1.0, atol=1e-13)
    for name, f in POLYNOMIALS.items():
        quadrature = np.sum(density * f(theta, phi) * w, axis=(1, 2))
        np.testing.assert_allclose(quadrature, expectation(psi, getattr(rotor, name)),
                                   atol=1e-13, err_msg=name)
    # phi=None is the average over φ at each θ.
    averaged = rotor.angular_density(psi, theta[:, 0])
    np.testing.assert_allclose(averaged, density.mean(axis=2), atol=1e-15)


def test_density_of_a_weighted_ensemble_of_stacked_states(rng):
    rotor = molecules.SymmetricTop(A=3e-5, B=1e-5, jmax=2)
    states = random_states(rng, 8, rotor.dimension).reshape(2, 4, rotor.dimension)
    theta = np.linspace(0, math.pi, 7)
    weights = np.array([1.0, 3.0])  # normalised as propagate normalises them
    each = rotor.angular_density(states, theta)
    assert each.shape == (2, 4, 7)
    np.testing.assert_allclose(rotor.angular_density(states, theta, weights=weights),
                               0.25 * each[0] + 0.75 * each[1], atol=1e-15)


def rotor_small():
    return molecules.LinearRotor(B=1e-5, jmax=2)


@pytest.mark.parametrize(
    ("call", "error", "match"),
    [
        (lambda r: r.angular_operator(np.cos), TypeError, r"f must be a function f\(theta, phi\)"),
        (lambda r: r.angular_operator(3.0), TypeError, "f must be a function"),
        (lambda r: r.angular_operator(lambda t, p: np.cos(t)), ValueError,
         "broadcast shape of its arguments"),
        (lambda r: r.angular_operator(lambda t, p: np.where(p > 3, np.inf, 0 * t)), ValueError,
         "finite on the whole sphere"),
        (lambda r: r.angular_operator(lambda t, p: 0 * t + p, axis="b"), ValueError,
         "axis must be None or 'a' for a LinearRotor"),
        (lambda r: r.angular_operator(lambda t, p: 0 * t + p, accuracy=0.0), ValueError,
         r"accuracy must be a number in \(0, 1\)"),
        (lambda r: r.legendre_moments([2, -1]), ValueError, "orders must be integers >= 0"),
        (lambda r: r.angular_density(np.ones(5), [0.1]), ValueError,
         r"states must be an array of numbers \(\.\.\., N\) with N = 9"),
        (lambda r: r.angular_density(np.ones((2, 9)), [0.1], weights=[1.0]), ValueError,
         r"weights must have shape \(2,\)"),
        (lambda r: r.angular_density(np.ones((2, 9)), [0.1], weights=[1.0, -1.0]), ValueError,
         "weights must be finite and >= 0 with a positive sum"),
        (lambda r: r.angular_density(np.ones(9), [0.1, 0.2], [0.0, 1.0, 2.0]), ValueError,
         "must broadcast together"),
        (lambda r: r.angular_density(np.ones(9), [np.nan]), ValueError,
         "theta and phi must be finite"),
    ],
    ids=["f-one-argument", "f-not-callable", "f-shape", "f-infinite", "axis", "accuracy",
         "orders", "states-size", "weights-shape", "weights-negative", "grid-shapes",
         "angles-finite"],
)
def test_bad_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call(rotor_small())
