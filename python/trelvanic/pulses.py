"""Laser pulses sampled on the half-step grid that :meth:`Hamiltonian.propagate` reads.

A pulse is an envelope, a carrier and a polarisation, all in atomic units (convert with
:mod:`trelvanic.units`):

    >>> from trelvanic import pulses, units
    >>> pump = pulses.Pulse(
    ...     amplitude=units.intensity_to_field(1e12, ellipticity=1.0),
    ...     frequency=units.wavelength_to_frequency(4600.0),
    ...     envelope=pulses.Gaussian(fwhm=150 * units.fs),
    ...     center=400 * units.fs, ellipticity=1.0)
    >>> probe = pump.delayed(300 * units.fs)
    >>> dt = 0.5 * units.fs
    >>> Ex, Ey = (pump + probe).sample(dt, steps=(pump + probe).steps(dt))
    >>> Ex.shape                            # 2·steps + 1 samples for 2348 steps
    (4697,)

The field of one pulse, with τ = t − center and A(τ) the envelope (peak 1), is

    φ(τ)  = frequency·τ + ½·chirp·τ² + cep
    E₁(τ) = amplitude·A(τ)·cos φ(τ)                    (along the major axis)
    E₂(τ) = amplitude·A(τ)·ellipticity·sin φ(τ)        (along the minor axis)

and the major axis makes the angle ``angle`` with x. Ellipticity +1 is a circular field turning
from x towards y, −1 the opposite helicity, 0 a linear one. ``sample(dt, steps)`` evaluates it
at t_j = j·dt/2, j = 0 … 2·steps: the 2·steps + 1 samples that ``steps`` RK4 steps of ``dt``
read, so the grid cannot be got wrong.

Couplings quadratic in the field (the polarisability of a molecule, see
:mod:`trelvanic.molecules`) are usually averaged over the optical cycle. ``sample_intensity``
gives that average on the same grid, E0(t)² = 2·<|E(t)|²> over a cycle: the squared envelope
amplitude·A(τ) of a linear pulse, (1 + ellipticity²) times it for an elliptical one.
``sample_intensity_tensor`` gives its parts S_ij = 2·<E_i·E_j> (Sxx, Syy, Sxy). Pulses of one
carrier frequency interfere in these averages (a pulse and its copy with cep + π cancel); pulses
of different frequencies add their intensities, their beat at the difference frequency averaged
away as well, which holds where that difference is fast on the time scale of the study.
"""

from __future__ import annotations

import math
import numbers
from abc import ABC, abstractmethod
from dataclasses import dataclass, replace

import numpy as np

from trelvanic._focal import focal_average

