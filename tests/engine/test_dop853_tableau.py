"""The DOP853 tableau the engine compiles, against the Runge-Kutta order conditions: the nodes
are the row sums, the weights have order 8, the embedded weights of the two error estimators
order 5 and 3 (and no more, so that the step-size exponent follows from them), and the dense
output order 7 at every point of the step and the solution and its derivative at both ends.

The tableau lives in a C++ header that neither extension exposes; a small program compiled
here prints it with every digit, so that the numbers checked are the ones the kernels use. The
conditions are stated over rooted trees (Butcher's theory): weights w have order p when
w · Φ(t) = 1/γ(t) for every tree t of at most p nodes."""

import functools
import json
import os
import shutil
import subprocess

import numpy as np
import pytest
from numpy.polynomial import Polynomial

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "print_dop853_tableau.cpp")
# A sanitizer runtime preloaded into the test run stays out of the compiler and the program.
NATIVE_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}

# The step's coefficients are at most about 40 and a condition sums a few hundred products of
# them; the dense-output coefficients reach about 500.
STEP_ROUNDING = 1e-14
DENSE_ROUNDING = 1e-12
# The smallest right-hand side 1/γ(t) of a tree of 9 nodes is 1/9! ≈ 2.8e-6: a condition that
# does not hold misses by far more than rounding.
MISSED = 1e-7


@pytest.fixture(scope="module")
def tableau(tmp_path_factory):
    compiler = os.environ.get("CXX", "g++")
    if not shutil.which(compiler):
        pytest.skip(f"no C++ compiler ({compiler}) to build the tableau printer")
    binary = tmp_path_factory.mktemp("tableau") / "print_dop853_tableau"
    subprocess.run(
        [compiler, "-std=c++17", f"-I{os.path.join(ROOT, 'src', 'engine')}", PROGRAM, "-o", str(binary)],
        check=True,
        env=NATIVE_ENV,
    )
    printed = subprocess.run(
        [str(binary)], capture_output=True, text=True, check=True, env=NATIVE_ENV
    ).stdout
    return {key: np.array(value) for key, value in json.loads(printed).items()}


@functools.cache
def trees(nodes):
    """Every rooted tree of `nodes` nodes, each a sorted tuple of its root's subtrees."""
    return tuple(sorted(set(forests(nodes - 1))))


@functools.cache
def forests(nodes):
    """Every multiset of trees with `nodes` nodes in all, as sorted tuples."""
    if nodes == 0:
        return ((),)
    return tuple(
        sorted(
            {
                tuple(sorted((tree, *rest)))
                for first in range(1, nodes + 1)
                for tree in trees(first)
                for rest in forests(nodes - first)
            }
        )
    )


def test_tree_counts_are_the_known_ones():
    # The numbers of rooted trees of 1 .. 9 nodes (OEIS A000081): the conditions checked below
    # are all there are.
    assert [len(trees(n)) for n in range(1, 10)] == [1, 1, 2, 4, 9, 20, 48, 115, 286]


def size(tree):
    return 1 + sum(size(subtree) for subtree in tree)


def density(tree):
    """γ(t): the tree's size times the densities of its subtrees."""
    return size(tree) * np.prod([density(subtree) for subtree in tree])


def elementary_weights(tree, A):
    """Φ(t) for every stage: one at a leaf, the product over the subtrees of A · Φ(subtree)."""
    phi = np.ones(len(A))
    for subtree in tree:
        phi = phi * (A @ elementary_weights(subtree, A))
    return phi


def misses(weights, A, nodes, scale=1.0):
    """The largest |w · Φ(t) − scale^|t| / γ(t)| over the trees of `nodes` nodes."""
    return max(
        abs(weights @ elementary_weights(tree, A) - scale ** size(tree) / density(tree))
        for tree in trees(nodes)
    )


def order(weights, A):
    """The largest p for which the weights meet every condition of up to p nodes."""
    p = 0
    while misses(weights, A, p + 1) <= STEP_ROUNDING:
        p += 1
    return p


def stages_with_dense(tableau):
    """The couplings and nodes of all sixteen stages: the twelve of the step, the derivative at
    its end (stage 12, coupled by the weights b, at c = 1) and the three dense stages."""
    A = np.zeros((16, 16))
    A[:12, :12] = tableau["a"]
    A[12, :12] = tableau["b"]
    A[13:, :] = tableau["dense_a"]
    c = np.concatenate([tableau["c"], [1.0], tableau["dense_c"]])
    return A, c


