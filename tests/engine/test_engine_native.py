"""The batched engine trelvanic._engine, called directly: agreement with trelvane_eigen and the
NumPy oracle member by member, the recorder's save points, determinism across thread counts,
forked children, interruption, the norm-growth stop and the size checks of the bindings."""

import os
import subprocess
import sys
import textwrap
import time

import _trelvanic
import numpy as np
import pytest
import scipy.sparse as sp
from helpers.child_process import interrupt_child
from helpers.oracle import reference
from helpers.problems import random_hermitian
from scipy.sparse.linalg import eigsh

from trelvanic import _engine

INF = float("inf")


def merged(*matrices):
    """The union of the stored positions of the matrices as canonical CSR arrays, and each
    matrix's values on it (no threshold: every stored value counts)."""
    mats = [sp.csr_matrix(M, dtype=np.complex128) for M in matrices]
    pattern = sp.csr_matrix(sum(abs(M) for M in mats) + sp.identity(mats[0].shape[0]))
    pattern.sort_indices()
    rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.indptr))
    values = [np.asarray(M[rows, pattern.indices]).ravel() for M in mats]
    return pattern.indptr.astype(np.int64), pattern.indices.astype(np.int32), values


def prepare(H0, mux, muy):
    """H0 - Ex mux - Ey muy: the engine's H0 + sum_k u_k V_k with couplings -mux, -muy."""
    indptr, indices, (h0, mx, my) = merged(H0, mux, muy)
    return _engine.PreparedHamiltonian(indptr, indices, h0, -np.stack([mx, my]))


def operator(matrix):
    m = sp.csr_matrix(matrix, dtype=np.complex128)
    return _engine.SparseOperator(m.indptr.astype(np.int64), m.indices.astype(np.int32), m.data)


def run(H, psi0, ex, ey, dt=0.02, saves=None, observables=(), store_states=True, threads=1,
        monitor=None, limit=INF):
    steps = (ex.shape[1] - 1) // 2
    saves = np.arange(steps + 1) if saves is None else saves
    r = _engine.propagate_rk4(H, psi0, np.stack([ex, ey]), dt=dt,
                              save_steps=np.asarray(saves, dtype=np.int64),
                              observables=list(observables), store_states=store_states,
                              threads=threads, monitor=monitor, norm_bound=limit)
    return r.final_state, r.norms, r.expect, r.states


@pytest.fixture
def problem(rng):
    n, steps = 9, 12
    H0 = random_hermitian(rng, n, 0.4)
    mux = random_hermitian(rng, n, 0.4, 0.5)
    muy = random_hermitian(rng, n, 0.4, 0.5)
    t = np.linspace(0, 1, 2 * steps + 1)
    return H0, mux, muy, t


def batch(rng, n, t, Bs, Bf):
    """Bs normalised states and Bf smooth fields of different amplitudes and phases."""
    psi0 = rng.normal(size=(Bs, n)) + 1j * rng.normal(size=(Bs, n))
    psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
    amp = rng.uniform(0.5, 1.5, (Bf, 1))
    phase = rng.uniform(0, 2 * np.pi, (Bf, 1))
    return psi0, amp * np.cos(6 * t + phase), amp * np.sin(6 * t + phase)


# Every batching form; 19 members leave a tail after the lane groups, 24 split across threads.
FORMS = [(1, 1), (5, 1), (1, 5), (5, 5), (19, 1), (1, 19), (24, 24)]


