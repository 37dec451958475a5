"""The three sparse-loop propagators against their NumPy contracts: sign, field grid,
trajectory layout, renormalisation and the bindings' defaults."""

from dataclasses import dataclass

import _trelvanic
import numpy as np
import pytest
import scipy.sparse as sp
from helpers import oracle
from helpers.problems import common_pattern_problem


@dataclass(frozen=True)
class Propagator:
    entry: object
    contract: object
    field_sign: int  # H = H0 + field_sign * (Ex mux + Ey muy)
    half_step_grid: bool  # three samples per step, (L - 1) // 2 steps

    def field_length(self, steps):
        """Length of Ex that drives `steps` steps."""
        return 2 * steps + 1 if self.half_step_grid else steps


PROPAGATORS = {
    "sparse_loop": Propagator(_trelvanic.trelvane_blas_optimized, oracle.sparse_loop, +1, False),
    "efficient": Propagator(
        _trelvanic.trelvane_blas_optimized_efficient, oracle.sparse_loop_efficient, -1, False
    ),
    "bounds_checked": Propagator(
        _trelvanic.trelvane_blas_optimized_safe, oracle.bounds_checked, -1, True
    ),
}


@pytest.fixture(params=list(PROPAGATORS), ids=list(PROPAGATORS))
def propagator(request):
    return PROPAGATORS[request.param]


def rk4_factor(z):
    """The factor one RK4 step applies to y when y' = (z / dt) y."""
    return 1 + z + z**2 / 2 + z**3 / 6 + z**4 / 24


def diagonal(values):
    """csc_matrix storing every diagonal position, zeros included."""
    n = len(values)
    return sp.csc_matrix(
        (np.asarray(values, dtype=np.complex128), np.arange(n), np.arange(n + 1)), shape=(n, n)
    )


# ---------------------------------------------------------------------------- oracle agreement

OPTIONS = {
    "final": {},
    "traj_stride1": {"return_traj": True, "stride": 1},
    "traj_stride3": {"return_traj": True, "stride": 3},
    "renorm": {"renorm": True},
    "traj_renorm": {"return_traj": True, "stride": 2, "renorm": True},
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
def test_agrees_with_contract(propagator, rng, options):
    problem = common_pattern_problem(rng, n=7, length=21)
    got = propagator.entry(*problem, 0.05, **options)
    want = propagator.contract(*problem, 0.05, **options)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)


def test_sparse_sum_takes_the_union_of_different_structures(rng):
    # Only the plain sparse-loop propagator accepts three unrelated structures; a position
    # stored only in mux sits under a zero field at some steps.
    H0 = sp.random(6, 6, density=0.3, random_state=rng) + sp.identity(6)
    mux = sp.csc_matrix(([1.0 + 0.5j], ([0], [5])), shape=(6, 6))
    muy = sp.random(6, 6, density=0.2, random_state=rng) * (1 + 1j)
    Ex = np.array([0.0, 0.7, 0.0, -0.4])
    Ey = rng.uniform(-1, 1, 4)
    psi0 = rng.normal(size=6) + 1j * rng.normal(size=6)
    args = (H0, mux, muy, Ex, Ey, psi0, 0.1, True, 1)
    np.testing.assert_allclose(
        _trelvanic.trelvane_blas_optimized(*args), oracle.sparse_loop(*args), rtol=1e-10
    )


# ------------------------------------------------------------------------ sign and time grid


def test_field_sign(propagator):
    # H0 stores a zero diagonal, mux is the identity: every step multiplies psi by the RK4
    # polynomial of -i * field_sign * e * dt.
    n, e, dt, steps = 3, 0.8, 0.1, 4
    zeros, identity = diagonal(np.zeros(n)), diagonal(np.ones(n))
    Ex = np.full(propagator.field_length(steps), e)
    Ey = np.zeros_like(Ex)
    psi0 = np.array([1.0, 1j, -0.5])
    got = propagator.entry(zeros, identity, zeros, Ex, Ey, psi0, dt)
    z = -1j * propagator.field_sign * e * dt
    np.testing.assert_allclose(got[0], psi0 * rk4_factor(z) ** steps, rtol=1e-13)