def test_every_node_is_the_sum_of_its_row(tableau):
    A, c = stages_with_dense(tableau)
    assert np.all(np.triu(A) == 0), "a stage couples itself or a later one"
    np.testing.assert_allclose(A.sum(axis=1), c, rtol=0, atol=STEP_ROUNDING)


@pytest.mark.parametrize(
    "difference, expected",
    [(None, 8), ("e5", 5), ("e3", 3)],
    ids=["solution", "5th-order estimator", "3rd-order estimator"],
)
def test_weights_have_their_order_and_no_more(tableau, difference, expected):
    # The estimators are stored as differences b − b̂ to their embedded weights b̂.
    w = tableau["b"] - (tableau[difference] if difference else 0.0)
    A = tableau["a"]
    assert w.sum() == pytest.approx(1.0, abs=STEP_ROUNDING)
    for nodes in range(1, expected + 1):
        assert misses(w, A, nodes) <= STEP_ROUNDING, f"a condition of {nodes} nodes"
    assert misses(w, A, expected + 1) > MISSED


def test_error_exponent_follows_from_the_estimators(tableau):
    # The error norm is err5² / sqrt(err5² + 0.01 err3²): with err5 ~ h^(p5+1) and
    # err3 ~ h^(p3+1) it behaves like h^(2 (p5+1) − (p3+1)), which the step-size rule assumes
    # to be h^(kErrorOrder+1).
    A = tableau["a"]
    p5 = order(tableau["b"] - tableau["e5"], A)
    p3 = order(tableau["b"] - tableau["e3"], A)
    assert 2 * (p5 + 1) - (p3 + 1) == tableau["error_order"] + 1


def dense_weights(tableau):
    """The interpolant's weights b_j(θ) on the sixteen stages, as polynomials in θ:
    y(θ) = y0 + h Σ_j b_j(θ) k_j, from its nested form
    θ (F0 + (1 − θ) (F1 + θ (F2 + (1 − θ) (F3 + θ (F4 + (1 − θ) (F5 + θ F6))))))."""
    b = np.zeros(16)
    b[:12] = tableau["b"]
    start, end = np.eye(16)[0], np.eye(16)[12]
    # F0 = y1 − y0, F1 = h f0 − F0, F2 = 2 F0 − h (f0 + f1), F(3 + m) = h Σ_j d[m][j] k_j.
    terms = [b, start - b, 2 * b - start - end, *tableau["d"]]
    theta, rest = Polynomial([0.0, 1.0]), Polynomial([1.0, -1.0])
    factors = [rest, theta, rest, theta, rest, theta]  # of F1 .. F6
    weights = []
    for j in range(16):
        poly = Polynomial([terms[-1][j]])
        for term, factor in zip(terms[-2::-1], factors[::-1], strict=True):
            poly = term[j] + factor * poly
        weights.append(theta * poly)
    return weights


@pytest.mark.parametrize("theta", [0.1, 0.25, 0.37, 0.5, 0.6, 0.75, 0.9, 0.99])
def test_dense_output_has_order_seven_inside_the_step(tableau, theta):
    # b_j(θ) is of degree 7: the conditions hold as polynomials once they hold at 8 points.
    A, _ = stages_with_dense(tableau)
    w = np.array([poly(theta) for poly in dense_weights(tableau)])
    for nodes in range(1, 8):
        assert misses(w, A, nodes, scale=theta) <= DENSE_ROUNDING, f"{nodes} nodes at {theta}"
    assert misses(w, A, 8, scale=theta) > MISSED


def test_dense_output_meets_the_solution_and_its_derivative_at_both_ends(tableau):
    # At θ = 0 the start and f0, at θ = 1 the step's solution and f1 (stage 12): the
    # interpolants of neighbouring steps join with their first derivatives.
    weights = dense_weights(tableau)
    at = {
        (point, derivatives): np.array([poly.deriv(derivatives)(point) for poly in weights])
        for point in (0.0, 1.0)
        for derivatives in (0, 1)
    }
    solution = np.concatenate([tableau["b"], np.zeros(4)])
    expected = {(0.0, 0): np.zeros(16), (0.0, 1): np.eye(16)[0], (1.0, 0): solution,
                (1.0, 1): np.eye(16)[12]}  # fmt: skip
    for key, want in expected.items():
        np.testing.assert_allclose(at[key], want, rtol=0, atol=DENSE_ROUNDING, err_msg=str(key))
