"""Adaptive DOP853 of the ensemble engine against fixed-step RK4 (`trelvane_eigen`) and QuTiP's
`sesolve`, over a whole circularly polarised pulse on the |v, J, M> ladder, at matched
final-state error.

Every method's final-state error is measured against one reference: the engine's DOP853 at
rtol 1e-13 on a fine sampling of the pulse. RK4 runs at the dt that reaches the target error,
QuTiP and DOP853 at the tolerance that does; then their times are compared: medians of
interleaved repeats, one thread, process CPU time (the machine is shared, and CPU time is what
a run costs whatever else runs beside it), field sampling and spline included. H applications
per unit of simulated time stand beside the times, so that the gain of the method and the gain
of the kernel can be read apart.

The single member (a warm superposition of all basis states) and the trace run on the whole
basis. The batch, the lowest basis states, runs through the engine directly, DOP853 and RK4
alike, on the whole basis: `Hamiltonian.propagate` would run each of those members on its own
symmetry block (a quarter of the ladder), which is not the kernel these rows measure.

    python benchmarks/bench_adaptive.py [--quick] [--repeats R]
"""

import os
import sys

# Before NumPy and the modules load their threading runtimes: one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import _trelvanic  # noqa: E402
import numpy as np  # noqa: E402
from memory_model import (  # noqa: E402
    COMPLEX,
    RECORD,
    dop853_batch_bytes,
    rk4_batch_bytes,
    triad_bandwidth,
)
from peers import qutip_available  # noqa: E402
from workloads import (  # noqa: E402
    PULSE_AMPLITUDE,
    PULSE_WIDTH,
    circular_pulse,
    ladder,
    native_matrices,
    r0_line,
    shared_structure,
)

import trelvanic  # noqa: E402
from trelvanic import _engine, pulses  # noqa: E402

# The whole pulse: the Gaussian envelope exp(-((t - c) / w)^2) from c - 3w to c + 3w.
SPAN = 6 * PULSE_WIDTH
# Sampling of the reference and of the adaptive runs: fine enough that the spline's error in
# the state stays far below the smallest target.
SAMPLE_DT = 0.02
REFERENCE_RTOL = 1e-13
NORM_GROWTH_LIMIT = 1e-2  # the package's bound on a Hermitian run's norm drift


class Problem:
    """The ladder of one size, its initial states (the lowest basis states, or a warm
    superposition for one member) and the pulse sampled on a half-step grid of any dt."""

    def __init__(self, Jmax, members):
        rotor = ladder(Jmax)
        self.H0, self.mux, self.muy = native_matrices(rotor)
        self.N = rotor.dimension
        self.frequency = r0_line(rotor)
        energies = rotor.energies
        pattern, (h0, mux, muy) = shared_structure(self.H0, self.mux, self.muy)
        # H0 - Ex mux - Ey muy as the engine's H0 + sum_k u_k V_k.
        self.prepared = _engine.PreparedHamiltonian(
            pattern.indptr.astype(np.int64), pattern.indices.astype(np.int32), h0,
            -np.stack([mux, muy]))
        rng = np.random.default_rng(7)
        warm = np.sqrt(np.exp(-energies / 0.5)) * np.exp(2j * np.pi * rng.random(self.N))
        self.warm = warm / np.linalg.norm(warm)
        lowest = np.argsort(energies, kind="stable")[:members]
        self.ensemble = np.zeros((members, self.N), dtype=complex)
        self.ensemble[np.arange(members), lowest] = 1.0

    def fields(self, dt):
        steps = int(round(SPAN / dt))
        dt = SPAN / steps
        t = pulses.half_step_times(dt, steps) + PULSE_WIDTH
        Ex, Ey = circular_pulse(t, PULSE_AMPLITUDE, self.frequency, 4 * PULSE_WIDTH,
                                PULSE_WIDTH)
        return Ex, Ey, dt


# The adaptive methods: DOP853 in the Schroedinger picture, and in the interaction picture of
# H0 (the ladder's H0 is diagonal).
ADAPTIVE = {"dop853": False, "dop853_interaction": True}


