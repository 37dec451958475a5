"""What a physicist would run instead: an RK4 loop in SciPy, SciPy's DOP853 in a hand-written
interaction picture, and QuTiP's sesolve and dynamiqs' when installed."""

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


def scipy_interaction_trace(H0, V, f, psi0, weights, save_times, observable, rtol, atol):
    """The weighted trace of `observable` under H(t) = H0 + f(t) V, H0 diagonal, from SciPy's
    DOP853 in the interaction picture: c = exp(iDt) psi with D = diag(H0) obeys
    dc/dt = -i f(t) exp(iDt) V exp(-iDt) c. The batch psi0 (B, N) is one (N, B) matrix
    flattened; the dense output serves the save times."""
    from scipy.integrate import solve_ivp

    D = np.real(H0.diagonal())
    V = sp.csr_array(V)
    members, N = psi0.shape

    def rhs(t, y):
        phase = np.exp(-1j * D * t)[:, None]
        c = y.reshape(N, members)
        return (-1j * f(t) * (phase.conj() * (V @ (phase * c)))).ravel()

    c0 = np.ascontiguousarray(psi0.T, dtype=np.complex128).ravel()
    solution = solve_ivp(rhs, (save_times[0], save_times[-1]), c0, method="DOP853",
                         t_eval=save_times, rtol=rtol, atol=atol)
    if not solution.success:
        raise RuntimeError(f"solve_ivp: {solution.message}")
    # The saved states of the whole batch are large (90 MB for 16 members at 561 times): back
    # to the Schroedinger picture in place, the observable member by member.
    psi = solution.y.reshape(N, members, len(save_times))
    psi *= np.exp(-1j * np.outer(D, save_times))[:, None, :]
    trace = np.zeros(len(save_times))
    for member, weight in enumerate(weights):
        states = psi[:, member]
        trace += weight * np.real(np.einsum("nt,nt->t", states.conj(), observable @ states))
    return trace, solution.nfev


class DynamiqsSchrodinger:
    """dynamiqs' sesolve with Dopri8 (diffrax's) on its DIA layout in double precision, for
    H(t) = H0 + f(t) V with `f` a function of JAX arrays: the whole batch of kets in one call,
    the observable's expectation at the save times, no states kept. JAX compiles the solve on
    the first call; later calls with the same shapes, whatever the tolerances, reuse it."""

    def __init__(self, H0, V, f, observable, save_times):
        import dynamiqs as dq
        import jax.numpy as jnp

        dq.set_precision("double")
        dq.set_layout("dia")
        dq.set_progress_meter(False)
        self.dq = dq

        def dia(operator):
            return dq.asqarray(sp.csr_array(operator).toarray(), layout=dq.dia)

        self.H = dia(H0) + dq.modulated(f, dia(V))
        self.observable = dia(observable)
        self.save_times = jnp.asarray(save_times)

    def trace(self, psi0, weights, rtol, atol):
        """The weighted trace over the kets psi0 (B, N) and the mean number of steps."""
        dq = self.dq
        kets = dq.asqarray(np.asarray(psi0, dtype=np.complex128)[..., None])
        result = dq.sesolve(self.H, kets, self.save_times, exp_ops=[self.observable],
                            method=dq.method.Dopri8(rtol=rtol, atol=atol, max_steps=10**7),
                            save_states=False)
        expectation = np.real(np.asarray(result.expects)[:, 0, :])
        return weights @ expectation, float(np.mean(np.asarray(result.infos.nsteps)))
