"""Problems sized at the dispatch boundaries of the propagation kernels.

Run as a script, it propagates every case with `trelvane_eigen` and saves the results to the
.npz file named on the command line, so that a test can run the cases under a chosen
OMP_NUM_THREADS in a child process.
"""

import sys

import numpy as np
import scipy.sparse as sp

DT = 0.01


def _coupled_to_row_0(n):
    """Tridiagonal plus a full row 0: every column adds into y[0] in the product."""
    main = np.ones(n)
    off = np.full(n - 1, 0.1)
    M = sp.diags([off, main, off], [-1, 0, 1], format="lil", dtype=np.complex128)
    M[0, :] = 0.001 * (1 + 1j) * np.arange(1, n + 1)
    M[0, 0] = 1.0
    return M.tocsr()


def _random_with_nnz(n, nnz, seed):
    """An n x n matrix with exactly nnz stored entries, all far above the pattern threshold."""
    rng = np.random.default_rng(seed)
    flat = np.sort(rng.choice(n * n, size=nnz, replace=False))
    values = rng.uniform(0.5, 1.0, nnz) * np.exp(2j * np.pi * rng.uniform(size=nnz))
    return sp.csr_matrix((values / np.sqrt(nnz / n), (flat // n, flat % n)), shape=(n, n))


def _subset(H0, rng, scale):
    coo = H0.tocoo()
    keep = rng.uniform(size=coo.nnz) < 0.5
    return sp.csr_matrix((scale * coo.data[keep], (coo.row[keep], coo.col[keep])), shape=H0.shape)


def _build(n, H0, steps=2):
    """mux and muy on subsets of H0's positions, so the merged pattern has H0's nnz entries."""
    rng = np.random.default_rng(n + H0.nnz)
    mux = _subset(H0, rng, 0.5)
    muy = _subset(H0, rng, 0.25j)
    Ex = rng.uniform(-1, 1, 2 * steps + 1)
    Ey = rng.uniform(-1, 1, 2 * steps + 1)
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    return H0.tocsr(), mux, muy, Ex, Ey, psi0 / np.linalg.norm(psi0)


def _case_row_0(n):
    # More steps give colliding updates of y[0] more chances to surface in the parallel band.
    return lambda: _build(n, _coupled_to_row_0(n), steps=20)


def _case_nnz(n, nnz):
    return lambda: _build(n, _random_with_nnz(n, nnz, seed=nnz))


def _case_empty_pattern(n):
    return lambda: _build(n, sp.csr_matrix((n, n), dtype=np.complex128))


# Product band edges (4096 | 4097, 8191 | 8192); value-pass and expansion tiers, at and one
# above each threshold T * 2^k for T = 1 and T = 2; the middle value-pass tier (4096 <= N <=
# 8191), whose only parallel tier starts above 131072 T.
CASES = {
    **{f"N{n}-row0": _case_row_0(n) for n in (4095, 4096, 4097, 8191, 8192)},
    "N4097-empty-pattern": _case_empty_pattern(4097),
    **{
        f"N2000-nnz{2**k + extra}": _case_nnz(2000, 2**k + extra)
        for k in range(11, 19)
        for extra in (0, 1)
    },
    **{
        f"N{n}-nnz{2**k + extra}": _case_nnz(n, 2**k + extra)
        for n in (4096, 8191)
        for k in (17, 18)
        for extra in (0, 1)
    },
}


def problem(case_id):
    return CASES[case_id]()


def sparse_reference(H0, mux, muy, Ex, Ey, psi0, dt):
    """The final state of the merged-pattern contract, in sparse arithmetic. Valid for these
    cases only: every stored entry lies above the pattern threshold and none is repeated, so
    H(t) on the merged pattern is H0 - Ex mux - Ey muy itself."""
    psi = psi0.astype(np.complex128)
    for s in range((len(Ex) - 1) // 2):
        H = [H0 - Ex[i] * mux - Ey[i] * muy for i in (2 * s, 2 * s + 1, 2 * s + 2)]
        k1 = -1j * (H[0] @ psi)
        k2 = -1j * (H[1] @ (psi + 0.5 * dt * k1))
        k3 = -1j * (H[1] @ (psi + 0.5 * dt * k2))
        k4 = -1j * (H[2] @ (psi + dt * k3))
        psi = psi + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return psi


def main(path):
    import _trelvanic

    results = {"threads": np.array(_trelvanic.get_omp_max_threads())}
    for case_id in CASES:
        H0, mux, muy, Ex, Ey, psi0 = problem(case_id)
        results[case_id] = _trelvanic.trelvane_eigen(
            H0, mux, muy, Ex, Ey, psi0, DT, False, 1, False
        )[0]
    np.savez(path, **results)


if __name__ == "__main__":
    main(sys.argv[1])