@pytest.mark.parametrize("Bs, Bf", FORMS, ids=[f"states{s}-fields{f}" for s, f in FORMS])
def test_members_agree_with_trelvane_eigen_and_the_oracle(rng, problem, Bs, Bf):
    H0, mux, muy, t = problem
    psi0, ex, ey = batch(rng, H0.shape[0], t, Bs, Bf)
    saves = [0, 3, 7, 12]
    final, norms, _, states = run(prepare(H0, mux, muy), psi0, ex, ey, saves=saves, threads=2)
    B = max(Bs, Bf)
    assert final.shape == (B, 9) and norms.shape == (B, 4) and states.shape == (B, 4, 9)
    for b in range(B):
        args = (ex[b % Bf], ey[b % Bf], psi0[b % Bs], 0.02, True, 1, False)
        expected = _trelvanic.trelvane_eigen(H0, mux, muy, *args)[saves]
        np.testing.assert_allclose(states[b], expected, rtol=0, atol=1e-13)
        np.testing.assert_allclose(final[b], expected[-1], rtol=0, atol=1e-13)
        np.testing.assert_allclose(norms[b], np.linalg.norm(expected, axis=1), rtol=1e-13)
    for b in (0, B - 1):
        oracle = reference(H0, mux, muy, ex[b % Bf], ey[b % Bf], psi0[b % Bs], 0.02, True, 1, False)
        np.testing.assert_allclose(states[b], oracle[saves], rtol=0, atol=1e-12)


def test_every_stored_value_counts(rng):
    """A problem in tiny units gives the dynamics of the same problem in scaled units."""
    n, scale = 7, 1e-20
    H0, mux, muy = (random_hermitian(rng, n, 0.5) for _ in range(3))
    t = np.linspace(0, 1, 21)
    psi0, ex, ey = batch(rng, n, t, 3, 1)
    scaled = run(prepare(H0, mux, muy), psi0, ex, ey, dt=0.05)
    tiny = run(prepare(H0 * scale, mux * scale, muy * scale), psi0, ex, ey, dt=0.05 / scale)
    np.testing.assert_allclose(tiny[3], scaled[3], rtol=0, atol=1e-12)


def test_no_steps_returns_the_initial_states(rng, problem):
    H0, mux, muy, _ = problem
    psi0, ex, ey = batch(rng, 9, np.zeros(1), 3, 1)
    final, norms, _, states = run(prepare(H0, mux, muy), psi0, ex, ey, saves=[0])
    np.testing.assert_array_equal(final, psi0)
    np.testing.assert_array_equal(states[:, 0], psi0)
    np.testing.assert_allclose(norms[:, 0], 1.0, rtol=1e-15)


def test_observables_match_the_stored_states(rng, problem):
    H0, mux, muy, t = problem
    psi0, ex, ey = batch(rng, 9, t, 1, 11)
    hermitian = random_hermitian(rng, 9, 0.5)
    general = sp.csr_matrix(sp.random(9, 9, density=0.4, random_state=rng) + 1j * sp.eye(9))
    # The same operator with the columns of each row stored in descending order.
    indices, data = general.indices.copy(), general.data.copy()
    for r in range(9):
        row = slice(general.indptr[r], general.indptr[r + 1])
        indices[row], data[row] = indices[row][::-1], data[row][::-1]
    unsorted = sp.csr_matrix((data, indices, general.indptr), shape=(9, 9))
    ops = [hermitian, general, unsorted]
    _, _, expect, states = run(prepare(H0, mux, muy), psi0, ex, ey, saves=[0, 5, 12],
                               observables=[operator(m) for m in ops], threads=2)
    assert len(expect) == 3
    for m, values in zip(ops, expect, strict=True):
        dense = m.toarray()
        expected = np.einsum("btm,mn,btn->bt", states.conj(), dense, states)
        assert values.dtype == np.complex128 and values.shape == (11, 3)
        np.testing.assert_allclose(values, expected, rtol=0, atol=1e-13)
    assert np.abs(expect[0].imag).max() < 1e-14


def test_states_are_optional(rng, problem):
    H0, mux, muy, t = problem
    psi0, ex, ey = batch(rng, 9, t, 2, 1)
    H = prepare(H0, mux, muy)
    with_states = run(H, psi0, ex, ey, saves=[0, 12])
    without = run(H, psi0, ex, ey, saves=[0, 12], store_states=False)
    assert without[3] is None
    np.testing.assert_array_equal(without[0], with_states[0])
    np.testing.assert_array_equal(without[1], with_states[1])


# Row split (1, 5 members), member split with and without padding (19, 64 members); at
# n = 1024 one group of 32 members on one thread against groups that read the shared field's
# values formed once for all of them, or have fields of their own.
@pytest.mark.parametrize("n, Bs, Bf", [(40, 1, 1), (40, 5, 1), (40, 19, 19), (40, 64, 1),
                                       (40, 1, 64), (1024, 32, 1), (1024, 1, 32)])
