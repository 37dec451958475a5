"""The engine's threads in child processes whose OpenMP runtime is set up from the environment:
work divided by the threads actually granted, and threads that sleep instead of spinning."""

import json
import os
import subprocess
import sys
import textwrap

import pytest


GRANTED_FEWER = textwrap.dedent(
    """
    import numpy as np, trelvanic
    from helpers.problems import random_hermitian
    rng = np.random.default_rng(3)
    n, members = 64, 64
    H = trelvanic.Hamiltonian(random_hermitian(rng, n, 0.1), random_hermitian(rng, n, 0.1, 0.3),
                              random_hermitian(rng, n, 0.1, 0.3))
    psi0 = np.eye(n, dtype=complex)[:members]
    field = 0.2 * np.sin(np.arange(2 * 200 + 1) * 0.025)
    same = []
    for method in ("rk4", "dop853", "dop853_interaction"):
        one = H.propagate(psi0, field, field, 0.05, method=method, threads=1)
        two = H.propagate(psi0, field, field, 0.05, method=method, threads=2)
        moved = np.abs(two.final_state - psi0).max(axis=1) > 1e-3
        same.append(bool(np.array_equal(one.final_state, two.final_state) and moved.all()))
    print(same)
    """
)


def run_child(code, env):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=300, env={**os.environ, **env})  # fmt: skip
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


@pytest.mark.parametrize("env", [{"OMP_THREAD_LIMIT": "1"}, {"OMP_DYNAMIC": "true"}])
def test_every_member_is_stepped_whatever_threads_are_granted(env):
    # Asked for two threads, granted one: the groups of the missing thread must still move.
    assert run_child(GRANTED_FEWER, env) == "[True, True, True]"


SPINNING = textwrap.dedent(
    """
    import json, time, numpy as np, trelvanic
    from helpers.problems import random_hermitian
    rng = np.random.default_rng(4)
    n = 256
    H = trelvanic.Hamiltonian(random_hermitian(rng, n, 0.08), random_hermitian(rng, n, 0.08, 0.2),
                              random_hermitian(rng, n, 0.08, 0.2))
    psi0 = np.eye(n, dtype=complex)[:4]
    field = 0.2 * np.sin(np.arange(2 * 3000 + 1) * 0.01)

    def cpu(threads):
        start = time.process_time()
        H.propagate(psi0, field, field, 0.02, threads=threads)
        return time.process_time() - start

    cpu(1)
    print(json.dumps({"one": cpu(1), "default": cpu(None), "two": cpu(2)}))
    """
)


def test_waiting_threads_sleep_on_a_busy_machine():
    # Two busy processes take both cores. A thread that spins while it waits for the other
    # burns CPU time for nothing; sleeping threads keep the CPU time near one thread's.
    env = {k: v for k, v in os.environ.items() if k != "OMP_WAIT_POLICY"}
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(2)]
    try:
        out = subprocess.run([sys.executable, "-c", SPINNING], capture_output=True, text=True,
                             timeout=600, env=env)  # fmt: skip
    finally:
        for process in busy:
            process.kill()
            process.wait()
    assert out.returncode == 0, out.stderr
    cpu = json.loads(out.stdout)
    assert cpu["default"] < 1.5 * cpu["one"]
    assert cpu["two"] < 2.5 * cpu["one"]


# Left open, the thread count is the engine's: one thread for little work, several for a batch
# with work for each where this process may use several cores, and the same bits either way.
@pytest.mark.parametrize("method", ["rk4", "dop853"])
@pytest.mark.parametrize("members, n, several", [(4, 32, False), (64, 2048, True)])
def test_the_engine_chooses_the_threads_where_none_are_given(method, members, n, several):
    import numpy as np
    import scipy.sparse as sp

    from trelvanic import _engine

    rng = np.random.default_rng(members)
    band = sp.diags([rng.normal(size=n - abs(k)) for k in range(-2, 3)], range(-2, 3)).tocsr()
    A = sp.csr_matrix(band + band.T, dtype=complex)
    A.sort_indices()
    H = _engine.PreparedHamiltonian(A.indptr.astype(np.int64), A.indices.astype(np.int32),
                                    A.data, 0.1 * A.data[None])
    psi0 = rng.normal(size=(members, n)) + 0j
    fields = np.cos(np.linspace(0, 1, 5))[None, None]

    def run(threads):
        if method == "rk4":
            return _engine.propagate_rk4(H, psi0, fields, dt=0.01,
                                         save_steps=np.array([0, 2]), threads=threads)
        return _engine.propagate_dop853(H, psi0, fields, sample_spacing=0.005,
                                        save_times=np.array([0.0, 0.02]), t_end=0.02,
                                        threads=threads, rtol=1e-8, atol=1e-10)

    chosen, one = run(None), run(1)
    cores = len(os.sched_getaffinity(0))
    assert (chosen.threads >= 2) == (several and cores >= 2) and chosen.threads <= cores
    assert one.threads == 1
    assert np.array_equal(chosen.final_state, one.final_state)
    assert np.array_equal(chosen.norms, one.norms)


