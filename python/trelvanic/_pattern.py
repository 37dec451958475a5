"""The merged sparsity pattern of H0 and the couplings, on which the engine stores H(t)."""

from __future__ import annotations

from functools import reduce

import numpy as np
import scipy.sparse as sp


def _row_major_keys(csr: sp.csr_array, n: int) -> np.ndarray:
    rows = np.repeat(np.arange(n, dtype=np.int64), np.diff(csr.indptr))
    return rows * n + csr.indices.astype(np.int64)


def merge(n: int, matrices: tuple[sp.csr_array, ...]) -> tuple[np.ndarray, ...]:
    """The union of the matrices' stored positions (CSR row pointers and column indices) and
    each matrix's values on it, zero where it stores nothing. Every stored value counts."""
    keys = [_row_major_keys(M, n) for M in matrices]
    union = reduce(np.union1d, keys)
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(union // n, minlength=n), out=indptr[1:])
    indices = (union % n).astype(np.int32)
    values = []
    for M, k in zip(matrices, keys, strict=True):
        v = np.zeros(len(union), dtype=np.complex128)
        v[np.searchsorted(union, k)] = M.data
        values.append(v)
    return (indptr, indices, *values)
