"""One batch of a sweep: the sweep's prepared run executed for the batch's members, on a
worker or in this process."""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from trelvanic._run import Controls, PreparedRun, stacked


@dataclass
class BatchOutput:
    """What one batch returns to the client: member arrays and the run's counters."""

    times: np.ndarray
    save_steps: np.ndarray
    norm: np.ndarray
    final_state: np.ndarray | None
    states: np.ndarray | None
    expect: dict[str, np.ndarray]  # (b, T) per member, or (T,) weighted sums
    counters: np.ndarray  # steps, rejected steps, H applications


class SweepRun:
    """What every batch of a sweep shares, prepared once: the run (method, save points,
    observables, threads) and the controls when every member shares them (None when some
    control is batched: each batch then prepares its own rows). On a cluster it travels once
    to each worker, where the run is prepared again from its settings."""

    def __init__(self, run: PreparedRun, shared: Controls | None, keep_final_state: bool):
        self.run, self.shared, self.keep_final_state = run, shared, keep_final_state

    def with_default_threads(self, threads):
        """The same sweep on ``threads`` threads per batch unless the caller chose some."""
        return SweepRun(self.run.with_default_threads(threads), self.shared,
                        self.keep_final_state)

    def batch(self, psi0, fields, members, weights):
        """The outputs of one batch: psi0 (1 or ``members``, N), the batch's rows of every
        control (in the order of the couplings; unused when shared), with weighted sums
        instead of per-member observables when the sweep has weights (the client divides by
        the total weight)."""
        # Arrays unpickled from Dask's network frames are views at any byte offset; the engine
        # reads naturally aligned values, so misaligned ones are copied.
        psi0 = np.require(psi0, requirements="A")
        controls = self.shared
        if controls is None:
            fields = [np.require(u, requirements="A") for u in fields]
            controls = self.run.controls(stacked(fields, members))
        final, norms, expect, states, counters = self.run.execute(psi0, controls, members)
        return BatchOutput(
            times=self.run.times,
            save_steps=self.run.saves,
            norm=norms,
            final_state=final if self.keep_final_state else None,
            states=states,
            expect=self.run.expectations(expect, weights),
            counters=np.array([counters["steps"], counters["rejected_steps"],
                               counters["h_applications"]], dtype=np.int64),
        )


def run_batch(sweep_run, *arguments):
    """One batch of ``sweep_run`` (a function, so that a cluster's task can name it)."""
    return sweep_run.batch(*arguments)


def shared(sweep_run):
    """The sweep's shared run as a task's result, which the scheduler can compute again when
    every copy of it is lost."""
    return sweep_run
