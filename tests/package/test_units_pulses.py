"""Unit conversions against reference values and pulses against their closed forms."""

import dataclasses
import math

import numpy as np
import pytest

import trelvanic
from trelvanic import molecules, pulses, units


@pytest.mark.parametrize(
    ("value", "expected", "rel"),
    [
        (1 / units.attosecond, 24.188843, 1e-7),  # 1 a.u. of time in as
        (units.fs, 41.341374, 1e-7),
        (units.ps, 41341.374, 1e-7),
        (1 / units.eV, 27.211386, 1e-7),  # 1 hartree in eV
        (1 / units.cm_inv, 219474.63, 1e-7),  # 1 hartree in cm^-1
        (units.debye, 0.393430, 1e-5),
        (units.atomic_field, 5.14220675e11, 1e-8),
        (units.intensity_to_field(1e14), 0.05338, 1e-3),
        (units.intensity_to_field(1e14, ellipticity=1.0), 0.05338 / math.sqrt(2), 1e-3),
        (units.wavelength_to_frequency(800.0), 1.5498 * units.eV, 1e-4),
        (units.frequency_to_wavelength(1.5498 * units.eV), 800.0, 1e-4),
        (units.angstrom3, 6.748334, 1e-6),  # 1 Å³ in a₀³
        (1 / units.V_per_m, 5.14220675e11, 1e-8),
        (1 / units.MV_per_cm, 5.14220675e3, 1e-8),  # 1 a.u. of field in MV/cm
        (1 / units.kelvin, 315775.02, 1e-7),  # 1 hartree in K
        (300 * units.kelvin / units.cm_inv, 208.50, 1e-4),  # kT at 300 K in cm^-1
    ],
    ids=["as", "fs", "ps", "eV", "cm-1", "debye", "field", "1e14", "1e14-circular",
         "800nm", "nm-back", "A3", "V/m", "MV/cm", "K", "kT-300K"],
)
def test_unit_values(value, expected, rel):
    assert value == pytest.approx(expected, rel=rel)


def test_intensity_field_round_trip():
    intensities = np.array([1e10, 3.5e13, 1e15])
    for ellipticity in (0.0, 0.4, -1.0):
        field = units.intensity_to_field(intensities, ellipticity)
        back = units.field_to_intensity(field, ellipticity)
        np.testing.assert_allclose(back, intensities, rtol=1e-14)


@pytest.mark.parametrize(
    ("make", "name"),
    [
        (lambda: molecules.LinearRotor(B=1.9896, jmax=2), "B"),  # N2's B in cm^-1
        (lambda: molecules.SymmetricTop(A=5.18, B=0.85 * units.cm_inv, jmax=2), "A"),
        (lambda: molecules.VibratingRotor(omega=0.01, B=10.6, vmax=1, jmax=2), "B"),
    ],
    ids=["linear", "top", "vibrating"],
)
def test_rotational_constants_in_wavenumbers_warn(make, name):
    with pytest.warns(trelvanic.UnitsWarning, match=f"{name} = .* hartree.*was it given in cm⁻¹"):
        make()


def test_dt_in_seconds_warns_and_atomic_units_do_not():
    rotor = molecules.LinearRotor(B=60.853 * units.cm_inv, jmax=2)  # H2, the largest B
    H = trelvanic.ControlHamiltonian(rotor.H0, {"Ez": -rotor.cos_theta})
    psi0 = np.eye(rotor.dimension)[0]
    with pytest.warns(trelvanic.UnitsWarning, match="turns the phases of H0 .* by only"):
        H.propagate(psi0, {"Ez": np.zeros(201)}, 0.1e-15)  # 100 steps of 0.1 fs in seconds
    # A run of 1 fs in atomic units turns them by 0.25 rad: no warning (errors are fatal here).
    H.propagate(psi0, {"Ez": np.zeros(201)}, 0.01 * units.fs)


def gaussian_pulse(**kwargs):
    base = dict(amplitude=0.02, frequency=0.3, envelope=pulses.Gaussian(fwhm=40.0), center=120.0)
    return pulses.Pulse(**{**base, **kwargs})