def test_results_are_bitwise_equal_for_every_thread_count(rng, n, Bs, Bf):
    H0, mux, muy = (random_hermitian(rng, n, 8 / n) for _ in range(3))
    psi0, ex, ey = batch(rng, n, np.linspace(0, 1, 41), Bs, Bf)
    H = prepare(H0, mux, muy)
    ops = [operator(random_hermitian(rng, n, 0.2))]
    results = [run(H, psi0, ex, ey, dt=0.01, saves=[0, 7, 20], observables=ops, threads=k)
               for k in (1, 2, 3, 4)]
    for other in results[1:]:
        for a, b in zip(results[0][:2] + (results[0][2][0], results[0][3]),
                        other[:2] + (other[2][0], other[3]), strict=True):
            np.testing.assert_array_equal(a, b)


def test_a_member_alone_gets_the_bits_it_gets_in_a_batch_with_one_field(rng):
    # A batch of one is multiplied on row slices, a batch on lane groups from values formed
    # once for all members: both must sum H0 + sum_k u_k V_k in one order, for any count of
    # controls (up to four have kernels of their own).
    n = 40
    for K in range(1, 9):
        mats = [random_hermitian(rng, n, 0.3) for _ in range(K + 1)]
        indptr, indices, values = merged(*mats)
        H = _engine.PreparedHamiltonian(indptr, indices, values[0], np.stack(values[1:]))
        psi0 = rng.normal(size=(1, n)) + 1j * rng.normal(size=(1, n))
        controls = rng.normal(size=(K, 1, 21))
        saves = np.array([0, 10], dtype=np.int64)
        alone, batch = (_engine.propagate_rk4(H, np.repeat(psi0, B, 0), controls, dt=0.01,
                                              save_steps=saves, threads=1).final_state
                        for B in (1, 3))
        assert np.array_equal(alone[0], batch[0]) and np.array_equal(alone[0], batch[2]), K


def band_hermitian(rng, n, half_width):
    """A random Hermitian band matrix: every row couples to the half_width rows on each side."""
    offsets = range(-half_width, half_width + 1)
    A = sp.diags([rng.normal(size=n - abs(k)) + 1j * rng.normal(size=n - abs(k))
                  for k in offsets], list(offsets), format="csr")
    return sp.csr_matrix(A + A.conj().T)


# A band matrix couples only nearby rows: one thread steps a group as a wavefront over its row
# chunks, each stage a few chunks behind the one before, and two threads split each stage's
# chunks. A batch of one (on three chunks of 2048 rows), one shared field, a field per member.
@pytest.mark.parametrize("n, Bs, Bf", [(6144, 1, 1), (2048, 4, 1), (2048, 4, 4)])
def test_a_band_matrix_stepped_as_a_wavefront_matches_stage_after_stage(rng, n, Bs, Bf):
    steps = 6
    H0, mux, muy = (band_hermitian(rng, n, 2) for _ in range(3))
    t = np.linspace(0, 1, 2 * steps + 1)
    psi0, ex, ey = batch(rng, n, t, Bs, Bf)
    H = prepare(H0, mux, muy)
    one, two = (run(H, psi0, ex, ey, dt=0.01, saves=[0, 3, steps], threads=k) for k in (1, 2))
    for a, b in zip(one[:2] + (one[3],), two[:2] + (two[3],), strict=True):
        np.testing.assert_array_equal(a, b)
    for b in range(max(Bs, Bf)):
        args = (ex[b % Bf], ey[b % Bf], psi0[b % Bs], 0.01, False, 1, False)
        expected = _trelvanic.trelvane_eigen(H0, mux, muy, *args)
        np.testing.assert_allclose(one[0][b], expected[-1], rtol=0, atol=1e-13)


