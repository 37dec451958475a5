"""Atomic units and the laboratory units physicists quote, from CODATA values in scipy.constants.

trelvanic works in atomic units (ħ = mₑ = e = 4πε₀ = 1): times, energies, angular
frequencies, fields and dipoles are all plain numbers in those units. The constants below are
the size of one laboratory unit in atomic units, so multiplying converts into atomic units and
dividing converts back:

    >>> from trelvanic import units
    >>> round(50 * units.attosecond, 4)     # 50 as in a.u. of time
    2.0671
    >>> round(2 * units.ps / units.fs)      # 2 ps in fs
    2000
    >>> round(float(units.wavelength_to_frequency(800.0)), 5)   # 800 nm photon, a.u.
    0.05695
    >>> round(float(units.intensity_to_field(1e14)), 4)         # peak field at 1e14 W/cm², a.u.
    0.0534
    >>> round(2.1 * units.angstrom3, 2)      # a polarisability of 2.1 Å³ in a₀³
    14.17
    >>> round(30 * units.kelvin, 10)         # k_B·30 K in hartree
    9.50043e-05

Angular frequencies and photon energies are the same number in atomic units (ħ = 1), so
``units.eV`` and ``units.cm_inv`` serve for both.
"""

from __future__ import annotations

import numpy as np
from scipy import constants as _c

__all__ = [
    "atomic_time",
    "fs",
    "attosecond",
    "ps",
    "eV",
    "cm_inv",
    "debye",
    "atomic_field",
    "V_per_m",
    "MV_per_cm",
    "angstrom3",
    "kelvin",
    "wavelength_to_frequency",
    "frequency_to_wavelength",
    "intensity_to_field",
    "field_to_intensity",
]

#: One atomic unit of time in seconds (ħ / Eₕ, 24.188843 as).
atomic_time = _c.physical_constants["atomic unit of time"][0]
#: One atomic unit of electric field in V/m (5.142e11 V/m).
atomic_field = _c.physical_constants["atomic unit of electric field"][0]
_hartree = _c.physical_constants["Hartree energy"][0]
_atomic_dipole = _c.physical_constants["atomic unit of electric dipole mom."][0]

#: One femtosecond in atomic units of time (41.341).
fs = _c.femto / atomic_time
#: One attosecond in atomic units of time (0.041341).
attosecond = _c.atto / atomic_time
#: One picosecond in atomic units of time (41341.4).
ps = _c.pico / atomic_time
#: One electronvolt in hartree (0.036749), also the angular frequency of a 1 eV photon.
eV = _c.electron_volt / _hartree
#: One wavenumber, cm⁻¹, in hartree (4.5563e-6): the energy h·c·(1 cm⁻¹).
cm_inv = _c.h * _c.c / _c.centi / _hartree
#: One volt per metre in atomic units of field (1.9447e-12).
V_per_m = 1.0 / atomic_field
#: One megavolt per centimetre in atomic units of field (1.9447e-4).
MV_per_cm = _c.mega / _c.centi / atomic_field
#: One cubic ångström in a₀³ (6.7483), the unit of polarisabilities quoted as volumes.
angstrom3 = (_c.angstrom / _c.physical_constants["Bohr radius"][0]) ** 3
#: k_B·(1 K) in hartree (3.1668e-6): ``T * units.kelvin`` is kT, ``E / units.kelvin`` a
#: temperature.
kelvin = _c.k / _hartree
#: One debye in atomic units of dipole moment (0.393430); 1 D = 1e-21 C·m² / s / c.
debye = 1e-21 / _c.c / _atomic_dipole


def _values(name, value, *, positive=False):
    """``value`` (a number or array) as floats, each finite and >= 0 (> 0 when ``positive``);
    a failure names the argument."""
    try:
        values = np.asarray(value, dtype=float)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number or an array of them, got "
                        f"{type(value).__name__}") from None
    if not np.all(np.isfinite(values)):
        raise ValueError(f"{name} must be finite, got {value!r}")
    if np.any(values <= 0) if positive else np.any(values < 0):
        raise ValueError(f"{name} must be {'> 0' if positive else '>= 0'}, got {value!r}")
    return values


def _ellipticity_factor(ellipticity):
    """1 + ε² for ellipticities ε in [−1, 1] (0 linear, ±1 circular)."""
    values = np.asarray(ellipticity, dtype=float)
    if not np.all(np.abs(values) <= 1):
        raise ValueError(f"ellipticity must lie in [-1, 1] (0 linear, ±1 circular), got "
                         f"{ellipticity!r}")
    return 1.0 + values**2


def wavelength_to_frequency(wavelength_nm):
    """Angular frequency in a.u. of a photon of the given vacuum wavelength in nm: ω = 2πc/λ."""
    wavelength = _values("wavelength_nm", wavelength_nm, positive=True) * _c.nano
    return 2 * np.pi * _c.c / wavelength * atomic_time


def frequency_to_wavelength(frequency):
    """Vacuum wavelength in nm of a photon of the given angular frequency in a.u.: λ = 2πc/ω."""
    omega = _values("frequency", frequency, positive=True) / atomic_time
    return 2 * np.pi * _c.c / omega / _c.nano


def intensity_to_field(intensity_w_cm2, ellipticity=0.0):
    """Peak field in a.u. along the major axis for a cycle-averaged peak intensity in W/cm².

    A field of major-axis amplitude E₀ and ellipticity ε (0 linear, ±1 circular) carries the
    intensity I = ½·c·ε₀·E₀²·(1 + ε²); this inverts it. 1e14 W/cm² in linear polarisation is a
    peak field of 0.0534 a.u.; in circular polarisation each component has 0.0377 a.u.
    Intensities must be finite and >= 0, ellipticities in [−1, 1].
    """
    intensity = _values("intensity_w_cm2", intensity_w_cm2) / _c.centi**2
    factor = _ellipticity_factor(ellipticity)
    return np.sqrt(2 * intensity / (_c.c * _c.epsilon_0 * factor)) / atomic_field


def field_to_intensity(field, ellipticity=0.0):
    """Cycle-averaged peak intensity in W/cm² of a field of major-axis amplitude ``field`` (a.u.).

    The inverse of :func:`intensity_to_field`.
    """
    amplitude = np.asarray(field, dtype=float) * atomic_field
    factor = _ellipticity_factor(ellipticity)
    return 0.5 * _c.c * _c.epsilon_0 * amplitude**2 * factor * _c.centi**2
