"""RK4's damping of the norm inside its stability region, judged after a run.

A stable RK4 step multiplies an eigencomponent of a Hermitian H of energy E by R(−i·z),
z = E·dt, with |R(iz)|² = 1 − z⁶/72 + z⁸/576: below 1 for 0 < |z| < 2√2, down to 1/4 at
z = √6. A run whose every step is stable therefore still loses norm where dt is coarse for the
fastest components of ψ. The engine stops only what a stable step cannot do (growth, a
non-finite norm, a fall below a fifth of |ψ|² in one step, where a stable step keeps a quarter
at least); a loss within what damping can give is an accuracy problem, and a finished run that
shows one gets a warning with the dt that would keep it small.
"""

from __future__ import annotations

from collections.abc import Callable

import numpy as np

from trelvanic._stability import StabilityWarning
from trelvanic._warnings import warn

# The loss of norm over a run that the proposed dt keeps to.
LOSS_TARGET = 1e-6


def step_for_loss(duration: float, norm_bound: float, target: float = LOSS_TARGET) -> float:
    """The dt whose steps lose at most ``target`` of any state's norm over ``duration`` where
    ‖H‖ ≤ norm_bound: each step keeps |R|² ≥ 1 − z⁶/72 of every component (z ≤ dt·norm_bound
    inside the stability region), so the run keeps at least 1 − (duration/dt)·z⁶/144 of the
    norm."""
    return (144.0 * target / (duration * norm_bound**6)) ** 0.2


def warn_if_damped(
    dt: float,
    steps: int,
    psi0: np.ndarray,
    final: np.ndarray,
    limit: float,
    norm_bound: Callable[[], float],
) -> None:
    """Warns when some member's norm fell by more than ``limit`` (a fraction of its initial
    norm) over an RK4 run of a Hermitian H: psi0 holds the Bs initial states (Bs = 1 or B),
    final the B final states; norm_bound gives an upper bound on ‖H(t)‖₂ over the run's
    samples (asked for only when there is something to warn about)."""
    if steps == 0:
        return
    initial = np.broadcast_to(np.linalg.norm(psi0, axis=1), (len(final),))
    now = np.linalg.norm(final, axis=1)
    loss = np.zeros(len(final))
    moved = initial > 0
    loss[moved] = 1.0 - now[moved] / initial[moved]
    member = int(np.argmax(loss))
    if not loss[member] > limit:
        return
    which = f" of member {member}" if len(final) > 1 else ""
    bound = norm_bound()
    proposed = step_for_loss(steps * dt, bound)
    warn(
        f"RK4 lost {100 * loss[member]:.3g} % of the norm{which} over the run (from "
        f"{initial[member]:.6g} to {now[member]:.6g}): dt = {dt:g} is stable but coarse for "
        "this Hamiltonian and field. RK4 damps each component of energy E by "
        "|R|² = 1 − z⁶/72 + z⁸/576 per step (z = E·dt), so the results are only about that "
        f"accurate; dt ≤ {proposed:.3g} (‖H(t)‖ ≤ {bound:.6g}) keeps the loss of any "
        f"state below {LOSS_TARGET:g} over this run (the field sampled on its half-step grid).",
        StabilityWarning,
    )
