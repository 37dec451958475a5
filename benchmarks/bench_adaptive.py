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

Every run goes through `Hamiltonian.propagate` on the whole basis. The single member (a warm
superposition of all basis states) and the trace occupy every symmetry block anyway. The
batch's members, the lowest basis states, would each run on its own block (a quarter of the
ladder), which is not the kernel these rows measure: each carries 1e-100 of every other basis
state, so that it occupies every block, changes its final state by far less than any target
and its steps not at all, and keeps every value far from subnormal.

    python benchmarks/bench_adaptive.py [--quick] [--repeats R]
"""

import harness

# Before NumPy and the modules load their threading runtimes.
harness.one_thread()

import argparse  # noqa: E402
import os  # noqa: E402

import _trelvanic  # noqa: E402
import numpy as np  # noqa: E402
from memory_model import (  # noqa: E402
    COMPLEX,
    RECORD,
    dop853_batch_bytes,
    rk4_batch_bytes,
    triad_bandwidth,
)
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
from trelvanic import pulses  # noqa: E402

# The whole pulse: the Gaussian envelope exp(-((t - c) / w)^2) from c - 3w to c + 3w.
SPAN = 6 * PULSE_WIDTH
# Sampling of the reference and of the adaptive runs: fine enough that the spline's error in
# the state stays far below the smallest target.
SAMPLE_DT = 0.02
REFERENCE_RTOL = 1e-13
# What each batch member carries of every other basis state (see above).
WHOLE_BASIS = 1e-100


class Problem:
    """The ladder of one size, its initial states (the lowest basis states, or a warm
    superposition for one member) and the pulse sampled on a half-step grid of any dt."""

    def __init__(self, Jmax, members):
        rotor = ladder(Jmax)
        self.H0, self.mux, self.muy = native_matrices(rotor)
        self.N = rotor.dimension
        self.frequency = r0_line(rotor)
        energies = rotor.energies
        self.H = trelvanic.Hamiltonian(self.H0, self.mux, self.muy)
        self.nnz = shared_structure(self.H0, self.mux, self.muy)[0].nnz
        rng = np.random.default_rng(7)
        warm = np.sqrt(np.exp(-energies / 0.5)) * np.exp(2j * np.pi * rng.random(self.N))
        self.warm = warm / np.linalg.norm(warm)
        lowest = np.argsort(energies, kind="stable")[:members]
        self.ensemble = np.full((members, self.N), WHOLE_BASIS, dtype=complex)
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
ADAPTIVE_NAMES = {ip: method for method, ip in ADAPTIVE.items()}


def dop853(problem, psi0, rtol, atol=None, interaction=False):
    """Final states (B, N) and the run's counters, the field sampled every SAMPLE_DT / 2."""
    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    result = problem.H.propagate(
        np.atleast_2d(psi0), Ex, Ey, dt, method=ADAPTIVE_NAMES[interaction], rtol=rtol,
        atol=rtol * 1e-2 if atol is None else atol, threads=1)
    stats = {name: getattr(result, name) for name in ("steps", "rejected_steps",
                                                       "h_applications")}
    return result.final_state, stats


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
    """Median process CPU seconds of each call, the calls interleaved."""
    return {name: t.cpu for name, t in harness.median_times(calls, repeats).items()}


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
    calls |= rk4_batch(problem)
    times = median_times(calls, repeats)
    per_member = {name: t / (qutip_members if name == "qutip" else B)
                  for name, t in times.items() if not name.startswith("rk4 batch")}
    # Per member and application of H, against batched RK4 on the same batch and the bound of
    # each algorithm's memory traffic at the bandwidth of its working set.
    nnz = problem.nnz
    applications = {method: rates[method] * SPAN for method in ADAPTIVE}
    per_application = {method: per_member[method] / applications[method] for method in ADAPTIVE}
    per_application["rk4 batch"] = ((times["rk4 batch"] - times["rk4 batch, no step"])
                                    / (B * 4 * RK4_BATCH_STEPS))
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
    """Batched RK4 on the whole basis, as the DOP853 runs here, and the same call without a
    step: its time is the call's cost above the steps (intake, stability check), which a
    window this short would otherwise count as the kernel's."""
    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    samples = 2 * RK4_BATCH_STEPS + 1

    def run(samples):
        return lambda: problem.H.propagate(problem.ensemble, Ex[:samples], Ey[:samples], dt,
                                           threads=1)

    return {"rk4 batch": run(samples), "rk4 batch, no step": run(1)}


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
        times = harness.median_times({
            "trace": lambda options=options: H.propagate(
                psi0, Ex, Ey, dt, save_every=TRACE_EVERY, store_states=True, **options),
            "final": lambda options=options: H.propagate(psi0, Ex, Ey, dt, **options),
        }, 1)
        trace, seconds, final_seconds = (times["trace"].result, times["trace"].cpu,
                                         times["final"].cpu)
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
    qutip = harness.peer_version("qutip")
    with_qutip = not args.quick and qutip is not None
    jmax = {128: 7, 2048: 31, 8192: 63}
    sizes = [jmax[n] for n in args.sizes or ([128] if args.quick else jmax)]
    targets = [1e-7] if args.quick else [1e-7, 1e-10]
    members = 8 if args.quick else 64
    print(f"{harness.machine()}, OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}, QuTiP: "
          f"{qutip if with_qutip else 'not run'}")
    single, batch, trace_rows, guesses = [], [], [], {}
    for Jmax in sizes:
        problem = Problem(Jmax, members)
        if Jmax <= 31:
            trace_rows += traces(problem)
        single += single_member(problem, targets, repeats, with_qutip, guesses)
        harness.log(f"N = {problem.N}:", *(f"{r['target']:.0e}: {r['times']}" for r in single
                                           if r["N"] == problem.N))
        if Jmax > 7 or args.quick:
            batch.append(batched(problem, 1e-7, repeats, with_qutip))
            harness.log(f"N = {problem.N}, B = {members}: {batch[-1]['per_member']}")
    report_traces(trace_rows)
    report_single(single)
    report_batched(batch)


if __name__ == "__main__":
    main()
