"""Checks of the numbers the molecule builders take: each failure names the argument."""

from __future__ import annotations

import math
import numbers

from trelvanic._warnings import UnitsWarning, warn
from trelvanic.units import cm_inv

# Rotational constants run from about 1e-9 hartree (heavy tops) to 2.7e-4 (H₂, 60.9 cm⁻¹): a
# value above this is almost surely in cm⁻¹ (1 cm⁻¹ = 4.6e-6 hartree).
LARGEST_ROTATIONAL_CONSTANT = 1e-2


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


def rotational_constant(name, value):
    """A rotational constant in hartree, > 0, with a warning when it looks like cm⁻¹."""
    value = real(name, value, positive=True)
    if value > LARGEST_ROTATIONAL_CONSTANT:
        warn(f"{name} = {value!r} hartree is a rotational constant of {value / cm_inv:.3g} "
             f"cm⁻¹, above any molecule's; was it given in cm⁻¹? Convert with "
             f"{name}_cm * units.cm_inv", UnitsWarning)
    return value
