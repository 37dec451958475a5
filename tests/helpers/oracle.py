"""Independent NumPy statements of the propagation contracts, on dense matrices.

Each function restates one propagator's contract (Hamiltonian sign, field grid, trajectory
layout, renormalisation rule) without sharing code with the module, so that the tests compare
two independent readings of the same contract.
"""

import numpy as np
import scipy.sparse as sp

PATTERN_THRESHOLD = 1.0000000000000001e-24
NORM_THRESHOLD_SQUARED = 1.0000000000000003e-40


def dense(M):
    """The matrix a SciPy sparse matrix means (repeated entries summed), as complex128."""
    return np.asarray(sp.csr_matrix(M).toarray(), dtype=np.complex128)


def merged_mask(*matrices):
    """Positions where any stored entry of any matrix has a squared modulus above threshold."""
    n_rows, n_cols = matrices[0].shape
    mask = np.zeros((n_rows, n_cols), dtype=bool)
    for M in matrices:
        coo = sp.coo_matrix(M)
        keep = np.abs(coo.data.astype(np.complex128)) ** 2 > PATTERN_THRESHOLD
        mask[coo.row[keep], coo.col[keep]] = True
    return mask


def rk4_step(psi, dt, H1, H2, H3, H4):
    """One classic RK4 step of dpsi/dt = -i H psi with the stage Hamiltonians given."""
    k1 = -1j * (H1 @ psi)
    k2 = -1j * (H2 @ (psi + 0.5 * dt * k1))
    k3 = -1j * (H3 @ (psi + 0.5 * dt * k2))
    k4 = -1j * (H4 @ (psi + dt * k3))
    return psi + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)


def _renorm_reference(psi):
    z = np.vdot(psi, psi)
    if abs(z) ** 2 > NORM_THRESHOLD_SQUARED:
        return psi / np.sqrt(abs(z))
    return psi


def _renorm_positive(psi):
    q = np.sum(psi.real**2 + psi.imag**2)
    return psi / np.sqrt(q) if q > 0 else psi