def dop853(problem, psi0, rtol, atol=None, interaction=False):
    """Final states (B, N) and the run's counters, the field sampled every SAMPLE_DT / 2."""
    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    h = dt / 2
    record = _engine.propagate_dop853(
        problem.prepared, np.atleast_2d(psi0), np.stack([Ex, Ey])[:, None], sample_spacing=h,
        save_times=np.array([0.0, SPAN]), t_end=SPAN, threads=1, norm_bound=NORM_GROWTH_LIMIT,
        rtol=rtol, atol=rtol * 1e-2 if atol is None else atol, interaction_picture=interaction)
    stats = {"steps": record.steps, "rejected_steps": record.rejected_steps,
             "h_applications": record.h_applications}
    return record.final_state, stats


def rk4(problem, psi0, dt):
    Ex, Ey, dt = problem.fields(dt)
    return _trelvanic.trelvane_eigen(problem.H0, problem.mux, problem.muy, Ex, Ey, psi0, dt,
                                     False, 1, False)[0], dt


def qutip_run(problem, psi0, tolerance):
    import qutip

    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    t = pulses.half_step_times(dt, len(Ex) // 2)
    H = [qutip.Qobj(problem.H0),
         [qutip.Qobj(-problem.mux), qutip.coefficient(Ex, tlist=t)],
         [qutip.Qobj(-problem.muy), qutip.coefficient(Ey, tlist=t)]]
    options = {"atol": tolerance * 1e-2, "rtol": tolerance, "nsteps": 10**8}
    result = qutip.sesolve(H, qutip.Qobj(psi0), [0.0, SPAN], options=options)
    return result.states[-1].full().ravel()


def error(states, reference):
    """The largest member's final-state error ||psi - psi_ref||."""
    return float(np.max(np.linalg.norm(np.atleast_2d(states) - reference, axis=-1)))


def match(run, parameter, target, order):
    """The parameter (dt or tolerance) at which run(parameter) has error just below target:
    error ~ parameter^order, a few corrections. Returns (parameter, error)."""
    for _ in range(6):
        err = run(parameter)
        if 0.2 * target <= err <= target:
            break
        parameter *= (0.7 * target / max(err, 1e-300)) ** (1.0 / order)
    return parameter, err


def qutip_tolerance(run, target):
    """QuTiP's largest tolerance (rtol; atol 100 x smaller) whose error meets the target: the
    first decade that does, then one step back towards the target. Returns (tolerance, error)."""
    for exponent in range(round(-np.log10(target)), 14):
        tolerance = 10.0**-exponent
        err = run(tolerance)
        if err <= target:
            break
    looser = tolerance * min(10.0, 0.7 * target / max(err, 1e-300))
    if looser > tolerance and (looser_err := run(looser)) <= target:
        return looser, looser_err
    return tolerance, err


def median_times(calls, repeats):
    times = {name: [] for name in calls}
    for _ in range(repeats):
        for name, call in calls.items():
            start = time.process_time()
            call()
            times[name].append(time.process_time() - start)
    return {name: statistics.median(t) for name, t in times.items()}


def single_member(problem, targets, repeats, with_qutip, guesses):
    """guesses: (target, method) -> dt or rtol found on a smaller problem, refined here."""
    reference, _ = dop853(problem, problem.warm, REFERENCE_RTOL, interaction=True)
    psi = problem.warm
    rows = []
    for target in targets:
        dt = guesses.get((target, "rk4"), 0.1 * (target / 1e-7) ** 0.25)
        dt, rk4_error = match(lambda d: error(rk4(problem, psi, d)[0], reference), dt, target,
                              4)
        guesses[(target, "rk4")] = dt
        calls = {"rk4": lambda dt=dt: rk4(problem, psi, dt)}
        errors = {"rk4": rk4_error}
        rates = {"rk4": 4 / rk4(problem, psi, dt)[1]}
        details = [f"dt {dt:.3g}"]
        for method, ip in ADAPTIVE.items():
            rtol = guesses.get((target, method), target if ip else target * 1e-2)
            rtol, errors[method] = match(
                lambda r, ip=ip: error(dop853(problem, psi, r, interaction=ip)[0], reference),
                rtol, target, 1)
            guesses[(target, method)] = rtol
            _, stats = dop853(problem, psi, rtol, interaction=ip)
            calls[method] = lambda rtol=rtol, ip=ip: dop853(problem, psi, rtol, interaction=ip)
            rates[method] = stats["h_applications"] / SPAN
            details.append(f"{method} rtol {rtol:.2g}, {stats['steps']} steps, "
                           f"{stats['rejected_steps']} rejected")
        if with_qutip:
            tolerance, errors["qutip"] = qutip_tolerance(
                lambda tol: error(qutip_run(problem, psi, tol), reference), target)
            calls["qutip"] = lambda tol=tolerance: qutip_run(problem, psi, tol)
            details.append(f"QuTiP tol {tolerance:.1e}")
        rows.append({"N": problem.N, "target": target, "times": median_times(calls, repeats),
                     "errors": errors, "rates": rates, "detail": "; ".join(details)})
    return rows


def batched(problem, target, repeats, with_qutip, qutip_members=2):
    B = len(problem.ensemble)
    # 1000 x below the target is reference enough, and far cheaper for a large batch.
    reference, _ = dop853(problem, problem.ensemble, target * 1e-3, interaction=True)
    calls, errors, rates, details = {}, {}, {}, []
    for method, ip in ADAPTIVE.items():
        rtol, errors[method] = match(
            lambda r, ip=ip: error(dop853(problem, problem.ensemble, r, interaction=ip)[0],
                                   reference),
            target if ip else target * 1e-2, target, 1)
        _, stats = dop853(problem, problem.ensemble, rtol, interaction=ip)
        calls[method] = lambda rtol=rtol, ip=ip: dop853(problem, problem.ensemble, rtol,
                                                        interaction=ip)
        rates[method] = stats["h_applications"] / SPAN
        details.append(f"{method} rtol {rtol:.2g}, {stats['steps']} steps")
    if with_qutip:
        sample = problem.ensemble[:qutip_members]
        tolerance, errors["qutip"] = qutip_tolerance(
            lambda tol: error([qutip_run(problem, p, tol) for p in sample],
                              reference[:qutip_members]), target)
        calls["qutip"] = lambda: [qutip_run(problem, p, tolerance) for p in sample]
        details.append(f"QuTiP tol {tolerance:.1e}")
    calls["rk4 batch"] = rk4_batch(problem)
    times = median_times(calls, repeats)
    per_member = {name: t / (qutip_members if name == "qutip" else B)
                  for name, t in times.items() if name != "rk4 batch"}
    # Per member and application of H, against batched RK4 on the same batch and the bound of
    # each algorithm's memory traffic at the bandwidth of its working set.
    nnz = problem.prepared.nnz
    applications = {method: rates[method] * SPAN for method in ADAPTIVE}
    per_application = {method: per_member[method] / applications[method] for method in ADAPTIVE}
    per_application["rk4 batch"] = times["rk4 batch"] / (B * 4 * RK4_BATCH_STEPS)
    bounds = {
        "dop853": dop853_batch_bytes(problem.N, nnz, B)
        / triad_bandwidth(15 * COMPLEX * problem.N * B + RECORD * nnz),
        "rk4 batch": rk4_batch_bytes(problem.N, nnz, B)
        / triad_bandwidth(4 * COMPLEX * problem.N * B + RECORD * nnz),
    }
    return {"N": problem.N, "B": B, "target": target, "per_member": per_member,
            "per_application": per_application, "bounds": bounds,
            "errors": errors, "rates": rates, "detail": "; ".join(details)}


# Batched RK4 on the adaptive runs' batch, over the first steps of the pulse: its cost per
# application does not depend on the window.
RK4_BATCH_STEPS = 40


def rk4_batch(problem):
    """Batched RK4 through the engine on the whole basis, as the DOP853 runs here: the public
    API would run these basis states on their symmetry blocks."""
    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    samples = 2 * RK4_BATCH_STEPS + 1
    fields = np.stack([Ex[:samples], Ey[:samples]])[:, None, :]
    ends = np.array([0, RK4_BATCH_STEPS], dtype=np.int64)
    return lambda: _engine.propagate_rk4(problem.prepared, problem.ensemble, fields, dt=dt,
                                         save_steps=ends, threads=1,
                                         norm_bound=NORM_GROWTH_LIMIT)


# Traces: the grid of the measurement (751 save points over the pulse at every fourth
# step of dt = 0.12), one member, rtol 1e-8.
TRACE_DT = 0.12
TRACE_EVERY = 4
TRACE_RTOL = 1e-8
TRACE_REFINE = 16


def traces(problem):
    """H applications of a trace (a save point every TRACE_EVERY grid steps) against the
    final-state run of the same method, and the largest error of any saved state against RK4
    on a grid TRACE_REFINE times finer (the pulse sampled there too)."""
    H = trelvanic.Hamiltonian(problem.H0, problem.mux, problem.muy)
    psi0 = problem.warm
    Ex, Ey, dt = problem.fields(TRACE_DT)
    fine_Ex, fine_Ey, fine_dt = problem.fields(TRACE_DT / TRACE_REFINE)
    reference = H.propagate(psi0, fine_Ex, fine_Ey, fine_dt, threads=1, store_states=True,
                            save_every=TRACE_EVERY * TRACE_REFINE).states
    rows = []
    for method in ADAPTIVE:
        options = dict(method=method, rtol=TRACE_RTOL, atol=TRACE_RTOL * 1e-2, threads=1)
        final = H.propagate(psi0, Ex, Ey, dt, **options)
        started = time.process_time()
        trace = H.propagate(psi0, Ex, Ey, dt, save_every=TRACE_EVERY, store_states=True,
                            **options)
        seconds = time.process_time() - started
        started = time.process_time()
        H.propagate(psi0, Ex, Ey, dt, **options)
        final_seconds = time.process_time() - started
        rows.append({
            "N": problem.N, "method": method, "points": len(trace.times),
            "steps": trace.steps, "final_h": final.h_applications,
            "trace_h": trace.h_applications,
            "error": float(np.abs(trace.states - reference).max()),
            "time": seconds / final_seconds,
        })
    return rows


def report_traces(rows):
    print(f"\nTraces, one member through the pulse, rtol {TRACE_RTOL:g}: a save point every "
          f"{TRACE_EVERY} steps of dt = {TRACE_DT}, read from the dense output")
    print("| N | method | save points | steps | H final state | H trace | ratio | "
          "CPU time ratio | largest error vs fine RK4 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['N']} | {r['method']} | {r['points']} | {r['steps']} | {r['final_h']} | "
              f"{r['trace_h']} | {r['trace_h'] / r['final_h']:.2f}× | {r['time']:.2f}× | "
              f"{r['error']:.1e} |")


def ratio(times, slower, faster):
    return f"{times[slower] / times[faster]:.1f}×" if slower in times else "–"


def cell(times, errors, name, scale=1e3, digits=1):
    if name not in times:
        return "–"
    return f"{scale * times[name]:.{digits}f} ({errors[name]:.1e})"


def report_single(rows):
    print("\nSingle member, whole pulse, one thread: ms per run (final-state error), "
          "H applications per unit time; IP = dop853_interaction")
    print("| N | error | RK4 (trelvane_eigen) | QuTiP sesolve | DOP853 | DOP853 IP | "
          "DOP853 vs RK4 | IP vs RK4 | DOP853 vs QuTiP | IP vs QuTiP | H/time RK4 | "
          "H/time DOP853 | H/time IP | settings |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        t, e, h = r["times"], r["errors"], r["rates"]
        print(f"| {r['N']} | {r['target']:.0e} | {cell(t, e, 'rk4')} | {cell(t, e, 'qutip')} | "
              f"{cell(t, e, 'dop853')} | {cell(t, e, 'dop853_interaction')} | "
              f"{ratio(t, 'rk4', 'dop853')} | {ratio(t, 'rk4', 'dop853_interaction')} | "
              f"{ratio(t, 'qutip', 'dop853')} | {ratio(t, 'qutip', 'dop853_interaction')} | "
              f"{h['rk4']:.0f} | {h['dop853']:.1f} | {h['dop853_interaction']:.1f} | "
              f"{r['detail']} |")


def report_batched(rows):
    print("\nBatched, B members through one pulse, one thread: ms per member; "
          "IP = dop853_interaction")
    print("| N | B | error | QuTiP loop | DOP853 batch | IP batch | DOP853 vs QuTiP | "
          "IP vs QuTiP | H/time DOP853 | H/time IP | settings |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        t, e, h = r["per_member"], r["errors"], r["rates"]
        print(f"| {r['N']} | {r['B']} | {r['target']:.0e} | {cell(t, e, 'qutip', digits=2)} | "
              f"{cell(t, e, 'dop853', digits=2)} | "
              f"{cell(t, e, 'dop853_interaction', digits=2)} | {ratio(t, 'qutip', 'dop853')} | "
              f"{ratio(t, 'qutip', 'dop853_interaction')} | {h['dop853']:.1f} | "
              f"{h['dop853_interaction']:.1f} | {r['detail']} |")
    print("\nThe same runs per member and application of H (µs), beside batched RK4 on the "
          "same batch; bound: each algorithm's memory traffic (memory_model.py) at the "
          "bandwidth of its working set")
    print("| N | B | DOP853 | IP | RK4 batch | IP / RK4 | DOP853 bound | IP / bound | "
          "RK4 bound | RK4 / bound |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        a, b = r["per_application"], r["bounds"]
        us = {k: 1e6 * v for k, v in a.items()}
        print(f"| {r['N']} | {r['B']} | {us['dop853']:.3g} | {us['dop853_interaction']:.3g} | "
              f"{us['rk4 batch']:.3g} | {a['dop853_interaction'] / a['rk4 batch']:.2f} | "
              f"{1e6 * b['dop853']:.3g} | {a['dop853_interaction'] / b['dop853']:.2f} | "
              f"{1e6 * b['rk4 batch']:.3g} | {a['rk4 batch'] / b['rk4 batch']:.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="N = 128 only, no QuTiP, seconds")
    parser.add_argument("--repeats", type=int, default=None, help="interleaved repeats")
    parser.add_argument("--sizes", type=int, nargs="+", default=None,
                        help="N among 128, 2048, 8192 (default: all; --quick: 128)")
    args = parser.parse_args()
    repeats = args.repeats or (1 if args.quick else 3)
    with_qutip = not args.quick and qutip_available()
    jmax = {128: 7, 2048: 31, 8192: 63}
    sizes = [jmax[n] for n in args.sizes or ([128] if args.quick else jmax)]
    targets = [1e-7] if args.quick else [1e-7, 1e-10]
    members = 8 if args.quick else 64
    print(f"{platform.processor() or platform.machine()}, Python {platform.python_version()}, "
          f"OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}, QuTiP: "
          f"{'yes' if with_qutip else 'no'}")
    single, batch, trace_rows, guesses = [], [], [], {}
    for Jmax in sizes:
        problem = Problem(Jmax, members)
        if Jmax <= 31:
            trace_rows += traces(problem)
        single += single_member(problem, targets, repeats, with_qutip, guesses)
        print(f"N = {problem.N}:", *(f"{r['target']:.0e}: {r['times']}" for r in single
                                     if r["N"] == problem.N), file=sys.stderr, flush=True)
        if Jmax > 7 or args.quick:
            batch.append(batched(problem, 1e-7, repeats, with_qutip))
            print(f"N = {problem.N}, B = {members}: {batch[-1]['per_member']}",
                  file=sys.stderr, flush=True)
    report_traces(trace_rows)
    report_single(single)
    report_batched(batch)


if __name__ == "__main__":
    main()
