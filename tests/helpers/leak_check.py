"""Resident memory across many calls of one entry, valid and rejected calls alternating.

Run as a module: `python -m helpers.leak_check NAME CALLS` prints the resident set size in KiB
after a warm-up and after CALLS further calls. The cached entry's valid calls alternate between two
dimensions, so that each one releases the cache and builds it anew. NAME "engine" cycles
through the calls of the batched engine trelvanic._engine instead.
"""

import itertools
import os
import sys

import numpy as np
from helpers.entry_table import ENTRIES, small_problem

WARM_UP = 1000


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def with_H0(p, change):
    H0 = p["H0"].copy()
    change(H0)
    return {**p, "H0": H0}


def rejected_variants(p):
    """Faults every entry rejects, each raised at another place: a short psi0, an index outside
    the matrix, an index beyond 32 bits."""
    n = p["H0"].shape[0]

    def out_of_range(H0):
        H0.indices[0] = n + 5

    def beyond_32_bits(H0):
        H0.indices = H0.indices.astype(np.int64) + 2**32

    return [
        {**p, "psi0": p["psi0"][:-1]},
        with_H0(p, out_of_range),
        with_H0(p, beyond_32_bits),
    ]


def engine_turns():
    """Calls of the batched engine as (call, rejected?): preparing matrices, a run with
    observables and stored states, a field-batched run, the same for the adaptive method, and
    rejected calls that leave through each kind of failure (a size check, a corrupt structure,
    a growing norm, a tolerance that cannot be met)."""
    import scipy.sparse as sp
    from helpers.problems import random_hermitian

    from trelvanic import _engine

    rng = np.random.default_rng(5)
    n = 5
    A = sp.csr_matrix(random_hermitian(rng, n, 0.5) + sp.identity(n))
    A.sort_indices()
    indptr, indices = A.indptr.astype(np.int64), A.indices.astype(np.int32)
    bad_indices = indices.copy()
    bad_indices[-1] = n
    couplings = -np.stack([0.3 * A.data, 0.2 * A.data])  # H0 - 0.3 Ex A - 0.2 Ey A
    H = _engine.PreparedHamiltonian(indptr, indices, A.data, couplings)
    op = _engine.SparseOperator(indptr, indices, A.data)
    psi0 = rng.normal(size=(3, n)) + 1j * rng.normal(size=(3, n))
    # Constant in time, one value per member: the runs keep their norms (RK4 on a constant
    # Hermitian H never grows them at this step).
    fields = np.repeat(rng.uniform(-1, 1, (2, 3, 1)), 9, axis=2)
    saves = np.array([0, 2, 4], np.int64)

    def run(psi, ex, ey, dt=0.05, observables=(op,), states=True):
        out = _engine.propagate_rk4(H, psi, np.stack([ex, ey]), dt=dt, save_steps=saves,
                                    observables=list(observables), store_states=states,
                                    threads=2, norm_bound=1e-6)
        return outputs(out)

    def outputs(out):
        arrays = (out.final_state, out.norms, *out.expect, out.states)
        return [a for a in arrays if a is not None]

    # The same fields for the adaptive method, samples every dt / 2.
    def adaptive(psi, ex, ey, rtol=1e-8, observables=(op,), states=True):
        out = _engine.propagate_dop853(H, psi, np.stack([ex, ey]), sample_spacing=0.025,
                                       save_times=saves * 0.05, t_end=saves[-1] * 0.05,
                                       observables=list(observables), store_states=states,
                                       threads=2, norm_bound=1e-6, rtol=rtol, atol=rtol * 1e-2)
        return outputs(out)

    return [
        (lambda: [_engine.PreparedHamiltonian(indptr, indices, A.data, A.data[None]).nnz], False),
        (lambda: [_engine.SparseOperator(indptr, indices, A.data).dimension], False),
        (lambda: run(psi0, fields[0, :1], fields[1, :1]), False),
        (lambda: run(psi0[:1], fields[0], fields[1], states=False), False),
        (lambda: _engine.PreparedHamiltonian(indptr, bad_indices, A.data, A.data[None]), True),
        (lambda: run(psi0[:, :-1], fields[0, :1], fields[1, :1]), True),
        (lambda: run(psi0, fields[0, :1], fields[1, :1], dt=50.0), True),
        (lambda: adaptive(psi0, fields[0, :1], fields[1, :1]), False),
        (lambda: adaptive(psi0[:1], fields[0], fields[1], states=False), False),
        (lambda: adaptive(psi0[:, :-1], fields[0], fields[1]), True),
        (lambda: adaptive(psi0, fields[0], fields[1], rtol=1e-300), True),
    ]


def engine_main(calls):
    turns = engine_turns()
    first = {i: call() for i, (call, rejected) in enumerate(turns) if not rejected}
    cycle = itertools.cycle(enumerate(turns))

    def run(count):
        for i, (call, rejected) in itertools.islice(cycle, count):
            try:
                out = call()
            except (ValueError, FloatingPointError):
                assert rejected
            else:
                assert not rejected
                assert all(np.array_equal(a, b) for a, b in zip(out, first[i], strict=True))

    run(WARM_UP)
    before = resident_kib()
    run(calls)
    print(before, resident_kib())


def main(name, calls):
    # The benchmark prints a table per call; the figures go to the saved descriptor.
    report = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    entry = ENTRIES[name]
    rng = np.random.default_rng(5)
    valid = [small_problem(entry, rng, n=4)]
    if name == "trelvane_eigen_cached":
        valid.append(small_problem(entry, rng, n=5))
    rejected = [bad for p in valid for bad in rejected_variants(p)]
    # Valid and rejected calls in turn, as (index of the valid problem or None, arguments); with
    # two valid problems, each valid call switches between them.
    turns = []
    for i, bad in enumerate(rejected):
        turns += [(i % len(valid), valid[i % len(valid)]), (None, bad)]
    calls_in_turn = itertools.cycle(turns)

    # Every valid call must repeat the first result for its problem, also after a rebuild.
    first = [entry.call(p) for p in valid]

    def run(count):
        for k, p in itertools.islice(calls_in_turn, count):
            try:
                out = entry.call(p)
            except (ValueError, RuntimeError):
                assert k is None
            else:
                assert k is not None and np.array_equal(out, first[k])

    run(WARM_UP)
    before = resident_kib()
    run(calls)
    print(before, resident_kib(), file=report)


if __name__ == "__main__":
    if sys.argv[1] == "engine":
        engine_main(int(sys.argv[2]))
    else:
        main(sys.argv[1], int(sys.argv[2]))