GROUPINGS = textwrap.dedent(
    """
    import json, sys, warnings
    import numpy as np, trelvanic
    from helpers.problems import random_hermitian
    warnings.simplefilter("error")
    differing = []
    for method, n, members, K, own in json.loads(sys.argv[1]):
        rng = np.random.default_rng(members + K)
        # H0 and the couplings on one pattern of about 7 entries per row, values of their own.
        pattern = random_hermitian(rng, n, 3 / n)
        def on_pattern(scale):
            M = pattern.copy()
            M.data = scale * (rng.normal(size=M.nnz) + 1j * rng.normal(size=M.nnz))
            return M + M.conj().T
        couplings = {f"u{k}": on_pattern(0.05) for k in range(K)}
        G = trelvanic.ControlHamiltonian(on_pattern(0.3), couplings)
        psi0 = rng.normal(size=(members, n)) + 1j * rng.normal(size=(members, n))
        psi0 /= np.linalg.norm(psi0, axis=1, keepdims=True)
        t = np.arange(2 * 6 + 1) * 0.01
        scale = np.linspace(0.5, 1.5, members)[:, None] if own else 1.0
        controls = {name: scale * np.cos((k + 1) * t + k) for k, name in enumerate(couplings)}
        runs = [G.propagate(psi0, controls, 0.02, method=method, threads=threads,
                            save_every=3) for threads in (1, 2, 3)]
        for other in runs[1:]:
            moved = ((runs[0].final_state != other.final_state).any(axis=1)
                     | (runs[0].norm != other.norm).any(axis=1))
            if moved.any():
                differing.append([method, members, K, own, np.flatnonzero(moved).tolist()])
    print(json.dumps(differing))
    """
)

# Batches that the thread counts split into groups of 16 members (RK4 at 2048 levels, DOP853
# at 512) or of 8 (DOP853 at 1024 levels with AVX2's lanes), with one member left over after
# the lane groups: 16 k + 1 and 8 k + 1 members, five to eight controls (where the values of a
# shared field are formed by the kernels for any count), one field for all members or one each.
GROUPING_CASES = [
    ["rk4", 2048, 241, 5, False], ["rk4", 2048, 241, 6, True], ["rk4", 2048, 137, 7, False],
    ["rk4", 2048, 129, 8, True],
    ["dop853", 512, 241, 5, False], ["dop853", 512, 145, 6, True],
    ["dop853", 1024, 57, 7, False], ["dop853", 1024, 65, 8, True],
    ["dop853_interaction", 512, 145, 8, False], ["dop853_interaction", 512, 241, 7, True],
    ["dop853_interaction", 1024, 65, 5, False], ["dop853_interaction", 1024, 57, 6, True],
]


@pytest.mark.parametrize("isa", ["widest", "avx2", "baseline"])
def test_results_are_bitwise_equal_for_every_thread_count_and_grouping(isa):
    # With more threads the members go in more groups; whatever group a member lands in, and
    # with however many others, its arithmetic must be the same.
    env = {k: v for k, v in os.environ.items() if k != "TRELVANIC_ENGINE_ISA"}
    if isa != "widest":
        env["TRELVANIC_ENGINE_ISA"] = isa
    out = subprocess.run([sys.executable, "-c", GROUPINGS, json.dumps(GROUPING_CASES)],
                         capture_output=True, text=True, timeout=600,
                         env=env)  # fmt: skip
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == []
