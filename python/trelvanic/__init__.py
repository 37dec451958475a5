"""Quantum dynamics of laser-driven molecules: batched propagation of dψ/dt = −i·H(t)·ψ."""

from trelvanic import pulses, units
from trelvanic._result import Result

__all__ = ["Result", "pulses", "units"]
