"""Time per RK4 step of the _trelvanic propagators against a SciPy RK4 loop (and QuTiP's sesolve
when it is installed), on the rovibrational ladder of a linear molecule and on random band
matrices. Every result is checked against the SciPy loop before its time counts; times are
medians of interleaved repeats, shown as ratios to the SciPy loop and to the memory lower bound
of the propagator's algorithm. Single-threaded unless OMP_NUM_THREADS says otherwise.

    python benchmarks/bench_propagators.py [--quick] [--repeats R] [--plot PATH]
"""

import harness

# Before NumPy and the module load their threading runtimes: one thread unless asked otherwise.
harness.one_thread()

import argparse  # noqa: E402
import os  # noqa: E402
from collections.abc import Callable  # noqa: E402
from dataclasses import dataclass  # noqa: E402

import _trelvanic  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from memory_model import bytes_per_step, triad_bandwidth, working_set_bytes  # noqa: E402
from peers import (  # noqa: E402
    ScipyRK4,
    half_step_triples,
    per_step_triples,
    qutip_propagate,
)
from workloads import banded, calibrate_step, rovibrational  # noqa: E402

SCIPY = "SciPy RK4 loop"
SCIPY_IN_PLACE = "SciPy RK4 loop, in place"
QUTIP = "QuTiP sesolve"
PEER_STYLES = {
    SCIPY: {"color": "black", "linestyle": "--"},
    SCIPY_IN_PLACE: {"color": "gray", "linestyle": "--"},
    QUTIP: {"color": "black", "linestyle": ":"},
}
# Final states may differ from the SciPy loop's by rounding only.
CHECK_TOLERANCE = 1e-9


@dataclass
class Peer:
    """One propagator as the benchmark runs it: its field layout, the sign of its field term
    (+1 for H0 + E mu), its bytes-per-step model and how to call it on a workload."""

    name: str
    grid: str  # "half-step" or "per-step"
    sign: int
    model: str
    run: Callable


def module_peers():
    """The module's propagators that this build has, in the order of its function table."""

    def on_csr(function):
        return lambda w, f: function(w.H0, w.mux, w.muy, *f, w.psi0, w.dt, False, 1, False)

    def on_csc(function, shared):
        def run(w, f):
            H0, mux, muy = w.shared_csc if shared else w.csc
            return function(H0, mux, muy, *f, w.psi0, w.dt, False, 1, False)

        return run

    m = _trelvanic
    table = [
        ("trelvane_eigen", "half-step", -1, "merged", lambda: on_csr(m.trelvane_eigen)),
        ("trelvane_eigen_cached", "half-step", -1, "merged",
         lambda: on_csr(m.trelvane_eigen_cached)),
        ("trelvane_blas_optimized", "per-step", +1, "sum",
         lambda: on_csc(m.trelvane_blas_optimized, False)),
        ("trelvane_blas_optimized_efficient", "per-step", -1, "one-pass",
         lambda: on_csc(m.trelvane_blas_optimized_efficient, True)),
        ("trelvane_blas_optimized_safe", "half-step", -1, "four-pass",
         lambda: on_csc(m.trelvane_blas_optimized_safe, True)),
    ]
    return [Peer(name, grid, sign, model, make()) for name, grid, sign, model, make in table
            if hasattr(m, name)]


def workloads(quick, rng):
    if quick:
        rovib = [(7, 200), (31, 40), (63, 10)]
        bands = [(1, 10), (16, 5)]
    else:
        rovib = [(7, 2000), (31, 400), (63, 200)]
        bands = [(1, 200), (4, 100), (16, 40), (64, 10)]
    for Jmax, steps in rovib:
        yield rovibrational(Jmax, steps, rng)
    for half_bandwidth, steps in bands:
        yield banded(8192, half_bandwidth, steps, rng)


def reference_final_state(w, Ex, Ey, dt):
    return _trelvanic.trelvane_eigen(w.H0, w.mux, w.muy, Ex, Ey, w.psi0, dt, False, 1, False)[0]


def relative_error(psi, expected):
    return float(np.linalg.norm(np.ravel(psi) - expected) / np.linalg.norm(expected))