CHILD_PRELUDE = """
import numpy as np, scipy.sparse as sp
from trelvanic import _engine
n, B = 60, 32
rng = np.random.default_rng(5)
A = sp.random(n, n, density=0.2, random_state=rng) * (1 + 1j)
A = sp.csr_matrix(A + A.conj().T + sp.identity(n))
A.sort_indices()
H = _engine.PreparedHamiltonian(A.indptr.astype(np.int64), A.indices.astype(np.int32),
                                A.data, np.stack([0.1 * A.data, 0.2 * A.data]))
psi0 = rng.normal(size=(B, n)) + 0j
def run(steps, threads, monitor=None):
    ex = np.cos(np.linspace(0, 1, 2 * steps + 1))[None]
    saves = np.array([0, steps], dtype=np.int64)
    r = _engine.propagate_rk4(H, psi0, np.stack([ex, ex]), dt=0.01, save_steps=saves,
                              threads=threads, monitor=monitor)
    return r.final_state, r.norms
"""


def run_child(code, timeout=120, **kwargs):
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, **kwargs)


def test_a_fresh_process_on_two_threads_gives_the_same_bits(tmp_path):
    out = tmp_path / "final.npy"
    code = f"np.save({str(out)!r}, run(50, 2)[0])"
    child = run_child(code)
    assert child.returncode == 0, child.stderr
    local = run_child(f"assert (np.load({str(out)!r}) == run(50, 1)[0]).all()")
    assert local.returncode == 0, local.stderr


# Runs whose per-member arrays are large enough to be kept for later runs: a shared field in
# two member groups (N = 600, B = 48, two threads), a field per member, and one state.
REUSE_CHILD = """
import sys
import numpy as np, scipy.sparse as sp
import trelvanic
rng = np.random.default_rng(3)
n, B = 600, 48
H0 = sp.diags(rng.normal(size=n)).astype(complex)
mux = sp.random(n, n, density=5 / n, random_state=rng)
mux = sp.csr_matrix(mux + mux.T).astype(complex)
H = trelvanic.Hamiltonian(H0, mux, 0.5j * (mux - mux.T))
def runs(seed, scale=1.0):
    rng = np.random.default_rng(seed)
    psi0 = scale * (rng.normal(size=(B, n)) + 1j * rng.normal(size=(B, n)))
    ex = np.cos(np.linspace(0, 3, 81)) * rng.uniform(0.5, 1.5, size=(B, 1))
    return [H.propagate(psi0, ex[0], ex[0], 0.01, threads=2).final_state,
            H.propagate(psi0, ex, 0.5 * ex, 0.01, threads=1).final_state,
            H.propagate(psi0[0], ex[0], ex[0], 0.01).final_state]
if sys.argv[1] == "after":
    runs(8, scale=1e100)
np.savez(sys.argv[2], *runs(7))
"""


def test_a_run_on_storage_kept_from_another_gives_the_bits_of_a_fresh_process(tmp_path):
    """The storage of one run is kept for the next: a run that takes another run's arrays,
    still full of that run's far larger numbers, gives the bits of the same run in a fresh
    process."""
    outputs = {}
    for order in ("fresh", "after"):
        outputs[order] = tmp_path / f"{order}.npz"
        child = subprocess.run([sys.executable, "-c", REUSE_CHILD, order, str(outputs[order])],
                               capture_output=True, text=True, timeout=120)
        assert child.returncode == 0, child.stderr
    fresh, after = np.load(outputs["fresh"]), np.load(outputs["after"])
    for name in fresh.files:
        assert np.isfinite(fresh[name]).all()
        np.testing.assert_array_equal(after[name], fresh[name])