def reference(H0, mux, muy, Ex, Ey, psi0, dt, return_traj, stride, renorm):
    """Merged-pattern contract: H = H0 - Ex mux - Ey muy on the above-threshold union,
    samples 2s, 2s+1, 2s+2 per step, rows steps // stride + 1 with row 0 = psi0."""
    mask = merged_mask(H0, mux, muy)
    h0, mx, my = (np.where(mask, dense(M), 0) for M in (H0, mux, muy))
    Ex = np.asarray(Ex, dtype=float).ravel()
    Ey = np.asarray(Ey, dtype=float).ravel()
    psi = np.array(psi0, dtype=np.complex128).ravel()
    steps = max((len(Ex) - 1) // 2, 0)
    rows = [psi.copy()]
    for s in range(steps):
        H = [h0 - Ex[i] * mx - Ey[i] * my for i in (2 * s, 2 * s + 1, 2 * s + 2)]
        psi = rk4_step(psi, dt, H[0], H[1], H[1], H[2])
        if renorm:
            psi = _renorm_reference(psi)
        if return_traj and (s + 1) % stride == 0:
            rows.append(psi.copy())
    return np.array(rows) if return_traj else psi[None, :]


def _one_sample_grid(H_of, L, psi, dt, return_traj, stride, renorm):
    saved = []
    for s in range(L):
        H = H_of(s)
        psi = rk4_step(psi, dt, H, H, H, H)
        if renorm:
            psi = _renorm_positive(psi)
        if return_traj and s % stride == 0:
            saved.append(psi.copy())
    if return_traj:
        return np.array(saved, dtype=np.complex128).reshape(len(saved), len(psi))
    return psi[None, :]


def sparse_loop(H0, mux, muy, Ex, Ey, psi0, dt, return_traj=False, stride=1, renorm=False):
    """Sparse-loop contract: H = H0 + Ex[s] mux + Ey[s] muy for all four stages of step s,
    L = len(Ex) steps, rows ceil(L / stride), row r after r * stride + 1 steps."""
    h0, mx, my = dense(H0), dense(mux), dense(muy)
    Ex = np.asarray(Ex, dtype=float).ravel()
    Ey = np.asarray(Ey, dtype=float).ravel()
    psi = np.array(psi0, dtype=np.complex128).ravel()
    return _one_sample_grid(
        lambda s: h0 + Ex[s] * mx + Ey[s] * my, len(Ex), psi, dt, return_traj, stride, renorm
    )


def sparse_loop_efficient(H0, mux, muy, Ex, Ey, psi0, dt, return_traj=False, stride=1,
                          renorm=False):
    """Allocation-minimised contract: the grid and rows of sparse_loop, the sign of reference,
    no pattern threshold."""
    h0, mx, my = dense(H0), dense(mux), dense(muy)
    Ex = np.asarray(Ex, dtype=float).ravel()
    Ey = np.asarray(Ey, dtype=float).ravel()
    psi = np.array(psi0, dtype=np.complex128).ravel()
    return _one_sample_grid(
        lambda s: h0 - Ex[s] * mx - Ey[s] * my, len(Ex), psi, dt, return_traj, stride, renorm
    )


def bounds_checked(H0, mux, muy, Ex, Ey, psi0, dt, return_traj=False, stride=1, renorm=False):
    """Bounds-checked contract: the half-step grid and sign of reference, no pattern
    threshold, rows ceil(steps / stride), row r after r * stride + 1 steps."""
    h0, mx, my = dense(H0), dense(mux), dense(muy)
    Ex = np.asarray(Ex, dtype=float).ravel()
    Ey = np.asarray(Ey, dtype=float).ravel()
    psi = np.array(psi0, dtype=np.complex128).ravel()
    steps = max((len(Ex) - 1) // 2, 0)
    saved = []
    for s in range(steps):
        H = [h0 - Ex[i] * mx - Ey[i] * my for i in (2 * s, 2 * s + 1, 2 * s + 2)]
        psi = rk4_step(psi, dt, H[0], H[1], H[1], H[2])
        if renorm:
            psi = _renorm_positive(psi)
        if return_traj and s % stride == 0:
            saved.append(psi.copy())
    if return_traj:
        return np.array(saved, dtype=np.complex128).reshape(len(saved), len(psi))
    return psi[None, :]


def ensemble(H0, mux, muy, psi0, Ex, Ey, dt, save_steps):
    """Ensemble contract: the reference grid and sign with no pattern threshold, member by
    member (psi0 (B, N), Ex and Ey (B, L)); the states at the saved steps, shape (B, T, N)."""
    h0, mx, my = dense(H0), dense(mux), dense(muy)
    out = []
    for psi, ex, ey in zip(psi0, Ex, Ey, strict=True):
        psi = np.array(psi, dtype=np.complex128)
        saved = [psi.copy()] if 0 in save_steps else []
        for s in range((len(ex) - 1) // 2):
            H = [h0 - ex[i] * mx - ey[i] * my for i in (2 * s, 2 * s + 1, 2 * s + 2)]
            psi = rk4_step(psi, dt, H[0], H[1], H[1], H[2])
            if s + 1 in save_steps:
                saved.append(psi.copy())
        out.append(saved)
    return np.array(out, dtype=np.complex128)


def control_rk4(H0, couplings, controls, psi0, dt):
    """RK4 of H(t) = H0 + sum_k u_k(t) V_k on the half-step grid: couplings a list of K
    matrices, controls (K, L) samples; the state after every step, shape (steps + 1, N)."""
    h0 = dense(H0)
    V = [dense(M) for M in couplings]
    u = np.asarray(controls, dtype=float)
    psi = np.array(psi0, dtype=np.complex128)
    rows = [psi.copy()]
    for s in range((u.shape[1] - 1) // 2):
        H = [h0 + sum(u[k, j] * V[k] for k in range(len(V))) for j in (2 * s, 2 * s + 1, 2 * s + 2)]
        psi = rk4_step(psi, dt, H[0], H[1], H[1], H[2])
        rows.append(psi.copy())
    return np.array(rows)
