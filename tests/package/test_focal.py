"""The focal-volume average against the closed forms of Gaussian beams."""

import numpy as np
import pytest

from trelvanic import pulses


@pytest.mark.parametrize(
    ("pump", "probe", "order"),
    [(1.0, 1.0, 1), (50.0, 20.0, 2), (10.0, 100.0, 1), (1.0, 30.0, 3), (60.0, 25.0, 2.5),
     (300.0, 1.0, 1)],
    ids=["equal", "two-photon-probe", "probe-wider", "probe-much-wider", "fractional-order",
         "pump-much-wider"],
)
def test_intensity_moments_of_gaussian_beams(pump, probe, order):
    factors, weights = pulses.focal_average(4, pump, probe, order)
    assert factors.shape == weights.shape == (4,)
    assert np.all((factors > 0) & (factors <= 1)) and np.all(weights > 0)
    assert weights.sum() == pytest.approx(1.0, abs=1e-15)
    n, a = order / probe**2, 1 / pump**2
    assert weights @ factors == pytest.approx(n / (a + n), rel=1e-13)
    assert weights @ factors**2 == pytest.approx(n / (2 * a + n), rel=1e-13)
    # Exact up to degree 2·points − 1 in the intensity.
    assert weights @ factors**7 == pytest.approx(n / (7 * a + n), rel=1e-12)


def test_intensities_against_the_radial_integral():
    """The average of a saturating response, 1 − exp(−3·I/I₀), against the integral over the
    transverse plane in r done directly."""
    pump, probe, order = 40.0, 25.0, 2
    factors, weights = pulses.focal_average(12, pump, probe, order)
    r = np.linspace(0, 8 * probe, 200001)
    signal = np.exp(-2 * order * r**2 / probe**2) * r
    response = 1 - np.exp(-3 * np.exp(-2 * r**2 / pump**2))
    direct = np.trapezoid(signal * response, r) / np.trapezoid(signal, r)
    assert weights @ (1 - np.exp(-3 * factors)) == pytest.approx(direct, rel=1e-9)


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        ((0, 1.0, 1.0), ValueError, "points must be an integer >= 1"),
        ((2.0, 1.0, 1.0), ValueError, "points must be an integer >= 1"),
        ((4, -1.0, 1.0), ValueError, "pump_waist must be finite and > 0"),
        ((4, 1.0, np.inf), ValueError, "probe_waist must be finite and > 0"),
        ((4, 1.0, "2"), TypeError, "probe_waist must be a real number"),
        ((4, 1.0, 1.0, 0), ValueError, "order must be a finite number > 0"),
    ],
    ids=["points-zero", "points-float", "pump", "probe", "probe-type", "order"],
)
def test_bad_arguments(args, error, match):
    with pytest.raises(error, match=match):
        pulses.focal_average(*args)