__all__ = [
    "Envelope",
    "Gaussian",
    "Sin2",
    "FlatTop",
    "Field",
    "Pulse",
    "PulseSum",
    "half_step_times",
    "focal_average",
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

    def intensity_tensor(self, t):
        """(Sxx, Syy, Sxy) at the times ``t`` (a.u.): S_ij = 2·<E_i·E_j>, the products of the
        field components averaged over the optical cycle, in a.u. of field squared."""
        t = np.asarray(t, dtype=float)
        # The field is Re Σ_p c_p·a_p(t)·exp(i·φ_p(t)): c_p the complex polarisation and
        # a_p·exp(i·φ_p) the complex envelope times the carrier of pulse p. Within one carrier
        # frequency, 2·<E_i·E_j> = Re(C_i·conj(C_j)) with C = Σ_p c_p·a_p·exp(i·φ_p), the carrier
        # cancelling in the product; across frequencies the averages add.
        by_frequency = {}
        for pulse in _parts(self):
            if pulse.frequency == 0:
                raise ValueError(
                    "the cycle-averaged intensity needs a carrier, but a pulse has frequency 0: "
                    "its field has no optical cycle to average over (square the sampled field "
                    "for the instantaneous coupling instead)"
                )
            polarisation, amplitude = pulse._complex_amplitude(t)
            total = by_frequency.get(pulse.frequency, 0.0)
            by_frequency[pulse.frequency] = total + polarisation[:, None] * amplitude.ravel()
        Sxx = Syy = Sxy = np.zeros(t.size)
        for cx, cy in by_frequency.values():
            Sxx = Sxx + np.abs(cx) ** 2
            Syy = Syy + np.abs(cy) ** 2
            Sxy = Sxy + (cx * cy.conj()).real
        return Sxx.reshape(t.shape), Syy.reshape(t.shape), Sxy.reshape(t.shape)

    def intensity_envelope(self, t):
        """E0(t)² = 2·<|E(t)|²> over the optical cycle (a.u. of field squared) at the times
        ``t`` (a.u.): Sxx + Syy, the squared envelope of a linear pulse, the cycle-averaged
        factor of the polarisability coupling."""
        Sxx, Syy, _ = self.intensity_tensor(t)
        return Sxx + Syy

    def sample_intensity(self, dt, steps):
        """E0(t_j)² of :meth:`intensity_envelope`, shape (2·steps + 1,), at t_j = j·dt/2: the
        control samples of a cycle-averaged polarisability coupling."""
        return self.intensity_envelope(half_step_times(dt, steps))

    def sample_intensity_tensor(self, dt, steps):
        """(Sxx, Syy, Sxy) of :meth:`intensity_tensor`, each of shape (2·steps + 1,), at
        t_j = j·dt/2: the controls of the cycle-averaged coupling to fields in the xy plane."""
        return self.intensity_tensor(half_step_times(dt, steps))

    def controls(self, dt, steps, polarization="z", averaged=True):
        """The control samples ``{name: (2·steps + 1,)}`` at t_j = j·dt/2 that go with
        ``rotor.couplings(polarization, averaged)`` (:mod:`trelvanic.molecules`), under the
        same names:

        - "z", averaged: {"E0^2"}, the cycle-averaged :meth:`sample_intensity`;
        - "z", instantaneous: {"Ez", "Ez^2"}, the field along the polarisation and its square;
        - "xy", averaged: {"Sxx", "Syy", "Sxy"} of :meth:`sample_intensity_tensor`;
        - "xy", instantaneous: {"Ex", "Ey", "Ex^2", "Ey^2", "ExEy"}.

        "z" takes the quantisation axis along a linear polarisation: every pulse must be
        linearly polarised along one line (``angle`` equal modulo π), the field along z being
        its component along the first pulse's direction; an elliptical pulse is refused (use
        "xy"). "xy" takes the field as it is, any ellipticity and angle.
        """
        if polarization not in ("z", "xy"):
            raise ValueError(f"polarization must be 'z' or 'xy', got {polarization!r}")
        if not isinstance(averaged, bool | np.bool_):
            raise TypeError(f"averaged must be True (cycle-averaged) or False (instantaneous), "
                            f"got {averaged!r}")
        if polarization == "z":
            angle = self._linear_angle()
            if averaged:
                return {"E0^2": self.sample_intensity(dt, steps)}
            Ex, Ey = self.sample(dt, steps)
            Ez = Ex * math.cos(angle) + Ey * math.sin(angle)
            return {"Ez": Ez, "Ez^2": Ez**2}
        if averaged:
            return dict(zip(("Sxx", "Syy", "Sxy"), self.sample_intensity_tensor(dt, steps),
                            strict=True))
        Ex, Ey = self.sample(dt, steps)
        return {"Ex": Ex, "Ey": Ey, "Ex^2": Ex**2, "Ey^2": Ey**2, "ExEy": Ex * Ey}

    def _linear_angle(self):
        """The angle of the one line along which every pulse is linearly polarised."""
        parts = _parts(self)
        elliptical = [p.ellipticity for p in parts if p.ellipticity != 0]
        if elliptical:
            raise ValueError(
                f"polarization='z' needs a linearly polarised field, but a pulse has "
                f"ellipticity {elliptical[0]!r}: use polarization='xy'")
        angle = parts[0].angle
        if any(abs(math.sin(p.angle - angle)) > 1e-12 for p in parts[1:]):
            raise ValueError("polarization='z' needs every pulse polarised along one line, but "
                             "their angles differ: use polarization='xy'")
        return angle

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

    def _complex_amplitude(self, t):
        """The field as (Ex, Ey) = Re(polarisation·amplitude): ``polarisation`` (2,), the
        complex vector (cos a, sin a) − i·ellipticity·(−sin a, cos a) for the major axis at
        angle a, and ``amplitude``, amplitude·A(τ)·exp(i·φ(τ)) at the times ``t`` (a.u.)."""
        tau = np.asarray(t, dtype=float) - self.center
        phase = (self.frequency + 0.5 * self.chirp * tau) * tau + self.cep
        cos_a, sin_a = math.cos(self.angle), math.sin(self.angle)
        polarisation = np.array([cos_a + 1j * self.ellipticity * sin_a,
                                 sin_a - 1j * self.ellipticity * cos_a])
        return polarisation, self.amplitude * self.envelope(tau) * np.exp(1j * phase)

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