def test_samples_lie_on_the_half_step_grid():
    dt, steps = 0.3, 700
    pulse = gaussian_pulse(cep=0.4)
    Ex, Ey = pulse.sample(dt, steps)
    assert Ex.shape == Ey.shape == (2 * steps + 1,)
    j = np.arange(2 * steps + 1)
    tau = j * dt / 2 - 120.0
    expected = 0.02 * np.exp(-2 * math.log(2) * (tau / 40.0) ** 2) * np.cos(0.3 * tau + 0.4)
    np.testing.assert_allclose(Ex, expected, rtol=0, atol=1e-17)
    np.testing.assert_array_equal(Ey, 0.0)
    # The peak of a cosine pulse sits on sample 2 * center / dt.
    assert np.argmax(gaussian_pulse().sample(dt, steps)[0]) == round(2 * 120.0 / dt)


@pytest.mark.parametrize(
    ("envelope", "area"),
    [
        (pulses.Gaussian(fwhm=30.0), 30.0 * math.sqrt(math.pi / (2 * math.log(2)))),
        (pulses.Sin2(duration=90.0), 45.0),
        (pulses.FlatTop(plateau=50.0, ramp=20.0), 70.0),
    ],
    ids=["gaussian", "sin2", "flat-top"],
)
def test_envelope_area(envelope, area):
    # A zero-frequency pulse is its envelope: its time integral is amplitude times the area.
    pulse = pulses.Pulse(amplitude=0.5, frequency=0.0, envelope=envelope, center=100.0)
    dt = 0.05
    Ex, Ey = pulse.sample(dt, pulse.steps(dt))
    assert np.trapezoid(Ex, dx=dt / 2) == pytest.approx(0.5 * area, rel=1e-6)
    assert pulse.end == pytest.approx(100.0 + envelope.extent)
    assert abs(Ex[-1]) <= 1e-6 * 0.5


def test_envelopes_reach_zero_and_one():
    sin2 = pulses.Sin2(duration=10.0)
    flat = pulses.FlatTop(plateau=4.0, ramp=3.0)
    tau = np.array([-6.0, -5.0, 0.0, 2.0, 3.5, 5.0, 8.0])
    np.testing.assert_allclose(sin2(tau), [0, 0, 1, np.cos(0.2 * np.pi) ** 2, 0.5 * (1 + np.cos(
        0.7 * np.pi)), 0, 0], atol=1e-15)
    np.testing.assert_allclose(flat(tau), [0, 0, 1, 1, 0.5, 0, 0], atol=1e-15)


@pytest.mark.parametrize("ellipticity", [1.0, -1.0, 0.5])
def test_elliptical_polarisation(ellipticity):
    pulse = gaussian_pulse(ellipticity=ellipticity, angle=0.0)
    dt = 0.1
    Ex, Ey = pulse.sample(dt, pulse.steps(dt))
    t = pulses.half_step_times(dt, pulse.steps(dt))
    envelope = pulse.envelope_at(t)
    # On the major and minor axes the field traces the ellipse (Ex/A)^2 + (Ey/(eps A))^2 = 1.
    mask = envelope > 1e-3 * pulse.amplitude
    traced = (Ex[mask] / envelope[mask]) ** 2 + (Ey[mask] / (ellipticity * envelope[mask])) ** 2
    np.testing.assert_allclose(traced, 1.0, rtol=1e-12)
    # The sign of the ellipticity is the helicity: positive turns from x towards y.
    turning = Ex[mask][:-1] * np.diff(Ey[mask]) - Ey[mask][:-1] * np.diff(Ex[mask])
    assert np.all(np.sign(turning) == np.sign(ellipticity))


def test_linear_polarisation_angle():
    angle = 0.7
    Ex, Ey = gaussian_pulse(angle=angle).sample(0.2, 1200)
    reference, _ = gaussian_pulse().sample(0.2, 1200)
    np.testing.assert_allclose(Ex, reference * math.cos(angle), atol=1e-17)
    np.testing.assert_allclose(Ey, reference * math.sin(angle), atol=1e-17)


def test_carrier_envelope_phase():
    base = gaussian_pulse(frequency=0.05)
    at_peak = np.array([base.center])
    for cep in (0.0, math.pi / 2, math.pi, 2.0):
        Ex, _ = dataclasses.replace(base, cep=cep).field(at_peak)
        assert Ex[0] == pytest.approx(base.amplitude * math.cos(cep), abs=1e-17)
    flipped, _ = gaussian_pulse(frequency=0.05, cep=math.pi).sample(0.5, 400)
    original, _ = base.sample(0.5, 400)
    np.testing.assert_allclose(flipped, -original, atol=1e-16)


