"""How the work of a trace with thousands of save points is shared: the thermal CO2 alignment
study of co2_study.py (435 members on their symmetry blocks, 4601 save points) in one call
against calls of 64 members, and on 1, 2 and None threads; the thermal N2 alignment trace of
bench_alignment.py (16 members, 561 save points) on 1, 2 and None threads.

Cases (wall clock, medians of interleaved repeats, in this process):
- the whole batch in one call against calls of 64 members, one thread, per member (target: one
  call no slower per member);
- threads 1, 2 and None on both traces (target: at least 1.7x with two threads, None never
  slower than one).
Every thread count's trace is checked to be bitwise the same as one thread's (calls of fewer
members take steps of their own: their traces agree to the tolerance). What the symmetry
blocks and the save points cost on one thread is bench_co2.py's job.

    python benchmarks/bench_traces.py [--quick] [--repeats R]
"""

import math

import bench_alignment
import harness
import numpy as np
from co2_study import study_from_arguments

from trelvanic import pulses

CALL_MEMBERS = 64


def in_calls(study, size, threads=1):
    """Per-member traces from calls of `size` members, stacked."""
    parts = [study.run(members=slice(b, b + size), threads=threads).expect["cos2"]
             for b in range(0, len(study.weights), size)]
    return np.concatenate(parts)


def alignment_trace(threads):
    study = bench_alignment.Study()
    dt = study.interval / bench_alignment.SAMPLES
    steps = study.intervals * bench_alignment.SAMPLES
    Ex = study.intensity_profile(pulses.half_step_times(dt, steps))
    rtol = 1e-6

    def run(t):
        return study.hamiltonian.propagate(
            study.psi0, Ex, np.zeros_like(Ex), dt, save_times=study.save_times,
            observables={"cos2": study.cos2}, weights=study.weights, threads=t,
            method="dop853_interaction", rtol=rtol, atol=rtol * 1e-2).expect["cos2"]

    return {t: (lambda t=t: run(t)) for t in threads}, len(study.weights), len(study.save_times)


def median_times(calls, repeats):
    """Median wall seconds of each call, the calls interleaved, and each call's last result."""
    times = harness.median_times(calls, repeats)
    return ({name: t.wall for name, t in times.items()},
            {name: t.result for name, t in times.items()})


def report_threads(label, times, results):
    one = times[1]
    figures = ", ".join(f"threads={t}: {times[t]:.3f} s ({one / times[t]:.2f}x)" for t in times)
    same = all(np.array_equal(results[t], results[1]) for t in results)
    print(f"{label}: {figures}; bitwise equal to one thread: {same}")
    assert same, f"{label}: the result depends on the thread count"


def main():
    study, repeats, quick = study_from_arguments(__doc__.splitlines()[0],
                                                 "members on their symmetry blocks")

    B = len(study.weights)
    calls = math.ceil(B / CALL_MEMBERS)
    batch_times, batch = median_times({
        "one call": lambda: study.run().expect["cos2"],
        "calls": lambda: in_calls(study, CALL_MEMBERS),
    }, repeats)
    print(f"one call of {B} members {batch_times['one call']:.3f} s "
          f"({batch_times['one call'] / B * 1e3:.2f} ms per member), {calls} calls of up to "
          f"{CALL_MEMBERS} {batch_times['calls']:.3f} s "
          f"({batch_times['calls'] / B * 1e3:.2f} ms per member); one call / calls "
          f"{batch_times['one call'] / batch_times['calls']:.2f} (target <= 1)")
    # The members of a call share its steps: other calls, other steps, within the tolerance.
    assert np.max(np.abs(batch["one call"] - batch["calls"])) < 1e-6

    report_threads("CO2 trace", *median_times(
        {t: (lambda t=t: study.run(threads=t).expect["cos2"]) for t in (1, 2, None)}, repeats))
    if not quick:
        runs, members, saves = alignment_trace((1, 2, None))
        report_threads(f"N2 alignment trace ({members} members, {saves} save points)",
                       *median_times(runs, repeats))
    if quick:
        print("checks passed")


if __name__ == "__main__":
    main()
