"""What a physicist would run instead: an RK4 loop in SciPy, and QuTiP's sesolve when installed."""

import numpy as np
import scipy.sparse as sp

from workloads import shared_structure


def half_step_triples(E):
    """(E[2s], E[2s+1], E[2s+2]) per step: start, midpoint and end samples."""
    steps = (len(E) - 1) // 2
    return np.stack([E[0 : 2 * steps : 2], E[1 : 2 * steps : 2], E[2 : 2 * steps + 1 : 2]], axis=1)


def per_step_triples(E):
    """One sample per step serving all stages, as a triple."""
    return np.repeat(np.asarray(E, dtype=float)[:, None], 3, axis=1)


class ScipyRK4:
    """RK4 written as a competent SciPy user would: the three matrices are merged once onto one
    CSR pattern with -i folded into their values, each step forms H three times (start,
    midpoint, end) by in-place passes over the value arrays and applies it four times with
    `csr @ vector`.

    `sign` = -1 gives H = H0 - Ex mux - Ey muy, +1 gives H0 + Ex mux + Ey muy.
    """

    def __init__(self, H0, mux, muy):
        pattern, (h0, mx, my) = shared_structure(H0, mux, muy)
        self.H = sp.csr_matrix(
            (np.empty(pattern.nnz, dtype=np.complex128), pattern.indices, pattern.indptr),
            shape=pattern.shape,
        )
        self.h0, self.mx, self.my = -1j * h0, -1j * mx, -1j * my
        self.scratch = np.empty(pattern.nnz, dtype=np.complex128)

    def _form(self, ex, ey, sign):
        values = self.H.data
        np.multiply(self.mx, sign * ex, out=values)
        np.multiply(self.my, sign * ey, out=self.scratch)
        values += self.scratch
        values += self.h0

    def propagate(self, ex_triples, ey_triples, psi0, dt, sign=-1):
        """Final state after len(ex_triples) steps from psi0."""
        H = self.H
        psi = np.array(psi0, dtype=np.complex128)
        stage = np.empty_like(psi)
        half, sixth = dt * 0.5, dt / 6
        for ex, ey in zip(ex_triples, ey_triples, strict=True):
            self._form(ex[0], ey[0], sign)
            k1 = H @ psi
            np.multiply(k1, half, out=stage)
            stage += psi
            self._form(ex[1], ey[1], sign)
            k2 = H @ stage
            np.multiply(k2, half, out=stage)
            stage += psi
            k3 = H @ stage
            np.multiply(k3, dt, out=stage)
            stage += psi
            self._form(ex[2], ey[2], sign)
            k4 = H @ stage
            k2 += k3
            k2 *= 2.0
            k1 += k4
            k1 += k2
            k1 *= sixth
            psi += k1
        return psi


def qutip_available():
    try:
        import qutip  # noqa: F401
    except ImportError:
        return False
    return True


def qutip_propagate(workload, tolerance):
    """Final state of `qutip.sesolve` over the workload's window, the fields given as arrays on
    the half-step grid (interpolated by QuTiP), with atol = rtol = tolerance."""
    import qutip

    t = workload.times()
    Ex, Ey = workload.half_step_fields()
    H = [
        qutip.Qobj(workload.H0),
        [qutip.Qobj(-workload.mux), qutip.coefficient(Ex, tlist=t)],
        [qutip.Qobj(-workload.muy), qutip.coefficient(Ey, tlist=t)],
    ]
    options = {"atol": tolerance, "rtol": tolerance, "nsteps": 10**7}
    result = qutip.sesolve(H, qutip.Qobj(workload.psi0), [t[0], t[-1]], options=options)
    return result.states[-1].full().ravel()