def test_linear_chirp_sweeps_the_instantaneous_frequency():
    chirp = 2e-4
    pulse = gaussian_pulse(ellipticity=1.0, chirp=chirp, envelope=pulses.FlatTop(80.0, 20.0))
    dt = 0.02
    Ex, Ey = pulse.sample(dt, pulse.steps(dt))
    t = pulses.half_step_times(dt, pulse.steps(dt))
    # A circular field's angle is its phase; its rate is the instantaneous frequency.
    inside = np.abs(t - pulse.center) < 40.0
    phase = np.unwrap(np.arctan2(Ey, Ex))
    omega = np.gradient(phase, dt / 2)[inside]
    expected = pulse.frequency + chirp * (t[inside] - pulse.center)
    np.testing.assert_allclose(omega, expected, rtol=0, atol=1e-5)


def test_delay_and_sums():
    pump = gaussian_pulse(ellipticity=1.0)
    probe = gaussian_pulse(amplitude=0.01, frequency=0.5).delayed(60.0)
    assert probe.center == 180.0
    t = np.linspace(0.0, 400.0, 801)
    shifted = np.array(gaussian_pulse(amplitude=0.01, frequency=0.5).field(t - 60.0))
    np.testing.assert_allclose(np.array(probe.field(t)), shifted, atol=1e-17)

    total = pump + probe + pump.delayed(100.0)
    assert isinstance(total, pulses.PulseSum) and len(total.pulses) == 3
    parts = [np.array(p.field(t)) for p in (pump, probe, pump.delayed(100.0))]
    np.testing.assert_allclose(np.array(total.field(t)), sum(parts), atol=1e-17)
    assert total.end == pump.delayed(100.0).end
    later = total.delayed(-20.0)
    np.testing.assert_allclose(np.array(later.field(t)), np.array(total.field(t + 20.0)),
                               atol=1e-17)


@pytest.mark.parametrize(
    ("make", "error", "match"),
    [
        (lambda: pulses.Gaussian(fwhm=0.0), ValueError, "fwhm must be finite and > 0"),
        (lambda: pulses.Sin2(duration=float("nan")), ValueError, "duration must be finite"),
        (lambda: pulses.FlatTop(plateau=-1.0, ramp=1.0), ValueError, "plateau must be >= 0"),
        (lambda: gaussian_pulse(ellipticity=1.5), ValueError, r"ellipticity must lie in \[-1, 1\]"),
        (lambda: gaussian_pulse(frequency=-0.1), ValueError, "frequency must be >= 0"),
        (lambda: gaussian_pulse(amplitude="big"), TypeError, "amplitude must be a real number"),
        (lambda: gaussian_pulse(envelope=40.0), TypeError, "envelope must be a trelvanic"),
        (lambda: gaussian_pulse().sample(0.1, 0), ValueError, "steps must be an integer >= 1"),
        (lambda: gaussian_pulse().sample(-0.1, 10), ValueError, "dt must be finite and > 0"),
        (lambda: gaussian_pulse() + 1.0, TypeError, "unsupported operand"),
        (lambda: units.intensity_to_field(-1.0), ValueError, "intensity_w_cm2 must be >= 0"),
        (lambda: units.intensity_to_field([1e14, np.nan]), ValueError,
         "intensity_w_cm2 must be finite"),
        (lambda: units.intensity_to_field(1e14, ellipticity=5), ValueError,
         r"ellipticity must lie in \[-1, 1\]"),
        (lambda: units.field_to_intensity(0.05, ellipticity=-1.5), ValueError,
         r"ellipticity must lie in \[-1, 1\]"),
        (lambda: units.wavelength_to_frequency(0.0), ValueError, "wavelength_nm must be > 0"),
        (lambda: units.frequency_to_wavelength([0.057, -0.1]), ValueError,
         "frequency must be > 0"),
        (lambda: units.wavelength_to_frequency("800 nm"), TypeError,
         "wavelength_nm must be a real number or an array"),
    ],
    ids=["fwhm", "duration", "plateau", "ellipticity", "frequency", "amplitude-type",
         "envelope-type", "steps", "dt", "add-number", "intensity", "intensity-nan",
         "ellipticity-field", "ellipticity-intensity", "wavelength", "frequency-sign",
         "wavelength-type"],
)
def test_bad_arguments(make, error, match):
    with pytest.raises(error, match=match):
        make()


def cycle_average(field, t, period, samples=64):
    """2·<f> over one period centred on each t, by the rectangle rule: exact for the
    trigonometric polynomials that a pulse's field products are on its plateau."""
    offsets = (np.arange(samples) + 0.5) / samples - 0.5
    return 2 * np.mean(field(t[:, None] + offsets * period), axis=1)


