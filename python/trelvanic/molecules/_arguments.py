"""Checks of the numbers the molecule builders take: each failure names the argument."""

from __future__ import annotations

import math
import numbers


def real(name, value, *, positive=False, nonnegative=False):
    """``value`` as a finite float; ``positive`` or ``nonnegative`` narrow the range."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value!r}")
    if positive and not value > 0:
        raise ValueError(f"{name} must be > 0, got {value!r}")
    if nonnegative and not value >= 0:
        raise ValueError(f"{name} must be >= 0, got {value!r}")
    return value


def count(name, value, *, smallest=0):
    """``value`` as an int >= ``smallest``."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    if value < smallest:
        raise ValueError(f"{name} must be >= {smallest}, got {value!r}")
    return int(value)
