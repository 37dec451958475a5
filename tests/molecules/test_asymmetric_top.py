"""The asymmetric top against the rigid-rotor matrix, its closed forms, the symmetric limits and
Wigner 3j symbols (SymPy's exact ones)."""

import math

import numpy as np
import pytest
from scipy import constants
from sympy import S
from sympy.physics.wigner import wigner_3j

from trelvanic import molecules

KELVIN = constants.k / constants.physical_constants["Hartree energy"][0]

# SO₂'s constants (cm⁻¹ 2.027, 0.3442, 0.2935) in hartree.
SO2 = dict(A=9.236e-6, B=1.568e-6, C=1.337e-6)


def rigid_rotor_levels(A, B, C, J):
    """The levels of one J from the matrix of A·P_z² + B·P_x² + C·P_y² on |J, K>, written out:
    <K|H|K> = A·K² + (B + C)/2·(J(J + 1) − K²) and
    <K + 2|H|K> = (B − C)/4·√((J(J + 1) − K(K + 1))·(J(J + 1) − (K + 1)(K + 2)))."""
    K = np.arange(-J, J + 1)
    matrix = np.diag(A * K**2 + (B + C) / 2 * (J * (J + 1) - K**2))
    for i, k in enumerate(K[:-2]):
        value = (B - C) / 4 * math.sqrt((J * (J + 1) - k * (k + 1))
                                        * (J * (J + 1) - (k + 1) * (k + 2)))
        matrix[i + 2, i] = matrix[i, i + 2] = value
    return np.linalg.eigvalsh(matrix)


@pytest.fixture(scope="module")
def top():
    return molecules.AsymmetricTop(A=3e-5, B=2e-5, C=1.2e-5, jmax=4)


def test_levels_against_the_rigid_rotor_matrix_and_closed_forms(top):
    A, B, C = top.A, top.B, top.C
    for J in range(top.jmax + 1):
        inside = top.J == J
        levels = np.unique(np.round(top.energies[inside], 12))
        np.testing.assert_allclose(np.sort(top.energies[inside & (top.M == 0)]),
                                   rigid_rotor_levels(A, B, C, J), rtol=1e-13)
        # Every level is 2J + 1 times degenerate in M, and nothing else.
        for level in levels:
            assert np.count_nonzero(np.isclose(top.energies[inside], level)) == 2 * J + 1

    root = math.sqrt((B - C) ** 2 + (A - C) * (A - B))
    closed = {(1, 0, 1): B + C, (1, 1, 1): A + C, (1, 1, 0): A + B,
              (2, 0, 2): 2 * (A + B + C) - 2 * root, (2, 1, 2): A + B + 4 * C,
              (2, 1, 1): A + 4 * B + C, (2, 2, 1): 4 * A + B + C,
              (2, 2, 0): 2 * (A + B + C) + 2 * root}
    for (J, Ka, Kc), energy in closed.items():
        for M in range(-J, J + 1):
            assert top.energies[top.index(J=J, Ka=Ka, Kc=Kc, M=M)] == pytest.approx(
                energy, rel=1e-13)
    # Ordered by energy within each J.
    for J in range(top.jmax + 1):
        assert np.all(np.diff(top.energies[(top.J == J) & (top.M == 0)]) > 0)


@pytest.mark.parametrize("shape", ["prolate", "oblate"])
def test_the_symmetric_limits_are_symmetric_tops(shape):
    if shape == "prolate":
        top = molecules.AsymmetricTop(A=3e-5, B=1e-5, C=1e-5, jmax=4)
        symmetric = molecules.SymmetricTop(A=3e-5, B=1e-5, jmax=4)
        K = top.Ka
    else:
        top = molecules.AsymmetricTop(A=3e-5, B=3e-5, C=1e-5, jmax=4)
        symmetric = molecules.SymmetricTop(A=1e-5, B=3e-5, jmax=4)
        K = top.Kc
    np.testing.assert_allclose(np.sort(top.energies), np.sort(symmetric.energies), rtol=1e-13)
    # The level labelled Ka (Kc) has the |K| of the prolate (oblate) top.
    J = top.J
    np.testing.assert_allclose(top.energies, symmetric.B * J * (J + 1)
                               + (symmetric.A - symmetric.B) * K**2, rtol=1e-13)


