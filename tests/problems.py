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
