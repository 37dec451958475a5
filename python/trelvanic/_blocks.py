"""Symmetry blocks of H(t) = H0 + Σ_k u_k(t)·V_k: the connected components of the merged pattern
of H0 and every coupling.

No term of H(t) couples two blocks, so a member whose initial state lies in some blocks stays in
them for every control: propagating it on the union of its blocks alone gives the full-basis
result (to rounding for RK4; to the tolerance for the adaptive methods, whose steps then follow
those members alone) at a fraction of the work. A z-polarised field keeps M and the parity of J
of a rotor, so a thermal member, one |J, M⟩, runs on a block of about jmax/2 levels instead of
(jmax + 1)². Members on the same blocks share one engine call; observables and states come back
in the full basis, zero outside the member's blocks, where the full-basis run keeps them zero.
"""

from __future__ import annotations

import threading
from collections import OrderedDict
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

from trelvanic import _engine, _failures

# Members whose block sets are found at once: the scratch stays near 1 MiB whatever the batch.
_SCAN_BYTES = 1 << 20
# The prepared sub-Hamiltonians kept for later runs hold at most this many times the stored
# entries and states of the whole Hamiltonian (a thermal ensemble's single blocks hold them
# once).
_CACHE_ENTRIES_PER_ENTRY = 2


@dataclass(frozen=True)
class BlockGroup:
    """The members that lie on the same blocks, and the basis states of those blocks.

    Attributes
    ----------
    members : ndarray of int64, or None
        The members of the group, ascending; None for every member of the run.
    states : ndarray of int64
        The basis states of the group's blocks, ascending.
    hamiltonian : _engine.PreparedHamiltonian
        H0 and the couplings restricted to ``states``.
    """

    members: np.ndarray | None
    states: np.ndarray
    hamiltonian: _engine.PreparedHamiltonian


def _restriction(
    indptr: np.ndarray, indices: np.ndarray, states: np.ndarray, place: np.ndarray
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The stored entries of the rows ``states`` whose columns are among ``states`` too, as the
    sub-matrix's (indptr, indices) and the entries' positions in the full arrays. ``place``
    maps a full index to its index in ``states``, −1 outside. Rows and columns keep their
    order, so every row of the sub-matrix sums its entries in the full matrix's order."""
    starts = indptr[states]
    lengths = indptr[states + 1] - starts
    first = np.cumsum(lengths) - lengths
    positions = np.repeat(starts - first, lengths) + np.arange(int(lengths.sum()))
    columns = place[indices[positions]]
    keep = columns >= 0
    rows = np.repeat(np.arange(len(states)), lengths)[keep]
    sub_indptr = np.zeros(len(states) + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=len(states)), out=sub_indptr[1:])
    return sub_indptr, columns[keep].astype(np.int32), positions[keep]


def _placement(n: int, states: np.ndarray) -> np.ndarray:
    place = np.full(n, -1, dtype=np.int64)
    place[states] = np.arange(len(states))
    return place


