"""Time per member-step of trelvanic's batched engine against what a user would run instead: a
loop of _trelvanic.trelvane_eigen calls (one per member), an RK4 loop in SciPy on the whole
block of members (CSR @ (N, B)), and QuTiP's sesolve per member at matched accuracy (when
installed). Workloads: the |v, J, M> ladder of workloads.py (a trelvanic.molecules.VibratingRotor),
(A) B initial states through one circularly polarised pulse, (B) one initial state through B
pulses of 0.5 ... 1.5 times the nominal amplitude. Every initial state is a warm random
superposition of all basis states, so every member occupies all four symmetry blocks of the
ladder and the engine propagates the whole basis: the kernel and the bound below are those of
the N the table names (basis states would run on their blocks, N/4 states each).

Every result is checked member by member against trelvane_eigen before its time counts. Times
are medians of interleaved repeats; the bound is the memory traffic of the fused algorithm at
the bandwidth the machine reaches for the run's working set. On a machine shared with other
work, `--clock cpu` times the single-threaded columns by the calling thread's CPU time, which
time slices given to other processes do not inflate; the two-thread speedup is always a ratio
of wall times.

    python benchmarks/bench_ensemble.py [--quick] [--repeats R] [--clock wall|cpu]
"""

import harness

# The SciPy and QuTiP peers run on one thread, as the engine's single-thread column does.
harness.one_thread()

import argparse  # noqa: E402

import _trelvanic  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from memory_model import rk4_batch_bytes, triad_bandwidth  # noqa: E402
from workloads import (  # noqa: E402
    SymmetryBlocks,
    block_layout,
    calibrate_step,
    rovibrational,
    shared_structure,
)

import trelvanic  # noqa: E402

CHECK_TOLERANCE = 1e-9
COMPLEX, INDEX = 16, 4


def eigen(w, psi0, Ex, Ey, dt=None):
    dt = w.dt if dt is None else dt
    return _trelvanic.trelvane_eigen(w.H0, w.mux, w.muy, Ex, Ey, psi0, dt, False, 1, False)[0]


