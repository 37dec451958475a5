"""What symmetry blocks and save points cost on one thread: the thermal CO2 alignment study of
co2_study.py on the whole basis, which the engine splits into the blocks its members occupy,
against the same study split by hand, and the trace against the final state alone.

Rows (wall clock, medians of interleaved repeats, the whole propagate calls, one thread):
- full basis: one propagate call on the whole basis; the engine runs each member on its
  (M, parity) block (the first call on a new Hamiltonian also finds the blocks and prepares
  their sub-Hamiltonians, which later calls reuse: timed once on its own, after a run of the
  hand split has started the engine);
- hand-split: one ControlHamiltonian per (M, parity) block, built beforehand, one call per
  block, the weighted average formed from the members' traces;
each as a trace (4601 save points) and as a final state alone. Targets: the full basis at most
1.25x the hand split, the trace at most 1.5x the final state. The two traces are compared point
by point (the blocks take steps of their own in the hand split: they agree to the tolerance).

    python benchmarks/bench_co2.py [--quick] [--repeats R]
"""

import harness

# Before NumPy and the modules load their threading runtimes.
harness.one_thread()

import sys  # noqa: E402

import numpy as np  # noqa: E402
from co2_study import study_from_arguments  # noqa: E402
from workloads import SymmetryBlocks, block_layout  # noqa: E402

# Traces of the automatic and the hand-split blocks agree to the tolerance's order.
AGREEMENT = 1e-6


def main():
    study, repeats, quick = study_from_arguments(__doc__.splitlines()[0], "one thread")

    split = study.hand_split()
    study.hand_split_trace(split)  # the engine's first run, so that the next one times the blocks
    first_seconds, first = harness.timed(study.run)
    blocks = SymmetryBlocks(study.rotor.H0, study.coupling)
    print(f"the engine: {block_layout(blocks, study.psi0)}; the hand split: {len(split)} "
          f"blocks that hold members, {max(len(members) for _, _, members, _ in split)} members "
          "at most")
    measured = harness.median_times({
        "full basis, trace": study.trace,
        "hand-split, trace": lambda: study.hand_split_trace(split),
        "full basis, final state": lambda: study.trace(trace=False),
        "hand-split, final state": lambda: study.hand_split_trace(split, trace=False),
    }, repeats)
    times = {name: t.wall for name, t in measured.items()}
    trace = measured["full basis, trace"].result
    difference = float(np.max(np.abs(measured["hand-split, trace"].result - trace)))
    print(f"peak <cos^2 theta> {trace.max():.4f}; full basis against hand-split: max "
          f"|difference| {difference:.1e}; {first.steps} steps, {first.h_applications} H "
          "applications summed over the block calls")

    print("\n| run | wall s |\n|---|---|")
    print(f"| full basis, trace, first call on a new Hamiltonian (finds its blocks) | "
          f"{first_seconds:.3f} |")
    for name, seconds in times.items():
        print(f"| {name} | {seconds:.3f} |")
    for kind in ("trace", "final state"):
        ratio = times[f"full basis, {kind}"] / times[f"hand-split, {kind}"]
        print(f"full basis / hand-split, {kind}: {ratio:.2f}x (target <= 1.25x)")
    for kind in ("full basis", "hand-split"):
        ratio = times[f"{kind}, trace"] / times[f"{kind}, final state"]
        print(f"{kind}: trace / final state {ratio:.2f}x (target <= 1.5x)")
    if not (abs(trace[0] - 1 / 3) < 1e-9 and difference <= AGREEMENT):
        sys.exit(f"FAILED: <cos^2 theta>(0) = {trace[0]}, the traces differ by {difference:.1e}")
    if quick:
        print("checks passed")


if __name__ == "__main__":
    main()