# A child on a narrower instruction set: RK4 (a batch of one, shared and own fields) against
# the oracle and DOP853 in both pictures (a batch of one and of three) against expm, on 13
# levels whose rows hold different numbers of entries, so that slices and lane groups both end
# partly filled; and RK4's bits on one and on two threads.
ISA_CHILD = """
import numpy as np, scipy.linalg
from helpers.oracle import ensemble
from helpers.problems import random_problem
import trelvanic
rng = np.random.default_rng(11)
H0, mux, muy, Ex, Ey, psi0 = random_problem(rng, n=13, length=41, density=0.3)
H = trelvanic.Hamiltonian(H0, mux, muy)
fields = np.stack([Ex, 0.5 * Ex, -Ex]), np.stack([Ey, Ey, 0.3 * Ey])
psi = np.stack([psi0, np.roll(psi0, 3), psi0.conj()])
# A molecule's kind of matrices too: real H0 and mux, imaginary muy (three of six parts zero).
molecule = (H0.real.astype(complex), mux.real.astype(complex), 1j * (muy - muy.T).imag)
for p, ex, ey, matrices in [(psi0, Ex, Ey, None), (psi, Ex, Ey, None), (psi0, *fields, None),
                            (psi0, Ex, Ey, molecule)]:
    if matrices is not None:
        H0, mux, muy = matrices
        H = trelvanic.Hamiltonian(H0, mux, muy)
    final = np.atleast_2d(H.propagate(p, ex, ey, 0.02).final_state)
    B = final.shape[0]
    expected = ensemble(H0, mux, muy, np.broadcast_to(p, (B, 13)), np.broadcast_to(ex, (B, 41)),
                        np.broadcast_to(ey, (B, 41)), 0.02, [20])[:, -1]
    assert np.abs(final - expected).max() < 1e-12, np.abs(final - expected).max()
ex, ey = np.full(41, 0.3), np.full(41, -0.2)
U = scipy.linalg.expm(-0.4j * (H0 - 0.3 * mux + 0.2 * muy).toarray())
for p in (psi0, psi):
    for method in ("dop853", "dop853_interaction"):
        final = H.propagate(p, ex, ey, 0.02, method=method, rtol=1e-11, atol=1e-13).final_state
        assert np.abs(final - p @ U.T).max() < 1e-8, (method, np.abs(final - p @ U.T).max())
# 17 members of 2048 levels: on one thread a group of 16 that the last member joins (alone,
# it would take the batch-of-one kernels, which round differently here), on two 9 and 8.
H0, mux, muy, Ex, Ey, _ = random_problem(rng, n=2048, length=21, density=4 / 2048)
H = trelvanic.Hamiltonian(H0, mux, muy)
psi = rng.normal(size=(17, 2048)) + 0j
one, two = (H.propagate(psi, Ex, Ey, 0.01, threads=t).final_state for t in (1, 2))
assert np.array_equal(one, two), np.abs(one - two).max()
"""


@pytest.mark.parametrize("isa", ["avx2", "baseline"])
def test_every_instruction_set_version_agrees_with_the_oracle(isa):
    child = subprocess.run([sys.executable, "-c", ISA_CHILD],
                           capture_output=True, text=True, timeout=120,
                           env={**os.environ, "TRELVANIC_ENGINE_ISA": isa})
    assert child.returncode == 0, child.stderr


def test_a_forked_child_runs_after_the_parent_used_threads():
    code = """
    import os
    parent = run(20, 2)[0]
    pid = os.fork()
    if pid == 0:
        os._exit(0 if (run(20, 2)[0] == parent).all() else 3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))
    """
    child = run_child(code, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "0"


def test_sigint_interrupts_a_long_run_and_the_process_stays_usable():
    code = """
    import sys, time
    print("running", flush=True)
    start = time.monotonic()
    try:
        run(2_000_000, 2)
    except KeyboardInterrupt:
        print(f"interrupted after {time.monotonic() - start:.2f}", flush=True)
    print("usable" if np.isfinite(run(5, 2)[0]).all() else "broken", flush=True)
    """
    sent, out, err, code = interrupt_child(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)], "running", timeout=30
    )
    waited = time.monotonic() - sent
    assert code == 0, err
    assert "interrupted" in out and out.strip().endswith("usable"), out + err
    assert waited < 5.0  # within a second on an idle machine; slack for a busy one