def measure(w, peers, repeats, with_qutip):
    """Median seconds per step of every peer and the SciPy loop on one workload, after checking
    each one's final state against the SciPy loop of its own contract."""
    scipy_loop = ScipyRK4(w.H0, w.mux, w.muy)
    fields = {"half-step": w.half_step_fields(), "per-step": w.per_step_fields()}
    expected = {}

    def expectation(grid, sign):
        if (grid, sign) not in expected:
            triples = half_step_triples if grid == "half-step" else per_step_triples
            Ex, Ey = fields[grid]
            expected[grid, sign] = scipy_loop.propagate(
                triples(Ex), triples(Ey), w.psi0, w.dt, sign)
        return expected[grid, sign]

    runs = {p.name: (lambda p=p: p.run(w, fields[p.grid])) for p in peers}
    # The same calls without a step: what a call costs above its time loop (conversion,
    # pattern, expansion), kept out of the time per step.
    no_steps = {"half-step": (np.zeros(1), np.zeros(1)), "per-step": (np.zeros(0), np.zeros(0))}
    empty_runs = {p.name: (lambda p=p: p.run(w, no_steps[p.grid])) for p in peers}
    checks = {p.name: expectation(p.grid, p.sign) for p in peers}
    Ex, Ey = fields["half-step"]
    ex_triples, ey_triples = half_step_triples(Ex), half_step_triples(Ey)
    runs[SCIPY] = lambda: scipy_loop.propagate(ex_triples, ey_triples, w.psi0, w.dt)
    runs[SCIPY_IN_PLACE] = lambda: scipy_loop.propagate_in_place(
        ex_triples, ey_triples, w.psi0, w.dt)
    checks[SCIPY] = checks[SCIPY_IN_PLACE] = reference_final_state(w, Ex, Ey, w.dt)

    errors = {}
    if with_qutip:
        fine_steps = 8 * w.steps
        fine = reference_final_state(w, *w.half_step_fields(w.dt / 8, fine_steps), w.dt / 8)
        rk4_error = relative_error(checks[SCIPY], fine)
        for exponent in range(5, 13):
            tolerance = 10.0**-exponent
            qutip_error = relative_error(qutip_propagate(w, tolerance), fine)
            if qutip_error <= rk4_error:
                break
        runs[QUTIP] = lambda: qutip_propagate(w, tolerance)
        checks[QUTIP] = None
        errors[QUTIP] = f"{qutip_error:.1e} at tol {tolerance:.0e}"

    for name, run in runs.items():
        if checks[name] is not None:
            error = relative_error(run(), checks[name])
            if not error <= CHECK_TOLERANCE:
                raise SystemExit(f"{name} on {w.label}: final state off by {error:.2e}")
            errors[name] = f"{error:.1e}"

    # Each peer's run, then its call without a step.
    calls = {}
    for name, run in runs.items():
        calls[name, "run"] = run
        if name in empty_runs:
            calls[name, "empty"] = empty_runs[name]
    times = harness.median_times(calls, repeats)
    per_call = {name: times[name, "empty"].wall for name in empty_runs}
    per_step = {name: (times[name, "run"].wall - per_call.get(name, 0.0)) / w.steps
                for name in runs}
    return per_step, per_call, errors


def call_overheads(w, repeats):
    """Median seconds of zero-step calls: the per-call cost above the time loop."""
    no_field = np.zeros(1)
    tiny = sp.csr_matrix(np.eye(2, dtype=complex))

    def eigen():
        _trelvanic.trelvane_eigen(w.H0, w.mux, w.muy, no_field, no_field, w.psi0, w.dt,
                                  False, 1, False)

    def cached():
        _trelvanic.trelvane_eigen_cached(w.H0, w.mux, w.muy, no_field, no_field, w.psi0, w.dt,
                                         False, 1, False)

    def evict():
        _trelvanic.trelvane_eigen_cached(tiny, tiny, tiny, no_field, no_field,
                                         np.ones(2, dtype=complex), w.dt, False, 1, False)

    times = harness.median_times(
        {"trelvane_eigen": eigen, "cached miss": cached, "cached hit": cached}, repeats,
        before={"cached miss": evict, "cached hit": cached})
    return {name: t.wall for name, t in times.items()}


def print_table(rows):
    header = (f"{'workload':<20}{'N':>6}{'nnz':>9}  {'propagator':<34}{'us/step':>10}"
              f"{'xSciPy':>8}{'xin-place':>10}{'bound us':>10}{'/bound':>8}{'call us':>9}  check")
    print(header)
    print("-" * len(header))
    last = None
    for row in rows:
        label = row["workload"] if row["workload"] != last else ""
        last = row["workload"]
        bound = f"{row['bound'] * 1e6:10.1f}{row['time'] / row['bound']:8.2f}" \
            if row["bound"] else f"{'':18}"
        call = f"{row['call'] * 1e6:9.0f}" if row["call"] is not None else f"{'':9}"
        print(f"{label:<20}{row['N']:>6}{row['nnz']:>9}  {row['name']:<34}"
              f"{row['time'] * 1e6:10.2f}{row['speedup']:8.2f}{row['speedup_in_place']:10.2f}"
              f"{bound}{call}  {row['check']}")


