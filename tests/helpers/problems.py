"""Small random problems shared by the tests."""

import numpy as np
import scipy.sparse as sp


def random_hermitian(rng, n, density=0.3, scale=1.0):
    """A random sparse Hermitian matrix in CSR form with a nonzero diagonal."""
    A = sp.random(n, n, density=density, random_state=rng, dtype=np.float64)
    B = sp.random(n, n, density=density, random_state=rng, dtype=np.float64)
    M = (A + 1j * B).tocsr()
    M = M + M.conj().T + sp.diags(rng.uniform(-1, 1, n))
    return sp.csr_matrix(M * scale, dtype=np.complex128)


def random_problem(rng, n=6, length=21, density=0.4):
    """H0, mux, muy, Ex, Ey and a normalised psi0 for an n-level system."""
    H0 = random_hermitian(rng, n, density)
    mux = random_hermitian(rng, n, density, 0.5)
    muy = random_hermitian(rng, n, density, 0.5)
    Ex = rng.uniform(-1, 1, length)
    Ey = rng.uniform(-1, 1, length)
    psi0 = rng.normal(size=n) + 1j * rng.normal(size=n)
    return H0, mux, muy, Ex, Ey, psi0 / np.linalg.norm(psi0)


def on_pattern(pattern, values):
    """A csc_matrix storing `values` at the stored positions of `pattern`, zeros included."""
    pattern = sp.csc_matrix(pattern)
    return sp.csc_matrix(
        (np.asarray(values, dtype=np.complex128), pattern.indices.copy(), pattern.indptr.copy()),
        shape=pattern.shape,
    )


def common_pattern_problem(rng, n=6, length=21, density=0.4):
    """As random_problem, with H0, mux and muy as csc_matrix objects that store their entries
    at one common set of positions (explicit zeros where a matrix has no entry)."""
    H0, mux, muy, Ex, Ey, psi0 = random_problem(rng, n, length, density)
    pattern = sp.csc_matrix(abs(H0) + abs(mux) + abs(muy) + sp.identity(n))
    pattern.sort_indices()
    rows = pattern.indices
    cols = np.repeat(np.arange(n), np.diff(pattern.indptr))
    matrices = [on_pattern(pattern, M.toarray()[rows, cols]) for M in (H0, mux, muy)]
    return (*matrices, Ex, Ey, psi0)
