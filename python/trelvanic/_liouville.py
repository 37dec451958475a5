"""The Lindblad equation as a linear equation for the elements of ρ, on the engine's kernels.

With x = vec(ρ) (row-major, x[i·N + j] = ρ_ij) the master equation
dρ/dt = −i[H(t), ρ] + Σ_k (L_k ρ L_k† − ½{L_k†L_k, ρ}) reads dx/dt = −i·H_L(t)·x with

    H_L(t)·x = vec([H(t), ρ] − (i/2)·{G, ρ} + i·Σ_k L_k ρ L_k†),   G = Σ_k L_k†L_k,

and H_L(t) = H_L0 + Σ_k u_k(t)·[V_k, ·] has the form of a control Hamiltonian: the engine's
drivers propagate x as one member, with their error control, dense output, threads and
symmetry blocks. H_L is kept sparse, with entries only between the elements that can become
nonzero: the products A·ρ and ρ·A store nnz(A) entries per column of ρ (the work of applying A to
the N columns of ρ), and L ρ L† stores nnz(L)² entries per jump operator.

Only the elements reachable from ρ(0) are kept. The basis splits into the blocks that neither
H(t) nor G couples; an element ρ_ij belongs to the block pair (block of i, block of j), and a
jump L_ik·ρ_kl·conj(L_jl) carries the pair of (k, l) into the pair of (i, j). The pairs reached
from those ρ(0) occupies stay closed under H_L, and every other element stays zero.

Traces Tr(O·ρ) are linear in x, and the engine computes quadratic forms ⟨x|A|x⟩: x carries one
more component, constant 1 (its row and column of H_L are zero), and O enters as the row
A[1, (j, i)] = O_ij, so that ⟨x|A|x⟩ = Tr(O·ρ).
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import breadth_first_order, connected_components

from trelvanic._jump_operators import JumpOperators


def _entries(csr: sp.csr_array, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(which of ``rows`` each entry is in, column, value) of the stored entries of those rows."""
    starts = csr.indptr[rows]
    lengths = csr.indptr[rows + 1] - starts
    first = np.cumsum(lengths) - lengths
    positions = np.repeat(starts - first, lengths) + np.arange(int(lengths.sum()))
    owner = np.repeat(np.arange(len(rows)), lengths)
    return owner, csr.indices[positions].astype(np.int64), csr.data[positions]


class ElementSpace:
    """The elements ρ_ij kept (sorted keys i·N + j) and the superoperators restricted to them.

    Parameters
    ----------
    n : int
        N, the dimension of the system.
    keys : ndarray of int64
        The kept elements, ascending.
    """

    def __init__(self, n: int, keys: np.ndarray) -> None:
        self.n, self.keys = n, keys
        self.size = len(keys)  # the unit component sits at index ``size``

    def index(self, keys: np.ndarray) -> np.ndarray:
        """The position of each element key among the kept ones, −1 where it is not kept."""
        place = np.searchsorted(self.keys, keys)
        place = np.minimum(place, max(self.size - 1, 0))
        return np.where(self.keys[place] == keys, place, -1)

    def _matrix(self, rows: np.ndarray, cols: np.ndarray, values: np.ndarray) -> sp.csr_array:
        """(size + 1)² CSR of the entries whose column is kept: the others multiply elements
        that stay zero."""
        keep = cols >= 0
        shape = (self.size + 1, self.size + 1)
        matrix = sp.csr_array((values[keep], (rows[keep], cols[keep])), shape=shape)
        matrix.sum_duplicates()
        return matrix

    def left(self, A: sp.csr_array) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Entries of ρ ↦ A·ρ: (i, j) ← (k, j) with A_ik."""
        i, j = np.divmod(self.keys, self.n)
        owner, k, values = _entries(A, i)
        return owner, self.index(k * self.n + j[owner]), values

    def right(self, A: sp.csr_array) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Entries of ρ ↦ ρ·A: (i, j) ← (i, l) with A_lj."""
        i, j = np.divmod(self.keys, self.n)
        owner, l, values = _entries(sp.csr_array(A.T), j)
        return owner, self.index(i[owner] * self.n + l), values

    def commutator(self, A: sp.csr_array, anti: bool = False) -> sp.csr_array:
        """ρ ↦ A·ρ − ρ·A (or A·ρ + ρ·A)."""
        (r1, c1, v1), (r2, c2, v2) = self.left(A), self.right(A)
        sign = 1.0 if anti else -1.0
        return self._matrix(np.concatenate([r1, r2]), np.concatenate([c1, c2]),
                            np.concatenate([v1, sign * v2]))

    def sandwich(self, jumps: JumpOperators) -> sp.csr_array:
        """ρ ↦ Σ_k L_k·ρ·L_k†: (i, j) ← (k, l) with L_ik·conj(L_jl)."""
        p, q, n = jumps.p, jumps.q, self.n
        rows = self.index(jumps.rows[p] * n + jumps.rows[q])
        cols = self.index(jumps.cols[p] * n + jumps.cols[q])
        values = jumps.values[p] * np.conj(jumps.values[q])
        kept = rows >= 0
        return self._matrix(rows[kept], cols[kept], values[kept])

    def vector(self, rho: sp.csr_array) -> np.ndarray:
        """x of a density matrix: its kept elements, then the unit component."""
        coo = rho.tocoo()
        x = np.zeros(self.size + 1, dtype=np.complex128)
        place = self.index(coo.row.astype(np.int64) * self.n + coo.col)
        assert np.all(place >= 0), "an element of rho(0) lies outside the kept ones"
        x[place] = coo.data
        x[-1] = 1.0
        return x

    def matrix_of(self, x: np.ndarray) -> np.ndarray:
        """The density matrices (..., N, N) of vectors x (..., size + 1)."""
        out = np.zeros((*x.shape[:-1], self.n * self.n), dtype=np.complex128)
        out[..., self.keys] = x[..., : self.size]
        return out.reshape(*x.shape[:-1], self.n, self.n)

    def trace_functional(self, O: sp.csr_array) -> sp.csr_array:
        """A with ⟨x|A|x⟩ = Tr(O·ρ): the row of the unit component, A[1, (j, i)] = O_ij."""
        coo = O.tocoo()
        cols = self.index(coo.col.astype(np.int64) * self.n + coo.row.astype(np.int64))
        return self._matrix(np.full(len(cols), self.size), cols, coo.data.astype(np.complex128))


