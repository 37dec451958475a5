"""Laser pulses sampled on the half-step grid that :meth:`Hamiltonian.propagate` reads.

A pulse is an envelope, a carrier and a polarisation, all in atomic units (convert with
:mod:`trelvanic.units`)::

    >>> from trelvanic import pulses, units
    >>> pump = pulses.Pulse(
    ...     amplitude=units.intensity_to_field(1e12, ellipticity=1.0),
    ...     frequency=units.wavelength_to_frequency(4600.0),
    ...     envelope=pulses.Gaussian(fwhm=150 * units.fs),
    ...     center=400 * units.fs, ellipticity=1.0)
    >>> probe = pump.delayed(300 * units.fs)
    >>> Ex, Ey = (pump + probe).sample(dt, steps=(pump + probe).steps(dt))

The field of one pulse, with τ = t − center and A(τ) the envelope (peak 1), is

    φ(τ)  = frequency·τ + ½·chirp·τ² + cep
    E₁(τ) = amplitude·A(τ)·cos φ(τ)                    (along the major axis)
    E₂(τ) = amplitude·A(τ)·ellipticity·sin φ(τ)        (along the minor axis)

and the major axis makes the angle ``angle`` with x. Ellipticity +1 is a circular field turning
from x towards y, −1 the opposite helicity, 0 a linear one. ``sample(dt, steps)`` evaluates it
at t_j = j·dt/2, j = 0 … 2·steps: the 2·steps + 1 samples that ``steps`` RK4 steps of ``dt``
read, so the grid cannot be got wrong.
"""

from __future__ import annotations

import math
import numbers
from abc import ABC, abstractmethod
from dataclasses import dataclass, replace

import numpy as np

__all__ = [
    "Envelope",
    "Gaussian",
    "Sin2",
    "FlatTop",
    "Field",
    "Pulse",
    "PulseSum",
    "half_step_times",
]

# A Gaussian envelope is treated as over where it falls below this fraction of its peak.
_GAUSSIAN_CUTOFF = 1e-6


