"""Many jump operators held as one table of entries."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, overload

import numpy as np
import scipy.sparse as sp

from trelvanic import _intake


class JumpOperators(Sequence[sp.csr_array]):
    """A sequence of jump operators L_k (N, N) stored as one table of their entries: a rate
    model's thousands of operators of one entry each cost arrays, not objects.

    Indexing gives each operator as a CSR array. :class:`MasterEquation` takes the table as it
    is; any sequence of operators becomes one (:meth:`of`).

    Parameters
    ----------
    dimension : int
        N.
    operator, rows, cols : array_like of int
        The operator k of every entry (ascending), its row and its column.
    values : array_like of complex
        The entries, finite.

    Attributes
    ----------
    p, q : ndarray of int64
        Every ordered pair of entries of one operator, as positions in the table: with them
        L_k ρ L_k† and L_k†L_k take one pass over the pairs.
    """

    def __init__(self, dimension: int, operator: Any, rows: Any, cols: Any, values: Any,
                 count: int | None = None) -> None:
        self.dimension = int(dimension)
        self.operator = np.asarray(operator, dtype=np.int64)
        self.rows = np.asarray(rows, dtype=np.int64)
        self.cols = np.asarray(cols, dtype=np.int64)
        self.values = _intake.complex_array("jump operator entries", values, (1,))
        self._count = int(self.operator[-1]) + 1 if count is None and len(self.operator) else (
            count or 0)
        sizes = {len(self.operator), len(self.rows), len(self.cols), len(self.values)}
        if len(sizes) != 1:
            raise ValueError("operator, rows, cols and values must have one length")
        for name, index, limit in (("rows", self.rows, self.dimension),
                                   ("cols", self.cols, self.dimension),
                                   ("operator", self.operator, self._count)):
            if index.size and (index.min() < 0 or index.max() >= limit):
                raise ValueError(f"jump operator {name} must lie in [0, {limit})")
        if np.any(np.diff(self.operator) < 0):
            raise ValueError("jump operator entries must be ordered by operator")
        counts = np.bincount(self.operator, minlength=self._count)
        self._starts = np.concatenate([[0], np.cumsum(counts)])
        # Entry p of an operator with m entries pairs with each of that operator's m entries.
        m = counts[self.operator]
        begin = np.cumsum(m) - m
        self.p = np.repeat(np.arange(len(self.operator)), m)
        self.q = (np.repeat(self._starts[self.operator], m) + np.arange(int(m.sum()))
                  - np.repeat(begin, m))

    @classmethod
    def of(cls, jumps: Sequence[Any], dimension: int) -> JumpOperators:
        """The table of a sequence of operators (any SciPy sparse format, dense, or QuTiP),
        each checked and converted as ``jumps[k]``."""
        if isinstance(jumps, JumpOperators):
            if jumps.dimension != dimension:
                raise ValueError(
                    f"jumps act on dimension {jumps.dimension}, but H has dimension {dimension}"
                )
            return jumps
        coos = [_intake.operator_to_csr(f"jumps[{k}]", L, dimension).tocoo()
                for k, L in enumerate(jumps)]
        operator = np.repeat(np.arange(len(coos)), [c.nnz for c in coos])

        def joined(parts: list[np.ndarray], dtype: Any) -> np.ndarray:
            return np.concatenate(parts).astype(dtype) if parts else np.zeros(0, dtype)

        return cls(dimension, operator, joined([c.row for c in coos], np.int64),
                   joined([c.col for c in coos], np.int64),
                   joined([c.data for c in coos], np.complex128), count=len(coos))

    def __len__(self) -> int:
        return self._count

    @overload
    def __getitem__(self, k: int) -> sp.csr_array: ...

    @overload
    def __getitem__(self, k: slice) -> list[sp.csr_array]: ...

    def __getitem__(self, k: int | slice) -> sp.csr_array | list[sp.csr_array]:
        if isinstance(k, slice):
            return [self[i] for i in range(*k.indices(self._count))]
        if not -self._count <= k < self._count:
            raise IndexError(f"jump operator {k} out of range for {self._count}")
        k %= self._count
        part = slice(self._starts[k], self._starts[k + 1])
        n = self.dimension
        return sp.csr_array((self.values[part], (self.rows[part], self.cols[part])), shape=(n, n))

    def __repr__(self) -> str:
        return (f"<trelvanic.JumpOperators: {self._count} operators, N={self.dimension}, "
                f"{len(self.values)} entries>")

    def decay_operator(self) -> sp.csr_array:
        """G = Σ_k L_k†L_k: (L†L)_cd = Σ_r conj(L_rc)·L_rd over the pairs in one row."""
        p, q = self.p, self.q
        same = self.rows[p] == self.rows[q]
        p, q = p[same], q[same]
        n = self.dimension
        G = sp.csr_array((np.conj(self.values[p]) * self.values[q], (self.cols[p], self.cols[q])),
                         shape=(n, n))
        G.sum_duplicates()
        return G

    def rates(self, psi: np.ndarray) -> np.ndarray:
        """‖L_k ψ‖² of every operator, from the table in one pass."""
        n = self.dimension
        amplitudes = self.values * psi[self.cols]
        slot = self.operator * n + self.rows
        unique, inverse = np.unique(slot, return_inverse=True)
        summed = (np.bincount(inverse, amplitudes.real, len(unique))
                  + 1j * np.bincount(inverse, amplitudes.imag, len(unique)))
        return np.bincount(unique // n, np.abs(summed) ** 2, self._count)