def test_monitor_sees_progress_and_its_exception_ends_the_run():
    code = """
    seen = []
    run(20000, 2, monitor=seen.append)
    assert seen and seen == sorted(seen) and all(0 < s <= 20000 for s in seen), seen
    def stop(steps_done):
        raise LookupError(f"stop at {steps_done}")
    try:
        run(2_000_000, 2, monitor=stop)
    except LookupError as e:
        print("stopped", e)
    """
    child = run_child(code, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("stopped stop at")


# Row split on one thread; member split with padding; member split on three threads; groups.
@pytest.mark.parametrize("n, Bs, threads", [(12, 1, 2), (12, 19, 2), (12, 24, 3), (2048, 40, 2)])
def test_norm_growth_stops_the_run_at_the_same_step_for_every_thread_count(rng, n, Bs, threads):
    H0, mux, muy = (random_hermitian(rng, n, min(0.4, 4.0 / n)) for _ in range(3))
    psi0, ex, ey = batch(rng, n, np.linspace(0, 1, 201), Bs, 1)
    psi0[-1] *= 3.0  # the last member's norm grows most in absolute terms, not relatively
    H = prepare(H0, mux, muy)
    dt = 4.0 / abs(eigsh(H0, 1, which="LM", return_eigenvectors=False)[0])  # > 2 sqrt(2) / ||H||
    with pytest.raises(_engine.NormOutOfBounds) as first:
        run(H, psi0, ex, ey, dt=dt, saves=[0, 100], limit=1e-6, threads=1)
    with pytest.raises(_engine.NormOutOfBounds) as other:
        run(H, psi0, ex, ey, dt=dt, saves=[0, 100], limit=1e-6, threads=threads)
    # The same member at the same step; the norm that crossed the bound is summed in the
    # chunks of the member's group, which the thread count sets, so only to rounding.
    facts = ("member", "time", "initial_norm", "bound")
    one, two = ([getattr(e.value, name) for name in facts] for e in (first, other))
    assert one == two
    assert first.value.norm == pytest.approx(other.value.norm, rel=1e-12)
    error = first.value
    assert isinstance(error, FloatingPointError) and 0 < error.time <= 100 * dt
    assert error.bound == pytest.approx((1 + 1e-6) * error.initial_norm)
    assert error.norm > error.bound


def test_a_non_finite_state_stops_at_the_first_step(rng, problem):
    H0, mux, muy, t = problem
    psi0, ex, ey = batch(rng, 9, t, 3, 1)
    psi0[1, 4] = np.nan
    with pytest.raises(_engine.NormOutOfBounds) as error:
        run(prepare(H0, mux, muy), psi0, ex, ey)
    assert error.value.member == 1 and error.value.time == 0.02
    assert np.isnan(error.value.norm) and np.isnan(error.value.initial_norm)


# A stable step of a Hermitian H keeps at least a quarter of |psi|^2 (RK4 keeps
# 1 - z^6/72 + z^8/576 of a component at z = E dt, 0.258 at z = 2.5): a run under a bound goes
# on however much it damps. -iH = -2 keeps 1/9 per step: a collapse, stopped where a bound is
# set (a Hermitian H); without one (a non-Hermitian H, which may decay) the run goes on.
@pytest.mark.parametrize("level, dt, limit, kept", [
    (1.0, 2.5, 1e-2, 1 - 2.5**6 / 72 + 2.5**8 / 576), (-2j, 1.0, INF, 1 / 9), (-2j, 1.0, 1e-2, None)
])
def test_only_a_fall_beyond_a_stable_steps_damping_stops_the_run(level, dt, limit, kept):
    H = prepare(sp.diags([0.0, level]), sp.csr_matrix((2, 2)), sp.csr_matrix((2, 2)))
    psi0, field = np.array([[0.0, 1.0]]), np.zeros((1, 2 * 10 + 1))
    if kept is None:
        with pytest.raises(_engine.NormOutOfBounds) as collapse:
            run(H, psi0, field, field, dt=dt, limit=limit)
        facts = collapse.value
        assert (facts.member, facts.time, facts.initial_norm) == (0, dt, 1.0)
        assert facts.norm == pytest.approx(1 / 3) and facts.bound == pytest.approx(0.2**0.5)
    else:
        norms = run(H, psi0, field, field, dt=dt, limit=limit)[1]
        np.testing.assert_allclose(norms[0], kept ** (np.arange(11) / 2), rtol=1e-12)


def test_a_growth_within_the_limit_passes(rng, problem):
    H0, mux, muy, t = problem
    psi0, ex, ey = batch(rng, 9, t, 2, 1)
    final = run(prepare(H0, mux, muy), psi0, ex, ey, saves=[0, 12], limit=1e-6)[0]
    np.testing.assert_allclose(np.linalg.norm(final, axis=1), 1.0, rtol=1e-6)


@pytest.fixture
def small():
    A = sp.csr_matrix(np.array([[1.0, 0.5, 0], [0.5, 2.0, 0.1], [0, 0.1, 3.0]], dtype=complex))
    return A.indptr.astype(np.int64), A.indices.astype(np.int32), A.data


CSR_ERRORS = {
    "indptr-start": (lambda p, i, d: (np.r_[1, p[1:]], i, d), r"indptr\[0\] must be 0"),
    "indptr-decreasing": (lambda p, i, d: (np.r_[p[:2], 0, p[3:]], i, d), "must not decrease"),
    "indptr-end": (lambda p, i, d: (np.r_[p[:-1], p[-1] - 1], i, d), r"indptr\[-1\] must equal"),
    "index-negative": (lambda p, i, d: (p, np.r_[-1, i[1:]].astype(np.int32), d), r"in \[0, 3\)"),
    "index-too-large": (lambda p, i, d: (p, np.r_[i[:-1], 3].astype(np.int32), d), r"in \[0, 3\)"),
    "values-short": (lambda p, i, d: (p, i, d[:-1]), "entries, as indices|shape \\(K, 7\\)"),
    "indptr-empty": (lambda p, i, d: (p[:0], i, d), "N \\+ 1 >= 1"),
    "indptr-2d": (lambda p, i, d: (p[None], i, d), "one-dimensional"),
}


@pytest.mark.parametrize("name", CSR_ERRORS)
@pytest.mark.parametrize("kind", ["hamiltonian", "operator"])
def test_csr_structure_errors(small, name, kind):
    corrupt, message = CSR_ERRORS[name]
    indptr, indices, data = corrupt(*small)
    with pytest.raises(ValueError, match=message):
        if kind == "hamiltonian":
            _engine.PreparedHamiltonian(indptr, indices, data, np.stack([data, data]))
        else:
            _engine.SparseOperator(indptr, indices, data)


def test_prepared_sizes(small):
    H = _engine.PreparedHamiltonian(*small, np.stack([small[2]] * 3))
    assert (H.dimension, H.nnz, H.controls) == (3, 7, 3)
    assert _engine.SparseOperator(*small).dimension == 3


@pytest.mark.parametrize("couplings", [np.zeros((0, 7)), np.zeros(7), np.zeros((2, 6))],
                         ids=["no-terms", "1d", "short"])
def test_couplings_of_another_shape_are_refused(small, couplings):
    with pytest.raises(ValueError, match=r"couplings must have shape \(K, 7\) with K >= 1"):
        _engine.PreparedHamiltonian(*small, couplings.astype(complex))


def good_call(small):
    H = _engine.PreparedHamiltonian(*small, np.stack([small[2], small[2]]))
    return dict(hamiltonian=H, psi0=np.ones((2, 3), complex), fields=np.zeros((2, 1, 5)),
                dt=0.1, save_steps=np.array([0, 2], np.int64),
                observables=[], store_states=False, threads=1, monitor=None,
                norm_bound=1e-2)


CALL_ERRORS = {
    "psi0-dimension": (dict(psi0=np.ones((2, 4), complex)), ValueError,
                       r"psi0 must have shape \(B, 3\), got \(2, 4\)"),
    "psi0-1d": (dict(psi0=np.ones(3, complex)), ValueError, r"got \(3,\)"),
    "controls-count": (dict(fields=np.zeros((3, 1, 5))), ValueError,
                       r"controls must have shape \(K, Bf, L\) with K = 2, got \(3, 1, 5\)"),
    "controls-2d": (dict(fields=np.zeros((2, 5))), ValueError, r"got \(2, 5\)"),
    "even-samples": (dict(fields=np.zeros((2, 1, 4))), ValueError,
                     "odd number of samples, got 4"),
    "batches-differ": (dict(fields=np.zeros((2, 3, 5))), ValueError,
                       "psi0 has 2 members and the fields 3"),
    "empty-batch": (dict(psi0=np.ones((0, 3), complex)), ValueError, "psi0 has 0 members"),
    "saves-empty": (dict(save_steps=np.array([], np.int64)), ValueError, "non-empty"),
    "saves-beyond": (dict(save_steps=np.array([0, 3], np.int64)), ValueError,
                     r"within \[0, steps\]"),
    "saves-order": (dict(save_steps=np.array([0, 1, 1, 2], np.int64)), ValueError,
                    "increase strictly"),
    "threads": (dict(threads=0), ValueError, "threads must be >= 1"),
    "monitor": (dict(monitor=3), TypeError, "monitor must be None or callable"),
    "observable-type": (dict(observables=[3]), TypeError, "list of SparseOperator"),
}


def test_a_huge_thread_count_runs_like_one_thread(small):
    # The engine clamps the team to the work; sizing the member groups must not overflow.
    one = _engine.propagate_rk4(**good_call(small))
    huge = _engine.propagate_rk4(**{**good_call(small), "threads": 2**31 - 1})
    np.testing.assert_array_equal(huge.final_state, one.final_state)


@pytest.mark.parametrize("name", CALL_ERRORS)
def test_propagate_size_errors(small, name):
    change, error, message = CALL_ERRORS[name]
    with pytest.raises(error, match=message):
        _engine.propagate_rk4(**{**good_call(small), **change})


def test_observable_of_another_dimension_is_refused(small, rng):
    op = operator(random_hermitian(rng, 4))
    with pytest.raises(ValueError, match="observable of dimension 4 for states of dimension 3"):
        _engine.propagate_rk4(**{**good_call(small), "observables": [op]})


def test_the_interpreter_lock_is_free_during_a_run(rng):
    """While one thread propagates, the main thread keeps running Python code."""
    import threading

    n = 200
    H0, mux, muy = (random_hermitian(rng, n, 0.05) for _ in range(3))
    H = prepare(H0, mux, muy)
    psi0, ex, ey = batch(rng, n, np.linspace(0, 1, 8001), 8, 1)
    span = []

    def work():
        start = time.monotonic()
        run(H, psi0, ex, ey, dt=1e-4, saves=[0, 4000], store_states=False)
        span.append(time.monotonic() - start)

    worker = threading.Thread(target=work)
    ticks = 0
    worker.start()
    while worker.is_alive():
        ticks += 1
        time.sleep(0.005)
    worker.join()
    # Holding the lock would leave the main thread asleep until the run ended: one or two ticks.
    assert ticks >= min(10, span[0] / 0.005 / 4)


@pytest.mark.parametrize("Bs, Bf", [(40, 1), (1, 40)])
def test_large_batches_go_in_groups_with_the_same_results(rng, Bs, Bf):
    """At N = 2048 a batch of 40 is stepped as groups of 16, 16 and 8 members: each member still
    agrees with trelvane_eigen, the recorder places every group's members, and thread counts
    give the same bits."""
    n = 2048
    H0, mux, muy = (random_hermitian(rng, n, 2.0 / n) for _ in range(3))
    psi0, ex, ey = batch(rng, n, np.linspace(0, 1, 9), Bs, Bf)
    H = prepare(H0, mux, muy)
    op = random_hermitian(rng, n, 2.0 / n)
    results = [run(H, psi0, ex, ey, saves=[0, 2, 4], observables=[operator(op)], threads=k)
               for k in (1, 2, 3)]
    final, norms, (expect,), states = results[0]
    for other in results[1:]:
        for a, b in zip((final, norms, expect, states), (other[0], other[1], *other[2], other[3]),
                        strict=True):
            np.testing.assert_array_equal(a, b)
    for b in (0, 15, 16, 39):
        args = (ex[b % Bf], ey[b % Bf], psi0[b % Bs], 0.02, True, 2, False)
        expected = _trelvanic.trelvane_eigen(H0, mux, muy, *args)
        np.testing.assert_allclose(states[b], expected, rtol=0, atol=1e-13)
        np.testing.assert_allclose(norms[b], np.linalg.norm(expected, axis=1), rtol=1e-13)
        want = np.einsum("tm,tm->t", expected.conj(), (op @ expected.T).T)
        np.testing.assert_allclose(expect[b], want, rtol=0, atol=1e-12)
