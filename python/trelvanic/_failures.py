"""The engine's failures in the words users read: the engine reports facts (which member, when,
which norms and bounds, which step and tolerances), and these words are the same for every
method."""

from __future__ import annotations

import math

from trelvanic import _engine

# What a propagate call of the engine raises when a run fails numerically; both are
# FloatingPointErrors.
ENGINE_FAILURES = (_engine.NormOutOfBounds, _engine.StepSizeUnderflow)
EngineFailure = _engine.NormOutOfBounds | _engine.StepSizeUnderflow


def worded(
    error: EngineFailure,
    *,
    dt: float | None,
    steps: int,
    max_step: float,
) -> FloatingPointError:
    """The engine's ``error`` again, with the message users read and the same attributes.

    ``dt``: the fixed step of a method that steps the grid (its failures are named by step),
    None for an adaptive method; ``steps`` the grid steps of the run; ``max_step`` the longest
    step the run allowed.
    """
    if isinstance(error, _engine.NormOutOfBounds):
        message = _norm_message(error, dt, steps)
    else:
        message = _step_message(error, max_step)
    again = type(error)(message)
    again.__dict__.update(error.__dict__)
    return again


def _norm_message(error: _engine.NormOutOfBounds, dt: float | None, steps: int) -> str:
    grew = not math.isfinite(error.norm) or error.norm > error.bound
    if dt is None:
        where = f"by t = {error.time:.17g}"
    else:
        where = f"at step {round(error.time / dt)} (of {steps})"
    message = (
        f"the norm of member {error.member} {'grew' if grew else 'fell'} from "
        f"{error.initial_norm:.6g} to {error.norm:.6g} {where}, "
        f"{'beyond' if grew else 'below'} its bound {error.bound:.6g}"
    )
    if dt is None:
        return message + "; smaller rtol and atol keep the norm closer to its start"
    return (
        message + f"; the step dt = {dt:.6g} is unstable for this Hamiltonian and field: use a "
        "smaller dt"
    )


def _step_message(error: _engine.StepSizeUnderflow, max_step: float) -> str:
    if error.step_limited:
        return (
            f"the steps that max_step={max_step:g} and the controls' strength allow at "
            f"t = {error.time:.17g} fall below what the time axis resolves"
        )
    setter = f" (member {error.member}'s error set the step)" if error.member >= 0 else ""
    return (
        f"the tolerance rtol={error.rtol:g}, atol={error.atol:g} cannot be met at "
        f"t = {error.time:.17g}: the step size it needs fell below what the time axis "
        f"resolves{setter}"
    )
