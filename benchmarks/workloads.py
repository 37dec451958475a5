"""The benchmark's problems: the rovibrational ladder of a linear molecule and a banded family.

A workload holds the three matrices, an initial state, the step dt and the field samples of a
window of `steps` RK4 steps around the peak of a circularly polarised Gaussian pulse, in both
field layouts the propagators read: the half-step grid (2 * steps + 1 samples, three per step)
and one sample per step.
"""

import math
from dataclasses import dataclass
from functools import cached_property

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

from trelvanic import molecules, pulses


def ladder(jmax):
    """The benchmarks' |v, J, M> ladder, v <= 1, in scaled units (the vibrational quantum is 1,
    times are in 1/omega): anharmonicity 0.02, B = 0.002, <1|mu|0> = sqrt(1/2)."""
    return molecules.VibratingRotor(omega=1.0, B=0.002, vmax=1, jmax=jmax, anharmonicity=0.02,
                                    transition_dipole=math.sqrt(0.5))


def native_matrices(rotor):
    """H0, mux, muy as the complex CSR matrices the native propagators take."""
    return tuple(sp.csr_matrix(M, dtype=complex) for M in (rotor.H0, rotor.mux, rotor.muy))


def r0_line(rotor):
    """Energy of |1, 1, 1> above |0, 0, 0>: the R(0) line of the fundamental band."""
    return rotor.energies[rotor.index(v=1, J=1, M=1)] - rotor.energies[rotor.index(v=0, J=0, M=0)]


def circular_pulse(t, amplitude, frequency, center, width):
    """Ex, Ey of a circularly polarised pulse with the Gaussian envelope
    amplitude * exp(-((t - center) / width)^2) and the carrier phase frequency * t."""
    envelope = amplitude * np.exp(-(((t - center) / width) ** 2))
    return envelope * np.cos(frequency * t), envelope * np.sin(frequency * t)


# The RK4 error the step dt is chosen for, over the benchmark's window of steps.
TARGET_ERROR = 1e-7
PULSE_WIDTH = 60.0
PULSE_AMPLITUDE = 0.06


@dataclass
class Workload:
    family: str
    label: str
    H0: sp.csr_matrix
    mux: sp.csr_matrix
    muy: sp.csr_matrix
    psi0: np.ndarray
    frequency: float
    steps: int
    dt: float = 0.0
    rk4_error: float = float("nan")

    @property
    def dimension(self):
        return self.H0.shape[0]

    @property
    def pattern_nnz(self):
        return self.shared_csc[0].nnz

    def times(self, dt=None, steps=None):
        """Half-step sample times of the window, centred on the pulse peak."""
        dt = self.dt if dt is None else dt
        steps = self.steps if steps is None else steps
        return 4 * PULSE_WIDTH + pulses.half_step_times(dt, steps) - steps * dt / 2

    def half_step_fields(self, dt=None, steps=None):
        t = self.times(dt, steps)
        return circular_pulse(t, PULSE_AMPLITUDE, self.frequency, 4 * PULSE_WIDTH, PULSE_WIDTH)

    def per_step_fields(self):
        """One sample per step: the start of each step of the half-step grid."""
        Ex, Ey = self.half_step_fields()
        return Ex[:-1:2].copy(), Ey[:-1:2].copy()

    @cached_property
    def csc(self):
        """H0, mux, muy in the compressed column form the sparse-loop propagators take."""
        return tuple(sp.csc_matrix(M) for M in (self.H0, self.mux, self.muy))

    @cached_property
    def shared_csc(self):
        """H0, mux, muy as CSC matrices that store exactly the same positions (explicit zeros
        where a matrix has no entry), as the propagators reading H0's structure require."""
        pattern, values = shared_structure(self.H0, self.mux, self.muy)
        # CSR to CSC keeps explicit zeros, so the three share one column structure.
        return tuple(
            sp.csr_matrix((v, pattern.indices, pattern.indptr), shape=pattern.shape).tocsc()
            for v in values
        )


def shared_structure(*matrices):
    """The union of the stored positions of the matrices as a canonical CSR pattern, and each
    matrix's values aligned with the pattern's storage."""
    canonical = []
    for M in matrices:
        M = sp.csr_matrix(M, dtype=np.complex128, copy=True)
        M.sum_duplicates()
        canonical.append(M)
    pattern = sum(abs(M) for M in canonical).tocsr()
    pattern.sum_duplicates()
    n_cols = pattern.shape[1]
    pattern_rows = np.repeat(np.arange(pattern.shape[0]), np.diff(pattern.indptr))
    pattern_keys = pattern_rows.astype(np.int64) * n_cols + pattern.indices
    values = []
    for M in canonical:
        rows = np.repeat(np.arange(M.shape[0]), np.diff(M.indptr))
        keys = rows.astype(np.int64) * n_cols + M.indices
        aligned = np.zeros(pattern.nnz, dtype=np.complex128)
        # Entries whose values cancel in the union are dropped with it; they contribute 0.
        position = np.searchsorted(pattern_keys, keys)
        found = position < pattern.nnz
        found[found] = pattern_keys[position[found]] == keys[found]
        aligned[position[found]] = M.data[found]
        values.append(aligned)
    return pattern, values