class ScipyBlockRK4:
    """RK4 in SciPy on the (N, B) block of all members. With one field the values of H(t) are
    formed once per sample and applied to the block; with a field per member the three matrices
    are applied to the block and combined with each member's field values."""

    def __init__(self, w):
        pattern, (self.h0, self.mx, self.my) = shared_structure(w.H0, w.mux, w.muy)
        self.H = sp.csr_matrix((self.h0.copy(), pattern.indices, pattern.indptr),
                               shape=pattern.shape)
        self.parts = [sp.csr_matrix(M) for M in (w.H0, w.mux, w.muy)]

    def propagate(self, psi0, ex, ey, dt):
        X = np.array(psi0.T, dtype=np.complex128, order="C")
        if ex.shape[0] == 1:
            def derivative(j, Y):
                self.H.data[:] = self.h0 - ex[0, j] * self.mx - ey[0, j] * self.my
                return -1j * (self.H @ Y)
        else:
            H0, mux, muy = self.parts

            def derivative(j, Y):
                return -1j * (H0 @ Y - (mux @ Y) * ex[:, j] - (muy @ Y) * ey[:, j])
        for s in range((ex.shape[1] - 1) // 2):
            k1 = derivative(2 * s, X)
            k2 = derivative(2 * s + 1, X + 0.5 * dt * k1)
            k3 = derivative(2 * s + 1, X + 0.5 * dt * k2)
            k4 = derivative(2 * s + 2, X + dt * k3)
            X = X + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        return X.T


def qutip_final(w, psi0, Ex, Ey, tolerance):
    """sesolve over the window with the fields as arrays on the half-step grid."""
    import qutip

    t = w.times()
    H = [qutip.Qobj(w.H0), [qutip.Qobj(-w.mux), qutip.coefficient(Ex, tlist=t)],
         [qutip.Qobj(-w.muy), qutip.coefficient(Ey, tlist=t)]]
    options = {"atol": tolerance, "rtol": tolerance, "nsteps": 10**7}
    return qutip.sesolve(H, qutip.Qobj(psi0), [t[0], t[-1]], options=options).states[-1]\
        .full().ravel()


def members(w, case, B, rng):
    """psi0 (Bs, N) and fields (Bf, L) of a case."""
    Ex, Ey = w.half_step_fields()
    if case == "A":
        energies = w.H0.diagonal().real
        psi0 = np.sqrt(np.exp(-energies / 0.5)) * np.exp(2j * np.pi * rng.random((B, w.dimension)))
        return psi0 / np.linalg.norm(psi0, axis=1, keepdims=True), Ex[None], Ey[None]
    scale = np.linspace(0.5, 1.5, B)[:, None]
    return w.psi0[None], scale * Ex, scale * Ey


def relative_error(result, expected):
    return float(np.max(np.linalg.norm(result - expected, axis=-1)
                        / np.linalg.norm(expected, axis=-1)))


def bound_seconds(w, nnz, B, bandwidth):
    """Seconds per member-step the fused algorithm needs at `bandwidth` bytes/s (four
    applications of memory_model.rk4_batch_bytes)."""
    return 4 * rk4_batch_bytes(w.dimension, nnz, B) / bandwidth


def timed(calls, repeats, clock):
    """Median wall and `clock` ("wall" or "thread") seconds of each call, repeats
    interleaved."""
    times = harness.median_times(calls, repeats)
    return ({name: t.wall for name, t in times.items()},
            {name: getattr(t, clock) for name, t in times.items()})


def measure(w, H, case, B, rng, repeats, with_qutip, clock):
    psi0, ex, ey = members(w, case, B, rng)
    Bs, Bf = psi0.shape[0], ex.shape[0]
    expected = np.array([eigen(w, psi0[b % Bs], ex[b % Bf], ey[b % Bf]) for b in range(B)])
    block = ScipyBlockRK4(w)
    v1 = sp.diags((vibrational_number(w) == 1).astype(float))
    observables = {"population v=1": v1, "mux": w.mux}

    def engine(threads, **options):
        return lambda: H.propagate(psi0 if Bs > 1 else psi0[0], ex if Bf > 1 else ex[0],
                                   ey if Bf > 1 else ey[0], w.dt, threads=threads,
                                   **options).final_state

    calls = {
        "engine": engine(1),
        "engine 2 threads": engine(2),
        "engine + observables": engine(1, observables=observables, save_every=10),
        "trelvane_eigen loop": lambda: np.array(
            [eigen(w, psi0[b % Bs], ex[b % Bf], ey[b % Bf]) for b in range(B)]),
        "SciPy block loop": lambda: block.propagate(np.broadcast_to(psi0, (B, w.dimension)),
                                                    ex, ey, w.dt),
    }
    for name, call in calls.items():
        error = relative_error(np.reshape(call(), expected.shape), expected)
        if not error <= CHECK_TOLERANCE:
            raise SystemExit(f"{name} on {w.label} ({case}, B={B}): off by {error:.2e}")
    wall, chosen = timed(calls, repeats, clock)
    per_member_step = {name: t / (B * w.steps) for name, t in chosen.items()}
    per_member_step["2 threads speedup"] = wall["engine"] / wall["engine 2 threads"]

    if with_qutip:
        # Matched accuracy: the loosest tolerance whose error against a fine RK4 run is no
        # larger than the RK4 run's own; a few members stand for the batch.
        fine = eigen(w, psi0[0], *w.half_step_fields(w.dt / 8, 8 * w.steps), w.dt / 8) \
            if case == "A" else None
        if fine is not None:
            rk4_error = relative_error(expected[0], fine)
            for exponent in range(6, 12):
                tolerance = 10.0**-exponent
                if relative_error(qutip_final(w, psi0[0], ex[0], ey[0], tolerance), fine) \
                        <= rk4_error:
                    break
            sample = 1 if w.dimension > 2048 else min(B, 2)
            seconds = timed({"QuTiP": lambda: [qutip_final(w, psi0[b], ex[0], ey[0], tolerance)
                                               for b in range(sample)]}, 1, clock)[1]
            per_member_step["QuTiP sesolve"] = seconds["QuTiP"] / (sample * w.steps)
    return per_member_step


def vibrational_number(w):
    """The vibrational quantum number of each basis state (the ladder holds v = 0 and 1 in
    two halves)."""
    return (np.arange(w.dimension) >= w.dimension // 2).astype(int)


def batch_of_one(w, H, repeats, clock):
    Ex, Ey = w.half_step_fields()
    calls = {
        "engine": lambda: H.propagate(w.psi0, Ex, Ey, w.dt, threads=1).final_state,
        "trelvane_eigen": lambda: eigen(w, w.psi0, Ex, Ey),
    }
    error = relative_error(calls["engine"](), calls["trelvane_eigen"]())
    if not error <= CHECK_TOLERANCE:
        raise SystemExit(f"batch of one on {w.label}: off by {error:.2e}")
    t = timed(calls, repeats, clock)[1]
    return t["engine"] / w.steps, t["trelvane_eigen"] / w.steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="few steps, one repeat, no QuTiP")
    parser.add_argument("--repeats", type=int, default=None)
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                        help="time single-threaded columns by wall or calling-thread CPU time")
    args = parser.parse_args()
    clock = "wall" if args.clock == "wall" else "thread"
    repeats = args.repeats or (1 if args.quick else 5)
    with_qutip = not args.quick and harness.peer_version("qutip") is not None
    rng = np.random.default_rng(2026)
    sizes = [(7, 40), (31, 4), (63, 2)] if args.quick else [(7, 400), (31, 40), (63, 12)]
    cases = [("A", 16), ("A", 64), ("B", 16)]

    print(f"# {harness.machine()}; µs per member-step ({args.clock} clock), medians of "
          f"{repeats} interleaved repeats")
    header = ("workload", "case", "B", "engine", "2 threads", "+obs", "eigen loop", "SciPy block",
              "QuTiP", "bound", "x eigen", "x SciPy", "x QuTiP", "/bound", "2T speedup", "obs %")
    print(" | ".join(header))
    for Jmax, steps in sizes:
        w = rovibrational(Jmax, steps, rng)
        calibrate_step(w, lambda Ex, Ey, dt, w=w: eigen(w, w.psi0, Ex, Ey, dt))
        H = trelvanic.Hamiltonian(w.H0, w.mux, w.muy)
        layout = block_layout(SymmetryBlocks(w.H0, w.mux, w.muy), w.psi0)
        print(f"# N={w.dimension}: {layout}", flush=True)
        for case, B in cases:
            t = measure(w, H, case, B, rng, repeats, with_qutip, clock)
            working_set = 4 * COMPLEX * w.dimension * B + (3 * COMPLEX + INDEX) * H.nnz
            bound = bound_seconds(w, H.nnz, B, triad_bandwidth(working_set))
            qutip = t.get("QuTiP sesolve", float("nan"))
            us = {k: v * 1e6 for k, v in t.items()}
            us["engine 2 threads"] = us["engine"] / t["2 threads speedup"]
            row = (f"N={w.dimension}", case, B, *(f"{us[k]:.3g}" for k in (
                "engine", "engine 2 threads", "engine + observables", "trelvane_eigen loop",
                "SciPy block loop")), f"{qutip * 1e6:.3g}", f"{bound * 1e6:.3g}",
                f"{t['trelvane_eigen loop'] / t['engine']:.1f}",
                f"{t['SciPy block loop'] / t['engine']:.1f}", f"{qutip / t['engine']:.1f}",
                f"{t['engine'] / bound:.2f}", f"{t['2 threads speedup']:.2f}",
                f"{100 * (t['engine + observables'] / t['engine'] - 1):+.0f}")
            print(" | ".join(map(str, row)), flush=True)
        one, reference = batch_of_one(w, H, repeats, clock)
        working_set = 4 * COMPLEX * w.dimension + (3 * COMPLEX + INDEX) * H.nnz
        bound = bound_seconds(w, H.nnz, 1, triad_bandwidth(working_set))
        print(f"N={w.dimension} batch of one: engine {one * 1e6:.3g} µs/step (/bound "
              f"{one / bound:.2f}), trelvane_eigen {reference * 1e6:.3g} µs/step (/bound "
              f"{reference / bound:.2f}), bound {bound * 1e6:.3g} µs/step "
              f"(x{reference / one:.2f})", flush=True)


if __name__ == "__main__":
    main()
