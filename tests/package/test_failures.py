"""The engine's failures as users read them: the facts the engine reports, in words that are
the same for every method."""

import math

import pytest

from trelvanic import _engine, _failures


def norm_failure(norm, bound):
    error = _engine.NormOutOfBounds("facts")
    error.member, error.time, error.norm, error.initial_norm, error.bound = 4, 1.5, norm, 1.0, bound
    return error


@pytest.mark.parametrize("dt, where", [(0.5, "at step 3 (of 10)"), (None, "by t = 1.5")],
                         ids=["fixed-step", "adaptive"])
@pytest.mark.parametrize("norm, bound, account", [
    (2.0, 1.01, "grew from 1 to 2 {where}, beyond its bound 1.01"),
    (0.1, 0.5, "fell from 1 to 0.1 {where}, below its bound 0.5"),
    (math.nan, 1.01, "grew from 1 to nan {where}, beyond its bound 1.01"),
])
def test_a_norm_out_of_bounds_reads_the_same_for_every_method(dt, where, norm, bound, account):
    worded = _failures.worded(norm_failure(norm, bound), dt=dt, steps=10, max_step=math.inf)
    assert isinstance(worded, _engine.NormOutOfBounds) and isinstance(worded, FloatingPointError)
    assert (worded.member, worded.time, worded.bound) == (4, 1.5, bound)
    message = str(worded)
    assert message.startswith("the norm of member 4 " + account.format(where=where) + "; ")
    assert ("use a smaller dt" in message) == (dt is not None)


@pytest.mark.parametrize("limited, member, words", [
    (True, -1, "the steps that max_step=0.25 and the controls' strength allow at t = 0.75 fall"),
    (False, 2, "the tolerance rtol=1e-08, atol=1e-10 cannot be met at t = 0.75"),
    (False, -1, "the tolerance rtol=1e-08, atol=1e-10 cannot be met at t = 0.75"),
])
def test_a_step_size_underflow_names_what_set_the_step(limited, member, words):
    error = _engine.StepSizeUnderflow("facts")
    error.member, error.time, error.step, error.rtol, error.atol = member, 0.75, 1e-300, 1e-8, 1e-10
    error.step_limited = limited
    message = str(_failures.worded(error, dt=None, steps=10, max_step=0.25))
    assert message.startswith(words)
    assert ("member 2's error set the step" in message) == (member == 2)