def spherical_tensor(top, p, q):
    """<J', K', M'| D^1_pq* |J, K, M> on the symmetric-top basis from 3j symbols."""
    states = list(zip(top.J.tolist(), top._angular.K.tolist(), top.M.tolist(), strict=True))
    matrix = np.zeros((len(states), len(states)))
    for a, (J1, K1, M1) in enumerate(states):
        for b, (J, K, M) in enumerate(states):
            if M1 == M + p and K1 == K + q and abs(J1 - J) <= 1:
                matrix[a, b] = float(wigner_3j(J1, 1, J, -M1, p, M) * wigner_3j(J1, 1, J, -K1, q, K)
                                     * S(-1) ** (M1 - K1)) * math.sqrt((2 * J + 1) * (2 * J1 + 1))
    return matrix


def test_direction_cosines_against_3j_symbols():
    top = molecules.AsymmetricTop(**SO2, jmax=2)
    U = top.eigenvectors.toarray()
    # Back on |J, K, M>, with the molecular axes a, b, c = z', x', y'.
    phi = {(F, g): U @ top.direction_cosine(F, g).toarray() @ U.T for F in "xyz" for g in "abc"}
    lab = {0: {"z": 1}, 1: {"x": -1 / math.sqrt(2), "y": -1j / math.sqrt(2)},
           -1: {"x": 1 / math.sqrt(2), "y": -1j / math.sqrt(2)}}
    body = {0: {"a": 1}, 1: {"b": -1 / math.sqrt(2), "c": 1j / math.sqrt(2)},
            -1: {"b": 1 / math.sqrt(2), "c": 1j / math.sqrt(2)}}
    for p in (-1, 0, 1):
        for q in (-1, 0, 1):
            combination = sum(u * v * phi[F, g] for F, u in lab[p].items()
                              for g, v in body[q].items())
            np.testing.assert_allclose(combination, spherical_tensor(top, p, q), atol=1e-14,
                                       err_msg=f"p={p}, q={q}")


def test_direction_cosines_form_a_rotation_inside_the_basis():
    top = molecules.AsymmetricTop(**SO2, jmax=4)
    identity = np.eye(top.dimension)
    inner = np.ix_(top.J < top.jmax, top.J < top.jmax)
    phi = {(F, g): top.direction_cosine(F, g) for F in "xyz" for g in "abc"}
    for operator in phi.values():
        assert abs(operator - operator.conj().T).max() == 0
    for F in "xyz":
        # Rows and columns of Φ are unit vectors: the exact products everywhere, the products
        # of the cut matrices away from jmax.
        exact = sum(top.direction_cosine_product(F + g, F + g) for g in "abc")
        np.testing.assert_allclose(exact.toarray(), identity, atol=1e-13)
        cut = sum(phi[F, g] @ phi[F, g] for g in "abc")
        np.testing.assert_allclose(cut.toarray()[inner], identity[inner], atol=1e-13)
        assert abs(cut.toarray() - identity).max() > 0.01  # the cut is felt at jmax
    for g in "abc":
        exact = sum(top.direction_cosine_product(F + g, F + g) for F in "xyz")
        np.testing.assert_allclose(exact.toarray(), identity, atol=1e-13)
    # Right-handed: c = a × b, so Φ_Fc = Φ_Ga·Φ_Hb − Φ_Ha·Φ_Gb for (F, G, H) cyclic.
    for F, G, H in ("xyz", "yzx", "zxy"):
        cross = (top.direction_cosine_product(G + "a", H + "b")
                 - top.direction_cosine_product(H + "a", G + "b"))
        np.testing.assert_allclose(cross.toarray()[inner], phi[F, "c"].toarray()[inner],
                                   atol=1e-13)
    # The a axis is the axis θ, φ describe.
    assert abs(top.cos_theta - phi["z", "a"]).max() == 0


