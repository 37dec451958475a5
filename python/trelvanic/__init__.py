"""Quantum dynamics of laser-driven molecules: batched propagation of dψ/dt = −i·H(t)·ψ.

``Hamiltonian(H0, mux, muy)`` prepares H(t) = H0 − Ex(t)·mux − Ey(t)·muy once;
``Hamiltonian.propagate`` carries one state or a whole batch of members (thermal ensembles,
intensity or pulse-parameter scans) through sampled fields and returns a ``Result``.
"""

from trelvanic import pulses, units
from trelvanic._guards import HermiticityWarning, NormalisationWarning
from trelvanic._hamiltonian import Hamiltonian
from trelvanic._result import Result
from trelvanic._stability import StabilityWarning
from trelvanic._sweep import sweep

__all__ = [
    "Hamiltonian",
    "HermiticityWarning",
    "NormalisationWarning",
    "Result",
    "StabilityWarning",
    "pulses",
    "sweep",
    "units",
]