def test_unread_samples_are_never_read(propagator, rng):
    # NaN where a sample must stay unread: the tail of a longer Ey and, on the half-step grid,
    # the last sample of an even-length Ex.
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=5, length=7)
    padded_ex = np.append(Ex, np.nan) if propagator.half_step_grid else Ex
    padded_ey = np.append(Ey, [np.nan, np.nan])
    got = propagator.entry(H0, mux, muy, padded_ex, padded_ey, psi0, 0.1)
    want = propagator.contract(H0, mux, muy, Ex, Ey, psi0, 0.1)
    np.testing.assert_allclose(got, want, rtol=1e-12)


@pytest.mark.parametrize(("length", "steps"), [(0, 0), (1, 0), (2, 0), (3, 1), (8, 3)])
def test_half_step_grid_lengths(rng, length, steps):
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=4, length=length)
    got = _trelvanic.trelvane_blas_optimized_safe(H0, mux, muy, Ex, Ey, psi0, 0.1)
    want = oracle.bounds_checked(H0, mux, muy, Ex[: 2 * steps + 1], Ey, psi0, 0.1)
    np.testing.assert_allclose(got, want, rtol=1e-12)
    if steps == 0:
        np.testing.assert_array_equal(got[0], psi0)


# ------------------------------------------------------------------------- trajectory layout

LAYOUTS = {
    "steps10_stride3": (10, 3, [1, 4, 7, 10]),
    "steps10_stride4": (10, 4, [1, 5, 9]),
    "stride_beyond_steps": (10, 11, [1]),
    "stride1": (4, 1, [1, 2, 3, 4]),
}


@pytest.mark.parametrize(("steps", "stride", "after"), LAYOUTS.values(), ids=LAYOUTS.keys())
def test_trajectory_rows(propagator, rng, steps, stride, after):
    # Row r is the final state of a run cut off after r * stride + 1 steps; psi0 is no row.
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=4, length=21)
    Ex = Ex[: propagator.field_length(steps)]
    traj = propagator.entry(H0, mux, muy, Ex, Ey, psi0, 0.1, return_traj=True, stride=stride)
    assert traj.shape == (len(after), 4)
    for row, taken in zip(traj, after, strict=True):
        prefix = Ex[: propagator.field_length(taken)]
        np.testing.assert_allclose(row, propagator.entry(H0, mux, muy, prefix, Ey, psi0, 0.1)[0])


def test_no_step(propagator, rng):
    H0, mux, muy, _, _, psi0 = common_pattern_problem(rng, n=4)
    empty = np.zeros(0)
    final = propagator.entry(H0, mux, muy, empty, empty, psi0, 0.1, stride=0)
    np.testing.assert_array_equal(final, psi0[None, :])
    traj = propagator.entry(H0, mux, muy, empty, empty, psi0, 0.1, return_traj=True)
    assert traj.shape == (0, 4)
    assert traj.dtype == np.complex128


# ---------------------------------------------------------------------------- renormalisation


def test_renorm_leaves_a_zero_state_alone(propagator, rng):
    H0, mux, muy, Ex, Ey, _ = common_pattern_problem(rng, n=5, length=7)
    zero = np.zeros(5, dtype=complex)
    got = propagator.entry(H0, mux, muy, Ex, Ey, zero, 0.1, True, 1, True)
    np.testing.assert_array_equal(got, np.zeros_like(got))


def test_renorm_scales_a_tiny_state_to_unit_norm(propagator, rng):
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=5, length=7)
    tiny = psi0 * 1e-15  # squared norm 1e-30
    got = propagator.entry(H0, mux, muy, Ex, Ey, tiny, 0.1, True, 1, True)
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, rtol=1e-13)
    want = propagator.contract(H0, mux, muy, Ex, Ey, psi0, 0.1, True, 1, True)
    np.testing.assert_allclose(got, want, rtol=1e-10)