def system_blocks(n: int, matrices: list[sp.csr_array]) -> tuple[int, np.ndarray]:
    """The blocks of the basis that no matrix couples: (count, block of every basis state)."""
    pattern = sp.csr_array((n, n), dtype=np.int8)
    for M in matrices:
        pattern = pattern + (abs(M) > 0).astype(np.int8)
    return connected_components(pattern, directed=False)


def _block_pair_elements(n: int, labels: np.ndarray, count: int,
                         pairs: np.ndarray) -> np.ndarray:
    """The sorted keys i·N + j of every element of the block pairs a·count + b given."""
    order = np.argsort(labels, kind="stable")
    sizes = np.bincount(labels, minlength=count)
    starts = np.cumsum(sizes) - sizes
    a, b = np.divmod(pairs, count)
    per_pair = sizes[a] * sizes[b]
    pair_of = np.repeat(np.arange(len(pairs)), per_pair)
    k = np.arange(int(per_pair.sum())) - np.repeat(np.cumsum(per_pair) - per_pair, per_pair)
    rows = order[starts[a[pair_of]] + k // sizes[b[pair_of]]]
    cols = order[starts[b[pair_of]] + k % sizes[b[pair_of]]]
    return np.sort(rows.astype(np.int64) * n + cols)


def reached_elements(
    n: int, count: int, labels: np.ndarray, jumps: JumpOperators, support: sp.csr_array
) -> np.ndarray:
    """The sorted keys of every element in a block pair that ρ(0)'s ``support`` (its stored
    entries) occupies or the jumps carry one of those into."""
    row, col = labels[jumps.rows], labels[jumps.cols]
    sources = col[jumps.p] * count + col[jumps.q]
    targets = row[jumps.p] * count + row[jumps.q]
    pairs = count * count
    coo = support.tocoo()
    start = np.unique(labels[coo.row].astype(np.int64) * count + labels[coo.col])
    # One extra node points at every occupied pair; everything it reaches is kept.
    source = np.concatenate([sources, np.full(len(start), pairs)])
    target = np.concatenate([targets, start])
    graph = sp.csr_array(
        (np.ones(len(source), dtype=np.int8), (source, target)), shape=(pairs + 1, pairs + 1)
    )
    reached = breadth_first_order(graph, pairs, directed=True, return_predecessors=False)
    return _block_pair_elements(n, labels, count, np.sort(reached[reached < pairs]))
