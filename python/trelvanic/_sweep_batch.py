"""One batch of a sweep: the propagate call a worker (or this process) runs for it."""

from __future__ import annotations

import numpy as np

from trelvanic._observables import weighted_sum
from trelvanic._sweep_store import BatchOutput


def propagate_fields(H, psi0, fields, dt, **options):
    """H.propagate with the fields (name → samples) as its kind takes them."""
    return H._propagate(psi0, H._controls(fields), dt, weights=options.pop("weights", None),
                        progress=options.pop("progress", False), **options)


def run_batch(H, psi0, fields, dt, options, weights, keep_final_state=True):
    """One batch: a batched propagate, with weighted sums instead of per-member observables
    when the sweep has weights (the client divides by the total weight)."""
    # Arrays unpickled from Dask's network frames are views at any byte offset; the engine
    # reads naturally aligned values, so misaligned ones are copied.
    psi0 = np.require(psi0, requirements="A")
    fields = {name: np.require(u, requirements="A") for name, u in fields.items()}
    res = propagate_fields(H, psi0, fields, dt, **options)
    expect = res.expect
    if weights is not None:
        expect = {name: weighted_sum(weights, values) for name, values in expect.items()}
    return BatchOutput(
        times=res.times,
        save_steps=res.save_steps,
        norm=res.norm,
        final_state=res.final_state if keep_final_state else None,
        states=res.states,
        expect=expect,
        counters=np.array([res.steps, res.rejected_steps, res.h_applications], dtype=np.int64),
    )


def hamiltonian(H):
    """The Hamiltonian as a task's result, which the scheduler can compute again when every
    copy of it is lost."""
    return H