def rovibrational(Jmax, steps, rng):
    """|v, J, M> ladder with v <= 1: N = 2 (Jmax + 1)**2, a warm random superposition."""
    rotor = ladder(Jmax)
    weights = np.exp(-rotor.energies / 0.5)
    psi0 = np.sqrt(weights) * np.exp(2j * np.pi * rng.random(rotor.dimension))
    H0, mux, muy = native_matrices(rotor)
    return Workload(
        family="rovibrational",
        label=f"|v,J,M> Jmax={Jmax}",
        H0=H0,
        mux=mux,
        muy=muy,
        psi0=psi0 / np.linalg.norm(psi0),
        frequency=r0_line(rotor),
        steps=steps,
    )


def banded(N, half_bandwidth, steps, rng):
    """Random Hermitian band matrices of N rows and 2 * half_bandwidth + 1 diagonals each."""

    def band(scale):
        offsets = range(-half_bandwidth, half_bandwidth + 1)
        diagonals = [
            scale * (rng.normal(size=N - abs(k)) + 1j * rng.normal(size=N - abs(k)))
            for k in offsets
        ]
        A = sp.diags(diagonals, list(offsets), shape=(N, N), format="csr")
        return sp.csr_matrix((A + A.conj().T) / 2)

    width = 2 * half_bandwidth + 1
    H0 = band(0.2 / np.sqrt(width)) + sp.diags(rng.uniform(0.0, 1.0, N).astype(complex))
    psi0 = rng.normal(size=N) + 1j * rng.normal(size=N)
    return Workload(
        family="banded",
        label=f"band {width} N={N}",
        H0=sp.csr_matrix(H0),
        mux=band(1.0 / np.sqrt(width)),
        muy=band(1.0 / np.sqrt(width)),
        psi0=psi0 / np.linalg.norm(psi0),
        frequency=1.0,
        steps=steps,
    )


def calibrate_step(workload, propagate, first_guess=0.05):
    """Choose dt so that RK4's error over the window is about TARGET_ERROR.

    The error of a run with dt is estimated by step doubling (|psi(dt) - psi(dt/2)| * 16/15);
    over a fixed number of steps it scales as dt**5, which gives the next guess.
    `propagate(Ex, Ey, dt)` returns the final state of the reference contract.
    """

    def error(dt):
        coarse = propagate(*workload.half_step_fields(dt), dt)
        fine = propagate(*workload.half_step_fields(dt / 2, 2 * workload.steps), dt / 2)
        return np.linalg.norm(coarse - fine) * 16 / 15

    dt = first_guess
    for _ in range(3):
        err = error(dt)
        if 0.3 * TARGET_ERROR <= err <= TARGET_ERROR:
            break
        dt *= 0.9 * (TARGET_ERROR / max(err, 1e-300)) ** 0.2
    workload.dt = dt
    workload.rk4_error = error(dt)
    return workload


class SymmetryBlocks:
    """The symmetry blocks of H = H0 + sum_k u_k V_k as `propagate` finds them, from the matrices
    H was built from: the connected components of their merged pattern. A member runs on the
    blocks its initial state occupies, with the other members on the same blocks."""

    def __init__(self, *matrices):
        patterns = [sp.csr_array(M) for M in matrices]
        for pattern in patterns:
            pattern.data = np.ones_like(pattern.data, dtype=np.int8)
        self.count, self.labels = connected_components(sum(patterns), directed=False)

    def groups(self, psi0):
        """(members, states) of each engine call, members in order of their first, or None
        when every member runs on the whole basis (one block, or members on all of them)."""
        psi0 = np.atleast_2d(psi0)
        occupied = np.zeros((len(psi0), self.count), dtype=bool)
        for block in range(self.count):
            occupied[:, block] = np.any(psi0[:, self.labels == block] != 0, axis=1)
        if self.count == 1 or occupied.all():
            return None
        sets, group_of = np.unique(occupied, axis=0, return_inverse=True)
        calls = [np.flatnonzero(group_of.ravel() == g) for g in range(len(sets))]
        return sorted(((members, np.flatnonzero(sets[g][self.labels]))
                       for g, members in enumerate(calls)), key=lambda call: call[0][0])


def across_blocks(blocks, members):
    """`members` initial states that each occupy every one of the SymmetryBlocks `blocks`:
    member b is the normalised sum of the b-th basis state of every block (wrapping around small
    blocks). A run of them propagates the whole basis, as a batch of a molecule without these
    symmetries would, where basis states would each run on their own block only."""
    psi0 = np.zeros((members, len(blocks.labels)), dtype=complex)
    rows = np.arange(members)
    for block in range(blocks.count):
        states = np.flatnonzero(blocks.labels == block)
        psi0[rows, states[rows % len(states)]] = 1.0
    return psi0 / math.sqrt(blocks.count)


def block_layout(blocks, psi0):
    """What a run of these members propagates, in words: the whole basis, or the engine calls
    of the members that share symmetry blocks (their counts of members and basis states)."""
    groups = blocks.groups(psi0)
    if groups is None:
        return f"the whole basis ({blocks.count} symmetry blocks, every member on all of them)"
    members = [len(members) for members, _ in groups]
    states = [len(states) for _, states in groups]

    def span(values):
        low, high = min(values), max(values)
        return f"{low}" if low == high else f"{low}-{high}"

    calls = f"{len(groups)} block call{'s' if len(groups) > 1 else ''}"
    return (f"members on their symmetry blocks ({blocks.count} in all): {calls} of "
            f"{span(members)} members on {span(states)} states")