def _positive(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be finite and > 0, got {value!r}")
    return float(value)


def _finite(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return float(value)


def half_step_times(dt, steps):
    """The 2·steps + 1 field sample times 0, dt/2, dt, …, steps·dt (a.u.) of ``steps`` steps."""
    dt = _positive("dt", dt)
    if isinstance(steps, bool) or not isinstance(steps, numbers.Integral) or steps < 1:
        raise ValueError(f"steps must be an integer >= 1, got {steps!r}")
    return np.arange(2 * int(steps) + 1) * (dt / 2)


class Envelope(ABC):
    """The shape A(τ) of a pulse: 1 at its peak τ = 0, and ``extent`` the half-length beyond
    which it is zero (or, for a Gaussian, below 1e-6)."""

    @abstractmethod
    def __call__(self, tau: np.ndarray) -> np.ndarray: ...

    @property
    @abstractmethod
    def extent(self) -> float: ...


@dataclass(frozen=True)
class Gaussian(Envelope):
    """A(τ) = exp(−2·ln2·τ²/fwhm²): ``fwhm`` (a.u.) is the full width at half maximum of the
    intensity A², the width an autocorrelator reports."""

    fwhm: float

    def __post_init__(self):
        object.__setattr__(self, "fwhm", _positive("fwhm", self.fwhm))

    def __call__(self, tau):
        return np.exp(-2 * math.log(2) * (np.asarray(tau, dtype=float) / self.fwhm) ** 2)

    @property
    def extent(self):
        return self.fwhm * math.sqrt(math.log(1 / _GAUSSIAN_CUTOFF) / (2 * math.log(2)))


@dataclass(frozen=True)
class Sin2(Envelope):
    """A(τ) = cos²(π·τ/duration) for |τ| ≤ duration/2 and 0 outside: a sin² pulse of total
    length ``duration`` (a.u.) that starts and ends exactly at zero."""

    duration: float

    def __post_init__(self):
        object.__setattr__(self, "duration", _positive("duration", self.duration))

    def __call__(self, tau):
        tau = np.asarray(tau, dtype=float)
        inside = np.abs(tau) <= self.duration / 2
        return np.where(inside, np.cos(np.pi * tau / self.duration) ** 2, 0.0)

    @property
    def extent(self):
        return self.duration / 2


@dataclass(frozen=True)
class FlatTop(Envelope):
    """1 over a ``plateau`` (a.u.) centred on τ = 0, reached by sin² ramps of length ``ramp``
    (a.u.) on either side; 0 beyond."""

    plateau: float
    ramp: float

    def __post_init__(self):
        plateau = _finite("plateau", self.plateau)
        if plateau < 0:
            raise ValueError(f"plateau must be >= 0, got {plateau!r}")
        object.__setattr__(self, "plateau", plateau)
        object.__setattr__(self, "ramp", _positive("ramp", self.ramp))

    def __call__(self, tau):
        # Distance into the ramp: <= 0 on the plateau, >= ramp where the pulse is over.
        into_ramp = np.abs(np.asarray(tau, dtype=float)) - self.plateau / 2
        rising = np.cos(0.5 * np.pi * np.clip(into_ramp / self.ramp, 0.0, 1.0)) ** 2
        return np.where(into_ramp <= 0, 1.0, rising)

    @property
    def extent(self):
        return self.plateau / 2 + self.ramp


class Field(ABC):
    """A laser field E(t) = (Ex(t), Ey(t)) in a.u.; fields add with ``+``."""

    @abstractmethod
    def field(self, t) -> tuple[np.ndarray, np.ndarray]:
        """Ex and Ey (a.u.) at the times ``t`` (a.u., any shape)."""

    @abstractmethod
    def delayed(self, delay) -> Field:
        """The same field later by ``delay`` (a.u.; negative for earlier)."""

    @property
    @abstractmethod
    def end(self) -> float:
        """The time (a.u.) after which the field is zero (below 1e-6 of its peak for a
        Gaussian envelope)."""

    def sample(self, dt, steps):
        """Ex and Ey, each of shape (2·steps + 1,), at t_j = j·dt/2 for ``steps`` steps of
        ``dt`` (a.u.): the field arguments of :meth:`Hamiltonian.propagate`."""
        return self.field(half_step_times(dt, steps))

    def steps(self, dt):
        """The number of steps of ``dt`` (a.u.) from t = 0 that cover the field to its end."""
        dt = _positive("dt", dt)
        return max(1, math.ceil(self.end / dt))

    def __add__(self, other):
        if not isinstance(other, Field):
            return NotImplemented
        return PulseSum(_parts(self) + _parts(other))


def _parts(field):
    return field.pulses if isinstance(field, PulseSum) else (field,)


@dataclass(frozen=True)
class Pulse(Field):
    """One pulse: peak ``amplitude`` (a.u.) along the major axis, carrier angular ``frequency``
    (a.u.), an :class:`Envelope` whose peak is at time ``center`` (a.u.), ``ellipticity`` in
    [−1, 1], the major axis at ``angle`` (rad) from x, carrier-envelope phase ``cep`` (rad) and
    linear ``chirp`` (a.u. of frequency per time: the instantaneous frequency is
    frequency + chirp·(t − center))."""

    amplitude: float
    frequency: float
    envelope: Envelope
    center: float = 0.0
    ellipticity: float = 0.0
    angle: float = 0.0
    cep: float = 0.0
    chirp: float = 0.0

    def __post_init__(self):
        for name in ("amplitude", "center", "angle", "cep", "chirp"):
            object.__setattr__(self, name, _finite(name, getattr(self, name)))
        frequency = _finite("frequency", self.frequency)
        if frequency < 0:
            raise ValueError(f"frequency must be >= 0, got {frequency!r}")
        object.__setattr__(self, "frequency", frequency)
        ellipticity = _finite("ellipticity", self.ellipticity)
        if abs(ellipticity) > 1:
            raise ValueError(f"ellipticity must lie in [-1, 1], got {ellipticity!r}")
        object.__setattr__(self, "ellipticity", ellipticity)
        if not isinstance(self.envelope, Envelope):
            raise TypeError(
                "envelope must be a trelvanic.pulses envelope (Gaussian, Sin2, FlatTop), "
                f"got {type(self.envelope).__name__}"
            )

    def envelope_at(self, t):
        """amplitude·A(t − center) (a.u.): the major-axis envelope of the field at times ``t``;
        for a circular pulse also the magnitude |E(t)|."""
        return self.amplitude * self.envelope(np.asarray(t, dtype=float) - self.center)

    def field(self, t):
        tau = np.asarray(t, dtype=float) - self.center
        phase = (self.frequency + 0.5 * self.chirp * tau) * tau + self.cep
        magnitude = self.amplitude * self.envelope(tau)
        major = magnitude * np.cos(phase)
        minor = magnitude * self.ellipticity * np.sin(phase)
        cos_a, sin_a = math.cos(self.angle), math.sin(self.angle)
        return major * cos_a - minor * sin_a, major * sin_a + minor * cos_a

    def delayed(self, delay):
        return replace(self, center=self.center + _finite("delay", delay))

    @property
    def end(self):
        return self.center + self.envelope.extent


@dataclass(frozen=True)
class PulseSum(Field):
    """Several pulses at once (``pulse1 + pulse2``): the fields add."""

    pulses: tuple[Pulse, ...]

    def __post_init__(self):
        pulses = tuple(self.pulses)
        if not pulses or not all(isinstance(p, Pulse) for p in pulses):
            raise TypeError("pulses must be a non-empty sequence of trelvanic.pulses.Pulse")
        object.__setattr__(self, "pulses", pulses)

    def field(self, t):
        parts = [pulse.field(t) for pulse in self.pulses]
        return sum(p[0] for p in parts), sum(p[1] for p in parts)

    def delayed(self, delay):
        return PulseSum(tuple(pulse.delayed(delay) for pulse in self.pulses))

    @property
    def end(self):
        return max(pulse.end for pulse in self.pulses)
