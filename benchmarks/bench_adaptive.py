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

    python benchmarks/bench_adaptive.py [--quick] [--repeats R]
"""

import os
import sys

# Before NumPy and the modules load their threading runtimes: one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# The molecule of the examples, as the other benchmarks use it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import argparse  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import _trelvanic  # noqa: E402
import numpy as np  # noqa: E402
from molecule import circular_pulse, half_step_times, linear_molecule  # noqa: E402
from peers import qutip_available  # noqa: E402
from workloads import PULSE_AMPLITUDE, PULSE_WIDTH, shared_structure  # noqa: E402

from trelvanic import _engine  # noqa: E402

# The whole pulse: the Gaussian envelope exp(-((t - c) / w)^2) from c - 3w to c + 3w.
SPAN = 6 * PULSE_WIDTH
# Sampling of the reference and of the adaptive runs: fine enough that the spline's error in
# the state stays far below the smallest target.
SAMPLE_DT = 0.02
REFERENCE_RTOL = 1e-13
NORM_GROWTH_LIMIT = 1e-6


class Problem:
    """The ladder of one size, its initial states (the lowest basis states, or a warm
    superposition for one member) and the pulse sampled on a half-step grid of any dt."""

    def __init__(self, Jmax, members):
        molecule = linear_molecule(V=1, Jmax=Jmax)
        self.H0, self.mux, self.muy = molecule.H0, molecule.mux, molecule.muy
        self.N = molecule.dimension
        self.frequency = molecule.transition_frequency()
        energies = molecule.H0.diagonal().real
        pattern, values = shared_structure(self.H0, self.mux, self.muy)
        self.prepared = _engine.PreparedHamiltonian(
            pattern.indptr.astype(np.int64), pattern.indices.astype(np.int32), *values)
        rng = np.random.default_rng(7)
        warm = np.sqrt(np.exp(-energies / 0.5)) * np.exp(2j * np.pi * rng.random(self.N))
        self.warm = warm / np.linalg.norm(warm)
        lowest = np.argsort(energies, kind="stable")[:members]
        self.ensemble = np.zeros((members, self.N), dtype=complex)
        self.ensemble[np.arange(members), lowest] = 1.0

    def fields(self, dt):
        steps = int(round(SPAN / dt))
        dt = SPAN / steps
        t = half_step_times(steps, dt) + PULSE_WIDTH
        Ex, Ey = circular_pulse(t, PULSE_AMPLITUDE, self.frequency, 4 * PULSE_WIDTH,
                                PULSE_WIDTH)
        return Ex, Ey, dt


def spline(samples, spacing):
    """(1, K, 4) pieces of the not-a-knot spline, from the engine (as CubicSpline's, faster)."""
    return _engine.spline_pieces(samples[None], spacing)


def dop853(problem, psi0, rtol, atol=None):
    """Final states (B, N) and the run's counters, the field sampled every SAMPLE_DT / 2."""
    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    h = dt / 2
    final, _, _, _, stats = _engine.propagate_dop853(
        problem.prepared, np.atleast_2d(psi0), spline(Ex, h), spline(Ey, h), h,
        np.array([0.0, SPAN]), [], False, 1, None, NORM_GROWTH_LIMIT, rtol,
        rtol * 1e-2 if atol is None else atol)
    return final, stats


def rk4(problem, psi0, dt):
    Ex, Ey, dt = problem.fields(dt)
    return _trelvanic.trelvane_eigen(problem.H0, problem.mux, problem.muy, Ex, Ey, psi0, dt,
                                     False, 1, False)[0], dt


def qutip_run(problem, psi0, tolerance):
    import qutip

    Ex, Ey, dt = problem.fields(SAMPLE_DT)
    t = half_step_times(len(Ex) // 2, dt)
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
    """guesses: target -> (dt, rtol) found on a smaller problem, refined here."""
    reference, _ = dop853(problem, problem.warm, REFERENCE_RTOL)
    rows = []
    for target in targets:
        dt, rtol = guesses.get(target, (0.1 * (target / 1e-7) ** 0.25, target))
        dt, rk4_error = match(lambda d: error(rk4(problem, problem.warm, d)[0], reference), dt,
                              target, 4)
        rtol, dop_error = match(lambda r: error(dop853(problem, problem.warm, r)[0], reference),
                                rtol, target, 1)
        guesses[target] = (dt, rtol)
        _, stats = dop853(problem, problem.warm, rtol)
        calls = {"rk4": lambda dt=dt: rk4(problem, problem.warm, dt),
                 "dop853": lambda rtol=rtol: dop853(problem, problem.warm, rtol)}
        if with_qutip:
            tolerance, qutip_error = qutip_tolerance(
                lambda tol: error(qutip_run(problem, problem.warm, tol), reference), target)
            calls["qutip"] = lambda tol=tolerance: qutip_run(problem, problem.warm, tol)
        times = median_times(calls, repeats)
        rows.append({
            "N": problem.N, "target": target, "times": times,
            "errors": {"rk4": rk4_error, "dop853": dop_error,
                       **({"qutip": qutip_error} if with_qutip else {})},
            "rates": {"rk4": 4 / rk4(problem, problem.warm, dt)[1],
                      "dop853": stats["h_applications"] / SPAN},
            "detail": f"dt {dt:.3g}; rtol {rtol:.2g}, {stats['steps']} steps, "
                      f"{stats['rejected_steps']} rejected"
                      + (f"; QuTiP tol {tolerance:.1e}" if with_qutip else ""),
        })
    return rows


def batched(problem, target, repeats, with_qutip, qutip_members=2):
    B = len(problem.ensemble)
    # 1000 x below the target is reference enough, and far cheaper for a large batch.
    reference, _ = dop853(problem, problem.ensemble, target * 1e-3)
    rtol, dop_error = match(lambda r: error(dop853(problem, problem.ensemble, r)[0], reference),
                            target, target, 1)
    _, stats = dop853(problem, problem.ensemble, rtol)
    calls = {"dop853 batch": lambda: dop853(problem, problem.ensemble, rtol)}
    errors = {"dop853 batch": dop_error}
    if with_qutip:
        sample = problem.ensemble[:qutip_members]
        tolerance, qutip_error = qutip_tolerance(
            lambda tol: error([qutip_run(problem, p, tol) for p in sample],
                              reference[:qutip_members]), target)
        calls["qutip loop"] = lambda: [qutip_run(problem, p, tolerance) for p in sample]
        errors["qutip loop"] = qutip_error
    times = median_times(calls, repeats)
    per_member = {"dop853 batch": times["dop853 batch"] / B}
    if with_qutip:
        per_member["qutip loop"] = times["qutip loop"] / qutip_members
    return {"N": problem.N, "B": B, "target": target, "per_member": per_member,
            "errors": errors, "rate": stats["h_applications"] / SPAN,
            "detail": f"rtol {rtol:.2g}, {stats['steps']} steps"
                      + (f"; QuTiP tol {tolerance:.1e}" if with_qutip else "")}


def report_single(rows):
    print("\nSingle member, whole pulse, one thread: ms per run (final-state error), "
          "H applications per unit time")
    print("| N | error | RK4 (trelvane_eigen) | QuTiP sesolve | DOP853 | vs RK4 | vs QuTiP | "
          "H/time RK4 | H/time DOP853 | settings |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        t, e = r["times"], r["errors"]
        qutip = f"{1e3 * t['qutip']:.1f} ({e['qutip']:.1e})" if "qutip" in t else "–"
        vs_qutip = f"{t['qutip'] / t['dop853']:.1f}×" if "qutip" in t else "–"
        print(f"| {r['N']} | {r['target']:.0e} | {1e3 * t['rk4']:.1f} ({e['rk4']:.1e}) | "
              f"{qutip} | {1e3 * t['dop853']:.1f} ({e['dop853']:.1e}) | "
              f"{t['rk4'] / t['dop853']:.1f}× | {vs_qutip} | {r['rates']['rk4']:.0f} | "
              f"{r['rates']['dop853']:.1f} | {r['detail']} |")


def report_batched(rows):
    print("\nBatched, B members through one pulse, one thread: ms per member")
    print("| N | B | error | QuTiP loop | DOP853 batch | ratio | H/time DOP853 | settings |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        pm, e = r["per_member"], r["errors"]
        qutip = (f"{1e3 * pm['qutip loop']:.2f} ({e['qutip loop']:.1e})"
                 if "qutip loop" in pm else "–")
        ratio = (f"{pm['qutip loop'] / pm['dop853 batch']:.1f}×" if "qutip loop" in pm
                 else "–")
        print(f"| {r['N']} | {r['B']} | {r['target']:.0e} | {qutip} | "
              f"{1e3 * pm['dop853 batch']:.2f} ({e['dop853 batch']:.1e}) | {ratio} | "
              f"{r['rate']:.1f} | {r['detail']} |")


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
    single, batch, guesses = [], [], {}
    for Jmax in sizes:
        problem = Problem(Jmax, members)
        single += single_member(problem, targets, repeats, with_qutip, guesses)
        print(f"N = {problem.N}:", *(f"{r['target']:.0e}: {r['times']}" for r in single
                                     if r["N"] == problem.N), file=sys.stderr, flush=True)
        if Jmax > 7 or args.quick:
            batch.append(batched(problem, 1e-7, repeats, with_qutip))
            print(f"N = {problem.N}, B = {members}: {batch[-1]['per_member']}",
                  file=sys.stderr, flush=True)
    report_single(single)
    report_batched(batch)


if __name__ == "__main__":
    main()
