"""The focal-volume average: the pump intensities that a probe's signal samples, with weights.

Model: both beams Gaussian, coaxial, in the transverse plane of the focus (the sample thin
against the Rayleigh ranges). The pump's intensity at radius r is I(r) = I_peak·exp(−2r²/w_pu²);
the signal from r is weighted by the probe's intensity to the power ``order``, exp(−2n·r²/w_pr²),
times the ring's area 2πr·dr. With s = 2n·r²/w_pr² the weight is e^{−s}·ds and the factor
u = I/I_peak = exp(−a·s), a = w_pr²/(n·w_pu²): u is distributed as u^{1/a − 1}/a on (0, 1], and
Gauss–Jacobi nodes for that weight average every polynomial in u of degree < 2·points exactly,
⟨u^k⟩ = 1/(1 + k·a) among them.
"""

from __future__ import annotations

import numbers

import numpy as np
from scipy.special import roots_jacobi, roots_laguerre

# Above this exponent of u in the weight, 2^exponent overflows in the Jacobi weights.
_LARGEST_EXPONENT = 500.0


def _waist(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    if not (np.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be finite and > 0, got {value!r}")
    return float(value)


def focal_average(points, pump_waist, probe_waist, order=1):
    """``(factors, weights)``, each (points,): the pump intensities I/I_peak seen across the
    probe's focus and their weights (sum 1), for a focal-volume average as one batch.

    Scale the pump's field by √factor per member (its intensity by factor), and average the
    members' observables with these weights (times the thermal weights for a thermal ensemble
    × intensities). ``pump_waist`` and ``probe_waist`` are the 1/e² intensity radii in any one
    unit; ``order`` is the power n of the probe intensity the signal goes as (1 for a one-photon
    probe, the photon number of a multiphoton ionisation). The model is the transverse plane of
    coaxial Gaussian beams (see :mod:`trelvanic._focal`): a response that is a polynomial of
    degree < 2·points in the intensity is averaged exactly, e.g.
    ⟨I/I_peak⟩ = (n/w_pr²)/(1/w_pu² + n/w_pr²); a saturating response converges fast in points.
    """
    if isinstance(points, bool) or not isinstance(points, numbers.Integral) or points < 1:
        raise ValueError(f"points must be an integer >= 1, got {points!r}")
    pump_waist = _waist("pump_waist", pump_waist)
    probe_waist = _waist("probe_waist", probe_waist)
    if isinstance(order, bool) or not isinstance(order, numbers.Real) or not (
            np.isfinite(order) and order > 0):
        raise ValueError(f"order must be a finite number > 0, got {order!r}")
    exponent = order * pump_waist**2 / probe_waist**2 - 1.0
    if exponent > _LARGEST_EXPONENT:
        # A pump much wider than the probe: Jacobi's normalisation overflows, while u is near
        # 1 and smooth in s, so Gauss–Laguerre in s is exact to rounding for low powers of u.
        s, w = roots_laguerre(int(points))
        return np.exp(-s / (exponent + 1.0)), w / np.sum(w)
    # The factor's density on (0, 1] goes as u^(1/a − 1): Gauss–Jacobi on x = 2u − 1.
    x, w = roots_jacobi(int(points), 0.0, exponent)
    return (x + 1) / 2, w / np.sum(w)
