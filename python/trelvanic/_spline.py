"""The not-a-knot cubic spline of uniformly spaced samples as a linear map, and its transpose:
the adaptive methods read the controls through this spline, so a gradient with respect to the
spline's values becomes one with respect to the samples through the transpose.

On knot interval i, with u = (t − t_i)/h, the spline is the cubic Hermite form
y_i·h00(u) + m_i·h10(u) + y_{i+1}·h01(u) + m_{i+1}·h11(u), the slopes m (per interval) solving
the engine's system (``spline_pieces``): m_{i−1} + 4 m_i + m_{i+1} = 3 (d_{i−1} + d_i) at the
inner knots, closed by m_0 + 2 m_1 = (5 d_0 + d_1)/2 and 2 m_{L−2} + m_{L−1} =
(d_{L−3} + 5 d_{L−2})/2 (d_i = y_{i+1} − y_i); two samples give a line, three a parabola.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla


def hermite_basis(u: np.ndarray) -> np.ndarray:
    """(4, len(u)): h00, h10, h01, h11 at u."""
    u2, u3 = u * u, u * u * u
    return np.array([2 * u3 - 3 * u2 + 1, u3 - 2 * u2 + u, -2 * u3 + 3 * u2, u3 - u2])


def _slope_system(L: int) -> tuple[sp.csc_array, sp.csc_array]:
    """(T, R) with T m = R y."""
    if L == 2:
        return sp.identity(2, format="csc"), sp.csc_array(np.array([[-1.0, 1.0], [-1.0, 1.0]]))
    if L == 3:
        rhs = np.array([[-3.0, 4.0, -1.0], [-1.0, 0.0, 1.0], [1.0, -4.0, 3.0]]) / 2
        return sp.identity(3, format="csc"), sp.csc_array(rhs)
    # d = D y, D the (L − 1, L) difference matrix.
    D = sp.diags([-np.ones(L - 1), np.ones(L - 1)], [0, 1], shape=(L - 1, L), format="csr")
    T = sp.diags([np.r_[np.ones(L - 2), 2.0], np.r_[1.0, np.full(L - 2, 4.0), 1.0],
                  np.r_[2.0, np.ones(L - 2)]], [-1, 0, 1], shape=(L, L), format="lil")
    # Rows of R in terms of d: inner rows 3 (d_{i-1} + d_i), the ends as above.
    Rd = sp.lil_array((L, L - 1))
    Rd[0, 0], Rd[0, 1] = 2.5, 0.5
    for i in range(1, L - 1):
        Rd[i, i - 1], Rd[i, i] = 3.0, 3.0
    Rd[L - 1, L - 3], Rd[L - 1, L - 2] = 0.5, 2.5
    return sp.csc_array(T), sp.csc_array(sp.csr_array(Rd) @ D)


def samples_transpose(dvalues: np.ndarray, dslopes: np.ndarray) -> np.ndarray:
    """The derivative with respect to the samples, (..., L), of a function whose derivatives
    with respect to the knot values y and the slopes m of the spline are given (..., L)."""
    L = dvalues.shape[-1]
    if L == 1:
        return dvalues.copy()
    T, R = _slope_system(L)
    flat = dslopes.reshape(-1, L)
    solved = spla.splu(T.T.tocsc()).solve(np.ascontiguousarray(flat.T))
    through = (R.T @ solved).T.reshape(dslopes.shape)
    return dvalues + through


def slopes(samples: np.ndarray) -> np.ndarray:
    """The slopes m (per interval) of the spline of samples (..., L)."""
    L = samples.shape[-1]
    if L == 1:
        return np.zeros_like(samples)
    T, R = _slope_system(L)
    flat = samples.reshape(-1, L)
    return spla.splu(T).solve(np.ascontiguousarray((R @ flat.T))).T.reshape(samples.shape)
