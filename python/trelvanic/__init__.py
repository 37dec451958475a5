"""Quantum dynamics of laser-driven molecules: batched propagation of dψ/dt = −i·H(t)·ψ.

``Hamiltonian(H0, mux, muy)`` prepares H(t) = H0 − Ex(t)·mux − Ey(t)·muy once, and
``ControlHamiltonian(H0, {name: V, ...})`` H(t) = H0 + Σ_k u_k(t)·V_k with any number of
control terms; their ``propagate`` carries one state or a whole batch of members (thermal
ensembles, intensity or pulse-parameter scans) through sampled fields or controls and returns
a ``Result``. ``method=`` takes a name ("rk4", "dop853", "dop853_interaction") or a method
object of ``methods`` (``Rk4()``, ``Dop853(...)``). ``MasterEquation(H, jumps)`` adds Lindblad
jump operators: the density matrix, or quantum-jump trajectories, of an open system.
``gradient`` and ``optimize_pulses`` differentiate and optimise objectives of a run.
``molecules`` builds rotors and their couplings, ``pulses`` the fields and intensity envelopes
on the half-step grid. ``sesolve`` takes QuTiP 5's ``sesolve`` arguments (``Qobj``,
``QobjEvo``, coefficient lists) and runs them on the same engine.
"""

import os
import sys

# The engine's threads sleep while they wait for work instead of spinning: on a machine whose
# cores are busy with other work, a spinning thread takes the time of the threads that have
# work and can make a run many times slower than one thread. The OpenMP runtime reads this
# once, when it loads with the engine below; a value set by the caller is kept.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

from trelvanic import methods, molecules, objectives, pulses, units  # noqa: E402
from trelvanic._control import ControlHamiltonian  # noqa: E402
from trelvanic._guards import HermiticityWarning, NormalisationWarning  # noqa: E402
from trelvanic._hamiltonian import Hamiltonian  # noqa: E402
from trelvanic._jump_operators import JumpOperators  # noqa: E402
from trelvanic._jumps import Jumps, JumpsResult  # noqa: E402
from trelvanic._master import DensityDop853, DensityRk4, MasterEquation  # noqa: E402
from trelvanic._optimize import Parametrization, PulseOptimization, optimize_pulses  # noqa: E402
from trelvanic._qutip import SESolveResult, sesolve  # noqa: E402
from trelvanic._result import Result  # noqa: E402
from trelvanic._stability import StabilityWarning  # noqa: E402
from trelvanic._sweep import sweep  # noqa: E402
from trelvanic._sweep_cluster import HungWorkerWarning  # noqa: E402
from trelvanic._sweep_store import StoreDamagedWarning  # noqa: E402
from trelvanic._warnings import UnitsWarning  # noqa: E402
from trelvanic.methods import Dop853, Method, Rk4  # noqa: E402

# With QuTiP loaded already, qutip.sesolve(..., options={"method": "trelvanic"}) runs on the
# engine; QuTiP itself is never imported here (it takes a second to load).
if "qutip" in sys.modules:
    from trelvanic import qutip_integrator  # noqa: E402, F401

__all__ = [
    "ControlHamiltonian",
    "DensityDop853",
    "DensityRk4",
    "Dop853",
    "Hamiltonian",
    "HermiticityWarning",
    "HungWorkerWarning",
    "JumpOperators",
    "Jumps",
    "JumpsResult",
    "MasterEquation",
    "Method",
    "NormalisationWarning",
    "Parametrization",
    "PulseOptimization",
    "Result",
    "Rk4",
    "SESolveResult",
    "StabilityWarning",
    "StoreDamagedWarning",
    "UnitsWarning",
    "methods",
    "molecules",
    "objectives",
    "optimize_pulses",
    "pulses",
    "sesolve",
    "sweep",
    "units",
]
