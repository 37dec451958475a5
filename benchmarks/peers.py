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
    """RK4 in SciPy on one merged CSR pattern: each step forms H three times (start, midpoint,
    end) from the value arrays of H0, mux and muy laid over the pattern, and applies it four
    times with `csr @ vector`. `sign` = -1 gives H = H0 - Ex mux - Ey muy, +1 gives
    H0 + Ex mux + Ey muy.

    `propagate` is the loop as a competent user writes it, in NumPy expressions;
    `propagate_in_place` is the same loop tuned further: -i folded into the value arrays, every
    value pass and stage combination done in place through `out=` buffers.
    """

    def __init__(self, H0, mux, muy):
        pattern, (self.h0, self.mx, self.my) = shared_structure(H0, mux, muy)
        self.H = sp.csr_matrix(
            (np.zeros(pattern.nnz, dtype=np.complex128), pattern.indices, pattern.indptr),
            shape=pattern.shape,
        )
        self.scaled = (-1j * self.h0, -1j * self.mx, -1j * self.my)
        self.scratch = np.empty(pattern.nnz, dtype=np.complex128)

    def propagate(self, ex_triples, ey_triples, psi0, dt, sign=-1):
        """Final state after len(ex_triples) steps from psi0."""
        H, h0, mx, my = self.H, self.h0, self.mx, self.my
        psi = np.array(psi0, dtype=np.complex128)
        for ex, ey in zip(ex_triples, ey_triples, strict=True):
            H.data[:] = h0 + sign * ex[0] * mx + sign * ey[0] * my
            k1 = -1j * (H @ psi)
            H.data[:] = h0 + sign * ex[1] * mx + sign * ey[1] * my
            k2 = -1j * (H @ (psi + 0.5 * dt * k1))
            k3 = -1j * (H @ (psi + 0.5 * dt * k2))
            H.data[:] = h0 + sign * ex[2] * mx + sign * ey[2] * my
            k4 = -1j * (H @ (psi + dt * k3))
            psi = psi + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        return psi

    def _form_scaled(self, ex, ey, sign):
        h0, mx, my = self.scaled
        values = self.H.data
        np.multiply(mx, sign * ex, out=values)
        np.multiply(my, sign * ey, out=self.scratch)
        values += self.scratch
        values += h0

    def propagate_in_place(self, ex_triples, ey_triples, psi0, dt, sign=-1):
        """Final state after len(ex_triples) steps from psi0; H holds -i H(t)."""
        H = self.H
        psi = np.array(psi0, dtype=np.complex128)
        stage = np.empty_like(psi)
        half, sixth = dt * 0.5, dt / 6
        for ex, ey in zip(ex_triples, ey_triples, strict=True):
            self._form_scaled(ex[0], ey[0], sign)
            k1 = H @ psi
            np.multiply(k1, half, out=stage)
            stage += psi
            self._form_scaled(ex[1], ey[1], sign)
            k2 = H @ stage
            np.multiply(k2, half, out=stage)
            stage += psi
            k3 = H @ stage
            np.multiply(k3, dt, out=stage)
            stage += psi
            self._form_scaled(ex[2], ey[2], sign)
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