class SymmetryBlocks:
    """The blocks of one prepared Hamiltonian, found on first use (a second for 2e7 stored
    entries, which an unpickled copy that is never propagated does not pay), and its
    restrictions to unions of them, prepared once and kept for later runs (a Hamiltonian is
    immutable). Safe to share between threads; nothing here enters the Hamiltonian's equality,
    digest or pickle."""

    __slots__ = ("_found", "_by_block", "_arrays", "_sign", "_full", "_prepared", "_kept", "_lock")

    def __init__(
        self, arrays: tuple[np.ndarray, ...], sign: float, full: _engine.PreparedHamiltonian
    ) -> None:
        """``arrays``: the merged indptr, indices, H0's values and each matrix's values;
        ``sign``: the factor that makes those values the couplings V_k; ``full``: the whole
        Hamiltonian, prepared."""
        self._found: tuple[int, np.ndarray] | None = None  # the count and labels
        self._by_block: tuple[np.ndarray, np.ndarray] | None = None  # see _occupied_blocks
        self._arrays, self._sign, self._full = arrays, sign, full
        # By the packed bits of a block set: its states and sub-Hamiltonian, the oldest
        # dropped first beyond the budget.
        self._prepared: OrderedDict[bytes, tuple[np.ndarray, _engine.PreparedHamiltonian]] = (
            OrderedDict()
        )
        self._kept = 0
        self._lock = threading.Lock()

    @property
    def count(self) -> int:
        """The number of blocks."""
        return self._components()[0]

    @property
    def labels(self) -> np.ndarray:
        """The block of every basis state, 0 … count − 1."""
        return self._components()[1]

    def _components(self) -> tuple[int, np.ndarray]:
        if self._found is None:
            indptr, indices = self._arrays[0], self._arrays[1]
            n = len(indptr) - 1
            graph = sp.csr_array((np.ones(len(indices), dtype=np.int8), indices, indptr), (n, n))
            count, labels = connected_components(graph, directed=False)
            self._found = (int(count), labels)
        return self._found

    def groups(self, psi: np.ndarray) -> list[BlockGroup] | None:
        """The members grouped by the blocks their initial states occupy, or None when the
        whole basis is one block or every member occupies every block (then nothing is gained).

        Parameters
        ----------
        psi : ndarray of complex128, shape (R, N)
            The initial states: one per member, or one for all members (R = 1).
        """
        if self.count == 1:
            return None
        occupied = self._occupied_blocks(psi)
        if np.all(occupied):
            return None
        if len(psi) == 1:
            return [self._group(None, occupied[0])]
        sets, group_of = np.unique(np.packbits(occupied, axis=1), axis=0, return_inverse=True)
        group_of = group_of.ravel()
        order = np.argsort(group_of, kind="stable")
        bounds = np.cumsum(np.bincount(group_of, minlength=len(sets)))[:-1]
        groups = [
            self._group(group, occupied[group[0]]) for group in np.split(order, bounds)
        ]
        # In the order of their first member, so that runs repeat in a fixed order.
        return sorted(groups, key=lambda g: int(g.members[0]))  # type: ignore[index]

    def _occupied_blocks(self, psi: np.ndarray) -> np.ndarray:
        """(R, count) bool: the blocks where each state has a nonzero amplitude."""
        if self._by_block is None:
            # The basis states in block order and where each block starts: one pass of
            # logical_or.reduceat then reads a block's amplitudes together (3-4x faster than
            # listing the nonzero amplitudes of a dense batch).
            order = np.argsort(self.labels, kind="stable")
            self._by_block = (order, np.searchsorted(self.labels[order], np.arange(self.count)))
        order, starts = self._by_block
        occupied = np.empty((len(psi), self.count), dtype=bool)
        rows = max(1, _SCAN_BYTES // (16 * psi.shape[1]))
        for start in range(0, len(psi), rows):
            nonzero = psi[start : start + rows] != 0
            occupied[start : start + rows] = np.logical_or.reduceat(
                nonzero[:, order], starts, axis=1
            )
        return occupied

    def _group(self, members: np.ndarray | None, blocks: np.ndarray) -> BlockGroup:
        """The group of ``members`` on ``blocks`` (bool, one per block), its states and
        sub-Hamiltonian prepared once."""
        key = np.packbits(blocks).tobytes()
        with self._lock:
            kept = self._prepared.get(key)
            if kept is not None:
                self._prepared.move_to_end(key)
                return BlockGroup(members, *kept)
        states = np.flatnonzero(blocks[self.labels])
        if len(states) == len(self.labels):
            return BlockGroup(members, states, self._full)
        indptr, indices, h0, *values = self._arrays
        sub_indptr, sub_indices, positions = _restriction(
            indptr, indices, states, _placement(len(self.labels), states)
        )
        couplings = np.asarray(np.stack([v[positions] for v in values]) * self._sign,
                               dtype=np.complex128)
        prepared = _engine.PreparedHamiltonian(sub_indptr, sub_indices, h0[positions], couplings)
        with self._lock:
            if key in self._prepared:  # prepared meanwhile by another thread
                return BlockGroup(members, *self._prepared[key])
            self._prepared[key] = (states, prepared)
            self._kept += prepared.nnz + len(states)
            budget = _CACHE_ENTRIES_PER_ENTRY * (len(indices) + len(self.labels))
            while self._kept > budget and len(self._prepared) > 1:
                old_states, old = self._prepared.popitem(last=False)[1]
                self._kept -= old.nnz + len(old_states)
        return BlockGroup(members, states, prepared)


# What an engine call returns: the final states (b, n), the norms (b, T), ⟨ψ|O|ψ⟩ (b, T) of
# each observable, the states (b, T, n) or None, and the counters.
Outputs = tuple[np.ndarray, np.ndarray, list[np.ndarray], np.ndarray | None, dict[str, int]]
# One engine call: (prepared Hamiltonian, initial states (R, n), the group's members or None
# for all, observables on the group's states, the progress callable) → Outputs.
EngineCall = Callable[
    [_engine.PreparedHamiltonian, np.ndarray, np.ndarray | None, list[_engine.SparseOperator],
     Callable[[float], None]],
    Outputs,
]


def propagate_groups(
    groups: Sequence[BlockGroup],
    run: EngineCall,
    psi: np.ndarray,
    members: int,
    observables: Sequence[sp.csr_array],
    saves: int,
    store_states: bool,
    monitor: Callable[[float], None],
    steps: int,
) -> Outputs:
    """One engine call per group, the results scattered back into the full basis: what one
    engine call on the whole basis would return. The counters are totals over the calls.

    ``observables`` are the run's operators (CSR, shape (N, N)); ``saves`` the save points;
    ``monitor`` is given the simulated time reached in units of dt, each call advancing it by
    its share of the work.
    """
    n = psi.shape[1]
    final = np.zeros((members, n), dtype=np.complex128)
    norms = np.zeros((members, saves))
    expect = [np.zeros((members, saves), dtype=np.complex128) for _ in observables]
    states = np.zeros((members, saves, n), dtype=np.complex128) if store_states else None
    counters = {"steps": 0, "rejected_steps": 0, "h_applications": 0}
    everyone = np.arange(members)
    # A group's share of the progress: its members times its stored entries and states.
    work = np.array(
        [(g.hamiltonian.nnz + len(g.states)) * len(everyone if g.members is None else g.members)
         for g in groups],
        dtype=float,
    )
    shares = work / work.sum()
    for group, share, before in zip(groups, shares, np.cumsum(shares) - shares, strict=True):
        rows = everyone if group.members is None else group.members
        operators = []
        if observables:
            place = _placement(n, group.states)
            operators = [_restricted_operator(op, group.states, place) for op in observables]
        own = psi[:, group.states] if len(psi) == 1 else psi[np.ix_(rows, group.states)]
        try:
            out = run(group.hamiltonian, own, group.members, operators,
                      _advancing(monitor, steps, before, share))
        except _failures.ENGINE_FAILURES as error:
            # A member of the group is that member of the whole run.
            if group.members is not None and error.member >= 0:
                error.member = int(group.members[error.member])
            raise
        group_final, group_norms, group_expect, group_states, group_counters = out
        final[np.ix_(rows, group.states)] = group_final
        norms[rows] = group_norms
        for full, part in zip(expect, group_expect, strict=True):
            full[rows] = part
        if states is not None:
            states[np.ix_(rows, np.arange(saves), group.states)] = group_states
        for name in counters:
            counters[name] += int(group_counters[name])
    return final, norms, expect, states, counters


def _advancing(
    monitor: Callable[[float], None], steps: int, before: float, share: float
) -> Callable[[float], None]:
    """The progress of one call (simulated time in units of dt) as the progress of all
    calls, the calls before it having done ``before`` of the work and this one ``share``."""

    def report(done: float) -> None:
        monitor(steps * before + share * done)

    return report


def _restricted_operator(
    operator: sp.csr_array, states: np.ndarray, place: np.ndarray
) -> _engine.SparseOperator:
    """O[S, S] for the states S of a group: ψ†·O·ψ of a state that is zero outside S needs
    nothing else (an O that couples blocks contributes zero there)."""
    indptr, indices, positions = _restriction(operator.indptr, operator.indices, states, place)
    return _engine.SparseOperator(indptr, indices, operator.data[positions].astype(np.complex128))