def test_thermal_ensemble_is_isotropic_with_spin_weights():
    top = molecules.AsymmetricTop(**SO2, jmax=8, dipole=(0.0, 0.64, 0.0))
    allowed = lambda J, Ka, Kc: np.where((Ka + Kc) % 2 == 0, 1.0, 0.0)  # noqa: E731
    psi0, weights = top.thermal(1.0, spin_weights=allowed)
    members = np.argmax(np.abs(psi0), axis=1)
    assert np.all((top.Ka[members] + top.Kc[members]) % 2 == 0)
    boltzmann = np.exp(-top.energies[members] / (KELVIN * 1.0))
    np.testing.assert_allclose(weights, boltzmann / boltzmann.sum(), rtol=1e-12)
    # Whole levels: every M of each (J, Ka, Kc) taken.
    levels = {(top.J[i], top.Ka[i], top.Kc[i]) for i in members}
    assert len(members) == sum(2 * J + 1 for J, _, _ in levels) and len(levels) > 5
    for F in "xyz":
        for g in "abc":
            square = top.direction_cosine_product(F + g, F + g)
            average = sum(w * (psi.conj() @ square @ psi).real
                          for psi, w in zip(psi0, weights, strict=True))
            assert average == pytest.approx(1 / 3, abs=1e-12), (F, g)


def test_a_basis_too_small_for_the_temperature_is_refused_with_one_that_holds_it():
    with pytest.raises(ValueError, match=r"jmax = 4\) holds .* use jmax >= (\d+)") as refused:
        molecules.AsymmetricTop(**SO2, jmax=4).thermal(2.0)
    larger = int(str(refused.value).rsplit(">= ", 1)[1])
    psi0, weights = molecules.AsymmetricTop(**SO2, jmax=larger).thermal(2.0)
    assert weights.sum() == pytest.approx(1.0)


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda: molecules.AsymmetricTop(A=1e-5, B=2e-5, C=5e-6, jmax=2), ValueError,
         "A >= B >= C"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=0.0, jmax=2), ValueError,
         "C must be > 0"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2, dipole=1.0), TypeError,
         r"dipole must be \(μa, μb, μc\)"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2, polarizability=(1, 2)),
         TypeError, r"polarizability must be \(αaa, αbb, αcc\) or a 3×3 tensor"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2,
                                         polarizability=np.triu(np.ones((3, 3)))),
         ValueError, "polarizability must be a symmetric tensor"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2).direction_cosine("z", "d"),
         ValueError, "AsymmetricTop has the molecular axis 'a' or 'b' or 'c', got 'd'"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2).direction_cosine("w", "a"),
         ValueError, "F must be a laboratory axis"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2).thermal(
            1e-6, spin_weights=lambda J, Ka, Kc: -1.0), ValueError, "finite weights >= 0"),
        (lambda: molecules.AsymmetricTop(A=2e-5, B=1e-5, C=5e-6, jmax=2).index(J=1, M=0),
         TypeError, "index takes the quantum numbers J, Ka, Kc, M by name"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=2).direction_cosine("z", "b"), ValueError,
         "LinearRotor has the molecular axis 'a', got 'b'"),
        (lambda: molecules.SymmetricTop(A=1e-5, B=2e-5, jmax=2).direction_cosine("z", "a"),
         ValueError, "SymmetricTop has the molecular axis 'c', got 'a'"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=2).direction_cosine_product("za"),
         TypeError, "two or three factors"),
        (lambda: molecules.LinearRotor(B=1e-5, jmax=2).direction_cosine_product("za", "z"),
         ValueError, "each factor must be 'Fg'"),
    ],
    ids=["order", "C", "dipole", "polarizability", "asymmetric-tensor", "axis", "lab-axis",
         "spin", "index", "linear-axis", "oblate-axis", "one-factor", "factor"],
)
def test_bad_arguments(make, error, match):
    with pytest.raises(error, match=match):
        make()