@pytest.mark.parametrize(
    "shape",
    [dict(), dict(ellipticity=1.0), dict(ellipticity=-0.4, angle=0.6), dict(angle=1.1, cep=0.3)],
    ids=["linear", "circular", "elliptical", "linear-rotated"],
)
def test_intensity_tensor_is_the_cycle_average(shape):
    # On a flat top the average over a period is exact; on the ramps E0² follows the envelope.
    plateau = pulses.FlatTop(plateau=300.0, ramp=100.0)
    pulse = gaussian_pulse(frequency=1.0, envelope=plateau, center=400.0, **shape)
    t = np.linspace(270.0, 530.0, 11)
    period = 2 * math.pi / pulse.frequency
    Sxx, Syy, Sxy = pulse.intensity_tensor(t)
    for S, product in [(Sxx, lambda s: pulse.field(s)[0] ** 2),
                       (Syy, lambda s: pulse.field(s)[1] ** 2),
                       (Sxy, lambda s: pulse.field(s)[0] * pulse.field(s)[1])]:
        np.testing.assert_allclose(S, cycle_average(product, t, period), rtol=0,
                                   atol=1e-14 * pulse.amplitude**2)
    # E0² is the squared envelope, times 1 + ellipticity² for the minor axis.
    epsilon = shape.get("ellipticity", 0.0)
    ramps = np.linspace(150.0, 650.0, 21)
    np.testing.assert_allclose(pulse.intensity_envelope(ramps),
                               (1 + epsilon**2) * pulse.envelope_at(ramps) ** 2, rtol=1e-14)


def test_sampled_intensity_on_the_half_step_grid():
    pulse = gaussian_pulse(ellipticity=0.5, angle=0.3)
    dt, steps = 0.4, 700
    E0_squared = pulse.sample_intensity(dt, steps)
    assert E0_squared.shape == (2 * steps + 1,)
    t = pulses.half_step_times(dt, steps)
    np.testing.assert_array_equal(E0_squared, pulse.intensity_envelope(t))
    tensor = pulse.sample_intensity_tensor(dt, steps)
    np.testing.assert_array_equal(np.array(tensor), np.array(pulse.intensity_tensor(t)))
    assert np.argmax(E0_squared) == round(2 * pulse.center / dt)


def test_intensity_of_sums_of_pulses():
    pump = gaussian_pulse(frequency=1.0, envelope=pulses.Gaussian(fwhm=200.0), center=500.0)
    t = np.linspace(300.0, 700.0, 9)
    single = pump.intensity_envelope(t)
    # One carrier: the fields add before the average.
    opposite = dataclasses.replace(pump, cep=math.pi)
    np.testing.assert_allclose((pump + opposite).intensity_envelope(t), 0.0, atol=1e-20)
    np.testing.assert_allclose((pump + pump).intensity_envelope(t), 4 * single, rtol=1e-14)
    # Two colours: the intensities add, as the average over their common period shows.
    second = dataclasses.replace(pump, frequency=2.0, amplitude=0.01, ellipticity=1.0)
    both = pump + second
    np.testing.assert_allclose(both.intensity_envelope(t),
                               single + second.intensity_envelope(t), rtol=1e-14)
    flat = [dataclasses.replace(p, envelope=pulses.FlatTop(plateau=500.0, ramp=50.0))
            for p in (pump, second)]
    average = cycle_average(lambda s: sum(c**2 for c in (flat[0] + flat[1]).field(s)), t,
                            2 * math.pi)
    np.testing.assert_allclose((flat[0] + flat[1]).intensity_envelope(t), average, rtol=1e-13)
    # Two delayed copies on one carrier interfere through their carrier phases.
    delay = 40.0
    pair = pump + pump.delayed(delay)
    Sxx, _, _ = pair.intensity_tensor(t)
    a, b = pump.envelope_at(t), pump.delayed(delay).envelope_at(t)
    np.testing.assert_allclose(Sxx, a**2 + b**2 + 2 * a * b * math.cos(pump.frequency * delay),
                               rtol=1e-12, atol=1e-20)


def test_intensity_needs_a_carrier():
    flat = pulses.Pulse(amplitude=0.01, frequency=0.0, envelope=pulses.Sin2(duration=50.0))
    with pytest.raises(ValueError, match="needs a carrier, but a pulse has frequency 0"):
        (gaussian_pulse() + flat).sample_intensity(0.5, 100)