def save_plot(rows, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed; no plot (pip install '.[bench]')")
        return
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for ax, family, x_key, x_label in ((axes[0], "rovibrational", "N", "N (|v,J,M> states)"),
                                       (axes[1], "banded", "nnz", "nnz (band matrices, N=8192)")):
        names = list(dict.fromkeys(r["name"] for r in rows if r["family"] == family))
        for name in names:
            points = sorted((r[x_key], r["time"] * 1e6) for r in rows
                            if r["family"] == family and r["name"] == name)
            style = PEER_STYLES.get(name, {"linestyle": "-"})
            ax.loglog(*zip(*points, strict=True), marker="o", label=name, **style)
        ax.set_xlabel(x_label)
        ax.set_ylabel("time per RK4 step (us)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].legend(fontsize=7)
    fig.suptitle("single thread, medians of interleaved repeats")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=72)
    print(f"plot saved to {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small windows, a few seconds")
    parser.add_argument("--repeats", type=int, default=None, help="interleaved repeats")
    parser.add_argument("--plot", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "output", "propagators.png"))
    args = parser.parse_args()
    repeats = args.repeats or (3 if args.quick else 7)

    with_qutip = harness.peer_version("qutip") is not None and not args.quick
    print(f"{harness.machine()}; OpenMP threads {_trelvanic.get_omp_max_threads()}; "
          f"{repeats} interleaved repeats, medians"
          + ("" if with_qutip else "; QuTiP not run" + (" (--quick)" if args.quick else
                                                        " (not installed)")))

    rng = np.random.default_rng(20240611)
    peers = module_peers()
    rows = []
    for w in workloads(args.quick, rng):
        calibrate_step(w, lambda Ex, Ey, dt, w=w: reference_final_state(w, Ex, Ey, dt))
        per_step, per_call, errors = measure(w, peers, repeats, with_qutip)
        nnz = w.pattern_nnz
        bandwidth = triad_bandwidth(working_set_bytes(w.dimension, nnz))
        stored = sum(M.nnz for M in (w.H0, w.mux, w.muy))
        models = {p.name: p.model for p in peers} | {SCIPY: "merged", SCIPY_IN_PLACE: "merged"}
        for name, seconds in per_step.items():
            model = models.get(name)
            bound = bytes_per_step(model, w.dimension, nnz, stored) / bandwidth if model else 0
            rows.append(dict(workload=w.label, family=w.family, N=w.dimension, nnz=nnz,
                             name=name, time=seconds, speedup=per_step[SCIPY] / seconds,
                             speedup_in_place=per_step[SCIPY_IN_PLACE] / seconds,
                             bound=bound, call=per_call.get(name), check=errors[name]))
        print(f"  {w.label}: {w.steps} steps of dt = {w.dt:.4g} (RK4 error {w.rk4_error:.1e}), "
              f"triad {bandwidth / 1e9:.1f} GB/s over "
              f"{working_set_bytes(w.dimension, nnz) / 2**20:.2f} MiB", flush=True)
        if hasattr(_trelvanic, "trelvane_eigen_cached") and w.family == "rovibrational":
            overhead = call_overheads(w, repeats)
            print("    per-call overhead (zero steps): " + ", ".join(
                f"{name} {t * 1e6:.0f} us" for name, t in overhead.items())
                + f"; hit/miss {overhead['cached hit'] / overhead['cached miss']:.2f}")
    print()
    print_table(rows)
    print("\nxSciPy, xin-place: times faster per step than the two SciPy loops. us/step: median "
          "call time less the median call without a step (call us), over the steps. /bound: time "
          "per step over the bytes the algorithm must move at the triad bandwidth. check: "
          "relative difference of the final state from the SciPy loop of the same contract; for "
          "QuTiP, its error against RK4 with dt/8 and the tolerance that matched RK4's error "
          "(its time: the whole window over the RK4 step count).")
    save_plot(rows, args.plot)


if __name__ == "__main__":
    main()