@pytest.mark.parametrize("renorm", [False, True], ids=["plain", "renorm"])
def test_no_stored_entries(propagator, rng, renorm):
    empty = sp.csc_matrix((5, 5), dtype=complex)
    Ex = Ey = rng.uniform(-1, 1, 7)
    psi0 = 3.0 * (rng.normal(size=5) + 1j * rng.normal(size=5))
    got = propagator.entry(empty, empty, empty, Ex, Ey, psi0, 0.1, renorm=renorm)
    want = psi0 / np.linalg.norm(psi0) if renorm else psi0
    np.testing.assert_allclose(got[0], want, rtol=1e-14)


# -------------------------------------------------------------------------- large dimensions


@pytest.mark.parametrize("n", [8191, 8192])
def test_large_dimension_diagonal(propagator, rng, n):
    # A diagonal H keeps amplitudes apart, so each follows the RK4 polynomial of its own entry;
    # N on either side of 8192 must give that same result.
    d, m = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    e, dt, steps = 0.3, 0.05, 2
    Ex = np.full(propagator.field_length(steps), e)
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    got = propagator.entry(
        diagonal(d), diagonal(m), diagonal(np.zeros(n)), Ex, np.zeros_like(Ex), psi0, dt
    )
    z = -1j * (d + propagator.field_sign * e * m) * dt
    np.testing.assert_allclose(got[0], psi0 * rk4_factor(z) ** steps, rtol=1e-13)


# ------------------------------------------------------------------------------------ bindings

DOCSTRINGS = {
    "trelvane_blas_optimized": "BLAS最適化版のRK4実装（8192次元問題対応）",
    "trelvane_blas_optimized_efficient": (
        "より効率的なBLAS最適化版のRK4実装（メモリ割り当て最小化）"
    ),
    "trelvane_blas_optimized_safe": (
        "安全なBLAS最適化版のRK4実装（セグメンテーション違反対策済み）"
    ),
}


@pytest.mark.parametrize(("name", "docstring"), DOCSTRINGS.items(), ids=DOCSTRINGS.keys())
def test_docstring_and_signature(name, docstring):
    doc = getattr(_trelvanic, name).__doc__
    signature, _, text = doc.partition("\n")
    assert text.strip() == docstring
    assert signature.startswith(f"{name}(H0: scipy.sparse.csc_matrix[numpy.complex128], ")
    assert "return_traj: bool = False" in signature
    assert "stride: typing.SupportsInt | typing.SupportsIndex = 1" in signature
    assert "renorm: bool = False" in signature


def test_defaults_give_the_final_state_alone(propagator, rng):
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=5, length=9)
    got = propagator.entry(H0, mux, muy, Ex, Ey, psi0, 0.1)
    assert got.shape == (1, 5)
    assert got.dtype == np.complex128 and got.flags.f_contiguous
    np.testing.assert_array_equal(got, propagator.entry(H0, mux, muy, Ex, Ey, psi0, 0.1, False))


def test_csr_dense_and_column_inputs_convert(propagator, rng):
    # Every position nonzero, so the CSC forms of the three dense arrays share one structure.
    n = 5
    dense = [rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)) for _ in range(3)]
    Ex, Ey = rng.uniform(-1, 1, 9), rng.uniform(-1, 1, 9)
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    want = propagator.entry(*(sp.csc_matrix(D) for D in dense), Ex, Ey, psi0, 0.1)
    np.testing.assert_allclose(want, propagator.contract(*dense, Ex, Ey, psi0, 0.1), rtol=1e-10)
    for matrices in (dense, [sp.csr_matrix(D) for D in dense], [sp.coo_matrix(D) for D in dense]):
        np.testing.assert_array_equal(propagator.entry(*matrices, Ex, Ey, psi0, 0.1), want)
    columns = propagator.entry(*dense, Ex[:, None], Ey[:, None], psi0[:, None], 0.1)
    np.testing.assert_array_equal(columns, want)


def test_float_stride_is_refused(rng):
    H0, mux, muy, Ex, Ey, psi0 = common_pattern_problem(rng, n=3, length=5)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _trelvanic.trelvane_blas_optimized(H0, mux, muy, Ex, Ey, psi0, 0.1, True, 2.0)
